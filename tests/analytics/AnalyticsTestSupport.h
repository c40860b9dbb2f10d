// Shared set-up of the analytics suites: a main bundle with the application's
// name, identifier and version (read once per process by the trackers'
// default parameters), and helpers to wait on the main run loop.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/RunLoop.h"
#include "support/TestSupport.h"

namespace analytics_test {

inline constexpr const char* kAppName = "Knotterbeast";
inline constexpr const char* kAppId = "org.knotterbeast.game";
inline constexpr const char* kAppVersion = "1.4";

class BundleEnvironment : public testing::Environment {
public:
    void SetUp() override {
        std::ofstream(_dir.file("Info.plist"))
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            << "<key>CFBundleName</key><string>" << kAppName << "</string>"
            << "<key>CFBundleIdentifier</key><string>" << kAppId << "</string>"
            << "<key>CFBundleShortVersionString</key><string>" << kAppVersion << "</string>"
            << "</dict></plist>\n";
        platform::Bundle::setMainBundlePath(_dir.str());
    }

private:
    knot_test::TempDir _dir;
};

// Turns the main run loop until `done` holds, at most `seconds`.
inline bool runMainUntil(const std::function<bool()>& done, double seconds = knot_test::kEventWait) {
    return platform::RunLoop::main()->runUntil(done, seconds);
}

}  // namespace analytics_test
