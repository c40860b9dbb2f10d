// A disabled case of a sound suite, run in a fresh copy of the test program
// with a folder of its own, whose name the copy reads from `folderVariable`:
// for cases that change what the sound library reads from the environment,
// or hold the library, where the program's other cases would see it. The
// case prints "done" once it got to its end.
//
//   TEST(Suite, DISABLED_Case) { ... soundCaseFolder(kFolder) ... std::printf("done\n"); }
//   TEST(Suite, Case) { EXPECT_TRUE(knot_test::soundCaseIsDone("Suite.DISABLED_Case", kFolder)); }
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace knot_test {

// The copy's folder (in the copy); "/tmp" elsewhere.
inline std::string soundCaseFolder(const char* folderVariable) {
    const char* folder = std::getenv(folderVariable);
    return folder ? folder : "/tmp";
}

// True once the copy said "done" and ended with status 0.
inline bool soundCaseIsDone(const std::string& name, const char* folderVariable) {
    TempDir dir;
    auto child = ChildProcess::start(name, {std::string(folderVariable) + "=" + dir.str()});
    EXPECT_TRUE(child.started());
    if (!child.started()) return false;
    bool done = false;
    while (std::optional<std::string> line = child.readLine()) done = done || *line == "done";
    EXPECT_EQ(child.wait(), std::optional<int>(0)) << name;
    return done;
}

}  // namespace knot_test
