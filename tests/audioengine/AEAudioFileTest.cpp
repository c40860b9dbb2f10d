/*
 * Exercises the path from a sound file on disk to a playable engine buffer: reading and decoding
 * first, then loading into numbered buffers one at a time, many in the background, and through a
 * manager that maps paths to ids. Input files are generated in a temporary directory, with sizes
 * and defects chosen so that each expected result can be worked out by hand. The loading tests
 * share an engine that plays into a loopback output. Background loads report through a
 * notification, so those tests must keep the main run loop turning until it has arrived.
 */
#include "audioengine/AEAudioFile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "LoopbackOutput.h"
#include "SoundFiles.h"
#include "audioengine/AEBufferManager.h"
#include "audioengine/AESoundEngine.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "support/TestSupport.h"

namespace ae_audio_file_test_cpp {

using audio_test::PcmLayout;

namespace {

TEST(AudioFileReaders, PickTheReaderByExtensionAndRefuseWhatTheyCannotRead) {
    knot_test::TempDir dir;
    struct Case {
        const char* name;
        PcmLayout pcm;
        // What is written into the file, independent of the extension in its name. The ulaw.caf
        // row uses this to put WAV content behind a .caf name.
        enum { Wav, Caf, Text } kind;
        // Passed on to writeWav alone. Rows with 0 that succeed expect the complete sample data,
        // so 0 means the file is left whole.
        std::size_t cutTo;
        bool ok;
        // Compared only in rows where ok is true, since the loop moves on after a refusal. The
        // size is in bytes after any widening or decoding.
        int size, format, freq;
    };
    // The first four values are sample rate, channels, bits per sample and frames. Here 22050
    // frames of 2 channels at 2 bytes give the 88200 bytes expected below.
    const PcmLayout stereo{22050, 2, 16, 22050, false};
    // Stored as 1000 bytes, but expected as 2000, because each 8-bit sample comes out as 16 bits.
    const PcmLayout mono8{11025, 1, 8, 1000, false};
    const PcmLayout bigEndian{22050, 1, 16, 100, true};
    const PcmLayout six{22050, 6, 16, 100, false};
    // Stored as 22050 x 2 x 1 = 44100 bytes. The decoding reader doubles that to 88200, so the
    // size shows that the data was really converted.
    const PcmLayout ulaw{22050, 2, 8, 22050, false, 7};
    const Case cases[] = {
        {"stereo.wav", stereo, Case::Wav, 0, true, 88200, AL_FORMAT_STEREO16, 22050},
        {"eight.WAV", mono8, Case::Wav, 0, true, 2000, AL_FORMAT_MONO16, 11025},  // widened to 16 bits
        {"noextension", mono8, Case::Wav, 0, true, 2000, AL_FORMAT_MONO16, 11025},
        {"eight.caf", mono8, Case::Caf, 0, true, 2000, AL_FORMAT_MONO16, 11025},  // decoded to 16 bits
        {"stereo.caf", stereo, Case::Caf, 0, true, 88200, AL_FORMAT_STEREO16, 22050},
        {"big.wav", bigEndian, Case::Wav, 0, false, 0, 0, 0},
        {"six.wav", six, Case::Wav, 0, false, 0, 0, 0},
        {"six.caf", six, Case::Caf, 0, false, 0, 0, 0},
        {"cut-header.wav", stereo, Case::Wav, 20, false, 0, 0, 0},
        {"cut-data.wav", stereo, Case::Wav, 1000, false, 0, 0, 0},
        {"ulaw.wav", ulaw, Case::Wav, 0, false, 0, 0, 0},  // not linear PCM: refused as stored PCM
        {"ulaw.caf", ulaw, Case::Wav, 0, true, 88200, AL_FORMAT_STEREO16, 22050},  // but decoded
        {"text.wav", stereo, Case::Text, 0, false, 0, 0, 0},
        {"text.mp3", stereo, Case::Text, 0, false, 0, 0, 0},
        {"text", stereo, Case::Text, 0, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        if (c.kind == Case::Wav) audio_test::writeWav(path, c.pcm, c.cutTo);
        if (c.kind == Case::Caf) audio_test::writeCaf(path, c.pcm);
        if (c.kind == Case::Text) audio_test::writeText(path, "this is not a sound at all, just words\n");
        platform::Result<AEAudioData> audio = AEReadAudioFileData(path);
        // Fatal on a mismatch, because the checks further down would otherwise dereference a
        // result that holds no audio.
        ASSERT_EQ(bool(audio), c.ok);
        if (!c.ok) {
            // A refusal has to carry a text for the log, whichever reader produced it.
            EXPECT_FALSE(audio.error().localizedDescription().empty());
            continue;
        }
        EXPECT_EQ(audio->size, c.size);
        EXPECT_EQ(audio->data.size(), std::size_t(c.size));
        EXPECT_EQ(audio->format, c.format);
        EXPECT_EQ(audio->freq, c.freq);
    }
    // One missing file for each extension, because the two are read in different ways, as the ulaw
    // rows show, and each has to report the failure.
    EXPECT_FALSE(AEReadAudioFileData(dir.file("missing.wav")));
    EXPECT_FALSE(AEReadAudioFileData(dir.file("missing.caf")));
}

// Gives each test its own engine and temporary directory. The engine works on a pointer into out,
// so the order of the members matters: they are destroyed in reverse, which releases the engine
// reference before the output goes.
class FileLoadingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here makes GoogleTest skip the test body, so no test runs against an
        // output that did not open.
        ASSERT_TRUE(out.ok());
        engine = platform::make<AESoundEngine>([&](AESoundEngine& e) { return e.initWithOutput(&out.output()); });
        ASSERT_TRUE(engine->functioning());
    }
    audio_test::LoopbackOutput out;
    platform::Ref<AESoundEngine> engine;
    knot_test::TempDir dir;
};

TEST_F(FileLoadingTest, OneFileLoadsOrFailsCleanlyWithALogLine) {
    audio_test::writeWav(dir.file("good.wav"), PcmLayout{});
    EXPECT_TRUE(engine->loadBuffer(2, dir.file("good.wav")));
    EXPECT_NEAR(engine->bufferDurationInSeconds(2), 0.1f, 1e-5);
    EXPECT_NE(engine->playSound(2, 0, 1, 0, 1, false), kAESoundRefused);

    // Starts after the good load, so the line found below can come only from the failing one.
    platform::LogCapture log;
    // Id 2 still holds the good sound at this point. A failed load has to leave the buffer marked
    // as failed instead of keeping the old state.
    EXPECT_FALSE(engine->loadBuffer(2, dir.file("nothing-here.wav")));
    EXPECT_EQ(engine->bufferState(2), AESoundEngine::kBufferFailed);
    EXPECT_TRUE(log.contains("nothing-here.wav"));
}

TEST_F(FileLoadingTest, FiftyFilesLoadInTheBackgroundAndFailuresStayTheirOwn) {
    std::vector<platform::Ref<AEBufferLoadRequest>> requests;
    for (int i = 0; i < 50; ++i) {
        std::string name = "sound" + std::to_string(i);
        // Three different defects are planted among the good files: 7 is not written at all, 20 is
        // cut short and 33 holds text.
        if (i == 7) {
            name += "-missing.wav";
        } else if (i == 20) {
            name += "-cut.wav";
            audio_test::writeWav(dir.file(name), PcmLayout{22050, 1, 16, 1000 + i, false}, 100);
        } else if (i == 33) {
            name += "-words.caf";
            audio_test::writeText(dir.file(name), "no audio in here");
        } else if (i % 2 == 0) {
            // Each frame count differs, so a buffer stored under the wrong id would show up by its
            // size. File 2 is mono and gives 1002 x 2 = 2004 bytes, file 1 is stereo and gives
            // 1001 x 4 = 4004.
            name += ".wav";
            audio_test::writeWav(dir.file(name), PcmLayout{22050, 1, 16, 1000 + i, false});
        } else {
            name += ".caf";
            audio_test::writeCaf(dir.file(name), PcmLayout{22050, 2, 16, 1000 + i, false});
        }
        // Ids past the first table, so that the table grows under the loader.
        requests.emplace_back(AEBufferLoadRequest::request(40 + i, dir.file(name)));
    }

    platform::LogCapture log;
    // Atomic because the observer may run on a loader thread. The flag beside it is set by a block
    // on the main queue and read by the main run loop, so it can be plain.
    std::atomic<int> completions{0};
    bool backOnMain = false;
    auto token = platform::NotificationCenter::defaultCenter()->addObserver(
        kAEN_AsynchLoadComplete, nullptr, nullptr, [&](platform::Notification*) {
            ++completions;
            platform::DispatchQueue::main()->async([&] { backOnMain = true; });
        });
    engine->loadBuffersAsynchronously(requests);
    // The main thread plays meanwhile.
    const auto tone = audio_test::sine(0.05);
    // Id 0 lies outside the range 40 to 89 that is being loaded, so the two do not compete for a
    // buffer. The size is given in bytes, hence two per sample.
    ASSERT_TRUE(engine->loadBufferFromData(0, tone.data(), AL_FORMAT_MONO16, int(tone.size() * 2), audio_test::kRate));
    EXPECT_NE(engine->playSound(0, 0, 1, 0, 1, false), kAESoundRefused);
    ASSERT_TRUE(platform::RunLoop::main()->runUntil([&] { return backOnMain; }, knot_test::kEventWait));
    platform::NotificationCenter::defaultCenter()->removeObserver(token);

    EXPECT_EQ(completions.load(), 1);
    EXPECT_FLOAT_EQ(engine->asynchLoadProgress(), 1.0f);
    // The highest id asked for is 40 + 49 = 89, which needs a table of at least 90 entries.
    EXPECT_GE(engine->bufferTotal(), 90);
    for (int i = 0; i < 50; ++i) {
        SCOPED_TRACE(i);
        const int id = 40 + i;
        if (i == 7 || i == 20 || i == 33) {
            EXPECT_EQ(engine->bufferState(id), AESoundEngine::kBufferFailed);
        } else if (i % 2 == 0) {
            EXPECT_EQ(engine->bufferSizeInBytes(id), (1000 + i) * 2);
        } else {
            EXPECT_EQ(engine->bufferSizeInBytes(id), (1000 + i) * 4);
        }
    }
    EXPECT_TRUE(log.contains("sound7-missing.wav"));
    EXPECT_TRUE(log.contains("sound20-cut.wav"));
    EXPECT_TRUE(log.contains("sound33-words.caf"));
    // Exactly one line per failed file, and nothing from the 47 good loads or from the sound
    // played meanwhile.
    EXPECT_EQ(log.lines().size(), 3u);

    // An empty list ends at once, with the notification.
    completions = 0;
    // Reset before the new observer is added, or the wait below would end at once on the value
    // left from the first round.
    backOnMain = false;
    token = platform::NotificationCenter::defaultCenter()->addObserver(
        kAEN_AsynchLoadComplete, nullptr, nullptr, [&](platform::Notification*) {
            ++completions;
            platform::DispatchQueue::main()->async([&] { backOnMain = true; });
        });
    engine->loadBuffersAsynchronously({});
    ASSERT_TRUE(platform::RunLoop::main()->runUntil([&] { return backOnMain; }, knot_test::kEventWait));
    platform::NotificationCenter::defaultCenter()->removeObserver(token);
    EXPECT_EQ(completions.load(), 1);
    // With nothing to load there is no fraction to work out, yet progress must still read as
    // complete.
    EXPECT_FLOAT_EQ(engine->asynchLoadProgress(), 1.0f);

    // The loaders hold the engine until their blocks are gone. Were it let go
    // there last, it would be torn down on a loader thread while the fixture
    // closes the output device, or while the process exits.
    EXPECT_TRUE(platform::RunLoop::main()->runUntil([&] { return engine->retainCount() == 1; }, knot_test::kEventWait));
}

TEST_F(FileLoadingTest, BufferManagerHandsOutAndReusesIds) {
    for (const char* name : {"a.wav", "b.wav", "c.wav", "d.wav"}) audio_test::writeWav(dir.file(name), PcmLayout{});
    auto manager = platform::make<AEBufferManager>([&](AEBufferManager& m) { return m.initWithEngine(engine.get()); });
    platform::LogCapture quiet;

    // With false as the second argument the manager just looks the path up, and -1 means it holds
    // no buffer for it.
    EXPECT_EQ(manager->bufferForFile(dir.file("a.wav"), false), -1) << "a lookup never loads";
    EXPECT_EQ(manager->bufferForFile(dir.file("a.wav"), true), 0);
    EXPECT_EQ(manager->bufferForFile(dir.file("b.wav"), true), 1);
    EXPECT_EQ(manager->bufferForFile(dir.file("a.wav"), true), 0);
    EXPECT_TRUE(engine->validateBufferId(1));

    // Releasing drops the buffer in the engine as well as the path. Ids 0 and then 1 are freed
    // here, so c.wav receives 1 and d.wav receives 0.
    manager->releaseBufferForFile(dir.file("a.wav"));
    EXPECT_FALSE(engine->validateBufferId(0));
    manager->releaseBufferForFile(dir.file("b.wav"));
    EXPECT_EQ(manager->bufferForFile(dir.file("c.wav"), true), 1) << "the last freed id first";
    EXPECT_EQ(manager->bufferForFile(dir.file("d.wav"), true), 0);
    // This file was never written. The attempt takes id 2, fails and gives it back, which is why
    // a.wav gets 2 next and not 3.
    EXPECT_EQ(manager->bufferForFile(dir.file("bad.wav"), true), -1);
    EXPECT_EQ(manager->bufferForFile(dir.file("a.wav"), true), 2) << "a failed id goes back to be used again";
    // Releasing a path the manager does not hold must not free any id; b.wav getting the fresh id
    // 3 confirms it.
    manager->releaseBufferForFile(dir.file("unknown.wav"));
    EXPECT_EQ(manager->bufferForFile(dir.file("b.wav"), true), 3);
    EXPECT_EQ(manager->bufferForFile(dir.str() + "/./b.wav", true), 4) << "paths are compared as given";
}

}  // namespace

}  // namespace ae_audio_file_test_cpp
