// Keeps the game's sound on the loudspeaker while the microphone records:
// without an override, playing and recording sends sound to the earpiece.
//
//   setupAudioRoute();                                        // at launch and before blowing
//   platform::ObserverToken t = installAudioRouteChangeListener();
#pragma once

#include "platform/foundation/ObserverToken.h"
#include "platform/media/AudioSession.h"

// Posted on the main queue, without object, when the route changed on a phone.
inline constexpr const char* kAudioRouteChangedNotification = "audioRouteChanged";

bool isHeadphonesRoute();
bool isAirPlayRoute();
void setupAudioRoute();
// What the route-change listener does for one change.
void audioRouteChangeListener(platform::AudioRouteChangeReason reason);
// Registers audioRouteChangeListener with the shared session.
[[nodiscard]] platform::ObserverToken installAudioRouteChangeListener();
