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
# of the cases, dealt out in turn and named in its filter; with
# TEST_GROUPING "suite" only).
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
set(case_names "")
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

# add_ctest(NAME FILTER COUNT LABELS [COST]): one CTest test running the COUNT
# cases FILTER selects; COST is CTest's estimate of its cost until it has
# timed it (the longest start first).
function(add_ctest name filter count labels)
  math(EXPR timeout "${TEST_TIMEOUT} * ${count}")
  set(cost "")
  if(ARGC GREATER 4)
    set(cost " COST ${ARGV4}")
  endif()
  string(APPEND content
    "add_test([=[${name}]=] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([=[${name}]=] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIR}]==] LABELS [==[${labels}]==] TIMEOUT ${timeout}"
    " REQUIRED_FILES [==[${inputs}]==]${cost})\n")
  set(content "${content}" PARENT_SCOPE)
endfunction()

# add_suite(SUITE CASES): the CTest tests of one suite, whose cases are the
# list CASES. A suite in shards deals its cases out in turn and names each
# share's cases in its filter (not gtest's sharding, whose variables the
# copies of the program a case starts would inherit).
function(add_suite suite cases)
  list(LENGTH cases count)
  # The disabled cases, which run only in copies of the program a case
  # starts, take no share.
  set(dealt ${cases})
  list(FILTER dealt EXCLUDE REGEX "^DISABLED_")
  suite_labels("${suite}" labels)
  suite_shards("${suite}" shards)
  list(LENGTH dealt enabled)
  if(shards GREATER enabled)
    set(shards ${enabled})
  endif()
  if(shards LESS_EQUAL 1)
    add_ctest("${program}:${suite}*" "${suite}*" ${count} "${labels}")
  else()
    math(EXPR last "${shards} - 1")
    foreach(index RANGE ${last})
      set(filter "")
      set(n 0)
      set(i 0)
      foreach(name IN LISTS dealt)
        math(EXPR turn "${i} % ${shards}")
        if(turn EQUAL index)
          if(filter)
            string(APPEND filter ":")
          endif()
          string(APPEND filter "${suite}${name}")
          math(EXPR n "${n} + 1")
        endif()
        math(EXPR i "${i} + 1")
      endforeach()
      math(EXPR number "${index} + 1")
      # A suite in shards is a long one: where CTest has no times of its own
      # yet (a fresh clone without the machine's, scripts/test), its shares
      # start first.
      add_ctest("${program}:${suite}* (${number}/${shards})" "${filter}" ${n} "${labels}" 100)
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
      add_suite("${suite}" "${case_names}")
    endif()
    set(suite "${line}")
    set(cases 0)
    set(case_names "")
  else()
    string(STRIP "${line}" name)
    math(EXPR cases "${cases} + 1")
    list(APPEND case_names "${name}")
    if(NOT TEST_GROUPING STREQUAL "suite")
      suite_labels("${suite}" labels "${name}")
      add_ctest("${suite}${name}" "${suite}${name}" 1 "${labels}")
    endif()
  endif()
endforeach()
if(TEST_GROUPING STREQUAL "suite" AND cases GREATER 0)
  add_suite("${suite}" "${case_names}")
endif()
file(WRITE "${CTEST_FILE}" "${content}")
