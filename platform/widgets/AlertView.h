// A modal message box over the whole window: a title, a message, an
// optional text field and a row (two buttons) or a column (one, or three
// and more) of buttons. The screen behind is dimmed and takes no touches. A
// tap on a button dismisses the alert and tells the delegate which.
//
//   auto alert = platform::AlertView::alert("Parents only", "Enter the year you were born",
//                                           "Cancel", {"OK"});     // cancel is index 0, "OK" index 1
//   alert->setStyle(platform::AlertView::Style::PlainTextInput);
//   alert->textField()->setKeyboardType(platform::TextField::KeyboardType::NumberPad);
//   alert->setTag(7);
//   alert->setDelegate(this);
//   alert->show(window);
#pragma once

#include <string>
#include <vector>

#include "platform/widgets/Button.h"
#include "platform/widgets/Label.h"
#include "platform/widgets/TextField.h"

namespace platform {

class AlertView;

class AlertViewDelegate {
public:
    virtual void alertViewClickedButtonAtIndex(AlertView* alert, int index) { (void)alert, (void)index; }
    // After the alert left the window.
    virtual void alertViewDidDismissWithButtonIndex(AlertView* alert, int index) { (void)alert, (void)index; }

protected:
    ~AlertViewDelegate() = default;
};

class AlertView : public View {
public:
    enum class Style { Default, PlainTextInput, SecureTextInput };
    static constexpr double kWidth = 270;

    // Autoreleased. An empty cancel title adds no cancel button.
    static AlertView* alert(const std::string& title, const std::string& message, const std::string& cancelTitle,
                            const std::vector<std::string>& otherTitles);
    bool initWithTitle(const std::string& title, const std::string& message, const std::string& cancelTitle,
                       const std::vector<std::string>& otherTitles);

    const std::string& title() const { return _title; }
    const std::string& message() const { return _message; }
    Style style() const { return _style; }
    void setStyle(Style style);
    // The field of the text input styles, else null.
    TextField* textField() const { return _style == Style::Default ? nullptr : _field.get(); }
    int tag() const { return _tag; }
    void setTag(int tag) { _tag = tag; }
    // Not retained.
    void setDelegate(AlertViewDelegate* delegate) { _delegate = delegate; }

    int numberOfButtons() const { return static_cast<int>(_buttons.size()); }
    // -1 without a cancel button.
    int cancelButtonIndex() const { return _hasCancel ? 0 : -1; }
    std::string buttonTitleAtIndex(int index) const;
    Button* buttonAtIndex(int index) const;

    // Covers `window` and shows the box in its middle (above the keyboard
    // when there is a text field, which then has the keyboard); laid out
    // again at every layout pass while `window` changes size or turns.
    void show(View* window);
    bool isVisible() const { return superview() != nullptr; }
    // As a tap on the button would, without the clicked callback.
    void dismissWithClickedButtonIndex(int index);

    void layoutSubviews() override;

protected:
    ~AlertView() override = default;

private:
    void clicked(int index);

    std::string _title, _message;
    Style _style = Style::Default;
    int _tag = 0;
    AlertViewDelegate* _delegate = nullptr;
    bool _hasCancel = false;
    Ref<DrawnView> _box;
    Ref<Label> _titleLabel, _messageLabel;
    Ref<TextField> _field;
    std::vector<Ref<Button>> _buttons;
};

}  // namespace platform
