/*
 * Turns bar items into buttons on either side of a centred title. setItem discards the old
 * buttons, keeps a copy of the item, makes new buttons through makeBarButton and asks for layout,
 * and layoutSubviews then sizes them from their titles. A button takes its title, style and
 * enabled look when it is made, so a later change to those shows only after another setItem.
 */
#include "platform/widgets/NavigationBar.h"

#include <algorithm>

namespace platform {

BarButtonItem* BarButtonItem::item(const std::string& title, Style style, Action action) {
    return makeAutoreleased<BarButtonItem>(
        [&](BarButtonItem& b) { return b.initWithTitle(title, style, std::move(action)); });
}

BarButtonItem* BarButtonItem::systemItem(SystemItem item, Action action) {
    switch (item) {
        case SystemItem::Done: return BarButtonItem::item("Done", Style::Done, std::move(action));
        // Cancel leaves the switch for the return at the end, which also answers a value outside
        // the enum.
        case SystemItem::Cancel: break;
        case SystemItem::FlexibleSpace: {
            BarButtonItem* space = BarButtonItem::item("", Style::Plain, nullptr);
            space->_flexible = true;
            return space;
        }
    }
    return BarButtonItem::item("Cancel", Style::Plain, std::move(action));
}

BarButtonItem* BarButtonItem::itemWithCustomView(View* view) {
    BarButtonItem* item = BarButtonItem::item("", Style::Plain, nullptr);
    item->_customView = view;
    return item;
}

bool BarButtonItem::initWithTitle(const std::string& title, Style style, Action action) {
    _title = title;
    _style = style;
    _action = std::move(action);
    return true;
}

bool NavigationBar::initWithFrame(const Rect& frame) {
    if (!DrawnView::initWithFrame(frame)) return false;
    _title = make<Label>([](Label& l) { return l.initWithFrame({}); });
    if (!_title) return false;
    _title->setFont(Font::fontWithName("DejaVu Sans Bold", 17));
    _title->setTextAlignment(TextAlignment::Center);
    _title->setUserInteractionEnabled(false);
    addSubview(_title);
    return true;
}

Ref<Button> makeBarButton(View* bar, BarButtonItem* item, const Color& tint) {
    Ref<Button> b(Button::buttonWithType(Button::Type::Custom));
    b->setTitle(item->title(), ControlState::Normal);
    b->setTitleColor(tint, ControlState::Normal);
    // The tint's own alpha is replaced by 0.4 here, not scaled by it.
    b->setTitleColor({tint.red, tint.green, tint.blue, 0.4}, ControlState::Highlighted);
    b->setTitleFont(item->style() == BarButtonItem::Style::Done ? Font::fontWithName("DejaVu Sans Bold", 17)
                                                                : Font::systemFontOfSize(17));
    b->setEnabled(item->isEnabled());
    // The closure holds the item for as long as the button keeps the action. Going through trigger
    // at each tap, rather than copying the action, lets setAction and setEnabled affect what an
    // existing button does.
    Ref<BarButtonItem> keep(item);
    b->addAction(ControlEvent::TouchUpInside, [keep](Control*) { keep->trigger(); });
    bar->addSubview(b);
    return b;
}

Ref<Button> NavigationBar::buttonFor(BarButtonItem* item) {
    if (!item) return nullptr;
    return makeBarButton(this, item, _tint);
}

void NavigationBar::setItem(const NavigationItem& item) {
    // The bar holds its subviews too, so replacing _left and _right alone would leave the old
    // buttons on screen.
    if (_left) _left->removeFromSuperview();
    if (_right) _right->removeFromSuperview();
    _item = item;
    _title->setText(item.title);
    _left = buttonFor(item.leftItem.get());
    _right = buttonFor(item.rightItem.get());
    setNeedsLayout();
}

void NavigationBar::setTintColor(const Color& color) {
    _tint = color;
    // The tint is fixed into a button when it is made, so the buttons are made again.
    setItem(_item);
}

void NavigationBar::layoutSubviews() {
    const Rect b = bounds();
    // The title's width on one unbounded line plus 20 points of padding, or 0 without a button or
    // font.
    auto width = [](Button* button) {
        if (!button || !button->titleFont()) return 0.0;
        return sizeWithFont(button->title(ControlState::Normal), button->titleFont(), {1e9, 1e9}, LineBreakMode::Clip)
                   .width +
               20;
    };
    const double lw = width(_left.get()), rw = width(_right.get());
    if (_left) _left->setFrame({{b.minX() + 5, b.minY()}, {lw, b.height()}});
    if (_right) _right->setFrame({{b.maxX() - 5 - rw, b.minY()}, {rw, b.height()}});
    // The title keeps to the middle, clear of both buttons.
    const double side = std::max(lw, rw) + 10;
    // With a bar 320 wide and buttons of 60 and 44, side is 70: the title runs from 70 to 250,
    // centred on 160, and the left button ends at 65.
    _title->setFrame({{b.minX() + side, b.minY()}, {std::max(0.0, b.width() - 2 * side), b.height()}});
}

void NavigationBar::draw(Canvas& canvas, const Rect& bounds) {
    canvas.fillRect(bounds, {0.97, 0.97, 0.98, 1});
    canvas.fillRect({{bounds.minX(), bounds.maxY() - 0.5}, {bounds.width(), 0.5}}, {0.7, 0.7, 0.72, 1});
}

}  // namespace platform
