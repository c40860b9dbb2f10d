// The app bridge against a stand-in for the network's application: the test
// reads the dialog URL that the bridge opened the way that application would,
// and answers by opening this application's reply URL, plain or enciphered,
// through the open-URL entry point.
#include <gtest/gtest.h>

#include "BridgeTestSupport.h"
#include "SocialTestSupport.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "social/crypto/KTCrypto.h"
#include "social/deviceapi/KTAppBridge.h"
#include "social/deviceapi/KTAppCall.h"
#include "social/session/KTSession.h"

namespace kt_app_bridge_test_cpp {

using platform::Value;
using social_test::InstalledApplications;

namespace {

// The source application from which a reply is accepted; open() uses it unless a test names
// another.
constexpr const char* kNetworkApp = "example.kith.app";
// Goes both into the Info dictionary and into the data that encipheredReply() binds to the cipher.
// The two must agree or no reply could be read.
constexpr const char* kBundleID = "org.example.beast";

// What one handler heard.
struct Heard {
    // Tests check this count before they use the call, since the handler may not have run at all.
    int calls = 0;
    // Holds a reference, so the call can be examined after the bridge has dropped it.
    platform::Ref<KTAppCall> call;
    // The returned function keeps a pointer to this object, so a Heard must stay in place for as
    // long as its call can still be answered.
    KTAppCall::Handler handler() {
        return [this](KTAppCall* c) {
            ++calls;
            call = c;
        };
    }
    // Gives 0 both for a call without an error and for no call, so a 0 by itself proves nothing.
    std::int64_t code() const { return call && call->error() ? call->error()->code() : 0; }
};

// The outgoing call as the network's application reads it.
struct Outgoing {
    // The URL is kept for its scheme, host and path; the arguments in its query are decoded into
    // the values below.
    platform::URL url;
    Value query;
    Value bridgeArgs;
    Value methodArgs;
    // The id that a reply must repeat for the bridge to find the pending call.
    std::string actionID() const { return bridgeArgs["action_id"].string(); }
};

// Gives each test an application with id 4242, a fresh bridge and one installed Kith app of
// version 20140410. A typical test calls send(), builds an answer from the Outgoing it gets, and
// passes it to open(). Two handlers are kept apart throughout: the one given with the call, and
// the fallback given with the opened URL.
class KTAppBridgeTest : public social_test::SocialTest {
protected:
    void SetUp() override {
        SocialTest::SetUp();
        // The URL scheme registered here is "kt" plus the application id, and the replies below
        // are opened under it.
        writeInfo(Value::Dictionary{
            {"KithAppID", "4242"},
            {"KithDisplayName", "Beast"},
            {"CFBundleIdentifier", kBundleID},
            {"CFBundleURLTypes", Value::Array{Value::Dictionary{{"CFBundleURLSchemes", Value::Array{"kt4242"}}}}}});
        // Comes after the Info is written, so the shared bridge is set up from these values and
        // starts with no pending calls.
        KTAppBridge::reset();
    }
    void TearDown() override {
        // Several tests end with calls still pending; without this they would be carried into the
        // next test's count.
        KTAppBridge::reset();
        SocialTest::TearDown();
    }

    // Sends a share call and returns what the stand-in application received.
    std::optional<Outgoing> send(Heard& heard, const std::string& method = "share",
                                 KTAppBridgeValue::Dictionary args = {{"link", "https://example.org/dog"}}) {
        auto* call = KTAppCall::appCall();
        EXPECT_TRUE(call);
        call->setDialogData(KTDialogsData::dataWithMethod(method, args));
        // Travels with the call and is checked in the URL by the first test.
        call->dialogData()->setClientState(KTAppBridgeValue::Dictionary{{"step", Value(3)}});
        // The version must match the installed scheme of the fixture and the one written into
        // encipheredReply().
        auto* scheme = KTAppBridgeScheme::schemeWithVersion("20140410");
        // The list of opened URLs grows over the whole test, so a new one is recognised by
        // comparing with the size before dispatch.
        const std::size_t before = apps.opened().size();
        KTAppBridge::sharedInstance()->dispatchDialogAppCall(call, scheme, nullptr, heard.handler());
        // The wait ends on either outcome: a URL was opened, or the handler was called because
        // none could be.
        if (!platform::RunLoop::main()->runUntil([&] { return apps.opened().size() > before || heard.calls > 0; },
                                                 knot_test::kEventWait))
            return std::nullopt;
        // The handler was called and nothing was opened. The caller gets nullopt and finds the
        // error in its Heard.
        if (apps.opened().size() == before) return std::nullopt;
        Outgoing out{social_test::parsedURL(apps.opened().back()), {}, {}, {}};
        out.query = social_test::queryOf(apps.opened().back());
        // Both argument sets are JSON texts inside the query, so they need decoding a second time
        // after the query itself.
        out.bridgeArgs = *KTUtility::simpleJSONDecode(out.query["bridge_args"].string());
        out.methodArgs = *KTUtility::simpleJSONDecode(out.query["method_args"].string());
        return out;
    }

    // Builds the inner query of a reply. An error goes into bridge_args beside the action id, not
    // into the results, and is left out when null.
    static std::string replyQuery(const std::string& actionID, const Value& results, const Value& error = Value()) {
        Value bridgeArgs = Value::Dictionary{{"action_id", actionID}};
        if (!error.isNull()) bridgeArgs.set("error", error);
        return KTUtility::stringBySerializingQueryParameters(
            Value::Dictionary{{"bridge_args", *KTUtility::simpleJSONEncode(bridgeArgs)},
                              {"method_results", *KTUtility::simpleJSONEncode(results)}});
    }

    // The reply enciphered with the key of the outgoing call.
    static std::string encipheredReply(const Outgoing& out, const std::string& inner,
                                       const std::string& method = "share", const std::string& signedMethod = "share") {
        // Frees the crypto object and other autoreleased objects on return; the result is a string
        // of its own.
        platform::AutoreleasePool pool;
        // The key is taken from the outgoing URL, the only place where the other application could
        // learn it.
        auto* crypto = KTCrypto::cryptoWithMasterKey(out.query["cipher_key"].string());
        // By default this is "org.example.beast:4242:bridge:share:20140410". It is bound to the
        // cipher but not sent as such, so the bridge has to arrive at the same text from its own
        // data and the reply URL. Passing a signedMethod other than method makes the two disagree.
        const std::string additional = std::string(kBundleID) + ":4242:bridge:" + signedMethod + ":20140410";
        auto cipher = crypto->encrypt(platform::dataFromString(inner), platform::dataFromString(additional));
        return "kt4242://bridge/" + method + "?" +
               KTUtility::stringBySerializingQueryParameters(
                   Value::Dictionary{{"version", "20140410"}, {"cipher", *cipher}});
    }

    // Enters where the application would when it is asked to open a URL. The result tells whether
    // the URL was consumed, which is separate from whether it was accepted: a refused reply also
    // gives true.
    static bool open(const std::string& url, Heard& fallback, const std::string& source = kNetworkApp) {
        return KTAppCall::handleOpenURL(social_test::parsedURL(url), source, nullptr, fallback.handler());
    }

    // Declared before the pool, so it is destroyed after it: objects autoreleased in the test go
    // while the installed applications are still in place.
    InstalledApplications apps{{"ktapi20140410"}};
    platform::AutoreleasePool pool;
};

}  // namespace

// Reads the URL of a share call piece by piece, then checks that other dialogs change the path and
// keep the key.
TEST_F(KTAppBridgeTest, TheDialogURLCarriesSchemeVersionAndArguments) {
    Heard heard;
    // Must be capturing before the call is sent, because opening the URL is what writes the log
    // line.
    platform::LogCapture log;
    auto out = send(heard);
    ASSERT_TRUE(out);
    // The key travels in the URL but is never written to the log, in any escaping.
    const std::string key = out->query["cipher_key"].string();
    // The first 16 of the key's 24 characters are searched for as well, so a shortened key in the
    // log would also be found.
    for (const std::string& form : {key, KTUtility::stringByURLEncodingString(key), key.substr(0, 16)})
        EXPECT_FALSE(log.contains(form)) << form;
    EXPECT_TRUE(log.contains("open URL ktapi20140410://dialog/share (query not shown)"));
    EXPECT_EQ(out->url.scheme(), "ktapi20140410");
    EXPECT_EQ(out->url.host(), "dialog");
    EXPECT_EQ(out->url.path(), "/share");
    EXPECT_EQ(out->query["version"], Value("20140410"));
    EXPECT_EQ(out->query["app_id"], Value("4242"));
    EXPECT_EQ(out->query["cipher_key"].string().size(), 24u);
    EXPECT_FALSE(out->query.contains("scheme_suffix"));
    EXPECT_EQ(out->bridgeArgs["sdk_version"], Value("3.14.1"));
    EXPECT_EQ(out->bridgeArgs["app_name"], Value("Beast"));
    // The client state is a JSON text within the JSON of bridge_args, hence one more decoding. The
    // step of 3 comes from send().
    EXPECT_EQ(*KTUtility::simpleJSONDecode(out->bridgeArgs["client_state"].string()),
              Value(Value::Dictionary{{"step", 3}}));
    EXPECT_EQ(out->methodArgs["link"], Value("https://example.org/dog"));
    // Opening the dialog does not finish the call; it stays pending and its handler silent until a
    // reply comes.
    EXPECT_EQ(KTAppBridge::sharedInstance()->pendingCallCount(), 1u);
    EXPECT_EQ(heard.calls, 0);

    // Each dialog kind's method goes in the path.
    for (const char* method : {"like", "storyshare"}) {
        // The calls before it are still pending, so this also shows that several can be under way
        // at once.
        auto other = send(heard, method, {});
        ASSERT_TRUE(other);
        EXPECT_EQ(other->url.path(), std::string("/") + method);
        EXPECT_EQ(other->query["cipher_key"], out->query["cipher_key"]);  // one key for the process
    }
    // The key is never stored in the user defaults.
    EXPECT_FALSE(platform::UserDefaults::standardUserDefaults()->dictionaryRepresentation().count("cipher_key"));
}

// Sends two calls in turn and answers the first with results and the second with an error.
TEST_F(KTAppBridgeTest, EncipheredRepliesCompleteThePendingCall) {
    Heard heard, fallback;
    auto out = send(heard);
    ASSERT_TRUE(out);
    EXPECT_TRUE(
        open(encipheredReply(*out, replyQuery(out->actionID(), Value::Dictionary{{"postId", "77"}})), fallback));
    // Fatal on failure, since the lines below use the call that the handler stored.
    ASSERT_EQ(heard.calls, 1);
    // A reply that finds its pending call goes to that call's own handler and not to the one
    // passed with the URL.
    EXPECT_EQ(fallback.calls, 0);
    EXPECT_FALSE(heard.call->error());
    EXPECT_EQ(heard.call->dialogData()->results()->at("postId").value(), Value("77"));
    // Completing a call also removes it from the pending ones.
    EXPECT_EQ(KTAppBridge::sharedInstance()->pendingCallCount(), 0u);

    // An error in the reply.
    Heard failed;
    auto second = send(failed);
    ASSERT_TRUE(second);
    // The code becomes the code of the error object and leaves the details. The null entry is
    // dropped, so the description is all that remains there.
    const Value error = Value::Dictionary{{"code", 4201}, {"error_description", "no"}, {"error", Value()}};
    EXPECT_TRUE(open(encipheredReply(*second, replyQuery(second->actionID(), Value::Dictionary{}, error)), fallback));
    ASSERT_EQ(failed.calls, 1);
    ASSERT_TRUE(failed.call->error());
    EXPECT_EQ(failed.call->error()->domain(), "example.kith.sdk");
    EXPECT_EQ(failed.call->error()->code(), 4201);
    EXPECT_EQ(failed.call->error()->details(), (Value::Dictionary{{"error_description", "no"}}));
}

// Opens a series of faulty replies against one pending call. Each must be consumed and reported to
// the fallback, and the call must still be open for the proper reply at the end.
TEST_F(KTAppBridgeTest, RefusedRepliesChangeNothingAndAreLogged) {
    Heard heard;
    auto out = send(heard);
    ASSERT_TRUE(out);
    // Names the right pending call, so in the rows that use it only the wrapping is at fault.
    const std::string inner = replyQuery(out->actionID(), Value::Dictionary{{"postId", "1"}});
    struct Case {
        const char* name;
        std::string url;
        std::string source;
        std::int64_t code;
    };
    // Rows two and three mismatch the method in both directions: bound to "like" but sent as
    // "share", and the reverse. The row without an action id deciphers well, as its inner query is
    // just two escaped "{}" texts, and fails only afterwards.
    const Case cases[] = {
        {"plain reply to an enciphered call", "kt4242://bridge/share?version=20140410&" + inner, kNetworkApp, 13},
        {"signed for another method", encipheredReply(*out, inner, "share", "like"), kNetworkApp, 13},
        {"another method in the path", encipheredReply(*out, inner, "like", "share"), kNetworkApp, 13},
        {"tampered", encipheredReply(*out, inner) + "A", kNetworkApp, 13},
        {"no action id", encipheredReply(*out, "bridge_args=%7B%7D&method_results=%7B%7D"), kNetworkApp, 13},
        {"no query", "kt4242://bridge/share", kNetworkApp, 13},
        {"no method", "kt4242://bridge/?version=1", kNetworkApp, 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Heard and a new log for each case, so the count of one and the message belong to
        // this URL.
        Heard fallback;
        platform::LogCapture log;
        // True although the reply is refused: the URL was meant for the bridge and nobody else
        // should try it.
        EXPECT_TRUE(open(c.url, fallback, c.source));
        EXPECT_EQ(heard.calls, 0);
        ASSERT_EQ(fallback.calls, 1);
        EXPECT_EQ(fallback.code(), c.code);
        // The error carries the whole URL, so the application can see what could not be processed.
        EXPECT_EQ(fallback.call->error()->detail("example.kith.sdk:UnprocessedURLKey"), Value(c.url));
        EXPECT_EQ(KTAppBridge::sharedInstance()->pendingCallCount(), 1u);
        EXPECT_TRUE(log.contains("KTAppBridge: "));
    }
    // The genuine reply still completes the call.
    Heard fallback;
    // Still works with the key of the first call, so a refused reply does not change the key. A
    // foreign source does, as the next test shows.
    EXPECT_TRUE(open(encipheredReply(*out, inner), fallback));
    EXPECT_EQ(heard.calls, 1);
    // And again is a replay: consumed, logged, nothing called.
    platform::LogCapture log;
    // The call is no longer pending, yet the fallback stays silent. This sets a repeated action id
    // apart from an unknown one, which is passed to the fallback.
    EXPECT_TRUE(open(encipheredReply(*out, inner), fallback));
    EXPECT_EQ(heard.calls, 1);
    EXPECT_EQ(fallback.calls, 0);
    EXPECT_TRUE(log.contains("came again and was ignored"));
}

// A reply from a source other than the Kith app is refused with code 12, and the bridge then drops
// its key.
TEST_F(KTAppBridgeTest, AForeignSourceGetsCode12AndANewKey) {
    Heard heard, fallback;
    auto out = send(heard);
    ASSERT_TRUE(out);
    // Enciphered properly and for the right call, so the source is the only thing wrong with it.
    const std::string reply = encipheredReply(*out, replyQuery(out->actionID(), Value::Dictionary{}));
    EXPECT_TRUE(open(reply, fallback, "org.example.intruder"));
    EXPECT_EQ(fallback.code(), 12);
    EXPECT_EQ(heard.calls, 0);
    // The old key no longer reads: the genuine application's reply fails too.
    Heard late;
    // The same URL from the right source now gives 13, the code of an unreadable reply. Calls sent
    // before the key changed can therefore no longer be answered.
    EXPECT_TRUE(open(reply, late));
    EXPECT_EQ(late.code(), 13);
    Heard next;
    auto again = send(next);
    ASSERT_TRUE(again);
    // The next call carries the new key, so later dialogs work again.
    EXPECT_NE(again->query["cipher_key"], out->query["cipher_key"]);
}

// A readable reply whose action id is not pending is not lost: the bridge makes a new call from
// its contents and gives that to the fallback.
TEST_F(KTAppBridgeTest, AReplyForAnUnknownCallGoesToTheFallbackRebuilt) {
    Heard heard;
    auto out = send(heard);
    ASSERT_TRUE(out);
    Heard fallback;
    platform::LogCapture log;
    // Carries the arguments and client state as well, which a reply to a pending call can omit
    // because the bridge still has them. Both are JSON texts nested in the query.
    const std::string inner = KTUtility::stringBySerializingQueryParameters(Value::Dictionary{
        {"bridge_args", *KTUtility::simpleJSONEncode(
                            Value(Value::Dictionary{{"action_id", "someone-else"}, {"client_state", "{\"k\":1}"}}))},
        {"method_args", "{\"link\":\"https://example.org/x\"}"},
        {"method_results", "{\"done\":true}"}});
    EXPECT_TRUE(open(encipheredReply(*out, inner), fallback));
    ASSERT_EQ(fallback.calls, 1);
    EXPECT_EQ(fallback.call->ID(), "someone-else");
    // The inner query names no method; it comes from the path of the reply URL.
    EXPECT_EQ(*fallback.call->dialogData()->method(), "share");
    EXPECT_EQ(fallback.call->dialogData()->arguments().at("link").value(), Value("https://example.org/x"));
    EXPECT_EQ(fallback.call->dialogData()->clientState()->at("k").value(), Value(1));
    EXPECT_EQ(fallback.call->dialogData()->results()->at("done").value(), Value(true));
    EXPECT_TRUE(log.contains("not pending"));
    EXPECT_EQ(heard.calls, 0);
    // The call this test sent has another id and must remain pending.
    EXPECT_EQ(KTAppBridge::sharedInstance()->pendingCallCount(), 1u);
}

// Coming back to the application without a reply ends the waiting calls.
TEST_F(KTAppBridgeTest, BecomingActiveCancelsEveryPendingCall) {
    Heard first, second;
    ASSERT_TRUE(send(first));
    ASSERT_TRUE(send(second));
    KTAppCall::handleDidBecomeActive();
    ASSERT_EQ(first.calls, 1);
    ASSERT_EQ(second.calls, 1);
    EXPECT_EQ(first.code(), 11);
    // Both handlers hear an equal error, with code 11, so an application cannot tell the cancelled
    // calls apart by it.
    EXPECT_EQ(*first.call->error(), *second.call->error());
    EXPECT_EQ(KTAppBridge::sharedInstance()->pendingCallCount(), 0u);
}

TEST_F(KTAppBridgeTest, ASessionHandsTheBridgeItsRepliesAndTheReturnToTheApplication) {
    // The session sits below the bridge and reaches it only through the
    // hooks the bridge registers.
    auto session = platform::make<KTSession>([](KTSession& s) { return s.init(); });
    Heard heard;
    auto out = send(heard);
    ASSERT_TRUE(out);
    // No source and no fallback are passed here, unlike in open(); the reply still reaches the
    // handler of the pending call.
    EXPECT_TRUE(session->handleOpenURL(
        encipheredReply(*out, replyQuery(out->actionID(), Value::Dictionary{{"postId", "78"}}))));
    ASSERT_EQ(heard.calls, 1);
    EXPECT_EQ(heard.call->dialogData()->results()->at("postId").value(), Value("78"));

    Heard cancelled;
    ASSERT_TRUE(send(cancelled));
    // Has the same effect as KTAppCall::handleDidBecomeActive() in the test before: the pending
    // call ends with code 11.
    session->handleDidBecomeActive();
    ASSERT_EQ(cancelled.calls, 1);
    EXPECT_EQ(cancelled.code(), 11);
    EXPECT_EQ(KTAppBridge::sharedInstance()->pendingCallCount(), 0u);
}

TEST_F(KTAppBridgeTest, AnUnopenableDialogFailsWithCode7) {
    // Replaces the fixture's installed application for this test, so no scheme can be opened.
    InstalledApplications none({});
    Heard heard;
    // Returns nullopt because the handler was called before any URL was opened.
    EXPECT_FALSE(send(heard));
    ASSERT_EQ(heard.calls, 1);
    EXPECT_EQ(heard.code(), 7);
    EXPECT_EQ(heard.call->error()->detail("message"),
              Value("Failed to open native dialog. Please ensure that the Kith app is installed"));
    // The failed call must not stay pending, or a later return to the application would call its
    // handler a second time.
    EXPECT_EQ(KTAppBridge::sharedInstance()->pendingCallCount(), 0u);
}

// Opens URLs that are not dialog replies. Those holding app-link data reach the handler as a call
// with appLinkData(); the others are left to the caller.
TEST_F(KTAppBridgeTest, OpenedURLsAreRoutedInOrder) {
    Heard fallback;
    // App-link data.
    const std::string applink =
        "kt4242://x?al_applink_data=" +
        KTUtility::stringByURLEncodingString("{\"target_url\":\"https://example.org/dog\",\"ref\":\"r\"}") +
        "&kt_applink_args=" + KTUtility::stringByURLEncodingString("{\"version\":2}");
    // The URL holds both kinds of app-link parameter. The target read below comes from
    // al_applink_data, so that one takes precedence.
    EXPECT_TRUE(open(applink, fallback));
    ASSERT_EQ(fallback.calls, 1);
    EXPECT_EQ(fallback.call->appLinkData()->targetURL()->string(), "https://example.org/dog");
    EXPECT_EQ(fallback.call->appLinkData()->ref(), "r");
    // Version-2 arguments of an app link.
    Heard v2;
    // Here the target stands in method_args, and the method "applink" in bridge_args marks what
    // the arguments are for.
    const std::string args =
        "{\"version\":2,\"bridge_args\":{\"method\":\"applink\"},\"method_args\":{\"target_url\":"
        "\"https://example.org/cat\"}}";
    EXPECT_TRUE(
        open("kt4242://x?kt_click_time_utc=99&kt_applink_args=" + KTUtility::stringByURLEncodingString(args), v2));
    ASSERT_EQ(v2.calls, 1);
    EXPECT_EQ(v2.call->appLinkData()->targetURL()->string(), "https://example.org/cat");
    // The click time is a separate query parameter, kt_click_time_utc. It is added to the
    // arguments under another name and stays a string.
    EXPECT_EQ(v2.call->appLinkData()->arguments()->at("tap_time_utc"), Value("99"));
    // Version 1 and URLs with nothing for the client are not consumed; a
    // token in a URL opens nothing either.
    for (const std::string& url :
         {"kt4242://x?kt_applink_args=" + KTUtility::stringByURLEncodingString("{\"version\":1}"),
          std::string("kt4242://authorize#access_token=stolen&expires_in=3600"), std::string("https://example.org/")}) {
        SCOPED_TRACE(url);
        Heard ignored;
        // False tells the caller that the URL is free for someone else to handle, and the handler
        // must not have been called.
        EXPECT_FALSE(open(url, ignored));
        EXPECT_EQ(ignored.calls, 0);
    }
    // Incoming app-link action ids.
    Heard ids;
    EXPECT_TRUE(open("kt4242://x?kt_action_ids=5,6", ids));
    // The list is split at the comma and the ids stay strings.
    EXPECT_EQ(ids.call->appLinkData()->actionIDs(), (std::vector<std::string>{"5", "6"}));
}

// The bridge cannot be made without an application id: asking for the shared instance raises an
// exception.
TEST_F(KTAppBridgeTest, NoApplicationIdNoBridge) {
    writeInfo(Value::Dictionary{});
    // Both resets are needed after the Info is emptied: this one drops the settings already held,
    // the next one the existing bridge, so that sharedInstance() has to build a new one.
    KTSettings::reset();
    KTAppBridge::reset();
    try {
        KTAppBridge::sharedInstance();
        // Reached only if no exception came.
        FAIL() << "no exception";
    } catch (const platform::Exception& e) {
        EXPECT_EQ(e.name(), "example.kith.sdk:InvalidOperationException");
    }
}

}  // namespace kt_app_bridge_test_cpp
