#include "knot2d/KNActionInterval.h"

#include <cmath>
#include <vector>

#include "knot2d/KNAnimation.h"
#include "knot2d/KNSprite.h"
#include "knot2d/KNSpriteFrame.h"
#include "knot2d/knMacros.h"
#include "platform/foundation/NotificationCenter.h"

namespace {

constexpr const char* kAnimationFrameDisplayedNotification = "KNAnimationFrameDisplayedNotification";

}  // namespace

KNAnimate* KNAnimate::actionWithAnimation(KNAnimation* animation) {
    return platform::makeAutoreleased<KNAnimate>([&](KNAnimate& a) { return a.initWithAnimation(animation); });
}

bool KNAnimate::initWithAnimation(KNAnimation* animation) {
    KNAssert(animation != nullptr, "Animate: argument Animation must be non-nil");
    const float singleDuration = animation->duration();
    if (!initWithDuration(double(singleDuration) * double(animation->loops()))) return false;
    _nextFrame = 0;
    _executedLoops = 0;
    setAnimation(animation);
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

KNAnimate::~KNAnimate() = default;

KNAnimation* KNAnimate::animation() const { return _animation; }

void KNAnimate::setAnimation(KNAnimation* animation) { _animation = animation; }

KNAnimate* KNAnimate::copy() const {
    platform::Ref<KNAnimation> animationCopy = platform::Ref<KNAnimation>::adopt(_animation->copy());
    return platform::make<KNAnimate>([&](KNAnimate& c) { return c.initWithAnimation(animationCopy); }).leak();
}

void KNAnimate::startWithTarget(platform::Object* target) {
    KNActionInterval::startWithTarget(target);
    auto* sprite = dynamic_cast<KNSprite*>(target);
    KNAssert(sprite != nullptr, "KNAnimate needs a KNSprite as its target");
    _origFrame = nullptr;
    if (_animation->restoreOriginalFrame()) _origFrame = sprite->displayFrame();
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
    // The animation is read afresh at every frame: an observer of the
    // notification may change its frames (and so free the ones read before),
    // and the frames past the end of the new list are not shown.
    platform::Ref<KNAnimation> animation = _animation;
    for (auto i = static_cast<std::size_t>(_nextFrame); i < _splitTimes.size(); ++i) {
        if (i >= animation->frames().size() || _splitTimes[i] > progress) break;
        platform::Ref<KNAnimationFrame> frame = animation->frames()[i];
        if (sprite) sprite->setDisplayFrame(frame->spriteFrame());
        if (!frame->userInfo().isNull()) {
            platform::NotificationCenter::defaultCenter()->postNotification(kAnimationFrameDisplayedNotification,
                                                                            sprite, frame->userInfo());
        }
        _nextFrame = static_cast<std::int64_t>(i) + 1;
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
