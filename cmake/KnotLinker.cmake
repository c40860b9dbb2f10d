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
