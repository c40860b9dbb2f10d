// What the clip-player suites share: the generated bundle, a director whose GL
// view stands in a root view (the clips go below it), the game data with a
// chosen current animal, the virtual display stepped frame by frame with the
// main run loop turned in between, and the frame number read back from the
// composited picture of a clip view.
#pragma once

#include <gtest/gtest.h>

#include "support/game/GameTestSupport.h"

#include <cstdint>
#include <functional>
#include <vector>

#include "assets/animals/AnimalArt.h"
#include "game/AnimalsData.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/media/AudioSession.h"
#include "platform/media/SystemSound.h"
#include "platform/ui/Compositor.h"
#include "platform/ui/Device.h"
#include "platform/ui/DisplayLink.h"
#include "support/TestSupport.h"
#include "support/knot2d/SpriteTestSupport.h"

namespace knot_test {

class ClipTest : public knsprite_test::DirectorTest {
protected:
    // The clip suites read which frame a view shows from the test variant's
    // stamps; a suite that pictures what a child sees plays the shipped one.
    virtual BundleVariant bundleVariant() const { return BundleVariant::Stamped; }

    void SetUp() override {
        if (!knot_test::useGeneratedBundle(bundleVariant())) GTEST_SKIP() << "built without the content bundle";
        ASSERT_TRUE(platform::Device::setCurrentProfile(profileName()));
        platform::Sandbox::setHome(home.str());
        platform::UserDefaults::resetStandardUserDefaults();
        platform::SystemSound::reset();
        DirectorTest::SetUp();
        root = platform::make<platform::View>([&](platform::View& v) {
            return v.initWithFrame({{0, 0}, director->view()->bounds().size});
        });
        root->addSubview(director->view());
        AnimalsData::purgeSharedAnimalsdata();
        AnimalShuffleEngine random(1);
        AnimalsData::sharedAnimalsdata()->loadAnimalsData(random);
    }
    void TearDown() override {
        if (root) director->view()->removeFromSuperview();
        root = nullptr;
        AnimalsData::purgeSharedAnimalsdata();
        DirectorTest::TearDown();
        platform::SystemSound::reset();
        platform::UserDefaults::resetStandardUserDefaults();
        platform::Sandbox::setHome("");
        platform::Bundle::setMainBundlePath("");
        ASSERT_TRUE(platform::Device::setCurrentProfile("ipad"));
    }
    // A 4-inch phone: its clip views are as large as the clips.
    virtual const char* profileName() const { return "iphone-4inch"; }
    // The GL view of a landscape game on the profile's screen.
    platform::Size viewSize() const override {
        const platform::Size portrait = platform::Device::profileNamed(profileName())->screenSize;
        return {portrait.height, portrait.width};
    }

    static void selectAnimal(const std::string& name) {
        AnimalsData* data = AnimalsData::sharedAnimalsdata();
        for (std::size_t i = 0; i < data->animals().size(); ++i) {
            if (data->animals()[i]->name() != name) continue;
            data->setCurrentAnimalIndex(static_cast<int>(i));
            data->setCurrentAnimal(data->animals()[i].get());
            return;
        }
        ADD_FAILURE() << "no animal " << name;
    }

    // Turns the main run loop until nothing more is queued.
    static void settle() {
        for (int i = 0; i < 50 && platform::RunLoop::main()->runOnce(0); ++i) {
        }
    }
    // Display frames (with the run loop settled after each) until `done`
    // holds; false after `limit` frames.
    static bool stepUntil(const std::function<bool()>& done, int limit = 2000) {
        settle();
        for (int frame = 0; frame < limit; ++frame) {
            if (done()) return true;
            platform::Display::main().step();
            settle();
        }
        return done();
    }

    // Frames until `done`, also waiting out real-time timers for at most
    // `seconds`.
    bool stepFor(const std::function<bool()>& done, double seconds = knot_test::kEventWait) {
        const double until = platform::RunLoop::now() + seconds;
        while (platform::RunLoop::now() < until) {
            if (done()) return true;
            platform::Display::main().step();
            settle();
        }
        return done();
    }
    // The frame number the clip view shows, from its composited picture;
    // `scale` brings a view larger than the clip back to the clip's size.
    static int shownFrame(const platform::View* clipView, double scale = 1) {
        platform::Compositor compositor({.scale = scale});
        const platform::Picture& picture = compositor.compose(clipView);
        std::vector<std::uint32_t> argb(static_cast<std::size_t>(picture.width * picture.height));
        for (std::size_t i = 0; i < argb.size(); ++i) {
            const std::uint8_t* p = &picture.pixels[i * 4];
            argb[i] = 0xff000000u | (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
        }
        return knot_assets::readFrameStamp(reinterpret_cast<const std::uint8_t*>(argb.data()), picture.width,
                                           picture.height, picture.width * 4);
    }

    TempDir home;
    platform::Ref<platform::View> root;
};

}  // namespace knot_test
