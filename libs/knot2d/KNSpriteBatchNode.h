// KNSpriteBatchNode: draws every sprite below it, all of one texture, with one
// draw call through its texture atlas.
//
//   KNSpriteBatchNode* batch = KNSpriteBatchNode::batchNodeWithFile("animals.png");
//   batch->addChild(KNSprite::spriteWithSpriteFrameName("cat_01.png"));
//   layer->addChild(batch);
//
// The children must be KNSprites of the batch's texture; they may have sprite
// children of their own, rendered by the same batch. The batch keeps a flat
// list, the descendants, of every sprite it renders. After each sort, slot i
// of the atlas holds the quad of descendant i, whose atlasIndex is i, in
// drawing order: a sprite's children with negative z before it, the others
// after it, depth first.
//
//   children  A(z 0) [A1(z -1), A2(z 1)], B(z 1)
//   slots     0: A1   1: A   2: A2   3: B
//
// Sorting is lazy: a new sprite goes to the end of the atlas and marks the
// batch; the next visit sorts the children and swaps quads into their slots.
// The quad extension (insertQuadFromSprite, updateQuadFromSprite,
// addSpriteWithoutQuad) places sprites at slots the caller chooses, without
// that bookkeeping.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "knot2d/KNChildWalk.h"
#include "knot2d/KNNode.h"
#include "knot2d/knTypes.h"

class KNArray;
class KNSprite;
class KNTexture2D;
class KNTextureAtlas;

// Quads a batch node made without a capacity starts with.
inline constexpr std::uint64_t kKNDefaultSpriteBatchCapacity = 29;

class KNSpriteBatchNode : public KNNode, public KNTextureProtocol {
public:
    // Autoreleased, or null. node() has an empty texture and capacity 0.
    static KNSpriteBatchNode* node();
    static KNSpriteBatchNode* batchNodeWithTexture(KNTexture2D* texture);
    static KNSpriteBatchNode* batchNodeWithTexture(KNTexture2D* texture, std::uint64_t capacity);
    static KNSpriteBatchNode* batchNodeWithFile(const std::string& imageFile);
    static KNSpriteBatchNode* batchNodeWithFile(const std::string& imageFile, std::uint64_t capacity);

    KNSpriteBatchNode() = default;
    // An empty texture, capacity 0.
    bool init() override;
    // False (logged) when the image cannot be loaded.
    bool initWithFile(const std::string& imageFile, std::uint64_t capacity);
    bool initWithTexture(KNTexture2D* texture, std::uint64_t capacity);

    // "<KNSpriteBatchNode = 0x... | Tag = -1>".
    std::string description() const override;

    // --- Texture and blending ---------------------------------------------------
    KNTexture2D* texture() const override;
    // Stores the texture in the atlas and updates the blend function.
    void setTexture(KNTexture2D* texture) override;
    KNTextureAtlas* textureAtlas() const { return _textureAtlas.get(); }
    void setTextureAtlas(KNTextureAtlas* atlas);
    knBlendFunc blendFunc() const override { return _blendFunc; }
    void setBlendFunc(const knBlendFunc& blendFunc) override { _blendFunc = blendFunc; }
    // (GL_ONE, GL_ONE_MINUS_SRC_ALPHA) for a premultiplied texture, else
    // (GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA).
    void updateBlendFunc();

    // Every sprite rendered, in atlas order once sorted.
    KNArray* descendants() const { return _descendants; }

    // --- Children ----------------------------------------------------------------
    using KNNode::addChild;
    // Asserts a KNSprite of the batch's texture, then appends it (and its
    // subtree) at the end of the atlas.
    void addChild(KNNode* child, std::int64_t z, std::int64_t tag) override;
    void reorderChild(KNNode* child, std::int64_t z) override;
    using KNNode::removeChild;
    // Null does nothing; any other node must be a child.
    void removeChild(KNNode* child, bool doCleanup) override;
    void removeChildAtIndex(std::uint64_t index, bool doCleanup);
    using KNNode::removeAllChildrenWithCleanup;
    void removeAllChildrenWithCleanup(bool doCleanup) override;
    // Sorts the children and reassigns the atlas slots, when marked.
    void sortAllChildren() override;
    // Sets the reorder mark.
    void reorderBatch(bool reorder) { _isReorderChildDirty = reorder; }

    // --- Atlas bookkeeping of one sprite and its subtree --------------------------
    void appendChild(KNSprite* sprite);
    void insertChildInAtlasAtIndex(KNSprite* sprite, std::uint64_t index);
    void removeSpriteFromAtlas(KNSprite* sprite);
    // The slot where a sprite with z-order z belongs in drawing order.
    std::uint64_t atlasIndexForChild(KNSprite* sprite, std::int64_t z);
    std::uint64_t highestAtlasIndexInChild(KNSprite* sprite);
    std::uint64_t lowestAtlasIndexInChild(KNSprite* sprite);
    // Writes atlas indices in drawing order from `index` (moves no quads);
    // returns the next free index.
    std::uint64_t rebuildIndexInOrder(KNNode* node, std::uint64_t index);
    // Grows the atlas by about a third; asserts when it cannot grow.
    void increaseAtlasCapacity();

    // --- Quad extension -----------------------------------------------------------
    void insertQuadFromSprite(KNSprite* sprite, std::uint64_t index);
    void updateQuadFromSprite(KNSprite* sprite, std::uint64_t index);
    // A child without a quad; descendants stay ordered by atlasIndex.
    KNSpriteBatchNode* addSpriteWithoutQuad(KNSprite* child, std::uint32_t z, std::int64_t tag);

    // --- Drawing --------------------------------------------------------------------
    // Asserts a parent: a batch is never the root.
    void visit() override;
    void draw() override;

protected:
    ~KNSpriteBatchNode() override;

    void updateAtlasIndex(KNSprite* sprite, std::uint64_t* currentIndex);
    void swap(std::uint64_t oldIndex, std::uint64_t newIndex);
    // Every child receives updateTransform (draw).
    void updateSprites();
    // Called by every operation that changes the children before it does:
    // during updateSprites, hands the rest of its loop to a KNChildWalk.
    void beforeChildrenChange();

    platform::Ref<KNTextureAtlas> _textureAtlas;
    knBlendFunc _blendFunc = kKNBlendFuncPremultiplied;
    platform::Ref<KNArray> _descendants;  // retains the sprites

private:
    bool _updating = false;                    // inside updateSprites
    std::uint64_t _updateCursor = 0;           // children reached by its loop
    std::unique_ptr<KNChildWalk> _updateWalk;  // the rest, after a change
};
