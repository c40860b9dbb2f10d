// Movies as people make them, with the media library's own command line:
// trimmed by stream copy (an edit that starts at a key frame, one that
// starts after it, in the middle of a run of B-frames), QuickTime movies of
// a minute of uncompressed sound at 44.1 and 48 kHz, eight channels of
// sound, no sound, a second, a minute. Each is walked, decoded in this
// process by the decoding step, and played as the carousel plays it (a
// PlayerItem for a use, its questions asked of bounded children): none is
// refused, each shows the first frame the library's own decoder shows,
// lasts what the library says its video stream lasts, plays every frame to
// its last, and its sound plays. A movie whose sound declares a rate no
// output plays is played silent. The movies are made once for the suite,
// from clips whose every frame shows its number.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/FileDescriptor.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/media/AudioOutput.h"
#include "platform/media/FrameRing.h"
#include "platform/media/MovieHeader.h"
#include "platform/media/OutsideMovieStep.h"
#include "platform/media/Player.h"
#include "platform/media/PlayerLayer.h"
#include "platform/ui/DisplayLink.h"
#include "support/TestSupport.h"
#include "support/platform/TestClip.h"

extern char** environ;

namespace ordinary_movies_test_cpp {

using namespace platform;
using namespace media_test;

namespace {

constexpr int kWidth = 64, kHeight = 48;
// Square, so that a movie filmed on its side fits it turned at its size.
const MediaUse kUse{"an ordinary movie", kWidth, kWidth};

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs the media library's command line (`program` found on the path) in
// `dir`, its output to a file there: the output, or nothing (with what it
// said in `error`) when it failed or did not end in time.
std::optional<std::string> run(const std::string& dir, std::vector<std::string> args, std::string& error) {
    const std::string out = dir + "/command.out", err = dir + "/command.err";
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    std::string line;
    for (const std::string& a : args) line += a + " ";
    if (rc != 0) {
        error = line + ": cannot be run (" + std::strerror(rc) + "): the package ffmpeg has it";
        return std::nullopt;
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(knot_test::kEventWait);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            error = line + ": did not end in time";
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = line + "failed: " + slurp(err);
        return std::nullopt;
    }
    return slurp(out);
}

std::vector<std::string> ffmpeg(std::initializer_list<std::string> args) {
    std::vector<std::string> all = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
    all.insert(all.end(), args);
    return all;
}

// The frames of one part of a joined movie: the numbers they show, and
// where the first of them starts in the joined movie (as the library shows
// it).
struct Part {
    std::string file;  // the part on its own, as the library decodes it
    int first = 0, last = 0;
    double at = 0;
};

// The longest a frame shows but the first (which shows from the start of a
// movie whose first key frame comes later) and the last (which stands to
// the end of its longest track): a frame's time and a little more.
constexpr double kSmallGap = 0.2;

// A movie and what the library's own tools say of it.
struct Movie {
    std::string name, path;
    bool silent = false;     // its sound declares a rate no output plays
    int expectedFirst = -1;  // the frame its edit starts at, where it has one
    int rotation = 0;        // its display matrix's turn, clockwise (its pictures stored turned back)
    // A joined movie's parts: every frame of each shown, in order, at its
    // time, and no other (the library shows the frames the join packed
    // together too).
    std::vector<Part> parts;
    // Its pictures as shown (the library turns them as their matrix says),
    // whatever their turn.
    int width = kWidth, height = kHeight;
    // How far its length may be from the library's: a joined movie and a
    // cut that keeps its lead-in last what their frames span, which their
    // edits tell otherwise by a few frames.
    double lengthSlack = 0.002;
    // By the library's tools: the first and last frames its decoder puts
    // out (by the numbers they show) and how many, its length (its video's
    // edit, else its video stream's), its sound's (0: none), its packets
    // in all.
    int first = -1, last = -1, frames = 0;
    double seconds = 0, soundSeconds = 0;
    std::uint64_t packets = 0;
    bool uncompressedSound = false;
    // What it lasts: its longest track (a sound no output plays is none).
    double length() const { return std::max(seconds, silent ? 0.0 : soundSeconds); }
};

// The frames the library decodes from `path`, as grey pictures of the
// movie's size, one after another: their count and the numbers shown by
// the first and the last.
bool decodeWithTheLibrary(const std::string& dir, Movie& m, std::string& error) {
    const auto grey =
        run(dir,
            ffmpeg({"-i", m.path, "-map", "0:v:0", "-vsync", "passthrough", "-f", "rawvideo", "-pix_fmt", "gray", "-"}),
            error);
    if (!grey) return false;
    const std::size_t size = static_cast<std::size_t>(m.width) * m.height;
    if (grey->empty() || grey->size() % size != 0) {
        error = m.name + ": the library's decoder gave " + std::to_string(grey->size()) + " bytes";
        return false;
    }
    m.frames = static_cast<int>(grey->size() / size);
    auto numberAt = [&](int n) {
        FramePlanes planes;
        planes.range = FramePlanes::Range::Full;
        planes.width = m.width;
        planes.height = m.height;
        planes.planes[0] = {reinterpret_cast<const std::uint8_t*>(grey->data()) + size * static_cast<std::size_t>(n),
                            m.width, m.width, m.height};
        return readFrameNumber(planes);
    };
    m.first = numberAt(0);
    m.last = numberAt(m.frames - 1);
    if (m.parts.empty()) return true;
    // A joined movie's parts: where their first frames start, by the
    // library's times of the frames it decoded, in the same order.
    const auto times = run(dir,
                           {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "frame=best_effort_timestamp_time", "-of", "csv=p=0", m.path},
                           error);
    if (!times) return false;
    std::vector<double> at;
    std::istringstream lines(*times);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) at.push_back(std::atof(line.c_str()));
    if (static_cast<int>(at.size()) != m.frames) {
        error = m.name + ": the library's prober gave " + std::to_string(at.size()) + " frames";
        return false;
    }
    for (std::size_t i = 0; i < m.parts.size(); ++i) {
        Part& p = m.parts[i];
        Movie part;
        part.name = m.name + ", part " + std::to_string(i + 1);
        part.path = p.file;
        if (!decodeWithTheLibrary(dir, part, error)) return false;
        p.first = part.first;
        p.last = part.last;
        int n = 0;
        while (n < m.frames && numberAt(n) != p.first) ++n;
        if (n == m.frames) {
            error = m.name + ": no frame " + std::to_string(p.first);
            return false;
        }
        p.at = at[static_cast<std::size_t>(n)] - at.front();
    }
    return true;
}

std::uint64_t be(const std::string& b, std::size_t at, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<std::uint8_t>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

// The length of the first track's edits (the picture's, in these movies),
// in seconds of the movie's time scale; 0 when it has none.
double editSeconds(const std::string& path) {
    const std::string b = slurp(path);
    const std::size_t movie = b.find("mvhd"), edits = b.find("elst");
    if (movie == std::string::npos || edits == std::string::npos || edits + 12 > b.size()) return 0;
    const bool wide = b[movie + 4] == 1;
    const double scale = static_cast<double>(be(b, movie + 4 + (wide ? 20 : 12), 4));
    const bool wideEdits = b[edits + 4] == 1;
    const std::uint64_t count = be(b, edits + 8, 4);
    double seconds = 0;
    for (std::uint64_t i = 0, at = edits + 12; i < count && at + (wideEdits ? 20 : 12) <= b.size(); ++i) {
        seconds += static_cast<double>(be(b, at, wideEdits ? 8 : 4)) / scale;
        at += wideEdits ? 20 : 12;
    }
    return seconds;
}

// Each stream's kind, codec, length and packets, by the library's prober.
bool describeWithTheLibrary(const std::string& dir, Movie& m, std::string& error) {
    const auto streams = run(dir,
                             {"ffprobe", "-v", "error", "-count_packets", "-show_entries",
                              "stream=codec_type,codec_name,duration,nb_read_packets", "-of", "csv=p=0", m.path},
                             error);
    if (!streams) return false;
    std::istringstream lines(*streams);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string codec, kind, duration, packets;
        std::getline(fields, codec, ',');
        std::getline(fields, kind, ',');
        std::getline(fields, duration, ',');
        std::getline(fields, packets, ',');
        m.packets += std::strtoull(packets.c_str(), nullptr, 10);
        if (kind == "video" && m.seconds == 0) m.seconds = std::atof(duration.c_str());
        if (kind == "audio" && m.soundSeconds == 0) {
            m.soundSeconds = std::atof(duration.c_str());
            m.uncompressedSound = codec.rfind("pcm_", 0) == 0;
        }
    }
    // The movie lasts its edit, where it has one.
    if (const double edited = editSeconds(m.path); edited > 0) m.seconds = edited;
    if (m.seconds > 0) return true;
    error = m.name + ": the library's prober says " + *streams;
    return false;
}

// `path` with its sound's rate (of a QuickTime movie of uncompressed sound
// at 8 kHz, in its first form) changed to 1 Hz, in its description and its
// media's time scale, as a movie from anyone may declare it.
bool declareOneHertz(const std::string& path) {
    std::string bytes = slurp(path);
    const std::size_t entry = bytes.find("sowt");
    // The rate, in 16.16, after the entry's reserved bytes, reference,
    // version, vendor, channels, sample size, compression and packet size.
    const std::size_t rate = entry + 4 + 8 + 16;
    if (entry == std::string::npos || rate + 4 > bytes.size() || bytes.compare(rate, 4, "\x1f\x40\x00\x00", 4) != 0)
        return false;
    bytes.replace(rate, 4, std::string("\x00\x01\x00\x00", 4));
    // The sound's media header: its time scale after version, flags and times.
    const std::string scale("\x00\x00\x1f\x40", 4);
    bool found = false;
    for (std::size_t at = bytes.find("mdhd"); at != std::string::npos; at = bytes.find("mdhd", at + 4))
        if (bytes.compare(at + 16, 4, scale) == 0) {
            bytes.replace(at + 16, 4, std::string("\x00\x00\x00\x01", 4));
            found = true;
        }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return found;
}

class OrdinaryMoviesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        gDir = new knot_test::TempDir;
        gMovies = new std::vector<Movie>;
        const auto started = std::chrono::steady_clock::now();
        gMade = make(gDir->str(), *gMovies);
        std::printf("made and described %zu movies in %.2f s\n", gMovies->size(),
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    static void TearDownTestSuite() {
        delete gMovies;
        delete gDir;
        gMovies = nullptr;
        gDir = nullptr;
    }

    // The movies, or why they could not be made ("" when they were).
    static std::string make(const std::string& dir, std::vector<Movie>& movies) {
        // Two seconds at 24 frames a second, and a minute at 4, each with a
        // tone (AAC, 44.1 kHz); the first coded again as a person's encoder
        // settings would: a key frame every half second, each P-frame after
        // two B-frames (frame 0 I, 1 and 2 B, 3 P, 4 and 5 B, 6 P...).
        const std::string original = dir + "/original.mp4", clip = dir + "/clip.mp4", minute = dir + "/minute.mp4";
        std::string error = writeTestClip(original, {.frames = 48, .width = kWidth, .height = kHeight, .toneHz = 440});
        if (!error.empty()) return error;
        error = writeTestClip(
            minute,
            {.frames = 240, .width = kWidth, .height = kHeight, .fps = 4, .gop = 8, .bFrames = 2, .toneHz = 440});
        if (!error.empty()) return error;
        if (!run(dir,
                 ffmpeg({"-i", original, "-c:v", "libx264", "-crf", "18", "-x264-params",
                         "keyint=12:min-keyint=12:scenecut=0:bframes=2:b-adapt=0", "-c:a", "copy", clip}),
                 error))
            return error;
        // Eight seconds and a third, a key frame every two seconds (frames
        // 0, 48, 96...), and parts of it: its first two seconds, two seconds
        // cut by stream copy from 3.1 s (which keep the frames from 48 on,
        // left out by their edit), and two from 6 s, joined (the frames of
        // each part as the library shows the part); and the same cut keeping
        // the frames before its first key frame (96) rather than from the
        // one before.
        const std::string longer = dir + "/longer.mp4", parts = dir + "/parts.txt";
        error = writeTestClip(
            longer, {.frames = 200, .width = kWidth, .height = kHeight, .gop = 48, .bFrames = 2, .toneHz = 440});
        if (!error.empty()) return error;
        const std::vector<std::vector<std::string>> partCommands = {
            {"-i", longer, "-t", "2", "-c", "copy", dir + "/part-a.mp4"},
            {"-ss", "3.1", "-i", longer, "-t", "2", "-c", "copy", dir + "/part-b.mp4"},
            {"-ss", "6", "-i", longer, "-t", "2", "-c", "copy", dir + "/part-c.mp4"},
            // And a picture alone, its first.
            {"-i", clip, "-frames:v", "1", "-an", "-c:v", "libx264", dir + "/picture.mp4"},
        };
        for (const auto& part : partCommands) {
            std::vector<std::string> command = ffmpeg({});
            command.insert(command.end(), part.begin(), part.end());
            if (!run(dir, command, error)) return error;
        }
        std::ofstream(parts) << "file 'part-a.mp4'\nfile 'part-b.mp4'\nfile 'part-c.mp4'\n";
        struct Recipe {
            const char* name;
            const char* file;
            std::vector<std::string> command;  // after ffmpeg's own options
            bool silent = false;
            int first = -1;
            int rotation = 0;
            std::vector<Part> parts = {};
            int scale = 1;  // of its pictures, to the others'
        };
        const std::string at = dir + "/";
        // Filmed on its side, as a phone held upright films: the pictures
        // stored turned back, their display matrix (written by the tag the
        // library's muxer takes, on a copy) saying to turn them by `degrees`
        // to show them upright, where the library shows their numbers
        // across the top.
        // The HEVC coder takes pictures of twice the size (it fails on 48
        // pixels a side).
        auto turned = [&](const std::string& file, int degrees, bool tenBits) -> std::vector<std::string> {
            const std::string back =
                std::string(tenBits ? "scale=128:96," : "") + (degrees == 90    ? "transpose=clock"
                                                               : degrees == 180 ? "hflip,vflip"
                                                               : degrees == 270 ? "transpose=cclock"
                                                                                : "null");
            const std::string stored = at + "stored-" + file;
            std::vector<std::string> command = ffmpeg({"-i", clip, "-vf", back, "-c:a", "copy"});
            if (tenBits) {
                command.insert(command.end(), {"-c:v", "libx265", "-pix_fmt", "yuv420p10le", "-profile:v", "main10",
                                               "-x265-params", "log-level=error", "-tag:v", "hvc1", stored});
            } else {
                command.insert(command.end(), {"-c:v", "libx264", "-x264-params", "keyint=12:bframes=2", stored});
            }
            if (!run(dir, command, error)) return {"-i", stored};  // fails the recipe
            return {"-i", stored, "-c", "copy", "-metadata:s:v", "rotate=" + std::to_string(degrees), at + file};
        };
        // Each edit starts at the first frame at or after the time asked
        // for: frame 12, a key frame; frame 5, the second of two B-frames,
        // which decodes after frames 0, 3, 1, 2, 6 and 4; frame 27, a
        // P-frame three after a key frame. The frames from the key frame
        // before are in the movie, left out by its edit.
        const std::vector<Recipe> recipes = {
            {"trimmed by stream copy at a key frame",
             "trim-key.mp4",
             {"-ss", "0.5", "-i", clip, "-c", "copy", at + "trim-key.mp4"},
             false,
             12},
            {"trimmed by stream copy in a run of B-frames",
             "trim-b.mp4",
             {"-ss", "0.2", "-i", clip, "-c", "copy", at + "trim-b.mp4"},
             false,
             5},
            {"trimmed by stream copy after a key frame",
             "trim-p.mp4",
             {"-ss", "1.1", "-i", clip, "-c", "copy", at + "trim-p.mp4"},
             false,
             27},
            {"a minute of uncompressed sound at 44.1 kHz",
             "pcm-44.mov",
             {"-i", minute, "-c:v", "copy", "-c:a", "pcm_s16le", at + "pcm-44.mov"}},
            {"a minute of uncompressed sound at 48 kHz",
             "pcm-48.mov",
             {"-i", minute, "-c:v", "copy", "-ar", "48000", "-c:a", "pcm_s16le", at + "pcm-48.mov"}},
            {"eight channels of sound",
             "eight.mp4",
             {"-i", clip, "-c:v", "copy", "-ac", "8", "-c:a", "aac", at + "eight.mp4"}},
            {"no sound", "silent.mp4", {"-i", clip, "-c", "copy", "-an", at + "silent.mp4"}},
            {"a second", "second.mp4", {"-i", clip, "-t", "1", "-c", "copy", at + "second.mp4"}},
            {"a minute, its movie box first",
             "minute-fast.mp4",
             {"-i", minute, "-c", "copy", "-movflags", "+faststart", at + "minute-fast.mp4"}},
            {"its sound declaring 1 Hz",
             "one-hertz.mov",
             {"-i", clip, "-c:v", "copy", "-ar", "8000", "-c:a", "pcm_s16le", at + "one-hertz.mov"},
             true},
            {"its sound at 4 kHz",
             "four-kilohertz.mov",
             {"-i", clip, "-c:v", "copy", "-ar", "4000", "-c:a", "pcm_s16le", at + "four-kilohertz.mov"},
             true},
            {"H.264 turned 90 degrees", "h264-90.mp4", turned("h264-90.mp4", 90, false), false, -1, 90},
            {"H.264 turned 180 degrees", "h264-180.mp4", turned("h264-180.mp4", 180, false), false, -1, 180},
            {"H.264 turned 270 degrees", "h264-270.mp4", turned("h264-270.mp4", 270, false), false, -1, 270},
            {"HEVC main 10 upright", "hevc-0.mp4", turned("hevc-0.mp4", 0, true), false, -1, 0, {}, 2},
            {"HEVC main 10 turned 90 degrees", "hevc-90.mp4", turned("hevc-90.mp4", 90, true), false, -1, 90, {}, 2},
            {"HEVC main 10 turned 180 degrees",
             "hevc-180.mp4",
             turned("hevc-180.mp4", 180, true),
             false,
             -1,
             180,
             {},
             2},
            {"HEVC main 10 turned 270 degrees",
             "hevc-270.mp4",
             turned("hevc-270.mp4", 270, true),
             false,
             -1,
             270,
             {},
             2},
            {"three parts joined, the middle one cut by stream copy",
             "joined.mp4",
             {"-f", "concat", "-safe", "0", "-i", parts, "-c", "copy", at + "joined.mp4"},
             false,
             -1,
             0,
             {{dir + "/part-a.mp4"}, {dir + "/part-b.mp4"}, {dir + "/part-c.mp4"}}},
            {"cut keeping the frames before its first key frame",
             "lead-in.mp4",
             {"-i", longer, "-ss", "3.1", "-t", "2", "-c", "copy", "-copyinkf", at + "lead-in.mp4"},
             false,
             96},
            {"a picture under five seconds of sound",
             "one-picture.mp4",
             {"-i", at + "picture.mp4", "-f", "lavfi", "-i", "sine=f=440:d=5", "-c:v", "copy", "-c:a", "aac",
              at + "one-picture.mp4"}},
            {"five seconds of sound over two of pictures",
             "sound-longer.mp4",
             {"-i", clip, "-f", "lavfi", "-i", "sine=f=440:d=5", "-map", "0:v", "-map", "1:a", "-c:v", "copy", "-c:a",
              "aac", at + "sound-longer.mp4"}},
        };
        for (const Recipe& r : recipes) {
            std::vector<std::string> command = ffmpeg({});
            command.insert(command.end(), r.command.begin(), r.command.end());
            if (!run(dir, command, error)) return error;
            Movie m{r.name, at + r.file, r.silent, r.first, r.rotation, r.parts, kWidth * r.scale, kHeight * r.scale};
            if (!m.parts.empty() || r.first == 96) m.lengthSlack = 0.15;
            if (std::string(r.file) == "one-hertz.mov" && !declareOneHertz(m.path))
                return "no sound description of 8 kHz in " + m.path;
            if (!decodeWithTheLibrary(dir, m, error) || !describeWithTheLibrary(dir, m, error)) return error;
            if (m.first < 0 || m.last < 0) return m.name + ": its frames show no numbers";
            movies.push_back(m);
        }
        return "";
    }

    static knot_test::TempDir* gDir;
    static std::vector<Movie>* gMovies;
    static std::string gMade;
};

knot_test::TempDir* OrdinaryMoviesTest::gDir = nullptr;
std::vector<Movie>* OrdinaryMoviesTest::gMovies = nullptr;
std::string OrdinaryMoviesTest::gMade;

// Turns the main run loop until `done` holds.
template <class Done>
bool runUntil(Done&& done) {
    return RunLoop::main()->runUntil(std::forward<Done>(done), knot_test::kEventWait);
}

}  // namespace

// The header walk takes each; a QuickTime movie of uncompressed sound counts
// the packets the library reads of it, not its frames of sound.
TEST_F(OrdinaryMoviesTest, TheHeaderWalkTakesEachAndCountsThePacketsOfUncompressedSound) {
    ASSERT_EQ(gMade, "");
    for (const Movie& m : *gMovies) {
        SCOPED_TRACE(m.name);
        const MovieHeaderCheck check = checkMovieHeaderOfFile(m.path);
        ASSERT_TRUE(check) << check.reason;
        if (m.uncompressedSound && !m.silent) {
            EXPECT_EQ(check.header->samples, m.packets);
        }
    }
}

// The frames a movie shows, by their numbers: a joined movie's parts, one
// after another; any other's, the library's from its first to its last.
std::vector<int> expectedFrames(const Movie& m) {
    std::vector<int> frames;
    for (const Part& p : m.parts)
        for (int n = p.first; n <= p.last; ++n) frames.push_back(n);
    return frames;
}

// Where frame `number` of a joined movie starts in it, by its part.
std::optional<double> partTime(const Movie& m, int number) {
    for (const Part& p : m.parts)
        if (number >= p.first && number <= p.last) return p.at + (number - p.first) / 24.0;
    return std::nullopt;
}

// Decoded by the step, in this process: the library's first frame first,
// every frame in order to the library's last (a joined movie's parts each
// at its time), each frame from the end of the one before and none longer
// than two of the movie's frames but the last, which stands to the end of
// its longest track; its pictures turned upright as the library shows
// them, and the sound of the whole movie (none where its rate is past what
// an output plays).
TEST_F(OrdinaryMoviesTest, TheDecodingStepGivesEveryFrameAndTheWholeSound) {
    ASSERT_EQ(gMade, "");
    for (const Movie& m : *gMovies) {
        SCOPED_TRACE(m.name);
        // A row that fails goes no further, the others go on.
        [&] {
            const FileDescriptor file(open(m.path.c_str(), O_RDONLY | O_CLOEXEC));
            OutsideMovieStep step;
            {
                LogCapture quiet;
                std::optional<Error> failed = step.open(file.get(), m.path, kWidth, kWidth);
                ASSERT_FALSE(failed) << failed->description();
                if (m.silent) {
                    EXPECT_TRUE(quiet.contains("plays without sound"));
                }
            }
            const OutsideMovieStep::Description& d = step.description();
            EXPECT_EQ(d.naturalWidth, m.width);
            EXPECT_EQ(d.naturalHeight, m.height);
            EXPECT_NEAR(d.duration.seconds(), m.length(), m.lengthSlack);
            EXPECT_EQ(d.hasSound, m.soundSeconds > 0 && !m.silent);
            std::shared_ptr<FrameRing> ring = FrameRing::create(2, PlanesLayout::of(m.width, m.height));
            ASSERT_TRUE(ring);
            ASSERT_EQ(step.start(kZero, ring, {44100, 2}), std::nullopt);
            std::vector<int> shown;
            MediaTime end = kZero;
            for (int n = 0; n < 1000; ++n) {
                Result<OutsideMovieStep::Frame> f = step.nextFrame(n % 2, kZero);
                ASSERT_TRUE(f) << f.error().description();
                EXPECT_EQ(f->index, static_cast<std::uint64_t>(n));
                // A join's frames packed within a millisecond are no frames.
                if (!m.parts.empty() && !f->last) {
                    EXPECT_GE((f->end - f->start).seconds(), 0.001) << "frame " << n;
                }
                const int number = readFrameNumber(*ring->planes(n % 2, nullptr));
                shown.push_back(number);
                EXPECT_EQ(f->start, end) << "frame " << number;
                end = f->end;
                if (const std::optional<double> due = partTime(m, number)) {
                    EXPECT_NEAR(f->start.seconds(), *due, 1.0 / 24 + 0.02) << "frame " << number << " at its time";
                }
                if (f->last) {
                    EXPECT_EQ(f->end, d.duration);
                    break;
                }
                if (n > 0) {
                    EXPECT_LE((f->end - f->start).seconds(), std::max(kSmallGap, 2 / d.frameRate))
                        << "frame " << number;
                }
            }
            ASSERT_FALSE(shown.empty());
            if (m.parts.empty()) {
                EXPECT_EQ(shown.front(), m.first);
                EXPECT_EQ(shown.back(), m.last);
                EXPECT_EQ(static_cast<int>(shown.size()), m.frames);
            } else {
                // Every part's frames, but for a few at the end of a part, where
                // the join's parts overlap (the frame before stands for them).
                for (const Part& p : m.parts) {
                    const auto in =
                        std::count_if(shown.begin(), shown.end(), [&](int n) { return n >= p.first && n <= p.last; });
                    EXPECT_GE(in, p.last - p.first + 1 - 3) << "of frames " << p.first << " to " << p.last;
                }
            }
            if (m.expectedFirst >= 0) {
                EXPECT_EQ(m.first, m.expectedFirst) << "the library's own first frame";
            }
            EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
            std::int64_t sound = 0;
            for (int chunk = 0; chunk < 100000; ++chunk) {
                const OutsideMovieStep::SoundChunk c = step.nextSound(OutsideMovieStep::kMaxSoundChunk);
                sound += static_cast<std::int64_t>(c.samples.size() / 2);
                if (c.ended) break;
            }
            // The sound lasts what the library says it does, within a coder's
            // frame (1,024 frames at 44.1 kHz).
            if (m.soundSeconds > 0 && !m.silent) {
                EXPECT_NEAR(static_cast<double>(sound) / 44100, m.soundSeconds, 0.025);
            } else {
                EXPECT_EQ(sound, 0);
            }
        }();
    }
}

// Played as the carousel plays them, each in bounded children: ready, as
// long as the library says, its still the library's first frame; then on
// frame time every frame in order to the last; and on the real clock its
// sound plays.
TEST_F(OrdinaryMoviesTest, EachPlaysThroughTheBoundedChildFromItsFirstFrameToItsLast) {
    ASSERT_EQ(gMade, "");
    for (const Movie& m : *gMovies) {
        SCOPED_TRACE(m.name);
        // A row that fails goes no further, the others go on.
        [&] {
            Ref<Player> player = Player::playerWithPlayerItem(PlayerItem::playerItemWithPath(m.path, kUse));
            Ref<PlayerLayer> layer = PlayerLayer::playerLayerWithPlayer(player);
            layer->setFrame({{0, 0}, {static_cast<double>(m.width), static_cast<double>(m.height)}});
            PlayerItem* item = player->currentItem();
            ASSERT_TRUE(runUntil([&] { return item->status() != PlayerItem::Status::Unknown; }));
            ASSERT_EQ(item->status(), PlayerItem::Status::ReadyToPlay) << item->error()->description();
            EXPECT_NEAR(item->duration().seconds(), m.length(), m.lengthSlack);
            int still = -1;
            ASSERT_TRUE(runUntil([&] {
                std::shared_ptr<const FramePlanes> planes = item->currentPlanes();
                still = planes ? readFrameNumber(*planes) : -1;
                return still >= 0;
            }));
            EXPECT_EQ(still, m.first);

            // Frame time: two display frames in each of the movie's frames.
            ASSERT_GT(item->nominalFrameRate(), 0);
            const double step = 0.5 / item->nominalFrameRate();
            std::vector<int> shown;
            {
                const double clock = RunLoop::startFrameTime();
                // Off again however the block is left.
                struct EndFrameTime {
                    ~EndFrameTime() { RunLoop::endFrameTime(); }
                } endFrameTime;
                const double display = Display::main().now();
                player->play();
                const int steps = static_cast<int>(std::ceil(m.length() / step)) + 10;
                for (int i = 1; i <= steps && player->rate() != 0; ++i) {
                    RunLoop::setFrameTime(clock + i * step);
                    Display::main().stepTo(display + i * step);
                    ASSERT_TRUE(drainMainQueue());
                    std::shared_ptr<const FramePlanes> planes = layer->framePlanes();
                    ASSERT_TRUE(planes);
                    const int n = readFrameNumber(*planes);
                    if (shown.empty() || shown.back() != n) shown.push_back(n);
                    // A joined movie's frame is the one due at the player's time.
                    const double now = player->currentTime().seconds();
                    if (const std::optional<double> due = partTime(m, n); due && player->rate() != 0) {
                        EXPECT_LE(*due, now + 1.0 / 24 + 0.02) << "frame " << n << " at " << now;
                        EXPECT_GE(*due, now - kSmallGap) << "frame " << n << " at " << now;
                    }
                }
                EXPECT_EQ(player->rate(), 0) << "played to its end";
                // Its last frame stays at its end.
                ASSERT_TRUE(runUntil([&] {
                    std::shared_ptr<const FramePlanes> planes = layer->framePlanes();
                    const int n = planes ? readFrameNumber(*planes) : -1;
                    if (n >= 0 && (shown.empty() || shown.back() != n)) shown.push_back(n);
                    return n == m.last;
                }));
            }
            EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
            const int frames = m.parts.empty() ? m.frames : static_cast<int>(expectedFrames(m).size());
            EXPECT_GE(static_cast<int>(shown.size()), frames * 9 / 10) << "the frames, each in its turn";
            EXPECT_EQ(item->status(), PlayerItem::Status::ReadyToPlay);

            // The real clock, from the start: its sound plays (a tenth of a
            // second of it), or a movie without sound it can play moves on.
            player->seekToTime(kZero, kZero, kZero);
            ASSERT_TRUE(drainMainQueue());
            player->play();
            const double start = Display::main().now();
            const auto wall = std::chrono::steady_clock::now();
            const bool sounds = m.soundSeconds > 0 && !m.silent;
            const auto tenth = static_cast<std::uint64_t>(AudioOutput::shared().sampleRate() / 10);
            ASSERT_TRUE(runUntil([&] {
                const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
                Display::main().stepTo(start + elapsed);
                (void)layer->framePlanes();
                return item->status() == PlayerItem::Status::Failed ||
                       (sounds ? item->soundFramesPlayed() > tenth : player->currentTime().seconds() > 0.1);
            }));
            EXPECT_EQ(item->status(), PlayerItem::Status::ReadyToPlay);
            if (!sounds) {
                EXPECT_EQ(item->soundFramesPlayed(), 0u);
            }
            player->pause();
        }();
    }
}

}  // namespace ordinary_movies_test_cpp
