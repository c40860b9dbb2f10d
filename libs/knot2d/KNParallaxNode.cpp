/*
 * Scrolls children at different rates by keeping, beside the inherited children array, a list of
 * records that tie each child to its ratio and offset. Adding a child appends a record and
 * removing one drops it, so that the two lists match. A visit works from the records, and moves
 * the children only when the summed position differs from the remembered one.
 */
#include "knot2d/KNParallaxNode.h"

#include "knot2d/knMacros.h"
#include "knot2d/support/KNArray.h"

using platform::Point;

// --- CGPointObject ------------------------------------------------------------------

CGPointObject* CGPointObject::pointWithCGPoint(const Point& ratio, const Point& offset) {
    return platform::makeAutoreleased<CGPointObject>(
        [&](CGPointObject& o) { return o.initWithCGPoint(ratio, offset); });
}

bool CGPointObject::initWithCGPoint(const Point& ratio, const Point& offset) {
    _ratio = ratio;
    _offset = offset;
    _child = nullptr;
    return true;
}

// --- KNParallaxNode ----------------------------------------------------------------------

KNParallaxNode* KNParallaxNode::node() {
    return platform::makeAutoreleased<KNParallaxNode>([](KNParallaxNode& n) { return n.init(); });
}

bool KNParallaxNode::init() {
    if (!KNNode::init()) return false;
    _parallaxArray = platform::make<KNArray>([](KNArray& a) { return a.initWithCapacity(5); });
    _lastPosition.reset();
    return true;
}

KNParallaxNode::~KNParallaxNode() = default;

// The entries must be CGPointObject records with a child set, since the visit casts and
// dereferences them unchecked.
void KNParallaxNode::setParallaxArray(KNArray* array) { _parallaxArray = array; }

void KNParallaxNode::addChild(KNNode*, std::int64_t, std::int64_t) {
    KNAssert(false, "ParallaxNode: use addChild:z:parallaxRatio:positionOffset instead");
}

void KNParallaxNode::addChild(KNNode* child, std::int64_t z, const Point& ratio, const Point& offset) {
    KNAssert(child != nullptr, "Argument must be non-nil");
    CGPointObject* record = CGPointObject::pointWithCGPoint(ratio, offset);
    record->setChild(child);
    _parallaxArray->addObject(record);
    child->setPosition(Point{_position.x * ratio.x + offset.x, _position.y * ratio.y + offset.y});
    KNNode::addChild(child, z, child->tag());
    // The new child is placed by the rule at the next visit, wherever the
    // node has got to by then.
    _lastPosition.reset();
}

// The record goes first: it holds a bare pointer, and the base call may release the child.
void KNParallaxNode::removeChild(KNNode* child, bool doCleanup) {
    for (std::uint64_t i = 0; i < _parallaxArray->count(); ++i) {
        auto* record = static_cast<CGPointObject*>(_parallaxArray->objectAtIndex(i));
        if (record->child() == child) {
            _parallaxArray->removeObjectAtIndex(i);
            break;
        }
    }
    KNNode::removeChild(child, doCleanup);
}

void KNParallaxNode::removeAllChildrenWithCleanup(bool doCleanup) {
    _parallaxArray->removeAllObjects();
    KNNode::removeAllChildrenWithCleanup(doCleanup);
}

// Ancestors' scale and rotation are left out of the sum.
Point KNParallaxNode::absolutePosition() {
    Point ret = _position;
    for (KNNode* node = this; node->parent(); node = node->parent()) ret = ret + node->parent()->position();
    return ret;
}

void KNParallaxNode::visit() {
    const Point p = absolutePosition();
    // The comparison is exact, so a child moved by hand keeps its place until the sum changes or a
    // child is added.
    if (!_lastPosition || p.x != _lastPosition->x || p.y != _lastPosition->y) {
        for (std::uint64_t i = 0; i < _parallaxArray->count(); ++i) {
            auto* record = static_cast<CGPointObject*>(_parallaxArray->objectAtIndex(i));
            // Subtracting p cancels the shift the child inherits from its parents. With p.x 100,
            // ratio 0.5 and offset 10, x is -40, which shows at 60.
            const double x = static_cast<float>(p.x * record->ratio().x - p.x + record->offset().x);
            const double y = static_cast<float>(p.y * record->ratio().y - p.y + record->offset().y);
            record->child()->setPosition(Point{x, y});
        }
        _lastPosition = p;
    }
    KNNode::visit();
}
