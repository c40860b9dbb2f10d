/*
 * Checks the helpers around a login: naming session states, reading callback URLs and expiry
 * values, judging permission requests and replies, and building the parameters of login events.
 * Nearly all are static functions that are handed their whole input, so a test is a table of
 * inputs and answers. The auth logger differs: it is an object whose extras stay with it from one
 * event to the next. Messages are checked through a log capture, after the developer errors
 * behaviour has been turned on.
 */
#include "social/session/KTSessionUtility.h"

#include <gtest/gtest.h>

#include "SocialTestSupport.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/URL.h"
#include "social/network/KTErrorUtility.h"

namespace kt_session_utility_test_cpp {

namespace {

using platform::Value;

class KTSessionUtilityTest : public social_test::SocialTest {};

TEST_F(KTSessionUtilityTest, NamesTheSessionStates) {
    // The numbers are not contiguous: the open states are 512 plus 1 or 2, the closed ones 256
    // plus 1 or 2. A number between the groups, such as 3, gets the fallback text instead of
    // failing.
    const std::vector<std::pair<int, std::string>> cases = {{0, "KTSessionStateCreated"},
                                                            {1, "KTSessionStateCreatedTokenLoaded"},
                                                            {2, "KTSessionStateCreatedOpening"},
                                                            {513, "KTSessionStateOpen"},
                                                            {514, "KTSessionStateOpenTokenExtended"},
                                                            {257, "KTSessionStateClosedLoginFailed"},
                                                            {258, "KTSessionStateClosed"},
                                                            {3, "[Unknown]"}};
    for (const auto& [state, name] : cases) EXPECT_EQ(KTSessionUtility::sessionStateDescription(state), name);
}

TEST_F(KTSessionUtilityTest, ReadsLoginCallbacks) {
    const std::string url = "kt123://authorize#access_token=abc&expires_in=60";
    auto params = KTSessionUtility::queryParamsFromLoginURL(url, "123", std::nullopt);
    ASSERT_TRUE(params);
    EXPECT_EQ((*params)["access_token"], Value("abc"));
    // The scheme must match the app ID as a whole: for kt123 both the longer "1234" and the
    // shorter "12" are refused, so neither may be taken as a prefix of the other.
    EXPECT_FALSE(KTSessionUtility::queryParamsFromLoginURL(url, "1234", std::nullopt));
    EXPECT_FALSE(KTSessionUtility::queryParamsFromLoginURL(url, "12", std::nullopt));
    // The suffix is part of the scheme, "kt" + "123" + "free", and a query is accepted as well as
    // a fragment.
    EXPECT_TRUE(KTSessionUtility::queryParamsFromLoginURL("kt123free://authorize?code=1", "123", "free"));
    // Without an app ID to compare, kt123 passes; the host must still be "authorize", as the next
    // check shows.
    EXPECT_TRUE(KTSessionUtility::queryParamsFromLoginURL(url, std::nullopt, std::nullopt));
    EXPECT_FALSE(
        KTSessionUtility::queryParamsFromLoginURL("kt123://other#access_token=abc", std::nullopt, std::nullopt));

    const std::string prefix = kKTSDKPrefix;
    // The state is JSON, escaped to fit into a URL. The accepted one carries a marker key built
    // from the SDK prefix beside is_open_session. A state without the marker, or one that does not
    // parse, answers false and raises nothing.
    const std::string state =
        platform::percentEscape("{\"" + prefix + "_client_state\": true, \"is_open_session\": true, \"com\": \"x\"}");
    EXPECT_TRUE(KTSessionUtility::isOpenSessionResponseURL("kt1://authorize?state=" + state + "#access_token=t"));
    EXPECT_FALSE(KTSessionUtility::isOpenSessionResponseURL("kt1://authorize?state=" +
                                                            platform::percentEscape("{\"is_open_session\": true}")));
    EXPECT_FALSE(KTSessionUtility::isOpenSessionResponseURL("kt1://authorize?state=not%20json"));
}

TEST_F(KTSessionUtilityTest, TakesTheExpiryOfALoginResponse) {
    // Taken before the calls below, so it is a lower bound for every time they work out.
    const double now = platform::Date::now().timeIntervalSince1970();
    const double in60 =
        KTSessionUtility::expirationDateFromResponseParams({{"expires_in", "60"}}).timeIntervalSince1970();
    // "expires_in" counts from the present, so the exact value depends on when the call ran. The
    // bounds leave one second below for rounding and a minute above for a slow machine.
    EXPECT_GE(in60, now + 59);
    EXPECT_LE(in60, now + 120);
    // "expires" is an absolute time and comes back unchanged, unlike "expires_in".
    EXPECT_EQ(KTSessionUtility::expirationDateFromResponseParams({{"expires", "2000000000"}}).timeIntervalSince1970(),
              2000000000);
    // A missing value, a zero and unreadable text all mean that the token does not expire; a zero
    // must not turn into a date that has already passed.
    for (const Value::Dictionary& never : {Value::Dictionary{}, Value::Dictionary{{"expires", "0"}},
                                           Value::Dictionary{{"expires_in", "0"}}, Value::Dictionary{{"expires", "x"}}})
        EXPECT_EQ(KTSessionUtility::expirationDateFromResponseParams(never), KTSessionUtility::distantFuture());

    Value::Dictionary params;
    KTSessionUtility::addWebLoginStartTimeToParams(params);
    // The e2e parameter is a string of JSON inside the dictionary, so it is parsed a second time
    // here. Its "init" is in milliseconds, hence now * 1000, with the fraction cut off by the
    // cast.
    auto e2e = platform::jsonParse(params["e2e"].stringValue());
    ASSERT_TRUE(e2e);
    EXPECT_GE((*e2e)["init"].integerValue(), static_cast<std::int64_t>(now * 1000));
}

TEST_F(KTSessionUtilityTest, ChecksPermissionRequests) {
    // The first list has to be contained in the second. An empty first list is contained in
    // anything, even in another empty one.
    EXPECT_TRUE(KTSessionUtility::areRequiredPermissions({}, {}));
    EXPECT_TRUE(KTSessionUtility::areRequiredPermissions({"email"}, {"email", "user_likes"}));
    EXPECT_FALSE(KTSessionUtility::areRequiredPermissions({"email", "publish_actions"}, {"email"}));

    KTSettings::setLoggingBehavior({KTLoggingBehaviorDeveloperErrors});
    // Gives the reason of the exception raised, or an empty string if nothing was raised, so ""
    // below means that the request was accepted. The exception name is checked on the way; an
    // exception of another type escapes and fails the test.
    auto reason = [](auto&& f) {
        try {
            f();
        } catch (const platform::Exception& e) {
            EXPECT_EQ(e.name(), KTInvalidOperationException());
            return e.reason();
        }
        return std::string();
    };
    {
        // The capture lives in its own block, so the message expected in the next block cannot be
        // satisfied by the one logged here.
        platform::LogCapture log;
        EXPECT_NE(reason([] {
                      KTSessionUtility::validateRequestForPermissions({"email", "publish_actions"}, 0, true, true);
                  }).find("not permitted"),
                  std::string::npos);
        EXPECT_TRUE(log.contains("contains unexpected publish or manage permissions"));
    }
    {
        platform::LogCapture log;
        // The same request with the third argument false: the mixed permissions are still logged,
        // but no longer raise. Audience 0 is not complained about either, since this is a read
        // request.
        EXPECT_EQ(reason([] {
                      KTSessionUtility::validateRequestForPermissions({"email", "publish_actions"}, 0, false, true);
                  }),
                  "");
        EXPECT_TRUE(log.contains("contains unexpected publish or manage permissions"));
    }
    EXPECT_NE(reason([] {
                  KTSessionUtility::validateRequestForPermissions({"publish_actions"}, 0, true, false);
              }).find("without specifying an audience"),
              std::string::npos);
    // Changing the audience from 0 to 20 is enough to make the same publish request pass. An empty
    // list needs no audience at all.
    EXPECT_EQ(reason([] { KTSessionUtility::validateRequestForPermissions({"publish_actions"}, 20, true, false); }),
              "");
    EXPECT_EQ(reason([] { KTSessionUtility::validateRequestForPermissions({}, 0, true, false); }), "");
    platform::LogCapture log;
    // The flag names the kind that is expected, true for read. With false, "email" is the odd one
    // out; with true, "email" alone is fine and the answer is false.
    EXPECT_TRUE(KTSessionUtility::logIfFoundUnexpectedPermissions({"publish_actions", "email"}, false));
    EXPECT_TRUE(log.contains("contains unexpected read permissions"));
    EXPECT_FALSE(KTSessionUtility::logIfFoundUnexpectedPermissions({"email"}, true));
}

TEST_F(KTSessionUtilityTest, ReadsThePermissionsReply) {
    struct Case {
        const char* reply;
        std::vector<std::string> all, granted;
    };
    // Two reply shapes are understood: one object with the permission names as keys, and one
    // object per permission with a status. A declined permission goes into the first list but not
    // into the second. An empty or error reply leaves both empty.
    const std::vector<Case> cases = {
        {R"({"data": [{"email": 1, "publish_actions": 1}]})",
         {"email", "publish_actions"},
         {"email", "publish_actions"}},
        {R"({"data": [{"permission": "email", "status": "declined"}]})", {"email"}, {}},
        {R"({"data": [{"permission": "email", "status": "granted"}, {"permission": "user_likes", "status": "declined"}]})",
         {"email", "user_likes"},
         {"email"}},
        {R"({"data": []})", {}, {}},
        {R"({"error": "x"})", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        std::vector<std::string> all, granted;
        KTSessionUtility::extractPermissionsFromResponse(*platform::jsonParse(c.reply), all, granted);
        // Vectors compare in order, so the names must come out in the order given in the table.
        EXPECT_EQ(all, c.all);
        EXPECT_EQ(granted, c.granted);
    }
}

TEST_F(KTSessionUtilityTest, MapsLoginTypesToBehaviours) {
    // Types 1 and 4 have a behaviour of their own, 3 and 2. The others here, among them the
    // unknown 99, fall back to 0.
    const std::vector<std::pair<int, int>> cases = {{1, 3}, {2, 0}, {3, 0}, {4, 2}, {0, 0}, {99, 0}};
    for (const auto& [type, behavior] : cases) EXPECT_EQ(KTSessionUtility::loginBehaviorForLoginType(type), behavior);
}

TEST_F(KTSessionUtilityTest, TheAuthLoggerMakesTheParametersOfItsEvents) {
    auto logger =
        platform::make<KTSessionAuthLogger>([](KTSessionAuthLogger& l) { return l.initWithSession(nullptr); });
    // Without an ID given, the logger makes one of 36 characters; the second logger keeps the
    // "id-1" it is handed.
    EXPECT_EQ(logger->ID().size(), 36u);
    auto other = platform::make<KTSessionAuthLogger>(
        [](KTSessionAuthLogger& l) { return l.initWithSession(nullptr, "id-1", "browser_auth"); });
    Value::Dictionary params = other->newEventParameters();
    EXPECT_EQ(params["0_auth_logger_id"], Value("id-1"));
    EXPECT_EQ(params["3_method"], Value("browser_auth"));
    EXPECT_GT(params["1_timestamp_ms"].integerValue(), 0);
    // Fields with nothing to report yet are sent as empty strings.
    for (const char* empty : {"2_result", "4_error_code", "5_error_message", "6_extras"})
        EXPECT_EQ(params[empty], Value("")) << empty;

    // An error of another domain gives its own code, and nothing is drawn from it into the extras.
    params = other->eventParametersWithResult("error", platform::Error("NSURLErrorDomain", -1009, "offline"));
    EXPECT_EQ(params["2_result"], Value("error"));
    EXPECT_EQ(params["4_error_code"], Value(-1009));
    EXPECT_TRUE(other->extras().empty());

    const platform::Error inner(kKTSDKPrefix, 7, Value::Dictionary{{"error_message", "inner text"}});
    // The original error code wins over the code of the error around it, so 15 is reported and not
    // 2, and the failure reason becomes the message. The encoded inner error ends up in the
    // extras, with its code 7 as the text "7".
    params = other->eventParametersWithResult(
        "cancelled", platform::Error(kKTSDKPrefix, 2,
                                     Value::Dictionary{{KTErrorLoginFailedReason, "why"},
                                                       {KTErrorLoginFailedOriginalErrorCode, 15},
                                                       {KTErrorInnerErrorKey, KTErrorUtility::encodeError(inner)}}));
    EXPECT_EQ(params["4_error_code"], Value(15));
    EXPECT_EQ(params["5_error_message"], Value("why"));
    EXPECT_EQ(other->extras().at("inner_error_message"), Value("inner text"));
    EXPECT_EQ(other->extras().at("inner_error_code"), Value("7"));

    // Called for its effect on the extras. They outlive the event before, so the "7" from there
    // has to be overwritten by "0" when an SDK error has no inner error.
    other->eventParametersWithResult("error", platform::Error(kKTSDKPrefix, 5, Value::Dictionary{}));
    EXPECT_EQ(other->extras().at("inner_error_code"), Value("0"));
}

}  // namespace

}  // namespace kt_session_utility_test_cpp
