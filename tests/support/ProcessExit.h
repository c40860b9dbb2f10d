// For tests of a program that returns from main while its threads still
// work: the test starts fresh copies of its own program (ChildProcess) that
// run a disabled case, which starts the threads and returns; exit then
// destroys what static storage holds while they run. What a thread may reach
// must live for the whole process, or the copy crashes (always under the
// address sanitizer, which the copies run under in its build).
//
//   std::atomic<long> gDraws{0};
//   const bool gHold = knot_test::holdExitForProgress("TEXT_EXIT", gDraws, 100);
//   TEST(TextProcessExit, DISABLED_ReturnsWhileThreadsDraw) { ...start threads that count gDraws... }
//   TEST(TextProcessExit, AProgramThatReturnsWhileThreadsDrawEndsCleanly) {
//       EXPECT_EQ(knot_test::runCopiesToTheirEnd("TextProcessExit.DISABLED_ReturnsWhileThreadsDraw",
//                                                "TEXT_EXIT", 4), 0);
//   }
#pragma once

#include <atomic>
#include <string>

namespace knot_test {

// Called while the program's own statics are made (a namespace-scope
// initialiser of the test file), so before the libraries' statics, which
// exit therefore destroys first: when `variable` is set in the environment,
// exit waits at its very end until `progress` has grown by `steps` (for at
// most kEventWait), so that the threads surely come back to what exit
// destroyed. One program holds for one counter.
bool holdExitForProgress(const char* variable, const std::atomic<long>& progress, long steps);

// Runs the disabled case `testName` ("Suite.DISABLED_Case") in `runs` fresh
// copies of this program, one after the other, with `variable`=`value` in
// their environment: the number of copies that did not end with status 0,
// each also reported as a failure of the calling test.
int runCopiesToTheirEnd(const std::string& testName, const char* variable, int runs, const std::string& value = "1");

}  // namespace knot_test
