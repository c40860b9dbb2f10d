/*
 * Sets the play-and-record category and then overrides the output to the speaker, unless the
 * current route is one to leave alone. The same decision runs at setup and again for a route
 * change reported by the shared session, so a phone whose headphones are unplugged goes back to
 * the speaker.
 */
#include "game/AudioRoute.h"

#include "game/utilities/DeviceHardware.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/Device.h"

namespace {

void overrideToSpeakerUnlessPrivate() {
    auto* session = platform::AudioSession::sharedInstance();
    // On a pad an available input or AirPlay keeps the route; headphones are looked at only on a
    // phone.
    if (DeviceHardware::isPad()) {
        if (session->isInputAvailable() || isAirPlayRoute()) return;
    } else {
        if (isHeadphonesRoute() || isAirPlayRoute()) return;
    }
    (void)session->overrideOutputAudioPort(platform::AudioPortOverride::Speaker);
}

}  // namespace

bool isHeadphonesRoute() {
    return platform::AudioSession::sharedInstance()->currentRoute().hasOutput(platform::kAudioPortHeadphones);
}

bool isAirPlayRoute() {
    const platform::Value route = platform::AudioSession::sharedInstance()->routeDescription();
    const platform::Value& outputs = route[platform::kAudioRouteOutputsKey];
    // Only the first output is looked at; without a list of outputs the answer is no.
    if (!outputs.isArray() || outputs.count() == 0) return false;
    return outputs[0][platform::kAudioRoutePortTypeKey].stringValue() == platform::kAudioPortWireless;
}

void setupAudioRoute() {
    platform::AudioSession::sharedInstance()->setCategory(platform::AudioSessionCategory::PlayAndRecord);
    overrideToSpeakerUnlessPrivate();
}

void audioRouteChangeListener(platform::AudioRouteChangeReason) {
    if (DeviceHardware::isPad()) {
        platform::AudioSession::sharedInstance()->setCategory(platform::AudioSessionCategory::PlayAndRecord);
    } else {
        // Posting through the main queue makes observers run there, whichever thread reported the
        // change.
        platform::DispatchQueue::main()->async([] {
            platform::NotificationCenter::defaultCenter()->postNotification(kAudioRouteChangedNotification, nullptr);
        });
    }
    overrideToSpeakerUnlessPrivate();
}

platform::ObserverToken installAudioRouteChangeListener() {
    return platform::AudioSession::sharedInstance()->addRouteChangeListener(
        [](platform::AudioRouteChangeReason reason, const platform::AudioRoute&) { audioRouteChangeListener(reason); });
}
