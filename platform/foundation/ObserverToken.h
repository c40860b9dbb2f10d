// What adding an observer with a block hands back: the one handle that
// removes that observer again. The notification center, movie players and
// items, and the audio session all give out the same kind.
//
//   platform::ObserverToken token = center->addObserver(name, nullptr, nullptr, [](platform::Notification* n) { ... });
//   ...
//   center->removeObserver(token);
//
// A token is a small value: copies stand for the same registration and
// compare equal. Each registration gets an identity of its own that the
// token keeps alive, so a token that was already removed never matches a
// later registration (an address used again could).
//
// ObserverList is the registry behind the tokens where observers are plain
// callbacks kept in the order they were added.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "platform/foundation/Object.h"

namespace platform {

class [[nodiscard]] ObserverToken {
public:
    // No registration.
    ObserverToken() = default;
    // A token for a new registration, for those who register observers.
    static ObserverToken create() { return ObserverToken(make<Object>()); }

    explicit operator bool() const { return static_cast<bool>(_identity); }
    bool operator==(const ObserverToken& other) const { return _identity.get() == other._identity.get(); }

    // What stands for the registration, for registries that match by object.
    Object* identity() const { return _identity.get(); }

private:
    explicit ObserverToken(Ref<Object> identity) : _identity(std::move(identity)) {}
    Ref<Object> _identity;
};

// Observers in the order they were added, each handed out as a token. An
// `Entry` is an Object with a member `active` that removal clears, so that a
// call already under way or queued for it is skipped.
template <class Entry>
class ObserverList {
public:
    ObserverToken add(Ref<Entry> entry) {
        ObserverToken token = ObserverToken::create();
        _registrations.push_back({token, std::move(entry)});
        return token;
    }

    // False when `token` is not registered here (any more): an unbalanced
    // removal, which the owner reports in its own words.
    [[nodiscard]] bool remove(const ObserverToken& token) {
        auto it = std::find_if(_registrations.begin(), _registrations.end(),
                               [&](const Registration& r) { return r.token == token; });
        if (it == _registrations.end()) return false;
        it->entry->active = false;
        _registrations.erase(it);
        return true;
    }

    // Every observer stops being called, as their owner goes.
    void deactivateAll() {
        for (auto& r : _registrations) r.entry->active = false;
    }

    // The observers now, to walk while the callbacks add and remove.
    std::vector<Ref<Entry>> snapshot() const {
        std::vector<Ref<Entry>> entries;
        entries.reserve(_registrations.size());
        for (const auto& r : _registrations) entries.push_back(r.entry);
        return entries;
    }

    std::size_t size() const { return _registrations.size(); }

private:
    struct Registration {
        ObserverToken token;
        Ref<Entry> entry;
    };
    std::vector<Registration> _registrations;
};

}  // namespace platform
