/*
 * Builds a sheet of buttons over a dimmed background, places them from the bottom up and reports
 * the chosen one. The titles are gathered into one list whose positions serve as button indexes
 * for the callbacks, the index accessors and the layout alike. A button press and a tap on the
 * dimmed area both end in clicked, which tells the delegate and then takes the sheet out of its
 * parent.
 */
#include "platform/widgets/ActionSheet.h"

#include <algorithm>

namespace platform {

namespace {
constexpr double kButtonHeight = 44;
constexpr double kMargin = 8;
}  // namespace

ActionSheet* ActionSheet::sheet(const std::string& title, const std::string& cancelTitle,
                                const std::string& destructiveTitle, const std::vector<std::string>& otherTitles) {
    return makeAutoreleased<ActionSheet>(
        [&](ActionSheet& s) { return s.initWithTitle(title, cancelTitle, destructiveTitle, otherTitles); });
}

bool ActionSheet::initWithTitle(const std::string& title, const std::string& cancelTitle,
                                const std::string& destructiveTitle, const std::vector<std::string>& otherTitles) {
    if (!initWithFrame({})) return false;
    setBackgroundColor(Color{0, 0, 0, 0.4});
    _panel = make<DrawnView>([](DrawnView& v) { return v.initWithFrame({}); });
    _title = make<Label>([](Label& l) { return l.initWithFrame({}); });
    if (!_panel || !_title) return false;
    _panel->setStyle({.fill = Color{0.96, 0.96, 0.97, 1}, .cornerRadius = 10});
    addSubview(_panel);
    _title->setText(title);
    _title->setFont(Font::systemFontOfSize(13));
    _title->setTextColor({0.45, 0.45, 0.48, 1});
    _title->setTextAlignment(TextAlignment::Center);
    _title->setUserInteractionEnabled(false);
    _panel->addSubview(_title);
    // Both flags must be set before the loop, which asks the index accessors which button is
    // which.
    _hasCancel = !cancelTitle.empty();
    _hasDestructive = !destructiveTitle.empty();
    std::vector<std::string> titles;
    // This order has to match cancelButtonIndex and destructiveButtonIndex. "Cancel", "Delete" and
    // {"Mail"} give 0, 1 and 2; with an empty cancel title "Delete" is 0 and "Mail" is 1.
    if (_hasCancel) titles.push_back(cancelTitle);
    if (_hasDestructive) titles.push_back(destructiveTitle);
    titles.insert(titles.end(), otherTitles.begin(), otherTitles.end());
    for (std::size_t i = 0; i < titles.size(); ++i) {
        Ref<Button> b(Button::buttonWithType(Button::Type::Custom));
        const int index = static_cast<int>(i);
        b->setTitle(titles[i], ControlState::Normal);
        const bool destructive = index == destructiveButtonIndex();
        b->setTitleColor(destructive ? Color{0.9, 0.15, 0.15, 1} : Color{0.1, 0.4, 0.95, 1}, ControlState::Normal);
        b->setStyle({.cornerRadius = 10});
        b->setFillColor({1, 1, 1, 1}, ControlState::Normal);
        b->setFillColor({0.85, 0.85, 0.88, 1}, ControlState::Highlighted);
        if (index == cancelButtonIndex()) b->setTitleFont(Font::fontWithName("DejaVu Sans Bold", 17));
        b->addAction(ControlEvent::TouchUpInside, [this, index](Control*) { clicked(index); });
        // Buttons are children of the sheet, not of the panel, so their frames are in sheet
        // coordinates. Being added after the panel puts them in front of it.
        addSubview(b);
        _buttons.push_back(b);
    }
    return true;
}

Button* ActionSheet::buttonAtIndex(int index) const {
    if (index < 0 || index >= numberOfButtons()) return nullptr;
    return _buttons[static_cast<std::size_t>(index)].get();
}

void ActionSheet::showInView(View* view) {
    if (!view) return;
    setFrame(view->bounds());
    view->addSubview(this);
    layoutIfNeeded();
}

// In bounds of 320 by 480 with a title, a cancel button and two others, the width is 304 and x is
// 8. Cancel sits at y 428, the panel runs from 296 to 420, and the other buttons start at 332 and
// 376. Wide views cap the column at 400 and centre it.
void ActionSheet::layoutSubviews() {
    const Rect b = bounds();
    const double width = std::min(b.width() - 2 * kMargin, 400.0);
    const double x = b.midX() - width / 2;
    double y = b.maxY() - kMargin;
    // Cancel apart at the bottom, the rest in one panel above it.
    if (_hasCancel) {
        y -= kButtonHeight;
        _buttons[0]->setFrame({{x, y}, {width, kButtonHeight}});
        y -= kMargin;
    }
    const std::size_t first = _hasCancel ? 1 : 0;
    // An untitled sheet gives the title no height, so the first button starts at the panel's top.
    const double titleHeight = _title->text().empty() ? 0 : 36;
    const double panelHeight = titleHeight + static_cast<double>(_buttons.size() - first) * kButtonHeight;
    const double top = y - panelHeight;
    _panel->setFrame({{x, top}, {width, panelHeight}});
    _title->setFrame({{0, 0}, {width, titleHeight}});
    // Each button is half a unit shorter than its slot, which lets the panel's grey show as a
    // dividing line.
    for (std::size_t i = first; i < _buttons.size(); ++i)
        _buttons[i]->setFrame(
            {{x, top + titleHeight + static_cast<double>(i - first) * kButtonHeight}, {width, kButtonHeight - 0.5}});
}

void ActionSheet::touchesEnded(const TouchSet& touches, Event*) {
    // A tap on the dimmed area: cancel, when there is a cancel button.
    if (touches.empty() || !_hasCancel) return;
    const Point p = (*touches.begin())->locationInView(this);
    // Index 0 is the cancel button here, since the check above returned when there is none. A
    // touch inside the panel's frame does nothing.
    if (!_panel->frame().contains(p)) clicked(0);
}

void ActionSheet::clicked(int index) {
    // The delegate or the removal may release the last other reference to the sheet.
    Ref<ActionSheet> keep(this);
    // The delegate is called while the sheet is still in its parent, so isVisible is normally true
    // there. The pointer is not retained: a delegate that goes first must be unset.
    if (_delegate) _delegate->actionSheetClickedButtonAtIndex(this, index);
    dismissWithClickedButtonIndex(index);
}

// The index is not used, and a direct call dismisses the sheet without telling the delegate.
void ActionSheet::dismissWithClickedButtonIndex(int) { removeFromSuperview(); }

}  // namespace platform
