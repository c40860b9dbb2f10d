#include "knot2d/KNChildWalk.h"

#include "knot2d/KNNode.h"
#include "knot2d/support/KNArray.h"

KNChildWalk::KNChildWalk(KNNode* parent, Added added) : _parent(parent), _added(added) {
    KNArray* children = parent->children();
    if (!children || children->count() == 0) return;
    _pending.reserve(children->count());
    for (platform::Object* o : *children) _pending.emplace_back(static_cast<KNNode*>(o));
}

KNNode* KNChildWalk::peek() {
    for (;;) {
        for (; _position < _pending.size(); ++_position) {
            KNNode* child = _pending[_position].get();
            // Removal clears the parent link, so a child removed before its
            // turn (and not added back) no longer points here.
            if (child->parent() == _parent) return child;
        }
        if (_added == Added::Skip || !takeAdded()) return nullptr;
    }
}

KNNode* KNChildWalk::next() {
    KNNode* child = peek();
    if (child) ++_position;
    return child;
}

bool KNChildWalk::takeAdded() {
    KNArray* children = _parent->children();
    if (!children) return false;
    const std::size_t known = _pending.size();
    auto isKnown = [this, known](const KNNode* child) {
        for (std::size_t i = 0; i < known; ++i)
            if (_pending[i].get() == child) return true;
        return false;
    };
    bool added = false;
    // Removal and addition keep the relative order of the others, so each
    // known child is usually found just after the one before it; only a
    // re-sort during the walk needs the full search.
    std::size_t cursor = 0;
    for (platform::Object* o : *children) {
        auto* child = static_cast<KNNode*>(o);
        std::size_t k = cursor;
        while (k < known && _pending[k].get() != child) ++k;
        if (k < known) {
            cursor = k + 1;
            continue;
        }
        if (isKnown(child)) continue;
        _pending.emplace_back(child);
        added = true;
    }
    return added;
}
