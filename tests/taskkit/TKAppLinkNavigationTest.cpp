/*
 * Drives app link navigation on a simulated device and reads back which addresses the application
 * was asked to open. InstalledScope sets which URL schemes have an application, and from that the
 * navigation chooses a target, the web address or nothing. Each opened address is parsed again
 * with TKURL, so what the sender writes into al_applink_data is checked by the code that receives
 * it. The later tests start from a plain address, which a resolver first has to turn into an app
 * link, using a page on a local server or an answer fixed in advance.
 */
#include "taskkit/TKAppLinkNavigation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "LoopbackServer.h"
#include "TaskKitTestSupport.h"
#include "platform/foundation/JSON.h"
#include "platform/ui/Application.h"
#include "platform/ui/Device.h"
#include "taskkit/TKURL.h"
#include "taskkit/TKWebViewAppLinkResolver.h"

namespace tk_app_link_navigation_test_cpp {

using platform::Ref;
using platform::URL;
using platform::Value;
using taskkit_test::finishes;

namespace {

// Dereferences the parse result unchecked, so it is meant for literals and addresses known to
// parse.
URL url(const std::string& text) { return *URL::parse(text); }

// Returns a bare pointer, which callers put into a Ref; a null name becomes nullopt, a target
// without a name.
TKAppLinkTarget* target(const char* address, const char* name = nullptr) {
    return TKAppLinkTarget::appLinkTargetWithURL(url(address), std::nullopt,
                                                 name ? std::optional<std::string>(name) : std::nullopt);
}

// A fresh application on a device with these applications installed.
class InstalledScope {
public:
    // The profile is saved before anything changes. Purging the shared application empties the
    // list of opened addresses, so counts in a test start at zero. An empty scheme list still lets
    // a web address open, as the browser row below shows.
    explicit InstalledScope(std::vector<std::string> schemes) : _saved(platform::Device::currentProfile()) {
        platform::Application::purgeSharedApplication();
        platform::DeviceProfile profile = _saved;
        profile.installedApplicationSchemes = std::move(schemes);
        platform::Device::setCurrentProfile(profile);
    }
    ~InstalledScope() {
        // Profile and application are global, so both are put back for the next test or the next
        // row of a table.
        platform::Device::setCurrentProfile(_saved);
        platform::Application::purgeSharedApplication();
    }
    // Asks the current shared application on each call, because the constructor has thrown away
    // the earlier one.
    const std::vector<std::string>& opened() const { return platform::Application::sharedApplication()->openedURLs(); }

private:
    platform::DeviceProfile _saved;
};

}  // namespace

TEST(TKAppLinkNavigationTest, TheFirstOpenableTargetIsOpenedElseTheWebAddressElseNothing) {
    // Only the two ends of the opened address are compared as text; the JSON between them is
    // parsed and checked key by key.
    struct Case {
        const char* name;
        std::vector<std::string> installed;
        bool withWeb;
        TKAppLinkNavigationType type;
        const char* openedStart;  // null: nothing opened
        const char* openedEnd;
    };
    const Case cases[] = {
        {"first target installed",
         {"first", "second"},
         true,
         TKAppLinkNavigationTypeApp,
         "first://item?al_applink_data=",
         "%7D"},
        {"only the second installed",
         {"second"},
         true,
         TKAppLinkNavigationTypeApp,
         "second://item?x=1&al_applink_data=",
         "%7D"},
        // A fragment stays last: the data goes into the query.
        {"none installed: the browser",
         {},
         true,
         TKAppLinkNavigationTypeBrowser,
         "https://example.com/item?al_applink_data=",
         "%7D#top"},
        {"none installed and no web address", {"other"}, false, TKAppLinkNavigationTypeFailure, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each row, so an address opened by one row cannot count for the next.
        InstalledScope device(c.installed);
        Ref<TKAppLink> link(TKAppLink::appLinkWithSourceURL(
            url("https://example.com/source?id=7"),
            {Ref<TKAppLinkTarget>(target("first://item")), Ref<TKAppLinkTarget>(target("second://item?x=1"))},
            c.withWeb ? std::optional<URL>(url("https://example.com/item#top")) : std::nullopt));
        std::optional<platform::Error> error;
        EXPECT_EQ(TKAppLinkNavigation::navigateToAppLink(link.get(), &error), c.type);
        // Finding nothing to open is reported by the type alone. An error is kept for data that
        // cannot be written, as a later test shows.
        EXPECT_FALSE(error);
        if (!c.openedStart) {
            EXPECT_TRUE(device.opened().empty());
            continue;
        }
        ASSERT_EQ(device.opened().size(), 1u);
        const std::string& opened = device.opened()[0];
        EXPECT_TRUE(opened.starts_with(c.openedStart)) << opened;
        EXPECT_TRUE(opened.ends_with(c.openedEnd)) << opened;

        // The receiver reads the data back.
        Ref<TKURL> received(TKURL::URLWithURL(url(opened)));
        ASSERT_TRUE(received->appLinkData());
        const Value data = *received->appLinkData();
        // The data names the link's source address, not the address of the target that was opened.
        EXPECT_EQ(data["target_url"], Value("https://example.com/source?id=7"));
        EXPECT_EQ(data["user_agent"], Value("TaskKit iOS 1.1.0"));
        EXPECT_EQ(data["version"], Value("1.0"));
        // Extras are written as an empty dictionary even when the caller gave none.
        EXPECT_EQ(data["extras"], Value(Value::Dictionary{}));
        EXPECT_EQ(received->targetURL().string(), "https://example.com/source?id=7");
        // These parameters come from the source address inside the data: "?id=7" gives id = "7",
        // as text.
        EXPECT_EQ(received->targetQueryParameters(), (Value::Dictionary{{"id", "7"}}));
    }
}

TEST(TKAppLinkNavigationTest, ExtrasAndFurtherDataTravelIntactAndTheSendersKeysWin) {
    InstalledScope device({"receiver"});
    // The source address has an escape and an "&" of its own, so decoding it once too often, or
    // not escaping it, would change it.
    Ref<TKAppLink> link(TKAppLink::appLinkWithSourceURL(
        url("https://example.com/a%20b?q=1&r=2"), {Ref<TKAppLinkTarget>(target("receiver://open"))}, std::nullopt));
    const Value::Dictionary extras{{"text", "50% & more = +1 #tag ?/:@[]!$'()*,;"}, {"n", 3}, {"unicode", "Café ✓"}};
    // The caller's user_agent and referer_app_link are kept, but target_url and extras are
    // replaced by the link's source address and by the extras argument.
    const Value::Dictionary data{
        {"user_agent", "Custom Agent"},
        {"version", "1.0"},
        {"target_url", "https://replaced.example.com/"},
        {"extras", Value::Dictionary{{"replaced", true}}},
        {"referer_app_link", Value::Dictionary{{"url", "sender://back"}, {"app_name", "Sender"}}}};
    std::optional<platform::Error> error;
    EXPECT_EQ(TKAppLinkNavigation::navigationWithAppLink(link.get(), extras, data)->navigate(&error),
              TKAppLinkNavigationTypeApp);
    EXPECT_FALSE(error);
    ASSERT_EQ(device.opened().size(), 1u);
    Ref<TKURL> received(TKURL::URLWithURL(url(device.opened()[0])));
    ASSERT_TRUE(received->appLinkData());
    const Value sent = *received->appLinkData();
    EXPECT_EQ(sent["user_agent"], Value("Custom Agent"));
    EXPECT_EQ(sent["target_url"], Value("https://example.com/a%20b?q=1&r=2"));
    ASSERT_TRUE(received->appLinkExtras());
    // The whole dictionary is compared, which also shows that the "replaced" entry from the data
    // did not survive.
    EXPECT_EQ(*received->appLinkExtras(), extras);
    ASSERT_TRUE(received->appLinkReferer());
    EXPECT_EQ(received->appLinkReferer()->sourceURL().string(), "sender://back");
    // One unescaped "&" in the extras would have split the data and raised this count.
    EXPECT_EQ(received->inputQueryParameters().size(), 1u);  // the data is one parameter

    // A version of the sender's own stays as it is (the receiver here, of
    // version 1.0, then ignores the data).
    std::optional<platform::Error> none;
    // Builds the address without opening it, so the version can be examined apart from any
    // navigation.
    const std::optional<URL> other =
        TKAppLinkNavigation::navigationWithAppLink(link.get(), std::nullopt, Value::Dictionary{{"version", "2.0"}})
            ->appLinkURLWithTargetURL(url("receiver://open"), &none);
    ASSERT_TRUE(other);
    // TKURL gives no data for version 2.0, so the parameter is taken out and parsed as plain JSON
    // here.
    const Value parameter = TKURL::queryParametersForURL(*other)[TKURL::kAppLinkDataParameter];
    const std::optional<Value> written = platform::jsonParse(parameter.stringValue());
    ASSERT_TRUE(written);
    EXPECT_EQ((*written)["version"], Value("2.0"));
    // A key the caller leaves out is still filled with its default.
    EXPECT_EQ((*written)["user_agent"], Value("TaskKit iOS 1.1.0"));
    EXPECT_FALSE(TKURL::URLWithURL(*other)->appLinkData());
}

TEST(TKAppLinkNavigationTest, DataThatCannotBeWrittenFailsWithAnErrorAndOpensNothing) {
    InstalledScope device({"receiver"});
    // Both an installed target and a web address are present, so the data is the only thing that
    // can make this fail.
    Ref<TKAppLink> link(TKAppLink::appLinkWithSourceURL(url("https://example.com/s"),
                                                        {Ref<TKAppLinkTarget>(target("receiver://open"))},
                                                        url("https://example.com/web")));
    // JSON has no way to write NaN, which makes these extras impossible to serialise.
    const Value::Dictionary extras{{"ratio", std::numeric_limits<double>::quiet_NaN()}};
    std::optional<platform::Error> error;
    EXPECT_EQ(TKAppLinkNavigation::navigationWithAppLink(link.get(), extras, std::nullopt)->navigate(&error),
              TKAppLinkNavigationTypeFailure);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "NSCocoaErrorDomain");
    EXPECT_TRUE(device.opened().empty());  // the web address is not tried either

    // The same with only a web address.
    Ref<TKAppLink> webOnly(
        TKAppLink::appLinkWithSourceURL(url("https://example.com/s"), {}, url("https://example.com/web")));
    // Cleared so that the check below sees an error from the second call and not the one left by
    // the first.
    error.reset();
    EXPECT_EQ(TKAppLinkNavigation::navigationWithAppLink(webOnly.get(), extras, std::nullopt)->navigate(&error),
              TKAppLinkNavigationTypeFailure);
    EXPECT_TRUE(error);
    EXPECT_TRUE(device.opened().empty());
}

TEST(TKAppLinkNavigationTest, QueryTextEscapesEveryReservedCharacter) {
    // Letters separate the marks, so a failure shows which one was treated wrongly. The "%" itself
    // becomes "%25"; without that, the receiver would take it for the start of an escape.
    EXPECT_EQ(TKAppLinkNavigation::stringByEscapingQueryString(R"({"a":"b c/d?e#f[g]h@i!j$k&l'm(n)o*p+q,r;s=t%u"})"),
              "%7B%22a%22%3A%22b%20c%2Fd%3Fe%23f%5Bg%5Dh%40i%21j%24k%26l%27m%28n%29o%2Ap%2Bq%2Cr%3Bs%3Dt%25u%22%7D");
    // Escaping works on UTF-8 bytes, so "é" becomes two escapes, while the four marks "-._~" stay
    // as they are.
    EXPECT_EQ(TKAppLinkNavigation::stringByEscapingQueryString("é-._~"), "%C3%A9-._~");
}

namespace {

// Serves one page that names an application but no web address, so a fall back to the browser has
// to use the address of the page itself.
class NavigationServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The route is registered before the server starts, so the page is there for the first
        // request.
        server.http().Get("/item", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"(<meta property="al:ios:url" content="itemapp://item/9">
                               <meta property="al:ios:app_name" content="Item App">)",
                            "text/html");
        });
        server.start();
    }
    void TearDown() override {
        server.stop();
        // The default resolver is global; clearing it here keeps a test that stops halfway from
        // leaving its own resolver to later tests.
        TKAppLinkNavigation::setDefaultResolver(nullptr);
    }

    knot_test::LoopbackServer server;
};

// A resolver of this test's own that counts its calls and hands on to the
// page resolver.
class CountingResolver : public platform::Object, public TKAppLinkResolving {
public:
    // Counts the call before handing it on, so a resolution that fails later is counted as well.
    TKTask* appLinkFromURLInBackground(const URL& address) override {
        ++calls;
        return TKWebViewAppLinkResolver::sharedInstance()->appLinkFromURLInBackground(address);
    }
    int calls = 0;
};

}  // namespace

TEST(TKAppLinkNavigationTest, WithoutAnAppLinkTheNavigationFailsAndOpensNothing) {
    // Both schemes are installed, so a missing application cannot be why nothing opens.
    InstalledScope device({"itemapp", "https"});
    std::optional<platform::Error> error;
    EXPECT_EQ(TKAppLinkNavigation::navigateToAppLink(nullptr, &error), TKAppLinkNavigationTypeFailure);
    EXPECT_FALSE(error);
    // Extras alone do not help: without a link there is no address to attach them to.
    EXPECT_EQ(TKAppLinkNavigation::navigationWithAppLink(nullptr, Value::Dictionary{{"a", 1}}, std::nullopt)
                  ->navigate(&error),
              TKAppLinkNavigationTypeFailure);
    EXPECT_FALSE(error);
    EXPECT_TRUE(device.opened().empty());
}

namespace {

// A resolver that answers at once with what it was given: no app link, or
// an object that is not one.
class AnsweringResolver : public platform::Object, public TKAppLinkResolving {
public:
    // Holds a reference, so the answer lives as long as the resolver does.
    explicit AnsweringResolver(Ref<platform::Object> answer) : _answer(std::move(answer)) {}
    TKTask* appLinkFromURLInBackground(const URL&) override { return TKTask::taskWithResult(_answer.get()); }

private:
    Ref<platform::Object> _answer;
};

}  // namespace

TEST(TKAppLinkNavigationTest, AResolutionWithoutAnAppLinkNavigatesToNothing) {
    InstalledScope device({"itemapp", "https"});
    // One answer is null and the other a boxed number. A resolver's result is a plain object, so
    // its type has to be checked before it is used as an app link.
    for (Ref<platform::Object> answer : {Ref<platform::Object>(), taskkit_test::box(7)}) {
        SCOPED_TRACE(answer ? "another object" : "no result");
        Ref<AnsweringResolver> resolver = platform::make<AnsweringResolver>(answer);
        TKTask* task = TKAppLinkNavigation::navigateToURLInBackground(url("https://example.com/item"), resolver.get());
        ASSERT_TRUE(finishes(task));
        // The task itself succeeds; that nothing could be opened is told by the type inside its
        // result.
        EXPECT_FALSE(task->error());
        ASSERT_TRUE(task->result());
        EXPECT_EQ(static_cast<TKAppLinkNavigationResult*>(task->result().get())->type(),
                  TKAppLinkNavigationTypeFailure);
    }
    EXPECT_TRUE(device.opened().empty());
}

TEST_F(NavigationServerTest, NavigatingToAnAddressResolvesItsPageThenOpensTheApplication) {
    InstalledScope device({"itemapp"});
    // No resolver is passed, so the default one fetches the page, and the al:ios:url it finds
    // there becomes the target.
    TKTask* task = TKAppLinkNavigation::navigateToURLInBackground(url(server.url("/item")));
    ASSERT_TRUE(finishes(task));
    ASSERT_FALSE(task->error());
    ASSERT_TRUE(task->result());
    EXPECT_EQ(static_cast<TKAppLinkNavigationResult*>(task->result().get())->type(), TKAppLinkNavigationTypeApp);
    ASSERT_EQ(device.opened().size(), 1u);
    Ref<TKURL> received(TKURL::URLWithURL(url(device.opened()[0])));
    EXPECT_EQ(received->inputURL().string().substr(0, 17), "itemapp://item/9?");
    // The receiver is told the page address the navigation began with, not the application's own
    // address.
    EXPECT_EQ(received->targetURL().string(), server.url("/item"));
}

TEST_F(NavigationServerTest, TheDefaultResolverIsTheOneSetUntilClearedAndAFailedResolutionPassesOn) {
    EXPECT_EQ(TKAppLinkNavigation::defaultResolver(), TKWebViewAppLinkResolver::sharedInstance());
    Ref<CountingResolver> counting = platform::make<CountingResolver>();
    TKAppLinkNavigation::setDefaultResolver(counting.get());
    EXPECT_EQ(TKAppLinkNavigation::defaultResolver(), counting.get());

    // With nothing installed the page's target cannot open, which leads to the browser.
    InstalledScope device({});
    TKTask* browser = TKAppLinkNavigation::navigateToURLInBackground(url(server.url("/item")));
    ASSERT_TRUE(finishes(browser));
    EXPECT_EQ(counting->calls, 1);
    ASSERT_TRUE(browser->result());
    EXPECT_EQ(static_cast<TKAppLinkNavigationResult*>(browser->result().get())->type(), TKAppLinkNavigationTypeBrowser);
    ASSERT_EQ(device.opened().size(), 1u);
    EXPECT_TRUE(device.opened()[0].starts_with(server.url("/item") + "?al_applink_data=")) << device.opened()[0];

    // From here on the same address cannot be reached, so the resolution fails rather than finding
    // no link.
    server.stop();
    TKTask* unreachable = TKAppLinkNavigation::navigateToURLInBackground(url(server.url("/item")));
    ASSERT_TRUE(finishes(unreachable));
    ASSERT_TRUE(unreachable->error());
    // The resolver's error reaches the caller's task in its own domain, and there is no navigation
    // result beside it.
    EXPECT_EQ(unreachable->error()->domain(), platform::kURLErrorDomain);
    EXPECT_FALSE(unreachable->result());
    // The resolver was asked again for an address it had resolved before; the earlier answer was
    // not reused.
    EXPECT_EQ(counting->calls, 2);
    EXPECT_EQ(device.opened().size(), 1u);

    TKAppLinkNavigation::setDefaultResolver(nullptr);
    EXPECT_EQ(TKAppLinkNavigation::defaultResolver(), TKWebViewAppLinkResolver::sharedInstance());
}

}  // namespace tk_app_link_navigation_test_cpp
