# knot_check_module_order(<folder>...)
#
# Called once the module folders were added, in the order given: checks that
# no target of a folder links a target of a folder listed after it, so that
# the list stays in dependency order (the top CMakeLists.txt, the README and
# docs/conventions.md name the modules in it).
#
# The links are read as the build resolves them: a link may be written as a
# generator expression (`$<1:platform_text>`, `$<$<CONFIG:Debug>:x>`), which
# only the generate step evaluates. So the configure writes, for the generate
# step to fill in (file(GENERATE)), each module target's links with their
# generator expressions evaluated, and the target `module_order`, which every
# module target waits for, runs this file as a script on them: the build
# stops before it compiles a module, printing every offending link with its
# folder.
function(knot_check_module_order)
  set(rank 0)
  set(content "# Written by knot_check_module_order: the module targets and their links.\n")
  set(module_targets "")
  foreach(folder IN LISTS ARGN)
    get_filename_component(dir "${folder}" ABSOLUTE)
    # A module's own subfolders count as the module.
    set(dirs "${dir}")
    set(targets "")
    while(dirs)
      list(POP_FRONT dirs d)
      get_property(here DIRECTORY "${d}" PROPERTY BUILDSYSTEM_TARGETS)
      get_property(below DIRECTORY "${d}" PROPERTY SUBDIRECTORIES)
      list(APPEND targets ${here})
      list(APPEND dirs ${below})
    endwhile()
    foreach(target IN LISTS targets)
      string(APPEND content "list(APPEND module_targets ${target})\n"
        "set(rank_${target} ${rank})\n"
        "set(folder_${target} \"${folder}\")\n")
      # What the target links and what it passes on to those that link it
      # (a static library's private links reach its users as
      # $<LINK_ONLY:x>, which evaluates to x here).
      foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
        string(APPEND content "list(APPEND links_${target} "
          "\"$<TARGET_GENEX_EVAL:${target},$<TARGET_PROPERTY:${target},${property}>>\")\n")
      endforeach()
    endforeach()
    list(APPEND module_targets ${targets})
    math(EXPR rank "${rank} + 1")
  endforeach()

  set(links "${CMAKE_BINARY_DIR}/module-order/links-$<CONFIG>.cmake")
  set(stamp "${CMAKE_BINARY_DIR}/module-order/checked")
  file(GENERATE OUTPUT "${links}" CONTENT "${content}")
  add_custom_command(OUTPUT "${stamp}"
    COMMAND ${CMAKE_COMMAND} "-DKNOT_MODULE_LINKS=${links}" -P "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
    COMMAND ${CMAKE_COMMAND} -E touch "${stamp}"
    DEPENDS "${links}" "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
    COMMENT "Checking the module order"
    VERBATIM)
  add_custom_target(module_order ALL DEPENDS "${stamp}")
  foreach(target IN LISTS module_targets)
    add_dependencies(${target} module_order)
  endforeach()
endfunction()

# Run as a script (-DKNOT_MODULE_LINKS=<file> -P CheckModuleOrder.cmake): the
# check itself, on the links the generate step wrote.
if(CMAKE_SCRIPT_MODE_FILE AND DEFINED KNOT_MODULE_LINKS)
  include("${KNOT_MODULE_LINKS}")
  set(problems "")
  foreach(target IN LISTS module_targets)
    foreach(link IN LISTS links_${target})
      if(DEFINED rank_${link} AND rank_${link} GREATER rank_${target})
        list(APPEND problems "${folder_${target}}: ${target} links ${link} of ${folder_${link}}, which is listed after it")
      endif()
    endforeach()
  endforeach()
  if(problems)
    list(REMOVE_DUPLICATES problems)
    foreach(problem IN LISTS problems)
      message("${problem}")
    endforeach()
    list(LENGTH problems count)
    message(FATAL_ERROR "${count} links against the module order: list each module after those it links")
  endif()
endif()
