/*
 * Drives the static TAGLog calls against the default logger, a recording logger and no logger at
 * all. The logger is shared by everything that logs through TAGLog, so the fixture saves it before
 * each case and puts it back afterwards. Output is read back either from a platform::LogCapture,
 * which holds what the default logger prints, or from the recorder's own lines.
 */
#include "tagmanager/util/TAGLog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/foundation/Log.h"

namespace tag_log_test_cpp {

namespace {

// Every case leaves the logger it found.
class TAGLogTest : public ::testing::Test {
protected:
    void SetUp() override { _previous = TAGLog::logger(); }
    void TearDown() override { TAGLog::setLogger(_previous); }

private:
    platform::Ref<TAGLogger> _previous;
};

// Records what reaches it, by kind.
class RecordingLogger : public TAGLogger {
public:
    std::vector<std::string> lines;
    void error(const std::string& m) override { lines.push_back("error " + m); }
    void warning(const std::string& m) override { lines.push_back("warning " + m); }
    void info(const std::string& m) override { lines.push_back("info " + m); }
    void debug(const std::string& m) override { lines.push_back("debug " + m); }
    void verbose(const std::string& m) override { lines.push_back("verbose " + m); }
    void setLogLevel(int32_t level) override { _level = level; }
    int32_t logLevel() const override { return _level; }

private:
    // Differs from the default logger's 3, so reading 7 through TAGLog proves that the level comes
    // from the installed logger.
    int32_t _level = 7;
};

// Goes from error down to verbose; the expected lists in the cases depend on this order.
void logEveryKind(const std::string& message) {
    TAGLog::error(message);
    TAGLog::warning(message);
    TAGLog::info(message);
    TAGLog::debug(message);
    TAGLog::verbose(message);
}

TEST_F(TAGLogTest, StartsWithADefaultLoggerAtWarning) {
    ASSERT_NE(dynamic_cast<TAGDefaultLogger*>(TAGLog::logger().get()), nullptr);
    EXPECT_EQ(TAGLog::logLevel(), 3);
    platform::LogCapture capture;
    logEveryKind("m");
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"PulseTagManager error: m", "PulseTagManager warning: m"}));
}

TEST_F(TAGLogTest, DefaultLoggerPrintsTheKindsItsLevelAllows) {
    struct Case {
        int32_t level;
        std::vector<std::string> kinds;
    };
    // Each step up drops the least severe kind left: counting verbose as 0 and error as 4, a kind
    // is printed when its number is at least the level. Level 3 therefore keeps warning (3) and
    // error (4).
    const std::vector<Case> cases = {
        {0, {"error", "warning", "info", "debug", "verbose"}},
        {1, {"error", "warning", "info", "debug"}},
        {2, {"error", "warning", "info"}},
        {3, {"error", "warning"}},
        {4, {"error"}},
        {5, {}},
        {-1, {}},  // taken as unsigned: a very large level
    };
    for (const Case& c : cases) {
        auto logger = platform::Ref<TAGDefaultLogger>(platform::make<TAGDefaultLogger>());
        logger->setLogLevel(c.level);
        TAGLog::setLogger(logger);
        EXPECT_EQ(TAGLog::logLevel(), c.level);
        platform::LogCapture capture;
        logEveryKind("text");
        std::vector<std::string> expected;
        for (const std::string& kind : c.kinds) expected.push_back("PulseTagManager " + kind + ": text");
        EXPECT_EQ(capture.lines(), expected) << "level " << c.level;
    }
}

TEST_F(TAGLogTest, MessagesPassUnchanged) {
    platform::LogCapture capture;
    // If the message were used as a format string, the % sequences would ask for arguments that
    // nobody passed.
    TAGLog::error("100% done %s %d %n");
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"PulseTagManager error: 100% done %s %d %n"});

    auto recorder = platform::Ref<RecordingLogger>(platform::make<RecordingLogger>());
    TAGLog::setLogger(recorder);
    logEveryKind("%@ x");
    EXPECT_EQ(recorder->lines,
              (std::vector<std::string>{"error %@ x", "warning %@ x", "info %@ x", "debug %@ x", "verbose %@ x"}));
    EXPECT_EQ(TAGLog::logLevel(), 7);
    EXPECT_EQ(TAGLog::logger().get(), recorder.get());
}

TEST_F(TAGLogTest, NoLoggerDropsEverything) {
    TAGLog::setLogger(nullptr);
    platform::LogCapture capture;
    logEveryKind("gone");
    EXPECT_TRUE(capture.lines().empty());
    // The default logger at level 0 prints everything, so a level of 0 does not tell whether a
    // logger is installed.
    EXPECT_EQ(TAGLog::logLevel(), 0);
    EXPECT_EQ(TAGLog::logger().get(), nullptr);
}

}  // namespace

}  // namespace tag_log_test_cpp
