/*
 * Moves the top-most screen's view clear of the keyboard in response to notifications. Editing
 * notifications set and clear the recorded view; a keyboard-will-show notification measures that
 * view in window coordinates, turns the overlap into a signed move and hands the new frame to
 * setRootViewFrame, which animates it. The result depends on a field being recorded before the
 * keyboard notification arrives. The static operations act on one shared instance, and apart from
 * installKeyboardManager they leave it alone when it does not exist.
 */
#include "parents/KBKeyBoardManager.h"

#include <algorithm>

#include "platform/foundation/Log.h"
#include "platform/ui/Application.h"
#include "platform/ui/Keyboard.h"
#include "platform/ui/Screen.h"
#include "platform/ui/ViewAnimation.h"
#include "platform/ui/Window.h"
#include "platform/widgets/NavigationController.h"
#include "platform/widgets/TextField.h"

using platform::InterfaceOrientation;
using platform::Notification;
using platform::Rect;

namespace {

// peek reads the instance without creating it, while get creates it; get is called in
// installKeyboardManager alone, so nothing else here brings a manager to life.
platform::SharedInstance<KBKeyBoardManager> gSharedKeyboardManager;

// Posted by multi-line text views; nothing on this platform posts them yet,
// but a text view that does is followed like a field.
constexpr const char* kTextViewTextDidBeginEditingNotification = "UITextViewTextDidBeginEditingNotification";
constexpr const char* kTextViewTextDidEndEditingNotification = "UITextViewTextDidEndEditingNotification";

}  // namespace

void KBKeyBoardManager::installKeyboardManager() {
    if (gSharedKeyboardManager.peek()) return;
    gSharedKeyboardManager.get([](KBKeyBoardManager& m) { return m.init(); });
    enableKeyboardManger();
}

KBKeyBoardManager* KBKeyBoardManager::sharedManager() { return gSharedKeyboardManager.peek(); }

// Observers are removed first, so the manager stops reacting even if someone else still holds a
// reference to it.
void KBKeyBoardManager::purgeSharedManager() {
    if (KBKeyBoardManager* m = gSharedKeyboardManager.peek()) m->removeObservers();
    gSharedKeyboardManager.purge();
}

void KBKeyBoardManager::enableKeyboardManger() {
    KBKeyBoardManager* m = gSharedKeyboardManager.peek();
    if (!m) return;
    // The flag guards against registering twice: registerObservers appends to _tokens without
    // looking, and a second set of observers would run each handler twice per notification.
    if (m->_isEnabled) {
        platform::log("Keyboard Manager already enabled");
        return;
    }
    m->_isEnabled = true;
    m->registerObservers();
    platform::log("Keyboard Manager enabled");
}

void KBKeyBoardManager::disableKeyboardManager() {
    KBKeyBoardManager* m = gSharedKeyboardManager.peek();
    if (!m) return;
    if (!m->_isEnabled) {
        platform::log("Keyboard Manger already desabled");
        return;
    }
    m->_isEnabled = false;
    m->removeObservers();
    platform::log("Keyboard Manager desabled");
}

// The distance has no effect before installation, since there is no instance to keep it. A new
// value is used from the next keyboardWillShow on; a view that is already moved stays where it is.
void KBKeyBoardManager::setTextFieldDistanceFromKeyboard(double distance) {
    if (KBKeyBoardManager* m = gSharedKeyboardManager.peek())
        m->_keyboardDistanceFromTextField = std::max(distance, 0.0);
}

// Returns null when there is no key window or the window has no root controller, so callers must
// check. The answer can change between calls as screens are presented or dismissed.
platform::ViewController* KBKeyBoardManager::topMostController() {
    platform::Window* window = platform::Application::sharedApplication()->keyWindow();
    platform::ViewController* top = window ? window->rootViewController() : nullptr;
    while (top && top->presentedViewController()) top = top->presentedViewController();
    return top;
}

bool KBKeyBoardManager::init() {
    _animationDuration = kDefaultAnimationDuration;
    _keyboardDistanceFromTextField = kDefaultDistance;
    _isEnabled = false;
    return true;
}

KBKeyBoardManager::~KBKeyBoardManager() { removeObservers(); }

void KBKeyBoardManager::registerObservers() {
    auto* center = platform::NotificationCenter::defaultCenter();
    // The blocks hold the manager weakly: purging it ends them.
    auto on = [&](const char* name, void (KBKeyBoardManager::*handler)(Notification*)) {
        platform::WeakRef<KBKeyBoardManager> weak(this);
        _tokens.push_back(center->addObserver(name, nullptr, nullptr, [weak, handler](Notification* n) {
            // lock gives a strong reference for the length of the handler, so a purge made during
            // the call cannot destroy the manager under it.
            if (platform::Ref<KBKeyBoardManager> self = weak.lock()) (self.get()->*handler)(n);
        }));
    };
    on(platform::kKeyboardDidShowNotification, &KBKeyBoardManager::keyboardDidShow);
    on(platform::kKeyboardWillShowNotification, &KBKeyBoardManager::keyboardWillShow);
    on(platform::kKeyboardWillHideNotification, &KBKeyBoardManager::keyboardWillHide);
    on(platform::kTextFieldTextDidBeginEditingNotification, &KBKeyBoardManager::textFieldDidBeginEditing);
    on(platform::kTextFieldTextDidEndEditingNotification, &KBKeyBoardManager::textFieldDidEndEditing);
    on(kTextViewTextDidBeginEditingNotification, &KBKeyBoardManager::textViewDidBeginEditing);
    on(kTextViewTextDidEndEditingNotification, &KBKeyBoardManager::textViewdDidEndEditing);
}

void KBKeyBoardManager::removeObservers() {
    auto* center = platform::NotificationCenter::defaultCenter();
    // exchange empties _tokens before the loop begins, so a second call, such as the destructor's
    // after a purge, finds nothing to remove.
    for (const platform::ObserverToken& token : std::exchange(_tokens, {})) center->removeObserver(token);
}

void KBKeyBoardManager::takeAnimationDuration(Notification* notification) {
    const auto duration =
        static_cast<float>(notification->userInfo()[platform::kKeyboardAnimationDurationUserInfoKey].realValue());
    // A duration of zero keeps the last value taken, which is not necessarily the default.
    if (duration != 0) _animationDuration = duration;
}

// The window's coordinates do not turn with the screen, so each orientation has the keyboard at
// another edge: bottom, top, left for landscape right, right for landscape left. In landscape its
// width is the side that reaches into the window. In portrait with a window 480 high, a keyboard
// of 216 and a gap of 10, the limit is 254, so a field ending at 300 gives 46 and one ending at
// 200 gives -54.
double KBKeyBoardManager::overlap(InterfaceOrientation orientation, const Rect& field, const platform::Size& window,
                                  const platform::Size& keyboard, double distance) {
    switch (orientation) {
        case InterfaceOrientation::PortraitUpsideDown: return (keyboard.height + distance) - field.minY();
        case InterfaceOrientation::LandscapeRight: return (keyboard.width + distance) - field.minX();
        case InterfaceOrientation::LandscapeLeft: return field.maxX() - (window.width - (keyboard.width + distance));
        default: return field.maxY() - (window.height - (keyboard.height + distance));
    }
}

void KBKeyBoardManager::keyboardWillShow(Notification* notification) {
    takeAnimationDuration(notification);
    platform::Window* window = platform::Application::sharedApplication()->keyWindow();
    platform::ViewController* top = topMostController();
    const std::optional<Rect> keyboard =
        platform::Keyboard::frameFromUserInfo(notification->userInfo(), platform::kKeyboardFrameEndUserInfoKey);
    // The duration has already been taken at this point, so it is kept even when nothing can be
    // moved.
    if (!window || !top || !keyboard) return;

    Rect field;
    // A frame is expressed in the superview's coordinates, so it is the superview that converts
    // it. The result includes any move already made, which is why the overlap is applied to the
    // current root frame and not to the rest frame.
    if (_textFieldView && _textFieldView->superview())
        field = _textFieldView->superview()->convertRectToView(_textFieldView->frame(), window);
    const Rect root = top->view()->frame();
    const InterfaceOrientation orientation = top->interfaceOrientation();
    const double move =
        overlap(orientation, field, window->frame().size, keyboard->size, _keyboardDistanceFromTextField);

    // This platform presents every screen full screen (no form or page
    // sheets), so the view moves along the keyboard's direction.
    auto shifted = [&](double by) {
        // A positive amount always moves away from the keyboard, whichever edge it is at; a
        // negative one moves back towards it.
        switch (orientation) {
            case InterfaceOrientation::PortraitUpsideDown: return root.offsetBy(0, by);
            case InterfaceOrientation::LandscapeRight: return root.offsetBy(by, 0);
            case InterfaceOrientation::LandscapeLeft: return root.offsetBy(-by, 0);
            default: return root.offsetBy(0, -by);
        }
    };
    // Zero means the field just touches the gap. The frame is then set again unchanged, so a
    // repeated notification does not move the view twice.
    if (move >= 0) {
        setRootViewFrame(shifted(move));
        return;
    }
    const Rect rest =
        dynamic_cast<platform::NavigationController*>(top) ? window->frame() : platform::Screen::mainScreen()->bounds();
    // Negative while the view is moved away from its rest place, in the same sense as move. A
    // portrait view raised by 46 gives -46; with a move of -54 the larger value, -46, wins and the
    // view lands exactly at rest.
    double displacement = 0;
    switch (orientation) {
        case InterfaceOrientation::PortraitUpsideDown: displacement = rest.minY() - root.minY(); break;
        case InterfaceOrientation::LandscapeRight: displacement = rest.minX() - root.minX(); break;
        case InterfaceOrientation::LandscapeLeft: displacement = root.minX() - rest.minX(); break;
        default: displacement = root.minY() - rest.minY(); break;
    }
    // The view is at rest or beyond it on the keyboard's side, so there is nothing to give back.
    if (displacement >= 0) return;
    // Back towards the rest place by the spare room, never past it.
    setRootViewFrame(shifted(std::max(move, displacement)));
}

// The duration is taken before the move because setRootViewFrame animates with it. A navigation
// controller's view gets the whole window frame; another view keeps its size and returns to the
// origin.
void KBKeyBoardManager::keyboardWillHide(Notification* notification) {
    takeAnimationDuration(notification);
    platform::ViewController* top = topMostController();
    if (!top) return;
    platform::Window* window = platform::Application::sharedApplication()->keyWindow();
    const Rect size = top->view()->frame();
    setRootViewFrame(dynamic_cast<platform::NavigationController*>(top) && window ? window->frame()
                                                                                  : Rect{{0, 0}, size.size});
}

void KBKeyBoardManager::setRootViewFrame(const Rect& frame) {
    platform::ViewController* top = topMostController();
    if (!top) return;
    // The reference keeps the view alive while the animation is set up, even if its controller
    // lets go of it.
    platform::Ref<platform::View> view(top->view());
    platform::ViewAnimation::animate({.duration = _animationDuration, .curve = platform::AnimationCurve::EaseInOut},
                                     [&] { view->setFrame(frame); });
}

void KBKeyBoardManager::textFieldDidBeginEditing(Notification* notification) {
    // An object that is not a view casts to null and so clears the record. The reference keeps the
    // edited view alive until editing ends.
    _textFieldView = dynamic_cast<platform::View*>(notification->object());
}

// Clears whatever is recorded without comparing senders, so when focus moves between fields the
// end notification must come before the next begin.
void KBKeyBoardManager::textFieldDidEndEditing(Notification*) { _textFieldView = nullptr; }

void KBKeyBoardManager::textViewDidBeginEditing(Notification* notification) {
    _textFieldView = dynamic_cast<platform::View*>(notification->object());
}

void KBKeyBoardManager::textViewdDidEndEditing(Notification*) { _textFieldView = nullptr; }
