/*
 * Checks how the sound loader finds, stores and plays the embedded pop sound. A loader prefers the
 * file in the configured resource bundle; without one it uses a file in the caches folder, which
 * it writes from the embedded bytes if it is not there yet. The tests follow that path through the
 * files on disk, the sound id, which stays 0 until a load succeeds, and the playing state. The
 * shared loader is state common to all tests, so the fixture resets it around each of them.
 */
#include "social/ui/KTAudioResourceLoader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "SocialTestSupport.h"
#include "platform/foundation/Data.h"
#include "platform/foundation/RunLoop.h"
#include "social/ui/KTEmbeddedAssets.h"

namespace kt_audio_resource_loader_test_cpp {

namespace {

using social_test::SocialTest;

// Each byte is widened to 32 bits before its shift, so a high top byte cannot run into the sign
// bit of an int. The bytes 80 BB 00 00 in hex give 48000.
std::uint32_t little32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
std::uint16_t little16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

class KTAudioResourceLoaderTest : public SocialTest {
protected:
    // The shared loader would outlive a test, and one kept from an earlier test would skip the
    // load that the next one wants to see.
    void SetUp() override {
        SocialTest::SetUp();
        KTAudioResourceLoader::resetSharedLoaders();
    }
    void TearDown() override {
        KTAudioResourceLoader::resetSharedLoaders();
        SocialTest::TearDown();
    }

    std::string cachedSound() const { return platform::Sandbox::cachesDirectory() + "/kt_audio/0/KTLikeButtonPop.wav"; }
    static platform::Data embeddedSound() {
        return platform::Data(kKTLikeButtonPopWAV, kKTLikeButtonPopWAV + kKTLikeButtonPopWAVLength);
    }
    // The pop with its samples turned over: another sound of the same shape.
    static platform::Data otherSound() {
        // The 64 changed bytes lie in the middle, well inside the samples, so the header and the
        // length still hold and the file loads as a sound. The bytes differ from the embedded
        // ones, which lets a test see whether a file was overwritten.
        platform::Data bytes = embeddedSound();
        for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64; ++i) bytes[i] ^= 0x55;
        return bytes;
    }
};

TEST_F(KTAudioResourceLoaderTest, ThePopIsAShortStereoPCMWave) {
    const std::uint8_t* wav = kKTLikeButtonPopWAV;
    ASSERT_EQ(std::memcmp(wav, "RIFF", 4), 0);
    // The RIFF size leaves out its own 8 bytes of tag and length.
    EXPECT_EQ(little32(wav + 4), kKTLikeButtonPopWAVLength - 8);
    ASSERT_EQ(std::memcmp(wav + 8, "WAVE", 4), 0);
    bool sawFormat = false, sawData = false;
    // Starts after the 12 bytes of RIFF header and goes from chunk to chunk; the condition makes
    // sure a whole 8-byte chunk header is left to read.
    for (std::size_t at = 12; at + 8 <= kKTLikeButtonPopWAVLength;) {
        const std::uint32_t size = little32(wav + at + 4);
        const std::uint8_t* body = wav + at + 8;
        if (std::memcmp(wav + at, "fmt ", 4) == 0) {
            sawFormat = true;
            EXPECT_EQ(size, 40u);
            EXPECT_EQ(little16(body), 1);           // PCM
            EXPECT_EQ(little16(body + 2), 2);       // channels
            EXPECT_EQ(little32(body + 4), 48000u);  // frames a second
            // Bytes a second: 48000 frames of 4 bytes, each frame being two channels of 2 bytes.
            EXPECT_EQ(little32(body + 8), 192000u);
            EXPECT_EQ(little16(body + 12), 4);   // block alignment
            EXPECT_EQ(little16(body + 14), 16);  // bits a sample
            for (int i = 16; i < 40; ++i) EXPECT_EQ(body[i], 0) << i;
        } else if (std::memcmp(wav + at, "data", 4) == 0) {
            sawData = true;
            EXPECT_EQ(size, 152448u);  // 38,112 frames, about 0.79 s
        }
        // Chunks begin at even offsets, so an odd size is followed by one padding byte that the
        // size does not count.
        at += 8 + size + (size & 1);
    }
    EXPECT_TRUE(sawFormat);
    EXPECT_TRUE(sawData);
}

TEST_F(KTAudioResourceLoaderTest, TheFirstPlayWritesTheSoundOnceAndPlaysIt) {
    ASSERT_FALSE(std::filesystem::exists(cachedSound()));
    KTLikeButtonPopWAV* loader = KTLikeButtonPopWAV::sharedLoader();
    ASSERT_NE(loader, nullptr);
    EXPECT_NE(loader->systemSoundID(), 0u);
    // Asking for the shared loader has already written the file, before anything is played.
    EXPECT_EQ(platform::readFile(cachedSound()), embeddedSound());
    EXPECT_EQ(loader, KTLikeButtonPopWAV::sharedLoader());  // kept

    loader->playSound();
    EXPECT_TRUE(loader->isPlayingSound());
    // The playing state falls back only while the main run loop turns, so the test runs it rather
    // than sleeping.
    ASSERT_TRUE(platform::RunLoop::main()->runUntil([&] { return !loader->isPlayingSound(); }, knot_test::kEventWait));
    loader->playSound();  // plays again from the start
    EXPECT_TRUE(loader->isPlayingSound());

    // A later run (a new loader) finds the file and writes nothing.
    const auto written = std::filesystem::last_write_time(cachedSound());
    // Drops the loader in memory but leaves the file, as a restart would. The unchanged write time
    // then proves that the file was not written again.
    KTAudioResourceLoader::resetSharedLoaders();
    EXPECT_NE(KTLikeButtonPopWAV::sharedLoader()->systemSoundID(), 0u);
    EXPECT_EQ(std::filesystem::last_write_time(cachedSound()), written);
}

TEST_F(KTAudioResourceLoaderTest, AFileAlreadyThereIsPlayedUnchanged) {
    std::filesystem::create_directories(std::filesystem::path(cachedSound()).parent_path());
    ASSERT_TRUE(platform::writeFile(cachedSound(), otherSound()));
    // A loader made directly loads when loadSound is called and hands the error to its caller,
    // whereas sharedLoader loads by itself and logs a failure.
    auto loader = platform::make<KTLikeButtonPopWAV>();
    std::optional<platform::Error> error;
    EXPECT_TRUE(loader->loadSound(&error));
    EXPECT_EQ(platform::readFile(cachedSound()), otherSound());
}

TEST_F(KTAudioResourceLoaderTest, TheResourceBundlesSoundIsPlayedAndNothingIsWritten) {
    KTSettings::setResourceBundleName("KithSkin");
    const std::string shipped = bundleFolder() + "/KithSkin.bundle/KTLikeButtonPop.wav";
    std::filesystem::create_directories(std::filesystem::path(shipped).parent_path());
    // The bundle holds the altered sound, so the last check would notice if the embedded bytes
    // were written over it.
    ASSERT_TRUE(platform::writeFile(shipped, otherSound()));

    auto loader = platform::make<KTLikeButtonPopWAV>();
    EXPECT_EQ(loader->_fileResourceURL(), shipped);
    EXPECT_EQ(loader->_fileURL(), shipped);
    EXPECT_TRUE(loader->loadSound());
    loader->playSound();
    EXPECT_TRUE(loader->isPlayingSound());
    EXPECT_FALSE(std::filesystem::exists(platform::Sandbox::cachesDirectory() + "/kt_audio"));
    EXPECT_EQ(platform::readFile(shipped), otherSound());
}

TEST_F(KTAudioResourceLoaderTest, ABundleWithoutTheSoundFallsBackToTheCachesFolder) {
    KTSettings::setResourceBundleName("KithSkin");
    // The bundle exists but is empty: the resource lookup gives nothing, and the file URL moves on
    // to the caches path.
    std::filesystem::create_directories(bundleFolder() + "/KithSkin.bundle");
    auto loader = platform::make<KTLikeButtonPopWAV>();
    EXPECT_EQ(loader->_fileResourceURL(), std::nullopt);
    EXPECT_EQ(loader->_fileURL(), cachedSound());
}

TEST_F(KTAudioResourceLoaderTest, ACachesFolderThatCannotBeMadeFailsWithTheErrorAndIsTriedAgain) {
    // A file stands where the sound's folder would go.
    std::filesystem::create_directories(platform::Sandbox::cachesDirectory());
    // A plain file with the folder's name makes creating the folder fail, and the error text has
    // to name that path.
    const std::string blocker = platform::Sandbox::cachesDirectory() + "/kt_audio";
    std::ofstream(blocker) << "in the way";

    auto loader = platform::make<KTLikeButtonPopWAV>();
    std::optional<platform::Error> error;
    EXPECT_FALSE(loader->loadSound(&error));
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->localizedDescription().find("kt_audio"), std::string::npos);

    platform::LogCapture log;
    // A failed load still gives a loader, not null, so callers may play it without a check; its id
    // of 0 keeps it silent.
    KTLikeButtonPopWAV* failed = KTLikeButtonPopWAV::sharedLoader();
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->systemSoundID(), 0u);
    EXPECT_TRUE(log.contains("KTLikeButtonPopWAV error: "));
    failed->playSound();  // silent
    EXPECT_FALSE(failed->isPlayingSound());

    // The failure was not kept: once the folder can be made, a new loader
    // takes its place.
    std::filesystem::remove(blocker);
    KTLikeButtonPopWAV* loaded = KTLikeButtonPopWAV::sharedLoader();
    EXPECT_NE(loaded, failed);
    EXPECT_NE(loaded->systemSoundID(), 0u);
}

TEST_F(KTAudioResourceLoaderTest, AFileThatHoldsNoSoundFailsWithoutAnError) {
    std::filesystem::create_directories(std::filesystem::path(cachedSound()).parent_path());
    std::ofstream(cachedSound()) << "not a sound";
    auto loader = platform::make<KTLikeButtonPopWAV>();
    std::optional<platform::Error> error;
    platform::LogCapture quiet;
    // Reading the file works and only making a sound of it fails, so no error is filled in.
    // Callers must go by the returned bool, not by the error.
    EXPECT_FALSE(loader->loadSound(&error));
    EXPECT_FALSE(error.has_value());
    EXPECT_EQ(loader->systemSoundID(), 0u);
}

TEST_F(KTAudioResourceLoaderTest, ThreadsAskingAtOnceShareOneLoader) {
    // Sized before the threads start, so each writes its own slot without a lock, and the slots
    // are read only after the joins.
    std::vector<KTLikeButtonPopWAV*> seen(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] {
            // Autorelease pools belong to a thread, so the fixture's thread cannot provide one for
            // these.
            platform::AutoreleasePool pool;
            seen[i] = KTLikeButtonPopWAV::sharedLoader();
        });
    for (auto& thread : threads) thread.join();
    for (auto* loader : seen) EXPECT_EQ(loader, seen.front());
    EXPECT_NE(seen.front()->systemSoundID(), 0u);
}

}  // namespace

}  // namespace kt_audio_resource_loader_test_cpp
