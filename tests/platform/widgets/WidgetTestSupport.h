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
#include "support/platform/UITestSupport.h"

namespace widget_test {

using ui_test::makeView;
using ui_test::ProfileScope;
using FreshApp = ui_test::FreshApplication;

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
