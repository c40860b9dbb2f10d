# Compiles through ccache when it is installed (KNOT_CCACHE, on by default),
# so that a build tree reuses what any earlier build on this machine compiled,
# in this checkout or in another clone in another folder:
#   - paths below the checkout are hashed relative to it (CCACHE_BASEDIR) and
#     the build folder is not hashed (CCACHE_NOHASHDIR);
#   - -ffile-prefix-map writes the checkout's folder as /knotterbeast into
#     debug information, so a cached object names no folder of the clone that
#     made it. Stack traces read /knotterbeast/build/<variant>/../../FILE, that
#     is FILE from the top of the tree; in gdb, `set substitute-path
#     /knotterbeast .` from the top of the tree finds the sources;
#   - depend mode: a miss does not run the preprocessor first (a tenth of a
#     compile), ccache reads the compiler's own dependency list instead;
#   - the precompiled headers (knot_std_pch, knot_test_code) are cached
#     too. ccache needs the sloppiness below for it (no source here uses
#     __TIME__ or __DATE__). It hashes the checksum file that cmake/pch-checksum
#     writes beside the header instead of the header itself, which names the
#     clone's folders; and clang is given the header as GCC is, by a plain
#     -include (clang then finds the .pch beside it), whose path ccache makes
#     relative, where CMake's own form passes it through -Xclang.
# The settings ride in the launcher command itself, so running ninja from any
# shell gives the same cache keys. A launcher given on the command line
# (-DCMAKE_CXX_COMPILER_LAUNCHER=ccache) is kept as it is.
if(KNOT_CCACHE AND NOT CMAKE_C_COMPILER_LAUNCHER AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(KNOT_CCACHE_PROGRAM ccache)
  if(KNOT_CCACHE_PROGRAM)
    set(knot_launcher env
      CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}
      CCACHE_NOHASHDIR=1
      CCACHE_DEPEND=1
      CCACHE_SLOPPINESS=pch_defines,time_macros
      CCACHE_PCH_EXTSUM=1
      ${KNOT_CCACHE_PROGRAM})
    set(CMAKE_C_COMPILER_LAUNCHER ${knot_launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${knot_launcher})
    # For the target that makes a precompiled header (knot_pch_launcher).
    set(KNOT_PCH_LAUNCHER ${PROJECT_SOURCE_DIR}/cmake/pch-checksum ${PROJECT_SOURCE_DIR} ${knot_launcher})
  endif()
endif()
if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=/knotterbeast)
endif()
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(CMAKE_CXX_COMPILE_OPTIONS_USE_PCH -include <PCH_HEADER>)
endif()

# knot_pch_launcher(<target>): <target> makes a precompiled header that others
# reuse; with ccache, its compiles go through cmake/pch-checksum.
function(knot_pch_launcher target)
  if(KNOT_PCH_LAUNCHER)
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "${KNOT_PCH_LAUNCHER}")
  endif()
endfunction()
