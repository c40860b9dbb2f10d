# Run by `cmake --install` before anything is copied: a prefix the desktop
# entry cannot name the program in, or one CMake's own copying cannot take (a
# backslash, which it takes for a folder separator), stops the install.
include(${CMAKE_CURRENT_LIST_DIR}/DesktopEntry.cmake)
knot_desktop_entry_refusal("${CMAKE_INSTALL_PREFIX}" why)
if(why)
  set(why "${why}, which a desktop entry cannot name")
else()
  string(FIND "${CMAKE_INSTALL_PREFIX}" "\\" at)
  if(NOT at EQUAL -1)
    set(why "a backslash, which the install's copying cannot take")
    set(why_SHOWN "${CMAKE_INSTALL_PREFIX}")
  endif()
endif()
if(why)
  message(FATAL_ERROR "The install prefix holds ${why}: ${why_SHOWN}\n"
    "Choose another prefix (--prefix DIR). Nothing was installed.")
endif()
