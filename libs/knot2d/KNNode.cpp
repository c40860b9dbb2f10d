/*
 * Implements a tree of placed, drawable nodes in which a parent keeps its children in an array and
 * each child points back to its parent. Changes of position, rotation, scale, skew, anchor or size
 * only mark cached matrices dirty; these are rebuilt when drawing or a conversion asks for them.
 * visit sorts the children if needed and draws them around the node's own draw. Enter, exit and
 * clean-up messages pass down the tree, and _isRunning decides whether an added or removed child
 * gets them and whether new actions and timers start paused. The last part hands colour and
 * opacity down to the children.
 */
#include "knot2d/KNNode.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

#include "knot2d/KNActionManager.h"
#include "knot2d/KNCamera.h"
#include "knot2d/KNChildWalk.h"
#include "knot2d/KNGLProgram.h"
#include "knot2d/KNGrid.h"
#include "knot2d/knMacros.h"
#include "knot2d/support/KNArray.h"
#include "knot2d/support/TransformUtils.h"
#include "mxmath/matrix.h"
#include "platform/foundation/Log.h"
#include "platform/ui/Touch.h"

using platform::AffineTransform;
using platform::Point;
using platform::Rect;
using platform::Size;

namespace {

// Stamped on every added or reordered child, then increased: among siblings
// of equal z, the later stamp draws later.
std::uint64_t globalOrderOfArrival = 1;

// Shared by all nodes. init takes the managers from here once per node, while the window and touch
// conversions read it at each call.
KNNodeDirectorHooks directorHooksStorage;

// Degrees to radians, in single precision as the transform has always used.
constexpr float kNodeDegreesToRadians = 0.017453292f;

// A singular transform (a scale of 0) has no inverse; keeping it as it is
// leaves conversions finite instead of filling them with infinities.
AffineTransform invertedOrSame(const AffineTransform& t) {
    std::optional<AffineTransform> inverse = t.inverted();
    return inverse ? *inverse : t;
}

// Children whose removal is under way, innermost last (main thread only). A
// callee that asks, from the child's exit or clean-up, to remove the child
// again is not obeyed a second time: the removal already running finishes
// it, with clean-up when either request asked for it.
struct Detaching {
    const KNNode* child;
    // detachChild reads this only after the exit messages, so a nested request made during them
    // can still turn it on.
    bool cleanup;
};
// Allocated and never freed, so it is still there for nodes that are taken apart while static
// objects are being destroyed.
auto& detaching = *new std::vector<Detaching>();

// The result points into the vector, so it is good only until the next entry is pushed or popped.
Detaching* findDetaching(const KNNode* child) {
    for (Detaching& d : detaching)
        if (d.child == child) return &d;
    return nullptr;
}

}  // namespace

// --- Creation ----------------------------------------------------------------

KNNode* KNNode::node() { return platform::makeAutoreleased<KNNode>(&KNNode::init); }

bool KNNode::init() {
    // A missing hook leaves its manager null, and the node's calls that need that manager then do
    // nothing.
    const KNNodeDirectorHooks& hooks = directorHooksStorage;
    setActionManager(hooks.actionManager ? hooks.actionManager() : nullptr);
    setScheduler(hooks.scheduler ? hooks.scheduler() : nullptr);
    return true;
}

KNNode::~KNNode() {
    _actionManager = nullptr;
    _scheduler = nullptr;
    _camera = nullptr;
    _grid = nullptr;
    _shaderProgram = nullptr;
    _userObject = nullptr;
    if (_children) {
        // A child that is also held elsewhere outlives this node, so its back pointer is cleared
        // before the array lets go of it; otherwise it would dangle.
        for (platform::Object* o : *_children) static_cast<KNNode*>(o)->_parent = nullptr;
        _children = nullptr;
    }
}

// Stops the node's own actions and timers first, then goes down the tree. Parent and child links
// stay as they are, so this alone does not remove anything.
void KNNode::cleanup() {
    stopAllActions();
    unscheduleAllSelectors();
    KNChildWalk walk(this);
    while (KNNode* child = walk.next()) child->cleanup();
}

std::string KNNode::description() const {
    return platform::format("<%s = %p | Tag = %ld>", className().c_str(), static_cast<const void*>(this),
                            static_cast<long>(_tag));
}

void KNNode::setDirectorHooks(const KNNodeDirectorHooks& hooks) { directorHooksStorage = hooks; }

const KNNodeDirectorHooks& KNNode::directorHooks() { return directorHooksStorage; }

// --- Placement ---------------------------------------------------------------

float KNNode::rotation() const {
    // setRotationX and setRotationY can set the angles apart; a single value exists only while
    // they are equal.
    KNAssert(_rotationX == _rotationY, "KNNode#rotation. RotationX != RotationY. Don't know which one to return");
    return _rotationX;
}

void KNNode::setRotation(float rotation) {
    _rotationX = _rotationY = rotation;
    // The two matrices have separate flags because each is rebuilt only when its own getter is
    // called. A change that affects placement has to set both.
    _isTransformDirty = _isInverseDirty = true;
}

void KNNode::setRotationX(float rotationX) {
    _rotationX = rotationX;
    _isTransformDirty = _isInverseDirty = true;
}

void KNNode::setRotationY(float rotationY) {
    _rotationY = rotationY;
    _isTransformDirty = _isInverseDirty = true;
}

float KNNode::scale() const {
    KNAssert(_scaleX == _scaleY, "KNNode#scale. ScaleX != ScaleY. Don't know which one to return");
    return _scaleX;
}

void KNNode::setScale(float scale) {
    _scaleX = _scaleY = scale;
    _isTransformDirty = _isInverseDirty = true;
}

void KNNode::setScaleX(float scaleX) {
    _scaleX = scaleX;
    _isTransformDirty = _isInverseDirty = true;
}

void KNNode::setScaleY(float scaleY) {
    _scaleY = scaleY;
    _isTransformDirty = _isInverseDirty = true;
}

void KNNode::setSkewX(float skewX) {
    _skewX = skewX;
    _isTransformDirty = _isInverseDirty = true;
}

void KNNode::setSkewY(float skewY) {
    _skewY = skewY;
    _isTransformDirty = _isInverseDirty = true;
}

void KNNode::setPosition(const Point& position) {
    _position = position;
    _isTransformDirty = _isInverseDirty = true;
}

void KNNode::setAnchorPoint(const Point& anchorPoint) {
    // An unchanged anchor keeps the cached matrices valid.
    if (anchorPoint == _anchorPoint) return;
    _anchorPoint = anchorPoint;
    // A size of 40 x 20 with anchor (0.5, 0.5) gives (20, 10). setContentSize repeats this
    // product, since either factor can change.
    _anchorPointInPoints = {_contentSize.width * _anchorPoint.x, _contentSize.height * _anchorPoint.y};
    _isTransformDirty = _isInverseDirty = true;
}

void KNNode::setContentSize(const Size& contentSize) {
    if (contentSize == _contentSize) return;
    _contentSize = contentSize;
    _anchorPointInPoints = {_contentSize.width * _anchorPoint.x, _contentSize.height * _anchorPoint.y};
    _isTransformDirty = _isInverseDirty = true;
}

// Marks nothing dirty: the value is not part of the cached matrix, and transform() reads it afresh
// each time.
void KNNode::setVertexZ(float vertexZ) { _vertexZ = vertexZ; }

void KNNode::setIgnoreAnchorPointForPosition(bool ignore) {
    if (ignore == _ignoreAnchorPointForPosition) return;
    _ignoreAnchorPointForPosition = ignore;
    _isTransformDirty = _isInverseDirty = true;
}

Rect KNNode::boundingBox() {
    // The rectangle starts at the node's own origin; the matrix already holds the anchor offset,
    // so the result is in the parent's space.
    Rect rect{{0, 0}, _contentSize};
    return nodeToParentTransform().apply(rect);
}

// --- Properties --------------------------------------------------------------

void KNNode::setZOrder(std::int64_t zOrder) {
    // Without a parent only the z is stored, for a later addChild(child) to pick up. With one,
    // reorderChild also renews the arrival stamp and asks for a sort.
    _setZOrder(zOrder);
    if (_parent) _parent->reorderChild(this, zOrder);
}

void KNNode::setShaderProgram(KNGLProgram* program) { _shaderProgram = program; }

KNCamera* KNNode::camera() {
    // Merely asking for the camera creates it, and from then on transform() applies it.
    if (!_camera) _camera = platform::make<KNCamera>(&KNCamera::init);
    return _camera.get();
}

void KNNode::setGrid(KNGridBase* grid) { _grid = grid; }

// --- Children ----------------------------------------------------------------

void KNNode::childrenAlloc() {
    // Made on the first addChild, so a node that never had children has no array and visit goes
    // straight to draw.
    _children = platform::make<KNArray>([](KNArray& a) { return a.initWithCapacity(4); });
}

KNNode* KNNode::getChildByTag(std::int64_t tag) const {
    KNAssert(tag != kKNNodeTagInvalid, "Invalid tag");
    if (!_children) return nullptr;
    for (platform::Object* o : *_children) {
        auto* child = static_cast<KNNode*>(o);
        // With duplicate tags the first in array order wins, and sorting can change which one that
        // is.
        if (child->_tag == tag) return child;
    }
    return nullptr;
}

// The other two overloads take the missing z or tag from the child and end here. The child must
// have no parent, so moving a node means removing it first.
void KNNode::addChild(KNNode* child, std::int64_t z, std::int64_t tag) {
    KNAssert(child != nullptr, "Argument must be non-nil");
    KNAssert(child->_parent == nullptr, "child already added. It can't be added again");
    if (!_children) childrenAlloc();
    insertChild(child, z);
    child->setTag(tag);
    child->setParent(this);
    child->setOrderOfArrival(globalOrderOfArrival++);
    // Sent last, so that the child already has its parent, tag and z when its callbacks run. If
    // this node is not running yet, its own onEnter will reach the child.
    if (_isRunning) {
        child->onEnter();
        child->onEnterTransitionDidFinish();
    }
}

void KNNode::addChild(KNNode* child, std::int64_t z) {
    KNAssert(child != nullptr, "Argument must be non-nil");
    addChild(child, z, child->_tag);
}

void KNNode::addChild(KNNode* child) {
    KNAssert(child != nullptr, "Argument must be non-nil");
    addChild(child, child->_zOrder, child->_tag);
}

void KNNode::removeFromParent() { removeFromParentAndCleanup(true); }

void KNNode::removeFromParentAndCleanup(bool doCleanup) {
    // The parent may hold the last reference, so the node can be gone when this returns; a caller
    // should touch no member afterwards unless it holds one itself.
    if (_parent) _parent->removeChild(this, doCleanup);
}

void KNNode::removeChild(KNNode* child) { removeChild(child, true); }

void KNNode::removeChild(KNNode* child, bool doCleanup) {
    // Null, a node without children and a node that is not a child here are all ignored.
    if (!child || !_children || !_children->containsObject(child)) return;
    // The child stays in the array until its callbacks are done, so a repeated request passes the
    // check above and has to be caught here. It can add clean-up to the running removal but cannot
    // take it away.
    if (Detaching* d = findDetaching(child)) {
        d->cleanup = d->cleanup || doCleanup;
        return;
    }
    detachChild(child, doCleanup);
}

void KNNode::removeChildByTag(std::int64_t tag) { removeChildByTag(tag, true); }

void KNNode::removeChildByTag(std::int64_t tag, bool doCleanup) {
    KNAssert(tag != kKNNodeTagInvalid, "Invalid tag");
    // Removes one child at most; others with the same tag stay.
    if (KNNode* child = getChildByTag(tag)) removeChild(child, doCleanup);
}

void KNNode::removeAllChildren() { removeAllChildrenWithCleanup(true); }

// The qualified KNNode::removeChild in the loop keeps to this class's version even for a subclass
// that has its own.
void KNNode::removeAllChildrenWithCleanup(bool doCleanup) {
    if (!_children) return;
    // Each child leaves the array as soon as it has exited, so that what the
    // callees see of this node is always true: a sibling already removed is
    // no longer a child, and removing it again does nothing.
    KNChildWalk walk(this);
    while (KNNode* child = walk.next()) KNNode::removeChild(child, doCleanup);
}

void KNNode::detachChild(KNNode* child, bool doCleanup) {
    // Holds the child until this function ends, so that dropping the array's reference cannot
    // destroy it halfway.
    platform::Ref<KNNode> keep(child);
    // Entries are added and dropped innermost last, so the index stays valid
    // across nested removals (the vector may move meanwhile).
    const std::size_t entry = detaching.size();
    detaching.push_back({child, doCleanup});
    // Popping in a destructor keeps the list balanced even when a callback throws.
    struct Drop {
        ~Drop() { detaching.pop_back(); }
    } drop;
    if (_isRunning) {
        child->onExitTransitionDidStart();
        child->onExit();
    }
    // Read from the entry, not from doCleanup. If removal began with false and the child's onExit
    // calls removeFromParent(), the entry has become true and the clean-up runs here.
    if (detaching[entry].cleanup) child->cleanup();
    // addChild asserts on this pointer, so the child can join another parent only once it is
    // cleared.
    child->setParent(nullptr);
    _children->removeObject(child);
}

void KNNode::insertChild(KNNode* child, std::int64_t z) {
    // Only marks the order as stale. Adding 100 children in a row therefore costs one sort, at the
    // next visit.
    _isReorderChildDirty = true;
    _children->addObject(child);
    child->_setZOrder(z);
}

void KNNode::reorderChild(KNNode* child, std::int64_t z) {
    KNAssert(child != nullptr, "Child must be non-nil");
    _isReorderChildDirty = true;
    // The new stamp moves the child behind its siblings of equal z, even when z itself stays the
    // same.
    child->setOrderOfArrival(globalOrderOfArrival++);
    child->_setZOrder(z);
}

void KNNode::sortAllChildren() {
    if (!_isReorderChildDirty) return;
    if (_children) {
        // By z, then by arrival, keeping the order of equal keys: a stable
        // O(n log n) sort, so that the first sort of a large batch with mixed
        // z takes milliseconds rather than seconds.
        platform::Object** slots = _children->data->arr;
        const auto count = static_cast<std::ptrdiff_t>(_children->data->num);
        // Sorts the array's pointers in place, which changes no reference counts.
        std::stable_sort(slots, slots + count, [](platform::Object* a, platform::Object* b) {
            const auto* x = static_cast<KNNode*>(a);
            const auto* y = static_cast<KNNode*>(b);
            // For example A (z 0, stamp 9), B (z 0, stamp 0) and C (z -1, stamp 5) end up as C, B,
            // A.
            return x->_zOrder < y->_zOrder || (x->_zOrder == y->_zOrder && x->_orderOfArrival < y->_orderOfArrival);
        });
    }
    _isReorderChildDirty = false;
}

// --- Drawing -----------------------------------------------------------------

void KNNode::draw() {}

void KNNode::visit() {
    if (!_visible) return;
    mxGLPushMatrix();
    // The grid draws in a projection of its own from the identity, so the
    // node's ancestors are applied again for the node to land where it shows.
    const bool gridActive = _grid && _grid->active();
    // Kept in a local so that beforeDraw and afterDraw stay paired even if drawing changes the
    // grid's active state.
    if (gridActive) {
        _grid->beforeDraw();
        transformAncestors();
    }
    transform();
    if (_children) {
        sortAllChildren();
        KNChildWalk walk(this);
        KNNode* child;
        // Children below zero are drawn behind the node. peek leaves the first child that is not
        // negative for the second loop: with z -2, 0 and 3 the order is -2, the node itself, 0, 3.
        while ((child = walk.peek()) && child->_zOrder < 0) {
            walk.next();
            child->visit();
        }
        draw();
        while ((child = walk.next())) child->visit();
    } else {
        draw();
    }
    // Once drawn, the node's place in its parent's array records its order, and the stable sort
    // keeps it. The counter starts at 1, so a sibling added or reordered later has a larger stamp
    // and lands after it at equal z.
    _orderOfArrival = 0;
    if (gridActive) _grid->afterDraw(this);
    mxGLPopMatrix();
}

// Same frame as visit, with a callback in place of the sort, the child loop and draw. Children
// appear only if drawContent draws them.
void KNNode::visitDrawingOnce(const std::function<void()>& drawContent) {
    if (!_visible) return;
    mxGLPushMatrix();
    const bool gridActive = _grid && _grid->active();
    if (gridActive) {
        _grid->beforeDraw();
        transformAncestors();
    }
    transform();
    drawContent();
    if (gridActive) _grid->afterDraw(this);
    mxGLPopMatrix();
    _orderOfArrival = 0;
}

void KNNode::transformAncestors() {
    // Goes up to the root before multiplying anything, so the matrices are applied from the root
    // down, as nested visits would do.
    if (_parent) {
        _parent->transformAncestors();
        _parent->transform();
    }
}

void KNNode::transform() {
    const AffineTransform t = nodeToParentTransform();
    mxMat4 m;
    knAffineToGL(&t, m.mat);
    // Element 14 is the z translation in GL's column order; the 2D matrix carries no depth of its
    // own.
    m.mat[14] = _vertexZ;
    mxGLMultMatrix(&m);

    // A grid applies the camera itself, around the grid's texture.
    if (_camera && !(_grid && _grid->active())) {
        // The camera turns around the anchor: move the origin there, apply the camera, move back.
        // With an anchor at (0, 0) both moves would change nothing.
        const bool translate = _anchorPointInPoints.x != 0 || _anchorPointInPoints.y != 0;
        if (translate) mxGLTranslatef(float(_anchorPointInPoints.x), float(_anchorPointInPoints.y), 0);
        _camera->locate();
        if (translate) mxGLTranslatef(float(-_anchorPointInPoints.x), float(-_anchorPointInPoints.y), 0);
    }
}

// --- Running state -----------------------------------------------------------

// The walks below survive callees that change the children (KNChildWalk).
// A child added while its parent enters is entered by the walk, since the
// parent does not run yet; one added while a running parent finishes its
// transition had that message from addChild already.
void KNNode::onEnter() {
    KNChildWalk walk(this);
    while (KNNode* child = walk.next()) child->onEnter();
    // Actions and timers added to this node while its children enter start paused, because the
    // flag is still false. Resuming after the walk includes them.
    resumeSchedulerAndActions();
    _isRunning = true;
}

void KNNode::onEnterTransitionDidFinish() {
    KNChildWalk walk(this, _isRunning ? KNChildWalk::Added::Skip : KNChildWalk::Added::Reach);
    while (KNNode* child = walk.next()) child->onEnterTransitionDidFinish();
}

void KNNode::onExitTransitionDidStart() {
    KNChildWalk walk(this);
    while (KNNode* child = walk.next()) child->onExitTransitionDidStart();
}

void KNNode::onExit() {
    // Pausing and clearing the flag come before the walk, so a child added by a callee during the
    // exit is not sent onEnter by addChild.
    pauseSchedulerAndActions();
    _isRunning = false;
    KNChildWalk walk(this);
    while (KNNode* child = walk.next()) child->onExit();
}

// --- Actions -----------------------------------------------------------------

void KNNode::setActionManager(KNActionManager* actionManager) {
    if (actionManager == _actionManager.get()) return;
    // Must run while the old manager is still set, or its actions would go on targeting this node.
    // Setting the same manager again returns early and leaves them running.
    stopAllActions();
    _actionManager = actionManager;
}

KNAction* KNNode::runAction(KNAction* action) {
    KNAssert(action != nullptr, "Argument must be non-nil");
    // The last argument asks for a paused start while the node is not running; onEnter resumes it.
    // Without a manager the action is handed back unstarted.
    if (_actionManager) _actionManager->addAction(action, this, !_isRunning);
    return action;
}

void KNNode::stopAllActions() {
    if (_actionManager) _actionManager->removeAllActionsFromTarget(this);
}

void KNNode::stopAction(KNAction* action) {
    if (_actionManager) _actionManager->removeAction(action);
}

void KNNode::stopActionByTag(std::int64_t tag) {
    KNAssert(tag != kKNActionTagInvalid, "Invalid tag");
    if (_actionManager) _actionManager->removeActionByTag(tag, this);
}

KNAction* KNNode::getActionByTag(std::int64_t tag) {
    KNAssert(tag != kKNActionTagInvalid, "Invalid tag");
    return _actionManager ? _actionManager->getActionByTag(tag, this) : nullptr;
}

std::uint64_t KNNode::numberOfRunningActions() {
    return _actionManager ? _actionManager->numberOfRunningActionsInTarget(this) : 0;
}

// --- Scheduling --------------------------------------------------------------

void KNNode::setScheduler(KNScheduler* scheduler) {
    if (scheduler == _scheduler.get()) return;
    // As with the action manager, the old scheduler has to forget this node before it is replaced.
    unscheduleAllSelectors();
    _scheduler = scheduler;
}

void KNNode::scheduleUpdate() { scheduleUpdateWithPriority(0); }

void KNNode::scheduleUpdateWithPriority(std::int64_t priority) {
    // With priority and target alone, a node outside the running tree can schedule early: the
    // entry waits, paused, until onEnter.
    if (_scheduler) _scheduler->scheduleUpdateForTarget(this, priority, !_isRunning);
}

void KNNode::unscheduleUpdate() {
    if (_scheduler) _scheduler->unscheduleUpdateForTarget(this);
}

void KNNode::schedule(const platform::Selector& selector) { schedule(selector, 0, kKNRepeatForever, 0); }

void KNNode::schedule(const platform::Selector& selector, double interval) {
    schedule(selector, interval, kKNRepeatForever, 0);
}

void KNNode::schedule(const platform::Selector& selector, double interval, std::uint32_t repeat, double delay) {
    KNAssert(bool(selector), "Argument must be non-nil");
    KNAssert(interval >= 0, "Arguemnt must be positive");
    if (_scheduler) _scheduler->scheduleSelector(selector, this, interval, repeat, delay, !_isRunning);
}

// Passes a repeat count of 0, where the shorter schedule overloads pass kKNRepeatForever.
void KNNode::scheduleOnce(const platform::Selector& selector, double delay) { schedule(selector, 0, 0, delay); }

void KNNode::unschedule(const platform::Selector& selector) {
    // An empty selector is ignored here, while schedule asserts on it.
    if (!selector) return;
    if (_scheduler) _scheduler->unscheduleSelector(selector, this);
}

void KNNode::unscheduleAllSelectors() {
    if (_scheduler) _scheduler->unscheduleAllForTarget(this);
}

void KNNode::resumeSchedulerAndActions() {
    if (_scheduler) _scheduler->resumeTarget(this);
    if (_actionManager) _actionManager->resumeTarget(this);
}

void KNNode::pauseSchedulerAndActions() {
    if (_scheduler) _scheduler->pauseTarget(this);
    if (_actionManager) _actionManager->pauseTarget(this);
}

void KNNode::update(double) {}

// --- Transforms --------------------------------------------------------------

AffineTransform KNNode::nodeToParentTransform() {
    // The cached matrix covers just the step from this node to its parent, so moving an ancestor
    // does not make it stale.
    if (_isTransformDirty) {
        if (_rotationX == 0 && _rotationY == 0 && _skewX == 0 && _skewY == 0) {
            updateUnturnedTransform();
        } else {
            updateTurnedTransform();
        }
        _isTransformDirty = false;
    }
    return _transform;
}

// Positions narrow to single precision and the trigonometry runs in single
// precision, as the engine's transforms always have. The unturned case is
// the general one below with cosines 1 and sines 0, term for term (the zero
// terms keep their signs), in a function of its own: it runs for nearly
// every moved node of every frame.
void KNNode::updateUnturnedTransform() {
    constexpr float c = 1, s = 0;
    float x = float(_position.x);
    float y = float(_position.y);
    if (_ignoreAnchorPointForPosition) {
        // Adding the anchor offset here cancels the subtraction below at scale 1: position 100
        // with an offset of 20 becomes 120, then 100 again, so the node's corner sits at its
        // position.
        x = float(double(x) + _anchorPointInPoints.x);
        y = float(double(y) + _anchorPointInPoints.y);
    }
    const double ax = _anchorPointInPoints.x;
    const double ay = _anchorPointInPoints.y;
    if (ax != 0 || ay != 0) {
        // Position (100, 50), anchor offset (20, 10) and scale 2 give a translation of (60, 30).
        // The anchor then maps to 2 * 20 + 60 = 100 and 2 * 10 + 30 = 50, which is the position.
        x = float(double(x) + c * -ax * _scaleX + -s * -ay * _scaleY);
        y = float(double(y) + s * -ax * _scaleX + c * -ay * _scaleY);
    }
    _transform = AffineTransform{double(c * _scaleX), double(s * _scaleX), double(-s * _scaleY),
                                 double(c * _scaleY), double(x),           double(y)};
}

void KNNode::updateTurnedTransform() {
    float x = float(_position.x);
    float y = float(_position.y);
    if (_ignoreAnchorPointForPosition) {
        x = float(double(x) + _anchorPointInPoints.x);
        y = float(double(y) + _anchorPointInPoints.y);
    }

    float cx = 1, sx = 0, cy = 1, sy = 0;
    if (_rotationX != 0 || _rotationY != 0) {
        // The negated sine makes positive angles clockwise when y points up: at 90 degrees sy is
        // -1 and the point (1, 0) goes to about (0, -1). _rotationX turns the y axis and
        // _rotationY the x axis, so unequal angles slant the node.
        cx = std::cos(_rotationX * kNodeDegreesToRadians);
        sx = std::sin(-_rotationX * kNodeDegreesToRadians);
        cy = std::cos(_rotationY * kNodeDegreesToRadians);
        sy = std::sin(-_rotationY * kNodeDegreesToRadians);
    }

    const bool needsSkewMatrix = _skewX != 0 || _skewY != 0;
    const double ax = _anchorPointInPoints.x;
    const double ay = _anchorPointInPoints.y;
    const bool anchorSet = ax != 0 || ay != 0;

    // Without skew the anchor offset folds into the translation.
    if (!needsSkewMatrix && anchorSet) {
        x = float(double(x) + cy * -ax * _scaleX + -sx * -ay * _scaleY);
        y = float(double(y) + sy * -ax * _scaleX + cx * -ay * _scaleY);
    }

    _transform = AffineTransform{
        double(cy * _scaleX), double(sy * _scaleX), double(-sx * _scaleY), double(cx * _scaleY), double(x), double(y)};

    if (needsSkewMatrix) {
        // A skewX of 45 degrees has a tangent of 1, so x becomes x + y while y stays.
        const AffineTransform skew{
            1, double(std::tan(_skewY * kNodeDegreesToRadians)), double(std::tan(_skewX * kNodeDegreesToRadians)), 1, 0,
            0};
        _transform = skew.concat(_transform);
        // concat applies the left matrix first, so points go through anchor shift, skew, then
        // scale and rotation. The shift has to precede the skew, which is why it was not folded
        // into x and y above.
        if (anchorSet) _transform = AffineTransform::makeTranslation(-ax, -ay).concat(_transform);
    }
}

AffineTransform KNNode::parentToNodeTransform() {
    if (_isInverseDirty) {
        // Calling the getter, rather than reading _transform, makes sure a pending change is
        // applied before inverting.
        _inverse = invertedOrSame(nodeToParentTransform());
        _isInverseDirty = false;
    }
    return _inverse;
}

AffineTransform KNNode::nodeToWorldTransform() {
    AffineTransform t = nodeToParentTransform();
    // Starts with this node's matrix and adds one parent at a time, up to the root. Nothing is
    // cached here, so each call costs one step per ancestor and sees their latest changes.
    for (KNNode* p = _parent; p; p = p->_parent) t = t.concat(p->nodeToParentTransform());
    return t;
}

// Inverts the combined matrix once. If any ancestor is scaled to 0, the combined matrix has no
// inverse and comes back uninverted.
AffineTransform KNNode::worldToNodeTransform() { return invertedOrSame(nodeToWorldTransform()); }

Point KNNode::convertToNodeSpace(const Point& worldPoint) { return worldToNodeTransform().apply(worldPoint); }

Point KNNode::convertToWorldSpace(const Point& nodePoint) { return nodeToWorldTransform().apply(nodePoint); }

Point KNNode::convertToNodeSpaceAR(const Point& worldPoint) {
    // Measures from the anchor instead of the corner: with an anchor offset of (20, 10), the node
    // point (25, 10) becomes (5, 0).
    return convertToNodeSpace(worldPoint) - _anchorPointInPoints;
}

Point KNNode::convertToWorldSpaceAR(const Point& nodePoint) {
    // The offset is added before converting, because it is measured in the node's own space.
    return convertToWorldSpace(nodePoint + _anchorPointInPoints);
}

Point KNNode::convertToWindowSpace(const Point& nodePoint) {
    // The conversion hooks have no fallback, unlike the managers in init, so they must be
    // installed before this or a touch conversion is called.
    KNAssert(directorHooksStorage.convertToUI != nullptr, "No director to convert the point to the window");
    return directorHooksStorage.convertToUI(convertToWorldSpace(nodePoint));
}

Point KNNode::convertTouchToNodeSpace(platform::Touch* touch) {
    KNAssert(directorHooksStorage.convertToGL != nullptr, "No director to convert the touch");
    // The touch goes from its view's coordinates through the GL hook to world space, and only then
    // into the node.
    const Point inView = touch->locationInView(touch->view());
    return convertToNodeSpace(directorHooksStorage.convertToGL(inView));
}

Point KNNode::convertTouchToNodeSpaceAR(platform::Touch* touch) {
    KNAssert(directorHooksStorage.convertToGL != nullptr, "No director to convert the touch");
    const Point inView = touch->locationInView(touch->view());
    return convertToNodeSpaceAR(directorHooksStorage.convertToGL(inView));
}

// --- KNNodeRGBA ----------------------------------------------------------------

KNNodeRGBA* KNNodeRGBA::node() { return platform::makeAutoreleased<KNNodeRGBA>(&KNNodeRGBA::init); }

// --- KNRGBAProtocol cascade ------------------------------------------------------

knColor3B KNRGBAProtocol::inheritedColor(KNNode* parent) {
    // The cast goes sideways from the node to its protocol base. It yields null for a null parent
    // or one without the protocol, and both then count as white, like a parent that does not
    // cascade.
    auto* rgba = dynamic_cast<KNRGBAProtocol*>(parent);
    return rgba && rgba->isCascadeColorEnabled() ? rgba->displayedColor() : knColor3B{255, 255, 255};
}

std::uint8_t KNRGBAProtocol::inheritedOpacity(KNNode* parent) {
    auto* rgba = dynamic_cast<KNRGBAProtocol*>(parent);
    return rgba && rgba->isCascadeOpacityEnabled() ? rgba->displayedOpacity() : std::uint8_t{255};
}

// The walk is over the children's owner, which every child names as its
// parent while it is in the array.
void KNRGBAProtocol::cascadeColor(KNArray* children, knColor3B color) {
    // The empty check also protects the lookup of child 0, through which the owner is found.
    if (!children || children->count() == 0) return;
    KNChildWalk walk(static_cast<KNNode*>(children->objectAtIndex(0))->parent());
    // A child without the protocol is passed over, and its own children are not reached from here.
    while (KNNode* child = walk.next())
        if (auto* rgba = dynamic_cast<KNRGBAProtocol*>(child)) rgba->updateDisplayedColor(color);
}

void KNRGBAProtocol::cascadeOpacity(KNArray* children, std::uint8_t opacity) {
    if (!children || children->count() == 0) return;
    KNChildWalk walk(static_cast<KNNode*>(children->objectAtIndex(0))->parent());
    while (KNNode* child = walk.next())
        if (auto* rgba = dynamic_cast<KNRGBAProtocol*>(child)) rgba->updateDisplayedOpacity(opacity);
}
