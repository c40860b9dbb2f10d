# Run after a test executable is built: lists its test cases and writes one
# CTest test per case into CTEST_FILE, which CTest includes when it runs.
# Inputs: TEST_EXECUTABLE, CTEST_FILE, TEST_LABELS, TEST_TIMEOUT, WORKING_DIR.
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
set(content "")
set(suite "")
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  # Drop the "# GetParam() = ..." annotations of parameterised cases.
  string(REGEX REPLACE " *#.*$" "" line "${line}")
  if(line MATCHES "^[^ ]")
    set(suite "${line}")
  else()
    string(STRIP "${line}" name)
    set(full "${suite}${name}")
    string(APPEND content
      "add_test([=[${full}]=] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${full}]==])\n"
      "set_tests_properties([=[${full}]=] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIR}]==] LABELS [==[${TEST_LABELS}]==] TIMEOUT ${TEST_TIMEOUT})\n")
  endif()
endforeach()
file(WRITE "${CTEST_FILE}" "${content}")
