/*
 * Keeps track of the one client that has the keyboard, announces when it shows or hides, and
 * passes typed input to that client. Changes of client go through focus, which unfocus calls with
 * null; the typing methods only read the current client and do nothing without one.
 */
#include "platform/ui/Keyboard.h"

#include <algorithm>

#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/Device.h"
#include "platform/ui/Screen.h"

namespace platform {

Keyboard& Keyboard::shared() {
    // Allocated on first use and never deleted, so it stays usable while other statics are
    // destroyed at exit.
    static auto& keyboard = *new Keyboard();
    return keyboard;
}

Rect Keyboard::shownFrame() {
    const Rect screen = Screen::mainScreen()->bounds();
    const bool pad = Device::current()->userInterfaceIdiom() == UserInterfaceIdiom::Pad;
    const double h = pad ? 264 : 216;
    // A 320 by 480 phone screen gives y 264 and height 216.
    return {{0, screen.height() - h}, {screen.width(), h}};
}

Value Keyboard::valueFromRect(const Rect& r) {
    return Value::Dictionary{{"x", r.origin.x}, {"y", r.origin.y}, {"width", r.size.width}, {"height", r.size.height}};
}

std::optional<Rect> Keyboard::frameFromUserInfo(const Value& userInfo, const std::string& key) {
    const Value& v = userInfo[key];
    if (v.type() != Value::Type::Dictionary) return std::nullopt;
    return Rect{{v["x"].realValue(), v["y"].realValue()}, {v["width"].realValue(), v["height"].realValue()}};
}

void Keyboard::post(const char* name, Object* sender, const Rect& begin, const Rect& end) {
    NotificationCenter::defaultCenter()->postNotification(
        name, sender,
        Value::Dictionary{{kKeyboardFrameBeginUserInfoKey, valueFromRect(begin)},
                          {kKeyboardFrameEndUserInfoKey, valueFromRect(end)},
                          {kKeyboardAnimationDurationUserInfoKey, kAnimationDuration}});
}

void Keyboard::focus(TextInputClient* client, Object* sender) {
    // Focusing the current client again posts nothing.
    if (client == _client) return;
    TextInputClient* previous = _client;
    const bool wasVisible = previous != nullptr;
    // What covers the screen: the keyboard and the accessory bar on it.
    const Rect keyboard = shownFrame();
    auto covered = [&keyboard](const TextInputClient* c) {
        const double bar = c ? std::max(0.0, c->inputAccessoryHeight()) : 0;
        return Rect{{keyboard.minX(), keyboard.minY() - bar}, {keyboard.width(), keyboard.height() + bar}};
    };
    // Measured before the old client is told, since it may change its bar in response.
    const Rect leaving = covered(previous);
    // Set before the callback, so an old client that calls unfocus from it no longer matches and
    // cannot take the keyboard from the new one.
    _client = client;
    if (previous) previous->keyboardFocusLost();
    if (_client != client) return;  // the old client handed the keyboard on
    const Rect shown = client ? covered(client) : leaving;
    // Shifted down by its own height to just below the screen. With a 44-point bar on a 320 by 480
    // phone, y 220 and height 260 become y 480.
    const Rect away = shown.offsetBy(0, shown.height());
    // A move from one client straight to another matches neither branch: nothing is posted and the
    // hook is not called.
    if (client && !wasVisible) {
        post(kKeyboardWillShowNotification, sender, away, shown);
        if (_hook) _hook(true);
        post(kKeyboardDidShowNotification, sender, away, shown);
    } else if (!client && wasVisible) {
        post(kKeyboardWillHideNotification, sender, shown, away);
        if (_hook) _hook(false);
        post(kKeyboardDidHideNotification, sender, shown, away);
    }
}

void Keyboard::unfocus(TextInputClient* client) {
    // A client that has already lost the keyboard must not hide it from its successor.
    if (client && client == _client) focus(nullptr);
}

void Keyboard::typeText(const std::string& utf8) {
    if (_client && !utf8.empty()) _client->insertText(utf8);
}

void Keyboard::typeBackspace() {
    if (_client) _client->deleteBackward();
}

void Keyboard::typeReturn() {
    if (_client) _client->returnKeyPressed();
}

}  // namespace platform
