// What the interface knows about one likeable object of the network (a page
// or a story object): whether the user likes it, the like count with and
// without the user's like, the service's sentences for either case, and the
// token with which the user's like can be withdrawn. It loads this from the
// graph interface, toggles the like (by publishing when the session may,
// else through the like dialog of the network's application), applies
// changes at once where it can, plays the pop when a like lands, and posts
// KTLikeActionControllerDidUpdateNotification after every applied change.
//
//   platform::Ref<KTLikeActionController> c(KTLikeActionController::likeActionControllerForObjectID("page-1"));
//   c->toggleLikeWithSoundEnabled(true);
//   ...
//   c->endContentAccess();   // each likeActionControllerForObjectID counts one access
//
// One controller per object id and login: controllers live in a memory cache
// that empties whenever the active session changes; each one's state is also
// archived in the client's data cache under "ktlikecache://<id>" and the
// session's token, which the data cache keeps on disk only as digests, so a
// new controller (a new run) starts from the last known state.
//
// Where the service fails: a failed refresh ends (its mark is released, and
// the next refresh tries again); a failed like or unlike is taken back, to
// what the service reports or else to what was shown before; a like made
// through another application (no unlike token) is withdrawn through the
// like dialog, since there is no like of ours to delete; counts never go
// below zero.
//
// Main thread, except likeActionControllerForObjectID, which any thread may call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <vector>

#include "platform/foundation/Cache.h"
#include "platform/foundation/KeyedArchive.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/ObserverToken.h"

class KTRequestConnection;
class KTSession;

// Notification names (posted on the default centre).
inline constexpr const char* KTLikeActionControllerDidUpdateNotification =
    "KTLikeActionControllerDidUpdateNotification";
inline constexpr const char* KTLikeActionControllerDidDisableNotification =
    "KTLikeActionControllerDidDisableNotification";
inline constexpr const char* KTLikeActionControllerDidResetNotification = "KTLikeActionControllerDidResetNotification";
// The details key of the update notification: a boolean.
inline constexpr const char* KTLikeActionControllerAnimatedKey = "animated";

class KTLikeActionController : public platform::Object, public platform::Coding {
public:
    enum State : std::uint64_t { StateNeverLoaded = 0, StateLoading = 1, StateLoaded = 2 };

    // Like controls hide while this holds: the like dialog said it is
    // disabled, the platform-compatibility mode is on, or beta feature 4 is off.
    static bool isDisabled();
    // The controller of the id (null for none), counting one content access
    // for the caller; starts its first load when it has none. Autoreleased.
    static KTLikeActionController* likeActionControllerForObjectID(const std::optional<std::string>& objectID);
    // The data-cache key of an id's archive for a session.
    static std::string diskCacheKey(const std::string& objectID, KTSession* session);
    // Forgets the cache, the executing marks and the disabled flag, as a new
    // process starts.
    static void reset();

    bool initWithObjectID(const std::optional<std::string>& objectID, KTSession* session);
    bool init() { return initWithObjectID(std::nullopt, nullptr); }
    // The archive's fields, autoreleased; null unless its version is 1 and it
    // names an id.
    static KTLikeActionController* controllerWithCoder(platform::KeyedUnarchiver& coder);
    std::string classNameForCoder() const override { return "KTLikeActionController"; }
    void encodeWithCoder(platform::KeyedArchiver& coder) const override;

    const std::string& objectID() const { return _objectID; }
    KTSession* session() const { return _session.get(); }
    State state() const { return _state; }
    bool objectIsLiked() const { return _objectIsLiked; }
    void setObjectIsLiked(bool liked) { _objectIsLiked = liked; }
    std::uint64_t likeCount() const { return _objectIsLiked ? _likeCountWithLike : _likeCountWithoutLike; }
    std::uint64_t likeCountWithLike() const { return _likeCountWithLike; }
    void setLikeCountWithLike(std::uint64_t count) { _likeCountWithLike = count; }
    std::uint64_t likeCountWithoutLike() const { return _likeCountWithoutLike; }
    void setLikeCountWithoutLike(std::uint64_t count) { _likeCountWithoutLike = count; }
    std::optional<std::string> socialSentence() const {
        return _objectIsLiked ? _socialSentenceWithLike : _socialSentenceWithoutLike;
    }
    const std::optional<std::string>& socialSentenceWithLike() const { return _socialSentenceWithLike; }
    void setSocialSentenceWithLike(const std::optional<std::string>& s) { _socialSentenceWithLike = s; }
    const std::optional<std::string>& socialSentenceWithoutLike() const { return _socialSentenceWithoutLike; }
    void setSocialSentenceWithoutLike(const std::optional<std::string>& s) { _socialSentenceWithoutLike = s; }
    const std::optional<std::string>& unlikeToken() const { return _unlikeToken; }
    void setUnlikeToken(const std::optional<std::string>& token) { _unlikeToken = token; }
    const std::optional<std::string>& verifiedObjectID() const { return _verifiedObjectID; }
    void setVerifiedObjectID(const std::optional<std::string>& id) { _verifiedObjectID = id; }
    bool objectIsPage() const { return _objectIsPage; }
    void setObjectIsPage(bool page) { _objectIsPage = page; }

    // A forced reload; nothing while a load runs.
    void refresh();
    // Likes the object when it is not liked, else withdraws the like. A
    // toggle asked for while one is under way is queued and starts when that
    // one has ended (with the service's answer, such as the token that
    // withdraws the new like); a further one while it waits takes it back.
    void toggleLikeWithSoundEnabled(bool soundEnabled);
    bool hasQueuedToggle() const { return _queuedToggle.has_value(); }
    // Whether an operation ("like" or "refresh") holds this controller.
    bool isExecutingForKey(const std::string& key) const;

    // Discardable content: only the flag; the counts keep the controller in
    // the cache while accesses are open.
    bool beginContentAccess();
    void endContentAccess();
    void discardContentIfPossible();
    bool isContentDiscarded() const { return _contentDiscarded; }
    void setContentDiscarded(bool discarded) { _contentDiscarded = discarded; }
    std::uint64_t contentAccessCount() const { return _contentAccessCount; }

private:
    // What arrives from the service, the dialog or a toggle.
    struct Values {
        bool liked = false;
        std::uint64_t likeCountWithLike = 0, likeCountWithoutLike = 0;
        std::optional<std::string> socialSentenceWithLike, socialSentenceWithoutLike, unlikeToken;
    };
    // What the state requests found: the like state and the engagement each
    // either arrived or failed.
    struct Fetched {
        bool likeStateArrived = false, engagementArrived = false;
        Values values;
    };
    using UpdateBlock = std::function<void(const Values& values)>;

    void refreshWithMode(int mode);
    std::string ensureVerifiedObjectIDWithConnection(KTRequestConnection* connection);
    void addStateRequests(KTRequestConnection* connection, const std::string& objectReference,
                          std::function<void(const Fetched& fetched)> completion);
    bool useOGLike() const;
    void publishLikeWithUpdateBlock(bool like, const UpdateBlock& update);
    void presentLikeDialogWithUpdateBlock(const UpdateBlock& update);
    void updateWithValues(const Values& values, bool soundEnabled, bool animated, bool deferred);
    void applyValues(const Values& values, bool soundEnabled, bool animated);
    bool differsFrom(const Values& values) const;
    Values currentValues() const;
    // Marks (or unmarks) an operation; each mark holds one content access.
    // False when the mark was already so.
    bool setExecuting(bool executing, const std::string& key);
    // Ends the like under way and starts a queued toggle.
    void finishLike();
    static void playPopSoundLater(double delay);
    void serialize();

    std::uint64_t _contentAccessCount = 1;
    std::optional<bool> _queuedToggle;  // its sound choice
    platform::Ref<KTSession> _session;
    State _state = StateNeverLoaded;
    bool _objectIsLiked = false;
    bool _contentDiscarded = false;
    bool _objectIsPage = false;
    std::string _objectID;
    std::uint64_t _likeCountWithLike = 0, _likeCountWithoutLike = 0;
    std::optional<std::string> _socialSentenceWithLike, _socialSentenceWithoutLike, _unlikeToken, _verifiedObjectID;
};

// The process's controllers by object id; emptied (with
// KTLikeActionControllerDidResetNotification) whenever the active session
// changes.
class KTLikeActionControllerCache : public platform::Object {
public:
    bool init();
    KTLikeActionController* objectForKeyedSubscript(const std::string& objectID) const;
    void setObjectForKeyedSubscript(KTLikeActionController* controller, const std::string& objectID);
    void removeAllObjects();

protected:
    ~KTLikeActionControllerCache() override;

private:
    platform::Ref<platform::Cache> _cache;
    std::vector<platform::ObserverToken> _observers;
};
