// Carries a dialog call to the network's application on the same device and
// routes its answer back. Outgoing, the call becomes a URL of a versioned
// bridge scheme (KTAppBridgeScheme) that the system is asked to open; the
// other application answers by opening this application's own scheme with
// host "bridge", and the reply completes the pending call.
//
//   KTAppBridge::sharedInstance()->dispatchDialogAppCall(call, scheme, nullptr,
//       [](KTAppCall* done) { use(done->dialogData()->results(), done->error()); });
//
// Outgoing query: "app_id", "cipher_key", "scheme_suffix", "bridge_args"
// (JSON: "action_id", "sdk_version", "app_name", "app_icon", "client_state"),
// "method_args" (JSON), and "version".
//
// Reply: <our scheme>://bridge/<method>?version=..&bridge_args=..&method_args=..
// &method_results=.., or version=..&cipher=<KTCrypto message of that query>,
// signed over "<bundle id>:<app id>:bridge:<method>:<version>".
//
// What is refused, and why:
// - a reply from an application that is not the network's: the key is
//   replaced (code 12 to the fallback);
// - a plain reply to a pending call: every call carries a key, so its answer
//   must come back enciphered, or anyone could complete it (code 13);
// - a reply whose call was already completed (a replay): logged, consumed,
//   nothing called.
// The master key is kept in memory only, for the process: it is a secret,
// and the calls it protects live in memory too.
//
// Main thread only.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/URL.h"
#include "social/deviceapi/KTAppBridgeScheme.h"
#include "social/deviceapi/KTAppBridgeTypeToJSONConverter.h"
#include "social/deviceapi/KTAppCall.h"

class KTSession;

class KTAppBridge : public platform::Object {
public:
    // The shared bridge; raises "<prefix>:InvalidOperationException" without
    // an application id.
    static KTAppBridge* sharedInstance();
    // Forgets the shared bridge and the key, as a new process starts.
    static void reset();

    // Performs the call on the main queue, later.
    void dispatchDialogAppCall(KTAppCall* call, KTAppBridgeScheme* scheme, KTSession* session,
                               KTAppCall::Handler handler);
    void performDialogAppCall(KTAppCall* call, KTAppBridgeScheme* scheme, KTSession* session,
                              KTAppCall::Handler handler);
    // True when the URL was consumed.
    bool handleOpenURL(const platform::URL& url, const std::string& sourceApplication, KTSession* session,
                       const KTAppCall::Handler& fallbackHandler);
    // Cancels every pending call (code 11).
    void handleDidBecomeActive();

    // The master key, made on first need or when forced; nothing when the
    // random source fails.
    static std::optional<std::string> symmetricKeyAndForceRefresh(bool forceRefresh);
    static platform::Error errorFromDictionary(const platform::Value& dictionary);

    std::size_t pendingCallCount() const { return _pendingAppCalls.size(); }

private:
    bool initBridge();
    bool processResponse(const platform::Value::Dictionary& params, const std::string& method, KTSession* session,
                         const KTAppCall::Handler& fallbackHandler);
    std::optional<platform::Value::Dictionary> decryptUrlQueryParams(const platform::Value::Dictionary& params,
                                                                     const std::string& method);
    void trackAppCall(KTAppCall* call, KTAppCall::Handler handler);
    void stopTrackingCallWithID(const std::string& ID);
    void deletePasteboardsForAppCallID(const std::string& ID);
    std::optional<std::string> jsonStringFromDictionary(const std::optional<KTAppBridgeValue::Dictionary>& dictionary);
    std::optional<KTAppBridgeValue::Dictionary> dictionaryFromJSONString(const platform::Value& text);
    static void invokeForFailedAppCall(const KTAppCall::Handler& handler, KTAppCall* call, const std::string& message);

    std::map<std::string, platform::Ref<KTAppCall>> _pendingAppCalls;
    std::map<std::string, KTAppCall::Handler> _callbacks;
    // IDs of calls whose reply was processed: a second reply is a replay.
    std::set<std::string> _completedCallIDs;
    KTAppBridgeTypeToJSONConverter _jsonConverter;
    std::string _appID, _bundleID;
    std::optional<std::string> _appName;
};
