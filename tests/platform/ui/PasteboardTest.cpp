/*
 * Exercises named pasteboards against a temporary home, so each test starts with no boards stored.
 * The fixture points the sandbox at that directory, and the tests then look boards up by name,
 * with the flag deciding whether a missing one is made. Text set through one look-up has to show
 * through another.
 */
#include "platform/ui/Pasteboard.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/foundation/Sandbox.h"
#include "support/TestSupport.h"

namespace pasteboard_test_cpp {

using namespace platform;

namespace {

class PasteboardTest : public ::testing::Test {
protected:
    PasteboardTest() { Sandbox::setHome(home.str()); }
    // This body runs before the members are destroyed, so the sandbox lets go of the directory
    // while it still exists.
    ~PasteboardTest() override { Sandbox::setHome(""); }
    knot_test::TempDir home;
};

TEST_F(PasteboardTest, NamedPasteboardsLastAndAreMadeOnlyWhenAsked) {
    EXPECT_EQ(Pasteboard::pasteboardWithName("kt_app_attribution", false), nullptr);
    Pasteboard* board = Pasteboard::pasteboardWithName("kt_app_attribution", true);
    ASSERT_NE(board, nullptr);
    EXPECT_EQ(board->string(), std::nullopt);
    // The two escaped bytes are one UTF-8 letter, so the text must survive beyond ASCII.
    ASSERT_TRUE(board->setString("attribution-\xC3\xA9"));

    // Another look-up, as a later launch would make it, finds the text.
    Pasteboard* again = Pasteboard::pasteboardWithName("kt_app_attribution", false);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->string(), "attribution-\xC3\xA9");
    EXPECT_TRUE(std::filesystem::exists(home.path() / "Library" / "Pasteboards" / "kt_app_attribution"));

    ASSERT_TRUE(again->setString(std::nullopt));
    EXPECT_EQ(board->string(), std::nullopt);
    Pasteboard::removePasteboardWithName("kt_app_attribution");
    EXPECT_EQ(Pasteboard::pasteboardWithName("kt_app_attribution", false), nullptr);
}

TEST_F(PasteboardTest, NamesThatAreNoFileNamesFindNothing) {
    for (const char* name : {"", "../escape", "a/b", ".hidden"}) {
        // Asking for creation is the stricter case: even then a bad name gives null.
        EXPECT_EQ(Pasteboard::pasteboardWithName(name, true), nullptr) << name;
        Pasteboard::removePasteboardWithName(name);
    }
    EXPECT_FALSE(std::filesystem::exists(home.path() / "escape"));
}

}  // namespace

}  // namespace pasteboard_test_cpp
