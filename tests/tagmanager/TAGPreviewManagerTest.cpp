/*
 * Checks which URLs put the shared preview manager into or out of preview, and what it then
 * reports and logs. The fixture tests feed a URL to generatePreviewDataForUrl, then read the mode,
 * path and container id it left behind. They all work on one process-wide instance, so state
 * carries over between calls within a test and must be cleared between tests.
 */
#include "tagmanager/TAGPreviewManager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TAGTestLog.h"

namespace tag_preview_manager_test_cpp {

namespace {

class PreviewManager : public ::testing::Test {
protected:
    // Clearing on both sides keeps out a preview left by earlier code in this process and leaves
    // none for later tests.
    void SetUp() override { TAGPreviewManager::instance()->clear(); }
    void TearDown() override { TAGPreviewManager::instance()->clear(); }
    TAGPreviewManager& preview = *TAGPreviewManager::instance();
};

}  // namespace

TEST_F(PreviewManager, EntersAndLeavesPreviewOfOneContainer) {
    EXPECT_EQ(TAGPreviewManager::instance(), TAGPreviewManager::instance());
    ASSERT_TRUE(preview.generatePreviewDataForUrl("tagmanager.c.app://preview/p?id=C1&ptm_auth=x&ptm_preview=3"));
    EXPECT_EQ(preview.previewMode(), 1);
    EXPECT_EQ(preview.ctfeUrlPath(), "/r?id=C1&ptm_auth=x&ptm_preview=3");
    EXPECT_TRUE(preview.isPreviewingContainer("C1"));
    EXPECT_FALSE(preview.isPreviewingContainer("C2"));

    // Leaving for another id changes nothing.
    EXPECT_FALSE(preview.generatePreviewDataForUrl("tagmanager.c.app://preview/p?id=C2&ptm_preview="));
    EXPECT_TRUE(preview.isPreviewingContainer("C1"));

    // An empty ptm_preview asks to leave, and succeeds here because its id matches the container
    // being previewed.
    EXPECT_TRUE(preview.generatePreviewDataForUrl("tagmanager.c.app://preview/p?id=C1&ptm_preview="));
    EXPECT_EQ(preview.previewMode(), 0);
    EXPECT_FALSE(preview.ctfeUrlPath());
    // The id outlives the preview, so a matching id alone does not mean that the container is
    // being previewed.
    EXPECT_EQ(preview.containerId(), "C1");
    EXPECT_FALSE(preview.isPreviewingContainer("C1"));
}

TEST_F(PreviewManager, OtherUrlsAreRefused) {
    tag_test::LogCollector log;
    for (const char* url :
         {"tagmanager.c.app://preview/p?id=C1&ptm_auth=x&ptm_preview=abc",
          "tagmanager.c.://preview/p?id=C1&ptm_auth=x&ptm_preview=3",
          "https://preview/p?id=C1&ptm_auth=x&ptm_preview=3", "tagmanager.c.app://preview/p?id=C1&ptm_preview=3", ""}) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(preview.generatePreviewDataForUrl(url));
        EXPECT_EQ(preview.previewMode(), 0);
    }
    // One matching line satisfies this, so it does not show that every URL above was logged.
    EXPECT_TRUE(log->hasPrefix("info Not a tag manager Preview Url = "));
}

// The patterns take time that grows with the square of the length: a URL
// longer than any preview URL is refused before they see it.
TEST_F(PreviewManager, OverlongUrlsAreRefusedUnread) {
    tag_test::LogCollector log;
    // The fixed parts take 59 bytes, so a length of 2048 adds 1989 x's to the id. A length under
    // 59 would wrap the unsigned subtraction.
    auto previewUrl = [](std::size_t length) {
        const std::string start = "tagmanager.c.app://preview/p?id=C1", end = "&ptm_auth=x&ptm_preview=3";
        return start + std::string(length - start.size() - end.size(), 'x') + end;
    };
    EXPECT_FALSE(preview.generatePreviewDataForUrl(previewUrl(20000)));
    EXPECT_EQ(preview.previewMode(), 0);
    // Comparing the whole log also shows that the refusal wrote no second line.
    EXPECT_EQ(log->lines(), std::vector<std::string>{
                                "warning Preview link refused: 20000 bytes of a preview link, past the limit of 2048"});
    EXPECT_TRUE(preview.generatePreviewDataForUrl(previewUrl(TAGPreviewManager::kMaxUrlLength)));
    EXPECT_EQ(preview.previewMode(), 1);
}

// The auth token lets whoever holds it preview an unpublished container.
TEST_F(PreviewManager, TheAuthTokenIsNeverLogged) {
    tag_test::LogCollector log;
    preview.generatePreviewDataForUrl("tagmanager.c.app://preview/p?id=C1&ptm_auth=s3cret&ptm_preview=3");
    // The malformed number takes the refusal path, whose log line must hide the token too. The
    // preview entered just before stays in place.
    preview.generatePreviewDataForUrl("tagmanager.c.app://preview/p?id=C1&ptm_auth=s3cret&ptm_preview=zz");
    EXPECT_TRUE(log->has("info Preview Url = tagmanager.c.app://preview/p?id=C1&ptm_auth=<redacted>&ptm_preview=3"));
    for (const auto& line : log->lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    EXPECT_EQ(preview.ctfeUrlPath(), "/r?id=C1&ptm_auth=s3cret&ptm_preview=3");  // the fetch still carries it
}

TEST(TAGPreviewManagerQuery, ContainerIdIsTheFirstParametersValue) {
    EXPECT_EQ(TAGPreviewManager::containerIdForQuery("id=CTR-1&ptm_preview="), "CTR-1");
    EXPECT_EQ(TAGPreviewManager::containerIdForQuery("id=A"), "A");
    EXPECT_EQ(TAGPreviewManager::containerIdForQuery("noequals"), "");
}

}  // namespace tag_preview_manager_test_cpp
