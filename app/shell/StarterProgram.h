// What the program runs until the game plugs in its own application
// delegate: the window on the main screen's bounds, a root view controller
// that keeps to landscape, and in its view the engine's GL view, landscape
// sized (long side by short side) and turned a quarter turn, transparent where
// the engine clears, with the director running an empty scene.
//
//   StarterProgram starter;
//   Shell shell(&starter);       // or Shell shell; which makes one itself
//   shell.launch();
#pragma once

#include "platform/ui/Application.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

class KNGLView;

// Landscape only, as a game held sideways: both landscape orientations on a
// tablet, landscape left on a phone.
class ShellRootViewController : public platform::ViewController {
public:
    bool shouldAutorotateToInterfaceOrientation(platform::InterfaceOrientation orientation) override;
    unsigned long supportedInterfaceOrientations() override;
};

class StarterProgram : public platform::ApplicationDelegate {
public:
    void applicationDidFinishLaunching(platform::Application* application) override;
    void applicationWillTerminate(platform::Application* application) override;

    platform::Window* window() const { return _window.get(); }
    ShellRootViewController* viewController() const { return _viewController.get(); }
    // Null when no GL ES 2.0 context could be made (the launch then shows
    // no window).
    KNGLView* glView() const;

private:
    platform::Ref<platform::Window> _window;
    platform::Ref<ShellRootViewController> _viewController;
};
