/*
 * Drives view properties from one shared list of running animations, a step at each display frame.
 * Each add call fills a Running record with its start time and end values and hands it to the
 * Animator. The first record starts a display link; its tick applies the value for the current
 * time, finishes what has run its length and drops the link once the list is empty.
 * removeAllAnimations ends a view's records early through the same finish(). The list has no lock,
 * so adding, ticking and removing belong on one thread.
 */
#include "platform/ui/LayerAnimation.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "platform/ui/DisplayLink.h"
#include "platform/ui/View.h"

namespace platform {

namespace {

enum class Kind { Center, Alpha, Position, Rotation };

// In seconds: enough to absorb rounding in summed display times, far below the length of a frame.
constexpr double kTimeSlack = 1e-9;

// Held by shared pointer, so that the copies of the list walked in tick() and removeAllAnimations
// see the same done flag as the list itself.
struct Running {
    Kind kind;
    WeakRef<View> view;
    const View* identity;  // for lookups; never dereferenced
    double start;          // display time when added
    double duration;       // the whole run
    Point fromPoint, toPoint;
    double fromAlpha = 0, toAlpha = 0;  // alphas, or angles of a rotation
    // Position and rotation animations.
    double pass = 0;
    bool autoreverses = false;
    Point modelCenter;
    AffineTransform modelTransform;
    LayerAnimation::Completion completion;
    bool done = false;
};

struct Animator {
    std::vector<std::shared_ptr<Running>> running;
    Ref<DisplayLink> link;

    static Animator& shared() {
        // Never deleted, so no destructor at program exit takes the list away from code that still
        // runs then.
        static auto& animator = *new Animator();
        return animator;
    }

    void add(std::shared_ptr<Running> animation) {
        running.push_back(std::move(animation));
        if (!link) {
            link = DisplayLink::displayLinkWithCallback([](DisplayLink* l) { shared().tick(l); });
            link->addToRunLoop();
        }
    }

    void tick(DisplayLink*) {
        const double now = Display::main().now();
        // Completions may add or remove animations: walk a copy.
        std::vector<std::shared_ptr<Running>> current = running;
        for (const auto& a : current) {
            // A completion called earlier in this walk may have ended this one.
            if (a->done) continue;
            // The strong reference keeps the view alive through apply() and the completion.
            Ref<View> view = a->view.lock();
            if (!view) {
                a->done = true;
                continue;
            }
            const double elapsed = now - a->start;
            // Display times are sums of steps: allow for their rounding.
            const bool ended = a->duration <= 0 || elapsed >= a->duration - kTimeSlack;
            // An ended run is applied at its exact duration, not at the frame's later time, so the
            // last value never overshoots. It is set before finish(), so the completion sees it.
            apply(*a, view.get(), ended ? a->duration : std::max(0.0, elapsed), ended);
            if (ended) finish(a, true);
        }
        std::erase_if(running, [](const auto& a) { return a->done; });
        // Looked at only after the completions ran: an animation that one of them added keeps the
        // present link going.
        if (running.empty() && link) {
            link->invalidate();
            link = nullptr;
        }
    }

    static void apply(const Running& a, View* view, double t, bool ended) {
        const double f = a.duration > 0 ? t / a.duration : 1;
        switch (a.kind) {
            case Kind::Center: view->setCenter(lerp(a.fromPoint, a.toPoint, f)); break;
            case Kind::Alpha: view->setAlpha(a.fromAlpha + (a.toAlpha - a.fromAlpha) * f); break;
            case Kind::Position:
                if (ended)
                    view->setCenter(a.modelCenter);
                else
                    view->setCenter(lerp(a.fromPoint, a.toPoint, withinPass(a, t)));
                break;
            case Kind::Rotation:
                if (ended) {
                    view->setTransform(a.modelTransform);
                    break;
                }
                // Built each time from the stored transform, not the view's current one, or the
                // turns would pile up from frame to frame.
                view->setTransform(
                    AffineTransform::makeRotation(a.fromAlpha + (a.toAlpha - a.fromAlpha) * withinPass(a, t))
                        .concat(a.modelTransform));
                break;
        }
    }

    // The share of the way from `from` to `to` at `t` into a repeating run.
    static double withinPass(const Running& a, double t) {
        // The slack moves a time that rounding left just short of a pass boundary over it, so that
        // it counts as the start of the next pass; the next line takes the slack off again.
        double within = std::fmod(t + kTimeSlack, a.pass) / a.pass;
        within = std::max(0.0, within - kTimeSlack / a.pass);
        // Folds the pass into there and back. With a duration of 0.1 the pass is 0.2: at t = 0.05
        // within is 0.25 and gives 0.5, at 0.15 it is 0.75 and gives 0.5 again on the way back.
        if (a.autoreverses) within = within < 0.5 ? within * 2 : 2 - within * 2;
        return within;
    }

    static Point lerp(const Point& a, const Point& b, double f) {
        return {a.x + (b.x - a.x) * f, a.y + (b.y - a.y) * f};
    }

    void finish(const std::shared_ptr<Running>& a, bool finished) {
        // Set before the completion runs, so a completion that counts or removes the view's
        // animations no longer meets this one.
        a->done = true;
        if (a->completion) {
            LayerAnimation::Completion completion = std::move(a->completion);
            completion(finished);
        }
    }
};

std::shared_ptr<Running> make(Kind kind, View* view, double duration, LayerAnimation::Completion completion) {
    auto a = std::make_shared<Running>();
    a->kind = kind;
    a->view = view;
    a->identity = view;
    a->start = Display::main().now();
    // A negative duration becomes zero; such an animation still waits for the next tick, which
    // applies its end and completes it.
    a->duration = std::max(0.0, duration);
    a->completion = std::move(completion);
    return a;
}

}  // namespace

void LayerAnimation::animateCenter(View* view, const Point& center, double duration, Completion completion) {
    auto a = make(Kind::Center, view, duration, std::move(completion));
    a->fromPoint = view->center();
    a->toPoint = center;
    Animator::shared().add(std::move(a));
}

void LayerAnimation::animateAlpha(View* view, double alpha, double duration, Completion completion) {
    auto a = make(Kind::Alpha, view, duration, std::move(completion));
    a->fromAlpha = view->alpha();
    a->toAlpha = alpha;
    Animator::shared().add(std::move(a));
}

void LayerAnimation::addPositionAnimation(View* view, PositionAnimation animation) {
    const double passes = std::max(animation.repeatCount, 0.0);
    // The floor keeps withinPass() from dividing by zero. A duration of 0.12 with autoreverses
    // makes a pass of 0.24, and a repeatCount of 3 a run of 0.72 seconds.
    const double pass = std::max(animation.duration, 1e-9) * (animation.autoreverses ? 2 : 1);
    auto a = make(Kind::Position, view, pass * passes, std::move(animation.didStop));
    a->pass = pass;
    a->autoreverses = animation.autoreverses;
    a->fromPoint = animation.from;
    a->toPoint = animation.to;
    // Must be read before the next line moves the view to its starting point, or the view would
    // return there at the end.
    a->modelCenter = view->center();
    view->setCenter(animation.from);
    Animator::shared().add(std::move(a));
}

void LayerAnimation::addRotationAnimation(View* view, RotationAnimation animation) {
    const double passes = std::max(animation.repeatCount, 0.0);
    const double pass = std::max(animation.duration, 1e-9) * (animation.autoreverses ? 2 : 1);
    auto a = make(Kind::Rotation, view, pass * passes, std::move(animation.didStop));
    a->pass = pass;
    a->autoreverses = animation.autoreverses;
    a->fromAlpha = animation.from;
    a->toAlpha = animation.to;
    a->modelTransform = view->transform();
    view->setTransform(AffineTransform::makeRotation(animation.from).concat(a->modelTransform));
    Animator::shared().add(std::move(a));
}

void LayerAnimation::removeAllAnimations(View* view) {
    Animator& animator = Animator::shared();
    std::vector<std::shared_ptr<Running>> removed;
    // Gathered first, because the completions called below may add to or erase from the list.
    for (const auto& a : animator.running)
        if (!a->done && a->identity == view) removed.push_back(a);
    for (const auto& a : removed) {
        if (Ref<View> v = a->view.lock()) {
            if (a->kind == Kind::Center) v->setCenter(a->toPoint);
            if (a->kind == Kind::Alpha) v->setAlpha(a->toAlpha);
            if (a->kind == Kind::Position) v->setCenter(a->modelCenter);
            if (a->kind == Kind::Rotation) v->setTransform(a->modelTransform);
        }
        animator.finish(a, false);
    }
    // If this empties the list, the link stays until the next tick lets it go.
    std::erase_if(animator.running, [](const auto& a) { return a->done; });
}

std::size_t LayerAnimation::animationCount(const View* view) {
    // Finished records can stay in the list until the current tick ends, so those marked done are
    // not counted.
    const auto& running = Animator::shared().running;
    return static_cast<std::size_t>(
        std::count_if(running.begin(), running.end(), [&](const auto& a) { return !a->done && a->identity == view; }));
}

}  // namespace platform
