// The quad array of the texture atlas and its one-call drawing.
#include "knot2d/KNTextureAtlas.h"

#include <gtest/gtest.h>

#include "knot2d/KNDirector.h"
#include "knot2d/KNShaderCache.h"
#include "support/TestSupport.h"
#include "support/knot2d/TextureTestSupport.h"

namespace kn_texture_atlas_test_cpp {

using platform::Ref;
using texture_test::RGBA;

namespace {

// A quad told apart by the x of its top left corner.
knV3F_C4B_T2F_Quad tagged(float tag) {
    // Value initialisation zeroes every other field, so an emptied slot reads as tag 0 and test
    // quads use non-zero tags to stand apart from it.
    knV3F_C4B_T2F_Quad q{};
    q.tl.vertices.x = tag;
    return q;
}

// A quad over clip-space x in [x0, x1), full height, in one colour.
knV3F_C4B_T2F_Quad band(float x0, float x1, knColor4B colour) {
    // Positions are given directly in clip space: x from -1 to -0.5 is the left quarter of the
    // target, so four bands of width 0.5 tile it from edge to edge.
    knV3F_C4B_T2F_Quad q{};
    q.tl = {{x0, 1, 0}, colour, {0, 0}};
    q.bl = {{x0, -1, 0}, colour, {0, 1}};
    q.tr = {{x1, 1, 0}, colour, {1, 0}};
    q.br = {{x1, -1, 0}, colour, {1, 1}};
    return q;
}

// Supplies each test with a one-texel white texture and with helpers that reduce an atlas to a
// list of tags, so that the order of quads can be compared as plain numbers.
class KNTextureAtlasTest : public texture_test::TextureTest {
protected:
    void SetUp() override {
        // The base fixture goes first, so that its set-up is in place before a texture is made.
        TextureTest::SetUp();
        // White leaves a vertex colour unchanged when the two are multiplied, so the drawing test
        // can expect the exact colours of its bands.
        const std::uint8_t white[4] = {255, 255, 255, 255};
        texture = platform::make<KNTexture2D>([&](KNTexture2D& o) {
            return o.initWithData(white, kKNTexture2DPixelFormat_RGBA8888, 1, 1, {1, 1});
        });
        // A fatal failure in SetUp keeps the test body from running, so the bodies may use the
        // texture without checking it.
        ASSERT_TRUE(texture);
    }
    void TearDown() override {
        // The texture is let go before the base fixture takes down what it was made with.
        texture = nullptr;
        TextureTest::TearDown();
    }

    // Fills the slots through updateQuad, which raises the quad count to i + 1 when it writes past
    // the current end. The capacity must be at least the number of tags, or updateQuad asserts.
    Ref<KNTextureAtlas> atlasOf(const std::vector<float>& tags, std::uint64_t capacity = 10) {
        Ref<KNTextureAtlas> atlas = KNTextureAtlas::textureAtlasWithTexture(texture, capacity);
        for (std::size_t i = 0; i < tags.size(); ++i) {
            auto q = tagged(tags[i]);
            atlas->updateQuad(&q, i);
        }
        return atlas;
    }
    static std::vector<float> tags(KNTextureAtlas* atlas) {
        std::vector<float> out;
        // Stops at totalQuads, so leftovers in slots beyond the count, such as those behind a
        // removed quad, do not show up in the result.
        for (std::uint64_t i = 0; i < atlas->totalQuads(); ++i) out.push_back(atlas->quads()[i].tl.vertices.x);
        return out;
    }

    Ref<KNTexture2D> texture;
};

TEST_F(KNTextureAtlasTest, IndicesAndBuffers) {
    Ref<KNTextureAtlas> atlas = KNTextureAtlas::textureAtlasWithTexture(texture, 3);
    ASSERT_TRUE(atlas);
    // Quad n owns the vertices 4n to 4n + 3 and takes six indices, 4n, 4n+1, 4n+2 and then 4n+3,
    // 4n+2, 4n+1. For n = 2 that is 8, 9, 10, 11, 10, 9.
    const std::vector<GLuint> expected = {0, 1, 2, 3, 2, 1, 4, 5, 6, 7, 6, 5, 8, 9, 10, 11, 10, 9};
    EXPECT_EQ(std::vector<GLuint>(atlas->indices(), atlas->indices() + 18), expected);
    EXPECT_NE(atlas->vertexBuffer(), 0u);
    EXPECT_NE(atlas->indexBuffer(), 0u);
    // A new atlas starts dirty although it holds no quads.
    EXPECT_TRUE(atlas->isDirty());
    EXPECT_EQ(atlas->capacity(), 3u);
    EXPECT_EQ(atlas->totalQuads(), 0u);
    EXPECT_NE(atlas->description().find("| totalQuads =  0>"), std::string::npos);

    // No bound on the capacity: the indices past what 16 bits reach are
    // written in full.
    ASSERT_TRUE(atlas->resizeCapacity(20000));
    // The last quad is number 19999 and its indices start at 119994. The entry at 119997 is its
    // fourth, 4 * 19999 + 3 = 79999, which is more than the 65535 that 16 bits can hold.
    EXPECT_EQ(atlas->indices()[20000 * 6 - 3], 79999u);
    EXPECT_EQ(knot_test::assertionReason([&] { atlas->initWithTexture(texture, 3); }),
              "KNTextureAtlas re-initialization is not allowed");
}

TEST_F(KNTextureAtlasTest, QuadOperationsKeepDrawingOrder) {
    Ref<KNTextureAtlas> atlas = atlasOf({});
    auto five = tagged(5);
    // Writing slot 5 of an empty atlas makes the count 6: the slots 0 to 4 are counted as well,
    // though nothing was written to them.
    atlas->updateQuad(&five, 5);
    EXPECT_EQ(atlas->totalQuads(), 6u);

    using Op = std::function<void(KNTextureAtlas*)>;
    // Each case builds an atlas from start, applies op once and compares the tags left with
    // result.
    struct Case {
        const char* what;
        std::vector<float> start;
        Op op;
        std::vector<float> result;
    };
    const auto X = tagged(100), Y = tagged(101);
    const knV3F_C4B_T2F_Quad XY[] = {X, Y};
    // The target index of a move counts in the finished array, not in the one before the move.
    // Moving two from 0 to 3 in 1 2 3 4 5 puts tag 1 at slot 3 of 3 4 5 1 2.
    const Case cases[] = {
        {"insert at 0", {1, 2, 3}, [&](KNTextureAtlas* a) { a->insertQuad(&X, 0); }, {100, 1, 2, 3}},
        {"insert two at 1", {1, 2, 3}, [&](KNTextureAtlas* a) { a->insertQuads(XY, 1, 2); }, {1, 100, 101, 2, 3}},
        {"insert at the end", {1, 2}, [&](KNTextureAtlas* a) { a->insertQuad(&X, 2); }, {1, 2, 100}},
        {"move two from 3 to 0",
         {1, 2, 3, 4, 5},
         [](KNTextureAtlas* a) { a->moveQuadsFromIndex(3, 2, 0); },
         {4, 5, 1, 2, 3}},
        {"move two from 0 to 3",
         {1, 2, 3, 4, 5},
         [](KNTextureAtlas* a) { a->moveQuadsFromIndex(0, 2, 3); },
         {3, 4, 5, 1, 2}},
        {"one from 3 to 1", {1, 2, 3, 4}, [](KNTextureAtlas* a) { a->insertQuadFromIndex(3, 1); }, {1, 4, 2, 3}},
        {"one from 0 to 2", {1, 2, 3, 4}, [](KNTextureAtlas* a) { a->insertQuadFromIndex(0, 2); }, {2, 3, 1, 4}},
        {"remove two at 1", {1, 2, 3, 4}, [](KNTextureAtlas* a) { a->removeQuadsAtIndex(1, 2); }, {1, 4}},
        {"remove at 0", {1, 2, 3}, [](KNTextureAtlas* a) { a->removeQuadAtIndex(0); }, {2, 3}},
        {"remove the last", {1, 2, 3}, [](KNTextureAtlas* a) { a->removeQuadAtIndex(2); }, {1, 2}},
        {"shift the tail",
         {1, 2, 3},
         [](KNTextureAtlas* a) {
             // The form with two arguments moves the whole tail and leaves the count alone: 2 and
             // 3 go from slots 1 and 2 to 3 and 4. The gap is then emptied, and the count must be
             // raised from 3 to 5 by hand, or the moved tail would lie beyond it. The capacity has
             // to have room for the gap beforehand.
             a->moveQuadsFromIndex(1, 3);
             a->fillWithEmptyQuadsFromIndex(1, 2);
             a->increaseTotalQuadsWith(2);
         },
         {1, 0, 0, 2, 3}},
        {"shrink", {1, 2, 3, 4}, [](KNTextureAtlas* a) { EXPECT_TRUE(a->resizeCapacity(2)); }, {1, 2}},
        {"grow", {1, 2}, [](KNTextureAtlas* a) { EXPECT_TRUE(a->resizeCapacity(40)); }, {1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ref<KNTextureAtlas> a = atlasOf(c.start);
        // Filling the atlas may have set the flag; clearing it here means that the check below
        // sees what the operation itself did.
        a->setDirty(false);
        c.op(a);
        EXPECT_EQ(tags(a), c.result);
        EXPECT_TRUE(a->isDirty());
    }

    // Two quads in a capacity of two: the atlas is full, so each range below misses by one. Slot 2
    // does not exist, a third quad has no room, and an amount of 2 from index 1 ends at 3.
    Ref<KNTextureAtlas> small = atlasOf({1, 2}, 2);
    EXPECT_EQ(knot_test::assertionReason([&] { small->updateQuad(&X, 2); }), "updateQuadWithTexture: Invalid index");
    EXPECT_EQ(knot_test::assertionReason([&] { small->insertQuad(&X, 0); }), "invalid totalQuads");
    EXPECT_EQ(knot_test::assertionReason([&] { small->removeQuadsAtIndex(1, 2); }),
              "removeQuadAtIndex: index + amount out of bounds");
    EXPECT_EQ(knot_test::assertionReason([&] { small->moveQuadsFromIndex(1, 2, 0); }),
              "insertQuadFromIndex:atIndex: Invalid index");
    EXPECT_EQ(knot_test::assertionReason([&] { small->drawNumberOfQuads(2, 1); }),
              "drawNumberOfQuads: Invalid index + amount");
    small->removeAllQuads();
    EXPECT_EQ(small->totalQuads(), 0u);
}

TEST_F(KNTextureAtlasTest, DrawsTheQuadsItIsAskedFor) {
    KNGLProgram* program = KNShaderCache::sharedShaderCache()->programForKey(kKNShader_PositionTextureColor);
    Ref<KNTextureAtlas> atlas = KNTextureAtlas::textureAtlasWithTexture(texture, 4);
    const knV3F_C4B_T2F_Quad bands[] = {band(-1, -0.5f, {255, 0, 0, 255}), band(-0.5f, 0, {0, 255, 0, 255}),
                                        band(0, 0.5f, {0, 0, 255, 255}), band(0.5f, 1, {255, 255, 0, 255})};
    // Fills the atlas exactly to its capacity of 4.
    atlas->insertQuads(bands, 0, 4);

    // Draws n quads from slot start onto a cleared target and returns one pixel from each band,
    // left to right. A band that was not drawn comes back as the clear colour.
    auto drawAndRead = [&](std::uint64_t n, std::uint64_t start) {
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
        program->use();
        // Uniforms go to the program in use, hence the order of these two calls.
        program->setUniformsForBuiltins();
        const std::uint64_t calls = knDrawCallCount;
        atlas->drawNumberOfQuads(n, start);
        // However many quads are asked for, they must go out in a single draw call.
        EXPECT_EQ(knDrawCallCount, calls + 1);
        std::vector<RGBA> out;
        // Each band is 16 pixels wide; the samples at x = 8, 24, 40 and 56 lie in the middle, away
        // from the edges.
        for (int band = 0; band < 4; ++band) out.push_back(pixel(band * 16 + 8, 32));
        return out;
    };
    const RGBA clear{0, 0, 0, 0}, red{255, 0, 0, 255}, green{0, 255, 0, 255}, blue{0, 0, 255, 255},
        yellow{255, 255, 0, 255};

    // The first draw after a change uploads; quads 2 and 3 sit at their own
    // slots, which the indices from start 2 address.
    EXPECT_EQ(drawAndRead(2, 2), (std::vector<RGBA>{clear, clear, blue, yellow}));
    // The draw cleared the flag, so the two draws that follow rely on the buffer as uploaded,
    // including quads 0 and 1, which the first draw did not show.
    EXPECT_FALSE(atlas->isDirty());
    EXPECT_EQ(drawAndRead(4, 0), (std::vector<RGBA>{red, green, blue, yellow}));
    EXPECT_EQ(drawAndRead(1, 1), (std::vector<RGBA>{clear, green, clear, clear}));

    // Writing through quads() shows at the next draw.
    atlas->quads()[1] = band(-0.5f, 0, {255, 0, 0, 255});
    EXPECT_EQ(drawAndRead(2, 0), (std::vector<RGBA>{red, red, clear, clear}));
    atlas->drawQuads();

    // One changed quad is uploaded by itself; a change that leaves the dirty
    // flag alone (emptied slots) still goes with the next upload.
    const knV3F_C4B_T2F_Quad blueSecond = band(-0.5f, 0, {0, 0, 255, 255});
    atlas->updateQuad(&blueSecond, 1);
    EXPECT_EQ(drawAndRead(4, 0), (std::vector<RGBA>{red, blue, blue, yellow}));
    // An emptied quad has all four corners at one point and covers no pixels, but it still counts
    // as a quad.
    atlas->fillWithEmptyQuadsFromIndex(3, 1);
    EXPECT_FALSE(atlas->isDirty());
    const knV3F_C4B_T2F_Quad greenFirst = band(-1, -0.5f, {0, 255, 0, 255});
    atlas->updateQuad(&greenFirst, 0);
    // Slot 3 has turned from yellow to clear although only slot 0 was marked as changed, so its
    // emptied contents went up too.
    EXPECT_EQ(drawAndRead(4, 0), (std::vector<RGBA>{green, blue, blue, clear}));
    // Only the positions: the slot keeps its colour.
    knV3F_C4B_T2F_Quad moved = band(0.5f, 1, {9, 9, 9, 9});
    // Slot 1 moves from the second band to the fourth. It leaves the second band clear and stays
    // blue there; the 9, 9, 9, 9 of the argument is not taken over.
    atlas->updateQuadVertices(&moved, 1);
    EXPECT_EQ(drawAndRead(4, 0), (std::vector<RGBA>{green, clear, blue, blue}));
}

}  // namespace

}  // namespace kn_texture_atlas_test_cpp
