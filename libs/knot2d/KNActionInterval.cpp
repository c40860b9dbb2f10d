#include "knot2d/KNActionInterval.h"

#include <algorithm>
#include <cmath>
#include <typeinfo>

#include "knot2d/KNAnimation.h"
#include "knot2d/KNNode.h"
#include "knot2d/KNSprite.h"
#include "knot2d/KNSpriteFrame.h"
#include "knot2d/knMacros.h"
#include "platform/foundation/NotificationCenter.h"

KNActionInterval* KNActionInterval::actionWithDuration(double d) {
    auto* a = new KNActionInterval();
    if (!a->initWithDuration(d)) {
        a->release();
        return nullptr;
    }
    return platform::autorelease(a);
}

bool KNActionInterval::init() {
    KNAssert(false, "IntervalActionInit: Init not supported. Use InitWithDuration");
    return false;
}

bool KNActionInterval::initWithDuration(double d) {
    if (!KNAction::init()) return false;
    // A zero duration would make t undefined: it becomes the smallest one.
    _duration = (d == 0) ? kKNActionIntervalMinDuration : d;
    _elapsed = 0;
    _firstTick = true;
    return true;
}

KNActionInterval* KNActionInterval::copy() const {
    // The base knows only its own state; a subclass that adds state and
    // does not copy it would lose it silently.
    KNAssert(typeid(*this) == typeid(KNActionInterval), className() + " cannot be copied");
    auto* c = new KNActionInterval();
    c->initWithDuration(_duration);
    return c;
}

bool KNActionInterval::isDone() const { return _elapsed >= _duration; }

void KNActionInterval::step(double dt) {
    if (_firstTick) {
        // The first frame after a start only begins the timing.
        _firstTick = false;
        _elapsed = 0;
    } else {
        _elapsed += dt;
    }
    double t = _elapsed / std::max(_duration, kKNActionIntervalMinDuration);
    update(std::clamp(t, 0.0, 1.0));
}

void KNActionInterval::startWithTarget(platform::Object* target) {
    KNFiniteTimeAction::startWithTarget(target);
    _elapsed = 0;
    _firstTick = true;
}

KNActionInterval* KNActionInterval::reverse() const {
    KNAssert(false, "KNIntervalAction: reverse not implemented.");
    return nullptr;
}

// --- KNAnimate -------------------------------------------------------------------

namespace {

constexpr const char* kAnimationFrameDisplayedNotification = "KNAnimationFrameDisplayedNotification";

}  // namespace

KNAnimate* KNAnimate::actionWithAnimation(KNAnimation* animation) {
    auto a = platform::Ref<KNAnimate>::adopt(new KNAnimate());
    if (!a->initWithAnimation(animation)) return nullptr;
    return platform::autorelease(a.leak());
}

bool KNAnimate::initWithAnimation(KNAnimation* animation) {
    KNAssert(animation != nullptr, "Animate: argument Animation must be non-nil");
    const float singleDuration = animation->duration();
    if (!initWithDuration(double(singleDuration) * double(animation->loops()))) return false;
    _nextFrame = 0;
    _executedLoops = 0;
    setAnimation(animation);
    platform::release(_origFrame);
    _origFrame = nullptr;

    // Each frame is due when the progress within one loop reaches the units
    // before it over the total. An animation of no length shows its frames at
    // once instead of computing 0 / 0.
    const std::vector<platform::Ref<KNAnimationFrame>>& frames = animation->frames();
    _splitTimes.clear();
    _splitTimes.reserve(frames.size());
    const float totalUnits = animation->totalDelayUnits();
    const bool timed = singleDuration > 0 && totalUnits > 0;
    const float unit = timed ? singleDuration / totalUnits : 0;
    float accumUnits = 0;
    for (const platform::Ref<KNAnimationFrame>& frame : frames) {
        _splitTimes.push_back(timed ? (accumUnits * unit) / singleDuration : 0.0f);
        accumUnits += frame->delayUnits();
    }
    return true;
}

KNAnimate::~KNAnimate() {
    platform::release(_animation);
    platform::release(_origFrame);
}

KNAnimation* KNAnimate::animation() const { return _animation; }

void KNAnimate::setAnimation(KNAnimation* animation) {
    if (animation == _animation) return;
    platform::retain(animation);
    platform::release(_animation);
    _animation = animation;
}

KNAnimate* KNAnimate::copy() const {
    platform::Ref<KNAnimation> animationCopy = platform::Ref<KNAnimation>::adopt(_animation->copy());
    auto* c = new KNAnimate();
    c->initWithAnimation(animationCopy.get());
    return c;
}

void KNAnimate::startWithTarget(platform::Object* target) {
    KNActionInterval::startWithTarget(target);
    auto* sprite = dynamic_cast<KNSprite*>(target);
    KNAssert(sprite != nullptr, "KNAnimate needs a KNSprite as its target");
    platform::release(_origFrame);
    _origFrame = nullptr;
    if (_animation->restoreOriginalFrame()) _origFrame = platform::retain(sprite->displayFrame());
    _nextFrame = 0;
    _executedLoops = 0;
}

void KNAnimate::stop() {
    if (_animation->restoreOriginalFrame()) {
        if (auto* sprite = dynamic_cast<KNSprite*>(_target)) sprite->setDisplayFrame(_origFrame);
    }
    KNActionInterval::stop();
}

void KNAnimate::update(double t) {
    float progress = static_cast<float>(t);
    // At t = 1 the frames of the whole last loop are due.
    if (t < 1.0) {
        const double scaled = t * double(_animation->loops());
        const auto loopNumber = static_cast<std::uint64_t>(scaled);
        // One loop per update at most, as a slow frame still shows the new loop's first frame.
        if (loopNumber > _executedLoops) {
            _nextFrame = 0;
            _executedLoops++;
        }
        progress = std::fmod(static_cast<float>(scaled), 1.0f);
    }

    auto* sprite = dynamic_cast<KNSprite*>(_target);
    const std::vector<platform::Ref<KNAnimationFrame>>& frames = _animation->frames();
    const auto numberOfFrames = static_cast<std::int64_t>(frames.size());
    for (std::int64_t i = _nextFrame; i < numberOfFrames; ++i) {
        if (_splitTimes[static_cast<std::size_t>(i)] > progress) break;
        // Keep the entry alive: an observer may change the animation.
        platform::Ref<KNAnimationFrame> frame = frames[static_cast<std::size_t>(i)];
        if (sprite) sprite->setDisplayFrame(frame->spriteFrame());
        if (!frame->userInfo().isNull()) {
            platform::NotificationCenter::defaultCenter()->postNotification(kAnimationFrameDisplayedNotification,
                                                                            sprite, frame->userInfo());
        }
        _nextFrame = i + 1;
    }
}

KNAnimate* KNAnimate::reverse() const {
    const std::vector<platform::Ref<KNAnimationFrame>>& frames = _animation->frames();
    KNAnimation::AnimationFrames reversed;
    reversed.reserve(frames.size());
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
        reversed.push_back(platform::Ref<KNAnimationFrame>::adopt((*it)->copy()));
    }
    KNAnimation* animation =
        KNAnimation::animationWithAnimationFrames(reversed, _animation->delayPerUnit(), _animation->loops());
    animation->setRestoreOriginalFrame(_animation->restoreOriginalFrame());
    return actionWithAnimation(animation);
}

// --- KNScaleTo -------------------------------------------------------------------

KNScaleTo* KNScaleTo::actionWithDuration(double d, float scale) { return actionWithDuration(d, scale, scale); }

KNScaleTo* KNScaleTo::actionWithDuration(double d, float scaleX, float scaleY) {
    return platform::makeAutoreleased<KNScaleTo>([&](KNScaleTo& a) { return a.initWithDuration(d, scaleX, scaleY); });
}

bool KNScaleTo::initWithDuration(double d, float scale) { return initWithDuration(d, scale, scale); }

bool KNScaleTo::initWithDuration(double d, float scaleX, float scaleY) {
    if (!KNActionInterval::initWithDuration(d)) return false;
    _endScaleX = scaleX;
    _endScaleY = scaleY;
    return true;
}

KNScaleTo* KNScaleTo::copy() const {
    auto* c = new KNScaleTo();
    c->initWithDuration(_duration, _endScaleX, _endScaleY);
    return c;
}

void KNScaleTo::startWithTarget(platform::Object* target) {
    KNActionInterval::startWithTarget(target);
    auto* node = dynamic_cast<KNNode*>(target);
    KNAssert(node != nullptr, "KNScaleTo: the target must be a node");
    _startScaleX = node->scaleX();
    _startScaleY = node->scaleY();
    _deltaX = _endScaleX - _startScaleX;
    _deltaY = _endScaleY - _startScaleY;
}

void KNScaleTo::update(double t) {
    auto* node = static_cast<KNNode*>(_target);
    if (!node) return;
    node->setScaleX(_startScaleX + _deltaX * static_cast<float>(t));
    node->setScaleY(_startScaleY + _deltaY * static_cast<float>(t));
}
