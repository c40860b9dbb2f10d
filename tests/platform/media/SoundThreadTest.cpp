// The sound output's thread against real parts of OpenAL: a loopback device
// whose mix the test holds inside the library (a sink that takes nothing),
// the library's wave writer into a pipe whose reader goes away (a device
// that disconnects), and a sound server that accepts and answers nothing.
// What a player, a movie's sound stream or the end of the run asks must
// return while the library is held: a call that waited would hang the case
// until its timeout. Each case with a device of its own runs in a fresh copy
// of this program, whose shared output is that device.
#include "platform/media/AudioOutput.h"

#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/Log.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/RunLoop.h"
#include "platform/media/AudioPlayer.h"
#include "platform/media/AudioSession.h"
#include "platform/media/MovieSoundStream.h"
#include "platform/media/MovieSoundTrack.h"
#include "platform/media/SoundLibrary.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"
#include "support/platform/AudioTestSupport.h"
#include "support/platform/HeldMix.h"
#include "support/platform/SilentSoundServer.h"

namespace sound_thread_test_cpp {

using namespace platform;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kFolderVariable = "SOUND_THREAD_TEST_FOLDER";

// A thread's scheduling state ('R' running, 'S' asleep...), by its id.
char threadState(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// The id of the thread named `name`, or nothing.
std::optional<pid_t> threadNamed(const std::string& name) {
    std::optional<pid_t> found;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return found;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string line;
        std::getline(comm, line);
        if (line == name) found = static_cast<pid_t>(std::atoi(entry->d_name));
    }
    closedir(dir);
    return found;
}

// Stereo 16-bit frames of a tone at the output's rate.
std::vector<std::int16_t> tone(double seconds) {
    std::vector<std::int16_t> samples(static_cast<std::size_t>(seconds * AudioOutput::kOutputRate) * 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(8000 * std::sin(static_cast<double>(i / 2) * 0.06));
    return samples;
}

std::string folderOfCopy() {
    const char* folder = std::getenv(kFolderVariable);
    return folder ? folder : "/tmp";
}

double energy(const std::vector<float>& mix) {
    double e = 0;
    for (float v : mix) e += static_cast<double>(v) * v;
    return e;
}

// The next `frames` of a loopback device's mix, pulled on the caller's thread.
std::vector<float> mixOf(ALCdevice* device, int frames) {
    auto render = reinterpret_cast<LPALCRENDERSAMPLESSOFT>(alcGetProcAddress(nullptr, "alcRenderSamplesSOFT"));
    std::vector<float> mix(static_cast<std::size_t>(frames) * 2);
    SoundCall call;
    if (call) render(device, mix.data(), frames);
    return mix;
}

}  // namespace

// What the old code did on the caller's thread, as a check of the ground the
// other cases stand on: with the mix held inside the library, a source's
// stop from another thread waits for it (asleep in the call), and returns
// once the mix goes on.
TEST(SoundThread, ALibraryCallFromAnotherThreadWaitsForAHeldMix) {
    setUpSoundLibrary();
    auto open = reinterpret_cast<LPALCLOOPBACKOPENDEVICESOFT>(alcGetProcAddress(nullptr, "alcLoopbackOpenDeviceSOFT"));
    auto setThreadContext =
        reinterpret_cast<ALCboolean(ALC_APIENTRY*)(ALCcontext*)>(alcGetProcAddress(nullptr, "alcSetThreadContext"));
    ASSERT_TRUE(open && setThreadContext);
    ALCdevice* device = open(nullptr);
    ASSERT_TRUE(device);
    const ALCint attributes[] = {
        ALC_FORMAT_CHANNELS_SOFT, ALC_STEREO_SOFT, ALC_FORMAT_TYPE_SOFT, ALC_FLOAT_SOFT, ALC_FREQUENCY, 44100, 0};
    ALCcontext* context = alcCreateContext(device, attributes);
    ASSERT_TRUE(context);
    std::atomic<bool> calling{false}, returned{false};
    std::atomic<pid_t> tid{0};
    ALuint source = 0, buffer = 0;
    std::thread caller;
    {
        ASSERT_TRUE(setThreadContext(context));
        alGenSources(1, &source);
        alGenBuffers(1, &buffer);
        const std::vector<std::int16_t> samples(4410, 1000);
        alBufferData(buffer, AL_FORMAT_MONO16, samples.data(), 4410 * 2, 44100);
        alSourcei(source, AL_BUFFER, static_cast<ALint>(buffer));
        alSourcei(source, AL_LOOPING, AL_TRUE);
        alSourcePlay(source);
        knot_test::HeldMix held(device);
        ASSERT_TRUE(held.waitUntilHeld());
        caller = std::thread([&] {
            setThreadContext(context);
            tid = static_cast<pid_t>(syscall(SYS_gettid));
            calling = true;
            alSourceStop(source);
            returned = true;
            setThreadContext(nullptr);
        });
        ASSERT_TRUE(knot_test::waitUntil([&] { return returned || (calling && threadState(tid) == 'S'); }));
        EXPECT_FALSE(returned) << "the stop did not wait for the held mix";
        held.release();
        EXPECT_TRUE(knot_test::waitUntil([&] { return returned.load(); }));
    }
    caller.join();
    ALint state = 0;
    alGetSourcei(source, AL_SOURCE_STATE, &state);
    EXPECT_EQ(state, AL_STOPPED);
    alDeleteSources(1, &source);
    alDeleteBuffers(1, &buffer);
    setThreadContext(nullptr);
    alcDestroyContext(context);
    alcCloseDevice(device);
}

// ---- A held mix ----

// Run only by the case below, in a process of its own whose shared output is
// a loopback device this case mixes.
TEST(SoundThread, DISABLED_NothingACallerAsksWaitsForAHeldMix) {
    ASSERT_TRUE(AudioOutput::openSharedAs(AudioOutput::Open::Loopback));
    AudioOutput& output = AudioOutput::shared();
    ASSERT_NE(media_test::openedKind(output), AudioOutput::Kind::None);
    auto* device = static_cast<ALCdevice*>(output.loopbackDevice());
    ASSERT_TRUE(device);
    const std::string effect = folderOfCopy() + "/effect.wav";
    media_test::writeWav(effect, std::vector<media_test::Stretch>{{0.2, 0.5}}, 44100);
    AutoreleasePool pool;
    Ref<AudioPlayer> player = AudioPlayer::audioPlayerWithContentsOfFile(effect);
    ASSERT_TRUE(player);

    // A movie's sound plays as the mix is pulled.
    std::unique_ptr<MovieSoundStream> stream = MovieSoundStream::make(MovieSoundStream::outputFormat());
    ASSERT_TRUE(stream);
    const std::vector<std::int16_t> samples = tone(1.0);
    stream->queue(samples.data(), samples.size());
    stream->play(1.0);
    ASSERT_TRUE(knot_test::waitUntil([&] {
        (void)mixOf(device, 441);
        return stream->framesPlayed() > 0;
    }));

    {
        // The sound thread's next call that takes the device's lock waits:
        // the stream's end.
        knot_test::HeldMix held(device);
        ASSERT_TRUE(held.waitUntilHeld());
        stream.reset();
        const std::optional<pid_t> soundThread = threadNamed("sound output");
        ASSERT_TRUE(soundThread);
        ASSERT_TRUE(knot_test::waitUntil([&] {
            return threadState(*soundThread) == 'S' && output.changesApplied() < output.changesAsked();
        })) << "the sound thread was never held";
        // Everything a caller asks returns meanwhile: an effect played,
        // shaped, asked after and stopped, another stream made and dropped,
        // the device volume, a frame's catching up.
        ASSERT_TRUE(player->play());
        player->setVolume(0.5f);
        EXPECT_TRUE(player->isPlaying());
        EXPECT_GE(player->currentTime(), 0.0);
        player->pause();
        ASSERT_TRUE(player->play());
        auto another = MovieSoundStream::make(MovieSoundStream::outputFormat());
        ASSERT_TRUE(another);
        another->queue(samples.data(), samples.size());
        another->play(1.0);
        EXPECT_EQ(another->framesPlayed(), 0u);
        EXPECT_TRUE(another->isSounding());
        another.reset();
        AudioSession::sharedInstance()->setOutputVolume(0.9f);
        output.catchUp();
        EXPECT_TRUE(held.isHeld());
        held.release();
    }
    // Once the mix goes on, so does the sound thread: what was asked is done.
    ASSERT_TRUE(knot_test::waitUntil([&] {
        (void)mixOf(device, 441);
        return output.changesApplied() >= output.changesAsked();
    }));
    EXPECT_GT(energy(mixOf(device, 4410)), 1.0) << "the effect plays";
    player->stop();

    // The end, while the mix is held again: the device is left open, and
    // the process ends all the same, without the library's teardown.
    knot_test::HeldMix held(device);
    ASSERT_TRUE(held.waitUntilHeld());
    player->play();
    const AudioOutput::Closing closing = AudioOutput::closeAll(Clock::now() + std::chrono::milliseconds(250));
    std::printf("closing %s\n", closing == AudioOutput::Closing::Closed ? "closed" : "left open");
    std::fflush(stdout);
    held.abandon();
    std::exit(0);
}

namespace {

// Runs the disabled case `name` in a fresh copy with a folder of its own:
// how its end's closing came out ("closed", "left open"; "" when it did not
// say), once the copy has ended with status 0.
std::string closingOfCopy(const std::string& name) {
    knot_test::TempDir dir;
    auto child = knot_test::ChildProcess::start(name, {std::string(kFolderVariable) + "=" + dir.str()});
    EXPECT_TRUE(child.started());
    if (!child.started()) return "";
    std::string closing;
    while (std::optional<std::string> line = child.readLine())
        if (line->rfind("closing ", 0) == 0) closing = line->substr(8);
    EXPECT_EQ(child.wait(), std::optional<int>(0)) << name;
    return closing;
}

}  // namespace

TEST(SoundThread, NothingACallerAsksWaitsForAHeldMixAndTheEndLeavesItOpen) {
    EXPECT_EQ(closingOfCopy("SoundThread.DISABLED_NothingACallerAsksWaitsForAHeldMix"), "left open");
}

// ---- A device that goes away ----

namespace {

// The library's wave writer's sink: a pipe this copy reads, as a sound card
// takes sound, counting the frames it took; closing it makes the writer's
// next write fail, and the library say the device disconnected.
class PipeSink {
public:
    explicit PipeSink(const std::string& path) : _path(path) {}
    ~PipeSink() { stop(); }

    void start() {
        stop();
        _fd = open(_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        // A small pipe: little of what was mixed waits in it unheard.
        fcntl(_fd, F_SETPIPE_SZ, 4096);
        _running = true;
        _reader = std::thread([this] {
            std::vector<char> chunk(4096);
            while (_running) {
                const ssize_t n = read(_fd, chunk.data(), chunk.size());
                if (n > 0) {
                    take(chunk.data(), static_cast<std::size_t>(n));
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            }
        });
    }
    void stop() {
        _running = false;
        if (_reader.joinable()) _reader.join();
        if (_fd >= 0) close(_fd);
        _fd = -1;
    }
    // Sound frames taken (the stream's own rate: the device's).
    std::uint64_t frames() const { return _bytes.load() / std::max<std::uint32_t>(_frameBytes.load(), 1); }

private:
    void take(const char* data, std::size_t n) {
        // Each device's writing starts with a 44-byte header; its block
        // align says the bytes of a frame.
        for (std::size_t i = 0; i < n; ++i) {
            if (_header.size() < 44) {
                _header.push_back(data[i]);
                if (_header.size() == 44) {
                    std::uint16_t align = 0;
                    std::memcpy(&align, _header.data() + 32, 2);
                    _frameBytes = align;
                }
                continue;
            }
            ++_bytes;
        }
    }

    std::string _path;
    int _fd = -1;
    std::atomic<bool> _running{false};
    std::thread _reader;
    std::string _header;
    std::atomic<std::uint32_t> _frameBytes{0};
    std::atomic<std::uint64_t> _bytes{0};

public:
    // A new device writes a header of its own.
    void expectHeader() { _header.clear(); }
};

}  // namespace

// Run only by the case below, in a process of its own whose sound goes
// through the library's wave writer into a pipe.
TEST(SoundThread, DISABLED_ADisconnectedDeviceStopsTheStreamsClockAndAnotherIsTried) {
    signal(SIGPIPE, SIG_IGN);
    const std::string folder = folderOfCopy();
    const std::string fifo = folder + "/sink";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(folder + "/alsoft.conf") << "[wave]\nfile = " << fifo << "\n";
    setenv("ALSOFT_CONF", (folder + "/alsoft.conf").c_str(), 1);
    setenv("ALSOFT_DRIVERS", "wave", 1);
    LogCapture log;
    PipeSink sink(fifo);
    sink.start();
    AudioOutput& output = AudioOutput::shared();
    ASSERT_EQ(media_test::openedKind(output), AudioOutput::Kind::Device) << output.name();

    std::unique_ptr<MovieSoundStream> stream = MovieSoundStream::make(MovieSoundStream::outputFormat());
    ASSERT_TRUE(stream);
    const std::vector<std::int16_t> samples = tone(5.0);
    stream->queue(samples.data(), samples.size());
    stream->play(1.0);
    const std::uint64_t rate = AudioOutput::kOutputRate;
    ASSERT_TRUE(knot_test::waitUntil([&] { return stream->framesPlayed() >= rate / 5; }));

    // The sink goes: the device disconnects. What was played stands at what
    // the sink took (with what the small pipe and a period of the writer
    // held), never at what was queued.
    sink.stop();
    ASSERT_TRUE(knot_test::waitUntil([&] { return log.contains("the sound device was disconnected"); }));
    ASSERT_TRUE(knot_test::waitUntil([&] { return output.isLost(); }));
    const std::uint64_t played = stream->framesPlayed();
    const std::uint64_t heard = sink.frames();
    EXPECT_LE(played, heard + rate / 5) << "counted as played what nobody heard";
    EXPECT_LT(played, stream->framesQueued());
    std::printf("played %llu of %llu, the sink took %llu\n", static_cast<unsigned long long>(played),
                static_cast<unsigned long long>(stream->framesQueued()), static_cast<unsigned long long>(heard));

    // Tried again: the writer's next device waits for a reader of the pipe.
    // Until then nothing more is played.
    EXPECT_EQ(stream->framesPlayed(), played);
    sink.expectHeader();
    sink.start();
    ASSERT_TRUE(knot_test::waitUntil([&] { return log.contains("again") && !output.isLost(); }));
    // The stream goes on from where it was heard.
    ASSERT_TRUE(knot_test::waitUntil([&] { return stream->framesPlayed() > played + rate / 5; }));
    EXPECT_GT(sink.frames(), 0u);
    std::printf("done\n");
    std::fflush(stdout);
    stream.reset();
    EXPECT_EQ(AudioOutput::closeAll(Clock::now() + std::chrono::seconds(10)), AudioOutput::Closing::Closed);
    sink.stop();
}

TEST(SoundThread, ADisconnectedDeviceStopsTheStreamsClockAndAnotherIsTried) {
    knot_test::TempDir dir;
    auto child =
        knot_test::ChildProcess::start("SoundThread.DISABLED_ADisconnectedDeviceStopsTheStreamsClockAndAnotherIsTried",
                                       {std::string(kFolderVariable) + "=" + dir.str()});
    ASSERT_TRUE(child.started());
    bool done = false;
    while (std::optional<std::string> line = child.readLine()) done = done || *line == "done";
    EXPECT_EQ(child.wait(), std::optional<int>(0));
    EXPECT_TRUE(done);
}

// ---- A sound server that answers nothing ----

// Run only by the case below, in a process of its own whose sound server is
// one that answers nothing.
TEST(SoundThread, DISABLED_TheEndIsBoundedWhileTheSoundThreadWaitsForTheServer) {
    // Kept to the end of the process: the server never answers.
    static knot_test::SilentSoundServer& server = *new knot_test::SilentSoundServer(folderOfCopy() + "/server");
    ASSERT_TRUE(server.listening());
    setenv("PULSE_SERVER", server.address().c_str(), 1);
    setenv("ALSOFT_DRIVERS", "pulse", 1);
    AudioOutput& output = AudioOutput::shared();
    // The sound thread connects, and waits for an answer.
    ASSERT_TRUE(knot_test::waitUntil([&] { return server.accepted() > 0; }));
    EXPECT_EQ(output.kind(), AudioOutput::Kind::Opening);
    // Players made meanwhile play once a device opens; none waits.
    const std::string effect = folderOfCopy() + "/effect.wav";
    media_test::writeWav(effect, std::vector<media_test::Stretch>{{0.1, 0.5}}, 22050);
    AutoreleasePool pool;
    Ref<AudioPlayer> player = AudioPlayer::audioPlayerWithContentsOfFile(effect);
    ASSERT_TRUE(player);
    EXPECT_TRUE(player->play());
    const AudioOutput::Closing closing = AudioOutput::closeAll(Clock::now() + std::chrono::milliseconds(250));
    std::printf("closing %s\n", closing == AudioOutput::Closing::Closed ? "closed" : "left open");
    std::fflush(stdout);
}

TEST(SoundThread, TheEndIsBoundedWhileTheSoundThreadWaitsForTheServer) {
    EXPECT_EQ(closingOfCopy("SoundThread.DISABLED_TheEndIsBoundedWhileTheSoundThreadWaitsForTheServer"), "left open");
}

}  // namespace sound_thread_test_cpp
