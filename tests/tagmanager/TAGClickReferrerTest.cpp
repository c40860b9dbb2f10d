/*
 * Checks the store of click referrers, from parsing a referrer's text to looking it up by
 * conversion id through the utility or the `_awcr` macro. The store is static: a map in memory
 * answers lookups, and a property list under the sandbox home backs it. Writes may still be under
 * way when an add returns, so a test calls waitForWrites() before it reads the file or drops the
 * cache to imitate a restart.
 */
#include "tagmanager/container/TAGClickReferrer.h"

#include <gtest/gtest.h>

#include "TAGContainerTestSupport.h"
#include "TAGTestLog.h"
#include "tagmanager/TAGMacroHandlers.h"
#include "tagmanager/TAGPropertyListUtil.h"
#include "tagmanager/util/TAGLimits.h"

namespace tag_click_referrer_test_cpp {

using platform::Ref;

namespace {

TAGPValuePtr s(const std::string& text) { return TAGTypes::objectToValue(TAGString::stringWithString(text)); }

class TAGClickReferrerTest : public testing::Test {
protected:
    void SetUp() override {
        platform::Sandbox::setHome(_home.str());
        // The cache is static, so referrers of an earlier case would still answer here, although
        // the home is new.
        TAGClickReferrerUtil::clearCache();
    }
    void TearDown() override {
        // Pending writes must finish while the temporary home is still set; a late one could
        // otherwise land under another home.
        TAGClickReferrerUtil::waitForWrites();
        TAGClickReferrerUtil::clearCache();
        platform::Sandbox::setHome("");
    }
    knot_test::TempDir _home;
};

TEST_F(TAGClickReferrerTest, ComponentsOfAReferrer) {
    using Map = std::map<std::string, std::string>;
    EXPECT_EQ(TAGClickReferrerUtil::parseComponentsFromQueryParameters(std::nullopt), Map{});
    // Values are percent-decoded, and a repeated key keeps its last value, here "2".
    EXPECT_EQ(TAGClickReferrerUtil::parseComponentsFromQueryParameters(std::string("conv=1&gclid=a%20b&conv=2")),
              (Map{{"conv", "2"}, {"gclid", "a b"}}));
    tag_test::LogCollector log;
    // A component needs exactly one "=". Those with two or none are skipped with a warning, and
    // the rest of the text is still parsed.
    EXPECT_EQ(TAGClickReferrerUtil::parseComponentsFromQueryParameters(std::string("a=1=2&b&c=3")), (Map{{"c", "3"}}));
    EXPECT_TRUE(log->has("warning Invalid component: a=1=2"));
    EXPECT_TRUE(log->has("warning Invalid component: b"));

    using Opt = std::optional<std::string>;
    EXPECT_EQ(TAGClickReferrerUtil::extractComponent(Opt("gclid"), std::nullopt), std::nullopt);
    // Without a component name the whole referrer comes back as it is; an empty referrer counts as
    // none.
    EXPECT_EQ(TAGClickReferrerUtil::extractComponent(std::nullopt, Opt("conv=1")), Opt("conv=1"));
    EXPECT_EQ(TAGClickReferrerUtil::extractComponent(std::nullopt, Opt("")), std::nullopt);
    EXPECT_EQ(TAGClickReferrerUtil::extractComponent(Opt("gclid"), Opt("conv=1&gclid=x")), Opt("x"));
    EXPECT_EQ(TAGClickReferrerUtil::extractComponent(Opt("other"), Opt("conv=1&gclid=x")), std::nullopt);
}

// The listener takes the referrer of the opening URL, stores it under its
// conversion id, and the store survives a restart (a new process reads the
// property list).
TEST_F(TAGClickReferrerTest, ReferrersOfOpeningURLsAreRememberedPerConversionId) {
    auto layer = platform::make<TAGDataLayer>([](TAGDataLayer& d) { return d.init(); });
    layer->registerListener(platform::make<TAGAdClickReferrerListener>());
    // Under "ptm" the URL is nested in a dictionary of its own, while other keys, the dotted
    // "ptm.url" included, are set directly. The listener has to recognise both shapes.
    auto push = [&](const std::string& key, const std::string& url) {
        auto update = TAGDictionary::dictionary();
        if (key == "ptm") {
            auto ptm = TAGDictionary::dictionary();
            ptm->setObject(TAGString::stringWithString(url), "url");
            update->setObject(ptm, "ptm");
        } else {
            update->setObject(TAGString::stringWithString(url), key);
        }
        layer->push(update);
    };
    // The referrer is escaped inside the URL: "conv%3D111%26gclid%3Dfirst" decodes to
    // "conv=111&gclid=first". A bare "&" would end the referrer parameter after the conversion id.
    push("ptm.url", "app://open?referrer=conv%3D111%26gclid%3Dfirst");
    push("ptm", "app://open?x=1&referrer=conv%3D222%26gclid%3Dsecond");
    push("ptm", "app://open?referrer=gclid%3Dno-conversion");  // no "conv": not kept
    push("url", "app://open?referrer=conv%3D333");             // not the opening URL
    // Uses id 111 again, so this referrer must replace "first".
    push("ptm.url", "app://open?referrer=conv%3D111%26gclid%3Dnewer");

    EXPECT_EQ(TAGClickReferrerUtil::clickReferrerForConversionId("111", std::string("gclid")), "newer");
    EXPECT_EQ(TAGClickReferrerUtil::clickReferrerForConversionId("222", std::nullopt), "conv=222&gclid=second");
    EXPECT_EQ(TAGClickReferrerUtil::clickReferrerForConversionId("333", std::nullopt), std::nullopt);

    // A restart: nothing in memory, the file answers.
    TAGClickReferrerUtil::waitForWrites();
    // Clearing before the writes are done would leave the next lookups with an older file.
    TAGClickReferrerUtil::clearCache();
    EXPECT_EQ(TAGClickReferrerUtil::clickReferrerForConversionId("111", std::string("gclid")), "newer");
    EXPECT_EQ(TAGClickReferrerUtil::clickReferrerForConversionId("222", std::string("gclid")), "second");
    EXPECT_EQ(TAGClickReferrerUtil::clickReferrerForConversionId("404", std::nullopt), std::nullopt);
}

// Many referrers in a row: the file ends with the latest map (the newest
// referrers, as many as are kept), never with an older map written last.
TEST_F(TAGClickReferrerTest, TheFileKeepsTheLatestMap) {
    // Writes ids 0 to 199, which has to be more than the store keeps: the checks below expect the
    // count at its limit, with "199" present and "0" dropped.
    for (int i = 0; i < 200; ++i) TAGClickReferrerUtil::addClickReferrer("conv=" + std::to_string(i));
    TAGClickReferrerUtil::waitForWrites();
    auto list = TAGPropertyListUtil::readPropertyList(TAGClickReferrerUtil::kPropertyListName);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->count(), TAGLimits::kReferrerIds.value);
    EXPECT_TRUE(list->dictionaryValue().count("199"));
    EXPECT_FALSE(list->dictionaryValue().count("0"));
}

TEST_F(TAGClickReferrerTest, TheClickReferrerMacro) {
    TAGClickReferrerUtil::addClickReferrer("conv=555&gclid=abc&src=mail");
    auto macro = TAGMacroHandlers::macroWithFunctionId("_awcr");
    ASSERT_TRUE(macro);
    EXPECT_TRUE(macro->isCacheable());
    // Empty parameters are refused because conversion_id is required; component is optional, as
    // the third case below shows.
    EXPECT_FALSE(macro->hasRequiredKeys(TAGFunctionParameters{}));
    struct Case {
        TAGFunctionParameters parameters;
        // Null stands for two failures: a component the referrer lacks, and a conversion id that
        // was never stored.
        const char* expected;  // null: the default value
    } cases[] = {
        {{{"conversion_id", s("555")}, {"component", s("gclid")}}, "abc"},
        {{{"conversion_id", s("555")}, {"component", s("src")}}, "mail"},
        {{{"conversion_id", s("555")}}, "conv=555&gclid=abc&src=mail"},
        {{{"conversion_id", s("555")}, {"component", s("none")}}, nullptr},
        {{{"conversion_id", s("666")}}, nullptr},
    };
    for (const auto& c : cases) {
        auto result = macro->evaluate(c.parameters);
        if (c.expected) {
            EXPECT_EQ(TAGTypes::valueToString(result)->string(), c.expected);
        } else {
            // This compares pointers, so the macro has to return the shared default value itself
            // and not an equal copy.
            EXPECT_EQ(result, TAGTypes::defaultValue());
        }
    }
}

}  // namespace

}  // namespace tag_click_referrer_test_cpp
