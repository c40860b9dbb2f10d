# cmake -D ROOT=<module folder> -D PREFIX=<include prefix> -D ORDER=<a;b;c> -P CheckFolderOrder.cmake
#
# Checks that the folders of a module include one another one way only: a
# file in a folder may include headers of its own folder and of the folders
# listed before it in ORDER, never of a folder listed after it. Includes are
# read as written, "<PREFIX>/<folder>/<file>". A folder of ROOT that ORDER
# does not list, or an include of a folder that does not exist, fails too,
# so that a new folder is placed in the order before it is used. Every
# offending include is printed with its file, and the check fails.
cmake_minimum_required(VERSION 3.25)
foreach(var ROOT PREFIX ORDER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "CheckFolderOrder: ${var} not given")
  endif()
endforeach()

# One entry per offence; none holds a semicolon (see below).
set(problems "")
file(GLOB entries RELATIVE ${ROOT} ${ROOT}/*)
foreach(entry ${entries})
  if(IS_DIRECTORY ${ROOT}/${entry} AND NOT entry IN_LIST ORDER)
    list(APPEND problems "${ROOT}/${entry}: a folder that the order does not place")
  endif()
endforeach()

set(rank 0)
foreach(folder ${ORDER})
  set(rank_${folder} ${rank})
  math(EXPR rank "${rank} + 1")
endforeach()

foreach(folder ${ORDER})
  file(GLOB_RECURSE sources ${ROOT}/${folder}/*.h ${ROOT}/${folder}/*.hpp ${ROOT}/${folder}/*.cpp ${ROOT}/${folder}/*.c)
  foreach(source ${sources})
    # Only the include lines are read: they hold no semicolon, which would
    # split a CMake list.
    file(STRINGS ${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]${PREFIX}/")
    foreach(line IN LISTS includes)
      if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*[\"<]${PREFIX}/([^/\">]+)/")
        set(target ${CMAKE_MATCH_1})
        string(STRIP "${line}" shown_line)
        if(NOT DEFINED rank_${target})
          list(APPEND problems "${source}: ${shown_line}: ${target} is a folder that the order does not place")
        elseif(rank_${target} GREATER rank_${folder})
          list(APPEND problems "${source}: ${shown_line}: ${folder} includes ${target}, which is above it")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()

if(problems)
  # Plain messages, one line each, as CMake wraps the text of an error.
  foreach(problem IN LISTS problems)
    message("${problem}")
  endforeach()
  list(LENGTH problems count)
  message(FATAL_ERROR "${count} against the folder order (${ORDER})")
endif()
list(JOIN ORDER " <- " shown)
message(STATUS "${ROOT}: every folder includes only those below it (${shown})")
