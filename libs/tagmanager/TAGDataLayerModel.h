// The data layer's model of everything pushed: a tree of maps and lists that
// pushed values merge into, bounded in bytes. The data layer (TAGDataLayer.h)
// owns one and guards it with its lock.
//
//   model.merge("user.id", TAGString::stringWithString("7"));   // {user: {id: "7"}}
//   model.get("user");        // a copy of the map {id: "7"}
//   model.trim(maxBytes);     // the least recently written values go first
//
// What is dropped to make room: every entry of a map (a leaf value, a list
// with everything in it, or a map) is written when a push merges into it,
// and the entries of a map are written before the map itself, so the entry
// written least recently never holds one written later: it is a value, a
// list, or a map emptied by earlier drops, and dropping it leaves every
// newer value in place. Lists are kept or dropped whole.
//
// The walks here follow the model's depth, which the data layer keeps within
// TAGLimits::kValueDepth by refusing deeper updates where they enter.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/foundation/Object.h"
#include "tagmanager/util/TAGObjects.h"

class TAGDataLayerModel {
public:
    // What one object of the model is counted as, besides its text: about
    // what the model's node, the object and its place in a map take.
    static constexpr std::size_t kObjectBytes = 64;

    TAGDataLayerModel();
    ~TAGDataLayerModel();
    TAGDataLayerModel(const TAGDataLayerModel&) = delete;
    TAGDataLayerModel& operator=(const TAGDataLayerModel&) = delete;

    // Merges `value` under the dotted `key`, each part a map: a list merges
    // into a list, a map into a map (each replacing what is not one), any
    // other value replaces what was there. Leaf values are kept as they are,
    // not copied.
    void merge(const std::string& key, platform::Object* value);
    // The value at a dotted path: null when absent or under a list or a
    // leaf, the null object at or below a null. Maps and lists come back as
    // copies; leaf values as they were pushed.
    platform::Ref<platform::Object> get(const std::string& key) const;

    // About the bytes the model takes, as measure() counts them: each map,
    // list, value and key, a key whatever it holds.
    std::size_t bytes() const;
    // Drops the entries written least recently until bytes() is at most
    // `maxBytes`; how many went.
    std::size_t trim(std::size_t maxBytes);

    // How many bytes and how many levels of maps and lists `value` holds
    // ("x" none, {a: [1]} two): kObjectBytes for every object in it, the keys
    // of its maps and everything in them included, and the text of its
    // strings. This is the one measure of what the data layer keeps, wherever
    // it keeps it. The walk stops as soon as either is past its limit (the
    // result is then past it too), so that a value that shares its parts
    // many times over, or holds itself, is measured in time bounded by the
    // limits. Objects of other kinds than strings, numbers, booleans, the
    // null object, lists and maps cannot be measured: they are counted apart,
    // and the data layer refuses them.
    struct Size {
        std::size_t bytes = 0;
        std::size_t depth = 0;
        std::size_t unmeasured = 0;
    };
    static Size measure(const platform::Object* value, std::size_t maxBytes, std::size_t maxDepth);

    // The tree's parts, in the source file.
    struct Node;
    struct Index;

private:
    Node* put(Node& map, platform::Ref<platform::Object> key, std::unique_ptr<Node> child, std::ptrdiff_t& delta);
    void erase(Node& map, Node& child);
    std::ptrdiff_t mergeEntry(Node& map, const platform::Ref<platform::Object>& key, platform::Object* value);
    std::ptrdiff_t mergeList(Node& list, const TAGArray& from);
    std::ptrdiff_t mergeMap(Node& map, const TAGDictionary& from);
    std::ptrdiff_t replaceElement(Node& list, std::size_t i, std::unique_ptr<Node> element);
    void touch(Node& node);
    void unlink(Node& node);
    void forget(Node& subtree);

    std::unique_ptr<Node> _root;
    // Entries of maps, least recently written first.
    Node* _oldest = nullptr;
    Node* _newest = nullptr;
};
