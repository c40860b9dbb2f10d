# Unity builds with batch files of our own (knot_unity_batches), written so
# that a batch names no folder of the checkout: each includes its sources by
# their path relative to the batch file. The batches CMake writes itself
# include every source by its absolute path, and the compiler cache hashes a
# batch's text, so a second clone of the tree in another folder missed the
# cache for every batch. Batches are cut as CMake cuts them: per target and
# language, in the target's source order, UNITY_BUILD_BATCH_SIZE sources each.
#
# Left out of batches, as CMake leaves them out: sources with compile options,
# definitions or include folders of their own and those marked
# SKIP_UNITY_BUILD_INCLUSION; and generated sources (any in the build tree),
# which a fresh tree has not written yet when its batches are cut.

# knot_unity_batches(): call once, after every target is defined. Every
# target whose UNITY_BUILD property is on (CMAKE_UNITY_BUILD sets it) gets its
# batches; its property is then turned off, so CMake writes none of its own.
function(knot_unity_batches)
  # Batches CMake wrote in a build tree configured before ours took over are
  # left behind unused; they would read as CMake's own batches to the check
  # (cmake/CheckUnityBatches.cmake). CMake writes any it still needs when it
  # generates, after this.
  file(GLOB_RECURSE stale LIST_DIRECTORIES true ${PROJECT_BINARY_DIR}/*/Unity)
  list(FILTER stale INCLUDE REGEX "/CMakeFiles/[^/]+/Unity$")
  if(stale)
    file(REMOVE_RECURSE ${stale})
  endif()
  knot_unity_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(target ${targets})
    get_target_property(unity ${target} UNITY_BUILD)
    get_target_property(type ${target} TYPE)
    if(unity AND type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      knot_unity_batch_target(${target})
    endif()
  endforeach()
endfunction()

# knot_unity_targets(<dir> <variable>): the targets of <dir> and its subfolders.
function(knot_unity_targets dir variable)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    knot_unity_targets(${sub} more)
    list(APPEND found ${more})
  endforeach()
  set(${variable} ${found} PARENT_SCOPE)
endfunction()

# knot_unity_batch_target(<target>): replaces the target's batchable sources
# by batch files that include them.
function(knot_unity_batch_target target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  get_target_property(size ${target} UNITY_BUILD_BATCH_SIZE)
  if(NOT size)
    set(size 8)
  endif()
  set(kept "")
  set(batchable_C "")
  set(batchable_CXX "")
  foreach(source ${sources})
    knot_unity_language(${target} "${source_dir}" "${source}" language path)
    if(language)
      list(APPEND batchable_${language} "${path}")
    else()
      list(APPEND kept "${source}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES batchable_C)
  list(REMOVE_DUPLICATES batchable_CXX)
  set(folder ${binary_dir}/knot-unity/${target})
  set(batches "")
  foreach(language C CXX)
    if(language STREQUAL "C")
      set(extension c)
    else()
      set(extension cxx)
    endif()
    set(index 0)
    set(pending ${batchable_${language}})
    while(pending)
      set(content "// A unity batch of ${target}: its sources, compiled as one file.\n")
      set(count 0)
      while(pending AND count LESS size)
        list(POP_FRONT pending path)
        file(RELATIVE_PATH relative ${folder} ${path})
        string(APPEND content "#include \"${relative}\"\n")
        math(EXPR count "${count} + 1")
      endwhile()
      set(batch ${folder}/batch_${index}_${extension}.${extension})
      # Written only when its text changes, so that a configure does not
      # make the batch's object out of date.
      file(CONFIGURE OUTPUT ${batch} CONTENT "${content}")
      list(APPEND batches ${batch})
      math(EXPR index "${index} + 1")
    endwhile()
  endforeach()
  # The batched sources leave the target: it compiles its batches instead.
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${batches})
  set_property(TARGET ${target} PROPERTY UNITY_BUILD OFF)
endfunction()

# knot_unity_language(<target> <source dir> <source> <language var> <path var>):
# the batch language of a source of <target> (C or CXX) and its absolute
# path, or an empty language for a source that stays out of the batches.
function(knot_unity_language target source_dir source language_var path_var)
  set(${language_var} "" PARENT_SCOPE)
  if(source MATCHES "\\$<")
    return()
  endif()
  get_source_file_property(language "${source}" TARGET_DIRECTORY ${target} LANGUAGE)
  if(NOT language)
    if(source MATCHES "\\.(cpp|cc|cxx)$")
      set(language CXX)
    elseif(source MATCHES "\\.c$")
      set(language C)
    endif()
  endif()
  if(NOT language MATCHES "^(C|CXX)$")
    return()
  endif()
  foreach(property GENERATED HEADER_FILE_ONLY SKIP_UNITY_BUILD_INCLUSION
      COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
    get_source_file_property(value "${source}" TARGET_DIRECTORY ${target} ${property})
    if(value)
      return()
    endif()
  endforeach()
  cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
  # A source the build writes (file(GENERATE) does so after this runs) stays
  # out whether or not an earlier configure left it there: a tree configured
  # again must compile what a fresh one does.
  cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${path}" NORMALIZE in_build_tree)
  if(in_build_tree OR NOT EXISTS ${path})
    return()
  endif()
  set(${language_var} ${language} PARENT_SCOPE)
  set(${path_var} ${path} PARENT_SCOPE)
endfunction()
