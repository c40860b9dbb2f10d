# Links with lld when it is installed (KNOT_LLD, on by default). Links are
# never cached, every build links each test program with its debug
# information, and the system's default linker took three times as long.
option(KNOT_LLD "Link with lld when it is installed" ON)
if(KNOT_LLD)
  find_program(KNOT_LLD_PROGRAM ld.lld)
  if(KNOT_LLD_PROGRAM)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# GCC at -O3 gives some functions an empty out-of-line cold part, with an
# unwind entry of length zero at the address where another function's cold
# part starts. lld keeps such entries in the unwinder's lookup table, which
# then hides the real cold code: an exception thrown through it ends in
# std::terminate, however it would have been caught. Without the hot/cold
# split there are no such entries (scripts/check-unwind-tables finds them in
# a linked program).
if(KNOT_LLD AND KNOT_LLD_PROGRAM AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-fno-reorder-blocks-and-partition)
endif()
