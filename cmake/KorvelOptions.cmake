# Compiler flags shared by Korvel's own targets. Third-party headers are included as system headers,
# so their warnings do not count against ours.

add_library(korvel_warnings INTERFACE)
add_library(korvel::warnings ALIAS korvel_warnings)
target_compile_options(korvel_warnings INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
if(KORVEL_WERROR)
    target_compile_options(korvel_warnings INTERFACE -Werror)
endif()

# Link only the shared libraries a binary really uses (morsk must not pull the GUI stack).
add_link_options(-Wl,--as-needed)

# LLVM's linker where it is installed: the tests are many executables that each link the large
# static libraries, and lld links one in a sixth of the time of the default linker (most of a
# build whose objects come from the compiler cache is linking).
option(KORVEL_USE_LLD "Link with lld when the compiler can use it" ON)
if(KORVEL_USE_LLD)
    include(CheckLinkerFlag)
    check_linker_flag(CXX -fuse-ld=lld KORVEL_HAVE_LLD)
    if(KORVEL_HAVE_LLD)
        add_link_options(-fuse-ld=lld)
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
    # -O2 keeps the build fast on small machines; -O3 buys nothing measurable here.
    string(REPLACE "-O3" "-O2" CMAKE_CXX_FLAGS_RELEASE "${CMAKE_CXX_FLAGS_RELEASE}")
    string(REPLACE "-O3" "-O2" CMAKE_C_FLAGS_RELEASE "${CMAKE_C_FLAGS_RELEASE}")
endif()
