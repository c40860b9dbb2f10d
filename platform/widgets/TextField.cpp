/*
 * Edits one line of UTF-8 text at its end, with the shared keyboard as the source of input.
 * becomeFirstResponder starts editing and takes the keyboard's focus; giving up the focus leads to
 * keyboardFocusLost, where editing ends. Typed and deleted text both pass through replace, which
 * asks the delegate before it changes _text and tells observers afterwards. _editing guards these
 * paths, so input outside an editing session has no effect.
 */
#include "platform/widgets/TextField.h"

#include <algorithm>
#include <cmath>

#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/Window.h"

namespace platform {

namespace {

// The byte where the last UTF-8 character of `s` starts.
std::size_t lastCharacterStart(const std::string& s) {
    // Steps back over continuation bytes, which have the form 10xxxxxx. For the two bytes C3 A9 it
    // passes A9 and stops at C3, giving 0; an empty string gives 0 too.
    std::size_t i = s.size();
    while (i > 0) {
        --i;
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) break;
    }
    return i;
}

// Counts the bytes that begin a character, so 61 C3 A9 counts as 2.
std::size_t characterCount(const std::string& s) {
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

bool TextField::initWithFrame(const Rect& frame) {
    if (!Control::initWithFrame(frame)) return false;
    _font = Font::systemFontOfSize(17);
    return true;
}

TextField::~TextField() {
    // The blink callback holds a bare pointer to the field, so the link must end before the field
    // does.
    stopCaret();
    showAccessory(false);
    if (Keyboard::shared().client() == this) {
        // With this cleared, keyboardFocusLost returns before it reaches the delegate or the
        // observers.
        _editing = false;  // no callbacks from a field going away
        Keyboard::shared().unfocus(this);
    }
}

// Sets the text directly: unlike replace, it neither asks the delegate nor posts a change.
void TextField::setText(const std::string& text) {
    _text = text;
    setNeedsDisplay();
}

void TextField::setPlaceholder(const std::string& placeholder) {
    _placeholder = placeholder;
    setNeedsDisplay();
}

void TextField::setFont(Font* font) {
    _font = font;
    setNeedsDisplay();
}

void TextField::setTextColor(const Color& color) {
    _textColor = color;
    setNeedsDisplay();
}

void TextField::setTextAlignment(TextAlignment alignment) {
    _alignment = alignment;
    setNeedsDisplay();
}

void TextField::setBorderStyle(BorderStyle style) {
    _border = style;
    setNeedsDisplay();
}

void TextField::setSecureTextEntry(bool secure) {
    _secure = secure;
    setNeedsDisplay();
}

bool TextField::becomeFirstResponder() {
    if (_editing) return true;
    if (!isEnabled()) return false;
    if (_delegate && !_delegate->textFieldShouldBeginEditing(this)) return false;
    Ref<TextField> keep(this);
    // Editing begins between the end of the previous field's editing and
    // the keyboard's will-show, so that whoever moves views out of the
    // keyboard's way knows the field when the keyboard comes.
    const bool keyboardShown = Keyboard::shared().isVisible();
    // With the keyboard already up, taking the focus now ends the previous field's editing before
    // this one begins. Otherwise the focus waits until the callbacks below have run.
    if (keyboardShown) Keyboard::shared().focus(this, this);
    _editing = true;
    restartCaret();
    NotificationCenter::defaultCenter()->postNotification(kTextFieldTextDidBeginEditingNotification, this);
    if (_delegate) _delegate->textFieldDidBeginEditing(this);
    sendActionsForControlEvents(ControlEvent::EditingDidBegin);
    // The callbacks above may have ended the editing again, so _editing is checked before the
    // keyboard and the accessory are brought up.
    if (!keyboardShown && _editing) Keyboard::shared().focus(this, this);
    if (_editing) showAccessory(true);
    return true;
}

void TextField::setInputAccessoryView(View* view) {
    if (view == _accessory.get()) return;
    // The old view must be taken down while _accessory still points to it.
    showAccessory(false);
    _accessory = view;
    if (_editing) showAccessory(true);
}

void TextField::showAccessory(bool shown) {
    if (!_accessory) return;
    // A field outside a window has nowhere to put the accessory, so showing it then acts like
    // hiding it.
    Window* w = shown ? window() : nullptr;
    if (!w) {
        if (_accessory->superview()) _accessory->removeFromSuperview();
        return;
    }
    // The window's bottom edge is the keyboard's: the accessory sits on its
    // top, across the window.
    const Rect b = w->bounds();
    const double height = _accessory->frame().height();
    // The view keeps its own height and takes the window's width. In a window 480 high with a
    // keyboard of 216, an accessory of 44 starts at 220.
    _accessory->setFrame({{b.minX(), b.maxY() - Keyboard::shownFrame().height() - height}, {b.width(), height}});
    w->addSubview(_accessory.get());
}

void TextField::resignFirstResponder() { Keyboard::shared().unfocus(this); }

// Ends the editing after the focus has gone; a second call finds _editing false and does nothing.
// The flag is cleared before the callbacks, so they see a field that is no longer editing.
void TextField::keyboardFocusLost() {
    if (!_editing) return;
    Ref<TextField> keep(this);
    _editing = false;
    stopCaret();
    showAccessory(false);
    NotificationCenter::defaultCenter()->postNotification(kTextFieldTextDidEndEditingNotification, this);
    if (_delegate) _delegate->textFieldDidEndEditing(this);
    sendActionsForControlEvents(ControlEvent::EditingDidEnd);
}

// location and length are in bytes, not characters. The delegate can refuse the change, and then
// nothing is altered or announced.
void TextField::replace(std::size_t location, std::size_t length, const std::string& text) {
    if (_delegate && !_delegate->shouldChangeCharacters(this, location, length, text)) return;
    _text.replace(location, length, text);
    restartCaret();
    NotificationCenter::defaultCenter()->postNotification(kTextFieldTextDidChangeNotification, this);
    sendActionsForControlEvents(ControlEvent::EditingChanged);
}

// Shows the caret at once and restarts its phase, so it stays lit while typing goes on. A link
// that already runs is kept.
void TextField::restartCaret() {
    _caretShown = true;
    _caretSince = Display::main().now();
    setNeedsDisplay();
    if (_blink) return;
    // The link holds the field weakly: the field ends it when it goes.
    _blink = Ref<DisplayLink>(DisplayLink::displayLinkWithCallback([this](DisplayLink* link) {
        // The caret is lit in the first half of each cycle: 2.5 intervals after the start the
        // phase is 0.5, so it shows; after 1.5 it does not. The tiny addition carries a tick that
        // rounding left just short of a boundary over it.
        const double phase = std::fmod(link->timestamp() - _caretSince + 1e-9, 2 * kCaretBlinkInterval);
        const bool shown = phase < kCaretBlinkInterval;
        if (shown == _caretShown) return;
        _caretShown = shown;
        setNeedsDisplay();
    }));
    _blink->addToRunLoop();
}

void TextField::stopCaret() {
    _caretShown = false;
    setNeedsDisplay();
    if (!_blink) return;
    // Invalidated before the reference goes, since dropping the reference alone need not stop a
    // link that was added to the run loop.
    _blink->invalidate();
    _blink = nullptr;
}

void TextField::insertText(const std::string& utf8) {
    if (!_editing) return;
    std::string text = utf8;
    // The number pad's filter works on pasted or longer input as well: "1a2" becomes "12".
    if (_keyboardType == KeyboardType::NumberPad)
        text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c < '0' || c > '9'; }), text.end());
    // One line: line breaks do not go in.
    text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }), text.end());
    // Input that was filtered away entirely does not reach the delegate.
    if (text.empty()) return;
    replace(_text.size(), 0, text);
}

void TextField::deleteBackward() {
    if (!_editing || _text.empty()) return;
    // Removes a whole character, not a byte: from 61 C3 A9 the start is 1 and two bytes go.
    const std::size_t start = lastCharacterStart(_text);
    replace(start, _text.size() - start, "");
}

// Does not end the editing itself; the field keeps the focus unless the delegate or a receiver of
// the event gives it up.
void TextField::returnKeyPressed() {
    if (!_editing) return;
    Ref<TextField> keep(this);
    if (_delegate && !_delegate->textFieldShouldReturn(this)) return;
    sendActionsForControlEvents(ControlEvent::EditingDidEndOnExit);
}

void TextField::willMoveToWindow(Window* newWindow) {
    Control::willMoveToWindow(newWindow);
    // Leaving the window gives up the focus, so the keyboard does not go on typing into a field
    // that is off screen.
    if (!newWindow) resignFirstResponder();
}

void TextField::endTracking(const Point&, bool inside) {
    if (inside) becomeFirstResponder();
}

void TextField::draw(Canvas& canvas, const Rect& bounds) {
    switch (_border) {
        case BorderStyle::None: break;
        case BorderStyle::Line: canvas.strokeRoundedRect(bounds, 0, 1, {0.2, 0.2, 0.2, 1}); break;
        case BorderStyle::RoundedRect:
            canvas.fillRoundedRect(bounds, 6, {1, 1, 1, 1});
            canvas.strokeRoundedRect(bounds, 6, 1, {0.75, 0.75, 0.78, 1});
            break;
    }
    Font* font = _font.get();
    if (!font) return;
    const Rect box = bounds.insetBy(7, 0);
    std::string shown = _text;
    if (_secure) {
        shown.clear();
        // One bullet per character, so a character of several bytes still shows as one.
        for (std::size_t i = 0, n = characterCount(_text); i < n; ++i) shown += "\u2022";
    }
    const double line = font->lineHeight();
    const Rect textBox{{box.minX(), bounds.midY() - line / 2}, {box.width(), line + 0.5}};
    // The placeholder is cut at its tail, but typed text at its head, so the end where the caret
    // stands stays in view.
    if (shown.empty() && !_placeholder.empty())
        canvas.drawText(_placeholder, textBox, font, _alignment, {0.7, 0.7, 0.72, 1}, LineBreakMode::TruncateTail);
    else
        canvas.drawText(shown, textBox, font, _alignment, _textColor, LineBreakMode::TruncateHead);
    if (isCaretVisible()) {
        // The caret after the last character.
        const double width =
            shown.empty() ? 0 : std::min(box.width(), sizeWithFont(shown, font, {1e9, 1e9}, LineBreakMode::Clip).width);
        // The width is capped at the box, which holds the caret at the right edge for long text.
        // With a box from 7 to 107 and text 40 wide, x is 47 when left aligned, 77 when centred
        // and 107 when right aligned.
        double x = box.minX() + width;
        if (_alignment == TextAlignment::Center) x = box.midX() + width / 2;
        if (_alignment == TextAlignment::Right) x = box.maxX();
        canvas.fillRect({{x + 1, textBox.minY() + 2}, {2, line - 4}}, {0.25, 0.45, 0.95, 1});
    }
}

}  // namespace platform
