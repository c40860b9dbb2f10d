/*
 * Checks the built-in device profiles and how choosing one changes what Device and the main Screen
 * report. The expected values sit in a local table, so a test can compare the library's profile
 * list, the current device and the screen against one row. The current profile is state shared by
 * all these tests, which is why those that switch it open a ProfileScope first. The test of the
 * default opens none, so it passes only while no earlier test has left another profile selected.
 */
#include "platform/ui/Device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "platform/foundation/Log.h"
#include "platform/ui/Screen.h"
#include "support/platform/UITestSupport.h"

namespace device_test_cpp {

using namespace platform;
using ui_test::ProfileScope;

namespace {

struct ProfileCase {
    const char* name;
    const char* model;
    const char* machinePrefix;
    UserInterfaceIdiom idiom;
    double width, height, scale;
    bool canVibrate;
};

// Width and height are portrait points, not pixels; the pixel size of the screen mode is derived
// by multiplying with scale, so 320 x 568 at 2 must give 640 x 1136.
const ProfileCase kProfiles[] = {
    {"ipad", "iPad", "iPad", UserInterfaceIdiom::Pad, 768, 1024, 1, false},
    {"ipad-retina", "iPad", "iPad", UserInterfaceIdiom::Pad, 768, 1024, 2, false},
    {"iphone", "iPhone", "iPhone", UserInterfaceIdiom::Phone, 320, 480, 1, true},
    {"iphone-retina", "iPhone", "iPhone", UserInterfaceIdiom::Phone, 320, 480, 2, true},
    {"iphone-4inch", "iPhone", "iPhone", UserInterfaceIdiom::Phone, 320, 568, 2, true},
    {"ipod", "iPod touch", "iPod", UserInterfaceIdiom::Phone, 320, 568, 2, false},
};

}  // namespace

TEST(Device, EveryProfileFixesModelIdiomScreenAndScale) {
    // Comparing the counts makes a profile added to the library fail here until it gets a row of
    // its own.
    ASSERT_EQ(Device::profiles().size(), std::size(kProfiles));
    for (const ProfileCase& c : kProfiles) {
        SCOPED_TRACE(c.name);
        ProfileScope scope(c.name);
        Device* d = Device::current();
        EXPECT_EQ(d->profileName(), c.name);
        EXPECT_EQ(d->model(), c.model);
        // The machine identifier names the same family as the model, in the
        // "FamilyN,M" form the system reports.
        EXPECT_EQ(d->machine().rfind(c.machinePrefix, 0), 0u) << d->machine();
        EXPECT_NE(d->machine().find(','), std::string::npos) << d->machine();
        EXPECT_EQ(d->userInterfaceIdiom(), c.idiom);
        EXPECT_EQ(d->canVibrate(), c.canVibrate);
        EXPECT_TRUE(d->hasMicrophone());
        EXPECT_EQ(d->systemName(), "iOS");
        // Read as a number, the version is one the game's checks accept.
        EXPECT_GE(std::stod(d->systemVersion()), 6.0) << d->systemVersion();

        Screen* s = Screen::mainScreen();
        EXPECT_EQ(s->bounds(), (Rect{{0, 0}, {c.width, c.height}}));
        EXPECT_EQ(s->scale(), c.scale);
        EXPECT_EQ(s->currentMode().size, (Size{c.width * c.scale, c.height * c.scale}));
    }
}

TEST(Device, MachineIdentifiersDifferBetweenProfiles) {
    std::set<std::string> seen;
    // insert() reports false in second when the identifier is already in the set, so a duplicate
    // fails and is printed.
    for (const DeviceProfile& p : Device::profiles()) EXPECT_TRUE(seen.insert(p.machine).second) << p.machine;
}

TEST(Device, DefaultIsTheNonRetinaTablet) {
    EXPECT_EQ(Device::profiles().front().name, "ipad");
    EXPECT_EQ(Device::currentProfile().name, "ipad");
    EXPECT_EQ(Screen::mainScreen()->scale(), 1.0);
}

TEST(Device, TallPhonesAreTheOnesWithAFourInchScreen) {
    // The game tells 4-inch phones by the long side of the bounds and by the
    // pixel size of the screen mode; both must agree.
    for (const DeviceProfile& p : Device::profiles()) {
        SCOPED_TRACE(p.name);
        ProfileScope scope(p.name);
        Rect b = Screen::mainScreen()->bounds();
        // Taking the longer side keeps the check independent of the orientation of the bounds.
        bool tallByBounds = std::max(b.width(), b.height()) == 568;
        bool tallByMode = Screen::mainScreen()->currentMode().size == Size{640, 1136};
        EXPECT_EQ(tallByBounds, tallByMode);
        EXPECT_EQ(tallByBounds, p.name == "iphone-4inch" || p.name == "ipod");
    }
}

TEST(Device, UnknownProfileNameIsRefusedWithALogLineAndChangesNothing) {
    ProfileScope scope("iphone-retina");
    LogCapture capture;
    EXPECT_FALSE(Device::setCurrentProfile("iphone-7"));
    EXPECT_FALSE(Device::setCurrentProfile(""));
    EXPECT_TRUE(capture.contains("unknown device profile 'iphone-7'"));
    EXPECT_TRUE(capture.contains("ipad-retina"));  // the line lists what is known
    // A refused name must leave the scope's profile in force, not fall back to the default.
    EXPECT_EQ(Device::current()->profileName(), "iphone-retina");
    // Lookup by name is case-sensitive, and a miss gives null.
    EXPECT_EQ(Device::profileNamed("IPAD"), nullptr);
}

TEST(Device, CustomProfileTakesEffectEverywhere) {
    ProfileScope scope("ipad");
    // Works on a copy, so the edits below do not reach the built-in entry.
    DeviceProfile custom = *Device::profileNamed("iphone");
    custom.name = "custom";
    custom.systemVersion = "5.1";
    custom.screenSize = {100, 200};
    // This overload takes a whole profile, so its name need not be among the known ones.
    Device::setCurrentProfile(custom);
    EXPECT_EQ(Device::current()->systemVersion(), "5.1");
    EXPECT_EQ(Screen::mainScreen()->bounds().size, (Size{100, 200}));
    EXPECT_NE(Device::current()->description().find("custom"), std::string::npos);
}

}  // namespace device_test_cpp
