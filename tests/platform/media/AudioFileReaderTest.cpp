#include "platform/media/AudioFileReader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/TestSupport.h"
#include "support/platform/AudioTestSupport.h"

namespace audio_file_reader_test_cpp {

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

// What the file stores is told beside the converted samples: whether it is
// integer linear PCM and of how many bits, and whether its length had to be
// guessed (a WAV file cut short). A big-endian WAV file, which the decoder
// would take for a little-endian one and turn into noise, is refused.
TEST(AudioFileReaderTest, TellsWhatTheFileStoresAndRefusesBigEndianWav) {
    knot_test::TempDir dir;
    const std::string whole = dir.file("whole.wav");
    media_test::writeWav(whole, std::vector<std::int16_t>(4000, 1000), 8000, 2);
    const Result<PCMBuffer> pcm = readAudioFile(whole, {});
    ASSERT_TRUE(pcm) << pcm.error().description();
    EXPECT_EQ(pcm->fileLinearPCMBits, 16);
    EXPECT_EQ(pcm->fileChannels, 2);
    EXPECT_FALSE(pcm->fileLengthGuessed);

    std::string bytes;
    {
        std::ifstream in(whole, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const std::string cut = dir.file("cut.wav");
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    const Result<PCMBuffer> cutPcm = readAudioFile(cut, {});
    ASSERT_TRUE(cutPcm) << cutPcm.error().description();
    EXPECT_TRUE(cutPcm->fileLengthGuessed);

    const std::string big = dir.file("big.wav");
    std::ofstream(big, std::ios::binary) << "RIFX" << bytes.substr(4);
    for (const std::optional<Error>& refused :
         {probeAudioFile(big), std::optional<Error>(readAudioFile(big, {}).error())}) {
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->localizedDescription(), big + " is big-endian WAV, which is not supported");
    }
}

}  // namespace

}  // namespace audio_file_reader_test_cpp
