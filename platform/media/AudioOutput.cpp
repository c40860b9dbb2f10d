#include "platform/media/AudioOutput.h"

#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>
#include <SDL2/SDL.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/media/AudioFileReader.h"
#include "platform/media/SoundLibrary.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// The silent output mixes in slices of 10 ms, about what a sound card's
// period would be, so a source stops within a slice of its real end; the
// sound thread looks at its sources as often while any plays.
constexpr int kSliceFrames = AudioOutput::kOutputRate / 100;
constexpr auto kTick = std::chrono::milliseconds(10);
// With nothing playing, it still looks at the device now and then.
constexpr auto kIdleTick = std::chrono::milliseconds(250);
// A lost device is tried again after this long, then at doubling intervals.
constexpr double kFirstRetrySeconds = 0.25;
constexpr double kLongestRetrySeconds = 8.0;
// After a lost device, the tries made whatever they could find, and how often
// a try that would see what the last failed one saw is made after them (a
// server behind a socket the service manager keeps shows no change).
constexpr unsigned kUngatedLostTries = 4;
constexpr double kSamePlacesRetrySeconds = 60.0;
// A capture keeps this many seconds of what it heard for its reader.
constexpr int kCapturedSeconds = 2;
// The frames a device takes from the mix at a time (SDL's period): about
// 46 ms at the output's rate, the sound's latency on top of the server's.
// Half of it costs SDL's thread twice the wake-ups and twice its processor
// time (3 to 7 % of a core on a busy machine), for a latency a child would
// not hear.
constexpr Uint16 kDevicePeriodFrames = 2048;
// SDL's device is let go of once nothing has played for this long, and
// opened again for the next sound: its thread wakes for every request of
// the sound server (some twenty times a second) whether anything plays or
// not, which was most of the sound's processor time while a screen stood
// silent.
constexpr double kRestSeconds = 10.0;
// For this long after SDL's device opened, its clock must stand twice
// kStallSeconds before the device counts as lost: a sound server's sink that
// was idle when the stream came may take the first period and then sleep out
// its idle stretch (PulseAudio's null sink: some 1.9 s).
constexpr double kSettleSeconds = 5.0;

double seconds(Clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

ALenum libraryFormat(const SoundData& data) {
    if (data.bits == 8) return data.channels == 1 ? AL_FORMAT_MONO8 : AL_FORMAT_STEREO8;
    return data.channels == 1 ? AL_FORMAT_MONO16 : AL_FORMAT_STEREO16;
}

// Every output made, for the end of the process; guarded by gOutputsMutex.
std::mutex gOutputsMutex;
auto& gOutputs = *new std::vector<AudioOutput*>();
// Set when the process has begun to end: outputs made afterwards open nothing.
bool gEnding = false;

// slowOpeningForTests(): what each output's opening spends more.
std::atomic<double> gSlowOpeningSeconds{0};

std::atomic<std::uint32_t> gNextHandle{1};
std::uint32_t nextHandle() { return gNextHandle.fetch_add(1, std::memory_order_relaxed); }

// The sound library's extensions that the sound threads call, found once.
struct SoundExtensions {
    ALCboolean(ALC_APIENTRY* setThreadContext)(ALCcontext*) = nullptr;
    LPALCLOOPBACKOPENDEVICESOFT loopbackOpenDevice = nullptr;
    LPALCRENDERSAMPLESSOFT renderSamples = nullptr;
};

const SoundExtensions& soundExtensions() {
    static const SoundExtensions extensions = [] {
        SoundExtensions e;
        if (alcIsExtensionPresent(nullptr, "ALC_EXT_thread_local_context"))
            e.setThreadContext = reinterpret_cast<ALCboolean(ALC_APIENTRY*)(ALCcontext*)>(
                alcGetProcAddress(nullptr, "alcSetThreadContext"));
        if (alcIsExtensionPresent(nullptr, "ALC_SOFT_loopback")) {
            e.loopbackOpenDevice =
                reinterpret_cast<LPALCLOOPBACKOPENDEVICESOFT>(alcGetProcAddress(nullptr, "alcLoopbackOpenDeviceSOFT"));
            e.renderSamples =
                reinterpret_cast<LPALCRENDERSAMPLESSOFT>(alcGetProcAddress(nullptr, "alcRenderSamplesSOFT"));
        }
        return e;
    }();
    return extensions;
}

}  // namespace

// ---- The system's audio (SDL's), shared by the sound and capture threads ----

namespace sound_system {

// SDL's audio subsystem as the sound threads use it. Every call into it is
// made under `mutex` (SDL's list of open devices is not guarded): by the sound
// thread (the device's opening, closing and restarts) and the capture thread
// (the microphone's). SDL's own threads call back into the output without
// it. The subsystem is started with SDL_AudioInit, never through SDL's
// reference counts, which only the window shell's video uses.
struct State {
    std::mutex mutex;
    bool started = false;
    // The driver SDL started on, and how many times it was started: a
    // restart closes every device opened before it, and a capture of an
    // earlier start is gone.
    std::string driver;
    std::uint64_t generation = 0;
    bool failureLogged = false;
};

State& state() {
    static State& s = *new State;
    return s;
}

// How long a place placesSeen looks at counts as changing after it changed.
constexpr std::time_t kSettlingPlaceSeconds = 2;

// What a try of SDL's default device could find: the driver list, the sound
// servers' sockets (a server that starts makes its socket anew), the disk
// driver's file's folder and the sound cards' device folder (a card that comes
// or goes changes it). Empty when a server is named by an address that cannot
// be looked at, or when one of these changed in the last seconds: a server
// that has just made its socket may not take connections yet.
std::string placesSeen() {
    std::string seen = soundDriverList();
    bool settled = true;
    const auto note = [&seen, &settled](const std::string& path) {
        struct stat st {};
        seen += "\n" + path;
        if (::stat(path.c_str(), &st) != 0) return;
        seen += " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                std::to_string(st.st_mtim.tv_nsec);
        settled = settled && std::time(nullptr) - st.st_mtim.tv_sec > kSettlingPlaceSeconds;
    };
    if (const char* server = std::getenv("PULSE_SERVER"); server && *server) {
        // One address or a list; only files of the machine can be looked at.
        std::istringstream addresses(server);
        for (std::string address; addresses >> address;) {
            if (address.rfind("unix:", 0) == 0) address.erase(0, 5);
            if (address.empty() || address[0] != '/') return {};
            note(address);
        }
    }
    if (const char* runtime = std::getenv("PULSE_RUNTIME_PATH"); runtime && *runtime)
        note(std::string(runtime) + "/native");
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        note(std::string(runtime) + "/pulse/native");
        note(std::string(runtime) + "/pipewire-0");
    }
    note("/run/pulse/native");
    if (const char* file = std::getenv("SDL_DISKAUDIOFILE"); file && *file)
        note(std::filesystem::path(file).parent_path().string());
    note("/dev/snd");
    return settled ? seen : std::string();
}

// Starts SDL's audio on the driver list (SoundLibrary.h), or starts it
// again, so that its drivers look for their servers anew; with the lock
// held. False when no driver of the list starts.
bool startLocked(State& s, bool again) {
    if (s.started && !again) return true;
    const std::string list = soundDriverList();
    if (s.started) SDL_AudioQuit();
    s.started = SDL_AudioInit(list.c_str()) == 0;
    ++s.generation;
    if (!s.started) {
        s.driver.clear();
        if (!s.failureLogged) {
            s.failureLogged = true;
            log("AudioOutput: none of the sound drivers \"%s\" starts (%s)", list.c_str(), SDL_GetError());
        }
        return false;
    }
    const char* driver = SDL_GetCurrentAudioDriver();
    s.driver = driver ? driver : "";
    return true;
}

// What SDL keeps for the calling thread (the last error's text among it),
// let go of as a thread of ours that called SDL ends: SDL lets go of it
// itself only for the threads it made.
void endThread() { SDL_TLSCleanup(); }

// Whether starting SDL's audio again may find a device its drivers now
// miss: it did not start, or started on a driver other than the list's
// first (whose server did not answer then).
bool restartMayFindMoreLocked(const State& s) {
    if (!s.started) return true;
    const std::string list = soundDriverList();
    return list.substr(0, list.find(',')) != s.driver;
}

}  // namespace sound_system

// ---- Sound data ----

std::shared_ptr<const SoundData> SoundData::make(int channels, int bits, int rate, const void* data, std::size_t size) {
    if ((channels != 1 && channels != 2) || (bits != 8 && bits != 16) || rate <= 0 || (!data && size > 0)) return {};
    auto sound = std::make_shared<SoundData>();
    sound->channels = channels;
    sound->bits = bits;
    sound->rate = rate;
    if (size % sound->frameBytes() != 0) return {};
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (size > 0) sound->bytes.assign(bytes, bytes + size);
    return sound;
}

std::shared_ptr<const SoundData> SoundData::of(const PCMBuffer& pcm) {
    return make(pcm.channels, 16, pcm.sampleRate, pcm.samples.data(), pcm.samples.size() * sizeof(std::int16_t));
}

// ---- What callers ask, and what the sound thread publishes ----

namespace sound_thread {

// What a caller asked a source to be, as the sound thread takes it.
struct Wanted {
    bool stream = false;
    SourceSettings settings;
    SoundBufferID buffer = 0;
    int passes = 1;
    std::uint64_t contentSerial = 0;
    SoundState transport = SoundState::Initial;
    std::optional<std::int64_t> fromFrame;
    std::uint64_t transportSerial = 0;
};

}  // namespace sound_thread

struct AudioOutput::SourceRecord {
    sound_thread::Wanted wanted;
    // A stream's chunks that the sound thread has not taken yet.
    std::vector<std::shared_ptr<const SoundData>> chunks;
    bool listed = false;  // in _changedSources
    bool taken = false;   // the sound thread has seen it
    // Published by the sound thread.
    SoundState state = SoundState::Initial;
    std::int64_t offset = 0;
    std::uint64_t heard = 0;
    std::uint64_t appliedTransport = 0;
};

struct AudioOutput::BufferRecord {
    std::shared_ptr<const SoundData> data;
};

struct AudioOutput::CaptureRecord {
    int rate = 0;
    bool capturing = false;
    bool closed = false;
    bool listed = false;
    bool taken = false;  // the capture thread has seen it
    std::vector<std::int16_t> samples;
    bool failed = false;
    // The devices opened for it: more than one when it was opened again.
    std::uint64_t opened = 0;
};

namespace sound_thread {

using Kind = AudioOutput::Kind;

// One round of the sound thread: what it took from the callers, and what
// it has to publish.
struct Work {
    struct Source {
        SoundSourceID id = 0;
        Wanted wanted;
        std::vector<std::shared_ptr<const SoundData>> chunks;
    };
    struct Published {
        SoundSourceID id = 0;
        SoundState state = SoundState::Initial;
        std::int64_t offset = 0;
        std::uint64_t heard = 0;
        std::uint64_t appliedTransport = 0;
    };
    // Taken.
    bool sourcesTaken = false;
    std::vector<std::pair<SoundBufferID, std::shared_ptr<const SoundData>>> newBuffers;
    std::vector<SoundSourceID> deadSources;
    std::vector<Source> sources;
    std::vector<SoundBufferID> deadBuffers;
    std::optional<float> masterGain;
    bool suspended = false;
    double mixUpTo = 0;
    std::uint64_t catchUps = 0;
    std::uint64_t asked = 0;
    // To publish.
    std::vector<Published> published;
    std::optional<Kind> kind;
    std::string name;
    std::optional<bool> lost;
    void* loopbackDevice = nullptr;
    // A device opened after the first (after a loss, or in place of the
    // silent output).
    bool deviceOpened = false;
    long long rendered = -1;
};

// One round of the capture thread.
struct CaptureWork {
    struct Capture {
        CaptureID id = 0;
        int rate = 0;
        bool capturing = false;
        bool closed = false;
    };
    // Taken.
    std::vector<Capture> captures;
    bool probe = false;
    std::uint64_t devicesOpened = 0;
    // To publish.
    std::vector<std::pair<CaptureID, std::vector<std::int16_t>>> captured;
    std::vector<CaptureID> failed;
    std::vector<CaptureID> opened;
    std::optional<bool> probed;
};

// ---- The sound thread's own state ----

// What SDL's audio thread mixes a device's sound from: the output's
// loopback device, and the frames it has taken (the device's clock). Made
// by the sound thread with the device; freed once SDL has closed the device,
// and never when SDL's thread may still call: at the end the library's
// device is taken from it (detach()) and SDL's device is left to the
// process's end, as closing it waits for SDL's thread, which a device or a
// busy machine may hold past the end's bound.
struct Feed {
    std::mutex mutex;  // held while SDL's thread mixes one period
    ALCdevice* device = nullptr;
    LPALCRENDERSAMPLESSOFT render = nullptr;
    std::atomic<std::uint64_t> frames{0};

    // From now on SDL's thread is given silence; a period being mixed is
    // waited for.
    void detach() {
        std::lock_guard lock(mutex);
        device = nullptr;
    }
};

// SDL's audio thread asks for the next period: the library mixes it, inside
// the sound gate (silence at the end of the process, or once detached).
void SDLCALL mixInto(void* userdata, Uint8* stream, int length) {
    auto* feed = static_cast<Feed*>(userdata);
    const int frames = length / static_cast<int>(2 * sizeof(std::int16_t));
    SoundCall call;
    std::lock_guard lock(feed->mutex);
    if (!call || !feed->device) {
        std::memset(stream, 0, static_cast<std::size_t>(length));
        return;
    }
    feed->render(feed->device, stream, frames);
    feed->frames.fetch_add(static_cast<std::uint64_t>(frames), std::memory_order_relaxed);
}

struct Device {
    // The library's side: a loopback device, whose mix goes to SDL's device
    // (a device), to nothing (the silent output) or to a test.
    ALCdevice* device = nullptr;
    ALCcontext* context = nullptr;
    Kind kind = Kind::None;
    std::string name;
    // The silent output's render entry point; null where the sound thread
    // does not mix (a device, a test's loopback).
    LPALCRENDERSAMPLESSOFT render = nullptr;
    // SDL's device that plays the mix, and what its thread mixes from; none
    // for the silent output and a test's loopback.
    SDL_AudioDeviceID sdl = 0;
    Feed* feed = nullptr;
};

struct LiveBuffer {
    std::shared_ptr<const SoundData> data;
    ALuint name = 0;
};

struct LiveSource {
    struct Chunk {
        std::shared_ptr<const SoundData> data;
        ALuint name = 0;
        // Frames left out when it was queued: heard on a device before.
        std::uint64_t skip = 0;
    };
    bool stream = false;
    SourceSettings settings;
    SoundBufferID buffer = 0;
    int passes = 1;
    // A stream's chunks not wholly heard, oldest first; those with a name
    // are queued on the library's source, in order.
    std::deque<Chunk> chunks;
    std::uint64_t heardChunks = 0;  // frames of the chunks wholly heard
    std::uint64_t partial = 0;      // frames heard of the first chunk
    std::uint64_t heard = 0;        // the most ever published
    SoundState transport = SoundState::Initial;
    std::uint64_t transportSerial = 0;
    // The library's state and offset as last read (or as last asked).
    SoundState state = SoundState::Initial;
    std::int64_t offset = 0;
    ALuint name = 0;
    bool publish = true;
};

// What SDL's capture thread hands over, for the output's capture thread to
// take. SDL's thread keeps no more than the real time since it last gave
// sound is worth, and waits out the rest: a device that says it holds more
// (ALSA's null device is never empty) is paced by the clock, not read as
// fast as it answers.
struct CaptureFeed {
    std::mutex mutex;
    int rate = 0;
    RealTimeAllowance allowance;
    std::vector<std::int16_t> samples;
};

void SDLCALL hearFrom(void* userdata, Uint8* stream, int length) {
    auto* feed = static_cast<CaptureFeed*>(userdata);
    const auto offered = static_cast<std::size_t>(length) / sizeof(std::int16_t);
    std::size_t kept = 0;
    int rate = 0;
    {
        std::lock_guard lock(feed->mutex);
        rate = feed->rate;
        kept = feed->allowance.take(offered, seconds(Clock::now()));
        const auto* samples = reinterpret_cast<const std::int16_t*>(stream);
        feed->samples.insert(feed->samples.end(), samples + (offered - kept), samples + offered);
        const auto most = static_cast<std::size_t>(feed->rate) * kCapturedSeconds;
        if (feed->samples.size() > most)
            feed->samples.erase(feed->samples.begin(), feed->samples.end() - static_cast<std::ptrdiff_t>(most));
    }
    // What was offered beyond real time's worth is the time to wait before
    // the device is asked again (a tenth of a second at most a call).
    if (kept < offered && rate > 0)
        std::this_thread::sleep_for(
            std::chrono::duration<double>(std::min(static_cast<double>(offered - kept) / rate, 0.1)));
}

struct LiveCapture {
    int rate = 0;
    // SDL's device, and the start of SDL's audio it was opened in.
    SDL_AudioDeviceID device = 0;
    std::uint64_t generation = 0;
    CaptureFeed* feed = nullptr;
    // As asked, and as the device was last told.
    bool capturing = false;
    bool started = false;
    bool failed = false;
    // Disconnected (its sound server went away): opened again when the
    // output opens a device again, or at the next try.
    bool lost = false;
    double nextRetry = 0;
    double retryDelay = kFirstRetrySeconds;
};

struct Live {
    Device device;
    // Devices given up for stalling, closed once another plays.
    std::vector<Device> abandoned;
    bool lost = false;
    // On the silent output in place of the default device, which is tried
    // now and then (at nextRetry, as a lost one).
    bool seeking = false;
    double nextRetry = 0;
    double retryDelay = kFirstRetrySeconds;
    unsigned failedRetries = 0;
    // What the last try that found no device could find
    // (sound_system::placesSeen), and when it was made; none after a device
    // was lost, whose first tries are always made.
    std::optional<std::string> placesAtFailedTry;
    double failedTryAt = 0;
    std::unordered_map<SoundBufferID, LiveBuffer> buffers;
    std::unordered_map<SoundSourceID, LiveSource> sources;
    float masterGain = 1.0f;
    // The silent output's mix on the run loop's clock: when it began, and
    // the frames pulled since.
    double renderStart = 0;
    long long rendered = 0;
    std::vector<short> slice;
    // The device's clock (the frames it took), and since when it has stood
    // still while something played.
    std::optional<std::uint64_t> lastClock;
    double stillSince = 0;
    // When SDL's device was last opened, after the launch.
    double openedAt = 0;
    // When the sources are next read.
    double nextPoll = 0;
    // SDL's device let go of while nothing plays (the library's device and
    // the feed are kept); since when nothing has played, and the device's
    // clock then.
    bool resting = false;
    std::optional<double> quietSince;
    std::uint64_t quietClock = 0;
};

// ---- The sound thread's calls into the library ----

ALCcontext* makeCurrent(const Device& d, ALCcontext* context) {
    // The context is the sound thread's own, so that outputs of tests, each
    // with its thread, never take one another's.
    if (const auto setThreadContext = soundExtensions().setThreadContext)
        return setThreadContext(context) ? context : nullptr;
    (void)d;
    return alcMakeContextCurrent(context) ? context : nullptr;
}

// A context on `d.device` made the thread's own; the device closed again
// when that fails.
bool contextOn(Device& d, const ALCint* attributes) {
    d.context = alcCreateContext(d.device, attributes);
    if (!d.context || !makeCurrent(d, d.context)) {
        if (d.context) alcDestroyContext(d.context);
        alcCloseDevice(d.device);
        d.device = nullptr;
        d.context = nullptr;
        return false;
    }
    return true;
}

// Who mixes a loopback device: the sound thread for the silent output, SDL's
// audio thread for a device, a test for its own.
enum class MixedBy { SoundThread, System, Test };

Device openLoopback(MixedBy by) {
    const SoundExtensions& ext = soundExtensions();
    Device d;
    if (!ext.loopbackOpenDevice || !ext.renderSamples) return {};
    d.device = ext.loopbackOpenDevice(nullptr);
    if (!d.device) return {};
    const ALCint played[] = {ALC_FORMAT_CHANNELS_SOFT,
                             ALC_STEREO_SOFT,
                             ALC_FORMAT_TYPE_SOFT,
                             ALC_SHORT_SOFT,
                             ALC_FREQUENCY,
                             AudioOutput::kOutputRate,
                             0};
    // A test measures the mix: floats, without the head-related filters.
    const ALCint measured[] = {ALC_FORMAT_CHANNELS_SOFT,
                               ALC_STEREO_SOFT,
                               ALC_FORMAT_TYPE_SOFT,
                               ALC_FLOAT_SOFT,
                               ALC_FREQUENCY,
                               AudioOutput::kOutputRate,
                               ALC_HRTF_SOFT,
                               ALC_FALSE,
                               0};
    if (!contextOn(d, by == MixedBy::Test ? measured : played)) return {};
    switch (by) {
        case MixedBy::SoundThread:
            d.kind = Kind::Silent;
            d.name = "silent output";
            d.render = ext.renderSamples;
            break;
        case MixedBy::System: d.kind = Kind::Device; break;
        case MixedBy::Test:
            d.kind = Kind::Device;
            d.name = "loopback device";
            break;
    }
    return d;
}

// How a device is closed: at once while the program runs, or at its end,
// where SDL's device is left open (Feed) and only the library's is closed.
enum class DeviceClosing { Now, AtTheEnd };

void closeDevice(Device& d, DeviceClosing closing = DeviceClosing::Now) {
    if (d.sdl && closing == DeviceClosing::AtTheEnd) {
        // SDL's thread mixes silence from now on; its device, and the feed
        // it calls, go with the process (kept where they can be found).
        d.feed->detach();
        static std::mutex keptMutex;
        static auto& kept = *new std::vector<Feed*>();
        std::lock_guard lock(keptMutex);
        kept.push_back(d.feed);
    } else {
        // SDL's thread stops mixing before the library's device goes.
        if (d.sdl) {
            sound_system::State& system = sound_system::state();
            std::lock_guard lock(system.mutex);
            SDL_CloseAudioDevice(d.sdl);
        }
        delete d.feed;
    }
    if (d.context) {
        makeCurrent(d, nullptr);
        alcDestroyContext(d.context);
    }
    if (d.device) alcCloseDevice(d.device);
    d = {};
}

// SDL's default device, playing what its thread mixes from `d.feed`; with
// SDL's lock held. False when it does not open.
bool playThroughSystemLocked(Device& d) {
    SDL_AudioSpec wanted{};
    wanted.freq = AudioOutput::kOutputRate;
    wanted.format = AUDIO_S16SYS;
    wanted.channels = 2;
    wanted.samples = kDevicePeriodFrames;
    wanted.callback = mixInto;
    wanted.userdata = d.feed;
    SDL_AudioSpec obtained{};
    // SDL converts the mix to whatever the device plays.
    d.sdl = SDL_OpenAudioDevice(nullptr, 0, &wanted, &obtained, 0);
    if (!d.sdl) return false;
    SDL_PauseAudioDevice(d.sdl, 0);
    return true;
}

// The system's default device, its sound mixed by the library; SDL's audio
// started again first when `restart` (a sound server that came later).
// None when it does not open.
Device openDefault(bool restart) {
    sound_system::State& system = sound_system::state();
    std::unique_lock lock(system.mutex);
    if (!sound_system::startLocked(system, restart)) return {};
    Device d = openLoopback(MixedBy::System);
    if (!d.context) return {};
    d.feed = new Feed;
    d.feed->device = d.device;
    d.feed->render = soundExtensions().renderSamples;
    if (!playThroughSystemLocked(d)) {
        lock.unlock();
        closeDevice(d);
        return {};
    }
    d.name = "the default device of " + system.driver;
    return d;
}

}  // namespace sound_thread

// ---- Making and finding outputs ----

namespace {
std::atomic<AudioOutput::Open> gSharedOpen{AudioOutput::Open::Default};
std::atomic<bool> gSharedMade{false};
}  // namespace

AudioOutput& AudioOutput::shared() {
    // Lives for the whole process, as every output does.
    static AudioOutput& output = []() -> AudioOutput& {
        gSharedMade.store(true);
        return open(gSharedOpen.load());
    }();
    return output;
}

bool AudioOutput::openSharedAs(Open what) {
    if (gSharedMade.load()) return false;
    gSharedOpen.store(what);
    return true;
}

AudioOutput& AudioOutput::open(Open what) { return *new AudioOutput(what); }

AudioOutput::AudioOutput(Open what)
    : _open(what), _madeAt(RunLoop::now()), _live(std::make_unique<sound_thread::Live>()) {
    setUpSoundLibrary();
    std::lock_guard outputs(gOutputsMutex);
    gOutputs.push_back(this);
    if (gEnding || isSoundGateClosed()) {
        log("AudioOutput: the process is ending; no sound output");
        _kind = Kind::None;
        _name = "none";
        _closed = true;
        return;
    }
    std::thread([this] { run(); }).detach();
}

bool AudioOutput::anyMade() {
    std::lock_guard outputs(gOutputsMutex);
    return !gOutputs.empty();
}

AudioOutput::Kind AudioOutput::kind() const {
    std::lock_guard lock(_mutex);
    return _kind;
}

bool AudioOutput::isAvailable() const {
    std::lock_guard lock(_mutex);
    return _kind != Kind::None && !_closeRequested;
}

std::string AudioOutput::name() const {
    std::lock_guard lock(_mutex);
    return _name;
}

bool AudioOutput::isLost() const {
    std::lock_guard lock(_mutex);
    return _lost;
}

void* AudioOutput::loopbackDevice() const {
    std::lock_guard lock(_mutex);
    return _loopbackDevice;
}

// ---- What callers ask ----

namespace {
// Wakes the sound thread for a change.
void wakeFor(std::condition_variable& wake) { wake.notify_one(); }
}  // namespace

void AudioOutput::setMasterGain(float gain) {
    gain = std::isnan(gain) ? 0.0f : std::clamp(gain, 0.0f, 1.0f);
    {
        std::lock_guard lock(_mutex);
        _masterGain = gain;
        _masterGainChanged = true;
        ++_asked;
    }
    wakeFor(_wake);
}

float AudioOutput::masterGain() const {
    std::lock_guard lock(_mutex);
    return _masterGain;
}

void AudioOutput::setSuspended(bool suspended) {
    {
        std::lock_guard lock(_mutex);
        _suspended = suspended;
    }
    wakeFor(_wake);
}

bool AudioOutput::isSuspended() const {
    std::lock_guard lock(_mutex);
    return _suspended;
}

SoundBufferID AudioOutput::makeBuffer(std::shared_ptr<const SoundData> data) {
    if (!data) return 0;
    const SoundBufferID id = nextHandle();
    {
        std::lock_guard lock(_mutex);
        _buffers.emplace(id, std::make_unique<BufferRecord>(BufferRecord{std::move(data)}));
        _newBuffers.push_back(id);
        ++_asked;
    }
    wakeFor(_wake);
    return id;
}

void AudioOutput::deleteBuffer(SoundBufferID buffer) {
    {
        std::lock_guard lock(_mutex);
        if (_buffers.erase(buffer) == 0) return;
        // One the sound thread has not taken yet is never made.
        if (auto it = std::find(_newBuffers.begin(), _newBuffers.end(), buffer); it != _newBuffers.end())
            _newBuffers.erase(it);
        else
            _deadBuffers.push_back(buffer);
        ++_asked;
    }
    wakeFor(_wake);
}

AudioOutput::SourceRecord* AudioOutput::sourceLocked(SoundSourceID source) {
    auto it = _sources.find(source);
    return it == _sources.end() ? nullptr : it->second.get();
}

const AudioOutput::SourceRecord* AudioOutput::sourceLocked(SoundSourceID source) const {
    auto it = _sources.find(source);
    return it == _sources.end() ? nullptr : it->second.get();
}

void AudioOutput::changedLocked(SoundSourceID source) {
    SourceRecord* record = sourceLocked(source);
    if (!record) return;
    if (!record->listed) {
        record->listed = true;
        _changedSources.push_back(source);
    }
    ++_asked;
}

SoundSourceID AudioOutput::makeSource(const SourceSettings& settings) {
    const SoundSourceID id = nextHandle();
    {
        std::lock_guard lock(_mutex);
        auto record = std::make_unique<SourceRecord>();
        record->wanted.settings = settings;
        _sources.emplace(id, std::move(record));
        changedLocked(id);
    }
    wakeFor(_wake);
    return id;
}

SoundSourceID AudioOutput::makeStream(const SourceSettings& settings) {
    const SoundSourceID id = nextHandle();
    {
        std::lock_guard lock(_mutex);
        auto record = std::make_unique<SourceRecord>();
        record->wanted.stream = true;
        record->wanted.settings = settings;
        record->wanted.passes = 0;
        _sources.emplace(id, std::move(record));
        changedLocked(id);
    }
    wakeFor(_wake);
    return id;
}

void AudioOutput::deleteSource(SoundSourceID source) {
    {
        std::lock_guard lock(_mutex);
        auto it = _sources.find(source);
        if (it == _sources.end()) return;
        // Its change is forgotten; only one the sound thread has seen is
        // dropped there.
        if (it->second->listed)
            _changedSources.erase(std::find(_changedSources.begin(), _changedSources.end(), source));
        if (it->second->taken) _deadSources.push_back(source);
        _sources.erase(it);
        ++_asked;
    }
    wakeFor(_wake);
}

SourceSettings AudioOutput::settings(SoundSourceID source) const {
    std::lock_guard lock(_mutex);
    const SourceRecord* record = sourceLocked(source);
    return record ? record->wanted.settings : SourceSettings{};
}

void AudioOutput::setSettings(SoundSourceID source, const SourceSettings& settings) {
    {
        std::lock_guard lock(_mutex);
        SourceRecord* record = sourceLocked(source);
        if (!record) return;
        record->wanted.settings = settings;
        changedLocked(source);
    }
    wakeFor(_wake);
}

void AudioOutput::setGain(SoundSourceID source, float gain) {
    SourceSettings s = settings(source);
    s.gain = gain;
    setSettings(source, s);
}

void AudioOutput::setPitch(SoundSourceID source, float pitch) {
    SourceSettings s = settings(source);
    s.pitch = pitch;
    setSettings(source, s);
}

void AudioOutput::setPosition(SoundSourceID source, float x, float y, float z) {
    SourceSettings s = settings(source);
    s.position[0] = x;
    s.position[1] = y;
    s.position[2] = z;
    setSettings(source, s);
}

void AudioOutput::setLooping(SoundSourceID source, bool looping) {
    SourceSettings s = settings(source);
    s.looping = looping;
    setSettings(source, s);
}

void AudioOutput::setBuffer(SoundSourceID source, SoundBufferID buffer, int passes) {
    {
        std::lock_guard lock(_mutex);
        SourceRecord* record = sourceLocked(source);
        if (!record || record->wanted.stream) return;
        record->wanted.buffer = buffer;
        record->wanted.passes = buffer ? std::max(passes, 0) : 0;
        ++record->wanted.contentSerial;
        // The library stops a source given another sound.
        if (record->wanted.transport == SoundState::Playing || record->wanted.transport == SoundState::Paused ||
            record->state == SoundState::Playing || record->state == SoundState::Paused) {
            record->wanted.transport = SoundState::Stopped;
            record->wanted.fromFrame.reset();
            ++record->wanted.transportSerial;
        }
        changedLocked(source);
    }
    wakeFor(_wake);
}

SoundBufferID AudioOutput::buffer(SoundSourceID source) const {
    std::lock_guard lock(_mutex);
    const SourceRecord* record = sourceLocked(source);
    return record ? record->wanted.buffer : 0;
}

void AudioOutput::transportLocked(SoundSourceID source, SoundState state, std::optional<std::int64_t> fromFrame) {
    SourceRecord* record = sourceLocked(source);
    if (!record) return;
    record->wanted.transport = state;
    record->wanted.fromFrame = fromFrame;
    ++record->wanted.transportSerial;
    changedLocked(source);
}

void AudioOutput::play(SoundSourceID source, std::optional<std::int64_t> fromFrame) {
    {
        std::lock_guard lock(_mutex);
        transportLocked(source, SoundState::Playing, fromFrame);
    }
    wakeFor(_wake);
}

void AudioOutput::pause(SoundSourceID source) {
    {
        std::lock_guard lock(_mutex);
        transportLocked(source, SoundState::Paused, std::nullopt);
    }
    wakeFor(_wake);
}

void AudioOutput::stop(SoundSourceID source) {
    {
        std::lock_guard lock(_mutex);
        transportLocked(source, SoundState::Stopped, std::nullopt);
    }
    wakeFor(_wake);
}

void AudioOutput::rewind(SoundSourceID source) {
    {
        std::lock_guard lock(_mutex);
        transportLocked(source, SoundState::Initial, std::int64_t{0});
    }
    wakeFor(_wake);
}

SourceStatus AudioOutput::status(SoundSourceID source) const {
    std::lock_guard lock(_mutex);
    const SourceRecord* record = sourceLocked(source);
    if (!record) return {SoundState::Stopped, 0, 0, false};
    SourceStatus status{record->state, record->offset, record->heard, false};
    if (record->appliedTransport != record->wanted.transportSerial) {
        // Asked, not yet seen: what was asked.
        status.pending = true;
        status.state = record->wanted.transport;
        if (record->wanted.fromFrame) status.offset = *record->wanted.fromFrame;
    }
    return status;
}

void AudioOutput::queue(SoundSourceID stream, std::shared_ptr<const SoundData> chunk) {
    if (!chunk) return;
    {
        std::lock_guard lock(_mutex);
        SourceRecord* record = sourceLocked(stream);
        if (!record || !record->wanted.stream) return;
        record->chunks.push_back(std::move(chunk));
        changedLocked(stream);
    }
    wakeFor(_wake);
}

// ---- Capture ----

std::optional<bool> AudioOutput::captureDeviceAvailable() {
    std::unique_lock lock(_mutex);
    if (_captureProbe == 2) return _captureAvailable;
    if (_captureProbe == 0) {
        _captureProbe = 1;
        startCaptureThreadLocked();
        lock.unlock();
        wakeFor(_captureWake);
    }
    return std::nullopt;
}

std::uint64_t AudioOutput::captureDevicesFound() {
    std::lock_guard lock(_mutex);
    return _captureFound;
}

CaptureID AudioOutput::openCapture(int rate) {
    const CaptureID id = nextHandle();
    {
        std::lock_guard lock(_mutex);
        auto record = std::make_unique<CaptureRecord>();
        record->rate = rate;
        record->listed = true;
        _captures.emplace(id, std::move(record));
        _changedCaptures.push_back(id);
        startCaptureThreadLocked();
    }
    wakeFor(_captureWake);
    return id;
}

void AudioOutput::setCapturing(CaptureID capture, bool capturing) {
    {
        std::lock_guard lock(_mutex);
        auto it = _captures.find(capture);
        if (it == _captures.end()) return;
        it->second->capturing = capturing;
        if (!it->second->listed) {
            it->second->listed = true;
            _changedCaptures.push_back(capture);
        }
    }
    wakeFor(_captureWake);
}

void AudioOutput::closeCapture(CaptureID capture) {
    {
        std::lock_guard lock(_mutex);
        auto it = _captures.find(capture);
        if (it == _captures.end()) return;
        if (!it->second->taken) {
            // Never opened: forgotten at once.
            if (it->second->listed)
                _changedCaptures.erase(std::find(_changedCaptures.begin(), _changedCaptures.end(), capture));
            _captures.erase(it);
            return;
        }
        it->second->closed = true;
        it->second->samples.clear();
        if (!it->second->listed) {
            it->second->listed = true;
            _changedCaptures.push_back(capture);
        }
    }
    wakeFor(_captureWake);
}

AudioOutput::Captured AudioOutput::takeCaptured(CaptureID capture) {
    std::lock_guard lock(_mutex);
    auto it = _captures.find(capture);
    if (it == _captures.end()) return {};
    Captured captured;
    captured.samples.swap(it->second->samples);
    captured.failed = it->second->failed;
    return captured;
}

// ---- Frame time, tests and the end ----

namespace {

// What can be seen from outside of a thread that is not done: whether it
// runs or waits to run (or for the disk), and the processor time it has had.
struct ThreadActivity {
    bool running = false;
    long long ticks = -1;
};

ThreadActivity activityOf(pid_t tid) {
    ThreadActivity activity;
    // Not started yet: it waits to run.
    activity.running = tid <= 0;
    if (tid <= 0) return activity;
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // After the name (which may hold anything, up to its last parenthesis):
    // the state, then eleven fields to the user and system times.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return activity;
    std::istringstream fields(text.substr(close + 1));
    std::string state, field;
    fields >> state;
    for (int i = 0; i < 10 && fields >> field;) ++i;
    long long user = 0, system = 0;
    if (!(fields >> user >> system)) return activity;
    activity.running = state == "R" || state == "D";
    activity.ticks = user + system;
    return activity;
}

}  // namespace

template <class Done>
bool AudioOutput::waitWhileSoundThreadWorks(std::unique_lock<std::mutex>& lock, Done done) {
    constexpr auto kLook = std::chrono::milliseconds(50);
    const auto stoodStill =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kStoodStillSeconds));
    auto lastSign = Clock::now();
    std::uint64_t progress = _progress;
    // The sound thread's, and the capture thread's: the sound thread waits
    // for the capture thread's call of SDL under SDL's lock, and one that
    // works there is no thread that stood still.
    ThreadActivity before[2];
    for (;;) {
        if (_events.wait_for(lock, kLook, done)) return true;
        bool works = _progress != progress;
        progress = _progress;
        const pid_t tids[2] = {_soundThreadId, _captureThreadId};
        lock.unlock();
        ThreadActivity now[2];
        for (int i = 0; i < 2; ++i) now[i] = tids[i] > 0 || i == 0 ? activityOf(tids[i]) : ThreadActivity{};
        lock.lock();
        if (done()) return true;
        for (int i = 0; i < 2; ++i) {
            works = works || now[i].running || (before[i].ticks >= 0 && now[i].ticks != before[i].ticks);
            before[i] = now[i];
        }
        if (works)
            lastSign = Clock::now();
        else if (Clock::now() - lastSign >= stoodStill)
            return false;
    }
}

void AudioOutput::catchUp() {
    std::unique_lock lock(_mutex);
    if (_closeRequested) return;
    // Which output it is may not be known yet: waited for once (a device
    // that takes longer to open keeps the wall clock anyway).
    if (_kind == Kind::Opening && !_openingWaitedFor) {
        _openingWaitedFor = true;
        if (!waitWhileSoundThreadWorks(lock, [&] { return _kind != Kind::Opening || _closed; })) {
            log("AudioOutput: the sound output was not open when its thread stood still for %.1f s; frames go on "
                "without waiting for its mix",
                kStoodStillSeconds);
            return;
        }
    }
    if (_kind != Kind::Silent || _closed) return;
    const std::uint64_t serial = ++_catchUpsAsked;
    _wake.notify_one();
    // After a frame whose wait ran out, the frames ask for their mix and go
    // on until the sound thread has done that frame's.
    if (_catchUpMissed != 0) {
        if (_catchUpsDone < _catchUpMissed) return;
        _catchUpMissed = 0;
    }
    if (waitWhileSoundThreadWorks(lock, [&] { return _catchUpsDone >= serial || _closed; })) return;
    _catchUpMissed = serial;
    if (!_catchUpLateLogged) {
        _catchUpLateLogged = true;
        log("AudioOutput: the sound thread did not mix a frame's sound and stood still for %.1f s; frames go on "
            "without it until it has caught up",
            kStoodStillSeconds);
    }
}

bool AudioOutput::waitUntilOpen() {
    std::unique_lock lock(_mutex);
    const auto opened = [&] { return _kind != Kind::Opening || _closed; };
    // An opening whose thread stood still (held in SDL's opening of a device
    // whose server answers nothing) is waited for once: the players after
    // that do not wait for it again.
    if (!opened() && !_openingStoodStill) _openingStoodStill = !waitWhileSoundThreadWorks(lock, opened);
    return _kind != Kind::Opening && _kind != Kind::None && !_closed;
}

long long AudioOutput::framesRendered() const {
    std::lock_guard lock(_mutex);
    return _rendered;
}

void AudioOutput::slowOpeningForTests(double cpuSeconds) { gSlowOpeningSeconds.store(cpuSeconds); }

void AudioOutput::slowRoundsForTests(int rounds, double cpuSeconds) {
    std::lock_guard lock(_mutex);
    _slowRounds = rounds;
    _slowRoundSeconds = cpuSeconds;
}

std::uint64_t AudioOutput::changesAsked() const {
    std::lock_guard lock(_mutex);
    return _asked;
}

std::uint64_t AudioOutput::changesApplied() const {
    std::lock_guard lock(_mutex);
    return _applied;
}

Clock::time_point AudioOutput::endDeadline(Clock::time_point otherwise) const {
    std::lock_guard lock(_mutex);
    return _closeDeadline.value_or(otherwise);
}

std::size_t AudioOutput::handlesWaiting() const {
    std::lock_guard lock(_mutex);
    return _changedSources.size() + _deadSources.size() + _newBuffers.size() + _deadBuffers.size() +
           _changedCaptures.size();
}

void AudioOutput::requestClose() {
    {
        std::lock_guard lock(_mutex);
        if (_closeRequested) return;
        _closeRequested = true;
    }
    _wake.notify_one();
    _captureWake.notify_one();
}

bool AudioOutput::endedLocked() const { return _closed && _captureThread != CaptureThread::Running; }

AudioOutput::Closing AudioOutput::close(Clock::time_point deadline) {
    requestClose();
    std::unique_lock lock(_mutex);
    if (!_closeDeadline || deadline < *_closeDeadline) _closeDeadline = deadline;
    _events.wait_until(lock, deadline, [&] { return endedLocked(); });
    return endedLocked() ? Closing::Closed : Closing::LeftOpen;
}

void AudioOutput::requestCloseAll() {
    std::vector<AudioOutput*> outputs;
    {
        std::lock_guard lock(gOutputsMutex);
        outputs = gOutputs;
    }
    for (AudioOutput* output : outputs) output->requestClose();
}

AudioOutput::Closing AudioOutput::closeAll(Clock::time_point deadline) {
    std::vector<AudioOutput*> outputs;
    {
        std::lock_guard lock(gOutputsMutex);
        outputs = gOutputs;
    }
    // Asked all at once, waited for in turn: one deadline for all.
    for (AudioOutput* output : outputs) output->requestClose();
    Closing closing = Closing::Closed;
    for (AudioOutput* output : outputs)
        if (output->close(deadline) == Closing::LeftOpen) closing = Closing::LeftOpen;
    return closing;
}

// ---- The end of the process ----

// Registered while the program's statics are made, so before anything can
// make a sound: it runs after every exit handler registered later (the
// program's own), and before the library's teardown, which runs after them
// all. on_exit rather than atexit: the process's status is needed where it
// must end at once.
namespace {

void endSoundAtExit(int status, void*) {
    std::vector<AudioOutput*> outputs;
    {
        std::lock_guard lock(gOutputsMutex);
        gEnding = true;
        outputs = gOutputs;
    }
    bool open = false;
    if (!outputs.empty()) {
        // An output the run's end gave its time already has no more: each
        // is waited for until its end's deadline, or kCloseWaitSeconds from
        // now when nothing closed it before.
        const auto fresh = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(AudioOutput::kCloseWaitSeconds));
        std::vector<Clock::time_point> deadlines;
        for (AudioOutput* output : outputs) deadlines.push_back(output->endDeadline(fresh));
        AudioOutput::requestCloseAll();
        Clock::time_point latest = Clock::time_point::min();
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            open = outputs[i]->close(deadlines[i]) == AudioOutput::Closing::LeftOpen || open;
            latest = std::max(latest, deadlines[i]);
        }
        open = !closeSoundGate(latest) || open;
    } else {
        open = !closeSoundGate(Clock::now() + std::chrono::seconds(1));
    }
    if (!open) return;
    // A thread is held inside the library: what is left of exit (later
    // handlers, the library's teardown) would run into it.
    static const char kLine[] =
        "AudioOutput: the sound library is still busy at exit; the process ends without its teardown\n";
    std::fflush(nullptr);
    (void)!write(STDERR_FILENO, kLine, sizeof kLine - 1);
    _exit(status);
}

[[maybe_unused]] const bool gEndsSoundAtExit = on_exit(endSoundAtExit, nullptr) == 0;

}  // namespace

// ---- The sound thread ----

bool AudioOutput::takeWork(sound_thread::Work& work) {
    using sound_thread::Work;
    work = Work{};
    if (_closeRequested) return false;
    work.suspended = _suspended;
    work.asked = _asked;
    if (!_suspended) {
        work.sourcesTaken = true;
        for (SoundBufferID id : _newBuffers)
            if (auto it = _buffers.find(id); it != _buffers.end()) work.newBuffers.emplace_back(id, it->second->data);
        _newBuffers.clear();
        work.deadSources.swap(_deadSources);
        work.deadBuffers.swap(_deadBuffers);
        for (SoundSourceID id : _changedSources) {
            SourceRecord* r = sourceLocked(id);
            if (!r) continue;
            r->listed = false;
            r->taken = true;
            Work::Source s;
            s.id = id;
            s.wanted = r->wanted;
            s.chunks.swap(r->chunks);
            work.sources.push_back(std::move(s));
        }
        _changedSources.clear();
        if (_masterGainChanged) {
            work.masterGain = _masterGain;
            _masterGainChanged = false;
        }
    }
    // The time the silent output mixes up to, read under the lock: a
    // caller that asks for something and then moves frame time on has its
    // change taken in this round or an earlier one whenever the clock read
    // here is the moved one.
    work.mixUpTo = RunLoop::now();
    if (_catchUpsAsked > _catchUpsDone) work.catchUps = _catchUpsAsked;
    return true;
}

void AudioOutput::publish(sound_thread::Work& work) {
    using sound_thread::Work;
    {
        std::lock_guard lock(_mutex);
        for (const Work::Published& p : work.published) {
            SourceRecord* r = sourceLocked(p.id);
            if (!r) continue;
            r->state = p.state;
            r->offset = p.offset;
            r->heard = std::max(r->heard, p.heard);
            r->appliedTransport = std::max(r->appliedTransport, p.appliedTransport);
        }
        if (work.kind) {
            _kind = *work.kind;
            _name = work.name;
            _loopbackDevice = work.loopbackDevice;
        }
        if (work.lost) _lost = *work.lost;
        if (work.deviceOpened) {
            ++_devicesOpened;
            // The new device's server may bring a microphone.
            if (_captureProbe == 2 && !_captureAvailable) _captureProbeAgain = true;
        }
        if (work.rendered >= 0) _rendered = work.rendered;
        if (work.sourcesTaken) _applied = std::max(_applied, work.asked);
        if (work.catchUps > _catchUpsDone) _catchUpsDone = work.catchUps;
        ++_progress;
    }
    _events.notify_all();
    if (work.deviceOpened) _captureWake.notify_one();
}

// ---- The capture thread ----

void AudioOutput::startCaptureThreadLocked() {
    if (_captureThread != CaptureThread::None || _closeRequested || _closed) return;
    _captureThread = CaptureThread::Running;
    std::thread([this] { runCapture(); }).detach();
}

bool AudioOutput::takeCaptureWork(sound_thread::CaptureWork& work) {
    work = sound_thread::CaptureWork{};
    if (_closeRequested) return false;
    for (CaptureID id : _changedCaptures) {
        auto it = _captures.find(id);
        if (it == _captures.end()) continue;
        CaptureRecord& c = *it->second;
        c.listed = false;
        c.taken = true;
        work.captures.push_back({id, c.rate, c.capturing, c.closed});
        if (c.closed) _captures.erase(it);
    }
    _changedCaptures.clear();
    work.probe = _captureProbe == 1 || _captureProbeAgain;
    _captureProbeAgain = false;
    work.devicesOpened = _devicesOpened;
    return true;
}

void AudioOutput::publishCaptured(sound_thread::CaptureWork& work) {
    std::lock_guard lock(_mutex);
    for (auto& [id, samples] : work.captured) {
        auto it = _captures.find(id);
        if (it == _captures.end() || it->second->closed) continue;
        std::vector<std::int16_t>& kept = it->second->samples;
        kept.insert(kept.end(), samples.begin(), samples.end());
        const std::size_t most = static_cast<std::size_t>(it->second->rate) * kCapturedSeconds;
        if (kept.size() > most) kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(most));
    }
    for (CaptureID id : work.failed)
        if (auto it = _captures.find(id); it != _captures.end()) it->second->failed = true;
    for (CaptureID id : work.opened)
        if (auto it = _captures.find(id); it != _captures.end()) ++it->second->opened;
    if (work.probed) {
        _captureProbe = 2;
        if (*work.probed && !_captureAvailable) ++_captureFound;
        _captureAvailable = *work.probed;
    }
}

namespace sound_thread {

// Opens the capture device for `c` through SDL: mono 16-bit sound at its
// rate, handed over by SDL's capture thread about ten times a second.
bool openCaptureDevice(LiveCapture& c) {
    sound_system::State& system = sound_system::state();
    std::lock_guard lock(system.mutex);
    c.started = false;
    if (!sound_system::startLocked(system, false)) return false;
    if (!c.feed) c.feed = new CaptureFeed;
    {
        std::lock_guard feedLock(c.feed->mutex);
        c.feed->rate = c.rate;
        c.feed->samples.clear();
    }
    SDL_AudioSpec wanted{};
    wanted.freq = c.rate;
    wanted.format = AUDIO_S16SYS;
    wanted.channels = 1;
    wanted.samples = 1024;
    wanted.callback = hearFrom;
    wanted.userdata = c.feed;
    SDL_AudioSpec obtained{};
    c.device = SDL_OpenAudioDevice(nullptr, 1, &wanted, &obtained, 0);
    c.generation = system.generation;
    return c.device != 0;
}

// With SDL's lock held: whether the device is still the one opened (SDL's
// audio was not started again since, which closed it).
bool captureStillOpenLocked(const LiveCapture& c, const sound_system::State& system) {
    return c.device && c.generation == system.generation;
}

void closeCaptureDevice(LiveCapture& c) {
    if (!c.device) return;
    {
        sound_system::State& system = sound_system::state();
        std::lock_guard lock(system.mutex);
        if (captureStillOpenLocked(c, system)) SDL_CloseAudioDevice(c.device);
    }
    // SDL's thread has ended: nothing calls into the feed any more.
    c.device = 0;
    c.started = false;
}

// Starts or stops the device as asked.
void matchCapturing(LiveCapture& c, double now) {
    if (!c.device || c.capturing == c.started) return;
    sound_system::State& system = sound_system::state();
    std::lock_guard lock(system.mutex);
    if (!captureStillOpenLocked(c, system)) return;
    if (c.capturing) {
        {
            std::lock_guard feedLock(c.feed->mutex);
            c.feed->allowance.start(c.rate, now);
        }
        SDL_PauseAudioDevice(c.device, 0);
    } else {
        SDL_PauseAudioDevice(c.device, 1);
    }
    c.started = c.capturing;
}

// Whether the device went away: its server ended, or SDL's audio was
// started again, which closed it. Nothing is said while another thread
// holds SDL (its call may take long): it is asked again at the next reading.
bool captureGone(const LiveCapture& c) {
    sound_system::State& system = sound_system::state();
    std::unique_lock lock(system.mutex, std::try_to_lock);
    if (!lock) return false;
    if (!captureStillOpenLocked(c, system)) return true;
    return c.started && SDL_GetAudioDeviceStatus(c.device) == SDL_AUDIO_STOPPED;
}

// What SDL's thread heard since the last reading (see "The microphone" in
// AudioOutput.h).
std::vector<std::int16_t> readCapture(LiveCapture& c) {
    std::vector<std::int16_t> samples;
    std::lock_guard lock(c.feed->mutex);
    samples.swap(c.feed->samples);
    return samples;
}

// Whether any capture device can be opened now: one is opened and closed.
bool probeCapture() {
    LiveCapture probe;
    probe.rate = 12000;
    const bool opened = openCaptureDevice(probe);
    closeCaptureDevice(probe);
    delete probe.feed;
    return opened;
}

}  // namespace sound_thread

void AudioOutput::runCapture() {
    using namespace sound_thread;
    pthread_setname_np(pthread_self(), "sound capture");
    {
        std::lock_guard lock(_mutex);
        _captureThreadId = static_cast<pid_t>(syscall(SYS_gettid));
    }
    std::unordered_map<CaptureID, LiveCapture> captures;
    CaptureWork work;
    std::optional<std::uint64_t> devicesOpened;
    for (;;) {
        {
            std::unique_lock lock(_mutex);
            bool reading = false;
            for (const auto& [id, c] : captures) reading = reading || (c.capturing && (c.device || c.lost));
            _captureWake.wait_for(lock, reading ? kTick : kIdleTick, [&] {
                return _closeRequested || !_changedCaptures.empty() || _captureProbe == 1 || _captureProbeAgain ||
                       (devicesOpened && *devicesOpened != _devicesOpened);
            });
            if (!takeCaptureWork(work)) break;
        }
        SoundCall call;
        if (!call) break;
        if (work.probe) work.probed = probeCapture();
        double now = seconds(Clock::now());
        for (const CaptureWork::Capture& w : work.captures) {
            LiveCapture& c = captures[w.id];
            if (w.closed) {
                closeCaptureDevice(c);
                // Its feed is kept when SDL could not be asked to close it.
                if (!c.device) delete c.feed;
                captures.erase(w.id);
                continue;
            }
            c.rate = w.rate;
            c.capturing = w.capturing;
            if (!c.device && !c.failed && !c.lost) {
                if (openCaptureDevice(c)) {
                    work.opened.push_back(w.id);
                } else {
                    c.failed = true;
                    work.failed.push_back(w.id);
                    log("AudioRecorder: the capture device cannot be opened; hearing silence");
                }
            }
            matchCapturing(c, now);
        }
        // A device opened again for the output: so are the captures lost
        // with the old one's server.
        const bool outputMoved = devicesOpened && *devicesOpened != work.devicesOpened;
        devicesOpened = work.devicesOpened;
        now = seconds(Clock::now());
        for (auto& [id, c] : captures) {
            if (c.lost && (outputMoved || now >= c.nextRetry)) {
                if (openCaptureDevice(c)) {
                    log("AudioOutput: the capture device is open again");
                    c.lost = false;
                    work.opened.push_back(id);
                    matchCapturing(c, now);
                } else {
                    c.retryDelay = std::min(c.retryDelay * 2, kLongestRetrySeconds);
                    c.nextRetry = now + c.retryDelay;
                }
            }
            if (!c.device || !c.started) continue;
            std::vector<std::int16_t> samples = readCapture(c);
            if (!samples.empty()) work.captured.emplace_back(id, std::move(samples));
            if (captureGone(c)) {
                log("AudioOutput: the capture device was disconnected; it is opened again with the sound device");
                closeCaptureDevice(c);
                c.lost = true;
                c.retryDelay = kFirstRetrySeconds;
                c.nextRetry = now + c.retryDelay;
            }
        }
        publishCaptured(work);
    }
    sound_system::endThread();
    // The end: SDL's capture devices are left to the process's end, as
    // closing one waits for SDL's thread, which a device that blocks holds;
    // their threads go on handing sound to feeds nobody reads (two seconds
    // of it at most), which go with the process too (kept where they can be
    // found).
    {
        static std::mutex keptMutex;
        static auto& kept = *new std::vector<CaptureFeed*>();
        {
            std::lock_guard keptLock(keptMutex);
            for (auto& [id, c] : captures)
                if (c.feed) kept.push_back(c.feed);
        }
        std::lock_guard lock(_mutex);
        _captureThread = CaptureThread::Ended;
    }
    _events.notify_all();
}

namespace sound_thread {

bool hasLibrary(const Live& live) { return live.device.context != nullptr; }

void makeLibraryBuffer(LiveBuffer& b) {
    alGetError();
    ALuint name = 0;
    alGenBuffers(1, &name);
    if (alGetError() != AL_NO_ERROR) return;
    const SoundData& d = *b.data;
    alBufferData(name, libraryFormat(d), d.bytes.data(), static_cast<ALsizei>(d.bytes.size()), d.rate);
    if (alGetError() != AL_NO_ERROR) {
        alDeleteBuffers(1, &name);
        log("AudioOutput: the sound library refused a sound of %llu frames",
            static_cast<unsigned long long>(d.frames()));
        return;
    }
    b.name = name;
}

void applySettings(const LiveSource& s) {
    const SourceSettings& t = s.settings;
    alSourcef(s.name, AL_GAIN, t.gain);
    alSourcef(s.name, AL_PITCH, std::clamp(t.pitch, 0.0f, 16.0f));
    alSource3f(s.name, AL_POSITION, t.position[0], t.position[1], t.position[2]);
    alSourcei(s.name, AL_SOURCE_RELATIVE, t.relative ? AL_TRUE : AL_FALSE);
    // Looping a stream would play its queue again.
    alSourcei(s.name, AL_LOOPING, t.looping && !s.stream ? AL_TRUE : AL_FALSE);
}

void bindContent(Live& live, LiveSource& s) {
    alSourceStop(s.name);
    alSourcei(s.name, AL_BUFFER, 0);
    auto it = live.buffers.find(s.buffer);
    if (it == live.buffers.end() || !it->second.name || s.passes <= 0) return;
    if (s.passes == 1) {
        alSourcei(s.name, AL_BUFFER, static_cast<ALint>(it->second.name));
    } else {
        std::vector<ALuint> passes(static_cast<std::size_t>(s.passes), it->second.name);
        alSourceQueueBuffers(s.name, static_cast<ALsizei>(passes.size()), passes.data());
    }
}

std::uint64_t framesHeldBy(const Live& live, const LiveSource& s) {
    auto it = live.buffers.find(s.buffer);
    if (it == live.buffers.end() || s.passes <= 0) return 0;
    return it->second.data->frames() * static_cast<std::uint64_t>(s.passes);
}

// Queues the stream's chunks not yet on the library's source; the first
// of them, when nothing is queued before it, without what was heard of it.
void queueChunks(LiveSource& s) {
    bool first = true;
    for (LiveSource::Chunk& c : s.chunks) {
        if (c.name) {
            first = false;
            continue;
        }
        const SoundData& d = *c.data;
        c.skip = first ? std::min<std::uint64_t>(s.partial, d.frames()) : 0;
        first = false;
        if (c.skip >= d.frames()) continue;  // heard already: taken back with the next reading
        alGetError();
        ALuint name = 0;
        alGenBuffers(1, &name);
        if (alGetError() != AL_NO_ERROR) return;
        const std::size_t skip = static_cast<std::size_t>(c.skip) * d.frameBytes();
        alBufferData(name, libraryFormat(d), d.bytes.data() + skip, static_cast<ALsizei>(d.bytes.size() - skip),
                     d.rate);
        alSourceQueueBuffers(s.name, 1, &name);
        c.name = name;
    }
}

// Starts a stream meant to play that has something queued and stands.
void resumeStream(LiveSource& s) {
    if (s.transport != SoundState::Playing || s.chunks.empty() || !s.chunks.back().name) return;
    ALint state = AL_STOPPED;
    alGetSourcei(s.name, AL_SOURCE_STATE, &state);
    if (state != AL_PLAYING) {
        alSourcePlay(s.name);
        s.state = SoundState::Playing;
    }
}

void applyTransport(Live& live, LiveSource& s, std::optional<std::int64_t> fromFrame) {
    if (s.stream) {
        // A stream is never stopped in the library: a stopped source counts
        // every buffer on it as played.
        if (s.transport == SoundState::Playing) {
            resumeStream(s);
        } else {
            alSourcePause(s.name);
            s.state = SoundState::Paused;
        }
        return;
    }
    switch (s.transport) {
        case SoundState::Playing:
            if (fromFrame) {
                alSourceStop(s.name);
                const auto held = static_cast<std::int64_t>(framesHeldBy(live, s));
                const std::int64_t frame = std::clamp<std::int64_t>(*fromFrame, 0, std::max<std::int64_t>(held - 1, 0));
                if (frame > 0) alSourcei(s.name, AL_SAMPLE_OFFSET, static_cast<ALint>(frame));
                s.offset = frame;
            }
            alSourcePlay(s.name);
            break;
        case SoundState::Paused: {
            alSourcePause(s.name);
            // Where it stands, for a caller that asks at once.
            ALint offset = 0;
            alGetSourcei(s.name, AL_SAMPLE_OFFSET, &offset);
            s.offset = offset;
            break;
        }
        case SoundState::Stopped: alSourceStop(s.name); break;
        case SoundState::Initial:
            alSourceRewind(s.name);
            s.offset = 0;
            break;
    }
    s.state = s.transport;
}

// Makes the library's source for `s` on the current context, with
// everything it was asked to be, from where it was heard last.
void makeLibrarySource(Live& live, LiveSource& s) {
    alGetError();
    ALuint name = 0;
    alGenSources(1, &name);
    if (alGetError() != AL_NO_ERROR) {
        log("AudioOutput: the sound library has no source left; a sound is not heard");
        return;
    }
    s.name = name;
    applySettings(s);
    if (s.stream) {
        queueChunks(s);
        resumeStream(s);
        if (s.transport != SoundState::Playing) s.state = s.transport;
        return;
    }
    bindContent(live, s);
    if (s.transport == SoundState::Playing || s.transport == SoundState::Paused) {
        const auto held = static_cast<std::int64_t>(framesHeldBy(live, s));
        if (s.offset > 0 && s.offset < held) alSourcei(s.name, AL_SAMPLE_OFFSET, static_cast<ALint>(s.offset));
        if (s.transport == SoundState::Playing && held > 0) {
            alSourcePlay(s.name);
            s.state = SoundState::Playing;
        }
    }
}

void dropSource(LiveSource& s) {
    if (s.name) {
        alSourceStop(s.name);
        alSourcei(s.name, AL_BUFFER, 0);
        alDeleteSources(1, &s.name);
        s.name = 0;
    }
    for (LiveSource::Chunk& c : s.chunks)
        if (c.name) alDeleteBuffers(1, &c.name);
    s.chunks.clear();
}

void applySource(Live& live, Work::Source& w) {
    LiveSource& s = live.sources[w.id];
    const bool contentChanged = !w.wanted.stream && (s.buffer != w.wanted.buffer || s.passes != w.wanted.passes);
    s.stream = w.wanted.stream;
    s.settings = w.wanted.settings;
    s.buffer = w.wanted.buffer;
    s.passes = w.wanted.passes;
    for (auto& chunk : w.chunks) s.chunks.push_back({std::move(chunk), 0});
    const bool transportChanged = w.wanted.transportSerial != s.transportSerial;
    s.transportSerial = w.wanted.transportSerial;
    s.transport = w.wanted.transport;
    s.publish = true;
    if (!hasLibrary(live)) {
        if (transportChanged && !s.stream) {
            s.state = s.transport;
            if (w.wanted.fromFrame) s.offset = *w.wanted.fromFrame;
        }
        return;
    }
    if (!s.name) {
        if (transportChanged && w.wanted.fromFrame) s.offset = *w.wanted.fromFrame;
        if (transportChanged && s.transport == SoundState::Initial) s.offset = 0;
        makeLibrarySource(live, s);
        return;
    }
    applySettings(s);
    if (s.stream) {
        queueChunks(s);
        if (transportChanged)
            applyTransport(live, s, std::nullopt);
        else
            resumeStream(s);
        return;
    }
    if (contentChanged) {
        bindContent(live, s);
        s.state = SoundState::Stopped;
        s.offset = 0;
    }
    if (transportChanged) applyTransport(live, s, w.wanted.fromFrame);
}

// A buffer going: sources still holding it let go of it first.
void dropBuffer(Live& live, SoundBufferID id) {
    auto it = live.buffers.find(id);
    if (it == live.buffers.end()) return;
    for (auto& [sid, s] : live.sources) {
        if (s.stream || s.buffer != id) continue;
        s.buffer = 0;
        s.passes = 0;
        if (s.name) {
            alSourceStop(s.name);
            alSourcei(s.name, AL_BUFFER, 0);
        }
        s.state = SoundState::Stopped;
        s.offset = 0;
        s.publish = true;
    }
    if (it->second.name) alDeleteBuffers(1, &it->second.name);
    live.buffers.erase(it);
}

// Every buffer and source made again on the current context.
void rebuild(Live& live) {
    alListenerf(AL_GAIN, live.masterGain);
    for (auto& [id, b] : live.buffers) makeLibraryBuffer(b);
    for (auto& [id, s] : live.sources) {
        s.publish = true;
        makeLibrarySource(live, s);
    }
}

// The library's objects are gone with the device: the names are forgotten,
// what they were is kept.
void forgetNames(Live& live) {
    for (auto& [id, b] : live.buffers) b.name = 0;
    for (auto& [id, s] : live.sources) {
        s.name = 0;
        for (LiveSource::Chunk& c : s.chunks) c.name = 0;
    }
}

// Works (spins) until the calling thread has had `cpuSeconds` more of the
// processor: slowRoundsForTests().
void spendProcessorTime(double cpuSeconds) {
    const auto cpuNow = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    };
    const double until = cpuNow() + cpuSeconds;
    while (cpuNow() < until) {
    }
}

// Everything moves onto `next`, which opened in place of the silent output
// or of a lost device: the old devices are closed once it plays.
void moveOnto(Live& live, Device next, Work& work) {
    if (live.seeking) {
        log("AudioOutput: playing through %s, which opened after the launch", next.name.c_str());
        // What plays on the silent output moves onto it.
        live.abandoned.push_back(live.device);
        forgetNames(live);
    } else {
        log("AudioOutput: playing through %s again", next.name.c_str());
    }
    live.device = std::move(next);
    live.lost = live.seeking = false;
    rebuild(live);
    for (Device& old : live.abandoned) closeDevice(old);
    makeCurrent(live.device, live.device.context);
    live.abandoned.clear();
    live.lastClock.reset();
    live.openedAt = seconds(Clock::now());
    work.lost = false;
    work.kind = Kind::Device;
    work.name = live.device.name;
    work.loopbackDevice = nullptr;
    work.deviceOpened = true;
    work.rendered = 0;
}

// The default device, tried again for a lost one or in place of the silent
// output. SDL's audio is started again first where that may find a driver it
// missed (a sound server that came after it started), and only while no
// device of its is left held: starting again closes every device it has.
Device openDefaultAgain(Live& live) {
    // A try costs much where a driver's device has nothing behind it (ALSA
    // reads every card's configuration, and loads its plugins, at each open),
    // and the mix waits while it is made: a try that would see what the last
    // failed one saw is made only once what it could find has changed (a
    // server that starts makes its socket; a card's coming changes its
    // folder), and, after a lost device, at most every kSamePlacesRetrySeconds.
    const std::string places = sound_system::placesSeen();
    const double now = seconds(Clock::now());
    if (!places.empty() && live.placesAtFailedTry == places &&
        (live.seeking || now - live.failedTryAt < kSamePlacesRetrySeconds))
        return {};
    Device next = openDefault(false);
    if (!next.context && live.abandoned.empty()) {
        bool restart = false;
        {
            sound_system::State& system = sound_system::state();
            std::lock_guard lock(system.mutex);
            restart = sound_system::restartMayFindMoreLocked(system);
        }
        if (restart) next = openDefault(true);
    }
    // A try that failed may have left the thread without a context: the
    // silent output's is its own again.
    if (!next.context && live.device.context) makeCurrent(live.device, live.device.context);
    if (!next.context && (live.seeking || live.failedRetries >= kUngatedLostTries)) {
        live.placesAtFailedTry = places;
        live.failedTryAt = now;
    }
    return next;
}

}  // namespace sound_thread

namespace sound_thread {

// The device is gone (closed, or left to SDL's thread): nothing is heard
// until the default device opens again, tried from `now` on.
void markLost(Live& live, Work& work, double now) {
    live.device = {};
    forgetNames(live);
    live.lost = true;
    live.resting = false;
    live.quietSince.reset();
    live.retryDelay = kFirstRetrySeconds;
    live.nextRetry = now + live.retryDelay;
    live.failedRetries = 0;
    live.placesAtFailedTry.reset();
    live.lastClock.reset();
    work.lost = true;
}

// Whether SDL says its device went away (its server ended, its sink went).
// Nothing is said while the capture thread holds SDL (its call may take
// long): it is asked again at the next reading.
bool deviceDisconnected(const Device& d) {
    if (!d.sdl) return false;
    sound_system::State& system = sound_system::state();
    std::unique_lock lock(system.mutex, std::try_to_lock);
    return lock && SDL_GetAudioDeviceStatus(d.sdl) == SDL_AUDIO_STOPPED;
}

// What the library did: read first, then asked whether the device was still
// there; readings of a device gone are not taken. Once a tick, however many
// changes woke the thread meanwhile (a changed source publishes what it was
// asked at once), and for a frame that catches up. A device that went, or
// whose clock stood still for kStallSeconds while something played, is lost.
void pollSources(Live& live, Work& work, bool& anyPlaying) {
    struct Reading {
        LiveSource* source;
        ALint state, offset, processed;
    };
    std::vector<Reading> readings;
    const double pollTime = seconds(Clock::now());
    if (!work.sources.empty()) anyPlaying = true;
    if (hasLibrary(live) && (work.catchUps > 0 || pollTime >= live.nextPoll)) {
        live.nextPoll = pollTime + std::chrono::duration<double>(kTick).count() * 0.9;
        anyPlaying = false;
        for (auto& [id, s] : live.sources) {
            if (!s.name) continue;
            if (s.state != SoundState::Playing && !(s.stream && s.transport == SoundState::Playing)) continue;
            Reading r{&s, AL_STOPPED, 0, 0};
            alGetSourcei(s.name, AL_SOURCE_STATE, &r.state);
            if (s.stream)
                alGetSourcei(s.name, AL_BUFFERS_PROCESSED, &r.processed);
            else
                alGetSourcei(s.name, AL_SAMPLE_OFFSET, &r.offset);
            readings.push_back(r);
            anyPlaying = anyPlaying || r.state == AL_PLAYING;
        }
        const bool watched = live.device.feed != nullptr;
        std::optional<std::uint64_t> clock;
        if (watched) clock = live.device.feed->frames.load(std::memory_order_relaxed);
        const bool connected = !deviceDisconnected(live.device);
        const double now = seconds(Clock::now());
        const char* lost = nullptr;
        if (!connected) {
            lost = "the sound device was disconnected";
        } else if (watched && anyPlaying) {
            if (!live.lastClock || *live.lastClock != *clock) {
                live.lastClock = clock;
                live.stillSince = now;
            } else if (now - live.stillSince >=
                       AudioOutput::kStallSeconds * (now - live.openedAt < kSettleSeconds ? 2 : 1)) {
                lost = "the sound device stopped playing";
            }
        } else {
            live.lastClock = clock;
            live.stillSince = now;
        }
        if (lost) {
            readings.clear();
            anyPlaying = false;
            if (connected) {
                log("AudioOutput: %s (nothing played for %.1f s); nothing is heard until another device opens", lost,
                    now - live.stillSince);
                // Closing it waits for SDL's thread, which may stand as
                // long as the device does: it is closed once another plays.
                makeCurrent(live.device, nullptr);
                live.abandoned.push_back(live.device);
            } else {
                log("AudioOutput: %s; nothing is heard until another device opens", lost);
                closeDevice(live.device);
            }
            markLost(live, work, now);
        }
    }
    for (const Reading& r : readings) {
        LiveSource& s = *r.source;
        s.publish = true;
        if (s.stream) {
            // Chunks wholly left out when queued again count as heard, as
            // they were.
            while (!s.chunks.empty() && !s.chunks.front().name &&
                   s.chunks.front().skip >= s.chunks.front().data->frames()) {
                s.heardChunks += s.chunks.front().data->frames();
                s.partial = 0;
                s.chunks.pop_front();
            }
            for (ALint n = 0; n < r.processed && !s.chunks.empty(); ++n) {
                ALuint name = 0;
                alSourceUnqueueBuffers(s.name, 1, &name);
                if (name != s.chunks.front().name) break;  // never: the queue plays in order
                alDeleteBuffers(1, &name);
                s.heardChunks += s.chunks.front().data->frames();
                s.partial = 0;
                s.chunks.pop_front();
            }
            // The offset reads from the first chunk still queued, past what
            // of it was left out.
            ALint offset = 0;
            alGetSourcei(s.name, AL_SAMPLE_OFFSET, &offset);
            std::uint64_t queued = 0;
            for (const LiveSource::Chunk& c : s.chunks)
                if (c.name) queued += c.data->frames() - c.skip;
            if (!s.chunks.empty() && s.chunks.front().name)
                s.partial = s.chunks.front().skip +
                            std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max(offset, 0)), queued);
            s.heard = std::max(s.heard, s.heardChunks + s.partial);
            if (r.state != AL_PLAYING) {
                s.state = s.transport == SoundState::Playing ? SoundState::Stopped : SoundState::Paused;
                resumeStream(s);
            }
        } else {
            s.offset = r.offset;
            s.state = r.state == AL_PLAYING   ? SoundState::Playing
                      : r.state == AL_PAUSED  ? SoundState::Paused
                      : r.state == AL_INITIAL ? SoundState::Initial
                                              : SoundState::Stopped;
            if (s.state == SoundState::Stopped) s.offset = 0;
        }
    }
}

// Whether a source plays, or a stream is meant to (one waiting for its next
// chunk plays it as soon as it comes).
bool somethingToPlay(const Live& live) {
    for (const auto& [id, s] : live.sources)
        if (s.state == SoundState::Playing || (s.stream && s.transport == SoundState::Playing)) return true;
    return false;
}

// A resting device is opened again as soon as something is to play, in the
// round that took it: the sound starts once SDL's new device asks for its
// first period. A device that does not open (its server went while it
// rested) is lost, and looked for again as a lost one is.
void wakeForSound(Live& live, Work& work) {
    if (!live.resting || !somethingToPlay(live)) return;
    live.resting = false;
    live.quietSince.reset();
    live.lastClock.reset();
    live.openedAt = seconds(Clock::now());
    bool opened = false;
    {
        sound_system::State& system = sound_system::state();
        std::lock_guard lock(system.mutex);
        opened = sound_system::startLocked(system, false) && playThroughSystemLocked(live.device);
    }
    if (opened) return;
    log("AudioOutput: the sound device did not open again after a quiet stretch (%s); nothing is heard until "
        "another device opens",
        SDL_GetError());
    closeDevice(live.device);
    markLost(live, work, seconds(Clock::now()));
}

// SDL's device is let go of once nothing has played for kRestSeconds, and
// only while its clock moves: closing it waits for SDL's thread, which a
// device that stands (its server stopped) would hold, and such a device is
// left to the check for a lost one.
void restWhileQuiet(Live& live) {
    if (!live.device.sdl || live.resting) return;
    const std::uint64_t clock = live.device.feed->frames.load(std::memory_order_relaxed);
    const double now = seconds(Clock::now());
    if (somethingToPlay(live) || !live.quietSince) {
        live.quietSince = somethingToPlay(live) ? std::nullopt : std::optional<double>(now);
        live.quietClock = clock;
        return;
    }
    if (now - *live.quietSince < kRestSeconds || clock == live.quietClock || deviceDisconnected(live.device)) return;
    {
        sound_system::State& system = sound_system::state();
        std::lock_guard lock(system.mutex);
        SDL_CloseAudioDevice(live.device.sdl);
    }
    live.device.sdl = 0;
    live.resting = true;
    live.quietSince.reset();
}

}  // namespace sound_thread

void AudioOutput::run() {
    using namespace sound_thread;
    pthread_setname_np(pthread_self(), "sound output");
    {
        std::lock_guard lock(_mutex);
        _soundThreadId = static_cast<pid_t>(syscall(SYS_gettid));
    }
    Live& live = *_live;
    Work work;
    if (const double slow = gSlowOpeningSeconds.load(); slow > 0) sound_thread::spendProcessorTime(slow);
    // Opening, inside the gate.
    {
        SoundCall call;
        if (call) {
            if (_open == Open::Default) {
                const std::string places = sound_system::placesSeen();
                live.device = openDefault(false);
                if (live.device.context) {
                    log("AudioOutput: playing through %s", live.device.name.c_str());
                } else {
                    live.device = openLoopback(MixedBy::SoundThread);
                    if (live.device.context) {
                        log("AudioOutput: no sound device; playing to a silent output at the real-time pace");
                        // A device that comes later is looked for.
                        live.seeking = true;
                        live.retryDelay = kFirstRetrySeconds;
                        live.nextRetry = seconds(Clock::now()) + live.retryDelay;
                        live.placesAtFailedTry = places;
                    }
                }
            } else {
                live.device = openLoopback(_open == Open::Silent ? MixedBy::SoundThread : MixedBy::Test);
            }
            if (!live.device.context) log("AudioOutput: no sound output at all; playback is timed on the clock only");
        }
        work.kind = live.device.context ? live.device.kind : Kind::None;
        work.name = live.device.context ? live.device.name : "none";
        if (live.device.context && !live.device.sdl) work.loopbackDevice = live.device.device;
        // The silent output's mix begins when the output was first asked
        // for, on the run loop's clock: sounds asked for since are mixed
        // from when they were asked, however long the opening took.
        live.renderStart = _madeAt;
        publish(work);
    }
    bool anyPlaying = false;
    double slowFor = 0;
    for (;;) {
        const bool silent = live.device.render != nullptr;
        {
            std::unique_lock lock(_mutex);
            const auto wait = silent || anyPlaying ? kTick : kIdleTick;
            _wake.wait_for(lock, wait, [&] {
                return _closeRequested ||
                       (!_suspended && (!_changedSources.empty() || !_newBuffers.empty() || !_deadSources.empty() ||
                                        !_deadBuffers.empty() || _masterGainChanged)) ||
                       _catchUpsAsked > _catchUpsDone;
            });
            if (!takeWork(work)) break;
            if (_slowRounds > 0) {
                --_slowRounds;
                slowFor = _slowRoundSeconds;
            }
        }
        if (slowFor > 0) {
            spendProcessorTime(slowFor);
            slowFor = 0;
        }
        SoundCall call;
        if (!call) break;
        const bool library = hasLibrary(live);
        // What callers asked.
        for (auto& [id, data] : work.newBuffers) {
            LiveBuffer& b = live.buffers[id];
            b.data = std::move(data);
            if (library) makeLibraryBuffer(b);
        }
        for (SoundSourceID id : work.deadSources) {
            auto it = live.sources.find(id);
            if (it == live.sources.end()) continue;
            if (library) dropSource(it->second);
            live.sources.erase(it);
        }
        for (Work::Source& s : work.sources) applySource(live, s);
        for (SoundBufferID id : work.deadBuffers) dropBuffer(live, id);
        if (work.masterGain) {
            live.masterGain = *work.masterGain;
            if (library) alListenerf(AL_GAIN, live.masterGain);
        }
        wakeForSound(live, work);
        // The silent output's mix, up to the run loop's clock as read when
        // the round took its work (on frame time, the frame's).
        if (silent) {
            const double upTo = work.mixUpTo;
            if (live.slice.empty()) live.slice.resize(static_cast<std::size_t>(kSliceFrames) * 2);
            long long due = static_cast<long long>((upTo - live.renderStart) * kOutputRate) - live.rendered;
            while (due > 0) {
                const int n = static_cast<int>(std::min<long long>(due, kSliceFrames));
                live.device.render(live.device.device, live.slice.data(), n);
                live.rendered += n;
                due -= n;
            }
            work.rendered = live.rendered;
        }
        pollSources(live, work, anyPlaying);
        restWhileQuiet(live);
        // A lost device, or none at the launch: the default one is tried
        // now and then; not in the round that found it lost, which
        // publishes the loss first (a try may wait long for a device).
        const bool lostNow = work.lost.value_or(false);
        if ((live.lost || live.seeking) && !lostNow && seconds(Clock::now()) >= live.nextRetry) {
            Device next = openDefaultAgain(live);
            if (next.context) {
                moveOnto(live, std::move(next), work);
            } else {
                if (live.lost && live.failedRetries++ < 3)
                    log("AudioOutput: no sound device yet; trying again in %.2g s", live.retryDelay * 2);
                live.retryDelay = std::min(live.retryDelay * 2, kLongestRetrySeconds);
                live.nextRetry = seconds(Clock::now()) + live.retryDelay;
            }
        }
        for (auto& [id, s] : live.sources) {
            if (!s.publish) continue;
            s.publish = false;
            work.published.push_back({id, s.state, s.offset, s.heard, s.transportSerial});
        }
        publish(work);
    }
    // Closing: everything the thread opened, inside the gate.
    {
        SoundCall call;
        if (call) {
            closeDevice(live.device, DeviceClosing::AtTheEnd);
            for (Device& old : live.abandoned) closeDevice(old, DeviceClosing::AtTheEnd);
            live.abandoned.clear();
        }
    }
    sound_system::endThread();
    {
        std::lock_guard lock(_mutex);
        _closed = true;
    }
    _events.notify_all();
}

}  // namespace platform
