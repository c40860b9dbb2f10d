/*
 * Shows a rectangle of a texture, either with a draw call of its own or as one slot in the atlas
 * of a batch node. Rectangle and colour changes go into _quad, while placement changes on a
 * batched sprite just mark it and its descendants dirty. updateTransform then works out the
 * corners in batch space, writes them to the atlas slot and goes on to the children. After a plain
 * move the current corners live in the atlas alone, so code that needs the whole quad must fetch
 * them back first. setBatchNode switches between the two modes and resets the state that belongs
 * to each.
 */
#include "knot2d/KNSprite.h"

#include <GLES2/gl2.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>

#include "knot2d/KNAnimation.h"
#include "knot2d/KNAnimationCache.h"
#include "knot2d/KNChildWalk.h"
#include "knot2d/KNDirector.h"
#include "knot2d/KNGLProgram.h"
#include "knot2d/KNShaderCache.h"
#include "knot2d/KNSpriteBatchNode.h"
#include "knot2d/KNSpriteFrame.h"
#include "knot2d/KNSpriteFrameCache.h"
#include "knot2d/KNTexture2D.h"
#include "knot2d/KNTextureAtlas.h"
#include "knot2d/KNTextureCache.h"
#include "knot2d/knGLStateCache.h"
#include "knot2d/knMacros.h"
#include "knot2d/support/KNArray.h"
#include "platform/foundation/Log.h"

using platform::AffineTransform;
using platform::Point;
using platform::Rect;
using platform::Size;

namespace {

// Textures are compared by GL name throughout, so two texture objects with one name count as the
// same, and no texture compares as 0.
GLuint textureName(const KNTexture2D* texture) { return texture ? texture->name() : 0; }

}  // namespace

// --- Creation --------------------------------------------------------------------

KNSprite* KNSprite::node() { return platform::makeAutoreleased<KNSprite>(&KNSprite::init); }

KNSprite* KNSprite::spriteWithTexture(KNTexture2D* texture) {
    return platform::makeAutoreleased<KNSprite>([&](KNSprite& s) { return s.initWithTexture(texture); });
}

KNSprite* KNSprite::spriteWithTexture(KNTexture2D* texture, const Rect& rect) {
    return platform::makeAutoreleased<KNSprite>([&](KNSprite& s) { return s.initWithTexture(texture, rect); });
}

KNSprite* KNSprite::spriteWithFile(const std::string& filename) {
    return platform::makeAutoreleased<KNSprite>([&](KNSprite& s) { return s.initWithFile(filename); });
}

KNSprite* KNSprite::spriteWithFile(const std::string& filename, const Rect& rect) {
    return platform::makeAutoreleased<KNSprite>([&](KNSprite& s) { return s.initWithFile(filename, rect); });
}

KNSprite* KNSprite::spriteWithSpriteFrame(KNSpriteFrame* spriteFrame) {
    return platform::makeAutoreleased<KNSprite>([&](KNSprite& s) { return s.initWithSpriteFrame(spriteFrame); });
}

KNSprite* KNSprite::spriteWithSpriteFrameName(const std::string& spriteFrameName) {
    KNSpriteFrame* frame = KNSpriteFrameCache::sharedSpriteFrameCache()->spriteFrameByName(spriteFrameName);
    KNAssert(frame != nullptr, "Invalid spriteFrameName: " + spriteFrameName);
    return spriteWithSpriteFrame(frame);
}

KNSprite* KNSprite::spriteWithCGImage(platform::Image* image, const std::string& key) {
    return platform::makeAutoreleased<KNSprite>([&](KNSprite& s) { return s.initWithCGImage(image, key); });
}

bool KNSprite::init() { return initWithTexture(nullptr, Rect{}); }

// The other initializers all end up here. The fields are set before the calls at the end, because
// those calls read the flip flags, the offset and the batch pointer.
bool KNSprite::initWithTexture(KNTexture2D* texture, const Rect& rect, bool rotated) {
    if (!KNNodeRGBA::init()) return false;
    setShaderProgram(KNShaderCache::sharedShaderCache()->programForKey(kKNShader_PositionTextureColor));
    _dirty = _recursiveDirty = false;
    _opacityModifyRGB = true;
    _blendFunc = kKNBlendFuncPremultiplied;
    _flipX = _flipY = false;
    // Straight into the field: the content-size change below recomputes the
    // anchor point in points.
    _anchorPoint = {0.5, 0.5};
    _offsetPosition = {0, 0};
    _hasChildren = false;
    _batchNode = nullptr;
    _quad = knV3F_C4B_T2F_Quad{};
    const knColor4B white{255, 255, 255, 255};
    // Set directly because setTexture below returns early for a null texture, and then no colour
    // update would run to fill these in.
    _quad.bl.colors = _quad.br.colors = _quad.tl.colors = _quad.tr.colors = white;

    // The texture goes before the rectangle: setTextureCoords divides by the texture's pixel size
    // and leaves the coordinates alone when there is no texture.
    setTexture(texture);
    setTextureRect(rect, rotated, rect.size);
    // Puts the sprite in standalone state: no atlas, no slot index, dirty marks cleared and the
    // corners written in its own space.
    setBatchNode(nullptr);
    return true;
}

bool KNSprite::initWithTexture(KNTexture2D* texture, const Rect& rect) { return initWithTexture(texture, rect, false); }

bool KNSprite::initWithTexture(KNTexture2D* texture) {
    KNAssert(texture != nullptr, "Invalid texture for sprite");
    return initWithTexture(texture, Rect{{0, 0}, texture->contentSize()});
}

bool KNSprite::initWithFile(const std::string& filename) {
    KNAssert(!filename.empty(), "Invalid filename for sprite");
    KNTexture2D* texture = KNTextureCache::sharedTextureCache()->addImage(filename);
    // A failed load fails the init, whereas a null image texture in initWithCGImage still gives a
    // sprite, of zero size.
    if (!texture) return false;
    return initWithTexture(texture, Rect{{0, 0}, texture->contentSize()});
}

bool KNSprite::initWithFile(const std::string& filename, const Rect& rect) {
    KNAssert(!filename.empty(), "Invalid filename for sprite");
    KNTexture2D* texture = KNTextureCache::sharedTextureCache()->addImage(filename);
    if (!texture) return false;
    return initWithTexture(texture, rect);
}

bool KNSprite::initWithSpriteFrame(KNSpriteFrame* spriteFrame) {
    KNAssert(spriteFrame != nullptr, "Invalid spriteFrame for sprite");
    // This first step sets up the base state with the frame's texture and rectangle.
    // setDisplayFrame then adds what this overload does not carry: the rotation, the trim offset
    // and the original size.
    if (!initWithTexture(spriteFrame->texture(), spriteFrame->rect())) return false;
    setDisplayFrame(spriteFrame);
    return true;
}

bool KNSprite::initWithSpriteFrameName(const std::string& spriteFrameName) {
    KNAssert(!spriteFrameName.empty(), "Invalid spriteFrameName for sprite");
    KNSpriteFrame* frame = KNSpriteFrameCache::sharedSpriteFrameCache()->spriteFrameByName(spriteFrameName);
    return initWithSpriteFrame(frame);
}

bool KNSprite::initWithCGImage(platform::Image* image, const std::string& key) {
    KNAssert(image != nullptr, "Invalid CGImageRef for sprite");
    KNTexture2D* texture = KNTextureCache::sharedTextureCache()->addCGImage(image, key);
    return initWithTexture(texture, Rect{{0, 0}, texture ? texture->contentSize() : Size{}});
}

KNSprite::~KNSprite() = default;

std::string KNSprite::description() const {
    return platform::format("<%s = %p | Rect = (%.2f,%.2f,%.2f,%.2f) | tag = %ld | atlasIndex = %ld>",
                            className().c_str(), static_cast<const void*>(this), _rect.origin.x, _rect.origin.y,
                            _rect.size.width, _rect.size.height, static_cast<long>(_tag),
                            static_cast<long>(_atlasIndex));
}

// --- Batch mode ------------------------------------------------------------------

void KNSprite::setBatchNode(KNSpriteBatchNode* batchNode) {
    // Leaving, the untransformed positions are written below; the atlas slot
    // may already be gone.
    if (batchNode)
        keepQuadPositions();
    else
        _positionsInAtlas = false;
    // Joining a batch leaves _atlasIndex and the dirty marks as they are; only leaving one resets
    // them.
    _batchNode = batchNode;
    _batched = batchNode != nullptr;
    if (!batchNode) {
        _atlasIndex = kKNSpriteIndexNotInitialized;
        _textureAtlas = nullptr;
        _dirty = _recursiveDirty = false;
        // A standalone sprite gets no updateTransform, so its corners must be put back into its
        // own space here, or draw would use those last computed for the batch.
        writeUntransformedQuad();
    } else {
        _transformToBatch = AffineTransform::identity();
        // The old atlas pointer is replaced last, because keepQuadPositions above may still have
        // to read the corners through it.
        _textureAtlas = batchNode->textureAtlas();
    }
}

// Gives the quad as it stands now: colours and texture coordinates from _quad, and the corners
// from the atlas slot when the last update wrote them only there.
knV3F_C4B_T2F_Quad KNSprite::quad() const {
    knV3F_C4B_T2F_Quad q = _quad;
    if (_positionsInAtlas) {
        const knV3F_C4B_T2F_Quad& slot = _textureAtlas->quadAtIndex(_atlasIndex);
        q.tl.vertices = slot.tl.vertices;
        q.bl.vertices = slot.bl.vertices;
        q.tr.vertices = slot.tr.vertices;
        q.br.vertices = slot.br.vertices;
    }
    return q;
}

// Brings the corners back from the atlas before _quad is uploaded whole. If a sprite moves and
// then changes colour, skipping this would send the corners from before the move and make the
// sprite jump back.
void KNSprite::keepQuadPositions() {
    if (!_positionsInAtlas) return;
    // quad() looks at _positionsInAtlas to decide where the corners come from, so the flag may be
    // cleared only after this copy.
    _quad = quad();
    _positionsInAtlas = false;
}

// Corners in the sprite's own space, y upwards and without any transform. An offset of (10, 5) and
// a rectangle of 20 by 30 give bl (10, 5) and tr (30, 35).
void KNSprite::writeUntransformedQuad() {
    const float x1 = static_cast<float>(_offsetPosition.x);
    const float y1 = static_cast<float>(_offsetPosition.y);
    const float x2 = x1 + static_cast<float>(_rect.size.width);
    const float y2 = y1 + static_cast<float>(_rect.size.height);
    _quad.bl.vertices = {x1, y1, 0};
    _quad.br.vertices = {x2, y1, 0};
    _quad.tl.vertices = {x1, y2, 0};
    _quad.tr.vertices = {x2, y2, 0};
}

// --- Texture rectangle -----------------------------------------------------------

void KNSprite::setTextureRect(const Rect& rect) { setTextureRect(rect, false, rect.size); }

// rect is the part of the texture that is drawn, and untrimmedSize is the size the sprite claims
// as its content. They differ for frames whose empty border was cut away, and the offset below
// puts the drawn part back where it sat in the whole. The rotation flag is stored first because
// setTextureCoords reads it.
void KNSprite::setTextureRect(const Rect& rect, bool rotated, const Size& untrimmedSize) {
    _rectRotated = rotated;
    setContentSize(untrimmedSize);
    setVertexRect(rect);
    setTextureCoords(rect);

    // The frame's offset is measured from centre to centre, so a flip just negates it. With a
    // content width of 100, a drawn width of 60 and an offset of 5, x is 5 + 20 = 25 and the part
    // covers 25 to 85. Flipped, x is -5 + 20 = 15 and it covers 15 to 75, the exact mirror image.
    Point relativeOffset = _unflippedOffsetPositionFromCenter;
    if (_flipX) relativeOffset.x = -relativeOffset.x;
    if (_flipY) relativeOffset.y = -relativeOffset.y;
    _offsetPosition.x = relativeOffset.x + (_contentSize.width - _rect.size.width) / 2;
    _offsetPosition.y = relativeOffset.y + (_contentSize.height - _rect.size.height) / 2;

    // In a batch the corners depend on the transform too, so they wait for the next
    // updateTransform; standalone, nothing later would write them.
    if (_batchNode) {
        _dirty = true;
    } else {
        writeUntransformedQuad();
    }
}

// Turns a rectangle in points into texture coordinates from 0 to 1. At a scale factor of 2, an x
// of 10 and a width of 30 in a texture 256 pixels wide give left = 20 / 256 and right = 80 / 256.
void KNSprite::setTextureCoords(const Rect& rectInPoints) {
    const double f = static_cast<double>(knContentScaleFactor);
    const Rect rect{{rectInPoints.origin.x * f, rectInPoints.origin.y * f},
                    {rectInPoints.size.width * f, rectInPoints.size.height * f}};

    // A batched sprite is drawn with the atlas texture, so the coordinates must be fractions of
    // that one's size.
    KNTexture2D* tex = _batchNode ? _textureAtlas->texture() : _texture.get();
    if (!tex) return;
    // Makes the next atlas write send the whole quad; a write of positions alone would leave the
    // old coordinates in the slot.
    _quadDirty = true;
    const double atlasWidth = static_cast<double>(tex->pixelsWide());
    const double atlasHeight = static_cast<double>(tex->pixelsHigh());

    float left, right, top, bottom;
    // A rotated frame lies on its side in the texture, so its height runs along the texture's
    // width. A 30 by 50 frame at the origin of a 100 by 100 texture gives right = 0.5 and bottom =
    // 0.3. The sprite's left-to-right direction then runs from top to bottom in the texture, which
    // is why a horizontal flip swaps top and bottom here.
    if (_rectRotated) {
        left = static_cast<float>(rect.origin.x / atlasWidth);
        right = static_cast<float>((rect.origin.x + rect.size.height) / atlasWidth);
        top = static_cast<float>(rect.origin.y / atlasHeight);
        bottom = static_cast<float>((rect.origin.y + rect.size.width) / atlasHeight);
        if (_flipX) std::swap(top, bottom);
        if (_flipY) std::swap(left, right);
        _quad.bl.texCoords = {left, top};
        _quad.br.texCoords = {left, bottom};
        _quad.tl.texCoords = {right, top};
        _quad.tr.texCoords = {right, bottom};
    } else {
        left = static_cast<float>(rect.origin.x / atlasWidth);
        right = static_cast<float>((rect.origin.x + rect.size.width) / atlasWidth);
        top = static_cast<float>(rect.origin.y / atlasHeight);
        bottom = static_cast<float>((rect.origin.y + rect.size.height) / atlasHeight);
        if (_flipX) std::swap(left, right);
        if (_flipY) std::swap(top, bottom);
        // Texture rows count downwards from the top of the image while the quad's y goes up, so
        // the lower corners take the larger coordinate.
        _quad.bl.texCoords = {left, bottom};
        _quad.br.texCoords = {right, bottom};
        _quad.tl.texCoords = {left, top};
        _quad.tr.texCoords = {right, top};
    }
}

// --- Batched update --------------------------------------------------------------

// The corners of the quad in the batch's space: all at the origin while the
// sprite or its parent sprite is hidden. The sprite's own hidden mark is
// written only when it changes, so that the update of a moved sprite only
// reads its cache line. Inlined into updateTransform, which runs for every
// dirty sprite of a batch each frame.
[[gnu::always_inline]] inline void KNSprite::cornersInBatch(knV3F_C4B_T2F_Quad& corners) {
    // A sprite with no parent is treated like a direct child of the batch: its own transform is
    // already the one to batch space.
    const bool parentIsBatch = !_parent || _parent == static_cast<KNNode*>(_batchNode);
    KNSprite* parentSprite = parentIsBatch ? nullptr : dynamic_cast<KNSprite*>(_parent);
    knVertex3F& bl = corners.bl.vertices;
    knVertex3F& br = corners.br.vertices;
    knVertex3F& tl = corners.tl.vertices;
    knVertex3F& tr = corners.tr.vertices;
    if (!_visible || (parentSprite && parentSprite->_shouldBeHidden)) {
        // Four equal corners make triangles without area, so nothing is drawn while the sprite
        // keeps its slot in the atlas. The mark passes the hidden state on to the children, which
        // test it on their parent.
        bl = br = tl = tr = knVertex3F{0, 0, 0};
        _shouldBeHidden = true;
    } else {
        if (_shouldBeHidden) _shouldBeHidden = false;
        AffineTransform t;
        if (parentIsBatch) {
            t = nodeToParentTransform();
            // Only children read it: a sprite without any leaves the field's
            // cache line alone (addChild fills it in).
            if (_hasChildren) _transformToBatch = t;
        } else {
            KNAssert(parentSprite != nullptr, "Logic error in KNSprite. Parent must be a KNSprite");
            // The sprite's own transform applies first, then the parent's path to the batch. This
            // relies on the parent having been updated earlier in the same pass, or not having
            // changed since its last update.
            t = nodeToParentTransform().concat(parentSprite->_transformToBatch);
            _transformToBatch = t;
        }

        const float x1 = static_cast<float>(_offsetPosition.x);
        const float y1 = static_cast<float>(_offsetPosition.y);
        const float x2 = x1 + static_cast<float>(_rect.size.width);
        const float y2 = y1 + static_cast<float>(_rect.size.height);
        const float a = static_cast<float>(t.a);
        const float b = static_cast<float>(t.b);
        const float c = static_cast<float>(t.c);
        const float d = static_cast<float>(t.d);
        const float tx = static_cast<float>(t.tx);
        const float ty = static_cast<float>(t.ty);
        const float z = _vertexZ;
        // Each corner goes through the matrix by itself, so rotation and skew can turn the
        // rectangle into a slanted shape. With a = d = 2, b = c = 0, tx = 100 and ty = 50, the
        // corner (10, 5) lands at (120, 60).
        bl = {x1 * a + y1 * c + tx, x1 * b + y1 * d + ty, z};
        br = {x2 * a + y1 * c + tx, x2 * b + y1 * d + ty, z};
        tl = {x1 * a + y2 * c + tx, x1 * b + y2 * d + ty, z};
        tr = {x2 * a + y2 * c + tx, x2 * b + y2 * d + ty, z};
    }
}

// The corners to the sprite's atlas slot: with the whole quad when its
// colours or texture coordinates changed, else alone.
[[gnu::always_inline]] inline void KNSprite::writeCornersToAtlas(const knV3F_C4B_T2F_Quad& corners) {
    if (_quadDirty) {
        _quad.tl.vertices = corners.tl.vertices;
        _quad.bl.vertices = corners.bl.vertices;
        _quad.tr.vertices = corners.tr.vertices;
        _quad.br.vertices = corners.br.vertices;
        _textureAtlas->updateQuad(&_quad, _atlasIndex);
        // _quad now holds the same corners as the slot, so it can be read again without going
        // through the atlas.
        _positionsInAtlas = _quadDirty = false;
    } else {
        // A move changes only the positions, and they go to the atlas
        // alone: colours and texture coordinates reach it when they
        // change, and the sprite's own quad is not touched (quad() reads
        // the positions back).
        _textureAtlas->updateQuadVertices(&corners, _atlasIndex);
        // Tested before it is set, so that repeated moves do not write to the flag's memory.
        if (!_positionsInAtlas) _positionsInAtlas = true;
    }
}

void KNSprite::updateTransform() {
    // The header's promise: what a batched update reads of the sprite's own
    // fields lies within 64 bytes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
    static_assert(offsetof(KNSprite, _offsetPosition) + sizeof(Point) - offsetof(KNSprite, _rect.size) <= 64,
                  "the fields a batched update reads lie within 64 bytes");
#pragma GCC diagnostic pop
    KNAssert(_batchNode != nullptr,
             "updateTransform is only valid when KNSprite is being rendered using an KNSpriteBatchNode");

    if (dirty()) {
        // The corners' positions; the rest of the quad is the sprite's own.
        knV3F_C4B_T2F_Quad corners;
        cornersInBatch(corners);
        writeCornersToAtlas(corners);
        // Both marks must be cleared together. setDirtyForBatch returns at once while
        // _recursiveDirty is set, so a leftover mark would make it ignore the next move, and the
        // atlas would keep the old corners.
        _recursiveDirty = _dirty = false;
    }

    // Children after their parent, so that they see its hidden state of this frame.
    // A child's update may change the children (KNChildWalk).
    if (_hasChildren && _children) {
        // The walk happens even when this sprite was clean, because a child can have been moved on
        // its own.
        KNChildWalk walk(this);
        while (KNNode* child = walk.next()) static_cast<KNSprite*>(child)->updateTransform();
    }
}

void KNSprite::setDirtyRecursively(bool dirty) {
    _recursiveDirty = _dirty = dirty;
    if (_hasChildren && _children) {
        // A child's corners are built on its parent's transform, so a change above makes the whole
        // subtree out of date.
        for (platform::Object* o : *_children) static_cast<KNSprite*>(o)->setDirtyRecursively(true);
    }
}

// Marks this sprite and the sprites above it, up to the batch. sortAllChildren goes down only
// through marked sprites, so an unmarked ancestor would hide a change deeper in the tree.
void KNSprite::setReorderChildDirtyRecursively() {
    // Also ends the repeated work of the loop below: each ancestor's call climbs further by
    // itself, and the later steps of the loop find those sprites marked already.
    if (_isReorderChildDirty) return;
    _isReorderChildDirty = true;
    for (KNNode* node = _parent; node && node != static_cast<KNNode*>(_batchNode); node = node->parent()) {
        auto* sprite = dynamic_cast<KNSprite*>(node);
        if (!sprite) break;
        sprite->setReorderChildDirtyRecursively();
    }
}

// Called after each placement change. A standalone sprite needs no mark, since its corners stay in
// its own space. In a batch, _recursiveDirty says the subtree is already marked, so setting
// position, rotation and scale in one frame walks the children once.
void KNSprite::setDirtyForBatch() {
    if (_batched && !_recursiveDirty) {
        _recursiveDirty = _dirty = true;
        if (_hasChildren) setDirtyRecursively(true);
    }
}

// --- Children ----------------------------------------------------------------------

void KNSprite::addChild(KNNode* child, std::int64_t z, std::int64_t tag) {
    KNAssert(child != nullptr, "Argument must be non-nil");
    if (_batchNode) {
        auto* childSprite = dynamic_cast<KNSprite*>(child);
        KNAssert(childSprite != nullptr, "KNSprite only supports KNSprites as children when using KNSpriteBatchNode");
        // The batch draws its sprites from one atlas texture, so a child with a different one
        // could not show its own picture.
        KNAssert(textureName(childSprite->texture()) == textureName(_textureAtlas->texture()),
                 "KNSprite is not using the same texture id");
        _batchNode->appendChild(childSprite);
        // The new child may belong elsewhere in the drawing order, so the path up to the batch is
        // marked for the next sort.
        if (!_isReorderChildDirty) setReorderChildDirtyRecursively();
        // Under the batch, the transform to it is kept only while there are
        // children to read it (see updateTransform): the first child finds
        // the one of the sprite's last update, which is its transform now (a
        // sprite moved since is updated before its children).
        if (!_hasChildren && (!_parent || _parent == static_cast<KNNode*>(_batchNode)))
            _transformToBatch = nodeToParentTransform();
    }
    KNNodeRGBA::addChild(child, z, tag);
    _hasChildren = true;
}

void KNSprite::reorderChild(KNNode* child, std::int64_t z) {
    KNAssert(child != nullptr, "Child must be non-nil");
    KNAssert(_children && _children->containsObject(child), "Child doesn't belong to Sprite");
    // An unchanged z keeps the order, and returning here spares the batch a needless sort.
    if (z == child->zOrder()) return;
    // Further reorders before the next sort find the mark set and skip both calls.
    if (_batchNode && !_isReorderChildDirty) {
        setReorderChildDirtyRecursively();
        _batchNode->reorderBatch(true);
    }
    KNNodeRGBA::reorderChild(child, z);
}

void KNSprite::removeChild(KNNode* child, bool doCleanup) {
    // A child on its way out has left the atlas already (see the batch's
    // removeChild).
    if (_batchNode && child && _children && _children->containsObject(child) &&
        static_cast<KNSprite*>(child)->batchNode() == _batchNode) {
        // The atlas slot is given up before the base class takes the child out, while the child is
        // still in the list and knows its place in the batch.
        _batchNode->removeSpriteFromAtlas(static_cast<KNSprite*>(child));
    }
    KNNodeRGBA::removeChild(child, doCleanup);
    // Taken from the list itself, since the child asked for may not have been in it.
    _hasChildren = _children && _children->count() > 0;
}

void KNSprite::removeAllChildrenWithCleanup(bool doCleanup) {
    if (_batchNode && _children) {
        // The slots are released first, because the list is what leads to the children and the
        // base call below clears it.
        for (platform::Object* o : *_children) _batchNode->removeSpriteFromAtlas(static_cast<KNSprite*>(o));
    }
    KNNodeRGBA::removeAllChildrenWithCleanup(doCleanup);
    _hasChildren = false;
}

void KNSprite::sortAllChildren() {
    // Without a mark neither this list nor those further down need sorting, so a quiet subtree
    // costs one test.
    if (!_isReorderChildDirty) return;
    KNNodeRGBA::sortAllChildren();
    if (_batchNode && _children) {
        // The base class sorts this sprite's own list; a batched sprite also passes the call down,
        // where unmarked children return at once.
        KNChildWalk walk(this);
        while (KNNode* child = walk.next()) child->sortAllChildren();
    }
    _isReorderChildDirty = false;
}

// --- Drawing -------------------------------------------------------------------------

void KNSprite::draw() {
    KNAssert(_batchNode == nullptr,
             "If KNSprite is being rendered by KNSpriteBatchNode, KNSprite#draw SHOULD NOT be called");
    knGLEnableServerState(_glServerState);
    KNAssert(_shaderProgram != nullptr, "No shader program set for node: " + description());
    // Uniform values go to the program in use, so use() must come before setUniformsForBuiltins().
    _shaderProgram->use();
    _shaderProgram->setUniformsForBuiltins();

    knGLSetBlendFunc(_blendFunc.src, _blendFunc.dst);
    knGLBindTexture2DUnit0(textureName(_texture));
    knGLEnableVertexAttributes(kKNVertexAttribFlag_PosColorTex);

    constexpr GLsizei stride = sizeof(knV3F_C4B_T2F);
    // The vertex pointers lead straight into _quad in client memory, which GL reads during
    // glDrawArrays. This works only with no buffer bound to GL_ARRAY_BUFFER, as GL would otherwise
    // take the addresses for offsets into that buffer.
    const auto* base = reinterpret_cast<const std::uint8_t*>(&_quad);
    glVertexAttribPointer(kKNVertexAttrib_Position, 3, GL_FLOAT, GL_FALSE, stride,
                          base + offsetof(knV3F_C4B_T2F, vertices));
    glVertexAttribPointer(kKNVertexAttrib_TexCoords, 2, GL_FLOAT, GL_FALSE, stride,
                          base + offsetof(knV3F_C4B_T2F, texCoords));
    // GL_TRUE scales the colour bytes to the range 0 to 1, so 255 reaches the shader as 1.0.
    glVertexAttribPointer(kKNVertexAttrib_Color, 4, GL_UNSIGNED_BYTE, GL_TRUE, stride,
                          base + offsetof(knV3F_C4B_T2F, colors));
    // The strip takes the four vertices in memory order, so the quad struct must store them in a
    // zigzag such as tl, bl, tr, br. An order that goes round the edge would not fill the
    // rectangle.
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    ++knDrawCallCount;
}

// --- Placement: the batched dirty rule ------------------------------------------------

void KNSprite::setPosition(const Point& position) {
    KNNodeRGBA::setPosition(position);
    // The setters that follow keep to this order: the base class stores the value, then the
    // batched sprite is marked so that its next updateTransform writes new corners.
    setDirtyForBatch();
}

void KNSprite::setRotation(float rotation) {
    KNNodeRGBA::setRotation(rotation);
    setDirtyForBatch();
}

void KNSprite::setRotationX(float rotationX) {
    KNNodeRGBA::setRotationX(rotationX);
    setDirtyForBatch();
}

void KNSprite::setRotationY(float rotationY) {
    KNNodeRGBA::setRotationY(rotationY);
    setDirtyForBatch();
}

void KNSprite::setSkewX(float skewX) {
    KNNodeRGBA::setSkewX(skewX);
    setDirtyForBatch();
}

void KNSprite::setSkewY(float skewY) {
    KNNodeRGBA::setSkewY(skewY);
    setDirtyForBatch();
}

void KNSprite::setScaleX(float scaleX) {
    KNNodeRGBA::setScaleX(scaleX);
    setDirtyForBatch();
}

void KNSprite::setScaleY(float scaleY) {
    KNNodeRGBA::setScaleY(scaleY);
    setDirtyForBatch();
}

void KNSprite::setScale(float scale) {
    KNNodeRGBA::setScale(scale);
    setDirtyForBatch();
}

void KNSprite::setVertexZ(float vertexZ) {
    KNNodeRGBA::setVertexZ(vertexZ);
    // The corners carry z as well, so a change of depth needs a new atlas write just like a move.
    setDirtyForBatch();
}

void KNSprite::setAnchorPoint(const Point& anchorPoint) {
    KNNodeRGBA::setAnchorPoint(anchorPoint);
    setDirtyForBatch();
}

void KNSprite::setIgnoreAnchorPointForPosition(bool ignore) {
    KNAssert(_batchNode == nullptr, "ignoreAnchorPointForPosition is invalid in KNSprite");
    KNNodeRGBA::setIgnoreAnchorPointForPosition(ignore);
}

void KNSprite::setVisible(bool visible) {
    KNNodeRGBA::setVisible(visible);
    // In a batch, visibility shows only through the corners, so hiding or showing must mark the
    // sprite and, through it, its descendants.
    setDirtyForBatch();
}

void KNSprite::setFlipX(bool flipX) {
    if (_flipX == flipX) return;
    _flipX = flipX;
    // A flip leaves the size alone and swaps texture coordinates, but the trim offset has to be
    // mirrored too, so the whole rectangle is set again. Passing _contentSize keeps the full size
    // of a trimmed frame.
    setTextureRect(_rect, _rectRotated, _contentSize);
}

void KNSprite::setFlipY(bool flipY) {
    if (_flipY == flipY) return;
    _flipY = flipY;
    setTextureRect(_rect, _rectRotated, _contentSize);
}

// --- Colour ---------------------------------------------------------------------------

void KNSprite::updateColor() {
    // Starts from the displayed values, which may include the parent's colour and opacity, not
    // from the sprite's own settings.
    knColor4B c{_displayedColor.r, _displayedColor.g, _displayedColor.b, _displayedOpacity};
    if (_opacityModifyRGB) {
        // Premultiplied blending adds the source colour as it is, so fading must darken the colour
        // as well as lower the alpha. A red of 200 at opacity 128 becomes 100, the fraction being
        // dropped.
        const float alpha = _displayedOpacity / 255.0f;
        c.r = static_cast<std::uint8_t>(c.r * alpha);
        c.g = static_cast<std::uint8_t>(c.g * alpha);
        c.b = static_cast<std::uint8_t>(c.b * alpha);
    }
    // The whole quad is uploaded below, so its corners must be current first.
    keepQuadPositions();
    _quad.bl.colors = _quad.br.colors = _quad.tl.colors = _quad.tr.colors = c;

    if (_batchNode) {
        if (_atlasIndex != kKNSpriteIndexNotInitialized) {
            // Colour does not depend on the transform, so it can go to the slot right away without
            // waiting for an update.
            _textureAtlas->updateQuad(&_quad, _atlasIndex);
        } else {
            // Without a slot there is nowhere to write yet; both marks make the next update send
            // the full quad, colours included.
            _dirty = _quadDirty = true;
        }
    }
}

void KNSprite::setColor(const knColor3B& color) {
    KNNodeRGBA::setColor(color);
    updateColor();
}

void KNSprite::updateDisplayedColor(const knColor3B& parentColor) {
    KNNodeRGBA::updateDisplayedColor(parentColor);
    // When the parent's colour reaches the sprite, the vertex colours have to be rebuilt, as they
    // hold the combined result.
    updateColor();
}

void KNSprite::setOpacity(std::uint8_t opacity) {
    KNNodeRGBA::setOpacity(opacity);
    updateColor();
}

void KNSprite::updateDisplayedOpacity(std::uint8_t parentOpacity) {
    KNNodeRGBA::updateDisplayedOpacity(parentOpacity);
    updateColor();
}

void KNSprite::setOpacityModifyRGB(bool modify) {
    if (_opacityModifyRGB == modify) return;
    _opacityModifyRGB = modify;
    updateColor();
}

// --- Texture and blend ------------------------------------------------------------------

void KNSprite::updateBlendFunc() {
    KNAssert(_batchNode == nullptr,
             "KNSprite: updateBlendFunc doesn't work when the sprite is rendered using a KNSpriteBatchNode");
    if (_texture && _texture->hasPremultipliedAlpha()) {
        // The blend function and the colour flag have to change together: premultiplied blending
        // with unscaled colours would leave a faded sprite too bright, and straight alpha with
        // scaled ones would darken it twice.
        _blendFunc = kKNBlendFuncPremultiplied;
        setOpacityModifyRGB(true);
    } else {
        _blendFunc = kKNBlendFuncStraightAlpha;
        setOpacityModifyRGB(false);
    }
}

void KNSprite::setTexture(KNTexture2D* texture) {
    KNAssert(!_batchNode || textureName(texture) == textureName(_textureAtlas->texture()),
             "KNSprite: Batched sprites should use the same texture as the batchnode");
    // In a batch the atlas supplies the texture, so there is nothing to store. Standalone, setting
    // the same texture again returns early and so keeps a blend function chosen by the owner.
    if (_batchNode || texture == _texture) return;
    _texture = texture;
    // The rectangle and texture coordinates stay as they were; a texture of another size needs a
    // setTextureRect afterwards, as setDisplayFrame does.
    updateBlendFunc();
}

// --- Display frames ---------------------------------------------------------------------

void KNSprite::setDisplayFrame(KNSpriteFrame* frame) {
    KNAssert(frame != nullptr, "Invalid spriteFrame for sprite");
    // Stored before setTextureRect, which reads it to place the trimmed part inside the original
    // size.
    _unflippedOffsetPositionFromCenter = frame->offset();
    KNTexture2D* newTexture = frame->texture();
    if (textureName(newTexture) != textureName(_texture)) setTexture(newTexture);
    _rectRotated = frame->rotated();
    setTextureRect(frame->rect(), _rectRotated, frame->originalSize());
}

// Shrinks the drawn rectangle to the pixels that show, so that fewer are filled, while the content
// size and the picture stay the same. It acts only when leaving out transparent pixels cannot
// change the result.
void KNSprite::trimToVisiblePixels() {
    if (!_texture) return;
    // A transparent pixel is (0, 0, 0, 0) once premultiplied: it leaves the
    // picture alone when what lies below is kept whole (over, adding).
    const bool keepsBelow = _blendFunc.dst == GL_ONE || _blendFunc.dst == GL_ONE_MINUS_SRC_ALPHA;
    if (!keepsBelow || !_texture->hasPremultipliedAlpha()) return;
    const double f = static_cast<double>(knContentScaleFactor);
    const Size whole = _texture->contentSizeInPixels();
    const Rect shown{{_rect.origin.x * f, _rect.origin.y * f}, {_rect.size.width * f, _rect.size.height * f}};
    // Only an unrotated sprite that shows its whole texture qualifies. This also makes a second
    // call do nothing, as the rectangle is then already smaller than the texture.
    if (_rectRotated || shown.origin.x != 0 || shown.origin.y != 0 || shown.size.width != whole.width ||
        shown.size.height != whole.height)
        return;
    const Rect visible = _texture->visibleRectInPixels();
    if (visible.size.width <= 0 || visible.size.height <= 0) return;
    // One pixel is kept around the visible part, clamped to the texture, so that filtering at the
    // edge still finds its real neighbours. For a 100 by 80 texture with visible pixels at (20,
    // 10) sized 40 by 30, the part runs from (19, 9) to (61, 41), which is 42 by 32.
    const double left = std::max(0.0, visible.origin.x - 1), top = std::max(0.0, visible.origin.y - 1);
    const double right = std::min(whole.width, visible.origin.x + visible.size.width + 1);
    const double bottom = std::min(whole.height, visible.origin.y + visible.size.height + 1);
    const Rect part{{left, top}, {right - left, bottom - top}};
    if (part.size.width == whole.width && part.size.height == whole.height) return;
    // The part's centre from the whole's, y upwards.
    const Point offset{left + part.size.width / 2 - whole.width / 2, -(top + part.size.height / 2 - whole.height / 2)};
    // Passing the whole size as the frame's original size keeps the content size, and with it the
    // anchor, where it was.
    setDisplayFrame(KNSpriteFrame::frameWithTexture(_texture, part, false, offset, whole));
}

void KNSprite::setDisplayFrameWithAnimationName(const std::string& animationName, std::int32_t frameIndex) {
    KNAssert(!animationName.empty(), "KNSprite#setDisplayFrameWithAnimationName. animationName must not be nil");
    KNAnimation* animation = KNAnimationCache::sharedAnimationCache()->animationByName(animationName);
    KNAssert(animation != nullptr, "KNSprite#setDisplayFrameWithAnimationName: Frame not found");
    const auto& frames = animation->frames();
    // The sign is tested before the cast, because a negative index would turn into a huge unsigned
    // number.
    KNAssert(frameIndex >= 0 && static_cast<std::size_t>(frameIndex) < frames.size(),
             "KNSprite#setDisplayFrame. Invalid frame");
    setDisplayFrame(frames[static_cast<std::size_t>(frameIndex)]->spriteFrame());
}

bool KNSprite::isFrameDisplayed(KNSpriteFrame* frame) const {
    if (!frame) return false;
    // Compares what the frame describes, not the object, so another frame with the same rectangle,
    // texture name and offset counts as displayed.
    return frame->rect() == _rect && textureName(frame->texture()) == textureName(texture()) &&
           frame->offset() == _unflippedOffsetPositionFromCenter;
}

KNSpriteFrame* KNSprite::displayFrame() const {
    // The sprite keeps its sizes in points while frameWithTexture takes pixels, so the values are
    // scaled up: at a factor of 2, a 10 by 20 rectangle is passed as 20 by 40. The offset is the
    // unflipped one, so flips stay with the sprite and are not carried in the frame.
    const double f = static_cast<double>(knContentScaleFactor);
    const Rect rectInPixels{{_rect.origin.x * f, _rect.origin.y * f}, {_rect.size.width * f, _rect.size.height * f}};
    return KNSpriteFrame::frameWithTexture(_texture, rectInPixels, _rectRotated, _unflippedOffsetPositionFromCenter * f,
                                           Size{_contentSize.width * f, _contentSize.height * f});
}
