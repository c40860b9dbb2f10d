// The native dialogs against the stand-in network application: which dialogs
// can be presented for each installed application and version, what a
// presentation sends, how the reply completes the handler, and the app event
// each presentation logs.
#include <gtest/gtest.h>

#include "NativeDialogTestSupport.h"
#include "social/ui/KTDialogs.h"

namespace kt_dialogs_test_cpp {

using platform::Value;
using social_test::ReceivedDialogCall;

namespace {

// What one completion handler heard.
struct Heard {
    int calls = 0;
    platform::Ref<KTAppCall> call;
    std::optional<KTAppBridgeValue::Dictionary> results;
    std::optional<platform::Error> error;
    // The returned closure keeps a raw pointer to this object, so a Heard must stay in place and
    // outlive any presentation that can still answer. The call is stored in a Ref, which lets a
    // test compare it with the returned pointer after the handler has finished.
    KTDialogAppCallCompletionHandler handler() {
        return [this](KTAppCall* c, const std::optional<KTAppBridgeValue::Dictionary>& r,
                      const std::optional<platform::Error>& e) {
            ++calls;
            call = c;
            results = r;
            error = e;
        };
    }
    // Absent results become an empty Value instead of a dereferenced empty optional, so a test
    // that expects results fails on its comparison rather than crashing.
    Value plainResults() const { return results ? KTAppBridgeValue(*results).plainValue() : Value(); }
};

// The object is autoreleased, so a pool must be in place while a test uses it; the fixture holds
// one. Only the link and the name are filled in, and tests that need more fields set them
// afterwards.
KTLinkShareParams* linkParams(const std::string& link = "https://example.org/dog") {
    return platform::makeAutoreleased<KTLinkShareParams>([&](KTLinkShareParams& p) {
        return p.initWithLink(social_test::parsedURL(link), std::string("Dog"), std::nullopt, std::nullopt,
                              std::nullopt);
    });
}

// The preview name "balloon" is also the one key of the action dictionary. That match is what
// makes these parameters valid: a later test changes the name to "cake", which has no such key,
// and expects a failure.
KTStoryActionParams* storyParams() {
    return platform::makeAutoreleased<KTStoryActionParams>([](KTStoryActionParams& p) {
        return p.initWithAction(
            KTAppBridgeValue::Dictionary{{"balloon", KTAppBridgeValue::Dictionary{{"url", "https://example.org/b"}}}},
            std::string("beast:inflate"), std::string("balloon"));
    });
}

// Each picture is made with its own seed, so photos(2) holds images made from 10 and 11 rather
// than one image twice.
std::vector<KTAppBridgeValue> photos(int count) {
    std::vector<KTAppBridgeValue> images;
    for (int i = 0; i < count; ++i) images.emplace_back(social_test::smallImage(static_cast<std::uint8_t>(10 + i)));
    return images;
}

// Gives the first event with that name, or null when there is none. The pointer refers into the
// caller's array, so the array must be kept in a variable for as long as the event is read.
const Value* eventNamed(const Value::Array& events, const std::string& name) {
    for (const Value& e : events)
        if (e["_eventName"].stringValue() == name) return &e;
    return nullptr;
}

class KTDialogsTest : public social_test::NativeDialogTest {
protected:
    // Holds the autoreleased parameter objects for the whole test body. As a member of the derived
    // class it is destroyed before the base fixture is.
    platform::AutoreleasePool pool;
};

}  // namespace

// Runs every query against one table of installed schemes and settings. Read down a column to see
// from which version a dialog is offered: link and story shares from 20130410, photo shares from
// 20140116 and the like dialog from 20140410. The message dialogs depend on the messenger's scheme
// alone and are unaffected by the restricted treatment.
TEST_F(KTDialogsTest, CanPresentAnswersForEachInstalledApplicationAndVersion) {
    struct Case {
        const char* name;
        std::vector<std::string> schemes;
        // The first number is handed to setRestrictedTreatment; both 1 and 2 turn off the share
        // and like dialogs. The second is a bit mask: on the oldest version bit 1 opens the link
        // share and bit 2 the story share.
        std::uint64_t restricted, beta;
        // share link, share photos, story, like, message link, message photos, message story
        std::vector<bool> expected;
    };
    const std::vector<Case> cases{
        {"nothing installed", {}, 0, 0, {false, false, false, false, false, false, false}},
        {"oldest version", {"ktapi20130214"}, 0, 0, {false, false, false, false, false, false, false}},
        {"oldest version, share beta", {"ktapi20130214"}, 0, 1, {true, false, false, false, false, false, false}},
        {"oldest version, story beta", {"ktapi20130214"}, 0, 2, {false, false, true, false, false, false, false}},
        {"20130410", {"ktapi20130410"}, 0, 0, {true, false, true, false, false, false, false}},
        {"20140116", {"ktapi20140116"}, 0, 0, {true, true, true, false, false, false, false}},
        {"20140410", {"ktapi20140410"}, 0, 0, {true, true, true, true, false, false, false}},
        {"messenger only", {"kt-messenger-api20140430"}, 0, 0, {false, false, false, false, true, true, true}},
        {"both", {"ktapi20140410", "kt-messenger-api20140430"}, 0, 0, {true, true, true, true, true, true, true}},
        {"both, restricted",
         {"ktapi20140410", "kt-messenger-api20140430"},
         1,
         0,
         {false, false, false, false, true, true, true}},
        {"both, other treatment",
         {"ktapi20140410", "kt-messenger-api20140430"},
         2,
         0,
         {false, false, false, false, true, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        install(c.schemes);
        KTSettings::setRestrictedTreatment(c.restricted);
        // Clears every beta bit before this row's bits are set, because the settings outlast one
        // turn of the loop. Otherwise bit 1 from the "share beta" row could still be on in the
        // "story beta" row, where the link share is expected to be refused.
        KTSettings::disableBetaFeature(~std::uint64_t(0));
        KTSettings::enableBetaFeature(c.beta);
        // The answers must be listed in the same order as the columns of the expected vector,
        // since the two are compared by position only. A new dialog needs a new entry here and in
        // each row.
        const std::vector<bool> got{KTDialogs::canPresentShareDialogWithParams(linkParams()),
                                    KTDialogs::canPresentShareDialogWithPhotos(),
                                    KTDialogs::canPresentShareDialogWithStoryActionParams(storyParams()),
                                    KTDialogs::canPresentLikeDialog(),
                                    KTDialogs::canPresentMessageDialogWithParams(linkParams()),
                                    KTDialogs::canPresentMessageDialogWithPhotos(),
                                    KTDialogs::canPresentMessageDialogWithStoryActionParams(storyParams())};
        EXPECT_EQ(got, c.expected);
        // There is no platform share sheet.
        EXPECT_FALSE(KTDialogs::canPresentOSIntegratedShareDialogWithSession(nullptr));
        EXPECT_FALSE(KTNativeDialogs::canPresentShareDialogWithSession(nullptr));
    }
}

// Follows each presentation through the full round trip: present, read the URL that was opened,
// answer it, and check what the handler got. The events are examined once at the end, so the order
// of the table is also the expected order of the log.
TEST_F(KTDialogsTest, EachShareSendsItsArgumentsAndTheReplyCompletesTheHandler) {
    install({"ktapi20140410", "kt-messenger-api20140430"});
    struct Case {
        const char* name;
        // Wraps one present operation so that the loop can supply the handler. The operation
        // returns the pending call, which the loop then matches with the URL that was sent.
        std::function<KTAppCall*(KTDialogAppCallCompletionHandler)> present;
        const char* method;
        const char* scheme;
        std::function<void(const Value& args)> checkArgs;
        const char* event;
    };
    // Client state goes to the share presentations and the message story; the message link and
    // message photo forms used here take none. The handler signature has no parameter for it, so
    // the loop makes no check on it.
    const KTDialogClientState state = KTAppBridgeValue::Dictionary{{"level", Value(3)}};
    const std::vector<Case> cases{
        {"link", [&](auto h) { return KTDialogs::presentShareDialogWithParams(linkParams(), state, h); }, "share",
         "ktapi20140410",
         [](const Value& args) {
             EXPECT_EQ(args["link"], Value("https://example.org/dog"));
             EXPECT_EQ(args["name"], Value("Dog"));
             EXPECT_EQ(args["dataFailuresFatal"], Value(false));
         },
         "kt_dialogs_present_share"},
        {"photos", [&](auto h) { return KTDialogs::presentShareDialogWithPhotos(photos(2), state, h); }, "share",
         "ktapi20140410", [](const Value& args) { EXPECT_EQ(args["photos"].arrayValue().size(), 2u); },
         "kt_dialogs_present_share_photo"},
        {"story", [&](auto h) { return KTDialogs::presentShareDialogWithStoryActionParams(storyParams(), state, h); },
         "storyshare", "ktapi20140410",
         [](const Value& args) {
             EXPECT_EQ(args["actionType"], Value("beast:inflate"));
             EXPECT_EQ(args["previewPropertyName"], Value("balloon"));
             EXPECT_EQ(args["action"]["balloon"], Value("https://example.org/b"));
         },
         "kt_dialogs_present_share_story"},
        {"message link",
         [&](auto h) {
             return KTDialogs::presentMessageDialogWithLink(social_test::parsedURL("https://example.org/cat"),
                                                            std::string("Cat"), h);
         },
         "share", "kt-messenger-api20140430",
         [](const Value& args) {
             EXPECT_EQ(args["link"], Value("https://example.org/cat"));
             EXPECT_EQ(args["name"], Value("Cat"));
         },
         "kt_dialogs_present_message"},
        {"message photos", [&](auto h) { return KTDialogs::presentMessageDialogWithPhotos(photos(1), h); }, "share",
         "kt-messenger-api20140430", [](const Value& args) { EXPECT_EQ(args["photos"].arrayValue().size(), 1u); },
         "kt_dialogs_present_message_photo"},
        {"message story",
         [&](auto h) { return KTDialogs::presentMessageDialogWithStoryActionParams(storyParams(), state, h); },
         "storyshare", "kt-messenger-api20140430",
         [](const Value& args) { EXPECT_EQ(args["actionType"], Value("beast:inflate")); },
         "kt_dialogs_present_message_story"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Heard heard;
        // The count is taken before presenting so that callOpenedAfter looks past the URLs opened
        // by earlier rows.
        const std::size_t before = openedCount();
        KTAppCall* call = c.present(heard.handler());
        ASSERT_TRUE(call);
        EXPECT_EQ(call->dialogData()->method(), std::optional<std::string>(c.method));
        std::optional<ReceivedDialogCall> received = callOpenedAfter(before);
        ASSERT_TRUE(received);
        EXPECT_EQ(received->url.scheme(), c.scheme);
        EXPECT_EQ(received->method(), c.method);
        // The identifier carried in the URL is the one of the returned call. It is what lets the
        // later reply be matched with the handler that waits for it.
        EXPECT_EQ(received->actionID(), call->ID());
        c.checkArgs(received->methodArgs);
        // Opening the other application does not complete the handler; that has to wait for the
        // reply.
        EXPECT_EQ(heard.calls, 0);

        // The reply is built from the received call, so it carries what is needed to find the
        // pending one. The handler has to run before this returns, as the next check does not turn
        // the run loop.
        ASSERT_TRUE(social_test::openFromNetworkApplication(
            received->reply(Value::Dictionary{{"completionGesture", "post"}, {"postId", "9"}})));
        ASSERT_EQ(heard.calls, 1);
        EXPECT_EQ(heard.call.get(), call);
        EXPECT_FALSE(heard.error);
        EXPECT_EQ(heard.plainResults(), Value(Value::Dictionary{{"completionGesture", "post"}, {"postId", "9"}}));
    }
    // One event per presentation, in order.
    const Value::Array events = flushedEvents();
    // A fatal check, because the loop below indexes both arrays with the same counter; with fewer
    // events than cases it would read past the end.
    ASSERT_EQ(events.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(events[i]["_eventName"], Value(cases[i].event));
        EXPECT_EQ(events[i]["kt_dialog_outcome"], Value("Completed"));
    }
}

// Covers three endings of the same link share in turn. Each part uses its own Heard and takes a
// new count of opened URLs, so an answer that reached the wrong handler would show up as a wrong
// number of calls.
TEST_F(KTDialogsTest, TheReplyCanCancelFailOrNeverComeBecauseTheUserLeft) {
    install({"ktapi20140410"});
    // A cancel: results that say so, no error.
    Heard cancelled;
    std::size_t before = openedCount();
    ASSERT_TRUE(
        KTDialogs::presentShareDialogWithLink(social_test::parsedURL("https://example.org/a"), cancelled.handler()));
    auto first = callOpenedAfter(before);
    ASSERT_TRUE(first);
    ASSERT_TRUE(
        social_test::openFromNetworkApplication(first->reply(Value::Dictionary{{"completionGesture", "cancel"}})));
    ASSERT_EQ(cancelled.calls, 1);
    // A cancel counts as a normal completion: callers have to look at completionGesture to tell it
    // from a post, since the error stays empty.
    EXPECT_FALSE(cancelled.error);
    EXPECT_EQ(cancelled.plainResults()["completionGesture"], Value("cancel"));

    // An error of the application.
    Heard failed;
    before = openedCount();
    ASSERT_TRUE(
        KTDialogs::presentShareDialogWithLink(social_test::parsedURL("https://example.org/b"), failed.handler()));
    auto second = callOpenedAfter(before);
    ASSERT_TRUE(second);
    // The second dictionary is the error part of the reply. Its code comes through unchanged as
    // the code of the platform error, here 4201.
    ASSERT_TRUE(social_test::openFromNetworkApplication(
        second->reply(Value::Dictionary{}, Value::Dictionary{{"code", 4201}, {"error_description", "no"}})));
    ASSERT_EQ(failed.calls, 1);
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->code(), 4201);

    // The user came back without an answer.
    Heard left;
    before = openedCount();
    ASSERT_TRUE(KTDialogs::presentShareDialogWithLink(social_test::parsedURL("https://example.org/c"), left.handler()));
    ASSERT_TRUE(callOpenedAfter(before));
    // Becoming active again with a call still pending ends that call with an error. The two
    // earlier calls were already answered, so just the third one is left to complete.
    KTAppCall::handleDidBecomeActive();
    ASSERT_EQ(left.calls, 1);
    ASSERT_TRUE(left.error);
    EXPECT_EQ(left.error->code(), 11);
}

// Under the restricted treatment a share returns no call and opens nothing, even with a capable
// application installed. The handler still hears an error, but from the main run loop, after the
// present operation has returned.
TEST_F(KTDialogsTest, RestrictedTreatmentAnswersCode15LaterAndLogsNothing) {
    install({"ktapi20140410"});
    KTSettings::setRestrictedTreatment(1);
    struct Case {
        const char* name;
        std::function<KTAppCall*(KTDialogAppCallCompletionHandler)> present;
    };
    const std::vector<Case> cases{
        {"link", [](auto h) { return KTDialogs::presentShareDialogWithParams(linkParams(), std::nullopt, h); }},
        {"photos", [](auto h) { return KTDialogs::presentShareDialogWithPhotos(photos(1), h); }},
        {"story",
         [](auto h) { return KTDialogs::presentShareDialogWithStoryActionParams(storyParams(), std::nullopt, h); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Heard heard;
        EXPECT_FALSE(c.present(heard.handler()));
        EXPECT_EQ(heard.calls, 0);  // not before the present operation returned
        // Heard is local to this turn of the loop and the handler points to it, so the wait has to
        // happen here, before the object goes out of scope. runUntil yields false if the time
        // limit passes first.
        ASSERT_TRUE(platform::RunLoop::main()->runUntil([&] { return heard.calls > 0; }, knot_test::kEventWait));
        EXPECT_FALSE(heard.call);
        ASSERT_TRUE(heard.error);
        EXPECT_EQ(heard.error->code(), KTErrorDialogRestricted);
        EXPECT_EQ(heard.error->domain(), "example.kith.sdk");
        EXPECT_TRUE(heard.error->details().empty());
    }
    EXPECT_EQ(openedCount(), 0u);
    // An empty log alone could also mean that flushing did not work. The marker proves that events
    // do get through, and being the sole entry it shows that the three refused presentations
    // logged none.
    KTAppEvents::logEvent("marker");
    const Value::Array events = flushedEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["_eventName"], Value("marker"));
}

// Bad parameters are reported synchronously, unlike the restricted case: the handler has run once
// by the time the present operation returns null. The error has the general dialog code, and its
// reason detail says which kind of parameters was refused.
TEST_F(KTDialogsTest, InvalidParametersFailAtOnceAndNothingIsSent) {
    install({"ktapi20140410"});
    Heard sevenPhotos;
    EXPECT_FALSE(KTDialogs::presentShareDialogWithPhotos(photos(7), sevenPhotos.handler()));
    ASSERT_EQ(sevenPhotos.calls, 1);
    ASSERT_TRUE(sevenPhotos.error);
    EXPECT_EQ(sevenPhotos.error->code(), KTErrorDialog);
    EXPECT_EQ(sevenPhotos.error->detail(KTErrorDialogReasonKey()), Value("DialogInvalidShareParameters"));

    Heard noPreview;
    auto* story = storyParams();
    // The action has a "balloon" entry but no "cake", so the preview now names a property that
    // does not exist.
    story->previewPropertyName = std::string("cake");
    EXPECT_FALSE(KTDialogs::presentShareDialogWithStoryActionParams(story, std::nullopt, noPreview.handler()));
    ASSERT_EQ(noPreview.calls, 1);
    EXPECT_EQ(noPreview.error->detail(KTErrorDialogReasonKey()), Value("DialogInvalidStoryActionParameters"));

    social_test::SocialGraphTest::settle();
    EXPECT_EQ(openedCount(), 0u);
    const Value::Array events = flushedEvents();
    // A refusal over parameters is still logged, with the outcome "Failed", whereas the restricted
    // treatment leaves no event. Events are looked up by name here, so their order does not
    // matter.
    for (const char* name : {"kt_dialogs_present_share_photo", "kt_dialogs_present_share_story"}) {
        const Value* event = eventNamed(events, name);
        ASSERT_TRUE(event) << name;
        EXPECT_EQ((*event)["kt_dialog_outcome"], Value("Failed"));
    }
}

// With no application to open, the present operations return null and leave the handler alone.
// Callers therefore have to act on the null result, as waiting for the handler would wait forever.
TEST_F(KTDialogsTest, WithoutTheApplicationNothingIsSentAndOnlyShareEventsAreLogged) {
    install({});
    Heard heard;
    EXPECT_FALSE(
        KTDialogs::presentShareDialogWithLink(social_test::parsedURL("https://example.org/a"), heard.handler()));
    EXPECT_FALSE(
        KTDialogs::presentMessageDialogWithLink(social_test::parsedURL("https://example.org/a"), heard.handler()));
    EXPECT_FALSE(KTDialogs::presentMessageDialogWithPhotos(photos(1), heard.handler()));
    EXPECT_FALSE(KTDialogs::presentLikeDialogWithParams(
        platform::makeAutoreleased<KTLikeDialogParams>([](KTLikeDialogParams& p) {
            p.objectID = "page-1";
            return true;
        }),
        std::nullopt, heard.handler()));
    social_test::SocialGraphTest::settle();
    EXPECT_EQ(heard.calls, 0);
    EXPECT_EQ(openedCount(), 0u);
    const Value::Array events = flushedEvents();
    std::vector<std::string> names;
    for (const Value& e : events) {
        names.push_back(e["_eventName"].stringValue());
        EXPECT_EQ(e["kt_dialog_outcome"], Value("Failed"));
    }
    // Four presentations give two names: the link share and the like dialog log their failure, the
    // two message presentations do not. Comparing the whole list also catches an extra or repeated
    // event.
    EXPECT_EQ(names, (std::vector<std::string>{"kt_dialogs_present_share", "kt_dialogs_present_like_story"}));
}

// Sets fields that concern a post on the network next to one that is plain content, and checks
// that the messenger's URL carries just the content. The friends are looked for under the argument
// name "tags".
TEST_F(KTDialogsTest, TheMessengerGetsTheContentOnly) {
    install({"kt-messenger-api20140430"});
    auto* params = linkParams();
    params->ref = std::string("campaign");
    params->friends = {Value("11"), Value("12")};
    params->place = Value("55");
    params->caption = std::string("Look");
    Heard heard;
    const std::size_t before = openedCount();
    ASSERT_TRUE(KTDialogs::presentMessageDialogWithParams(params, std::nullopt, heard.handler()));
    auto received = callOpenedAfter(before);
    ASSERT_TRUE(received);
    // Finding the caption shows that the arguments were read properly, so the missing keys below
    // mean dropped fields and not an empty dictionary.
    EXPECT_EQ(received->methodArgs["caption"], Value("Look"));
    for (const char* dropped : {"ref", "tags", "place"})
        EXPECT_FALSE(received->methodArgs.contains(dropped)) << dropped;
}

// The like dialog uses its own method name and turns objectID into the argument object_id. The
// reply's values reach the handler with their types kept, so like_count is compared as the number
// 8 and not as text.
TEST_F(KTDialogsTest, TheLikeDialogSendsTheObjectAndHandsBackItsResults) {
    install({"ktapi20140410"});
    auto* params = platform::makeAutoreleased<KTLikeDialogParams>([](KTLikeDialogParams& p) {
        p.objectID = "page-1";
        return true;
    });
    Heard heard;
    const std::size_t before = openedCount();
    KTAppCall* call = KTDialogs::presentLikeDialogWithParams(params, std::nullopt, heard.handler());
    ASSERT_TRUE(call);
    auto received = callOpenedAfter(before);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->method(), "like");
    EXPECT_EQ(received->methodArgs["object_id"], Value("page-1"));
    ASSERT_TRUE(social_test::openFromNetworkApplication(
        received->reply(Value::Dictionary{{"object_is_liked", true}, {"like_count", 8}})));
    ASSERT_EQ(heard.calls, 1);
    EXPECT_EQ(heard.plainResults()["like_count"], Value(8));
    const Value::Array events = flushedEvents();
    const Value* event = eventNamed(events, "kt_dialogs_present_like_story");
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["kt_dialog_outcome"], Value("Completed"));
}

// The share sheet has two kinds of refusal. Normally the handler gets an error result before the
// operation returns; under the restricted treatment it gets a cancelled result later, from the run
// loop.
TEST_F(KTDialogsTest, ThePlatformShareSheetIsNotThere) {
    install({"ktapi20140410"});
    struct Answer {
        int calls = 0;
        // Starts as succeeded, a value none of the checks expects, so a result that was not
        // delivered cannot pass for the right one.
        KTOSIntegratedShareDialogResult result = KTOSIntegratedShareDialogResultSucceeded;
        std::optional<platform::Error> error;
        KTOSIntegratedShareDialogHandler handler() {
            return [this](KTOSIntegratedShareDialogResult r, const std::optional<platform::Error>& e) {
                ++calls;
                result = r;
                error = e;
            };
        }
    };
    Answer direct, older, restricted;
    EXPECT_FALSE(KTDialogs::presentOSIntegratedShareDialogModallyFrom(
        nullptr, std::string("Look"), social_test::smallImage(), social_test::parsedURL("https://example.org/"),
        direct.handler()));
    ASSERT_EQ(direct.calls, 1);  // at once
    EXPECT_EQ(direct.result, KTOSIntegratedShareDialogResultError);
    ASSERT_TRUE(direct.error);
    EXPECT_EQ(direct.error->code(), KTErrorDialog);
    // The reason has the domain in front of it here, while the refused parameters in the test
    // above give a bare reason. Code that compares reasons has to allow for both forms.
    EXPECT_EQ(direct.error->detail(KTErrorDialogReasonKey()), Value("example.kith.sdk:DialogNotSupported"));

    // The older class answers in the same way as KTDialogs: no presentation, and one immediate
    // error.
    EXPECT_FALSE(KTNativeDialogs::presentShareDialogModallyFrom(nullptr, std::nullopt, {}, {}, older.handler()));
    ASSERT_EQ(older.calls, 1);
    EXPECT_EQ(older.result, KTOSIntegratedShareDialogResultError);

    KTSettings::setRestrictedTreatment(1);
    EXPECT_FALSE(
        KTDialogs::presentOSIntegratedShareDialogModallyFrom(nullptr, std::nullopt, {}, {}, restricted.handler()));
    EXPECT_EQ(restricted.calls, 0);
    // The object named restricted is still to be written to when the operation returns, so it must
    // live until this wait ends.
    ASSERT_TRUE(platform::RunLoop::main()->runUntil([&] { return restricted.calls > 0; }, knot_test::kEventWait));
    EXPECT_EQ(restricted.result, KTOSIntegratedShareDialogResultCancelled);
    EXPECT_EQ(restricted.error->code(), KTErrorDialogRestricted);
}

}  // namespace kt_dialogs_test_cpp
