#include "platform/foundation/Log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "support/TestSupport.h"

namespace log_test_cpp {

using namespace platform;

TEST(Log, SinkReceivesLinesWithoutTrailingNewline) {
    LogCapture capture;
    log("knot2d: %s %d\n", "value", 3);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0], "knot2d: value 3");
}

// A line is held inside the sink on another thread while the sink is
// replaced: the replacement must not return before that call ends, since its
// caller may then destroy what the old sink writes to (a LogCapture going out
// of scope while a worker logs).
TEST(Log, ReplacingTheSinkWaitsForACallInProgress) {
    std::atomic<bool> inSink{false}, letGo{false}, replaced{false}, replacedDuringCall{false};
    LogSink previous = setLogSink([&](const std::string&) {
        inSink = true;
        EXPECT_TRUE(knot_test::waitUntil([&] { return letGo.load(); }));
        replacedDuringCall = replaced.load();
    });
    std::thread logger([] { log("held in the sink"); });
    ASSERT_TRUE(knot_test::waitUntil([&] { return inSink.load(); }));
    std::thread replacer([&] {
        setLogSink(std::move(previous));
        replaced = true;
    });
    // A replacement that does not wait returns at once; this gives it ample
    // time to, and the call is released either way.
    knot_test::waitUntil([&] { return replaced.load(); }, 0.2);
    letGo = true;
    logger.join();
    replacer.join();
    EXPECT_FALSE(replacedDuringCall) << "the sink was replaced while a call was still running in it";
}

// Waiting for calls in progress must not wait for the caller's own: a sink
// may log, and may put another sink in its place, while it runs.
TEST(Log, ASinkMayLogAndReplaceItselfWhileItRuns) {
    LogCapture capture;
    std::optional<LogSink> previous;
    previous = setLogSink([&](const std::string& line) {
        if (line != "first") return;
        log("nested");                                    // goes to this sink and returns
        LogSink self = setLogSink(std::move(*previous));  // back to the capture
        EXPECT_TRUE(self);
        log("after the replacement");
    });
    log("first");
    log("second");
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"after the replacement", "second"}));
}

}  // namespace log_test_cpp
