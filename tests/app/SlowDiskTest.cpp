// The game on a hostile disk under its home (SlowDisk.h): every flush 2 s and
// every rename 0.5 s longer, every flush held for ever, or every flush refused
// as on a full disk. From the launch to the stop the main thread makes no
// disk wait: no flush or rename of the home is made on it, and its longest
// turn (the launch is one) stays near an ordinary launch's. The files the
// launch writes (the pictures record, the defaults, the parents cache's
// tables) come out whole and in the launch's order once the disk lets them.
// A stop signal during the launch or during the parents section's entry ends
// the program within an ordinary stop's time and the waits the design
// spends at the end (stopBound), and its last line says what was saved and
// what was not, and why.
//
// The launch rows run the program itself; the parents section's rows run
// the game in a copy of this program (SlowDiskChild), which enters the
// section as the lock bar's hold does and ends on a stop signal as the
// program does.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "AppTestSupport.h"
#include "LoopbackServer.h"
#include "parents/ZOLKParentsSectionLib.h"
#include "platform/foundation/FileWriter.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "support/BuildPaths.h"
#include "support/ChildProcess.h"
#include "support/SlowDisk.h"
#include "support/TestSupport.h"
#include "support/game/GameTestSupport.h"

extern char** environ;

namespace slow_disk_test_cpp {

namespace fs = std::filesystem;
using knot_test::DiskCall;
using knot_test::SlowDisk;

namespace {

// Every flush and rename under the home as the tester found them.
constexpr SlowDisk::Settings kSlow{.syncSeconds = 2, .renameSeconds = 0.5};
constexpr SlowDisk::Settings kHeld{.hold = true};
constexpr SlowDisk::Settings kFull{.full = true};

const std::string kSaved = "the run ended, its state saved";
// What the program says when a stop ended its launch, in main's steps or
// the game's.
const std::string kLaunchStopped = "a stop signal ended the launch";
const std::string kNotAllSaved = "the run ended, but not all its state was saved: ";

// The files the launch writes, in its order.
fs::path picturesRecord(const fs::path& home) { return home / "Documents" / "PicturesAndFrames.plist"; }
fs::path cacheFile(const fs::path& home) { return home / "Library" / "Caches" / "ZOLKCacheData.sqlite"; }
fs::path preferencesFile(const fs::path& home) {
    const fs::path folder = home / "Library" / "Preferences";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        if (entry.path().extension() == ".plist" && entry.path().filename() != "advertising-identifier.plist")
            return entry.path();
    return folder / "(none)";
}

// A back end on 127.0.0.1 that lists nothing.
struct EmptyBackEnd {
    knot_test::LoopbackServer server;
    EmptyBackEnd() {
        server.http().Get(R"(/.*)", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"results":[]})", "application/json");
        });
        server.start();
    }
    // Stopped by its owner, as every test server is (LoopbackServer.h).
    ~EmptyBackEnd() { server.stop(); }
    std::string host() const { return "127.0.0.1:" + std::to_string(server.port()); }
};

// A run of a process: its exit status, its output, and how long it took to
// end after the stop signal.
struct ProgramRun {
    int status = -1;  // -1: it did not end in time (it was killed)
    bool stopped = false;
    double endSeconds = 0;
    // From the stop signal to the launch's saying that it ended there
    // (kLaunchStopped), when it did.
    std::optional<double> noticedSeconds;
    std::string output;

    // From the launch's end to the program's, for a stop the launch took
    // between two steps; else from the stop signal. A stop waits for the
    // step it came in, which a busy machine may stretch to seconds, and
    // which the launch's turn is held to.
    double endSecondsOfTheStop() const { return endSeconds - noticedSeconds.value_or(0); }

    // The main thread's longest turn (the launch included), as the
    // program's last lines say it: seconds, or a negative value when the
    // line is missing.
    double longestTurn() const { return seconds("the main thread's longest turn took "); }
    double seconds(const std::string& mark) const {
        const std::size_t at = output.rfind(mark);
        return at == std::string::npos ? -1 : std::atof(output.c_str() + at + mark.size()) / 1000;
    }
    std::string line(const std::string& start) const {
        const std::size_t at = output.rfind(start);
        return at == std::string::npos ? "(no line \"" + start + "\")" : output.substr(at, output.find('\n', at) - at);
    }
    std::string stopLine() const { return line("knotterbeast: SIGTERM: "); }
};

// Runs `argv` with `environment` added to this process's own (less any
// display), sends SIGTERM once `stopWhen` holds for the output so far
// (looked at as the output comes and every 20 ms), and reads the output to
// its end.
ProgramRun runUntilStopped(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                           const std::function<bool(const std::string& output)>& stopWhen) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
            entry.rfind("KNOT_BUNDLE=", 0) == 0 || entry.rfind("LD_PRELOAD=", 0) == 0)
            continue;
        env.push_back(entry);
    }
    env.insert(env.end(), environment.begin(), environment.end());
    std::vector<std::string> all = args;
    std::vector<char*> argv, envp;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ProgramRun run;
    int fds[2];
    if (pipe(fds) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return run;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(3 * knot_test::kEventWait);
    std::chrono::steady_clock::time_point stoppedAt;
    for (;;) {
        if (!run.stopped && stopWhen(run.output)) {
            stoppedAt = std::chrono::steady_clock::now();
            kill(pid, SIGTERM);
            run.stopped = true;
        }
        if (std::chrono::steady_clock::now() > deadline) break;
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        char buffer[4096];
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;  // the output closed: the program is ending
        run.output.append(buffer, static_cast<std::size_t>(n));
        if (run.stopped && !run.noticedSeconds && run.output.find(kLaunchStopped) != std::string::npos)
            run.noticedSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stoppedAt).count();
    }
    close(fds[0]);
    int status = 0;
    if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return run;
    }
    waitpid(pid, &status, 0);
    if (run.stopped)
        run.endSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stoppedAt).count();
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// The index of the first call of `kind` ("fsync", "rename", ...) that has
// `ended` (else begun) and whose path `matches`; -1 when there is none.
long firstCall(const std::vector<DiskCall>& calls, const std::string& kind, bool ended,
               const std::function<bool(const std::string& path)>& matches) {
    for (std::size_t i = 0; i < calls.size(); ++i)
        if (calls[i].ended == ended && calls[i].call == kind && matches(calls[i].path)) return static_cast<long>(i);
    return -1;
}

std::function<bool(const std::string&)> holding(const std::string& part) {
    return [part](const std::string& path) { return path.find(part) != std::string::npos; };
}

std::function<bool(const std::string&)> endingIn(const std::string& end) {
    return [end](const std::string& path) { return path.ends_with(end); };
}

// The flushes and renames the main thread made under the home.
std::vector<std::string> mainThreadCalls(const SlowDisk& disk) {
    std::vector<std::string> out;
    for (const DiskCall& call : disk.calls())
        if (call.mainThread && !call.ended) out.push_back(call.call + " " + call.path);
    return out;
}

// The launch's three files, each whole, as another reader finds them: the
// pictures record and the defaults parse as dictionaries, and the cache
// passes SQLite's check with this version's tables.
void expectWholeFiles(const fs::path& home) {
    const std::optional<platform::Value> record = platform::propertyListFromFile(picturesRecord(home).string());
    EXPECT_TRUE(record && record->isDictionary() && record->count() > 0) << picturesRecord(home);
    const std::optional<platform::Value> defaults = platform::propertyListFromFile(preferencesFile(home).string());
    EXPECT_TRUE(defaults && defaults->isDictionary()) << preferencesFile(home);
    sqlite3* db = nullptr;
    std::string check;
    int tables = 0;
    if (sqlite3_open_v2(cacheFile(home).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            check = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table'", -1, &st, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            tables = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    EXPECT_EQ(check, "ok") << cacheFile(home);
    EXPECT_EQ(tables, 4) << cacheFile(home);
}

// Whether the cache file under `home` holds this version's tables, whole, as
// another reader finds it (a launch then has no tables to write).
bool cacheHasItsTables(const fs::path& home) {
    sqlite3* db = nullptr;
    bool whole = false;
    if (sqlite3_open_v2(cacheFile(home).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            whole = std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) == "ok";
        sqlite3_finalize(st);
        st = nullptr;
        if (whole &&
            sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table'", -1, &st, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            whole = sqlite3_column_int(st, 0) == 4;
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return whole;
}

// The program on `home` (made when missing), against `backEnd`, headless.
std::vector<std::string> programArgs(const fs::path& home, const std::string& bundle) {
    return {knot_test::appExecutablePath(), "--home", home.string(), "--bundle", bundle, "--frames", "100000000"};
}

struct LaunchRow {
    const char* name;
    SlowDisk::Settings disk;
    // The home starts from an ordinary launch's files, which must come out
    // of this one whole.
    bool earlierLaunch;
    // When the stop signal goes, from the disk's calls and the output so far.
    std::function<bool(const std::vector<DiskCall>& calls, const std::string& output)> stopWhen;
    // What the program's last line says of the stop: words it holds.
    std::vector<std::string> said;
    // A launch after the stop removes the temporary files of the saves the
    // stop cut short (expectLeftoversGoAtTheNextLaunch).
    bool launchAfter = false;
    // The words hold as they are only for a stop the launch took within this
    // many seconds of the signal (by the test's clock, which sees it late,
    // never early): a step that takes the stop later (seconds under a
    // sanitizer or on a loaded machine) lets the writes under way go on
    // meanwhile, and some end. Such a stop's line is checked against the
    // files instead (expectStopLineKeepsToTheFiles). None: always.
    std::optional<double> wordsIfTakenWithin = std::nullopt;
};

// The launch's three files' writes have ended (well or not), the cache's
// tables' with the flush of `cacheFile` (its journal's or its own), and the
// frames are coming.
bool launchWritesEnded(const std::vector<DiskCall>& calls, const std::string& output,
                       const std::function<bool(const std::string&)>& cacheFile) {
    return firstCall(calls, "fsync", true, holding("PicturesAndFrames.plist")) >= 0 &&
           firstCall(calls, "fsync", true, holding("/Preferences/")) >= 0 &&
           firstCall(calls, "fdatasync", true, cacheFile) >= 0 && output.find("headless: ") != std::string::npos;
}

std::vector<LaunchRow> launchRows() {
    return {
        // Written in full before the stop, which then has all saved.
        {"SlowDiskStoppedAfterTheWrites",
         kSlow,
         false,
         [](const auto& calls, const auto& output) {
             return launchWritesEnded(calls, output, endingIn("ZOLKCacheData.sqlite")) &&
                    firstCall(calls, "rename", true, endingIn("PicturesAndFrames.plist")) >= 0 &&
                    firstCall(calls, "rename", true, holding("/Preferences/")) >= 0;
         },
         {kSaved}},
        // Stopped at the program's first line: main's steps and the game's
        // launch are still ahead.
        {"SlowDiskStoppedAsTheLaunchBegins",
         kSlow,
         false,
         [](const auto&, const auto& output) { return output.find("device: ") != std::string::npos; },
         {"SIGTERM: the run ended, "}},
        // Stopped once the pictures record's write has begun: the defaults'
        // is asked for in the same step of the launch. Taken within half the
        // slow flush, the stop finds neither write ended (the pictures
        // record's flush began before the signal, and the defaults' waits
        // for it).
        {"SlowDiskStoppedWhileItWrites",
         kSlow,
         false,
         [](const auto& calls, const auto&) {
             return firstCall(calls, "fsync", false, holding("PicturesAndFrames.plist")) >= 0;
         },
         {kNotAllSaved + "the defaults and the game data list (the disk had not finished writing)"},
         true,
         kSlow.syncSeconds / 2},
        // A later launch whose defaults' write never comes back.
        {"HeldDiskStoppedWhileItWrites",
         kHeld,
         true,
         [](const auto& calls, const auto&) { return firstCall(calls, "fsync", false, holding("/Preferences/")) >= 0; },
         {kNotAllSaved + "the defaults (the disk had not finished writing)"}},
        // Every write refused: none of the three is kept.
        {"FullDiskStoppedAfterTheWrites",
         kFull,
         false,
         [](const auto& calls, const auto& output) {
             // Each file's first write refused, or (on the ordinary disk)
             // flushed.
             const auto tried = [&calls](const std::string& part) {
                 return firstCall(calls, "write", true, holding(part)) >= 0 ||
                        firstCall(calls, "fsync", true, holding(part)) >= 0 ||
                        firstCall(calls, "fdatasync", true, holding(part)) >= 0;
             };
             return tried("PicturesAndFrames.plist") && tried("/Preferences/") && tried("ZOLKCacheData.sqlite") &&
                    output.find("headless: ") != std::string::npos;
         },
         {kNotAllSaved + "the defaults, the game data list and the cache (the disk is full)"}},
    };
}

// What a stop's line says was not saved, each with the reason it gives:
// ("the defaults", "the disk had not finished writing"), in its order.
std::vector<std::pair<std::string, std::string>> unsavedIn(const std::string& line) {
    std::vector<std::pair<std::string, std::string>> unsaved;
    const std::size_t at = line.find(kNotAllSaved);
    if (at == std::string::npos) return unsaved;
    std::string rest = line.substr(at + kNotAllSaved.size());
    // "a, b and c (why); d (why)", and maybe the sound device's words after
    // them, which name nothing unsaved.
    if (const std::size_t sound = rest.find("; " + Shell::soundLeftOpenWords()); sound != std::string::npos)
        rest.erase(sound);
    for (;;) {
        const std::size_t open = rest.find(" ("), close = rest.find(')', open);
        if (open == std::string::npos || close == std::string::npos) break;
        const std::string reason = rest.substr(open + 2, close - open - 2);
        std::string names = rest.substr(0, open);
        for (std::size_t cut; (cut = std::min(names.find(", "), names.find(" and "))) != std::string::npos;) {
            unsaved.emplace_back(names.substr(0, cut), reason);
            names.erase(0, cut + (names.compare(cut, 2, ", ") == 0 ? 2 : 5));
        }
        unsaved.emplace_back(names, reason);
        if (rest.compare(close + 1, 2, "; ") != 0) break;
        rest.erase(0, close + 3);
    }
    return unsaved;
}

// Whether what a stop's line calls `what` is on disk under `home`, whole,
// as another reader finds it.
bool savedWhole(const std::string& what, const fs::path& home) {
    if (what == "the cache") return cacheHasItsTables(home);
    const std::optional<platform::Value> list = platform::propertyListFromFile(
        (what == "the defaults" ? preferencesFile(home) : picturesRecord(home)).string());
    return list && list->isDictionary() && (what == "the defaults" || list->count() > 0);
}

// A stop that a launch's step took late found some of the writes it was
// handed ended: its line still names only what the row's words may name,
// each for the same reason, and what it leaves out of those was saved whole
// (a launch after the stop has all saved, as an ordinary stop would).
void expectStopLineKeepsToTheFiles(const ProgramRun& run, const fs::path& home, const std::string& rowWords) {
    const std::string line = run.stopLine();
    ASSERT_TRUE(line.find(kSaved) != std::string::npos || line.find(kNotAllSaved) != std::string::npos) << line;
    const std::vector<std::pair<std::string, std::string>> mayBe = unsavedIn(rowWords);
    const std::vector<std::pair<std::string, std::string>> named = unsavedIn(line);
    for (const auto& unsaved : named)
        EXPECT_NE(std::find(mayBe.begin(), mayBe.end(), unsaved), mayBe.end())
            << unsaved.first << " (" << unsaved.second << "): " << line;
    for (const auto& candidate : mayBe) {
        const std::string& what = candidate.first;
        const bool saidUnsaved =
            std::any_of(named.begin(), named.end(), [&what](const auto& u) { return u.first == what; });
        if (!saidUnsaved) {
            EXPECT_TRUE(savedWhole(what, home)) << what << " is said saved: " << line;
        }
    }
}

// The launch is a second or two of the main thread's processor time, which a
// busy machine may stretch by as much again; each of a slow disk's waits is
// seconds long. So a launch's longest turn may take twice the ordinary
// launch's and 100 ms, and no more; a single flush or rename on the main
// thread fails the row on its own (the disk's log of calls).
double launchTurnBound(double ordinarySeconds) { return 2 * ordinarySeconds + 0.100; }

// A stop may take what the design spends at the end (stopBound) more than
// the ordinary stop, and what a busy machine adds to a process's end: half a
// second, or half the ordinary stop again (at a load of 8 a core, the ends
// of two launches stopped at the same moment, the design's waits aside, were
// 0.3 s apart, and once 2.2 s). A stop that waits for the slow disk waits
// out a flush of 2 s begun as the stop came, the held disk's for ever.
double launchStopBound(double ordinarySeconds) {
    return app_test::stopBound(ordinarySeconds) + std::max(0.5, ordinarySeconds / 2);
}

// A folder made from `earlier`'s files (when given), or empty.
fs::path homeFrom(const fs::path& folder, const std::optional<fs::path>& earlier) {
    if (earlier)
        fs::copy(*earlier, folder, fs::copy_options::recursive);
    else
        fs::create_directories(folder);
    return folder;
}

}  // namespace

// The temporary files of atomic writes anywhere under `home`.
std::vector<fs::path> temporaryFiles(const fs::path& home) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(home, ec))
        if (entry.path().filename().string().find(".tmp.") != std::string::npos) out.push_back(entry.path());
    return out;
}

// A stop that cut a save short leaves its temporary file; the next launch of
// the home, on an ordinary disk, removes it (once it is a minute old: a
// younger one may be another process's write about to lock it, so the test
// ages it) and leaves none of its own.
void expectLeftoversGoAtTheNextLaunch(const fs::path& home, const std::string& bundle, const ProgramRun& stopped) {
    const std::vector<fs::path> left = temporaryFiles(home);
    if (stopped.stopLine().find(kNotAllSaved) != std::string::npos) {
        // Unless each save the line names ended after it, as the process
        // ended (a sanitizer's exit gives the writers seconds more).
        bool endedSince = true;
        for (const auto& unsaved : unsavedIn(stopped.stopLine()))
            endedSince = endedSince && savedWhole(unsaved.first, home);
        EXPECT_TRUE(!left.empty() || endedSince) << "the stop cut no save short: " << stopped.output;
    }
    const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(2);
    for (const fs::path& file : left) {
        std::error_code ec;
        fs::last_write_time(file, old, ec);
        EXPECT_FALSE(ec) << file;
    }
    // The stopped launch's end may have written some of its files whole (its
    // cache's writer goes ahead of the files it waits for once the program
    // ends, and a busy machine gives the end's waits time to finish): this
    // launch writes only the others, and is stopped once those writes have
    // ended and the leftovers are gone.
    const std::optional<platform::Value> record = platform::propertyListFromFile(picturesRecord(home).string());
    const std::optional<platform::Value> defaults = platform::propertyListFromFile(preferencesFile(home).string());
    const bool recordWritten = record && record->isDictionary() && record->count() > 0;
    const bool defaultsWritten = defaults && defaults->isDictionary();
    const bool cacheWritten = cacheHasItsTables(home);
    const std::string removed = "removed " + std::to_string(left.size()) + " temporary files left by saves cut short";
    const SlowDisk plain(home.string(), {});
    const ProgramRun after =
        runUntilStopped(programArgs(home, bundle), plain.environment(), [&](const std::string& output) {
            const std::vector<DiskCall> calls = plain.calls();
            return (recordWritten || firstCall(calls, "fsync", true, holding("PicturesAndFrames.plist")) >= 0) &&
                   (defaultsWritten || firstCall(calls, "fsync", true, holding("/Preferences/")) >= 0) &&
                   (cacheWritten || firstCall(calls, "fdatasync", true, endingIn("ZOLKCacheData.sqlite")) >= 0) &&
                   (left.empty() || output.find(removed) != std::string::npos) &&
                   output.find("headless: ") != std::string::npos;
        });
    EXPECT_EQ(after.status, 0) << after.output;
    EXPECT_NE(after.stopLine().find(kSaved), std::string::npos) << after.output;
    if (!left.empty()) {
        EXPECT_NE(after.output.find(removed), std::string::npos) << after.output;
    }
    for (const fs::path& file : left) EXPECT_FALSE(fs::exists(file)) << file << " outlived the next launch";
    EXPECT_EQ(temporaryFiles(home), std::vector<fs::path>{}) << after.output;
}

// Each row's disk against an ordinary launch stopped at the same moment, on
// an ordinary disk, in the same test: no flush or rename of the home on the
// main thread; status 0; the stop's line saying what the row expects (or,
// for a stop a slow step of the launch took late, what the files show); the
// files whole afterwards, and, once the slow disk has let them, written in
// the launch's order; and (normal build) the stop within launchStopBound of the
// ordinary stop (a stop the launch takes between two steps counted from
// there: the step it came in is the launch turn's, held to its own bound),
// and the longest turn (the launch included) within launchTurnBound of the
// ordinary launch's.
class SlowDiskLaunch : public ::testing::TestWithParam<LaunchRow> {};

TEST_P(SlowDiskLaunch, TheMainThreadNeverWaitsAndTheStopSaysWhatItSaved) {
    if (!knot_test::useGeneratedBundle()) GTEST_SKIP() << "built without the content bundle";
    const LaunchRow& row = GetParam();
    EmptyBackEnd backEnd;
    const knot_test::TempDir dir;
    const std::string bundle = app_test::bundleWithBackEnd(knot_test::testBundleDir(), dir, backEnd.host());
    std::optional<fs::path> earlier;
    if (row.earlierLaunch) {
        // An earlier launch's files, each whole.
        earlier = dir.path() / "earlier";
        const ProgramRun setUp = runUntilStopped(programArgs(*earlier, bundle), {}, [&](const std::string& output) {
            return output.find("headless: ") != std::string::npos && fs::exists(cacheFile(*earlier)) &&
                   fs::exists(picturesRecord(*earlier)) && fs::exists(preferencesFile(*earlier));
        });
        ASSERT_EQ(setUp.status, 0) << setUp.output;
        expectWholeFiles(*earlier);
    }
    const auto stopWhen = [&row](const SlowDisk& disk) {
        return [&row, &disk](const std::string& output) { return row.stopWhen(disk.calls(), output); };
    };
    // The same launch on an ordinary disk (its calls logged, none held up),
    // stopped at the same moment of it.
    const auto plainRun = [&](const char* name) {
        const fs::path home = homeFrom(dir.path() / name, earlier);
        const SlowDisk plain(home.string(), {});
        ProgramRun run = runUntilStopped(programArgs(home, bundle), plain.environment(), stopWhen(plain));
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_NE(run.stopLine().find(kSaved), std::string::npos) << run.output;
        return run;
    };
    ProgramRun ordinary;
    if (!knot_test::kUnderSanitizer) ordinary = plainRun("ordinary");
    // A run of the row's disk on a home of its own, with every check that
    // does not time it; what it timed.
    const auto hostile = [&](const char* name) {
        const fs::path runHome = homeFrom(dir.path() / name, earlier);
        const std::optional<platform::Data> earlierDefaults =
            earlier ? platform::readFile(preferencesFile(runHome).string()) : std::nullopt;
        const SlowDisk disk(runHome.string(), row.disk);
        ProgramRun run = runUntilStopped(programArgs(runHome, bundle), disk.environment(), stopWhen(disk));
        EXPECT_TRUE(run.stopped) << run.output;
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(mainThreadCalls(disk), std::vector<std::string>{}) << "the main thread waited for the disk";
        const bool takenInTime =
            !row.wordsIfTakenWithin || (run.noticedSeconds && *run.noticedSeconds < *row.wordsIfTakenWithin);
        if (takenInTime) {
            for (const std::string& words : row.said)
                EXPECT_NE(run.stopLine().find(words), std::string::npos) << run.output;
        } else {
            std::printf("[ figures  ] %s: the stop taken %.0f ms after SIGTERM, its line checked against the files\n",
                        row.name, run.noticedSeconds.value_or(-1) * 1000);
            for (const std::string& words : row.said) expectStopLineKeepsToTheFiles(run, runHome, words);
            if (HasFailure()) std::printf("%s\n", run.output.c_str());
        }
        if (row.said.front() == kSaved) {
            EXPECT_EQ(run.stopLine().find(kNotAllSaved), std::string::npos);
        }
        EXPECT_GE(run.longestTurn(), 0) << run.output;
        std::printf(
            "[ figures  ] %s: ended %.0f ms after SIGTERM, %.0f ms after it was taken (ordinary %.0f ms, "
            "%.0f ms); %s; %s; %s\n",
            row.name, run.endSeconds * 1000, run.endSecondsOfTheStop() * 1000, ordinary.endSeconds * 1000,
            ordinary.endSecondsOfTheStop() * 1000, run.line("knotterbeast: the main").c_str(),
            run.line("knotterbeast: after the launch").c_str(), run.stopLine().c_str());
        if (earlier) {
            // What the stopped launch could not write left the earlier files
            // as they were.
            expectWholeFiles(runHome);
            EXPECT_EQ(platform::readFile(preferencesFile(runHome).string()), earlierDefaults);
        }
        if (row.said.front() == kSaved) {
            // Each whole, and written one after another in the launch's order.
            expectWholeFiles(runHome);
            const std::vector<DiskCall> calls = disk.calls();
            const long record = firstCall(calls, "rename", true, endingIn("PicturesAndFrames.plist"));
            const long defaults = firstCall(calls, "rename", true, holding("/Preferences/"));
            const long tables = firstCall(calls, "fdatasync", false, holding("ZOLKCacheData.sqlite"));
            EXPECT_GE(record, 0);
            EXPECT_LT(record, defaults) << "the defaults were written before the pictures record";
            EXPECT_LT(defaults, tables) << "the cache's tables were begun before the defaults were written";
        }
        if (row.launchAfter) expectLeftoversGoAtTheNextLaunch(runHome, bundle, run);
        if (row.disk.full) {
            // Nothing the full disk refused is left half written.
            for (const fs::path& file : {picturesRecord(runHome), preferencesFile(runHome)})
                EXPECT_FALSE(fs::exists(file)) << file;
            std::error_code ec;
            for (const auto& entry : fs::recursive_directory_iterator(runHome, ec))
                EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
        }
        return run;
    };
    ProgramRun run = hostile("hostile");
    if (knot_test::kUnderSanitizer) {
        // From the moment the launch took the stop: its steps take seconds
        // each there, and a stop waits for the step under way.
        EXPECT_LE(run.endSecondsOfTheStop(), app_test::stopBound(0)) << run.stopLine();
        return;
    }
    std::printf("[ figures  ] ordinary: %s; %s\n", ordinary.line("knotterbeast: the main").c_str(),
                ordinary.line("knotterbeast: after the launch").c_str());
    // A busy machine makes a run late, never early. A pair over a bound is
    // made again, and the row's earlier run is held to the ordinary's later
    // one: a fault of the design is in both of the row's, the machine's
    // load in either of each.
    double stop = run.endSecondsOfTheStop(), ordinaryStop = ordinary.endSecondsOfTheStop();
    if (stop > launchStopBound(ordinaryStop) || run.longestTurn() > launchTurnBound(ordinary.longestTurn())) {
        const ProgramRun plainAgain = plainRun("ordinary-again");
        const ProgramRun again = hostile("hostile-again");
        ordinaryStop = std::max(ordinaryStop, plainAgain.endSecondsOfTheStop());
        if (plainAgain.longestTurn() > ordinary.longestTurn()) ordinary.output = plainAgain.output;
        stop = std::min(stop, again.endSecondsOfTheStop());
        if (again.longestTurn() < run.longestTurn()) run.output = again.output;
    }
    RecordProperty("end_after_stop_ms", static_cast<int>(stop * 1000));
    RecordProperty("ordinary_end_after_stop_ms", static_cast<int>(ordinaryStop * 1000));
    RecordProperty("longest_turn_ms", static_cast<int>(run.longestTurn() * 1000));
    EXPECT_LE(stop, launchStopBound(ordinaryStop))
        << "the program ended " << stop * 1000 << " ms after SIGTERM (or after its launch ended there), the "
        << "ordinary launch " << ordinaryStop * 1000 << " ms; " << run.stopLine();
    // Every turn, the frames' after the launch too (which a slow run makes
    // many more of than the ordinary one, stopped sooner).
    EXPECT_LE(run.longestTurn(), launchTurnBound(ordinary.longestTurn()))
        << run.line("knotterbeast: the main") << "; " << run.line("knotterbeast: after the launch")
        << "; ordinary: " << ordinary.line("knotterbeast: the main");
}

INSTANTIATE_TEST_SUITE_P(Rows, SlowDiskLaunch, ::testing::ValuesIn(launchRows()),
                         [](const ::testing::TestParamInfo<LaunchRow>& info) { return std::string(info.param.name); });

namespace {

// The parents section's entry -------------------------------------------------

// Runs in a copy of this program (below): the game launched in this process
// on the home and bundle its environment names, on frame time, as the
// program launches it; once the launch's writes have ended (on a slow disk:
// once the disk let them), it says "entering the parents section" and enters
// it as the lock bar's hold does, and the frames go on until a stop signal,
// which ends the run as the program's does. Then it says the longest turn
// from the entry on and its last line, as the program says it, and exits as
// the program does.
std::vector<std::string> childEnvironment(const fs::path& home, const std::string& bundle) {
    return {"SLOW_DISK_HOME=" + home.string(), "SLOW_DISK_BUNDLE=" + bundle};
}

// What a copy's run said.
struct EntryRun {
    ProgramRun run;
    double entryTurn = -1;  // seconds
    std::string entryTurnLine;
};

// A copy on `home` with `disk`, stopped with SIGTERM as it enters the
// parents section.
EntryRun enterParentsSection(const fs::path& home, const std::string& bundle, const SlowDisk& disk) {
    fs::create_directories(home);
    std::vector<std::string> env = childEnvironment(home, bundle);
    const std::vector<std::string> diskEnv = disk.environment();
    env.insert(env.end(), diskEnv.begin(), diskEnv.end());
    EntryRun entry;
    entry.run = runUntilStopped({"/proc/self/exe", "--gtest_filter=SlowDiskChild.DISABLED_EntersTheParentsSection",
                                 "--gtest_also_run_disabled_tests"},
                                env, [](const std::string& output) {
                                    return output.find("entering the parents section") != std::string::npos;
                                });
    const std::string mark = "the entry's longest turn took ";
    const std::size_t at = entry.run.output.find(mark);
    if (at != std::string::npos) {
        entry.entryTurn = std::atof(entry.run.output.c_str() + at + mark.size()) / 1000;
        entry.entryTurnLine = entry.run.output.substr(at, entry.run.output.find('\n', at) - at);
    }
    return entry;
}

}  // namespace

// The parents section entered on a slow disk and stopped by SIGTERM as it is
// entered, against the same on an ordinary disk: no flush or rename of the
// home on the main thread; the entry's longest turn within turnBound of the
// ordinary entry's (normal build); the stop within stopBound of the ordinary
// stop, its line saying that the defaults the entry changed were not
// written yet.
TEST(SlowDiskParentsSection, TheEntryNeverWaitsAndAStopDuringItSaysWhatItSaved) {
    if (!knot_test::useGeneratedBundle()) GTEST_SKIP() << "built without the content bundle";
    EmptyBackEnd backEnd;
    const knot_test::TempDir dir;
    const std::string bundle = app_test::bundleWithBackEnd(knot_test::testBundleDir(), dir, backEnd.host());
    // The same on an ordinary disk (its calls logged, none held up).
    const auto plainEntry = [&](const char* name) {
        const SlowDisk plain((dir.path() / name).string(), {});
        EntryRun entry = enterParentsSection(dir.path() / name, bundle, plain);
        EXPECT_EQ(entry.run.status, 0) << entry.run.output;
        EXPECT_GE(entry.entryTurn, 0) << entry.run.output;
        EXPECT_NE(entry.run.stopLine().find(kSaved), std::string::npos) << entry.run.output;
        return entry;
    };
    EntryRun ordinary;
    if (!knot_test::kUnderSanitizer) ordinary = plainEntry("ordinary");
    // A copy on a slow disk of its own, with every check that does not time
    // it; what it timed.
    const auto slowEntry = [&](const char* name) {
        const SlowDisk disk((dir.path() / name).string(), kSlow);
        EntryRun slow = enterParentsSection(dir.path() / name, bundle, disk);
        EXPECT_EQ(slow.run.status, 0) << slow.run.output;
        EXPECT_GE(slow.entryTurn, 0) << slow.run.output;
        EXPECT_EQ(mainThreadCalls(disk), std::vector<std::string>{}) << "the main thread waited for the disk";
        EXPECT_NE(slow.run.stopLine().find(kNotAllSaved + "the defaults (the disk had not finished writing)"),
                  std::string::npos)
            << slow.run.output;
        std::printf("[ figures  ] the parents section's entry on a slow disk: %s; ended %.0f ms after SIGTERM; %s\n",
                    slow.entryTurnLine.c_str(), slow.run.endSeconds * 1000, slow.run.stopLine().c_str());
        return slow;
    };
    EntryRun slow = slowEntry("slow");
    if (knot_test::kUnderSanitizer) {
        EXPECT_LE(slow.run.endSeconds, app_test::stopBound(0)) << slow.run.stopLine();
        return;
    }
    std::printf("[ figures  ] on an ordinary disk: %s; ended %.0f ms after SIGTERM\n", ordinary.entryTurnLine.c_str(),
                ordinary.run.endSeconds * 1000);
    // A busy machine makes a run late, never early. A pair over a bound is
    // made again, and the slow disk's earlier run is held to the ordinary
    // disk's later one.
    if (slow.entryTurn > app_test::turnBound(ordinary.entryTurn) ||
        slow.run.endSeconds > app_test::stopBound(ordinary.run.endSeconds)) {
        const EntryRun plainAgain = plainEntry("ordinary-again");
        const EntryRun again = slowEntry("slow-again");
        if (plainAgain.entryTurn > ordinary.entryTurn) {
            ordinary.entryTurn = plainAgain.entryTurn;
            ordinary.entryTurnLine = plainAgain.entryTurnLine;
        }
        ordinary.run.endSeconds = std::max(ordinary.run.endSeconds, plainAgain.run.endSeconds);
        if (again.entryTurn < slow.entryTurn) {
            slow.entryTurn = again.entryTurn;
            slow.entryTurnLine = again.entryTurnLine;
        }
        slow.run.endSeconds = std::min(slow.run.endSeconds, again.run.endSeconds);
    }
    RecordProperty("entry_longest_turn_ms", static_cast<int>(slow.entryTurn * 1000));
    RecordProperty("end_after_stop_ms", static_cast<int>(slow.run.endSeconds * 1000));
    EXPECT_LE(slow.entryTurn, app_test::turnBound(ordinary.entryTurn))
        << slow.entryTurnLine << "; ordinary: " << ordinary.entryTurnLine;
    EXPECT_LE(slow.run.endSeconds, app_test::stopBound(ordinary.run.endSeconds))
        << "the copy ended " << slow.run.endSeconds * 1000 << " ms after SIGTERM, on an ordinary disk "
        << ordinary.run.endSeconds * 1000 << " ms; " << slow.run.stopLine();
}

TEST(SlowDiskChild, DISABLED_EntersTheParentsSection) {
    const char* home = std::getenv("SLOW_DISK_HOME");
    const char* bundle = std::getenv("SLOW_DISK_BUNDLE");
    ASSERT_TRUE(home && bundle);
    // Not undone at the end: the copy exits as the program does, without
    // waiting for what the scope would save.
    auto* scope = new app_test::ShellScope("ipad", home);
    (void)scope;
    platform::Bundle::setMainBundlePath(bundle);
    Shell::endRunOnStopSignals();
    platform::RunLoop::startFrameTime();
    Shell shell;
    bool entered = false;
    ShellOptions options;
    options.frames = 60 * 60 * 60;
    options.pace = ShellOptions::Pace::FrameTime;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(3 * knot_test::kEventWait);
    options.afterFrame = [&](std::uint64_t) {
        shell.composeFrame();
        if (std::chrono::steady_clock::now() > deadline) return shell.requestEnd();
        if (entered) return;
        // The launch's files written, and the cache's tables.
        const platform::FileWriter* files = platform::FileWriter::existing();
        ZOLKParentsSectionLib* lib = ZOLKParentsSectionLib::sharedInstance();
        if (!files || !files->hasEnded(files->lastTicket()) || !lib->getAdsFinished() ||
            !ZOLKCoreDataManager::defaultManager()->hasTables())
            return;
        std::printf("entering the parents section\n");
        std::fflush(stdout);
        platform::RunLoop::resetLongestMainTurn();
        lib->showParentsSecionWithController(KnotterbeastAppDelegate::shared()->viewController());
        entered = true;
    };
    const int status = HeadlessShell().run(shell, options);
    const platform::RunLoop::TurnRecord longest = platform::RunLoop::longestMainTurn();
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(entered);
    std::printf("the entry's longest turn took %.1f ms (%s)\n", longest.seconds * 1000, longest.what.c_str());
    if (const int signal = Shell::stopSignal()) std::printf("%s\n", Shell::stopLine(signal, shell.unsaved()).c_str());
    std::fflush(stdout);
    std::exit(::testing::Test::HasFailure() ? 1 : 0);
}

}  // namespace slow_disk_test_cpp
