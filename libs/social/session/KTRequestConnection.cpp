/*
 * Gathers one or more KTRequest objects into a single HTTP request, sends it and gives each
 * request its own part of the reply. startWithCacheIdentity obtains the HTTP request from
 * urlRequest: a lone request gets its own URL, several become JSON entries of one batch POST. The
 * reply, from the network or the disk cache, enters completeWithResponse, which turns it into
 * results that match the requests by index. From there completeWithResults runs session repair
 * steps, then the handlers, then the retries, in turns of the main queue, while a single request
 * with a delegate takes completeDeprecatedWithData instead. _state guards the order: requests are
 * added while it is created, and a connection starts once.
 */
#include "social/session/KTRequestConnection.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/URL.h"
#include "social/core/KTLogger.h"
#include "social/core/KTSettings.h"
#include "social/core/KTUtility.h"
#include "social/network/KTDataDiskCache.h"
#include "social/network/KTErrorUtility.h"
#include "social/network/KTRequestBody.h"
#include "social/network/KTURLConnection.h"
#include "social/session/KTRequestConnectionRetryManager.h"
#include "social/session/KTRequestMetadata.h"
#include "social/session/KTSession.h"
#include "social/session/KTSessionUtility.h"
#include "social/session/KTSystemAccountStoreAdapter.h"

namespace {

constexpr const char* kAccessTokenKey = "access_token";
constexpr const char* kBatchKey = "batch";
constexpr const char* kBatchAppIDKey = "batch_app_id";
constexpr const char* kBatchRelativeURLKey = "relative_url";
constexpr const char* kBatchAttachmentKey = "attached_files";
constexpr const char* kBatchFileNamePrefix = "file";
constexpr const char* kExtendTokenRestMethod = "auth.extendSSOAccessToken";
constexpr const char* kPermissionsGraphPath = "me/permissions";
// The limit that addPiggybackRequests keeps to when it adds requests of its own. addRequest does
// not test it, so a batch made by the caller is not cut to this size.
constexpr std::size_t kMaximumBatchSize = 50;
constexpr const char* kNonTextMimeTypeMessage =
    "Response is a non-text MIME type; endpoints that return images and other binary data should be fetched using "
    "NSURLRequest and NSURLConnection";

// The cast to unsigned char matters: std::toupper is undefined for negative values, which a plain
// char holds for bytes above 127 where char is signed. The same goes for std::tolower below.
std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool nonEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }

// Hides a token from every later log entry, unless the logs are to show them.
void registerTokenToOmitFromLog(const std::string& token) {
    // With the access token behavior switched on nothing is registered, so the test has to come at
    // registration and not when an entry is written.
    if (!KTSettings::isLoggingBehaviorEnabled(KTLoggingBehaviorAccessTokens))
        KTLogger::registerStringToReplace(token, "ACCESS_TOKEN_REMOVED");
}

// Replies can carry tokens too (the token extension answers with one).
void registerTokensInReply(const platform::Value& value) {
    // Walks the value recursively, so a token is found at whatever depth it sits. In [{"code":
    // 200, "body": {"access_token": "abc"}}] the walk goes through the array, the element and its
    // body, and registers "abc". A token that is not a non-empty string falls to the recursive
    // call, which does nothing for plain values.
    if (value.isDictionary()) {
        for (const auto& [key, item] : value.dictionaryValue()) {
            if (key == kAccessTokenKey && item.isString() && !item.string().empty())
                registerTokenToOmitFromLog(item.string());
            else
                registerTokensInReply(item);
        }
    } else if (value.isArray()) {
        for (const auto& item : value.arrayValue()) registerTokensInReply(item);
    }
}

// Whether a path names an action of a story ("me/app:verb"): such a post
// sends its "image" object by value.
bool isStoryAction(const std::string& path) {
    if (path.rfind("me/", 0) != 0 && path.rfind("/me/", 0) != 0) return false;
    // In "me/app:verb" the colon is at index 6 and counts. In "me/feed?since=1:2" it comes after
    // the question mark, so it belongs to the query and the path is no story action. The query
    // matters because batchEntry passes a relative URL with its parameters, not a bare path.
    const std::size_t colon = path.find(':');
    if (colon == std::string::npos || colon < 4) return false;
    const std::size_t question = path.find('?');
    return question == std::string::npos || colon < question;
}

using PairAction = std::function<void(const std::string& key, const std::string& value)>;

// Declared ahead because processGraphObject and processGraphValue call each other while they go
// down nested objects and arrays.
void processGraphValue(const std::string& key, const KTGraphValue& value, bool passByValue, const PairAction& action);

// Writes an object in one of three forms. One provisioned for post goes out whole, as JSON under
// its key. One passed by value is spread over its members: "image" with url and width gives
// image[url] and image[width]. Any other object is reduced to a reference, its id or else its url,
// and yields no pair when it has neither.
void processGraphObject(const std::string& key, KTGraphObject* object, bool passByValue, const PairAction& action) {
    if (object->provisionedForPost()) {
        action(key, KTUtility::simpleJSONEncode(object->jsonValue()).value_or("{}"));
    } else if (passByValue) {
        // passByValue is false for the members, so spreading goes one level deep: an object found
        // inside this one is sent as JSON if provisioned for post, else as its id or url.
        for (const std::string& subkey : object->keyEnumerator())
            processGraphValue(key + "[" + subkey + "]", object->objectForKey(subkey), false, action);
    } else {
        const KTGraphValue id = object->objectForKey("id");
        const KTGraphValue url = object->objectForKey("url");
        if (!id.isNull())
            action(key, id.value().stringValue(id.value().description()));
        else if (!url.isNull())
            action(key, url.value().stringValue(url.value().description()));
    }
}

// Graph objects and graph arrays are tried before plain values, since value() is read as a plain
// type only once neither wrapper applies. Array items get indexed keys: tags with two strings
// gives tags[0] and tags[1]. The passByValue flag is handed on to the items, so an "image" array
// of a story action has its objects spread too, as image[0][url].
void processGraphValue(const std::string& key, const KTGraphValue& value, bool passByValue, const PairAction& action) {
    if (KTGraphObject* object = value.graphObject()) {
        processGraphObject(key, object, passByValue, action);
        return;
    }
    if (KTGraphObjectArray* array = value.graphArray()) {
        for (std::size_t i = 0; i < array->count(); ++i)
            processGraphValue(key + "[" + std::to_string(i) + "]", array->objectAtIndex(i), passByValue, action);
        return;
    }
    const platform::Value& plain = value.value();
    switch (plain.type()) {
        case platform::Value::Type::String: action(key, plain.string()); return;
        case platform::Value::Type::Boolean: action(key, plain.boolValue() ? "1" : "0"); return;
        case platform::Value::Type::Integer:
        case platform::Value::Type::Real: action(key, plain.stringValue()); return;
        // A plain array may hold items that are not wrapped yet. Each goes through
        // graphObjectWrappingObject first, so that an item which becomes a graph object or graph
        // array takes the branches above instead of ending in the default case.
        case platform::Value::Type::Array: {
            const auto& items = plain.arrayValue();
            for (std::size_t i = 0; i < items.size(); ++i)
                processGraphValue(key + "[" + std::to_string(i) + "]",
                                  KTGraphObject::graphObjectWrappingObject(KTGraphValue(items[i])), passByValue,
                                  action);
            return;
        }
        // A value of another type yields no pair. It is logged and dropped, and the remaining keys
        // are still serialized.
        default:
            KTLogger::singleShotLogEntryFormatString(KTLoggingBehaviorDeveloperErrors,
                                                     "KTRequestConnection: cannot serialize %s for graph request",
                                                     plain.description().c_str());
    }
}

// Flattens a graph object into key/value pairs for a form or a batch body.
void serializeGraphObject(KTGraphObject* object, const std::string& path, const PairAction& action) {
    // Only the top-level key "image" of a story action is passed by value. For "me/app:verb" an
    // image object becomes image[url] and so on; for "me/feed" the same object becomes a single
    // pair holding its id or url.
    const bool storyAction = isStoryAction(path);
    for (const std::string& key : object->keyEnumerator())
        processGraphValue(key, object->objectForKey(key), storyAction && key == "image", action);
}

// The silent request that extends a session's token, and what its reply does.
platform::Ref<KTRequest> makeExtendTokenRequest(KTSession* session) {
    // This is a REST method request, and startWithCacheIdentity adds no piggybacked requests to a
    // connection that already holds one. So the connection that chainForRequest starts for a token
    // extension does not gather further silent requests.
    return platform::make<KTRequest>([&](KTRequest& r) {
        return r.initWithSessionRestMethod(session, kExtendTokenRestMethod, std::nullopt, "GET");
    });
}

KTRequestHandler extendTokenHandler(KTSession* session) {
    // The handler holds a counted reference to the session, which must live until the reply comes
    // even if the caller has let go of it. The error argument is unnamed and unread: a failed
    // request brings a default result, and a result without a graph object ends the handler.
    return [s = platform::Ref<KTSession>(session)](KTRequestConnection*, const KTGraphValue& result,
                                                   const std::optional<platform::Error>&) {
        KTGraphObject* object = result.graphObject();
        // The session may have been closed while the request was under way. Refreshing it then
        // would put a token into a session that is no longer open.
        if (!s->isOpen() || !object) return;
        const platform::Value token = object->objectForKey(kAccessTokenKey).value();
        const platform::Value expires = object->objectForKey("expires_at").value();
        // The expiry is accepted as a number or as text, 1700000000 or "1700000000", because the
        // conversion below works on its text form. Without a usable expiry nothing is changed,
        // even if a token came along.
        if (!expires.isNumber() && !expires.isString()) return;
        const std::optional<platform::Date> expiry =
            KTUtility::expirationDateFromExpirationUnixTimeString(expires.stringValue());
        if (!expiry) return;
        // A missing token is allowed and means that only the expiry moves: refreshAccessToken then
        // gets nullopt in the token's place. A token of some other type makes the handler drop the
        // whole reply, expiry included.
        if (!token.isNull() && !token.isString()) return;
        // An expiry that has passed extends nothing: the session would go on
        // with a token the server no longer takes.
        if (expiry->timeIntervalSince1970() <= KTUtility::now().timeIntervalSince1970()) {
            KTLogger::singleShotLogEntry(KTLoggingBehaviorDeveloperErrors,
                                         "KTSession: a token extension that expired already was refused");
            return;
        }
        s->refreshAccessToken(token.isString() ? std::optional<std::string>(token.string()) : std::nullopt, *expiry);
    };
}

}  // namespace

// ---- Creating and adding

bool KTRequestConnection::initWithTimeout(double timeout) {
    // The starting state for both initializers. requestWithBatch takes the logging behavior of its
    // two helper loggers from _logger, so _logger has to exist before a request is built.
    _timeout = timeout;
    _state = kStateCreated;
    _isResultFromCache = false;
    _logger =
        platform::make<KTLogger>([](KTLogger& l) { return l.initWithLoggingBehavior(KTLoggingBehaviorKTRequests); });
    return true;
}

bool KTRequestConnection::initWithMetadata(const std::vector<platform::Ref<KTRequestMetadata>>& metadatas) {
    if (!initWithTimeout(kDefaultTimeout)) return false;
    // The metadata is taken over as it stands, with the handlers, batch parameters and error
    // behaviors it already carries. It does not pass through addRequest, so this connection's
    // _errorBehavior is not applied to it.
    _requests = metadatas;
    return true;
}

KTRequestConnection::~KTRequestConnection() {
    if (_connection) _connection->cancel();
}

void KTRequestConnection::setErrorBehavior(int behavior) {
    // The behavior is handed to each request's metadata at the moment the request is added. A
    // later change would reach the new requests but not the earlier ones, hence the demand that
    // there are none yet.
    platform::assertion(_requests.empty(), "Cannot set errorBehavior after requests have been added");
    _errorBehavior = behavior;
}

void KTRequestConnection::addRequest(KTRequest* request, KTRequestHandler handler) {
    // The empty optional is spelled with its type because a bare std::nullopt would fit both the
    // name overload and the batch parameter overload, and the call would be ambiguous.
    addRequest(request, std::move(handler), std::optional<std::string>());
}

void KTRequestConnection::addRequest(KTRequest* request, KTRequestHandler handler,
                                     const std::optional<std::string>& batchEntryName) {
    std::optional<platform::Value::Dictionary> parameters;
    // The name becomes an ordinary batch parameter, which batchEntry copies into the request's
    // entry. A request sent alone has no entry, so its name is not sent.
    if (batchEntryName) parameters = platform::Value::Dictionary{{"name", *batchEntryName}};
    addRequest(request, std::move(handler), parameters, _errorBehavior);
}

void KTRequestConnection::addRequest(KTRequest* request, KTRequestHandler handler,
                                     const std::optional<platform::Value::Dictionary>& batchParameters) {
    addRequest(request, std::move(handler), batchParameters, _errorBehavior);
}

void KTRequestConnection::addRequest(KTRequest* request, KTRequestHandler handler,
                                     const std::optional<platform::Value::Dictionary>& batchParameters, int behavior) {
    // The four-argument form is where the other overloads end. Results are matched to _requests by
    // index and by count, so the list must not grow once the HTTP request is fixed. This is also
    // why startWithCacheIdentity adds its piggybacked requests before it changes the state.
    platform::assertion(_state == kStateCreated, "Requests must be added before starting or cancelling.");
    _requests.push_back(platform::make<KTRequestMetadata>([&](KTRequestMetadata& m) {
        return m.initWithRequest(request, std::move(handler), batchParameters, behavior);
    }));
}

KTRequestMetadata* KTRequestConnection::getRequestMetadata(KTRequest* request) const {
    // Compares by identity, not by content. If the same request object was added twice, the
    // metadata of the first addition is returned.
    for (const auto& metadata : _requests)
        if (metadata->request() == request) return metadata.get();
    return nullptr;
}

std::string KTRequestConnection::userAgent() {
    // Never destroyed: a connection may start on another thread while the
    // program exits.
    static const auto* const agent = new std::string(std::string("KTiOSSDK") + "." + KTSettings::sdkVersion());
    return *agent;
}

bool KTRequestConnection::isPermissionsRequest(KTRequest* request) {
    // An exact comparison: "me/permissions" matches, while a path with a query or a leading slash
    // does not. A request without a graph path compares unequal, since an empty optional equals no
    // string.
    return request && request->graphPath() == std::string(kPermissionsGraphPath);
}

void KTRequestConnection::setUrlRequest(platform::URLRequest* request) {
    platform::assertion(_state == kStateCreated || _state == kStateSerialized,
                        "Cannot set urlRequest after starting or cancelling.");
    // From here on urlRequest returns this request and builds none, and addRequest is refused.
    // Setting another one is still allowed until the start.
    _state = kStateSerialized;
    _internalUrlRequest = request;
}

std::string KTRequestConnection::description() const {
    // With a 64-bit pointer printed as 0x and 16 digits, and a count of 20 digits, the text comes
    // to 77 characters, so it fits. snprintf would cut a longer one rather than write past the
    // end.
    char head[96];
    std::snprintf(head, sizeof head, "<KTRequestConnection: %p, %lu request(s): (\n", static_cast<const void*>(this),
                  static_cast<unsigned long>(_requests.size()));
    std::string out = head;
    for (std::size_t i = 0; i < _requests.size(); ++i) {
        if (i) out += ",\n";
        out += _requests[i]->request()->description();
    }
    return out + "\n)>";
}

// ---- Building the HTTP request

std::optional<std::string> KTRequestConnection::batchAppID() const {
    // The first session with a non-empty app ID decides, in the order the requests were added;
    // without one the default from the settings is used, which may be missing or empty. Callers
    // therefore test the result with nonEmpty. Single requests use it as well, as half of the
    // client token.
    for (const auto& metadata : _requests)
        if (KTSession* session = metadata->request()->session(); session && !session->appID().empty())
            return session->appID();
    return KTSettings::defaultAppID();
}

std::optional<std::string> KTRequestConnection::accessTokenWithRequest(KTRequest* request,
                                                                       const std::optional<std::string>& appID) {
    // The token is looked for in three places, and the first hit wins: the request's session, then
    // an access_token among its own parameters, then the app ID and client token joined by a bar,
    // as in "123|abc". An empty session token counts as none and the search goes on.
    if (KTSession* session = request->session())
        if (auto token = session->accessToken(); nonEmpty(token)) return token;
    // addTokenToParameters stores the token it found in this same map. When a request is
    // serialized a second time, its earlier token is found here unless its session supplies one
    // first.
    if (auto it = request->parameters().find(kAccessTokenKey); it != request->parameters().end() && it->second.isText())
        return it->second.text();
    if (request->skipClientToken()) return std::nullopt;
    // The client token comes from the settings only; there is none built in.
    const auto clientToken = KTSettings::clientToken();
    if (nonEmpty(appID) && nonEmpty(clientToken)) return *appID + "|" + *clientToken;
    return std::nullopt;
}

void KTRequestConnection::addTokenToParameters(KTRequest* request, KTRequestParameters& parameters,
                                               const std::optional<std::string>& appID) {
    // Registering the token right where it enters the parameters puts it ahead of logRequest,
    // which prints the URL and the form fields that contain it. Without a token the parameters
    // stay as they are.
    if (auto token = accessTokenWithRequest(request, appID)) {
        parameters[kAccessTokenKey] = *token;
        registerTokenToOmitFromLog(*token);
    }
}

std::string KTRequestConnection::urlStringForSingleRequest(KTRequest* request, bool forBatch,
                                                           const std::optional<std::string>& appID) {
    // A reference to the request's own parameters, not a copy. The format, sdk and token entries
    // written here stay in the request, and requestWithBatch relies on that: for a POST it copies
    // them from the request into the form fields after this call.
    KTRequestParameters& parameters = request->parameters();
    parameters["format"] = "json";
    parameters["sdk"] = "ios";
    if (KTSettings::restrictedTreatment() == 1) parameters["restricted_treatment"] = "1";
    addTokenToParameters(request, parameters, appID);

    const std::string method = request->HTTPMethod().value_or("GET");
    // A version set on the request goes before the one from the settings. It is used for full URLs
    // only; the relative URLs of batch entries are built without it.
    const std::optional<std::string> version =
        request->versionPart() ? request->versionPart() : std::optional<std::string>(KTSettings::platformVersion());
    std::string base;
    if (request->restMethod()) {
        base = forBatch ? "method/" + *request->restMethod()
                        : KTUtility::buildKithUrlWithPre(KTSettings::networkURLPrefix(KTNetworkSubdomain::Graph),
                                                         std::string("/method/"), version) +
                              *request->restMethod();
    } else if (forBatch) {
        base = request->graphPath().value_or("");
    } else {
        const std::string path = request->graphPath().value_or("");
        const std::string lowerPath = lower(path);
        // A POST to "me/videos" is sent to the video host: it ends in "/videos", in whatever case,
        // and holds exactly one slash. "a/b/videos" holds two and stays with the ordinary graph
        // host, as does a GET of "me/videos". The length test keeps the subtraction in compare
        // from wrapping around for paths shorter than seven characters.
        const bool videoUpload = upper(method) == "POST" && lowerPath.size() >= 7 &&
                                 lowerPath.compare(lowerPath.size() - 7, 7, "/videos") == 0 &&
                                 std::count(path.begin(), path.end(), '/') == 1;
        const KTNetworkSubdomain subdomain = videoUpload ? KTNetworkSubdomain::GraphVideo : KTNetworkSubdomain::Graph;
        base =
            KTUtility::buildKithUrlWithPre(KTSettings::networkURLPrefix(subdomain), std::string("/"), version) + path;
    }

    if (!forBatch && upper(method) == "POST") {
        // A POST carries its token as a form field of its body, not in the
        // URL, which servers and proxies write to their logs.
        KTRequestParameters query = parameters;
        // Erased from a copy, because requestWithBatch reads the token from request->parameters()
        // when it fills the form. Erasing it from the original would send the POST without a
        // token.
        query.erase(kAccessTokenKey);
        return KTRequest::serializeURL(base, query, method);
    }
    // Other methods have no form fields for their text parameters, so the token stays in the
    // query. A batch entry keeps it there too: its relative URL is not requested directly but
    // travels inside the body of the batch POST.
    return KTRequest::serializeURL(base, parameters, method);
}

// Describes one request as a dictionary for the batch's JSON. The attachments map and the counter
// are shared by the entries of the batch, so file names run on from one request to the next: if
// the first has two images it gets "file0,file1", and an image of the second becomes "file2". The
// data itself is left to requestWithBatch.
platform::Value::Dictionary KTRequestConnection::batchEntry(KTRequestMetadata* metadata,
                                                            const std::optional<std::string>& appID,
                                                            std::map<std::string, KTRequestParameter>& attachments,
                                                            std::size_t& attachmentCount) {
    KTRequest* request = metadata->request();
    // The caller's batch parameters come first, so that relative_url and method, and body and
    // attached_files where present, replace entries of the same name.
    platform::Value::Dictionary entry = metadata->batchParameters().value_or(platform::Value::Dictionary{});
    const std::string relativeURL = urlStringForSingleRequest(request, true, appID);
    entry[kBatchRelativeURLKey] = relativeURL;
    entry["method"] = request->HTTPMethod().value_or("GET");

    std::string attachmentNames;
    for (const auto& [key, value] : request->parameters()) {
        if (!value.isImage() && !value.isData()) continue;
        const std::string name = kBatchFileNamePrefix + std::to_string(attachmentCount++);
        if (!attachmentNames.empty()) attachmentNames += ",";
        attachmentNames += name;
        attachments[name] = value;
    }
    if (request->graphObject()) {
        std::string body;
        // Builds the body as form text, such as "a=1&b=2". Values are URL-encoded, since an
        // ampersand inside one would otherwise read as the start of the next pair.
        serializeGraphObject(request->graphObject(), relativeURL,
                             [&](const std::string& key, const std::string& value) {
                                 if (!body.empty()) body += "&";
                                 body += key + "=" + KTUtility::stringByURLEncodingString(value);
                             });
        entry["body"] = body;
    }
    if (!attachmentNames.empty()) entry[kBatchAttachmentKey] = attachmentNames;
    return entry;
}

platform::URLRequest* KTRequestConnection::urlRequest() {
    // A request set by the caller is sent with its own headers and body; only the User-Agent is
    // replaced. It is logged with a length of 0 and without field loggers, as its body was not put
    // together here.
    if (_internalUrlRequest) {
        _internalUrlRequest->setValue(userAgent(), "User-Agent");
        logRequest(_internalUrlRequest, 0, nullptr, nullptr);
        return _internalUrlRequest.get();
    }
    // Without a request set by the caller, each call builds a new one. _builtRequest owns it, so
    // the returned pointer holds until the next call replaces it; a caller that needs it longer
    // must keep its own reference.
    _builtRequest = requestWithBatch();
    return _builtRequest.get();
}

platform::Ref<platform::URLRequest> KTRequestConnection::requestWithBatch() {
    auto body = platform::make<KTRequestBody>();
    // Two loggers collect what goes into the body, one for fields and one for attachments, so that
    // logRequest can print them under separate keys.
    auto fieldLogger =
        platform::make<KTLogger>([&](KTLogger& l) { return l.initWithLoggingBehavior(_logger->loggingBehavior()); });
    auto attachmentLogger =
        platform::make<KTLogger>([&](KTLogger& l) { return l.initWithLoggingBehavior(_logger->loggingBehavior()); });

    if (_requests.empty())
        throw platform::Exception(KTInvalidOperationException(),
                                  "KTRequestConnection: Must have at least one request or urlRequest not specified.");

    platform::Ref<platform::URLRequest> request;
    if (_requests.size() == 1) {
        KTRequest* single = _requests.front()->request();
        const auto appID = batchAppID();
        // This call has to come before the loops below: it adds format, sdk and the token to the
        // parameters that those loops copy into the body.
        const std::string url = urlStringForSingleRequest(single, false, appID);
        request = platform::URLRequest::requestWithURL(url);
        request->setCachePolicy(platform::URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
        request->setTimeoutInterval(_timeout);
        const std::string method = upper(single->HTTPMethod().value_or("GET"));
        request->setHTTPMethod(method);

        // Text parameters become form fields for a POST only. For other methods serializeURL has
        // been given them already. Images and data cannot stand in a URL and are appended to the
        // body whatever the method.
        const bool formData = method == "POST";
        if (formData)
            for (const auto& [key, value] : single->parameters())
                if (value.isText()) body->appendWithKey(key, value.text(), fieldLogger);
        for (const auto& [key, value] : single->parameters())
            if (value.isImage()) body->appendWithKey(key, value.image(), attachmentLogger);
        for (const auto& [key, value] : single->parameters())
            if (value.isData()) body->appendWithKey(key, value.value().data(), attachmentLogger);
        if (single->graphObject()) {
            // Tested against the graph path, not the URL's path, which starts
            // with the version and so never names a story action.
            serializeGraphObject(single->graphObject(), single->graphPath().value_or(""),
                                 [&](const std::string& key, const std::string& value) {
                                     body->appendWithKey(key, value, fieldLogger);
                                 });
        }
    } else {
        const auto appID = batchAppID();
        // The batch is sent under an app ID of its own, the batch_app_id field, whichever tokens
        // its entries carry. With none to be found the batch cannot be built, and the exception
        // reaches whoever asked for the URL request.
        if (!nonEmpty(appID))
            throw platform::Exception(KTInvalidOperationException(),
                                      "KTRequestConnection: At least one request in a batch must have an open "
                                      "KTSession, or a default app ID must be specified.");
        std::map<std::string, KTRequestParameter> attachments;
        std::size_t attachmentCount = 0;
        platform::Value::Array entries;
        // The entries keep the order of _requests. completionForRequest later takes the result at
        // the same index, so this order is what ties a result to its handler.
        for (const auto& metadata : _requests)
            entries.push_back(batchEntry(metadata.get(), appID, attachments, attachmentCount));
        body->appendWithKey(kBatchAppIDKey, *appID, fieldLogger);
        body->appendWithKey(kBatchKey, KTUtility::simpleJSONEncode(platform::Value(entries)).value_or("[]"),
                            fieldLogger);
        // Goes by number rather than through the map, whose text order would put file10 before
        // file2. A name exists for each number below attachmentCount, because batchEntry raises
        // the counter together with each insertion, so the lookup adds no empty value.
        for (std::size_t i = 0; i < attachmentCount; ++i) {
            const std::string name = kBatchFileNamePrefix + std::to_string(i);
            const KTRequestParameter& value = attachments[name];
            if (value.isImage())
                body->appendWithKey(name, value.image(), attachmentLogger);
            else if (value.isData())
                body->appendWithKey(name, value.value().data(), attachmentLogger);
        }
        request = platform::URLRequest::requestWithURL(
            KTUtility::buildKithUrlWithPre(KTSettings::networkURLPrefix(KTNetworkSubdomain::Graph)));
        request->setCachePolicy(platform::URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
        request->setTimeoutInterval(_timeout);
        request->setHTTPMethod("POST");
    }

    // Taken once the last field has been appended, and used for both the HTTP body and the size in
    // the log, so the two agree.
    const platform::Data data = body->data();
    request->setHTTPBody(data);
    request->setValue(userAgent(), "User-Agent");
    request->setValue(KTRequestBody::mimeContentType(), "Content-Type");
    logRequest(request, data.size(), fieldLogger, attachmentLogger);
    return request;
}

void KTRequestConnection::logRequest(platform::URLRequest* request, std::size_t bodyLength, KTLogger* fields,
                                     KTLogger* attachments) {
    if (!_logger->isActive()) return;
    _logger->appendFormat("Request <#%llu>:\n", static_cast<unsigned long long>(_logger->loggerSerialNumber()));
    _logger->appendKey("URL", request->url());
    _logger->appendKey("Method", request->httpMethod());
    _logger->appendKey("UserAgent", request->valueForHTTPHeaderField("User-Agent").value_or(""));
    _logger->appendKey("MIME", request->valueForHTTPHeaderField("Content-Type").value_or(""));
    // Bodies below 1024 bytes get no size line. The division rounds down, so 2047 bytes are logged
    // as 1 kB.
    if (bodyLength / 1024 >= 1) {
        char size[32];
        std::snprintf(size, sizeof size, "%lu kB", static_cast<unsigned long>(bodyLength / 1024));
        _logger->appendKey("Body Size", size);
    }
    // Both loggers are null for a request the caller set, and the entry then has no body lines.
    if (fields) _logger->appendKey("Body (w/o attachments)", fields->contents().value_or(""));
    if (attachments) _logger->appendKey("Attachments", attachments->contents().value_or(""));
    _logger->appendString("\n");
    _logger->emitToNSLog();
}

// Adds silent requests that spare a round trip of their own: a token extension and a permissions
// refresh for sessions that are due. They go behind the caller's requests, whose indexes stay as
// they were. One addition is enough to turn a single request into a batch, so the caller must have
// made sure that an app ID is available.
void KTRequestConnection::addPiggybackRequests() {
    // The sessions are collected before anything is added. addRequest appends to _requests, and
    // growing the vector while walking it would invalidate the iterators. Listing a session once
    // also means that three requests sharing it bring one extension, not three.
    std::vector<platform::Ref<KTSession>> sessions;
    for (const auto& metadata : _requests) {
        KTSession* session = metadata->request()->session();
        if (session && std::find(sessions.begin(), sessions.end(), session) == sessions.end())
            sessions.emplace_back(session);
    }
    for (const auto& session : sessions) {
        if (_requests.size() >= kMaximumBatchSize) break;
        if (session->shouldExtendAccessToken()) {
            addRequest(makeExtendTokenRequest(session), extendTokenHandler(session));
        }
        // The limit is tested again because the extension may have taken the last place: with 49
        // requests it becomes the 50th, and the permissions refresh is left out.
        if (_requests.size() < kMaximumBatchSize && session->shouldRefreshPermissions()) {
            // The caller may have asked for the permissions of this session itself, in which case
            // a second request for them is not added. The same path for another session does not
            // count.
            bool already = false;
            for (const auto& metadata : _requests)
                if (isPermissionsRequest(metadata->request()) && metadata->request()->session() == session.get())
                    already = true;
            if (!already) {
                auto permissions = platform::make<KTRequest>([&](KTRequest& r) {
                    return r.initWithSession(session, kPermissionsGraphPath, std::nullopt, "GET");
                });
                // The user did not ask for this request, so its failure must not end the session:
                // the closing step in chainForRequest tests this flag.
                permissions->setCanCloseSessionOnError(false);
                addRequest(permissions, [s = session](KTRequestConnection*, const KTGraphValue& result,
                                                      const std::optional<platform::Error>& error) {
                    // On an error the session's permissions are left as they were.
                    if (!error) s->handleRefreshPermissions(result.jsonValue());
                });
            }
        }
    }
}

// ---- Starting and cancelling

void KTRequestConnection::startWithCacheIdentity(const std::optional<std::string>& cacheIdentity,
                                                 bool skipRoundtripIfCached) {
    // The order of the steps below matters. Piggybacked requests must be added while the state is
    // still created, the HTTP request is built after them so that it includes them, and the state
    // changes to started before completion, which asserts it.
    platform::assertion(_state == kStateCreated || _state == kStateSerialized,
                        "Cannot call start again after calling start or cancel.");
    // Requests with a delegate are supported when they are sent alone. This is settled before
    // piggybacked requests can raise the count, and _deprecatedRequest later sends the completion
    // to the delegate instead of the handlers.
    if (_requests.size() == 1 && _requests.front()->request()->delegate()) {
        _deprecatedRequest = _requests.front()->request();
        _deprecatedRequest->setState(KTRequestStateLoading);
    }
    std::optional<std::string> cacheKey;
    std::optional<platform::Data> cachedData;
    platform::URLRequest* request = nullptr;
    // With a cache identity the request is built first, since its URL is part of the key. Nothing
    // is piggybacked in this case: an extra request would make it a batch, with another URL and a
    // reply that is not the caller's alone.
    if (cacheIdentity) {
        request = urlRequest();
        cacheKey = "KTRequestCache://" + *cacheIdentity + "/" + request->url();
        // The flag governs reading only. If it is false, a fresh reply is still stored under the
        // key.
        if (skipRoundtripIfCached)
            if (KTDataDiskCache* cache = KTDataDiskCache::sharedCache()) cachedData = cache->dataForURL(*cacheKey);
    } else if (!_internalUrlRequest) {
        // Nothing is piggybacked next to a REST method request, nor without an app ID: a single
        // request can be sent without one, but the batch it would turn into makes requestWithBatch
        // throw.
        bool anyRest = false;
        for (const auto& metadata : _requests) anyRest = anyRest || metadata->request()->restMethod().has_value();
        if (!anyRest && nonEmpty(batchAppID())) addPiggybackRequests();
    }
    if (!request) request = urlRequest();
    // urlRequest returns a plain pointer to an object that the next call of it may release, so a
    // counted reference is kept for the transfer.
    platform::Ref<platform::URLRequest> keptRequest(request);

    _state = kStateStarted;
    _requestStartTime = KTUtility::currentTimeInMilliseconds();

    // A cached reply takes the same path as one from the network, with neither response nor error,
    // which completeWithResponse treats as status 200. No transfer is created and the delegate's
    // requestLoading is not called.
    if (cachedData) {
        _isResultFromCache = true;
        completeWithResponse(nullptr, cachedData, std::nullopt);
        return;
    }
    if (_deprecatedRequest && _deprecatedRequest->delegate())
        _deprecatedRequest->delegate()->requestLoading(_deprecatedRequest);

    // The transfer's handler keeps the connection alive until the reply came
    // (a caller may let go of it after start, as the retry manager does);
    // completing or cancelling drops the transfer and with it this count.
    platform::Ref<KTRequestConnection> self(this);
    _connection = platform::make<KTURLConnection>([&](KTURLConnection& c) {
        return c.initWithRequest(
            keptRequest, false,
            [self, cacheKey](KTURLConnection*, const std::optional<platform::Error>& error,
                             platform::URLResponse* response, const std::optional<platform::Data>& data) {
                // Only a reply with status 200 is stored. The bytes are kept as received, before
                // parsing, so that a later hit can go through the same parsing as a fresh reply.
                if (cacheKey && response && response->isHTTPResponse() && response->statusCode() == 200 && data)
                    if (KTDataDiskCache* cache = KTDataDiskCache::sharedCache()) cache->setData(*data, *cacheKey);
                self->completeWithResponse(response, data, error);
            });
    });
    // The requests carry tokens: they go to the graph host they address, or
    // nowhere.
    if (_connection) _connection->confineRedirectsToOrigin();
}

void KTRequestConnection::cancel() {
    // Alive to the end of this turn of the run loop, whatever the handlers do.
    retain();
    autorelease();
    // Set before the transfer is cancelled: if that brings a last call to completeWithResponse,
    // the state already says cancelled, and the assertion there does not fire.
    _state = kStateCancelled;
    // The local reference keeps the transfer alive through its own cancel call, even if
    // completeWithResponse runs meanwhile and clears _connection.
    if (platform::Ref<KTURLConnection> connection = _connection) {
        connection->cancel();
        _connection = nullptr;
    }
}

// ---- Completing

platform::Error KTRequestConnection::errorWithCode(std::int64_t code, int statusCode,
                                                   const std::optional<platform::Value>& parsed,
                                                   const std::optional<platform::Error>& inner,
                                                   const std::optional<std::string>& message) {
    platform::Value::Dictionary details{{KTErrorHTTPStatusCodeKey, statusCode}};
    if (parsed) details[KTErrorParsedJSONResponseKey] = *parsed;
    if (inner) details[KTErrorInnerErrorKey] = KTErrorUtility::encodeError(*inner);
    if (message) details[platform::kLocalizedDescriptionKey] = *message;
    // The session of the requests, when they share one.
    KTSession* shared = nullptr;
    // Requests without a session are passed over. Sessions A, none, A attach A to the error; A, B
    // attach nothing. Once same is false it stays false, so A, B, A attaches nothing either.
    bool same = true;
    for (const auto& metadata : _requests) {
        KTSession* session = metadata->request()->session();
        if (!session) continue;
        if (shared && shared != session) same = false;
        shared = session;
    }
    platform::Error error(kKTSDKPrefix, code, std::move(details));
    if (shared && same) error.setObject(KTErrorSessionKey, shared);
    return error;
}

namespace {

// The text parsed as JSON; text that is not JSON is wrapped as
// {"KITH_NON_JSON_RESULT": text}. An integer beyond 64 bits (an id) keeps
// its exact digits, as text: as a real, two ids could read the same, and one
// id would differ from its own text.
platform::Value parseJSONOrWrap(const std::string& text) {
    if (auto parsed = platform::jsonParse(text, platform::JSONLargeIntegers::AsText)) return *parsed;
    return platform::Value::Dictionary{{KTNonJSONResponseProperty, text}};
}

// Drops null members of the top level; those inside a body remain. errorFromResult looks for keys
// by their presence, so an element with "error": null would otherwise be taken for a failure.
platform::Value withoutNulls(const platform::Value& value) {
    platform::Value::Dictionary out;
    for (const auto& [key, item] : value.dictionaryValue())
        if (!item.isNull()) out[key] = item;
    return out;
}

}  // namespace

// Brings both kinds of reply into one shape, a list of {"code", "body"} elements. A single reply
// is the body itself and is wrapped with the HTTP status; a batch reply is already such a list.
// Text that is not JSON becomes a wrapped body instead of an error.
std::vector<platform::Value> KTRequestConnection::parseJSONResponse(const std::optional<platform::Data>& data,
                                                                    std::optional<platform::Error>& error,
                                                                    int statusCode) {
    const std::string text = data ? platform::stringFromData(*data) : std::string();
    const platform::Value parsed = parseJSONOrWrap(text);
    if (_requests.size() <= 1) return {platform::Value::Dictionary{{"code", statusCode}, {"body", parsed}}};
    // A batch must be answered by an array. Anything else, such as one error object for the whole
    // batch, cannot be shared out among the requests and is reported as a protocol mismatch.
    if (!parsed.isArray()) {
        error = errorWithCode(KTErrorProtocolMismatch, statusCode, std::nullopt, std::nullopt, std::nullopt);
        return {};
    }
    std::vector<platform::Value> results;
    for (const auto& item : parsed.arrayValue()) {
        // Kept in its place, not skipped, since leaving it out would shift the following results
        // to the wrong requests. completionForRequest turns it into an error for its own request.
        if (!item.isDictionary()) {
            results.push_back(item);
            continue;
        }
        platform::Value result = withoutNulls(item);
        // In a batch the body arrives as a string that itself holds JSON, "{\"id\":\"1\"}" for
        // instance, so it is parsed a second time. A body that is already structured is left
        // alone.
        if (result["body"].isString()) result.set("body", parseJSONOrWrap(result["body"].string()));
        results.push_back(std::move(result));
    }
    return results;
}

std::optional<platform::Error> KTRequestConnection::checkConnectionError(const std::optional<platform::Error>& error,
                                                                         int statusCode,
                                                                         const std::optional<platform::Value>& parsed) {
    // An error of this SDK's own domain is already in its final form, such as the one for an image
    // reply, and passes unchanged. Another error is wrapped as the inner error of an HTTP error.
    // Without an error the status decides: 204 gives none, 404 gives one that carries the parsed
    // results.
    if (error && error->domain() == kKTSDKPrefix) return error;
    if (!error && statusCode >= 200 && statusCode <= 299) return std::nullopt;
    KTLogger::singleShotLogEntryFormatString(KTLoggingBehaviorKTRequests, "Error: HTTP status code: %lu",
                                             static_cast<unsigned long>(statusCode));
    return errorWithCode(KTErrorHTTPErrorCode, statusCode, parsed, error, std::nullopt);
}

// Finds the error inside a reply that was itself delivered. completionForRequest hands in a whole
// element, where {"code": 404, "body": ...} fails by its code; completeDeprecatedWithData hands in
// the bare body, where a key such as "error_code" shows the failure. The keys are tested before
// the code, and their presence is enough.
std::optional<platform::Error> KTRequestConnection::errorFromResult(const platform::Value& result) {
    if (!result.isDictionary()) return std::nullopt;
    for (const char* key : {"error", "error_code", "error_msg", "error_reason"})
        if (result.contains(key))
            return errorWithCode(KTErrorRequestConnectionApi, 200, result, std::nullopt, std::nullopt);
    if (result.contains("code")) return checkConnectionError(std::nullopt, result["code"].intValue(), result);
    return std::nullopt;
}

namespace {

// A batch error carries every result; a request's handler gets its own.
std::optional<platform::Error> unpackIndividualJSONResponseError(const std::optional<platform::Error>& error) {
    if (!error) return error;
    const platform::Value& parsed = error->detail(KTErrorParsedJSONResponseKey);
    // An error made from a single result holds a dictionary here and needs no narrowing; it is
    // returned as it is.
    if (!parsed.isArray()) return error;
    platform::Value::Dictionary details = error->details();
    if (parsed.arrayValue().empty())
        details.erase(KTErrorParsedJSONResponseKey);
    else
        details[KTErrorParsedJSONResponseKey] = parsed.arrayValue().front();
    platform::Error unpacked(error->domain(), error->code(), std::move(details));
    // The session is attached to the error as an object and is not part of its details, so it has
    // to be carried over to the rebuilt error separately.
    unpacked.setObject(KTErrorSessionKey, error->object(KTErrorSessionKey));
    return unpacked;
}

}  // namespace

// Each stage below acts on what the earlier ones left in error: the MIME type check, the parsing,
// the check of transfer and status, and the count of results. Once an error is set, parsing and
// counting are skipped, so the first cause is the one reported.
void KTRequestConnection::completeWithResponse(platform::URLResponse* response,
                                               const std::optional<platform::Data>& data,
                                               const std::optional<platform::Error>& givenError) {
    // Clearing _connection at the end drops the transfer's handler, which holds a reference to
    // this object and may hold the last one. The protector keeps the object alive until the method
    // returns.
    platform::Ref<KTRequestConnection> protector(this);
    // A cancelled connection keeps its state but still goes through the rest, so its requests are
    // completed as well, with whatever error the transfer reported.
    if (_state != kStateCancelled) {
        char message[64];
        std::snprintf(message, sizeof message, "Unexpected state %d in completeWithResponse", _state);
        platform::assertion(_state == kStateStarted, message);
        _state = kStateCompleted;
    }
    std::optional<platform::Error> error = givenError;
    // A failed transfer has no HTTP status at all: it is reported as 0, not as
    // a success code.
    int statusCode = response || !givenError ? 200 : 0;
    if (response) {
        platform::assertion(response->isHTTPResponse(), "Expected NSHTTPURLResponse, got " + response->description());
        _urlResponse = response;
        statusCode = response->statusCode();
        // Matches "image/png" and other types that begin with "image". The bytes are then not
        // parsed, and as the error belongs to the SDK's domain, checkConnectionError lets it
        // through unchanged.
        if (!error && response->mimeType() && response->mimeType()->rfind("image", 0) == 0)
            error = errorWithCode(KTErrorNonTextMimeTypeReturned, 0, std::nullopt, std::nullopt,
                                  std::string(kNonTextMimeTypeMessage));
    }
    std::vector<platform::Value> results;
    if (!error) results = parseJSONResponse(data, error, statusCode);
    const platform::Value resultsValue{platform::Value::Array(results.begin(), results.end())};
    // Skipped for data without a response, which is how a cached reply arrives: it has no HTTP
    // status to check. A failed transfer with neither is checked, and its error gets wrapped with
    // status 0.
    if (response || !data)
        error = checkConnectionError(error, statusCode,
                                     results.empty() ? std::nullopt : std::optional<platform::Value>(resultsValue));
    // Results are shared out by index, so a batch of three answered by two elements cannot be
    // trusted to line up. The whole connection fails, with the received results in the error.
    if (!error && results.size() != _requests.size()) {
        KTLogger::singleShotLogEntryFormatString(KTLoggingBehaviorKTRequests, "Expected %lu results, got %lu",
                                                 static_cast<unsigned long>(_requests.size()),
                                                 static_cast<unsigned long>(results.size()));
        error = errorWithCode(KTErrorProtocolMismatch, statusCode, resultsValue, std::nullopt, std::nullopt);
    }

    if (_logger->isActive()) {
        // Comes before the reply is written to the logger, because the replacement takes effect
        // for later entries only.
        registerTokensInReply(resultsValue);
        if (error) {
            _logger->appendFormat(
                "Response <#%llu> <Error>:\n%s\n%s\n", static_cast<unsigned long long>(_logger->loggerSerialNumber()),
                error->localizedDescription().c_str(), platform::Value(error->details()).description().c_str());
        } else {
            // A large reply shows its first part as received: the log entry
            // could show no more, and describing it all would cost more than
            // the reply itself.
            const std::size_t size = data ? data->size() : 0;
            const std::string body =
                size <= KTURLConnection::kMaximumLoggedBody
                    ? resultsValue.description()
                    : std::string(reinterpret_cast<const char*>(data->data()), KTURLConnection::kMaximumLoggedBody) +
                          "...";
            _logger->appendFormat(
                "Response <#%llu>\nDuration: %llu msec\nSize: %lu kB\nResponse Body:\n%s\n\n",
                static_cast<unsigned long long>(_logger->loggerSerialNumber()),
                static_cast<unsigned long long>(KTUtility::currentTimeInMilliseconds() - _requestStartTime),
                static_cast<unsigned long>(size / 1024), body.c_str());
        }
        _logger->emitToNSLog();
    }

    if (_deprecatedRequest)
        completeDeprecatedWithData(data, results, error);
    else
        completeWithResults(results, error);
    _connection = nullptr;
}

// What completing one request brings: its result or error, and what the
// server's code and subcode in that error make of it.
struct KTRequestConnection::Completion {
    platform::Ref<KTRequestMetadata> metadata;
    // Stays at its default when the request failed; the handler then gets the error alone.
    KTGraphValue result;
    std::optional<platform::Error> error;  // the handler's: a batch error narrowed to the request's result
    int code = 0;
    int subcode = 0;
    // Without an error this stays invalid and the codes stay 0, so chainForRequest does not take
    // the request for one whose session must be reopened.
    KTErrorCategory category = KTErrorCategoryInvalid;
};

KTRequestConnection::Completion KTRequestConnection::completionForRequest(std::size_t index,
                                                                          const std::vector<platform::Value>& results,
                                                                          const std::optional<platform::Error>& error) {
    Completion completion;
    completion.metadata = _requests[index];
    std::optional<platform::Error> requestError = error;
    if (!error) {
        // The results are read only when there is no connection-wide error. A missing index gives
        // a null value, which is no dictionary and so ends as a mismatch below rather than as a
        // read past the end.
        const platform::Value result = index < results.size() ? results[index] : platform::Value();
        requestError = errorFromResult(result);
        // An element that is no result at all ({"code", "body"}) gives
        // its request neither: it is a reply that does not match.
        if (!requestError && (!result.isDictionary() || !result["code"].isInteger()))
            requestError = errorWithCode(KTErrorProtocolMismatch, 200, result, std::nullopt, std::nullopt);
        if (!requestError && result.isDictionary())
            completion.result = KTGraphObject::graphObjectWrappingObject(KTGraphValue(result["body"]));
    }
    // Only the handler's copy is narrowed. The codes below are read from requestError, where a
    // batch error still holds the full array that the index refers to.
    completion.error = unpackIndividualJSONResponseError(requestError);
    if (requestError) {
        // The server's code is read at the request's own index of a
        // connection-wide error, else from its own result.
        KTErrorUtility::kterrorGetCodeValueForError(*requestError, error ? index : 0, &completion.code,
                                                    &completion.subcode);
        completion.category = KTErrorUtility::kterrorCategoryFromError(*requestError, completion.code,
                                                                       completion.subcode, nullptr, nullptr);
    }
    return completion;
}

namespace {

// The server's codes that the repair of a system-account session tells apart.
constexpr int kInsufficientPermissionCode = 200;
constexpr int kExpiredTokenSubcode = 463;
constexpr int kPasswordChangedSubcode = 460;

// Whether `task` ended with the number `value`; the non-empty text it ended
// with.
bool endedWithNumber(KTTask* task, std::int64_t value) {
    // The cast gives null both for a task without a result and for one that ended with another
    // type of object. A failed step therefore reads as "not this number" here, and as no text in
    // the function below.
    const auto* boxed = dynamic_cast<const KTBoxedValue*>(task->result().get());
    return boxed && boxed->value.isInteger() && boxed->value.integerValue() == value;
}
std::optional<std::string> endedWithText(KTTask* task) {
    const auto* boxed = dynamic_cast<const KTBoxedValue*>(task->result().get());
    if (!boxed || !boxed->value.isString() || boxed->value.string().empty()) return std::nullopt;
    return boxed->value.string();
}

}  // namespace

// Works out the completions first and then schedules them: a request that needs no repair has its
// handler queued at once, the others first run a chain of steps. Nothing is called before this
// method returns, and the retries start after the last handler.
void KTRequestConnection::completeWithResults(const std::vector<platform::Value>& results,
                                              const std::optional<platform::Error>& error) {
    _retryManager = platform::make<KTRequestConnectionRetryManager>(
        [&](KTRequestConnectionRetryManager& m) { return m.initWithKTRequestConnection(this); });
    // Computed for the whole connection before a handler can run, and shared because the queued
    // blocks outlive this call.
    auto completions = std::make_shared<std::vector<Completion>>();
    for (std::size_t i = 0; i < _requests.size(); ++i) completions->push_back(completionForRequest(i, results, error));

    // The retries wait for every handler; each handler runs in a turn of the
    // main queue of its own, outside any task, so that what it throws
    // reaches the main loop.
    platform::Ref<KTRequestConnection> self(this);
    auto performRetries = [self] {
        platform::DispatchQueue::main()->async([self] {
            if (self->_retryManager) self->_retryManager->performRetries();
        });
    };
    // With no requests there is no handler to count down, so the retries are started directly.
    if (completions->empty()) return performRetries();
    // Changed in callHandler alone, which runs on the main queue in each of its uses, so the
    // counter needs no lock. With three requests the third handler to finish brings it to 0, in
    // whatever order they ran.
    auto remaining = std::make_shared<std::size_t>(completions->size());
    platform::DispatchQueue* main = platform::DispatchQueue::main();
    for (std::size_t i = 0; i < completions->size(); ++i) {
        // Called once for each request, by its handler step or by the step
        // that repaired its session and cancelled the rest of the chain.
        auto callHandler = [self, completions, i, remaining,
                            performRetries](const std::optional<platform::Error>& handlerError) {
            Completion& completion = (*completions)[i];
            completion.metadata->invokeCompletionHandlerForConnection(self, completion.result, handlerError);
            if (--*remaining == 0) performRetries();
        };
        const Completion& completion = (*completions)[i];
        // One flag for each request, shared between its steps and the last link of its chain. The
        // step that has repaired the session sets it and calls the handler itself.
        auto cancelled = std::make_shared<bool>(false);
        std::vector<Step> steps = chainForRequest(completion, error.has_value(), callHandler, cancelled);
        const std::optional<platform::Error> handlerError = completion.error;
        if (steps.empty()) {
            main->async([callHandler, handlerError] { callHandler(handlerError); });
            continue;
        }
        // A request with steps before its handler is called after those
        // without: its chain takes more turns of the queue.
        platform::Ref<KTTask> chain(KTTask::taskWithResult(nullptr));
        // Each step receives the task of the step before it, which is how the access step can see
        // whether the renewal succeeded.
        for (Step& step : steps) chain = chain->dependentTaskWithBlock(std::move(step), main);
        chain->dependentTaskWithBlock(
            [callHandler, handlerError, cancelled](KTTask*) -> platform::Ref<platform::Object> {
                // Without this test a repaired request would have its handler called twice, and
                // the extra decrement would upset the count that releases the retries.
                if (!*cancelled)
                    platform::DispatchQueue::main()->async([callHandler, handlerError] { callHandler(handlerError); });
                return nullptr;
            },
            main);
    }
}

// Chooses what has to happen to the session before the request's handler is called; an empty list
// means nothing. The steps are only put together here and run later on the main queue, so they
// capture counted references to the request, session and adapter rather than the completion
// itself.
std::vector<KTRequestConnection::Step> KTRequestConnection::chainForRequest(
    const Completion& completion, bool connectionWideError,
    std::function<void(const std::optional<platform::Error>&)> callHandler, std::shared_ptr<bool> cancelled) {
    std::vector<Step> steps;
    platform::Ref<KTRequest> request(completion.metadata->request());
    platform::Ref<KTSession> session(request->session());
    const bool systemAccount = session && session->loginType() == KTSessionLoginTypeSystemAccount;
    // The adapter is null for other login types. The steps that use it, renew among them, are
    // added only in branches that have tested systemAccount.
    platform::Ref<KTSystemAccountStoreAdapter> adapter(systemAccount ? KTSystemAccountStoreAdapter::sharedInstance()
                                                                     : nullptr);
    auto renew = [adapter](KTTask*) -> platform::Ref<platform::Object> {
        return platform::Ref<platform::Object>(adapter->renewSystemAuthorizationAsTask());
    };

    // The code compared here is the server's error code, not an HTTP status. The early return
    // leaves out the closing step, so the session stays open after the renewal.
    if (systemAccount && connectionWideError && completion.code == kInsufficientPermissionCode) {
        // The account's credentials may have changed under the token.
        steps.push_back(renew);
        return steps;
    }
    if (completion.category == KTErrorCategoryAuthenticationReopenSession) {
        if (systemAccount) {
            // The repair has three links: renew, request access, take the token. If one fails it
            // passes nullptr on, the next finds no number or text in it, and cancelled stays
            // false, so the closing step and the handler follow with the original error. When
            // access would need the user, the same subcode falls to the plain renewal at the end.
            if (completion.subcode == kExpiredTokenSubcode && adapter->canRequestAccessWithoutUI()) {
                // Renewed credentials give a new token without asking the
                // user: the session takes it and the handler hears the
                // retry error, with which the request may be sent again.
                steps.push_back(renew);
                steps.push_back([adapter, session](KTTask* renewal) -> platform::Ref<platform::Object> {
                    if (!endedWithNumber(renewal, KTSystemAccountCredentialRenewResultRenewed)) return nullptr;
                    return platform::Ref<platform::Object>(
                        adapter->requestAccessToKithAccountStoreAsTask(session.get()));
                });
                const std::optional<platform::Error> requestError = completion.error;
                steps.push_back(
                    [session, requestError, callHandler, cancelled](KTTask* access) -> platform::Ref<platform::Object> {
                        const std::optional<std::string> token = endedWithText(access);
                        if (!token) return nullptr;
                        // The access step ended with a token text and no expiry, so the session is
                        // given a distant date.
                        session->refreshAccessToken(*token, KTSessionUtility::distantFuture());
                        *cancelled = true;
                        // The handler gets this error in place of the original one. It is posted
                        // to the queue like the other handler calls, so that it too runs outside
                        // the task.
                        const platform::Error retry = KTErrorUtility::kterrorForRetry(requestError);
                        platform::DispatchQueue::main()->async([callHandler, retry] { callHandler(retry); });
                        return nullptr;
                    });
            } else if (completion.subcode == kPasswordChangedSubcode) {
                // The next access request renews the credentials first.
                steps.push_back([adapter](KTTask*) -> platform::Ref<platform::Object> {
                    adapter->setForceBlockingRenew(true);
                    return nullptr;
                });
            } else {
                steps.push_back(renew);
            }
        }
        // Added for every kind of session in this category, behind the repair steps if there are
        // any. It closes the session unless the repair succeeded, the request forbids it, or a
        // repair is already going on. The handler runs after this step and so finds the session
        // already closed.
        steps.push_back(
            [request, session, cancelled, error = completion.error](KTTask*) -> platform::Ref<platform::Object> {
                if (!*cancelled && session && request->canCloseSessionOnError() && !session->isRepairing())
                    session->closeAndClearTokenInformation(error);
                return nullptr;
            });
        return steps;
    }
    // Reached when the session does not need to be reopened. If its token is still due for
    // extension, for instance because a cache identity kept piggybacked requests away, a
    // connection of its own is sent for it.
    if (session && session->shouldExtendAccessToken()) {
        steps.push_back([session](KTTask*) -> platform::Ref<platform::Object> {
            auto extend = platform::make<KTRequestConnection>([](KTRequestConnection& c) { return c.init(); });
            extend->addRequest(makeExtendTokenRequest(session.get()), extendTokenHandler(session.get()));
            // The local reference ends with this step; the transfer's handler keeps the connection
            // alive until its reply. The step returns no task to wait for, so the request's own
            // handler is not held up by the extension.
            extend->start();
            return nullptr;
        });
    }
    return steps;
}

void KTRequestConnection::completeDeprecatedWithData(const std::optional<platform::Data>& data,
                                                     const std::vector<platform::Value>& results,
                                                     const std::optional<platform::Error>& givenError) {
    platform::Ref<KTRequest> request = _deprecatedRequest;
    KTRequestDelegate* delegate = request->delegate();
    const platform::Value first = results.empty() ? platform::Value() : results.front();
    // Takes the body out of the {"code", "body"} shape that parseJSONResponse gives to a single
    // reply, since the delegate expects the content alone.
    const platform::Value body = first.isDictionary() ? first["body"] : first;
    std::optional<platform::Error> error = givenError;
    if (!error) {
        // The response is null when the result came from the cache. The delegate hears of the
        // response and the raw bytes first, before the body is searched for an error, so these two
        // calls can still be followed by a failure.
        if (delegate) delegate->requestDidReceiveResponse(request, _urlResponse.get());
        if (delegate) delegate->requestDidLoadRawResponse(request, data.value_or(platform::Data{}));
        // The error may be in the body of a reply that was delivered with a success status, so the
        // body itself is examined. Exactly one of requestDidLoad and requestDidFailWithError
        // follows.
        error = errorFromResult(body);
        if (!error && delegate)
            delegate->requestDidLoad(request, KTGraphObject::graphObjectWrappingObject(KTGraphValue(body)));
    }
    if (error) {
        int code = 0, subcode = 0;
        KTErrorUtility::kterrorGetCodeValueForError(*error, 0, &code, &subcode);
        if (KTErrorUtility::kterrorCategoryFromError(*error, code, subcode, nullptr, nullptr) ==
            KTErrorCategoryAuthenticationReopenSession) {
            // The flag, the closing of the session and the request's error are set before the
            // delegate is told, so that it finds them in place when it looks at the request.
            request->setSessionDidExpire(true);
            if (KTSession* session = request->session()) session->close();
        }
        request->setError(error);
        if (delegate) delegate->requestDidFailWithError(request, *error);
    }
    // Set last, so while the delegate's methods run the request has not yet been marked complete.
    request->setState(KTRequestStateComplete);
}
