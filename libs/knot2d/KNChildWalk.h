// KNChildWalk: a walk over a node's children for calls that may change them.
// Whatever a callee does to the list (remove itself, an earlier or a later
// sibling, add children, re-sort them), the walk reaches once each, in order,
// the children that still belong to the node when their turn comes:
//
//   - the children present when the walk begins come first, in their order;
//     the walk retains each of them until it ends, so none is freed under it;
//   - a child that has left the node before its turn is passed over;
//   - children added during the walk come after them, in the order they were
//     added, unless the walk is told to leave them out (Added::Skip);
//   - no child is reached twice, not even one removed and added back.
//
//   KNChildWalk walk(node);
//   while (KNNode* child = walk.next()) child->onExit();
//
// `peek` shows the child whose turn it is without moving on, for walks that
// stop at a boundary (the visit draws its node between the children of
// negative z and the others).
#pragma once

#include <cstddef>
#include <vector>

#include "platform/foundation/Object.h"

class KNNode;

class KNChildWalk {
public:
    enum class Added { Reach, Skip };

    explicit KNChildWalk(KNNode* parent, Added added = Added::Reach);
    KNChildWalk(const KNChildWalk&) = delete;
    KNChildWalk& operator=(const KNChildWalk&) = delete;

    // The child whose turn it is, or null when the walk is over.
    KNNode* peek();
    // The same, and the walk moves past it.
    KNNode* next();
    // Counts the first `count` children as reached: a walk that takes over
    // from a plain loop over the children at the first change to them.
    void skip(std::size_t count) { _position = count < _pending.size() ? count : _pending.size(); }

private:
    // Appends the children that joined the node since the walk began;
    // false when there are none.
    bool takeAdded();

    KNNode* _parent;  // the caller keeps it alive for the walk
    std::vector<platform::Ref<KNNode>> _pending;
    std::size_t _position = 0;
    Added _added;
};
