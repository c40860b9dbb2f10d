// A graph object that stands for a user, read through its typed fields: the
// user's "name" and the value under "id". The view holds the graph object
// itself (a dictionary, as every graph object), so that it reads and writes
// the same entries as any other code that has the object.
//
//   KTGraphUser me = KTGraphUser::userFromResult(result);  // empty unless the reply is an object
//   if (me) label->setText(me.name().value_or("Logged in"));
//   picture->setProfileID(me.objectID());
//
// KTGraphUserProtocol() is the protocol of such objects for the access by
// message name (KTGraphObject::conformsToProtocol, forwardInvocation): "name",
// "setName:", "id" and "setId:", which every graph object implements.
#pragma once

#include <optional>
#include <string>

#include "platform/foundation/Object.h"
#include "social/core/KTGraphObject.h"

const KTProtocol& KTGraphUserProtocol();

class KTGraphUser {
public:
    // No user.
    KTGraphUser() = default;
    // The user `object` stands for; null gives no user.
    explicit KTGraphUser(KTGraphObject* object) : _object(object) {}
    // The user of a graph reply: its object, or no user when the reply is
    // not an object (a list, a plain value, nothing).
    static KTGraphUser userFromResult(const KTGraphValue& result);

    explicit operator bool() const { return _object != nullptr; }
    KTGraphObject* graphObject() const { return _object.get(); }

    // The entries when they are strings; nothing when absent, of another
    // type, or when there is no user. Ids are strings in the graph.
    std::optional<std::string> name() const;
    void setName(const std::string& name);
    std::optional<std::string> objectID() const;
    void setObjectID(const std::string& objectID);

    // The same graph object.
    bool operator==(const KTGraphUser& other) const { return _object.get() == other._object.get(); }

private:
    std::optional<std::string> stringAt(const std::string& key) const;

    platform::Ref<KTGraphObject> _object;
};
