// Shared by the parents gate and keyboard manager suites: a shown key window
// whose root controller is turned to an orientation, the refusal sound in the
// bundle's "Assets.bundle", and typing through the platform's keyboard.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>

#include "platform/ui/Keyboard.h"
#include "platform/ui/Screen.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "support/parents/ParentsUITestSupport.h"
#include "support/platform/AudioTestSupport.h"

namespace parents_ui_test {

class ScreenTest : public ParentsUITest {
protected:
    void TearDown() override {
        platform::Keyboard::shared().focus(nullptr);
        if (window) window->setHidden(true);
        window = nullptr;
        root = nullptr;
        ParentsUITest::TearDown();
    }
    // A key window of the screen's size turned to `orientation` (a landscape
    // window is landscape-shaped), with a plain root controller.
    void showScreen(platform::InterfaceOrientation orientation) {
        const platform::Rect screen = platform::Screen::mainScreen()->bounds();
        const bool landscape = orientation == platform::InterfaceOrientation::LandscapeLeft ||
                               orientation == platform::InterfaceOrientation::LandscapeRight;
        const double longSide = std::max(screen.width(), screen.height());
        const double shortSide = std::min(screen.width(), screen.height());
        window = ui_test::makeWindow(landscape ? platform::Rect{{0, 0}, {longSide, shortSide}}
                                               : platform::Rect{{0, 0}, {shortSide, longSide}});
        window->setBackgroundColor(platform::Color{0.55, 0.78, 0.93, 1});
        root = platform::make<platform::ViewController>();
        window->setRootViewController(root.get());
        root->view()->setBackgroundColor(platform::Color{0.55, 0.78, 0.93, 1});
        window->makeKeyAndVisible();
        root->rotateToInterfaceOrientation(orientation);
    }
    // The refusal sound the gate plays: a short tone.
    void writeRefusalSound(double seconds = 0.3) {
        std::filesystem::create_directories(bundle.path() / "Assets.bundle");
        media_test::writeWav((bundle.path() / "Assets.bundle" / "failSoundUhUh.mp3").string(), {{seconds, 0.5, 330}});
    }
    static void type(const std::string& text) {
        for (char c : text) platform::Keyboard::shared().typeText(std::string(1, c));
    }

    platform::Ref<platform::Window> window;
    platform::Ref<platform::ViewController> root;
};

}  // namespace parents_ui_test
