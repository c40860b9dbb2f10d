// One call to the social network's graph interface (or, for a few internal
// calls, its legacy REST interface): the session whose token authorises it,
// the graph path, the parameters, the HTTP method and an optional graph
// object to post. A request does no networking itself: a KTRequestConnection
// sends one or more of them in one HTTP exchange and calls each request's
// handler.
//
//   KTRequest* r = KTRequest::requestWithGraphPath("me/feed", KTRequestParameters{{"message", "Hello"}}, "POST");
//   r->startWithCompletionHandler([](KTRequestConnection*, const KTGraphValue& result,
//                                    const std::optional<platform::Error>& error) { ... });
//
// Parameter values are strings, images or data. Strings travel in the URL
// query, and for a POST also as form fields of the multipart body (the
// access token of a POST only there); images and data travel as file parts.
//
// The legacy interface (a KTRequestDelegate told step by step, the `state`,
// `error` and `sessionDidExpire` fields, and the URL query serialiser) is at
// the end of the class.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Data.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"
#include "platform/ui/Image.h"
#include "social/core/KTGraphObject.h"

namespace platform {
class URLConnection;
class URLResponse;
}  // namespace platform

class KTRequest;
class KTRequestConnection;
class KTSession;

// What every request's completion handler receives: the connection, the
// result (the reply's body as a graph object; null on error) and the error.
using KTRequestHandler = std::function<void(KTRequestConnection* connection, const KTGraphValue& result,
                                            const std::optional<platform::Error>& error)>;

// One parameter value: a string (other plain values are sent as their text),
// an image or data.
class KTRequestParameter {
public:
    KTRequestParameter() = default;
    KTRequestParameter(const char* text) : _value(text) {}
    KTRequestParameter(std::string text) : _value(std::move(text)) {}
    KTRequestParameter(platform::Value value) : _value(std::move(value)) {}
    KTRequestParameter(platform::Data data) : _value(std::move(data)) {}
    KTRequestParameter(platform::Image* image) : _image(image) {}

    bool isImage() const { return _image; }
    bool isData() const { return !_image && _value.isData(); }
    // Whether the value travels as text (a string, or a number and the like
    // written as its text).
    bool isText() const { return !isImage() && !isData(); }
    bool isString() const { return !_image && _value.isString(); }

    platform::Image* image() const { return _image.get(); }
    const platform::Value& value() const { return _value; }
    // The text sent for a text value: a string as it is, a boolean as "1" or
    // "0", a number in decimal, anything else as its description.
    std::string text() const;

    bool operator==(const KTRequestParameter& o) const { return _image == o._image && _value == o._value; }

private:
    platform::Value _value;
    platform::Ref<platform::Image> _image;
};
using KTRequestParameters = std::map<std::string, KTRequestParameter>;

// The legacy delegate. Every operation is optional; the default bodies do
// nothing, which is what a delegate without the operation gets.
class KTRequestDelegate {
public:
    // The connection starts the network transfer of the request.
    virtual void requestLoading(KTRequest* request) { (void)request; }
    virtual void requestDidReceiveResponse(KTRequest* request, platform::URLResponse* response) {
        (void)request, (void)response;
    }
    virtual void requestDidLoadRawResponse(KTRequest* request, const platform::Data& data) {
        (void)request, (void)data;
    }
    // The reply parsed without a graph error; `result` is its body.
    virtual void requestDidLoad(KTRequest* request, const KTGraphValue& result) { (void)request, (void)result; }
    virtual void requestDidFailWithError(KTRequest* request, const platform::Error& error) {
        (void)request, (void)error;
    }

protected:
    ~KTRequestDelegate() = default;
};

// Legacy states of a request with a delegate.
enum KTRequestState : std::uint64_t {
    KTRequestStateReady = 0,
    KTRequestStateLoading = 1,
    KTRequestStateComplete = 2,
};

class KTRequest : public platform::Object {
public:
    // Out of line, so that making a request needs no complete KTSession.
    KTRequest();
    // A GET with no session and no path.
    bool init();
    bool initWithSession(KTSession* session, const std::optional<std::string>& graphPath);
    // The parameters are copied; a missing method means "GET".
    bool initWithSession(KTSession* session, const std::optional<std::string>& graphPath,
                         const std::optional<KTRequestParameters>& parameters,
                         const std::optional<std::string>& HTTPMethod);
    bool initForPostWithSession(KTSession* session, const std::optional<std::string>& graphPath,
                                KTGraphObject* graphObject);
    // A call of the legacy REST interface.
    bool initWithSessionRestMethod(KTSession* session, const std::string& restMethod,
                                   const std::optional<KTRequestParameters>& parameters,
                                   const std::optional<std::string>& HTTPMethod);

    const KTRequestParameters& parameters() const { return _parameters; }
    KTRequestParameters& parameters() { return _parameters; }
    KTSession* session() const { return _session.get(); }
    void setSession(KTSession* session);
    const std::optional<std::string>& graphPath() const { return _graphPath; }
    void setGraphPath(const std::optional<std::string>& path) { _graphPath = path; }
    const std::optional<std::string>& restMethod() const { return _restMethod; }
    void setRestMethod(const std::optional<std::string>& method) { _restMethod = method; }
    const std::optional<std::string>& HTTPMethod() const { return _HTTPMethod; }
    void setHTTPMethod(const std::optional<std::string>& method) { _HTTPMethod = method; }
    KTGraphObject* graphObject() const { return _graphObject.get(); }
    // Also makes the request a POST.
    void setGraphObject(KTGraphObject* graphObject);
    bool canCloseSessionOnError() const { return _canCloseSessionOnError; }
    void setCanCloseSessionOnError(bool can) { _canCloseSessionOnError = can; }
    bool skipClientToken() const { return _skipClientToken; }
    void setSkipClientToken(bool skip) { _skipClientToken = skip; }
    // The graph version of this request's URL; nothing means the settings'
    // platform version.
    const std::optional<std::string>& versionPart() const { return _versionPart; }
    void overrideVersionPartWith(const std::string& version) { _versionPart = version; }

    // A new connection with the default timeout, holding this request,
    // started; the connection is returned (autoreleased).
    KTRequestConnection* startWithCompletionHandler(KTRequestHandler handler);

    // The client's standard requests, bound to the active session when it is
    // open, else to none (autoreleased).
    static KTRequest* requestForMe();
    static KTRequest* requestForMyFriends();
    static KTRequest* requestForUploadPhoto(platform::Image* photo);
    static KTRequest* requestForGraphPath(const std::string& graphPath);
    static KTRequest* requestForDeleteObject(const platform::Value& object);
    static KTRequest* requestForPostWithGraphPath(const std::string& graphPath, KTGraphObject* graphObject);
    static KTRequest* requestForPostStatusUpdate(const std::string& message);
    // `place` and the tags are ids, or dictionaries with an "id".
    static KTRequest* requestForPostStatusUpdate(const std::string& message,
                                                 const std::optional<platform::Value>& place,
                                                 const std::vector<platform::Value>& tags);
    static KTRequest* requestWithGraphPath(const std::string& graphPath,
                                           const std::optional<KTRequestParameters>& parameters,
                                           const std::optional<std::string>& HTTPMethod);
    static KTRequest* requestForPlacesSearchAtCoordinate(double latitude, double longitude, long radiusInMeters,
                                                         long resultsLimit,
                                                         const std::optional<std::string>& searchText);
    static KTRequest* requestForCustomAudienceThirdPartyID(KTSession* session);
    // Null for a null object.
    static KTRequest* requestForPostStoryObject(KTGraphObject* object);
    static KTRequest* requestForPostStoryObjectWithType(
        const std::optional<std::string>& type, const std::optional<std::string>& title,
        const std::optional<KTGraphValue>& image, const std::optional<KTGraphValue>& url,
        const std::optional<std::string>& description,
        const std::optional<platform::Value::Dictionary>& objectProperties);
    static KTRequest* requestForUpdateStoryObject(KTGraphObject* object);
    static KTRequest* requestForUpdateStoryObjectWithId(
        const platform::Value& objectId, const std::optional<std::string>& title,
        const std::optional<KTGraphValue>& image, const std::optional<KTGraphValue>& url,
        const std::optional<std::string>& description,
        const std::optional<platform::Value::Dictionary>& objectProperties);
    static KTRequest* requestForUpdateStoryObjectWithId(const platform::Value& objectId, KTGraphObject* object);
    static KTRequest* requestForUploadStagingResourceWithImage(platform::Image* photo);

    // ---- The legacy interface.

    // The URL with the parameters appended as a query: "?" (or "&" when the
    // URL already has one), then key=value pairs joined by "&", key and value
    // percent-escaped. Images and data are left out (under "GET" each is
    // noted under "developer_errors").
    static std::string serializeURL(const std::string& baseUrl, const std::optional<KTRequestParameters>& params,
                                    const std::string& httpMethod = "GET");

    KTRequestDelegate* delegate() const { return _delegate; }  // not retained
    void setDelegate(KTRequestDelegate* delegate) { _delegate = delegate; }
    const std::optional<std::string>& url() const { return _url; }
    void setUrl(const std::optional<std::string>& url) { _url = url; }
    const std::optional<std::string>& httpMethod() const { return _HTTPMethod; }
    void setHttpMethod(const std::optional<std::string>& method) { _HTTPMethod = method; }
    const KTRequestParameters& params() const { return _parameters; }
    void setParams(const KTRequestParameters& params) { _parameters = params; }
    platform::URLConnection* connection() const { return _connection.get(); }
    void setConnection(platform::URLConnection* connection);
    const std::optional<platform::Data>& responseText() const { return _responseText; }
    void setResponseText(const std::optional<platform::Data>& data) { _responseText = data; }
    const std::optional<platform::Error>& error() const { return _error; }
    void setError(const std::optional<platform::Error>& error) { _error = error; }
    std::uint64_t state() const { return _state; }
    void setState(std::uint64_t state) { _state = state; }
    bool sessionDidExpire() const { return _sessionDidExpire; }
    void setSessionDidExpire(bool expired) { _sessionDidExpire = expired; }
    bool loading() const { return _state == KTRequestStateLoading; }

    // "<KTRequest: 0x..., session: 0x..., graphPath: ..., HTTPMethod: ..., parameters: {...}>"
    std::string description() const override;

    ~KTRequest() override;

private:
    KTRequestDelegate* _delegate = nullptr;
    std::optional<std::string> _url;
    std::optional<std::string> _versionPart;
    platform::Ref<platform::URLConnection> _connection;
    std::optional<platform::Data> _responseText;
    std::uint64_t _state = KTRequestStateReady;
    std::optional<platform::Error> _error;
    bool _sessionDidExpire = false;
    platform::Ref<KTGraphObject> _graphObject;
    bool _canCloseSessionOnError = true;
    bool _skipClientToken = false;
    KTRequestParameters _parameters;
    platform::Ref<KTSession> _session;
    std::optional<std::string> _graphPath;
    std::optional<std::string> _restMethod;
    std::optional<std::string> _HTTPMethod;
};
