# Compiles through ccache when it is installed (KNOT_CCACHE, on by default),
# so that a build tree reuses what any earlier build on this machine compiled,
# in this checkout or in another clone in another folder:
#   - paths below the checkout are hashed relative to it (CCACHE_BASEDIR) and
#     the build folder is not hashed (CCACHE_NOHASHDIR);
#   - -ffile-prefix-map writes the checkout's folder as /knotterbeast into
#     debug information, so a cached object names no folder of the clone that
#     made it. Stack traces read /knotterbeast/build/<variant>/../../FILE, that
#     is FILE from the top of the tree; in gdb, `set substitute-path
#     /knotterbeast .` from the top of the tree finds the sources.
# The settings ride in the launcher command itself, so running ninja from any
# shell gives the same cache keys. A launcher given on the command line
# (-DCMAKE_CXX_COMPILER_LAUNCHER=ccache) is kept as it is.
if(KNOT_CCACHE AND NOT CMAKE_C_COMPILER_LAUNCHER AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(KNOT_CCACHE_PROGRAM ccache)
  if(KNOT_CCACHE_PROGRAM)
    set(knot_launcher env
      CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}
      CCACHE_NOHASHDIR=1
      ${KNOT_CCACHE_PROGRAM})
    set(CMAKE_C_COMPILER_LAUNCHER ${knot_launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${knot_launcher})
  endif()
endif()
if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=/knotterbeast)
endif()
