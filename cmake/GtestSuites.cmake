# Run by CTest (an include file of the test directory) before it runs tests: lists a unit test
# program's tests (--gtest_list_tests) and writes CTEST_FILE with CTest tests that each run up to 32
# of its tests in one process: consecutive small suites together, <TARGET>:<Suite>+<Suite>...
# (--gtest_filter=<Suite>.*:<Suite>.*), a suite of up to 32 tests whole, <TARGET>:<Suite>, and a
# longer one in parts, <TARGET>:<Suite>#1, #2, ... A unit test takes a few milliseconds, where a
# start of a sanitized test program takes 0.1-0.3 processor-seconds (its libraries' relocations,
# the sanitizers' set-up and the leak check at exit): the operator's 399 unit suites took 146 CPU-s
# as a process each, against 40 as one process per program; the address tree's unit tests 76 CPU-s
# at up to 8 tests a process, 46 at up to 32. A suite in ALONE_SUITES (it sets state of its process
# that another suite's tests would have read first, or it is one of the long suites of
# test/ctest-costs.txt) keeps a process of its own, in parts of up to 8 tests so that no one
# process of a long suite ends a run alone; so does a suite whose tests are all disabled (a
# disabled CTest test).
#   -D TEST_EXECUTABLE=... -D TARGET=... -D LABELS=... -D WORKING_DIR=... -D RESOURCE_LOCK=...
#   -D ALONE_SUITES=... -D CTEST_FILE=... -P GtestSuites.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIR}"
  TIMEOUT 60
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "listing the tests of ${TEST_EXECUTABLE} failed (${rc}):\n${listing}${errors}")
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites)
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    # A suite's line ("Suite." or "Prefix/Typed/0.  # TypeParam = ...").
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(tests_${suite})
  elseif(line MATCHES "^  ([^ ]+)" AND DEFINED suite)
    set(test "${CMAKE_MATCH_1}")
    if(NOT suite MATCHES "^(.*/)?DISABLED_" AND NOT test MATCHES "^DISABLED_")
      list(APPEND tests_${suite} "${test}")
    endif()
  endif()
endforeach()

set(MAX_PER_PROCESS 32)
set(ALONE_PART 8)
string(REPLACE "," ";" ALONE_SUITES "${ALONE_SUITES}")
# add_suite_test(NAME FILTER DISABLED): one CTest test.
set(out "")
macro(add_suite_test name filter disabled)
  string(APPEND out "add_test([==[${name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n")
  string(APPEND out "set_tests_properties([==[${name}]==] PROPERTIES LABELS [==[${LABELS}]==]"
                    " WORKING_DIRECTORY [==[${WORKING_DIR}]==]")
  if(RESOURCE_LOCK)
    string(APPEND out " RESOURCE_LOCK [==[${RESOURCE_LOCK}]==]")
  endif()
  if("${disabled}")
    string(APPEND out " DISABLED TRUE")
  endif()
  string(APPEND out ")\n")
endmacro()
# The small suites gathered so far: one test of them all.
set(pack_name "")
set(pack_filter "")
set(pack_count 0)
macro(flush_pack)
  if(pack_count GREATER 0)
    add_suite_test("${TARGET}:${pack_name}" "${pack_filter}" "FALSE")
  endif()
  set(pack_name "")
  set(pack_filter "")
  set(pack_count 0)
endmacro()
foreach(suite IN LISTS suites)
  list(LENGTH tests_${suite} n)
  if(n EQUAL 0)
    add_suite_test("${TARGET}:${suite}" "${suite}.*" "TRUE")
  elseif(suite IN_LIST ALONE_SUITES AND n LESS_EQUAL ALONE_PART)
    add_suite_test("${TARGET}:${suite}" "${suite}.*" "FALSE")
  elseif(n LESS_EQUAL MAX_PER_PROCESS AND NOT suite IN_LIST ALONE_SUITES)
    math(EXPR with "${pack_count} + ${n}")
    if(with GREATER MAX_PER_PROCESS)
      flush_pack()
    endif()
    if(pack_count GREATER 0)
      string(APPEND pack_name "+")
      string(APPEND pack_filter ":")
    endif()
    string(APPEND pack_name "${suite}")
    string(APPEND pack_filter "${suite}.*")
    math(EXPR pack_count "${pack_count} + ${n}")
  else()
    flush_pack()
    # One process running a long suite's tests in a row would end the run alone.
    set(part_size ${MAX_PER_PROCESS})
    if(suite IN_LIST ALONE_SUITES)
      set(part_size ${ALONE_PART})
    endif()
    set(part 0)
    set(filter "")
    set(count 0)
    foreach(t IN LISTS tests_${suite})
      if(count GREATER 0)
        string(APPEND filter ":")
      endif()
      string(APPEND filter "${suite}.${t}")
      math(EXPR count "${count} + 1")
      if(count EQUAL part_size)
        math(EXPR part "${part} + 1")
        add_suite_test("${TARGET}:${suite}#${part}" "${filter}" "FALSE")
        set(filter "")
        set(count 0)
      endif()
    endforeach()
    if(count GREATER 0)
      math(EXPR part "${part} + 1")
      add_suite_test("${TARGET}:${suite}#${part}" "${filter}" "FALSE")
    endif()
  endif()
endforeach()
flush_pack()
file(WRITE "${CTEST_FILE}" "${out}")
