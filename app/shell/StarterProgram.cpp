/*
 * Builds a window at launch, with the director's GL view inside the root controller's view, and
 * takes it down when the program ends. The shared director holds the GL view between the two:
 * launch hands it over, and glView() and the teardown ask for it back. The window becomes key only
 * once the view, controller and director are set up, and the scene starts after that.
 */
#include "app/shell/StarterProgram.h"

#include <GLES2/gl2.h>

#include <algorithm>
#include <cmath>

#include "knot2d/KNDirector.h"
#include "knot2d/KNScene.h"
#include "knot2d/device/KNGLView.h"
#include "parents/ZOLKParentsSectionLib.h"
#include "platform/foundation/Log.h"
#include "platform/ui/Device.h"
#include "platform/ui/Screen.h"

using platform::InterfaceOrientation;

bool ShellRootViewController::shouldAutorotateToInterfaceOrientation(InterfaceOrientation orientation) {
    // The shell tries landscape right before landscape left, so a tablet runs in landscape right
    // and a phone in landscape left.
    if (platform::Device::current()->userInterfaceIdiom() == platform::UserInterfaceIdiom::Pad)
        return orientation == InterfaceOrientation::LandscapeLeft ||
               orientation == InterfaceOrientation::LandscapeRight;
    return orientation == InterfaceOrientation::LandscapeLeft;
}

unsigned long ShellRootViewController::supportedInterfaceOrientations() {
    return platform::InterfaceOrientationMaskLandscape;
}

KNGLView* StarterProgram::glView() const { return KNDirector::sharedDirector()->view(); }

void StarterProgram::applicationDidFinishLaunching(platform::Application* application) {
    application->setIdleTimerDisabled(true);

    const platform::Rect screen = platform::Screen::mainScreen()->bounds();
    // A portrait screen of 320 by 480 gives a long side of 480 and a short side of 320.
    const double longSide = std::max(screen.width(), screen.height());
    const double shortSide = std::min(screen.width(), screen.height());
    _window = platform::make<platform::Window>([&](platform::Window& w) { return w.initWithFrame(screen); });

    KNDirector* director = KNDirector::sharedDirector();
    director->setWantsFullScreenLayout(true);
    KNGLView* glView = KNGLView::viewWithFrame({{0, 0}, {longSide, shortSide}}, platform::kGLColorFormatRGBA8, 0);
    // Returning before makeKeyAndVisible leaves no key window, so Shell::launch reports failure.
    if (!glView) {
        platform::log("shell: no GL view could be made; nothing to show");
        return;
    }
    director->setView(glView);
    glView->setMultipleTouchEnabled(true);
    // The engine's window is portrait; the view turns it into the landscape
    // box of the screen.
    glView->setTransform(platform::AffineTransform::makeRotation(M_PI / 2));
    glView->setFrame({{0, 0}, {longSide, shortSide}});
    glView->setOpaque(false);
    // glClearColor acts on the current context, so the view's own must be made current first.
    platform::GLContext::setCurrentContext(glView->context());
    glClearColor(0, 0, 0, 0);
    director->setProjection(kKNDirectorProjection2D);

    _viewController = platform::make<ShellRootViewController>([](ShellRootViewController& c) { return c.init(); });
    _viewController->setWantsFullScreenLayout(true);
    if (auto* ios = dynamic_cast<KNDirectorIOS*>(director)) ios->enableRetinaDisplay(true);
    director->setAnimationInterval(1.0 / 60);
    _viewController->view()->addSubview(glView);
    _window->setRootViewController(_viewController);
    _window->makeKeyAndVisible();

    director->runWithScene(KNScene::node());

    // The parents section fetches its lists from the back end, or falls
    // back to its cache when none answers; play goes on either way.
    ZOLKParentsSectionLib::sharedInstance()->registerApplication();
}

void StarterProgram::applicationWillTerminate(platform::Application*) {
    KNDirector* director = KNDirector::sharedDirector();
    // The view is fetched and detached before end(), while the director still holds it; the check
    // covers a launch that made no view.
    if (KNGLView* view = director->view()) view->removeFromSuperview();
    _viewController = nullptr;
    _window = nullptr;
    director->end();
}
