# Helpers that keep the per-folder CMakeLists.txt files short.

# An empty static library is an error in CMake; layers whose folder has no code yet still need to be
# linkable, so they get this one source-less object file.
set(KORVEL_EMPTY_SOURCE ${CMAKE_BINARY_DIR}/korvel_empty.cpp)
file(WRITE ${KORVEL_EMPTY_SOURCE} "// intentionally empty\n")

# korvel_foundation_library(<name> [EXCLUDE <subfolders>...] [LINKS <libraries>...])
# The foundation library of the calling folder: its .cpp files (recursively), leaving out the
# subfolders named in EXCLUDE (relative to the calling folder), on kvl_foundation_base and the
# layers below it named in LINKS. Each function and object has a section of its own, so that a
# program takes from a unity batch only what it calls (the link drops the rest, see
# KorvelOptions.cmake) and with it only the shared libraries that code calls.
function(korvel_foundation_library name)
    cmake_parse_arguments(ARG "" "" "EXCLUDE;LINKS" ${ARGN})
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    foreach(ex ${ARG_EXCLUDE})
        list(FILTER srcs EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${ex}/")
    endforeach()
    add_library(${name} STATIC ${srcs})
    target_link_libraries(${name} PUBLIC kvl_foundation_base ${ARG_LINKS})
    target_compile_options(${name} PRIVATE -ffunction-sections -fdata-sections)
endfunction()

# The checkout's and the build's folders for the tests and benchmarks (support/TestPaths.h), and
# the include folder of their helpers. No compile command of a test may name a folder of the
# checkout or the build other than as an include or source path: ccache makes those relative to
# the build folder, so a clean clone elsewhere reuses what the working tree's builds compiled.
configure_file(${PROJECT_SOURCE_DIR}/tests/support/TestPaths.cpp.in
               ${PROJECT_BINARY_DIR}/tests/support/TestPaths.cpp @ONLY)
add_library(kvlt_paths STATIC EXCLUDE_FROM_ALL ${PROJECT_BINARY_DIR}/tests/support/TestPaths.cpp)
target_include_directories(kvlt_paths PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(kvlt_paths PRIVATE korvel::warnings)

# A precompiled header shared by the test executables: GoogleTest and nlohmann/json with the
# standard headers the tests use most, parsed once per build instead of once per test file (most
# of a test file's compile is spent parsing them). kvlt_pch compiles it; each test reuses it. A
# precompiled header is only used where the compile's flags match the ones it was made with, so
# kvlt_pch is an executable like the tests (PIE), has their options, and the GUI tests, which are
# compiled with wxWidgets' definitions, get a second one made with those (kvlt_pch_wx, with the wx
# headers they include). Each test file still includes what it uses: KORVEL_TEST_PCH=OFF (with
# KORVEL_UNITY_BUILD=OFF) compiles every file on its own, as a check.
# ccache caches these compiles only with the sloppiness below; the test targets alone get it (a
# product file takes the build's date and time).
option(KORVEL_TEST_PCH "Compile the tests with a shared precompiled header" ON)
set(KORVEL_TEST_PCH_HEADERS
    <nlohmann/json.hpp> <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstdio>
    <cstdlib> <cstring> <filesystem> <fstream> <functional> <future> <map> <memory> <mutex>
    <optional> <random> <set> <sstream> <stdexcept> <string> <thread> <utility> <vector>)
# The seconds each ctest entry of this kind of build took in a recorded run (scripts/test-costs).
if(KORVEL_SANITIZE STREQUAL "address")
    set(KORVEL_TEST_COSTS ${PROJECT_SOURCE_DIR}/tests/costs/asan.txt)
elseif(KORVEL_SANITIZE STREQUAL "thread")
    set(KORVEL_TEST_COSTS ${PROJECT_SOURCE_DIR}/tests/costs/tsan.txt)
else()
    set(KORVEL_TEST_COSTS ${PROJECT_SOURCE_DIR}/tests/costs/release.txt)
endif()
set(KORVEL_TEST_LAUNCHER)
if(CCACHE_PROGRAM)
    set(KORVEL_TEST_LAUNCHER
        env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
        ${CCACHE_PROGRAM})
endif()
# The compile options every test target has besides its own (see korvel_add_test); BENCH: those
# of a benchmark, which keeps the build's optimisation.
# The product libraries keep the build's optimisation in every build. So do the benchmarks, whose
# figures are the point. The tests' own files need less of it:
# - In the sanitizer builds they are instrumented all the same at -O0 (most of a sanitized test
#   file's compile would be spent optimising GoogleTest's expanded macros). Line tables are all
#   the sanitizers' reports need of a test; full debug information would make the sanitizer
#   builds' many test files slow to compile. UBSan checks the product's code; on the tests' own
#   files it would only add compile time, so they have ASan alone.
# - In the optimised builds they compile at KORVEL_TEST_OPTIMIZATION. A test file's compile is
#   mostly parsing and optimising; the lower the level, the less of the second. -Og, the default,
#   keeps the optimisations that do not hinder debugging, so what a test computes in its own loops
#   (images compared pixel by pixel, gigabytes of generated data) stays optimised.
set(KORVEL_TEST_OPTIMIZATION -Og CACHE STRING
    "Optimisation of the tests' own files in the optimised builds (empty: the build type's)")
function(korvel_test_compile_options target)
    cmake_parse_arguments(ARG "BENCH" "" "" ${ARGN})
    if(KORVEL_SANITIZE AND NOT ARG_BENCH)
        target_compile_options(${target} PRIVATE -O0 -g1)
        if(KORVEL_SANITIZE STREQUAL "address")
            target_compile_options(${target} PRIVATE -fno-sanitize=undefined)
        endif()
    elseif(NOT ARG_BENCH AND KORVEL_TEST_OPTIMIZATION AND CMAKE_BUILD_TYPE MATCHES
                                                         "^(Release|RelWithDebInfo|MinSizeRel)$")
        target_compile_options(${target} PRIVATE ${KORVEL_TEST_OPTIMIZATION})
    endif()
    if(KORVEL_TEST_LAUNCHER)
        set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "${KORVEL_TEST_LAUNCHER}")
    endif()
endfunction()
# korvel_test_pch_target(<pch> <libs> [BENCH] [<headers>...]): an executable made with the flags
# of the test (BENCH: benchmark) targets that link <libs>, which precompiles the shared headers and
# <headers>.
function(korvel_test_pch_target pch libs)
    cmake_parse_arguments(ARG "BENCH" "" "" ${ARGN})
    add_executable(${pch} EXCLUDE_FROM_ALL ${KORVEL_EMPTY_SOURCE})
    target_link_libraries(${pch} PRIVATE korvel::warnings ${libs})
    set(kind)
    if(ARG_BENCH)
        set(kind BENCH)
    endif()
    korvel_test_compile_options(${pch} ${kind})
    target_precompile_headers(${pch} PRIVATE ${KORVEL_TEST_PCH_HEADERS} ${ARG_UNPARSED_ARGUMENTS})
    # This target compiles nothing but the header (see fresh-pch.sh).
    get_target_property(launcher ${pch} CXX_COMPILER_LAUNCHER)
    if(NOT launcher)
        set(launcher)
    endif()
    set_target_properties(${pch} PROPERTIES CXX_COMPILER_LAUNCHER
        "${PROJECT_SOURCE_DIR}/cmake/fresh-pch.sh;${launcher}")
endfunction()
if(KORVEL_TEST_PCH AND KORVEL_BUILD_TESTS)
    korvel_test_pch_target(kvlt_pch "GTest::gtest;GTest::gmock;GTest::gtest_main" <gtest/gtest.h>)
endif()
# The benchmarks have one of their own, with Google Benchmark's header instead of GoogleTest's.
if(KORVEL_TEST_PCH AND KORVEL_BUILD_BENCH AND NOT KORVEL_SANITIZE)
    korvel_test_pch_target(kvlt_bench_pch benchmark::benchmark_main BENCH <benchmark/benchmark.h>)
endif()
# Called at the end of the test's folder, once its CMakeLists.txt has added its own flags.
function(korvel_test_pch_reuse name)
    get_target_property(defs ${name} COMPILE_DEFINITIONS)
    if(defs MATCHES "__WXGTK__")
        if(NOT TARGET kvlt_pch_wx)
            korvel_find_wx()
            korvel_test_pch_target(kvlt_pch_wx "GTest::gtest;GTest::gmock;GTest::gtest_main"
                                   <gtest/gtest.h> <wx/wx.h>)
            target_include_directories(kvlt_pch_wx SYSTEM PRIVATE ${wxWidgets_INCLUDE_DIRS})
            target_compile_definitions(kvlt_pch_wx PRIVATE ${wxWidgets_DEFINITIONS})
            target_compile_options(kvlt_pch_wx PRIVATE ${wxWidgets_CXX_FLAGS})
            target_link_libraries(kvlt_pch_wx PRIVATE ${wxWidgets_LIBRARIES})
        endif()
        target_precompile_headers(${name} REUSE_FROM kvlt_pch_wx)
    else()
        target_precompile_headers(${name} REUSE_FROM kvlt_pch)
    endif()
endfunction()

# korvel_test_seam_sources(<files>...)
# The files of the calling folder that hold test seams (#ifdef KORVEL_TEST_SEAMS): compiled with
# KORVEL_TEST_SEAMS defined in builds with the seams, and always on their own, so that a build
# without the seams compiles every other file exactly as one with them (and finds it in the
# compiler cache).
function(korvel_test_seam_sources)
    foreach(src ${ARGN})
        get_filename_component(path ${src} ABSOLUTE)
        set_property(GLOBAL APPEND PROPERTY KORVEL_SEAM_SOURCES ${path})
        if(KORVEL_TEST_SEAMS)
            set_source_files_properties(${path} PROPERTIES COMPILE_DEFINITIONS KORVEL_TEST_SEAMS)
        endif()
    endforeach()
endfunction()

# korvel_unity_build(<target> [SKIP <files>...])
# Compiles the target's sources in batches, each batch one translation unit; the files named in
# SKIP (relative to the checkout) and the test seams' files compile on their own.
# KORVEL_UNITY_BUILD=OFF compiles every file
# on its own, as a check that each includes what it uses.
# The batches are written here rather than by CMake's UNITY_BUILD, whose batch files include each
# source by its absolute path: a checkout in another folder then has other batch files, and none
# of them is found in the compiler cache. Ours include the sources relative to the checkout (an
# include folder of every target), so every checkout writes the same files.
option(KORVEL_UNITY_BUILD "Compile the large libraries as unity builds" ON)
set(KORVEL_UNITY_BATCH_SIZE 8 CACHE STRING "Source files per translation unit of a unity build")
function(korvel_unity_build target)
    cmake_parse_arguments(ARG "" "" "SKIP" ${ARGN})
    if(NOT KORVEL_UNITY_BUILD OR NOT TARGET ${target})
        return()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(target_dir ${target} SOURCE_DIR)
    get_property(seam_sources GLOBAL PROPERTY KORVEL_SEAM_SOURCES)
    set(kept)
    set(batch)
    set(batches)
    set(count 0)
    foreach(src ${sources})
        if(src MATCHES "^\\$<")
            list(APPEND kept ${src})
            continue()
        endif()
        if(NOT IS_ABSOLUTE "${src}")
            set(src ${target_dir}/${src})
        endif()
        file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
        string(FIND "${src}" "${PROJECT_BINARY_DIR}/" in_build)
        if(NOT src MATCHES "\\.cpp$" OR rel MATCHES "^\\.\\./" OR in_build EQUAL 0
           OR rel IN_LIST ARG_SKIP OR src IN_LIST seam_sources)
            list(APPEND kept ${src})
            continue()
        endif()
        string(APPEND batch "#include \"${rel}\"\n")
        math(EXPR count "${count} + 1")
        if(count EQUAL KORVEL_UNITY_BATCH_SIZE)
            list(APPEND batches "${batch}")
            set(batch)
            set(count 0)
        endif()
    endforeach()
    if(batch)
        list(APPEND batches "${batch}")
    endif()
    set(index 0)
    foreach(content IN LISTS batches)
        set(file ${PROJECT_BINARY_DIR}/unity/${target}_${index}.cpp)
        file(CONFIGURE OUTPUT ${file}
             CONTENT "// Generated: one translation unit of ${target}.\n${content}" @ONLY)
        list(APPEND kept ${file})
        math(EXPR index "${index} + 1")
    endforeach()
    set_property(TARGET ${target} PROPERTY SOURCES ${kept})
endfunction()

# korvel_add_test(<name> SOURCES <files>... [LIBS <libs>...] [LABELS <labels>...] [TSAN] [ASAN]
#                 [DEPENDS <targets>...] [TIMEOUT <seconds>] [MACHINE_WIDE] [SERIAL]
#                 [SERIAL_SUITES <suites>...] [USERS]
#                 [ASAN_SKIP <cases>...] [PER_CASE])
# DEPENDS: programs and libraries the test starts or loads at run time (built before it).
# One GoogleTest executable; its cases are found by ctest when the tests run, and run in groups of
# up to KORVEL_TEST_GROUP_SIZE cases of one suite, one process a group (named "<Suite>.*"; see
# cmake/KorvelTestGroups.cmake). TIMEOUT is each case's; a group has the sum of its cases'.
# PER_CASE: every case in a process of its own, for cases that change what the process holds
#   for good (signal dispositions, process-wide singletons, the environment) in a way later cases
#   would see, and for executables of a few cases of minutes each, which then run side by side.
# Where the tests run as root, every entry runs in network, PID and mount namespaces of its own
# (kvlt_isolate, tests/support/isolate.cpp): the product's fixed ports and other listening ports,
# abstract sockets, /tmp (with the X servers' locks) and the processes a test sees (the running
# instances, the programs found by name, the users' sessions) are the entry's own.
# MACHINE_WIDE tests take such a thing (the ports 8888..8890, a fixed port, the process view):
#   isolated they run side by side; without isolation (not root, or KORVEL_TEST_ISOLATE=0) they run
#   beside no other test, as other tests look at what is machine-wide and would count their
#   programs.
# SERIAL tests run beside no other test, isolated or not: for what a loaded machine would make
#   fail (the product's own short waits); the mark's line says why. SERIAL_SUITES: only the
#   entries of these suites run so.
# USERS tests create and remove system users, of names that are the test executable's own: the
#   entries of one executable share them and never run beside each other (a lock per executable).
#
# The sanitizer builds define only the tests marked for them, and their targets (tsan_tests,
# asan_tests) build nothing else.
# TSAN: the tests of our threads and locks (queues, pools, servers, watchers, workers' threads).
# ASAN (ASan+UBSan): the tests of our code that handles raw memory or input from outside, where
#   an overrun, a use after free or undefined arithmetic hides behind a passing result:
#   - parsers and decoders of what peers, files and users send (messages and their chunks, JSON
#     fields, command parsing and routing, PCL, HID reports and descriptors, recurrence blobs and
#     time-zone structures, signatures, registry hives, the command line, settings files);
#   - frames, buffers and streams (WebSocket frames, the local TCP and pipe framing, the VNC
#     socket, memory stream and framebuffer, the ext_ functions that fill callers' buffers);
#   - converters and encoders (strings, pixels and regions, DES, ZIP, SHA, TIFF, lights' reports,
#     screen captures);
#   - the units the fuzzers drive, beside their fuzzers;
#   - a representative end-to-end set: the service in one process, the dispatcher as a process,
#     the program with a web client and the servers against hostile clients.
# Tests of what the system's tools and peers do (desktop, trust stores, users, processes, GUI)
# are left to the optimised build, where they run all the same.
# ASAN_SKIP: cases of an ASAN test whose point is a size or a count (gigabytes, hundreds of pages)
#   and whose memory handling the executable's smaller cases go through already; the optimised
#   build runs them.
set(KORVEL_TEST_GROUP_SIZE 8 CACHE STRING "Most cases of one suite that one test process runs")
set_property(GLOBAL PROPERTY KORVEL_TSAN_TESTS "")
set_property(GLOBAL PROPERTY KORVEL_ASAN_TESTS "")
function(korvel_add_test name)
    cmake_parse_arguments(ARG "TSAN;ASAN;MACHINE_WIDE;SERIAL;USERS;PER_CASE" "TIMEOUT"
                          "SOURCES;LIBS;LABELS;DEPENDS;ASAN_SKIP;SERIAL_SUITES" ${ARGN})
    if(KORVEL_SANITIZE STREQUAL "thread" AND NOT ARG_TSAN)
        return()
    endif()
    if(KORVEL_SANITIZE STREQUAL "address" AND NOT ARG_ASAN)
        return()
    endif()
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} kvlt_paths korvel::warnings GTest::gtest
                                          GTest::gmock GTest::gtest_main)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    if(ARG_DEPENDS)
        add_dependencies(${name} ${ARG_DEPENDS})
    endif()
    korvel_test_compile_options(${name})
    if(KORVEL_TEST_PCH)
        cmake_language(EVAL CODE "cmake_language(DEFER CALL korvel_test_pch_reuse ${name})")
    endif()
    set(labels ${ARG_LABELS})
    # Labels let a run pick out the tests that take machine-wide resources.
    if(ARG_SERIAL OR ARG_SERIAL_SUITES OR ARG_MACHINE_WIDE)
        list(APPEND labels serial)
    endif()
    if(ARG_USERS)
        list(APPEND labels users)
    endif()
    if(ARG_TSAN)
        list(APPEND labels tsan)
        set_property(GLOBAL APPEND PROPERTY KORVEL_TSAN_TESTS ${name})
    endif()
    if(ARG_ASAN)
        list(APPEND labels asan)
        set_property(GLOBAL APPEND PROPERTY KORVEL_ASAN_TESTS ${name})
    endif()
    # The entries ctest runs: groups of cases, one process each (cmake/KorvelTestGroups.cmake).
    # PER_CASE keeps one process per case, for the executables whose cases leave state in the
    # process that a later case would meet.
    set(group_size ${KORVEL_TEST_GROUP_SIZE})
    if(ARG_PER_CASE)
        set(group_size 1)
    endif()
    set(filter)
    if(KORVEL_SANITIZE STREQUAL "address" AND ARG_ASAN_SKIP)
        list(JOIN ARG_ASAN_SKIP ":" skipped)
        set(filter "-${skipped}")
    endif()
    # The executable lists its cases once it is linked, beside the rest of the build, so that
    # ctest does not list every executable's cases one after the other before its first test.
    set(listing "${CMAKE_CURRENT_BINARY_DIR}/${name}_listing.txt")
    set(filter_arg)
    if(filter)
        set(filter_arg "--gtest_filter=${filter}")
    endif()
    add_custom_command(TARGET ${name} POST_BUILD
                       COMMAND sh -c "out=$1; shift; \"$@\" >\"$out.new\" && mv \"$out.new\" \"$out\""
                               sh "${listing}" "$<TARGET_FILE:${name}>" --gtest_list_tests
                               ${filter_arg}
                       WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}" VERBATIM)
    set(group_args EXECUTABLE "$<TARGET_FILE:${name}>"
                   WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
                   LIST_FILE "${CMAKE_CURRENT_BINARY_DIR}/${name}_cases.txt"
                   LISTING "${listing}"
                   TIMEOUT ${ARG_TIMEOUT} GROUP_SIZE ${group_size} FILTER "${filter}"
                   COSTS "${KORVEL_TEST_COSTS}")
    if(labels)
        list(APPEND group_args LABELS ${labels})
    endif()
    if(ARG_SERIAL)
        list(APPEND group_args RUN_SERIAL)
    elseif(ARG_MACHINE_WIDE)
        list(APPEND group_args RUN_SERIAL_UNISOLATED)
    endif()
    if(ARG_SERIAL_SUITES)
        list(APPEND group_args SERIAL_SUITES ${ARG_SERIAL_SUITES})
    endif()
    if(ARG_USERS)
        list(APPEND group_args RESOURCE_LOCK users_${name})
    endif()
    if(NOT TARGET kvlt_isolate)
        # Not instrumented: it only sets up the namespaces and waits.
        add_executable(kvlt_isolate ${PROJECT_SOURCE_DIR}/tests/support/isolate.cpp)
        set_target_properties(kvlt_isolate PROPERTIES COMPILE_OPTIONS "" LINK_OPTIONS ""
                              RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
        target_link_libraries(kvlt_isolate PRIVATE korvel::warnings)
    endif()
    add_dependencies(${name} kvlt_isolate)
    list(APPEND group_args ISOLATE "$<TARGET_FILE:kvlt_isolate>")
    set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_groups.cmake")
    set(content "include([==[${PROJECT_SOURCE_DIR}/cmake/KorvelTestGroups.cmake]==])\nkorvel_test_groups(")
    foreach(arg IN LISTS group_args)
        string(APPEND content "\n    [==[${arg}]==]")
    endforeach()
    string(APPEND content ")\n")
    file(GENERATE OUTPUT "${include_file}" CONTENT "${content}")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# korvel_add_bench(<name> SOURCES <files>... [LIBS <libs>...])
# A Google Benchmark executable; scripts/bench runs them all. It includes the benchmarks' own
# helpers (bench/support) and the peer helpers it shares with the tests (tests/support), both as
# support/<name>.h: no name is in both folders, and no test includes bench/.
function(korvel_add_bench name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} kvlt_paths korvel::warnings
                                          benchmark::benchmark)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/bench
                                               ${PROJECT_SOURCE_DIR}/tests)
    if(KORVEL_TEST_PCH)
        korvel_test_compile_options(${name} BENCH)
        target_precompile_headers(${name} REUSE_FROM kvlt_bench_pch)
    endif()
    set_property(GLOBAL APPEND PROPERTY KORVEL_BENCHES ${name})
endfunction()

