// Owns one view and is told when it comes and goes. The view is made on first
// use (loadView, then viewDidLoad). The appearance callbacks arrive when the
// view enters or leaves the tree of a shown window, however it gets there:
// as a window's root controller, as a subview added by hand, or when its
// window is shown or hidden.
//
//   class Game : public platform::ViewController {
//       void viewWillAppear(bool animated) override { startFrames(); }
//       void viewDidDisappear(bool animated) override { stopFrames(); }
//   };
//   window->setRootViewController(game);   // loadView, viewDidLoad
//   window->makeKeyAndVisible();           // viewWillAppear, viewDidAppear
#pragma once

#include <functional>

#include "platform/ui/Responder.h"

namespace platform {

class View;

// The values are those the game compares against.
enum class InterfaceOrientation : long {
    Unknown = 0,
    Portrait = 1,
    PortraitUpsideDown = 2,
    LandscapeRight = 3,
    LandscapeLeft = 4,
};

// Bit (1 << orientation) per orientation.
enum InterfaceOrientationMask : unsigned long {
    InterfaceOrientationMaskPortrait = 1ul << 1,
    InterfaceOrientationMaskPortraitUpsideDown = 1ul << 2,
    InterfaceOrientationMaskLandscapeRight = 1ul << 3,
    InterfaceOrientationMaskLandscapeLeft = 1ul << 4,
    InterfaceOrientationMaskLandscape = (1ul << 3) | (1ul << 4),
    InterfaceOrientationMaskAllButUpsideDown = (1ul << 1) | (1ul << 3) | (1ul << 4),
    InterfaceOrientationMaskAll = (1ul << 1) | (1ul << 2) | (1ul << 3) | (1ul << 4),
};

class ViewController : public Responder {
public:
    enum class AppearanceState { Disappeared, Appearing, Appeared, Disappearing };

    ViewController() = default;
    virtual bool init() { return true; }

    // The view, loaded first when there is none yet.
    View* view();
    bool isViewLoaded() const { return _view != nullptr; }
    // Takes `view` as this controller's view (null unloads it; the next
    // `view()` loads again). A view belongs to one controller at a time.
    virtual void setView(View* view);

    // Makes the view; the default is a plain view the size of the screen.
    virtual void loadView();
    virtual void viewDidLoad() {}
    virtual void viewWillAppear(bool animated) { (void)animated; }
    virtual void viewDidAppear(bool animated) { (void)animated; }
    virtual void viewWillDisappear(bool animated) { (void)animated; }
    virtual void viewDidDisappear(bool animated) { (void)animated; }
    virtual void didReceiveMemoryWarning() {}

    // Rotation answers for the shell. Defaults: every orientation on a
    // tablet, every one but upside down on a phone; portrait alone for the
    // older single-orientation question on a phone.
    virtual bool shouldAutorotateToInterfaceOrientation(InterfaceOrientation orientation);
    virtual bool shouldAutorotate() { return true; }

    // The orientation the interface is shown in, and its changes: the shell
    // calls rotateToInterfaceOrientation on the root controller when the
    // orientation changes; this controller and every controller it presents
    // (in turn) hear, in order, will rotate, will animate rotation (the new
    // layout is in place then) and did rotate, with the old orientation.
    InterfaceOrientation interfaceOrientation() const { return _orientation; }
    void rotateToInterfaceOrientation(InterfaceOrientation orientation, double duration = 0);
    virtual void willRotateToInterfaceOrientation(InterfaceOrientation orientation, double duration) {
        (void)orientation, (void)duration;
    }
    virtual void willAnimateRotationToInterfaceOrientation(InterfaceOrientation orientation, double duration) {
        (void)orientation, (void)duration;
    }
    virtual void didRotateFromInterfaceOrientation(InterfaceOrientation from) { (void)from; }
    virtual unsigned long supportedInterfaceOrientations();

    // Kept for callers that ask for the whole screen; there is no status
    // bar to lay out under here.
    bool wantsFullScreenLayout() const { return _wantsFullScreenLayout; }
    void setWantsFullScreenLayout(bool wants) { _wantsFullScreenLayout = wants; }

    // Drive the appearance callbacks; each state change is reported once
    // (a second "will appear" while appearing is dropped).
    void beginAppearanceTransition(bool isAppearing, bool animated);
    void endAppearanceTransition();
    AppearanceState appearanceState() const { return _appearance; }

    // Shows `controller`'s view over the whole window of this controller's
    // view, on top of everything there, turned as the window's root view is
    // (a landscape interface in a portrait window shows it landscape). Asserts when something is presented
    // already; logs and does nothing when this controller's view is in no
    // window. Animated, the view slides up from below the screen over
    // kModalTransitionDuration (ease out) on the display clock, and
    // `completion` runs from the frame that ends the slide; otherwise it
    // runs before the call returns. The view enters the window (and its
    // controller gets its appearance callbacks) at once either way.
    void presentViewController(ViewController* controller, bool animated, std::function<void()> completion = {});
    // Takes away what this controller presented (or, when it presented
    // nothing, the controller that presented it), with anything that one
    // presented in turn. Does nothing when neither applies. The
    // presentation ends at once; animated, the view slides down out of the
    // window first and leaves it, with `completion`, when the slide ends.
    void dismissViewControllerAnimated(bool animated, std::function<void()> completion = {});
    static constexpr double kModalTransitionDuration = 0.3;
    ViewController* presentedViewController() const { return _presented; }
    ViewController* presentingViewController() const { return _presenting; }
    // The container controller (a navigation controller) that holds this
    // one, or null. Set by the container, which retains this controller.
    ViewController* parentViewController() const { return _parent; }
    void setParentViewController(ViewController* parent) { _parent = parent; }

    Responder* nextResponder() const override;

protected:
    ~ViewController() override;

private:
    Ref<View> _view;
    Ref<ViewController> _presented;
    ViewController* _presenting = nullptr;  // not retained: it retains this one
    ViewController* _parent = nullptr;      // not retained: it retains this one
    AppearanceState _appearance = AppearanceState::Disappeared;
    bool _appearanceAnimated = false;
    bool _wantsFullScreenLayout = false;
    InterfaceOrientation _orientation = InterfaceOrientation::Portrait;
};

}  // namespace platform
