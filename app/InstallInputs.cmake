# Run by `cmake --install` before anything is copied: every build output the
# install takes must be there, or the install stops and says what to build,
# instead of leaving a prefix with the program and without its icons.
# Reads KNOT_INSTALL_INPUTS (a list of files and folders).
set(missing "")
foreach(input IN LISTS KNOT_INSTALL_INPUTS)
  if(NOT EXISTS "${input}")
    list(APPEND missing "${input}")
  endif()
endforeach()
if(missing)
  list(JOIN missing "\n  " lines)
  message(FATAL_ERROR "The build tree lacks what the install takes:\n  ${lines}\n"
    "Build it first: scripts/run (or scripts/build release knotterbeast bundle desktop_icons). "
    "Nothing was installed.")
endif()
