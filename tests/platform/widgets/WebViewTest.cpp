#include "platform/widgets/WebView.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "WidgetTestSupport.h"
#include "platform/foundation/Data.h"
#include "support/TestSupport.h"

using namespace platform;
using widget_test::FreshApp;
using widget_test::makeView;
using widget_test::panelMatches;

namespace {

const char* const kPage = R"(<html><head><title>Privacy</title><script>document.write("no")</script></head><body>
<h1>Privacy</h1>
<h2>What we keep</h2>
<p>Nothing that names <b>you</b>. Read <a href="https://example.org/more">more here</a>.</p>
<ul><li>No accounts</li><li>No tracking</li><li>No ads</li></ul>
<ol><li>First</li><li>Second</li></ol>
</body></html>)";

struct Links : WebViewDelegate {
    std::vector<std::string> tapped;
    int failures = 0;
    void webViewDidTapLink(WebView*, const std::string& a) override { tapped.push_back(a); }
    void webViewDidFailLoad(WebView*) override { ++failures; }
};

TEST(WebViewTest, APageWithHeadingsAListAndALink) {
    EXPECT_TRUE(panelMatches("widgets_web_view", {320, 420}, [](View* root) {
        auto web = makeView<WebView>({{0, 0}, {320, 420}});
        ASSERT_TRUE(web->loadHTMLString(kPage));
        root->addSubview(web);
    }));
}

TEST(WebViewTest, LinkTapsGoToTheDelegate) {
    FreshApp app;
    Links links;
    auto window = makeView<Window>({{0, 0}, {768, 1024}});
    auto web = makeView<WebView>({{0, 0}, {320, 400}});
    web->setWebDelegate(&links);
    window->addSubview(web);
    window->makeKeyAndVisible();
    ASSERT_TRUE(web->loadHTMLString(R"(<p style="margin:0"><a href="mailto:help@example.org">Write to us</a></p>)"));
    EXPECT_EQ(web->document()->title(), "");
    window->beginTouch(1, {20, 10});
    window->endTouch(1, {20, 10});
    window->beginTouch(2, {20, 300});  // below the text
    window->endTouch(2, {20, 300});
    EXPECT_EQ(links.tapped, (std::vector<std::string>{"mailto:help@example.org"}));

    knot_test::TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("privacy.html"), dataFromString(kPage)));
    EXPECT_TRUE(web->loadFile(dir.file("privacy.html")));
    EXPECT_EQ(web->document()->title(), "Privacy");
    EXPECT_GT(web->contentSize().height, 200);
    EXPECT_FALSE(web->loadFile(dir.file("missing.html")));
    EXPECT_EQ(links.failures, 1);
    window->setHidden(true);
}

TEST(WebViewTest, BadPagesRenderOrFailCleanly) {
    std::string deep;
    for (int i = 0; i < 5000; ++i) deep += "<div>";
    std::string wide;
    for (int i = 0; i < 2000; ++i) wide += "<p>line " + std::to_string(i) + "</p>";
    struct Case {
        std::string html;
        bool shown;
    };
    const Case cases[] = {
        {"<p>unclosed <b>bold <i>and <a href=", true},
        {"</div></div><li>stray</p><table><tr><td>cell", true},
        {std::string("text\0with a NUL", 15), true},
        {"\xff\xfe<p>\xc3</p>", true},
        {deep, false},                                           // too deep
        {std::string(HTMLDocument::kMaxBytes + 1, 'x'), false},  // too large
        {wide, true},
    };
    for (const Case& c : cases) {
        auto doc = HTMLDocument::parse(c.html, 300);
        EXPECT_EQ(doc != nullptr, c.shown) << c.html.substr(0, 40);
    }
    // A long page lays out; its picture is refused past the largest size
    // and the view shows nothing rather than failing.
    auto web = makeView<WebView>({{0, 0}, {320, 400}});
    ASSERT_TRUE(web->loadHTMLString(wide));
    EXPECT_GT(web->contentSize().height, 20000);
}

}  // namespace
