# Run by `cmake --install` after the program, its bundle and the icons are in
# place: the link bin/knotterbeast and the desktop entry, which name the
# program by where it was installed (the prefix is known only now). Reads
# KNOT_PRIVATE_DIR, KNOT_DESKTOP_TEMPLATE and KNOT_DESKTOP_ENTRY.
set(top "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
file(MAKE_DIRECTORY "${top}/bin")
file(REMOVE "${top}/bin/knotterbeast")
message(STATUS "Installing: ${top}/bin/knotterbeast")
file(CREATE_LINK "../${KNOT_PRIVATE_DIR}/knotterbeast" "${top}/bin/knotterbeast" SYMBOLIC)

# The entry names the program by its full path in quotes; the characters it
# would have to escape there are refused rather than written wrong.
set(program "${CMAKE_INSTALL_PREFIX}/bin/knotterbeast")
foreach(character "\"" "`" "$" "\\")
  string(FIND "${program}" "${character}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "The install prefix holds ${character}, which a desktop entry cannot take: ${program}")
  endif()
endforeach()
file(READ "${KNOT_DESKTOP_TEMPLATE}" entry)
string(REPLACE "@PROGRAM@" "${program}" entry "${entry}")
file(WRITE "${KNOT_DESKTOP_ENTRY}" "${entry}")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE FILES "${KNOT_DESKTOP_ENTRY}")
