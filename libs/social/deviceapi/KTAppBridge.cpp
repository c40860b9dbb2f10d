/*
 * Sends a dialog call to the other application as a URL and matches the URL that comes back to the
 * waiting call by its "action_id". On the way out, dispatchDialogAppCall queues
 * performDialogAppCall, which encodes the arguments, records the call and its handler, and opens
 * the URL. On the way back, handleOpenURL checks scheme, sender, cipher and replay before
 * processResponse fills in the call and runs its handler. A reply must arrive before
 * handleDidBecomeActive, which cancels what is still pending. The pending maps have no lock and
 * belong to the main thread, while the master key sits outside the bridge under its own mutex.
 */
#include "social/deviceapi/KTAppBridge.h"

#include <openssl/crypto.h>

#include <mutex>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Application.h"
#include "platform/ui/Pasteboard.h"
#include "social/core/KTLogger.h"
#include "social/core/KTSettings.h"
#include "social/core/KTUtility.h"
#include "social/crypto/KTCrypto.h"
#include "social/session/KTSession.h"

using platform::Value;

namespace {

// Code 7 covers both ways a call can fail before it leaves: arguments that do not encode and a URL
// that does not open. The text under "message" tells them apart.
constexpr std::int64_t kDialogError = 7;
constexpr std::int64_t kAppCallCancelled = 11;
constexpr std::int64_t kForeignBridgeURL = 12;
constexpr std::int64_t kUnprocessedBridgeURL = 13;
constexpr const char* kPasteboardsKey = "KTAppBridgePasteboards";
constexpr const char* kArgumentsMessage =
    "Unable to present native dialog due to error processing arguments. The protocol used to communicate with the "
    "Kith application requires arguments to be translated to JSON, which failed. Check the arguments and clientState "
    "to assure that they are well-formed.";
constexpr const char* kOpenMessage = "Failed to open native dialog. Please ensure that the Kith app is installed";
constexpr const char* kCancelledText =
    "The user navigated away from the Kith app prior to completing this AppCall. This AppCall is now cancelled and "
    "needs to be retried to get a successful completion";

// The shared bridge and the key live as long as the process: a thread that
// reaches them while the program exits finds them as they were, where a
// slot destroyed by exit would hand it a released bridge to release again.
platform::SharedInstance<KTAppBridge> gSharedBridge;
// The key is kept outside the bridge because symmetricKeyAndForceRefresh is static and works
// without an instance. An empty optional means no key has been made, or that making one failed.
struct BridgeMasterKey {
    std::mutex mutex;
    std::optional<std::string> key;
};
BridgeMasterKey& bridgeMasterKey() {
    static auto* const key = new BridgeMasterKey();  // never destroyed (see above)
    return *key;
}

// The caller holds bridgeMasterKey().mutex.
void forgetKey() {
    std::optional<std::string>& key = bridgeMasterKey().key;
    // Resetting the string would free its memory with the key bytes still in it, so they are
    // overwritten first. OPENSSL_cleanse is used because a plain memset just before a free may be
    // optimized away.
    if (key && !key->empty()) OPENSSL_cleanse(key->data(), key->size());
    key.reset();
}

std::string bridgeLower(std::string text) {
    // std::tolower is undefined for negative values, which a plain char can hold for bytes above
    // 127, hence the cast to unsigned char.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Treats a null value like a missing one, so callers make a single check. The result is borrowed
// and must not be used after the dictionary is gone.
const Value* present(const Value& dictionary, const char* key) {
    const Value& v = dictionary[key];
    return v.isNull() ? nullptr : &v;
}

// The application id and URL scheme suffix of the session, or nothing for
// the defaults.
struct SessionScheme {
    std::optional<std::string> appID, suffix;
    explicit SessionScheme(KTSession* session) {
        if (!session) return;
        appID = session->appID();
        suffix = session->urlSchemeSuffix();
    }
};

void bridgeLog(const std::string& text) { KTLogger::singleShotLogEntry(KTLoggingBehaviorDeveloperErrors, text); }

// Gives the icon to send along as "app_icon", or nothing, in which case the call goes out without
// one. Just the first listed icon file is tried.
std::optional<Value> appIconFromBundleInfo() {
    platform::Ref<platform::Bundle> bundle = platform::Bundle::mainBundle();
    const Value icons = bundle->objectForInfoDictionaryKey("CFBundleIcons");
    // An Info.plist may nest the icon list under CFBundleIcons or hold it flat as
    // CFBundleIconFiles. The flat list is read only when CFBundleIcons is missing.
    const Value files = icons.isNull() ? bundle->objectForInfoDictionaryKey("CFBundleIconFiles")
                                       : icons["CFBundlePrimaryIcon"]["CFBundleIconFiles"];
    if (!files[0].isString()) return std::nullopt;
    auto path = bundle->pathForResource(files[0].string(), "png");
    // The listed name may already carry its extension: "Icon" is found by the lookup above as
    // Icon.png, while "Icon.png" needs this one without a type.
    if (!path) path = bundle->pathForResource(files[0].string(), "");
    if (!path) return std::nullopt;
    auto bytes = platform::readFile(*path);
    // The image is decoded just to prove that the bytes are a picture. The file's own bytes are
    // what gets sent.
    if (!bytes || !platform::Image::imageWithData(bytes->data(), bytes->size())) return std::nullopt;
    return KTAppBridgeTypeToJSONConverter::jsonFromData(*bytes, "png");
}

// The network application's bundle identifier: a URL handed to a session
// that is no login answer of its own comes to the bridge as if from there.
constexpr const char* kKithApplicationBundleID = "example.kith.app";

// The session sits below the bridge and hands URLs and returns to the
// application up through these hooks, registered wherever the bridge is
// linked in.
const bool sessionHooksRegistered = [] {
    // Runs during static initialization, so it does no more than store the two lambdas. The
    // bridge, which needs an application id, is first created when a hook is called.
    KTSession::setAppBridgeHooks(KTSessionAppBridgeHooks{
        [](const platform::URL& url, KTSession* session) {
            // Capturing this local by reference works because handleOpenURL calls the fallback
            // before it returns and does not keep it. If the fallback ran, the hook answers false,
            // so the session sees the URL as not handled by a waiting call.
            bool fellBack = false;
            const bool accepted = KTAppBridge::sharedInstance()->handleOpenURL(
                url, kKithApplicationBundleID, session, [&fellBack](KTAppCall*) { fellBack = true; });
            return accepted && !fellBack;
        },
        [] { KTAppBridge::sharedInstance()->handleDidBecomeActive(); }});
    return true;
}();

}  // namespace

KTAppBridge* KTAppBridge::sharedInstance() {
    return gSharedBridge.get([](KTAppBridge& bridge) { return bridge.initBridge(); });
}

void KTAppBridge::reset() {
    gSharedBridge.purge();
    std::lock_guard<std::mutex> lock(bridgeMasterKey().mutex);
    forgetKey();
}

bool KTAppBridge::initBridge() {
    // The application id is read once, here. A default changed later is not seen by outgoing calls
    // or by the signed text until reset() drops this bridge.
    auto appID = KTSettings::defaultAppID();
    if (!appID)
        throw platform::Exception(std::string(kKTSDKPrefix) + ":InvalidOperationException",
                                  "KTAppBridge: AppID not found; Add a string valued key with the appropriate id named "
                                  "KithAppID to the bundle *.plist");
    _appID = *appID;
    _bundleID = platform::Bundle::mainBundle()->bundleIdentifier().value_or("");
    _appName = KTSettings::defaultDisplayName();
    return true;
}

// Returns the current key, or makes one when there is none or a new one is forced. The lock spans
// both check and creation, so two threads asking at once get the same key.
std::optional<std::string> KTAppBridge::symmetricKeyAndForceRefresh(bool forceRefresh) {
    BridgeMasterKey& master = bridgeMasterKey();
    std::lock_guard<std::mutex> lock(master.mutex);
    if (master.key && !forceRefresh) return master.key;
    // The old key goes before the new one is made, so a failed refresh leaves no key instead of
    // the old one, and the next caller tries again.
    forgetKey();
    master.key = KTCrypto::makeMasterKey();
    return master.key;
}

namespace {

Value::Dictionary errorDetails(const Value& dictionary) {
    // A "user_info" entry is taken whole and the three separate keys are then ignored. They serve
    // replies that have no such entry.
    if (const Value* userInfo = present(dictionary, "user_info")) return userInfo->dictionaryValue();
    Value::Dictionary details;
    for (const char* key : {"error", "error_description", "error_reason"})
        if (const Value* v = present(dictionary, key)) details[key] = *v;
    return details;
}

}  // namespace

platform::Error KTAppBridge::errorFromDictionary(const Value& dictionary) {
    const Value* domain = present(dictionary, "domain");
    std::int64_t code = present(dictionary, "error_code") ? dictionary["error_code"].integerValue() : 0;
    // Zero counts as no code, so "code" steps in when "error_code" is missing or 0. With
    // error_code 0 and code 5 the result is 5; with error_code 3 and code 5 it is 3.
    if (code == 0 && present(dictionary, "code")) code = dictionary["code"].integerValue();
    return platform::Error(domain ? domain->stringValue() : std::string(kKTSDKPrefix), code, errorDetails(dictionary));
}

// A missing dictionary and a failed encoding both give nothing. performDialogAppCall reports
// either as an arguments error.
std::optional<std::string> KTAppBridge::jsonStringFromDictionary(
    const std::optional<KTAppBridgeValue::Dictionary>& dictionary) {
    if (!dictionary) return std::nullopt;
    return KTUtility::simpleJSONEncode(
        Value(_jsonConverter.jsonDictionaryFromDictionaryWithAppBridgeTypes(*dictionary)));
}

// Takes a Value so that callers can pass a query entry without checking it first: a missing entry,
// text that is not JSON, and JSON that is not an object, such as "[1]", all give nothing.
std::optional<KTAppBridgeValue::Dictionary> KTAppBridge::dictionaryFromJSONString(const Value& text) {
    if (!text.isString()) return std::nullopt;
    auto decoded = KTUtility::simpleJSONDecode(text.string());
    if (!decoded || !decoded->isDictionary()) return std::nullopt;
    return _jsonConverter.dictionaryWithAppBridgeTypesFromJSONDictionary(decoded->dictionaryValue());
}

void KTAppBridge::invokeForFailedAppCall(const KTAppCall::Handler& handler, KTAppCall* call,
                                         const std::string& message) {
    // Without a handler the call is left as it was, with no error set on it.
    if (!handler) return;
    call->setError(platform::Error(kKTSDKPrefix, kDialogError, Value::Dictionary{{"message", message}}));
    handler(call);
}

void KTAppBridge::dispatchDialogAppCall(KTAppCall* call, KTAppBridgeScheme* scheme, KTSession* session,
                                        KTAppCall::Handler handler) {
    // The caller's pointers are borrowed and the work runs later, so the block holds references
    // that keep the bridge, call, scheme and session alive until then.
    platform::Ref<KTAppBridge> self(this);
    platform::Ref<KTAppCall> heldCall(call);
    platform::Ref<KTAppBridgeScheme> heldScheme(scheme);
    platform::Ref<KTSession> heldSession(session);
    platform::DispatchQueue::main()->async([self, heldCall, heldScheme, heldSession, handler] {
        self->performDialogAppCall(heldCall.get(), heldScheme.get(), heldSession.get(), handler);
    });
}

void KTAppBridge::performDialogAppCall(KTAppCall* call, KTAppBridgeScheme* scheme, KTSession* session,
                                       KTAppCall::Handler handler) {
    if (!session) session = KTSession::activeSessionIfExists();
    // A call that is invalid or lacks dialog data, or a missing scheme, ends here silently: the
    // handler is not called and nothing is tracked.
    if (!call || !call->isValid() || !call->dialogData() || !scheme) return;
    auto key = symmetricKeyAndForceRefresh(false);
    if (!key) return invokeForFailedAppCall(handler, call, kArgumentsMessage);
    // The key travels with the call so that the other application can encipher its reply.
    // decryptUrlQueryParams later uses the same key to read it.
    Value::Dictionary query{{"app_id", _appID}, {"cipher_key", *key}};
    KTAppBridgeValue::Dictionary bridgeArgs{{"action_id", Value(call->ID())},
                                            {"sdk_version", Value(KTSettings::sdkVersion())}};
    if (_appName) bridgeArgs["app_name"] = Value(*_appName);
    if (auto icon = appIconFromBundleInfo()) bridgeArgs["app_icon"] = KTAppBridgeValue(*icon);
    if (const auto& state = call->dialogData()->clientState()) {
        // The client state becomes JSON text inside the "bridge_args" JSON, so it is encoded
        // twice. processResponse undoes this in two steps.
        auto text = jsonStringFromDictionary(*state);
        if (!text) return invokeForFailedAppCall(handler, call, kArgumentsMessage);
        bridgeArgs["client_state"] = Value(*text);
    }
    // With a session its own suffix is used, and the default from the settings is looked up only
    // when there is none.
    if (session) {
        query["scheme_suffix"] = session->urlSchemeSuffix();
    } else if (auto suffix = KTSettings::defaultUrlSchemeSuffix()) {
        query["scheme_suffix"] = *suffix;
    }
    auto bridgeText = jsonStringFromDictionary(bridgeArgs);
    auto methodText = jsonStringFromDictionary(call->dialogData()->arguments());
    if (!bridgeText || !methodText) return invokeForFailedAppCall(handler, call, kArgumentsMessage);
    query["bridge_args"] = *bridgeText;
    query["method_args"] = *methodText;
    const std::string url = scheme->urlForMethod(call->dialogData()->method().value_or(""), query);
    // Tracking comes after the last step that can fail on arguments, so those failures leave
    // nothing to undo, and before the URL is opened, so that a reply finds its call waiting.
    trackAppCall(call, handler);
    if (!platform::Application::sharedApplication()->openURL(url)) {
        // The call is forgotten before its handler hears of the failure. Otherwise
        // handleDidBecomeActive would report it a second time, as cancelled.
        stopTrackingCallWithID(call->ID());
        invokeForFailedAppCall(handler, call, kOpenMessage);
    }
}

void KTAppBridge::trackAppCall(KTAppCall* call, KTAppCall::Handler handler) {
    _pendingAppCalls[call->ID()] = call;
    // Both maps get an entry under the same ID, and stopTrackingCallWithID removes both. A missing
    // handler is stored as one that does nothing, so that a cancelled call still gets its error
    // set.
    _callbacks[call->ID()] = handler ? std::move(handler) : [](KTAppCall*) {};
    // The converter makes no pasteboards, so there are no names to record.
}

void KTAppBridge::stopTrackingCallWithID(const std::string& ID) {
    _pendingAppCalls.erase(ID);
    _callbacks.erase(ID);
    deletePasteboardsForAppCallID(ID);
}

void KTAppBridge::deletePasteboardsForAppCallID(const std::string& ID) {
    auto* defaults = platform::UserDefaults::standardUserDefaults();
    auto stored = defaults->dictionaryForKey(kPasteboardsKey);
    // Most IDs have no entry, and then the defaults are neither rewritten nor synchronized.
    if (!stored || !stored->count(ID)) return;
    for (const Value& name : (*stored)[ID].arrayValue())
        if (name.isString() && platform::Pasteboard::pasteboardWithName(name.string(), false))
            platform::Pasteboard::removePasteboardWithName(name.string());
    stored->erase(ID);
    defaults->setObject(*stored, kPasteboardsKey);
    defaults->synchronize();
}

// Replaces the outer query of an enciphered reply with the query hidden in its "cipher" value.
// Gives nothing when the key, the cipher text or the decryption fails.
std::optional<Value::Dictionary> KTAppBridge::decryptUrlQueryParams(const Value::Dictionary& params,
                                                                    const std::string& method) {
    const Value query(params);
    auto key = symmetricKeyAndForceRefresh(false);
    if (!key || !query["cipher"].isString()) return std::nullopt;
    platform::Ref<KTCrypto> crypto;
    {
        // The reference is declared outside the pool, so the crypto object outlives the pool's
        // end.
        platform::AutoreleasePool pool;
        crypto = KTCrypto::cryptoWithMasterKey(*key);
    }
    if (!crypto) return std::nullopt;
    const std::string version = query["version"].stringValue();
    // Must match the sender's text character for character. For bundle "a.b", id "123", method
    // "share" and version "20140410" it is "a.b:123:bridge:share:20140410". The method arrives
    // here already in lower case.
    const std::string additional = _bundleID + ":" + _appID + ":bridge:" + method + ":" + version;
    auto plain = crypto->decrypt(query["cipher"].string(), platform::dataFromString(additional));
    if (!plain) return std::nullopt;
    Value::Dictionary inner = KTUtility::dictionaryByParsingURLQueryPart(platform::stringFromData(*plain));
    // The version that went into the signed text replaces whatever the inner query says.
    inner["version"] = query["version"];
    return inner;
}

bool KTAppBridge::handleOpenURL(const platform::URL& url, const std::string& sourceApplication, KTSession* session,
                                const KTAppCall::Handler& fallbackHandler) {
    const SessionScheme sessionScheme(session);
    const std::string ourScheme =
        bridgeLower(KTSettings::defaultURLSchemeWithAppID(sessionScheme.appID, sessionScheme.suffix));
    if (bridgeLower(url.host()) != "bridge" || url.scheme() != ourScheme) {
        // Not a bridge reply, but the URL may still carry an app call of its own. Without one, or
        // without a fallback, false leaves the URL to others.
        KTAppCall* call = KTAppCall::appCallFromURL(url);
        if (call && fallbackHandler) {
            fallbackHandler(call);
            return true;
        }
        return false;
    }
    std::int64_t failure = kUnprocessedBridgeURL;
    bool processed = false;
    // The sender is checked before anything in the URL is parsed. After the key is replaced,
    // replies to calls sent earlier are tried against the new key.
    if (!KTUtility::isKithBundleIdentifier(sourceApplication)) {
        // Whoever sent it may have seen the key: make a new one.
        symmetricKeyAndForceRefresh(true);
        failure = kForeignBridgeURL;
        bridgeLog("KTAppBridge: a bridge URL from " + sourceApplication + " was refused");
    } else if (url.path().size() >= 2 && !url.query().empty()) {
        // The path needs a slash and at least one more character: "/share" gives "share", while
        // "/" alone falls to the last branch.
        const std::string method = bridgeLower(url.path().substr(1));
        std::optional<Value::Dictionary> params = KTUtility::dictionaryByParsingURLQueryPart(url.query());
        const bool enciphered = params->count("cipher") > 0;
        if (enciphered) params = decryptUrlQueryParams(*params, method);
        if (!params) {
            bridgeLog("KTAppBridge: a bridge reply could not be deciphered");
        } else {
            // A plain reply may not complete a call that went out with a key.
            const auto bridgeArgs = dictionaryFromJSONString(Value(*params)["bridge_args"]);
            const Value* actionID =
                bridgeArgs && bridgeArgs->count("action_id") ? &bridgeArgs->at("action_id").value() : nullptr;
            // A refused plain reply changes nothing in the maps, so the call stays pending and an
            // enciphered reply can still complete it.
            if (!enciphered && actionID && _pendingAppCalls.count(actionID->stringValue())) {
                bridgeLog("KTAppBridge: a plain reply to an enciphered call was refused");
            } else if (actionID && _completedCallIDs.count(actionID->stringValue())) {
                bridgeLog("KTAppBridge: a reply to call " + actionID->stringValue() + " came again and was ignored");
                // Returning here skips the fallback below, so a repeated reply reaches no handler
                // at all.
                return true;
            } else {
                processed = processResponse(*params, method, session, fallbackHandler);
                if (!processed) bridgeLog("KTAppBridge: a malformed bridge reply was not processed");
            }
        }
    } else {
        bridgeLog("KTAppBridge: a bridge URL without method or query was not processed");
    }
    // Without a fallback there is nobody to tell, and the URL still counts as consumed. Otherwise
    // the fallback gets a new call without an ID that carries the error.
    if (processed || !fallbackHandler) return true;
    KTAppCall* call = KTAppCall::appCallWithID(std::nullopt, false, sessionScheme.appID, sessionScheme.suffix);
    call->setError(platform::Error(
        kKTSDKPrefix, failure,
        Value::Dictionary{{std::string(kKTSDKPrefix) + ":UnprocessedURLKey", url.string()},
                          {platform::kLocalizedDescriptionKey, "The URL could not be processed for an KTAppCall"}}));
    fallbackHandler(call);
    return true;
}

// False means the reply is malformed: "bridge_args", its "action_id" or "version" is missing. A
// reply that is merely dropped still counts as processed.
bool KTAppBridge::processResponse(const Value::Dictionary& params, const std::string& method, KTSession* session,
                                  const KTAppCall::Handler& fallbackHandler) {
    const Value query(params);
    auto bridgeArgs = dictionaryFromJSONString(query["bridge_args"]);
    if (!bridgeArgs || !bridgeArgs->count("action_id") || !query.contains("version")) return false;
    const std::string actionID = bridgeArgs->at("action_id").value().stringValue();
    KTAppCall::Handler handler;
    platform::Ref<KTAppCall> call;
    if (auto pending = _pendingAppCalls.find(actionID); pending != _pendingAppCalls.end()) {
        call = pending->second;
        handler = _callbacks[actionID];
    } else if (fallbackHandler) {
        bridgeLog("KTAppBridge: a reply for call " + actionID + " that is not pending went to the fallback handler");
        auto* data = KTDialogsData::dataWithMethod(method, dictionaryFromJSONString(query["method_args"]));
        if (bridgeArgs->count("client_state"))
            data->setClientState(dictionaryFromJSONString(bridgeArgs->at("client_state").value()));
        const SessionScheme sessionScheme(session);
        call = KTAppCall::appCallWithID(actionID, false, sessionScheme.appID, sessionScheme.suffix);
        call->setDialogData(data);
        handler = fallbackHandler;
    } else {
        bridgeLog("KTAppBridge: a reply for call " + actionID + " that is not pending was dropped");
    }
    // Must be read before tracking stops, which erases the entry. Just calls that were pending are
    // recorded as completed, so a late reply to a cancelled call goes to the fallback and is not
    // taken for a replay.
    const bool wasPending = _pendingAppCalls.count(actionID) > 0;
    stopTrackingCallWithID(actionID);
    if (wasPending) _completedCallIDs.insert(actionID);
    if (!call) return true;
    if (call->dialogData()) call->dialogData()->setResults(dictionaryFromJSONString(query["method_results"]));
    const auto error = bridgeArgs->find("error");
    // Without an error dictionary the error is set to nothing, which clears one left from before.
    call->setError(error != bridgeArgs->end() && error->second.dictionary()
                       ? std::optional<platform::Error>(errorFromDictionary(error->second.plainValue()))
                       : std::nullopt);
    if (handler) handler(call.get());
    return true;
}

void KTAppBridge::handleDidBecomeActive() {
    const platform::Error cancelled(kKTSDKPrefix, kAppCallCancelled, kCancelledText);
    // Both maps are emptied before a handler runs. A handler may start a new call, which then
    // lands in the fresh maps: it neither disturbs this loop nor is cancelled by it.
    auto pending = std::move(_pendingAppCalls);
    auto callbacks = std::move(_callbacks);
    _pendingAppCalls.clear();
    _callbacks.clear();
    for (auto& [ID, call] : pending) {
        deletePasteboardsForAppCallID(ID);
        auto handler = callbacks.find(ID);
        if (handler == callbacks.end() || !handler->second) continue;
        call->setError(cancelled);
        handler->second(call.get());
    }
}
