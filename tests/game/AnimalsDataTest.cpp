/*
 * Checks the shared AnimalsData object: which animal is selected, what it says of the device, the
 * record of pictures it keeps in a file, and the first balloon frames it loads ahead. The state
 * under test lives in that one object, the sandbox and the sprite and texture caches. The record
 * is written apart from the call that causes it, so tests wait for the writes before they look at
 * the file. A relaunch makes the next access read the record from disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ClipTestSupport.h"
#include "game/AnimalsData.h"
#include "knot2d/KNSprite.h"
#include "knot2d/KNSpriteFrameCache.h"
#include "knot2d/KNTextureCache.h"
#include "platform/foundation/PropertyList.h"
#include "support/game/GameTestSupport.h"

namespace animals_data_test_cpp {

namespace {

namespace fs = std::filesystem;
using knot_test::GameTest;

class AnimalsDataTest : public GameTest {};

TEST_F(AnimalsDataTest, SelectionWrapsRoundInBothDirections) {
    AnimalsData* data = AnimalsData::sharedAnimalsdata();
    EXPECT_EQ(data, AnimalsData::sharedAnimalsdata());
    EXPECT_TRUE(data->firstRun());
    EXPECT_FALSE(data->allLoaded());
    EXPECT_EQ(data->iOSVersion(), "7.0");
    AnimalShuffleEngine random(5);
    data->loadAnimalsData(random);
    ASSERT_EQ(data->animals().size(), 11u);
    EXPECT_EQ(data->currentAnimal()->name(), "sheep");  // the first launch
    const std::string start = data->currentAnimal()->name();

    const std::string next = data->nextAnimalName();
    // Last here means the one before the current animal; from index 0 that wraps to the end of the
    // table.
    const std::string last = data->lastAnimalName();
    EXPECT_EQ(data->currentAnimalIndex(), 0) << "the name queries change nothing";
    EXPECT_EQ(last, data->animals().back()->name());

    // Going back from 0 lands on 10, the end of 11 animals. The previous index is the one just
    // left, so it reads 0 here and 10 after the step forward again.
    data->selectLastAnimal();
    EXPECT_EQ(data->currentAnimalIndex(), 10);
    EXPECT_EQ(data->previousAnimalIndex(), 0);
    EXPECT_EQ(data->currentAnimal()->name(), last);
    data->selectNextAnimal();
    EXPECT_EQ(data->currentAnimalIndex(), 0);
    EXPECT_EQ(data->previousAnimalIndex(), 10);
    data->selectNextAnimal();
    EXPECT_EQ(data->currentAnimal()->name(), next);
    // The selection stands at 1, and ten more steps reach 11, which wraps to 0 and the starting
    // animal.
    for (int i = 0; i < 10; ++i) data->selectNextAnimal();
    EXPECT_EQ(data->currentAnimal()->name(), start);

    data->setCurrentAnimalIndex(4);
    EXPECT_EQ(data->currentAnimal()->name(), start) << "setting the index leaves the animal";
}

TEST_F(AnimalsDataTest, OlderModelsPlayTheSmallClips) {
    const std::pair<const char*, bool> cases[] = {{"ipad", true},          {"ipad-retina", false},  {"iphone", true},
                                                  {"iphone-retina", true}, {"iphone-4inch", false}, {"ipod", false}};
    for (const auto& [profile, expected] : cases) {
        // The profile changes with no relaunch in between, so both answers have to follow the
        // profile current at the time of the call.
        ASSERT_TRUE(platform::Device::setCurrentProfile(profile));
        EXPECT_EQ(AnimalsData::sharedAnimalsdata()->shouldPlay2xMovie(), expected) << profile;
        EXPECT_EQ(AnimalsData::sharedAnimalsdata()->retinaDisplaySupported(),
                  platform::Device::currentProfile().scale == 2.0)
            << profile;
    }
}

TEST_F(AnimalsDataTest, WithoutAPicturesListTheRecordIsEmpty) {
    // Without a list to seed from, reading the record gives an empty one and must not create the
    // file.
    EXPECT_EQ(AnimalsData::sharedAnimalsdata()->pictures().count(), 0u);
    EXPECT_FALSE(fs::exists(AnimalsData::picturesRecordPath()));
}

TEST_F(AnimalsDataTest, PicturesRecordIsSeededKeptAndWrittenBack) {
    if (!knot_test::useGeneratedBundle()) GTEST_SKIP() << "built without the content bundle";
    AnimalsData* data = AnimalsData::sharedAnimalsdata();
    // This first read seeds the record from the bundle and sets off the write to the sandbox.
    const platform::Value seeded = data->pictures();
    ASSERT_TRUE(seeded["lionPictureData"]["lion"].isArray());
    waitForWrites();
    ASSERT_TRUE(fs::exists(AnimalsData::picturesRecordPath()));

    platform::Value lion = seeded["lionPictureData"];
    lion.set("previousIndex", 1);
    // The whole lion entry is handed back under its key, with only previousIndex changed.
    EXPECT_TRUE(data->storePictureData("lionPictureData", lion));

    // There is no wait before this, so the stored change has to be found after the relaunch
    // without one.
    relaunch();
    EXPECT_EQ(AnimalsData::sharedAnimalsdata()->pictures()["lionPictureData"]["previousIndex"].integerValue(), 1)
        << "the next launch reads the record from the sandbox";
}

TEST_F(AnimalsDataTest, DamagedRecordIsKeptAsideAndAFreshOneStarts) {
    const bool bundled = knot_test::useGeneratedBundle();
    const std::string path = AnimalsData::picturesRecordPath();
    // The first text cannot be parsed at all; the second is a property list, but its root is an
    // array where the record needs a dictionary.
    for (const std::string& damaged : {std::string("not a property list"), std::string("<plist><array/></plist>")}) {
        SCOPED_TRACE(damaged);
        { std::ofstream(path) << damaged; }
        // The stream above closed with its own scope, so the damaged text is on disk when the
        // record is next loaded.
        relaunch();
        // The capture starts before the first access to the pictures, because loading the record
        // is what logs the message.
        platform::LogCapture log;
        const platform::Value& pictures = AnimalsData::sharedAnimalsdata()->pictures();
        EXPECT_TRUE(pictures.isDictionary());
        if (bundled) {
            EXPECT_TRUE(pictures["crabPictureData"].isDictionary());
        }
        waitForWrites();
        std::ifstream aside(path + ".corrupt");
        ASSERT_TRUE(aside.good());
        // In the second round the file from the first is already there, so this also shows that
        // newer damage replaces older.
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), damaged);
        EXPECT_TRUE(log.contains(".corrupt"));
    }
}

// The first inflation frames, loaded up front from the bundle's sheet.
class FirstFramesTest : public knot_test::ClipTest {
protected:
    // The picture of one sprite drawn alone at the middle of the screen.
    std::vector<std::uint8_t> drawnAlone(KNSprite* sprite) {
        // The sprite of the previous call goes first, so nothing else is in the picture. Using the
        // same centre for each sprite lets two results be compared pixel by pixel.
        scene->removeAllChildrenWithCleanup(true);
        sprite->setPosition({viewSize().width / 2, viewSize().height / 2});
        scene->addChild(sprite);
        return render().pixels;
    }
};

TEST_F(FirstFramesTest, PreloadedFramesShowEachBalloonPictureUntilTheGameDataGoes) {
    AnimalsData* data = AnimalsData::sharedAnimalsdata();
    KNSpriteFrameCache* frames = KNSpriteFrameCache::sharedSpriteFrameCache();
    const std::string sheetTexture = "InflationFrames1.png";
    // This call alone also fills the table of animals; loadAnimalsData is not needed before it.
    data->preLoadFirstFrameTexture();
    ASSERT_EQ(data->animals().size(), 11u);
    for (const auto& animal : data->animals()) {
        const std::string picture = animal->name() + "Inflation001.png";
        SCOPED_TRACE(picture);
        KNSpriteFrame* frame = frames->spriteFrameByName(picture);
        ASSERT_NE(frame, nullptr);
        // The name of the texture shows that the frame was cut from the shared sheet and not
        // loaded from the animal's own file.
        EXPECT_EQ(frame->textureFilename(), sheetTexture);
        // The frame shows what the picture's own file shows.
        KNSprite* fileSprite = KNSprite::spriteWithFile(picture);
        ASSERT_NE(fileSprite, nullptr);
        const std::vector<std::uint8_t> fromSheet = drawnAlone(KNSprite::spriteWithSpriteFrame(frame));
        const std::vector<std::uint8_t> fromFile = drawnAlone(fileSprite);
        EXPECT_TRUE(fromSheet == fromFile);
    }
    EXPECT_NE(KNTextureCache::sharedTextureCache()->textureForKey(sheetTexture), nullptr);

    AnimalsData::purgeSharedAnimalsdata();
    // Purging has to clear both caches: the frames by name, with sheep as the sample, and the
    // sheet's texture, which would otherwise stay in memory.
    EXPECT_EQ(frames->spriteFrameByName("sheepInflation001.png"), nullptr);
    EXPECT_EQ(KNTextureCache::sharedTextureCache()->textureForKey(sheetTexture), nullptr);
}

}  // namespace

}  // namespace animals_data_test_cpp
