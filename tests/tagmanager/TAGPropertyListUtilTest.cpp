/*
 * Checks the property-list helpers against real files: a value written under a file name must read
 * back equal, while a missing, unwritable or unparseable file must show in both the return value
 * and the log. The fixture swaps the sandbox home around the test body, so the paths the helpers
 * work out from a bare name land in a throwaway folder. Log collectors are created just before the
 * calls whose lines are checked.
 */
#include "tagmanager/TAGPropertyListUtil.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "TAGTestLog.h"
#include "platform/foundation/Sandbox.h"
#include "support/TestSupport.h"

namespace tag_property_list_util_test_cpp {

namespace {

// Points the documents folder into a fresh temporary home for one test.
class PropertyListHome : public ::testing::Test {
protected:
    void SetUp() override { platform::Sandbox::setHome(_home.path().string()); }
    void TearDown() override { platform::Sandbox::setHome(""); }
    // Being a member, it outlives TearDown, so the home no longer points at this folder when it is
    // destroyed.
    knot_test::TempDir _home;
};

}  // namespace

TEST_F(PropertyListHome, WritesReadsAndRemoves) {
    platform::Value::Dictionary entries{{"conversion", platform::Value("abc")}, {"count", platform::Value(3)}};
    ASSERT_TRUE(TAGPropertyListUtil::writePropertyList("cache.plist", platform::Value(entries)));
    auto back = TAGPropertyListUtil::readPropertyList("cache.plist");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, platform::Value(entries));

    EXPECT_TRUE(TAGPropertyListUtil::removePropertyList("cache.plist"));
    tag_test::LogCollector log;
    EXPECT_FALSE(TAGPropertyListUtil::readPropertyList("cache.plist"));
    EXPECT_TRUE(log->hasPrefix("debug No plist file: "));
    EXPECT_FALSE(TAGPropertyListUtil::removePropertyList("cache.plist"));
    EXPECT_FALSE(log->hasPrefix("error Error clearing out plist"));  // missing is not an error
}

TEST_F(PropertyListHome, AFailedWriteIsReportedAsFailed) {
    // A folder where the file should go: the write cannot replace it.
    std::filesystem::create_directories(TAGPropertyListUtil::plistFilePath("taken.plist") + "/inside");
    tag_test::LogCollector log;
    EXPECT_FALSE(TAGPropertyListUtil::writePropertyList("taken.plist", platform::Value("x")));
    EXPECT_TRUE(log->hasPrefix("warning Failed to Write property list taken.plist with error "));

    // A value with no property-list form.
    EXPECT_FALSE(TAGPropertyListUtil::writePropertyList("null.plist", platform::Value()));
}

TEST_F(PropertyListHome, UnreadableFilesGiveNothing) {
    // Asserted because a file that was never written would also read as nothing. The info line
    // below tells the two apart: a missing file logs a debug line instead.
    ASSERT_TRUE(
        platform::writeFile(TAGPropertyListUtil::plistFilePath("junk.plist"), platform::dataFromString("junk")));
    tag_test::LogCollector log;
    EXPECT_FALSE(TAGPropertyListUtil::readPropertyList("junk.plist"));
    EXPECT_TRUE(log->hasPrefix("info Error reading plist: "));
}

}  // namespace tag_property_list_util_test_cpp
