/*
 * Builds a dimming view with a box of labels, buttons and an optional text field, and reports the
 * chosen button to a delegate. The subviews are made once at init with empty frames;
 * `layoutSubviews` measures the texts and stacks everything from the top down, which also gives
 * the box its height. A tap runs through `clicked` to `dismissWithClickedButtonIndex`, so both
 * ways of closing end in the same code. Button indices follow the order of `_buttons`, not the
 * order on screen.
 */
#include "platform/widgets/AlertView.h"

#include <algorithm>

#include "platform/ui/Keyboard.h"

namespace platform {

namespace {
constexpr double kPadding = 16;
constexpr double kAlertButtonHeight = 44;
constexpr double kFieldHeight = 28;
}  // namespace

AlertView* AlertView::alert(const std::string& title, const std::string& message, const std::string& cancelTitle,
                            const std::vector<std::string>& otherTitles) {
    return makeAutoreleased<AlertView>(
        [&](AlertView& a) { return a.initWithTitle(title, message, cancelTitle, otherTitles); });
}

bool AlertView::initWithTitle(const std::string& title, const std::string& message, const std::string& cancelTitle,
                              const std::vector<std::string>& otherTitles) {
    // The frame stays empty until `show` takes the size of the window.
    if (!initWithFrame({})) return false;
    _title = title;
    _message = message;
    setBackgroundColor(Color{0, 0, 0, 0.4});
    _box = make<DrawnView>([](DrawnView& v) { return v.initWithFrame({}); });
    _titleLabel = make<Label>([](Label& l) { return l.initWithFrame({}); });
    _messageLabel = make<Label>([](Label& l) { return l.initWithFrame({}); });
    _field = make<TextField>([](TextField& f) { return f.initWithFrame({}); });
    if (!_box || !_titleLabel || !_messageLabel || !_field) return false;
    _box->setStyle(
        {.fill = Color{0.97, 0.97, 0.97, 1}, .cornerRadius = 12, .shadow = Shadow{{0, 4}, 8, {0, 0, 0, 0.35}}});
    addSubview(_box);
    _titleLabel->setText(title);
    _titleLabel->setFont(Font::fontWithName("DejaVu Sans Bold", 17));
    _titleLabel->setTextAlignment(TextAlignment::Center);
    _titleLabel->setNumberOfLines(0);
    _titleLabel->setLineBreakMode(LineBreakMode::WordWrap);
    _messageLabel->setText(message);
    _messageLabel->setFont(Font::systemFontOfSize(14));
    _messageLabel->setTextAlignment(TextAlignment::Center);
    _messageLabel->setNumberOfLines(0);
    _messageLabel->setLineBreakMode(LineBreakMode::WordWrap);
    _box->addSubview(_titleLabel);
    _box->addSubview(_messageLabel);
    _field->setBorderStyle(TextField::BorderStyle::Line);
    _field->setFont(Font::systemFontOfSize(15));

    std::vector<std::string> titles;
    // The cancel title must go in first, because `cancelButtonIndex` and the row order in
    // `layoutSubviews` both take it to be index 0. Without one, the first of the other titles gets
    // index 0.
    _hasCancel = !cancelTitle.empty();
    if (_hasCancel) titles.push_back(cancelTitle);
    titles.insert(titles.end(), otherTitles.begin(), otherTitles.end());
    for (std::size_t i = 0; i < titles.size(); ++i) {
        Ref<Button> b(Button::buttonWithType(Button::Type::Custom));
        b->setTitle(titles[i], ControlState::Normal);
        b->setTitleColor({0.1, 0.4, 0.95, 1}, ControlState::Normal);
        b->setFillColor({0, 0, 0, 0}, ControlState::Normal);
        b->setFillColor({0.85, 0.85, 0.88, 1}, ControlState::Highlighted);
        if (_hasCancel && i == 0) b->setTitleFont(Font::fontWithName("DejaVu Sans Bold", 17));
        const int index = static_cast<int>(i);
        // The action captures a plain `this`: the alert owns its buttons, so a counted reference
        // here would form a cycle and keep the alert alive for good.
        b->addAction(ControlEvent::TouchUpInside, [this, index](Control*) { clicked(index); });
        _box->addSubview(b);
        _buttons.push_back(b);
    }
    return true;
}

void AlertView::setStyle(Style style) {
    // The field exists in every style but is in the box only for the text input styles. The
    // superview check below keeps a change between those two from adding it again.
    _style = style;
    _field->setSecureTextEntry(style == Style::SecureTextInput);
    if (style == Style::Default)
        _field->removeFromSuperview();
    else if (_field->superview() != _box.get())
        _box->addSubview(_field);
    setNeedsLayout();
}

std::string AlertView::buttonTitleAtIndex(int index) const {
    Button* b = buttonAtIndex(index);
    return b ? b->title(ControlState::Normal) : std::string();
}

Button* AlertView::buttonAtIndex(int index) const {
    // An index of -1, as `cancelButtonIndex` gives without a cancel button, ends here as null, and
    // `buttonTitleAtIndex` turns that into an empty string.
    if (index < 0 || index >= numberOfButtons()) return nullptr;
    return _buttons[static_cast<std::size_t>(index)].get();
}

void AlertView::show(View* window) {
    if (!window) return;
    setFrame(window->bounds());
    window->addSubview(this);
    // Laid out first so that the field has its frame before it takes the focus. The alert stays up
    // even if the field refuses it, hence the ignored result.
    layoutIfNeeded();
    if (_style != Style::Default) (void)_field->becomeFirstResponder();
}

void AlertView::layoutSubviews() {
    // The alert covers the view it was shown in, which may still change
    // size after the show (a screen shown before it has its final size) or
    // turn: every layout pass follows it, so the alert stays marked.
    if (View* over = superview()) {
        const Rect cover = over->bounds();
        if (frame() != cover) setFrame(cover);
        setNeedsLayout();
    }
    // Read after the frame has been matched to the superview, so the box is centred in the current
    // size.
    const Rect b = bounds();
    const double inner = kWidth - 2 * kPadding;
    double y = kPadding + 4;
    // An empty title takes neither height nor the gap of 6 below it. With a title 20 high and a
    // message 17 high, the title sits at 20, the message at 46 and the buttons at 79, for a box
    // 123 high with one row.
    const double titleHeight = _title.empty() ? 0 : _titleLabel->textSize(inner).height;
    _titleLabel->setFrame({{kPadding, y}, {inner, titleHeight}});
    y += titleHeight + (_title.empty() ? 0 : 6);
    const double messageHeight = _message.empty() ? 0 : _messageLabel->textSize(inner).height;
    _messageLabel->setFrame({{kPadding, y}, {inner, messageHeight}});
    y += messageHeight + kPadding;
    if (_style != Style::Default) {
        // The field moves up 4 into the padding under the message, and `y` gives the same 4 back,
        // so 16 points remain between the field and the buttons.
        _field->setFrame({{kPadding, y - 4}, {inner, kFieldHeight}});
        y += kFieldHeight + kPadding - 4;
    }
    // Two buttons share a row; any other count stacks them, cancel last.
    const std::size_t n = _buttons.size();
    if (n == 2) {
        for (std::size_t i = 0; i < 2; ++i)
            _buttons[i]->setFrame({{kWidth / 2 * static_cast<double>(i), y}, {kWidth / 2, kAlertButtonHeight}});
        y += kAlertButtonHeight;
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            // With cancel and two others, button 0 goes to row 2 and buttons 1 and 2 to rows 0 and
            // 1.
            const std::size_t row = _hasCancel ? (i == 0 ? n - 1 : i - 1) : i;
            _buttons[i]->setFrame(
                {{0, y + static_cast<double>(row) * kAlertButtonHeight}, {kWidth, kAlertButtonHeight}});
        }
        y += static_cast<double>(n) * kAlertButtonHeight;
    }
    // In the middle of what the keyboard leaves free.
    double bottom = b.maxY();
    if (_style != Style::Default) bottom -= Keyboard::shownFrame().height();
    // In a height of 480 with a keyboard of 216, a box 163 high starts at 50.5. A box too tall for
    // the free space starts at 10 and runs on downwards.
    const double top = std::max(b.minY() + 10, b.minY() + (bottom - b.minY() - y) / 2);
    _box->setFrame({{b.midX() - kWidth / 2, top}, {kWidth, y}});
}

void AlertView::clicked(int index) {
    // The delegate may drop its reference to the alert inside the callback, and the alert is still
    // needed for the dismissal.
    Ref<AlertView> keep(this);
    if (_delegate) _delegate->alertViewClickedButtonAtIndex(this, index);
    dismissWithClickedButtonIndex(index);
}

void AlertView::dismissWithClickedButtonIndex(int index) {
    Ref<AlertView> keep(this);
    // If the delegate already dismissed the alert from its clicked callback, the second call stops
    // here and the dismissal is reported once.
    if (!isVisible()) return;
    _field->resignFirstResponder();
    // Leaving the superview may release the last outside reference; `keep` holds the alert until
    // the delegate has been told.
    removeFromSuperview();
    if (_delegate) _delegate->alertViewDidDismissWithButtonIndex(this, index);
}

}  // namespace platform
