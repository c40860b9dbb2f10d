# Puts the content bundle into the build tree, generating it only when no
# earlier build on this machine generated it from the same inputs.
#
# The inputs are the files below INPUT_FOLDERS (the bundle tool's sources, the
# in-tree libraries it links, and the asset sources it reads), SETTINGS (the
# compiler and the outside libraries the tool was built with), and the outside
# programs, libraries and fonts it runs with. Their SHA-256 names a cache entry:
#
#   $KNOT_BUNDLE_CACHE, else ${XDG_CACHE_HOME:-$HOME/.cache}/knotterbeast
#     bundle-<key>/bundle              the bundle
#     bundle-<key>/contact-sheet.png   its contact sheet
#
# An entry is generated in a hidden staging folder and renamed into place, so
# an entry that exists is complete; two builds generating the same entry at
# once keep the first. Entries not used recently are removed (the newest few
# stay). KNOT_BUNDLE_CACHE=off generates into the build tree and keeps nothing.
#
# Run by the build (assets/CMakeLists.txt) as
#   cmake -D TOOL=... -D SOURCES=... -D OUT=... -D CONTACT_SHEET=... -D JOBS=...
#         -D TOP=... -D INPUT_FOLDERS=a;b -D SETTINGS=... [-D TOOL_ARGS=a;b]
#         -P BundleCache.cmake
# TOOL_ARGS (the test variant's --frame-stamps) go to the tool and into the key.
cmake_minimum_required(VERSION 3.25)

set(keep_entries 4)

function(generate out sheet)
  execute_process(
    COMMAND ${TOOL} --out ${out} --sources ${SOURCES} --jobs ${JOBS} --contact-sheet ${sheet} ${TOOL_ARGS}
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "Generating the content bundle failed (${result})")
  endif()
endfunction()

# Where the cache lives.
if(DEFINED ENV{KNOT_BUNDLE_CACHE})
  set(root "$ENV{KNOT_BUNDLE_CACHE}")
elseif(NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(root "$ENV{XDG_CACHE_HOME}/knotterbeast")
elseif(NOT "$ENV{HOME}" STREQUAL "")
  set(root "$ENV{HOME}/.cache/knotterbeast")
else()
  set(root "")
endif()
if(root STREQUAL "" OR root MATCHES "^(off|OFF|0|no|NO)$")
  generate(${OUT} ${CONTACT_SHEET})
  return()
endif()

# The key: every input file's path and contents, the settings, the encoders.
set(manifest "${SETTINGS}|${TOOL_ARGS}\n")
# The outside programs, their libraries and the fonts the bundle is drawn
# with, by path, size and time: upgrading any of them makes a new entry.
set(outside "")
foreach(program ${TOOL} ffmpeg sox espeak-ng)
  find_program(path_${program} ${program})
  if(path_${program})
    list(APPEND outside ${path_${program}})
    execute_process(COMMAND ldd ${path_${program}} OUTPUT_VARIABLE libraries ERROR_QUIET)
    string(REGEX MATCHALL "=> /[^ \n]+" libraries "${libraries}")
    foreach(library ${libraries})
      string(REGEX REPLACE "^=> " "" library "${library}")
      list(APPEND outside ${library})
    endforeach()
  endif()
endforeach()
list(REMOVE_ITEM outside ${TOOL})
file(GLOB fonts /usr/share/fonts/truetype/dejavu/*)
list(APPEND outside ${fonts})
list(REMOVE_DUPLICATES outside)
list(SORT outside)
foreach(file ${outside})
  file(REAL_PATH "${file}" real)
  file(SIZE "${real}" size)
  file(TIMESTAMP "${real}" time "%s" UTC)
  string(APPEND manifest "${real} ${size} ${time}\n")
endforeach()
set(files "")
foreach(folder ${INPUT_FOLDERS})
  file(GLOB_RECURSE found LIST_DIRECTORIES false "${folder}/*")
  list(APPEND files ${found})
endforeach()
list(REMOVE_DUPLICATES files)
list(SORT files)
foreach(file ${files})
  file(SHA256 "${file}" digest)
  file(RELATIVE_PATH name "${TOP}" "${file}")
  string(APPEND manifest "${digest} ${name}\n")
endforeach()
string(SHA256 key "${manifest}")
string(SUBSTRING "${key}" 0 20 key)
set(entry "${root}/bundle-${key}")

if(IS_DIRECTORY "${entry}/bundle")
  message(STATUS "Content bundle: reusing ${entry}")
else()
  message(STATUS "Content bundle: no cached bundle for these inputs, generating ${entry}")
  file(MAKE_DIRECTORY "${root}")
  string(RANDOM LENGTH 10 tag)
  set(staging "${root}/.staging-${key}-${tag}")
  file(MAKE_DIRECTORY "${staging}")
  file(WRITE "${staging}/inputs.txt" "${manifest}")
  generate("${staging}/bundle" "${staging}/contact-sheet.png")
  # rename() never replaces a folder that has files: when another build
  # finished the same entry first, its bundle (the same) stays.
  file(RENAME "${staging}" "${entry}" RESULT renamed)
  if(NOT renamed STREQUAL "0")
    file(REMOVE_RECURSE "${staging}")
    if(NOT IS_DIRECTORY "${entry}/bundle")
      message(FATAL_ERROR "Content bundle: cannot store ${entry}: ${renamed}")
    endif()
  endif()
endif()
file(TOUCH "${entry}/last-used")

# A copy, not a link: the build tree stays whole when the cache is cleared.
get_filename_component(out_parent "${OUT}" DIRECTORY)
get_filename_component(out_name "${OUT}" NAME)
set(copy "${out_parent}/.${out_name}.copy")
file(REMOVE_RECURSE "${copy}")
file(COPY "${entry}/bundle/" DESTINATION "${copy}")
file(REMOVE_RECURSE "${OUT}")
file(RENAME "${copy}" "${OUT}")
file(COPY_FILE "${entry}/contact-sheet.png" "${CONTACT_SHEET}")

# Keep the newest entries; staging folders of interrupted builds go after a day.
file(GLOB entries LIST_DIRECTORIES true "${root}/bundle-*")
set(dated "")
foreach(e ${entries})
  if(EXISTS "${e}/last-used")
    file(TIMESTAMP "${e}/last-used" stamp "%Y%m%d%H%M%S" UTC)
  else()
    set(stamp "00000000000000")
  endif()
  list(APPEND dated "${stamp}|${e}")
endforeach()
list(SORT dated ORDER DESCENDING)
list(LENGTH dated count)
if(count GREATER keep_entries)
  list(SUBLIST dated ${keep_entries} -1 old)
  foreach(item ${old})
    string(REGEX REPLACE "^[0-9]+\\|" "" e "${item}")
    if(NOT e STREQUAL entry)
      file(REMOVE_RECURSE "${e}")
    endif()
  endforeach()
endif()
string(TIMESTAMP now "%s" UTC)
file(GLOB stagings LIST_DIRECTORIES true "${root}/.staging-*")
foreach(s ${stagings})
  file(TIMESTAMP "${s}" made "%s" UTC)
  if(made AND now GREATER made)
    math(EXPR age "${now} - ${made}")
    if(age GREATER 86400)
      file(REMOVE_RECURSE "${s}")
    endif()
  endif()
endforeach()
