// Animations the game drives on the display clock (Display::main(), DisplayLink.h),
// next to the block animations of ViewAnimation.h: a view's centre or alpha moving to a new value over a duration, and
// a repeating "position" animation of a view's layer that swings the view's picture between two points and then lets it
// return to its own centre, and a repeating "transform.rotation.z" animation that turns the picture between two angles
// about its centre and then lets it return to the view's own transform. Values change at each display frame, linearly
// in the display time since the animation was added, so a headless test that steps the virtual display sees exact,
// repeatable values.
//
//   platform::LayerAnimation::animateCenter(view, {300, 200}, 0.075);
//   platform::LayerAnimation::animateAlpha(view, 0, 0.2, [](bool finished) { ... });
//   platform::LayerAnimation::addPositionAnimation(view, {.from = a, .to = b, .duration = 0.12,
//       .repeatCount = 3, .autoreverses = true, .didStop = [](bool finished) { ... }});
//   platform::LayerAnimation::addRotationAnimation(view, {.from = 0.1, .to = -0.1, .duration = 0.1,
//       .repeatCount = 6, .autoreverses = true});
//   platform::LayerAnimation::removeAllAnimations(view);   // didStop(false), back to the centre
//
// Completions run on the main thread from the display frame that ends the
// animation (finished = true), or from removeAllAnimations (finished =
// false). A view animation that is removed leaves the view at its target
// value, as the model already holds it; a position animation that ends or is
// removed puts the view back at the centre it had before; a rotation
// animation, at the transform it had before. Animations hold their view
// weakly: a view that goes away ends its animations silently.
//
// Both kinds run on the same display clock, but they are kept apart on
// purpose, as their rules differ where callers depend on them: these hold
// the view weakly (block animations retain it until they complete), report a
// removal at once (a block animation ended early completes at the next
// frame), let a centre animation run beside a position animation of the same
// view (a block animation takes a property over and ends the earlier one),
// and repeat, reverse and return to the model centre, which a block has no
// way to say.
#pragma once

#include <cstddef>
#include <functional>

#include "platform/foundation/Geometry.h"

namespace platform {

class View;

class LayerAnimation {
public:
    using Completion = std::function<void(bool finished)>;

    struct PositionAnimation {
        Point from;
        Point to;
        double duration = 0;        // one pass, seconds
        double repeatCount = 1;     // passes
        bool autoreverses = false;  // each pass goes to `to` and back
        Completion didStop;
    };

    // Angles in radians, turning the view's own transform; passes as for
    // positions.
    struct RotationAnimation {
        double from = 0;
        double to = 0;
        double duration = 0;
        double repeatCount = 1;
        bool autoreverses = false;
        Completion didStop;
    };

    static void animateCenter(View* view, const Point& center, double duration, Completion completion = {});
    static void animateAlpha(View* view, double alpha, double duration, Completion completion = {});
    static void addPositionAnimation(View* view, PositionAnimation animation);
    static void addRotationAnimation(View* view, RotationAnimation animation);
    static void removeAllAnimations(View* view);
    // Animations of the view still running.
    static std::size_t animationCount(const View* view);

    LayerAnimation() = delete;
};

}  // namespace platform
