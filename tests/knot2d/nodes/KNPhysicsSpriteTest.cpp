// The physics sprite: always dirty, so a batch rewrites its quad on every
// update, and a flag kept for a body to read.
#include <gtest/gtest.h>

#include "knot2d/KNPhysicsSprite.h"
#include "knot2d/KNSpriteBatchNode.h"
#include "knot2d/KNTextureAtlas.h"
#include "support/knot2d/SpriteTestSupport.h"

namespace kn_physics_sprite_test_cpp {

using platform::Point;

namespace {

using KNPhysicsSpriteTest = knsprite_test::DirectorTest;

TEST_F(KNPhysicsSpriteTest, ItsQuadIsRewrittenOnEveryUpdate) {
    KNTexture2D* texture = solidTexture(4, 4);
    KNPhysicsSprite* sprite = KNPhysicsSprite::spriteWithTexture(texture);
    ASSERT_NE(sprite, nullptr);
    EXPECT_TRUE(sprite->dirty());
    EXPECT_FALSE(sprite->ignoreBodyRotation());
    sprite->setIgnoreBodyRotation(true);
    EXPECT_TRUE(sprite->ignoreBodyRotation());

    KNSpriteBatchNode* batch = KNSpriteBatchNode::batchNodeWithTexture(texture);
    batch->addChild(sprite);
    sprite->setPosition(Point{10, 10});
    sprite->updateTransform();
    EXPECT_FALSE(sprite->KNSprite::dirty());
    // A quad scribbled over in the atlas comes back at the next update,
    // though nothing about the sprite changed.
    knV3F_C4B_T2F_Quad* quads = batch->textureAtlas()->quads();
    const knV3F_C4B_T2F_Quad written = quads[sprite->atlasIndex()];
    quads[sprite->atlasIndex()].bl.vertices = {99, 99, 0};
    sprite->updateTransform();
    EXPECT_EQ(quads[sprite->atlasIndex()].bl.vertices, written.bl.vertices);
    EXPECT_TRUE(sprite->dirty());
}

}  // namespace

}  // namespace kn_physics_sprite_test_cpp
