/*
 * Draws a tree of sprites that share one texture with a single atlas draw, giving every sprite one
 * quad slot. The atlas holds the quads and _descendants lists the sprites flat in slot order, so
 * code that shifts one has to shift the other and the sprites' own atlas indices. Additions go to
 * the end and mark the order dirty. On a visit, sortAllChildren hands out slots in drawing order,
 * updateSprites lets dirty sprites rewrite their quads, and then the atlas is drawn. Changes to
 * the children announce themselves through beforeChildrenChange, so that an update loop in
 * progress can carry on.
 */
#include "knot2d/KNSpriteBatchNode.h"

#include <GLES2/gl2.h>

#include <cstdio>
#include <memory>

#include "knot2d/KNChildWalk.h"
#include "knot2d/KNGLProgram.h"
#include "knot2d/KNShaderCache.h"
#include "knot2d/KNSprite.h"
#include "knot2d/KNTexture2D.h"
#include "knot2d/KNTextureAtlas.h"
#include "knot2d/KNTextureCache.h"
#include "knot2d/knGLStateCache.h"
#include "knot2d/knMacros.h"
#include "knot2d/support/KNArray.h"
#include "mxmath/matrix.h"
#include "platform/foundation/Log.h"

namespace {

// A null texture counts as name 0, so comparing two textures needs no null checks.
GLuint batchTextureName(const KNTexture2D* texture) { return texture ? texture->name() : 0; }

// Reads the array's storage directly with no bounds check, and the cast is unchecked too: the
// caller keeps index below the count, and the array may hold nothing but KNSprites.
KNSprite* spriteAt(KNArray* array, std::uint64_t index) { return static_cast<KNSprite*>(array->data->arr[index]); }

// A sprite without children may have no array at all, which counts as zero here.
std::uint64_t childCount(const KNNode* node) { return node->children() ? node->children()->count() : 0; }

}  // namespace

// --- Creation --------------------------------------------------------------------

KNSpriteBatchNode* KNSpriteBatchNode::node() {
    return platform::makeAutoreleased<KNSpriteBatchNode>(&KNSpriteBatchNode::init);
}

KNSpriteBatchNode* KNSpriteBatchNode::batchNodeWithTexture(KNTexture2D* texture) {
    return batchNodeWithTexture(texture, kKNDefaultSpriteBatchCapacity);
}

KNSpriteBatchNode* KNSpriteBatchNode::batchNodeWithTexture(KNTexture2D* texture, std::uint64_t capacity) {
    return platform::makeAutoreleased<KNSpriteBatchNode>(
        [&](KNSpriteBatchNode& b) { return b.initWithTexture(texture, capacity); });
}

KNSpriteBatchNode* KNSpriteBatchNode::batchNodeWithFile(const std::string& imageFile) {
    return batchNodeWithFile(imageFile, kKNDefaultSpriteBatchCapacity);
}

KNSpriteBatchNode* KNSpriteBatchNode::batchNodeWithFile(const std::string& imageFile, std::uint64_t capacity) {
    return platform::makeAutoreleased<KNSpriteBatchNode>(
        [&](KNSpriteBatchNode& b) { return b.initWithFile(imageFile, capacity); });
}

// Capacity 0 reserves no quads; the first sprite added makes the atlas grow.
bool KNSpriteBatchNode::init() { return initWithTexture(platform::make<KNTexture2D>(), 0); }

bool KNSpriteBatchNode::initWithFile(const std::string& imageFile, std::uint64_t capacity) {
    KNTexture2D* texture = KNTextureCache::sharedTextureCache()->addImage(imageFile);
    // A batch without its texture would draw nothing and refuse every sprite.
    if (!texture) {
        platform::log("knot2d: KNSpriteBatchNode: image %s not found", imageFile.c_str());
        return false;
    }
    return initWithTexture(texture, capacity);
}

bool KNSpriteBatchNode::initWithTexture(KNTexture2D* texture, std::uint64_t capacity) {
    // The order matters below: the atlas has to exist before updateBlendFunc, which reads the
    // texture from it. If the atlas cannot be made, the method fails before either array exists.
    if (!KNNode::init()) return false;
    _blendFunc = kKNBlendFuncPremultiplied;
    _textureAtlas =
        platform::make<KNTextureAtlas>([&](KNTextureAtlas& a) { return a.initWithTexture(texture, capacity); });
    if (!_textureAtlas) return false;
    updateBlendFunc();

    // Unlike other nodes, the children array is made at once, with the capacity.
    auto withCapacity = [capacity](KNArray& a) { return a.initWithCapacity(capacity); };
    _children = platform::make<KNArray>(withCapacity);
    // The flat list of all sprites in the batch, grandchildren included, whereas _children holds
    // only the direct ones.
    _descendants = platform::make<KNArray>(withCapacity);

    setShaderProgram(KNShaderCache::sharedShaderCache()->programForKey(kKNShader_PositionTextureColor));
    return true;
}

// The list is null when initialisation failed early. A sprite whose batch node is no longer this
// one, because it was taken out or joined another batch, is left as it is.
KNSpriteBatchNode::~KNSpriteBatchNode() {
    // Sprites that outlive the batch must not point back at it.
    if (_descendants) {
        for (platform::Object* o : *_descendants) {
            auto* sprite = static_cast<KNSprite*>(o);
            if (sprite->batchNode() == this) sprite->setBatchNode(nullptr);
        }
    }
}

std::string KNSpriteBatchNode::description() const {
    return platform::format("<%s = %p | Tag = %ld>", className().c_str(), static_cast<const void*>(this),
                            static_cast<long>(_tag));
}

// --- Texture and blending ----------------------------------------------------------

KNTexture2D* KNSpriteBatchNode::texture() const { return _textureAtlas->texture(); }

void KNSpriteBatchNode::setTexture(KNTexture2D* texture) {
    _textureAtlas->setTexture(texture);
    updateBlendFunc();
}

// Unlike setTexture, this leaves the blend function as it was.
void KNSpriteBatchNode::setTextureAtlas(KNTextureAtlas* atlas) { _textureAtlas = atlas; }

void KNSpriteBatchNode::updateBlendFunc() {
    // Both directions follow the texture, so that a premultiplied texture set
    // after a straight-alpha one does not keep the straight-alpha blend.
    KNTexture2D* texture = _textureAtlas->texture();
    // No texture at all selects the straight-alpha blend.
    _blendFunc = texture && texture->hasPremultipliedAlpha() ? kKNBlendFuncPremultiplied : kKNBlendFuncStraightAlpha;
}

// --- Drawing ---------------------------------------------------------------------

void KNSpriteBatchNode::visit() {
    KNAssert(_parent != nullptr, "KNSpriteBatchNode should NOT be root node");
    // The children are never visited: they are drawn through the atlas.
    visitDrawingOnce([this] {
        sortAllChildren();
        draw();
    });
}

// With no quads the method returns before any GL state is touched, and the sprites are not updated
// either. Otherwise updateSprites has to come before drawQuads, because dirty sprites write their
// new corners into the atlas there.
void KNSpriteBatchNode::draw() {
    if (_textureAtlas->totalQuads() == 0) return;
    knGLEnableServerState(_glServerState);
    KNAssert(_shaderProgram != nullptr, "No shader program set for node: " + description());
    _shaderProgram->use();
    _shaderProgram->setUniformsForBuiltins();

    updateSprites();

    knGLSetBlendFunc(_blendFunc.src, _blendFunc.dst);
    _textureAtlas->drawQuads();
}

void KNSpriteBatchNode::updateSprites() {
    // A plain loop over the children, retaining none of them: a sprite's
    // update rarely changes the children. When one does, the change first
    // hands the rest of the loop to a KNChildWalk (beforeChildrenChange),
    // which then reaches the children as it would have from the start.
    struct Done {
        KNSpriteBatchNode* batch;
        // A destructor does the reset, so the flag and the walk are cleared however the loop is
        // left, including by an exception out of a sprite's update.
        ~Done() {
            batch->_updating = false;
            batch->_updateWalk.reset();
        }
    } done{this};
    _updating = true;
    _updateCursor = 0;
    // Both conditions are read afresh on each pass: once a sprite's update has caused a walk to be
    // made, the cursor no longer matches the array and this loop must stop.
    while (!_updateWalk && _updateCursor < _children->count()) {
        KNSprite* sprite = spriteAt(_children, _updateCursor);
        ++_updateCursor;  // reached, also when its own update changes the children
        sprite->updateTransform();
    }
    // The walk was told to skip the children already reached, so none of those is updated a second
    // time.
    if (_updateWalk) {
        while (KNNode* child = _updateWalk->next()) static_cast<KNSprite*>(child)->updateTransform();
    }
}

// Call this before the children array is altered, since the cursor counts positions in the
// unaltered array. Outside an update it does nothing, and after the first change the existing walk
// serves for later ones. Example: while the second of three children updates, the cursor is 2; if
// that child removes a brother, the new walk skips two and goes on with the third.
void KNSpriteBatchNode::beforeChildrenChange() {
    if (!_updating || _updateWalk) return;
    _updateWalk = std::make_unique<KNChildWalk>(this);
    _updateWalk->skip(static_cast<std::size_t>(_updateCursor));
}

// --- Children ----------------------------------------------------------------------

void KNSpriteBatchNode::addChild(KNNode* child, std::int64_t z, std::int64_t tag) {
    KNAssert(child != nullptr, "Argument must be non-nil");
    auto* sprite = dynamic_cast<KNSprite*>(child);
    KNAssert(sprite != nullptr, "KNSpriteBatchNode only supports KNSprites as children");
    // GL names are compared, not pointers, so two texture objects with the same name match, and a
    // sprite without a texture fits a batch without one.
    KNAssert(batchTextureName(sprite->texture()) == batchTextureName(_textureAtlas->texture()),
             "KNSprite is not using the same texture id");
    beforeChildrenChange();
    KNNode::addChild(child, z, tag);
    // Runs for the whole subtree: sprites already below this one get their slots now as well.
    appendChild(sprite);
}

void KNSpriteBatchNode::reorderChild(KNNode* child, std::int64_t z) {
    KNAssert(child != nullptr, "Child must be non-nil");
    KNAssert(_children->containsObject(child), "Child doesn't belong to Sprite");
    // An unchanged z leaves the order alone and avoids a needless sort. When it does change, no
    // quad moves here; slots are handed out again in sortAllChildren.
    if (z == child->zOrder()) return;
    beforeChildrenChange();
    KNNode::reorderChild(child, z);
}

void KNSpriteBatchNode::removeChild(KNNode* child, bool doCleanup) {
    if (!child) return;
    KNAssert(_children->containsObject(child), "KNSpriteBatchNode doesn't contain the sprite. Can't remove it");
    auto* sprite = static_cast<KNSprite*>(child);
    // A sprite on its way out has left the atlas already: removeAllChildren
    // takes every sprite out first, and a sprite being removed may ask for
    // its own removal again from its exit or clean-up.
    beforeChildrenChange();
    // This has to happen while the sprite is still a child, and it takes the sprite's own
    // descendants out of the atlas too.
    if (sprite->batchNode() == this) removeSpriteFromAtlas(sprite);
    KNNode::removeChild(child, doCleanup);
}

void KNSpriteBatchNode::removeChildAtIndex(std::uint64_t index, bool doCleanup) {
    KNAssert(index < _children->count(), "KNSpriteBatchNode: child index out of range");
    removeChild(static_cast<KNNode*>(_children->objectAtIndex(index)), doCleanup);
}

void KNSpriteBatchNode::removeAllChildrenWithCleanup(bool doCleanup) {
    beforeChildrenChange();
    // Detaching every sprite first means that a removeChild called during the removal below finds
    // batchNode() null and leaves the atlas alone. The list itself is emptied only afterwards,
    // together with the quads.
    for (platform::Object* o : *_descendants) static_cast<KNSprite*>(o)->setBatchNode(nullptr);
    KNNode::removeAllChildrenWithCleanup(doCleanup);
    _descendants->removeAllObjects();
    _textureAtlas->removeAllQuads();
}

void KNSpriteBatchNode::sortAllChildren() {
    if (!_isReorderChildDirty) return;
    beforeChildrenChange();
    // The node's stable sort by z-order, then order of arrival.
    KNNode::sortAllChildren();
    if (_children->count() > 0) {
        // A sprite's sort may change the children (KNChildWalk); the slots
        // are then given to those that are left.
        KNChildWalk walk(this);
        while (KNNode* child = walk.next()) child->sortAllChildren();
        // Slots are dealt from 0 upwards in one pass over the whole tree. Each level must be
        // sorted by now, because updateAtlasIndex relies on negative z-orders coming first.
        std::uint64_t index = 0;
        for (std::uint64_t i = 0; i < _children->count(); ++i) updateAtlasIndex(spriteAt(_children, i), &index);
    }
    // Cleared last, so that a change made by a sprite's sort during the walk does not leave the
    // flag set after the slots have been dealt.
    _isReorderChildDirty = false;
}

// Numbers a subtree in drawing order: children with negative z, then the sprite, then the rest.
// currentIndex is the next free slot and is shared by the whole recursion. Example: starting at 0,
// a sprite with children A (z -1) and B (z 1) gives A slot 0, the sprite slot 1 and B slot 2.
void KNSpriteBatchNode::updateAtlasIndex(KNSprite* sprite, std::uint64_t* currentIndex) {
    auto place = [this, currentIndex](KNSprite* s) {
        const std::uint64_t oldIndex = s->atlasIndex();
        s->setAtlasIndex(*currentIndex);
        // With equal arrival numbers, a later stable sort keeps brothers of the same z in the
        // order they have now.
        s->setOrderOfArrival(0);
        // The quad travels with its sprite, so no positions need to be copied back with
        // keepQuadPositions.
        if (oldIndex != *currentIndex) swap(oldIndex, *currentIndex);
        ++*currentIndex;
    };

    KNArray* children = sprite->children();
    const std::uint64_t count = children ? children->count() : 0;
    if (count == 0) {
        place(sprite);
        return;
    }
    bool needsSlot = true;
    // The children are sorted, so if the first has a z of 0 or more, none is negative and the
    // sprite goes before all of them.
    if (spriteAt(children, 0)->zOrder() >= 0) {
        place(sprite);
        needsSlot = false;
    }
    for (std::uint64_t i = 0; i < count; ++i) {
        KNSprite* child = spriteAt(children, i);
        if (needsSlot && child->zOrder() >= 0) {
            place(sprite);
            needsSlot = false;
        }
        updateAtlasIndex(child, currentIndex);
    }
    if (needsSlot) place(sprite);  // every child has a negative z
}

// Exchanges two slots in both the list and the atlas. The caller has already set the moving
// sprite's index to newIndex; only the displaced sprite's index is set here. The list holds the
// same objects before and after, so writing its storage directly upsets no reference counts.
void KNSpriteBatchNode::swap(std::uint64_t oldIndex, std::uint64_t newIndex) {
    platform::Object** slots = _descendants->data->arr;
    knV3F_C4B_T2F_Quad* quads = _textureAtlas->quads();

    platform::Object* movingSprite = slots[oldIndex];
    const knV3F_C4B_T2F_Quad movingQuad = quads[oldIndex];

    // The sprite that sat in the new slot takes the old one.
    static_cast<KNSprite*>(slots[newIndex])->setAtlasIndex(oldIndex);
    slots[oldIndex] = slots[newIndex];
    quads[oldIndex] = quads[newIndex];
    slots[newIndex] = movingSprite;
    quads[newIndex] = movingQuad;
}

// --- Atlas bookkeeping ---------------------------------------------------------------

void KNSpriteBatchNode::increaseAtlasCapacity() {
    const std::uint64_t capacity = _textureAtlas->capacity();
    // Grows by about a third, rounded down; the added 4 makes small capacities grow too. From 0
    // the steps are 1, 2, 4, 6, 9, 13.
    const std::uint64_t quantity = (capacity * 4 + 4) / 3;
    KNAssert(quantity > capacity && _textureAtlas->resizeCapacity(quantity),
             "XXX: KNSpriteBatchNode#increaseAtlasCapacity SHALL handle this assert");
}

// Puts the sprite and then its subtree at the end of the atlas, parent before children whatever
// their z. That is not yet the drawing order, so the dirty flag makes the next sortAllChildren
// rearrange the slots.
void KNSpriteBatchNode::appendChild(KNSprite* sprite) {
    _isReorderChildDirty = true;
    sprite->setBatchNode(this);
    // The quad inserted below may not have its corners in the batch's space yet; being dirty makes
    // the next updateTransform write the whole quad again.
    sprite->setDirty(true);
    if (_textureAtlas->totalQuads() == _textureAtlas->capacity()) increaseAtlasCapacity();

    _descendants->addObject(sprite);
    // The list and the atlas grow in step, so the last list position is also the new quad's slot.
    const std::uint64_t index = _descendants->count() - 1;
    sprite->setAtlasIndex(index);
    const knV3F_C4B_T2F_Quad quad = sprite->quad();
    _textureAtlas->insertQuad(&quad, index);

    // Read the count afresh: the subtree may not change meanwhile, but this
    // keeps the walk within bounds if it does.
    for (std::uint64_t i = 0; i < childCount(sprite); ++i) appendChild(spriteAt(sprite->children(), i));
}

void KNSpriteBatchNode::removeSpriteFromAtlas(KNSprite* sprite) {
    platform::Ref<KNSprite> keep(sprite);  // the descendants may hold its last count
    // The quad goes first, because setBatchNode(nullptr) also clears the atlas index that says
    // which quad it is.
    _textureAtlas->removeQuadAtIndex(sprite->atlasIndex());
    sprite->setBatchNode(nullptr);

    const std::uint64_t index = _descendants->indexOfObject(sprite);
    if (index != kKNNotFound) {
        _descendants->removeObjectAtIndex(index);
        // Every later sprite moves down one slot. With A, B, C in slots 0, 1, 2, removing A leaves
        // B at 0 and C at 1, so the recursion below finds the children's indices already
        // corrected.
        for (std::uint64_t i = index; i < _descendants->count(); ++i) {
            KNSprite* s = spriteAt(_descendants, i);
            s->setAtlasIndex(s->atlasIndex() - 1);
        }
    }
    for (std::uint64_t i = 0; i < childCount(sprite); ++i) removeSpriteFromAtlas(spriteAt(sprite->children(), i));
}

// Inserts at a chosen slot instead of the end, moving later sprites up by one, and then places the
// children around the sprite. Slots are correct at once, so the order is not marked dirty as in
// appendChild.
void KNSpriteBatchNode::insertChildInAtlasAtIndex(KNSprite* sprite, std::uint64_t index) {
    sprite->setBatchNode(this);
    sprite->setAtlasIndex(index);
    sprite->setDirty(true);
    if (_textureAtlas->totalQuads() == _textureAtlas->capacity()) increaseAtlasCapacity();
    const knV3F_C4B_T2F_Quad quad = sprite->quad();
    _textureAtlas->insertQuad(&quad, index);

    _descendants->insertObject(sprite, index);
    for (std::uint64_t i = index + 1; i < _descendants->count(); ++i) {
        KNSprite* s = spriteAt(_descendants, i);
        s->setAtlasIndex(s->atlasIndex() + 1);
    }
    for (std::uint64_t i = 0; i < childCount(sprite); ++i) {
        KNSprite* child = spriteAt(sprite->children(), i);
        // Brothers are inserted in array order, so the previous brother already has the index this
        // calculation starts from.
        insertChildInAtlasAtIndex(child, atlasIndexForChild(child, child->zOrder()));
    }
}

std::uint64_t KNSpriteBatchNode::highestAtlasIndexInChild(KNSprite* sprite) {
    KNArray* children = sprite->children();
    if (!children || children->count() == 0) return sprite->atlasIndex();
    return highestAtlasIndexInChild(static_cast<KNSprite*>(children->lastObject()));
}

std::uint64_t KNSpriteBatchNode::lowestAtlasIndexInChild(KNSprite* sprite) {
    KNArray* children = sprite->children();
    if (!children || children->count() == 0) return sprite->atlasIndex();
    return lowestAtlasIndexInChild(spriteAt(children, 0));
}

// Works out the slot from the brother before the sprite, so the sprite must already be in its
// parent's children and that brother must have its slot.
std::uint64_t KNSpriteBatchNode::atlasIndexForChild(KNSprite* sprite, std::int64_t z) {
    KNNode* parent = sprite->parent();
    KNArray* brothers = parent->children();
    const std::uint64_t childIndex = brothers->indexOfObject(sprite);
    KNSprite* previous = childIndex > 0 ? spriteAt(brothers, childIndex - 1) : nullptr;

    if (parent == static_cast<KNNode*>(this)) {
        if (childIndex == 0) return 0;
        return highestAtlasIndexInChild(previous) + 1;
    }
    auto* parentSprite = static_cast<KNSprite*>(parent);
    // A first child with negative z takes the parent's own slot, and the insertion pushes the
    // parent up by one. With the parent at 5, it gets 5 and the parent becomes 6; with z of 0 or
    // more it gets 6.
    if (childIndex == 0) return z < 0 ? parentSprite->atlasIndex() : parentSprite->atlasIndex() + 1;
    if ((previous->zOrder() < 0 && z < 0) || (previous->zOrder() >= 0 && z >= 0)) {
        return highestAtlasIndexInChild(previous) + 1;
    }
    // The previous brother is behind the parent and this sprite in front, so it is the first to
    // follow the parent directly.
    return parentSprite->atlasIndex() + 1;
}

// Renumbers a subtree and returns the next free index. Two passes pick out negative and other
// z-orders, so the children need not be sorted by sign. The batch node itself takes no index, and
// neither _descendants nor the quads are rearranged.
std::uint64_t KNSpriteBatchNode::rebuildIndexInOrder(KNNode* node, std::uint64_t index) {
    KNArray* children = node->children();
    const std::uint64_t count = children ? children->count() : 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        KNSprite* child = spriteAt(children, i);
        if (child->zOrder() < 0) index = rebuildIndexInOrder(child, index);
    }
    if (node != static_cast<KNNode*>(this)) {
        // The index changes and the quad stays where it is.
        static_cast<KNSprite*>(node)->keepQuadPositions();
        static_cast<KNSprite*>(node)->setAtlasIndex(index);
        ++index;
    }
    for (std::uint64_t i = 0; i < count; ++i) {
        KNSprite* child = spriteAt(children, i);
        if (child->zOrder() >= 0) index = rebuildIndexInOrder(child, index);
    }
    return index;
}

// --- Quad extension ----------------------------------------------------------------------

void KNSpriteBatchNode::insertQuadFromSprite(KNSprite* sprite, std::uint64_t index) {
    KNAssert(sprite != nullptr, "Argument must be non-nil");
    // One growth step may not reach the index, hence the loop: for index 10 and capacity 4 it goes
    // through 6 and 9 to 13. A full atlas grows as well, to leave room for the insertion.
    while (index >= _textureAtlas->capacity() || _textureAtlas->capacity() == _textureAtlas->totalQuads()) {
        increaseAtlasCapacity();
    }
    sprite->setBatchNode(this);
    sprite->setAtlasIndex(index);
    const knV3F_C4B_T2F_Quad quad = sprite->quad();
    _textureAtlas->insertQuad(&quad, index);
    // After the insertion, so that the update lands in the new slot.
    sprite->setDirty(true);
    sprite->updateTransform();
}

// Inserts nothing: the sprite, marked dirty, writes its quad to the slot at index through
// updateTransform. Like insertQuadFromSprite, it adds the sprite to neither the children nor
// _descendants.
void KNSpriteBatchNode::updateQuadFromSprite(KNSprite* sprite, std::uint64_t index) {
    KNAssert(sprite != nullptr, "Argument must be non-nil");
    while (index >= _textureAtlas->capacity() || _textureAtlas->capacity() == _textureAtlas->totalQuads()) {
        increaseAtlasCapacity();
    }
    sprite->setBatchNode(this);
    sprite->setAtlasIndex(index);
    sprite->setDirty(true);
    sprite->updateTransform();
}

// Here z serves both as the atlas index and as the child's z-order.
KNSpriteBatchNode* KNSpriteBatchNode::addSpriteWithoutQuad(KNSprite* child, std::uint32_t z, std::int64_t tag) {
    KNAssert(child != nullptr, "Argument must be non-nil");
    child->keepQuadPositions();  // the index changes, no quad moves
    child->setAtlasIndex(z);
    std::int32_t i = 0;
    for (platform::Object* o : *_descendants) {
        // Keeps the list ascending by atlas index, where gaps are possible: with indices 0, 3 and
        // 7, a child at 5 is inserted at position 2.
        if (static_cast<KNSprite*>(o)->atlasIndex() >= z) break;
        ++i;
    }
    _descendants->insertObject(child, static_cast<std::uint64_t>(i));
    beforeChildrenChange();
    // The node's own add: no quad goes into the atlas.
    KNNode::addChild(child, z, tag);
    reorderBatch(false);
    return this;
}
