// The animals' part of the generated bundle, checked the way the game will
// use it: for every device profile, every file the game asks for is found
// through the platform's Bundle and the engine's file lookup, every chunk
// of the timing lists lies inside its clip, and the generator gives the same
// bytes on every run.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "BundleTestSupport.h"
#include "assets/animals/AnimalArt.h"
#include "assets/animals/AnimalCatalog.h"
#include "assets/tool/AnimalSounds.h"
#include "assets/tool/BundleUtil.h"
#include "knot2d/KNDirector.h"
#include "knot2d/support/KNFileUtils.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/PropertyList.h"
#include "platform/ui/Device.h"
#include "support/TestSupport.h"

namespace animal_bundle_test_cpp {

namespace {

namespace fs = std::filesystem;
using knot_assets::Animal;
using knot_assets::animalCatalog;

// What a clip file holds, read from its container and, when asked, decoded.
struct ClipInfo {
    int frames = 0;
    bool everyFrameKey = true;
    double framesPerSecond = 0;
    std::vector<int> stamps;      // frame number read from each decoded frame, in order
    std::vector<double> seconds;  // presentation time of each decoded frame
};

std::optional<ClipInfo> inspectClip(const std::string& path, bool decode) {
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return std::nullopt;
    ClipInfo info;
    AVCodecContext* codec = nullptr;
    SwsContext* scaler = nullptr;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    bool ok = avformat_find_stream_info(format, nullptr) >= 0;
    int index = ok ? av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0) : -1;
    ok = ok && index >= 0;
    AVStream* stream = ok ? format->streams[index] : nullptr;
    if (ok) info.framesPerSecond = av_q2d(stream->avg_frame_rate);
    if (ok && decode) {
        const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
        codec = avcodec_alloc_context3(decoder);
        ok = decoder && codec && avcodec_parameters_to_context(codec, stream->codecpar) >= 0 &&
             avcodec_open2(codec, decoder, nullptr) >= 0;
    }
    auto takeFrames = [&] {
        while (avcodec_receive_frame(codec, frame) >= 0) {
            int w = frame->width, h = frame->height;
            scaler = sws_getCachedContext(scaler, w, h, static_cast<AVPixelFormat>(frame->format), w, h,
                                          AV_PIX_FMT_BGRA, SWS_POINT, nullptr, nullptr, nullptr);
            // The scaler writes whole SIMD blocks: give it an aligned,
            // padded picture rather than a tight buffer.
            std::uint8_t* planes[4] = {};
            int strides[4] = {};
            if (av_image_alloc(planes, strides, w, h, AV_PIX_FMT_BGRA, 64) < 0) {
                info.stamps.push_back(-1);
                continue;
            }
            sws_scale(scaler, frame->data, frame->linesize, 0, h, planes, strides);
            info.stamps.push_back(knot_assets::readFrameStamp(planes[0], w, h, strides[0]));
            av_freep(&planes[0]);
            info.seconds.push_back(double(frame->best_effort_timestamp) * av_q2d(stream->time_base));
        }
    };
    while (ok && av_read_frame(format, packet) >= 0) {
        if (packet->stream_index == index) {
            ++info.frames;
            if (!(packet->flags & AV_PKT_FLAG_KEY)) info.everyFrameKey = false;
            if (decode && avcodec_send_packet(codec, packet) >= 0) takeFrames();
        }
        av_packet_unref(packet);
    }
    if (ok && decode) {
        avcodec_send_packet(codec, nullptr);
        takeFrames();
    }
    sws_freeContext(scaler);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
    if (!ok) return std::nullopt;
    return info;
}

// The sound track of a clip, decoded to samples between -1 and 1 (mono:
// the first channel), or nothing when the clip has no sound.
struct SoundTrack {
    int rate = 0;
    std::vector<float> samples;
};

std::optional<SoundTrack> decodeSound(const std::string& path) {
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return std::nullopt;
    SoundTrack track;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    bool ok = avformat_find_stream_info(format, nullptr) >= 0;
    const int index = ok ? av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0) : -1;
    ok = ok && index >= 0;
    if (ok) {
        const AVCodec* decoder = avcodec_find_decoder(format->streams[index]->codecpar->codec_id);
        codec = decoder ? avcodec_alloc_context3(decoder) : nullptr;
        ok = codec && avcodec_parameters_to_context(codec, format->streams[index]->codecpar) >= 0 &&
             avcodec_open2(codec, decoder, nullptr) >= 0;
    }
    auto takeFrames = [&] {
        while (avcodec_receive_frame(codec, frame) >= 0) {
            track.rate = frame->sample_rate;
            const auto* first = reinterpret_cast<const float*>(frame->data[0]);
            const int step = frame->format == AV_SAMPLE_FMT_FLT ? frame->ch_layout.nb_channels : 1;
            if (frame->format != AV_SAMPLE_FMT_FLT && frame->format != AV_SAMPLE_FMT_FLTP) {
                ok = false;
                continue;
            }
            for (int i = 0; i < frame->nb_samples; ++i) track.samples.push_back(first[i * step]);
        }
    };
    while (ok && av_read_frame(format, packet) >= 0) {
        if (packet->stream_index == index && avcodec_send_packet(codec, packet) >= 0) takeFrames();
        av_packet_unref(packet);
    }
    if (ok) {
        avcodec_send_packet(codec, nullptr);
        takeFrames();
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
    if (!ok) return std::nullopt;
    return track;
}

// Level of samples [from, to) in dB below full scale: root mean square and peak.
struct Level {
    double rms = -200, peak = -200;
};

Level levelOf(const SoundTrack& track, double fromSeconds, double toSeconds) {
    const auto from = static_cast<std::size_t>(std::max(0.0, fromSeconds * track.rate));
    const auto to = std::min(track.samples.size(), static_cast<std::size_t>(toSeconds * track.rate));
    double sum = 0, peak = 0;
    for (std::size_t i = from; i < to; ++i) {
        sum += double(track.samples[i]) * track.samples[i];
        peak = std::max(peak, double(std::fabs(track.samples[i])));
    }
    Level level;
    if (to > from && sum > 0) level.rms = 10 * std::log10(sum / double(to - from));
    if (peak > 0) level.peak = 20 * std::log10(peak);
    return level;
}

using knot_test::isPad;
std::string suffix() { return isPad() ? "~ipad" : "~iphone"; }

// The timing list of the running device, read as the chunk player reads it.
platform::Value timingList() {
    auto path = platform::Bundle::mainBundle()->pathForResource("MovieTimings" + suffix(), "plist");
    if (!path) return {};
    return platform::propertyListFromFile(*path).value_or(platform::Value());
}

using AnimalBundleTest = knot_test::BundleTest;

// The names are composed here the way the game composes them, not with the
// generator's own helpers, so that the two cannot agree on a wrong name.
TEST_F(AnimalBundleTest, EveryResourceTheGameAsksForIsFoundOnEveryDevice) {
    for (const auto& profile : platform::Device::profiles()) {
        SCOPED_TRACE(profile.name);
        useProfile(profile);
        platform::Bundle* bundle = platform::Bundle::mainBundle();
        const knot_assets::DeviceClass device =
            isPad() ? knot_assets::DeviceClass::Pad : knot_assets::DeviceClass::Phone;

        platform::Value timings = timingList();
        ASSERT_TRUE(timings.isDictionary()) << "MovieTimings" << suffix() << ".plist";

        for (const Animal& animal : animalCatalog()) {
            SCOPED_TRACE(animal.name);
            EXPECT_TRUE(bundle->pathForResource(animal.name + "Play~ipad", "mp4"));
            EXPECT_TRUE(
                bundle->pathForResource(animal.name + (isPad() ? "Inflation" : "Inflation960") + suffix(), "mp4"));
            for (int stage = 0; stage < 4; ++stage) {
                EXPECT_TRUE(bundle->pathForResource(animal.name + "_blur_" + std::to_string(stage) + suffix(), "mp4"))
                    << "stage " << stage;
                // The babies screen's clips for every device, after the first stage.
                EXPECT_EQ(bool(bundle->pathForResource(animal.name + "_blur_" + std::to_string(stage), "mp4")),
                          stage > 0)
                    << "stage " << stage;
            }

            auto picture = KNFileUtils::sharedFileUtils()->fullPathForFilename(animal.name + "Inflation001.png");
            ASSERT_TRUE(picture);
            EXPECT_TRUE(fs::is_regular_file(*picture));
            // The tablet's screen-sized picture of the same flat balloon.
            auto screen = KNFileUtils::sharedFileUtils()->fullPathForFilename(animal.name + "Inflation001.jpg");
            ASSERT_TRUE(screen);
            EXPECT_TRUE(fs::is_regular_file(*screen));

            const platform::Value& chunks = timings[animal.name];
            ASSERT_TRUE(chunks.isDictionary());
            for (const auto& name : knot_assets::chunkNamesAsked(animal, device)) {
                const platform::Value& range = chunks[name];
                ASSERT_TRUE(range.isArray() && range.count() == 2 && range[0].isInteger() && range[1].isInteger())
                    << "chunk " << name;
                if (name != "popReverse") {
                    EXPECT_LE(range[0].intValue(), range[1].intValue()) << "chunk " << name;
                }
            }
        }
    }
}

TEST_F(AnimalBundleTest, ChunksOfBothTimingListsLieInsideTheMovesClip) {
    for (const char* profile : {"ipad", "iphone"}) {
        SCOPED_TRACE(profile);
        useProfile(*platform::Device::profileNamed(profile));
        platform::Value timings = timingList();
        for (const Animal& animal : animalCatalog()) {
            SCOPED_TRACE(animal.name);
            auto path = platform::Bundle::mainBundle()->pathForResource(animal.name + "Play~ipad", "mp4");
            ASSERT_TRUE(path);
            auto clip = inspectClip(*path, false);
            ASSERT_TRUE(clip);
            EXPECT_DOUBLE_EQ(clip->framesPerSecond, 24);
            EXPECT_TRUE(clip->everyFrameKey);
            const auto& chunks = timings[animal.name].dictionaryValue();
            ASSERT_FALSE(chunks.empty());
            for (const auto& [name, range] : chunks) {
                EXPECT_GE(range[0].intValue(), 0) << name;
                EXPECT_LT(range[1].intValue(), clip->frames) << name;
            }
            // A deflation runs backwards from the end of any pump stage to the
            // stop frame of "popReverse", which must come before every stage.
            int stop = chunks.at("popReverse")[1].intValue();
            for (const char* stage : {"pop1", "pop2", "pop3"}) {
                EXPECT_LE(stop, chunks.at(stage)[0].intValue());
            }
        }
    }
}

TEST_F(AnimalBundleTest, InflationAndBlurClipsHaveTheirLengths) {
    for (const Animal& animal : animalCatalog()) {
        SCOPED_TRACE(animal.name);
        for (const char* file : {"Inflation~ipad.mp4", "Inflation960~iphone.mp4"}) {
            auto clip = inspectClip(std::string(knot_test::testBundleDir()) + "/" + animal.name + file, false);
            ASSERT_TRUE(clip) << file;
            // The game counts an inflation past 26/24 s as done; the clip must
            // run on beyond it to reach its end.
            EXPECT_GT(clip->frames, 26) << file;
            EXPECT_TRUE(clip->everyFrameKey) << file;
        }
        for (int stage = 0; stage < 4; ++stage) {
            for (const char* device : {"~ipad", "~iphone"}) {
                auto clip = inspectClip(std::string(knot_test::testBundleDir()) + "/" + animal.name + "_blur_" +
                                            std::to_string(stage) + device + ".mp4",
                                        false);
                ASSERT_TRUE(clip) << stage << device;
                EXPECT_EQ(clip->frames, knot_assets::kBlurStageFrames) << stage << device;
            }
        }
    }
}

// Seeking by frame number relies on frame n showing at n/24 s: each decoded
// frame of the test variant carries its number, so this reads it back from
// every frame.
TEST_F(AnimalBundleTest, EveryFrameOfTheMovesClipsShowsItsNumberAtItsTime) {
    for (const Animal& animal : animalCatalog()) {
        SCOPED_TRACE(animal.name);
        auto clip =
            inspectClip(std::string(knot_test::testStampedBundleDir()) + "/" + animal.name + "Play~ipad.mp4", true);
        ASSERT_TRUE(clip);
        ASSERT_EQ(static_cast<int>(clip->stamps.size()), clip->frames);
        for (int i = 0; i < clip->frames; ++i) {
            ASSERT_EQ(clip->stamps[i], i);
            ASSERT_NEAR(clip->seconds[i], i / 24.0, 1e-3) << "frame " << i;
        }
    }
}

// The shipped clips show a child nothing but the picture: no frame of any
// clip carries the frame-number cells of the test variant.
TEST_F(AnimalBundleTest, NoShippedClipCarriesFrameNumbers) {
    int clips = 0;
    for (const auto& entry : fs::directory_iterator(knot_test::testBundleDir())) {
        if (entry.path().extension() != ".mp4") continue;
        SCOPED_TRACE(entry.path().filename().string());
        auto clip = inspectClip(entry.path().string(), true);
        ASSERT_TRUE(clip);
        ASSERT_EQ(static_cast<int>(clip->stamps.size()), clip->frames);
        for (int i = 0; i < clip->frames; ++i) ASSERT_EQ(clip->stamps[i], -1) << "frame " << i;
        ++clips;
    }
    EXPECT_GT(clips, 11 * 12);
}

// Every animal calls and moves with a sound of its own: the moves clip has a
// sound track as long as its pictures, each move's stretch is heard at a
// level that suits the others, the stretches between are quiet, and no two
// animals share a track.
TEST_F(AnimalBundleTest, EveryAnimalsMovesClipHasASoundTrackOfItsOwn) {
    std::map<std::string, std::string> trackOf;  // sha-256 of the samples -> animal
    for (const Animal& animal : animalCatalog()) {
        SCOPED_TRACE(animal.name);
        const std::string path = std::string(knot_test::testBundleDir()) + "/" + animal.name + "Play~ipad.mp4";
        auto sound = decodeSound(path);
        ASSERT_TRUE(sound) << "no sound track";
        ASSERT_GT(sound->rate, 0);
        const knot_assets::MovesClipLayout layout = knot_assets::movesClipLayout(animal);
        const double seconds = layout.frameCount / 24.0;
        EXPECT_NEAR(double(sound->samples.size()) / sound->rate, seconds, 0.1);

        const std::vector<std::string> sounded = knot_assets::soundedChunks(animal);
        for (const auto& move : animal.padMoves) {
            EXPECT_NE(std::find(sounded.begin(), sounded.end(), move.name), sounded.end()) << move.name << " is mute";
        }
        for (const auto& chunk : layout.chunks) {
            if (chunk.name == "popReverse") continue;
            SCOPED_TRACE(chunk.name);
            const bool heard = std::find(sounded.begin(), sounded.end(), chunk.name) != sounded.end();
            // A quiet stretch is measured from its third frame: the encoder's
            // blocks may carry a trace of the call before it a little further.
            const int from = heard ? chunk.start : std::min(chunk.start + 2, chunk.end);
            const Level level = levelOf(*sound, from / 24.0, (chunk.end + 1) / 24.0);
            if (heard) {
                // Loud enough to hear, never clipping, none drowning the others.
                EXPECT_GT(level.peak, -10);
                EXPECT_LT(level.peak, -0.5);
                EXPECT_GT(level.rms, -32);
            } else {
                // The idle loop and the pump stages: the game's own sounds play there.
                EXPECT_LT(level.peak, -50);
            }
        }
        const auto* bytes = reinterpret_cast<const char*>(sound->samples.data());
        const std::string digest =
            knot_assets::sha256Hex(std::string_view(bytes, sound->samples.size() * sizeof(float)));
        auto [shared, fresh] = trackOf.emplace(digest, animal.name);
        EXPECT_TRUE(fresh) << "the same sound track as " << shared->second;
    }
}

// The tool's output, or the failure text.
std::string runTool(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {knot_test::bundleToolPath()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return knot_assets::runProgram(argv);
}

std::string printedHash(const std::string& output) {
    const std::string key = "bundle sha256: ";
    auto at = output.rfind(key);
    return at == std::string::npos ? "" : output.substr(at + key.size(), 64);
}

TEST(AnimalBundleTool, TwoBuildsGiveTheSameBytesWhateverTheJobCount) {
    knot_test::TempDir first, second;
    auto command = [](const knot_test::TempDir& dir, const char* jobs) {
        return std::vector<std::string>{knot_test::bundleToolPath(),
                                        "--out",
                                        dir.file("bundle"),
                                        "--sources",
                                        knot_test::assetSourcesDir(),
                                        "--animals",
                                        "sheep",
                                        "--skip-shared",
                                        "--jobs",
                                        jobs};
    };
    // Both at once: also shows that two builds side by side do not meet.
    knot_assets::ChildProcess one(command(first, "1")), three(command(second, "3"));
    one.finish();
    three.finish();
    std::string a = one.output(), b = three.output();
    ASSERT_EQ(printedHash(a).size(), 64u) << a;
    EXPECT_EQ(printedHash(a), printedHash(b));
    EXPECT_EQ(knot_assets::hashFolder(first.path() / "bundle"), printedHash(a));
    EXPECT_EQ(knot_assets::hashFolder(second.path() / "bundle"), printedHash(b));
    // Only the finished bundle stands beside it: no scratch or half-built folder.
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(first.path())) entries.push_back(entry.path().filename());
    EXPECT_EQ(entries, std::vector<std::string>{"bundle"});
    EXPECT_TRUE(fs::exists(first.path() / "bundle" / "sheepPlay~ipad.mp4"));
    EXPECT_FALSE(fs::exists(first.path() / "bundle" / "trexPlay~ipad.mp4"));
}

TEST(AnimalBundleTool, AFailedBuildLeavesThePreviousBundleAlone) {
    knot_test::TempDir folder;
    std::string out = folder.file("bundle");
    std::string built =
        runTool({"--out", out, "--sources", knot_test::assetSourcesDir(), "--animals", "duck", "--skip-shared"});
    std::string before = knot_assets::hashFolder(out);
    ASSERT_EQ(printedHash(built), before);

    // An encoder that fails, then an animal that does not exist.
    EXPECT_THROW(runTool({"--out", out, "--sources", knot_test::assetSourcesDir(), "--animals", "duck", "--skip-shared",
                          "--ffmpeg", "false"}),
                 knot_assets::BuildError);
    EXPECT_THROW(
        runTool({"--out", out, "--sources", knot_test::assetSourcesDir(), "--animals", "dragon", "--skip-shared"}),
        knot_assets::BuildError);
    EXPECT_EQ(knot_assets::hashFolder(out), before);
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(folder.path())) entries.push_back(entry.path().filename());
    EXPECT_EQ(entries, std::vector<std::string>{"bundle"});
}

}  // namespace

}  // namespace animal_bundle_test_cpp
