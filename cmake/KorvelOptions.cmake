# Compiler flags shared by Korvel's own targets. Third-party headers are included as system headers,
# so their warnings do not count against ours.

add_library(korvel_warnings INTERFACE)
add_library(korvel::warnings ALIAS korvel_warnings)
target_compile_options(korvel_warnings INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
if(KORVEL_WERROR)
    target_compile_options(korvel_warnings INTERFACE -Werror)
endif()

# Link only the shared libraries a binary really uses (morsk must not pull the GUI stack), and only
# the code it calls: the sections nothing reaches are dropped, and so is a shared library that only
# they called. A program of root then loads no sd-bus or libcurl just because a unity batch of the
# foundation holds code that calls them beside code the program calls (tests/service/linkage
# checks the shipped binaries).
add_link_options(-Wl,--as-needed -Wl,--gc-sections)

# LLVM's linker where it is installed: the tests are many executables that each link the large
# static libraries, lld links them much faster than the default linker, and most of a build whose
# objects come from the compiler cache is linking.
option(KORVEL_USE_LLD "Link with lld when the compiler can use it" ON)
if(KORVEL_USE_LLD)
    include(CheckLinkerFlag)
    check_linker_flag(CXX -fuse-ld=lld KORVEL_HAVE_LLD)
    if(KORVEL_HAVE_LLD)
        add_link_options(-fuse-ld=lld)
    endif()
endif()

# The compiler hands its assembly to the assembler through a pipe, not a temporary file.
add_compile_options(-pipe)

# GCC collects its garbage once its heap has grown past a floor, at most 128 MB by default. The
# tests' precompiled headers alone are about as large, so at the default floor a test file's
# compile walks them over and over, and a large product file collects many times. The floor is
# raised to up to 1 GB, as far as the memory of one parallel job allows (a quarter of its share).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    cmake_host_system_information(RESULT korvel_memory_mb QUERY TOTAL_PHYSICAL_MEMORY)
    cmake_host_system_information(RESULT korvel_cores QUERY NUMBER_OF_LOGICAL_CORES)
    math(EXPR korvel_gc_floor_mb "${korvel_memory_mb} / ${korvel_cores} / 4")
    if(korvel_gc_floor_mb GREATER 1024)
        set(korvel_gc_floor_mb 1024)
    endif()
    set(KORVEL_GCC_GC_FLOOR_MB ${korvel_gc_floor_mb} CACHE STRING
        "GCC's garbage-collection floor in MB (ggc-min-heapsize); 128 or less keeps GCC's default")
    if(KORVEL_GCC_GC_FLOOR_MB GREATER 128)
        math(EXPR korvel_gc_floor_kb "${KORVEL_GCC_GC_FLOOR_MB} * 1024")
        add_compile_options(--param=ggc-min-heapsize=${korvel_gc_floor_kb})
    endif()
endif()

if(KORVEL_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
elseif(KORVEL_SANITIZE STREQUAL "thread")
    # -Wno-tsan: GCC warns that TSan does not model std::atomic_thread_fence, which Boost.Asio's
    # handler allocator uses; with -Werror that would fail every file that includes Asio.
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
    add_link_options(-fsanitize=thread)
elseif(KORVEL_SANITIZE)
    message(FATAL_ERROR "KORVEL_SANITIZE must be empty, 'address' or 'thread'")
endif()

# The fuzz build instruments everything for coverage and checks it with ASan and UBSan; only the
# fuzz executables link libFuzzer's main (-fsanitize=fuzzer, see fuzz/).
if(KORVEL_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "KORVEL_FUZZ needs clang (CMAKE_CXX_COMPILER=clang++)")
    endif()
    if(NOT KORVEL_SANITIZE)
        add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                            -fno-sanitize-recover=undefined)
        add_link_options(-fsanitize=address,undefined)
    else()
        add_compile_options(-fsanitize=fuzzer-no-link)
    endif()
endif()

if(CMAKE_BUILD_TYPE STREQUAL "Release")
    # -O2 keeps the build fast on small machines; a library whose loops need -O3 asks for it.
    string(REPLACE "-O3" "-O2" CMAKE_CXX_FLAGS_RELEASE "${CMAKE_CXX_FLAGS_RELEASE}")
    string(REPLACE "-O3" "-O2" CMAKE_C_FLAGS_RELEASE "${CMAKE_C_FLAGS_RELEASE}")
endif()
