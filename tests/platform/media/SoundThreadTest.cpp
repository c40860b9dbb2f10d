// The sound output's thread against real parts of OpenAL and SDL's audio: a
// loopback device whose mix the test holds inside the library (a sink that
// takes nothing), SDL's disk writer into a pipe whose reader goes away (a
// device that disconnects) or into a folder that appears later (a device
// that comes after the launch), the system's sound server started after the
// launch and restarted, its device closed while nothing plays and opened
// again for the next sound, a sound server that accepts and answers
// nothing, and ALSA's capture from its null device (which says it holds
// hundreds of millions of samples) or from a pipe nobody writes (a read
// that blocks).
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
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/Log.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/RunLoop.h"
#include "platform/media/AudioPlayer.h"
#include "platform/media/AudioRecorder.h"
#include "platform/media/AudioSession.h"
#include "platform/media/MovieSoundStream.h"
#include "platform/media/MovieSoundTrack.h"
#include "platform/media/SoundLibrary.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"
#include "support/platform/AudioTestSupport.h"
#include "support/platform/HeldMix.h"
#include "support/platform/SilentSoundServer.h"
#include "support/platform/SoundCaseInCopy.h"
#include "support/platform/SoundServerProcess.h"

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

std::string folderOfCopy() { return knot_test::soundCaseFolder(kFolderVariable); }

// A movie's sound of `seconds` of a tone, playing until a fifth of a second
// of it was played; null when it could not be made or never played.
std::unique_ptr<MovieSoundStream> playingStream(double seconds) {
    std::unique_ptr<MovieSoundStream> stream = MovieSoundStream::make(MovieSoundStream::outputFormat());
    if (!stream) return nullptr;
    const std::vector<std::int16_t> samples = tone(seconds);
    stream->queue(samples.data(), samples.size());
    stream->play(1.0);
    if (!knot_test::waitUntil([&] { return stream->framesPlayed() >= AudioOutput::kOutputRate / 5; })) return nullptr;
    return stream;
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
    // Long enough to be playing still when the mix goes on, however long
    // the held stretch below took (a slow build takes seconds over it).
    media_test::writeWav(effect, std::vector<media_test::Stretch>{{10.0, 0.5}}, 44100);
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
        // Sources and buffers made and let go of meanwhile leave nothing
        // waiting for the sound thread (which may still take what waited
        // before, on its way into the held call).
        const std::size_t waiting = output.handlesWaiting();
        for (int i = 0; i < 1000; ++i) {
            output.deleteSource(output.makeSource());
            output.deleteSource(output.makeStream());
            output.deleteBuffer(output.makeBuffer(SoundData::make(1, 16, 22050, samples.data(), 64)));
        }
        EXPECT_LE(output.handlesWaiting(), waiting);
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
    // What failed above shows in the status: the case ends the process.
    std::exit(::testing::Test::HasFailure() ? 1 : 0);
}

namespace {

// How a copy's end came out: its closing ("closed", "left open"; "" when it
// did not say), and the seconds from its saying so to the copy's end.
struct Ending {
    std::string closing;
    double secondsToEnd = 0;
};

// Runs the disabled case `name` in a fresh copy with a folder of its own,
// until the copy has ended (with status 0). ThreadSanitizer's own end of a
// process that has threads (a second's sleep, for races at exit) is left
// out: it is the tool's, not the program's.
Ending endingOfCopy(const std::string& name) {
    knot_test::TempDir dir;
    const char* tsanOptions = std::getenv("TSAN_OPTIONS");
    auto child = knot_test::ChildProcess::start(
        name, {std::string(kFolderVariable) + "=" + dir.str(),
               std::string("TSAN_OPTIONS=") + (tsanOptions ? tsanOptions : "") + " atexit_sleep_ms=0"});
    EXPECT_TRUE(child.started());
    if (!child.started()) return {};
    Ending ending;
    Clock::time_point said = Clock::now();
    while (std::optional<std::string> line = child.readLine()) {
        if (line->rfind("closing ", 0) != 0) {
            std::printf("  %s\n", line->c_str());  // what the copy found, as its own output
            continue;
        }
        ending.closing = line->substr(8);
        said = Clock::now();
    }
    EXPECT_EQ(child.wait(), std::optional<int>(0)) << name;
    ending.secondsToEnd = std::chrono::duration<double>(Clock::now() - said).count();
    return ending;
}

std::string closingOfCopy(const std::string& name) { return endingOfCopy(name).closing; }

}  // namespace

// The end has one deadline: the exit handler does not wait for the held
// device again once the run's end gave it its time. The bound is the normal
// build's: a sanitizer's own end of a process (its reports, its shadow
// memory let go of) takes a loaded machine longer than the bound itself,
// and there the copy's end, left open and with its status, is what is
// checked.
TEST(SoundThread, NothingACallerAsksWaitsForAHeldMixAndTheEndLeavesItOpenWithinItsOneBound) {
    const Ending ending = endingOfCopy("SoundThread.DISABLED_NothingACallerAsksWaitsForAHeldMix");
    EXPECT_EQ(ending.closing, "left open");
    std::printf("the copy ended %.3f s after its end's wait\n", ending.secondsToEnd);
    if (!knot_test::kUnderSanitizer) {
        EXPECT_LT(ending.secondsToEnd, AudioOutput::kCloseWaitSeconds) << "the exit waited for the held device again";
    }
}

// ---- A device that goes away ----

namespace {

// SDL's disk writer's sink: a pipe this copy reads, as a sound card takes
// sound, counting the frames it took (the output's: 16-bit stereo); closing
// it makes the writer's next write fail, and SDL say the device went away.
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
                    _bytes += static_cast<std::uint64_t>(n);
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
    // Sound frames taken.
    std::uint64_t frames() const { return _bytes.load() / (2 * sizeof(std::int16_t)); }

private:
    std::string _path;
    int _fd = -1;
    std::atomic<bool> _running{false};
    std::thread _reader;
    std::atomic<std::uint64_t> _bytes{0};
};

}  // namespace

// Run only by the case below, in a process of its own whose sound goes
// through SDL's disk writer into a pipe.
TEST(SoundThread, DISABLED_ADisconnectedDeviceStopsTheStreamsClockAndAnotherIsTried) {
    signal(SIGPIPE, SIG_IGN);
    const std::string folder = folderOfCopy();
    const std::string fifo = folder + "/sink";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    setenv("SDL_DISKAUDIOFILE", fifo.c_str(), 1);
    setenv("SDL_AUDIODRIVER", "disk", 1);
    LogCapture log;
    PipeSink sink(fifo);
    sink.start();
    AudioOutput& output = AudioOutput::shared();
    ASSERT_EQ(media_test::openedKind(output), AudioOutput::Kind::Device) << output.name();

    std::unique_ptr<MovieSoundStream> stream = playingStream(5.0);
    ASSERT_TRUE(stream);
    const std::uint64_t rate = AudioOutput::kOutputRate;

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
    setenv("SDL_AUDIODRIVER", "pulseaudio", 1);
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

// Run only by the case below, in a process of its own whose sound server is
// one that answers nothing.
TEST(SoundThread, DISABLED_APlayerGivesUpWaitingForAnOpeningTheServerHolds) {
    // Kept to the end of the process: the server never answers.
    static knot_test::SilentSoundServer& server = *new knot_test::SilentSoundServer(folderOfCopy() + "/server");
    ASSERT_TRUE(server.listening());
    setenv("PULSE_SERVER", server.address().c_str(), 1);
    setenv("SDL_AUDIODRIVER", "pulseaudio", 1);
    AudioOutput& output = AudioOutput::shared();
    ASSERT_TRUE(knot_test::waitUntil([&] { return server.accepted() > 0; }));
    // The sound thread stands still inside SDL's opening: a player's wait
    // for the output ends, and says it did not open; so does the next
    // player's.
    EXPECT_FALSE(output.waitUntilOpen());
    EXPECT_EQ(output.kind(), AudioOutput::Kind::Opening);
    EXPECT_FALSE(output.waitUntilOpen());
    AudioOutput::closeAll(Clock::now() + std::chrono::milliseconds(250));
    std::printf("done\n");
    std::fflush(stdout);
}

TEST(SoundThread, APlayerGivesUpWaitingForAnOpeningTheServerHolds) {
    EXPECT_TRUE(knot_test::soundCaseIsDone("SoundThread.DISABLED_APlayerGivesUpWaitingForAnOpeningTheServerHolds",
                                           kFolderVariable));
}

// ---- Frame time and a held sound thread ----

namespace {

// Steps `frames` frames of frame time from `start`, as the headless shell
// does, each reading the microphone's meters; the count of frames stepped.
int stepFrames(AudioOutput& output, double start, int frames, AudioRecorder* recorder = nullptr) {
    for (int i = 1; i <= frames; ++i) {
        RunLoop::setFrameTime(start + i / 60.0);
        output.catchUp();
        if (recorder) recorder->updateMeters();
    }
    return frames;
}

bool copyIsDone(const std::string& name) { return knot_test::soundCaseIsDone(name, kFolderVariable); }

}  // namespace

// Run only by the case below, in a process of its own on frame time, whose
// shared output is the silent one.
TEST(SoundThread, DISABLED_AFrameWhoseMixWasMissedIsTheLastToWaitUntilTheSoundThreadCatchesUp) {
    ASSERT_TRUE(AudioOutput::openSharedAs(AudioOutput::Open::Silent));
    const double start = RunLoop::startFrameTime();
    AudioOutput& output = AudioOutput::shared();
    output.catchUp();
    ASSERT_EQ(output.kind(), AudioOutput::Kind::Silent);
    auto* device = static_cast<ALCdevice*>(output.loopbackDevice());
    ASSERT_TRUE(device);
    LogCapture log;
    {
        // The silent output's mix held: the sound thread's next mix waits.
        knot_test::HeldMix held(device);
        ASSERT_TRUE(held.waitUntilHeld());
        // One frame waits its whole wait; the next 300 do not wait again.
        stepFrames(output, start, 1);
        ASSERT_TRUE(log.contains("did not mix a frame's sound"));
        stepFrames(output, start + 1 / 60.0, 300);
        std::printf("stepped\n");
        std::fflush(stdout);
        EXPECT_TRUE(held.isHeld());
        held.release();
    }
    // Once it has caught up, the frames wait for their mix again: each
    // frame reads what was mixed up to its time.
    ASSERT_TRUE(knot_test::waitUntil([&] {
        return output.framesRendered() >=
               static_cast<long long>((RunLoop::now() - start) * AudioOutput::kOutputRate) - 1;
    }));
    for (int i = 302; i < 320; ++i) {
        stepFrames(output, start + (i - 1) / 60.0, 1);
        EXPECT_GE(output.framesRendered(),
                  static_cast<long long>((RunLoop::now() - start) * AudioOutput::kOutputRate) - 1);
    }
    std::printf("done\n");
    std::fflush(stdout);
    RunLoop::endFrameTime();
}

TEST(SoundThread, AFrameWhoseMixWasMissedIsTheLastToWaitUntilTheSoundThreadCatchesUp) {
    EXPECT_TRUE(copyIsDone("SoundThread.DISABLED_AFrameWhoseMixWasMissedIsTheLastToWaitUntilTheSoundThreadCatchesUp"));
}

// Run only by the case below, in a process of its own on frame time, whose
// shared output is the silent one, and whose sound thread works slowly: its
// first rounds take a second and a half of the processor each, as a sound
// thread does on a busy machine or under a sanitizer, longer than a frame
// used to wait for it.
TEST(SoundThread, DISABLED_OnFrameTimeASlowSoundThreadKeepsEachSoundAtItsFrame) {
    ASSERT_TRUE(AudioOutput::openSharedAs(AudioOutput::Open::Silent));
    const double start = RunLoop::startFrameTime();
    AudioOutput& output = AudioOutput::shared();
    output.catchUp();
    ASSERT_EQ(output.kind(), AudioOutput::Kind::Silent);
    LogCapture log;
    // A second of sound, asked for before the first frame, ends at the 60th
    // (a slice of the mix later at most).
    const std::vector<std::int16_t> samples = tone(1.0);
    const SoundBufferID sound = output.makeBuffer(
        SoundData::make(2, 16, AudioOutput::kOutputRate, samples.data(), samples.size() * sizeof(std::int16_t)));
    const SoundSourceID source = output.makeSource();
    output.setBuffer(source, sound);
    output.slowRoundsForTests(3, 1.5);
    output.play(source);
    int endedAt = 0;
    for (int frame = 1; frame <= 90 && endedAt == 0; ++frame) {
        RunLoop::setFrameTime(start + frame / 60.0);
        output.catchUp();
        if (!output.isPlaying(source)) endedAt = frame;
    }
    std::printf("the sound ended at frame %d\n", endedAt);
    EXPECT_GE(endedAt, 60);
    EXPECT_LE(endedAt, 62);
    EXPECT_FALSE(log.contains("did not mix a frame's sound"))
        << "a slow sound thread was taken for one that stood still";
    std::printf("done\n");
    std::fflush(stdout);
    RunLoop::endFrameTime();
}

TEST(SoundThread, OnFrameTimeASlowSoundThreadKeepsEachSoundAtItsFrame) {
    EXPECT_TRUE(copyIsDone("SoundThread.DISABLED_OnFrameTimeASlowSoundThreadKeepsEachSoundAtItsFrame"));
}

namespace {

// Whether a thread of this process is inside a read of `path` (a pipe),
// other than on the descriptor `own`.
bool someThreadReads(const std::string& path, int own) {
    bool found = false;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return false;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream syscallFile(std::string("/proc/self/task/") + entry->d_name + "/syscall");
        long number = -1;
        std::string fd;
        syscallFile >> number >> fd;
        if (number != SYS_read || fd.empty()) continue;
        const int descriptor = static_cast<int>(std::strtol(fd.c_str(), nullptr, 16));
        char target[4096] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(descriptor);
        if (descriptor != own && readlink(link.c_str(), target, sizeof target - 1) > 0 && path == target) found = true;
    }
    closedir(dir);
    return found;
}

}  // namespace

// Run only by the case below, in a process of its own on frame time, whose
// capture device (ALSA's default) reads from a pipe that nobody writes.
TEST(SoundThread, DISABLED_ACaptureThatBlocksHoldsNeitherPlaybackNorFrames) {
    const std::string folder = folderOfCopy();
    const std::string fifo = folder + "/microphone";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Kept open for good: the pipe has a writer, which writes nothing.
    const int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    std::ofstream(folder + "/asound.conf") << "pcm.!default {\n type file\n slave.pcm { type null }\n"
                                           << " file \"/dev/null\"\n infile \"" << fifo << "\"\n format \"raw\"\n}\n";
    setenv("ALSA_CONFIG_PATH", (folder + "/asound.conf").c_str(), 1);
    setenv("SDL_AUDIODRIVER", "alsa", 1);
    ASSERT_TRUE(AudioOutput::openSharedAs(AudioOutput::Open::Silent));
    const double start = RunLoop::startFrameTime();
    AudioOutput& output = AudioOutput::shared();
    ASSERT_TRUE(knot_test::waitUntil([] { return AudioInput::isCaptureDeviceProbed(); }));
    ASSERT_TRUE(AudioInput::isCaptureDeviceAvailable());
    AutoreleasePool pool;
    Ref<AudioRecorder> recorder =
        AudioRecorder::audioRecorderWithURL("/dev/null", Value::Dictionary{{kAudioSettingSampleRate, 12000.0}});
    ASSERT_TRUE(recorder);
    recorder->setMeteringEnabled(true);
    ASSERT_TRUE(recorder->record());
    ASSERT_EQ(recorder->source(), AudioInput::Source::Device);
    ASSERT_TRUE(knot_test::waitUntil([&] { return someThreadReads(fifo, writer); })) << "the capture never read";

    // A fifth of a second of sound, played at the first frame, has ended
    // by the 60th; each of 300 frames has its mix.
    const std::vector<std::int16_t> samples = tone(0.2);
    const SoundBufferID sound = output.makeBuffer(
        SoundData::make(2, 16, AudioOutput::kOutputRate, samples.data(), samples.size() * sizeof(std::int16_t)));
    const SoundSourceID source = output.makeSource();
    output.setBuffer(source, sound);
    LogCapture log;
    output.play(source);
    stepFrames(output, start, 60, recorder.get());
    EXPECT_FALSE(output.isPlaying(source));
    stepFrames(output, start + 1.0, 240, recorder.get());
    EXPECT_FALSE(log.contains("did not mix a frame's sound")) << "a frame waited for the sound thread";
    EXPECT_GE(output.framesRendered(), static_cast<long long>(5.0 * AudioOutput::kOutputRate) - 1);
    EXPECT_TRUE(someThreadReads(fifo, writer));
    std::printf("done\n");
    std::fflush(stdout);
    RunLoop::endFrameTime();
    // The capture thread stays inside the library: the process ends without
    // the library's teardown.
}

TEST(SoundThread, ACaptureThatBlocksHoldsNeitherPlaybackNorFrames) {
    EXPECT_TRUE(copyIsDone("SoundThread.DISABLED_ACaptureThatBlocksHoldsNeitherPlaybackNorFrames"));
}

// ---- A capture device that says it holds more than real time gives ----

namespace {

// The peak of this process's resident memory, in kB.
long peakMemoryKB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

}  // namespace

// Run only by the case below, in a process of its own whose capture device
// is ALSA's null device.
TEST(SoundThread, DISABLED_ACaptureDeviceThatSaysItHoldsMoreIsReadAtTheRealTimePace) {
    const std::string folder = folderOfCopy();
    std::ofstream(folder + "/asound.conf") << "pcm.!default {\n type null\n}\n";
    setenv("ALSA_CONFIG_PATH", (folder + "/asound.conf").c_str(), 1);
    setenv("SDL_AUDIODRIVER", "alsa", 1);
    ASSERT_TRUE(knot_test::waitUntil([] { return AudioInput::isCaptureDeviceProbed(); }));
    ASSERT_TRUE(AudioInput::isCaptureDeviceAvailable());
    const long memoryBefore = peakMemoryKB();
    const int rate = 44100;
    const std::string file = folder + "/heard.wav";
    {
        AutoreleasePool pool;
        Ref<AudioRecorder> recorder =
            AudioRecorder::audioRecorderWithURL(file, Value::Dictionary{{kAudioSettingSampleRate, rate}});
        ASSERT_TRUE(recorder);
        recorder->setMeteringEnabled(true);
        const auto started = Clock::now();
        ASSERT_TRUE(recorder->record());
        ASSERT_EQ(recorder->source(), AudioInput::Source::Device);
        // The meters' timer, until the recorder's file has taken what it
        // heard, and 50 times more.
        double longest = 0;
        const auto read = [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const auto before = Clock::now();
            recorder->updateMeters();
            longest = std::max(longest, std::chrono::duration<double>(Clock::now() - before).count());
        };
        ASSERT_TRUE(knot_test::waitUntil([&] {
            read();
            return std::filesystem::file_size(file) > 44;
        }));
        for (int i = 0; i < 50; ++i) read();
        recorder->stop();
        const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
        // What the recorder took is what the real time gave, with the
        // tenth of a second a capture starts with.
        const auto heard = static_cast<double>(std::filesystem::file_size(file) - 44) / 2;
        std::printf("heard %.0f samples in %.3f s; the longest reading of the meters took %.1f ms\n", heard, elapsed,
                    longest * 1000);
        EXPECT_GT(heard, 0);
        EXPECT_LE(heard, (elapsed + 2 * RealTimeAllowance::kFirstSeconds) * rate);
    }
    const long grown = peakMemoryKB() - memoryBefore;
    std::printf("memory grew %ld kB\n", grown);
    EXPECT_LT(grown, 64 * 1024) << "the capture's reading grew with what the device says it holds";
    std::printf("done\n");
    std::fflush(stdout);
}

TEST(SoundThread, ACaptureDeviceThatSaysItHoldsMoreIsReadAtTheRealTimePace) {
    EXPECT_TRUE(copyIsDone("SoundThread.DISABLED_ACaptureDeviceThatSaysItHoldsMoreIsReadAtTheRealTimePace"));
}

// ---- A device that comes after the launch ----

// Run only by the case below, in a process of its own whose only driver,
// SDL's disk writer, writes into a folder that is not there yet.
TEST(SoundThread, DISABLED_TheSilentOutputMovesOntoADeviceThatOpensLater) {
    const std::string folder = folderOfCopy();
    const std::string later = folder + "/later";
    setenv("SDL_DISKAUDIOFILE", (later + "/sink.raw").c_str(), 1);
    setenv("SDL_AUDIODRIVER", "disk", 1);
    LogCapture log;
    AudioOutput& output = AudioOutput::shared();
    ASSERT_EQ(media_test::openedKind(output), AudioOutput::Kind::Silent) << output.name();

    // A movie's sound plays on the silent output.
    std::unique_ptr<MovieSoundStream> stream = playingStream(30.0);
    ASSERT_TRUE(stream);
    const std::uint64_t rate = AudioOutput::kOutputRate;

    // The device comes: the sound moves onto it and goes on from where it was.
    ASSERT_TRUE(std::filesystem::create_directory(later));
    ASSERT_TRUE(knot_test::waitUntil([&] { return output.kind() == AudioOutput::Kind::Device; }));
    EXPECT_TRUE(log.contains("which opened after the launch"));
    std::size_t saidNone = 0;
    for (const std::string& line : log.lines()) saidNone += line.find("no sound device") != std::string::npos;
    EXPECT_EQ(saidNone, 1u) << "the tries were not quiet";
    const std::uint64_t moved = stream->framesPlayed();
    ASSERT_TRUE(knot_test::waitUntil([&] { return stream->framesPlayed() > moved + rate / 5; }));
    EXPECT_LT(stream->framesPlayed(), stream->framesQueued());
    EXPECT_TRUE(knot_test::waitUntil([&] { return std::filesystem::file_size(later + "/sink.raw") > rate; }));
    std::printf("done\n");
    std::fflush(stdout);
    stream.reset();
    EXPECT_EQ(AudioOutput::closeAll(Clock::now() + std::chrono::seconds(10)), AudioOutput::Closing::Closed);
}

TEST(SoundThread, TheSilentOutputMovesOntoADeviceThatOpensLater) {
    EXPECT_TRUE(copyIsDone("SoundThread.DISABLED_TheSilentOutputMovesOntoADeviceThatOpensLater"));
}

// ---- A sound server that starts after the launch ----

namespace {

// The files of the sound library this process maps, and the files of memory
// it maps code from.
std::size_t soundLibraryFilesMapped() {
    std::ifstream maps("/proc/self/maps");
    std::set<std::string> files;
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range, permissions, offset, device, inode, file;
        fields >> range >> permissions >> offset >> device >> inode;
        std::getline(fields >> std::ws, file);
        if (file.find("libopenal") != std::string::npos ||
            (file.find("memfd:") != std::string::npos && permissions.find('x') != std::string::npos))
            files.insert(file);
    }
    return files.size();
}

std::string linesOf(const LogCapture& log) {
    std::string text;
    for (const std::string& line : log.lines()) text += line + "\n";
    return text;
}

// Sound taken from a capture until `samples` were heard; false when the
// capture failed or heard nothing in time.
bool captureHears(AudioOutput& output, CaptureID capture, std::size_t samples) {
    std::size_t heard = 0;
    bool failed = false;
    return knot_test::waitUntil([&] {
               AudioOutput::Captured captured = output.takeCaptured(capture);
               heard += captured.samples.size();
               failed = failed || captured.failed;
               return failed || heard >= samples;
           }) &&
           !failed;
}

}  // namespace

// Run only by the case below, in a process of its own whose sound library
// started while the sound server it is told of was not running yet. Its
// only back end is the server's: where ALSA's plugin for the server is
// installed, ALSA's default device becomes the server too, which would hide
// what this case shows.
TEST(SoundThread, DISABLED_ASoundServerStartedAfterTheLaunchIsPlayedThroughAndAfterItsRestartToo) {
    knot_test::SoundServerProcess server(folderOfCopy());
    setenv("PULSE_SERVER", server.address().c_str(), 1);
    setenv("SDL_AUDIODRIVER", "pulseaudio", 1);
    LogCapture log;
    AudioOutput& output = AudioOutput::shared();
    ASSERT_EQ(media_test::openedKind(output), AudioOutput::Kind::Silent) << output.name();

    // A movie's sound plays on the silent output, and a recording hears
    // silence: there is no microphone either.
    std::unique_ptr<MovieSoundStream> stream = playingStream(60.0);
    ASSERT_TRUE(stream);
    const std::uint64_t rate = AudioOutput::kOutputRate;
    ASSERT_TRUE(knot_test::waitUntil([&] { return output.captureDeviceAvailable().has_value(); }));
    EXPECT_FALSE(*output.captureDeviceAvailable());
    AutoreleasePool pool;
    Ref<AudioRecorder> recorder =
        AudioRecorder::audioRecorderWithURL("/dev/null", Value::Dictionary{{kAudioSettingSampleRate, 12000.0}});
    ASSERT_TRUE(recorder);
    recorder->setMeteringEnabled(true);
    ASSERT_TRUE(recorder->record());
    recorder->updateMeters();
    EXPECT_EQ(recorder->source(), AudioInput::Source::Silence);

    // The server starts: the sound moves onto it (SDL's audio started
    // again, whose driver for the server did not start at the launch), and
    // the server plays it, through the library loaded at the launch.
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(knot_test::waitUntil([&] { return output.kind() == AudioOutput::Kind::Device; }));
    EXPECT_TRUE(log.contains("which opened after the launch")) << linesOf(log);
    EXPECT_EQ(soundLibraryFilesMapped(), 1u);
    const std::uint64_t moved = stream->framesPlayed();
    ASSERT_TRUE(knot_test::waitUntil([&] { return stream->framesPlayed() > moved + rate / 2; }));
    EXPECT_TRUE(knot_test::waitUntil([&] { return server.streamsPlayed() == 1; }));

    // Its microphone is found, and the recording hears it from then on.
    EXPECT_TRUE(knot_test::waitUntil([&] {
        recorder->updateMeters();
        return recorder->source() == AudioInput::Source::Device;
    }));
    EXPECT_EQ(output.captureDevicesFound(), 1u);
    EXPECT_TRUE(knot_test::waitUntil([&] { return server.capturesRecording() == 1; }));
    recorder->stop();
    recorder = nullptr;
    EXPECT_TRUE(knot_test::waitUntil([&] { return server.capturesRecording() == 0; }));

    // An effect that plays on a source of its own, from a buffer.
    const std::vector<std::int16_t> samples = tone(5.0);
    const SoundBufferID effect = output.makeBuffer(
        SoundData::make(2, 16, AudioOutput::kOutputRate, samples.data(), samples.size() * sizeof(std::int16_t)));
    const SoundSourceID source = output.makeSource();
    output.setBuffer(source, effect);
    output.play(source);

    // The microphone hears it too.
    const CaptureID capture = output.openCapture(12000);
    output.setCapturing(capture, true);
    EXPECT_TRUE(captureHears(output, capture, 1200));
    EXPECT_EQ(server.capturesRecording(), 1);

    // Stopped and started again, then killed and started again twice: the
    // sound and the microphone come back each time, through the library
    // loaded at the launch.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round == 0 ? "stopped" : "killed");
        if (round == 0)
            server.stop();
        else
            server.kill();
        ASSERT_TRUE(knot_test::waitUntil([&] { return output.isLost(); }));
        const std::uint64_t played = stream->framesPlayed();
        if (round == 0) {
            // While the device is lost, the effect's source is changed and
            // then its buffer let go of: the sound thread takes both with no
            // device to call.
            output.setGain(source, 0.5f);
            output.play(source, 100);
            ASSERT_TRUE(knot_test::waitUntil([&] { return output.changesApplied() >= output.changesAsked(); }));
            output.deleteBuffer(effect);
            ASSERT_TRUE(knot_test::waitUntil([&] { return output.changesApplied() >= output.changesAsked(); }));
            EXPECT_TRUE(output.isLost());
            EXPECT_FALSE(output.isPlaying(source)) << "a source whose buffer went plays on";
        }
        ASSERT_TRUE(server.start());
        ASSERT_TRUE(knot_test::waitUntil([&] { return !output.isLost(); }));
        EXPECT_TRUE(log.contains(" again")) << linesOf(log);
        ASSERT_TRUE(knot_test::waitUntil([&] { return stream->framesPlayed() > played + rate / 2; }));
        EXPECT_LT(stream->framesPlayed(), stream->framesQueued());
        EXPECT_TRUE(knot_test::waitUntil([&] { return server.streamsPlayed() == 1; }));
        (void)output.takeCaptured(capture);
        EXPECT_TRUE(captureHears(output, capture, 1200));
    }
    EXPECT_EQ(soundLibraryFilesMapped(), 1u) << "another copy of the library was loaded";
    std::printf("done\n");
    std::fflush(stdout);
    output.closeCapture(capture);
    output.deleteSource(source);
    stream.reset();
    EXPECT_EQ(AudioOutput::closeAll(Clock::now() + std::chrono::seconds(10)), AudioOutput::Closing::Closed);
}

TEST(SoundThread, ASoundServerStartedAfterTheLaunchIsPlayedThroughAndAfterItsRestartToo) {
    ASSERT_TRUE(knot_test::SoundServerProcess::installed()) << "the sound server's package (scripts/packages.txt)";
    EXPECT_TRUE(
        copyIsDone("SoundThread.DISABLED_ASoundServerStartedAfterTheLaunchIsPlayedThroughAndAfterItsRestartToo"));
}

// Run only by the case below, in a process of its own whose sound goes to a
// sound server of its own.
TEST(SoundThread, DISABLED_TheDeviceIsLetGoOfWhileNothingPlaysAndOpensAgainForTheNextSound) {
    knot_test::SoundServerProcess server(folderOfCopy());
    ASSERT_TRUE(server.start());
    setenv("PULSE_SERVER", server.address().c_str(), 1);
    setenv("SDL_AUDIODRIVER", "pulseaudio", 1);
    LogCapture log;
    AudioOutput& output = AudioOutput::shared();
    ASSERT_EQ(media_test::openedKind(output), AudioOutput::Kind::Device) << output.name();
    const std::uint64_t rate = AudioOutput::kOutputRate;

    // An effect plays to its end; then nothing plays, and the server's
    // stream goes (SDL's device, whose thread wakes for every request of
    // the server, is let go of).
    const std::vector<std::int16_t> samples = tone(0.5);
    const SoundBufferID effect = output.makeBuffer(
        SoundData::make(2, 16, AudioOutput::kOutputRate, samples.data(), samples.size() * sizeof(std::int16_t)));
    const SoundSourceID source = output.makeSource();
    output.setBuffer(source, effect);
    output.play(source);
    EXPECT_TRUE(knot_test::waitUntil([&] { return server.streamsPlayed() == 1; }));
    ASSERT_TRUE(knot_test::waitUntil([&] {
        const SourceStatus status = output.status(source);
        return status.state == SoundState::Stopped && !status.pending;
    }));
    ASSERT_TRUE(knot_test::waitUntil([&] { return server.streamsPlayed() == 0; })) << linesOf(log);

    // The next sound opens it again and is heard; the second time, the
    // server was killed while nothing played and comes back only after the
    // sound was asked for: the device is lost, then found again.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "the server there" : "the server killed meanwhile");
        if (round == 1) server.kill();
        std::unique_ptr<MovieSoundStream> stream = MovieSoundStream::make(MovieSoundStream::outputFormat());
        ASSERT_TRUE(stream);
        const std::vector<std::int16_t> sound = tone(3.0);
        stream->queue(sound.data(), sound.size());
        const Clock::time_point asked = Clock::now();
        stream->play(1.0);
        if (round == 1) {
            ASSERT_TRUE(knot_test::waitUntil([&] { return output.isLost(); })) << linesOf(log);
            EXPECT_EQ(stream->framesPlayed(), 0u) << "counted as heard with no server";
            ASSERT_TRUE(server.start());
            ASSERT_TRUE(knot_test::waitUntil([&] { return !output.isLost(); })) << linesOf(log);
        }
        ASSERT_TRUE(knot_test::waitUntil([&] { return stream->framesPlayed() > 0; }));
        const double firstHeard = std::chrono::duration<double>(Clock::now() - asked).count();
        ASSERT_TRUE(knot_test::waitUntil([&] { return stream->framesPlayed() >= rate / 5; }));
        EXPECT_TRUE(knot_test::waitUntil([&] { return server.streamsPlayed() == 1; }));
        if (round == 0) {
            EXPECT_FALSE(output.isLost());
            EXPECT_FALSE(log.contains("the sound device")) << linesOf(log);
        }
        std::printf("round %d: heard from %.3f s after it was asked\n", round, firstHeard);
        stream.reset();
        EXPECT_TRUE(knot_test::waitUntil([&] { return server.streamsPlayed() == 0; }));
    }
    std::printf("done\n");
    std::fflush(stdout);
    output.deleteSource(source);
    output.deleteBuffer(effect);
    EXPECT_EQ(AudioOutput::closeAll(Clock::now() + std::chrono::seconds(10)), AudioOutput::Closing::Closed);
}

TEST(SoundThread, TheDeviceIsLetGoOfWhileNothingPlaysAndOpensAgainForTheNextSound) {
    ASSERT_TRUE(knot_test::SoundServerProcess::installed()) << "the sound server's package (scripts/packages.txt)";
    EXPECT_TRUE(copyIsDone("SoundThread.DISABLED_TheDeviceIsLetGoOfWhileNothingPlaysAndOpensAgainForTheNextSound"));
}

}  // namespace sound_thread_test_cpp
