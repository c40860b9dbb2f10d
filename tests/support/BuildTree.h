// Finds the build tree a test program runs from, so that the paths the build
// compiles into the test programs (knot_build_paths in
// cmake/KnotModules.cmake) need not name the clone's folder: a path in the
// checkout or the build tree is stored relative to the build tree, and the
// test programs of two clones are then the same bytes (which lets
// scripts/test's record of passed tests serve every clone of a machine).
// It works under CTest and when a program is started by hand alike.
//
//   static const std::string bundle = knot_test::buildTreePath("app/bundle");
#pragma once

#include <string>

namespace knot_test {

// STORED as the build wrote it: empty, absolute (a path outside the checkout
// and the build tree, such as a system program), or relative to the build
// tree, which is then the nearest folder above this program that holds a
// CMakeCache.txt. Without one the path stays relative and the reason is
// printed once, so that the file the test then misses is explained.
std::string buildTreePath(const char* stored);

}  // namespace knot_test
