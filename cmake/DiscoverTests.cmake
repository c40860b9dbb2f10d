# Run after a test executable is built: lists its test cases and writes CTest
# tests into CTEST_FILE, which CTest includes when it runs. TEST_GROUPING says
# how: "case" makes one CTest test per case, each in a process of its own;
# "suite" makes one per test suite, "program:Suite.*" (two programs may share a
# suite's name), whose cases share a process and whose timeout is the per-case
# timeout times the number of cases.
# Inputs: TEST_EXECUTABLE, CTEST_FILE, TEST_LABELS, TEST_TIMEOUT, TEST_GROUPING,
# WORKING_DIR, TEST_INPUTS (the build's outputs the tests read besides the
# program, separated by "|": knot_test_inputs in cmake/KnotModules.cmake),
# TEST_NOT_UNDER (label=regex items: the suites whose name the regex matches
# whole leave that label out) and TEST_SHARDS (regex=N items: the suites it
# matches become N tests each, "program:Suite.* (k/N)", each running a share
# of the cases through gtest's sharding; with TEST_GROUPING "suite" only).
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
# The labels of SUITE (its name without the trailing ".") or, given CASE too,
# of that case: TEST_LABELS but those TEST_NOT_UNDER takes from it (a regex
# matching the suite's name or "Suite.Case" whole).
function(suite_labels suite out)
  set(labels ${TEST_LABELS})
  string(REGEX REPLACE "\\.$" "" name "${suite}")
  set(whole "")
  if(ARGC GREATER 2)
    set(whole "${name}.${ARGV2}")
  endif()
  foreach(item IN LISTS TEST_NOT_UNDER)
    if(NOT item MATCHES "^([^=]+)=(.+)$")
      message(FATAL_ERROR "${TEST_EXECUTABLE}: NOT_UNDER item '${item}' is not label=regex")
    endif()
    set(label "${CMAKE_MATCH_1}")
    set(regex "^(${CMAKE_MATCH_2})$")
    if(name MATCHES "${regex}" OR (whole AND whole MATCHES "${regex}"))
      list(REMOVE_ITEM labels "${label}")
    endif()
  endforeach()
  set(${out} "${labels}" PARENT_SCOPE)
endfunction()

# The number of shards of SUITE (1 where TEST_SHARDS names none).
function(suite_shards suite out)
  set(shards 1)
  string(REGEX REPLACE "\\.$" "" name "${suite}")
  foreach(item IN LISTS TEST_SHARDS)
    if(NOT item MATCHES "^(.+)=([0-9]+)$")
      message(FATAL_ERROR "${TEST_EXECUTABLE}: SHARDS item '${item}' is not regex=N")
    endif()
    set(n "${CMAKE_MATCH_2}")
    if(name MATCHES "^(${CMAKE_MATCH_1})$")
      set(shards ${n})
    endif()
  endforeach()
  set(${out} ${shards} PARENT_SCOPE)
endfunction()

# add_ctest(NAME FILTER COUNT LABELS [SHARD TOTAL]): one CTest test running the
# cases FILTER selects (with SHARD and TOTAL, the SHARD-th of TOTAL shares).
function(add_ctest name filter count labels)
  math(EXPR timeout "${TEST_TIMEOUT} * ${count}")
  set(env "")
  if(ARGC GREATER 4)
    set(env " ENVIRONMENT [==[GTEST_SHARD_INDEX=${ARGV4};GTEST_TOTAL_SHARDS=${ARGV5}]==]")
  endif()
  string(APPEND content
    "add_test([=[${name}]=] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([=[${name}]=] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIR}]==] LABELS [==[${labels}]==] TIMEOUT ${timeout}"
    " REQUIRED_FILES [==[${inputs}]==]${env})\n")
  set(content "${content}" PARENT_SCOPE)
endfunction()

# add_suite(SUITE COUNT): the CTest tests of one suite of COUNT cases.
function(add_suite suite count)
  suite_labels("${suite}" labels)
  suite_shards("${suite}" shards)
  if(shards GREATER count)
    set(shards ${count})
  endif()
  if(shards LESS_EQUAL 1)
    add_ctest("${program}:${suite}*" "${suite}*" ${count} "${labels}")
  else()
    # gtest deals the cases out in turn: no share has more than this many.
    math(EXPR share "(${count} + ${shards} - 1) / ${shards}")
    math(EXPR last "${shards} - 1")
    foreach(index RANGE ${last})
      math(EXPR number "${index} + 1")
      add_ctest("${program}:${suite}* (${number}/${shards})" "${suite}*" ${share} "${labels}" ${index} ${shards})
    endforeach()
  endif()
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
      add_suite("${suite}" ${cases})
    endif()
    set(suite "${line}")
    set(cases 0)
  else()
    string(STRIP "${line}" name)
    math(EXPR cases "${cases} + 1")
    if(NOT TEST_GROUPING STREQUAL "suite")
      suite_labels("${suite}" labels "${name}")
      add_ctest("${suite}${name}" "${suite}${name}" 1 "${labels}")
    endif()
  endif()
endforeach()
if(TEST_GROUPING STREQUAL "suite" AND cases GREATER 0)
  add_suite("${suite}" ${cases})
endif()
file(WRITE "${CTEST_FILE}" "${content}")
