#include "platform/media/AudioFileReader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/platform/AudioTestSupport.h"
#include "support/TestSupport.h"

using namespace platform;
using media_test::Stretch;

namespace {

// The description of a file that is no audio says what the file is instead,
// and both the probe and the full read refuse it alike.
TEST(AudioFileReaderTest, WhatIsNoAudioIsRefusedWithWhatItIs) {
    knot_test::TempDir dir;
    std::ofstream(dir.file("text.wav")) << "not a sound at all";
    std::ofstream(dir.file("empty.wav"));
    std::filesystem::create_directory(dir.file("folder.wav"));
    struct Case {
        std::string path;
        std::string says;
    };
    const Case cases[] = {
        {dir.file("missing.wav"), "no such file: " + dir.file("missing.wav")},
        {dir.file("folder.wav"), dir.file("folder.wav") + " is not an audio file: it is a folder"},
        {"/dev/zero", "/dev/zero is not an audio file: it is not a regular file"},
        {dir.file("text.wav"), dir.file("text.wav") + " is not an audio file ("},
        {dir.file("empty.wav"), dir.file("empty.wav") + " is not an audio file ("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::optional<Error> probed = probeAudioFile(c.path);
        ASSERT_TRUE(probed);
        EXPECT_EQ(probed->domain(), kAudioErrorDomain);
        EXPECT_EQ(probed->code(), kAudioErrorFileUnreadable);
        EXPECT_EQ(probed->localizedDescription().rfind(c.says, 0), 0u) << probed->localizedDescription();
        const Result<PCMBuffer> read = readAudioFile(c.path, {});
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), *probed);
    }
}

TEST(AudioFileReaderTest, AudioIsProbedAndReadInTheFormatAskedFor) {
    knot_test::TempDir dir;
    const std::string path = dir.file("tone.wav");
    media_test::writeWav(path, std::vector<Stretch>{{0.5, 0.5}}, 22050);
    EXPECT_FALSE(probeAudioFile(path));
    const Result<PCMBuffer> pcm = readAudioFile(path, {.sampleRate = 11025, .channels = 2});
    ASSERT_TRUE(pcm) << pcm.error().description();
    EXPECT_EQ(pcm->sampleRate, 11025);
    EXPECT_EQ(pcm->channels, 2);
    EXPECT_NEAR(pcm->duration(), 0.5, 0.01);
    EXPECT_THROW((void)pcm.error(), Exception) << "a result with a value has no error";
}

}  // namespace
