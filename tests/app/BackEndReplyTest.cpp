// The program as a person starts it, against a back end on 127.0.0.1 that
// answers the game's two launch requests (the parents section's promotions
// and its other applications) with a chunked reply whose trailer never ends:
// the program's peak memory stays within 100 MB of a run whose back end
// answers them plainly. Before the engine counted the trailer, the game kept
// every trailer line as a header and grew by gigabytes; its back end is
// plain http, so anyone on the path could do it at every launch.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RawReplyServer.h"
#include "platform/foundation/PropertyList.h"
#include "support/BuildPaths.h"
#include "support/TestSupport.h"

extern char** environ;

namespace back_end_reply_test_cpp {

namespace fs = std::filesystem;

namespace {

struct GameRun {
    int status = -1;         // exit status; -1 when it did not end in time
    std::uint64_t peak = 0;  // the program's peak resident memory, in bytes
    std::string output;
};

// Links to every entry of the test bundle, but a "Config" whose back end is
// `host` ("127.0.0.1:<port>").
std::string bundleWithBackEnd(const knot_test::TempDir& dir, const std::string& host) {
    const fs::path generated = knot_test::testBundleDir();
    const fs::path bundle = dir.path() / "bundle";
    fs::create_directories(bundle);
    for (const fs::directory_entry& entry : fs::directory_iterator(generated))
        if (entry.path().filename() != "Config.plist")
            fs::create_directory_symlink(entry.path(), bundle / entry.path().filename());
    std::optional<platform::Value> config = platform::propertyListFromFile((generated / "Config.plist").string());
    EXPECT_TRUE(config);
    if (!config) return bundle.string();
    platform::Value server = (*config)["Server"];
    server.set("Scheme", std::string("http"));
    server.set("Host", host);
    config->set("Server", server);
    EXPECT_TRUE(
        platform::writePropertyList(*config, (bundle / "Config.plist").string(), platform::PropertyListFormat::XML));
    return bundle.string();
}

// Starts the program headless on `bundle` with a fresh home, ends it with
// SIGTERM once `done` holds (looked at as it runs, within the deadline), and
// reads its peak memory from the kernel's account of the ended child.
GameRun runGame(const std::string& bundle, const std::function<bool()>& done) {
    knot_test::TempDir home, folder;
    const std::string log = folder.file("output.txt");
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
            entry.rfind("KNOT_BUNDLE=", 0) == 0)
            continue;
        env.push_back(entry);
    }
    std::vector<std::string> args = {
        knot_test::appExecutablePath(), "--home", home.str(), "--bundle", bundle, "--frames", "100000000"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    GameRun run;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return run;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(3 * knot_test::kEventWait);
    int status = 0;
    rusage usage{};
    bool ended = false;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        if (wait4(pid, &status, WNOHANG, &usage) == pid) {
            ended = true;  // before its time
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended) {
        const bool inTime = done();
        kill(pid, inTime ? SIGTERM : SIGKILL);
        wait4(pid, &status, 0, &usage);
        if (inTime) run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    run.peak = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    run.output = text.str();
    return run;
}

}  // namespace

TEST(BackEndReply, AnEndlessTrailerAtLaunchLeavesTheGamesMemoryAsItWas) {
    using knot_test::RawReplyServer;
    const std::map<std::string, RawReplyServer::Reply> hostile = RawReplyServer::hostileReplies();
    // Any path: the launch requests ask for the promotions and the other
    // applications.
    RawReplyServer plain({{"",
                           {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 14\r\n"
                            "Connection: close\r\n\r\n{\"results\":[]}",
                            {}}}});
    RawReplyServer endless({{"", hostile.at("/endless-trailer")}});
    struct Case {
        const char* name;
        RawReplyServer& server;
        GameRun run;
    } cases[] = {{"plain replies", plain, {}}, {"endless trailers", endless, {}}};
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        knot_test::TempDir dir;
        const std::string url = c.server.url("/");
        const std::string host = url.substr(url.find("//") + 2, url.rfind('/') - url.find("//") - 2);
        // Both launch requests asked and ended, by the server or the client.
        c.run =
            runGame(bundleWithBackEnd(dir, host), [&] { return c.server.requests() >= 2 && c.server.finished() >= 2; });
        EXPECT_EQ(c.run.status, 0) << c.run.output;
        EXPECT_GE(c.server.requests(), 2);
    }
    const std::uint64_t ordinary = cases[0].run.peak;
    const std::uint64_t hostileRun = cases[1].run.peak;
    RecordProperty("ordinary_peak_mb", std::to_string(ordinary >> 20));
    RecordProperty("endless_trailer_peak_mb", std::to_string(hostileRun >> 20));
    EXPECT_LT(hostileRun, ordinary + (100ull << 20))
        << "peak " << (hostileRun >> 20) << " MB against " << (ordinary >> 20) << " MB in an ordinary run";
    endless.stop();
    EXPECT_LT(endless.bytesSent(), 32u << 20);
}

}  // namespace back_end_reply_test_cpp
