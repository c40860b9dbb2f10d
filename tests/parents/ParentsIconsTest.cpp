// The parents section's menu and close icons as the content bundle has them,
// on the tablet and a high-density phone: each found at the screen's scale
// and the device's size, and pictured on the menu rows' colours.
#include <gtest/gtest.h>

#include "golden/Golden.h"
#include "platform/foundation/Bundle.h"
#include "platform/ui/Compositor.h"
#include "platform/ui/Screen.h"
#include "platform/widgets/ImageView.h"
#include "support/BuildPaths.h"
#include "support/platform/UITestSupport.h"

namespace parents_icons_test_cpp {

namespace {

// Checks the menu icons in two passes, one per device profile, by loading each from the content
// bundle and testing its point size and scale. The same loop builds a strip of coloured squares
// with an icon centred in each, so what was measured is also what gets composed and compared with
// that profile's golden picture. The bundle path must be set before the first image lookup.
// Without a content bundle the test is skipped.
TEST(ParentsIconsTest, EveryDeviceHasSharpIconsOfItsOwnSize) {
    if (!*knot_test::testBundleDir()) GTEST_SKIP() << "this build makes no content bundle";
    platform::Bundle::setMainBundlePath(knot_test::testBundleDir());
    struct Icon {
        const char* name;
        platform::Color row;  // the menu row's colour behind it
    };
    const Icon icons[] = {
        {"icon-menu-share", {0xF5 / 255.0, 0xA6 / 255.0, 0x23 / 255.0, 1}},
        {"icon-menu-rate", {0xE9 / 255.0, 0x4B / 255.0, 0x5A / 255.0, 1}},
        {"icon-menu-feedback", {0x4A / 255.0, 0x90 / 255.0, 0xE2 / 255.0, 1}},
        {"icon-menu-info", {0xED / 255.0, 0xDE / 255.0, 0x41 / 255.0, 1}},
        {"icon-menu-moreapps", {0x7E / 255.0, 0xD3 / 255.0, 0x21 / 255.0, 1}},
        {"icon-x", {0.95, 0.95, 0.95, 1}},
    };
    for (const char* profile : {"ipad", "iphone-retina"}) {
        SCOPED_TRACE(profile);
        ui_test::ProfileScope scope(profile);
        // Named images must be looked up afresh under each profile; one kept from the tablet's
        // pass would have the wrong size and scale for the phone.
        platform::purgeNamedImages();
        const bool pad = std::string(profile) == "ipad";
        const double cell = pad ? 92 : 45;
        // One cell per icon: six cells make a strip of 552 by 92 points on the tablet and 270 by
        // 45 on the phone.
        auto root = ui_test::makeView({{0, 0}, {cell * std::size(icons), cell}});
        double x = 0;
        for (const Icon& icon : icons) {
            platform::Image* image = platform::imageNamed(std::string("Assets.bundle/") + icon.name + ".png");
            ASSERT_NE(image, nullptr) << icon.name;
            const double points = std::string(icon.name) == "icon-x" ? (pad ? 32 : 22) : (pad ? 36 : 24);
            EXPECT_EQ(image->size(), (platform::Size{points, points})) << icon.name;
            EXPECT_EQ(image->scale(), platform::Screen::mainScreen()->scale()) << icon.name;
            auto square = ui_test::makeView({{x, 0}, {cell, cell}});
            square->setBackgroundColor(icon.row);
            auto view =
                platform::make<platform::ImageView>([&](platform::ImageView& v) { return v.initWithImage(image); });
            // Equal margins centre the icon: a 36-point icon in a 92-point cell starts at 28, a
            // 24-point one in a 45-point cell at 10.5.
            view->setFrame({{(cell - points) / 2, (cell - points) / 2}, {points, points}});
            square->addSubview(view.get());
            root->addSubview(square.get());
            x += cell;
        }
        root->layoutIfNeeded();
        platform::Compositor compositor;
        EXPECT_TRUE(knot_test::matchesGolden(compositor.compose(root.get()), std::string("parents_icons_") + profile));
    }
    platform::purgeNamedImages();
    platform::Bundle::setMainBundlePath("");
}

}  // namespace

}  // namespace parents_icons_test_cpp
