/*
 * Checks the logger in its two forms: an object that gathers text and writes it out on emit, and
 * static calls that write a whole line at once. Each test chooses the enabled behaviours, makes
 * its loggers or static calls, and compares what LogCapture recorded. The behaviours, the strings
 * to replace, the start times and the serial numbers are reached through static calls, so a test
 * must set the behaviours before the step whose filtering it checks.
 */
#include "social/core/KTLogger.h"

#include <regex>

#include "SocialTestSupport.h"

namespace kt_logger_test_cpp {

using platform::LogCapture;

namespace {

class KTLoggerTest : public social_test::SocialTest {
protected:
    // The logger settles whether it is active while it is initialised, so the tests set the
    // enabled behaviours before calling this.
    platform::Ref<KTLogger> logger(const std::string& behavior) {
        return platform::make<KTLogger>([&](KTLogger& l) { return l.initWithLoggingBehavior(behavior); });
    }
};

TEST_F(KTLoggerTest, BehavioursFilterEntries) {
    KTSettings::setLoggingBehavior({KTLoggingBehaviorAppEvents});
    LogCapture log;
    auto active = logger(KTLoggingBehaviorAppEvents);
    auto inactive = logger(KTLoggingBehaviorKTRequests);

    EXPECT_TRUE(active->isActive());
    // Only a lower bound can be checked, since other tests in the same process may already have
    // drawn numbers from the sequence.
    EXPECT_GE(active->loggerSerialNumber(), 1111u);
    EXPECT_EQ(active->contents(), "");
    EXPECT_FALSE(inactive->isActive());
    EXPECT_EQ(inactive->loggerSerialNumber(), 0u);
    // An inactive logger has no contents at all, which callers can tell from the empty string of
    // an active one that has nothing in it yet.
    EXPECT_EQ(inactive->contents(), std::nullopt);

    // (The process log drops a line's trailing newline.)
    for (auto* l : {active.get(), inactive.get()}) {
        // On the active logger this builds "start ", then "start a", then "start a1"; the key adds
        // two spaces, its name, a colon, a tab and the value. The key with an empty value adds
        // nothing, and on the inactive logger every step is ignored.
        l->setContents("start ");
        l->appendString("a");
        l->appendFormat("%d", 1);
        l->appendKey("key", "value");
        l->appendKey("empty", "");
        l->emitToNSLog();
    }
    EXPECT_EQ(inactive->contents(), std::nullopt);
    EXPECT_EQ(active->contents(), "");  // emptied, and usable again
    KTLogger::singleShotLogEntry(KTLoggingBehaviorAppEvents, "shown");
    // Filtered out by its behaviour, so the capture ends with three lines and not four.
    KTLogger::singleShotLogEntryFormatString(KTLoggingBehaviorKTRequests, "hidden %d", 2);
    KTLogger::singleShotLogEntryFormatString(KTLoggingBehaviorAppEvents, "shown %d", 3);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"KTSDKLog: start a1  key:\tvalue", "KTSDKLog: shown", "KTSDKLog: shown 3"}));
}

TEST_F(KTLoggerTest, SerialNumbersAreOneSequence) {
    KTSettings::setLoggingBehavior({KTLoggingBehaviorAppEvents});
    // The logger and the direct calls draw from one counter: if this call gives 1111, the active
    // logger takes 1112 and the next direct call 1113.
    const auto first = KTLogger::newSerialNumber();
    EXPECT_EQ(logger(KTLoggingBehaviorAppEvents)->loggerSerialNumber(), first + 1);
    EXPECT_EQ(KTLogger::newSerialNumber(), first + 2);
}

TEST_F(KTLoggerTest, LongEntriesAreTruncatedAt10000Characters) {
    KTSettings::setLoggingBehavior({KTLoggingBehaviorInformational});
    LogCapture log;
    // 10000 characters is the longest entry written whole. With one more, the first 10000 are kept
    // behind a "TRUNCATED: " mark, which does not count towards the limit.
    const std::string exact(10000, 'x');
    KTLogger::singleShotLogEntry(KTLoggingBehaviorInformational, exact);
    KTLogger::singleShotLogEntry(KTLoggingBehaviorInformational, exact + "y");
    // Characters are counted as UTF-16 units: "é" is one, not two bytes.
    const std::string accented = std::string(9999, 'x') + "\xC3\xA9";
    // 9999 plus one is 10000 units but 10001 bytes, so a limit counted in bytes would wrongly cut
    // this entry.
    KTLogger::singleShotLogEntry(KTLoggingBehaviorInformational, accented);
    ASSERT_EQ(log.lines().size(), 3u);
    EXPECT_EQ(log.lines()[0], "KTSDKLog: " + exact);
    EXPECT_EQ(log.lines()[1], "KTSDKLog: TRUNCATED: " + exact);
    EXPECT_EQ(log.lines()[2], "KTSDKLog: " + accented);
}

TEST_F(KTLoggerTest, EveryRegisteredSecretIsReplaced) {
    KTSettings::setLoggingBehavior({KTLoggingBehaviorKTRequests});
    KTLogger::registerStringToReplace("tokenAAA", "ACCESS_TOKEN_REMOVED");
    // This string is also the start of "tokenAAA". Replacing it first would leave "SHORTenAAA" in
    // the line, so the longer match has to win.
    KTLogger::registerStringToReplace("tok", "SHORT");
    KTLogger::registerStringToReplace("forgotten", "X");
    // Registering with no replacement takes the string off the table, which is why "forgotten"
    // appears unchanged in the expected line.
    KTLogger::registerStringToReplace("forgotten", std::nullopt);
    LogCapture log;

    auto entry = logger(KTLoggingBehaviorKTRequests);
    entry->appendString("a=tokenAAA&b=tokenAAA&c=tok&d=forgotten&e=");
    // A secret told of while the entry is being built is hidden in it too.
    KTLogger::registerStringToReplace("late-token", "ACCESS_TOKEN_REMOVED");
    // "late-token" contains "tok", which was registered earlier, so replacing in order of
    // registration would give "late-SHORTen".
    entry->appendString("late-token");
    entry->emitToNSLog();
    EXPECT_EQ(entry->contents(), "");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"KTSDKLog: a=ACCESS_TOKEN_REMOVED&b=ACCESS_TOKEN_REMOVED&c=SHORT&"
                                                     "d=forgotten&e=ACCESS_TOKEN_REMOVED"}));
}

TEST_F(KTLoggerTest, SecretsToldOfWhileNothingIsLoggedStayHidden) {
    // A token registered while every behaviour is off is still hidden once
    // logging is turned on.
    KTSettings::setLoggingBehavior({});
    KTLogger::registerStringToReplace("secret-token", "ACCESS_TOKEN_REMOVED");
    KTSettings::setLoggingBehavior({KTLoggingBehaviorKTRequests});
    LogCapture log;
    KTLogger::singleShotLogEntry(KTLoggingBehaviorKTRequests, "access_token=secret-token");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"KTSDKLog: access_token=ACCESS_TOKEN_REMOVED"});
}

TEST_F(KTLoggerTest, ElapsedTimeEntries) {
    KTSettings::setLoggingBehavior({KTLoggingBehaviorPerformanceCharacteristics, KTLoggingBehaviorDeveloperErrors});
    LogCapture log;
    // A tag without a start time writes nothing, not even a complaint, although developer errors
    // are enabled.
    KTLogger::singleShotLogEntryTimestampTag(KTLoggingBehaviorPerformanceCharacteristics, 7, "never registered ");
    EXPECT_TRUE(log.lines().empty());

    KTLogger::registerCurrentTime(KTLoggingBehaviorPerformanceCharacteristics, 7);
    KTLogger::singleShotLogEntryTimestampTag(KTLoggingBehaviorPerformanceCharacteristics, 7, "opened %s ", "session");
    // The entry above took the start time with it, so a second entry for the same tag stays
    // silent.
    KTLogger::singleShotLogEntryTimestampTag(KTLoggingBehaviorPerformanceCharacteristics, 7, "used up ");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(std::regex_match(log.lines()[0], std::regex("KTSDKLog: opened session [0-9]+ msec"))) << log.lines()[0];

    // A disabled behaviour registers nothing.
    KTLogger::registerCurrentTime(KTLoggingBehaviorAppEvents, 8);
    // Asked for under an enabled behaviour, so that the missing start time, and not the filter, is
    // what keeps the line out.
    KTLogger::singleShotLogEntryTimestampTag(KTLoggingBehaviorPerformanceCharacteristics, 8, "x ");
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(KTLoggerTest, ManyOutstandingStartTimesWarnButStillRegister) {
    KTSettings::setLoggingBehavior({KTLoggingBehaviorPerformanceCharacteristics, KTLoggingBehaviorDeveloperErrors});
    LogCapture log;
    // Tags 0 to 999 leave 1000 start times outstanding, which is still accepted quietly; the
    // warning comes with the next one.
    for (unsigned long tag = 0; tag < 1000; ++tag)
        KTLogger::registerCurrentTime(KTLoggingBehaviorPerformanceCharacteristics, tag);
    EXPECT_TRUE(log.lines().empty());
    KTLogger::registerCurrentTime(KTLoggingBehaviorPerformanceCharacteristics, 1000);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"KTSDKLog: Unexpectedly large number of outstanding perf logging "
                                                    "start times, something is likely wrong."});
    // A second line here shows that tag 1000 got its start time despite the warning.
    KTLogger::singleShotLogEntryTimestampTag(KTLoggingBehaviorPerformanceCharacteristics, 1000, "t ");
    EXPECT_EQ(log.lines().size(), 2u);
}

}  // namespace

}  // namespace kt_logger_test_cpp
