#include "platform/media/AudioOutput.h"

#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>

#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/media/AudioFileReader.h"
#include "platform/media/SoundLibrary.h"
#include "platform/media/SoundLibraryCopies.h"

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
// A capture keeps this many seconds of what it heard for its reader.
constexpr int kCapturedSeconds = 2;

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

std::atomic<std::uint32_t> gNextHandle{1};
std::uint32_t nextHandle() { return gNextHandle.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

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
    // silent output), and the copy of the library it opened through.
    bool deviceOpened = false;
    const SoundFunctions* library = nullptr;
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
    // The copy of the library the output plays through: captures open
    // through it.
    const SoundFunctions* library = nullptr;
    // To publish.
    std::vector<std::pair<CaptureID, std::vector<std::int16_t>>> captured;
    std::vector<CaptureID> failed;
    std::optional<bool> probed;
};

// ---- The sound thread's own state ----

struct Device {
    // The copy of the library it was opened through.
    const SoundFunctions* al = nullptr;
    ALCdevice* device = nullptr;
    ALCcontext* context = nullptr;
    // The library's context of the thread's own, where it has one.
    ALCboolean(ALC_APIENTRY* setThreadContext)(ALCcontext*) = nullptr;
    Kind kind = Kind::None;
    std::string name;
    // The silent output's render entry point; null where the sound thread
    // does not mix (a device, a test's loopback).
    LPALCRENDERSAMPLESSOFT render = nullptr;
    bool loopback = false;
    bool canTellConnected = false;
    LPALCGETINTEGER64VSOFT clock = nullptr;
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

struct LiveCapture {
    int rate = 0;
    // The copy of the library it was opened through.
    const SoundFunctions* al = nullptr;
    ALCdevice* device = nullptr;
    bool canTellConnected = false;
    // As asked, and as the device was last told.
    bool capturing = false;
    bool started = false;
    bool failed = false;
    // Disconnected (its server went away): opened again when the output
    // opens a device again, or at the next try.
    bool lost = false;
    double nextRetry = 0;
    double retryDelay = kFirstRetrySeconds;
    // What it may keep at a reading.
    RealTimeAllowance allowance;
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
    std::unordered_map<SoundBufferID, LiveBuffer> buffers;
    std::unordered_map<SoundSourceID, LiveSource> sources;
    float masterGain = 1.0f;
    // The silent output's mix on the run loop's clock: when it began, and
    // the frames pulled since.
    double renderStart = 0;
    long long rendered = 0;
    std::vector<short> slice;
    // The device's clock, and since when it has stood still while
    // something played.
    std::optional<ALCint64SOFT> lastClock;
    double stillSince = 0;
    // When the sources are next read.
    double nextPoll = 0;
    // The copy of the library the last device played through, tried first
    // for the next; and the probe of a device none of the copies reaches.
    const SoundFunctions* library = nullptr;
    SoundDeviceProbe probe;
    bool noMoreCopiesLogged = false;
};

// ---- The sound thread's calls into the library ----

ALCcontext* makeCurrent(const Device& d, ALCcontext* context) {
    // The context is the sound thread's own, so that outputs of tests, each
    // with its thread, never take one another's.
    if (d.setThreadContext) return d.setThreadContext(context) ? context : nullptr;
    return d.al->alcMakeContextCurrent(context) ? context : nullptr;
}

// A context on `d.device` made the thread's own; the device closed again
// when that fails.
bool contextOn(Device& d, const ALCint* attributes) {
    const SoundFunctions& al = *d.al;
    if (al.alcIsExtensionPresent(nullptr, "ALC_EXT_thread_local_context")) d.setThreadContext = al.alcSetThreadContext;
    d.context = al.alcCreateContext(d.device, attributes);
    if (!d.context || !makeCurrent(d, d.context)) {
        if (d.context) al.alcDestroyContext(d.context);
        al.alcCloseDevice(d.device);
        d.device = nullptr;
        d.context = nullptr;
        return false;
    }
    return true;
}

void describe(Device& d) {
    const SoundFunctions& al = *d.al;
    d.canTellConnected = al.alcIsExtensionPresent(d.device, "ALC_EXT_disconnect") == ALC_TRUE;
    if (al.alcIsExtensionPresent(d.device, "ALC_SOFT_device_clock") == ALC_TRUE) d.clock = al.alcGetInteger64vSOFT;
}

// The default device, through the copy `al` of the library.
Device openDefault(const SoundFunctions& al) {
    Device d;
    d.al = &al;
    d.device = al.alcOpenDevice(nullptr);
    if (!d.device) return {};
    const ALCint attributes[] = {ALC_FREQUENCY, AudioOutput::kOutputRate, 0};
    if (!contextOn(d, attributes)) return {};
    d.kind = Kind::Device;
    const ALCchar* name = al.alcGetString(d.device, ALC_DEVICE_SPECIFIER);
    d.name = name ? name : "the default device";
    describe(d);
    return d;
}

// A loopback device of the process's own copy: mixed by the sound thread
// and thrown away (the silent output), or mixed by whoever holds its device
// (a test).
Device openLoopback(bool mixedHere) {
    const SoundFunctions& al = linkedSoundFunctions();
    Device d;
    d.al = &al;
    if (!al.alcIsExtensionPresent(nullptr, "ALC_SOFT_loopback") || !al.alcLoopbackOpenDeviceSOFT ||
        !al.alcRenderSamplesSOFT)
        return {};
    d.device = al.alcLoopbackOpenDeviceSOFT(nullptr);
    if (!d.device) return {};
    const ALCint silent[] = {ALC_FORMAT_CHANNELS_SOFT,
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
    if (!contextOn(d, mixedHere ? silent : measured)) return {};
    d.loopback = true;
    d.kind = mixedHere ? Kind::Silent : Kind::Device;
    d.name = mixedHere ? "silent output" : "loopback device";
    if (mixedHere) d.render = al.alcRenderSamplesSOFT;
    describe(d);
    return d;
}

void closeDevice(Device& d) {
    if (d.context) {
        makeCurrent(d, nullptr);
        d.al->alcDestroyContext(d.context);
    }
    if (d.device) d.al->alcCloseDevice(d.device);
    d = {};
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
    : _open(what),
      _library(&linkedSoundFunctions()),
      _madeAt(RunLoop::now()),
      _live(std::make_unique<sound_thread::Live>()) {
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

void AudioOutput::catchUp() {
    std::unique_lock lock(_mutex);
    if (_closeRequested) return;
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kCatchUpWaitSeconds));
    // Which output it is may not be known yet: waited for once (a device
    // that takes longer to open keeps the wall clock anyway).
    if (_kind == Kind::Opening && !_openingWaitedFor) {
        _openingWaitedFor = true;
        if (!_events.wait_until(lock, deadline, [&] { return _kind != Kind::Opening || _closed; })) {
            log("AudioOutput: the sound output was not open within %.1f s; frames go on without waiting for its mix",
                kCatchUpWaitSeconds);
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
    if (_events.wait_until(lock, deadline, [&] { return _catchUpsDone >= serial || _closed; })) return;
    _catchUpMissed = serial;
    if (!_catchUpLateLogged) {
        _catchUpLateLogged = true;
        log("AudioOutput: the sound thread did not mix a frame's sound within %.1f s; frames go on without it until "
            "it has caught up",
            kCatchUpWaitSeconds);
    }
}

long long AudioOutput::framesRendered() const {
    std::lock_guard lock(_mutex);
    return _rendered;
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
            _library = work.library;
            // The new device's server may bring a microphone.
            if (_captureProbe == 2 && !_captureAvailable) _captureProbeAgain = true;
        }
        if (work.rendered >= 0) _rendered = work.rendered;
        if (work.sourcesTaken) _applied = std::max(_applied, work.asked);
        if (work.catchUps > _catchUpsDone) _catchUpsDone = work.catchUps;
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
    work.library = _library;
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
    if (work.probed) {
        _captureProbe = 2;
        if (*work.probed && !_captureAvailable) ++_captureFound;
        _captureAvailable = *work.probed;
    }
}

namespace sound_thread {

// Opens the capture device for `c` through the copy `al` of the library:
// a second of buffer, which a reader takes ten times a second.
bool openCaptureDevice(LiveCapture& c, const SoundFunctions& al) {
    c.al = &al;
    c.device = al.alcCaptureOpenDevice(nullptr, static_cast<ALCuint>(c.rate), AL_FORMAT_MONO16, c.rate);
    c.started = false;
    if (!c.device) return false;
    c.canTellConnected = al.alcIsExtensionPresent(c.device, "ALC_EXT_disconnect") == ALC_TRUE;
    return true;
}

void closeCaptureDevice(LiveCapture& c) {
    if (!c.device) return;
    if (c.started) c.al->alcCaptureStop(c.device);
    c.al->alcCaptureCloseDevice(c.device);
    c.device = nullptr;
    c.started = false;
}

// Starts or stops the device as asked.
void matchCapturing(LiveCapture& c, double now) {
    if (!c.device || c.capturing == c.started) return;
    if (c.capturing) {
        c.al->alcCaptureStart(c.device);
        c.allowance.start(c.rate, now);
    } else {
        c.al->alcCaptureStop(c.device);
    }
    c.started = c.capturing;
}

// What the device heard since the last reading, as much as the real time
// since is worth (see "The microphone" in AudioOutput.h): the device is read
// up to its buffer's size, the newest samples kept, the rest dropped.
std::vector<std::int16_t> readCapture(LiveCapture& c, std::vector<std::int16_t>& scratch, double now) {
    ALCint available = 0;
    c.al->alcGetIntegerv(c.device, ALC_CAPTURE_SAMPLES, 1, &available);
    const auto read = static_cast<std::size_t>(std::clamp(available, 0, c.rate));
    const std::size_t kept = c.allowance.take(read, now);
    if (read == 0) return {};
    scratch.resize(read);
    c.al->alcCaptureSamples(c.device, scratch.data(), static_cast<ALCsizei>(read));
    return {scratch.end() - static_cast<std::ptrdiff_t>(kept), scratch.end()};
}

}  // namespace sound_thread

void AudioOutput::runCapture() {
    using namespace sound_thread;
    pthread_setname_np(pthread_self(), "sound capture");
    std::unordered_map<CaptureID, LiveCapture> captures;
    std::vector<std::int16_t> scratch;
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
        const SoundFunctions& al = *work.library;
        if (work.probe) {
            ALCdevice* probe = al.alcCaptureOpenDevice(nullptr, 12000, AL_FORMAT_MONO16, 1200);
            if (probe) al.alcCaptureCloseDevice(probe);
            work.probed = probe != nullptr;
        }
        double now = seconds(Clock::now());
        for (const CaptureWork::Capture& w : work.captures) {
            LiveCapture& c = captures[w.id];
            if (w.closed) {
                closeCaptureDevice(c);
                captures.erase(w.id);
                continue;
            }
            c.rate = w.rate;
            c.capturing = w.capturing;
            if (!c.device && !c.failed && !c.lost && !openCaptureDevice(c, al)) {
                c.failed = true;
                work.failed.push_back(w.id);
                log("AudioRecorder: the capture device cannot be opened; hearing silence");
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
                if (openCaptureDevice(c, al)) {
                    log("AudioOutput: the capture device is open again");
                    c.lost = false;
                    matchCapturing(c, now);
                } else {
                    c.retryDelay = std::min(c.retryDelay * 2, kLongestRetrySeconds);
                    c.nextRetry = now + c.retryDelay;
                }
            }
            if (!c.device || !c.started) continue;
            if (c.canTellConnected) {
                ALCint connected = ALC_TRUE;
                c.al->alcGetIntegerv(c.device, ALC_CONNECTED, 1, &connected);
                if (!connected) {
                    log("AudioOutput: the capture device was disconnected; it is opened again with the sound device");
                    closeCaptureDevice(c);
                    c.lost = true;
                    c.retryDelay = kFirstRetrySeconds;
                    c.nextRetry = now + c.retryDelay;
                    continue;
                }
            }
            std::vector<std::int16_t> samples = readCapture(c, scratch, seconds(Clock::now()));
            if (!samples.empty()) work.captured.emplace_back(id, std::move(samples));
        }
        publishCaptured(work);
    }
    // Closing, inside the gate.
    {
        SoundCall call;
        if (call)
            for (auto& [id, c] : captures) closeCaptureDevice(c);
    }
    {
        std::lock_guard lock(_mutex);
        _captureThread = CaptureThread::Ended;
    }
    _events.notify_all();
}

namespace sound_thread {

bool hasLibrary(const Live& live) { return live.device.context != nullptr; }

void makeLibraryBuffer(const SoundFunctions& al, LiveBuffer& b) {
    al.alGetError();
    ALuint name = 0;
    al.alGenBuffers(1, &name);
    if (al.alGetError() != AL_NO_ERROR) return;
    const SoundData& d = *b.data;
    al.alBufferData(name, libraryFormat(d), d.bytes.data(), static_cast<ALsizei>(d.bytes.size()), d.rate);
    if (al.alGetError() != AL_NO_ERROR) {
        al.alDeleteBuffers(1, &name);
        log("AudioOutput: the sound library refused a sound of %llu frames",
            static_cast<unsigned long long>(d.frames()));
        return;
    }
    b.name = name;
}

void applySettings(const SoundFunctions& al, const LiveSource& s) {
    const SourceSettings& t = s.settings;
    al.alSourcef(s.name, AL_GAIN, t.gain);
    al.alSourcef(s.name, AL_PITCH, std::clamp(t.pitch, 0.0f, 16.0f));
    al.alSource3f(s.name, AL_POSITION, t.position[0], t.position[1], t.position[2]);
    al.alSourcei(s.name, AL_SOURCE_RELATIVE, t.relative ? AL_TRUE : AL_FALSE);
    // Looping a stream would play its queue again.
    al.alSourcei(s.name, AL_LOOPING, t.looping && !s.stream ? AL_TRUE : AL_FALSE);
}

void bindContent(Live& live, LiveSource& s) {
    const SoundFunctions& al = *live.device.al;
    al.alSourceStop(s.name);
    al.alSourcei(s.name, AL_BUFFER, 0);
    auto it = live.buffers.find(s.buffer);
    if (it == live.buffers.end() || !it->second.name || s.passes <= 0) return;
    if (s.passes == 1) {
        al.alSourcei(s.name, AL_BUFFER, static_cast<ALint>(it->second.name));
    } else {
        std::vector<ALuint> passes(static_cast<std::size_t>(s.passes), it->second.name);
        al.alSourceQueueBuffers(s.name, static_cast<ALsizei>(passes.size()), passes.data());
    }
}

std::uint64_t framesHeldBy(const Live& live, const LiveSource& s) {
    auto it = live.buffers.find(s.buffer);
    if (it == live.buffers.end() || s.passes <= 0) return 0;
    return it->second.data->frames() * static_cast<std::uint64_t>(s.passes);
}

// Queues the stream's chunks not yet on the library's source; the first
// of them, when nothing is queued before it, without what was heard of it.
void queueChunks(const SoundFunctions& al, LiveSource& s) {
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
        al.alGetError();
        ALuint name = 0;
        al.alGenBuffers(1, &name);
        if (al.alGetError() != AL_NO_ERROR) return;
        const std::size_t skip = static_cast<std::size_t>(c.skip) * d.frameBytes();
        al.alBufferData(name, libraryFormat(d), d.bytes.data() + skip, static_cast<ALsizei>(d.bytes.size() - skip),
                        d.rate);
        al.alSourceQueueBuffers(s.name, 1, &name);
        c.name = name;
    }
}

// Starts a stream meant to play that has something queued and stands.
void resumeStream(const SoundFunctions& al, LiveSource& s) {
    if (s.transport != SoundState::Playing || s.chunks.empty() || !s.chunks.back().name) return;
    ALint state = AL_STOPPED;
    al.alGetSourcei(s.name, AL_SOURCE_STATE, &state);
    if (state != AL_PLAYING) {
        al.alSourcePlay(s.name);
        s.state = SoundState::Playing;
    }
}

void applyTransport(Live& live, LiveSource& s, std::optional<std::int64_t> fromFrame) {
    const SoundFunctions& al = *live.device.al;
    if (s.stream) {
        // A stream is never stopped in the library: a stopped source counts
        // every buffer on it as played.
        if (s.transport == SoundState::Playing) {
            resumeStream(al, s);
        } else {
            al.alSourcePause(s.name);
            s.state = SoundState::Paused;
        }
        return;
    }
    switch (s.transport) {
        case SoundState::Playing:
            if (fromFrame) {
                al.alSourceStop(s.name);
                const auto held = static_cast<std::int64_t>(framesHeldBy(live, s));
                const std::int64_t frame = std::clamp<std::int64_t>(*fromFrame, 0, std::max<std::int64_t>(held - 1, 0));
                if (frame > 0) al.alSourcei(s.name, AL_SAMPLE_OFFSET, static_cast<ALint>(frame));
                s.offset = frame;
            }
            al.alSourcePlay(s.name);
            break;
        case SoundState::Paused: {
            al.alSourcePause(s.name);
            // Where it stands, for a caller that asks at once.
            ALint offset = 0;
            al.alGetSourcei(s.name, AL_SAMPLE_OFFSET, &offset);
            s.offset = offset;
            break;
        }
        case SoundState::Stopped: al.alSourceStop(s.name); break;
        case SoundState::Initial:
            al.alSourceRewind(s.name);
            s.offset = 0;
            break;
    }
    s.state = s.transport;
}

// Makes the library's source for `s` on the current context, with
// everything it was asked to be, from where it was heard last.
void makeLibrarySource(Live& live, LiveSource& s) {
    const SoundFunctions& al = *live.device.al;
    al.alGetError();
    ALuint name = 0;
    al.alGenSources(1, &name);
    if (al.alGetError() != AL_NO_ERROR) {
        log("AudioOutput: the sound library has no source left; a sound is not heard");
        return;
    }
    s.name = name;
    applySettings(al, s);
    if (s.stream) {
        queueChunks(al, s);
        resumeStream(al, s);
        if (s.transport != SoundState::Playing) s.state = s.transport;
        return;
    }
    bindContent(live, s);
    if (s.transport == SoundState::Playing || s.transport == SoundState::Paused) {
        const auto held = static_cast<std::int64_t>(framesHeldBy(live, s));
        if (s.offset > 0 && s.offset < held) al.alSourcei(s.name, AL_SAMPLE_OFFSET, static_cast<ALint>(s.offset));
        if (s.transport == SoundState::Playing && held > 0) {
            al.alSourcePlay(s.name);
            s.state = SoundState::Playing;
        }
    }
}

void dropSource(const SoundFunctions& al, LiveSource& s) {
    if (s.name) {
        al.alSourceStop(s.name);
        al.alSourcei(s.name, AL_BUFFER, 0);
        al.alDeleteSources(1, &s.name);
        s.name = 0;
    }
    for (LiveSource::Chunk& c : s.chunks)
        if (c.name) al.alDeleteBuffers(1, &c.name);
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
    const SoundFunctions& al = *live.device.al;
    applySettings(al, s);
    if (s.stream) {
        queueChunks(al, s);
        if (transportChanged)
            applyTransport(live, s, std::nullopt);
        else
            resumeStream(al, s);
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
    const SoundFunctions& al = *live.device.al;
    for (auto& [sid, s] : live.sources) {
        if (s.stream || s.buffer != id) continue;
        s.buffer = 0;
        s.passes = 0;
        if (s.name) {
            al.alSourceStop(s.name);
            al.alSourcei(s.name, AL_BUFFER, 0);
        }
        s.state = SoundState::Stopped;
        s.offset = 0;
        s.publish = true;
    }
    if (it->second.name) al.alDeleteBuffers(1, &it->second.name);
    live.buffers.erase(it);
}

// Every buffer and source made again on the current context.
void rebuild(Live& live) {
    const SoundFunctions& al = *live.device.al;
    al.alListenerf(AL_GAIN, live.masterGain);
    for (auto& [id, b] : live.buffers) makeLibraryBuffer(al, b);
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

// The default device through the copy of the library the output last
// played through, else through the others; none when no copy opens one.
Device openDefaultThroughAny(Live& live) {
    Device next = openDefault(*live.library);
    for (const SoundFunctions* al : soundLibraries())
        if (!next.context && al != live.library) next = openDefault(*al);
    return next;
}

// How a device opened through `al` is named in the log.
std::string throughWords(const SoundFunctions& al) {
    if (al.copy == 0) return "";
    return al.backEnd.empty() ? " (through a fresh copy of the sound library)"
                              : " (through a fresh copy of the sound library, its " + al.backEnd + " back end)";
}

// Everything moves onto `next`, which opened in place of the silent output
// or of a lost device: the old devices are closed once it plays.
void moveOnto(Live& live, Device next, Work& work) {
    const std::string through = throughWords(*next.al);
    if (live.seeking) {
        log("AudioOutput: playing through %s, which opened after the launch%s", next.name.c_str(), through.c_str());
        // What plays on the silent output moves onto it.
        live.abandoned.push_back(live.device);
        forgetNames(live);
    } else {
        log("AudioOutput: playing through %s again%s", next.name.c_str(), through.c_str());
    }
    live.device = std::move(next);
    live.library = live.device.al;
    live.lost = live.seeking = false;
    // A probe still looking has nothing more to find.
    live.probe.stop();
    rebuild(live);
    for (Device& old : live.abandoned) closeDevice(old);
    makeCurrent(live.device, live.device.context);
    live.abandoned.clear();
    live.lastClock.reset();
    work.lost = false;
    work.kind = Kind::Device;
    work.name = live.device.name;
    work.loopbackDevice = nullptr;
    work.deviceOpened = true;
    work.library = live.device.al;
    work.rendered = 0;
}

}  // namespace sound_thread

void AudioOutput::run() {
    using namespace sound_thread;
    pthread_setname_np(pthread_self(), "sound output");
    Live& live = *_live;
    Work work;
    // Opening, inside the gate.
    {
        SoundCall call;
        live.library = &linkedSoundFunctions();
        if (call) {
            if (_open == Open::Default) {
                live.device = openDefault(*live.library);
                if (live.device.context) {
                    log("AudioOutput: playing through %s", live.device.name.c_str());
                } else {
                    live.device = openLoopback(true);
                    if (live.device.context) {
                        log("AudioOutput: no sound device; playing to a silent output at the real-time pace");
                        // A device that comes later is looked for.
                        live.seeking = true;
                        live.retryDelay = kFirstRetrySeconds;
                        live.nextRetry = seconds(Clock::now()) + live.retryDelay;
                    }
                }
            } else {
                live.device = openLoopback(_open == Open::Silent);
            }
            if (!live.device.context) log("AudioOutput: no sound output at all; playback is timed on the clock only");
        }
        work.kind = live.device.context ? live.device.kind : Kind::None;
        work.name = live.device.context ? live.device.name : "none";
        if (live.device.loopback) work.loopbackDevice = live.device.device;
        // The silent output's mix begins when the output was first asked
        // for, on the run loop's clock: sounds asked for since are mixed
        // from when they were asked, however long the opening took.
        live.renderStart = _madeAt;
        publish(work);
    }
    bool anyPlaying = false;
    for (;;) {
        const bool silent = live.device.render != nullptr;
        const bool watched = live.device.kind == Kind::Device && !live.device.loopback;
        {
            std::unique_lock lock(_mutex);
            const auto wait = silent || anyPlaying || live.probe.isRunning() ? kTick : kIdleTick;
            _wake.wait_for(lock, wait, [&] {
                return _closeRequested ||
                       (!_suspended && (!_changedSources.empty() || !_newBuffers.empty() || !_deadSources.empty() ||
                                        !_deadBuffers.empty() || _masterGainChanged)) ||
                       _catchUpsAsked > _catchUpsDone;
            });
            if (!takeWork(work)) break;
        }
        SoundCall call;
        if (!call) break;
        const bool library = hasLibrary(live);
        // What callers asked.
        for (auto& [id, data] : work.newBuffers) {
            LiveBuffer& b = live.buffers[id];
            b.data = std::move(data);
            if (library) makeLibraryBuffer(*live.device.al, b);
        }
        for (SoundSourceID id : work.deadSources) {
            auto it = live.sources.find(id);
            if (it == live.sources.end()) continue;
            if (library) dropSource(*live.device.al, it->second);
            live.sources.erase(it);
        }
        for (Work::Source& s : work.sources) applySource(live, s);
        for (SoundBufferID id : work.deadBuffers) dropBuffer(live, id);
        if (work.masterGain) {
            live.masterGain = *work.masterGain;
            if (library) live.device.al->alListenerf(AL_GAIN, live.masterGain);
        }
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
        // What the library did: read first, then asked whether the device
        // was still there; readings of a device gone are not taken.
        struct Reading {
            LiveSource* source;
            ALint state, offset, processed;
        };
        // Once a tick, however many changes woke the thread meanwhile (a
        // changed source publishes what it was asked at once), and for a
        // frame that catches up.
        std::vector<Reading> readings;
        const double pollTime = seconds(Clock::now());
        if (!work.sources.empty()) anyPlaying = true;
        if (hasLibrary(live) && (work.catchUps > 0 || pollTime >= live.nextPoll)) {
            const SoundFunctions& al = *live.device.al;
            live.nextPoll = pollTime + std::chrono::duration<double>(kTick).count() * 0.9;
            anyPlaying = false;
            for (auto& [id, s] : live.sources) {
                if (!s.name) continue;
                if (s.state != SoundState::Playing && !(s.stream && s.transport == SoundState::Playing)) continue;
                Reading r{&s, AL_STOPPED, 0, 0};
                al.alGetSourcei(s.name, AL_SOURCE_STATE, &r.state);
                if (s.stream)
                    al.alGetSourcei(s.name, AL_BUFFERS_PROCESSED, &r.processed);
                else
                    al.alGetSourcei(s.name, AL_SAMPLE_OFFSET, &r.offset);
                readings.push_back(r);
                anyPlaying = anyPlaying || r.state == AL_PLAYING;
            }
            std::optional<ALCint64SOFT> clock;
            if (watched && live.device.clock) {
                ALCint64SOFT now = 0;
                live.device.clock(live.device.device, ALC_DEVICE_CLOCK_SOFT, 1, &now);
                clock = now;
            }
            ALCint connected = ALC_TRUE;
            if (live.device.canTellConnected) al.alcGetIntegerv(live.device.device, ALC_CONNECTED, 1, &connected);
            const double now = seconds(Clock::now());
            const char* lost = nullptr;
            if (!connected) {
                lost = "the sound device was disconnected";
            } else if (watched && clock && anyPlaying) {
                if (!live.lastClock || *live.lastClock != *clock) {
                    live.lastClock = clock;
                    live.stillSince = now;
                } else if (now - live.stillSince >= kStallSeconds) {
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
                    log("AudioOutput: %s (nothing played for %.1f s); nothing is heard until another device opens",
                        lost, now - live.stillSince);
                    // Closing it could wait for it as long as it stands:
                    // it is closed once another device plays.
                    makeCurrent(live.device, nullptr);
                    live.abandoned.push_back(live.device);
                } else {
                    log("AudioOutput: %s; nothing is heard until another device opens", lost);
                    closeDevice(live.device);
                }
                live.device = {};
                forgetNames(live);
                live.lost = true;
                live.retryDelay = kFirstRetrySeconds;
                live.nextRetry = now + live.retryDelay;
                live.failedRetries = 0;
                live.lastClock.reset();
                work.lost = true;
            }
        }
        for (const Reading& r : readings) {
            const SoundFunctions& al = *live.device.al;
            LiveSource& s = *r.source;
            s.publish = true;
            if (s.stream) {
                // Chunks wholly left out when queued again count as heard,
                // as they were.
                while (!s.chunks.empty() && !s.chunks.front().name &&
                       s.chunks.front().skip >= s.chunks.front().data->frames()) {
                    s.heardChunks += s.chunks.front().data->frames();
                    s.partial = 0;
                    s.chunks.pop_front();
                }
                for (ALint n = 0; n < r.processed && !s.chunks.empty(); ++n) {
                    ALuint name = 0;
                    al.alSourceUnqueueBuffers(s.name, 1, &name);
                    if (name != s.chunks.front().name) break;  // never: the queue plays in order
                    al.alDeleteBuffers(1, &name);
                    s.heardChunks += s.chunks.front().data->frames();
                    s.partial = 0;
                    s.chunks.pop_front();
                }
                // The offset reads from the first chunk still queued, past
                // what of it was left out.
                ALint offset = 0;
                al.alGetSourcei(s.name, AL_SAMPLE_OFFSET, &offset);
                std::uint64_t queued = 0;
                for (const LiveSource::Chunk& c : s.chunks)
                    if (c.name) queued += c.data->frames() - c.skip;
                if (!s.chunks.empty() && s.chunks.front().name)
                    s.partial = s.chunks.front().skip +
                                std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max(offset, 0)), queued);
                s.heard = std::max(s.heard, s.heardChunks + s.partial);
                if (r.state != AL_PLAYING) {
                    s.state = s.transport == SoundState::Playing ? SoundState::Stopped : SoundState::Paused;
                    resumeStream(al, s);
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
        // A lost device, or none at the launch: the default one is tried
        // now and then, through every copy of the library; when none opens
        // it, a probe looks for one that a fresh copy would open.
        if ((live.lost || live.seeking) && seconds(Clock::now()) >= live.nextRetry) {
            Device next = openDefaultThroughAny(live);
            if (next.context) {
                moveOnto(live, std::move(next), work);
            } else {
                if (live.lost && live.failedRetries++ < 3)
                    log("AudioOutput: no sound device yet; trying again in %.2g s", live.retryDelay * 2);
                live.retryDelay = std::min(live.retryDelay * 2, kLongestRetrySeconds);
                live.nextRetry = seconds(Clock::now()) + live.retryDelay;
                if (_open == Open::Default && !live.probe.isRunning() && soundProbeMayFindMore()) {
                    if (canLoadSoundLibraryCopy()) {
                        (void)live.probe.start();
                    } else if (!live.noMoreCopiesLogged) {
                        live.noMoreCopiesLogged = true;
                        log("AudioOutput: no more fresh copies of the sound library are loaded in this process; a "
                            "device only they would reach is not looked for");
                    }
                }
            }
        }
        if (std::optional<SoundDeviceProbe::Answer> answer = live.probe.poll();
            answer && answer->opened && (live.lost || live.seeking)) {
            // The copies loaded may reach it by now; else a fresh one does.
            Device next = openDefaultThroughAny(live);
            if (!next.context)
                if (const SoundFunctions* copy = loadSoundLibraryCopy(answer->backEnd)) {
                    next = openDefault(*copy);
                    if (!next.context)
                        log("AudioOutput: a fresh copy of the sound library did not open %s, which a probe opened; it "
                            "is tried again with the others",
                            answer->name.c_str());
                }
            if (next.context) moveOnto(live, std::move(next), work);
        }
        for (auto& [id, s] : live.sources) {
            if (!s.publish) continue;
            s.publish = false;
            work.published.push_back({id, s.state, s.offset, s.heard, s.transportSerial});
        }
        publish(work);
    }
    // Closing: everything the thread opened, inside the gate.
    live.probe.stop();
    {
        SoundCall call;
        if (call) {
            closeDevice(live.device);
            for (Device& old : live.abandoned) closeDevice(old);
            live.abandoned.clear();
        }
    }
    {
        std::lock_guard lock(_mutex);
        _closed = true;
    }
    _events.notify_all();
}

}  // namespace platform
