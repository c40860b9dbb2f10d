// What the audio objects have in common: they can be muted and disabled as a
// whole (sound engine, sound sources, interrupt groups, long sources), and
// the ones that play can be driven like a tape deck.
#pragma once

#include <string>

namespace platform {
class Object;
}

class AEAudioInterruptProtocol {
public:
    virtual ~AEAudioInterruptProtocol() = default;
    virtual bool mute() const = 0;
    virtual void setMute(bool mute) = 0;
    virtual bool enabled() const = 0;
    virtual void setEnabled(bool enabled) = 0;
};

class AEAudioTransportProtocol {
public:
    virtual ~AEAudioTransportProtocol() = default;
    virtual bool play() = 0;
    virtual bool pause() = 0;
    virtual bool stop() = 0;
    virtual bool rewind() = 0;
};

// Posted (object null) when starting a sound failed and no OpenAL context is
// current, so that whoever manages the audio session can restore it.
inline constexpr const char* kAEN_BadAlContext = "kAEN_BadAlContext";
// Posted (object null) from the loading thread when an asynchronous buffer
// load has ended.
inline constexpr const char* kAEN_AsynchLoadComplete = "kAEN_AsynchLoadComplete";
// Posted (object null) on the creating thread once the shared audio manager exists.
inline constexpr const char* kAEN_AudioManagerInitialised = "kAEN_AudioManagerInitialised";
