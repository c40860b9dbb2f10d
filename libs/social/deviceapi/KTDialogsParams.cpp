/*
 * Checks the parameters of link, photo, story and like dialogs and turns them into the argument
 * dictionaries that go over the bridge. validate and dictionaryMethodArgs are independent: the
 * second does not call the first, so a caller has to validate beforehand, and validate stops at
 * the first problem it finds. Optional fields that are unset are left out of the arguments instead
 * of being sent empty. Story actions take an extra step, because their graph objects are reduced
 * to an id or url or rewritten for older bridge versions, so bridgeScheme has to be set before the
 * arguments are built.
 */
#include "social/deviceapi/KTDialogsParams.h"

#include "social/core/KTLogger.h"
#include "social/core/KTSettings.h"
#include "social/core/KTUtility.h"

using platform::Value;

namespace {

constexpr std::int64_t kParamsDialogError = 7;
constexpr std::size_t kMaxPhotos = 6;
constexpr const char* kCreateObjectKey = "ktsdk:create_object";
constexpr const char* kCreateObjectOfTypeKey = "ktsdk:create_object_of_type";
// Compared with the bridge version as text, which matches numeric order as long as both have the
// same number of digits: "20130214" sorts below this one.
constexpr const char* kCreateUnchangedSinceVersion = "20130410";

// An unset URL passes through without a log entry. An unsupported one comes back as nothing, so
// from then on it looks as if it had never been set.
std::optional<platform::URL> supportedOnly(const std::optional<platform::URL>& url, const char* what) {
    if (url && !KTAppBridgeScheme::isSupportedScheme(url->scheme())) {
        KTLogger::singleShotLogEntry(
            KTLoggingBehaviorDeveloperErrors,
            std::string("KTLinkShareParams: only \"http\" or \"https\" schemes are supported for ") + what);
        return std::nullopt;
    }
    return url;
}

Value ids(const std::vector<Value>& objects) {
    Value::Array out;
    for (const Value& object : objects) out.push_back(KTUtility::stringKTIDFromObject(object));
    return out;
}

void setIf(KTAppBridgeValue::Dictionary& args, const char* key, const std::optional<std::string>& value) {
    if (value) args[key] = Value(*value);
}

// Tags and place are left out when absent, but dataFailuresFatal is sent even when false.
void addFriendsAndPlace(KTAppBridgeValue::Dictionary& args, const std::vector<Value>& friends, const Value& place,
                        bool dataFailuresFatal) {
    if (!friends.empty()) args["tags"] = ids(friends);
    if (!place.isNull()) args["place"] = Value(KTUtility::stringKTIDFromObject(place));
    args["dataFailuresFatal"] = Value(dataFailuresFatal);
}

// The pointer refers into the dictionary and is good only while that entry lives unchanged; null
// means the key is missing or its value is not a string.
const std::string* paramsStringAt(const KTAppBridgeValue::Dictionary& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->second.value().isString() ? &it->second.value().string() : nullptr;
}

}  // namespace

std::string KTErrorDialogReasonKey() { return std::string(kKTSDKPrefix) + ":DialogReasonKey"; }

std::string KTDialogsParams::methodName() const {
    platform::assertionFailure("You must override methodName in a subclass");
}

KTAppBridgeValue::Dictionary KTDialogsParams::dictionaryMethodArgs() const {
    platform::assertionFailure("You must override dictionaryMethodArgs in a subclass");
}

platform::Error KTDialogsParams::invalid(const std::string& reason, const std::optional<std::string>& text) {
    Value::Dictionary details{{KTErrorDialogReasonKey(), reason}};
    if (text) details[platform::kLocalizedFailureReasonKey] = *text;
    return platform::Error(kKTSDKPrefix, kParamsDialogError, std::move(details));
}

// Link shares.

bool KTLinkShareParams::initWithLink(const std::optional<platform::URL>& link, const std::optional<std::string>& name,
                                     const std::optional<std::string>& caption,
                                     const std::optional<std::string>& description,
                                     const std::optional<platform::URL>& picture) {
    // Link and picture go through their setters so that the scheme filter applies here too.
    setLink(link);
    this->name = name;
    this->caption = caption;
    linkDescription = description;
    setPicture(picture);
    return true;
}

void KTLinkShareParams::setLink(const std::optional<platform::URL>& link) {
    _link = supportedOnly(link, "link shares");
}

void KTLinkShareParams::setPicture(const std::optional<platform::URL>& picture) {
    _picture = supportedOnly(picture, "link thumbnails");
}

KTAppBridgeValue::Dictionary KTLinkShareParams::dictionaryMethodArgs() const {
    KTAppBridgeValue::Dictionary args;
    if (_link) args["link"] = Value(_link->string());
    setIf(args, "name", name);
    setIf(args, "caption", caption);
    setIf(args, "description", linkDescription);
    if (_picture) args["picture"] = Value(_picture->string());
    setIf(args, "ref", ref);
    addFriendsAndPlace(args, friends, place, dataFailuresFatal);
    return args;
}

std::optional<platform::Error> KTLinkShareParams::validate() const {
    // An unset link or picture passes. The setters already store supported schemes alone, so this
    // guards against a write to the fields that bypasses them.
    for (const auto* url : {&_link, &_picture}) {
        if (*url && !KTAppBridgeScheme::isSupportedScheme((*url)->scheme()))
            return invalid("DialogInvalidShareParameters", "Only http(s):// links are supported");
    }
    return std::nullopt;
}

// Photo shares.

bool KTPhotoParams::initWithPhotos(std::vector<KTAppBridgeValue> photos) {
    this->photos = std::move(photos);
    return true;
}

KTAppBridgeValue::Dictionary KTPhotoParams::dictionaryMethodArgs() const {
    KTAppBridgeValue::Dictionary args;
    addFriendsAndPlace(args, friends, place, dataFailuresFatal);
    if (!photos.empty()) args["photos"] = KTAppBridgeValue::Array(photos);
    return args;
}

std::optional<platform::Error> KTPhotoParams::validate() const {
    // The kind of each element is checked before the count, so seven entries with a non-image
    // among them report the wrong kind. Six images pass, none or seven fail; the limit is also
    // spelled out in the message below, so change both together.
    for (const KTAppBridgeValue& photo : photos) {
        if (!photo.isImage()) return invalid("DialogInvalidShareParameters", "photos must be instances of UIImage");
    }
    if (photos.empty() || photos.size() > kMaxPhotos)
        return invalid("DialogInvalidShareParameters", "You may only send between one and six (inclusive) images");
    return std::nullopt;
}

// Story actions.

bool KTStoryActionParams::initWithAction(std::optional<KTAppBridgeValue::Dictionary> action,
                                         const std::optional<std::string>& actionType,
                                         const std::optional<std::string>& previewPropertyName) {
    this->action = std::move(action);
    this->actionType = actionType;
    this->previewPropertyName = previewPropertyName;
    return true;
}

bool KTStoryActionParams::containsUIImages(const KTAppBridgeValue& value) const {
    if (value.isImage()) return true;
    if (const auto* array = value.array()) {
        for (const auto& element : *array)
            if (containsUIImages(element)) return true;
    }
    if (const auto* dictionary = value.dictionary()) {
        for (const auto& [key, element] : *dictionary)
            if (containsUIImages(element)) return true;
    }
    return false;
}

std::optional<std::string> KTStoryActionParams::getPostedObjectTypeFromObject(
    const KTAppBridgeValue::Dictionary& object) {
    const std::string* type = paramsStringAt(object, "type");
    // The presence of both keys marks an object for creation; the value under the create key is
    // not looked at, so even false counts as marked. Callers read an empty result as "refers to an
    // existing object".
    if (object.count(kCreateObjectKey) && object.count("type")) {
        return type ? std::optional<std::string>(*type) : object.at("type").value().stringValue();
    }
    return std::nullopt;
}

std::optional<KTAppBridgeValue> KTStoryActionParams::getIdOrUrlFromObject(const KTAppBridgeValue::Dictionary& object) {
    for (const char* key : {"id", "url"}) {
        auto it = object.find(key);
        if (it != object.end()) return it->second;
    }
    return std::nullopt;
}

// An unmarked dictionary shrinks to its reference: {"id": "7", "title": "x"} becomes "7", and one
// with neither id nor url stays whole. Arrays are handled element by element. A marked object is
// kept whole, and its nested values are not flattened.
KTAppBridgeValue KTStoryActionParams::flattenObject(const KTAppBridgeValue& value) const {
    if (const auto* object = value.dictionary()) {
        if (!getPostedObjectTypeFromObject(*object)) {
            if (auto idOrUrl = getIdOrUrlFromObject(*object)) return *idOrUrl;
            return value;
        }
        if (!bridgeScheme || bridgeScheme->version() >= kCreateUnchangedSinceVersion) return value;
        // Bridges below the threshold version get one key in place of two: a marked object of type
        // "a:b" loses both its markers and carries "ktsdk:create_object_of_type": "a:b". The work
        // is done on a copy, and the type must be read before it is erased.
        KTAppBridgeValue::Dictionary old = *object;
        old[kCreateObjectOfTypeKey] = old["type"];
        old.erase(kCreateObjectKey);
        old.erase("type");
        return old;
    }
    if (const auto* array = value.array()) {
        KTAppBridgeValue::Array out;
        for (const auto& element : *array) out.push_back(flattenObject(element));
        return out;
    }
    return value;
}

KTAppBridgeValue::Dictionary KTStoryActionParams::flattenGraphObjects(
    const KTAppBridgeValue::Dictionary& action) const {
    KTAppBridgeValue::Dictionary out;
    // The action's "image" entry is exempt, since an image given as a dictionary with a "url"
    // would otherwise collapse to the bare url and lose its other fields.
    for (const auto& [key, value] : action) out[key] = key == "image" ? value : flattenObject(value);
    return out;
}

KTAppBridgeValue::Dictionary KTStoryActionParams::dictionaryMethodArgs() const {
    KTAppBridgeValue::Dictionary args;
    if (action) args["action"] = flattenGraphObjects(*action);
    setIf(args, "previewPropertyName", previewPropertyName);
    setIf(args, "actionType", actionType);
    return args;
}

std::optional<platform::Error> KTStoryActionParams::validate() const {
    // Has to come first, because the checks below dereference action and previewPropertyName.
    if (!action || !actionType || !previewPropertyName)
        return invalid("DialogInvalidStoryActionParameters",
                       "You must supply the action, actionType, and previewPropertyName");
    if (!action->count(*previewPropertyName))
        return invalid("DialogInvalidStoryActionParameters", "There was no object found for previewPropertyName [" +
                                                                 *previewPropertyName + "] on the action");
    // Looks at dictionaries directly under the action; arrays and plain values pass unchecked. The
    // test uses the same two helpers as flattenObject, so a dictionary accepted here either
    // shrinks to its reference or goes out as an object to create.
    for (const auto& [key, value] : *action) {
        const auto* object = value.dictionary();
        if (object && !getPostedObjectTypeFromObject(*object) && !getIdOrUrlFromObject(*object))
            return invalid("DialogInvalidStoryObject",
                           "The Story object must either have a url or id, or be marked for creation (e.g., "
                           "constructed by [KTGraphObject storyObjectForPost])");
    }
    return std::nullopt;
}

// Likes.

KTAppBridgeValue::Dictionary KTLikeDialogParams::dictionaryMethodArgs() const {
    KTAppBridgeValue::Dictionary args;
    setIf(args, "object_id", objectID);
    return args;
}

std::optional<platform::Error> KTLikeDialogParams::validate() const {
    // Tests presence alone, so an empty id passes; the error carries a reason but no readable
    // text.
    if (!objectID) return invalid("DialogInvalidLikeObjectID", std::nullopt);
    return std::nullopt;
}
