/*
 * A block of changes runs for real first so its results can be read back from the views; the views
 * are then put back and a group of tracks, one per changed view and property, is queued.
 * noteChange snapshots a view before its first change in the block or, outside one, strips running
 * tracks instead. One display link drives frame(), which moves the tracks, retires ended groups
 * and then runs their completions. The recording and applying flags in the shared State decide how
 * noteChange treats a change. The state has no lock, so calls must come from one thread.
 */
#include "platform/ui/ViewAnimation.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "platform/ui/DisplayLink.h"
#include "platform/ui/View.h"

namespace platform {

namespace {

using Property = AnimatableProperty;

struct Values {
    Point center;
    Rect bounds;
    AffineTransform transform;
    double alpha = 1;
};

Values valuesOf(const View* v) { return {v->center(), v->bounds(), v->transform(), v->alpha()}; }

// The comparison is exact and looks at end results: alpha taken from 1 to 0.5 and back to 1 inside
// a block gives no track.
bool differs(const Values& a, const Values& b, Property p) {
    switch (p) {
        case Property::Center: return !(a.center == b.center);
        case Property::Bounds: return !(a.bounds == b.bounds);
        case Property::Transform: return !(a.transform == b.transform);
        case Property::Alpha: return a.alpha != b.alpha;
    }
    return false;
}

// A Spring curve passes k above 1, which carries the result beyond b: mix(0, 10, 1.1) is 11.
double mix(double a, double b, double k) { return a + (b - a) * k; }

// Holds a reference to the view, so it lives at least until the track is erased. Both snapshots
// are whole, but apply() reads just the part that `property` names.
struct Track {
    Ref<View> view;
    Property property;
    Values from;
    Values to;

    // Sets the property to the value `k` of the way from `from` to `to`
    // (component by component; a transform's six numbers each move alone).
    void apply(double k) const {
        switch (property) {
            case Property::Center:
                view->setCenter({mix(from.center.x, to.center.x, k), mix(from.center.y, to.center.y, k)});
                break;
            case Property::Bounds: {
                const Rect& a = from.bounds;
                const Rect& b = to.bounds;
                view->setBounds({{mix(a.origin.x, b.origin.x, k), mix(a.origin.y, b.origin.y, k)},
                                 {mix(a.size.width, b.size.width, k), mix(a.size.height, b.size.height, k)}});
                break;
            }
            case Property::Transform: {
                const AffineTransform& a = from.transform;
                const AffineTransform& b = to.transform;
                view->setTransform({mix(a.a, b.a, k), mix(a.b, b.b, k), mix(a.c, b.c, k), mix(a.d, b.d, k),
                                    mix(a.tx, b.tx, k), mix(a.ty, b.ty, k)});
                break;
            }
            case Property::Alpha: view->setAlpha(mix(from.alpha, to.alpha, k)); break;
        }
    }
};

struct Group {
    AnimationOptions options;
    double start = 0;
    std::vector<Track> tracks;
    ViewAnimation::Completion completion;
    // Set when a track is taken away or finished early and never cleared; the completion receives
    // its negation.
    bool interrupted = false;
    bool ended = false;
};

struct State {
    bool recording = false;
    // Values each view had before its first change inside the block being
    // recorded.
    std::vector<std::pair<Ref<View>, Values>> before;
    // Values being set by the animations themselves: not recorded.
    bool applying = false;
    // A group stays here until frame() retires it, even after its tracks are gone, so
    // runningCount() still counts it.
    std::vector<std::unique_ptr<Group>> groups;
    Ref<DisplayLink> link;
};

State& state() {
    // Never deleted, so no view or link is released during static destruction at exit.
    static auto& s = *new State();
    return s;
}

constexpr Property kProperties[] = {Property::Center, Property::Bounds, Property::Transform, Property::Alpha};

void frame(double now);

void ensureLink() {
    State& s = state();
    if (s.link) return;
    s.link = Ref<DisplayLink>(DisplayLink::displayLinkWithCallback([](DisplayLink* l) { frame(l->timestamp()); }));
    s.link->addToRunLoop();
}

void frame(double now) {
    State& s = state();
    std::vector<Group*> ending;
    // Without this flag the setters' noteChange calls would reach takeOver and erase tracks from
    // the vectors being walked here.
    s.applying = true;
    for (auto& g : s.groups) {
        if (g->ended) continue;
        // With start 2.0, delay 0.1 and duration 0.3, a frame at 2.25 has elapsed 0.15 and p 0.5,
        // which EaseOut turns into k = 0.75.
        const double elapsed = now - g->start - g->options.delay;
        double p = g->options.duration > 0 ? elapsed / g->options.duration : (elapsed >= 0 ? 1.0 : 0.0);
        // An interrupted group with nothing left to move ends now, whatever its delay or duration;
        // one that never had tracks waits for its delay but not its duration.
        if (g->tracks.empty() && (g->interrupted || elapsed >= 0)) p = 1;
        if (p > 1 - 1e-9) p = 1;  // a frame at the end time ends it, whatever the rounding
        if (p >= 1) {
            for (const Track& t : g->tracks) t.apply(1);
            g->ended = true;
            ending.push_back(g.get());
        } else if (p > 0) {
            const double k = ViewAnimation::curveValue(g->options.curve, p, g->options.springDamping);
            for (const Track& t : g->tracks) t.apply(k);
        }
    }
    s.applying = false;
    // Completions run in the order the animations started and may start
    // new ones, which join the list at its end.
    std::vector<std::unique_ptr<Group>> done;
    // Ended groups leave the list before any completion runs, since a completion may call
    // animate(), whose push_back could reallocate the vector under a loop.
    for (auto it = s.groups.begin(); it != s.groups.end();) {
        if ((*it)->ended) {
            done.push_back(std::move(*it));
            it = s.groups.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& g : done)
        if (g->completion) g->completion(!g->interrupted);
    // Tested after the completions, so an animation chained from one keeps the current link.
    if (s.groups.empty() && s.link) {
        s.link->invalidate();
        s.link = nullptr;
    }
}

// Takes `property` of `view` away from every running animation.
void takeOver(View* view, Property property) {
    for (auto& g : state().groups) {
        auto& tracks = g->tracks;
        auto it = std::remove_if(tracks.begin(), tracks.end(),
                                 [&](const Track& t) { return t.view.get() == view && t.property == property; });
        if (it == tracks.end()) continue;
        tracks.erase(it, tracks.end());
        g->interrupted = true;
    }
}

}  // namespace

// Must come before the value changes, because the snapshot is read from the view here. Later
// changes in the same block are skipped: alpha going 1, 0.5, 0 still animates from 1.
void ViewAnimation::noteChange(View* view, AnimatableProperty property) {
    State& s = state();
    if (s.applying || !view) return;
    if (!s.recording) {
        // A direct set wins over an animation still on its way.
        takeOver(view, property);
        return;
    }
    for (const auto& entry : s.before)
        if (entry.first.get() == view) return;
    s.before.emplace_back(Ref<View>(view), valuesOf(view));
}

void ViewAnimation::animate(const AnimationOptions& options, const std::function<void()>& changes,
                            Completion completion) {
    State& s = state();
    // A block inside a block records on its own.
    const bool wasRecording = s.recording;
    std::vector<std::pair<Ref<View>, Values>> outer = std::move(s.before);
    // A moved-from vector has unspecified contents, so it is emptied explicitly before the inner
    // block records.
    s.before.clear();
    s.recording = true;
    if (changes) changes();
    s.recording = wasRecording;
    std::vector<std::pair<Ref<View>, Values>> recorded = std::move(s.before);
    s.before = std::move(outer);

    auto group = std::make_unique<Group>();
    group->options = options;
    group->start = Display::main().now();
    group->completion = std::move(completion);
    for (const auto& [view, from] : recorded) {
        const Values to = valuesOf(view.get());
        for (Property p : kProperties) {
            if (!differs(from, to, p)) continue;
            // The older animation loses the property first, so two tracks never drive it at once.
            // This group is not in the list yet and keeps its own tracks.
            takeOver(view.get(), p);
            group->tracks.push_back({view, p, from, to});
        }
    }
    // Back to the old values until the frames move them.
    s.applying = true;
    for (const Track& t : group->tracks) t.apply(0);
    s.applying = false;
    s.groups.push_back(std::move(group));
    ensureLink();
}

double ViewAnimation::curveValue(AnimationCurve curve, double p, double springDamping) {
    p = std::clamp(p, 0.0, 1.0);
    switch (curve) {
        case AnimationCurve::Linear: return p;
        case AnimationCurve::EaseIn: return p * p;
        case AnimationCurve::EaseOut: return 1 - (1 - p) * (1 - p);
        case AnimationCurve::EaseInOut: return p * p * (3 - 2 * p);
        case AnimationCurve::Spring: {
            if (p >= 1) return 1;
            // The lower bound keeps omega finite. For damping 0.5, omega is about 13.8 and the
            // value peaks near 1.16 at p of about 0.26 before settling.
            const double zeta = std::clamp(springDamping, 0.05, 1.0);
            // The envelope exp(-zeta * omega * p) reaches 1/1000 at p = 1.
            const double omega = std::log(1000.0) / zeta;
            const double decay = std::exp(-zeta * omega * p);
            // Critical damping has its own formula, as omegaD would be 0 here and the general one
            // divides by it.
            if (zeta >= 1) return 1 - decay * (1 + omega * p);
            const double omegaD = omega * std::sqrt(1 - zeta * zeta);
            return 1 - decay * (std::cos(omegaD * p) + zeta * omega / omegaD * std::sin(omegaD * p));
        }
    }
    return p;
}

std::size_t ViewAnimation::runningCount() { return state().groups.size(); }

void ViewAnimation::finishAll(View* view) {
    State& s = state();
    s.applying = true;
    for (auto& g : s.groups) {
        auto& tracks = g->tracks;
        for (auto it = tracks.begin(); it != tracks.end();) {
            if (view && it->view.get() != view) {
                ++it;
                continue;
            }
            it->apply(1);
            it = tracks.erase(it);
            // The group remains queued; once it has no tracks, the next frame() sees it empty and
            // interrupted and runs its completion.
            g->interrupted = true;
        }
    }
    s.applying = false;
}

}  // namespace platform
