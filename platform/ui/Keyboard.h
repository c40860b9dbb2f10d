// The on-screen keyboard of the window. A text field that becomes the first
// responder takes the keyboard (focus); the keyboard then shows, posting the
// will-show and did-show notifications, and what the person types reaches
// the field: the window shell turns the desktop's text input into
// typeText / typeBackspace / typeReturn calls while the keyboard shows.
// Losing the last field hides it again with the will-hide and did-hide
// notifications.
//
//   auto token = center->addObserver(platform::kKeyboardWillShowNotification, nullptr, nullptr,
//       [](platform::Notification* n) {
//           platform::Rect end = *platform::Keyboard::frameFromUserInfo(n->userInfo(),
//           platform::kKeyboardFrameEndUserInfoKey);
//       });
//   platform::Keyboard::shared().typeText("Hello");   // what the shell does for typed text
//
// Notifications carry the keyboard's frames in screen coordinates (portrait
// points) before and after, and the animation duration; the keyboard comes
// up from the bottom edge of the screen. The frames cover the client's
// accessory bar too, as what covers the screen is both.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/foundation/Geometry.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"

namespace platform {

inline constexpr const char* kKeyboardWillShowNotification = "UIKeyboardWillShowNotification";
inline constexpr const char* kKeyboardDidShowNotification = "UIKeyboardDidShowNotification";
inline constexpr const char* kKeyboardWillHideNotification = "UIKeyboardWillHideNotification";
inline constexpr const char* kKeyboardDidHideNotification = "UIKeyboardDidHideNotification";
inline constexpr const char* kKeyboardFrameBeginUserInfoKey = "UIKeyboardFrameBeginUserInfoKey";
inline constexpr const char* kKeyboardFrameEndUserInfoKey = "UIKeyboardFrameEndUserInfoKey";
inline constexpr const char* kKeyboardAnimationDurationUserInfoKey = "UIKeyboardAnimationDurationUserInfoKey";

// What the keyboard types into.
class TextInputClient {
public:
    virtual void insertText(const std::string& utf8) = 0;
    virtual void deleteBackward() = 0;
    virtual void returnKeyPressed() = 0;
    // The keyboard went to another client or was dismissed.
    virtual void keyboardFocusLost() = 0;
    // The height of the bar the client shows on top of the keyboard (a
    // field's accessory toolbar): the posted frames include it.
    virtual double inputAccessoryHeight() const { return 0; }

protected:
    ~TextInputClient() = default;
};

class Keyboard {
public:
    static Keyboard& shared();

    static constexpr double kAnimationDuration = 0.25;

    // Gives the keyboard to `client`; null takes it away and hides it.
    // `sender` is the notifications' object. The previous client is told it
    // lost the keyboard.
    void focus(TextInputClient* client, Object* sender = nullptr);
    // Takes the keyboard from `client` if it has it.
    void unfocus(TextInputClient* client);
    TextInputClient* client() const { return _client; }
    bool isVisible() const { return _client != nullptr; }
    // The keyboard's frame on screen (portrait points) for the current
    // device: the full width at the bottom, 264 points high on a tablet and
    // 216 on a phone.
    static Rect shownFrame();

    // From the shell: text typed, the delete key, the return key. Nothing
    // happens while no client has the keyboard.
    void typeText(const std::string& utf8);
    void typeBackspace();
    void typeReturn();

    // Called with true when the keyboard shows and false when it hides, so
    // that the shell starts and stops the desktop's text input.
    void setTextInputHook(std::function<void(bool active)> hook) { _hook = std::move(hook); }

    // A frame as the notifications carry it.
    static Value valueFromRect(const Rect& rect);
    static std::optional<Rect> frameFromUserInfo(const Value& userInfo, const std::string& key);

    Keyboard(const Keyboard&) = delete;
    Keyboard& operator=(const Keyboard&) = delete;

private:
    Keyboard() = default;
    void post(const char* name, Object* sender, const Rect& begin, const Rect& end);

    TextInputClient* _client = nullptr;  // not retained: a client unfocuses before it goes
    std::function<void(bool)> _hook;
};

}  // namespace platform
