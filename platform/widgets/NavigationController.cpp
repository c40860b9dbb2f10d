#include "platform/widgets/NavigationController.h"

#include "platform/ui/View.h"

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
        if (owner->_shown)
            owner->_shown->setFrame(
                {{b.minX(), b.minY() + NavigationBar::kHeight}, {b.width(), b.height() - NavigationBar::kHeight}});
    }

protected:
    ~Container() override = default;
};

void NavigationController::loadView() {
    auto container = make<Container>([](Container& c) { return c.initWithFrame({{0, 0}, {320, 480}}); });
    container->owner = this;
    container->setBackgroundColor(Color{1, 1, 1, 1});
    setView(container);
    navigationBar();
    showTop();
}

NavigationBar* NavigationController::navigationBar() {
    if (!_bar) {
        _bar = make<NavigationBar>([](NavigationBar& b) { return b.initWithFrame({}); });
        if (!_items.empty()) _bar->setItem(_items.back());
    }
    if (isViewLoaded() && _bar->superview() != view()) view()->addSubview(_bar);
    return _bar.get();
}

void NavigationController::pushViewController(ViewController* controller, const NavigationItem& item) {
    if (!controller) return;
    _stack.emplace_back(controller);
    _items.push_back(item);
    if (isViewLoaded()) showTop();
}

Ref<ViewController> NavigationController::popViewController() {
    if (_stack.size() < 2) return nullptr;
    Ref<ViewController> top = _stack.back();
    _stack.pop_back();
    _items.pop_back();
    if (isViewLoaded()) showTop();
    return top;
}

ViewController* NavigationController::topViewController() const {
    return _stack.empty() ? nullptr : _stack.back().get();
}

void NavigationController::showTop() {
    View* next = topViewController() ? topViewController()->view() : nullptr;
    if (_shown.get() != next) {
        if (_shown) _shown->removeFromSuperview();
        _shown = next;
        if (next) view()->insertSubview(next, 0);
    }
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
