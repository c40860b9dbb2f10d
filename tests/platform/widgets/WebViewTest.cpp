#include "platform/widgets/WebView.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "EndlessReplyServer.h"
#include "GraphServer.h"
#include "WidgetTestSupport.h"
#include "platform/foundation/Data.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Timer.h"
#include "platform/foundation/URL.h"
#include "platform/net/URLRequest.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"
#include "support/platform/HeldForkServer.h"

namespace web_view_test_cpp {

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
    int finished = 0;
    void webViewDidTapLink(WebView*, const std::string& a) override { tapped.push_back(a); }
    void webViewDidFailLoad(WebView*) override { ++failures; }
    void webViewDidFinishLoad(WebView*) override { ++finished; }
};

// Turns the main loop until the view's layout has answered.
bool laidOut(WebView* web) {
    return RunLoop::main()->runUntil([&] { return !web->isLayingOut(); }, knot_test::kEventWait);
}

TEST(WebViewTest, APageWithHeadingsAListAndALink) {
    EXPECT_TRUE(panelMatches("widgets_web_view", {320, 420}, [](View* root) {
        auto web = makeView<WebView>({{0, 0}, {320, 420}});
        ASSERT_TRUE(web->loadHTMLString(kPage));
        ASSERT_TRUE(laidOut(web.get()));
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
    ASSERT_TRUE(laidOut(web.get()));
    ASSERT_NE(web->document(), nullptr);
    EXPECT_EQ(web->document()->title(), "");
    EXPECT_EQ(links.finished, 1);
    window->beginTouch(1, {20, 10});
    window->endTouch(1, {20, 10});
    window->beginTouch(2, {20, 300});  // below the text
    window->endTouch(2, {20, 300});
    EXPECT_EQ(links.tapped, (std::vector<std::string>{"mailto:help@example.org"}));

    knot_test::TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("privacy.html"), dataFromString(kPage)));
    EXPECT_TRUE(web->loadFile(dir.file("privacy.html")));
    ASSERT_TRUE(laidOut(web.get()));
    ASSERT_NE(web->document(), nullptr);
    EXPECT_EQ(web->document()->title(), "Privacy");
    EXPECT_GT(web->contentSize().height, 200);
    EXPECT_EQ(links.finished, 2);
    // What is known at once is told at once: the page shown before goes.
    EXPECT_FALSE(web->loadFile(dir.file("missing.html")));
    EXPECT_EQ(links.failures, 1);
    EXPECT_EQ(web->document(), nullptr);
    EXPECT_FALSE(web->loadHTMLString(""));
    EXPECT_FALSE(web->loadHTMLString(std::string(HTMLDocument::kMaxBytes + 1, 'x')));
    EXPECT_EQ(links.failures, 3);
    EXPECT_FALSE(web->isLayingOut());
    window->setHidden(true);
}

// A PNG of one colour.
void writeSolidPNG(const std::string& path, int width, int height, double r, double g, double b) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, r, g, b);
    cairo_paint(cr);
    cairo_destroy(cr);
    ASSERT_EQ(cairo_surface_write_to_png(surface, path.c_str()), CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(surface);
}

TEST(WebViewTest, LocalImagesBesideThePageAreShownAndNothingElse) {
    knot_test::TempDir dir;
    std::filesystem::create_directories(dir.path() / "page" / "art");
    writeSolidPNG(dir.file("page/art/red.png"), 40, 30, 1, 0, 0);
    writeSolidPNG(dir.file("outside.png"), 40, 300, 0, 0, 1);
    // Refused images take no room: the red one stands at the page's left.
    std::filesystem::create_symlink(dir.file("outside.png"), dir.file("page/link.png"));
    const std::string page =
        "<body style=\"margin:0;background:white\"><img src=\"../outside.png\">"
        "<img src=\"http://example.org/x.png\"><img src=\"link.png\"><img src=\"file://" +
        dir.file("outside.png") + "\"><img src=\"art/red.png\"></body>";
    ASSERT_TRUE(writeFile(dir.file("page/index.html"), dataFromString(page)));

    auto web = makeView<WebView>({{0, 0}, {200, 100}});
    ASSERT_TRUE(web->loadFile(dir.file("page/index.html")));
    ASSERT_TRUE(laidOut(web.get()));
    ASSERT_NE(web->document(), nullptr);
    EXPECT_GE(web->document()->height(), 30);
    EXPECT_LT(web->document()->height(), 60) << "the tall image outside the folder takes no room";
    Compositor compositor({.scale = 1});
    const Picture& shown = compositor.compose(web.get());
    EXPECT_EQ(shown.pixel(20, 15), (Picture::RGBA{255, 0, 0, 255}));
    EXPECT_EQ(shown.pixel(60, 15), (Picture::RGBA{255, 255, 255, 255}));

    // The same page as a string finds its images only with a base folder;
    // a file:// address inside the folder is taken too.
    ASSERT_TRUE(web->loadHTMLString(page));
    ASSERT_TRUE(laidOut(web.get()));
    ASSERT_NE(web->document(), nullptr);
    EXPECT_LT(web->document()->height(), 30);
    ASSERT_TRUE(web->loadHTMLString(
        "<body style=\"margin:0\"><img src=\"file://" + dir.file("page/art/red.png") + "\"></body>", dir.file("page")));
    ASSERT_TRUE(laidOut(web.get()));
    ASSERT_NE(web->document(), nullptr);
    EXPECT_GE(web->document()->height(), 30);
    EXPECT_EQ(compositor.compose(web.get()).pixel(20, 15), (Picture::RGBA{255, 0, 0, 255}));
}

TEST(WebViewTest, BadPagesRenderOrFailCleanly) {
    std::string deep;
    for (int i = 0; i < 5000; ++i) deep += "<div>";
    std::string wide;
    for (int i = 0; i < 150; ++i) wide += "<p style=\"margin:150px 0\">line " + std::to_string(i) + "</p>";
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
    // A long page lays out.
    auto web = makeView<WebView>({{0, 0}, {320, 400}});
    ASSERT_TRUE(web->loadHTMLString(wide));
    ASSERT_TRUE(laidOut(web.get()));
    EXPECT_GT(web->contentSize().height, 20000);
}

// The nesting guard counts what the parser builds: "<div/>" opens a div (only
// void elements close themselves), and a closing tag of an element that is
// not open closes nothing.
TEST(WebViewTest, NestingIsCountedAsTheParserNestsElements) {
    auto repeat = [](const std::string& piece, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += piece;
        return out;
    };
    const int deep = HTMLDocument::kMaxDepth + 20;
    struct Case {
        const char* name;
        std::string html;
        bool shown;
    };
    const Case cases[] = {
        {"self-closed divs", repeat("<div/>", deep), false},
        {"stray closing tags between divs", repeat("<div></span>", deep), false},
        {"stray closing tags before divs", repeat("</b></i>", deep) + repeat("<div>", deep), false},
        {"void elements written closed", repeat("<br/><img src=x />", deep), true},
        {"closed divs", repeat("<div>a</div>", deep), true},
        {"a closing tag takes the elements inside with it", repeat("<div><b><i>x</div>", deep), true},
        {"siblings that close each other", repeat("<p>para<li>item", deep), true},
        {"tags in a script", "<script>" + repeat("if (a<div) x();", deep) + "</script>", true},
        {"tags in a style sheet", "<style>" + repeat("/*<div>*/", deep) + "</style>", true},
        {"tags in a comment", "<!-- " + repeat("<div>", deep) + " -->", true},
        {"tags after a script", "<script>x</script>" + repeat("<div>", deep), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HTMLDocument::Refusal refusal = HTMLDocument::Refusal::None;
        const bool laidOut = HTMLDocument::parse(c.html, 300, {}, &refusal) != nullptr;
        if (c.shown) {
            // What is counted here is depth, not time: the pages that reconstruct
            // formatting elements take 60-130 ms of the layout's 250, and a
            // loaded machine may take them past it.
            EXPECT_TRUE(laidOut || refusal == HTMLDocument::Refusal::TooMuchLayout)
                << HTMLDocument::refusalMessage(refusal);
        } else {
            EXPECT_FALSE(laidOut);
            EXPECT_EQ(refusal, HTMLDocument::Refusal::TooDeep) << HTMLDocument::refusalMessage(refusal);
        }
    }
}

// A page far taller than the largest picture the screen takes is drawn in
// bands where it shows: its end is drawn, not left blank.
TEST(WebViewTest, AVeryLongPageIsDrawnWhereverItIsScrolledTo) {
    const std::string page =
        "<body style=\"margin:0;background:white\"><div style=\"height:40000px\">top</div>"
        "<div style=\"background:#ff0000;height:200px\">end</div></body>";
    auto web = makeView<WebView>({{0, 0}, {320, 400}});
    ASSERT_TRUE(web->loadHTMLString(page));
    ASSERT_TRUE(laidOut(web.get()));
    ASSERT_GE(web->contentSize().height, 40200);
    Compositor compositor({.scale = 2});
    web->setContentOffset({0, web->maximumContentOffset().y});
    const Picture& end = compositor.compose(web.get());
    EXPECT_EQ(end.pixel(300, 700), (Picture::RGBA{255, 0, 0, 255})) << "the red end of the page";
    EXPECT_EQ(end.pixel(300, 100), (Picture::RGBA{255, 255, 255, 255}));
    // Only the bands near what shows exist, whatever the page's length.
    std::size_t bands = 0;
    for (const auto& page : web->subviews())
        for (const auto& band : page->subviews()) bands += dynamic_cast<DrawnView*>(band.get()) != nullptr;
    EXPECT_LE(bands, 3u);
    web->setContentOffset({0, 0});
    EXPECT_EQ(compositor.compose(web.get()).pixel(300, 700), (Picture::RGBA{255, 255, 255, 255}));
}

// ---- Pages from addresses

// What the delegate is asked and told, in order, as lines; it refuses the
// addresses in `refused`.
struct Navigator : WebViewDelegate {
    std::vector<std::string> events;
    std::vector<std::string> refused;
    std::optional<Error> error;

    static const char* typeName(WebViewNavigationType type) {
        return type == WebViewNavigationType::LinkClicked ? "link" : "other";
    }
    std::string path(const std::string& url) const {
        auto parsed = URL::parse(url);
        return parsed && parsed->hasAuthority() && parsed->host() == "127.0.0.1" ? parsed->path() : url;
    }
    bool webViewShouldStartLoad(WebView*, URLRequest* request, WebViewNavigationType type) override {
        const bool allowed = std::find(refused.begin(), refused.end(), path(request->url())) == refused.end();
        events.push_back(std::string("should ") + typeName(type) + " " + path(request->url()) +
                         (allowed ? "" : " refused"));
        return allowed;
    }
    void webViewDidStartLoad(WebView*) override { events.push_back("start"); }
    void webViewDidFinishLoad(WebView* view) override { events.push_back("finish " + view->document()->title()); }
    void webViewDidFailLoadWithError(WebView*, const Error& e) override {
        error = e;
        events.push_back("fail " + e.domain() + " " + std::to_string(e.code()));
    }
    void webViewDidTapLink(WebView*, const std::string& address) override { events.push_back("tap " + address); }
    bool ended() const {
        return !events.empty() && (events.back().starts_with("finish") || events.back().starts_with("fail"));
    }
};

std::string page(const std::string& title, const std::string& body = {}) {
    return "<html><head><title>" + title + "</title></head><body style=\"margin:0\">" + body + "</body></html>";
}

class WebViewNavigationTest : public ::testing::Test {
protected:
    void SetUp() override {
        graph.on("GET", "/a", knot_test::GraphReply::redirect(302, "/b"));
        graph.on("GET", "/b", knot_test::GraphReply::redirect(301, "/c"));
        graph.on("GET", "/c",
                 knot_test::GraphReply::text(page("C", R"(<p style="margin:0"><a href="next">Next</a></p>)"),
                                             "text/html; charset=utf-8"));
        graph.on("GET", "/next", knot_test::GraphReply::text(page("Next"), "text/html"));
        graph.on("GET", "/app", knot_test::GraphReply::redirect(302, "ktconnect://success?x=1"));
        graph.on("GET", "/slow", knot_test::GraphReply::dripping(page("Slow"), 4, 0.5));
        graph.start();
        web = makeView<WebView>({{0, 0}, {320, 400}});
        web->setWebDelegate(&navigator);
    }
    void TearDown() override {
        web->stopLoading();
        graph.stop();
    }
    std::string at(const std::string& path) const { return "https://" + graph.host() + path; }
    void load(const std::string& path) { web->loadRequest(URLRequest::requestWithURL(at(path))); }
    bool waitForEnd() {
        return RunLoop::main()->runUntil([&] { return navigator.ended(); }, knot_test::kEventWait);
    }

    knot_test::GraphServer graph;
    Navigator navigator;
    Ref<WebView> web;
};

TEST_F(WebViewNavigationTest, EachRedirectIsDecidedOnAndTheLastPageShows) {
    load("/a");
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(navigator.events,
              (std::vector<std::string>{"should other /a", "start", "should other /b", "should other /c", "finish C"}));
    EXPECT_EQ(web->request()->url(), at("/c"));
    EXPECT_FALSE(web->isLoading());
}

TEST_F(WebViewNavigationTest, ARefusedLoadOrRedirectIsNotLoaded) {
    navigator.refused = {"/a"};
    load("/a");
    EXPECT_EQ(navigator.events, (std::vector<std::string>{"should other /a refused"}));
    EXPECT_FALSE(web->isLoading());
    EXPECT_EQ(graph.receivedCount(), 0u);

    navigator.events.clear();
    navigator.refused = {"/c"};
    load("/a");
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(navigator.events, (std::vector<std::string>{"should other /a", "start", "should other /b",
                                                          "should other /c refused", "fail WebKitErrorDomain 102"}));
    EXPECT_EQ(web->document(), nullptr);
    EXPECT_EQ(graph.receivedCount(), 2u);  // /c was never asked for
}

TEST_F(WebViewNavigationTest, ARedirectToAnApplicationsSchemeIsDecidedOnButNotLoaded) {
    load("/app");
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(navigator.events,
              (std::vector<std::string>{"should other /app", "start", "should other ktconnect://success?x=1",
                                        "fail NSURLErrorDomain -1002"}));
    navigator.events.clear();
    navigator.refused = {"ktconnect://success?x=1"};
    load("/app");
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(navigator.events.back(), "fail WebKitErrorDomain 102");
}

TEST_F(WebViewNavigationTest, ATappedLinkOfALoadedPageIsDecidedOnAndLoaded) {
    FreshApp app;
    auto window = makeView<Window>({{0, 0}, {768, 1024}});
    window->addSubview(web);
    window->makeKeyAndVisible();
    load("/c");
    ASSERT_TRUE(waitForEnd());

    navigator.events.clear();
    navigator.refused = {"/next"};
    window->beginTouch(1, {15, 8});
    window->endTouch(1, {15, 8});
    EXPECT_EQ(navigator.events, (std::vector<std::string>{"should link /next refused"}));
    EXPECT_EQ(web->document()->title(), "C");

    navigator.events.clear();
    navigator.refused.clear();
    window->beginTouch(2, {15, 8});
    window->endTouch(2, {15, 8});
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(navigator.events, (std::vector<std::string>{"should link /next", "start", "finish Next"}));
    window->setHidden(true);
}

TEST_F(WebViewNavigationTest, ANewLoadOrAStopCancelsTheLoadInProgress) {
    load("/slow");
    ASSERT_TRUE(web->isLoading());
    load("/c");
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(navigator.events, (std::vector<std::string>{"should other /slow", "start", "should other /c",
                                                          "fail NSURLErrorDomain -999", "start", "finish C"}));
    navigator.events.clear();
    load("/slow");
    web->stopLoading();
    EXPECT_EQ(navigator.events,
              (std::vector<std::string>{"should other /slow", "start", "fail NSURLErrorDomain -999"}));
    EXPECT_FALSE(web->isLoading());
}

TEST_F(WebViewNavigationTest, AnAddressThatIsNotAWebAddressFailsAsUnsupported) {
    web->loadRequest(URLRequest::requestWithURL("file:///etc/hostname"));
    EXPECT_EQ(navigator.events,
              (std::vector<std::string>{"should other file:///etc/hostname", "start", "fail NSURLErrorDomain -1002"}));
    EXPECT_EQ(web->document(), nullptr);
}

// A page of any size is read only up to the largest page the view shows:
// one that grows past it, says it will, or is the endless body of a reply
// that asks for a password, fails the load with a clear error, and the
// server gets out a small part of what it would send.
TEST(WebViewPageBoundTest, APageLargerThanTheViewShowsFailsTheLoad) {
    knot_test::EndlessReplyServer server;
    auto web = makeView<WebView>({{0, 0}, {320, 400}});
    Navigator navigator;
    web->setWebDelegate(&navigator);
    for (const char* path : {"/endless", "/declared", "/challenge"}) {
        SCOPED_TRACE(path);
        navigator.events.clear();
        navigator.error.reset();
        const std::uint64_t sentBefore = server.bytesSent();
        web->loadRequest(URLRequest::requestWithURL(server.url(path)));
        ASSERT_TRUE(RunLoop::main()->runUntil([&] { return navigator.ended(); }, knot_test::kEventWait));
        ASSERT_TRUE(navigator.error);
        EXPECT_EQ(navigator.error->code(), kURLErrorDataLengthExceedsMaximum);
        EXPECT_NE(navigator.error->localizedDescription().find("larger than"), std::string::npos);
        EXPECT_EQ(web->document(), nullptr);
        EXPECT_FALSE(web->isLoading());
        EXPECT_LT(server.bytesSent() - sentBefore, server.limit() / 8);
    }
    EXPECT_LT(WebView::kMaximumPageLength, server.limit() / 8);
}

// ---- Pages refused at their layout

std::string repeated(const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

// A page from an address that is refused fails its load as a page too large
// does, with the bound it passed in its message.
TEST(WebViewLayoutBoundTest, ARefusedPageFromAnAddressFailsTheLoadWithItsBound) {
    knot_test::GraphServer graph;
    graph.on("GET", "/deep", knot_test::GraphReply::text(repeated("<div>", 300), "text/html"));
    graph.on("GET", "/floats",
             knot_test::GraphReply::text(
                 "<style>i{float:left;width:300px;height:2px}</style>" + repeated("<i></i>", 8000), "text/html"));
    graph.on("GET", "/fine",
             knot_test::GraphReply::text(repeated("<table><tr><td>", 3) + "x" + repeated("</td></tr></table>", 3),
                                         "text/html"));
    graph.start();
    auto web = makeView<WebView>({{0, 0}, {320, 400}});
    Navigator navigator;
    web->setWebDelegate(&navigator);
    struct Case {
        const char* path;
        const char* message;  // empty: shown
    };
    const Case cases[] = {
        {"/deep", "nests elements deeper than the 256 levels"},
        {"/floats", "250 ms of processor time"},
        {"/fine", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // A layout the machine was too busy to run by its deadline could
        // not run, and says so: as a person would, the test loads the page
        // again, a few times.
        for (int attempt = 0; attempt < 3; ++attempt) {
            navigator.events.clear();
            navigator.error.reset();
            web->loadRequest(URLRequest::requestWithURL("https://" + graph.host() + c.path));
            ASSERT_TRUE(RunLoop::main()->runUntil([&] { return navigator.ended(); }, knot_test::kEventWait));
            if (!navigator.error || navigator.error->code() != kWebViewErrorLayoutCouldNotRun) break;
            std::printf("%s: the layout could not run, loaded again\n", c.path);
        }
        if (*c.message == 0) {
            EXPECT_EQ(navigator.events.back(), "finish ");
            EXPECT_NE(web->document(), nullptr);
            continue;
        }
        ASSERT_TRUE(navigator.error);
        EXPECT_EQ(navigator.error->code(), kURLErrorDataLengthExceedsMaximum);
        EXPECT_NE(navigator.error->localizedDescription().find(c.message), std::string::npos)
            << navigator.error->localizedDescription();
        EXPECT_EQ(web->document(), nullptr);
    }
    graph.stop();
}

// ---- Layouts off the main thread

const char* const kWaitLine = "the main thread waits for another process";

std::size_t waitLines(const LogCapture& log) {
    std::size_t n = 0;
    for (const std::string& line : log.lines()) n += line.find(kWaitLine) != std::string::npos;
    return n;
}

// A page's title and size as the delegate is told of it.
struct Told : WebViewDelegate {
    std::vector<std::string> events;
    void webViewDidFinishLoad(WebView* view) override {
        events.push_back("finish " + view->document()->title() + " at " +
                         std::to_string(static_cast<int>(view->document()->width())));
    }
    void webViewDidFailLoad(WebView*) override { events.push_back("fail"); }
    void webViewDidFailLoadWithError(WebView*, const Error& e) override {
        events.push_back("fail " + e.domain() + " " + std::to_string(e.code()) + " " + e.localizedDescription());
    }
};

// Whether the indicator turns, shown, in the middle of what the view shows.
::testing::AssertionResult indicatorShown(WebView* web) {
    ActivityIndicator* busy = web->loadingIndicator();
    if (!busy || busy->isHidden() || !busy->isAnimating() || busy->superview() != web)
        return ::testing::AssertionFailure() << "no turning indicator";
    const Point middle = web->bounds().center(), at = busy->center();
    if (std::abs(at.x - middle.x) > 1e-9 || std::abs(at.y - middle.y) > 1e-9)
        return ::testing::AssertionFailure() << "the indicator is at " << at.x << ", " << at.y << ", not in the middle";
    return ::testing::AssertionSuccess();
}

// A page laid out: the indicator turns in the middle of the view until the
// answer comes on the main queue, and the delegate is told once the page
// shows. A new width keeps the page as it was until its own layout answers,
// and tells the delegate nothing; the main thread never waits for the
// child meanwhile.
TEST(WebViewLayoutTest, TheIndicatorTurnsUntilThePageIsLaidOutAndANewWidthKeepsThePageMeanwhile) {
    LogCapture log;
    Told told;
    auto web = makeView<WebView>({{0, 0}, {320, 400}});
    web->setWebDelegate(&told);
    EXPECT_TRUE(web->loadingIndicator()->isHidden());
    ASSERT_TRUE(web->loadHTMLString("<title>One</title>" + repeated("<p>paragraph</p>", 60)));
    // The answer comes on the main queue: not before the loop turns.
    EXPECT_TRUE(web->isLayingOut());
    EXPECT_TRUE(indicatorShown(web.get()));
    EXPECT_EQ(web->document(), nullptr);
    ASSERT_TRUE(laidOut(web.get()));
    ASSERT_NE(web->document(), nullptr);
    EXPECT_TRUE(web->loadingIndicator()->isHidden());
    EXPECT_FALSE(web->loadingIndicator()->isAnimating());
    EXPECT_EQ(told.events, (std::vector<std::string>{"finish One at 320"}));
    EXPECT_EQ(web->pageLayoutCount(), 1u);

    // Scrolled down, then made narrower: the page laid out at 320 stays,
    // the indicator in the middle of what shows.
    web->setContentOffset({0, 300});
    web->setFrame({{0, 0}, {200, 400}});
    web->layoutIfNeeded();
    EXPECT_TRUE(web->isLayingOut());
    EXPECT_TRUE(indicatorShown(web.get()));
    ASSERT_NE(web->document(), nullptr);
    EXPECT_EQ(web->document()->width(), 320);
    EXPECT_EQ(web->contentSize().width, 320);
    ASSERT_TRUE(laidOut(web.get()));
    ASSERT_NE(web->document(), nullptr);
    EXPECT_EQ(web->document()->width(), 200);
    EXPECT_EQ(web->contentSize().width, 200);
    EXPECT_EQ(web->pageLayoutCount(), 2u);
    EXPECT_EQ(told.events.size(), 1u) << "a new width tells the delegate nothing";
    // The same width again asks for nothing.
    web->setFrame({{0, 0}, {200, 400}});
    web->layoutIfNeeded();
    EXPECT_FALSE(web->isLayingOut());
    EXPECT_EQ(web->pageLayoutCount(), 2u);
    EXPECT_EQ(waitLines(log), 0u);
}

// A view without a width takes the page and lays it out once it has one.
TEST(WebViewLayoutTest, AViewWithoutAWidthLaysThePageOutWhenItGetsOne) {
    Told told;
    auto web = makeView<WebView>({{0, 0}, {0, 0}});
    web->setWebDelegate(&told);
    ASSERT_TRUE(web->loadHTMLString("<title>Later</title><p>x</p>"));
    EXPECT_FALSE(web->isLayingOut());
    EXPECT_EQ(web->pageLayoutCount(), 0u);
    web->setFrame({{0, 0}, {240, 300}});
    web->layoutIfNeeded();
    EXPECT_TRUE(web->isLayingOut());
    ASSERT_TRUE(laidOut(web.get()));
    EXPECT_EQ(told.events, (std::vector<std::string>{"finish Later at 240"}));
    EXPECT_EQ(web->pageLayoutCount(), 1u);
}

// A layout whose child cannot run (here, one that stands still, as does a
// child made while another thread held a lock it needs, and a second one
// after it) fails its page with a message that says so, says nothing of
// the page, and the next layout asks again: a new width, the page given
// again, a page from an address loaded again.
void standStill() {
    for (;;) pause();
}

TEST(WebViewLayoutTest, APageWhoseLayoutCouldNotRunFailsNowAndIsLaidOutWhenAskedAgain) {
    LogCapture log;
    Told told;
    auto web = makeView<WebView>({{0, 0}, {320, 400}});
    web->setWebDelegate(&told);
    const std::string page = "<title>Again</title><p>x</p>";
    struct Hook {
        ~Hook() { HTMLDocument::setChildHook(nullptr); }
    } hook;
    HTMLDocument::setChildHook(standStill);
    ASSERT_TRUE(web->loadHTMLString(page));
    ASSERT_TRUE(laidOut(web.get()));
    EXPECT_EQ(web->document(), nullptr);
    EXPECT_EQ(told.events, (std::vector<std::string>{"fail"}));
    EXPECT_TRUE(log.contains("web view: The page could not be laid out now."));

    HTMLDocument::setChildHook(nullptr);
    web->setFrame({{0, 0}, {300, 400}});
    web->layoutIfNeeded();
    ASSERT_TRUE(laidOut(web.get()));
    ASSERT_NE(web->document(), nullptr);
    EXPECT_EQ(web->document()->title(), "Again");
    EXPECT_EQ(told.events.size(), 1u) << "a new width tells the delegate nothing";

    // At a new width that cannot be laid out now, the page laid out before
    // stays; the width after asks again.
    HTMLDocument::setChildHook(standStill);
    web->setFrame({{0, 0}, {280, 400}});
    web->layoutIfNeeded();
    ASSERT_TRUE(laidOut(web.get()));
    ASSERT_NE(web->document(), nullptr);
    EXPECT_EQ(web->document()->width(), 300);
    HTMLDocument::setChildHook(nullptr);
    web->setFrame({{0, 0}, {260, 400}});
    web->layoutIfNeeded();
    ASSERT_TRUE(laidOut(web.get()));
    EXPECT_EQ(web->document()->width(), 260);

    told.events.clear();
    ASSERT_TRUE(web->loadHTMLString(page));
    ASSERT_TRUE(laidOut(web.get()));
    EXPECT_EQ(told.events, (std::vector<std::string>{"finish Again at 260"}));

    // A page from an address.
    knot_test::GraphServer graph;
    graph.on("GET", "/page", knot_test::GraphReply::text(page, "text/html"));
    graph.start();
    Navigator navigator;
    web->setWebDelegate(&navigator);
    HTMLDocument::setChildHook(standStill);
    web->loadRequest(URLRequest::requestWithURL("https://" + graph.host() + "/page"));
    ASSERT_TRUE(RunLoop::main()->runUntil([&] { return navigator.ended(); }, knot_test::kEventWait));
    ASSERT_TRUE(navigator.error);
    EXPECT_EQ(navigator.error->domain(), kWebViewErrorDomain);
    EXPECT_EQ(navigator.error->code(), kWebViewErrorLayoutCouldNotRun);
    EXPECT_EQ(navigator.error->localizedDescription(), "The page could not be laid out now.");
    EXPECT_FALSE(web->isLoading());
    HTMLDocument::setChildHook(nullptr);
    navigator.events.clear();
    web->loadRequest(URLRequest::requestWithURL("https://" + graph.host() + "/page"));
    ASSERT_TRUE(RunLoop::main()->runUntil([&] { return navigator.ended(); }, knot_test::kEventWait));
    EXPECT_EQ(navigator.events.back(), "finish Again");
    graph.stop();
    EXPECT_EQ(waitLines(log), 0u);
}

// A page from an address is loading until it is laid out: a stop, or a
// page given meanwhile, cancels it, and its layout's answer is dropped.
TEST(WebViewLayoutTest, ALoadIsCancelledWhileItsPageIsLaidOut) {
    knot_test::GraphServer graph;
    graph.on("GET", "/page", knot_test::GraphReply::text(page("Loaded"), "text/html"));
    graph.start();
    auto web = makeView<WebView>({{0, 0}, {320, 400}});
    Navigator navigator;
    web->setWebDelegate(&navigator);
    struct Case {
        const char* name;
        std::function<void()> meanwhile;
        std::vector<std::string> after;  // the delegate's events after the load's start
        const char* shown;               // the title shown at the end; null for nothing
    };
    const Case cases[] = {
        {"stopped", [&] { web->stopLoading(); }, {"fail NSURLErrorDomain -999"}, nullptr},
        {"a page given",
         [&] { EXPECT_TRUE(web->loadHTMLString(page("Given"))); },
         {"fail NSURLErrorDomain -999", "finish Given"},
         "Given"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        navigator.events.clear();
        web->loadRequest(URLRequest::requestWithURL("https://" + graph.host() + "/page"));
        // The page has come: its layout is asked for and under way.
        ASSERT_TRUE(RunLoop::main()->runUntil([&] { return web->isLayingOut(); }, knot_test::kEventWait));
        EXPECT_TRUE(web->isLoading());
        c.meanwhile();
        EXPECT_FALSE(web->isLoading());
        ASSERT_TRUE(laidOut(web.get()));
        std::vector<std::string> after(navigator.events.begin() + 2, navigator.events.end());
        EXPECT_EQ(after, c.after);
        if (c.shown) {
            ASSERT_NE(web->document(), nullptr);
            EXPECT_EQ(web->document()->title(), c.shown);
        } else {
            EXPECT_EQ(web->document(), nullptr);
        }
    }
    graph.stop();
}

// ---- Layouts while the fork server stands still
//
// Each case runs in a copy of this program with a fork server of its own
// (support/platform/HeldForkServer.h), stopped while the case needs every
// layout to wait: a layout asked for then waits until the server goes on,
// however long, as the layouts of the game do when its server is stopped.

// The state letter of the thread a view's queue lays its pages out on ('S'
// while it waits), or 0 while there is none.
char layoutThreadState() {
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != "web view layout") continue;
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const std::size_t end = line.rfind(')');
        return end != std::string::npos && end + 2 < line.size() ? line[end + 2] : '?';
    }
    return 0;
}

// Turns the main loop until a repeating timer has fired `times` times: the
// loop turns while a layout waits.
bool loopTurns(int times) {
    int fired = 0;
    Ref<Timer> timer(Timer::scheduledTimer(0.01, true, [&](Timer*) { ++fired; }));
    const bool turned = RunLoop::main()->runUntil([&] { return fired >= times; }, knot_test::kEventWait);
    timer->invalidate();
    return turned;
}

class WebViewHeldLayout : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(knot_test::copyHasForkServer()) << "run by WebViewHeldLayoutTest"; }
};

// The page given returns at once and the loop turns while the server stands
// still; once it goes on, the page shows.
TEST_F(WebViewHeldLayout, DISABLED_APageIsGivenWhileTheServerStandsStill) {
    LogCapture log;
    Told told;
    auto web = makeView<WebView>({{0, 0}, {320, 400}});
    web->setWebDelegate(&told);
    knot_test::HeldForkServer held;
    ASSERT_TRUE(held.isHeld());
    ASSERT_TRUE(web->loadHTMLString("<title>Held</title><p>x</p>"));
    ASSERT_TRUE(loopTurns(10));
    EXPECT_TRUE(web->isLayingOut());
    EXPECT_TRUE(indicatorShown(web.get()));
    EXPECT_EQ(web->document(), nullptr);
    EXPECT_TRUE(told.events.empty());
    held.resume();
    ASSERT_TRUE(laidOut(web.get()));
    EXPECT_EQ(told.events, (std::vector<std::string>{"finish Held at 320"}));
    EXPECT_TRUE(web->loadingIndicator()->isHidden());
    EXPECT_EQ(waitLines(log), 0u);
}

// Pages given while another is laid out: the newest is shown and told, the
// answer of the one under way is dropped, and the one between is never laid
// out.
TEST_F(WebViewHeldLayout, DISABLED_ANewerPageReplacesOneBeingLaidOut) {
    Told told;
    auto web = makeView<WebView>({{0, 0}, {320, 400}});
    web->setWebDelegate(&told);
    knot_test::HeldForkServer held;
    ASSERT_TRUE(held.isHeld());
    for (const char* title : {"First", "Second", "Third"})
        ASSERT_TRUE(web->loadHTMLString("<title>" + std::string(title) + "</title><p>x</p>"));
    EXPECT_EQ(web->pageLayoutCount(), 3u);
    held.resume();
    ASSERT_TRUE(laidOut(web.get()));
    EXPECT_EQ(told.events, (std::vector<std::string>{"finish Third at 320"}));
    // Whatever else was under way has answered by now (the queue runs one at
    // a time), and was dropped.
    ASSERT_TRUE(loopTurns(3));
    EXPECT_EQ(told.events.size(), 1u);
    EXPECT_EQ(web->document()->title(), "Third");
}

// A new width while the page is laid out: the page shows at the newest
// width, told once. A new width of a page shown keeps it while laid out.
TEST_F(WebViewHeldLayout, DISABLED_ANewWidthWhileThePageIsLaidOut) {
    Told told;
    auto web = makeView<WebView>({{0, 0}, {320, 400}});
    web->setWebDelegate(&told);
    {
        knot_test::HeldForkServer held;
        ASSERT_TRUE(held.isHeld());
        ASSERT_TRUE(web->loadHTMLString("<title>Wide</title>" + repeated("<p>paragraph</p>", 20)));
        web->setFrame({{0, 0}, {250, 400}});
        web->layoutIfNeeded();
        EXPECT_TRUE(indicatorShown(web.get()));
    }
    ASSERT_TRUE(laidOut(web.get()));
    EXPECT_EQ(told.events, (std::vector<std::string>{"finish Wide at 250"}));
    EXPECT_EQ(web->pageLayoutCount(), 2u);

    knot_test::HeldForkServer held;
    ASSERT_TRUE(held.isHeld());
    web->setFrame({{0, 0}, {200, 400}});
    web->layoutIfNeeded();
    ASSERT_TRUE(loopTurns(10));
    EXPECT_TRUE(indicatorShown(web.get()));
    ASSERT_NE(web->document(), nullptr);
    EXPECT_EQ(web->document()->width(), 250) << "the page stays while it is laid out anew";
    held.resume();
    ASSERT_TRUE(laidOut(web.get()));
    EXPECT_EQ(web->document()->width(), 200);
    EXPECT_EQ(told.events.size(), 1u);
}

// A view that goes while its page is laid out: the layout's answer finds it
// gone and calls nothing (AddressSanitizer's build would report a call into
// the freed view), and its queue's worker ends.
TEST_F(WebViewHeldLayout, DISABLED_AViewGoneWhileItsPageIsLaidOutIsLeftAlone) {
    Told told;
    knot_test::HeldForkServer held;
    ASSERT_TRUE(held.isHeld());
    {
        AutoreleasePool pool;
        auto web = makeView<WebView>({{0, 0}, {320, 400}});
        web->setWebDelegate(&told);
        ASSERT_TRUE(web->loadHTMLString("<title>Gone</title><p>x</p>"));
        // Its worker has taken the page up and waits for the server; the
        // next page waits for the worker.
        ASSERT_TRUE(knot_test::waitUntil([] { return layoutThreadState() == 'S'; }));
        ASSERT_TRUE(web->loadHTMLString("<title>Never</title><p>x</p>"));
    }
    ASSERT_TRUE(loopTurns(3));
    EXPECT_EQ(layoutThreadState(), 'S');
    held.resume();
    // The worker ends once it has answered, and posted its answer before.
    ASSERT_TRUE(RunLoop::main()->runUntil([] { return layoutThreadState() == 0; }, knot_test::kEventWait));
    ASSERT_TRUE(loopTurns(3));
    EXPECT_TRUE(told.events.empty());
}

void runHeld(const std::string& name) {
    auto copy = knot_test::ChildProcess::start("WebViewHeldLayout.DISABLED_" + name, {knot_test::kForkServerCopy});
    ASSERT_TRUE(copy.started());
    std::string output;
    while (auto line = copy.readLine()) output += *line + "\n";
    EXPECT_EQ(copy.wait(), 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

TEST(WebViewHeldLayoutTest, APageIsGivenWhileTheServerStandsStill) { runHeld("APageIsGivenWhileTheServerStandsStill"); }
TEST(WebViewHeldLayoutTest, ANewerPageReplacesOneBeingLaidOut) { runHeld("ANewerPageReplacesOneBeingLaidOut"); }
TEST(WebViewHeldLayoutTest, ANewWidthWhileThePageIsLaidOut) { runHeld("ANewWidthWhileThePageIsLaidOut"); }
TEST(WebViewHeldLayoutTest, AViewGoneWhileItsPageIsLaidOutIsLeftAlone) {
    runHeld("AViewGoneWhileItsPageIsLaidOutIsLeftAlone");
}

}  // namespace

}  // namespace web_view_test_cpp
