/*
 * Checks each stage that turns a web page into an app link: meta elements become a list of tags,
 * the tags a nested tree, and the tree a link with targets and a web address. The first tests call
 * these stages directly on text, without a network. The fixture then runs the whole path against a
 * loopback server that records each request, which covers content types, error pages, redirects
 * and very large pages. The device's kind is shared state that decides which targets come first,
 * so the tests switch it for a scope and restore it. Links are compared as short strings.
 */
#include "taskkit/TKWebViewAppLinkResolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "LoopbackServer.h"
#include "TaskKitTestSupport.h"
#include "platform/foundation/JSON.h"
#include "platform/ui/Device.h"

namespace tk_web_view_app_link_resolver_test_cpp {

using platform::Value;
using taskkit_test::finishes;

namespace {

// Dereferences the parse result without a check, so the text must be valid JSON; it is meant for
// the literals in these tests.
Value json(const char* text) { return *platform::jsonParse(std::string_view(text)); }

// Switches the device's kind for a scope.
class IdiomScope {
public:
    // The member is initialised before the body runs, so it holds the profile as it was. Only the
    // idiom is changed in the copy; all other properties of the device stay the same.
    explicit IdiomScope(platform::UserInterfaceIdiom idiom) : _saved(platform::Device::currentProfile()) {
        platform::DeviceProfile profile = _saved;
        profile.idiom = idiom;
        platform::Device::setCurrentProfile(profile);
    }
    // Restoring in the destructor also covers an ASSERT that returns from the test early, so later
    // tests do not inherit the switched kind.
    ~IdiomScope() { platform::Device::setCurrentProfile(_saved); }

private:
    platform::DeviceProfile _saved;
};

// "url|store id|name" per target, absent parts empty.
std::vector<std::string> describe(const TKAppLink* link) {
    std::vector<std::string> out;
    for (const auto& t : link->targets())
        out.push_back(t->URL().string() + "|" + t->appStoreId().value_or("") + "|" + t->appName().value_or(""));
    return out;
}

// The placeholder is not a URL, so it cannot be confused with a real web address.
std::string webOf(const TKAppLink* link) { return link->webURL() ? link->webURL()->string() : "(none)"; }

}  // namespace

// A name is split at its colons. Each part before the last leads into the newest entry of its
// list, opening one if there is none, while the last part appends a new entry with the content
// under "_value". Two "al:ios:url" tags thus give one ios group with two urls, whereas an "al:ios"
// between them starts a second group. In the last case "_value" already holds the text "W", so the
// path cannot go through it and the tag is dropped.
TEST(TKWebViewAppLinkResolverTreeTest, TagsBuildTheTreeTheirNamesDescribe) {
    struct Case {
        const char* name;
        const char* tags;
        const char* tree;
    };
    const Case cases[] = {
        {"one group",
         R"([{"property": "al:ios:url", "content": "U"}, {"property": "al:ios:app_name", "content": "N"}])",
         R"({"ios": [{"url": [{"_value": "U"}], "app_name": [{"_value": "N"}]}]})"},
        {"a repeated full name adds a value",
         R"([{"property": "al:ios:url", "content": "A"}, {"property": "al:ios:url", "content": "B"}])",
         R"({"ios": [{"url": [{"_value": "A"}, {"_value": "B"}]}]})"},
        {"a bare tag opens a new group that later tags fill",
         R"([{"property": "al:ios"}, {"property": "al:ios:url", "content": "A"},
             {"property": "al:ios"}, {"property": "al:ios:url", "content": "B"}])",
         R"({"ios": [{"url": [{"_value": "A"}]}, {"url": [{"_value": "B"}]}]})"},
        {"a bare tag with content has a value of its own",
         R"([{"property": "al:web", "content": "W"}, {"property": "al:web:url", "content": "U"}])",
         R"({"web": [{"_value": "W", "url": [{"_value": "U"}]}]})"},
        {"a tag without content still opens its place", R"([{"property": "al:ios:url"}])",
         R"({"ios": [{"url": [{}]}]})"},
        {"empty content is content", R"([{"property": "al:ios:url", "content": ""}])",
         R"({"ios": [{"url": [{"_value": ""}]}]})"},
        {"other names and no names are left out",
         R"([{"property": "og:title", "content": "T"}, {"property": "alx:ios:url", "content": "X"},
             {"content": "no name"}, {"property": 7, "content": "number"}, "not an object"])",
         R"({})"},
        {"deep names nest", R"([{"property": "al:a:b:c", "content": "V"}])",
         R"({"a": [{"b": [{"c": [{"_value": "V"}]}]}]})"},
        {"a path through a value is left out",
         R"([{"property": "al:x:_value", "content": "V"}, {"property": "al:x", "content": "W"},
             {"property": "al:x:_value:y", "content": "Z"}])",
         R"({"x": [{"_value": [{"_value": "V"}]}, {"_value": "W"}]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Value tree = TKWebViewAppLinkResolver::parseALData(json(c.tags).arrayValue());
        EXPECT_EQ(tree, json(c.tree)) << tree.description();
    }
}

TEST(TKWebViewAppLinkResolverTreeTest, MetaElementsAreReadInDocumentOrderAsAPageScriptWouldSeeThem) {
    // Element and attribute names match in any case, but the "al:" prefix of the value does not.
    // Entities are decoded, so "Caf&eacute; &amp; Co" is read as "Café & Co". The content of a
    // template is not part of the document tree and is skipped, while a meta inside svg or a
    // paragraph counts.
    const std::string page = R"(<!doctype html>
<html><head>
<meta property="al:ios:url" content="first://a">
<meta property="og:title" content="not app-link data">
<META PROPERTY="al:ios:app_name" CONTENT="Caf&eacute; &amp; Co">
<meta property="AL:ios:url" content="upper case prefix is another name">
<meta name="al:ios:url" content="a name is no property">
<template><meta property="al:ios:url" content="inside a template"></template>
</head><body>
<div><p><meta property="al:ios"></p></div>
<svg><meta property="al:web:url" content="https://example.com/web"></svg>
<meta property="al:web:should_fallback" content="">
</body></html>)";
    // A meta without a content attribute yields a tag without that key, and an empty attribute
    // yields an empty string. The tree keeps the two apart, so the list must do so as well.
    const Value expected = json(R"([
        {"property": "al:ios:url", "content": "first://a"},
        {"property": "al:ios:app_name", "content": "Café & Co"},
        {"property": "al:ios"},
        {"property": "al:web:url", "content": "https://example.com/web"},
        {"property": "al:web:should_fallback", "content": ""}])");
    EXPECT_EQ(Value(TKWebViewAppLinkResolver::metaTagsOfPage(page)), expected);
}

TEST(TKWebViewAppLinkResolverTreeTest, DeeplyNestedPagesAreRead) {
    std::string page = "<html><body>";
    // None of the spans is closed, so each nests in the one before it, 100000 levels deep. Code
    // that called itself once per level could exhaust the stack on such a page.
    for (int i = 0; i < 100000; ++i) page += "<span>";
    // The only tag sits at the deepest level, so it is found only if the walk gets to the bottom.
    page += R"(<meta property="al:ios:url" content="deep://a">)";
    const Value::Array tags = TKWebViewAppLinkResolver::metaTagsOfPage(page);
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tags[0]["content"], Value("deep://a"));
}

// Runs the tree stage alone, with a fixed destination and no network, once per case and under the
// device kind the case names.
TEST(TKWebViewAppLinkResolverTreeTest, TargetsOfTheDevicesKindComeBeforeGenericOnesAndTheWebFallbackFollowsItsTags) {
    struct Case {
        const char* name;
        platform::UserInterfaceIdiom idiom;
        const char* tree;
        std::vector<std::string> targets;
        // The web address the link should have: the tag's own, the destination when no tag gives
        // one, or "(none)" when the fallback is turned off.
        const char* web;
    };
    using platform::UserInterfaceIdiom;
    const char* kinds = R"({"ios": [{"url": [{"_value": "generic://a"}]}],
                            "iphone": [{"url": [{"_value": "phone://b"}]}],
                            "ipad": [{"url": [{"_value": "pad://c"}]}]})";
    const Case cases[] = {
        {"phone", UserInterfaceIdiom::Phone, kinds, {"phone://b||", "generic://a||"}, "https://example.com/dest"},
        {"tablet", UserInterfaceIdiom::Pad, kinds, {"pad://c||", "generic://a||"}, "https://example.com/dest"},
        {"lists pair up by position; a shorter one lacks its later entries",
         UserInterfaceIdiom::Pad,
         R"({"ios": [{"url": [{"_value": "x://1"}, {"_value": "x://2"}],
                      "app_store_id": [{"_value": "11"}],
                      "app_name": [{"_value": "One"}, {"_value": "Two"}, {"_value": "Three"}]}]})",
         {"x://1|11|One", "x://2||Two"},
         "https://example.com/dest"},
        {"two groups in tag order",
         UserInterfaceIdiom::Phone,
         R"({"ios": [{"url": [{"_value": "g://1"}], "app_name": [{"_value": "G1"}]},
                     {"url": [{"_value": "g://2"}], "app_name": [{"_value": "G2"}]}]})",
         {"g://1||G1", "g://2||G2"},
         "https://example.com/dest"},
        {"a target without a usable address is left out",
         UserInterfaceIdiom::Phone,
         R"({"ios": [{"url": [{"_value": "not a url"}, {}, {"_value": "ok://1"}]}]})",
         {"ok://1||"},
         "https://example.com/dest"},
        {"web url",
         UserInterfaceIdiom::Phone,
         R"({"web": [{"url": [{"_value": "https://example.com/w"}]}]})",
         {},
         "https://example.com/w"},
        {"should_fallback False",
         UserInterfaceIdiom::Phone,
         R"({"web": [{"url": [{"_value": "https://example.com/w"}], "should_fallback": [{"_value": "False"}]}]})",
         {},
         "(none)"},
        {"should_fallback no",
         UserInterfaceIdiom::Phone,
         R"({"web": [{"should_fallback": [{"_value": "NO"}]}]})",
         {},
         "(none)"},
        {"should_fallback 0",
         UserInterfaceIdiom::Phone,
         R"({"web": [{"should_fallback": [{"_value": "0"}]}]})",
         {},
         "(none)"},
        {"should_fallback true keeps the destination",
         UserInterfaceIdiom::Phone,
         R"({"web": [{"should_fallback": [{"_value": "true"}]}]})",
         {},
         "https://example.com/dest"},
        {"only the first web group and first values count",
         UserInterfaceIdiom::Phone,
         R"({"web": [{"url": [{"_value": "https://example.com/1"}, {"_value": "https://example.com/2"}]},
                     {"should_fallback": [{"_value": "false"}]}]})",
         {},
         "https://example.com/1"},
        {"no tags", UserInterfaceIdiom::Phone, "{}", {}, "https://example.com/dest"},
    };
    // Stands for the address the page was asked for: it becomes the link's source URL and its
    // default web address.
    const platform::URL destination = *platform::URL::parse("https://example.com/dest");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Created anew in each pass, so the kind is put back before the next case sets its own.
        IdiomScope idiom(c.idiom);
        TKAppLink* link = TKWebViewAppLinkResolver::appLinkFromALData(json(c.tree).dictionaryValue(), destination);
        EXPECT_EQ(link->sourceURL(), destination);
        EXPECT_EQ(describe(link), c.targets);
        EXPECT_EQ(webOf(link), c.web);
    }
}

namespace {

// A server of pages with app-link tags, and the requests it saw.
class ResolverServerTest : public ::testing::Test {
protected:
    // Sets up every route before the server starts, so no request can arrive while the routes are
    // still being added.
    void SetUp() override {
        auto& http = server.http();
        // Runs ahead of the routes for each request, so paths without a handler would be recorded
        // too. It notes the path with the value of the header that asks for the tags, for example
        // "/app al". Returning Unhandled lets the matching route answer as usual.
        http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
            // Handlers run on the server's threads while the test may read or clear the list on
            // its own.
            std::lock_guard lock(mutex);
            seen.push_back(req.path + " " + req.get_header_value("Prefer-Html-Meta-Tags"));
            return httplib::Server::HandlerResponse::Unhandled;
        });
        // Has a generic group and one for phones but none for tablets, so the same page gives two
        // targets on a phone and one on a tablet.
        http.Get("/app", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"(<html><head>
                <meta property="al:ios:url" content="generic://item/1">
                <meta property="al:ios:app_store_id" content="12345">
                <meta property="al:ios:app_name" content="Generic App">
                <meta property="al:iphone:url" content="phone://item/1">
                <meta property="al:iphone:app_name" content="Phone App">
                <meta property="al:web:url" content="https://example.com/item/1">
                </head><body>Item</body></html>)",
                            "text/html; charset=utf-8");
        });
        http.Get("/nofallback", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"(<meta property="al:ios:url" content="generic://x">
                               <meta property="al:web:should_fallback" content="false">)",
                            "text/html");
        });
        // The single byte E9 is "é" in ISO-8859-1 but is not valid UTF-8 on its own, so the name
        // comes out as "Café" only if the charset of the header is applied.
        http.Get("/latin1", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string("<meta property=\"al:ios:url\" content=\"x://1\">"
                                        "<meta property=\"al:ios:app_name\" content=\"Caf\xe9\">"),
                            "text/html; charset=iso-8859-1");
        });
        // The text would be a usable tag in an HTML page, so the content type alone decides that
        // no target comes of it.
        http.Get("/text", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"(<meta property="al:ios:url" content="text://shown-as-text">)", "text/plain");
        });
        http.Get("/json", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"al:ios:url": "json://x"})", "application/json");
        });
        http.Get("/broken", [](const httplib::Request&, httplib::Response& res) {
            res.status = 500;
            res.set_content("<html><body>Internal error</body></html>", "text/html");
        });
        // An error status does not hide the tags: this page must still give its target.
        http.Get("/broken-with-tags", [](const httplib::Request&, httplib::Response& res) {
            res.status = 503;
            res.set_content(R"(<meta property="al:ios:url" content="fallback://down">)", "text/html");
        });
        // /hop/N redirects N times before the page.
        http.Get(R"(/hop/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
            const int left = std::stoi(req.matches[1]);
            if (left == 0)
                return res.set_content(R"(<meta property="al:ios:url" content="end://of-chain">)", "text/html");
            // Odd steps answer 302 and even ones 301, so one chain covers both kinds of redirect.
            res.status = left % 2 ? 302 : 301;
            // Step 3 sends a relative Location, which has to be resolved against the address that
            // sent it; the other steps send a full URL.
            res.set_header("Location", left == 3 ? "/hop/2" : server.url("/hop/" + std::to_string(left - 1)));
        });
        // Redirects to itself, so only the limit on redirects can end the chain.
        http.Get("/loop", [this](const httplib::Request&, httplib::Response& res) {
            res.status = 307;
            res.set_header("Location", server.url("/loop"));
        });
        // The Location is a valid URL whose scheme cannot be fetched over HTTP.
        http.Get("/to-custom", [](const httplib::Request&, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", "customapp://item/1");
        });
        // A redirect status without a Location header, which leaves no address to go on to.
        http.Get("/nowhere", [](const httplib::Request&, httplib::Response& res) { res.status = 302; });
        // A 32 MB page whose head carries the tags, made as it is sent.
        http.Get("/huge", [this](const httplib::Request&, httplib::Response& res) {
            // The server calls this block again and again with the current offset and the length
            // still to send, until the whole size is sent or the connection ends. The page is
            // never held in memory as a whole.
            res.set_content_provider(
                kHugePage, "text/html", [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    // Only the first piece carries the head with its tag; all later ones are
                    // filler.
                    std::string chunk = offset == 0 ? R"(<html><head><meta property="al:ios:url" content="huge://1">)"
                                                      "</head><body>"
                                                    : "";
                    // Sends at most 64 KB per call, so the count of bytes grows in small steps and
                    // shows how far the transfer got before it stopped.
                    const std::size_t n = std::min<std::size_t>(length, 64 * 1024);
                    while (chunk.size() < n) chunk += "<p>more of the page</p>\n";
                    // The filler loop may run past n, so the piece is cut to the exact size. The
                    // pieces must add up to the length announced for the page.
                    chunk.resize(n);
                    hugeSent += n;
                    return sink.write(chunk.data(), n);
                });
        });
        server.start();
    }
    // The server stops before the members its handlers read go.
    void TearDown() override { server.stop(); }

    // Returns a task that may still be pending, so callers wait with finishes() before they read
    // its error or result.
    TKTask* resolve(const std::string& path) {
        return TKWebViewAppLinkResolver::sharedInstance()->appLinkFromURLInBackground(
            *platform::URL::parse(server.url(path)));
    }
    // For finished tasks only. The description after the check is evaluated only when the check
    // fails, that is, when there is an error to describe. Callers assert that the link is not null
    // before they use it.
    TKAppLink* linkOf(TKTask* task) {
        EXPECT_FALSE(task->error()) << task->error()->description();
        // The cast is unchecked: it fits tasks from resolve(), while a task from followRedirects
        // holds a Page instead.
        return static_cast<TKAppLink*>(task->result().get());
    }
    // Returns a copy made under the lock, so the caller can compare it while handlers go on
    // recording.
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex);
        return seen;
    }

    // Far more than a fetch keeps, so a transfer that was cut short is easy to tell from a full
    // one.
    static constexpr std::size_t kHugePage = 32 * 1024 * 1024;
    std::atomic<std::size_t> hugeSent{0};  // before the server, whose handlers count on it
    knot_test::LoopbackServer server;
    std::mutex mutex;
    std::vector<std::string> seen;
};

}  // namespace

TEST_F(ResolverServerTest, APageWithTagsGivesItsTargetsForThisDeviceThenGenericOnesAndItsWebAddress) {
    for (auto idiom : {platform::UserInterfaceIdiom::Phone, platform::UserInterfaceIdiom::Pad}) {
        IdiomScope scope(idiom);
        TKTask* task = resolve("/app");
        ASSERT_TRUE(finishes(task));
        TKAppLink* link = linkOf(task);
        ASSERT_TRUE(link);
        // The source is the address that was asked for, even though the page names another one in
        // its web tag.
        EXPECT_EQ(link->sourceURL().string(), server.url("/app"));
        if (idiom == platform::UserInterfaceIdiom::Phone)
            EXPECT_EQ(describe(link),
                      (std::vector<std::string>{"phone://item/1||Phone App", "generic://item/1|12345|Generic App"}));
        else
            EXPECT_EQ(describe(link), (std::vector<std::string>{"generic://item/1|12345|Generic App"}));
        EXPECT_EQ(webOf(link), "https://example.com/item/1");
    }
    // Two passes leave two entries, so each resolve fetched the page once and asked for the "al"
    // tags.
    EXPECT_EQ(requests(), (std::vector<std::string>{"/app al", "/app al"}));
}

// None of these replies fails its task, whatever its status or content type. A reply without tags
// gives a link with no targets and the requested address as its web address, so the caller still
// has something to open.
TEST_F(ResolverServerTest, RepliesWithoutUsableTagsGiveTheAddressItselfAsFallback) {
    struct Case {
        const char* path;
        std::vector<std::string> targets;
        const char* web;  // "" for the address asked for
    };
    const Case cases[] = {
        {"/nofallback", {"generic://x||"}, "(none)"},
        {"/latin1", {"x://1||Café"}, ""},
        {"/text", {}, ""},  // shown as text: no elements
        {"/json", {}, ""},
        {"/broken", {}, ""},  // a server's error page is a page
        {"/broken-with-tags", {"fallback://down||"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        TKTask* task = resolve(c.path);
        ASSERT_TRUE(finishes(task));
        TKAppLink* link = linkOf(task);
        ASSERT_TRUE(link);
        EXPECT_EQ(describe(link), c.targets);
        // An empty string in the table starts with its terminating zero, so the test on its first
        // character picks the address that was asked for.
        EXPECT_EQ(webOf(link), *c.web ? std::string(c.web) : server.url(c.path));
    }
}

TEST_F(ResolverServerTest, OnlyTheStartOfAPageIsFetchedAndReadForItsTags) {
    // A fetch keeps a few hundred kilobytes of the page and stops the
    // transfer there: a page of any size costs that much memory and parsing.
    TKTask* fetch =
        TKWebViewAppLinkResolver::sharedInstance()->followRedirects(*platform::URL::parse(server.url("/huge")));
    ASSERT_TRUE(finishes(fetch));
    ASSERT_FALSE(fetch->error());
    // The result of the fetch stage is the page itself, not a link, so it needs its own cast.
    const auto* page = static_cast<const TKWebViewAppLinkResolver::Page*>(fetch->result().get());
    EXPECT_GT(page->data().size(), 0u);
    // The bound of 1 MB is looser than the amount a fetch keeps, so it rules out reading the whole
    // page without fixing the exact size.
    EXPECT_LE(page->data().size(), 1024u * 1024u);
    // The server may have sent more than the client kept, because data already on its way still
    // counts here. The check therefore asks only that the count stay below the full 32 MB.
    EXPECT_LT(hugeSent.load(), kHugePage) << "the rest of the page was not sent";

    // Fetches the page again through the full path. The tag is in the first piece sent, so it
    // survives the cut and still gives its target.
    TKTask* task = resolve("/huge");
    ASSERT_TRUE(finishes(task));
    TKAppLink* link = linkOf(task);
    ASSERT_TRUE(link);
    EXPECT_EQ(describe(link), std::vector<std::string>{"huge://1||"});
}

TEST_F(ResolverServerTest, RedirectsAreFollowedOneFetchAtATimeEachAskingForTheTags) {
    // The steps are 4 to 3 by 301, 3 to 2 by 302 with the relative address, 2 to 1 by 301, 1 to 0
    // by 302, and then the page.
    TKTask* task = resolve("/hop/4");
    ASSERT_TRUE(finishes(task));
    TKAppLink* link = linkOf(task);
    ASSERT_TRUE(link);
    EXPECT_EQ(describe(link), std::vector<std::string>{"end://of-chain||"});
    // The link is for the address asked for, not where the redirects led.
    EXPECT_EQ(link->sourceURL().string(), server.url("/hop/4"));
    EXPECT_EQ(webOf(link), server.url("/hop/4"));
    // Four redirects make five requests, since the final page is fetched too. The header must be
    // on each of them, not just on the first.
    EXPECT_EQ(requests(), (std::vector<std::string>{"/hop/4 al", "/hop/3 al", "/hop/2 al", "/hop/1 al", "/hop/0 al"}));
}

// Tests both sides of the limit: a chain of exactly the allowed length ends in a link, while one
// redirect more, or an endless loop, ends in an error.
TEST_F(ResolverServerTest, RedirectsAreBounded) {
    const int bound = TKWebViewAppLinkResolver::kMaximumRedirects;
    TKTask* last = resolve("/hop/" + std::to_string(bound));
    ASSERT_TRUE(finishes(last));
    EXPECT_TRUE(linkOf(last));

    // The loop is spelled as a std::string because all entries of the braced list must have the
    // same type for it to be deduced.
    for (const std::string& path : {"/hop/" + std::to_string(bound + 1), std::string("/loop")}) {
        SCOPED_TRACE(path);
        {
            // Drops the requests of earlier passes so that the count below covers this one alone.
            // The inner block releases the mutex before the next fetch, whose handler has to lock
            // it to record the request.
            std::lock_guard lock(mutex);
            seen.clear();
        }
        TKTask* task = resolve(path);
        ASSERT_TRUE(finishes(task));
        ASSERT_TRUE(task->error());
        EXPECT_EQ(task->error()->domain(), platform::kURLErrorDomain);
        EXPECT_EQ(task->error()->code(), platform::kURLErrorHTTPTooManyRedirects);
        EXPECT_NE(task->error()->localizedDescription().find("More than 16 redirects"), std::string::npos);
        // The first fetch plus one for each redirect that was followed. With a limit of 16 that
        // makes 17 requests, and the redirect in the last reply is no longer fetched.
        EXPECT_EQ(requests().size(), static_cast<std::size_t>(bound + 1));
    }
}

// A redirect to a scheme that cannot be fetched and one without a Location end alike: the task
// fails with a bad server response and holds no link, rather than falling back to the address
// asked for.
TEST_F(ResolverServerTest, RedirectsThatLeadNowhereFetchableFailTheTask) {
    struct Case {
        const char* path;
        std::int64_t code;
    };
    const Case cases[] = {
        // The transport fetches only http and https addresses.
        {"/to-custom", platform::kURLErrorBadServerResponse},
        {"/nowhere", platform::kURLErrorBadServerResponse},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        TKTask* task = resolve(c.path);
        ASSERT_TRUE(finishes(task));
        ASSERT_TRUE(task->error());
        EXPECT_EQ(task->error()->domain(), platform::kURLErrorDomain);
        EXPECT_EQ(task->error()->code(), c.code);
        // A failed task holds no result beside its error, so a caller cannot take a partial link
        // from it.
        EXPECT_FALSE(task->result());
    }
}

// Needs none of the fixture's pages, only an address at which nobody answers.
TEST(ResolverTransportTest, AnAddressThatCannotBeReachedFailsTheTaskWithTheTransportsError) {
    std::string url;
    {
        // Starting and stopping a real server yields a well-formed address whose port has just
        // been given up, so connecting to it is refused. A port picked by hand might be in use.
        knot_test::LoopbackServer closed;
        closed.start();
        url = closed.url("/app");
        closed.stop();
    }  // nothing listens there any more
    TKTask* task = TKWebViewAppLinkResolver::sharedInstance()->appLinkFromURLInBackground(*platform::URL::parse(url));
    ASSERT_TRUE(finishes(task));
    ASSERT_TRUE(task->error());
    EXPECT_EQ(task->error()->domain(), platform::kURLErrorDomain);
    // The transport's own code must reach the caller, which keeps an unreachable host apart from
    // the bad server response reported for a redirect that leads nowhere.
    EXPECT_EQ(task->error()->code(), platform::kURLErrorCannotConnectToHost);
}

}  // namespace tk_web_view_app_link_resolver_test_cpp
