/*
 * Checks how a platform::Error is turned into a category, a message for the user and a notify
 * flag, and how server codes are read out of single and batch replies. Small builders nest a reply
 * inside an error, optionally with a session attached, and one table runs each result past the
 * three free kterror functions. Two further tests call KTErrorUtility directly, for a chosen
 * element of a batch and for marker errors that wrap another error. Sessions must be opened before
 * the table is built, because some errors point at them.
 */
#include "social/network/KTErrorUtility.h"

#include <gtest/gtest.h>

#include "SocialTestSupport.h"
#include "social/session/KTSession.h"

namespace kt_error_utility_test_cpp {

namespace {

using platform::Value;

// Nests the codes as body, then error, then code. Without a subcode the error_subcode key is left
// out altogether rather than set to 0, so serverReply(102) yields an error dictionary holding the
// code alone.
Value serverReply(int code, std::optional<int> subcode = std::nullopt) {
    Value::Dictionary error{{"code", code}};
    if (subcode) error["error_subcode"] = *subcode;
    return Value::Dictionary{{"body", Value::Dictionary{{"error", error}}}};
}

// The reply may be one dictionary or an array of them, which stands for a batch. It is stored
// after the extra details are taken in, so it replaces an entry of the same key in `more`.
platform::Error httpError(Value reply, Value::Dictionary more = {}) {
    more[KTErrorParsedJSONResponseKey] = std::move(reply);
    return platform::Error(kKTSDKPrefix, KTErrorHTTPError, std::move(more));
}

// Carries no parsed server reply, so the outcome can rest only on the error code and the details
// given here.
platform::Error loginError(Value::Dictionary details) {
    return platform::Error(kKTSDKPrefix, KTErrorLoginFailedOrCancelled, std::move(details));
}

// The error as it happened in `session`.
platform::Error inSession(platform::Error error, KTSession* session) {
    error.setObject(KTErrorSessionKey, session);
    return error;
}

// The session helper is static and returns an owning Ref, so each test decides how long its
// sessions live.
class KTErrorUtilityTest : public social_test::SocialTest {
protected:
    void SetUp() override {
        SocialTest::SetUp();
        KTSettings::setShouldAutoPublishInstall(false);
    }
    // A session opened with a token of the given login type.
    static platform::Ref<KTSession> openedSession(KTSessionLoginType type) {
        auto session = platform::make<KTSession>([](KTSession& s) {
            return s.initWithAppID("4242", std::nullopt, std::nullopt,
                                   KTSessionTokenCachingStrategy::nullCacheInstance());
        });
        // The expiry lies an hour ahead, so the token is still valid when the session is opened
        // with it.
        platform::Ref<KTAccessTokenData> token(KTAccessTokenData::createTokenFromString(
            "t", std::vector<std::string>{}, platform::Date::now().addingTimeInterval(3600), type, std::nullopt));
        // ASSERT_TRUE returns without a value and so cannot be used in a function that returns
        // one. A failed open is therefore recorded and the session is still handed back.
        EXPECT_TRUE(session->openFromAccessTokenData(token.get(), nullptr));
        // The 460 and 463 cases depend on this type. Checking it here separates a badly prepared
        // session from a wrong classification.
        EXPECT_EQ(session->loginType(), type);
        return session;
    }
};

TEST_F(KTErrorUtilityTest, ClassifiesErrors) {
    // Texts used by several cases are named once: this one serves subcodes 459 and 464. They are
    // compared whole, so a change of wording in the utility has to be repeated here.
    const std::string locked = "Your Kith account is locked. Please log into kith.example to continue.";
    const std::string devicePassword =
        "Your Kith password has changed. To confirm your password, open Settings > Kith and tap your name.";
    const std::string reconnect = "Please log into this app again to reconnect your Kith account.";
    const std::string oauthDevice =
        "To use your Kith account with this app, open Settings > Kith and make sure this app is turned on.";
    // An empty `message` means that no text may be offered at all, which differs from an empty
    // string. `notify` is separate from it: the permission case has a text and still expects
    // false.
    struct Case {
        const char* name;
        platform::Error error;
        KTErrorCategory category;
        std::optional<std::string> message;
        bool notify;
    };
    // The classifier asks the error's session how its token was obtained.
    const auto system = openedSession(KTSessionLoginTypeSystemAccount);
    // Both Refs are declared before the table and so outlive its errors, which were given raw
    // session pointers.
    const auto web = openedSession(KTSessionLoginTypeWebView);
    // The same reply can lead to different advice. Codes 190 and 460 in the web view session ask
    // for a new login with notify false, while in the system account session they point to the
    // device settings with notify true. Replies of an unexpected shape fall back to KithOther: an
    // empty batch, a reply without `body`, or the code "4" as text. For a batch the first element
    // decides, so 4 followed by 190 is throttling and not a reopened session.
    const std::vector<Case> cases = {
        {"another domain", platform::Error("NSURLErrorDomain", -1001, "timed out"), KTErrorCategoryInvalid, {}, false},
        {"another code of ours",
         platform::Error(kKTSDKPrefix, 8, Value::Dictionary{}),
         KTErrorCategoryKithOther,
         {},
         false},
        {"retry marker", KTErrorUtility::kterrorForRetry(std::nullopt), KTErrorCategoryRetry, {}, false},
        {"password marker", KTErrorUtility::kterrorForSystemPasswordChange(std::nullopt),
         KTErrorCategoryAuthenticationReopenSession, devicePassword, true},
        {"458", httpError(serverReply(190, 458)), KTErrorCategoryAuthenticationReopenSession, reconnect, false},
        {"459", httpError(serverReply(102, 459)), KTErrorCategoryRetry, locked, true},
        {"460 web", inSession(httpError(serverReply(190, 460)), web.get()), KTErrorCategoryAuthenticationReopenSession,
         "Your Kith password has changed. Please log into this app again to reconnect your Kith account.", false},
        {"460 system", inSession(httpError(serverReply(190, 460)), system.get()),
         KTErrorCategoryAuthenticationReopenSession, devicePassword, true},
        {"463 web", httpError(serverReply(190, 463)), KTErrorCategoryAuthenticationReopenSession, reconnect, false},
        {"463 system",
         inSession(httpError(serverReply(190, 463)), system.get()),
         KTErrorCategoryAuthenticationReopenSession,
         {},
         false},
        {"464", httpError(serverReply(190, 464)), KTErrorCategoryAuthenticationReopenSession, locked, true},
        {"190 other subcode, system", inSession(httpError(serverReply(190, 461)), system.get()),
         KTErrorCategoryAuthenticationReopenSession, oauthDevice, true},
        {"102 other subcode, system",
         inSession(httpError(serverReply(102)), system.get()),
         KTErrorCategoryAuthenticationReopenSession,
         {},
         false},
        {"190 from the account store",
         httpError(serverReply(190),
                   {{KTErrorInnerErrorKey, KTErrorUtility::encodeError(platform::Error(KTSystemAccountStoreErrorDomain,
                                                                                       6, Value::Dictionary{}))}}),
         KTErrorCategoryAuthenticationReopenSession, oauthDevice, true},
        {"server", httpError(serverReply(2)), KTErrorCategoryServer, {}, false},
        {"throttled", httpError(serverReply(17)), KTErrorCategoryThrottling, {}, false},
        {"permission", httpError(serverReply(250)), KTErrorCategoryPermissions,
         "This app doesn't have permission to do this. To change permissions, try logging into the app again.", false},
        {"another server code", httpError(serverReply(300)), KTErrorCategoryKithOther, {}, false},
        {"batch, first element",
         httpError(Value::Array{serverReply(4), serverReply(190)}),
         KTErrorCategoryThrottling,
         {},
         false},
        {"empty batch", httpError(Value::Array{}), KTErrorCategoryKithOther, {}, false},
        {"no body",
         httpError(Value::Dictionary{{"error", Value::Dictionary{{"code", 4}}}}),
         KTErrorCategoryKithOther,
         {},
         false},
        {"code not a number",
         httpError(Value::Dictionary{{"body", Value::Dictionary{{"error", Value::Dictionary{{"code", "4"}}}}}}),
         KTErrorCategoryKithOther,
         {},
         false},
        {"user cancelled",
         loginError({{KTErrorLoginFailedReason, KTErrorLoginFailedReasonUserCancelledValue}}),
         KTErrorCategoryUserCancelled,
         {},
         false},
        {"system login disallowed",
         loginError({{KTErrorLoginFailedReason, KTErrorLoginFailedReasonSystemDisallowedWithoutErrorValue}}),
         KTErrorCategoryServer, oauthDevice, true},
        {"system login error with inner error",
         loginError({{KTErrorLoginFailedReason, KTErrorLoginFailedReasonSystemError},
                     {KTErrorInnerErrorKey,
                      KTErrorUtility::encodeError(platform::Error("AccountStore", 7, "The account is gone."))}}),
         KTErrorCategoryServer, "The account is gone.", true},
        {"system login error alone", loginError({{KTErrorLoginFailedReason, KTErrorLoginFailedReasonSystemError}}),
         KTErrorCategoryServer,
         "Something went wrong. Please make sure you're connected to the internet and try again.", true},
        {"login failed underneath with 15",
         loginError({{KTErrorLoginFailedOriginalErrorCode, 15}}),
         KTErrorCategoryUserCancelled,
         {},
         false},
        {"login failed otherwise",
         loginError({{KTErrorLoginFailedReason, "something else"}}),
         KTErrorCategoryRetry,
         {},
         false},
    };
    for (const Case& c : cases) {
        // Adds the case name to each failure message, since the three checks below are the same
        // lines for the whole table.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kterrorCategory(c.error), c.category);
        EXPECT_EQ(kterrorUserMessage(c.error), c.message);
        EXPECT_EQ(kterrorShouldNotifyUser(c.error), c.notify);
    }
}

TEST_F(KTErrorUtilityTest, ReadsTheCodesOfOneRequestOfABatch) {
    // The two elements differ in both codes, so reading the wrong one cannot pass unnoticed.
    const platform::Error error = httpError(Value::Array{serverReply(4), serverReply(190, 460)});
    int code = 0, subcode = 0;
    // The index counts from 0, so 1 selects the second reply and yields 190 and 460.
    KTErrorUtility::kterrorGetCodeValueForError(error, 1, &code, &subcode);
    EXPECT_EQ(code, 190);
    EXPECT_EQ(subcode, 460);
    // Cleared so that 190 and 460 from the previous call cannot be mistaken for a result. Index 2
    // is one past the end of this batch, and both outputs must be 0 afterwards.
    code = subcode = 0;
    KTErrorUtility::kterrorGetCodeValueForError(error, 2, &code, &subcode);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(subcode, 0);

    // Both outputs start with values the call must overwrite. Had they started empty and false,
    // the checks would pass even if nothing was written.
    std::optional<std::string> message = "stale";
    bool notify = true;
    // Here the caller passes the code and subcode itself; 4 with subcode 0 gives throttling, with
    // no text and no notification.
    EXPECT_EQ(KTErrorUtility::kterrorCategoryFromError(error, 4, 0, &message, &notify), KTErrorCategoryThrottling);
    EXPECT_FALSE(message);
    EXPECT_FALSE(notify);
}

TEST_F(KTErrorUtilityTest, MarkersKeepTheirInnerError) {
    const platform::Error inner("NSURLErrorDomain", -1005, "lost");
    const platform::Error marker = KTErrorUtility::kterrorForRetry(inner);
    EXPECT_EQ(marker.domain(), kKTSDKPrefix);
    // A marker has the same domain and code as the errors from httpError, so these two alone
    // cannot tell it from a failed request; its details have to.
    EXPECT_EQ(marker.code(), KTErrorHTTPError);
    // The inner error is kept in encoded form among the details and must be decoded before it can
    // be compared. Equality with `inner` shows that the round trip loses nothing the comparison
    // looks at.
    EXPECT_EQ(KTErrorUtility::decodeError(marker.detail(KTErrorInnerErrorKey)), inner);
    // A value that is no encoded error gives an empty result instead of a made-up error.
    EXPECT_FALSE(KTErrorUtility::decodeError(Value("not an error")));
}

}  // namespace

}  // namespace kt_error_utility_test_cpp
