// The interval actions that change how their node shows: visibility
// (blink), opacity (fades) and colour (tints).
#include <algorithm>
#include <cmath>

#include "knot2d/KNActionInterval.h"
#include "knot2d/KNNode.h"
#include "knot2d/knMacros.h"

namespace {

// A byte from a value, truncated toward zero; a value past either end stays
// at that end instead of wrapping.
std::uint8_t toByte(double value) { return static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0)); }

}  // namespace

// --- KNBlink ------------------------------------------------------------------------------

KNBlink* KNBlink::actionWithDuration(double d, std::uint64_t blinks) {
    return platform::makeAutoreleased<KNBlink>([&](KNBlink& a) { return a.initWithDuration(d, blinks); });
}

bool KNBlink::initWithDuration(double d, std::uint64_t blinks) {
    // The call is qualified because this two-argument overload hides the base's one-argument
    // initWithDuration().
    if (!KNActionInterval::initWithDuration(d)) return false;
    _times = blinks;
    return true;
}

// Rebuilt from the duration and blink count alone, so a copy taken in mid-run carries neither the
// node nor the saved visibility; it needs its own start.
KNBlink* KNBlink::copy() const {
    return platform::make<KNBlink>([&](KNBlink& a) { return a.initWithDuration(_duration, _times); }).leak();
}

void KNBlink::startWithTarget(platform::Object* target) {
    KNActionInterval::startWithTarget(target);
    _node = targetAs<KNNode>(target);
    // Saved before the first update, which at t = 0 already hides the node; stop() relies on this
    // value.
    _originalState = _node->visible();
}

void KNBlink::update(double t) {
    // Once the action is done the last visibility is left alone. With 2 blinks, t = 1 would give a
    // remainder of 0 and hide the node again.
    if (isDone()) return;
    // Each blink takes 1 / _times of the progress. With 2 blinks a slice is 0.5: t = 0.2 leaves
    // 0.2, not above 0.25, so the node is hidden; t = 0.3 shows it; t = 0.7 leaves about 0.2 and
    // hides it again.
    const float slice = 1.0f / float(_times);
    const float m = std::fmod(static_cast<float>(t), slice);
    _node->setVisible(m > slice / 2);
}

void KNBlink::stop() {
    // An action that never started has no node, hence no saved visibility to give back.
    if (_node && _target) _node->setVisible(_originalState);
    KNActionInterval::stop();
}

KNBlink* KNBlink::reverse() const { return actionWithDuration(_duration, _times); }

// --- Fades ----------------------------------------------------------------------------------

KNFadeIn* KNFadeIn::actionWithDuration(double d) {
    return platform::makeAutoreleased<KNFadeIn>([&](KNFadeIn& a) { return a.initWithDuration(d); });
}

KNFadeIn* KNFadeIn::copy() const {
    return platform::make<KNFadeIn>([&](KNFadeIn& a) { return a.initWithDuration(_duration); }).leak();
}

void KNFadeIn::startWithTarget(platform::Object* target) {
    KNActionInterval::startWithTarget(target);
    _rgba = targetAs<KNRGBAProtocol>(target);
}

// Ignores the opacity the node had, so the first update at t = 0 makes it fully transparent. At t
// = 0.5 the value 127.5 becomes 127; a t of 1.1 from an overshooting ease is held at 255.
void KNFadeIn::update(double t) { _rgba->setOpacity(toByte(255 * t)); }

KNActionInterval* KNFadeIn::reverse() const { return KNFadeOut::actionWithDuration(_duration); }

KNFadeOut* KNFadeOut::actionWithDuration(double d) {
    return platform::makeAutoreleased<KNFadeOut>([&](KNFadeOut& a) { return a.initWithDuration(d); });
}

KNFadeOut* KNFadeOut::copy() const {
    return platform::make<KNFadeOut>([&](KNFadeOut& a) { return a.initWithDuration(_duration); }).leak();
}

void KNFadeOut::startWithTarget(platform::Object* target) {
    KNActionInterval::startWithTarget(target);
    _rgba = targetAs<KNRGBAProtocol>(target);
}

void KNFadeOut::update(double t) { _rgba->setOpacity(toByte(255 * (1 - t))); }

KNActionInterval* KNFadeOut::reverse() const { return KNFadeIn::actionWithDuration(_duration); }

KNFadeTo* KNFadeTo::actionWithDuration(double d, std::uint8_t opacity) {
    return platform::makeAutoreleased<KNFadeTo>([&](KNFadeTo& a) { return a.initWithDuration(d, opacity); });
}

bool KNFadeTo::initWithDuration(double d, std::uint8_t opacity) {
    if (!KNActionInterval::initWithDuration(d)) return false;
    _toOpacity = opacity;
    return true;
}

KNFadeTo* KNFadeTo::copy() const {
    return platform::make<KNFadeTo>([&](KNFadeTo& a) { return a.initWithDuration(_duration, _toOpacity); }).leak();
}

void KNFadeTo::startWithTarget(platform::Object* target) {
    KNActionInterval::startWithTarget(target);
    _rgba = targetAs<KNRGBAProtocol>(target);
    // Read at every start, so running the same action again fades from the opacity the node has by
    // then.
    _fromOpacity = _rgba->opacity();
}

// The bytes are promoted to int before the subtraction, so fading down works: from 200 to 100 the
// difference is -100, and t = 0.25 gives 175.
void KNFadeTo::update(double t) { _rgba->setOpacity(toByte(_fromOpacity + (_toOpacity - _fromOpacity) * t)); }

// --- Tints ----------------------------------------------------------------------------------

KNTintTo* KNTintTo::actionWithDuration(double d, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    return platform::makeAutoreleased<KNTintTo>([&](KNTintTo& a) { return a.initWithDuration(d, red, green, blue); });
}

bool KNTintTo::initWithDuration(double d, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    if (!KNActionInterval::initWithDuration(d)) return false;
    _to = knColor3B{red, green, blue};
    return true;
}

KNTintTo* KNTintTo::copy() const {
    return platform::make<KNTintTo>([&](KNTintTo& a) { return a.initWithDuration(_duration, _to.r, _to.g, _to.b); })
        .leak();
}

void KNTintTo::startWithTarget(platform::Object* target) {
    KNActionInterval::startWithTarget(target);
    _rgba = targetAs<KNRGBAProtocol>(target);
    // The starting colour is fixed here; update() blends from it and not from the colour of the
    // previous frame, so rounding does not build up and other colour changes made during the run
    // are overwritten.
    _from = _rgba->color();
}

void KNTintTo::update(double t) {
    _rgba->setColor(knColor3B{toByte(_from.r + (_to.r - _from.r) * t), toByte(_from.g + (_to.g - _from.g) * t),
                              toByte(_from.b + (_to.b - _from.b) * t)});
}

KNTintBy* KNTintBy::actionWithDuration(double d, std::int16_t deltaRed, std::int16_t deltaGreen,
                                       std::int16_t deltaBlue) {
    return platform::makeAutoreleased<KNTintBy>(
        [&](KNTintBy& a) { return a.initWithDuration(d, deltaRed, deltaGreen, deltaBlue); });
}

bool KNTintBy::initWithDuration(double d, std::int16_t deltaRed, std::int16_t deltaGreen, std::int16_t deltaBlue) {
    if (!KNActionInterval::initWithDuration(d)) return false;
    _deltaR = deltaRed;
    _deltaG = deltaGreen;
    _deltaB = deltaBlue;
    return true;
}

KNTintBy* KNTintBy::copy() const {
    return platform::make<KNTintBy>(
               [&](KNTintBy& a) { return a.initWithDuration(_duration, _deltaR, _deltaG, _deltaB); })
        .leak();
}

// The channels are kept as signed 16-bit values, the same type as the deltas, and every update
// works from them.
void KNTintBy::startWithTarget(platform::Object* target) {
    KNActionInterval::startWithTarget(target);
    _rgba = targetAs<KNRGBAProtocol>(target);
    const knColor3B color = _rgba->color();
    _fromR = color.r;
    _fromG = color.g;
    _fromB = color.b;
}

// Clamping applies to the result and not to the delta: red 200 with a delta of 100 gives 250 at t
// = 0.5, reaches 255 at t = 0.55 and stays there until the end.
void KNTintBy::update(double t) {
    _rgba->setColor(
        knColor3B{toByte(_fromR + _deltaR * t), toByte(_fromG + _deltaG * t), toByte(_fromB + _deltaB * t)});
}

// Negates the amounts and not the path, so a channel that was clamped does not come back to its
// start: 200 + 100 ends at 255, and the reverse then takes it to 155.
KNTintBy* KNTintBy::reverse() const {
    return actionWithDuration(_duration, static_cast<std::int16_t>(-_deltaR), static_cast<std::int16_t>(-_deltaG),
                              static_cast<std::int16_t>(-_deltaB));
}
