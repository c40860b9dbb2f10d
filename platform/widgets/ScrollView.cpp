#include "platform/widgets/ScrollView.h"

#include <algorithm>
#include <cmath>

#include "platform/ui/ViewAnimation.h"

namespace platform {

bool ScrollView::initWithFrame(const Rect& frame) {
    if (!View::initWithFrame(frame)) return false;
    setMultipleTouchEnabled(false);
    return true;
}

ScrollView::~ScrollView() {
    if (_link) _link->invalidate();
}

void ScrollView::setContentSize(const Size& size) {
    _contentSize = {std::max(0.0, size.width), std::max(0.0, size.height)};
}

Point ScrollView::maximumContentOffset() const {
    return {std::max(0.0, _contentSize.width - bounds().width()),
            std::max(0.0, _contentSize.height - bounds().height())};
}

Point ScrollView::clamp(const Point& offset) const {
    const Point most = maximumContentOffset();
    return {std::clamp(offset.x, 0.0, most.x), std::clamp(offset.y, 0.0, most.y)};
}

namespace {

// Past [0, most] by the band's share of the overshoot; axes without room to
// scroll stay at 0.
double band(double raw, double most, double share) {
    if (most <= 0) return 0;
    if (raw < 0) return raw * share;
    if (raw > most) return most + (raw - most) * share;
    return raw;
}

}  // namespace

Point ScrollView::banded(const Point& raw) const {
    if (!_bounces) return clamp(raw);
    const Point most = maximumContentOffset();
    return {band(raw.x, most.x, kRubberBand), band(raw.y, most.y, kRubberBand)};
}

Point ScrollView::unbanded(const Point& offset) const {
    if (!_bounces) return offset;
    const Point most = maximumContentOffset();
    return {band(offset.x, most.x, 1 / kRubberBand), band(offset.y, most.y, 1 / kRubberBand)};
}

void ScrollView::moveTo(const Point& offset) {
    Rect b = bounds();
    if (b.origin == offset) return;
    b.origin = offset;
    setBounds(b);
    if (_delegate) _delegate->scrollViewDidScroll(this);
}

void ScrollView::setContentOffset(const Point& offset, Animated animated) {
    Ref<ScrollView> keep(this);
    const Point target = clamp(offset);
    stopMotion();
    if (animated == Animated::No || target == contentOffset()) {
        moveTo(target);
        return;
    }
    startMotion(Motion::Animating, target, kScrollAnimationDuration);
}

void ScrollView::startMotion(Motion motion, const Point& target, double duration) {
    _motion = motion;
    _from = contentOffset();
    _to = target;
    _start = Display::main().now();
    _duration = duration;
    if (!_link) {
        // The link holds the view weakly: the view invalidates it when it
        // goes away.
        _link =
            Ref<DisplayLink>(DisplayLink::displayLinkWithCallback([this](DisplayLink* l) { frame(l->timestamp()); }));
        _link->addToRunLoop();
    }
}

void ScrollView::stopMotion() {
    _motion = Motion::None;
    if (_link) {
        _link->invalidate();
        _link = nullptr;
    }
}

void ScrollView::frame(double now) {
    Ref<ScrollView> keep(this);
    const Motion motion = _motion;
    if (motion == Motion::None) return;
    double p = _duration > 0 ? std::clamp((now - _start) / _duration, 0.0, 1.0) : 1.0;
    if (p > 1 - 1e-9) p = 1;  // a frame at the end time ends it, whatever the rounding
    const AnimationCurve curve = motion == Motion::Animating ? AnimationCurve::EaseInOut : AnimationCurve::EaseOut;
    const double k = ViewAnimation::curveValue(curve, p);
    moveTo(p >= 1 ? _to : Point{_from.x + (_to.x - _from.x) * k, _from.y + (_to.y - _from.y) * k});
    if (p < 1 || _motion != motion) return;
    stopMotion();
    // A throw that ran past an edge turns back to it before it ends.
    if (motion == Motion::Decelerating && !(clamp(contentOffset()) == contentOffset())) {
        startMotion(Motion::Decelerating, clamp(contentOffset()), kBounceBackDuration);
        return;
    }
    if (!_delegate) return;
    if (motion == Motion::Animating)
        _delegate->scrollViewDidEndScrollingAnimation(this);
    else
        _delegate->scrollViewDidEndDecelerating(this);
}

void ScrollView::touchesBegan(const TouchSet& touches, Event*) {
    if (!_scrollEnabled || _touchSerial != 0 || touches.empty()) return;
    Touch* t = *touches.begin();
    _touchSerial = t->serial();
    // A finger on a moving view stops it where it is.
    if (_motion != Motion::None) stopMotion();
    _touchStart = _lastLocation = t->locationInView(nullptr);
    _lastTime = t->timestamp();
    // Caught past an edge, the drag goes on from where the band stands.
    _offsetAtTouch = unbanded(contentOffset());
    _velocity = {};
}

void ScrollView::touchesMoved(const TouchSet& touches, Event*) {
    Touch* t = nullptr;
    for (Touch* c : touches)
        if (c->serial() == _touchSerial) t = c;
    if (!t) return;
    Ref<ScrollView> keep(this);
    // Distances in this view's space: window points taken through the
    // view's transform.
    const Point here = t->locationInView(nullptr);
    const Point local = convertPointFromView(here, nullptr);
    const Point start = convertPointFromView(_touchStart, nullptr);
    const Point last = convertPointFromView(_lastLocation, nullptr);
    const double dx = local.x - start.x, dy = local.y - start.y;
    if (!_dragging) {
        if (std::hypot(dx, dy) < kDragThreshold) return;
        _dragging = true;
        if (_delegate) _delegate->scrollViewWillBeginDragging(this);
    }
    const double dt = t->timestamp() - _lastTime;
    if (dt > 0) _velocity = {-(local.x - last.x) / dt, -(local.y - last.y) / dt};
    _lastLocation = here;
    _lastTime = t->timestamp();
    moveTo(banded({_offsetAtTouch.x - dx, _offsetAtTouch.y - dy}));
}

void ScrollView::touchesEnded(const TouchSet& touches, Event*) {
    for (Touch* c : touches)
        if (c->serial() == _touchSerial) {
            releaseDrag();
            return;
        }
}

void ScrollView::touchesCancelled(const TouchSet& touches, Event* event) { touchesEnded(touches, event); }

void ScrollView::releaseDrag() {
    Ref<ScrollView> keep(this);
    _touchSerial = 0;
    if (!_dragging) {
        returnInside();  // a touch that caught a bounce or a slide and let go
        return;
    }
    _dragging = false;
    const Point now = contentOffset();
    Point target = now;
    double duration = 0;
    if (_paging) {
        const double w = bounds().width(), h = bounds().height();
        auto page = [](double offset, double start, double size, double speed) {
            if (size <= 0) return offset;
            const double from = std::round(start / size);
            double p = std::round(offset / size);
            // A quick throw goes one page on in its direction.
            if (speed > kPageFlickSpeed) p = std::max(p, from + 1);
            if (speed < -kPageFlickSpeed) p = std::min(p, from - 1);
            return p * size;
        };
        target = clamp({page(now.x, _offsetAtTouch.x, w, _velocity.x), page(now.y, _offsetAtTouch.y, h, _velocity.y)});
        duration = kPageSettleDuration;
    } else {
        // Thrown: it would travel v / friction before stopping. Thrown past
        // an edge, a bouncing view runs on beyond it by the band's share of
        // the rest (at most kMaxOvershoot of the view) and comes back.
        const Point thrown{now.x + _velocity.x / kFriction, now.y + _velocity.y / kFriction};
        target = clamp(thrown);
        if (_bounces && clamp(now) == now) {
            const Point band = banded(thrown);
            auto limit = [](double value, double edge, double size) {
                const double most = size * kMaxOvershoot;
                return std::clamp(value, edge - most, edge + most);
            };
            target = {limit(band.x, target.x, bounds().width()), limit(band.y, target.y, bounds().height())};
        }
        const double distance = std::hypot(target.x - now.x, target.y - now.y);
        duration = distance < 1 ? 0 : std::log(distance * 2) / kFriction;
    }
    // From past an edge it always travels back, straight to the edge unless
    // thrown on inwards.
    if (!(clamp(now) == now))
        duration = target == clamp(now) ? kBounceBackDuration : std::max(duration, kBounceBackDuration);
    const bool decelerate = !(target == now) && duration > 0;
    if (_delegate) _delegate->scrollViewDidEndDragging(this, decelerate);
    if (!decelerate) return;
    if (_delegate) _delegate->scrollViewWillBeginDecelerating(this);
    startMotion(Motion::Decelerating, target, duration);
}

void ScrollView::returnInside() {
    const Point now = contentOffset();
    Point target = clamp(now);
    const bool inside = target == now;
    // A paging view caught between pages (a finger on it while it slid)
    // settles on the nearest one rather than staying where it stopped.
    if (_paging) {
        const double w = bounds().width(), h = bounds().height();
        target = clamp({w > 0 ? std::round(now.x / w) * w : now.x, h > 0 ? std::round(now.y / h) * h : now.y});
    }
    if (target == now) return;
    if (_delegate) _delegate->scrollViewWillBeginDecelerating(this);
    startMotion(Motion::Decelerating, target, inside ? kPageSettleDuration : kBounceBackDuration);
}

}  // namespace platform
