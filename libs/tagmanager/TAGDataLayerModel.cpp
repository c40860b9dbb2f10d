#include "tagmanager/TAGDataLayerModel.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tagmanager/util/TAGBoolean.h"
#include "tagmanager/util/TAGLimits.h"

// Every key the data layer admits is hashed in full.
static_assert(TAGLimits::kModelBytes.value / TAGDataLayerModel::kObjectBytes <= kTAGHashedObjects,
              "a key within the model's bytes holds no more objects than a hash walks");

using platform::Object;
using platform::Ref;

struct TAGDataLayerModel::Index {
    struct Hash {
        std::size_t operator()(const Object* key) const { return key->hash(); }
    };
    struct Equal {
        bool operator()(const Object* a, const Object* b) const { return a->isEqual(b); }
    };
    // Key (held by its node) -> position among the map's children.
    std::unordered_map<const Object*, std::size_t, Hash, Equal> positions;
};

struct TAGDataLayerModel::Node {
    enum class Kind : std::uint8_t { Leaf, Map, List };

    explicit Node(Kind k) : kind(k) {
        if (k == Kind::Map) index = std::make_unique<Index>();
    }

    // An entry of a map that is not inside a list: what trimming drops.
    bool isEntry() const { return parent && parent->kind == Kind::Map && !inList; }

    Kind kind;
    // Below a list: kept or dropped with it, never on its own.
    bool inList = false;
    Node* parent = nullptr;
    Ref<Object> key;   // its key in its parent map
    Ref<Object> leaf;  // a leaf's value, as pushed
    // A map's children in the order their keys were first set, with holes
    // where entries were dropped; a list's elements.
    std::vector<std::unique_ptr<Node>> children;
    std::unique_ptr<Index> index;
    std::size_t holes = 0;
    // This node's bytes and those of everything below it.
    std::size_t bytes = 0;
    // Entries in the order they were written.
    Node* older = nullptr;
    Node* newer = nullptr;
    bool linked = false;
};

namespace {

using ModelNode = TAGDataLayerModel::Node;

std::vector<std::string> modelKeyParts(const std::string& key) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = key.find('.', start);
        parts.push_back(key.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) return parts;
        start = dot + 1;
    }
}

std::size_t modelTextBytes(const Object* object) {
    if (const auto* string = dynamic_cast<const TAGString*>(object)) return string->string().size();
    return 0;
}

// What a key holds, all of it: the data layer admitted it, so the walk ends
// within the model's bytes.
std::size_t modelKeyBytes(const Object* key) {
    if (const auto* string = dynamic_cast<const TAGString*>(key))
        return TAGDataLayerModel::kObjectBytes + string->string().size();
    return TAGDataLayerModel::measure(key, TAGLimits::kModelBytes.value + 1, TAGLimits::kValueDepth.value + 1).bytes;
}

// The kinds the model can measure; anything else is counted apart.
bool isMeasurable(const Object* object) {
    return dynamic_cast<const TAGString*>(object) || dynamic_cast<const TAGNumber*>(object) ||
           dynamic_cast<const TAGBoolean*>(object) || object == TAGNull::null() ||
           dynamic_cast<const TAGArray*>(object) || dynamic_cast<const TAGDictionary*>(object);
}

void addModelBytes(ModelNode& node, std::ptrdiff_t delta) {
    node.bytes = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(node.bytes) + delta);
}

// A node and every map above it.
void addModelBytesUp(ModelNode* node, std::ptrdiff_t delta) {
    for (; node; node = node->parent) addModelBytes(*node, delta);
}

std::unique_ptr<ModelNode> newModelNode(ModelNode::Kind kind, Ref<Object> leaf = nullptr) {
    auto node = std::make_unique<ModelNode>(kind);
    node->bytes = TAGDataLayerModel::kObjectBytes + modelTextBytes(leaf.get());
    node->leaf = std::move(leaf);
    return node;
}

ModelNode* findInModelMap(const ModelNode& map, const Object* key) {
    auto found = map.index->positions.find(key);
    return found == map.index->positions.end() ? nullptr : map.children[found->second].get();
}

void compactModelMap(ModelNode& map) {
    std::erase(map.children, nullptr);
    map.holes = 0;
    map.index->positions.clear();
    for (std::size_t i = 0; i < map.children.size(); ++i) map.index->positions.emplace(map.children[i]->key.get(), i);
}

// Maps and lists are copied; leaves are handed out as they were pushed. The
// model's depth is bounded where values enter (see the header).
Ref<Object> copyModelNode(const ModelNode& node) {
    switch (node.kind) {
        case ModelNode::Kind::Leaf: return node.leaf;
        case ModelNode::Kind::Map: {
            Ref<TAGDictionary> map(TAGDictionary::dictionary());
            for (const auto& child : node.children)
                if (child) map->setObject(copyModelNode(*child), child->key);
            return map;
        }
        case ModelNode::Kind::List: {
            Ref<TAGArray> list(TAGArray::array());
            for (const auto& child : node.children) list->addObject(copyModelNode(*child));
            return list;
        }
    }
    return nullptr;
}

}  // namespace

TAGDataLayerModel::TAGDataLayerModel() : _root(newModelNode(Node::Kind::Map)) {}

TAGDataLayerModel::~TAGDataLayerModel() = default;

std::size_t TAGDataLayerModel::bytes() const { return _root->bytes; }

// ---- writing

void TAGDataLayerModel::unlink(Node& node) {
    if (!node.linked) return;
    (node.older ? node.older->newer : _oldest) = node.newer;
    (node.newer ? node.newer->older : _newest) = node.older;
    node.older = node.newer = nullptr;
    node.linked = false;
}

void TAGDataLayerModel::touch(Node& node) {
    if (!node.isEntry()) return;
    unlink(node);
    node.older = _newest;
    (_newest ? _newest->newer : _oldest) = &node;
    _newest = &node;
    node.linked = true;
}

void TAGDataLayerModel::forget(Node& subtree) {
    std::vector<Node*> pending{&subtree};
    while (!pending.empty()) {
        Node* node = pending.back();
        pending.pop_back();
        unlink(*node);
        for (const auto& child : node->children)
            if (child && !child->inList) pending.push_back(child.get());
    }
}

TAGDataLayerModel::Node* TAGDataLayerModel::put(Node& map, Ref<Object> key, std::unique_ptr<Node> child,
                                                std::ptrdiff_t& delta) {
    child->parent = &map;
    child->inList = map.inList;
    child->bytes += modelKeyBytes(key.get());
    child->key = std::move(key);
    Node* placed = child.get();
    delta += static_cast<std::ptrdiff_t>(placed->bytes);
    auto& positions = map.index->positions;
    if (auto found = positions.find(placed->key.get()); found != positions.end()) {
        const std::size_t at = found->second;
        // The old entry's key goes with it: the position is keyed by the new one.
        positions.erase(found);
        std::unique_ptr<Node> old = std::exchange(map.children[at], std::move(child));
        positions.emplace(placed->key.get(), at);
        delta -= static_cast<std::ptrdiff_t>(old->bytes);
        forget(*old);
    } else {
        map.children.push_back(std::move(child));
        positions.emplace(placed->key.get(), map.children.size() - 1);
    }
    return placed;
}

void TAGDataLayerModel::erase(Node& map, Node& child) {
    auto found = map.index->positions.find(child.key.get());
    if (found == map.index->positions.end()) return;
    const std::size_t at = found->second;
    map.index->positions.erase(found);
    std::unique_ptr<Node> gone = std::move(map.children[at]);
    forget(*gone);
    // Holes are swept out once they are half the map, so dropping entries
    // one by one costs each a constant share.
    if (++map.holes > 16 && map.holes * 2 > map.children.size()) compactModelMap(map);
}

std::ptrdiff_t TAGDataLayerModel::replaceElement(Node& list, std::size_t i, std::unique_ptr<Node> element) {
    element->parent = &list;
    element->inList = true;
    const auto delta =
        static_cast<std::ptrdiff_t>(element->bytes) - static_cast<std::ptrdiff_t>(list.children[i]->bytes);
    list.children[i] = std::move(element);
    return delta;
}

std::ptrdiff_t TAGDataLayerModel::mergeEntry(Node& map, const Ref<Object>& key, Object* value) {
    Node* slot = findInModelMap(map, key.get());
    std::ptrdiff_t delta = 0;
    if (const auto* list = dynamic_cast<const TAGArray*>(value)) {
        if (!slot || slot->kind != Node::Kind::List) slot = put(map, key, newModelNode(Node::Kind::List), delta);
        const std::ptrdiff_t merged = mergeList(*slot, *list);
        addModelBytes(*slot, merged);
        delta += merged;
    } else if (const auto* inner = dynamic_cast<const TAGDictionary*>(value)) {
        if (!slot || slot->kind != Node::Kind::Map) slot = put(map, key, newModelNode(Node::Kind::Map), delta);
        const std::ptrdiff_t merged = mergeMap(*slot, *inner);
        addModelBytes(*slot, merged);
        delta += merged;
    } else {
        slot = put(map, key, newModelNode(Node::Kind::Leaf, Ref<Object>(value)), delta);
    }
    // After everything below it: an entry is never older than what it holds.
    touch(*slot);
    return delta;
}

std::ptrdiff_t TAGDataLayerModel::mergeMap(Node& map, const TAGDictionary& from) {
    std::ptrdiff_t delta = 0;
    for (const auto& [key, value] : from.entries()) delta += mergeEntry(map, key, value.get());
    return delta;
}

std::ptrdiff_t TAGDataLayerModel::mergeList(Node& list, const TAGArray& from) {
    std::ptrdiff_t delta = 0;
    // A shorter list never shortens the model's: the rest stays.
    while (list.children.size() < from.count()) {
        auto padding = newModelNode(Node::Kind::Leaf, Ref<Object>(TAGNull::null()));
        padding->parent = &list;
        padding->inList = true;
        delta += static_cast<std::ptrdiff_t>(padding->bytes);
        list.children.push_back(std::move(padding));
    }
    for (std::size_t i = 0; i < from.count(); ++i) {
        Object* element = from.objectAtIndex(i);
        const auto* innerList = dynamic_cast<const TAGArray*>(element);
        const auto* innerMap = dynamic_cast<const TAGDictionary*>(element);
        if (!innerList && !innerMap) {
            delta += replaceElement(list, i, newModelNode(Node::Kind::Leaf, Ref<Object>(element)));
            continue;
        }
        const Node::Kind kind = innerList ? Node::Kind::List : Node::Kind::Map;
        if (list.children[i]->kind != kind) delta += replaceElement(list, i, newModelNode(kind));
        Node& target = *list.children[i];
        const std::ptrdiff_t merged = innerList ? mergeList(target, *innerList) : mergeMap(target, *innerMap);
        addModelBytes(target, merged);
        delta += merged;
    }
    return delta;
}

void TAGDataLayerModel::merge(const std::string& key, Object* value) {
    const std::vector<std::string> parts = modelKeyParts(key);
    Node* map = _root.get();
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        Ref<Object> part(TAGString::stringWithString(parts[i]));
        Node* next = findInModelMap(*map, part.get());
        if (!next || next->kind != Node::Kind::Map) {
            std::ptrdiff_t delta = 0;
            next = put(*map, std::move(part), newModelNode(Node::Kind::Map), delta);
            addModelBytesUp(map, delta);
        }
        map = next;
    }
    addModelBytesUp(map, mergeEntry(*map, Ref<Object>(TAGString::stringWithString(parts.back())), value));
    // The maps of the key's path were written too, after what they hold.
    for (Node* node = map; node != _root.get(); node = node->parent) touch(*node);
}

std::size_t TAGDataLayerModel::trim(std::size_t maxBytes) {
    std::size_t dropped = 0;
    while (_root->bytes > maxBytes && _oldest) {
        Node* entry = _oldest;
        Node* map = entry->parent;
        const auto bytes = static_cast<std::ptrdiff_t>(entry->bytes);
        erase(*map, *entry);
        addModelBytesUp(map, -bytes);
        ++dropped;
    }
    return dropped;
}

// ---- reading

Ref<Object> TAGDataLayerModel::get(const std::string& key) const {
    const Node* node = _root.get();
    for (const std::string& part : modelKeyParts(key)) {
        if (node->kind != Node::Kind::Map) return nullptr;
        Ref<Object> partKey(TAGString::stringWithString(part));
        node = findInModelMap(*node, partKey.get());
        if (!node) return nullptr;
        if (node->kind == Node::Kind::Leaf && node->leaf.get() == TAGNull::null()) return node->leaf;
    }
    return copyModelNode(*node);
}

TAGDataLayerModel::Size TAGDataLayerModel::measure(const Object* value, std::size_t maxBytes, std::size_t maxDepth) {
    Size size;
    // Each object is counted when it is found, its text when it is visited:
    // the walk ends as soon as the count passes the limit, so it never holds
    // more than the limit allows, however often the value shares its parts.
    size.bytes = kObjectBytes;
    std::vector<std::pair<const Object*, std::size_t>> pending{{value, 0}};  // object, containers above it
    while (!pending.empty() && size.bytes <= maxBytes && size.depth <= maxDepth) {
        const Object* object = pending.back().first;
        const std::size_t above = pending.back().second;
        pending.pop_back();
        size.bytes += modelTextBytes(object);
        if (!isMeasurable(object)) ++size.unmeasured;
        const auto* list = dynamic_cast<const TAGArray*>(object);
        const auto* map = dynamic_cast<const TAGDictionary*>(object);
        if (!list && !map) continue;
        size.depth = std::max(size.depth, above + 1);
        // A key is walked as its value is: a map's keys may be any object.
        auto found = [&](const Object* child, const Object* key) {
            size.bytes += kObjectBytes;
            pending.emplace_back(child, above + 1);
            if (key) {
                size.bytes += kObjectBytes;
                pending.emplace_back(key, above + 1);
            }
            return size.bytes <= maxBytes;
        };
        if (list) {
            for (const auto& element : list->objects())
                if (!found(element.get(), nullptr)) break;
        } else {
            for (const auto& [key, entry] : map->entries())
                if (!found(entry.get(), key.get())) break;
        }
    }
    return size;
}
