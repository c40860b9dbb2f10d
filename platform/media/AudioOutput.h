// The process's one sound output: an OpenAL device and context, opened on
// first use and current for every thread. Players create their sources and
// buffers in it, each call inside a SoundCall (SoundLibrary.h).
//
//   auto& out = platform::AudioOutput::shared();
//   platform::SoundCall call;
//   if (call && out.isAvailable()) { ALuint source; alGenSources(1, &source); ... }
//
// Which output, in order:
//   1. the library's default device, on the back ends setUpSoundLibrary()
//      lets it use (the system's sound server, then the sound card);
//   2. with no sound device (a build server, a container), or a back end
//      that fails to give a device or a context, a silent output of our own:
//      a loopback device whose mix a thread of ours pulls at the real-time
//      pace and throws away. Sources therefore start, advance and stop
//      exactly as on a sound card, and players keep one code path. A run
//      that prefers the library's own null device sets ALSOFT_DRIVERS=null
//      in the environment before it starts;
//   3. nothing, when even the loopback device cannot be made, or the output
//      is first asked for once the process is ending: players then time
//      their playback on the run-loop clock alone.
// The choice is logged once.
//
// The output lives for the whole process. When the sound gate closes at
// exit, it stops its mixing thread and closes its device, before the
// library tears its own state down.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform {

struct PCMBuffer;

class AudioOutput {
public:
    enum class Kind { Device, Silent, None };

    static AudioOutput& shared();

    Kind kind() const { return _kind; }
    bool isAvailable() const { return _kind != Kind::None; }
    // The device's name, "silent output", or "none".
    const std::string& name() const { return _name; }
    // The OpenAL device and context (ALCdevice*, ALCcontext*), null when
    // there is no output. They stay the output's: users neither close nor
    // destroy them.
    void* device() const { return _device; }
    void* context() const { return _context; }

    // The rate the output mixes at, in sound frames a second; 0 without an
    // output. Sound handed over at this rate is played without resampling.
    int sampleRate() const { return _sampleRate; }

    // The gain of everything played (the listener's gain), 0 to 1.
    void setMasterGain(float gain);
    float masterGain() const { return _masterGain.load(); }

    // The silent output mixes, at once, what the run loop's clock says is
    // due; its thread does the same every 10 ms. On frame time, where the
    // clock jumps a frame at a time, whoever steps the frames calls it so
    // that sources stand where the frame's time says. Nothing on a device.
    void catchUp();
    // The silent output's sound frames mixed so far (what a device would
    // have played); 0 on a device or without an output.
    long long framesRendered();

    AudioOutput(const AudioOutput&) = delete;
    AudioOutput& operator=(const AudioOutput&) = delete;

private:
    AudioOutput();
    // Never destroyed: closeDevice() ends what it opened.
    ~AudioOutput() = delete;
    // Run once the sound gate has closed at exit, with nobody inside.
    static void closeAtExit();
    void closeDevice();
    bool openDefaultDevice();
    bool openSilentOutput();
    void renderLoop();
    void renderDue();

    Kind _kind = Kind::None;
    int _sampleRate = 0;
    std::string _name = "none";
    void* _device = nullptr;   // ALCdevice
    void* _context = nullptr;  // ALCcontext
    void* _render = nullptr;   // the loopback render entry point
    std::atomic<float> _masterGain{1.0f};

    // The silent output's mix: when it began on the run loop's clock, and
    // how many frames were pulled since; either thread pulls under the lock.
    std::mutex _renderMutex;
    double _renderStart = 0;
    long long _rendered = 0;
    std::vector<short> _slice;

    std::thread _renderThread;
    std::mutex _mutex;
    std::condition_variable _wake;
    bool _stopping = false;
};

// An output buffer holding `pcm` (mono or stereo), or 0 when there is no
// output, it refuses the sound or the process is ending. The caller deletes
// it (alDeleteBuffers, inside a SoundCall).
unsigned makeOutputBuffer(const PCMBuffer& pcm);

}  // namespace platform
