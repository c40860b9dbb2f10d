// Shared by the screen suites: a shown window with a root controller to
// present from, graph objects made from JSON text, and a way to drain the
// run loop until a condition holds (bounded).
#pragma once

#include <string>
#include <type_traits>
#include <vector>

#include "platform/foundation/JSON.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Image.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "social/core/KTGraphObject.h"
#include "support/TestSupport.h"
#include "support/platform/UITestSupport.h"

namespace screens_test {

// A window of the screen's size, shown, with a plain root controller.
struct Stage {
    explicit Stage(const platform::Rect& frame = {{0, 0}, {768, 1024}}) {
        window = ui_test::makeWindow(frame);
        root = platform::make<platform::ViewController>();
        window->setRootViewController(root.get());
        window->makeKeyAndVisible();
    }
    ~Stage() {
        if (root->presentedViewController()) root->dismissViewControllerAnimated(false);
        window->setHidden(true);
        window->setRootViewController(nullptr);
    }
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;

    ui_test::FreshApplication app;
    platform::Ref<platform::Window> window;
    platform::Ref<platform::ViewController> root;
};

inline platform::Ref<KTGraphObject> object(const std::string& json) {
    auto parsed = platform::jsonParse(json);
    return platform::Ref<KTGraphObject>(KTGraphObject::graphObjectWrappingDictionary(parsed->dictionaryValue()));
}

inline std::vector<platform::Ref<KTGraphObject>> objects(const std::vector<std::string>& json) {
    std::vector<platform::Ref<KTGraphObject>> out;
    for (const auto& j : json) out.push_back(object(j));
    return out;
}

inline bool runUntil(const std::function<bool()>& condition, double seconds = knot_test::kEventWait) {
    return platform::RunLoop::main()->runUntil(condition, seconds);
}

// Keeps what a class operation hands out autoreleased, made in a pool of its
// own: the test's reference is then the object's only count, so a check that
// nothing else holds it reads 1.
template <class Make>
auto keep(Make&& make) {
    platform::Ref<std::remove_pointer_t<std::invoke_result_t<Make>>> kept;
    {
        platform::AutoreleasePool pool;
        kept = make();
    }
    return kept;
}

}  // namespace screens_test

namespace screens_test {

// A PNG of `size` x `size` pixels: a disc of `rgb` on a lighter ground, so
// that a picture drawn in a golden shows which one it is.
inline std::string pngOfColour(std::uint8_t r, std::uint8_t g, std::uint8_t b, int size = 40) {
    std::vector<std::uint8_t> rgba;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            const double dx = x - size / 2.0 + 0.5, dy = y - size / 2.0 + 0.5;
            const bool in = dx * dx + dy * dy < size * size / 6.0;
            rgba.insert(rgba.end(),
                        {in ? r : std::uint8_t(255 - (255 - r) / 4), in ? g : std::uint8_t(255 - (255 - g) / 4),
                         in ? b : std::uint8_t(255 - (255 - b) / 4), 255});
        }
    auto image = platform::make<platform::Image>(
        [&](platform::Image& i) { return i.initWithRGBA(size, size, rgba, platform::ImageAlphaInfo::None); });
    auto png = image->pngData();
    return png ? std::string(png->begin(), png->end()) : std::string();
}

}  // namespace screens_test

#include "golden/Golden.h"
#include "platform/ui/Compositor.h"
#include "platform/ui/Device.h"

namespace screens_test {

// The tablet and a high-density phone, with the screen size in points of
// each: the two screens goldens are kept for.
struct Profile {
    const char* name;
    platform::Size screen;
};
inline const Profile kProfiles[] = {{"ipad", {768, 1024}}, {"iphone-retina", {320, 480}}};

// Composes `view` (laid out first) and compares it with "<name>_<profile>".
inline ::testing::AssertionResult viewMatches(platform::View* view, const std::string& name, const char* profile) {
    view->layoutIfNeeded();
    platform::Compositor compositor;
    return knot_test::matchesGolden(compositor.compose(view), name + "_" + profile);
}

}  // namespace screens_test
