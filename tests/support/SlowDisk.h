// A slow, stuck or full disk under one folder, for a process the test starts
// (the game itself, or a copy of the test program, ChildProcess.h): the
// environment that loads the interposer of tests/support/slowdisk into it
// (LD_PRELOAD), and the calls it saw. The flushes (fsync, fdatasync: the
// platform's file writer's and SQLite's) and renames of files under the
// folder really are made slow, held or refused, whichever thread makes them.
//
//   knot_test::SlowDisk disk(home.str(), {.syncSeconds = 2, .renameSeconds = 0.5});
//   auto child = knot_test::ChildProcess::start("Suite.DISABLED_Case", disk.environment());
//   ...
//   for (const knot_test::DiskCall& call : disk.calls()) EXPECT_FALSE(call.mainThread) << call.path;
//
// A program that links this header is built with knot_build_paths(<target>
// slowDiskModule $<TARGET_FILE:knot_slow_disk>).
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/BuildPaths.h"
#include "support/TestSupport.h"

namespace knot_test {

// One flush or rename under the folder (or a write a full disk refused), as
// it began or ended.
struct DiskCall {
    bool mainThread = false;  // made by the process's first thread
    bool ended = false;       // else begun
    std::string call;         // "fsync", "fdatasync", "rename" or "write"
    std::string path;         // the file flushed, or a rename's new name
};

class SlowDisk {
public:
    struct Settings {
        double syncSeconds = 0;    // every flush takes this much longer
        double renameSeconds = 0;  // every rename takes this much longer
        bool hold = false;         // every flush waits for ever
        bool full = false;         // every flush fails with ENOSPC
    };

    SlowDisk(std::string folder, Settings settings) : _folder(std::move(folder)), _settings(settings) {}

    // "NAME=value" entries for the process's environment.
    std::vector<std::string> environment() const {
        std::ostringstream sync, rename;
        sync << _settings.syncSeconds;
        rename << _settings.renameSeconds;
        return {std::string("LD_PRELOAD=") + slowDiskModule(),
                "KNOT_SLOW_DISK_UNDER=" + _folder,
                "KNOT_SLOW_DISK_SYNC=" + sync.str(),
                "KNOT_SLOW_DISK_RENAME=" + rename.str(),
                std::string("KNOT_SLOW_DISK_HOLD=") + (_settings.hold ? "1" : "0"),
                std::string("KNOT_SLOW_DISK_FULL=") + (_settings.full ? "1" : "0"),
                "KNOT_SLOW_DISK_LOG=" + logPath()};
    }

    // The calls seen so far, in the order they began or ended.
    std::vector<DiskCall> calls() const {
        std::vector<DiskCall> out;
        std::ifstream in(logPath());
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::string thread, phase;
            DiskCall call;
            if (!(words >> thread >> phase >> call.call)) continue;
            std::getline(words >> std::ws, call.path);
            call.mainThread = thread == "main";
            call.ended = phase == "end";
            out.push_back(std::move(call));
        }
        return out;
    }

    std::string logPath() const { return _log.file("calls.txt"); }
    const std::string& folder() const { return _folder; }

private:
    std::string _folder;
    Settings _settings;
    TempDir _log;
};

}  // namespace knot_test
