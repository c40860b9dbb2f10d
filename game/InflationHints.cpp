// The hints of the inflation layer: a small animated picture with a sound
// that shows blowing or swiping while the balloon is flat, and shaking or
// scribbling during the blur stages. Each is shown after a pause in which the
// child does nothing and hidden as soon as the child acts.
#include "game/AnimalsData.h"
#include "game/InflationLayer.h"
#include "game/Sound.h"
#include "game/utilities/DeviceHardware.h"
#include "game/utilities/SupportedLanguage.h"
#include "knot2d/KNActionInstant.h"
#include "knot2d/KNActionInterval.h"
#include "knot2d/KNAnimation.h"
#include "knot2d/KNSpriteFrameCache.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "platform/media/AudioSession.h"

using platform::Point;

namespace {

// The frame names of one hint in "AllAnimations", as the sprite-frame cache
// knows them on this screen.
std::vector<std::string> hintFrameNames(const std::string& name) {
    std::vector<std::string> names;
    auto path = platform::Bundle::mainBundle()->pathForResource("AllAnimations", "plist");
    auto all = path ? platform::propertyListFromFile(*path) : std::nullopt;
    if (!all) {
        platform::log("InflationLayer: no hint list AllAnimations");
        return names;
    }
    const bool retina = AnimalsData::sharedAnimalsdata()->retinaDisplaySupported();
    for (const platform::Value& frame : (*all)["HintAnimations"][name]["Frames"].arrayValue()) {
        std::string n = frame.stringValue();
        if (retina) {
            for (std::size_t at = n.find(".png"); at != std::string::npos; at = n.find(".png", at + 7))
                n.replace(at, 4, "@2x.png");
        }
        names.push_back(n);
    }
    return names;
}

bool frenchOrGerman() {
    auto language = SupportedLanguage::suportedCurrentLanguage();
    return language && (*language == "de" || *language == "fr");
}

}  // namespace

Point InflationLayer::inflationHintPosition() const {
    const bool tall = InflationLayer::isTallScreen();
    // German and French add 20 to y on phones and iPods, for example 89.5 becomes 109.5; the pad
    // has one position for all languages.
    const bool deFr = frenchOrGerman();
    if (DeviceHardware::isPad()) return {701, 189};
    if (InflationLayer::isIPod()) return tall ? Point{273.5, deFr ? 109.5 : 89.5} : Point{273.5, deFr ? 126.0 : 106.0};
    return tall ? Point{41, deFr ? 108.0 : 88.0} : Point{41, deFr ? 119.0 : 99.0};
}

Point InflationLayer::blurHintPosition() const {
    if (DeviceHardware::isPad()) return {640, 192};
    if (isTallScreen()) return {271.5, 135.5};
    // Here the language matters only on the shorter phone screens.
    return {283, frenchOrGerman() ? 123.0 : 103.0};
}

namespace {

// Sets the named frame as the sprite's picture, when the cache has it.
void setRestingFrame(KNSprite* sprite, const std::string& frameName) {
    // hideInflationHint may call this before a hint has been made, so null is let through.
    if (!sprite) return;
    if (KNSpriteFrame* frame = KNSpriteFrameCache::sharedSpriteFrameCache()->spriteFrameByName(frameName))
        sprite->setDisplayFrame(frame);
}

KNSprite* hintSprite(const std::string& frameName) {
    KNSpriteFrame* frame = KNSpriteFrameCache::sharedSpriteFrameCache()->spriteFrameByName(frameName);
    KNSprite* sprite = frame ? KNSprite::spriteWithSpriteFrame(frame) : nullptr;
    if (!sprite) {
        platform::log("InflationLayer: no hint frame %s", frameName.c_str());
        // An empty node stands in for a missing frame, so callers can place and fade the result
        // without a null test.
        sprite = KNSprite::node();
    }
    return sprite;
}

// Stops what the sprite runs and fades it in with `action` repeating.
void fadeInHint(KNSprite* hint, KNRepeatForever* action) {
    if (!hint) return;
    // Without this a second showing would add another repeating action, and with it another sound,
    // to the one still running.
    hint->stopAllActions();
    // Transparent before visible, so that the full picture does not flash up ahead of the fade.
    hint->setOpacity(0);
    hint->setVisible(true);
    hint->runAction(KNFadeIn::actionWithDuration(0.5));
    if (action) hint->runAction(action);
}

}  // namespace

// Each round of the repeating action calls the sound method first and then plays the frames once,
// so the sound starts anew with every round.
KNRepeatForever* InflationLayer::hintAction(const std::string& name, double delay, const platform::Selector& sound) {
    KNAnimation::SpriteFrames frames;
    for (const std::string& n : hintFrameNames(name)) {
        // Names the cache does not know are left out, so the hint's sheet must be loaded before
        // this runs; gotoBlurScene adds its sheet first for that reason.
        if (KNSpriteFrame* frame = KNSpriteFrameCache::sharedSpriteFrameCache()->spriteFrameByName(n))
            frames.emplace_back(frame);
    }
    KNAnimation* animation = KNAnimation::animationWithSpriteFrames(frames, static_cast<float>(delay));
    return KNRepeatForever::actionWithAction(static_cast<KNActionInterval*>(
        KNSequence::actions(KNCallFunc::actionWithTarget(this, sound), KNAnimate::actionWithAnimation(animation))));
}

void InflationLayer::placeHint(KNSprite* hint, const Point& position) {
    addChild(hint, 1);
    hint->setPosition(position);
    hint->setRotation(-90);
    // Hidden until fadeInHint shows it, so a hint can be placed well before it is needed.
    hint->setVisible(false);
}

// The inflation hint.

void InflationLayer::addInflationHintWithName(const std::string& frameName) {
    if (isSwipingMode()) {
        // In swiping mode the flag is set as soon as the hint is added; when blowing it stays as
        // it is until fSetBlowHintVisible. Neither mode schedules the showing here, unlike
        // addBlurHintWithName.
        _blowHintVisible = true;
        makeAnimationForInflationHints("Swipe", 0.1);
    } else {
        makeAnimationForInflationHints("Blow", 0.1);
    }
    _inflationHint = hintSprite(frameName);
    placeHint(_inflationHint.get(), inflationHintPosition());
}

// The name decides which member keeps the action, and any other name does nothing. Both actions
// share one sound method, which checks the mode when it plays.
void InflationLayer::makeAnimationForInflationHints(const std::string& name, double delay) {
    if (name == "Swipe")
        _swipeAction = hintAction(name, delay, KN_SEL(InflationLayer::playInflationHintSound));
    else if (name == "Blow")
        _blowAction = hintAction(name, delay, KN_SEL(InflationLayer::playInflationHintSound));
}

void InflationLayer::showInflationHint(double) {
    // Makes the showing happen once, even if it was scheduled to repeat.
    unschedule(KN_SEL(InflationLayer::showInflationHint));
    fadeInHint(_inflationHint.get(), isSwipingMode() ? _swipeAction.get() : _blowAction.get());
}

void InflationLayer::hideInflationHint() {
    if (_inflationHint) {
        _inflationHint->stopAllActions();
        _inflationHint->setVisible(false);
    }
    _blowHintVisible = false;
    // Stopping leaves the sprite on whichever frame it had reached; the resting frame makes the
    // next fade-in begin from the first picture.
    setRestingFrame(_inflationHint.get(), isSwipingMode() ? "swipe0.png" : "blow0.png");
}

// Changes the flag only; the sprite is shown by showInflationHint.
void InflationLayer::fSetBlowHintVisible() { _blowHintVisible = true; }

void InflationLayer::playInflationHintSound() {
    if (isSwipingMode()) {
        playSound("hintSound");
        return;
    }
    Sound* blow = sound("blowIconSound");
    if (!blow) return;
    const float volume = platform::AudioSession::sharedInstance()->outputVolume();
    // The louder the device, the softer the hint: 0.9 gives 0.05, 0.6 gives 0.2 and 0.4 gives 0.3,
    // while lower settings leave the sound's volume as it was. Compared as doubles, a float 0.8 or
    // 0.3 lies just above the limit and counts as over it; 0.5 is exact and does not.
    if (double(volume) > 0.8)
        blow->setVolume(0.05f);
    else if (volume > 0.5f)
        blow->setVolume(0.2f);
    else if (double(volume) > 0.3)
        blow->setVolume(0.3f);
    blow->play();
}

// The blur hint.

void InflationLayer::addBlurHintWithName(const std::string& frameName) {
    // _shakeToCreate must be settled before this call, since it picks the action here and the
    // sound and resting frame later.
    if (_shakeToCreate)
        makeAnimationForBlurHints("Shake", 0.1);
    else
        makeAnimationForBlurHints("Scribble", 0.15);
    // The member is about to point to a new sprite; the old one would otherwise stay in the layer
    // with nothing left to hide it.
    if (_blurHint) _blurHint->removeFromParentAndCleanup(true);
    _blurHint = hintSprite(frameName);
    placeHint(_blurHint.get(), blurHintPosition());
    scheduleOnce(KN_SEL(InflationLayer::showBlurHint), 1.5);
}

// The shake sound goes through a method that delays it, while the scribble sound plays at the
// start of the round.
void InflationLayer::makeAnimationForBlurHints(const std::string& name, double delay) {
    if (name == "Shake")
        _shakeAction = hintAction(name, delay, KN_SEL(InflationLayer::fPlayDelayedBlurHintSound));
    else if (name == "Scribble")
        _scribbleAction = hintAction(name, delay, KN_SEL(InflationLayer::fPlayScribbleHintSound));
}

void InflationLayer::showBlurHint(double) {
    unschedule(KN_SEL(InflationLayer::showBlurHint));
    fadeInHint(_blurHint.get(), _shakeToCreate ? _shakeAction.get() : _scribbleAction.get());
}

void InflationLayer::hideBlurHint() {
    // The action stops before the sound: a round starting in between could schedule the shake
    // sound again after it was cancelled.
    if (_blurHint) _blurHint->stopAllActions();
    stopBlurHintSound();
    if (!_blurHint) return;
    _blurHint->setVisible(false);
    setRestingFrame(_blurHint.get(), _shakeToCreate ? "shake0.png" : "scribble0.png");
}

// Runs from the scheduler for shaking and by direct call for scribbling; in the direct case there
// is simply nothing to unschedule.
void InflationLayer::playBlurHintSound(double) {
    unschedule(KN_SEL(InflationLayer::playBlurHintSound));
    playSound(_shakeToCreate ? "shakeHint" : "scribbleHint");
}

void InflationLayer::fPlayScribbleHintSound() { playBlurHintSound(0); }

// This wait belongs to the layer, not to the sprite's action, so stopping the sprite does not
// cancel it; stopBlurHintSound does.
void InflationLayer::fPlayDelayedBlurHintSound() { scheduleOnce(KN_SEL(InflationLayer::playBlurHintSound), 0.6); }

void InflationLayer::stopBlurHintSound() {
    // Covers both states of the shake sound: still waiting out its 0.6 seconds, or already
    // playing. The name is chosen by the same flag as in playBlurHintSound, so the two must agree.
    unschedule(KN_SEL(InflationLayer::playBlurHintSound));
    stopSound(_shakeToCreate ? "shakeHint" : "scribbleHint");
}
