// KNParticleBatchNode: draws any number of quad particle systems that share
// one texture and one blend function with a single draw call.
//
//   auto* batch = KNParticleBatchNode::batchNodeWithFile("fire.png");
//   batch->addChild(KNParticleSystemQuad::particleWithFile("flames.plist"));
//   batch->addChild(KNParticleSystemQuad::particleWithFile("embers.plist"), 1);
//   layer->addChild(batch);
//
// The particles of every child live in the batch's one texture atlas. Each
// child owns a run of quads as long as its capacity (totalParticles), and
// the runs follow the children's order (z-order, then arrival):
//
//   children   A (z 0, 100 particles)   B (z 1, 50 particles)
//   atlas      [0 .. 99] A              [100 .. 149] B
//
// so child k's atlasIndex is the sum of the capacities before it, and moving
// a child in z-order moves its run. The children are never visited one by
// one; they write their particles into the atlas when they update, and a
// dead particle's quad is zeroed (disableParticle). The atlas grows to hold
// every child, however many particles they have together.
#pragma once

#include <cstdint>
#include <string>

#include "knot2d/KNNode.h"
#include "knot2d/KNTextureAtlas.h"
#include "knot2d/knTypes.h"

class KNParticleSystem;
class KNTexture2D;

inline constexpr std::uint64_t kKNParticleDefaultCapacity = 500;

class KNParticleBatchNode : public KNNode, public KNTextureProtocol {
public:
    // Autoreleased, or null (logged).
    static KNParticleBatchNode* batchNodeWithTexture(KNTexture2D* texture);
    static KNParticleBatchNode* batchNodeWithTexture(KNTexture2D* texture, std::uint64_t capacity);
    static KNParticleBatchNode* batchNodeWithFile(const std::string& imageFile);
    static KNParticleBatchNode* batchNodeWithFile(const std::string& imageFile, std::uint64_t capacity);

    KNParticleBatchNode() = default;
    bool initWithTexture(KNTexture2D* texture, std::uint64_t capacity);
    // The texture cache's image of the file; false (logged) when it cannot load.
    bool initWithFile(const std::string& imageFile, std::uint64_t capacity);

    // "<KNParticleBatchNode = 0x... | Tag = -1>".
    std::string description() const override;

    // --- Children ------------------------------------------------------------------
    using KNNode::addChild;
    // Asserts a particle system of the batch's texture and blend function
    // (the first child sets the blend function).
    void addChild(KNNode* child, std::int64_t z, std::int64_t tag) override;
    // Moves the child's run of quads with it.
    void reorderChild(KNNode* child, std::int64_t z) override;
    using KNNode::removeChild;
    void removeChild(KNNode* child, bool doCleanup) override;
    void removeChildAtIndex(std::uint64_t index, bool doCleanup);
    using KNNode::removeAllChildrenWithCleanup;
    void removeAllChildrenWithCleanup(bool doCleanup) override;

    // --- Atlas bookkeeping -------------------------------------------------------------
    // Inserts the child among the children by z; returns its index.
    std::uint64_t addChildHelper(KNParticleSystem* child, std::int64_t z, std::int64_t tag);
    // The index of the first child whose z-order is greater than z, or the count.
    std::uint64_t searchNewPositionInChildrenForZ(std::int64_t z) const;
    void getCurrentIndex(std::uint64_t* oldIndex, std::uint64_t* newIndex, KNNode* child, std::int64_t z) const;
    // Makes room for the child's run at `index`.
    void insertChild(KNParticleSystem* child, std::uint64_t index);
    // Every child's atlasIndex: the running sum of the capacities before it.
    void updateAllAtlasIndexes();
    // False (logged) when the atlas cannot grow that far.
    bool increaseAtlasCapacityTo(std::uint64_t quantity);
    // Zeroes the corner positions of one quad, so that it draws nothing.
    void disableParticle(std::uint64_t particleIndex);

    // --- Texture and blending -------------------------------------------------------------
    KNTexture2D* texture() const override;
    // A blend function the caller did not choose follows the texture:
    // premultiplied for a premultiplied texture, straight alpha otherwise.
    void setTexture(KNTexture2D* texture) override;
    knBlendFunc blendFunc() const override { return _blendFunc; }
    // The caller's choice, kept whatever texture comes later.
    void setBlendFunc(const knBlendFunc& blendFunc) override;
    void updateBlendFunc();
    KNTextureAtlas* textureAtlas() const { return _textureAtlas.get(); }
    void setTextureAtlas(KNTextureAtlas* atlas) { _textureAtlas = atlas; }

    // --- Drawing ---------------------------------------------------------------------------
    void visit() override;
    void draw() override;

protected:
    ~KNParticleBatchNode() override;

private:
    platform::Ref<KNTextureAtlas> _textureAtlas;
    knBlendFunc _blendFunc = kKNBlendFuncPremultiplied;
    // Whether the blend function came from a caller (or a child) rather than
    // from the texture.
    bool _blendFuncChosen = false;
};
