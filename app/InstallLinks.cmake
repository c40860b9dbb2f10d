# Run by `cmake --install` after the program, its bundle and the icons are in
# place: the link bin/knotterbeast and the desktop entry, which name the
# program by where it was installed (the prefix is known only now). Reads
# KNOT_PRIVATE_DIR, KNOT_DESKTOP_TEMPLATE and KNOT_DESKTOP_ENTRY.
set(top "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
file(MAKE_DIRECTORY "${top}/bin")
file(REMOVE "${top}/bin/knotterbeast")
message(STATUS "Installing: ${top}/bin/knotterbeast")
file(CREATE_LINK "../${KNOT_PRIVATE_DIR}/knotterbeast" "${top}/bin/knotterbeast" SYMBOLIC)

# The entry names the program by its full path (InstallPrefix.cmake checked
# that it can).
include(${CMAKE_CURRENT_LIST_DIR}/DesktopEntry.cmake)
knot_desktop_entry_write("${KNOT_DESKTOP_TEMPLATE}" "${CMAKE_INSTALL_PREFIX}/bin/knotterbeast" "${KNOT_DESKTOP_ENTRY}")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE FILES "${KNOT_DESKTOP_ENTRY}")
