# Helpers that keep every module's build file a few lines long.

# Warnings for the project's own code.
function(knot_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(KNOT_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# knot_exit_time_guard(<target>): in the clang builds (the sanitizer and fuzz
# builds), a static with a destructor in <target> is an error. Exit destroys
# such statics while threads may still use them: they are made with `new` and
# never deleted, or live in a platform::SharedInstance (docs/conventions.md);
# one that must be destroyed is marked where it stands (ExitTime.h,
# PLATFORM_DESTROYED_AT_EXIT_BEGIN). Every module's targets have it:
# knot_module's, and the few a module's build file makes by hand. Each is
# also one the target `exit_guarded` builds (knot_exit_guarded_target), which
# the ThreadSanitizer stage of scripts/test builds besides its tests: so a
# clang build that CI runs compiles every target with the guard, whether a
# test links it or not.
function(knot_exit_time_guard target)
  set_property(GLOBAL APPEND PROPERTY KNOT_EXIT_TIME_GUARDED ${target})
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Werror=exit-time-destructors>)
  endif()
endfunction()

# knot_exit_guarded_target(): the target `exit_guarded`, which builds every
# target knot_exit_time_guard was given. Called once every module was added.
function(knot_exit_guarded_target)
  get_property(guarded GLOBAL PROPERTY KNOT_EXIT_TIME_GUARDED)
  add_custom_target(exit_guarded)
  if(guarded)
    add_dependencies(exit_guarded ${guarded})
  endif()
endfunction()

# Test code (test programs and their support libraries): debug information
# of line tables only, enough for a stack trace and for stepping by line, and
# no optimisation (-O0) in any variant. Test programs are most of every build:
# full debug information with -O2 made them cost about twice as much to
# compile, and -O1 still a third more than -O0, while the code under test,
# which keeps its variant's flags, is where the time goes when they run.
#
# Test code also shares one precompiled header (knot_test_support's, see
# tests/CMakeLists.txt): the test framework and the standard library took
# about half of a test file's compile time.
function(knot_test_code target)
  target_compile_options(${target} PRIVATE -g1 -O0)
  knot_pch_timestamp(${target})
  if(NOT target STREQUAL "knot_test_support")
    target_precompile_headers(${target} REUSE_FROM knot_test_support)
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
  knot_exit_time_guard(${M_NAME})
  target_precompile_headers(${M_NAME} REUSE_FROM knot_std_pch)
endfunction()

# knot_pch_timestamp(<target>): clang writes no time stamps of the headers
# into a precompiled header that <target> makes. A header restored from the
# compiler cache would otherwise be refused for a header file that CMake
# wrote again with a newer time.
function(knot_pch_timestamp target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
  endif()
endfunction()

# knot_std_pch(): the precompiled header every module reuses (knot_module):
# the standard headers that most of the modules' files include, whose
# parsing was about a third of a file's compile time. Each file still
# includes what it uses.
function(knot_std_pch)
  set(source ${CMAKE_BINARY_DIR}/knot_std_pch.cpp)
  file(GENERATE OUTPUT ${source} CONTENT "// The modules' precompiled header is made with this file.\n")
  add_library(knot_std_pch OBJECT ${source})
  knot_warnings(knot_std_pch)
  knot_pch_timestamp(knot_std_pch)
  target_precompile_headers(knot_std_pch PRIVATE
    <algorithm> <atomic> <chrono> <cmath> <cstddef> <cstdint> <cstdio> <cstdlib> <cstring>
    <filesystem> <functional> <limits> <map> <memory> <mutex> <optional> <set> <string>
    <string_view> <system_error> <utility> <vector>)
  knot_pch_launcher(knot_std_pch)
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
# Suites of one executable may differ (the suite's name is matched whole
# against each regular expression, the suites of a parameterised instance
# by "Instance/Suite"):
#   NOT_UNDER <label>=<regex>...  those suites leave out <label>: a stage that
#                                 selects it does not run them (the reason
#                                 goes in docs/testing.md)
#   SHARDS <regex>=<N>...         those suites run as N CTest tests each, a
#                                 share of their cases each, so that CTest
#                                 spreads a long one over its jobs
function(knot_tests)
  cmake_parse_arguments(T "" "NAME;GROUPING" "LIBS;LABELS;NOT_UNDER;SHARDS" ${ARGN})
  if(NOT T_GROUPING)
    set(T_GROUPING ${KNOT_TEST_GROUPING})
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    message(FATAL_ERROR "Tests ${T_NAME}: no .cpp file in ${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  add_executable(${T_NAME} ${sources})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} knot_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  knot_leak_suppressions(${T_NAME})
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
      "-D TEST_INPUTS=$<JOIN:$<TARGET_GENEX_EVAL:${T_NAME},$<TARGET_PROPERTY:${T_NAME},KNOT_TEST_INPUTS>>,|>"
      "-D TEST_NOT_UNDER=${T_NOT_UNDER}"
      "-D TEST_SHARDS=${T_SHARDS}"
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
# in one small generated file per call. Passed as compile definitions instead,
# they would make every file of the target differ from clone to clone, and
# miss the compiler cache. Paths may be generator expressions
# ($<TARGET_FILE:tool>) or empty.
# A path in the checkout or the build tree is stored relative to the build
# tree and found from the test program's own place when it runs
# (tests/support/BuildTree.cpp), so that the test programs of two clones are
# the same bytes. Each path but the build tree itself is also one the
# target's tests read: it goes into their REQUIRED_FILES (knot_test_inputs),
# where the record of passed tests finds the build outputs to hash.
function(knot_build_paths target)
  set(content "#include \"support/BuildPaths.h\"\n#include \"support/BuildTree.h\"\n\nnamespace knot_test {\n\n")
  set(pairs "${ARGN}")
  list(GET pairs 0 first)
  while(pairs)
    list(POP_FRONT pairs name path)
    if(path STREQUAL "")
      string(APPEND content "const char* ${name}() { return \"\"; }\n")
      continue()
    endif()
    set(inside "$<OR:$<PATH:IS_PREFIX,NORMALIZE,${PROJECT_SOURCE_DIR},${path}>,$<PATH:IS_PREFIX,NORMALIZE,${PROJECT_BINARY_DIR},${path}>>")
    set(stored "$<IF:${inside},$<PATH:RELATIVE_PATH,${path},${PROJECT_BINARY_DIR}>,${path}>")
    string(APPEND content "const char* ${name}() {\n"
      "    static const std::string path = buildTreePath(\"${stored}\");\n"
      "    return path.c_str();\n}\n")
    if(NOT path STREQUAL PROJECT_BINARY_DIR)
      knot_test_inputs(${target} ${path})
    endif()
  endwhile()
  string(APPEND content "\n}  // namespace knot_test\n")
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/${target}_build_paths_${first}.cpp)
  file(GENERATE OUTPUT ${generated} CONTENT "${content}")
  target_sources(${target} PRIVATE ${generated})
endfunction()

# knot_test_inputs(<target> <path>...)
# Outputs of the build (files or folders; generator expressions allowed)
# that the tests of the test program <target> read: CTest lists them as the
# tests' REQUIRED_FILES, and scripts/test's record of passed tests hashes
# them into each test's key (scripts/test-record).
function(knot_test_inputs target)
  set_property(TARGET ${target} APPEND PROPERTY KNOT_TEST_INPUTS ${ARGN})
endfunction()

# knot_test_bundle(<target> [STAMPED])
# The content bundle for a test program that opens it: built before the
# program where the build makes one (or, with KNOT_BUNDLE_FROM, taken from
# another build tree), and named by knot_test::testBundleDir(), which is empty
# in builds without it (tests/support/BuildPaths.h). STAMPED adds the bundle's
# test variant, whose clip frames carry their numbers, as
# knot_test::testStampedBundleDir() (empty without STAMPED, and in builds that
# take their bundle from another tree).
function(knot_test_bundle target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "STAMPED" "" "")
  set(stamped "")
  if(KNOT_BUNDLE_FROM)
    knot_bundle_from()
    add_dependencies(${target} bundle_from)
    knot_build_paths(${target} testBundleDir "${KNOT_BUNDLE_DIR}")
  elseif(KNOT_BUNDLE)
    add_dependencies(${target} bundle)
    knot_build_paths(${target} testBundleDir "${KNOT_BUNDLE_DIR}")
    if(arg_STAMPED)
      add_dependencies(${target} stamped_bundle)
      set(stamped "${KNOT_STAMPED_BUNDLE_DIR}")
    endif()
  else()
    knot_build_paths(${target} testBundleDir "")
  endif()
  # Empty where not asked for: the shared test support names it either way.
  knot_build_paths(${target} testStampedBundleDir "${stamped}")
endfunction()

# knot_bundle_from(): the target `bundle_from`, for builds that take the
# content bundle another build tree generated (KNOT_BUNDLE_FROM: the
# sanitizer builds take the normal build's, see scripts/build), so that the
# bundle tool is neither built under a sanitizer nor run a second time. It
# checks that the bundle is there and links it where this tree's own bundle
# would be (KNOT_BUNDLE_DIR, beside the program), so that the program and the
# tests find it as they do in the normal build.
function(knot_bundle_from)
  if(TARGET bundle_from)
    return()
  endif()
  set(script [=[test -f "$1/Info.plist" || { echo "no content bundle at $1: build it first (scripts/build release bundle)" >&2; exit 1; }; mkdir -p "$(dirname "$2")" && ln -sfn "$1" "$2"]=])
  add_custom_target(bundle_from COMMAND sh -c "${script}" sh ${KNOT_BUNDLE_FROM} ${KNOT_BUNDLE_DIR} VERBATIM)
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
# with a main that replays inputs (knot_fuzz_replay_main, compiled once for
# every target), whose own code is compiled as test code. Both link the test
# programs' leak suppressions. Either way the CTest test
# "<target>.corpus" runs every file of corpus/<target> through it once
# (labels "fuzz" and "sanitize"), so an input that once broke a parser and was
# added to its corpus fails the tests if it breaks it again.
function(knot_fuzzer)
  cmake_parse_arguments(F "" "NAME;SOURCE" "LIBS" ${ARGN})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${F_NAME})
  add_executable(${F_NAME} ${F_SOURCE})
  if(KNOT_FUZZ)
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
    set(replay_args -runs=0 ${corpus})
  else()
    knot_fuzz_replay_main()
    target_link_libraries(${F_NAME} PRIVATE knot_fuzz_replay_main)
    # A replay may take the program's own bounded paths (a child per input),
    # which a fuzzer's coverage would not reach into.
    target_compile_definitions(${F_NAME} PRIVATE KNOT_FUZZ_REPLAY=1)
    set(replay_args ${corpus})
  endif()
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  knot_leak_suppressions(${F_NAME})
  knot_warnings(${F_NAME})
  if(KNOT_FUZZ)
    target_precompile_headers(${F_NAME} REUSE_FROM knot_std_pch)
  else()
    # A replay is a test program: its own code is compiled as test code is
    # (with the test framework's settings, which the shared precompiled
    # header was made with), and the code it feeds keeps its variant's flags.
    target_link_libraries(${F_NAME} PRIVATE GTest::gtest)
    knot_test_code(${F_NAME})
  endif()
  add_test(NAME ${F_NAME}.corpus COMMAND ${F_NAME} ${replay_args})
  set_tests_properties(${F_NAME}.corpus PROPERTIES LABELS "fuzz;sanitize" TIMEOUT 120)
  foreach(label fuzz sanitize)
    set_property(GLOBAL APPEND PROPERTY KNOT_TESTS_LABELLED_${label} ${F_NAME})
    set_property(GLOBAL APPEND PROPERTY KNOT_TEST_LABELS ${label})
  endforeach()
endfunction()

# knot_fuzz_replay_main(): without KNOT_FUZZ, the main that replays inputs
# (fuzz/ReplayMain.cpp), compiled once for every fuzz target.
function(knot_fuzz_replay_main)
  if(TARGET knot_fuzz_replay_main)
    return()
  endif()
  add_library(knot_fuzz_replay_main OBJECT ${PROJECT_SOURCE_DIR}/fuzz/ReplayMain.cpp)
  knot_warnings(knot_fuzz_replay_main)
  target_precompile_headers(knot_fuzz_replay_main REUSE_FROM knot_std_pch)
endfunction()

# knot_benchmark(NAME <target> SOURCE <file> LIBS <targets...>)
function(knot_benchmark)
  cmake_parse_arguments(B "" "NAME;SOURCE" "LIBS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCE})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
  knot_warnings(${B_NAME})
  target_precompile_headers(${B_NAME} REUSE_FROM knot_std_pch)
endfunction()

# knot_leak_suppressions(<target>): what the leak check at exit of a test or
# fuzz program leaves out (tests/support/sanitizer/LeakSuppressions.cpp),
# compiled once; linked into each program once, also into one that links
# the test support through the loopback servers.
function(knot_leak_suppressions target)
  if(NOT TARGET knot_leak_suppressions)
    add_library(knot_leak_suppressions OBJECT ${PROJECT_SOURCE_DIR}/tests/support/sanitizer/LeakSuppressions.cpp)
    knot_warnings(knot_leak_suppressions)
  endif()
  target_link_libraries(${target} PRIVATE knot_leak_suppressions)
endfunction()
