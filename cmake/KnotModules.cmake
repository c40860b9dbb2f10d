# Helpers that keep every module's build file a few lines long.

# Warnings for the project's own code.
function(knot_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(KNOT_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# knot_module(NAME <target> [DEPS <targets...>])
# A static library from every .cpp in the current folder (and its subfolders
# named in SUBDIRS). Headers are included by their path from the top of the
# tree ("platform/foundation/Object.h") or from libs/ ("knot2d/KNNode.h").
function(knot_module)
  cmake_parse_arguments(M "" "NAME" "DEPS;SUBDIRS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  foreach(sub ${M_SUBDIRS})
    file(GLOB more CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.c)
    list(APPEND sources ${more})
  endforeach()
  if(NOT sources)
    # A module whose first sources are still to come.
    set(sources ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${M_NAME} STATIC ${sources})
  target_include_directories(${M_NAME} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/libs)
  target_link_libraries(${M_NAME} PUBLIC ${M_DEPS})
  knot_warnings(${M_NAME})
endfunction()

# knot_tests(NAME <exe> LIBS <targets...> [LABELS <labels...>])
# One gtest executable from every *Test.cpp in the current folder; each test
# case becomes a CTest test. Label "sanitize" puts it in the sanitizer run.
function(knot_tests)
  cmake_parse_arguments(T "" "NAME" "LIBS;LABELS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${T_NAME} ${sources})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} knot_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  knot_warnings(${T_NAME})
  set(ctest_file ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_tests.cmake)
  add_custom_command(TARGET ${T_NAME} POST_BUILD
    COMMAND ${CMAKE_COMMAND}
      -D TEST_EXECUTABLE=$<TARGET_FILE:${T_NAME}>
      -D CTEST_FILE=${ctest_file}
      "-D TEST_LABELS=${T_LABELS}"
      -D TEST_TIMEOUT=120
      -D WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}
      -P ${PROJECT_SOURCE_DIR}/cmake/DiscoverTests.cmake
    BYPRODUCTS ${ctest_file}
    VERBATIM)
  # CTest reads the list only once the executable was built; until then a
  # failing placeholder says so.
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_include.cmake)
  file(WRITE ${include_file}
    "if(EXISTS \"${ctest_file}\")\n  include(\"${ctest_file}\")\nelse()\n  add_test(${T_NAME}_NOT_BUILT ${T_NAME}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# knot_fuzzer(NAME <target> SOURCE <file> LIBS <targets...>)
# A libFuzzer program when KNOT_FUZZ is on; otherwise the same entry point
# with a main that replays inputs. Either way the CTest test
# "<target>.corpus" runs every file of corpus/<target> through it once
# (labels "fuzz" and "sanitize"), so an input that once broke a parser and was
# added to its corpus fails the tests if it breaks it again.
function(knot_fuzzer)
  cmake_parse_arguments(F "" "NAME;SOURCE" "LIBS" ${ARGN})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${F_NAME})
  if(KNOT_FUZZ)
    add_executable(${F_NAME} ${F_SOURCE})
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
    set(replay_args -runs=0 ${corpus})
  else()
    add_executable(${F_NAME} ${F_SOURCE} ${PROJECT_SOURCE_DIR}/fuzz/ReplayMain.cpp)
    set(replay_args ${corpus})
  endif()
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  knot_warnings(${F_NAME})
  add_test(NAME ${F_NAME}.corpus COMMAND ${F_NAME} ${replay_args})
  set_tests_properties(${F_NAME}.corpus PROPERTIES LABELS "fuzz;sanitize" TIMEOUT 120)
endfunction()

# knot_benchmark(NAME <target> SOURCE <file> LIBS <targets...>)
function(knot_benchmark)
  cmake_parse_arguments(B "" "NAME;SOURCE" "LIBS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCE})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
  knot_warnings(${B_NAME})
endfunction()
