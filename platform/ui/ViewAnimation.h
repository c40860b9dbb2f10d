// Block animations of views on the display clock. The changes a block makes
// to any view's frame, bounds, center, transform or alpha are taken back at
// once and then played from the old values to the new ones, one step at
// every display frame, so that on the virtual clock a value at a known time
// is exact: old + (new - old) * curve((t - start - delay) / duration), where
// `start` is the display's time when animate() was called.
//
//   platform::ViewAnimation::animate({.duration = 0.3, .curve = platform::AnimationCurve::EaseOut},
//       [&] { card->setAlpha(0); card->setCenter({384, 900}); },
//       [&](bool finished) { if (finished) card->removeFromSuperview(); });
//   platform::Display::main().stepTo(platform::Display::main().now() + 0.15);  // halfway in time
//
// Completions run from a display frame (never inside animate()), at the
// first frame at or after the end, with `finished` true; an animation whose
// property a later animation took over completes with `finished` false at
// the next frame. A block that changes nothing still completes at the next
// frame. Chaining is starting another animation from a completion: it begins
// at that frame's time.
//
// A property set directly (outside a block) while an animation moves it ends
// that property's animation where it was set: the value set stays, and the
// animation completes with `finished` false at the next frame once nothing
// of it is left to move. Other properties it moves go on.
#pragma once

#include <cstddef>
#include <functional>

namespace platform {

class View;

enum class AnimationCurve {
    Linear,     // p
    EaseIn,     // p^2
    EaseOut,    // 1 - (1 - p)^2
    EaseInOut,  // 3p^2 - 2p^3
    // A damped spring released at rest: overshoots (for a damping below 1)
    // and settles; the envelope has fallen to 1/1000 at p = 1, where the
    // value is set exactly to the end.
    Spring,
};

// What a block animation can move.
enum class AnimatableProperty { Center, Bounds, Transform, Alpha };

struct AnimationOptions {
    double duration = 0.25;  // seconds; 0 or less jumps to the end at the next frame
    double delay = 0;        // seconds before the values start to move
    AnimationCurve curve = AnimationCurve::EaseInOut;
    double springDamping = 0.5;  // Spring only: damping ratio, clamped to [0.05, 1]
};

class ViewAnimation {
public:
    using Completion = std::function<void(bool finished)>;

    static void animate(const AnimationOptions& options, const std::function<void()>& changes,
                        Completion completion = {});

    // The share of the way from the old value to the new at progress `p` in
    // [0, 1] (values beyond are clamped).
    static double curveValue(AnimationCurve curve, double p, double springDamping = 0.5);

    // Animations started and not yet completed.
    static std::size_t runningCount();

    // Ends every animation of `view` (null: of every view) at its end values;
    // their completions run at the next frame with `finished` false.
    static void finishAll(View* view = nullptr);

    // Called by a view before an animatable property changes: inside a block
    // the old values are kept to animate from; outside, a running animation
    // of that property ends.
    static void noteChange(View* view, AnimatableProperty property);
};

}  // namespace platform
