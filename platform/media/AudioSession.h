// The application's audio session: what kind of audio it does (the category),
// whether it is active, where sound goes and comes from (the route), and the
// hardware output volume.
//
//   auto* session = platform::AudioSession::sharedInstance();
//   session->setCategory(platform::AudioSessionCategory::PlayAndRecord);
//   if (session->isInputAvailable()) ...
//   session->overrideOutputAudioPort(platform::AudioPortOverride::Speaker);
//   platform::ObserverToken token = session->addRouteChangeListener([](auto reason, const auto& previous) { ... });
//
// The route models a handheld device with no headphones and no wireless
// output: while playing and recording, sound goes to the receiver (the
// earpiece) unless the output is overridden to the speaker; in every other
// category it goes to the speaker. The input is the built-in microphone when
// the recorder has something to hear (AudioInput). Changing the category
// drops the speaker override, so that whoever wants the speaker says so
// again for the new category.
//
// Route-change listeners are called on the main thread, asynchronously,
// after the route really changed (the same category or override set twice
// changes nothing). On this system the sound itself always plays through the
// shared output (AudioOutput.h); the category and route are what the
// application asked for and observes.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/Object.h"
#include "platform/foundation/ObserverToken.h"
#include "platform/foundation/Value.h"

namespace platform {

enum class AudioSessionCategory { Ambient, SoloAmbient, Playback, Record, PlayAndRecord };
const char* audioSessionCategoryName(AudioSessionCategory category);

enum class AudioPortOverride { None, Speaker };

// Posted on the default notification center when another audio user takes
// the sound away and when it gives it back; the userInfo's "type" is "began"
// or "ended". Nothing on this system interrupts the session: tests and the
// shell raise interruptions with interrupt().
inline constexpr const char* kAudioSessionInterruptionNotification = "AudioSessionInterruptionNotification";
inline constexpr const char* kAudioSessionInterruptionTypeKey = "type";
enum class AudioSessionInterruption { Began, Ended };

enum class AudioRouteChangeReason { Unknown, NewDeviceAvailable, OldDeviceUnavailable, CategoryChange, Override };

// Port types.
inline constexpr const char* kAudioPortBuiltInMic = "MicrophoneBuiltIn";
inline constexpr const char* kAudioPortBuiltInReceiver = "Receiver";
inline constexpr const char* kAudioPortBuiltInSpeaker = "Speaker";
inline constexpr const char* kAudioPortHeadphones = "Headphones";
inline constexpr const char* kAudioPortWireless = "WirelessOutput";

struct AudioPort {
    std::string type;
    std::string name;
    bool operator==(const AudioPort&) const = default;
};

struct AudioRoute {
    std::vector<AudioPort> inputs;
    std::vector<AudioPort> outputs;
    bool operator==(const AudioRoute&) const = default;
    bool hasOutput(const std::string& type) const;
};

// Keys of routeDescription().
inline constexpr const char* kAudioRouteInputsKey = "Inputs";
inline constexpr const char* kAudioRouteOutputsKey = "Outputs";
inline constexpr const char* kAudioRoutePortTypeKey = "PortType";
inline constexpr const char* kAudioRoutePortNameKey = "PortName";

class AudioSession : public Object {
public:
    using RouteChangeListener = std::function<void(AudioRouteChangeReason reason, const AudioRoute& previousRoute)>;

    static AudioSession* sharedInstance();
    // A fresh shared session for the next sharedInstance() (tests).
    static void resetSharedInstance();
    // For platform::make; the program uses the shared session.
    AudioSession() = default;

    AudioSessionCategory category() const;
    void setCategory(AudioSessionCategory category);
    // Whether other applications' audio may go on under ours.
    bool mixesWithOthers() const;
    void setMixWithOthers(bool mix);

    bool isActive() const;
    // False (and nothing changes) while activation is refused, see
    // refuseActivations().
    bool setActive(bool active);

    // Whether another application plays audio (a setting of the run, like
    // the output volume).
    bool isOtherAudioPlaying() const;
    void setOtherAudioPlaying(bool playing);

    // A test hook standing for the system: makes the next `count` attempts
    // to activate the session fail.
    void refuseActivations(int count);

    // Whether there is something to record from.
    bool isInputAvailable() const;
    AudioRoute currentRoute() const;
    // The current route as a dictionary: "Inputs" and "Outputs", arrays of
    // {"PortType", "PortName"}.
    Value routeDescription() const;

    AudioPortOverride outputOverride() const;
    // Sends playback to the speaker while playing and recording. False (and
    // nothing changes) in any other category.
    bool overrideOutputAudioPort(AudioPortOverride portOverride);

    // The device's output volume, 0 to 1: a setting of the run (the shell's,
    // or a test's), not the application's to change. It scales everything
    // played.
    float outputVolume() const;
    void setOutputVolume(float volume);

    // Returns the token for removeRouteChangeListener; the session keeps the
    // listener until then.
    ObserverToken addRouteChangeListener(RouteChangeListener listener);
    void removeRouteChangeListener(const ObserverToken& token);
    std::size_t routeChangeListenerCount() const;

    // Interruption listeners are called on the main thread, asynchronously.
    // Recorders listen themselves and tell their delegates.
    using InterruptionListener = std::function<void(AudioSessionInterruption phase)>;
    ObserverToken addInterruptionListener(InterruptionListener listener);
    void removeInterruptionListener(const ObserverToken& token);
    // Raises an interruption, as a phone call would: the session becomes
    // inactive when one begins, the interruption notification is posted on
    // the calling thread, and the listeners are called on the main thread.
    // The shell's and the tests' hook: nothing else interrupts on this system.
    void interrupt(AudioSessionInterruption phase);

private:
    struct Listener;
    AudioRoute routeLocked() const;
    // Tells the listeners, when the route differs from `previous`.
    void routeMayHaveChanged(const AudioRoute& previous, AudioRouteChangeReason reason);

    mutable std::mutex _mutex;
    AudioSessionCategory _category = AudioSessionCategory::SoloAmbient;
    AudioPortOverride _override = AudioPortOverride::None;
    bool _mixWithOthers = false;
    bool _active = false;
    bool _otherAudioPlaying = false;
    int _refusedActivations = 0;
    float _outputVolume = 1.0f;
    std::vector<std::shared_ptr<Listener>> _listeners;
    std::vector<std::pair<ObserverToken, std::shared_ptr<InterruptionListener>>> _interruptionListeners;
};

}  // namespace platform
