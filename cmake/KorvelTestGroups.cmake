# Defines the ctest entries of one GoogleTest executable when ctest runs (korvel_add_test writes,
# for each test executable, the file that calls korvel_test_groups; ctest reads it before it
# selects the tests to run).
#
# Each entry runs a group of the executable's cases in one process: loading a test program (its
# shared libraries, and under ASan the leak check at exit) costs more than most cases do. A group
# is one suite's cases, split into groups of at most GROUP_SIZE cases, and is named "<Suite>.*",
# or "<Suite>.* (<k>/<n>)" when the suite is split. GROUP_SIZE 1 (or the environment variable
# KORVEL_TEST_PER_CASE=1) gives every case an entry of its own, named "<Suite>.<Case>".
#
# `ctest -R <regex>` still selects single cases: a case whose name matches the regex and whose
# group's name does not gets an entry of its own, as it would without groups. `ctest -E <regex>`
# leaves the cases it matches out of the groups.
#
# A group passes when every case passes, fails when any case fails (gtest names the failed cases at
# the end of the output), and counts as skipped only when every case in it was skipped.
#
# ISOLATE names the launcher that runs an entry in namespaces of its own (tests/support/isolate.cpp)
# where it works (as root); KORVEL_TEST_ISOLATE=0 runs the entries without it.

cmake_policy(VERSION 3.25)

# The value of ctest's option (short or long form) from its command line, or "" without it.
function(korvel_ctest_option short long out)
    set(value "")
    if(EXISTS /proc/self/cmdline)
        file(STRINGS /proc/self/cmdline args)
        set(take FALSE)
        foreach(arg IN LISTS args)
            if(take)
                set(value "${arg}")
                set(take FALSE)
            elseif(arg STREQUAL short OR arg STREQUAL long)
                set(take TRUE)
            endif()
        endforeach()
    endif()
    set(${out} "${value}" PARENT_SCOPE)
endfunction()

# Reads the recorded seconds of each entry ("<seconds> <entry>" a line, as scripts/test-costs writes
# them) once per ctest run, into the global property "KORVEL_TEST_COST <entry>".
function(korvel_test_costs file)
    get_property(loaded GLOBAL PROPERTY KORVEL_TEST_COSTS_LOADED)
    if(loaded OR file STREQUAL "" OR NOT EXISTS "${file}")
        return()
    endif()
    set_property(GLOBAL PROPERTY KORVEL_TEST_COSTS_LOADED TRUE)
    file(STRINGS "${file}" lines)
    foreach(line IN LISTS lines)
        if(line MATCHES "^([0-9]+(\\.[0-9]+)?) (.+)$")
            set_property(GLOBAL PROPERTY "KORVEL_TEST_COST ${CMAKE_MATCH_3}" ${CMAKE_MATCH_1})
        endif()
    endforeach()
endfunction()

# Whether the isolating launcher works here (as root; not when KORVEL_TEST_ISOLATE=0), asked once.
function(korvel_isolation launcher out)
    get_property(known GLOBAL PROPERTY KORVEL_TEST_ISOLATION SET)
    if(NOT known)
        set(works FALSE)
        if(NOT "$ENV{KORVEL_TEST_ISOLATE}" STREQUAL "0" AND EXISTS "${launcher}")
            execute_process(COMMAND "${launcher}" --probe RESULT_VARIABLE result
                            OUTPUT_QUIET ERROR_QUIET TIMEOUT 30)
            if(result EQUAL 0)
                set(works TRUE)
            endif()
        endif()
        set_property(GLOBAL PROPERTY KORVEL_TEST_ISOLATION ${works})
    endif()
    get_property(works GLOBAL PROPERTY KORVEL_TEST_ISOLATION)
    set(${out} ${works} PARENT_SCOPE)
endfunction()

# <seconds> stretched by KORVEL_TEST_TIME_SCALE, as the tests stretch their own deadlines
# (support/TestTime.h): an entry's time-out only guards against a hang, and a busier machine needs
# the same margin over the entry's own waits. A scale that is not a positive decimal number is 1.
function(korvel_scaled_seconds seconds out)
    set(scaled ${seconds})
    if("$ENV{KORVEL_TEST_TIME_SCALE}" MATCHES "^([0-9]*)(\\.([0-9]*))?$")
        set(whole "${CMAKE_MATCH_1}")
        set(fraction "${CMAKE_MATCH_3}000")
        if(whole STREQUAL "")
            set(whole 0)
        endif()
        string(SUBSTRING "${fraction}" 0 3 fraction)
        string(REGEX REPLACE "^0+([0-9])" "\\1" fraction "${fraction}")
        math(EXPR permille "${whole} * 1000 + ${fraction}")
        if(permille GREATER 0)
            math(EXPR scaled "(${seconds} * ${permille} + 999) / 1000")
        endif()
    endif()
    set(${out} ${scaled} PARENT_SCOPE)
endfunction()

function(korvel_test_groups)
    cmake_parse_arguments(ARG "RUN_SERIAL;RUN_SERIAL_UNISOLATED"
                          "EXECUTABLE;WORKING_DIRECTORY;TIMEOUT;GROUP_SIZE;LIST_FILE;LISTING;ISOLATE;COSTS"
                          "FILTER;LABELS;RESOURCE_LOCK;SERIAL_SUITES" ${ARGN})
    if(NOT EXISTS "${ARG_EXECUTABLE}")
        get_filename_component(exe_name "${ARG_EXECUTABLE}" NAME)
        add_test(${exe_name}_NOT_BUILT ${exe_name}_NOT_BUILT)
        return()
    endif()
    # The list of cases is read again only when the executable changed: from the listing that the
    # build wrote after linking it (LISTING), or else from the executable itself.
    if(NOT EXISTS "${ARG_LIST_FILE}" OR NOT "${ARG_LIST_FILE}" IS_NEWER_THAN "${ARG_EXECUTABLE}"
       OR NOT "${ARG_LIST_FILE}" IS_NEWER_THAN "${CMAKE_CURRENT_LIST_FILE}")
        if(ARG_LISTING AND EXISTS "${ARG_LISTING}"
           AND "${ARG_LISTING}" IS_NEWER_THAN "${ARG_EXECUTABLE}"
           AND "${ARG_LISTING}" IS_NEWER_THAN "${CMAKE_CURRENT_LIST_FILE}")
            file(READ "${ARG_LISTING}" listing)
        else()
            set(filter)
            if(ARG_FILTER)
                set(filter "--gtest_filter=${ARG_FILTER}")
            endif()
            execute_process(COMMAND "${ARG_EXECUTABLE}" --gtest_list_tests ${filter}
                            WORKING_DIRECTORY "${ARG_WORKING_DIRECTORY}"
                            TIMEOUT 60
                            OUTPUT_VARIABLE listing
                            RESULT_VARIABLE result)
            if(NOT result EQUAL 0)
                message(FATAL_ERROR "Error listing the cases of ${ARG_EXECUTABLE} (${result}):\n${listing}")
            endif()
        endif()
        # "Suite.\n  Case\n  Case  # GetParam() = ...\n" becomes one "Suite.Case" a line.
        set(cases "")
        set(suite "")
        string(REPLACE ";" "" listing "${listing}")
        string(REPLACE "\n" ";" lines "${listing}")
        foreach(line IN LISTS lines)
            string(REGEX REPLACE " +#.*" "" line "${line}")
            if(line STREQUAL "" OR line MATCHES "gtest_main\\.cc")
                continue()
            endif()
            if(line MATCHES "^  ")
                string(STRIP "${line}" case_name)
                string(APPEND cases "${suite}${case_name}\n")
            else()
                set(suite "${line}")
            endif()
        endforeach()
        file(WRITE "${ARG_LIST_FILE}" "${cases}")
    endif()
    file(STRINGS "${ARG_LIST_FILE}" cases)
    korvel_test_costs("${ARG_COSTS}")

    set(group_size ${ARG_GROUP_SIZE})
    if("$ENV{KORVEL_TEST_PER_CASE}" STREQUAL "1")
        set(group_size 1)
    endif()
    # Isolated, each entry has the network and the processes to itself; RUN_SERIAL_UNISOLATED
    # entries run alone only without isolation.
    set(launcher "")
    if(ARG_ISOLATE)
        korvel_isolation("${ARG_ISOLATE}" isolated)
        if(isolated)
            set(launcher "${ARG_ISOLATE}")
        endif()
    endif()
    if(ARG_RUN_SERIAL_UNISOLATED AND launcher STREQUAL "")
        set(ARG_RUN_SERIAL TRUE)
    endif()
    korvel_ctest_option(-R --tests-regex select)
    korvel_ctest_option(-E --exclude-regex exclude)

    # The suites in the order of the listing, each with its cases.
    set(suites "")
    foreach(case IN LISTS cases)
        if(NOT exclude STREQUAL "" AND case MATCHES "${exclude}")
            continue()
        endif()
        string(REGEX REPLACE "\\..*" "" suite "${case}")
        string(MAKE_C_IDENTIFIER "${suite}" key)
        if(NOT DEFINED cases_${key})
            list(APPEND suites "${suite}")
            set(cases_${key} "")
        endif()
        list(APPEND cases_${key} "${case}")
    endforeach()

    # gtest's summary when nothing ran but skipped cases, and nothing (a failure, a sanitizer's
    # report) after it.
    set(all_skipped "\\[  PASSED  \\] 0 tests\\.\n\\[  SKIPPED \\] [0-9]+ tests?, listed below:\n(\\[  SKIPPED \\] [^\n]*\n)*$")

    foreach(suite IN LISTS suites)
        string(MAKE_C_IDENTIFIER "${suite}" key)
        set(suite_cases ${cases_${key}})
        list(LENGTH suite_cases count)
        if(group_size GREATER 1)
            # Groups of even size: 12 cases at 8 a group make two groups of 6.
            math(EXPR groups "(${count} + ${group_size} - 1) / ${group_size}")
        else()
            set(groups ${count})
        endif()
        set(first 0)
        foreach(index RANGE 1 ${groups})
            math(EXPR last "${count} * ${index} / ${groups}")
            math(EXPR length "${last} - ${first}")
            list(SUBLIST suite_cases ${first} ${length} group)
            set(first ${last})
            if(group_size GREATER 1)
                set(name "${suite}.*")
                if(groups GREATER 1)
                    string(APPEND name " (${index}/${groups})")
                endif()
            else()
                set(name "${group}")
            endif()
            # A suite of the same name in another executable gets the executable's name too.
            get_property(taken GLOBAL PROPERTY KORVEL_TEST_GROUP_NAMES)
            if(group_size GREATER 1 AND "${name}" IN_LIST taken)
                get_filename_component(exe_name "${ARG_EXECUTABLE}" NAME)
                string(APPEND name " ${exe_name}")
            endif()
            set_property(GLOBAL APPEND PROPERTY KORVEL_TEST_GROUP_NAMES "${name}")
            set(entries "")
            if(NOT select STREQUAL "" AND NOT name MATCHES "${select}")
                # Only the group's cases that the regex names, each on its own.
                foreach(case IN LISTS group)
                    if(case MATCHES "${select}")
                        list(APPEND entries "${case}")
                    endif()
                endforeach()
            else()
                set(entries "${name}")
            endif()
            foreach(entry IN LISTS entries)
                if(entry STREQUAL name)
                    set(entry_cases ${group})
                else()
                    set(entry_cases ${entry})
                endif()
                list(LENGTH entry_cases entry_count)
                list(JOIN entry_cases ":" entry_filter)
                # Each case keeps the time it had as an entry of its own. ctest starts the costliest
                # entries first: an entry costs the seconds it took in the recorded run, and one
                # that is not recorded its whole time-out, until ctest has measured it itself
                # (which it records only for entries whose names have no spaces).
                math(EXPR timeout "${ARG_TIMEOUT} * ${entry_count}")
                korvel_scaled_seconds(${timeout} timeout)
                get_property(cost GLOBAL PROPERTY "KORVEL_TEST_COST ${entry}")
                if(cost STREQUAL "")
                    set(cost ${timeout})
                endif()
                add_test("${entry}" ${launcher} "${ARG_EXECUTABLE}" "--gtest_filter=${entry_filter}")
                set_tests_properties("${entry}" PROPERTIES
                                     WORKING_DIRECTORY "${ARG_WORKING_DIRECTORY}"
                                     TIMEOUT ${timeout} COST ${cost})
                if(ARG_LABELS)
                    set_tests_properties("${entry}" PROPERTIES LABELS "${ARG_LABELS}")
                endif()
                if(ARG_RUN_SERIAL OR suite IN_LIST ARG_SERIAL_SUITES)
                    set_tests_properties("${entry}" PROPERTIES RUN_SERIAL TRUE)
                endif()
                if(ARG_RESOURCE_LOCK)
                    set_tests_properties("${entry}" PROPERTIES RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
                endif()
                if(entry_count EQUAL 1)
                    set_tests_properties("${entry}" PROPERTIES
                                         SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
                else()
                    set_tests_properties("${entry}" PROPERTIES
                                         SKIP_REGULAR_EXPRESSION "${all_skipped}")
                endif()
            endforeach()
        endforeach()
    endforeach()
endfunction()
