/*
 * Keeps a stack of controllers and a parallel list of bar items, and shows the top controller's
 * view in a container under the bar. Push and pop change both lists together and then call
 * showTop, which swaps the views, starts a slide if asked and refreshes the bar. Until the view is
 * loaded only the lists change, and loadView then shows whatever is on top.
 */
#include "platform/widgets/NavigationController.h"

#include "platform/ui/View.h"
#include "platform/ui/ViewAnimation.h"

namespace platform {

// The controller's own view: the bar on top, the top controller's view
// below it.
class NavigationController::Container : public View {
public:
    NavigationController* owner = nullptr;  // not retained: the controller owns this view
    void layoutSubviews() override {
        if (!owner) return;
        const Rect b = bounds();
        if (owner->_bar) owner->_bar->setFrame({b.origin, {b.width(), NavigationBar::kHeight}});
        // During a slide the animation owns the frames; setting the final one here would cut it
        // short.
        if (owner->_shown && owner->_slides == 0) owner->_shown->setFrame(owner->contentFrame());
    }

protected:
    ~Container() override = default;
};

void NavigationController::loadView() {
    auto container = make<Container>([](Container& c) { return c.initWithFrame({{0, 0}, {320, 480}}); });
    container->owner = this;
    container->setBackgroundColor(Color{1, 1, 1, 1});
    // The view has to be set first: navigationBar adds the bar only to a loaded view, and showTop
    // inserts into it.
    setView(container);
    navigationBar();
    showTop();
}

NavigationBar* NavigationController::navigationBar() {
    if (!_bar) {
        _bar = make<NavigationBar>([](NavigationBar& b) { return b.initWithFrame({}); });
        // A bar asked for after pushes starts with the top item; one made before the view loads is
        // added to it by a later call.
        if (!_items.empty()) _bar->setItem(_items.back());
    }
    if (isViewLoaded() && _bar->superview() != view()) view()->addSubview(_bar);
    return _bar.get();
}

Rect NavigationController::contentFrame() {
    const Rect b = isViewLoaded() ? view()->bounds() : Rect{};
    // In the initial 320 by 480 container this is 320 by 436, starting at y 44.
    return {{b.minX(), b.minY() + NavigationBar::kHeight}, {b.width(), b.height() - NavigationBar::kHeight}};
}

void NavigationController::pushViewController(ViewController* controller, const NavigationItem& item, bool animated) {
    if (!controller) return;
    controller->setParentViewController(this);
    _stack.emplace_back(controller);
    _items.push_back(item);
    if (isViewLoaded()) showTop(animated ? 1 : 0);
}

Ref<ViewController> NavigationController::popViewController(bool animated) {
    if (_stack.size() < 2) return nullptr;
    Ref<ViewController> top = _stack.back();
    top->setParentViewController(nullptr);
    _stack.pop_back();
    _items.pop_back();
    if (isViewLoaded()) showTop(animated ? -1 : 0);
    return top;
}

NavigationController::~NavigationController() {
    // Controllers held elsewhere can outlive this one, and of() must not follow a parent that is
    // gone.
    for (const auto& controller : _stack) controller->setParentViewController(nullptr);
}

NavigationController* NavigationController::of(const ViewController* controller) {
    return controller ? dynamic_cast<NavigationController*>(controller->parentViewController()) : nullptr;
}

// The pointer leads into _items, so it holds only until the next push or pop.
const NavigationItem* NavigationController::navigationItemOf(const ViewController* controller) const {
    for (std::size_t i = 0; i < _stack.size(); ++i)
        if (_stack[i].get() == controller) return &_items[i];
    return nullptr;
}

void NavigationController::setNavigationItemOf(const ViewController* controller, const NavigationItem& item) {
    for (std::size_t i = 0; i < _stack.size(); ++i) {
        if (_stack[i].get() != controller) continue;
        _items[i] = item;
        if (i + 1 == _stack.size() && _bar) _bar->setItem(item);
        return;
    }
}

ViewController* NavigationController::topViewController() const {
    return _stack.empty() ? nullptr : _stack.back().get();
}

void NavigationController::showTop(int direction) {
    Ref<View> next = topViewController() ? topViewController()->view() : nullptr;
    if (_shown != next) {
        Ref<View> old = _shown;
        // Set before finishAll below, so that if an earlier slide's completion runs there, it
        // finds this view on top again and leaves it in place.
        _shown = next;
        const bool slide = direction != 0 && old && next;
        if (old && !slide) old->removeFromSuperview();
        if (next) {
            if (next->superview() == view()) ViewAnimation::finishAll(next.get());  // caught in a slide out
            view()->insertSubview(next, 0);
        }
        if (slide) {
            const Rect content = contentFrame();
            // For a width of 320, a push starts the new view at x 320 and sends the old one to
            // -320; a pop mirrors this.
            const double shift = content.width() * direction;
            next->setFrame(content.offsetBy(shift, 0));
            // Counted before the layoutIfNeeded at the end, which would otherwise move the new
            // view straight to its final frame.
            ++_slides;
            // The completion uses this controller, so it must live until the slide ends.
            Ref<NavigationController> keep(this);
            // A popped controller stays until its view has left.
            Ref<ViewController> leaving(old->viewController());
            ViewAnimation::animate(
                {.duration = kTransitionDuration, .curve = AnimationCurve::EaseInOut},
                [&] {
                    next->setFrame(content);
                    old->setFrame(content.offsetBy(-shift, 0));
                },
                [this, keep, leaving, old](bool) {
                    (void)leaving;
                    --_slides;
                    // Unless it came back on top meanwhile.
                    if (old != _shown && isViewLoaded() && old->superview() == view()) old->removeFromSuperview();
                    // Layout passed over the content during the slide, so a change of size
                    // meanwhile is applied now.
                    if (isViewLoaded()) view()->setNeedsLayout();
                });
        }
    }
    // Done even when the view is unchanged.
    if (_bar) _bar->setItem(_items.empty() ? NavigationItem{} : _items.back());
    view()->setNeedsLayout();
    view()->layoutIfNeeded();
}

unsigned long NavigationController::supportedInterfaceOrientations() {
    // The top controller decides.
    if (ViewController* top = topViewController()) return top->supportedInterfaceOrientations();
    return ViewController::supportedInterfaceOrientations();
}

}  // namespace platform
