// Helpers shared by the widget suites: device profiles, views made in one
// step, and pictures of a panel of widgets on a profile's screen.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

#include "golden/Golden.h"
#include "platform/ui/Application.h"
#include "platform/ui/Compositor.h"
#include "platform/ui/Device.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"

namespace widget_test {

// Switches the device profile for a scope and restores the previous one.
class ProfileScope {
public:
    explicit ProfileScope(const std::string& name) : _saved(platform::Device::currentProfile()) {
        if (!platform::Device::setCurrentProfile(name)) throw std::runtime_error("no profile " + name);
    }
    ~ProfileScope() { platform::Device::setCurrentProfile(_saved); }
    ProfileScope(const ProfileScope&) = delete;
    ProfileScope& operator=(const ProfileScope&) = delete;

private:
    platform::DeviceProfile _saved;
};

// A fresh shared application for a scope.
struct FreshApp {
    FreshApp() { platform::Application::purgeSharedApplication(); }
    ~FreshApp() { platform::Application::purgeSharedApplication(); }
};

template <class V = platform::View>
platform::Ref<V> makeView(const platform::Rect& frame) {
    return platform::make<V>([&](V& v) { return v.initWithFrame(frame); });
}

// The tablet and a high-density phone: the two screens goldens are kept for.
inline const char* const kProfiles[] = {"ipad", "iphone-retina"};

// Builds a panel of `size` points on a light grey background with `fill`,
// composes it at each profile's scale and compares it with the golden
// "<name>_<profile>".
inline ::testing::AssertionResult panelMatches(const std::string& name, platform::Size size,
                                               const std::function<void(platform::View*)>& fill) {
    ::testing::AssertionResult all = ::testing::AssertionSuccess();
    for (const char* profile : kProfiles) {
        ProfileScope scope(profile);
        auto root = makeView({{0, 0}, size});
        root->setBackgroundColor(platform::Color{0.93, 0.93, 0.95, 1});
        fill(root.get());
        root->layoutIfNeeded();
        platform::Compositor compositor;
        auto result = knot_test::matchesGolden(compositor.compose(root.get()), name + "_" + profile);
        if (!result) {
            if (all) all = ::testing::AssertionFailure();
            all << result.message() << " (" << profile << "); ";
        }
    }
    return all;
}

}  // namespace widget_test
