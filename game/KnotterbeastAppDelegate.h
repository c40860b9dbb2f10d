// The game's application delegate and its root view controller. The delegate
// builds the running system at launch (audio session, window, director and
// GL view, defaults, animal table, the splash scene, the parents section)
// and answers the lifecycle events. Other parts of the game reach the root
// view controller through it:
//
//   KnotterbeastAppDelegate::shared()->viewController()->view()
#pragma once

#include "platform/foundation/Object.h"
#include "platform/ui/Application.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

class Sound;

// Keeps the game in landscape.
class RootViewController : public platform::ViewController {};

class KnotterbeastAppDelegate : public platform::Object, public platform::ApplicationDelegate {
public:
    // The shared application's delegate when it is the game's, else null.
    static KnotterbeastAppDelegate* shared();

    platform::Window* window() const { return _window.get(); }
    RootViewController* viewController() const { return _viewController.get(); }
    Sound* lullabySound() const { return _lullabySound.get(); }

private:
    platform::Ref<platform::Window> _window;
    platform::Ref<RootViewController> _viewController;
    platform::Ref<Sound> _lullabySound;
};
