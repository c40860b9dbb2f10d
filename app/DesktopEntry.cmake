# The desktop entry's lines that name the installed program, by the rules of
# the desktop-entry format, and the paths it cannot name. Included by the
# install's scripts: InstallPrefix.cmake checks the prefix before anything is
# copied, InstallLinks.cmake writes the entry.

# knot_desktop_entry_refusal(<path> <variable>): why an entry cannot name
# <path>, or empty. Its values hold no control characters: a line break ends
# the line, and the format has no way to write the others in a command.
# <variable>_SHOWN is <path> with each of them written as \xNN.
function(knot_desktop_entry_refusal path variable)
  set(why "")
  set(shown "${path}")
  foreach(code RANGE 1 31)
    list(APPEND codes ${code})
  endforeach()
  list(APPEND codes 127)
  foreach(code IN LISTS codes)
    string(ASCII ${code} character)
    string(FIND "${path}" "${character}" at)
    if(NOT at EQUAL -1)
      math(EXPR hex "${code}" OUTPUT_FORMAT HEXADECIMAL)
      string(REGEX REPLACE "^0x(.)$" "0x0\\1" hex "${hex}")
      string(REPLACE "0x" "\\x" escape "${hex}")
      string(REPLACE "${character}" "${escape}" shown "${shown}")
      if(why STREQUAL "")
        set(why "a control character (${escape})")
      endif()
    endif()
  endforeach()
  set(${variable} "${why}" PARENT_SCOPE)
  set(${variable}_SHOWN "${shown}" PARENT_SCOPE)
endfunction()

# knot_desktop_entry_write(<template> <program> <entry>): <template> with
# @EXEC@ the program as the command's first argument and @TRYEXEC@ its path.
# In the command the path is quoted: `"`, `` ` ``, `$` and `\` take a
# backslash, and `%` is doubled (a single one starts a field code). Then
# both values take the escapes of every string value: `\` is written `\\`.
function(knot_desktop_entry_write template program entry)
  set(quoted "${program}")
  foreach(character "\\" "\"" "`" "$")
    string(REPLACE "${character}" "\\${character}" quoted "${quoted}")
  endforeach()
  string(REPLACE "%" "%%" quoted "${quoted}")
  set(exec "\"${quoted}\"")
  string(REPLACE "\\" "\\\\" exec "${exec}")
  string(REPLACE "\\" "\\\\" try_exec "${program}")
  file(READ "${template}" text)
  string(REPLACE "@EXEC@" "${exec}" text "${text}")
  string(REPLACE "@TRYEXEC@" "${try_exec}" text "${text}")
  file(WRITE "${entry}" "${text}")
endfunction()
