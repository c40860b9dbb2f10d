/*
 * Checks how the sandbox picks its home folder and derives the standard folders below it. The home
 * is process-wide state: an explicit setHome() outranks the environment, and clearing it brings
 * the environment back. KNOT_HOME is then used as it stands, while the paths built from
 * XDG_DATA_HOME or HOME end in the application name read from the main bundle's Info.plist. Each
 * test works in its own temporary folder, and the fixture resets the home and the main bundle
 * afterwards.
 */
#include "platform/foundation/Sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "support/TestSupport.h"
#include "support/platform/ScopedEnv.h"

namespace sandbox_test_cpp {

using namespace platform;
using knot_test::ScopedEnv;
using knot_test::TempDir;
namespace fs = std::filesystem;

namespace {

class SandboxTest : public ::testing::Test {
protected:
    // Both settings are static and outlive the fixture, so a home or bundle left set here would
    // leak into whichever test runs next in the process.
    void TearDown() override {
        Sandbox::setHome({});
        Bundle::setMainBundlePath({});
    }
    // A main bundle whose application name is `name`.
    void useBundleNamed(const std::string& name) {
        const fs::path folder = dir.path() / ("bundle-" + name);
        fs::create_directories(folder);
        // ASSERT_TRUE needs a function returning void. On failure it leaves this helper only,
        // before the main bundle path changes.
        ASSERT_TRUE(writePropertyList(Value::Dictionary{{"CFBundleExecutable", name}}, (folder / "Info.plist").string(),
                                      PropertyListFormat::XML));
        Bundle::setMainBundlePath(folder.string());
    }
    TempDir dir;
};

TEST_F(SandboxTest, FoldersLiveUnderTheHomeAndAreCreatedWhenAskedFor) {
    std::string home = (dir.path() / "home").string();
    Sandbox::setHome(home);
    // Setting a home creates nothing on disk; the folders appear once a getter asks for them.
    EXPECT_FALSE(fs::exists(home));

    struct Case {
        // The getters are static and share one signature, so plain function pointers let one loop
        // check them all.
        std::string (*get)();
        const char* relative;
    };
    const Case cases[] = {
        {&Sandbox::documentsDirectory, "Documents"},   {&Sandbox::libraryDirectory, "Library"},
        {&Sandbox::cachesDirectory, "Library/Caches"}, {&Sandbox::preferencesDirectory, "Library/Preferences"},
        {&Sandbox::temporaryDirectory, "tmp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relative);
        std::string path = c.get();
        EXPECT_EQ(path, (fs::path(home) / c.relative).string());
        EXPECT_TRUE(fs::is_directory(path));
    }
    EXPECT_EQ(Sandbox::home(), home);
}

TEST_F(SandboxTest, RelativeHomeIsAnchoredWhenSetAndTrailingSeparatorsDropped) {
    fs::path before = fs::current_path();
    // The process directory is changed only around setHome(), so "profile/" can resolve to the
    // temporary folder only if it is anchored at that moment.
    fs::current_path(dir.path());
    Sandbox::setHome("profile/");
    fs::current_path(before);  // a later change of directory must not move the home
    EXPECT_EQ(Sandbox::home(), (dir.path() / "profile").string());
    EXPECT_EQ(Sandbox::documentsDirectory(), (dir.path() / "profile" / "Documents").string());
}

TEST_F(SandboxTest, HomeComesFromOverrideThenEnvironment) {
    useBundleNamed("beastly");
    std::string knot = dir.file("knot");
    std::string xdg = dir.file("xdg");
    std::string user = dir.file("user");
    struct Case {
        const char* name;
        const char* knotHome;
        const char* xdgDataHome;
        // Owned as a string because some rows build it by concatenation; the const char* columns
        // point into locals that outlive the loop.
        std::string expected;
    };
    const Case cases[] = {
        {"KNOT_HOME wins", knot.c_str(), xdg.c_str(), knot},
        // Named after the main bundle's application.
        {"then XDG_DATA_HOME", nullptr, xdg.c_str(), xdg + "/beastly"},
        {"empty KNOT_HOME is unset", "", xdg.c_str(), xdg + "/beastly"},
        {"relative XDG_DATA_HOME is ignored", nullptr, "relative/data", user + "/.local/share/beastly"},
        {"then HOME", nullptr, nullptr, user + "/.local/share/beastly"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilt for each row, so home() has to read the environment on each call rather than
        // keep its first answer. HOME is set in all rows but decides only the last two.
        ScopedEnv env{{"KNOT_HOME", c.knotHome}, {"XDG_DATA_HOME", c.xdgDataHome}, {"HOME", user.c_str()}};
        EXPECT_EQ(Sandbox::home(), c.expected);
    }

    // With KNOT_HOME present the whole time, the explicit home must win first, and clearing it
    // must uncover KNOT_HOME again.
    ScopedEnv env{{"KNOT_HOME", knot.c_str()}};
    Sandbox::setHome(dir.file("explicit"));
    EXPECT_EQ(Sandbox::home(), dir.file("explicit"));
    Sandbox::setHome({});
    EXPECT_EQ(Sandbox::home(), knot);
}

TEST_F(SandboxTest, FolderThatCannotBeCreatedIsLoggedAndStillNamed) {
    // A file where the home should be: nothing can be created below it.
    std::string blocker = dir.file("blocker");
    std::ofstream(blocker) << "x";
    Sandbox::setHome(blocker);
    LogCapture capture;
    // The getter reports failure through the log alone: its result is the same path a successful
    // call would give, so a caller can't detect the failure from it.
    EXPECT_EQ(Sandbox::cachesDirectory(), blocker + "/Library/Caches");
    EXPECT_TRUE(capture.contains("cannot create directory"));
}

}  // namespace

}  // namespace sandbox_test_cpp
