# Helpers that keep every module's build file a few lines long.

# Warnings for the project's own code.
function(knot_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(KNOT_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
    # GCC 12 at -O3 reports -Wrestrict inside libstdc++'s own string code
    # once it is inlined into ours (a false positive of that release, GCC bug
    # 105651, gone in 13); the system header's location does not silence it.
    # It stays a warning there, not an error.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      target_compile_options(${target} PRIVATE -Wno-error=restrict)
    endif()
  endif()
endfunction()

# Test code (test programs and their support libraries): debug information
# of line tables only, enough for a stack trace and for stepping by line, and
# -O1 where the variant optimises. Test programs are most of every build and
# full debug information with -O2 made them cost about twice as much to
# compile; the code under test keeps its variant's flags. GCC 12 at -O1 warns
# of "maybe uninitialized" members inside std::variant's own moves (a false
# positive that -O2 does not show); test code leaves that one warning out.
function(knot_test_code target)
  target_compile_options(${target} PRIVATE -g1 $<$<CONFIG:RelWithDebInfo,Release>:-O1>)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-Wno-maybe-uninitialized>)
  endif()
endfunction()

# knot_module(NAME <target> [DEPS <targets...>] [SUBDIRS <folders...>])
# A static library from every .cpp in the current folder (and its subfolders
# named in SUBDIRS). Headers are included by their path from the top of the
# tree ("platform/foundation/Object.h") or from libs/ ("knot2d/KNNode.h").
# A module without sources, or a misspelt subfolder, stops the configure.
function(knot_module)
  cmake_parse_arguments(M "" "NAME" "DEPS;SUBDIRS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  foreach(sub ${M_SUBDIRS})
    if(NOT IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${sub})
      message(FATAL_ERROR "Module ${M_NAME}: no folder ${CMAKE_CURRENT_SOURCE_DIR}/${sub}")
    endif()
    file(GLOB more CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.c)
    list(APPEND sources ${more})
  endforeach()
  if(NOT sources)
    message(FATAL_ERROR "Module ${M_NAME}: no .cpp or .c file in ${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  add_library(${M_NAME} STATIC ${sources})
  target_include_directories(${M_NAME} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/libs)
  target_link_libraries(${M_NAME} PUBLIC ${M_DEPS})
  knot_warnings(${M_NAME})
endfunction()

# knot_tests(NAME <exe> LIBS <targets...> [LABELS <labels...>] [GROUPING case|suite])
# One gtest executable from every *Test.cpp in the current folder; each test
# suite (or with GROUPING case, each case) becomes a CTest test with the
# executable's labels (see KNOT_TEST_GROUPING and cmake/DiscoverTests.cmake).
# Labels:
#   sanitize  runs under AddressSanitizer and UndefinedBehaviorSanitizer
#   threads   starts threads: runs under ThreadSanitizer
#   platform  tests the platform layer
# The target <label>_tests builds every executable with that label, which is
# all a sanitizer build compiles (see knot_test_label_targets).
function(knot_tests)
  cmake_parse_arguments(T "" "NAME;GROUPING" "LIBS;LABELS" ${ARGN})
  if(NOT T_GROUPING)
    set(T_GROUPING ${KNOT_TEST_GROUPING})
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    message(FATAL_ERROR "Tests ${T_NAME}: no .cpp file in ${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  add_executable(${T_NAME} ${sources})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} knot_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  knot_warnings(${T_NAME})
  knot_test_code(${T_NAME})
  foreach(label ${T_LABELS})
    set_property(GLOBAL APPEND PROPERTY KNOT_TESTS_LABELLED_${label} ${T_NAME})
    set_property(GLOBAL APPEND PROPERTY KNOT_TEST_LABELS ${label})
  endforeach()
  set(ctest_file ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_tests.cmake)
  add_custom_command(TARGET ${T_NAME} POST_BUILD
    COMMAND ${CMAKE_COMMAND}
      -D TEST_EXECUTABLE=$<TARGET_FILE:${T_NAME}>
      -D CTEST_FILE=${ctest_file}
      "-D TEST_LABELS=${T_LABELS}"
      -D TEST_TIMEOUT=${KNOT_TEST_TIMEOUT}
      -D TEST_GROUPING=${T_GROUPING}
      -D WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}
      -P ${PROJECT_SOURCE_DIR}/cmake/DiscoverTests.cmake
    BYPRODUCTS ${ctest_file}
    VERBATIM)
  # CTest reads the list only once the executable was built; until then a
  # failing placeholder with the same labels says so, also in a run that
  # selects by label.
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_include.cmake)
  file(WRITE ${include_file}
    "if(EXISTS \"${ctest_file}\")\n"
    "  include(\"${ctest_file}\")\n"
    "else()\n"
    "  add_test(${T_NAME}_NOT_BUILT ${T_NAME}_NOT_BUILT)\n"
    "  set_tests_properties(${T_NAME}_NOT_BUILT PROPERTIES LABELS \"${T_LABELS}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# One target per test label, <label>_tests, that builds the executables with
# that label. Called once every knot_tests and knot_fuzzer has run.
function(knot_test_label_targets)
  get_property(labels GLOBAL PROPERTY KNOT_TEST_LABELS)
  list(REMOVE_DUPLICATES labels)
  foreach(label ${labels})
    get_property(executables GLOBAL PROPERTY KNOT_TESTS_LABELLED_${label})
    add_custom_target(${label}_tests DEPENDS ${executables})
  endforeach()
endfunction()

# knot_build_paths(<target> <name> <path> [<name> <path>...])
# Compiles paths that only the build knows into <target> as functions
# `const char* knot_test::<name>()` (declared in tests/support/BuildPaths.h),
# in one small generated file. Passed as compile definitions instead, they
# would make every file of the target differ from clone to clone, and miss the
# compiler cache. Paths may be generator expressions ($<TARGET_FILE:tool>).
function(knot_build_paths target)
  set(content "#include \"support/BuildPaths.h\"\n\nnamespace knot_test {\n\n")
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs name path)
    string(APPEND content "const char* ${name}() { return \"${path}\"; }\n")
  endwhile()
  string(APPEND content "\n}  // namespace knot_test\n")
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/${target}_build_paths.cpp)
  file(GENERATE OUTPUT ${generated} CONTENT "${content}")
  target_sources(${target} PRIVATE ${generated})
endfunction()

# knot_source_folders(<target> <variable>)
# The source folders of <target> and of every library of this tree that it
# links, directly or not: what a change to the target's program can come from.
function(knot_source_folders target variable)
  set(folders "")
  set(pending ${target})
  set(seen "")
  while(pending)
    list(POP_FRONT pending t)
    if(NOT TARGET ${t} OR t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(imported ${t} IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(dir ${t} SOURCE_DIR)
    list(APPEND folders ${dir})
    get_target_property(links ${t} LINK_LIBRARIES)
    if(links)
      list(APPEND pending ${links})
    endif()
  endwhile()
  list(REMOVE_DUPLICATES folders)
  set(${variable} ${folders} PARENT_SCOPE)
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
  foreach(label fuzz sanitize)
    set_property(GLOBAL APPEND PROPERTY KNOT_TESTS_LABELLED_${label} ${F_NAME})
    set_property(GLOBAL APPEND PROPERTY KNOT_TEST_LABELS ${label})
  endforeach()
endfunction()

# knot_benchmark(NAME <target> SOURCE <file> LIBS <targets...>)
function(knot_benchmark)
  cmake_parse_arguments(B "" "NAME;SOURCE" "LIBS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCE})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
  knot_warnings(${B_NAME})
endfunction()
