/*
 * Wraps JSON dictionaries and arrays lazily: wrapping copies one level, and a nested container
 * becomes a graph object only when it is read, after which the wrapper replaces the plain value in
 * its slot. Reads, enumeration and messages by name all pass through graphObjectWrappingObject,
 * which is what keeps a nested object the same on every read. forwardInvocation maps a name to a
 * key by its shape alone, and the protocol check uses that same classification. jsonValue goes the
 * other way and rebuilds plain JSON recursively without changing what is stored.
 */
#include "social/core/KTGraphObject.h"

#include <cctype>

#include "platform/foundation/Exception.h"

namespace {

// The mark is kept among the ordinary entries, so it shows up in count, keyEnumerator and
// jsonValue as well.
constexpr const char* kProvisionedForPostKey = "ktsdk:create_object";

// In an Objective-C selector each colon stands for one argument, so "name" gives 0, "setName:" 1
// and "setObject:forKey:" 2.
std::size_t colons(const std::string& selector) {
    std::size_t n = 0;
    for (char c : selector) n += c == ':';
    return n;
}

}  // namespace

KTGraphValue::KTGraphValue(KTGraphObject* object) : _object(object) {}
KTGraphValue::KTGraphValue(KTGraphObjectArray* array) : _object(array) {}

// The cast gives null both when no wrapper is held and when the wrapper is of the other kind, so
// callers can test graphObject and graphArray in turn.
KTGraphObject* KTGraphValue::graphObject() const { return dynamic_cast<KTGraphObject*>(_object.get()); }
KTGraphObjectArray* KTGraphValue::graphArray() const { return dynamic_cast<KTGraphObjectArray*>(_object.get()); }

platform::Value KTGraphValue::jsonValue() const {
    if (auto* object = graphObject()) return object->jsonValue();
    if (auto* array = graphArray()) return array->jsonValue();
    return _value;
}

// Protocols are compared by address, so a second KTProtocol with the same name and methods does
// not count as the same one. The recursion keeps no record of protocols visited, so adoption must
// not form a cycle.
bool KTProtocol::conformsTo(const KTProtocol& other) const {
    if (this == &other) return true;
    for (const auto* adopted : adoptedProtocols)
        if (adopted->conformsTo(other)) return true;
    return false;
}

const KTProtocol& KTGraphObjectProtocol() {
    // Allocated once and never destroyed, so the address that identifies the protocol stays valid
    // even while other statics are torn down at exit.
    static const KTProtocol& protocol =
        *new KTProtocol{"KTGraphObject",
                        {"count", "objectForKey:", "keyEnumerator", "removeObjectForKey:", "setObject:forKey:"},
                        {"provisionedForPost", "setProvisionedForPost:"},
                        {}};
    return protocol;
}

KTGraphObject* KTGraphObject::graphObject() { return graphObjectWrappingDictionary(platform::Value::Dictionary{}); }

KTGraphObject* KTGraphObject::graphObjectWrappingDictionary(const platform::Value::Dictionary& dictionary) {
    return platform::makeAutoreleased<KTGraphObject>(
        [&](KTGraphObject& o) { return o.initWrappingDictionary(dictionary); });
}

KTGraphValue KTGraphObject::graphObjectWrappingObject(const KTGraphValue& object) {
    // An existing wrapper has to come back unchanged: its plain value is left at the default, and
    // callers rely on getting the same object again.
    if (object.graphObject() || object.graphArray()) return object;
    if (object.value().isDictionary()) return graphObjectWrappingDictionary(object.value().dictionaryValue());
    if (object.value().isArray()) return KTGraphObjectArray::graphObjectArrayWrappingArray(object.value().arrayValue());
    return object;
}

KTGraphObject* KTGraphObject::storyActionForPost() { return graphObject(); }

KTGraphObject* KTGraphObject::storyObjectForPost() {
    return storyObjectForPostWithType(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

KTGraphObject* KTGraphObject::storyObjectForPostWithType(const std::optional<std::string>& type,
                                                         const std::optional<std::string>& title,
                                                         const std::optional<KTGraphValue>& image,
                                                         const std::optional<KTGraphValue>& url,
                                                         const std::optional<std::string>& description) {
    KTGraphObject* object = graphObject();
    object->setProvisionedForPost(true);
    // "data" starts as an empty graph object, not as a missing key. The optional arguments below
    // add a key only when given, so a title alone leaves "type", "image", "url" and "description"
    // absent.
    object->setObject(graphObject(), "data");
    if (type) object->forwardInvocation("setType:", platform::Value(*type));
    if (title) object->forwardInvocation("setTitle:", platform::Value(*title));
    if (image) object->forwardInvocation("setImage:", *image);
    if (url) object->forwardInvocation("setUrl:", *url);
    if (description) object->setObjectDescription(platform::Value(*description));
    return object;
}

bool KTGraphObject::isGraphObjectID(KTGraphObject* a, KTGraphObject* b) {
    // Two nulls are not a match, and neither are two distinct objects that lack a string "id". An
    // "id" holding a dictionary comes back as a wrapper, whose plain value is no string.
    if (a && a == b) return true;
    if (!a || !b) return false;
    const auto idA = a->objectForKey("id");
    const auto idB = b->objectForKey("id");
    return idA.value().isString() && idB.value().isString() && idA.value().string() == idB.value().string();
}

KTGraphObjectImplType KTGraphObject::inferredImplTypeForSelector(const std::string& selector) {
    const std::size_t n = colons(selector);
    if (n == 0) return KTGraphObjectImplTypeGetter;
    // The single colon must end the name, and the length test rejects "set:", which would leave an
    // empty key. "objectForKey:" has one colon but no "set" prefix, so it is neither getter nor
    // setter. With n equal to 1 the name is not empty, so back() is valid.
    if (n == 1 && selector.back() == ':' && selector.starts_with("set") && selector.size() > 4)
        return KTGraphObjectImplTypeSetter;
    return KTGraphObjectImplTypeNone;
}

bool KTGraphObject::isProtocolImplementationInferable(const KTProtocol& protocol, bool checkKTGraphObjectAdoption) {
    if (checkKTGraphObjectAdoption && !protocol.conformsTo(KTGraphObjectProtocol())) return false;
    // Must come before the tests below: the base protocol has optional methods and names such as
    // "setObject:forKey:" that would fail them, and with it every protocol that adopts it.
    if (&protocol == &KTGraphObjectProtocol()) return true;
    if (!protocol.optionalInstanceMethods.empty()) return false;
    for (const auto& method : protocol.requiredInstanceMethods)
        if (inferredImplTypeForSelector(method) == KTGraphObjectImplTypeNone) return false;
    // Adoption of the base protocol is asked only of the outermost protocol; an adopted one need
    // only have inferable methods itself.
    for (const auto* adopted : protocol.adoptedProtocols)
        if (!isProtocolImplementationInferable(*adopted, false)) return false;
    return true;
}

bool KTGraphObject::initWrappingDictionary(const platform::Value::Dictionary& dictionary) {
    // Each value is stored plain, with nested containers left unwrapped until they are read.
    // emplace does not overwrite, so a key already present would keep its value.
    for (const auto& [key, value] : dictionary) _jsonObject.emplace(key, value);
    return true;
}

KTGraphValue KTGraphObject::objectForKey(const std::string& key) { return graphObjectifyAtKey(key); }

void KTGraphObject::setObject(const KTGraphValue& object, const std::string& key) { _jsonObject[key] = object; }

std::vector<std::string> KTGraphObject::keyEnumerator() {
    // Wrapping comes first so that later reads of these keys find wrappers in place. The keys are
    // a sorted copy, so the caller may add or remove entries while walking them.
    graphObjectifyAll();
    std::vector<std::string> keys;
    for (const auto& entry : _jsonObject) keys.push_back(entry.first);
    return keys;
}

KTGraphValue KTGraphObject::graphObjectifyAtKey(const std::string& key) {
    auto it = _jsonObject.find(key);
    // find is used instead of operator[] so that reading an absent key does not create an entry
    // for it.
    if (it == _jsonObject.end()) return {};
    KTGraphValue wrapped = graphObjectWrappingObject(it->second);
    // Stored in place, so the next read gives the same wrapper.
    it->second = wrapped;
    return wrapped;
}

void KTGraphObject::graphObjectifyAll() {
    for (auto& entry : _jsonObject) entry.second = graphObjectWrappingObject(entry.second);
}

bool KTGraphObject::provisionedForPost() const {
    auto it = _jsonObject.find(kProvisionedForPostKey);
    return it != _jsonObject.end() && it->second.value().boolValue();
}

// Clearing erases the entry instead of storing false, so an object that is no longer provisioned
// carries no trace of the mark in its JSON.
void KTGraphObject::setProvisionedForPost(bool provisioned) {
    if (provisioned)
        _jsonObject[kProvisionedForPostKey] = platform::Value(true);
    else
        _jsonObject.erase(kProvisionedForPostKey);
}

bool KTGraphObject::respondsToSelector(const std::string& selector) const {
    // The base protocol's names are matched literally because several of them, such as
    // "removeObjectForKey:", do not have the shape of a getter or setter.
    for (const auto& method : KTGraphObjectProtocol().requiredInstanceMethods)
        if (method == selector) return true;
    for (const auto& method : KTGraphObjectProtocol().optionalInstanceMethods)
        if (method == selector) return true;
    return inferredImplTypeForSelector(selector) != KTGraphObjectImplTypeNone;
}

bool KTGraphObject::conformsToProtocol(const KTProtocol& protocol) const {
    return &protocol == &KTGraphObjectProtocol() || isProtocolImplementationInferable(protocol, true);
}

KTGraphValue KTGraphObject::forwardInvocation(const std::string& selector,
                                              const std::optional<KTGraphValue>& argument) {
    switch (inferredImplTypeForSelector(selector)) {
        case KTGraphObjectImplTypeGetter: return objectForKey(selector);
        case KTGraphObjectImplTypeSetter: {
            // Drops "set" and the final colon: "setFirstName:" has 13 characters, so 9 are taken
            // from position 3, giving "FirstName" and then "firstName". Only the first letter is
            // lowered. A setter sent without an argument stores a null value under the key; it
            // does not remove the key.
            std::string key = selector.substr(3, selector.size() - 4);
            key[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(key[0])));
            setObject(argument.value_or(KTGraphValue()), key);
            return {};
        }
        case KTGraphObjectImplTypeNone: break;
    }
    throw platform::Exception(platform::kInvalidArgumentException,
                              "-[KTGraphObject " + selector + "]: unrecognized selector sent to instance");
}

platform::Value KTGraphObject::jsonValue() const {
    platform::Value::Dictionary dictionary;
    for (const auto& [key, value] : _jsonObject) dictionary[key] = value.jsonValue();
    return dictionary;
}

std::string KTGraphObject::description() const { return jsonValue().description(); }

KTGraphObjectArray* KTGraphObjectArray::graphObjectArrayWrappingArray(const platform::Value::Array& array) {
    return platform::makeAutoreleased<KTGraphObjectArray>(
        [&](KTGraphObjectArray& a) { return a.initWrappingArray(array); });
}

bool KTGraphObjectArray::initWrappingArray(const platform::Value::Array& array) {
    // assign discards earlier elements, unlike the dictionary's init, which adds to what is there.
    _jsonArray.assign(array.begin(), array.end());
    return true;
}

// The limit is passed in because insertion allows one position more than access. With 3 elements,
// removal and replacement accept 0 to 2, while insertObject accepts 3 too and then appends.
void KTGraphObjectArray::checkIndex(std::size_t index, std::size_t limit) const {
    if (index >= limit)
        throw platform::Exception(
            platform::kRangeException,
            "index " + std::to_string(index) + " beyond bounds [0 .. " + std::to_string(_jsonArray.size()) + "]");
}

KTGraphValue KTGraphObjectArray::graphObjectifyAtIndex(std::size_t index) {
    checkIndex(index, _jsonArray.size());
    _jsonArray[index] = KTGraphObject::graphObjectWrappingObject(_jsonArray[index]);
    return _jsonArray[index];
}

void KTGraphObjectArray::graphObjectifyAll() {
    for (std::size_t i = 0; i < _jsonArray.size(); ++i) graphObjectifyAtIndex(i);
}

std::vector<KTGraphValue> KTGraphObjectArray::objectEnumerator() {
    // The result is a copy of the elements, so the array may change during a walk, while the
    // wrappers in the copy are the very objects the array holds.
    graphObjectifyAll();
    return _jsonArray;
}

std::vector<KTGraphValue> KTGraphObjectArray::reverseObjectEnumerator() {
    graphObjectifyAll();
    return {_jsonArray.rbegin(), _jsonArray.rend()};
}

void KTGraphObjectArray::insertObject(const KTGraphValue& object, std::size_t index) {
    checkIndex(index, _jsonArray.size() + 1);
    _jsonArray.insert(_jsonArray.begin() + static_cast<std::ptrdiff_t>(index), object);
}

void KTGraphObjectArray::removeObjectAtIndex(std::size_t index) {
    checkIndex(index, _jsonArray.size());
    _jsonArray.erase(_jsonArray.begin() + static_cast<std::ptrdiff_t>(index));
}

void KTGraphObjectArray::removeLastObject() {
    // Index 0 is out of range just when the array is empty, so this throws before pop_back, which
    // is undefined on an empty vector.
    checkIndex(0, _jsonArray.size());
    _jsonArray.pop_back();
}

void KTGraphObjectArray::replaceObjectAtIndex(std::size_t index, const KTGraphValue& object) {
    checkIndex(index, _jsonArray.size());
    _jsonArray[index] = object;
}

platform::Value KTGraphObjectArray::jsonValue() const {
    platform::Value::Array array;
    for (const auto& value : _jsonArray) array.push_back(value.jsonValue());
    return array;
}

std::string KTGraphObjectArray::description() const { return jsonValue().description(); }
