// The process's sound output, and the one thread that talks to the sound
// library (OpenAL) for it. Players, the audio engine, movies' sound and the
// microphone's capture all go through here: they make buffers and sources by
// handle, say what each should be (its sound, gain, pitch, place, whether it
// plays), and read back what the sound thread last saw. None of them calls
// the library, and none waits for the sound thread.
//
//   auto& out = platform::AudioOutput::shared();
//   platform::SoundBufferID tone = out.makeBuffer(platform::SoundData::of(pcm));
//   platform::SoundSourceID source = out.makeSource();
//   out.setBuffer(source, tone);
//   out.play(source);
//   if (out.isPlaying(source)) ...      // what was asked, until the sound thread has seen it
//   out.deleteSource(source);
//   out.deleteBuffer(tone);
//
// Design. The library's mixer takes a device lock while it mixes, and most
// of the library's calls take the same lock; a sound server or a sink that
// stops taking sound holds whoever hands it the mix, and closing a device
// waits for the server. So the library is called from one thread of the
// output's own:
//
//   caller threads                     | sound thread
//   -----------------------------------+------------------------------------
//   makeSource, setGain, play, queue:  | wakes on a change, or every 10 ms
//     write the wanted state under the |   while anything plays;
//     output's lock (held by nobody    | copies what changed (under the
//     while in the library) and mark   |   lock), then makes the library's
//     the object changed               |   objects match it;
//   isPlaying, status (state, offset,  | once a tick, reads back states,
//     a stream's heard frames): what   |   offsets and the streams' played
//     was asked while the sound thread |   buffers, checks the device is
//     has not yet seen it, else what   |   still there and moving, and
//     it last published                |   publishes (under the lock)
//
// Wanted state is kept, not queued: a thousand gain changes while the
// thread is held cost one change when it comes back, and nothing grows but
// the streams' sound, whose players wait for it to be played. Handles are
// the output's own; the library's names behind them change when a device is
// replaced.
//
// One library, loaded once, and the system's audio beside it. The library
// only ever mixes into loopback devices (its back end list is its null one,
// SoundLibrary.h): it never connects to a sound server itself. What reaches
// a speaker goes through SDL's audio (the window shell's library too), on
// the drivers of soundDriverList() (the system's sound server, then the
// sound card): SDL's audio thread asks for each period of sound, and the
// library mixes it from the output's loopback device right then (pull).
// Starting SDL's audio again makes its drivers look for their servers anew,
// so a sound server that came after the launch is found by the library
// loaded at the launch; SDL says when its device has gone.
//
// Why pull, not push (the sound thread mixing ahead and queueing the mix on
// SDL's device): a push plays only what the sound thread queued, so a sound
// thread descheduled on a busy machine for longer than the queue lasts is
// heard as a gap, and a deeper queue delays every sound and counts as heard
// what the device has not played yet. Pulled, the mix is made when the
// device takes it, on the device's own thread at the device's pace: it goes
// on while the sound thread waits its turn, and what the library counts as
// played (a stream's heard frames) is what the device took, within one
// period (kDevicePeriodFrames) and the server's own buffer. The library is
// then called by two threads, the sound thread and SDL's, which is what its
// device lock is for; SDL's thread holds it only while it mixes one period
// (SDL hands the period to the server after it let go of the lock), so a
// device that takes nothing holds SDL's thread, never the library. Every
// other call of the library stays on the sound thread.
//
// Which output, in order:
//   1. the system's default device through SDL (above), mixed at kOutputRate;
//   2. with no sound device, a silent output of our own: a loopback device
//      whose mix the sound thread pulls at the pace of the run loop's clock
//      and throws away, so sources start, advance and stop as on a sound
//      card; meanwhile the default device is tried now and then, as for a
//      lost device (below), SDL's audio started again first where its
//      first driver did not start, and when one opens (a sound server
//      started after the program, a headset plugged in) everything moves
//      onto it;
//   3. nothing, when even that cannot be made or the process is ending.
// The device is opened by the sound thread, so kind() is Opening until it
// has; what is asked meanwhile plays once it is open. That can be seconds
// on a busy machine (SDL's drivers read all their configuration at a first
// try), longer than a short movie lasts: a movie's player waits for the
// opening before its picture starts (waitUntilOpen()), so its sound is not
// let go of before anything of it was heard.
//
// A lost device. When SDL says the device went away, or the device's clock
// (the frames SDL's thread took) stands still for kStallSeconds while
// something should play (twice that in the first seconds after it opened:
// a sound server's sink that was idle may take one period, then sleep out
// its idle stretch), the sound thread says so in the log and tries the
// default device again after 0.25 s, then at doubling intervals up to 8 s.
// Meanwhile nothing is heard and nothing counts as played: a stream's heard
// frames stand still (a stopped source of the library counts every buffer
// queued on it as played; those are not taken as heard). When a device
// opens, every buffer and source is made again on it, the streams from the
// first frame not heard, the sources that played from where they were heard
// last.
//
// A quiet device. SDL's thread wakes for every request of the sound server
// whether anything plays or not (some twenty times a second), so once
// nothing has played for kRestSeconds (AudioOutput.cpp: 10 s) and the
// device's clock still moves, the sound thread closes SDL's device and
// keeps the library's, with every buffer and source on it; the first
// source or stream asked to play opens SDL's device again in the round
// that takes it (a few milliseconds, one period then mixed at once). One
// that does not open (its server went meanwhile) is a lost device, below.
// A device whose clock stands is never closed so: closing waits for SDL's
// thread, which such a device holds; the check for a lost one takes it.
//
// The microphone. Capture devices are SDL's too, opened and closed by a
// second thread of the output's, the capture thread; SDL's own capture
// thread reads each device and hands its sound over, so that a capture
// device that blocks (a read that never returns) holds neither playback nor
// frames. What SDL's thread hands over is kept only as far as the real time
// since it last did is worth (RealTimeAllowance: what a reading left unused
// carries over, up to a second, as a device hands its sound over in
// periods), and SDL's thread waits out what it was offered beyond that: a
// device that says it holds more (ALSA's null device is never empty) is
// read at the real-time pace, so neither memory nor the reader's work grows
// with what the device claims. The capture thread takes what was handed
// over every 10 ms. A capture whose device SDL says went away (its sound
// server ended), or that a start of SDL's audio again closed, is opened
// again when the output opens a device again, and else at doubling
// intervals up to 8 s, as a lost output is. Whether there is a capture device
// at all is asked once, and again each time the output opens a device while
// none was found (a sound server that came after the launch brings its
// microphone): captureDevicesFound() counts the answers that found one.
// SDL's audio is called by the two threads in turn, under one lock of its
// own: a thread inside a call of SDL that waits (a server that answers
// nothing) holds the other's next call to SDL, never its work on the
// library or its readings.
//
// Frame time. The silent output mixes from when the output was first asked
// for, up to the run loop's clock as read when the sound thread takes what
// was asked (under the output's lock): a change asked before the clock
// moved is always mixed from the frame it was asked in. catchUp() (called
// once a frame by whoever steps frame time, the headless shell, after
// moving the clock) has the sound thread mix up to the frame's time and read
// its sources back, and waits for that, however long the sound thread takes
// while it works: what the frame then reads (a player's end, a sound track's
// position) is the same in every run, however the threads were scheduled
// and however busy the machine is. Only a sound thread that stands still
// (no round done, no processor time had, not waiting to run, for
// kStoodStillSeconds, nor the capture thread it may wait for under SDL's
// lock: held inside the library or SDL) ends the wait, with a line in
// the log; the first call also waits for the output to open, by the same
// rule. The silent output is ours and never waits for a device, so the
// wait is the sound thread's own work; on a device, catchUp() returns at
// once and the device keeps the wall clock. A frame whose wait ended so is
// the last to wait until the sound thread has caught up again: the frames
// after it ask for their mix and go on, so a held sound thread costs a run
// one wait, not one a frame.
//
// The end. close() asks the sound thread to let go of the device and waits
// until a deadline (the run's end gives it until kCloseWaitSeconds after the
// stop signal, as the file writers get). SDL's device is not closed then:
// closing it waits for SDL's thread, which a device, its server or a busy
// machine may hold past the bound; its thread is given silence from then on
// (it waits for one period being mixed at most), and the device goes with
// the process, as do SDL's capture devices. The library's own device is
// closed; a thread held inside the library (a test's held mix), or in SDL's
// opening of a device (a server that answers nothing), leaves it open, and
// close() says so. At exit a handler does the same for every output not yet
// closed, within the same bound, and then closes the sound gate
// (SoundLibrary.h); when a thread is still inside the library by then, the
// process ends there (_exit with the exit's status, stdio flushed), so that
// neither the later exit handlers nor the library's own teardown run into
// that thread. SDL's thread mixes inside the gate too: after it closed, a
// device still open is given silence. The end has one deadline an output:
// one that close() was given a deadline for (the run's end's) is waited for
// by the exit handler until that deadline, not past it, so a held device
// costs the end kCloseWaitSeconds after the stop signal, once.
//
// Who waits for whom, and how long at most:
//   - a caller (the main thread, a player's, a movie's) waits only for the
//     output's lock, which no thread holds while in the library and which
//     guards copies of what was asked and published: never for a device;
//     but for catchUp() on frame time (while the sound thread works; a
//     kStoodStillSeconds for one that stands still, then not again until
//     it has caught up: above) and for the end (close(),
//     closeAll(), the exit handler: until the end's one deadline);
//   - the sound thread waits for the library (its calls wait for the
//     device's lock while SDL's thread mixes one period, or a test holds
//     the mix) and for SDL's opening and closing of a device (a quiet one
//     too, whose thread was seen moving just before), for as long
//     as the device or its server holds them (a server that answers
//     nothing: for good). Nothing waits for it meanwhile but what is
//     listed above;
//   - the capture thread waits for SDL's opening and closing of a capture
//     device (closing waits for SDL's thread, which a device that blocks
//     holds); nothing but the end waits for it;
//   - either thread waits for the other's call of SDL under SDL's lock,
//     but never to read a device's state (it asks again at its next tick);
//   - SDL's threads wait for the library while they mix (the sound
//     thread's calls) and for the output's feeds' own small locks; no
//     thread of ours waits for them but to close a device;
//   - neither thread waits for a caller: they take what was asked, under
//     the lock, and publish what they read, under the lock.
//
// Handles made and let go of while the sound thread is held cost nothing
// lasting: a source, buffer or capture dropped before the sound thread took
// it is forgotten at once, and one it took waits in one list to be dropped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace platform {

struct PCMBuffer;

namespace sound_thread {
struct Work;
struct Live;
struct CaptureWork;
}  // namespace sound_thread

// Sound as the library takes it: 8-bit (unsigned) or 16-bit (signed,
// native order) samples, mono or stereo, interleaved. Never changed once
// made, so the sound thread and a caller may hold it at once.
struct SoundData {
    int channels = 1;
    int bits = 16;
    int rate = 0;
    std::vector<std::uint8_t> bytes;

    std::size_t frameBytes() const { return static_cast<std::size_t>(channels * bits / 8); }
    std::uint64_t frames() const { return frameBytes() ? bytes.size() / frameBytes() : 0; }

    // Null for a layout the library does not play (channels other than 1 or
    // 2, bits other than 8 or 16, no rate, no whole number of frames). No
    // frames at all is a sound too, an empty one.
    static std::shared_ptr<const SoundData> make(int channels, int bits, int rate, const void* data, std::size_t size);
    static std::shared_ptr<const SoundData> of(const PCMBuffer& pcm);
};

// Handles of the output's buffers and sources; 0 is none. Unique in the
// process, never reused.
using SoundBufferID = std::uint32_t;
using SoundSourceID = std::uint32_t;
using CaptureID = std::uint32_t;

enum class SoundState { Initial, Playing, Paused, Stopped };

// How much of a sound that comes at the real-time pace (a capture device's)
// may be taken at once: what the real time since the last take is worth,
// and what was not taken before, up to a second (a device hands its sound
// over in periods); a tenth of a second from the start. What a source
// offers beyond that is not real time's and is dropped, so the work of
// taking it is bounded by the clock, whatever the source says it holds.
class RealTimeAllowance {
public:
    static constexpr double kCarrySeconds = 1.0;
    static constexpr double kFirstSeconds = 0.1;

    // From `now` (seconds, on a steady clock) on, at `rate` samples a second.
    void start(int rate, double now) {
        _rate = rate;
        _allowed = kFirstSeconds * rate;
        _last = now;
    }
    // How many of `offered` samples may be kept now (the newest of them).
    std::size_t take(std::size_t offered, double now) {
        const double carried = _allowed + (now > _last ? (now - _last) * _rate : 0.0);
        _allowed = carried < kCarrySeconds * _rate ? carried : kCarrySeconds * _rate;
        _last = now > _last ? now : _last;
        const auto kept = offered < static_cast<std::size_t>(_allowed) ? offered : static_cast<std::size_t>(_allowed);
        _allowed -= static_cast<double>(kept);
        return kept;
    }

private:
    int _rate = 0;
    double _allowed = 0;
    double _last = 0;
};

// What a source is set to, besides its sound and whether it plays.
struct SourceSettings {
    float gain = 1.0f;
    float pitch = 1.0f;
    float position[3] = {0, 0, 0};
    // The position is relative to the listener (a stream's, in its head).
    bool relative = false;
    bool looping = false;
};

// What the caller can know of a source now.
struct SourceStatus {
    SoundState state = SoundState::Initial;
    // Sound frames into what the source holds (all its passes), as last
    // played; where it was asked to start, until the sound thread has seen it.
    std::int64_t offset = 0;
    // A stream's frames heard so far.
    std::uint64_t heard = 0;
    // The last request has not reached the library yet.
    bool pending = false;
};

class AudioOutput {
public:
    enum class Kind { Opening, Device, Silent, None };
    enum class Closing { Closed, LeftOpen };

    // The rate a device is asked to mix at, and the silent output mixes at.
    static constexpr int kOutputRate = 44100;
    // How long the sound thread may take to let go of the device at the end.
    static constexpr double kCloseWaitSeconds = 0.25;
    // How long the device's clock may stand still while something should
    // play before the device counts as lost.
    static constexpr double kStallSeconds = 2.0;
    // How long catchUp() waits for a sound thread that stands still (held
    // inside the library): no round done, no processor time had, not
    // waiting to run. A sound thread that works is waited for however slow.
    static constexpr double kStoodStillSeconds = 2.0;

    // The program's output, made (and its sound thread started) on first use.
    static AudioOutput& shared();

    // Outputs of another kind, for tests: a loopback device that the sound
    // thread opens but never mixes (the test pulls its mix, standing for a
    // sound card's mixer: loopbackDevice()), or the silent output. They
    // live, as the shared one does, for the whole process.
    enum class Open { Default, Silent, Loopback };
    static AudioOutput& open(Open what);
    // Which of these shared() opens, for a test or benchmark program whose
    // players must play on an output it holds; called before shared() is
    // first used. False (and nothing changes) once it was.
    static bool openSharedAs(Open what);

    Kind kind() const;
    // Not None, and not closed: what is asked will be played once a device
    // is there.
    bool isAvailable() const;
    // The device's name, "silent output", "opening" or "none".
    std::string name() const;
    // Whether the device is lost and the sound thread looks for another.
    bool isLost() const;
    // The loopback device the sound thread opened (a test's, or the silent
    // output's), as an ALCdevice*; null before, and on a device. For the
    // tests' own use: a test mixes a loopback device's sound, or holds the
    // silent output's mix (knot_test::HeldMix) to hold the sound thread.
    void* loopbackDevice() const;

    int sampleRate() const { return kOutputRate; }

    // The gain of everything played (the listener's), 0 to 1.
    void setMasterGain(float gain);
    float masterGain() const;

    // Taken away (an audio session interruption): what is asked waits until
    // it is given back, and sounds asked to start are refused by their
    // players meanwhile.
    void setSuspended(bool suspended);
    bool isSuspended() const;

    // ---- Buffers ----
    // A buffer holding `data`; 0 for no data.
    SoundBufferID makeBuffer(std::shared_ptr<const SoundData> data);
    // Sources still holding it let go of it (they stop).
    void deleteBuffer(SoundBufferID buffer);

    // ---- Sources ----
    SoundSourceID makeSource(const SourceSettings& settings = {});
    void deleteSource(SoundSourceID source);
    SourceSettings settings(SoundSourceID source) const;
    void setSettings(SoundSourceID source, const SourceSettings& settings);
    void setGain(SoundSourceID source, float gain);
    void setPitch(SoundSourceID source, float pitch);
    void setPosition(SoundSourceID source, float x, float y, float z);
    void setLooping(SoundSourceID source, bool looping);
    // What the source plays: `passes` times `buffer` in a row (0: nothing).
    // A source that plays stops.
    void setBuffer(SoundSourceID source, SoundBufferID buffer, int passes = 1);
    SoundBufferID buffer(SoundSourceID source) const;
    // Starts (from the start, or from where a pause left it), or from
    // `fromFrame` of what it holds. A playing source starts over.
    void play(SoundSourceID source, std::optional<std::int64_t> fromFrame = std::nullopt);
    void pause(SoundSourceID source);
    void stop(SoundSourceID source);
    void rewind(SoundSourceID source);
    SourceStatus status(SoundSourceID source) const;
    bool isPlaying(SoundSourceID source) const { return status(source).state == SoundState::Playing; }

    // ---- Streams ----
    // A source that plays what is queued on it, in order, while it is meant
    // to play (play()): one that has played all it was given waits and goes
    // on with what comes next. framesHeard counts what the device played.
    SoundSourceID makeStream(const SourceSettings& settings = {});
    void queue(SoundSourceID stream, std::shared_ptr<const SoundData> chunk);

    // ---- Capture (the microphone) ----
    // Whether a capture device can be opened; nothing until the sound
    // thread has tried (asking starts the try, once per process; a "no" is
    // asked again when the output opens a device after the launch or a loss).
    std::optional<bool> captureDeviceAvailable();
    // How many tries found a capture device where none was found before: a
    // recorder hearing silence listens to the device once this grows.
    std::uint64_t captureDevicesFound();
    // A capture of mono 16-bit sound at `rate`, opened by the sound thread.
    CaptureID openCapture(int rate);
    void setCapturing(CaptureID capture, bool capturing);
    void closeCapture(CaptureID capture);
    struct Captured {
        std::vector<std::int16_t> samples;  // heard since the last take, 2 s at most
        bool failed = false;                // the device could not be opened
        // The devices opened for it so far: it grows when the device was
        // opened again (lost with its server, or replaced).
        std::uint64_t opened = 0;
    };
    Captured takeCaptured(CaptureID capture);

    // ---- Frame time, tests and the end ----
    // See "Frame time" above.
    void catchUp();
    // Waits while the output opens, however long its thread works at it (a
    // first try of the system's device takes seconds on a busy machine), as
    // catchUp()'s first call does: for a player whose picture is to start
    // with its sound, on the player's own thread. Returns at once once it is
    // open; false when it is not open when the sound thread stood still
    // for kStoodStillSeconds (held in SDL's opening of a device whose server
    // answers nothing: the calls after that do not wait), or has ended.
    bool waitUntilOpen();
    // The silent output's sound frames mixed so far (what a device would
    // have played); 0 on a device or without an output.
    long long framesRendered() const;
    // Counts of changes asked, and of those the library has been given
    // (tests wait for the second to reach the first).
    std::uint64_t changesAsked() const;
    std::uint64_t changesApplied() const;
    // Handles the sound threads have yet to take: sources, buffers and
    // captures made, changed or let go of since they last took their work
    // (tests: nothing made and let go of meanwhile stays here).
    std::size_t handlesWaiting() const;
    // Tests: the sound thread's next `rounds` rounds each take `cpuSeconds`
    // of its processor time more, as a sound thread on a busy machine or
    // under a slow build does (it works, slowly).
    void slowRoundsForTests(int rounds, double cpuSeconds);
    // Tests: the outputs made from now on take `cpuSeconds` of their sound
    // thread's processor time more to open, as a first try of the system's
    // device does on a busy machine or under a sanitizer.
    static void slowOpeningForTests(double cpuSeconds);
    // Asks the sound thread to close everything it opened and waits until
    // `deadline` at most. Later requests do nothing.
    Closing close(std::chrono::steady_clock::time_point deadline);
    // close() for every output made so far; LeftOpen when any is left open.
    static Closing closeAll(std::chrono::steady_clock::time_point deadline);
    // The earliest deadline a close() of this output was given (the run's
    // end's), or `otherwise` when none was: what the exit waits for it until.
    std::chrono::steady_clock::time_point endDeadline(std::chrono::steady_clock::time_point otherwise) const;
    // Asks every output made so far to close, without waiting.
    static void requestCloseAll();
    // Whether any output was made (the program used sound).
    static bool anyMade();

    AudioOutput(const AudioOutput&) = delete;
    AudioOutput& operator=(const AudioOutput&) = delete;

private:
    struct SourceRecord;
    struct BufferRecord;
    struct CaptureRecord;

    explicit AudioOutput(Open what);
    // Never destroyed: the sound thread may be held in the library for good.
    ~AudioOutput() = delete;

    // Caller side, with the lock held.
    SourceRecord* sourceLocked(SoundSourceID source);
    const SourceRecord* sourceLocked(SoundSourceID source) const;
    void changedLocked(SoundSourceID source);
    void transportLocked(SoundSourceID source, SoundState state, std::optional<std::int64_t> fromFrame);
    void requestClose();

    // The sound thread.
    void run();
    bool takeWork(sound_thread::Work& work);
    void publish(sound_thread::Work& work);
    // The capture thread, started with the first capture or probe.
    void startCaptureThreadLocked();
    void runCapture();
    bool takeCaptureWork(sound_thread::CaptureWork& work);
    void publishCaptured(sound_thread::CaptureWork& work);
    bool endedLocked() const;
    // Waits (the lock held) until `done`, while the sound thread works; false
    // when it stood still for kStoodStillSeconds first.
    template <class Done>
    bool waitWhileSoundThreadWorks(std::unique_lock<std::mutex>& lock, Done done);

    const Open _open;

    mutable std::mutex _mutex;
    std::condition_variable _wake;         // the sound thread waits on it
    std::condition_variable _captureWake;  // the capture thread waits on it
    std::condition_variable _events;       // callers wait on it (catchUp, close)
    Kind _kind = Kind::Opening;
    std::string _name = "opening";
    bool _lost = false;
    void* _loopbackDevice = nullptr;
    float _masterGain = 1.0f;
    bool _masterGainChanged = false;
    bool _suspended = false;
    std::unordered_map<SoundSourceID, std::unique_ptr<SourceRecord>> _sources;
    std::unordered_map<SoundBufferID, std::unique_ptr<BufferRecord>> _buffers;
    std::unordered_map<CaptureID, std::unique_ptr<CaptureRecord>> _captures;
    std::vector<SoundSourceID> _changedSources;
    std::vector<SoundBufferID> _newBuffers;
    std::vector<SoundSourceID> _deadSources;
    std::vector<SoundBufferID> _deadBuffers;
    std::vector<CaptureID> _changedCaptures;
    // The capture thread: not started, running, ended.
    enum class CaptureThread { None, Running, Ended };
    CaptureThread _captureThread = CaptureThread::None;
    // Counts the devices the sound thread opened after the first (after a
    // loss, or in place of the silent output): captures lost with a server
    // are opened again when it moves.
    std::uint64_t _devicesOpened = 0;
    std::uint64_t _asked = 0;
    std::uint64_t _applied = 0;
    // The capture probe: not asked, asked, answered; asked again (once a
    // device opened while none was found), and the finds.
    int _captureProbe = 0;
    bool _captureAvailable = false;
    bool _captureProbeAgain = false;
    std::uint64_t _captureFound = 0;
    // When the output was first asked for, on the run loop's clock.
    const double _madeAt;
    // Frame time: the catchUp() requests made and done, and whether one has
    // waited for the output to open.
    bool _openingWaitedFor = false;
    // A waitUntilOpen() ran out while the sound thread stood still in its
    // opening: later ones do not wait.
    bool _openingStoodStill = false;
    std::uint64_t _catchUpsAsked = 0;
    std::uint64_t _catchUpsDone = 0;
    bool _catchUpLateLogged = false;
    // The sound thread's rounds done, and its id: catchUp() waits while it
    // works.
    std::uint64_t _progress = 0;
    pid_t _soundThreadId = 0;
    pid_t _captureThreadId = 0;
    // slowRoundsForTests().
    int _slowRounds = 0;
    double _slowRoundSeconds = 0;
    // The catchUp() request whose wait ran out, until the sound thread has
    // done it: the frames meanwhile do not wait.
    std::uint64_t _catchUpMissed = 0;
    long long _rendered = 0;
    bool _closeRequested = false;
    // The earliest deadline a close() was given.
    std::optional<std::chrono::steady_clock::time_point> _closeDeadline;
    bool _closed = false;

    // The sound thread's own state; no other thread touches it.
    std::unique_ptr<sound_thread::Live> _live;
};

}  // namespace platform
