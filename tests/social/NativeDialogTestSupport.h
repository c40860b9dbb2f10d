// Suites of the native dialogs: the graph server for the app events the
// dialogs log, an application registered for its reply scheme "kt4242", and
// a device with the network's applications the test installs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "BridgeTestSupport.h"
#include "SocialGraphTestSupport.h"
#include "social/deviceapi/KTAppBridge.h"

namespace social_test {

class NativeDialogTest : public SocialGraphTest {
protected:
    void SetUp() override {
        SocialGraphTest::SetUp();
        platform::Value info(graph.settings());
        info.set("KithAppID", kAppID);
        info.set("KithDisplayName", "Beast");
        info.set("CFBundleIdentifier", "org.example.beast");
        info.set("CFBundleURLTypes", platform::Value::Array{platform::Value::Dictionary{
                                         {"CFBundleURLSchemes", platform::Value::Array{"kt4242"}}}});
        writeInfo(info);
        KTAppBridge::reset();
    }
    void TearDown() override {
        KTAppBridge::reset();
        apps.reset();
        SocialGraphTest::TearDown();
    }

    void install(std::vector<std::string> schemes) {
        apps.reset();
        apps.emplace(std::move(schemes));
    }
    std::size_t openedCount() const { return apps ? apps->opened().size() : 0; }
    // The dialog call the network's application was opened with after
    // `before` URLs, once it came (the bridge opens it on a later turn).
    std::optional<ReceivedDialogCall> callOpenedAfter(std::size_t before) {
        if (!platform::RunLoop::main()->runUntil([&] { return openedCount() > before; }, knot_test::kEventWait))
            return std::nullopt;
        return ReceivedDialogCall::read(apps->opened().back());
    }

    // The implicit events of the next post of activities, after a flush.
    platform::Value::Array flushedEvents() {
        const std::size_t before = activityPosts().size();
        KTAppEvents::flush();
        if (!waitForActivityPosts(before + 1)) return {};
        return eventsOf(activityPosts()[before]);
    }

    std::optional<InstalledApplications> apps;
};

}  // namespace social_test
