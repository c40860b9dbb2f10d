/*
 * Builds requests for the graph interface and starts them. The factories of KTRequest turn plain
 * arguments into a path, parameters, an HTTP method or a graph object, usually bound to the active
 * session, and pass them to one of the init methods, which all end in the four-argument
 * initWithSession. The start methods of KTRequestConnection each call the matching factory and
 * give the result to startRequest, which passes a null request on as a null connection. For any
 * other request, startWithCompletionHandler makes a connection, adds the request and starts it, in
 * that order. Nothing is sent until then, so a request from a factory can still be changed through
 * its setters.
 */
#include "social/session/KTRequest.h"

#include <cstdio>

#include "platform/net/URLConnection.h"
#include "social/core/KTSettings.h"
#include "social/core/KTUtility.h"
#include "social/session/KTAppEvents.h"
#include "social/session/KTRequestConnection.h"
#include "social/session/KTSession.h"

namespace {

constexpr const char* kGetHTTPMethod = "GET";
constexpr const char* kPostHTTPMethod = "POST";

// A null session is accepted and gives a request bound to none; this is what the factories pass
// when the active session is not open. A missing method or missing parameters are settled later,
// in initWithSession.
KTRequest* newRequest(KTSession* session, const std::optional<std::string>& graphPath,
                      const std::optional<KTRequestParameters>& parameters, const std::optional<std::string>& method) {
    return platform::makeAutoreleased<KTRequest>(
        [&](KTRequest& r) { return r.initWithSession(session, graphPath, parameters, method); });
}

// A new graph object {"object": object}, the object marked for posting.
KTGraphObject* storyBody(KTGraphObject* object) {
    // The mark is set on the caller's own object, not on a copy, so it stays there after the
    // request is built. The object must not be null; the factories that call this return early for
    // null.
    object->setProvisionedForPost(true);
    KTGraphObject* body = KTGraphObject::graphObject();
    body->setObject(KTGraphValue(object), "object");
    return body;
}

// Shared by the create and update factories. An update passes no type, since its path is made from
// the object's id instead.
KTGraphObject* storyObject(const std::optional<std::string>& type, const std::optional<std::string>& title,
                           const std::optional<KTGraphValue>& image, const std::optional<KTGraphValue>& url,
                           const std::optional<std::string>& description,
                           const std::optional<platform::Value::Dictionary>& objectProperties) {
    KTGraphObject* object = KTGraphObject::storyObjectForPostWithType(type, title, image, url, description);
    // Custom properties go one level down, under "data", apart from the title, image, url and
    // description. Without them no "data" key is set here.
    if (objectProperties) object->setObject(KTGraphObject::graphObjectWrappingDictionary(*objectProperties), "data");
    return object;
}

}  // namespace

// Only the plain value is looked at, never the image, so ask isText() first: a parameter made from
// an image has nothing but a default value here.
std::string KTRequestParameter::text() const {
    switch (_value.type()) {
        case platform::Value::Type::String: return _value.string();
        case platform::Value::Type::Boolean: return _value.boolValue() ? "1" : "0";
        case platform::Value::Type::Integer:
        case platform::Value::Type::Real: return _value.stringValue();
        default: return _value.description();
    }
}

bool KTRequest::init() { return initWithSession(nullptr, std::nullopt, std::nullopt, std::nullopt); }

// Gives a GET with an empty parameter map, as both missing arguments take their defaults in the
// full init.
bool KTRequest::initWithSession(KTSession* session, const std::optional<std::string>& graphPath) {
    return initWithSession(session, graphPath, std::nullopt, std::nullopt);
}

// The base of every other init. It sets only the session, path, method, parameters and the
// close-on-error flag; the graph object, REST method, version and legacy fields keep what they
// had, so the more special inits can add theirs after this call.
bool KTRequest::initWithSession(KTSession* session, const std::optional<std::string>& graphPath,
                                const std::optional<KTRequestParameters>& parameters,
                                const std::optional<std::string>& HTTPMethod) {
    _session = session;
    _graphPath = graphPath;
    // Only a missing method becomes GET; an empty string is stored as given.
    _HTTPMethod = HTTPMethod ? *HTTPMethod : kGetHTTPMethod;
    _canCloseSessionOnError = true;
    _parameters = parameters.value_or(KTRequestParameters{});
    return true;
}

// The method is POST even when the graph object is null, both from the init call and from
// setGraphObject.
bool KTRequest::initForPostWithSession(KTSession* session, const std::optional<std::string>& graphPath,
                                       KTGraphObject* graphObject) {
    if (!initWithSession(session, graphPath, std::nullopt, std::string(kPostHTTPMethod))) return false;
    setGraphObject(graphObject);
    return true;
}

// The graph path is left unset and the REST method is stored instead, which is what tells such a
// request from a graph call.
bool KTRequest::initWithSessionRestMethod(KTSession* session, const std::string& restMethod,
                                          const std::optional<KTRequestParameters>& parameters,
                                          const std::optional<std::string>& HTTPMethod) {
    if (!initWithSession(session, std::nullopt, parameters, HTTPMethod)) return false;
    _restMethod = restMethod;
    return true;
}

KTRequest::KTRequest() = default;
// Defined here, where KTSession and URLConnection are complete types, because the header only
// declares them and destroying the request releases its references to both.
KTRequest::~KTRequest() = default;

void KTRequest::setSession(KTSession* session) { _session = session; }

// The method is set outside the pointer check, so passing the same object again, or null, still
// turns a GET into a POST. To send the object with another method, call setHTTPMethod after this,
// not before.
void KTRequest::setGraphObject(KTGraphObject* graphObject) {
    if (_graphObject.get() != graphObject) _graphObject = graphObject;
    _HTTPMethod = kPostHTTPMethod;
}

void KTRequest::setConnection(platform::URLConnection* connection) {
    if (_connection.get() != connection) _connection = connection;
}

// Each call makes a connection of its own, so the request travels alone. To send several requests
// in one exchange, add them to one connection instead of calling this on each.
KTRequestConnection* KTRequest::startWithCompletionHandler(KTRequestHandler handler) {
    KTRequestConnection* connection = platform::makeAutoreleased<KTRequestConnection>(
        [](KTRequestConnection& c) { return c.initWithTimeout(KTRequestConnection::kDefaultTimeout); });
    // The request must be added before start(), so that the connection has something to send. The
    // handler is moved and belongs to the connection from here on.
    connection->addRequest(this, std::move(handler));
    connection->start();
    return connection;
}

KTRequest* KTRequest::requestForMe() { return newRequest(KTSession::activeSessionIfOpen(), "me", {}, {}); }

KTRequest* KTRequest::requestForMyFriends() {
    // The two lists differ only in "username". The setting is read when the request is built, so
    // changing it later does not affect a request already made.
    const char* fields = KTSettings::isPlatformCompatibilityEnabled() ? "id,name,username,first_name,last_name"
                                                                      : "id,name,first_name,last_name";
    return newRequest(KTSession::activeSessionIfOpen(), "me/friends", KTRequestParameters{{"fields", fields}},
                      kGetHTTPMethod);
}

// The image goes in as an image parameter, not as text, so it travels as a file part of the POST
// body.
KTRequest* KTRequest::requestForUploadPhoto(platform::Image* photo) {
    return newRequest(KTSession::activeSessionIfOpen(), "me/photos", KTRequestParameters{{"picture", photo}},
                      kPostHTTPMethod);
}

KTRequest* KTRequest::requestForGraphPath(const std::string& graphPath) {
    return newRequest(KTSession::activeSessionIfOpen(), graphPath, {}, {});
}

// The object's id is the whole path: an object whose id is "42" gives DELETE on "42".
KTRequest* KTRequest::requestForDeleteObject(const platform::Value& object) {
    return newRequest(KTSession::activeSessionIfOpen(), KTUtility::stringKTIDFromObject(object), {}, "DELETE");
}

// Does not use newRequest, which has no way to take a graph object; the POST init stores it.
KTRequest* KTRequest::requestForPostWithGraphPath(const std::string& graphPath, KTGraphObject* graphObject) {
    return platform::makeAutoreleased<KTRequest>([&](KTRequest& r) {
        return r.initForPostWithSession(KTSession::activeSessionIfOpen(), graphPath, graphObject);
    });
}

KTRequest* KTRequest::requestForPostStatusUpdate(const std::string& message) {
    return requestForPostStatusUpdate(message, std::nullopt, {});
}

// Place and tags are optional extras: their keys are added only when there is something to put in
// them, so a plain message sends "message" alone.
KTRequest* KTRequest::requestForPostStatusUpdate(const std::string& message,
                                                 const std::optional<platform::Value>& place,
                                                 const std::vector<platform::Value>& tags) {
    KTRequestParameters parameters{{"message", message}};
    // Both a missing place and a null value count as no place.
    if (place && !place->isNull()) parameters["place"] = KTUtility::stringKTIDFromObject(*place);
    std::string joined;
    for (const auto& tag : tags) {
        // The comma depends on the text so far, not on the position: ids "11" and "22" give
        // "11,22", and an empty first id leaves no leading comma.
        if (!joined.empty()) joined += ",";
        joined += KTUtility::stringKTIDFromObject(tag);
    }
    if (!joined.empty()) parameters["tags"] = joined;
    return newRequest(KTSession::activeSessionIfOpen(), "me/feed", parameters, kPostHTTPMethod);
}

KTRequest* KTRequest::requestWithGraphPath(const std::string& graphPath,
                                           const std::optional<KTRequestParameters>& parameters,
                                           const std::optional<std::string>& HTTPMethod) {
    return newRequest(KTSession::activeSessionIfOpen(), graphPath, parameters, HTTPMethod);
}

KTRequest* KTRequest::requestForPlacesSearchAtCoordinate(double latitude, double longitude, long radiusInMeters,
                                                         long resultsLimit,
                                                         const std::optional<std::string>& searchText) {
    char center[64];
    // Six decimals are written for each number, so 48.85837 and 2.294481 give "48.858370,2.294481"
    // in the usual C locale. The longest pair in the valid range, "-90.000000,-180.000000", has 22
    // characters; snprintf cuts off anything beyond the buffer instead of writing past it.
    std::snprintf(center, sizeof center, "%lf,%lf", latitude, longitude);
    KTRequestParameters parameters{{"type", "place"},
                                   {"limit", std::to_string(resultsLimit)},
                                   {"center", std::string(center)},
                                   {"distance", std::to_string(radiusInMeters)}};
    // Empty search text is treated like missing text, so "q" is never sent empty.
    if (searchText && !searchText->empty()) parameters["q"] = *searchText;
    return newRequest(KTSession::activeSessionIfOpen(), "search", parameters, kGetHTTPMethod);
}

// Passes on the caller's session instead of looking up the active one; KTAppEvents decides the
// path and parameters.
KTRequest* KTRequest::requestForCustomAudienceThirdPartyID(KTSession* session) {
    return KTAppEvents::customAudienceThirdPartyIDRequest(session);
}

KTRequest* KTRequest::requestForPostStoryObject(KTGraphObject* object) {
    if (!object) return nullptr;
    // The type becomes the last part of the path: an object of type "book" is posted to
    // "me/objects/book". It is read from the object itself, before the object is wrapped in the
    // body.
    std::string type = object->objectForKey("type").value().stringValue();
    return requestForPostWithGraphPath("me/objects/" + type, storyBody(object));
}

KTRequest* KTRequest::requestForPostStoryObjectWithType(
    const std::optional<std::string>& type, const std::optional<std::string>& title,
    const std::optional<KTGraphValue>& image, const std::optional<KTGraphValue>& url,
    const std::optional<std::string>& description, const std::optional<platform::Value::Dictionary>& objectProperties) {
    // The type is not handed over separately; requestForPostStoryObject reads it back from the
    // object built here.
    return requestForPostStoryObject(storyObject(type, title, image, url, description, objectProperties));
}

KTRequest* KTRequest::requestForUpdateStoryObject(KTGraphObject* object) {
    if (!object) return nullptr;
    // The object supplies its own id for the path, so it must carry an "id" before this call. With
    // two arguments, the overload taking an object is chosen.
    return requestForUpdateStoryObjectWithId(object->objectForKey("id").jsonValue(), object);
}

KTRequest* KTRequest::requestForUpdateStoryObjectWithId(
    const platform::Value& objectId, const std::optional<std::string>& title, const std::optional<KTGraphValue>& image,
    const std::optional<KTGraphValue>& url, const std::optional<std::string>& description,
    const std::optional<platform::Value::Dictionary>& objectProperties) {
    KTGraphObject* object = storyObject(std::nullopt, title, image, url, description, objectProperties);
    // The id has to be stored in the object because requestForUpdateStoryObject takes it from
    // there. For a dictionary whose "id" is "42", "42" is stored, read back and used as the path,
    // and it also travels inside the posted object.
    object->setObject(platform::Value(KTUtility::stringKTIDFromObject(objectId)), "id");
    return requestForUpdateStoryObject(object);
}

// The id alone is the path, without the "me/objects/" prefix used for creating. It is not passed
// through KTUtility here, unlike in the overload that takes separate fields, and it need not match
// an "id" inside the object.
KTRequest* KTRequest::requestForUpdateStoryObjectWithId(const platform::Value& objectId, KTGraphObject* object) {
    if (!object) return nullptr;
    return requestForPostWithGraphPath(objectId.stringValue(objectId.description()), storyBody(object));
}

// Differs from a photo upload in the path and in the key, which is "file" instead of "picture".
KTRequest* KTRequest::requestForUploadStagingResourceWithImage(platform::Image* photo) {
    return newRequest(KTSession::activeSessionIfOpen(), "me/staging_resources", KTRequestParameters{{"file", photo}},
                      kPostHTTPMethod);
}

// ---- The start conveniences of KTRequestConnection

namespace {

// With a null request nothing is started and the handler is dropped without being called, so a
// caller waiting for it must check the returned connection for null.
KTRequestConnection* startRequest(KTRequest* request, KTRequestHandler handler) {
    return request ? request->startWithCompletionHandler(std::move(handler)) : nullptr;
}

}  // namespace

// An active session that is not open does not stop the call: the request is still started, with no
// session.
KTRequestConnection* KTRequestConnection::startForMeWithCompletionHandler(KTRequestHandler handler) {
    return startRequest(KTRequest::requestForMe(), std::move(handler));
}

KTRequestConnection* KTRequestConnection::startForMyFriendsWithCompletionHandler(KTRequestHandler handler) {
    return startRequest(KTRequest::requestForMyFriends(), std::move(handler));
}

KTRequestConnection* KTRequestConnection::startForUploadPhoto(platform::Image* photo, KTRequestHandler handler) {
    return startRequest(KTRequest::requestForUploadPhoto(photo), std::move(handler));
}

KTRequestConnection* KTRequestConnection::startForPostStatusUpdate(const std::string& message,
                                                                   KTRequestHandler handler) {
    return startRequest(KTRequest::requestForPostStatusUpdate(message), std::move(handler));
}

KTRequestConnection* KTRequestConnection::startForPostStatusUpdate(const std::string& message,
                                                                   const std::optional<platform::Value>& place,
                                                                   const std::vector<platform::Value>& tags,
                                                                   KTRequestHandler handler) {
    return startRequest(KTRequest::requestForPostStatusUpdate(message, place, tags), std::move(handler));
}

KTRequestConnection* KTRequestConnection::startForPlacesSearchAtCoordinate(double latitude, double longitude,
                                                                           long radiusInMeters, long resultsLimit,
                                                                           const std::optional<std::string>& searchText,
                                                                           KTRequestHandler handler) {
    return startRequest(
        KTRequest::requestForPlacesSearchAtCoordinate(latitude, longitude, radiusInMeters, resultsLimit, searchText),
        std::move(handler));
}

KTRequestConnection* KTRequestConnection::startForCustomAudienceThirdPartyID(KTSession* session,
                                                                             KTRequestHandler handler) {
    return startRequest(KTRequest::requestForCustomAudienceThirdPartyID(session), std::move(handler));
}

// Without parameters or method this ends up as a plain GET, through the longer overload below.
KTRequestConnection* KTRequestConnection::startWithGraphPath(const std::string& graphPath, KTRequestHandler handler) {
    return startWithGraphPath(graphPath, std::nullopt, std::nullopt, std::move(handler));
}

KTRequestConnection* KTRequestConnection::startForDeleteObject(const platform::Value& object,
                                                               KTRequestHandler handler) {
    return startRequest(KTRequest::requestForDeleteObject(object), std::move(handler));
}

KTRequestConnection* KTRequestConnection::startForPostWithGraphPath(const std::string& graphPath,
                                                                    KTGraphObject* graphObject,
                                                                    KTRequestHandler handler) {
    return startRequest(KTRequest::requestForPostWithGraphPath(graphPath, graphObject), std::move(handler));
}

KTRequestConnection* KTRequestConnection::startWithGraphPath(const std::string& graphPath,
                                                             const std::optional<KTRequestParameters>& parameters,
                                                             const std::optional<std::string>& HTTPMethod,
                                                             KTRequestHandler handler) {
    return startRequest(KTRequest::requestWithGraphPath(graphPath, parameters, HTTPMethod), std::move(handler));
}

// A null object gives a null connection, and the handler is not called.
KTRequestConnection* KTRequestConnection::startForPostStoryObject(KTGraphObject* object, KTRequestHandler handler) {
    return startRequest(KTRequest::requestForPostStoryObject(object), std::move(handler));
}

KTRequestConnection* KTRequestConnection::startForPostStoryObjectWithType(
    const std::optional<std::string>& type, const std::optional<std::string>& title,
    const std::optional<KTGraphValue>& image, const std::optional<KTGraphValue>& url,
    const std::optional<std::string>& description, const std::optional<platform::Value::Dictionary>& objectProperties,
    KTRequestHandler handler) {
    return startRequest(
        KTRequest::requestForPostStoryObjectWithType(type, title, image, url, description, objectProperties),
        std::move(handler));
}

// The object needs its "id" set, as the path is made from it; a null object returns null without
// calling the handler.
KTRequestConnection* KTRequestConnection::startForUpdateStoryObject(KTGraphObject* object, KTRequestHandler handler) {
    return startRequest(KTRequest::requestForUpdateStoryObject(object), std::move(handler));
}

// Builds a new object from the fields, so no object of the caller is marked for posting, unlike in
// startForUpdateStoryObject.
KTRequestConnection* KTRequestConnection::startForUpdateStoryObjectWithId(
    const platform::Value& objectId, const std::optional<std::string>& title, const std::optional<KTGraphValue>& image,
    const std::optional<KTGraphValue>& url, const std::optional<std::string>& description,
    const std::optional<platform::Value::Dictionary>& objectProperties, KTRequestHandler handler) {
    return startRequest(
        KTRequest::requestForUpdateStoryObjectWithId(objectId, title, image, url, description, objectProperties),
        std::move(handler));
}

KTRequestConnection* KTRequestConnection::startForUploadStagingResourceWithImage(platform::Image* photo,
                                                                                 KTRequestHandler handler) {
    return startRequest(KTRequest::requestForUploadStagingResourceWithImage(photo), std::move(handler));
}
