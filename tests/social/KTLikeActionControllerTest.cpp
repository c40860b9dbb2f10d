// The like action controller against the graph server playing the like
// service: loading, toggling through the graph and through the like dialog,
// the service's failures, and the archive that carries the state to the next
// run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "LikeTestSupport.h"
#include "platform/foundation/Log.h"

namespace kt_like_action_controller_test_cpp {

using platform::Value;
using social_test::LikeService;
using social_test::ServedLike;

namespace {

// Gives each test a like service that knows the object "kite" with 10 likes, none of them by the
// user. Tests change the object with addObject(), make requests fail with fail(), and record the
// controller's updates with watch().
class KTLikeActionControllerTest : public social_test::LikeTest {
protected:
    // The base class sets up first, because addObject() needs the service it provides.
    void SetUp() override {
        LikeTest::SetUp();
        addObject("kite", {.verifiedID = "9001",
                           .count = 10,
                           .sentenceWithLike = "You and 10 others like this.",
                           .sentenceWithoutLike = "10 people like this."});
    }

    // The controller of "kite", its first load done.
    platform::Ref<KTLikeActionController> loaded(const std::string& id = "kite") {
        // The lookup begins a content access on behalf of the caller. Tests that go through
        // several controllers end it with endContentAccess() before they reset.
        platform::Ref<KTLikeActionController> c(KTLikeActionController::likeActionControllerForObjectID(id));
        EXPECT_TRUE(platform::RunLoop::main()->runUntil(
            [&] { return c->state() == KTLikeActionController::StateLoaded; }, knot_test::kEventWait));
        return c;
    }

    // Belongs to the fixture, so autoreleased objects last for the whole test body.
    platform::AutoreleasePool pool;
};

}  // namespace

// The service reports one count, and the controller derives two from it. When the object is not
// liked, 10 is the count without the user's like and 11 the one with it; when it is liked, 10
// already includes the like and 9 is the count without. An unlike token is taken only from a like
// made by application 4242, the one these tests run as.
TEST_F(KTLikeActionControllerTest, ALoadReadsStateCountsAndSentences) {
    struct Case {
        const char* name;
        std::vector<ServedLike> likes;
        std::int64_t count;
        bool liked;
        std::uint64_t withLike, withoutLike;
        std::optional<std::string> unlikeToken;
    };
    const std::vector<Case> cases{
        {"not liked", {}, 10, false, 11, 10, std::nullopt},
        {"liked here", {{"like-5", "4242"}}, 10, true, 10, 9, "like-5"},
        {"liked through another application", {{"like-6", "777"}}, 10, true, 10, 9, std::nullopt},
        {"ours after another's", {{"like-6", "777"}, {"like-8", "4242"}}, 3, true, 3, 2, "like-8"},
        // A liked object reported with no likes at all: no count below zero.
        {"liked, count 0", {{"like-5", "4242"}}, 0, true, 0, 0, "like-5"},
        {"a negative count", {}, -3, false, 1, 0, std::nullopt},
    };
    logIn(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the controller of the previous row; a further lookup of "kite" would otherwise
        // return it with its old values.
        KTLikeActionController::reset();
        addObject("kite", {.verifiedID = "9001",
                           .count = c.count,
                           .sentenceWithLike = "with",
                           .sentenceWithoutLike = "without",
                           .likes = c.likes});
        platform::Ref<KTLikeActionController> controller = loaded();
        EXPECT_EQ(controller->objectIsLiked(), c.liked);
        // Neither count falls below zero: a liked object with count 0 gives 0 and 0 rather than
        // -1, and a count of -3 is read as 0, which gives 1 with the like.
        EXPECT_EQ(controller->likeCountWithLike(), c.withLike);
        EXPECT_EQ(controller->likeCountWithoutLike(), c.withoutLike);
        EXPECT_EQ(controller->likeCount(), c.liked ? c.withLike : c.withoutLike);
        EXPECT_EQ(controller->unlikeToken(), c.unlikeToken);
        EXPECT_EQ(controller->socialSentence(), std::optional<std::string>(c.liked ? "with" : "without"));
        EXPECT_EQ(controller->verifiedObjectID(), std::optional<std::string>("9001"));
        EXPECT_FALSE(controller->objectIsPage());
        EXPECT_FALSE(controller->isExecutingForKey("refresh"));
        controller->endContentAccess();
    }
}

TEST_F(KTLikeActionControllerTest, OneLoadPerControllerInOneBatchAndTheResolvedIDIsKept) {
    logIn(false);
    platform::Ref<KTLikeActionController> controller(KTLikeActionController::likeActionControllerForObjectID("kite"));
    watch(controller.get());
    ASSERT_TRUE(waitForUpdates(1));
    // A single update, not animated: a load is no action of the user.
    EXPECT_EQ(animated, std::vector<bool>{false});
    // Resolve, like state and engagement went as one batch; the later two
    // named the object by the batch's reference.
    auto batch = graph.receivedBatchEntries();
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_EQ(batch[0].entry["name"], Value("get-object-id"));
    // The resolve is asked to return its own response too, from which the verified ID used in
    // later refreshes can be taken.
    EXPECT_EQ(batch[0].entry["omit_response_on_success"], Value(false));
    EXPECT_EQ(batch[1].query.at("object"), "{result=get-object-id:$.id}");
    EXPECT_EQ(batch[2].query.at("fields"),
              "engagement.fields(count,social_sentence_with_like,social_sentence_without_like)");
    EXPECT_EQ(batch[2].query.at("force_framework"), "ent");

    // The same controller while the session stays; no second load.
    EXPECT_EQ(KTLikeActionController::likeActionControllerForObjectID("kite"), controller.get());
    settle();
    EXPECT_EQ(graph.receivedBatchEntries().size(), 3u);

    // A forced refresh skips the resolve; equal values post nothing.
    controller->refresh();
    ASSERT_TRUE(waitUntilIdle(controller.get()));
    batch = graph.receivedBatchEntries();
    // Three entries from the first load and two from the refresh, which names 9001 directly.
    ASSERT_EQ(batch.size(), 5u);
    EXPECT_EQ(batch[3].query.at("object"), "9001");
    EXPECT_EQ(batch[4].path, "/v2.0/9001");
    // Still the one update of the first load, since the refresh brought the values already shown.
    EXPECT_EQ(animated.size(), 1u);

    // A change of session makes a new controller (and resets the controls).
    int resets = 0;
    auto token = platform::NotificationCenter::defaultCenter()->addObserver(
        KTLikeActionControllerDidResetNotification, nullptr, nullptr, [&](platform::Notification*) { ++resets; });
    logIn(false, "another-token");
    // The observer writes to a local variable, so it is removed before that variable goes out of
    // scope.
    platform::NotificationCenter::defaultCenter()->removeObserver(token);
    EXPECT_GE(resets, 1);
    EXPECT_NE(KTLikeActionController::likeActionControllerForObjectID("kite"), controller.get());
}

TEST_F(KTLikeActionControllerTest, WithoutATokenNothingIsLoaded) {
    // This session has no token. The lookup still returns a controller, but it sends no request
    // and stays in its initial state.
    KTSession::setActiveSession(session(std::nullopt).get());
    platform::Ref<KTLikeActionController> controller(KTLikeActionController::likeActionControllerForObjectID("kite"));
    settle();
    EXPECT_EQ(controller->state(), KTLikeActionController::StateNeverLoaded);
    EXPECT_TRUE(graph.receivedBatchEntries().empty());
    // Without an object ID there is no controller at all.
    EXPECT_FALSE(KTLikeActionController::likeActionControllerForObjectID(std::nullopt));
}

TEST_F(KTLikeActionControllerTest, AGraphLikeShowsAtOnceAndTheUnlikeDeletesOurLike) {
    // With permission to publish, likes go through the graph and not through the dialog.
    logIn(true);
    platform::Ref<KTLikeActionController> controller = loaded();
    watch(controller.get());

    controller->toggleLikeWithSoundEnabled(true);
    // Shown at once, animated, before the service answered.
    ASSERT_EQ(animated, std::vector<bool>{true});
    EXPECT_TRUE(controller->objectIsLiked());
    // The load has already worked out both counts, so the change from 10 to 11 needs no answer
    // from the service.
    EXPECT_EQ(controller->likeCount(), 11u);
    ASSERT_TRUE(waitUntilIdle(controller.get()));
    // The first update is the one at the toggle; the second brings the token "like-1", without
    // which the unlike below could not name the like to delete.
    ASSERT_TRUE(waitForUpdates(2));  // the refreshed token
    EXPECT_EQ(controller->unlikeToken(), std::optional<std::string>("like-1"));
    EXPECT_EQ(object("kite").count, 11);
    EXPECT_EQ(entries("POST", R"(/v2\.0/me/story\.likes)").size(), 1u);

    controller->toggleLikeWithSoundEnabled(true);
    EXPECT_FALSE(controller->objectIsLiked());
    ASSERT_TRUE(waitUntilIdle(controller.get()));
    EXPECT_EQ(service->deletedPaths, std::vector<std::string>{"/v2.0/like-1"});
    EXPECT_FALSE(controller->objectIsLiked());
    EXPECT_EQ(controller->likeCount(), 10u);
    EXPECT_FALSE(controller->unlikeToken());
}

TEST_F(KTLikeActionControllerTest, ThePopPlaysAfterALikeWithTheSoundOnOnly) {
    logIn(true);
    platform::Ref<KTLikeActionController> controller = loaded();
    platform::Ref<KTLikeButtonPopWAV> pop(KTLikeButtonPopWAV::sharedLoader());
    auto wait = [](const std::function<bool()>& done) {
        return platform::RunLoop::main()->runUntil(done, knot_test::kEventWait);
    };

    controller->toggleLikeWithSoundEnabled(true);
    EXPECT_TRUE(controller->objectIsLiked());
    // The sound follows the display after a short delay, so the test waits for it to start first
    // and to end afterwards. Waiting for the end alone could succeed before it had begun.
    EXPECT_FALSE(pop->isPlayingSound());  // a moment after the like shows
    ASSERT_TRUE(wait([&] { return pop->isPlayingSound(); }));
    // The like has to be finished too, because a toggle during a running like would only be
    // queued.
    ASSERT_TRUE(wait([&] { return !pop->isPlayingSound() && !controller->isExecutingForKey("like"); }));

    // Withdrawing makes no sound, nor does a like with the sound off.
    controller->toggleLikeWithSoundEnabled(true);
    ASSERT_TRUE(waitUntilIdle(controller.get()));
    EXPECT_FALSE(controller->objectIsLiked());
    controller->toggleLikeWithSoundEnabled(false);
    ASSERT_TRUE(waitUntilIdle(controller.get()));
    EXPECT_TRUE(controller->objectIsLiked());
    settle();
    // Checked after settle(), as a sound started late would otherwise be missed.
    EXPECT_FALSE(pop->isPlayingSound());
}

TEST_F(KTLikeActionControllerTest, AFailedLikeOrUnlikeIsTakenBack) {
    logIn(true);
    // Liked by this application, so there is a token and the unlike is tried through the graph,
    // where it can be refused.
    addObject("mine", {.verifiedID = "9003", .count = 4, .likes = {{"like-3", "4242"}}});
    struct Case {
        const char* name;
        const char* objectID;
        LikeService::Failures failures;
        bool likedAfter;
    };
    const std::vector<Case> cases{
        {"like refused", "kite", {.like = true}, false},
        {"unlike refused", "mine", {.unlike = true}, true},
        // Nothing better known than what was shown before.
        {"like and state refused", "kite", {.likeState = true, .like = true}, false},
        {"everything refused", "mine", {.likeState = true, .engagement = true, .unlike = true}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the failures of the previous row, so the load succeeds; the row's own failures
        // are switched on after it and hit the toggle and its refresh.
        fail({});
        KTLikeActionController::reset();
        platform::Ref<KTLikeActionController> controller = loaded(c.objectID);
        // Kept for comparison: the toggle must first turn the flag around and then, once refused,
        // bring back both the flag and the count.
        const bool before = controller->objectIsLiked();
        const std::uint64_t countBefore = controller->likeCount();
        fail(c.failures);
        controller->toggleLikeWithSoundEnabled(false);
        EXPECT_NE(controller->objectIsLiked(), before);  // at once
        // Waits for the end of the operation and for the flag together, so the test does not
        // depend on which comes first.
        ASSERT_TRUE(platform::RunLoop::main()->runUntil(
            [&] { return !controller->isExecutingForKey("like") && controller->objectIsLiked() == c.likedAfter; },
            knot_test::kEventWait));
        settle();
        EXPECT_EQ(controller->objectIsLiked(), c.likedAfter);
        EXPECT_EQ(controller->likeCount(), countBefore);
        controller->endContentAccess();
    }
}

TEST_F(KTLikeActionControllerTest, ALikeMadeElsewhereIsWithdrawnThroughTheDialogNotByDeletingNothing) {
    logIn(true);
    // The like belongs to application 777, so the object counts as liked but the controller has no
    // token to delete it with.
    addObject("kite", {.verifiedID = "9001", .count = 10, .likes = {{"like-6", "777"}}});
    platform::Ref<KTLikeActionController> controller = loaded();
    ASSERT_TRUE(controller->objectIsLiked());
    ASSERT_FALSE(controller->unlikeToken());

    // Without the network's application there is no way: nothing happens.
    install({});
    controller->toggleLikeWithSoundEnabled(false);
    settle();
    EXPECT_FALSE(controller->isExecutingForKey("like"));
    EXPECT_TRUE(service->deletedPaths.empty());
    EXPECT_TRUE(controller->objectIsLiked());

    // With it, the like dialog is asked.
    install({"ktapi20140410"});
    // Counts the calls opened so far, so that callOpenedAfter() finds the one caused by this
    // toggle.
    const std::size_t before = openedCount();
    controller->toggleLikeWithSoundEnabled(false);
    auto call = callOpenedAfter(before);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->method(), "like");
    // The dialog is given the ID the app asked for, "kite", not the verified ID 9001.
    EXPECT_EQ(call->methodArgs["object_id"], Value("kite"));
    EXPECT_TRUE(service->deletedPaths.empty());
}

TEST_F(KTLikeActionControllerTest, AFailedRefreshEndsAndTheNextOneTriesAgain) {
    logIn(false);
    // Resolve and like state succeed here; the engagement request failing alone is enough to leave
    // the controller unloaded and without an update.
    fail({.engagement = true});
    platform::LogCapture log;
    // Turned on before the load starts, because the message checked below is written while it
    // runs.
    KTSettings::setLoggingBehavior({KTLoggingBehaviorKTRequests});
    platform::Ref<KTLikeActionController> controller(KTLikeActionController::likeActionControllerForObjectID("kite"));
    watch(controller.get());
    ASSERT_TRUE(waitUntilIdle(controller.get()));
    // The log names the object by the batch reference, as its ID was not known when the request
    // was put together.
    EXPECT_TRUE(log.contains("Error fetching engagement for {result=get-object-id:$.id}"));
    EXPECT_EQ(controller->state(), KTLikeActionController::StateNeverLoaded);
    EXPECT_TRUE(animated.empty());
    // Only the caller's access is left: nothing holds the controller.
    EXPECT_EQ(controller->contentAccessCount(), 1u);

    fail({});
    // The same controller recovers: a failed load does not block a later one.
    controller->refresh();
    ASSERT_TRUE(waitForUpdates(1));
    EXPECT_EQ(controller->state(), KTLikeActionController::StateLoaded);
    EXPECT_EQ(controller->likeCount(), 10u);
}

TEST_F(KTLikeActionControllerTest, TheLikeDialogAppliesItsAnswerLaterAndCanDisableLikes) {
    logIn(false);  // no permission to publish: the dialog
    install({"ktapi20140410"});
    platform::Ref<KTLikeActionController> controller = loaded();
    watch(controller.get());

    struct Case {
        const char* name;
        Value results;
        bool applied;
    };
    // Replies with one bad field are dropped as a whole: with the text "yes" for the flag, the
    // valid count of 5 is not taken either. The good reply comes last, since it leaves the object
    // liked and each round expects to start from not liked.
    const std::vector<Case> cases{
        {"wrong types", Value::Dictionary{{"object_is_liked", "yes"}, {"like_count", 5}}, false},
        {"a sentence that is no text",
         Value::Dictionary{{"object_is_liked", true}, {"like_count", 5}, {"social_sentence", 3}}, false},
        {"liked",
         Value::Dictionary{{"object_is_liked", true},
                           {"like_count", 12},
                           {"social_sentence", "You like this."},
                           {"unlike_token", "like-9"}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = openedCount();
        controller->toggleLikeWithSoundEnabled(false);
        auto call = callOpenedAfter(before);
        ASSERT_TRUE(call);
        ASSERT_TRUE(social_test::openFromNetworkApplication(call->reply(c.results)));
        // The operation is over once the dialog has answered, whether or not its reply is used.
        EXPECT_FALSE(controller->isExecutingForKey("like"));
        // Nothing at the answer itself: a change of the liked flag comes later.
        EXPECT_FALSE(controller->objectIsLiked());
        if (!c.applied) {
            settle();
            EXPECT_FALSE(controller->objectIsLiked());
            EXPECT_TRUE(animated.empty());
            continue;
        }
        ASSERT_TRUE(waitForUpdates(1));
        EXPECT_EQ(animated, std::vector<bool>{true});
        EXPECT_TRUE(controller->objectIsLiked());
        // The dialog reports a single count, and 12 is used for both states; nothing is added or
        // taken off as it is after a load. The sentence is shared between the states in the same
        // way.
        EXPECT_EQ(controller->likeCountWithLike(), 12u);
        EXPECT_EQ(controller->likeCountWithoutLike(), 12u);
        EXPECT_EQ(controller->socialSentenceWithoutLike(), std::optional<std::string>("You like this."));
        EXPECT_EQ(controller->unlikeToken(), std::optional<std::string>("like-9"));
    }

    // The dialog says it is disabled: every like control goes.
    int disabled = 0;
    auto token = platform::NotificationCenter::defaultCenter()->addObserver(
        KTLikeActionControllerDidDisableNotification, controller.get(), nullptr,
        [&](platform::Notification*) { ++disabled; });
    EXPECT_FALSE(KTLikeActionController::isDisabled());
    const std::size_t before = openedCount();
    controller->toggleLikeWithSoundEnabled(false);
    auto call = callOpenedAfter(before);
    ASSERT_TRUE(call);
    ASSERT_TRUE(social_test::openFromNetworkApplication(
        call->reply(Value::Dictionary{}, Value::Dictionary{{"code", 3501}, {"error_reason", "dialog_disabled"}})));
    // The observer goes right after the reply is opened, so the one notification expected below
    // has to be posted while the reply is handled.
    platform::NotificationCenter::defaultCenter()->removeObserver(token);
    EXPECT_EQ(disabled, 1);
    EXPECT_TRUE(KTLikeActionController::isDisabled());
}

// Either setting is enough to disable likes. Compatibility mode is switched off again before the
// beta feature is disabled, so the last check rests on the feature alone.
TEST_F(KTLikeActionControllerTest, DisabledWithoutTheBetaFeatureOrInCompatibilityMode) {
    EXPECT_FALSE(KTLikeActionController::isDisabled());
    KTSettings::enablePlatformCompatibility(true);
    EXPECT_TRUE(KTLikeActionController::isDisabled());
    KTSettings::enablePlatformCompatibility(false);
    KTSettings::disableBetaFeature(4);
    EXPECT_TRUE(KTLikeActionController::isDisabled());
}

TEST_F(KTLikeActionControllerTest, TheArchiveBringsTheStateBackInTheNextRunWithoutTheTokenOnDisk) {
    logIn(true);
    {
        // The block releases this reference to the controller before the cache is closed and the
        // files are read.
        platform::Ref<KTLikeActionController> controller = loaded();
        controller->toggleLikeWithSoundEnabled(false);
        ASSERT_TRUE(waitUntilIdle(controller.get()));
        ASSERT_EQ(controller->unlikeToken(), std::optional<std::string>("like-1"));
    }
    // The data cache writes on its own queues; the run ends, and its cache
    // with it, once they are done (a cache that goes waits for them).
    KTDataDiskCache::setSharedCache(nullptr);

    // What lies on disk names neither the token nor the key that holds it.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(platform::Sandbox::cachesDirectory())) {
        // Directories have no bytes to read; each regular file under the caches directory is
        // searched in full for the token's text.
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        EXPECT_EQ(bytes.str().find(kToken), std::string::npos) << entry.path();
    }

    // The next run: the class state and the data cache made anew, the
    // service away. The controller shows the archived state.
    KTLikeActionController::reset();
    // All three requests of a load fail, so whatever the new controller shows can only have come
    // from the archive.
    fail({.resolve = true, .likeState = true, .engagement = true});
    platform::Ref<KTLikeActionController> again(KTLikeActionController::likeActionControllerForObjectID("kite"));
    EXPECT_TRUE(again->objectIsLiked());
    // 10 likes plus the one made in the first run, together with the sentence for the liked state.
    EXPECT_EQ(again->likeCount(), 11u);
    EXPECT_EQ(again->unlikeToken(), std::optional<std::string>("like-1"));
    EXPECT_EQ(again->socialSentence(), std::optional<std::string>("You and 10 others like this."));
    ASSERT_TRUE(waitUntilIdle(again.get()));
    // The failed refresh leaves the archived state as it was.
    EXPECT_TRUE(again->objectIsLiked());

    // Another login finds nothing of this one.
    KTLikeActionController::reset();
    // The key of the archive depends on the session, so another token leads to no archive. The
    // service is still failing, which leaves the controller with its initial values, not liked and
    // count 0.
    logIn(true, "someone-else");
    platform::Ref<KTLikeActionController> other(KTLikeActionController::likeActionControllerForObjectID("kite"));
    EXPECT_FALSE(other->objectIsLiked());
    EXPECT_EQ(other->likeCount(), 0u);
}

TEST_F(KTLikeActionControllerTest, ArchivesOfAnotherVersionOrWithoutAnIDAreIgnored) {
    // Stands in for an archived controller, so that the test can write fields the real class would
    // not leave out or write differently. A null version or objectID is omitted from the archive
    // altogether.
    struct Odd : platform::Object, platform::Coding {
        Value version, objectID;
        // Archived under the controller's class name, so that reading it back creates a
        // controller.
        std::string classNameForCoder() const override { return "KTLikeActionController"; }
        void encodeWithCoder(platform::KeyedArchiver& c) const override {
            c.encodeValue(Value(5), "likeCountWithLike");
            if (!objectID.isNull()) c.encodeValue(objectID, "objectID");
            c.encodeValue(Value(true), "objectIsLiked");
            if (!version.isNull()) c.encodeValue(version, "version");
        }
    };
    logIn(false);
    // With the resolve refused, the load cannot replace the values read from the archive before
    // they are checked.
    fail({.resolve = true});
    struct Case {
        const char* name;
        Value version, objectID;
        bool read;
    };
    // The archive is read only with version 1 and a text ID. Each row stores a liked flag and a
    // count of 5, so an accepted archive shows true and 5, an ignored one false and 0.
    const std::vector<Case> cases{
        {"version 1", Value(1), Value("kite"), true},  {"version 2", Value(2), Value("kite"), false},
        {"no version", Value(), Value("kite"), false}, {"no id", Value(1), Value(), false},
        {"id not text", Value(1), Value(7), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KTLikeActionController::reset();
        platform::Ref<Odd> odd = platform::make<Odd>();
        odd->version = c.version;
        odd->objectID = c.objectID;
        auto bytes = platform::KeyedArchiver::archivedDataWithRootObject(odd.get());
        ASSERT_TRUE(bytes);
        // A first lookup registers the reader; then the archive is planted.
        KTLikeActionController::likeActionControllerForObjectID("warm-up");
        // Stored under the key the lookup below uses for "kite" and the active session, replacing
        // the archive of the previous row.
        KTDataDiskCache::sharedCache()->setData(
            *bytes, KTLikeActionController::diskCacheKey("kite", KTSession::activeSession()));
        platform::Ref<KTLikeActionController> controller(
            KTLikeActionController::likeActionControllerForObjectID("kite"));
        EXPECT_EQ(controller->objectIsLiked(), c.read);
        EXPECT_EQ(controller->likeCountWithLike(), c.read ? 5u : 0u);
        // Lets the refused load finish before the next row resets the class state.
        ASSERT_TRUE(waitUntilIdle(controller.get()));
    }
}

// A toggle asked for while a like is on its way waits for it, then withdraws
// it with the token the like brought; a third takes the waiting one back.
// Every operation ends the content access it began.
TEST_F(KTLikeActionControllerTest, TogglesDuringALikeAreQueuedAndEveryAccessEnds) {
    logIn(true);
    platform::Ref<KTLikeActionController> controller = loaded();
    // The number to return to: an operation that failed to end its access would leave the count
    // higher.
    const std::uint64_t accesses = controller->contentAccessCount();
    struct Case {
        const char* name;
        int toggles;
        bool likedAfter;
        std::size_t likes, unlikes;
    };
    // Two toggles send one like and then, from the queue, one unlike. With three, the third
    // cancels the waiting second, so one like goes out, nothing is deleted and the object stays
    // liked.
    const Case cases[] = {{"like, then take it back", 2, false, 1, 1}, {"and again", 3, true, 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(controller->objectIsLiked());
        // The service's records grow over the whole test, so each row compares against the numbers
        // at its start.
        const std::size_t likesBefore = entries("POST", R"(/v2\.0/me/story\.likes)").size();
        const std::size_t unlikesBefore = service->deletedPaths.size();
        // The main loop does not run between these calls, so the first like is still unanswered
        // when the others arrive.
        for (int i = 0; i < c.toggles; ++i) controller->toggleLikeWithSoundEnabled(false);
        EXPECT_TRUE(controller->objectIsLiked()) << "the first toggle shows; the others wait";
        EXPECT_EQ(controller->hasQueuedToggle(), c.toggles == 2);
        ASSERT_TRUE(waitUntilIdle(controller.get()));
        settle();
        EXPECT_FALSE(controller->hasQueuedToggle());
        EXPECT_EQ(controller->objectIsLiked(), c.likedAfter);
        EXPECT_EQ(entries("POST", R"(/v2\.0/me/story\.likes)").size() - likesBefore, c.likes);
        EXPECT_EQ(service->deletedPaths.size() - unlikesBefore, c.unlikes);
        EXPECT_EQ(openedCount(), 0u) << "no dialog";
        EXPECT_EQ(controller->contentAccessCount(), accesses);
        // The second row ends liked; the like is withdrawn so that each row leaves the object as
        // the next would need it, and the final access count covers this unlike too.
        if (controller->objectIsLiked()) {
            controller->toggleLikeWithSoundEnabled(false);
            ASSERT_TRUE(waitUntilIdle(controller.get()));
        }
    }
    EXPECT_EQ(controller->contentAccessCount(), accesses);
}

}  // namespace kt_like_action_controller_test_cpp
