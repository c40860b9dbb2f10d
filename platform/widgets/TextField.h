// A one-line field of editable text. A tap on it (or becomeFirstResponder)
// gives it the window's keyboard; typed text goes in at the end, the delete
// key takes the last character away, and the return key asks the delegate
// whether to end editing. Begin and end of editing are posted as
// notifications (the field as object) and sent as control events.
//
//   auto pin = platform::make<platform::TextField>([](platform::TextField& f) { return f.initWithFrame({{20, 80}, {240,
//   31}}); }); pin->setKeyboardType(platform::TextField::KeyboardType::NumberPad);   // digits only
//   pin->setSecureTextEntry(true);
//   pin->setPlaceholder("Year of birth");
//   pin->becomeFirstResponder();                                           // the keyboard shows
//
// A number pad takes digits alone: other typed characters are dropped.
// While editing, a caret after the text blinks on the display clock: shown
// for kCaretBlinkInterval, hidden as long, and shown again at once by every
// edit.
// An input accessory view (a toolbar, say) shows across the window just
// above the keyboard while the field is editing, and goes with it.
#pragma once

#include <cstddef>
#include <string>

#include "platform/ui/DisplayLink.h"
#include "platform/ui/Keyboard.h"
#include "platform/widgets/Control.h"

namespace platform {

inline constexpr const char* kTextFieldTextDidBeginEditingNotification = "UITextFieldTextDidBeginEditingNotification";
inline constexpr const char* kTextFieldTextDidChangeNotification = "UITextFieldTextDidChangeNotification";
inline constexpr const char* kTextFieldTextDidEndEditingNotification = "UITextFieldTextDidEndEditingNotification";

class TextField;

class TextFieldDelegate {
public:
    virtual bool textFieldShouldBeginEditing(TextField* field) {
        (void)field;
        return true;
    }
    virtual void textFieldDidBeginEditing(TextField* field) { (void)field; }
    // `location` and `length` count bytes of the UTF-8 text; `replacement`
    // is empty for a deletion.
    virtual bool shouldChangeCharacters(TextField* field, std::size_t location, std::size_t length,
                                        const std::string& replacement) {
        (void)field, (void)location, (void)length, (void)replacement;
        return true;
    }
    virtual bool textFieldShouldReturn(TextField* field) {
        (void)field;
        return true;
    }
    virtual void textFieldDidEndEditing(TextField* field) { (void)field; }

protected:
    ~TextFieldDelegate() = default;
};

class TextField : public Control, public TextInputClient {
public:
    enum class BorderStyle { None, Line, RoundedRect };
    enum class KeyboardType { Default, NumberPad, EmailAddress };

    bool initWithFrame(const Rect& frame) override;

    const std::string& text() const { return _text; }
    void setText(const std::string& text);
    const std::string& placeholder() const { return _placeholder; }
    void setPlaceholder(const std::string& placeholder);
    Font* font() const { return _font.get(); }
    void setFont(Font* font);
    void setTextColor(const Color& color);
    void setTextAlignment(TextAlignment alignment);
    BorderStyle borderStyle() const { return _border; }
    void setBorderStyle(BorderStyle style);
    KeyboardType keyboardType() const { return _keyboardType; }
    void setKeyboardType(KeyboardType type) { _keyboardType = type; }
    bool isSecureTextEntry() const { return _secure; }
    void setSecureTextEntry(bool secure);
    // Not retained.
    void setDelegate(TextFieldDelegate* delegate) { _delegate = delegate; }

    View* inputAccessoryView() const { return _accessory.get(); }
    // Takes effect from the next editing (at once while editing).
    void setInputAccessoryView(View* view);

    bool isEditing() const { return _editing; }
    // Whether the caret is drawn now (never when not editing).
    bool isCaretVisible() const { return _editing && _caretShown; }
    static constexpr double kCaretBlinkInterval = 0.5;
    // False when the delegate refuses or the field is disabled.
    bool becomeFirstResponder();
    void resignFirstResponder();

    // TextInputClient
    void insertText(const std::string& utf8) override;
    void deleteBackward() override;
    void returnKeyPressed() override;
    void keyboardFocusLost() override;
    double inputAccessoryHeight() const override { return _accessory ? _accessory->frame().height() : 0; }

    void willMoveToWindow(Window* newWindow) override;

protected:
    ~TextField() override;
    void draw(Canvas& canvas, const Rect& bounds) override;
    void endTracking(const Point& point, bool inside) override;
    void stateDidChange() override {}

private:
    void replace(std::size_t location, std::size_t length, const std::string& text);
    // Shows the caret and starts (or restarts) its blinking; stop ends it.
    void restartCaret();
    void stopCaret();
    // Puts the accessory view above the keyboard in the window, or takes it
    // away.
    void showAccessory(bool shown);

    std::string _text;
    std::string _placeholder;
    Ref<Font> _font;
    Color _textColor{0, 0, 0, 1};
    TextAlignment _alignment = TextAlignment::Left;
    BorderStyle _border = BorderStyle::None;
    KeyboardType _keyboardType = KeyboardType::Default;
    bool _secure = false;
    bool _editing = false;
    bool _caretShown = false;
    double _caretSince = 0;   // display time the caret was last shown anew
    Ref<DisplayLink> _blink;  // while editing
    Ref<View> _accessory;
    TextFieldDelegate* _delegate = nullptr;
};

}  // namespace platform
