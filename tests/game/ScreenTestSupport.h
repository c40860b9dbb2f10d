// What the suites of whole game screens share: the screen set up the way the
// launch sets it up (device suffixes of the file lookup, retina where the
// screen has it, the landscape GL view turned a quarter turn in a key
// window, the clips under it), the album setting on, and the events caught
// by a tracker that stands in as the analytics client's default tracker.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "ClipTestSupport.h"
#include "analytics/PAI.h"
#include "game/KnotterbeastAppDelegate.h"
#include "knot2d/support/KNFileUtils.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Compositor.h"
#include "platform/ui/Window.h"

namespace knot_test {

struct Event {
    std::string category;
    std::string label;
    double value;
};

// Takes the place of the analytics client's default tracker.
class RecordingTracker : public PAITracker {
public:
    void set(const std::string&, const std::optional<std::string>&) override {}
    std::optional<std::string> get(const std::string&) override { return std::nullopt; }
    void send(const PAIParameters& hit) override {
        auto text = [&](const char* key) {
            auto it = hit.find(key);
            return it == hit.end() ? std::string("<none>") : it->second.stringValue("<null>");
        };
        const std::string value = text("&ev");
        events.push_back({text("&ec"), text("&el"), value == "<none>" ? NAN : std::stod(value)});
    }
    std::string name() const override { return "recording"; }

    std::vector<Event> named(const std::string& category) const {
        std::vector<Event> out;
        for (const Event& e : events)
            if (e.category == category) out.push_back(e);
        return out;
    }
    std::vector<Event> events;
};

class ScreenTest : public ClipTest {
protected:
    void SetUp() override {
        ClipTest::SetUp();
        if (IsSkipped()) return;
        // As the launch sets the engine up: device suffixes, retina where the
        // screen has it, and the landscape GL view turned a quarter turn, so
        // that the scene is portrait.
        KNFileUtils* files = KNFileUtils::sharedFileUtils();
        files->init();
        KnotterbeastAppDelegate::useDeviceSuffixes(files);
        files->purgeCachedEntries();
        const platform::Size landscape = viewSize();
        view->setTransform(platform::AffineTransform::makeRotation(M_PI / 2));
        view->setFrame({{0, 0}, landscape});
        (void)director->enableRetinaDisplay(true);
        view->layoutIfNeeded();
        view->setOpaque(false);
        glClearColor(0, 0, 0, 0);
        window = platform::make<platform::Window>([&](platform::Window& w) {
            return w.initWithFrame({{0, 0}, landscape});
        });
        window->addSubview(root);
        window->makeKeyAndVisible();

        // The launch registers the album setting as the string "YES".
        platform::UserDefaults::standardUserDefaults()->registerDefaults(
            platform::Value::Dictionary{{"savePicturesToAlbum", "YES"}});

        tracker = platform::make<RecordingTracker>();
        PAI::sharedInstance()->setDefaultTracker(tracker.get());
    }
    void TearDown() override {
        // The scene leaves the way the game leaves it, while the tracker
        // still listens.
        if (director && director->runningScene()) {
            director->replaceScene(KNScene::node());
            platform::Display::main().step();
            settle();
        }
        if (window) root->removeFromSuperview();
        window = nullptr;
        if (tracker) {
            PAI::sharedInstance()->setDefaultTracker(nullptr);
            PAI::sharedInstance()->reset();
        }
        KNFileUtils::sharedFileUtils()->init();
        ClipTest::TearDown();
    }
    const char* profileName() const override { return "ipad"; }

    // A touch at a point of the scene (GL coordinates) through the window.
    void tap(platform::Point glPoint) {
        const platform::Point inView = director->convertToUI(glPoint);
        const platform::Point inWindow = view->convertPointToView(inView, window.get());
        window->beginTouch(++touchId, inWindow);
        window->endTouch(touchId, inWindow);
        settle();
    }
    // Frames of 1/20 s until `done` (at most 60 s of them), for long
    // sequences where no test looks at single frames.
    static bool stepCoarselyUntil(const std::function<bool()>& done) {
        settle();
        for (int frame = 0; frame < 1200 && !done(); ++frame) {
            platform::Display::main().stepTo(platform::Display::main().now() + 0.05);
            settle();
        }
        return done();
    }
    void stepSeconds(double seconds) {
        for (int i = 0; i < static_cast<int>(seconds * 60); ++i) {
            platform::Display::main().step();
            settle();
        }
    }
    // The whole screen: the clips under the GL view and the views above.
    const platform::Picture& screen() {
        static platform::Compositor compositor({.scale = 1});
        return compositor.compose(window.get());
    }

    platform::Ref<platform::Window> window;
    platform::Ref<RecordingTracker> tracker;
    std::int64_t touchId = 0;
};

}  // namespace knot_test
