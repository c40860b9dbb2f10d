/*
 * Reads and writes a user's "name" and "id" straight in the shared graph object, with no copy kept
 * here. Without an object, reads give nothing, while the setters assert that there is one.
 */
#include "social/core/KTGraphUser.h"

#include "platform/foundation/Exception.h"

const KTProtocol& KTGraphUserProtocol() {
    // Adopting the base protocol is required, since conformsToProtocol refuses any protocol that
    // does not lead to it.
    static const KTProtocol& protocol =
        *new KTProtocol{"KTGraphUser", {"name", "setName:", "id", "setId:"}, {}, {&KTGraphObjectProtocol()}};
    return protocol;
}

KTGraphUser KTGraphUser::userFromResult(const KTGraphValue& result) { return KTGraphUser(result.graphObject()); }

std::optional<std::string> KTGraphUser::stringAt(const std::string& key) const {
    if (!_object) return std::nullopt;
    const platform::Value value = _object->objectForKey(key).value();
    // Also rejects a nested dictionary or array, which objectForKey returns as a wrapper.
    if (!value.isString()) return std::nullopt;
    return value.string();
}

std::optional<std::string> KTGraphUser::name() const { return stringAt("name"); }

std::optional<std::string> KTGraphUser::objectID() const { return stringAt("id"); }

void KTGraphUser::setName(const std::string& name) {
    platform::assertion(_object != nullptr, "KTGraphUser: no user to name", "KTGraphUser.cpp");
    _object->setObject(KTGraphValue(platform::Value(name)), "name");
}

void KTGraphUser::setObjectID(const std::string& objectID) {
    platform::assertion(_object != nullptr, "KTGraphUser: no user to give an id", "KTGraphUser.cpp");
    _object->setObject(KTGraphValue(platform::Value(objectID)), "id");
}
