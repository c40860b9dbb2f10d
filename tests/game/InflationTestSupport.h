// What the inflation screens' suites share: a landscape game on a device
// profile (the GL view turned a quarter turn in a root view in a window, as
// the game sets it up), touches given in scene points, the virtual display
// stepped with or without real time passing, and the analytics events kept.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ClipTestSupport.h"
#include "analytics/PAI.h"
#include "game/AVMoviePlayer.h"
#include "game/InflationLayer.h"
#include "game/InflationScene.h"
#include "game/MicrophoneMeters.h"
#include "game/MovesPopScene.h"
#include "golden/Golden.h"
#include "platform/media/AudioRecorder.h"
#include "platform/media/AudioSession.h"
#include "platform/ui/Accelerometer.h"
#include "platform/ui/Application.h"
#include "platform/ui/Compositor.h"
#include "platform/ui/Window.h"

namespace inflation_test {

using knot_test::ClipTest;
using platform::Point;

// Keeps every event the game sends instead of queueing it for the collector.
class RecordingTracker : public PAITracker {
public:
    struct Event {
        std::string category;
        std::optional<std::string> label;
        double value;
        bool valueSent;  // else the hit had no value (and `value` reads 0)
    };
    void set(const std::string&, const std::optional<std::string>&) override {}
    std::optional<std::string> get(const std::string&) override { return std::nullopt; }
    void send(const PAIParameters& hit) override {
        auto text = [&](const char* key) -> std::optional<std::string> {
            auto it = hit.find(key);
            if (it == hit.end() || it->second.isNull()) return std::nullopt;
            return it->second.stringValue();
        };
        auto ev = hit.find("&ev");
        const bool sent = ev != hit.end() && !ev->second.isNull();
        double value = 0;
        if (sent) value = ev->second.isString() ? std::stod(ev->second.string()) : ev->second.realValue();
        events.push_back({text("&ec").value_or(""), text("&el"), value, sent});
    }
    std::string name() const override { return "recording"; }

    int count(const std::string& category) const {
        return int(std::count_if(events.begin(), events.end(), [&](const Event& e) { return e.category == category; }));
    }
    const Event* last(const std::string& category) const {
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->category == category) return &*it;
        return nullptr;
    }
    std::vector<Event> events;
};

// A landscape game on a device profile: the GL view turned a quarter turn in
// a root view in a window, as the game sets it up, so that touches given in
// scene points go through the window, the view and the director.
class InflationSceneTest : public ClipTest {
protected:
    void SetUp() override {
        ClipTest::SetUp();
        if (IsSkipped()) return;
        const platform::Size landscape = viewSize();
        view->setTransform(platform::AffineTransform::makeRotation(M_PI / 2));
        view->setFrame({{0, 0}, landscape});
        view->setMultipleTouchEnabled(true);
        view->setOpaque(false);
        view->layoutIfNeeded();
        director->setProjection(kKNDirectorProjection2D);
        glClearColor(0, 0, 0, 0);
        window = platform::make<platform::Window>([&](platform::Window& w) {
            return w.initWithFrame({{0, 0}, landscape});
        });
        window->addSubview(root.get());
        window->makeKeyAndVisible();
        platform::AudioSession::resetSharedInstance();
        PAI::sharedInstance()->setDryRun(true);
        tracker = platform::make<RecordingTracker>();
        PAI::sharedInstance()->setDefaultTracker(tracker.get());
    }
    void TearDown() override {
        if (!IsSkipped()) {
            // Leaving the scene stops what the layer started.
            if (director->runningScene()) director->replaceScene(KNScene::node());
            platform::Display::main().step();
            settle();
            platform::Accelerometer::sharedAccelerometer()->setDelegate(nullptr);
            platform::AudioInput::setBlowing(false);
            AVMoviePlayer::purgeSharedPlayer();
            NoiseWidget::destoryNoiseWidget();
            Recorder::purgeSharedRecorder();
            PAI::sharedInstance()->setDefaultTracker(nullptr);
            PAI::sharedInstance()->reset();
            root->removeFromSuperview();
            window = nullptr;
            platform::Application::purgeSharedApplication();
        }
        ClipTest::TearDown();
    }

    void startScene() {
        auto* s = new InflationScene;
        ASSERT_TRUE(s->initWithFirstBalloonSlidingOnEnter(true, false));
        const bool replacing = director->runningScene() != nullptr;
        if (replacing)
            director->replaceScene(s);
        else
            director->runWithScene(s);
        s->release();
        director->startAnimation();
        // A replacing scene runs from the next frame.
        if (replacing) platform::Display::main().step();
        layer = dynamic_cast<InflationLayer*>(director->runningScene()->getChildByTag(kInflationLayerTag));
        ASSERT_NE(layer, nullptr);
    }

    // Frames of the virtual display with real time passing in between, for
    // what waits on a sound's end or a delayed perform.
    static bool stepUntilLive(const std::function<bool()>& done, int limit = 3000) {
        for (int frame = 0; frame < limit; ++frame) {
            if (done()) return true;
            platform::Display::main().step();
            platform::RunLoop::main()->runOnce(0.002);
            settle();
        }
        return done();
    }
    static void stepFor(double seconds) {
        const double end = platform::Display::main().now() + seconds;
        while (platform::Display::main().now() < end - 1e-9) {
            platform::Display::main().step();
            settle();
        }
    }

    // A scene point in the window, through the turned GL view.
    Point windowPoint(Point scene) const {
        const platform::Size size = director->winSize();
        return view->convertPointToView({scene.x, size.height - scene.y}, window.get());
    }
    void touchBegan(Point p, int id = 1) { window->beginTouch(id, windowPoint(p)); }
    void touchMoved(Point p, int id = 1) { window->moveTouch(id, windowPoint(p)); }
    void touchEnded(Point p, int id = 1) { window->endTouch(id, windowPoint(p)); }
    // A finger moving over a few display frames.
    void swipe(Point from, Point to, int steps = 4) {
        touchBegan(from);
        for (int i = 1; i <= steps; ++i) {
            platform::Display::main().step();
            touchMoved({from.x + (to.x - from.x) * i / steps, from.y + (to.y - from.y) * i / steps});
        }
        platform::Display::main().step();
        touchEnded(to);
    }

    // Until the inflation clip is in place and touches count.
    void waitUntilReady() {
        ASSERT_TRUE(stepUntilLive([&] { return layer->isTouchEnabled() && layer->inflationMoviePlayer(); }));
    }
    void waitForBlurInput() {
        ASSERT_TRUE(stepUntilLive([&] {
            return layer->moviePlayerType() == 1 && layer->isTouchEnabled() && !layer->inflationMoviePlayer();
        }));
    }
    // The flat balloon at rest with its hint, and the first blur stage with
    // its hint, each drawn 0.65 s after the hint began to show.
    void checkScreens(const std::string& profile) {
        startScene();
        waitUntilReady();
        layer->unschedule(KN_SEL(InflationLayer::showInflationHint));
        layer->showInflationHint(0);
        stepFor(0.65);
        platform::Compositor compositor;
        EXPECT_TRUE(knot_test::matchesGolden(compositor.compose(root.get()), "inflation_balloon_" + profile));

        layer->inflationMoviePlayerPlayFinished(layer->inflationMoviePlayer());
        waitForBlurInput();
        ASSERT_TRUE(stepUntilLive([&] { return layer->blurHint() != nullptr; }));
        layer->unschedule(KN_SEL(InflationLayer::showBlurHint));
        layer->showBlurHint(0);
        stepFor(0.65);
        EXPECT_TRUE(knot_test::matchesGolden(compositor.compose(root.get()), "inflation_blur_" + profile));
    }
    bool movesPopRunning() const { return dynamic_cast<MovesPopScene*>(director->runningScene()) != nullptr; }

    // Changes the animal by swipes along the short side, forwards and
    // backwards, each once its balloon is ready, and checks after each that
    // the new balloon's clip has come to rest in the middle of the screen and
    // stays there once the old clip's way out (1.8 s) is over.
    void checkTheClipStandsAfterAnimalChanges() {
        startScene();
        waitUntilReady();
        const platform::Size size = director->winSize();
        const Point centre{size.width / 2, size.height / 2};
        const double along = size.width / 4;  // well past the 41 points of a change
        AnimalsData* data = AnimalsData::sharedAnimalsdata();
        const std::size_t count = data->animals().size();
        std::size_t expected = static_cast<std::size_t>(data->currentAnimalIndex());
        for (bool next : {true, true, true, false, false, false, true}) {
            SCOPED_TRACE(std::string(next ? "next" : "previous") + " to " + std::to_string(expected));
            swipe(centre, {centre.x + (next ? along : -along), centre.y});
            stepFor(0.05);
            expected = (expected + (next ? 1 : count - 1)) % count;
            ASSERT_EQ(data->currentAnimalIndex(), static_cast<int>(expected));
            ASSERT_FALSE(layer->isTouchEnabled()) << "the change has begun";
            waitUntilReady();
            EXPECT_EQ(layer->nextAnimal(), nullptr) << "the clip took the picture's place";
            platform::View* clip = layer->inflationMoviePlayer()->avPlayerView();
            EXPECT_EQ(clip->center(), InflationLayer::clipRest()) << "at once";
            stepFor(2.0);
            EXPECT_EQ(clip->center(), InflationLayer::clipRest()) << "after the old clip's way out";
        }
    }

    platform::Ref<platform::Window> window;
    platform::Ref<RecordingTracker> tracker;
    InflationLayer* layer = nullptr;
};

class TabletInflationTest : public InflationSceneTest {
protected:
    const char* profileName() const override { return "ipad"; }
};

class PhoneInflationTest : public InflationSceneTest {
protected:
    const char* profileName() const override { return "iphone"; }
};

}  // namespace inflation_test
