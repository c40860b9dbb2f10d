/*
 * Keeps a row of bar items and a parallel list of their views, then places and paints them.
 * Setting items rebuilds the views and asks for layout, which later reads both lists by the same
 * index. A null entry in the view list is what marks a flexible space.
 */
#include "platform/widgets/Toolbar.h"

#include <algorithm>

#include "platform/ui/Screen.h"

namespace platform {

void Toolbar::setBarStyle(BarStyle style) {
    _style = style;
    // The style has to be stored first, since tint() reads it while the buttons are rebuilt.
    setItems(std::vector<Ref<BarButtonItem>>(_items));  // buttons in the style's colours
    setNeedsDisplay();
}

Color Toolbar::tint() const { return _style == BarStyle::Default ? Color{0.1, 0.4, 0.95, 1} : Color{1, 1, 1, 1}; }

void Toolbar::setItems(const std::vector<Ref<BarButtonItem>>& items) {
    for (const Ref<View>& v : _views)
        if (v) v->removeFromSuperview();
    _views.clear();
    _items = items;
    for (const Ref<BarButtonItem>& item : _items) {
        Ref<View> view;
        if (item->customView()) {
            view = item->customView();
            addSubview(view.get());
        } else if (!item->isFlexibleSpace()) {
            view = Ref<View>(makeBarButton(this, item.get(), tint()).get());
        }
        // Pushed even when null, so that both lists stay the same length.
        _views.push_back(view);
    }
    setNeedsLayout();
}

View* Toolbar::viewForItem(std::size_t index) const { return index < _views.size() ? _views[index].get() : nullptr; }

void Toolbar::sizeToFit() {
    Rect f = frame();
    if (f.width() <= 0) f.size.width = Screen::mainScreen()->bounds().width();
    f.size.height = kHeight;
    setFrame(f);
}

// Measures first, then places. With a 320-point bar holding a space and a 52-point button, used is
// 52 + 10 = 62, the space gets 320 - 12 - 62 = 246, and the button runs from 262 to 314.
void Toolbar::layoutSubviews() {
    const Rect b = bounds();
    std::vector<double> widths(_items.size(), 0);
    double used = 0;
    int spaces = 0;
    for (std::size_t i = 0; i < _items.size(); ++i) {
        View* view = _views[i].get();
        if (!view) {
            ++spaces;
        } else if (_items[i]->customView()) {
            widths[i] = view->frame().width();
        } else {
            auto* button = static_cast<Button*>(view);
            // The huge box leaves the title unconstrained; a button without a font gets no width.
            widths[i] = button->titleFont() ? sizeWithFont(button->title(ControlState::Normal), button->titleFont(),
                                                           {1e9, 1e9}, LineBreakMode::Clip)
                                                      .width +
                                                  12
                                            : 0;
        }
        used += widths[i];
    }
    if (!_items.empty()) used += kItemSpacing * static_cast<double>(_items.size() - 1);
    // Clamped at zero: items too wide for the bar run past its right edge rather than overlap.
    const double space = spaces > 0 ? std::max(0.0, b.width() - 2 * kEdgeMargin - used) / spaces : 0;
    double x = b.minX() + kEdgeMargin;
    for (std::size_t i = 0; i < _items.size(); ++i) {
        View* view = _views[i].get();
        if (!view) {
            x += space + kItemSpacing;
            continue;
        }
        // Custom views keep their own height and are centred; buttons fill the bar's height.
        const double height = _items[i]->customView() ? view->frame().height() : b.height();
        view->setFrame({{x, b.midY() - height / 2}, {widths[i], height}});
        x += widths[i] + kItemSpacing;
    }
}

void Toolbar::draw(Canvas& canvas, const Rect& bounds) {
    switch (_style) {
        case BarStyle::Default: canvas.fillRect(bounds, {0.97, 0.97, 0.98, 1}); break;
        case BarStyle::Black: canvas.fillRect(bounds, {0.05, 0.05, 0.06, 1}); break;
        case BarStyle::BlackTranslucent: canvas.fillRect(bounds, {0, 0, 0, 0.7}); break;
    }
    // Drawn after the fill, along the top edge.
    const Color line = _style == BarStyle::Default ? Color{0.7, 0.7, 0.72, 1} : Color{0.3, 0.3, 0.32, 1};
    canvas.fillRect({{bounds.minX(), bounds.minY()}, {bounds.width(), 0.5}}, line);
}

}  // namespace platform
