/*
 * Tracks whether the user likes an object, with its counts and sentences, and changes that state
 * on request. Controllers are looked up by object ID in a class-wide cache, then in the disk
 * cache, and are created when neither has one. A refresh asks the service for the like state and
 * the counts in one connection; a toggle goes through graph requests or the Like dialog, as
 * useOGLike() decides. The results of these paths meet in updateWithValues(), and applyValues()
 * stores them, posts the update notification and archives the controller. The class-wide state,
 * guarded by one lock, also records which controller is running which operation.
 */
#include "social/ui/KTLikeActionController.h"

#include <map>
#include <mutex>

#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/URL.h"
#include "platform/ui/ViewAnimation.h"
#include "social/core/KTLogger.h"
#include "social/core/KTSettings.h"
#include "social/core/KTUtility.h"
#include "social/deviceapi/KTDialogsParams.h"
#include "social/network/KTDataDiskCache.h"
#include "social/session/KTRequestConnection.h"
#include "social/session/KTSession.h"
#include "social/ui/KTAudioResourceLoader.h"
#include "social/ui/KTDialogs.h"

namespace {

constexpr const char* kClassName = "KTLikeActionController";
constexpr const char* kOperationLike = "like";
constexpr const char* kOperationRefresh = "refresh";
// Stands for the ID that the request named "get-object-id" returns in the same batch. The name
// here must match the one given in ensureVerifiedObjectIDWithConnection().
constexpr const char* kObjectIDReference = "{result=get-object-id:$.id}";
constexpr std::uint64_t kLikeControlBetaFeature = 4;
constexpr double kDeferredUpdateDelay = 0.5;
constexpr double kSoundDelay = 0.15;
constexpr double kUpdateAnimationDuration = 0.2;

// Class-wide state, reset as a new process would start.
struct ClassState {
    // Recursive because likeActionControllerForObjectID() holds it while refreshWithMode() reaches
    // setExecuting(), which locks again on the same thread.
    std::recursive_mutex lock;
    platform::Ref<KTLikeActionControllerCache> cache;
    bool dialogDisabled = false;
    // Running operations under "objectID:operation", such as "12:like". The reference keeps a
    // controller alive until its operation ends, even if the cache has let it go.
    std::map<std::string, platform::Ref<KTLikeActionController>> executing;
    // reset() leaves this set, so the decoder is registered once per process.
    bool decoderRegistered = false;
};
// Never destroyed: the cache and the controllers it holds stay valid for a
// thread that reaches them while the program exits.
ClassState& classState() {
    static auto* const state = new ClassState();
    return *state;
}

void logRequestError(const std::string& entry) { KTLogger::singleShotLogEntry(KTLoggingBehaviorKTRequests, entry); }

bool sameText(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

// A count from the service: never below zero.
std::uint64_t countValue(const platform::Value& value) {
    const std::int64_t count = value.integerValue();
    return count > 0 ? static_cast<std::uint64_t>(count) : 0;
}

// A value of another type, a number included, counts as absent.
std::optional<std::string> optionalString(const platform::Value& value) {
    if (!value.isString()) return std::nullopt;
    return value.string();
}

KTRequest* graphRequest(KTSession* session, const std::string& path, const KTRequestParameters& parameters,
                        const std::string& method) {
    return platform::makeAutoreleased<KTRequest>(
        [&](KTRequest& r) { return r.initWithSession(session, path, parameters, method); });
}

KTRequestConnection* newConnection() {
    return platform::makeAutoreleased<KTRequestConnection>([](KTRequestConnection& c) { return c.init(); });
}

// Must run before a controller is unarchived. It tests and sets the flag without locking, so the
// caller holds the class lock.
void registerDecoder() {
    ClassState& state = classState();
    if (state.decoderRegistered) return;
    state.decoderRegistered = true;
    platform::registerCodingClass(kClassName, [](platform::KeyedUnarchiver& coder) -> platform::Ref<platform::Object> {
        return KTLikeActionController::controllerWithCoder(coder);
    });
}

}  // namespace

// Class operations.

bool KTLikeActionController::isDisabled() {
    // The dialog flag is set when the Like dialog reports itself disabled, and from then on covers
    // every object until reset().
    std::lock_guard lock(classState().lock);
    return classState().dialogDisabled || KTSettings::isPlatformCompatibilityEnabled() ||
           !KTSettings::isBetaFeatureEnabled(kLikeControlBetaFeature);
}

std::string KTLikeActionController::diskCacheKey(const std::string& objectID, KTSession* session) {
    // Unescaping makes "a%20b" and "a b" share one key; text that cannot be unescaped is used as
    // it is. The token added below keeps the like states of different sessions apart.
    const std::string id = platform::percentUnescape(objectID, platform::PlusSign::Keep).value_or(objectID);
    std::string key = "ktlikecache://" + id;
    // The data cache keeps keys on disk as digests only, the token's too.
    if (session) {
        if (std::optional<std::string> token = session->accessToken(); token && !token->empty())
            key += "?access_token=" + *token;
    }
    return key;
}

void KTLikeActionController::reset() {
    ClassState& state = classState();
    std::lock_guard lock(state.lock);
    state.cache = nullptr;
    state.dialogDisabled = false;
    // An operation still in flight finds its entry gone when it ends, and its setExecuting(false)
    // then changes nothing.
    state.executing.clear();
}

KTLikeActionController* KTLikeActionController::likeActionControllerForObjectID(
    const std::optional<std::string>& objectID) {
    if (!objectID) return nullptr;
    ClassState& state = classState();
    std::lock_guard lock(state.lock);
    if (!state.cache)
        state.cache =
            platform::make<KTLikeActionControllerCache>([](KTLikeActionControllerCache& c) { return c.init(); });
    KTSession* session = KTSession::activeSession();
    platform::Ref<KTLikeActionController> controller(state.cache->objectForKeyedSubscript(*objectID));
    if (controller) {
        // Each lookup leaves one content access counted on the controller, to be given back with
        // endContentAccess(). A controller made below starts with its one access from
        // initWithObjectID().
        controller->beginContentAccess();
    } else {
        registerDecoder();
        if (std::optional<platform::Data> bytes =
                KTDataDiskCache::sharedCache()->dataForURL(diskCacheKey(*objectID, session))) {
            platform::Ref<platform::Object> read = platform::KeyedUnarchiver::unarchiveObjectWithData(*bytes);
            // Two spellings of an ID can share a disk key, so the archive is taken only when its
            // stored ID is exactly the one asked for; otherwise a new controller is made.
            if (auto* archived = dynamic_cast<KTLikeActionController*>(read.get());
                archived && archived->objectID() == *objectID)
                controller = archived;
        }
        if (!controller)
            controller = platform::make<KTLikeActionController>(
                [&](KTLikeActionController& c) { return c.initWithObjectID(objectID, session); });
        state.cache->setObjectForKeyedSubscript(controller.get(), *objectID);
    }
    // Mode 0 loads only a controller that has never loaded, so repeated lookups send no further
    // requests.
    controller->refreshWithMode(0);
    // The local reference ends with this function and the cache may drop its own at any session
    // change; the autoreleased one keeps the result valid for the caller.
    controller->retain();
    controller->autorelease();
    return controller.get();
}

// Creation and archive.

bool KTLikeActionController::initWithObjectID(const std::optional<std::string>& objectID, KTSession* session) {
    _objectID = objectID.value_or("");
    _session = session;
    // Counts the access of whoever asked for the controller, so that it cannot be marked discarded
    // before that access ends.
    _contentAccessCount = 1;
    return true;
}

KTLikeActionController* KTLikeActionController::controllerWithCoder(platform::KeyedUnarchiver& coder) {
    const platform::Value version = coder.decodeValue("version");
    const platform::Value objectID = coder.decodeValue("objectID");
    // An archive of another version, or one without a text ID, gives null, and the lookup falls
    // back to a new controller.
    if (!version.isNumber() || version.integerValue() != 1 || !objectID.isString()) return nullptr;
    // The archive holds no session, so the active one is used. The verified ID, the page flag and
    // the load state are not archived either.
    KTLikeActionController* controller = platform::makeAutoreleased<KTLikeActionController>(
        [&](KTLikeActionController& c) { return c.initWithObjectID(objectID.string(), KTSession::activeSession()); });
    controller->_likeCountWithLike = countValue(coder.decodeValue("likeCountWithLike"));
    controller->_likeCountWithoutLike = countValue(coder.decodeValue("likeCountWithoutLike"));
    controller->_objectIsLiked = coder.decodeValue("objectIsLiked").boolValue();
    controller->_socialSentenceWithLike = optionalString(coder.decodeValue("socialSentenceWithLike"));
    controller->_socialSentenceWithoutLike = optionalString(coder.decodeValue("socialSentenceWithoutLike"));
    controller->_unlikeToken = optionalString(coder.decodeValue("unlikeToken"));
    return controller;
}

void KTLikeActionController::encodeWithCoder(platform::KeyedArchiver& coder) const {
    coder.encodeValue(static_cast<std::int64_t>(_likeCountWithLike), "likeCountWithLike");
    coder.encodeValue(static_cast<std::int64_t>(_likeCountWithoutLike), "likeCountWithoutLike");
    coder.encodeValue(_objectID, "objectID");
    coder.encodeValue(_objectIsLiked, "objectIsLiked");
    // Absent texts are left out; on reading, optionalString() turns the missing value back into
    // nothing.
    if (_socialSentenceWithLike) coder.encodeValue(*_socialSentenceWithLike, "socialSentenceWithLike");
    if (_socialSentenceWithoutLike) coder.encodeValue(*_socialSentenceWithoutLike, "socialSentenceWithoutLike");
    if (_unlikeToken) coder.encodeValue(*_unlikeToken, "unlikeToken");
    // controllerWithCoder() accepts this number only. A change to the meaning of the fields needs
    // a new number in both places.
    coder.encodeValue(1, "version");
}

void KTLikeActionController::serialize() {
    std::optional<platform::Data> bytes = platform::KeyedArchiver::archivedDataWithRootObject(this);
    // Keyed by the controller's own session, not the active one, so an answer that comes after a
    // change of user is not stored under the new user's key.
    if (bytes) KTDataDiskCache::sharedCache()->setData(*bytes, diskCacheKey(_objectID, _session.get()));
}

// Content access.

bool KTLikeActionController::beginContentAccess() {
    _contentDiscarded = false;
    ++_contentAccessCount;
    return true;
}
void KTLikeActionController::endContentAccess() {
    if (_contentAccessCount > 0) --_contentAccessCount;
}
void KTLikeActionController::discardContentIfPossible() {
    // Only sets the flag, and only while no access is counted; the values stay, and
    // beginContentAccess() clears the flag again.
    if (_contentAccessCount == 0) _contentDiscarded = true;
}

// Starts or ends an operation for this object and returns whether anything changed. A start counts
// one content access and the matching end gives it back, so the controller is not marked discarded
// while it works.
bool KTLikeActionController::setExecuting(bool executing, const std::string& key) {
    ClassState& state = classState();
    const std::string entry = _objectID + ":" + key;
    if (executing) {
        {
            std::lock_guard lock(state.lock);
            auto [it, added] = state.executing.try_emplace(entry, this);
            if (!added) {
                if (it->second.get() == this) return false;  // its access is counted already
                // Another controller for the same object had the entry. This one takes it over,
                // and the other's later end is ignored because the entry is no longer its own.
                it->second = this;
            }
        }
        beginContentAccess();
        return true;
    }
    // The map entry may hold the last reference to this controller, and the access count is still
    // touched after it is erased.
    platform::Ref<KTLikeActionController> keep(this);
    {
        std::lock_guard lock(state.lock);
        auto it = state.executing.find(entry);
        if (it == state.executing.end() || it->second.get() != this) return false;
        state.executing.erase(it);
    }
    endContentAccess();
    return true;
}

void KTLikeActionController::finishLike() {
    platform::Ref<KTLikeActionController> keep(this);
    // Ending comes first: while the operation is still marked, toggleLikeWithSoundEnabled() would
    // only queue the toggle again.
    setExecuting(false, kOperationLike);
    if (!_queuedToggle) return;
    const bool soundEnabled = *_queuedToggle;
    // Cleared before the toggle runs, because that toggle may end at once, when no dialog call is
    // made, and come back here.
    _queuedToggle.reset();
    toggleLikeWithSoundEnabled(soundEnabled);
}

bool KTLikeActionController::isExecutingForKey(const std::string& key) const {
    ClassState& state = classState();
    std::lock_guard lock(state.lock);
    auto it = state.executing.find(_objectID + ":" + key);
    // An entry held by another controller of the same object does not count as this one's.
    return it != state.executing.end() && it->second.get() == this;
}

// Loading.

void KTLikeActionController::refresh() { refreshWithMode(1); }

// Mode 0 loads only if nothing was ever loaded; mode 1 loads again unless a load is running.
// Without an access token both return before any state changes.
void KTLikeActionController::refreshWithMode(int mode) {
    if (mode == 0 && _state != StateNeverLoaded) return;
    if (mode == 1 && _state == StateLoading) return;
    if (!_session || !_session->accessTokenData()) return;
    setExecuting(true, kOperationRefresh);
    // Kept so that a load without counts can put it back. After a failed first load the state is
    // again StateNeverLoaded, and a later mode 0 call tries once more.
    const State before = _state;
    _state = StateLoading;
    KTRequestConnection* connection = newConnection();
    // Goes first on the connection, because the state requests may refer to its result.
    const std::string reference = ensureVerifiedObjectIDWithConnection(connection);
    platform::Ref<KTLikeActionController> self(this);
    addStateRequests(connection, reference, [self, before](const Fetched& fetched) {
        if (fetched.engagementArrived) {
            self->updateWithValues(fetched.values, false, false, false);
            self->_state = StateLoaded;
        } else {
            // Without the counts there is nothing to show; the next refresh tries again.
            self->_state = before;
        }
        self->setExecuting(false, kOperationRefresh);
    });
    connection->start();
}

// Returns the verified ID when it is known. Otherwise it adds a resolving request and returns a
// reference to its result, which is valid only for requests added later to the same connection.
std::string KTLikeActionController::ensureVerifiedObjectIDWithConnection(KTRequestConnection* connection) {
    if (_verifiedObjectID) return *_verifiedObjectID;
    KTRequest* resolve = graphRequest(
        _session.get(), "",
        KTRequestParameters{{"fields", "id"}, {"id", _objectID}, {"metadata", "1"}, {"type", "story"}}, "GET");
    platform::Ref<KTLikeActionController> self(this);
    // The batch leaves out the response of a named request that others depend on unless told not
    // to. Here it must be delivered, since the handler reads the ID and the page flag from it.
    connection->addRequest(
        resolve,
        [self](KTRequestConnection*, const KTGraphValue& result, const std::optional<platform::Error>& error) {
            const platform::Value json = result.jsonValue();
            // After an error the ID stays empty, so the next connection resolves it again.
            self->_verifiedObjectID = error ? std::nullopt : optionalString(json["id"]);
            self->_objectIsPage = !error && json["metadata"]["type"] == platform::Value("page");
            if (error) logRequestError("Error fetching object id for " + self->_objectID + ": " + error->description());
        },
        platform::Value::Dictionary{{"name", "get-object-id"}, {"omit_response_on_success", false}});
    return kObjectIDReference;
}

// Adds the like state request and then the engagement request. The second handler calls the
// completion whether or not its own request failed, so the caller gets one call with whatever
// arrived.
void KTLikeActionController::addStateRequests(KTRequestConnection* connection, const std::string& objectReference,
                                              std::function<void(const Fetched& fetched)> completion) {
    // Shared by both handlers: the first fills in the like state that the second needs for its
    // counts.
    auto fetched = std::make_shared<Fetched>();
    const std::string appID = _session ? _session->appID() : std::string();
    connection->addRequest(
        graphRequest(_session.get(), "me/story.likes",
                     KTRequestParameters{{"fields", "id,application"}, {"object", objectReference}}, "GET"),
        [fetched, appID, objectReference](KTRequestConnection*, const KTGraphValue& result,
                                          const std::optional<platform::Error>& error) {
            if (error) {
                logRequestError("Error fetching like state for " + objectReference + ": " + error->description());
                return;
            }
            fetched->likeStateArrived = true;
            const platform::Value json = result.jsonValue();
            for (const platform::Value& like : json["data"].arrayValue()) {
                fetched->values.liked = true;
                // Any like in the list makes the object liked, but only one made through this app
                // brings a token that can delete it. With likes from other apps alone, liked is
                // true and the token stays empty.
                if (like["application"]["id"].stringValue() == appID) {
                    fetched->values.unlikeToken = optionalString(like["id"]);
                    break;
                }
            }
        });
    connection->addRequest(
        graphRequest(_session.get(), objectReference,
                     KTRequestParameters{
                         {"fields", "engagement.fields(count,social_sentence_with_like,social_sentence_without_like)"},
                         {"force_framework", "ent"}},
                     "GET"),
        [fetched, objectReference, completion](KTRequestConnection*, const KTGraphValue& result,
                                               const std::optional<platform::Error>& error) {
            if (error) {
                logRequestError("Error fetching engagement for " + objectReference + ": " + error->description());
            } else {
                const platform::Value engagement = result.jsonValue()["engagement"];
                const std::uint64_t count = countValue(engagement["count"]);
                Values& v = fetched->values;
                fetched->engagementArrived = true;
                // The service's count includes the user's own like if there is one. A count of 10
                // gives 10 with and 9 without when liked, and 11 with and 10 without when not. The
                // zero check keeps the unsigned subtraction from wrapping.
                v.likeCountWithLike = v.liked ? count : count + 1;
                v.likeCountWithoutLike = v.liked ? (count > 0 ? count - 1 : 0) : count;
                v.socialSentenceWithLike = optionalString(engagement["social_sentence_with_like"]);
                v.socialSentenceWithoutLike = optionalString(engagement["social_sentence_without_like"]);
            }
            // Requests report in the order they were added: the like state is in.
            completion(*fetched);
        });
}

// Toggling.

bool KTLikeActionController::useOGLike() const {
    // Graph requests need an object verified as something other than a page and a session whose
    // permissions are known. Until the ID has been resolved, toggles use the dialog.
    if (_objectIsPage || !_verifiedObjectID || !_session || _session->permissions().empty()) return false;
    // A like made elsewhere has no token of ours to delete: the dialog can withdraw it.
    if (_objectIsLiked && !_unlikeToken) return false;
    return _session->hasGranted("publish_actions");
}

void KTLikeActionController::toggleLikeWithSoundEnabled(bool soundEnabled) {
    // Two toggles cancel out, so at most one waits. While a like runs, a second tap queues an
    // unlike and a third tap removes it again; finishLike() runs whatever is left.
    if (isExecutingForKey(kOperationLike)) {
        // What the like under way shows is what this toggle starts from.
        if (_queuedToggle)
            _queuedToggle.reset();
        else
            _queuedToggle = soundEnabled;
        return;
    }
    setExecuting(true, kOperationLike);
    // Decided once per toggle and captured below, since the state it depends on changes while the
    // toggle runs. Only dialog results may be applied with a delay.
    const bool graph = useOGLike();
    platform::Ref<KTLikeActionController> self(this);
    UpdateBlock update = [self, soundEnabled, graph](const Values& values) {
        self->updateWithValues(values, soundEnabled, true, !graph);
    };
    if (graph)
        publishLikeWithUpdateBlock(!_objectIsLiked, update);
    else
        presentLikeDialogWithUpdateBlock(update);
}

void KTLikeActionController::publishLikeWithUpdateBlock(bool like, const UpdateBlock& update) {
    const Values before = currentValues();
    Values optimistic = before;
    // Only the flag flips. Counts and sentences are stored for both cases, so the new state can be
    // shown before the service answers.
    optimistic.liked = like;
    update(optimistic);

    KTRequestConnection* connection = newConnection();
    // useOGLike() required a verified ID, so this is the ID itself and no resolving request is
    // added.
    const std::string reference = ensureVerifiedObjectIDWithConnection(connection);
    platform::Ref<KTLikeActionController> self(this);
    // Set by the publishing handler and read in the completion. The publishing request is added
    // first, so it has reported by then.
    auto failed = std::make_shared<bool>(false);
    KTRequestHandler published = [self, failed, like, reference](KTRequestConnection*, const KTGraphValue&,
                                                                 const std::optional<platform::Error>& error) {
        if (error) {
            *failed = true;
            if (like)
                logRequestError("Error liking object " + reference + ": " + error->description());
            else
                logRequestError("Error unliking object with unlike token " + self->_unlikeToken.value_or("") + ": " +
                                error->description());
        }
    };
    // Unliking deletes the like through its token; useOGLike() lets a liked object come this way
    // only when it has one.
    if (like)
        connection->addRequest(graphRequest(_session.get(), "me/story.likes", {{"object", reference}}, "POST"),
                               published);
    else
        connection->addRequest(graphRequest(_session.get(), *_unlikeToken, {}, "DELETE"), published);

    addStateRequests(connection, reference, [self, failed, before, update](const Fetched& fetched) {
        Values values = fetched.engagementArrived ? fetched.values : self->currentValues();
        // Say a like succeeded but the service still answers "not liked" with a count of 10. The
        // counts become 11 with and 10 without, and keeping the flag set makes 11 the one that
        // applies.
        if (!*failed)
            values.liked = self->_objectIsLiked;  // the like stands; the service may lag behind it
        else if (!fetched.likeStateArrived)
            values.liked = before.liked;  // nothing known better than what was shown before
        // No list of likes came, so the token known before the toggle stands.
        if (!fetched.likeStateArrived) values.unlikeToken = before.unlikeToken;
        update(values);
        // Over with the state that follows it (the state requests report
        // last, whatever failed), so that a queued toggle has the new token.
        self->finishLike();
    });
    connection->start();
}

void KTLikeActionController::presentLikeDialogWithUpdateBlock(const UpdateBlock& update) {
    auto* params = platform::makeAutoreleased<KTLikeDialogParams>([&](KTLikeDialogParams& p) {
        p.objectID = _objectID;
        return true;
    });
    platform::Ref<KTLikeActionController> self(this);
    KTAppCall* call = KTDialogs::presentLikeDialogWithParams(
        params, std::nullopt,
        [self, update](KTAppCall*, const std::optional<KTAppBridgeValue::Dictionary>& results,
                       const std::optional<platform::Error>& error) {
            if (error) {
                logRequestError("Like dialog error for " + self->_objectID + ": " + error->description());
                // This reason concerns the dialog as a whole, not this object, so it is recorded
                // for the class and makes isDisabled() true.
                if (error->detail("error_reason") == platform::Value("dialog_disabled")) {
                    {
                        // The lock is released before the notification is posted, so observers do
                        // not run under it.
                        std::lock_guard lock(classState().lock);
                        classState().dialogDisabled = true;
                    }
                    platform::NotificationCenter::defaultCenter()->postNotification(
                        KTLikeActionControllerDidDisableNotification, self.get());
                }
            } else if (results) {
                const platform::Value plain = KTAppBridgeValue(*results).plainValue();
                const platform::Value& liked = plain["object_is_liked"];
                const platform::Value& count = plain["like_count"];
                const platform::Value& sentence = plain["social_sentence"];
                const platform::Value& token = plain["unlike_token"];
                const bool sentenceOK = sentence.isNull() || sentence.isString();
                const bool tokenOK = token.isNull() || token.isString();
                // The flag and the count are required; the sentence and the token may be missing,
                // but not of another type. If one check fails, none of the result is used.
                if (liked.isNumber() && count.isNumber() && sentenceOK && tokenOK) {
                    Values v;
                    v.liked = liked.boolValue();
                    // The dialog reports a single count, so both cases get it: 5 is stored as 5
                    // with and 5 without. A later refresh sets them apart again.
                    v.likeCountWithLike = v.likeCountWithoutLike = countValue(count);
                    v.socialSentenceWithLike = v.socialSentenceWithoutLike =
                        sentence.isString() ? std::optional<std::string>(sentence.string()) : self->socialSentence();
                    // A result without a token keeps the one already known.
                    v.unlikeToken = token.isString() ? std::optional<std::string>(token.string()) : self->_unlikeToken;
                    update(v);
                }
            }
            // Reached after a result, an error or neither, so the like operation ends in each
            // case.
            self->finishLike();
        });
    // There is no call to wait for, so the operation ends here; otherwise later toggles would only
    // queue behind it.
    if (!call) finishLike();
}

// Applying.

KTLikeActionController::Values KTLikeActionController::currentValues() const {
    // Filled by position, so the order must follow the fields of Values. The two sentences and the
    // token have the same type, and the compiler would not notice a swap.
    return Values{_objectIsLiked,          _likeCountWithLike,         _likeCountWithoutLike,
                  _socialSentenceWithLike, _socialSentenceWithoutLike, _unlikeToken};
}

// Must compare every field of Values: a change in a field left out here would be neither stored
// nor announced.
bool KTLikeActionController::differsFrom(const Values& v) const {
    return v.liked != _objectIsLiked || v.likeCountWithLike != _likeCountWithLike ||
           v.likeCountWithoutLike != _likeCountWithoutLike ||
           !sameText(v.socialSentenceWithLike, _socialSentenceWithLike) ||
           !sameText(v.socialSentenceWithoutLike, _socialSentenceWithoutLike) || !sameText(v.unlikeToken, _unlikeToken);
}

void KTLikeActionController::updateWithValues(const Values& values, bool soundEnabled, bool animated, bool deferred) {
    if (!differsFrom(values)) return;
    // Only a change of the flag waits; new counts, sentences or a token alone are applied at once.
    // The block holds its own copy of the values and a reference to the controller.
    if (deferred && values.liked != _objectIsLiked) {
        platform::Ref<KTLikeActionController> self(this);
        platform::DispatchQueue::main()->after(kDeferredUpdateDelay, [self, values, soundEnabled, animated] {
            self->applyValues(values, soundEnabled, animated);
        });
        return;
    }
    applyValues(values, soundEnabled, animated);
}

void KTLikeActionController::applyValues(const Values& values, bool soundEnabled, bool animated) {
    if (!differsFrom(values)) return;  // the state may have moved meanwhile
    const bool wasLiked = _objectIsLiked;
    _objectIsLiked = values.liked;
    _likeCountWithLike = values.likeCountWithLike;
    _likeCountWithoutLike = values.likeCountWithoutLike;
    _socialSentenceWithLike = values.socialSentenceWithLike;
    _socialSentenceWithoutLike = values.socialSentenceWithoutLike;
    _unlikeToken = values.unlikeToken;

    // The sound belongs to the step from not liked to liked; unliking, or new counts on a liked
    // object, stay silent.
    const bool likedNow = !wasLiked && _objectIsLiked;
    if (likedNow && soundEnabled) playPopSoundLater(kSoundDelay);
    // Posted after all fields are set, so observers read the new state. The dictionary passes on
    // the caller's wish for animation, even when the flag did not change.
    auto announce = [this, animated] {
        platform::NotificationCenter::defaultCenter()->postNotification(
            KTLikeActionControllerDidUpdateNotification, this,
            platform::Value::Dictionary{{KTLikeActionControllerAnimatedKey, animated}});
    };
    // Posting inside the animation lets the view changes observers make in response animate with
    // it.
    if (animated && wasLiked != _objectIsLiked)
        platform::ViewAnimation::animate({.duration = kUpdateAnimationDuration}, announce);
    else
        announce();
    // Each applied change is archived, the early flip of a graph like included, so a later lookup
    // from disk starts with what was last shown.
    serialize();
}

void KTLikeActionController::playPopSoundLater(double delay) {
    KTLikeButtonPopWAV* loader = KTLikeButtonPopWAV::sharedLoader();
    // The block holds the loader rather than this controller, so the sound plays even if the
    // controller is gone by then.
    platform::Ref<KTLikeButtonPopWAV> keep(loader);
    platform::DispatchQueue::main()->after(delay, [keep] { keep->playSound(); });
}

// The cache.

bool KTLikeActionControllerCache::init() {
    _cache = platform::make<platform::Cache>();
    auto* center = platform::NotificationCenter::defaultCenter();
    // Cached controllers belong to the session they were made with, so a change of the active
    // session, or its opening or closing, empties the cache.
    for (const std::string& name :
         {KTSessionDidSetActiveSessionNotification(), KTSessionDidUnsetActiveSessionNotification(),
          KTSessionDidBecomeOpenActiveSessionNotification(), KTSessionDidBecomeClosedActiveSessionNotification()}) {
        _observers.push_back(center->addObserver(name, nullptr, nullptr, [this](platform::Notification*) {
            // Emptied before the notification goes out, so an observer that looks its object up
            // again gets a controller for the current session.
            removeAllObjects();
            platform::NotificationCenter::defaultCenter()->postNotification(KTLikeActionControllerDidResetNotification,
                                                                            nullptr);
        }));
    }
    return true;
}

KTLikeActionControllerCache::~KTLikeActionControllerCache() {
    // The observer blocks hold a plain pointer to this cache, so they must be gone before it is.
    for (const platform::ObserverToken& token : _observers)
        platform::NotificationCenter::defaultCenter()->removeObserver(token);
}

KTLikeActionController* KTLikeActionControllerCache::objectForKeyedSubscript(const std::string& objectID) const {
    return dynamic_cast<KTLikeActionController*>(_cache->objectForKey(objectID).get());
}

void KTLikeActionControllerCache::setObjectForKeyedSubscript(KTLikeActionController* controller,
                                                             const std::string& objectID) {
    _cache->setObject(controller, objectID);
}

// Drops only the cache's references. A controller with an operation in flight stays alive through
// the executing map until that operation ends.
void KTLikeActionControllerCache::removeAllObjects() { _cache->removeAllObjects(); }
