// Sends one or more graph requests (KTRequest.h) in a single HTTP exchange
// and calls each request's handler with its own result or error. One request
// goes to its own URL; two or more go as one POST of a batch to the graph
// endpoint, and the server answers with one result per request.
//
//   auto connection = platform::make<KTRequestConnection>([](KTRequestConnection& c) { return c.init(); });
//   connection->addRequest(KTRequest::requestForMe(), handler);
//   connection->addRequest(KTRequest::requestForMyFriends(), handler, "friends");  // a batch entry name
//   connection->start();
//
// Life of a connection (state):
//   0 created --setUrlRequest--> 1 --start--> 2 started --reply--> 3 completed
//   any state --cancel--> 4 cancelled (the handlers then hear code 1)
// Requests are added only in state 0, the error behaviour only while no
// request is held. Misuse raises an internal-inconsistency assertion.
//
// Tokens. A request carries its session's token, else an "access_token"
// parameter of its own, else (unless skipClientToken) the app token
// "<app id>|<client token>" of the settings. A GET carries the token in its
// URL query; a POST carries it as a form field of its multipart body only,
// so that it never shows in a URL that a server or a proxy logs (its other
// string parameters travel both in the query and as form fields). Every
// token is hidden from the log unless "include_access_tokens" is enabled.
//
// Replies. Handlers run on the main queue after the reply was read, in the
// order the requests were added (a request whose session needs repairing
// first comes after the others); then the retry manager sends again what the
// error-behaviour wrappers collected (KTRequestConnectionRetryManager.h).
// A session opened through the system account (KTSystemAccountStoreAdapter.h)
// is repaired through the shared adapter before the handler runs:
//   server code 200 on the whole reply   the account's credentials renewed
//   subcode 463, a token to be had        renewed; when that succeeds and the
//     without asking the user             store gives a token, the session
//                                         takes it and the handler hears
//                                         KTErrorUtility::kterrorForRetry (a
//                                         transient error: the Retry
//                                         behaviour sends the request again)
//                                         and the session stays open
//   subcode 460 (password changed)        the next access request renews first
//   any other invalid-session error       the credentials renewed
// and then, for an invalid-session error, the session closed as for any other.
// Errors have the client's domain (kKTSDKPrefix) and one of the codes below.
//
// Everything runs on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Data.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"
#include "platform/net/URLRequest.h"
#include "social/core/KTLogger.h"
#include "social/network/KTURLConnection.h"
#include "social/session/KTRequest.h"
#include "social/session/KTRequestConnectionRetryManager.h"
#include "social/session/KTRequestMetadata.h"

class KTTask;

// Codes of the client's errors made by request connections.
enum KTErrorCode : std::int64_t {
    KTErrorOperationCancelled = 1,       // the transfer was cancelled
    KTErrorRequestConnectionApi = 3,     // the server put an error into a result
    KTErrorProtocolMismatch = 4,         // the reply does not match the requests
    KTErrorHTTPErrorCode = 5,            // HTTP status outside 200-299, or a failed transfer
    KTErrorNonTextMimeTypeReturned = 6,  // the reply is an image
};

// Detail key of an error: the HTTP status as a number.
inline const std::string& KTErrorHTTPStatusCodeKey = *new std::string(std::string(kKTSDKPrefix) + ":HTTPStatusCode");
// The key under which a reply that is not JSON is delivered.
inline constexpr const char* KTNonJSONResponseProperty = "KITH_NON_JSON_RESULT";

// What a connection does, for the requests added from then on, when one fails.
enum KTRequestConnectionErrorBehavior : int {
    KTRequestConnectionErrorBehaviorNone = 0,
    KTRequestConnectionErrorBehaviorRetry = 1,             // send once more after a transient error
    KTRequestConnectionErrorBehaviorAlertUser = 2,         // show the user the error's message
    KTRequestConnectionErrorBehaviorReconnectSession = 4,  // repair the session and send again
};

enum KTRequestConnectionState : int {
    kStateCreated = 0,
    kStateSerialized = 1,
    kStateStarted = 2,
    kStateCompleted = 3,
    kStateCancelled = 4,
};

class KTRequestConnection : public platform::Object {
public:
    static constexpr double kDefaultTimeout = 180.0;

    bool init() { return initWithTimeout(kDefaultTimeout); }
    bool initWithTimeout(double timeout);
    // Sends the given records again, with their handlers (the retry manager).
    bool initWithMetadata(const std::vector<platform::Ref<KTRequestMetadata>>& metadatas);

    void addRequest(KTRequest* request, KTRequestHandler handler);
    void addRequest(KTRequest* request, KTRequestHandler handler, const std::optional<std::string>& batchEntryName);
    void addRequest(KTRequest* request, KTRequestHandler handler,
                    const std::optional<platform::Value::Dictionary>& batchParameters);
    void addRequest(KTRequest* request, KTRequestHandler handler,
                    const std::optional<platform::Value::Dictionary>& batchParameters, int behavior);

    void start() { startWithCacheIdentity(std::nullopt, false); }
    // With a cache identity the reply of status 200 is kept in the shared
    // data disk cache; when skipping is allowed a cached reply completes the
    // connection inside this call, with no network traffic.
    void startWithCacheIdentity(const std::optional<std::string>& cacheIdentity, bool skipRoundtripIfCached);
    void cancel();

    int errorBehavior() const { return _errorBehavior; }
    void setErrorBehavior(int behavior);
    bool isResultFromCache() const { return _isResultFromCache; }
    int state() const { return _state; }
    double timeout() const { return _timeout; }
    platform::URLResponse* urlResponse() const { return _urlResponse.get(); }
    // The request to send: the one set, else one built from the requests.
    // Raises KTInvalidOperationException() (KTSessionUtility.h) for an empty connection or a batch
    // without an app id.
    platform::URLRequest* urlRequest();
    void setUrlRequest(platform::URLRequest* request);
    const std::vector<platform::Ref<KTRequestMetadata>>& requests() const { return _requests; }
    KTRequestMetadata* getRequestMetadata(KTRequest* request) const;
    KTRequestConnectionRetryManager* retryManager() const { return _retryManager.get(); }
    KTLogger* logger() const { return _logger.get(); }

    static std::string userAgent();  // "KTiOSSDK.3.14.1"
    static bool isPermissionsRequest(KTRequest* request);

    // Completes the connection with what the transfer brought (also used
    // with cached data, which has no response).
    void completeWithResponse(platform::URLResponse* response, const std::optional<platform::Data>& data,
                              const std::optional<platform::Error>& error);

    std::string description() const override;

    // The start conveniences: each makes the request of the same name
    // (KTRequest.h), starts it with the handler and returns the connection.
    static KTRequestConnection* startForMeWithCompletionHandler(KTRequestHandler handler);
    static KTRequestConnection* startForMyFriendsWithCompletionHandler(KTRequestHandler handler);
    static KTRequestConnection* startForUploadPhoto(platform::Image* photo, KTRequestHandler handler);
    static KTRequestConnection* startForPostStatusUpdate(const std::string& message, KTRequestHandler handler);
    static KTRequestConnection* startForPostStatusUpdate(const std::string& message,
                                                         const std::optional<platform::Value>& place,
                                                         const std::vector<platform::Value>& tags,
                                                         KTRequestHandler handler);
    static KTRequestConnection* startForPlacesSearchAtCoordinate(double latitude, double longitude, long radiusInMeters,
                                                                 long resultsLimit,
                                                                 const std::optional<std::string>& searchText,
                                                                 KTRequestHandler handler);
    static KTRequestConnection* startForCustomAudienceThirdPartyID(KTSession* session, KTRequestHandler handler);
    static KTRequestConnection* startWithGraphPath(const std::string& graphPath, KTRequestHandler handler);
    static KTRequestConnection* startForDeleteObject(const platform::Value& object, KTRequestHandler handler);
    static KTRequestConnection* startForPostWithGraphPath(const std::string& graphPath, KTGraphObject* graphObject,
                                                          KTRequestHandler handler);
    static KTRequestConnection* startWithGraphPath(const std::string& graphPath,
                                                   const std::optional<KTRequestParameters>& parameters,
                                                   const std::optional<std::string>& HTTPMethod,
                                                   KTRequestHandler handler);
    static KTRequestConnection* startForPostStoryObject(KTGraphObject* object, KTRequestHandler handler);
    static KTRequestConnection* startForPostStoryObjectWithType(
        const std::optional<std::string>& type, const std::optional<std::string>& title,
        const std::optional<KTGraphValue>& image, const std::optional<KTGraphValue>& url,
        const std::optional<std::string>& description,
        const std::optional<platform::Value::Dictionary>& objectProperties, KTRequestHandler handler);
    static KTRequestConnection* startForUpdateStoryObject(KTGraphObject* object, KTRequestHandler handler);
    static KTRequestConnection* startForUpdateStoryObjectWithId(
        const platform::Value& objectId, const std::optional<std::string>& title,
        const std::optional<KTGraphValue>& image, const std::optional<KTGraphValue>& url,
        const std::optional<std::string>& description,
        const std::optional<platform::Value::Dictionary>& objectProperties, KTRequestHandler handler);
    static KTRequestConnection* startForUploadStagingResourceWithImage(platform::Image* photo,
                                                                       KTRequestHandler handler);

    ~KTRequestConnection() override;

private:
    friend class KTRequestConnectionTestAccess;

    // Building.
    std::optional<std::string> batchAppID() const;
    std::optional<std::string> accessTokenWithRequest(KTRequest* request, const std::optional<std::string>& appID);
    void addTokenToParameters(KTRequest* request, KTRequestParameters& parameters,
                              const std::optional<std::string>& appID);
    std::string urlStringForSingleRequest(KTRequest* request, bool forBatch, const std::optional<std::string>& appID);
    platform::Ref<platform::URLRequest> requestWithBatch();
    platform::Value::Dictionary batchEntry(KTRequestMetadata* metadata, const std::optional<std::string>& appID,
                                           std::map<std::string, KTRequestParameter>& attachments,
                                           std::size_t& attachmentCount);
    void addPiggybackRequests();
    void logRequest(platform::URLRequest* request, std::size_t bodyLength, KTLogger* fields, KTLogger* attachments);

    // Completing.
    std::vector<platform::Value> parseJSONResponse(const std::optional<platform::Data>& data,
                                                   std::optional<platform::Error>& error, int statusCode);
    std::optional<platform::Error> checkConnectionError(const std::optional<platform::Error>& error, int statusCode,
                                                        const std::optional<platform::Value>& parsed);
    std::optional<platform::Error> errorFromResult(const platform::Value& result);
    platform::Error errorWithCode(std::int64_t code, int statusCode, const std::optional<platform::Value>& parsed,
                                  const std::optional<platform::Error>& inner,
                                  const std::optional<std::string>& message);
    struct Completion;
    Completion completionForRequest(std::size_t index, const std::vector<platform::Value>& results,
                                    const std::optional<platform::Error>& error);
    // The steps that run before a request's handler, each on the main queue
    // once the one before it has ended (given that one's task; a task it
    // returns is waited for): a renewal of the system account's credentials,
    // a repair of its token (which calls the handler itself and sets
    // `cancelled`), closing the session, extending its token.
    using Step = std::function<platform::Ref<platform::Object>(KTTask*)>;
    std::vector<Step> chainForRequest(const Completion& completion, bool connectionWideError,
                                      std::function<void(const std::optional<platform::Error>&)> callHandler,
                                      std::shared_ptr<bool> cancelled);
    void completeWithResults(const std::vector<platform::Value>& results, const std::optional<platform::Error>& error);
    void completeDeprecatedWithData(const std::optional<platform::Data>& data,
                                    const std::vector<platform::Value>& results,
                                    const std::optional<platform::Error>& error);

    int _errorBehavior = KTRequestConnectionErrorBehaviorNone;
    bool _isResultFromCache = false;
    int _state = kStateCreated;
    platform::Ref<platform::URLResponse> _urlResponse;
    platform::Ref<KTURLConnection> _connection;
    std::vector<platform::Ref<KTRequestMetadata>> _requests;
    double _timeout = kDefaultTimeout;
    platform::Ref<platform::URLRequest> _internalUrlRequest;
    platform::Ref<KTRequest> _deprecatedRequest;
    platform::Ref<KTLogger> _logger;
    std::uint64_t _requestStartTime = 0;
    platform::Ref<KTRequestConnectionRetryManager> _retryManager;
    platform::Ref<platform::URLRequest> _builtRequest;
};
