// The background texture loader and the loading layer on Mesa's headless
// OpenGL ES: every animal's inflation and blur sheets load through the
// texture cache's background queue into the texture and sprite-frame caches,
// the animal arithmetic wraps round the whole list, a newer request
// supersedes an older one, and a missing sheet still ends the request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game/AnimalsData.h"
#include "game/extras/TextureLoader.h"
#include "knot2d/KNSpriteFrameCache.h"
#include "knot2d/KNTextureCache.h"
#include "knot2d/support/KNFileUtils.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Data.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Device.h"
#include "support/game/GameTestSupport.h"
#include "support/knot2d/SpriteTestSupport.h"
#include "support/knot2d/TextureTestSupport.h"

namespace texture_loader_test_cpp {

namespace {

// Builds a bundle of tiny sheets for all eleven animals on a phone profile. The loader, the animal
// data and the file lookup are shared by the whole process, so they are reset both before and
// after each test.
class TextureLoaderTest : public knsprite_test::DirectorTest {
protected:
    void SetUp() override {
        DirectorTest::SetUp();
        platform::Sandbox::setHome(home.str());
        platform::UserDefaults::resetStandardUserDefaults();
        // The shared objects are dropped after the home directory is switched, so that the next
        // access builds them anew from this test's empty home and not from what an earlier test
        // left.
        AnimalsData::purgeSharedAnimalsdata();
        TextureLoader::purgeTextureLoader();
        ASSERT_TRUE(platform::Device::setCurrentProfile("iphone-4inch"));
        data = AnimalsData::sharedAnimalsdata();
        data->loadAnimalsData();
        // Several tests use the indices 0 and 10 as the two ends of the list, so they depend on
        // there being exactly eleven animals.
        ASSERT_EQ(data->animals().size(), 11u);
        for (const auto& animal : data->animals()) {
            writeSheet(animal->name() + "_inflate");
            writeSheet(animal->name() + "_blur1");
            writeSheet(animal->name() + "_blur2");
        }
        platform::Bundle::setMainBundlePath(bundle.str());
        // This test's bundle, and names found in an earlier one looked up again.
        KNFileUtils::sharedFileUtils()->setBundle(platform::Bundle::mainBundle());
        KNFileUtils::sharedFileUtils()->purgeCachedEntries();
    }
    void TearDown() override {
        TextureLoader::purgeTextureLoader();
        AnimalsData::purgeSharedAnimalsdata();
        platform::UserDefaults::resetStandardUserDefaults();
        platform::Sandbox::setHome("");
        platform::Bundle::setMainBundlePath("");
        // The file utilities are pointed away from the temporary bundle too, since its directory
        // goes when the fixture is destroyed.
        KNFileUtils::sharedFileUtils()->setBundle(platform::Bundle::mainBundle());
        KNFileUtils::sharedFileUtils()->purgeCachedEntries();
        // SetUp or the test itself may have changed the profile; the other tests expect to start
        // on the iPad.
        ASSERT_TRUE(platform::Device::setCurrentProfile("ipad"));
        DirectorTest::TearDown();
    }

    // A 1 x 1 PVR sheet and its list of one frame, "<file>_0.png".
    void writeSheet(const std::string& file) {
        ASSERT_TRUE(platform::writeFile(bundle.file(file + ".pvr"), texture_test::tinyPVR()));
        const std::string plist =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict><key>frames</key><dict>"
            "<key>" +
            file +
            "_0.png</key><dict>"
            "<key>x</key><integer>0</integer><key>y</key><integer>0</integer>"
            "<key>width</key><integer>1</integer><key>height</key><integer>1</integer>"
            "<key>offsetX</key><integer>0</integer><key>offsetY</key><integer>0</integer>"
            "<key>originalWidth</key><integer>1</integer><key>originalHeight</key><integer>1</integer>"
            "</dict></dict></dict>\n</plist>\n";
        ASSERT_TRUE(
            platform::writeFile(bundle.file(file + ".plist"), std::vector<std::uint8_t>(plist.begin(), plist.end())));
    }

    // Frames run while waiting, as the loading screen's would.
    bool waitFor(const std::function<bool()>& condition) {
        // A test may wait several times, so the scene is started only by the first wait.
        if (!director->runningScene()) start();
        // The display is stepped each time the condition is checked, so frames and the queue's
        // completions take turns on the main thread. A wait that takes longer than 20 s returns
        // false, which the callers turn into a failure.
        return platform::RunLoop::main()->runUntil(
            [&] {
                platform::Display::main().step();
                return condition();
            },
            20.0);
    }

    // Looks in the frame cache and not at the loader's flags, because a flag also goes up for a
    // sheet that could not be loaded.
    static bool sheetIsIn(const std::string& file) {
        return KNSpriteFrameCache::sharedSpriteFrameCache()->spriteFrameByName(file + "_0.png") != nullptr;
    }
    std::string name(int index) const { return data->animals()[static_cast<std::size_t>(index)]->name(); }

    knot_test::TempDir home;
    knot_test::TempDir bundle;
    AnimalsData* data = nullptr;
};

// Needs neither the fixture nor a GL context, since the functions are static and work only on
// their arguments. With 11 animals, 10 is followed by 0 and 0 is preceded by 10; in a list of one,
// the animal is its own neighbour on both sides.
TEST(TextureLoaderIndexTest, NextAndPreviousWrapRoundTheWholeList) {
    struct Case {
        int index;
        std::size_t count;
        int next;
        int previous;
    };
    for (const Case& c :
         std::vector<Case>{{0, 11, 1, 10}, {9, 11, 10, 8}, {10, 11, 0, 9}, {5, 11, 6, 4}, {0, 1, 0, 0}}) {
        EXPECT_EQ(TextureLoader::nextAnimalIndex(c.index, c.count), c.next) << c.index << " of " << c.count;
        EXPECT_EQ(TextureLoader::previousAnimalIndex(c.index, c.count), c.previous) << c.index << " of " << c.count;
    }
    EXPECT_EQ(TextureLoader::inflationSheet("cat", "pvr"), "cat_inflate.pvr");
    EXPECT_EQ(TextureLoader::blurSheet("cat", 2, "plist"), "cat_blur2.plist");
}

TEST_F(TextureLoaderTest, EveryAnimalsSheetsLoadWhileTheLoadingLayerWaits) {
    TextureLoader* loader = TextureLoader::newTextureLoader();
    // Despite its name the call hands back the same loader until it is purged.
    EXPECT_EQ(TextureLoader::newTextureLoader(), loader);
    for (int i = 0; i < 11; ++i) {
        data->setCurrentAnimalIndex(i);
        LoadingThread* layer = LoadingThread::layerWithAnimalIndex(i);
        scene->addChild(layer);
        layer->startLoading();
        // Loading goes through the background queue, so the layer cannot be finished before the
        // run loop has had a turn.
        EXPECT_FALSE(layer->finished());
        // Mode 0 asks for the current animal itself, the one the layer has just been told to load.
        loader->fStartInflationSheetsThread(0);
        loader->fStartBlurSheetsThread();
        ASSERT_TRUE(waitFor([&] {
            return layer->finished() && loader->mInflateTextureReady() && loader->mBlurTextureReady();
        })) << name(i);
        EXPECT_TRUE(sheetIsIn(name(i) + "_inflate"));
        EXPECT_TRUE(sheetIsIn(name(i) + "_blur1"));
        EXPECT_TRUE(sheetIsIn(name(i) + "_blur2"));
        // The texture cache is keyed by the bare file name with its extension, not by the full
        // path.
        EXPECT_NE(KNTextureCache::sharedTextureCache()->textureForKey(name(i) + "_inflate.pvr"), nullptr);
        scene->removeChild(layer, true);
    }
}

TEST_F(TextureLoaderTest, NextAndPreviousModesReachTheEndsOfTheList) {
    TextureLoader* loader = TextureLoader::newTextureLoader();
    struct Case {
        int current;
        int mode;
        int loaded;
    };
    // Mode 1 loads the next animal, mode 2 the previous one and mode 0 the current one. The first
    // two cases cross the ends of the list: from 0 back to 10, and from 10 on to 0.
    for (const Case& c : std::vector<Case>{{0, 2, 10}, {10, 1, 0}, {9, 1, 10}, {4, 0, 4}}) {
        data->setCurrentAnimalIndex(c.current);
        loader->fStartInflationSheetsThread(c.mode);
        // The starting animal is the one that was current at the time of the request, not the
        // neighbour whose sheet is being loaded.
        EXPECT_EQ(loader->mStartingAnimal(), c.current);
        ASSERT_TRUE(waitFor([&] { return loader->mInflateTextureReady(); }));
        EXPECT_TRUE(sheetIsIn(name(c.loaded) + "_inflate")) << c.current << " mode " << c.mode;
    }
    // Only 0, 1 and 2 are modes; anything else raises an assertion, whose message is compared
    // here.
    EXPECT_EQ(knot_test::assertionReason([&] { loader->fStartInflationSheetsThread(3); }),
              "TextureLoader: unknown inflation mode");
}

TEST_F(TextureLoaderTest, ANewerRequestSupersedesAnOlderOne) {
    TextureLoader* loader = TextureLoader::newTextureLoader();
    data->setCurrentAnimalIndex(3);
    loader->fStartInflationSheetsThread(1);
    // With animal 3 current, the first request is for sheet 4 and this one for sheet 2. Both
    // sheets still reach the cache, but only the later request may raise the ready flag.
    loader->fStartInflationSheetsThread(2);
    // The first sheet arrives first and raises nothing; the flag waits for
    // the second.
    ASSERT_TRUE(waitFor([&] { return sheetIsIn(name(4) + "_inflate"); }));
    // Both sheets may have arrived within the same wait, so the flag is not simply expected to be
    // down: it has to agree with whether sheet 2 is in.
    EXPECT_EQ(loader->mInflateTextureReady(), sheetIsIn(name(2) + "_inflate"));
    ASSERT_TRUE(waitFor([&] { return loader->mInflateTextureReady(); }));
    EXPECT_TRUE(sheetIsIn(name(2) + "_inflate"));

    // Restarting after a finished request starts a new one.
    data->setCurrentAnimalIndex(6);
    loader->fStartBlurSheetsThread();
    ASSERT_TRUE(waitFor([&] { return loader->mBlurTextureReady(); }));
    // Sheets already in the cache answer at once.
    loader->fStartBlurSheetsThread();
    // Checked with no wait in between, so the flag has to be up by the time the call returns.
    EXPECT_TRUE(loader->mBlurTextureReady());
    data->setCurrentAnimalIndex(7);
    loader->fStartBlurSheetsThread();
    // A request for sheets that are not cached takes the flag down again, so a caller cannot
    // mistake the last animal's readiness for this one's.
    EXPECT_FALSE(loader->mBlurTextureReady());
    ASSERT_TRUE(waitFor([&] { return loader->mBlurTextureReady(); }));
    EXPECT_TRUE(sheetIsIn(name(7) + "_blur2"));
}

TEST_F(TextureLoaderTest, AMissingSheetIsLoggedAndStillEndsTheRequest) {
    // Only the textures go and their frame lists stay, so the loader must not add frames from a
    // list whose texture failed. The files are removed before the first request, while nothing of
    // this animal is cached.
    std::filesystem::remove(bundle.file(name(2) + "_blur2.pvr"));
    std::filesystem::remove(bundle.file(name(2) + "_inflate.pvr"));
    platform::LogCapture log;
    data->setCurrentAnimalIndex(2);
    TextureLoader* loader = TextureLoader::newTextureLoader();
    loader->fStartBlurSheetsThread();
    ASSERT_TRUE(waitFor([&] { return loader->mBlurTextureReady(); }));
    // One missing sheet does not hold back the other one of the same request.
    EXPECT_TRUE(sheetIsIn(name(2) + "_blur1"));
    EXPECT_FALSE(sheetIsIn(name(2) + "_blur2"));
    EXPECT_TRUE(log.contains("TextureLoader: could not load " + name(2) + "_blur2.pvr"));

    LoadingThread* layer = LoadingThread::layerWithAnimalIndex(2);
    scene->addChild(layer);
    layer->startLoading();
    // The layer has to finish without its sheet, otherwise the loading screen would wait for ever.
    ASSERT_TRUE(waitFor([&] { return layer->finished(); }));
    EXPECT_FALSE(sheetIsIn(name(2) + "_inflate"));
}

TEST_F(TextureLoaderTest, TheTabletsBlurRequestWarmsThePreviousInflationSheet) {
    // SetUp has chosen the phone, so the switch to the iPad comes before the loader is asked for
    // anything.
    ASSERT_TRUE(platform::Device::setCurrentProfile("ipad"));
    TextureLoader* loader = TextureLoader::newTextureLoader();
    data->setCurrentAnimalIndex(0);
    loader->fStartBlurSheetsThread();
    // The ready flag speaks for the blur sheets only, so the extra sheet is waited for by its
    // frame. The animal before index 0 is index 10, round the end of the list.
    ASSERT_TRUE(waitFor([&] { return loader->mBlurTextureReady() && sheetIsIn(name(10) + "_inflate"); }));
    // The extra sheet is fetched ahead of need and was not asked for as an inflation request, so
    // that request's flag stays down.
    EXPECT_FALSE(loader->mInflateTextureReady());
}

}  // namespace

// The generated bundle holds every animal's sheets: the loader finds and
// uploads each one (a texture the GL view can take, not a PVRTC one) and its
// frames, without a single failure logged.
class TextureLoaderBundleTest : public knsprite_test::DirectorTest {
protected:
    void SetUp() override {
        // The generated bundle has to be selected first, as mainBundle() is read further down. The
        // skip returns from SetUp at once, and the test body is then not run.
        if (!knot_test::useGeneratedBundle()) GTEST_SKIP() << "built without the content bundle";
        DirectorTest::SetUp();
        platform::Sandbox::setHome(home.str());
        platform::UserDefaults::resetStandardUserDefaults();
        AnimalsData::purgeSharedAnimalsdata();
        TextureLoader::purgeTextureLoader();
        KNFileUtils::sharedFileUtils()->setBundle(platform::Bundle::mainBundle());
        KNFileUtils::sharedFileUtils()->purgeCachedEntries();
    }
    void TearDown() override {
        TextureLoader::purgeTextureLoader();
        AnimalsData::purgeSharedAnimalsdata();
        platform::UserDefaults::resetStandardUserDefaults();
        platform::Sandbox::setHome("");
        platform::Bundle::setMainBundlePath("");
        KNFileUtils::sharedFileUtils()->setBundle(platform::Bundle::mainBundle());
        KNFileUtils::sharedFileUtils()->purgeCachedEntries();
        DirectorTest::TearDown();
    }
    knot_test::TempDir home;
};

TEST_F(TextureLoaderBundleTest, EveryAnimalsSheetsOfTheBundleLoad) {
    AnimalsData* data = AnimalsData::sharedAnimalsdata();
    data->loadAnimalsData();
    ASSERT_EQ(data->animals().size(), 11u);
    // Opened before the first request, so that the check at the end covers the messages of all the
    // animals.
    platform::LogCapture log;
    TextureLoader* loader = TextureLoader::newTextureLoader();
    // The scene is started once for the whole loop, because the wait below steps the display
    // itself and does not start one.
    start();
    for (std::size_t i = 0; i < data->animals().size(); ++i) {
        const std::string name = data->animals()[i]->name();
        SCOPED_TRACE(name);
        data->setCurrentAnimalIndex(static_cast<int>(i));
        loader->fStartInflationSheetsThread(0);
        loader->fStartBlurSheetsThread();
        ASSERT_TRUE(platform::RunLoop::main()->runUntil(
            [&] {
                platform::Display::main().step();
                return loader->mInflateTextureReady() && loader->mBlurTextureReady();
            },
            20.0));
        for (const std::string& sheet : {name + "_inflate", name + "_blur1", name + "_blur2"}) {
            KNTexture2D* texture = KNTextureCache::sharedTextureCache()->textureForKey(sheet + ".pvr");
            ASSERT_NE(texture, nullptr) << sheet;
            KNSpriteFrame* first = KNSpriteFrameCache::sharedSpriteFrameCache()->spriteFrameByName(sheet + "_0.png");
            ASSERT_NE(first, nullptr) << sheet;
            // The frame must point at the very texture object in the cache, not at a second copy
            // of the same sheet.
            EXPECT_EQ(first->texture(), texture) << sheet;
            EXPECT_GT(first->rectInPixels().size.width, 100) << sheet;
        }
    }
    EXPECT_FALSE(log.contains("could not load"));
}

}  // namespace texture_loader_test_cpp
