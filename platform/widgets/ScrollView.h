// A view whose bounds origin (the content offset) moves over a larger
// content area: dragged by a finger, thrown and slowing down, snapped to
// whole pages when paging, or scrolled by the program, with or without an
// animation on the display clock.
//
//   auto carousel = platform::make<platform::ScrollView>([](platform::ScrollView& s) { return s.initWithFrame({{0, 0},
//   {768, 400}}); }); carousel->setContentSize({768 * 5, 400}); carousel->setPagingEnabled(true);
//   carousel->setDelegate(this);                       // a ScrollViewDelegate
//   carousel->setContentOffset({768 * 2, 0}, platform::Animated::Yes);
//
// Delegate calls, in order:
//   a drag:                  willBeginDragging, didScroll (each move), didEndDragging(decelerate = false)
//   a fling or a paged drag: willBeginDragging, didScroll..., didEndDragging(true),
//                            willBeginDecelerating, didScroll (each frame), didEndDecelerating
//   setContentOffset animated: didScroll (each frame), didEndScrollingAnimation
//   setContentOffset at once:  didScroll
// Bouncing (on by default): a drag past an edge of content that scrolls
// along that axis moves the content half as far as the finger, and on
// release it decelerates back to the edge (didEndDragging(true),
// willBeginDecelerating, didScroll..., didEndDecelerating). A view thrown
// at an edge runs on past it a little and comes back before
// didEndDecelerating. A finger that stops a paging view between two pages
// and lifts without dragging lets it settle on the nearest one
// (willBeginDecelerating, didScroll..., didEndDecelerating).
// The scroll view drags with the touches that reach it: those on its own
// area and those its subviews pass on (plain views pass touches to their
// superview); a control inside keeps its touches.
#pragma once

#include <cstdint>

#include "platform/ui/DisplayLink.h"
#include "platform/widgets/DrawnView.h"

namespace platform {

class ScrollView;

class ScrollViewDelegate {
public:
    virtual void scrollViewDidScroll(ScrollView* scrollView) { (void)scrollView; }
    virtual void scrollViewWillBeginDragging(ScrollView* scrollView) { (void)scrollView; }
    virtual void scrollViewDidEndDragging(ScrollView* scrollView, bool willDecelerate) {
        (void)scrollView, (void)willDecelerate;
    }
    virtual void scrollViewWillBeginDecelerating(ScrollView* scrollView) { (void)scrollView; }
    virtual void scrollViewDidEndDecelerating(ScrollView* scrollView) { (void)scrollView; }
    virtual void scrollViewDidEndScrollingAnimation(ScrollView* scrollView) { (void)scrollView; }

protected:
    ~ScrollViewDelegate() = default;
};

enum class Animated { No, Yes };

class ScrollView : public View {
public:
    bool initWithFrame(const Rect& frame) override;

    Size contentSize() const { return _contentSize; }
    void setContentSize(const Size& size);
    Point contentOffset() const { return bounds().origin; }
    // Clamped to the content (an offset of 0 when the content is smaller
    // than the view). Animated: over kScrollAnimationDuration with ease in-out.
    void setContentOffset(const Point& offset, Animated animated = Animated::No);
    // The largest offset allowed.
    Point maximumContentOffset() const;

    bool isPagingEnabled() const { return _paging; }
    void setPagingEnabled(bool paging) { _paging = paging; }
    bool bounces() const { return _bounces; }
    void setBounces(bool bounces) { _bounces = bounces; }
    bool isScrollEnabled() const { return _scrollEnabled; }
    void setScrollEnabled(bool enabled) { _scrollEnabled = enabled; }
    // Not retained: clear it before the delegate goes away.
    ScrollViewDelegate* delegate() const { return _delegate; }
    void setDelegate(ScrollViewDelegate* delegate) { _delegate = delegate; }

    bool isDragging() const { return _dragging; }
    bool isDecelerating() const { return _motion == Motion::Decelerating; }

    static constexpr double kScrollAnimationDuration = 0.3;
    // A paged drag settles on its page over this time.
    static constexpr double kPageSettleDuration = 0.3;
    // Fingers move this far (points) before the view starts to drag.
    static constexpr double kDragThreshold = 10;
    // A release faster than this (points per second) turns a paged drag to
    // the next page in its direction.
    static constexpr double kPageFlickSpeed = 300;
    // Deceleration of a thrown view: the speed falls as exp(-kFriction t).
    static constexpr double kFriction = 4;
    // Past an edge the content follows the finger this much.
    static constexpr double kRubberBand = 0.5;
    // The shortest return from past an edge.
    static constexpr double kBounceBackDuration = 0.3;
    // How far past an edge a throw may carry, as a share of the view.
    static constexpr double kMaxOvershoot = 0.125;

    void touchesBegan(const TouchSet& touches, Event* event) override;
    void touchesMoved(const TouchSet& touches, Event* event) override;
    void touchesEnded(const TouchSet& touches, Event* event) override;
    void touchesCancelled(const TouchSet& touches, Event* event) override;

protected:
    ~ScrollView() override;

private:
    enum class Motion { None, Animating, Decelerating };
    Point clamp(const Point& offset) const;
    // The offset a drag to `raw` shows: raw inside the content, the rubber
    // band past an edge; and the raw offset that shows `offset`.
    Point banded(const Point& raw) const;
    Point unbanded(const Point& offset) const;
    void returnInside();
    void moveTo(const Point& offset);
    void startMotion(Motion motion, const Point& target, double duration);
    void stopMotion();
    void frame(double now);
    void releaseDrag();

    Size _contentSize;
    bool _paging = false;
    bool _scrollEnabled = true;
    bool _bounces = true;
    ScrollViewDelegate* _delegate = nullptr;

    // The finger being followed.
    std::uint64_t _touchSerial = 0;
    Point _touchStart;     // window points
    Point _offsetAtTouch;  // content offset when it went down
    bool _dragging = false;
    Point _lastLocation;  // window points
    double _lastTime = 0;
    Point _velocity;  // points per second, of the offset

    // A motion on the display clock: from `_from` to `_to` over `_duration`,
    // eased out (deceleration) or in and out (programmatic).
    Motion _motion = Motion::None;
    Point _from, _to;
    double _start = 0;
    double _duration = 0;
    Ref<DisplayLink> _link;
};

}  // namespace platform
