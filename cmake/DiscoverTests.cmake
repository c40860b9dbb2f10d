# Run after a test executable is built: lists its test cases and writes CTest
# tests into CTEST_FILE, which CTest includes when it runs. TEST_GROUPING says
# how: "case" makes one CTest test per case, each in a process of its own;
# "suite" makes one per test suite, "program:Suite.*" (two programs may share a
# suite's name), whose cases share a process and whose timeout is the per-case
# timeout times the number of cases.
# Inputs: TEST_EXECUTABLE, CTEST_FILE, TEST_LABELS, TEST_TIMEOUT, TEST_GROUPING,
# WORKING_DIR, TEST_INPUTS (the build's outputs the tests read besides the
# program, separated by "|": knot_test_inputs in cmake/KnotModules.cmake).
cmake_policy(VERSION 3.25)
execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIR}"
  OUTPUT_VARIABLE listing
  RESULT_VARIABLE result
  TIMEOUT 60)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${TEST_EXECUTABLE} failed (${result}):\n${listing}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
string(REPLACE "|" ";" inputs "${TEST_INPUTS}")
get_filename_component(program "${TEST_EXECUTABLE}" NAME)
set(content "")
set(suite "")
set(cases 0)
# add_ctest(NAME FILTER COUNT): one CTest test running the cases FILTER selects.
function(add_ctest name filter count)
  math(EXPR timeout "${TEST_TIMEOUT} * ${count}")
  string(APPEND content
    "add_test([=[${name}]=] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([=[${name}]=] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIR}]==] LABELS [==[${TEST_LABELS}]==] TIMEOUT ${timeout}"
    " REQUIRED_FILES [==[${inputs}]==])\n")
  set(content "${content}" PARENT_SCOPE)
endfunction()
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  # Drop the "# GetParam() = ..." annotations of parameterised cases.
  string(REGEX REPLACE " *#.*$" "" line "${line}")
  if(line MATCHES "^[^ ]")
    if(TEST_GROUPING STREQUAL "suite" AND cases GREATER 0)
      add_ctest("${program}:${suite}*" "${suite}*" ${cases})
    endif()
    set(suite "${line}")
    set(cases 0)
  else()
    string(STRIP "${line}" name)
    math(EXPR cases "${cases} + 1")
    if(NOT TEST_GROUPING STREQUAL "suite")
      add_ctest("${suite}${name}" "${suite}${name}" 1)
    endif()
  endif()
endforeach()
if(TEST_GROUPING STREQUAL "suite" AND cases GREATER 0)
  add_ctest("${program}:${suite}*" "${suite}*" ${cases})
endif()
file(WRITE "${CTEST_FILE}" "${content}")
