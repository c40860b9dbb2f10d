// Keeps the text field that is being edited visible above the on-screen
// keyboard. When the keyboard is about to show, the manager works out how far
// the keyboard (plus a gap) would cover the field, in the orientation of the
// top-most screen, and slides that screen's root view by as much, animated;
// when the keyboard is about to hide it puts the view back. Screens need do
// nothing: the manager listens to the platform's keyboard and editing
// notifications.
//
//   KBKeyBoardManager::installKeyboardManager();          // once; later calls do nothing
//   KBKeyBoardManager::setTextFieldDistanceFromKeyboard(20);
//
//   overlap (points the keyboard and gap d cover the field; < 0: room to spare)
//     portrait              maxY(F) - (window height - (kh + d))
//     portrait upside down  (kh + d) - minY(F)
//     landscape right       (kw + d) - minX(F)
//     landscape left        maxX(F) - (window width - (kw + d))
//   F is the field's frame in the key window, kw x kh the keyboard's end frame.
//   A covered field moves the view away by the overlap; room to spare brings a
//   raised view back towards its rest place, never past it.
#pragma once

#include <vector>

#include "platform/foundation/Geometry.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/ObserverToken.h"
#include "platform/ui/View.h"
#include "platform/ui/ViewController.h"

class KBKeyBoardManager : public platform::Object {
public:
    static constexpr double kDefaultAnimationDuration = 0.25;
    static constexpr double kDefaultDistance = 10;

    // Makes the shared instance and enables it, once per run.
    static void installKeyboardManager();
    // The shared instance, or null before installKeyboardManager.
    static KBKeyBoardManager* sharedManager();
    // Forgets the shared instance (its observers go with it), as a new run
    // of the program would; for tests.
    static void purgeSharedManager();
    // Logs "Keyboard Manager enabled" / "Keyboard Manager already enabled".
    static void enableKeyboardManger();
    // Logs "Keyboard Manager desabled" / "Keyboard Manger already desabled".
    static void disableKeyboardManager();
    // Negative distances become 0.
    static void setTextFieldDistanceFromKeyboard(double distance);
    // The key window's root controller followed through what it presents.
    static platform::ViewController* topMostController();

    bool init();

    void keyboardWillShow(platform::Notification* notification);
    void keyboardDidShow(platform::Notification* notification) { (void)notification; }
    void keyboardWillHide(platform::Notification* notification);
    void textFieldDidBeginEditing(platform::Notification* notification);
    void textFieldDidEndEditing(platform::Notification* notification);
    void textViewDidBeginEditing(platform::Notification* notification);
    void textViewdDidEndEditing(platform::Notification* notification);
    // Moves the top-most controller's view, animated over animationDuration.
    void setRootViewFrame(const platform::Rect& frame);

    // The overlap of the table above.
    static double overlap(platform::InterfaceOrientation orientation, const platform::Rect& field,
                          const platform::Size& window, const platform::Size& keyboard, double distance);

    platform::View* textFieldView() const { return _textFieldView.get(); }
    double animationDuration() const { return _animationDuration; }
    double keyboardDistanceFromTextField() const { return _keyboardDistanceFromTextField; }
    void setKeyboardDistanceFromTextField(double distance) { _keyboardDistanceFromTextField = distance; }
    bool isEnabled() const { return _isEnabled; }
    void setIsEnabled(bool enabled) { _isEnabled = enabled; }

protected:
    ~KBKeyBoardManager() override;

private:
    void registerObservers();
    void removeObservers();
    // Takes the keyboard's own animation duration when it gives one.
    void takeAnimationDuration(platform::Notification* notification);

    platform::Ref<platform::View> _textFieldView;
    double _animationDuration = kDefaultAnimationDuration;
    bool _isEnabled = false;
    double _keyboardDistanceFromTextField = kDefaultDistance;
    std::vector<platform::ObserverToken> _tokens;
};
