// KNSprite: the textured quad node, one rectangle of one texture drawn with a
// colour per corner.
//
//   KNSprite* hint = KNSprite::spriteWithFile("hint.png");
//   KNSprite* cat = KNSprite::spriteWithSpriteFrameName("cat_01.png");
//   cat->setFlipX(true);
//   layer->addChild(cat);
//
// Two modes. Stand-alone, the sprite keeps its quad in its own space and
// draws it as one triangle strip. Batched (below a KNSpriteBatchNode), it never
// draws: while dirty it computes its quad in the batch node's space and writes
// it into the batch's atlas at its atlasIndex, and the batch draws every quad
// in one call. A sprite starts stand-alone; the batch node switches it in
// (setBatchNode with the batch) and out (setBatchNode(nullptr)).
//
// The quad's corners are tl, bl, tr, br. With a trimmed frame the quad covers
// only the trimmed rectangle, placed inside the untrimmed content box at
// offsetPosition: the frame's offset (negated on flipped axes) plus half the
// size difference.
#pragma once

#include <cstdint>
#include <string>

#include "knot2d/KNNode.h"
#include "knot2d/KNTexture2D.h"
#include "knot2d/knTypes.h"
#include "platform/foundation/Geometry.h"

class KNSpriteBatchNode;
class KNSpriteFrame;
class KNTextureAtlas;
namespace platform {
class Image;
}

// The atlas index of a sprite that has no slot in an atlas.
inline constexpr std::uint64_t kKNSpriteIndexNotInitialized = 0xFFFFFFFFu;

class KNSprite : public KNNodeRGBA, public KNTextureProtocol {
public:
    // --- Creation (autoreleased, or null) -------------------------------------
    // A sprite with no texture (init).
    static KNSprite* node();
    static KNSprite* spriteWithTexture(KNTexture2D* texture);
    static KNSprite* spriteWithTexture(KNTexture2D* texture, const platform::Rect& rect);
    // Older names: the batch node's texture, then the sprite joins the batch.
    static KNSprite* spriteWithBatchNode(KNSpriteBatchNode* batchNode, const platform::Rect& rect);
    bool initWithBatchNode(KNSpriteBatchNode* batchNode, const platform::Rect& rect);
    static KNSprite* spriteWithFile(const std::string& filename);
    static KNSprite* spriteWithFile(const std::string& filename, const platform::Rect& rect);
    static KNSprite* spriteWithSpriteFrame(KNSpriteFrame* spriteFrame);
    // Asserts "Invalid spriteFrameName: <name>" for an unknown name.
    static KNSprite* spriteWithSpriteFrameName(const std::string& spriteFrameName);
    static KNSprite* spriteWithCGImage(platform::Image* image, const std::string& key);

    KNSprite() = default;
    // No texture and the zero rectangle.
    bool init() override;
    // The designated initialiser. Rectangles are in points.
    virtual bool initWithTexture(KNTexture2D* texture, const platform::Rect& rect, bool rotated);
    bool initWithTexture(KNTexture2D* texture, const platform::Rect& rect);
    // The whole texture.
    bool initWithTexture(KNTexture2D* texture);
    // False when the image cannot be loaded.
    bool initWithFile(const std::string& filename);
    bool initWithFile(const std::string& filename, const platform::Rect& rect);
    bool initWithSpriteFrame(KNSpriteFrame* spriteFrame);
    bool initWithSpriteFrameName(const std::string& spriteFrameName);
    bool initWithCGImage(platform::Image* image, const std::string& key);

    // "<KNSprite = 0x... | Rect = (x,y,w,h) | tag = 0 | atlasIndex = 0>".
    std::string description() const override;

    // --- Texture, rectangle, frame ------------------------------------------------
    KNTexture2D* texture() const override { return _texture; }
    // Batched: must be the batch's texture. Stand-alone: retains it and
    // updates the blend function.
    void setTexture(KNTexture2D* texture) override;
    // Content size = rect size.
    void setTextureRect(const platform::Rect& rect);
    virtual void setTextureRect(const platform::Rect& rect, bool rotated, const platform::Size& untrimmedSize);
    const platform::Rect& textureRect() const { return _rect; }
    bool textureRectRotated() const { return _rectRotated; }
    // Shows the frame: its rectangle, rotation, offset and untrimmed size, and
    // its texture when that differs.
    virtual void setDisplayFrame(KNSpriteFrame* frame);
    // Frame `frameIndex` of the named animation of KNAnimationCache.
    void setDisplayFrameWithAnimationName(const std::string& animationName, std::int32_t frameIndex);
    // Draws only the part of its texture that holds pixels not wholly
    // transparent (with a pixel's margin for filtering), keeping its content
    // size and place: a screen-sized overlay with little in it then blends
    // only that little, and the picture stays the same. Nothing for a sprite
    // that shows part of its texture (a frame of a sheet), or that blends so
    // that a transparent pixel changes what lies below; call it again after
    // changing either.
    void trimToVisiblePixels();
    // Same rectangle, texture and (exact) offset.
    bool isFrameDisplayed(KNSpriteFrame* frame) const;
    // An autoreleased frame of what the sprite shows.
    KNSpriteFrame* displayFrame() const;
    // Older name.
    KNSpriteFrame* displayedFrame() const { return displayFrame(); }

    bool flipX() const { return _flipX; }
    void setFlipX(bool flipX);
    bool flipY() const { return _flipY; }
    void setFlipY(bool flipY);

    // --- Colour and blending ---------------------------------------------------------
    void setColor(const knColor3B& color) override;
    void updateDisplayedColor(const knColor3B& parentColor) override;
    void setOpacity(std::uint8_t opacity) override;
    void updateDisplayedOpacity(std::uint8_t parentOpacity) override;
    // Colours multiplied by opacity, for premultiplied-alpha textures.
    virtual void setOpacityModifyRGB(bool modify);
    bool doesOpacityModifyRGB() const { return _opacityModifyRGB; }
    knBlendFunc blendFunc() const override { return _blendFunc; }
    void setBlendFunc(const knBlendFunc& blendFunc) override { _blendFunc = blendFunc; }
    // (GL_ONE, GL_ONE_MINUS_SRC_ALPHA) for premultiplied textures, else
    // (GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA). Stand-alone only.
    void updateBlendFunc();

    // --- Batch ---------------------------------------------------------------------------
    KNSpriteBatchNode* batchNode() const { return _batchNode; }
    // A batch switches the sprite to batched mode; null back to stand-alone
    // with an untransformed quad and no atlas slot.
    virtual void setBatchNode(KNSpriteBatchNode* batchNode);
    KNTextureAtlas* textureAtlas() const { return _textureAtlas; }
    void setTextureAtlas(KNTextureAtlas* atlas) { _textureAtlas = atlas; }
    std::uint64_t atlasIndex() const { return _atlasIndex; }
    void setAtlasIndex(std::uint64_t atlasIndex) { _atlasIndex = atlasIndex; }
    // Whether updateTransform must rewrite the quad; subclasses may always say so.
    virtual bool dirty() const { return _dirty; }
    // Dirty from outside means the whole quad goes to the atlas at the next
    // update, not only its positions.
    void setDirty(bool dirty) {
        _dirty = dirty;
        if (dirty) _quadDirty = true;
    }
    // Batched only: rewrites the quad in the atlas when dirty, then updates
    // the children.
    virtual void updateTransform();
    void setDirtyRecursively(bool dirty);
    void setReorderChildDirtyRecursively();

    // A copy of the four corners.
    knV3F_C4B_T2F_Quad quad() const;
    // Batched: a move writes the corners' positions to the atlas slot only.
    // This copies them back into the sprite's own quad, before its slot is
    // given another index without its quad moving along, or before the whole
    // quad is written to the atlas again.
    void keepQuadPositions();
    const platform::Point& offsetPosition() const { return _offsetPosition; }

    // --- Node operations ---------------------------------------------------------------
    void draw() override;
    using KNNode::addChild;
    void addChild(KNNode* child, std::int64_t z, std::int64_t tag) override;
    void reorderChild(KNNode* child, std::int64_t z) override;
    using KNNode::removeChild;
    void removeChild(KNNode* child, bool doCleanup) override;
    using KNNode::removeAllChildrenWithCleanup;
    void removeAllChildrenWithCleanup(bool doCleanup) override;
    void sortAllChildren() override;

    void setPosition(const platform::Point& position) override;
    void setRotation(float rotation) override;
    void setRotationX(float rotationX) override;
    void setRotationY(float rotationY) override;
    void setSkewX(float skewX) override;
    void setSkewY(float skewY) override;
    void setScaleX(float scaleX) override;
    void setScaleY(float scaleY) override;
    void setScale(float scale) override;
    void setVertexZ(float vertexZ) override;
    void setAnchorPoint(const platform::Point& anchorPoint) override;
    // Asserts "ignoreAnchorPointForPosition is invalid in KNSprite" when batched.
    void setIgnoreAnchorPointForPosition(bool ignore) override;
    void setVisible(bool visible) override;

protected:
    ~KNSprite() override;

    void updateColor();
    void setTextureCoords(const platform::Rect& rect);
    void setVertexRect(const platform::Rect& rect) { _rect = rect; }
    // The batched dirty rule of the placement setters.
    void setDirtyForBatch();
    // Positions of the quad in the sprite's own space.
    void writeUntransformedQuad();
    // The two steps of a dirty sprite's batched update (updateTransform):
    // the corners in the batch's space, then to the atlas slot. Defined
    // inline in KNSprite.cpp, so that the split costs a frame nothing.
    inline void cornersInBatch(knV3F_C4B_T2F_Quad& corners);
    inline void writeCornersToAtlas(const knV3F_C4B_T2F_Quad& corners);

    // The marks a move reads and writes (_batched, _dirty, _recursiveDirty,
    // _hasChildren) are the node's, next to its position. What a batched
    // update reads of the sprite's own fields comes first and within 64
    // bytes (the rectangle's size to the offset; KNSprite.cpp checks it), so
    // that a frame touches few cache lines of each sprite.
    platform::Rect _rect{};
    // Batched: the colours or texture coordinates changed since the quad was
    // last written to the atlas, so the next update writes all of it.
    bool _quadDirty = false;
    bool _shouldBeHidden = false;
    // The positions of _quad are those of the atlas slot at _atlasIndex (see
    // keepQuadPositions).
    bool _positionsInAtlas = false;
    KNSpriteBatchNode* _batchNode = nullptr;  // not retained: it owns this sprite
    KNTextureAtlas* _textureAtlas = nullptr;  // the batch's, not retained
    std::uint64_t _atlasIndex = kKNSpriteIndexNotInitialized;
    platform::Point _offsetPosition{};
    platform::AffineTransform _transformToBatch{};
    knV3F_C4B_T2F_Quad _quad{};
    knBlendFunc _blendFunc = kKNBlendFuncPremultiplied;
    platform::Ref<KNTexture2D> _texture;
    bool _rectRotated = false;
    bool _opacityModifyRGB = true;
    bool _flipX = false;
    bool _flipY = false;
    platform::Point _unflippedOffsetPositionFromCenter{};
};
