/*
 * Checks how an incoming URL is split into query parameters and how the JSON in its
 * al_applink_data parameter yields a target URL, extras and a referer link. The helpers build the
 * inputs by escaping that JSON into a query, so the cases go through URL parsing and decoding as
 * well. Data of the wrong shape or version is refused as a whole, while a bad part inside accepted
 * data is dropped on its own. Without a usable target the input URL serves as the target. The last
 * test builds a link directly and checks that it does not share the caller's list.
 */
#include "taskkit/TKURL.h"

#include "TaskKitTestSupport.h"
#include "platform/foundation/JSON.h"

namespace tkurl_test_cpp {

using platform::Ref;
using platform::Value;

namespace {

// A text that does not parse is reported as a failure, yet some valid URL is still returned,
// because dereferencing the empty optional would be undefined behaviour.
platform::URL url(const std::string& text) {
    auto parsed = platform::URL::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : *platform::URL::parse("about:blank");
}

// An incoming URL that carries `data` (JSON text) as its app-link data.
platform::URL withAppLinkData(const std::string& base, const std::string& data) {
    return url(base + (base.find('?') == std::string::npos ? "?" : "&") +
               "al_applink_data=" + platform::percentEscape(data));
}

// A pair is split at its first "=", so "c=x=y" gives "x=y". When a name is repeated the later
// value wins. Names are decoded as well as values.
TEST(TKURLTest, QueriesParseIntoDecodedParameters) {
    const struct {
        const char* url;
        // A name without "=" maps to a null Value, which differs from an empty string.
        Value::Dictionary parameters;
    } cases[] = {
        {"app://x?a=1&b&c=x=y", {{"a", "1"}, {"b", Value()}, {"c", "x=y"}}},
        {"app://x?a=1&a=2", {{"a", "2"}}},
        {"app://x?n%20ame=v%2Bw+z", {{"n ame", "v+w+z"}}},
        {"app://x?", {}},
        {"app://x", {}},
        {"app://x?k=100%25", {{"k", "100%"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(TKURL::queryParametersForURL(url(c.url)), c.parameters);
    }
    // A literal plus stays a plus, unlike in form decoding; the space comes only from %20.
    EXPECT_EQ(TKURL::decodeURLString("a%2Bb+c%20d"), "a+b+c d");
    // Malformed escapes keep their text rather than losing it.
    EXPECT_EQ(TKURL::decodeURLString("100%zz%4"), "100%zz%4");
}

TEST(TKURLTest, AppLinkDataNamesTheTargetExtrasAndReferer) {
    const std::string data = R"({"version":"1.0","target_url":"https://example.com/item?id=7",)"
                             R"("extras":{"ref":"banner"},"user_agent":"x",)"
                             R"("referer_app_link":{"url":"sender://back?from=me","app_name":"Sender"}})";
    const platform::URL incoming = withAppLinkData("receiver://open?q=1", data);
    Ref<TKURL> parsed(TKURL::URLWithURL(incoming));
    EXPECT_EQ(parsed->inputURL(), incoming);
    EXPECT_EQ(parsed->inputQueryParameters().at("q").stringValue(), "1");
    // The decoded parameter equals the JSON text exactly, so nothing was lost between escaping and
    // decoding.
    EXPECT_EQ(parsed->inputQueryParameters().at("al_applink_data").stringValue(), data);
    EXPECT_EQ(parsed->targetURL().string(), "https://example.com/item?id=7");
    // The target's own query is parsed apart from the input's: id belongs to the target, q to the
    // incoming URL.
    EXPECT_EQ(parsed->targetQueryParameters(), (Value::Dictionary{{"id", "7"}}));
    ASSERT_TRUE(parsed->appLinkData());
    // Compared as parsed values against the whole object, so fields without an accessor checked
    // here, such as user_agent, must be kept too.
    EXPECT_EQ(Value(*parsed->appLinkData()), *platform::jsonParse(data));
    EXPECT_EQ(parsed->appLinkExtras(), (Value::Dictionary{{"ref", "banner"}}));
    // The referer's single address serves both as the source URL of the link and as its only
    // target. The JSON gives neither a web address nor a store id, so both stay empty.
    TKAppLink* referer = parsed->appLinkReferer();
    ASSERT_NE(referer, nullptr);
    EXPECT_EQ(referer->sourceURL().string(), "sender://back?from=me");
    EXPECT_EQ(referer->webURL(), std::nullopt);
    ASSERT_EQ(referer->targets().size(), 1u);
    EXPECT_EQ(referer->targets()[0]->URL().string(), "sender://back?from=me");
    EXPECT_EQ(referer->targets()[0]->appName(), "Sender");
    EXPECT_EQ(referer->targets()[0]->appStoreId(), std::nullopt);
}

TEST(TKURLTest, AppLinkDataIsReadOnlyWhenItIsWhole) {
    const char* base = "receiver://open?q=1";
    const struct {
        const char* name;
        std::string data;
        // False when the text is not a JSON object or its version is anything but the string
        // "1.0". The other fields are then ignored too: the "2.0" case has a target and extras but
        // yields neither.
        bool accepted;
        const char* target;  // the target URL, when not the input URL
        bool extras;
        bool referer;
    } cases[] = {
        {"no version counts as 1.0", R"({"target_url":"https://example.com/a"})", true, "https://example.com/a", false,
         false},
        {"another version", R"({"version":"2.0","target_url":"https://example.com/a","extras":{"a":1}})", false,
         nullptr, false, false},
        {"a version that is no string", R"({"version":1.0})", false, nullptr, false, false},
        {"not JSON", "{version", false, nullptr, false, false},
        {"not an object", R"(["1.0"])", false, nullptr, false, false},
        {"no target", R"({"version":"1.0","extras":{"a":1}})", true, nullptr, true, false},
        {"a target that is no string", R"({"target_url":7})", true, nullptr, false, false},
        {"a target that is no URL", R"({"target_url":"not a url"})", true, nullptr, false, false},
        {"extras that are no object", R"({"extras":[1]})", true, nullptr, false, false},
        {"a referer without a name", R"({"referer_app_link":{"url":"s://b"}})", true, nullptr, false, false},
        {"a referer whose name is no string", R"({"referer_app_link":{"url":"s://b","app_name":3}})", true, nullptr,
         false, false},
        {"a referer that is no object", R"({"referer_app_link":"s://b"})", true, nullptr, false, false},
        {"a whole referer", R"({"referer_app_link":{"url":"s://b","app_name":"S"}})", true, nullptr, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const platform::URL incoming = withAppLinkData(base, c.data);
        Ref<TKURL> parsed(TKURL::URLWithURL(incoming));
        EXPECT_EQ(parsed->appLinkData().has_value(), c.accepted);
        // Without a target the input URL stays the target, with all its
        // parameters, the app-link data included.
        EXPECT_EQ(parsed->targetURL().string(), c.target ? std::string(c.target) : incoming.string());
        if (!c.target) {
            // With the input URL as target, both parameter sets come from the same query and must
            // be equal.
            EXPECT_EQ(parsed->targetQueryParameters(), parsed->inputQueryParameters());
            EXPECT_TRUE(parsed->targetQueryParameters().count("al_applink_data"));
        }
        EXPECT_EQ(parsed->appLinkExtras().has_value(), c.extras);
        EXPECT_EQ(parsed->appLinkReferer() != nullptr, c.referer);
    }
    // A bare parameter is no data at all.
    Ref<TKURL> bare(TKURL::URLWithURL(url("receiver://open?al_applink_data")));
    // The bare name has a null value and no text to parse, so the URL is treated as one without
    // app-link data.
    EXPECT_FALSE(bare->appLinkData());
    EXPECT_EQ(bare->targetURL().string(), "receiver://open?al_applink_data");
}

TEST(TKURLTest, AnAppLinkKeepsItsOwnListOfTargets) {
    std::vector<Ref<TKAppLinkTarget>> targets{
        TKAppLinkTarget::appLinkTargetWithURL(url("first://a"), "123", "First"),
    };
    Ref<TKAppLink> link(
        TKAppLink::appLinkWithSourceURL(url("https://example.com/p"), targets, url("https://example.com/web")));
    // Added after the link was built. The link must still report one target, which would fail if
    // it referred to this vector instead of holding its own list.
    targets.push_back(TKAppLinkTarget::appLinkTargetWithURL(url("second://b"), std::nullopt, std::nullopt));
    ASSERT_EQ(link->targets().size(), 1u);
    EXPECT_EQ(link->targets()[0]->appStoreId(), "123");
    EXPECT_EQ(link->webURL()->string(), "https://example.com/web");
    EXPECT_EQ(link->sourceURL().string(), "https://example.com/p");
}

}  // namespace

}  // namespace tkurl_test_cpp
