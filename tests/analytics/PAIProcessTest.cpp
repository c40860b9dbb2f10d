// The client in processes that end badly: killed while a request is in flight,
// and ended by an uncaught exception. Each runs the helper program
// (helper/PAITestHelper.cpp) in a child process over a home of the test's.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>

#include "AnalyticsTestSupport.h"
#include "analytics/PAIDataStore.h"
#include "analytics/PAIFields.h"
#include "support/BuildPaths.h"
#include "support/analytics/Collector.h"

namespace pai_process_test_cpp {

using analytics_test::Collector;

namespace {

// A started helper; its standard output can be read line by line.
struct Child {
    pid_t pid = -1;
    int output = -1;

    // Spawned, not forked: a forked copy of this process, whose servers run
    // threads, could find the allocator's lock held by one of them and wait
    // for ever before it reached exec.
    static Child start(const std::vector<std::string>& args) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        std::string path = knot_test::analyticsHelperPath();
        std::vector<std::string> copy = args;
        std::vector<char*> argv{path.data()};
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        Child child;
        if (posix_spawn(&child.pid, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) child.pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_GT(child.pid, 0) << "the helper did not start";
        close(fds[1]);
        child.output = fds[0];
        return child;
    }
    // The next line of output ("" at its end).
    std::string readLine() {
        std::string line;
        char c;
        while (read(output, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    // The wait status, or -1 when the child did not end within `seconds`.
    int wait(double seconds = 40) {
        for (int i = 0; i < seconds * 100; ++i) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                close(output);
                return status;
            }
            usleep(10000);
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        close(output);
        return -1;
    }
};

std::vector<PAIStoredHit> storedHits(const std::string& home) {
    platform::Ref<PAIDataStore> store = platform::make<PAIDataStore>(
        [&](PAIDataStore& s) { return s.initWithPath(home + "/Library/" + kPAIStoreFileName); });
    return *store->fetchHitsWithLimit(0);
}

}  // namespace

TEST(PAIProcessTest, AProcessKilledMidDispatchLosesNoHit) {
    Collector collector;
    knot_test::TempDir home;
    const int kHits = 5;
    collector.hold();  // the first request stays unanswered

    Child sender = Child::start({"send", home.str(), collector.url(), std::to_string(kHits)});
    ASSERT_EQ(sender.readLine(), "stored");
    // The request has left, and its reply has not been handled.
    ASSERT_TRUE(collector.waitForRequests(1));
    kill(sender.pid, SIGKILL);
    int status = sender.wait();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    collector.release();
    EXPECT_EQ(storedHits(home.str()).size(), static_cast<std::size_t>(kHits));

    Child drainer = Child::start({"drain", home.str(), collector.url()});
    status = drainer.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    std::map<std::string, int> received;
    for (const auto& hit : collector.hits()) ++received[hit.at("el")];
    for (int i = 0; i < kHits; ++i) EXPECT_GE(received["hit-" + std::to_string(i)], 1) << i;
    EXPECT_EQ(received.size(), static_cast<std::size_t>(kHits));
    // The hit in flight at the kill is the one sent twice; no other.
    EXPECT_EQ(received["hit-0"], 2);
    EXPECT_EQ(collector.hits().size(), static_cast<std::size_t>(kHits + 1));
    EXPECT_TRUE(storedHits(home.str()).empty());
}

TEST(PAIProcessTest, AnUncaughtExceptionLeavesOneFatalHitInTheStore) {
    knot_test::TempDir home;
    Child thrower = Child::start({"throw", home.str(), analytics_test::refusedURL()});
    int status = thrower.wait();
    // The program ends as it would have without the handler: aborted.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);

    int fatal = 0;
    for (const auto& hit : storedHits(home.str())) {
        auto type = hit.parameters.find(kPAIHitType);
        if (type == hit.parameters.end() || type->second.string() != "exception") continue;
        ++fatal;
        EXPECT_EQ(hit.parameters.at(kPAIExFatal).string(), "1");
        std::string description = hit.parameters.at(kPAIExDescription).string();
        EXPECT_EQ(description.rfind("std::runtime_error\nTrace:\n", 0), 0u) << description;
        EXPECT_LE(description.size(), 150u);
    }
    EXPECT_EQ(fatal, 1);
}

// A nearly full disk, as a limit on the size of the files the helper writes
// (RLIMIT_FSIZE, 1 MB): hits stored one by one, as a game sends them, keep
// reaching the store, the oldest beyond its most making room. The log left
// to its defaults took the megabyte after 80 hits, and every hit after that
// was lost.
TEST(PAIProcessTest, OnANearlyFullDiskHitsKeepBeingStored) {
    knot_test::TempDir home;
    Child filler = Child::start({"fill", home.str(), analytics_test::refusedURL(), "1048576", "600", "200"});
    EXPECT_EQ(filler.readLine(), "stored 200");
    int status = filler.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::vector<PAIStoredHit> hits = storedHits(home.str());
    ASSERT_EQ(hits.size(), 200u);
    for (std::size_t i = 0; i < hits.size(); ++i)
        EXPECT_EQ(hits[i].parameters.at(kPAIEventLabel).string(), "hit-" + std::to_string(400 + i));
}

// A batch the disk refuses: what a refused write put in the log is cut away
// (the log of a failed write stayed at the full megabyte), what fits is
// stored, and the rest waits in memory until it can be stored.
TEST(PAIProcessTest, ABatchTheDiskRefusesGivesTheLogsSpaceBackAndIsStoredLater) {
    knot_test::TempDir home;
    Child burst = Child::start({"burst", home.str(), analytics_test::refusedURL(), "1048576"});
    const std::string log = burst.readLine();
    ASSERT_EQ(log.rfind("log ", 0), 0u) << log;
    EXPECT_GE(std::stoll(log.substr(4)), 0);
    EXPECT_LT(std::stoll(log.substr(4)), 1048576) << "the log kept what a refused write put in it";
    EXPECT_EQ(burst.readLine(), "stored 46");
    int status = burst.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::set<std::string> labels;
    for (const auto& hit : storedHits(home.str())) labels.insert(hit.parameters.at(kPAIEventLabel).string());
    EXPECT_EQ(labels.size(), 46u);
    EXPECT_TRUE(labels.count("big-39") && labels.count("after") && labels.count("small-0"));
}

// Two launches of the game on one home: two processes store hits in the one
// store at once, and every hit of both reaches the file. Without a wait for
// the other's lock, writes that met failed at once with "database is
// locked", and the hits they held ended with their process.
TEST(PAIProcessTest, TwoProcessesOnOneStoreStoreEveryHit) {
    knot_test::TempDir home;
    constexpr int kHits = 1000;
    const std::string url = analytics_test::refusedURL();
    Child first = Child::start({"many", home.str(), url, std::to_string(kHits), "first"});
    Child second = Child::start({"many", home.str(), url, std::to_string(kHits), "second"});
    EXPECT_EQ(first.readLine(), "stored");
    EXPECT_EQ(second.readLine(), "stored");
    for (Child* child : {&first, &second}) {
        const int status = child->wait();
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    std::set<std::string> labels;
    for (const auto& hit : storedHits(home.str())) labels.insert(hit.parameters.at(kPAIEventLabel).string());
    EXPECT_EQ(labels.size(), 2u * kHits);
    for (const char* who : {"first", "second"})
        for (int i : {0, kHits - 1}) EXPECT_TRUE(labels.count(who + ("-" + std::to_string(i)))) << who << " " << i;
}

}  // namespace pai_process_test_cpp
