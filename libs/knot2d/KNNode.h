// KNNode: the element of the scene graph from which every drawable object
// derives. A node has a 2D placement in its parent's space, an ordered list
// of children (each with a z-order and a tag) and a weak link to its parent.
// Each frame the director visits the running scene; `visit` walks the tree,
// multiplies each node's transform into the GL matrix stack and calls `draw`,
// which subclasses override.
//
//   KNNode* layer = KNNode::node();
//   layer->addChild(background, -1);          // drawn before the layer
//   layer->addChild(hero, 0, kTagHero);       // drawn after it
//   hero->runAction(move);                    // paused until the node runs
//   hero->schedule(KN_SEL(Hero::tick), 0.5);  // tick(double elapsed)
//   scene->addChild(layer);                   // scene running: onEnter
//
// Running state: a node is running between onEnter and onExit. Everything it
// schedules or runs while it is not running is registered paused; onEnter
// resumes it, onExit pauses it again. Removing a node with clean-up stops its
// actions and removes its timers and update in its whole subtree.
//
// Children are kept in arrival order until the next visit sorts them by
// z-order, ties by the order of arrival (a process-wide counter stamped on
// every add and reorder). Each visited node's own stamp is reset to 0, so a
// child added or reordered after a visit goes behind its siblings of equal z.
//
// Subclasses that override one of the overloaded operations (addChild,
// removeChild, ...) bring the others back with `using KNNode::addChild;`.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "knot2d/KNAction.h"
#include "knot2d/KNActionManager.h"
#include "knot2d/KNCamera.h"
#include "knot2d/KNGLProgram.h"
#include "knot2d/KNGrid.h"
#include "knot2d/KNScheduler.h"
#include "knot2d/knTypes.h"
#include "knot2d/support/KNArray.h"
#include "platform/foundation/Geometry.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Selector.h"

namespace platform {
class Touch;
}

// The "no tag" value of every new node.
inline constexpr std::int64_t kKNNodeTagInvalid = -1;

// What nodes and scenes ask of the director, installed by the director when
// it is created so that the node classes do not depend on it. A node reads
// the scheduler and action manager once, in init; a hook left null means "no
// director": new nodes then have no scheduler or action manager, and their
// scheduling and action calls do nothing.
struct KNNodeDirectorHooks {
    KNScheduler* (*scheduler)() = nullptr;
    KNActionManager* (*actionManager)() = nullptr;
    // The window size in points (a new scene takes it as its content size).
    platform::Size (*winSize)() = nullptr;
    // View points (y down) to GL points and back.
    platform::Point (*convertToGL)(const platform::Point& viewPoint) = nullptr;
    platform::Point (*convertToUI)(const platform::Point& glPoint) = nullptr;
    // Switches the delivery of touches on and off (transitions switch it off).
    void (*setDispatchEvents)(bool dispatchEvents) = nullptr;
};

class KNNode : public platform::Object, public KNUpdatable, public KNFollowNode {
public:
    // An autoreleased, initialised node.
    static KNNode* node();

    KNNode() = default;
    // The defaults, then the director's action manager and scheduler.
    virtual bool init();
    // Stops every action, removes every timer and the update, then cleans up
    // every child.
    virtual void cleanup();
    // "<KNNode = 0x... | Tag = -1>".
    std::string description() const override;

    // --- Placement ---------------------------------------------------------
    // Every setter below marks the cached transforms dirty (vertexZ aside,
    // which only `transform` reads).

    // Asserts when rotationX and rotationY differ.
    float rotation() const;
    // Sets both rotationX and rotationY (degrees, clockwise on screen).
    virtual void setRotation(float rotation);
    float rotationX() const { return _rotationX; }
    virtual void setRotationX(float rotationX);
    float rotationY() const { return _rotationY; }
    virtual void setRotationY(float rotationY);
    // Asserts when scaleX and scaleY differ.
    float scale() const;
    virtual void setScale(float scale);
    float scaleX() const { return _scaleX; }
    virtual void setScaleX(float scaleX);
    float scaleY() const { return _scaleY; }
    virtual void setScaleY(float scaleY);
    float skewX() const { return _skewX; }
    virtual void setSkewX(float skewX);
    float skewY() const { return _skewY; }
    virtual void setSkewY(float skewY);
    platform::Point position() const override { return _position; }
    void setPosition(const platform::Point& position) override;
    const platform::Point& anchorPoint() const { return _anchorPoint; }
    // Equal values change nothing.
    virtual void setAnchorPoint(const platform::Point& anchorPoint);
    const platform::Point& anchorPointInPoints() const { return _anchorPointInPoints; }
    const platform::Size& contentSize() const { return _contentSize; }
    // Equal values change nothing.
    virtual void setContentSize(const platform::Size& contentSize);
    float vertexZ() const { return _vertexZ; }
    virtual void setVertexZ(float vertexZ);
    bool ignoreAnchorPointForPosition() const { return _ignoreAnchorPointForPosition; }
    virtual void setIgnoreAnchorPointForPosition(bool ignore);
    // Older names: the opposite flag.
    void setIsRelativeAnchorPoint(bool relative) { setIgnoreAnchorPointForPosition(!relative); }
    bool isRelativeAnchorPoint() const { return !ignoreAnchorPointForPosition(); }
    // The content rectangle in the parent's space (axis-aligned bounds).
    virtual platform::Rect boundingBox();

    // --- Properties --------------------------------------------------------
    std::int64_t zOrder() const { return _zOrder; }
    // Stores the z and, with a parent, reorders this node there.
    virtual void setZOrder(std::int64_t zOrder);
    bool visible() const { return _visible; }
    virtual void setVisible(bool visible) { _visible = visible; }
    std::int64_t tag() const { return _tag; }
    void setTag(std::int64_t tag) { _tag = tag; }
    void* userData() const { return _userData; }
    void setUserData(void* userData) { _userData = userData; }
    platform::Object* userObject() const { return _userObject.get(); }
    void setUserObject(platform::Object* userObject) { _userObject = userObject; }
    KNGLProgram* shaderProgram() const { return _shaderProgram; }
    // Retains the program.
    void setShaderProgram(KNGLProgram* program);
    std::uint64_t orderOfArrival() const { return _orderOfArrival; }
    void setOrderOfArrival(std::uint64_t order) { _orderOfArrival = order; }
    std::int32_t glServerState() const { return _glServerState; }
    void setGlServerState(std::int32_t state) { _glServerState = state; }
    // Made on first use.
    KNCamera* camera();
    KNGridBase* grid() const { return _grid.get(); }
    void setGrid(KNGridBase* grid);
    // Null until the first child is added.
    KNArray* children() const { return _children; }
    KNNode* parent() const { return _parent; }
    // Not retained: the parent's children array holds this node.
    void setParent(KNNode* parent) { _parent = parent; }
    bool isRunning() const override { return _isRunning; }

    // --- Children ------------------------------------------------------------
    // Asserts on a null child and on a child that already has a parent. When
    // this node runs, the child enters at once.
    virtual void addChild(KNNode* child, std::int64_t z, std::int64_t tag);
    void addChild(KNNode* child, std::int64_t z);
    void addChild(KNNode* child);
    // The first child with the tag, or null. Asserts on kKNNodeTagInvalid.
    KNNode* getChildByTag(std::int64_t tag) const;
    void removeFromParent();
    void removeFromParentAndCleanup(bool doCleanup);
    void removeChild(KNNode* child);
    // Null and nodes that are not children are ignored.
    virtual void removeChild(KNNode* child, bool doCleanup);
    void removeChildByTag(std::int64_t tag);
    void removeChildByTag(std::int64_t tag, bool doCleanup);
    void removeAllChildren();
    virtual void removeAllChildrenWithCleanup(bool doCleanup);
    // Stores the child's z and re-stamps its arrival; the order is fixed at
    // the next visit.
    virtual void reorderChild(KNNode* child, std::int64_t z);
    // Sorts the children when an add or reorder left them unsorted.
    virtual void sortAllChildren();

    // --- Drawing -------------------------------------------------------------
    // Empty; subclasses draw in the node's own space.
    virtual void draw();
    // Push, grid hook, transform, children with z < 0, draw, the other
    // children, grid hook, pop. An invisible node skips its whole subtree.
    virtual void visit();
    // The transforms of the ancestors, root first.
    void transformAncestors();
    // Multiplies the node's transform (and its camera) into the GL matrix.
    virtual void transform();
    // The visit of nodes that draw their children themselves (batches,
    // render textures): nothing when invisible; else push, the grid's
    // before-hook with the ancestors' transforms, this node's transform,
    // `drawContent`, the grid's after-hook, pop.
    void visitDrawingOnce(const std::function<void()>& drawContent);

    // --- Running state -------------------------------------------------------
    virtual void onEnter();
    virtual void onEnterTransitionDidFinish();
    virtual void onExitTransitionDidStart();
    virtual void onExit();

    // --- Actions -------------------------------------------------------------
    KNActionManager* actionManager() const { return _actionManager.get(); }
    // Stops this node's actions in the old manager first.
    virtual void setActionManager(KNActionManager* actionManager);
    // Returns the action; it is paused while the node is not running.
    KNAction* runAction(KNAction* action);
    void stopAllActions();
    void stopAction(KNAction* action);
    void stopActionByTag(std::int64_t tag);
    KNAction* getActionByTag(std::int64_t tag);
    std::uint64_t numberOfRunningActions();

    // --- Scheduling ----------------------------------------------------------
    KNScheduler* scheduler() const { return _scheduler.get(); }
    // Removes this node's timers and update from the old scheduler first.
    virtual void setScheduler(KNScheduler* scheduler);
    // Calls update(dt) every frame, at priority 0.
    void scheduleUpdate();
    virtual void scheduleUpdateWithPriority(std::int64_t priority);
    void unscheduleUpdate();
    // The selector takes the elapsed time (double) or nothing. Every frame,
    // forever.
    void schedule(const platform::Selector& selector);
    void schedule(const platform::Selector& selector, double interval);
    // Fires repeat + 1 times (kKNRepeatForever: until unscheduled).
    void schedule(const platform::Selector& selector, double interval, std::uint32_t repeat, double delay);
    // Fires once, after the delay.
    void scheduleOnce(const platform::Selector& selector, double delay);
    void unschedule(const platform::Selector& selector);
    // Every timer and the update.
    void unscheduleAllSelectors();
    void resumeSchedulerAndActions();
    void pauseSchedulerAndActions();
    // Empty; the per-frame call that scheduleUpdate arranges.
    void update(double dt) override;

    // --- Transforms ----------------------------------------------------------
    // Cached until a placement property changes.
    virtual platform::AffineTransform nodeToParentTransform();
    platform::AffineTransform parentToNodeTransform();
    platform::AffineTransform nodeToWorldTransform();
    platform::AffineTransform worldToNodeTransform();
    platform::Point convertToNodeSpace(const platform::Point& worldPoint);
    platform::Point convertToWorldSpace(const platform::Point& nodePoint);
    // The same, with node points relative to the anchor point.
    platform::Point convertToNodeSpaceAR(const platform::Point& worldPoint);
    platform::Point convertToWorldSpaceAR(const platform::Point& nodePoint);
    // A node point in the view's coordinates (y down). Needs the director.
    platform::Point convertToWindowSpace(const platform::Point& nodePoint);
    // A touch's location in its view, in this node's space. Needs the director.
    platform::Point convertTouchToNodeSpace(platform::Touch* touch);
    platform::Point convertTouchToNodeSpaceAR(platform::Touch* touch);

    // --- The director seam ---------------------------------------------------
    static void setDirectorHooks(const KNNodeDirectorHooks& hooks);
    static const KNNodeDirectorHooks& directorHooks();

protected:
    // Releases what the node holds and unlinks its children from it.
    ~KNNode() override;

    void childrenAlloc();
    // Stores the z without reordering.
    void _setZOrder(std::int64_t z) { _zOrder = z; }
    void insertChild(KNNode* child, std::int64_t z);
    void detachChild(KNNode* child, bool doCleanup);
    // The two ways of filling _transform: without turn and skew, and with.
    void updateUnturnedTransform();
    void updateTurnedTransform();

    // The fields come in the order a frame reaches them, so that a frame
    // touches few cache lines of each node: what a move reads and writes
    // ends the object's first 64 bytes, which hold the vtable pointer every
    // virtual call reads; then what the transform reads and caches; then
    // what the visit of a node that draws itself reads; the rest after.
    platform::Point _position{};
    bool _isTransformDirty = true;
    bool _isInverseDirty = true;
    bool _visible = true;
    bool _ignoreAnchorPointForPosition = false;
    // KNSprite's marks, which every move of a sprite in a batch reads or
    // writes (see KNSprite): kept here, next to the position the move writes
    // anyway, so that the move touches nothing else of the sprite.
    bool _batched = false;  // drawn by a batch node
    bool _dirty = false;
    bool _recursiveDirty = false;
    bool _hasChildren = false;
    // The cache first: the update of a moved node writes it and only reads
    // what follows.
    platform::AffineTransform _transform{};
    float _vertexZ = 0;
    float _rotationX = 0;
    float _rotationY = 0;
    float _scaleX = 1.0f;
    float _scaleY = 1.0f;
    float _skewX = 0;
    float _skewY = 0;
    KNNode* _parent = nullptr;  // not retained
    platform::Point _anchorPointInPoints{};
    platform::Ref<KNArray> _children;  // retains the children
    platform::Ref<KNGridBase> _grid;
    platform::Ref<KNCamera> _camera;
    bool _isReorderChildDirty = false;
    bool _isRunning = false;
    std::int32_t _glServerState = 0;
    platform::Ref<KNGLProgram> _shaderProgram;
    std::int64_t _zOrder = 0;
    std::uint64_t _orderOfArrival = 0;
    platform::Point _anchorPoint{};
    platform::Size _contentSize{};
    platform::AffineTransform _inverse{};
    std::int64_t _tag = kKNNodeTagInvalid;
    void* _userData = nullptr;
    platform::Ref<platform::Object> _userObject;
    platform::Ref<KNScheduler> _scheduler;
    platform::Ref<KNActionManager> _actionManager;
};

// The colour and opacity operations of nodes that have them. A displayed
// value is the node's own value times its parent's displayed value / 255
// while cascading is on; cascading reaches only children that adopt this.
class KNRGBAProtocol {
public:
    virtual void setColor(const knColor3B& color) = 0;
    virtual knColor3B color() const = 0;
    virtual knColor3B displayedColor() const = 0;
    virtual bool isCascadeColorEnabled() const = 0;
    virtual void setCascadeColorEnabled(bool enabled) = 0;
    virtual void updateDisplayedColor(const knColor3B& parentColor) = 0;
    virtual void setOpacity(std::uint8_t opacity) = 0;
    virtual std::uint8_t opacity() const = 0;
    virtual std::uint8_t displayedOpacity() const = 0;
    virtual bool isCascadeOpacityEnabled() const = 0;
    virtual void setCascadeOpacityEnabled(bool enabled) = 0;
    virtual void updateDisplayedOpacity(std::uint8_t parentOpacity) = 0;

protected:
    ~KNRGBAProtocol() = default;

    // What a node hands on or takes over while cascading: its parent's
    // displayed value where the parent cascades it too, else full white or
    // full opacity; and the walk giving a value to every child that has one.
    static knColor3B inheritedColor(KNNode* parent);
    static std::uint8_t inheritedOpacity(KNNode* parent);
    static void cascadeColor(KNArray* children, knColor3B color);
    static void cascadeOpacity(KNArray* children, std::uint8_t opacity);
};

// Gives a node class the colour and opacity of KNRGBAProtocol: the plain
// node and the layer build on it, so both cascade the same way.
template <class Base>
class KNRGBANode : public Base, public KNRGBAProtocol {
public:
    // Opaque white, cascading off.
    bool init() override {
        if (!Base::init()) return false;
        _displayedOpacity = _realOpacity = 255;
        _displayedColor = _realColor = knColor3B{255, 255, 255};
        _cascadeOpacityEnabled = _cascadeColorEnabled = false;
        return true;
    }

    void setColor(const knColor3B& color) override {
        _displayedColor = _realColor = color;
        if (_cascadeColorEnabled) updateDisplayedColor(inheritedColor(this->_parent));
    }
    knColor3B color() const override { return _realColor; }
    knColor3B displayedColor() const override { return _displayedColor; }
    bool isCascadeColorEnabled() const override { return _cascadeColorEnabled; }
    void setCascadeColorEnabled(bool enabled) override { _cascadeColorEnabled = enabled; }
    void updateDisplayedColor(const knColor3B& parentColor) override {
        _displayedColor.r = static_cast<std::uint8_t>(_realColor.r * parentColor.r / 255.0);
        _displayedColor.g = static_cast<std::uint8_t>(_realColor.g * parentColor.g / 255.0);
        _displayedColor.b = static_cast<std::uint8_t>(_realColor.b * parentColor.b / 255.0);
        if (_cascadeColorEnabled) cascadeColor(this->_children, _displayedColor);
    }

    void setOpacity(std::uint8_t opacity) override {
        _displayedOpacity = _realOpacity = opacity;
        if (_cascadeOpacityEnabled) updateDisplayedOpacity(inheritedOpacity(this->_parent));
    }
    std::uint8_t opacity() const override { return _realOpacity; }
    std::uint8_t displayedOpacity() const override { return _displayedOpacity; }
    bool isCascadeOpacityEnabled() const override { return _cascadeOpacityEnabled; }
    void setCascadeOpacityEnabled(bool enabled) override { _cascadeOpacityEnabled = enabled; }
    void updateDisplayedOpacity(std::uint8_t parentOpacity) override {
        _displayedOpacity = static_cast<std::uint8_t>(_realOpacity * parentOpacity / 255.0);
        if (_cascadeOpacityEnabled) cascadeOpacity(this->_children, _displayedOpacity);
    }

protected:
    ~KNRGBANode() override = default;

    std::uint8_t _displayedOpacity = 255;
    std::uint8_t _realOpacity = 255;
    knColor3B _displayedColor{255, 255, 255};
    knColor3B _realColor{255, 255, 255};
    bool _cascadeColorEnabled = false;
    bool _cascadeOpacityEnabled = false;
};

// A node with a colour and an opacity that can cascade to its descendants.
class KNNodeRGBA : public KNRGBANode<KNNode> {
public:
    static KNNodeRGBA* node();

protected:
    ~KNNodeRGBA() override = default;
};
