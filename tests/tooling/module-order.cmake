# Configures and builds the module-order check's small project
# (tests/fixtures/module-order) in BUILD with ORDER and HIGH_LINKS_LOW_AS,
# with GENERATOR: the check runs in the build, on the links as the generate
# step resolved them. Prints what both steps printed; fails when either
# failed.
file(REMOVE_RECURSE "${BUILD}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S "${TREE}" -B "${BUILD}" -G "${GENERATOR}" "-DKNOT_CMAKE_DIR=${KNOT_CMAKE_DIR}"
          "-DORDER=${ORDER}" "-DHIGH_LINKS_LOW_AS=${HIGH_LINKS_LOW_AS}"
  OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE configured)
message("${out}")
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "the configure failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build "${BUILD}" OUTPUT_VARIABLE out ERROR_VARIABLE out
                RESULT_VARIABLE built)
message("${out}")
if(NOT built EQUAL 0)
  message(FATAL_ERROR "the build failed")
endif()
