/*
 * Checks what happens outside the process when the application opens an address, and how idle
 * timer changes are logged. The fixture puts a shell script named xdg-open on the PATH; the script
 * writes to a log file, and the tests read that file back to learn what was started and with which
 * arguments. The opener runs as a separate process, so tests that expect output run the main loop
 * until the last expected text appears before comparing the whole file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Application.h"
#include "support/TestSupport.h"
#include "support/platform/ScopedEnv.h"
#include "support/platform/UITestSupport.h"

namespace application_services_test_cpp {

using namespace platform;

namespace {

class ApplicationServicesTest : public ::testing::Test {
protected:
    // A stand-in opener, alone on the PATH: it appends its argument count and
    // arguments, one per line, to $OPENED_LOG.
    ApplicationServicesTest() {
        const std::string script = bin.file("xdg-open");
        // The temporary stream closes at the end of the statement, so the script is complete on
        // disk before anything runs it. With only this directory on the PATH, the script has to
        // get by with what the shell has built in.
        std::ofstream(script) << "#!/bin/sh\n"
                                 "printf '%s\\n' \"$#\" \"$@\" >> \"$OPENED_LOG\"\n";
        chmod(script.c_str(), 0755);
        log = bin.file("opened.txt");
    }
    // Gives an empty string while the log does not exist yet, so it can be polled before the
    // opener has written.
    std::string opened() const {
        std::ifstream in(log);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    ui_test::FreshApplication fresh;
    Application* app = Application::sharedApplication();
    // Must be declared before env, whose initializer reads this directory's path; in the reverse
    // order of destruction env also goes first.
    knot_test::TempDir bin;
    std::string log;
    knot_test::ScopedEnv env{{"PATH", bin.str().c_str()}, {"OPENED_LOG", nullptr}};
    LogCapture capture;
};

}  // namespace

TEST_F(ApplicationServicesTest, AddressesAreOnlyRecordedUnlessTheUserAllowedOpening) {
    setenv("OPENED_LOG", log.c_str(), 1);
    EXPECT_FALSE(app->isOpeningAllowedByUser());
    EXPECT_TRUE(app->openURL("https://example.com/first"));
    // Allowed: the address goes to the opener as one argument, uninterpreted.
    app->setOpeningAllowedByUser(true);
    // The ampersand, semicolon, quote, pipe and command substitution would each mean something to
    // a shell. The expected output starts with 1, the argument count, which shows that the address
    // was not split.
    const std::string tricky = "https://example.com/a?b=1&c=$(touch%20x);d='e'|f";
    EXPECT_TRUE(app->openURL(tricky));
    ASSERT_TRUE(RunLoop::main()->runUntil([&] { return opened().ends_with(tricky + "\n"); }, knot_test::kEventWait));
    EXPECT_EQ(opened(), "1\n" + tricky + "\n");  // nothing for the first address
    EXPECT_EQ(app->openedURLs(), (std::vector<std::string>{"https://example.com/first", tricky}));
    EXPECT_TRUE(capture.contains("open URL https://example.com/first"));
}

TEST_F(ApplicationServicesTest, OnlyWebAndMailAddressesAreHandedOn) {
    setenv("OPENED_LOG", log.c_str(), 1);
    app->setOpeningAllowedByUser(true);
    for (const char* url : {"file:///etc/passwd", "itms-apps://example.com/app/id1", "sh:rm"}) {
        EXPECT_TRUE(app->openURL(url));  // recorded all the same
    }
    // This address comes last so that there is output to wait for. Its upper-case scheme is still
    // recognised as mail, and the text is handed on unchanged.
    EXPECT_TRUE(app->openURL("MAILTO:feedback@example.com"));
    ASSERT_TRUE(RunLoop::main()->runUntil([&] { return opened().ends_with("example.com\n"); }, knot_test::kEventWait));
    EXPECT_EQ(opened(), "1\nMAILTO:feedback@example.com\n");
    EXPECT_EQ(app->openedURLs().size(), 4u);
}

TEST_F(ApplicationServicesTest, TheOpenerHoldsNoneOfTheGamesDescriptorsButItsStandardStreams) {
    // A descriptor of the game's that is not closed on exec (a socket, pipe
    // or file opened without the flag), at a number no shell takes for
    // itself.
    int ends[2] = {-1, -1};
    ASSERT_EQ(pipe(ends), 0);
    constexpr int kGamesOwn = 77;
    // A descriptor made by dup2 does not carry the close-on-exec flag, so 77 would reach the
    // opener unless it is closed on the way.
    ASSERT_EQ(dup2(ends[1], kGamesOwn), kGamesOwn);
    const std::string script = bin.file("xdg-open");
    // Truncating the existing file keeps its mode, so the execute permission set by the
    // constructor still holds. The streams line is written last, so once it appears the answer
    // about 77 is there too.
    std::ofstream(script) << "#!/bin/sh\n"
                             "if [ -e /proc/$$/fd/77 ]; then echo held; else echo free; fi >> \"$OPENED_LOG\"\n"
                             "if [ -e /proc/$$/fd/2 ]; then echo streams; fi >> \"$OPENED_LOG\"\n";
    setenv("OPENED_LOG", log.c_str(), 1);
    app->setOpeningAllowedByUser(true);
    EXPECT_TRUE(app->openURL("https://example.com/"));
    ASSERT_TRUE(RunLoop::main()->runUntil([&] { return opened().ends_with("streams\n"); }, knot_test::kEventWait));
    EXPECT_EQ(opened(), "free\nstreams\n");
    close(kGamesOwn);
    close(ends[0]);
    close(ends[1]);
}

TEST_F(ApplicationServicesTest, AMissingOpenerIsLoggedAndTheAddressStillRecorded) {
    // Replaces the fixture's PATH, which does hold an opener. The failure is expected in the log
    // as soon as openURL returns, with no run of the main loop.
    setenv("PATH", "/nonexistent", 1);
    app->setOpeningAllowedByUser(true);
    EXPECT_TRUE(app->openURL("https://example.com/"));
    EXPECT_TRUE(capture.contains("cannot start xdg-open"));
    EXPECT_EQ(app->openedURLs().size(), 1u);
}

TEST_F(ApplicationServicesTest, TheIdleTimerSwitchIsLoggedWhenItChanges) {
    app->setIdleTimerDisabled(true);
    app->setIdleTimerDisabled(true);
    EXPECT_TRUE(app->isIdleTimerDisabled());
    app->setIdleTimerDisabled(false);
    EXPECT_FALSE(app->isIdleTimerDisabled());
    std::size_t disabled = 0, enabled = 0;
    // Each comparison adds 0 or 1, so this counts exact lines: the repeated disable must not add a
    // second one.
    for (const std::string& line : capture.lines()) {
        disabled += line == "Application: idle timer disabled";
        enabled += line == "Application: idle timer enabled";
    }
    EXPECT_EQ(disabled, 1u);
    EXPECT_EQ(enabled, 1u);
}

}  // namespace application_services_test_cpp
