/*
 * Drives KTSession through its life as a state machine and checks what each move does to its
 * token, its cache, its handlers and its observers. The fixture replaces the library clock with a
 * settable one and supplies builders for tokens, caches and sessions, and most tests start from a
 * session already walked to a chosen state. From there they call the transition, close, refresh or
 * repair methods and compare the state, the token data and what the handlers received. The
 * settings, the clock and the active session are shared by the whole process, so they are set up
 * and taken down around each test. Within a test, a cache must be filled before the session is
 * built, because construction is when a cached token is loaded.
 */
#include "social/session/KTSession.h"

#include <atomic>
#include <map>
#include <set>

#include "SocialTestSupport.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Thread.h"
#include "social/core/KTUtility.h"
#include "social/network/KTErrorUtility.h"
#include "social/session/KTAppEvents.h"
#include "social/session/KTSessionUtility.h"

namespace kt_session_test_cpp {

using platform::Date;
using platform::LogCapture;
using platform::Ref;

namespace {

// Reference instant in seconds since 1970. Expiries and refresh dates below are offsets from it,
// so kNow + 60 is still valid for a minute and kNow - 1 has just expired.
constexpr double kNow = 1800000000.0;

// Holds the controllable clock and the builders shared by the tests. GoogleTest creates a new
// instance for each test, so the clock starts again at kNow each time.
class KTSessionTest : public social_test::SocialTest {
protected:
    // The base setup runs first, so the values set here are laid on top of it. The clock function
    // reads the member at each call, which lets a test move time by assigning to clock. The
    // default app ID matches the one session() passes explicitly.
    void SetUp() override {
        SocialTest::SetUp();
        KTUtility::setClock([this] { return Date(clock.load()); });
        KTSettings::setShouldAutoPublishInstall(false);
        KTSettings::setDefaultAppID("4242");
    }
    // The active session is static and would otherwise carry over into the next test. The clock
    // function captures this fixture, so it must be removed before the fixture is destroyed.
    void TearDown() override {
        KTSession::resetActiveSession();
        KTUtility::setClock(nullptr);
        SocialTest::TearDown();
    }

    // The defaults give a web view token with one permission, valid for an hour and refreshed just
    // now. The refreshed value fills both trailing dates, so a test that ages a token ages its
    // permissions date as well.
    static Ref<KTAccessTokenData> token(const std::string& text, KTSessionLoginType type = KTSessionLoginTypeWebView,
                                        double expires = kNow + 3600, std::vector<std::string> permissions = {"email"},
                                        double refreshed = kNow) {
        return Ref<KTAccessTokenData>(KTAccessTokenData::createTokenFromString(text, permissions, Date(expires), type,
                                                                               Date(refreshed), Date(refreshed)));
    }
    static Ref<KTSessionManualTokenCachingStrategy> memoryCache() {
        return platform::make<KTSessionManualTokenCachingStrategy>(
            [](KTSessionManualTokenCachingStrategy& c) { return c.init(); });
    }
    // Without a cache argument the session gets the null cache, so it starts with no token and
    // stays in the Created state. Passing a cache that already holds a token can make it start as
    // CreatedTokenLoaded instead.
    static Ref<KTSession> session(KTSessionTokenCachingStrategy* cache = nullptr,
                                  std::optional<std::vector<std::string>> permissions = std::nullopt) {
        if (!cache) cache = KTSessionTokenCachingStrategy::nullCacheInstance();
        return platform::make<KTSession>(
            [&](KTSession& s) { return s.initWithAppID("4242", permissions, std::nullopt, cache); });
    }
    // A session driven to `state` through allowed moves.
    Ref<KTSession> sessionIn(KTSessionState state) {
        auto s = session();
        // Each step must succeed, otherwise the failure message names the state that could not be
        // reached. A token passed in is a temporary Ref that lives until the call has returned.
        // The last argument is false, so these moves do not ask for the token to be cached.
        auto move = [&](KTSessionState to, const KTAccessTokenData* data = nullptr) {
            EXPECT_TRUE(s->transitionToState(to, data, false)) << KTSessionUtility::sessionStateDescription(to);
        };
        switch (state) {
            case KTSessionStateCreated: break;
            case KTSessionStateCreatedTokenLoaded: move(KTSessionStateCreatedTokenLoaded, token("loaded")); break;
            case KTSessionStateCreatedOpening: move(KTSessionStateCreatedOpening); break;
            case KTSessionStateOpen:
            case KTSessionStateOpenTokenExtended:
            case KTSessionStateClosed:
                // Neither Open nor Closed can be entered straight from Created. The walk therefore
                // goes Created, CreatedOpening, Open, and then one step further for an extended or
                // closed session.
                move(KTSessionStateCreatedOpening);
                move(KTSessionStateOpen, token("opened"));
                if (state == KTSessionStateOpenTokenExtended) move(KTSessionStateOpenTokenExtended);
                if (state == KTSessionStateClosed) move(KTSessionStateClosed);
                break;
            case KTSessionStateClosedLoginFailed: move(KTSessionStateClosedLoginFailed); break;
        }
        // Catches a walk that ended early, so that a test does not go on to blame its own step for
        // a wrong starting state.
        EXPECT_EQ(s->state(), state);
        return s;
    }

    // Notifications of the active session, by name.
    struct Heard {
        // The two vectors grow together: userInfos[i] belongs to the notification in names[i].
        std::vector<std::string> names;
        std::vector<platform::Value> userInfos;
    };
    // The observers write into heard by reference, so it must outlive them. The caller keeps the
    // returned tokens and hands them to stopListening before heard goes out of scope.
    std::vector<platform::ObserverToken> listen(Heard& heard) {
        std::vector<platform::ObserverToken> tokens;
        for (const std::string& name :
             {KTSessionDidSetActiveSessionNotification(), KTSessionDidUnsetActiveSessionNotification(),
              KTSessionDidBecomeOpenActiveSessionNotification(), KTSessionDidBecomeClosedActiveSessionNotification()})
            tokens.push_back(platform::NotificationCenter::defaultCenter()->addObserver(
                name, nullptr, nullptr, [&heard, name](platform::Notification* n) {
                    // Drops everything up to the first colon, so "prefix:Name" is stored as
                    // "Name". Without a colon, find returns npos, npos + 1 wraps to 0 and the
                    // whole name is kept.
                    heard.names.push_back(name.substr(name.find(':') + 1));
                    heard.userInfos.push_back(n->userInfo());
                }));
        return tokens;
    }
    static void stopListening(const std::vector<platform::ObserverToken>& tokens) {
        for (const auto& t : tokens) platform::NotificationCenter::defaultCenter()->removeObserver(t);
    }

    // Seconds since 1970 as the library sees them. Being atomic, it can be read by the clock
    // function on another thread while a test sets it.
    std::atomic<double> clock{kNow};
};

// The transition test pairs this list with itself, giving 7 times 7, or 49 moves. A state left out
// here would go unchecked.
const std::vector<KTSessionState> kAllStates = {
    KTSessionStateCreated,           KTSessionStateCreatedTokenLoaded, KTSessionStateCreatedOpening, KTSessionStateOpen,
    KTSessionStateOpenTokenExtended, KTSessionStateClosedLoginFailed,  KTSessionStateClosed};

TEST_F(KTSessionTest, OnlyTheMovesOfTheTableAreMade) {
    // Keyed by the target state, with the set of states it may be entered from. Created has an
    // empty set, so no move leads back to it; the entry is still needed because at() throws for a
    // missing key. In all, 11 of the 49 pairs are allowed.
    const std::map<KTSessionState, std::set<KTSessionState>> allowedFrom = {
        {KTSessionStateCreatedTokenLoaded, {KTSessionStateCreated}},
        {KTSessionStateCreatedOpening, {KTSessionStateCreated}},
        {KTSessionStateOpen, {KTSessionStateCreatedTokenLoaded, KTSessionStateCreatedOpening}},
        {KTSessionStateOpenTokenExtended, {KTSessionStateOpen, KTSessionStateOpenTokenExtended}},
        {KTSessionStateClosedLoginFailed,
         {KTSessionStateCreated, KTSessionStateCreatedTokenLoaded, KTSessionStateCreatedOpening}},
        {KTSessionStateClosed, {KTSessionStateOpen, KTSessionStateOpenTokenExtended}},
        {KTSessionStateCreated, {}},
    };
    KTSettings::setLoggingBehavior({KTLoggingBehaviorSessionStateTransitions});
    for (KTSessionState from : kAllStates) {
        for (KTSessionState to : kAllStates) {
            auto s = sessionIn(from);
            const std::string move = KTSessionUtility::sessionStateDescription(from) + " to " +
                                     KTSessionUtility::sessionStateDescription(to);
            const bool allowed = allowedFrom.at(to).count(from) > 0;
            // Capturing starts after sessionIn has finished, so the moves that set up the session
            // are not mistaken for the one under test.
            LogCapture log;
            EXPECT_EQ(s->transitionToState(to, token("next"), false), allowed) << move;
            EXPECT_EQ(s->state(), allowed ? to : from) << move;
            // The refused and the accepted message differ right after "KTSession ", so neither
            // text can match the other. A refused move must be logged as invalid and an accepted
            // one must not.
            EXPECT_EQ(log.contains("KTSDKLog: KTSession **INVALID** transition from " + move), !allowed) << move;
            if (allowed) {
                EXPECT_TRUE(log.contains("KTSDKLog: KTSession transition from " + move)) << move;
            }
            // Openness is a bit within the state value, so it must agree with the state whether
            // the move was made or refused.
            EXPECT_EQ(s->isOpen(), (s->state() & KTSessionStateOpenBit) != 0);
        }
    }
}

TEST_F(KTSessionTest, TokenDataFollowsTheMoves) {
    // Opening a loaded session without new data keeps the loaded token.
    auto loaded = sessionIn(KTSessionStateCreatedTokenLoaded);
    // Null token data means "no new token", not "clear the token"; whether the current one
    // survives depends on the state being entered.
    ASSERT_TRUE(loaded->transitionToState(KTSessionStateOpen, nullptr, false));
    EXPECT_EQ(loaded->accessToken(), "loaded");

    // Leaving the open states drops it.
    auto open = sessionIn(KTSessionStateOpen);
    EXPECT_EQ(open->accessToken(), "opened");
    ASSERT_TRUE(open->transitionToState(KTSessionStateClosed, nullptr, false));
    EXPECT_EQ(open->accessTokenData(), nullptr);
    // These getters answer from the token data, so once it is gone they fall back to an empty
    // optional or to the None type.
    EXPECT_EQ(open->accessToken(), std::nullopt);
    EXPECT_EQ(open->expirationDate(), std::nullopt);
    EXPECT_EQ(open->loginType(), KTSessionLoginTypeNone);

    // A token that comes with a move replaces the current one, also on the way out.
    auto closing = sessionIn(KTSessionStateOpen);
    ASSERT_TRUE(closing->transitionToState(KTSessionStateClosed, token("last"), false));
    EXPECT_EQ(closing->accessToken(), "last");
}

TEST_F(KTSessionTest, LoginTypeAndPermissionsRefreshDateOfTheStoredToken) {
    struct Case {
        const char* name;
        // The type of the token already held and that of the token arriving with the move. When
        // nextState is Open there is no earlier token, so first plays no part.
        KTSessionLoginType first, next;
        KTSessionState nextState;
        KTSessionLoginType expected;
    };
    const Case cases[] = {
        {"open with a browser token stores its type", KTSessionLoginTypeNone, KTSessionLoginTypeKithViaSafari,
         KTSessionStateOpen, KTSessionLoginTypeKithViaSafari},
        {"an extension of type 0 keeps the previous type", KTSessionLoginTypeKithViaSafari, KTSessionLoginTypeNone,
         KTSessionStateOpenTokenExtended, KTSessionLoginTypeKithViaSafari},
        {"an extension keeps the first type even when it names another", KTSessionLoginTypeSystemAccount,
         KTSessionLoginTypeWebView, KTSessionStateOpenTokenExtended, KTSessionLoginTypeSystemAccount},
    };
    for (const Case& c : cases) {
        auto s = session();
        ASSERT_TRUE(s->transitionToState(KTSessionStateCreatedOpening, nullptr, false));
        // An extension can only start from an open state, so the first token has to be installed
        // by a move to Open beforehand.
        if (c.nextState == KTSessionStateOpenTokenExtended) {
            ASSERT_TRUE(s->transitionToState(KTSessionStateOpen, token("first", c.first), false));
        }
        ASSERT_TRUE(s->transitionToState(c.nextState, token("next", c.next), false)) << c.name;
        EXPECT_EQ(s->loginType(), c.expected) << c.name;
        EXPECT_EQ(s->accessToken(), "next") << c.name;
        // Becoming open forgets when the permissions were read; staying open keeps it.
        const double permissionsRefresh = s->accessTokenData()->permissionsRefreshDate()->timeIntervalSince1970();
        if (c.nextState == KTSessionStateOpen)
            EXPECT_EQ(permissionsRefresh, KTDistantPast().timeIntervalSince1970()) << c.name;
        else
            EXPECT_EQ(permissionsRefresh, kNow) << c.name;
    }

    // A cached token of type 0 loads as type 0.
    auto cache = memoryCache();
    // The token must be in the cache before the session is built; the loading happens during
    // construction, without any transition call.
    cache->cacheKTAccessTokenData(token("cached", KTSessionLoginTypeNone));
    EXPECT_EQ(session(cache)->loginType(), KTSessionLoginTypeNone);
}

TEST_F(KTSessionTest, ConstructionLoadsAUsableCachedTokenAndClearsAnyOther) {
    struct Case {
        const char* name;
        double expires;
        std::vector<std::string> cachedPermissions;
        std::vector<std::string> asked;
        bool usable;
    };
    // The expiry must lie strictly after the clock: kNow + 60 is usable, while kNow itself already
    // counts as expired. The cached permissions must also cover those asked for, so {email,
    // user_likes} satisfies {email} but not the other way round.
    const Case cases[] = {
        {"valid", kNow + 60, {"email", "user_likes"}, {"email"}, true},
        {"expired", kNow - 1, {"email"}, {}, false},
        {"expiring right now", kNow, {"email"}, {}, false},
        {"lacking a permission asked for", kNow + 60, {"email"}, {"email", "user_likes"}, false},
    };
    for (const Case& c : cases) {
        // Each case uses its own name as the defaults key, so a token stored by one case cannot be
        // found by the next.
        auto cache = platform::make<KTSessionTokenCachingStrategy>(
            [&](KTSessionTokenCachingStrategy& o) { return o.initWithUserDefaultTokenInformationKeyName(c.name); });
        cache->cacheKTAccessTokenData(
            token("cached", KTSessionLoginTypeKithApplication, c.expires, c.cachedPermissions));
        auto s = session(cache, c.asked);
        EXPECT_EQ(s->state(), c.usable ? KTSessionStateCreatedTokenLoaded : KTSessionStateCreated) << c.name;
        EXPECT_EQ(s->accessToken(), c.usable ? std::optional<std::string>("cached") : std::nullopt) << c.name;
        // Building a session has a side effect on the cache: a token that is expired or lacks a
        // permission is removed, not merely ignored.
        EXPECT_EQ(Ref<KTAccessTokenData>(cache->fetchKTAccessTokenData()) != nullptr, c.usable) << c.name;
        EXPECT_EQ(s->loginBehavior(), c.usable ? KTSessionUtility::loginBehaviorForLoginType(2) : 0) << c.name;
        // A loaded token brings its own permissions. In the first case only email is asked for,
        // yet the session reports user_likes too, because the cached token has it.
        EXPECT_EQ(s->permissions(), c.usable ? c.cachedPermissions : c.asked) << c.name;
    }
}

TEST_F(KTSessionTest, ConstructionTakesTheDefaultsAndRefusesAMissingAppID) {
    KTSettings::setDefaultUrlSchemeSuffix("free");
    auto s = platform::make<KTSession>([](KTSession& o) { return o.init(); });
    EXPECT_EQ(s->appID(), "4242");
    EXPECT_EQ(s->urlSchemeSuffix(), "free");
    // The URL joins "kt", the app ID 4242 and the suffix "free" before "://authorize". The suffix
    // must therefore be set before the session is built from the defaults.
    EXPECT_EQ(s->appBaseUrl(), "kt4242free://authorize");
    EXPECT_EQ(s->tokenCachingStrategy(), KTSessionTokenCachingStrategy::defaultInstance());
    EXPECT_EQ(s->state(), KTSessionStateCreated);
    EXPECT_EQ(s->attemptedRefreshDate().timeIntervalSince1970(), KTDistantPast().timeIntervalSince1970());
    EXPECT_TRUE(s->permissions().empty());
    ASSERT_NE(s->appEventsState(), nullptr);
    s->setUrlSchemeSuffix(std::nullopt);
    EXPECT_EQ(s->urlSchemeSuffix(), "");

    // With neither an explicit nor a default app ID, init throws instead of returning a half-built
    // session.
    KTSettings::setDefaultAppID(std::nullopt);
    try {
        (void)platform::make<KTSession>([](KTSession& o) { return o.init(); });
        FAIL() << "no exception";
    } catch (const platform::Exception& e) {
        EXPECT_EQ(e.name(), std::string(kKTSDKPrefix) + ":InvalidOperationException");
        EXPECT_EQ(e.reason(),
                  "KTSession: No AppID provided; either pass an AppID to init, or add a string valued key with the "
                  "appropriate id named KithAppID to the bundle *.plist");
    }
}

TEST_F(KTSessionTest, CloseEndsEachStateAsItShould) {
    struct Case {
        // The state before close(), the state after it, and whether the move is turned down. A
        // refused close leaves both states equal.
        KTSessionState from, after;
        bool refused;
    };
    // Closing while an opening is under way ends in ClosedLoginFailed, since Closed can only be
    // entered from the open states. For the same reason a session that never began to open refuses
    // to close, and one already closed refuses a second time.
    const Case cases[] = {
        {KTSessionStateCreated, KTSessionStateCreated, true},
        {KTSessionStateCreatedTokenLoaded, KTSessionStateCreatedTokenLoaded, true},
        {KTSessionStateCreatedOpening, KTSessionStateClosedLoginFailed, false},
        {KTSessionStateOpen, KTSessionStateClosed, false},
        {KTSessionStateOpenTokenExtended, KTSessionStateClosed, false},
        {KTSessionStateClosed, KTSessionStateClosed, true},
    };
    for (const Case& c : cases) {
        const std::string name = KTSessionUtility::sessionStateDescription(c.from);
        auto s = sessionIn(c.from);
        std::vector<std::pair<KTSessionState, std::optional<platform::Error>>> calls;
        // Installed after the walk to the starting state, so the only call it can record is the
        // one caused by close().
        s->setStateChangeHandler(
            [&](KTSession* session, KTSessionState state, const std::optional<platform::Error>& error) {
                EXPECT_EQ(session, s.get());
                calls.emplace_back(state, error);
            });
        s->close();
        EXPECT_EQ(s->state(), c.after) << name;
        // The handler is called exactly once in every case, including the refused ones, so a
        // caller waiting on it gets an answer either way.
        ASSERT_EQ(calls.size(), 1u) << name;
        EXPECT_EQ(calls[0].first, c.after) << name;
        // A refused close tells the handler that nothing moved.
        if (c.refused) {
            ASSERT_TRUE(calls[0].second) << name;
            EXPECT_EQ(calls[0].second->domain(), kKTSDKPrefix);
            EXPECT_EQ(calls[0].second->code(), KTErrorSessionInvalidStateTransition) << name;
        } else {
            EXPECT_FALSE(calls[0].second) << name;
        }
        // Closed sessions forget their handler; refused ones keep it.
        EXPECT_EQ(static_cast<bool>(s->loginHandler()), c.refused) << name;
    }
}

TEST_F(KTSessionTest, TheHandlerHearsEveryMoveAndARefusedMoveCarriesTheCallersError) {
    auto s = sessionIn(KTSessionStateCreatedOpening);
    std::vector<KTSessionState> states;
    std::vector<std::optional<platform::Error>> errors;
    s->setStateChangeHandler([&](KTSession*, KTSessionState state, const std::optional<platform::Error>& error) {
        states.push_back(state);
        errors.push_back(error);
    });
    s->transitionAndCallHandlerWithState(KTSessionStateOpen, std::nullopt, token("t"), false);
    s->transitionAndCallHandlerWithState(KTSessionStateOpenTokenExtended, std::nullopt, token("u"), false);
    const platform::Error given(kKTSDKPrefix, 2, "login went wrong");
    // CreatedOpening cannot be entered from an open state, so this move is refused. The handler
    // still runs, and it is given the state the session remains in rather than the one requested,
    // which is why OpenTokenExtended appears twice below.
    s->transitionAndCallHandlerWithState(KTSessionStateCreatedOpening, given, nullptr, false);
    EXPECT_EQ(states, (std::vector<KTSessionState>{KTSessionStateOpen, KTSessionStateOpenTokenExtended,
                                                   KTSessionStateOpenTokenExtended}));
    EXPECT_FALSE(errors[0]);
    EXPECT_FALSE(errors[1]);
    ASSERT_TRUE(errors[2]);
    EXPECT_EQ(errors[2]->code(), KTErrorSessionInvalidStateTransition);
    // The caller's error is not passed on as the outer error. It is stored in encoded form under
    // the inner error key, and must be decoded before it can be compared with the original.
    EXPECT_EQ(KTErrorUtility::decodeError(errors[2]->detail(KTErrorInnerErrorKey)), given);

    // Replacing a handler is reported to the developer.
    KTSettings::setLoggingBehavior({KTLoggingBehaviorDeveloperErrors});
    LogCapture log;
    // Passing null leaves the present handler in place. The warning logged for the next assignment
    // shows that there was still one to overwrite.
    s->setStateChangeHandler(nullptr);  // ignored
    EXPECT_TRUE(log.lines().empty());
    s->setStateChangeHandler([](KTSession*, KTSessionState, const std::optional<platform::Error>&) {});
    EXPECT_TRUE(log.contains(
        "KTSDKLog: An existing state change handler was assigned to the session and will be overwritten."));
}

TEST_F(KTSessionTest, ChangesAreAnnouncedInOrderAndAnObserverMayNotChangeTheSessionMeanwhile) {
    auto s = sessionIn(KTSessionStateCreatedOpening);
    std::vector<std::string> heard;
    std::vector<platform::ObserverToken> tokens;
    // Each observer is called twice per change, once with Prior before the value changes and once
    // after. All of them write into one list, which exposes the order across keys.
    for (const char* key : {"state", "isOpen", "accessToken", "accessTokenData", "expirationDate"})
        tokens.push_back(s->addObserver(key, [&](const std::string& k, platform::KeyValueChange change) {
            heard.push_back((change == platform::KeyValueChange::Prior ? "will " : "did ") + k);
        }));
    ASSERT_TRUE(s->transitionToState(KTSessionStateOpen, token("t"), false));
    // The state notice wraps all the others: it is the first "will" and the last "did", with
    // isOpen just inside it. The "did" half is not an exact mirror, because accessToken is
    // announced before accessTokenData in both halves.
    EXPECT_EQ(heard, (std::vector<std::string>{"will state", "will isOpen", "will accessToken", "will accessTokenData",
                                               "will expirationDate", "did expirationDate", "did accessToken",
                                               "did accessTokenData", "did isOpen", "did state"}));
    // Removed so that the second half of the test runs with the guard observer alone.
    for (const auto& t : tokens) s->removeObserver(t);

    std::optional<std::string> raised;
    auto guard = s->addObserver("state", [&](const std::string&, platform::KeyValueChange change) {
        if (change != platform::KeyValueChange::Prior) return;
        try {
            // This attempt runs while the outer move is still in progress, and the session rejects
            // it by throwing. Catching the exception inside the observer lets the outer transition
            // finish, as the checks below confirm.
            s->transitionToState(KTSessionStateClosed, nullptr, false);
        } catch (const platform::Exception& e) {
            raised = e.name();
        }
    });
    ASSERT_TRUE(s->transitionToState(KTSessionStateOpenTokenExtended, nullptr, false));
    EXPECT_EQ(raised, std::string(kKTSDKPrefix) + ":InvalidOperationException");
    EXPECT_EQ(s->state(), KTSessionStateOpenTokenExtended);
    s->removeObserver(guard);
}

TEST_F(KTSessionTest, TheActiveSessionAndItsNotifications) {
    Heard heard;
    auto tokens = listen(heard);

    EXPECT_EQ(KTSession::activeSessionIfExists(), nullptr);
    auto first = sessionIn(KTSessionStateOpen);
    KTSession::setActiveSession(first, platform::Value::Dictionary{{"why", "test"}});
    EXPECT_EQ(heard.names, (std::vector<std::string>{"KTSessionDidSetActiveSessionNotification",
                                                     "KTSessionDidBecomeOpenActiveSessionNotification"}));
    // Index 1 is the "become open" notification, so the dictionary given to setActiveSession must
    // reach that one as well.
    EXPECT_EQ(heard.userInfos[1]["why"].stringValue(), "test");
    EXPECT_EQ(KTSession::activeSessionIfOpen(), first.get());

    // Assigning empties the same object the observers refer to, so they stay registered and go on
    // writing into it.
    heard = {};
    KTSession::setActiveSession(first);  // already active: nothing
    EXPECT_TRUE(heard.names.empty());

    // Replacing closes the previous one, which reports itself closed while still active.
    auto second = sessionIn(KTSessionStateCreated);
    // The new session is only Created, so no "become open" notification follows its activation,
    // unlike the first one.
    KTSession::setActiveSession(second);
    EXPECT_EQ(first->state(), KTSessionStateClosed);
    EXPECT_EQ(heard.names, (std::vector<std::string>{"KTSessionDidBecomeClosedActiveSessionNotification",
                                                     "KTSessionDidUnsetActiveSessionNotification",
                                                     "KTSessionDidSetActiveSessionNotification"}));
    EXPECT_EQ(KTSession::activeSessionIfOpen(), nullptr);

    heard = {};
    // The session being removed was never open, so it is unset without a "become closed"
    // notification.
    KTSession::setActiveSession(nullptr);
    EXPECT_EQ(heard.names, (std::vector<std::string>{"KTSessionDidUnsetActiveSessionNotification"}));
    EXPECT_EQ(KTSession::activeSessionIfExists(), nullptr);
    stopListening(tokens);
}

// Restricting the user closes the open active session at once; a session
// that is not open, or another treatment, is left alone.
TEST_F(KTSessionTest, RestrictedTreatmentClosesTheOpenActiveSession) {
    const struct {
        const char* name;
        KTSessionState state;
        std::uint64_t treatment;
        KTSessionState after;
    } cases[] = {
        {"open, restricted", KTSessionStateOpen, 1, KTSessionStateClosed},
        {"open, another treatment", KTSessionStateOpen, 2, KTSessionStateOpen},
        {"not open yet, restricted", KTSessionStateCreated, 1, KTSessionStateCreated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The session is walked to its state and made active while the treatment is 0. Any closing
        // seen afterwards must therefore come from the later setRestrictedTreatment call.
        KTSettings::setRestrictedTreatment(0);
        auto active = sessionIn(c.state);
        KTSession::setActiveSession(active);
        KTSettings::setRestrictedTreatment(c.treatment);
        EXPECT_EQ(active->state(), c.after);
        // Clears the active session so that the next case changes the setting with no session
        // active.
        KTSession::setActiveSession(nullptr);
    }
}

TEST_F(KTSessionTest, TheDefaultActiveSessionComesFromTheSettingsAndTheCachedToken) {
    // The token has to be in the default cache before the first activeSession() call, because that
    // call builds the session and the construction reads the cache.
    KTSessionTokenCachingStrategy::defaultInstance()->cacheKTAccessTokenData(token("remembered"));
    KTSession* active = KTSession::activeSession();
    ASSERT_NE(active, nullptr);
    EXPECT_EQ(KTSession::activeSession(), active);  // made once
    EXPECT_EQ(active->appID(), "4242");
    EXPECT_EQ(active->state(), KTSessionStateCreatedTokenLoaded);
    EXPECT_EQ(active->accessToken(), "remembered");
    // A loaded token alone does not make a session open; it still has to move to Open.
    EXPECT_EQ(KTSession::activeSessionIfOpen(), nullptr);
}

TEST_F(KTSessionTest, CloseAndClearTokenInformationForgetsTheCachedToken) {
    auto cache = memoryCache();
    auto s = session(cache);
    ASSERT_TRUE(s->transitionToState(KTSessionStateCreatedOpening, nullptr, false));
    // The last argument is true here, which writes the token into the cache as part of the move;
    // the next line checks for it.
    ASSERT_TRUE(s->transitionToState(KTSessionStateOpen, token("t"), true));
    EXPECT_EQ(cache->accessToken(), "t");
    std::optional<platform::Error> heard;
    s->setStateChangeHandler(
        [&](KTSession*, KTSessionState, const std::optional<platform::Error>& error) { heard = error; });
    const platform::Error reason(kKTSDKPrefix, 5, "session expired");
    // The reason is handed to the handler as its error even though the move to Closed succeeds,
    // unlike a plain close(), which reports no error on success.
    s->closeAndClearTokenInformation(reason);
    EXPECT_EQ(s->state(), KTSessionStateClosed);
    EXPECT_EQ(cache->accessToken(), std::nullopt);
    EXPECT_EQ(heard, reason);

    // A closed session only forgets its cache again, with no move.
    cache->cacheKTAccessTokenData(token("again"));
    s->closeAndClearTokenInformation();
    EXPECT_EQ(cache->accessToken(), std::nullopt);
    EXPECT_EQ(s->state(), KTSessionStateClosed);
}

TEST_F(KTSessionTest, ASessionBelongsToOneThreadUntilItIsReleased) {
    auto s = sessionIn(KTSessionStateOpen);
    EXPECT_EQ(s->affinitizedThread(), platform::Thread::currentThread());
    std::optional<std::string> failure;
    // Uses the session once on a worker thread and records the reason if it throws. The result is
    // read after waitUntilFinished has returned, so the two threads do not touch it at the same
    // time. If the wait times out, the assertion leaves just this lambda, not the test.
    auto useElsewhere = [&] {
        failure.reset();
        auto* worker = platform::Thread::thread([&] {
            try {
                (void)s->urlSchemeSuffix();
            } catch (const platform::Exception& e) {
                failure = e.reason();
            }
        });
        platform::Ref<platform::Thread> keep(worker);
        worker->start();
        ASSERT_TRUE(worker->waitUntilFinished(knot_test::kEventWait));
    };
    useElsewhere();
    EXPECT_EQ(failure, "KTSession: should only be used from a single thread");

    // Gives up the tie to the current thread, so the next use may come from a different one. The
    // same call that threw before now passes.
    s->clearAffinitizedThread();
    useElsewhere();
    EXPECT_EQ(failure, std::nullopt);
    // The use on the worker has not tied the session back to the test thread.
    EXPECT_NE(s->affinitizedThread(), platform::Thread::currentThread());
}

TEST_F(KTSessionTest, TokensAreExtendedOnlyWhenOldAndNotTooOften) {
    struct Case {
        const char* name;
        KTSessionLoginType type;
        // Seconds since the token was last refreshed; it is subtracted from kNow when the token is
        // built.
        double age;
        bool extend;
    };
    // The types that can be extended need a token old enough: 25 hours is, 22 hours is not. Web
    // view and test user tokens are turned down at 25 hours as well, so for them the type decides
    // and not the age.
    const Case cases[] = {
        {"system account, 25 hours old", KTSessionLoginTypeSystemAccount, 25 * 3600, true},
        {"network app, 25 hours old", KTSessionLoginTypeKithApplication, 25 * 3600, true},
        {"browser, 25 hours old", KTSessionLoginTypeKithViaSafari, 25 * 3600, true},
        {"browser, 22 hours old", KTSessionLoginTypeKithViaSafari, 22 * 3600, false},
        {"web view", KTSessionLoginTypeWebView, 25 * 3600, false},
        {"test user", KTSessionLoginTypeTestUser, 25 * 3600, false},
    };
    for (const Case& c : cases) {
        // The previous case left the clock an hour ahead, which would add to the age of this
        // case's token.
        clock = kNow;
        auto s = session();
        ASSERT_TRUE(s->transitionToState(KTSessionStateCreatedOpening, nullptr, false));
        ASSERT_TRUE(
            s->transitionToState(KTSessionStateOpen, token("t", c.type, kNow + 7200, {"email"}, kNow - c.age), false));
        EXPECT_EQ(s->shouldExtendAccessToken(), c.extend) << c.name;
        // Asking has a side effect: a call that answers true starts a waiting period, so an
        // immediate second call answers false. Call it only when the answer will be acted on.
        EXPECT_FALSE(s->shouldExtendAccessToken()) << c.name << ": asked again at once";
        // One second past the hour, so the waiting period is over. The 22-hour token is now 82801
        // seconds old, just over 23 hours, and is still not due. The expiry at kNow + 7200 has not
        // been reached either.
        clock = kNow + 3601;
        EXPECT_EQ(s->shouldExtendAccessToken(), c.extend) << c.name << ": an hour later";
    }
    EXPECT_FALSE(sessionIn(KTSessionStateCreatedTokenLoaded)->shouldExtendAccessToken());
}

TEST_F(KTSessionTest, AnExtendedTokenIsCachedAndHeardByTheHandler) {
    auto cache = memoryCache();
    auto s = session(cache);
    ASSERT_TRUE(s->transitionToState(KTSessionStateCreatedOpening, nullptr, false));
    // The false keeps "old" out of the cache, so the "new" found there at the end must have been
    // written by refreshAccessToken.
    ASSERT_TRUE(s->transitionToState(
        KTSessionStateOpen, token("old", KTSessionLoginTypeKithViaSafari, kNow + 60, {"email"}, kNow - 1e5), false));
    std::vector<KTSessionState> heard;
    s->setStateChangeHandler(
        [&](KTSession*, KTSessionState state, const std::optional<platform::Error>&) { heard.push_back(state); });
    s->refreshAccessToken("new", Date(kNow + 5e6));
    s->refreshAccessToken(std::nullopt, Date(kNow + 6e6));  // keeps the token, moves the expiry
    // Both refreshes reach the handler. The second moves from OpenTokenExtended to itself, which
    // is an allowed move and is reported like any other.
    EXPECT_EQ(heard, (std::vector<KTSessionState>{KTSessionStateOpenTokenExtended, KTSessionStateOpenTokenExtended}));
    EXPECT_EQ(s->accessToken(), "new");
    EXPECT_EQ(s->expirationDate()->timeIntervalSince1970(), kNow + 6e6);
    // The refresh date is taken from the clock at the time of the refresh; the old token's date
    // was 1e5 seconds earlier. Login type and permissions are carried over from the old token.
    EXPECT_EQ(s->refreshDate()->timeIntervalSince1970(), kNow);
    EXPECT_EQ(s->loginType(), KTSessionLoginTypeKithViaSafari);
    EXPECT_EQ(s->permissions(), std::vector<std::string>{"email"});
    EXPECT_EQ(cache->accessToken(), "new");
}

TEST_F(KTSessionTest, APermissionsReplyUpdatesGrantedAndDeclinedPermissions) {
    auto s = sessionIn(KTSessionStateOpen);  // permissions read long ago (becoming open)
    // True at once because opening set the permissions date to the distant past. As with token
    // extension, asking counts as an attempt, so the repeated question is answered false.
    EXPECT_TRUE(s->shouldRefreshPermissions());
    EXPECT_FALSE(s->shouldRefreshPermissions());  // not again within the hour

    // Builds a reply in which the email status varies while public_profile is declined and
    // user_likes is granted each time.
    auto reply = [](const char* emailStatus) {
        return platform::Value(platform::Value::Dictionary{
            {"data", platform::Value::Array{
                         platform::Value::Dictionary{{"permission", "public_profile"}, {"status", "declined"}},
                         platform::Value::Dictionary{{"permission", "email"}, {"status", emailStatus}},
                         platform::Value::Dictionary{{"permission", "user_likes"}, {"status", "granted"}}}}});
    };
    // The reply replaces the lists instead of adding to them: email, granted when the token was
    // made, moves to the declined side. The token text stays the same and the permissions date
    // becomes the current clock time.
    s->handleRefreshPermissions(reply("declined"));
    EXPECT_EQ(s->permissions(), std::vector<std::string>{"user_likes"});
    EXPECT_EQ(s->declinedPermissions(), std::vector<std::string>{"email"});  // never public_profile
    EXPECT_TRUE(s->hasGranted("user_likes"));
    EXPECT_FALSE(s->hasGranted("email"));
    EXPECT_EQ(s->accessTokenData()->permissionsRefreshDate()->timeIntervalSince1970(), kNow);
    EXPECT_EQ(s->accessToken(), "opened");

    s->handleRefreshPermissions(reply("granted"));
    EXPECT_TRUE(s->declinedPermissions().empty());
    EXPECT_TRUE(s->hasGranted("email"));

    // Read a day ago: not yet again; a day and an hour later it is due.
    clock = kNow + 86400 + 3601;
    EXPECT_TRUE(s->shouldRefreshPermissions());
    // A reply without data, or a closed session, changes nothing.
    s->handleRefreshPermissions(platform::Value::Dictionary{{"data", platform::Value::Array{}}});
    EXPECT_TRUE(s->hasGranted("email"));
}

TEST_F(KTSessionTest, ClosingEndsAWaitingRepairAndASecondRepairIsRefused) {
    auto s = sessionIn(KTSessionStateOpen);
    std::vector<std::optional<platform::Error>> answers;
    // Marks a repair as already under way without starting one, so the next call meets the busy
    // state. Its handler is answered before the call returns, and the running repair's flag stays
    // set.
    s->setIsRepairing(true);
    s->repairWithHandler([&](KTSession*, const std::optional<platform::Error>& e) { answers.push_back(e); });
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_TRUE(answers[0]);
    EXPECT_EQ(answers[0]->code(), KTErrorSessionReconnectInProgress);
    EXPECT_TRUE(answers[0]->details().empty());
    EXPECT_TRUE(s->isRepairing());

    // Stands for the handler of the repair that is waiting. Closing the session must answer it
    // with an error, so that its caller is not left waiting, and then clear both the handler and
    // the repairing flag.
    s->setReauthorizeHandler([&](KTSession*, const std::optional<platform::Error>& e) { answers.push_back(e); });
    s->close();
    ASSERT_EQ(answers.size(), 2u);
    ASSERT_TRUE(answers[1]);
    EXPECT_EQ(answers[1]->code(), KTErrorLoginFailedOrCancelled);
    EXPECT_EQ(answers[1]->detail(KTErrorLoginFailedReason).stringValue(),
              std::string(kKTSDKPrefix) + ":ErrorReauthorizeFailedReasonSessionClosed");
    EXPECT_FALSE(s->isRepairing());
    EXPECT_FALSE(s->reauthorizeHandler());
}

TEST_F(KTSessionTest, DescriptionNamesTheStateAndNeverTheToken) {
    auto s = sessionIn(KTSessionStateOpen);
    const std::string text = s->description();
    EXPECT_NE(text.find("<KTSession: 0x"), std::string::npos) << text;
    EXPECT_NE(text.find("state: KTSessionStateOpen, loginHandler: "), std::string::npos) << text;
    EXPECT_NE(text.find("appID: 4242, urlSchemeSuffix: "), std::string::npos) << text;
    EXPECT_NE(text.find("permissions:(email)>"), std::string::npos) << text;
    // "opened" is the token text that sessionIn gives an open session. If that helper's text
    // changes, this string must change with it, or the check would no longer look for the real
    // token.
    EXPECT_EQ(text.find("opened"), std::string::npos) << text;
}

}  // namespace

}  // namespace kt_session_test_cpp
