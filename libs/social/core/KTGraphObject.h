// Answers of the network's graph interface as objects: KTGraphObject is a
// dictionary and KTGraphObjectArray an array whose nested dictionaries and
// arrays become graph objects the first time they are read, and stay the same
// objects afterwards.
//
//   KTGraphObject* me = KTGraphObject::graphObjectWrappingDictionary(json.dictionaryValue());
//   KTGraphObject* place = me->objectForKey("location").graphObject();   // wrapped once
//   me->forwardInvocation("setFirstName:", platform::Value("Ann"));       // stores "firstName"
//   me->forwardInvocation("firstName");                                   // reads it
//
// Typed access goes by message name, without code per field: a name without
// ":" reads the key of that name, "setX:" writes the key "x"; any other name
// is not understood (kInvalidArgumentException, as for an unknown message).
// A protocol (KTProtocol) whose messages are all of these kinds can be taken
// as implemented by every graph object. Graph objects belong to one thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"

class KTGraphObject;
class KTGraphObjectArray;

// One element of a graph object or array: a plain value, or a wrapper.
class KTGraphValue {
public:
    KTGraphValue() = default;
    KTGraphValue(platform::Value value) : _value(std::move(value)) {}
    KTGraphValue(const char* text) : _value(text) {}
    KTGraphValue(KTGraphObject* object);
    KTGraphValue(KTGraphObjectArray* array);

    const platform::Value& value() const { return _value; }
    KTGraphObject* graphObject() const;
    KTGraphObjectArray* graphArray() const;
    bool isNull() const { return !_object && _value.isNull(); }
    // The plain JSON value, wrappers unwrapped.
    platform::Value jsonValue() const;

private:
    platform::Value _value;
    platform::Ref<platform::Object> _object;  // a KTGraphObject or KTGraphObjectArray
};

// What the message of a name does for a graph object.
enum KTGraphObjectImplType {
    KTGraphObjectImplTypeNone = 0,
    KTGraphObjectImplTypeGetter = 1,
    KTGraphObjectImplTypeSetter = 2
};

// A protocol as the inference sees it: its message names and the protocols it
// adopts.
struct KTProtocol {
    std::string name;
    std::vector<std::string> requiredInstanceMethods;
    std::vector<std::string> optionalInstanceMethods;
    std::vector<const KTProtocol*> adoptedProtocols;

    // The protocol itself or one it adopts, directly or not, is `other`.
    bool conformsTo(const KTProtocol& other) const;
};

// The protocol every graph object implements.
const KTProtocol& KTGraphObjectProtocol();

class KTGraphObject : public platform::Object {
public:
    static KTGraphObject* graphObject();  // empty, autoreleased
    static KTGraphObject* graphObjectWrappingDictionary(const platform::Value::Dictionary& dictionary);
    // A graph object is its own wrapper.
    static KTGraphObject* graphObjectWrappingDictionary(KTGraphObject* object) { return object; }
    // Dictionaries and arrays wrapped (autoreleased); anything else as it is.
    static KTGraphValue graphObjectWrappingObject(const KTGraphValue& object);

    static KTGraphObject* storyActionForPost();
    static KTGraphObject* storyObjectForPost();
    static KTGraphObject* storyObjectForPostWithType(const std::optional<std::string>& type,
                                                     const std::optional<std::string>& title,
                                                     const std::optional<KTGraphValue>& image,
                                                     const std::optional<KTGraphValue>& url,
                                                     const std::optional<std::string>& description);
    // The same object, or both with the same string "id".
    static bool isGraphObjectID(KTGraphObject* a, KTGraphObject* b);

    static KTGraphObjectImplType inferredImplTypeForSelector(const std::string& selector);
    static bool isProtocolImplementationInferable(const KTProtocol& protocol, bool checkKTGraphObjectAdoption);

    bool initWrappingDictionary(const platform::Value::Dictionary& dictionary);

    std::size_t count() const { return _jsonObject.size(); }
    // The value, wrapped once when it is a dictionary or an array; null when absent.
    KTGraphValue objectForKey(const std::string& key);
    void setObject(const KTGraphValue& object, const std::string& key);
    void removeObjectForKey(const std::string& key) { _jsonObject.erase(key); }
    // Every key, every value wrapped first.
    std::vector<std::string> keyEnumerator();
    KTGraphValue graphObjectifyAtKey(const std::string& key);
    void graphObjectifyAll();

    bool provisionedForPost() const;
    void setProvisionedForPost(bool provisioned);
    KTGraphValue objectID() { return objectForKey("id"); }
    void setObjectID(const KTGraphValue& id) { setObject(id, "id"); }
    KTGraphValue objectDescription() { return objectForKey("description"); }
    void setObjectDescription(const KTGraphValue& text) { setObject(text, "description"); }

    // Messages by name.
    bool respondsToSelector(const std::string& selector) const;
    bool conformsToProtocol(const KTProtocol& protocol) const;
    KTGraphValue forwardInvocation(const std::string& selector, const std::optional<KTGraphValue>& argument = {});

    platform::Value jsonValue() const;
    std::string description() const override;

private:
    std::map<std::string, KTGraphValue> _jsonObject;
};

class KTGraphObjectArray : public platform::Object {
public:
    static KTGraphObjectArray* graphObjectArrayWrappingArray(const platform::Value::Array& array);
    static KTGraphObjectArray* graphObjectArrayWrappingArray(KTGraphObjectArray* array) { return array; }
    bool initWrappingArray(const platform::Value::Array& array);

    std::size_t count() const { return _jsonArray.size(); }
    KTGraphValue objectAtIndex(std::size_t index) { return graphObjectifyAtIndex(index); }
    KTGraphValue graphObjectifyAtIndex(std::size_t index);
    void graphObjectifyAll();
    std::vector<KTGraphValue> objectEnumerator();
    std::vector<KTGraphValue> reverseObjectEnumerator();

    void insertObject(const KTGraphValue& object, std::size_t index);
    void removeObjectAtIndex(std::size_t index);
    void addObject(const KTGraphValue& object) { _jsonArray.push_back(object); }
    void removeLastObject();
    void replaceObjectAtIndex(std::size_t index, const KTGraphValue& object);

    platform::Value jsonValue() const;
    std::string description() const override;

private:
    void checkIndex(std::size_t index, std::size_t limit) const;
    std::vector<KTGraphValue> _jsonArray;
};
