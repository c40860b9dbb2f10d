/*
 * Plays the one sound it knows by recording its start time and setting a one-shot timer on the
 * main run loop; when that fires, the sound's completion is looked up and called. One mutex guards
 * the completions and the record. No completion runs while it is held, so a callback may call back
 * into the class.
 */
#include "platform/media/SystemSound.h"

#include <map>
#include <mutex>

#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Timer.h"

namespace platform {

namespace {

std::mutex gMutex;
auto& gCompletions = *new std::map<SystemSoundID, SystemSound::Completion>();  // guarded by gMutex
auto& gVibrations = *new std::vector<double>();                                // guarded by gMutex

void ended(SystemSoundID sound) {
    SystemSound::Completion completion;
    {
        std::lock_guard lock(gMutex);
        auto it = gCompletions.find(sound);
        if (it == gCompletions.end()) return;
        completion = it->second;  // a copy: the callback may remove or replace itself
    }
    // gMutex is not recursive: a completion that removes itself would deadlock if it were still
    // held here.
    completion(sound);
}

}  // namespace

bool SystemSound::play(SystemSoundID sound) {
    if (sound != kSystemSoundVibrate) {
        log("SystemSound: no system sound %u", sound);
        return false;
    }
    const double now = RunLoop::now();
    {
        std::lock_guard lock(gMutex);
        gVibrations.push_back(now);
    }
    log("SystemSound: vibrate for %.1f s", kVibrationDuration);
    RunLoop::main()->addTimer(Timer::timer(kVibrationDuration, false, [sound](Timer*) { ended(sound); }));
    return true;
}

void SystemSound::addCompletion(SystemSoundID sound, Completion completion) {
    std::lock_guard lock(gMutex);
    // An empty function counts as removal, so ended() never finds one, whose call would throw.
    if (completion)
        gCompletions[sound] = std::move(completion);
    else
        gCompletions.erase(sound);
}

void SystemSound::removeCompletion(SystemSoundID sound) {
    std::lock_guard lock(gMutex);
    gCompletions.erase(sound);
}

std::vector<double> SystemSound::vibrations() {
    std::lock_guard lock(gMutex);
    return gVibrations;
}

void SystemSound::reset() {
    // Declared before the lock and so destroyed after it: whatever the callbacks captured goes
    // with the mutex free.
    std::map<SystemSoundID, Completion> dropped;
    std::lock_guard lock(gMutex);
    dropped.swap(gCompletions);
    gVibrations.clear();
}

}  // namespace platform
