// App-link data read from the URLs that open the application.
#include <gtest/gtest.h>

#include "BridgeTestSupport.h"
#include "SocialTestSupport.h"
#include "social/deviceapi/KTAppLinkData.h"

namespace kt_app_link_data_test_cpp {

using platform::Value;

namespace {

// The pool is a fixture member, so it lasts as long as the test body and anything autoreleased
// there stays usable until the fixture goes.
class KTAppLinkDataTest : public social_test::SocialTest {
protected:
    platform::AutoreleasePool pool;
};

}  // namespace

TEST_F(KTAppLinkDataTest, ReadsTargetAndActionsFromQueryAndFragment) {
    // The action types sit after the # and the rest before it, so both halves must be read. The
    // target is percent-escaped and has to come back decoded.
    const std::string opening =
        "kt4242://authorize?target_url=https%3A%2F%2Fexample.org%2Fdog&kt_action_ids=1,2#kt_action_types=kb%3Apop";
    auto* data = KTAppLinkData::createFromURL(social_test::parsedURL(opening));
    ASSERT_TRUE(data);
    EXPECT_EQ(data->targetURL()->string(), "https://example.org/dog");
    EXPECT_EQ(data->actionIDs(), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(data->actionTypes(), (std::vector<std::string>{"kb:pop"}));
    EXPECT_EQ(data->originalURL()->string(), opening);
    // The original parameters keep the raw text "1,2", while actionIDs has split it into two
    // strings.
    EXPECT_EQ(data->originalQueryParameters().at("kt_action_ids"), Value("1,2"));
    EXPECT_FALSE(data->ref());
    // A part that is absent gets no line in the description, which is why the ref label must not
    // be found.
    const std::string text = data->description();
    EXPECT_NE(text.find(", targetURL: https://example.org/dog"), std::string::npos);
    EXPECT_NE(text.find("\n actionIDs: "), std::string::npos);
    EXPECT_EQ(text.find("\n ref: "), std::string::npos);
}

TEST_F(KTAppLinkDataTest, ValidOnlyWithOneOfTheFourParts) {
    struct Case {
        const char* url;
        bool valid;
    };
    const Case cases[] = {
        {"kt4242://authorize?kt_action_ids=5", true},
        {"kt4242://authorize?kt_action_types=a", true},
        {"kt4242://authorize#target_url=https%3A%2F%2Fexample.org", true},
        {"kt4242://authorize?access_token=abc&expires_in=3600", false},
        {"kt4242://authorize", false},
    };
    // A URL that carries none of the parts, such as one with just a token, gives null rather than
    // an empty object.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(KTAppLinkData::createFromURL(social_test::parsedURL(c.url)) != nullptr, c.valid);
    }
    // The ref is tested through initWithURL, with the other optional parts left out, so it alone
    // makes the data valid.
    platform::Ref<KTAppLinkData> withRef = platform::make<KTAppLinkData>();
    withRef->initWithURL(social_test::parsedURL("kt4242://x"), std::nullopt, std::string("news"), std::nullopt,
                         std::nullopt, {});
    EXPECT_TRUE(withRef->isValid());
}

}  // namespace kt_app_link_data_test_cpp
