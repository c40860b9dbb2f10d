# cmake -D SOURCE_DIR=<top of the tree> -D BUILD_DIR=<build tree> -P CheckUnityBatches.cmake
#
# Checks that the unity batches of a build tree name no folder of the
# checkout: each source a batch includes is named relative to the batch, and
# lies in the tree. A batch that names the checkout's folder differs from
# clone to clone, and the compiler cache, which hashes its text, misses it in
# every fresh clone. Batches CMake writes itself (CMakeFiles/*/Unity) name
# their sources by absolute path: if any are found, the check fails too.
# Every offending include is printed with its batch.
cmake_minimum_required(VERSION 3.25)
foreach(var SOURCE_DIR BUILD_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "CheckUnityBatches: ${var} not given")
  endif()
endforeach()

file(GLOB_RECURSE batches ${BUILD_DIR}/batch_*.c ${BUILD_DIR}/batch_*.cxx
  ${BUILD_DIR}/unity_*.c ${BUILD_DIR}/unity_*.cxx)
list(FILTER batches INCLUDE REGEX "/(knot-unity/[^/]+|CMakeFiles/[^/]+/Unity)/[^/]+$")
if(NOT batches)
  message(FATAL_ERROR "CheckUnityBatches: no unity batch in ${BUILD_DIR}")
endif()
set(problems "")
foreach(batch ${batches})
  get_filename_component(folder ${batch} DIRECTORY)
  file(STRINGS ${batch} includes REGEX "^#include ")
  foreach(line ${includes})
    string(REGEX REPLACE "^#include [\"<]([^\">]*)[\">].*$" "\\1" path "${line}")
    cmake_path(ABSOLUTE_PATH path BASE_DIRECTORY ${folder} NORMALIZE OUTPUT_VARIABLE resolved)
    cmake_path(IS_PREFIX SOURCE_DIR ${resolved} NORMALIZE inside)
    if(IS_ABSOLUTE "${path}")
      list(APPEND problems "${batch}: #include \"${path}\": names the source by its absolute path")
    elseif(NOT inside OR NOT EXISTS ${resolved})
      list(APPEND problems "${batch}: #include \"${path}\": no source of the tree")
    endif()
  endforeach()
endforeach()
if(problems)
  list(JOIN problems "\n" text)
  message(FATAL_ERROR "${text}")
endif()
list(LENGTH batches count)
message(STATUS "${count} unity batches name their sources relative to themselves")
