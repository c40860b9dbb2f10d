// KNParallaxNode: a node whose children scroll at their own rates. Each child
// has a ratio and an offset; before a visit in which the node's absolute
// position (its own plus its ancestors' positions) has changed, every child
// is placed at
//
//   p * ratio - p + offset        (p: the absolute position)
//
// inside the node, so that on screen it sits at p * ratio + offset: ratio
// (1, 1) moves with the node, (0, 0) stays still, (0.5, 0.5) moves at half
// the speed. The usual way to scroll background planes.
//
//   KNParallaxNode* planes = KNParallaxNode::node();
//   planes->addChild(sky, -1, {0.1, 0}, {0, 0});
//   planes->addChild(hills, 0, {0.5, 0}, {0, 40});
//   planes->runAction(KNMoveBy::actionWithDuration(4, {-200, 0}));
#pragma once

#include <cstdint>
#include <optional>

#include "knot2d/KNNode.h"
#include "platform/foundation/Geometry.h"

class KNArray;

// The ratio and offset of one child of a parallax node.
class CGPointObject : public platform::Object {
public:
    // Autoreleased; no child yet.
    static CGPointObject* pointWithCGPoint(const platform::Point& ratio, const platform::Point& offset);
    bool initWithCGPoint(const platform::Point& ratio, const platform::Point& offset);

    const platform::Point& ratio() const { return _ratio; }
    void setRatio(const platform::Point& ratio) { _ratio = ratio; }
    const platform::Point& offset() const { return _offset; }
    void setOffset(const platform::Point& offset) { _offset = offset; }
    KNNode* child() const { return _child; }
    void setChild(KNNode* child) { _child = child; }

private:
    platform::Point _ratio{};
    platform::Point _offset{};
    KNNode* _child = nullptr;  // not retained: the node's children array holds it
};

class KNParallaxNode : public KNNode {
public:
    static KNParallaxNode* node();

    KNParallaxNode() = default;
    bool init() override;

    // Asserts "ParallaxNode: use addChild:z:parallaxRatio:positionOffset
    // instead": a child needs its ratio and offset.
    using KNNode::addChild;
    void addChild(KNNode* child, std::int64_t z, std::int64_t tag) override;
    // Places the child at (position * ratio + offset) and adds it with its
    // own tag; the next visit places it by the rule above.
    void addChild(KNNode* child, std::int64_t z, const platform::Point& ratio, const platform::Point& offset);
    using KNNode::removeChild;
    void removeChild(KNNode* child, bool doCleanup) override;
    using KNNode::removeAllChildrenWithCleanup;
    void removeAllChildrenWithCleanup(bool doCleanup) override;

    // This node's position plus every ancestor's (positions only).
    platform::Point absolutePosition();
    // Places the children when the absolute position changed, then visits.
    void visit() override;

    // The records, in the order the children were added.
    KNArray* parallaxArray() const { return _parallaxArray; }
    void setParallaxArray(KNArray* array);

protected:
    ~KNParallaxNode() override;

private:
    platform::Ref<KNArray> _parallaxArray;
    // Where the children were last placed for; none until the first visit
    // and after a child is added, so that the next visit places them all.
    std::optional<platform::Point> _lastPosition;
};
