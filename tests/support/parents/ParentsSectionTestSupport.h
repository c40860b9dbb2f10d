// The set-up every parents suite shares (the section's own suites, its
// screens on the platform's views and in the program's window): a fresh
// sandbox home and user defaults, analytics sending to a loopback port where
// nothing listens, and the section's shared objects started afresh, as a new
// run of the program would start them. After the case its queued work and
// last completions finish, and all of it is undone.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "LoopbackServer.h"
#include "analytics/PAI.h"
#include "parents/ZOLKAPI.h"
#include "parents/ZOLKCoreDataManager.h"
#include "parents/ZOLKEntities.h"
#include "parents/ZOLKParentsSectionLib.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/UserDefaults.h"
#include "support/TestSupport.h"

namespace parents_section_test {

inline bool runMainUntil(const std::function<bool()>& done, double seconds = knot_test::kEventWait) {
    return platform::RunLoop::main()->runUntil(done, seconds);
}

// A seam for the decoding helpers (platform::OutsidePicture::setChildHook,
// platform::OutsideMovie::setChildHook): the helper stands still before its
// work, as one stopped from outside does, and its question ends as one that
// could not run, which says nothing of the bytes.
inline void helperStandsStill() {
    for (;;) pause();
}

// The lines of `log` that hold `fragment`.
inline int linesWith(const platform::LogCapture& log, const std::string& fragment) {
    int n = 0;
    for (const std::string& line : log.lines()) n += line.find(fragment) != std::string::npos;
    return n;
}

// "127.0.0.1:<port>", a port of this machine where nothing listens.
inline std::string refusedHost() {
    static const std::string& host = *new std::string([] {
        knot_test::LoopbackServer probe;
        probe.start();
        std::string h = "127.0.0.1:" + std::to_string(probe.port());
        probe.stop();
        return h;
    }());
    return host;
}

class ParentsSectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Sandbox::setHome(home.str());
        platform::UserDefaults::resetStandardUserDefaults();
        const std::string collect = "http://" + refusedHost() + "/collect";
        PAI::setCollectEndpoints(collect, collect);
        PAI::sharedInstance()->reset();
        newRun();
    }
    void TearDown() override {
        ZOLKBoardRecord::operationQueue()->waitUntilAllOperationsAreFinished(10);
        runMainUntil([] { return false; }, 0.05);  // the last completions
        newRun();
        PAI::sharedInstance()->reset();
        platform::UserDefaults::resetStandardUserDefaults();
        platform::Bundle::setMainBundlePath("");
        platform::Sandbox::setHome("");
    }

    static bool runMainUntil(const std::function<bool()>& done, double seconds = knot_test::kEventWait) {
        return parents_section_test::runMainUntil(done, seconds);
    }
    // Forgets the section's shared objects, as a new run of the program would.
    static void newRun() {
        ZOLKParentsSectionLib::purgeSharedInstance();
        ZOLKAPI::purgeSharedInstance();
        ZOLKCoreDataManager::purgeDefaultManager();
        ZOLKBoardRecord::forgetFailedDownloads();
    }

    knot_test::TempDir home;
};

}  // namespace parents_section_test
