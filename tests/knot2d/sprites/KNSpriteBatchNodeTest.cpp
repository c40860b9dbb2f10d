// The sprite batch node: atlas slots in drawing order, removal, growth,
// batched quads and colours, blending, and the quad extension.
#include <GLES2/gl2.h>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "knot2d/KNSprite.h"
#include "knot2d/KNSpriteBatchNode.h"
#include "knot2d/KNTexture2D.h"
#include "knot2d/KNTextureAtlas.h"
#include "knot2d/KNTextureCache.h"
#include "knot2d/support/KNArray.h"
#include "platform/foundation/Log.h"
#include "support/TestSupport.h"
#include "support/knot2d/SpriteTestSupport.h"

namespace kn_sprite_batch_node_test_cpp {

using platform::Point;
using platform::Rect;

namespace {

// Checks how a batch's sprites map to slots of its texture atlas: slot order and shifting, growth,
// quad corners and colours, blending, assertions, and trees that change during a walk. Each test
// starts with a new batch already in the scene, builds a small tree with sprite(), usually draws a
// frame, then reads the result through slots() or the quads. The frame matters because sorting
// happens in it, so a check made right after a change of order may still see the old slots. The
// table-driven cases at the end reuse this fixture with sprites that add or remove siblings from
// inside their own callbacks.
class KNSpriteBatchNodeTest : public knsprite_test::DirectorTest {
protected:
    // The base SetUp runs first because the scene that takes the batch comes from it. Being in the
    // scene lets render() reach the batch and gives it the parent that visit() insists on.
    void SetUp() override {
        DirectorTest::SetUp();
        texture = solidTexture(16, 16);
        batch = KNSpriteBatchNode::batchNodeWithTexture(texture);
        scene->addChild(batch);
    }

    // Makes a named 4 x 4 sprite on the batch's texture at (x, 0) and leaves adding it to the
    // caller. The sprite is centred on that point, so as a direct child of the batch it has its
    // bottom left corner at (x - 2, -2): x = 7 gives (5, -2).
    KNSprite* sprite(const std::string& name, double x) {
        KNSprite* s = KNSprite::spriteWithTexture(texture, Rect{{0, 0}, {4, 4}});
        s->setPosition(Point{x, 0});
        // The key is only an address and takes no count, so an entry can outlive its sprite. A
        // later sprite at the same address overwrites the old name.
        names[s] = name;
        return s;
    }

    // The descendants by name, checking on the way that each one's atlas
    // index is its position and that its quad is in that slot of the atlas.
    std::vector<std::string> slots() {
        std::vector<std::string> out;
        KNArray* d = batch->descendants();
        // Fetched on each call and not kept in the fixture, so the comparison doesn't depend on
        // the atlas holding its quads at one address while it grows.
        const knV3F_C4B_T2F_Quad* quads = batch->textureAtlas()->quads();
        for (std::uint64_t i = 0; i < d->count(); ++i) {
            auto* s = static_cast<KNSprite*>(d->objectAtIndex(i));
            // These checks are non-fatal: after a mismatch the walk goes on, and the caller still
            // gets the whole list of names to compare.
            EXPECT_EQ(s->atlasIndex(), i) << names[s];
            EXPECT_EQ(quads[i].bl.vertices, s->quad().bl.vertices) << names[s];
            out.push_back(names[s]);
        }
        // Equal counts rule out quads left behind past the last descendant, which the loop above
        // would not visit.
        EXPECT_EQ(batch->textureAtlas()->totalQuads(), d->count());
        return out;
    }

    KNTexture2D* texture = nullptr;
    KNSpriteBatchNode* batch = nullptr;
    std::map<KNSprite*, std::string> names;
};

using Names = std::vector<std::string>;

// Drawing order puts children with negative z before their parent and the others after it, and
// finishes a subtree before the next sibling. That gives A1, A, A2, B however the tree came about.
TEST_F(KNSpriteBatchNodeTest, SlotsFollowTheDrawingOrderWhateverTheOrderOfAdding) {
    // A(z 0) with A1(z -1) and A2(z 1); B(z 1). Four ways of building it.
    for (int order = 0; order < 4; ++order) {
        SCOPED_TRACE(order);
        // Each round must start from an empty atlas, or sprites of the round before would show up
        // in slots(). In the first round this also runs on a batch without children.
        batch->removeAllChildrenWithCleanup(true);
        KNSprite* a = sprite("A", 10);
        KNSprite* a1 = sprite("A1", 1);
        KNSprite* a2 = sprite("A2", 2);
        KNSprite* b = sprite("B", 20);
        switch (order) {
            case 0:  // parent first, children later
                batch->addChild(a, 0);
                batch->addChild(b, 1);
                a->addChild(a2, 1);
                a->addChild(a1, -1);
                break;
            case 1:  // a finished subtree
                a->addChild(a1, -1);
                a->addChild(a2, 1);
                batch->addChild(b, 1);
                batch->addChild(a, 0);
                break;
            case 2:  // z changed after adding
                batch->addChild(b, 0);
                batch->addChild(a, 5);
                a->addChild(a1, 3);
                a->addChild(a2, 1);
                // This frame settles the slots as B, A, A2, A1, from z 0 and 5 in the batch and z
                // 1 and 3 under A. The reordering that follows therefore has to move quads that
                // are already placed.
                render();
                batch->reorderChild(a, 0);
                batch->reorderChild(b, 1);
                a->reorderChild(a1, -1);
                break;
            default:  // everything at once, then a frame, then more
                batch->addChild(a, 0);
                render();
                a->addChild(a1, -1);
                batch->addChild(b, 1);
                a->addChild(a2, 1);
                break;
        }
        // New z values take effect when the children are sorted, which happens during the frame,
        // so slots() is read only after it.
        render();
        EXPECT_EQ(slots(), (Names{"A1", "A", "A2", "B"}));
        // The quads are in batch space: A's space starts at (10, 0) less half
        // its 4 x 4 size, and A1's at (1, 0) less half of its own inside it.
        EXPECT_EQ(batch->textureAtlas()->quads()[0].bl.vertices, (knVertex3F{7, -4, 0}));
    }
}

TEST_F(KNSpriteBatchNodeTest, RemovingASpriteTakesItsSubtreeAndShiftsTheRest) {
    KNSprite* a = sprite("A", 0);
    KNSprite* a1 = sprite("A1", 1);
    KNSprite* b = sprite("B", 2);
    KNSprite* c = sprite("C", 3);
    a->addChild(a1, 1);
    batch->addChild(a, 0);
    batch->addChild(b, 1);
    batch->addChild(c, 2);
    render();
    ASSERT_EQ(slots(), (Names{"A", "A1", "B", "C"}));

    // The batch gives up its count on removal. This one keeps A alive, and with it A's child A1,
    // so that the state of both can be read afterwards.
    platform::Ref<KNSprite> keepA(a);
    batch->removeChild(a, true);
    EXPECT_EQ(slots(), (Names{"B", "C"}));
    EXPECT_EQ(a->batchNode(), nullptr);
    // A1 is still a child of A, yet it must lose its batch as well: the whole subtree leaves the
    // atlas, which is why B moves from slot 2 to slot 0.
    EXPECT_EQ(a1->batchNode(), nullptr);
    EXPECT_EQ(a->atlasIndex(), kKNSpriteIndexNotInitialized);
    EXPECT_EQ(a->quad().bl.vertices, (knVertex3F{0, 0, 0})) << "back to the untransformed quad";

    // Removing null is accepted silently, while removing a sprite that has already left the batch,
    // as on the next line, raises an assertion.
    batch->removeChild(nullptr, true);
    EXPECT_EQ(knot_test::assertionReason([&] { batch->removeChild(a, true); }),
              "KNSpriteBatchNode doesn't contain the sprite. Can't remove it");

    // A sprite removes its own batched children from the atlas too.
    KNSprite* c1 = sprite("C1", 4);
    c->addChild(c1, 1);
    render();
    EXPECT_EQ(slots(), (Names{"B", "C", "C1"}));
    c->removeChild(c1, true);
    EXPECT_EQ(slots(), (Names{"B", "C"}));

    batch->removeAllChildrenWithCleanup(true);
    EXPECT_EQ(slots(), Names{});
    EXPECT_EQ(b->batchNode(), nullptr);
}

TEST_F(KNSpriteBatchNodeTest, TheAtlasGrowsByAboutAThird) {
    // Starting at capacity 0 covers the step where growing by a third of the old size alone would
    // stay at 0.
    KNSpriteBatchNode* small = KNSpriteBatchNode::batchNodeWithTexture(texture, 0);
    std::vector<std::uint64_t> capacities{small->textureAtlas()->capacity()};
    for (int i = 0; i < 10; ++i) {
        small->addChild(sprite("s", i));
        // Capacity is read straight after each add, without a frame, so the room must be made by
        // addChild itself. Only changes are recorded: ten sprites cause six growths, at the 1st,
        // 2nd, 3rd, 5th, 7th and 10th.
        if (small->textureAtlas()->capacity() != capacities.back()) {
            capacities.push_back(small->textureAtlas()->capacity());
        }
    }
    // The values fit (capacity + 1) * 4 / 3 in whole numbers: 0 gives 1, 1 gives 2, 2 gives 4, 4
    // gives 6, 6 gives 9 and 9 gives 13.
    EXPECT_EQ(capacities, (std::vector<std::uint64_t>{0, 1, 2, 4, 6, 9, 13}));
    EXPECT_EQ(KNSpriteBatchNode::batchNodeWithTexture(texture)->textureAtlas()->capacity(), 29u);
}

TEST_F(KNSpriteBatchNodeTest, AnEmptyBatchDrawsNothingAndABatchIsNeverTheRoot) {
    render();
    // The counter runs on across frames, so only differences from this reading mean anything.
    const std::uint64_t before = knDrawCallCount;
    batch->draw();
    EXPECT_EQ(knDrawCallCount, before);
    batch->addChild(sprite("s", 0));
    batch->visit();
    EXPECT_EQ(knDrawCallCount, before + 1) << "one call for the whole batch";

    // This batch is never added to a parent, unlike the fixture's, and that alone makes visit()
    // assert.
    KNSpriteBatchNode* root = KNSpriteBatchNode::batchNodeWithTexture(texture);
    EXPECT_EQ(knot_test::assertionReason([&] { root->visit(); }), "KNSpriteBatchNode should NOT be root node");
}

TEST_F(KNSpriteBatchNodeTest, TheBlendFunctionFollowsEachNewTexture) {
    KNTexture2D* premultiplied =
        KNTextureCache::sharedTextureCache()->addImage(knsprite_test::fixture("quadrants.png"));
    ASSERT_NE(premultiplied, nullptr);
    ASSERT_TRUE(premultiplied->hasPremultipliedAlpha()) << "images load premultiplied";
    EXPECT_EQ(batch->blendFunc(), (knBlendFunc{GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA}));
    batch->setTexture(premultiplied);
    EXPECT_EQ(batch->blendFunc(), (knBlendFunc{GL_ONE, GL_ONE_MINUS_SRC_ALPHA}));
    // Going back to the first texture shows that the blend function is chosen anew each time and
    // doesn't stay at the premultiplied setting once it has been there.
    batch->setTexture(texture);
    EXPECT_EQ(batch->blendFunc(), (knBlendFunc{GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA}));
    EXPECT_EQ(KNSpriteBatchNode::batchNodeWithTexture(premultiplied)->blendFunc(),
              (knBlendFunc{GL_ONE, GL_ONE_MINUS_SRC_ALPHA}));
}

TEST_F(KNSpriteBatchNodeTest, AMissingImageMakesNoBatch) {
    // The capture has to exist before the load is tried, since it is what the check for the file
    // name reads.
    platform::LogCapture log;
    EXPECT_EQ(KNSpriteBatchNode::batchNodeWithFile(knsprite_test::fixture("absent.png")), nullptr);
    EXPECT_TRUE(log.contains("absent.png"));
    KNSpriteBatchNode* fromFile = KNSpriteBatchNode::batchNodeWithFile(knsprite_test::fixture("dot.png"), 3);
    ASSERT_NE(fromFile, nullptr);
    EXPECT_EQ(fromFile->textureAtlas()->capacity(), 3u);
}

TEST_F(KNSpriteBatchNodeTest, ChildrenMustBeSpritesOfTheBatchTexture) {
    EXPECT_EQ(knot_test::assertionReason([&] { batch->addChild(KNNode::node()); }),
              "KNSpriteBatchNode only supports KNSprites as children");
    // Has a texture of its own, so neither the batch nor a batched parent accepts it. As it never
    // becomes a child, it also serves below as the foreign sprite for reorderChild and as the
    // source of a wrong texture.
    KNSprite* other = KNSprite::spriteWithTexture(solidTexture(2, 2));
    EXPECT_EQ(knot_test::assertionReason([&] { batch->addChild(other); }), "KNSprite is not using the same texture id");
    KNSprite* parent = sprite("P", 0);
    // The parent must be in the batch before the checks that follow, because their messages
    // concern rules for batched sprites.
    batch->addChild(parent);
    EXPECT_EQ(knot_test::assertionReason([&] { parent->addChild(other); }),
              "KNSprite is not using the same texture id");
    EXPECT_EQ(knot_test::assertionReason([&] { parent->addChild(KNNode::node()); }),
              "KNSprite only supports KNSprites as children when using KNSpriteBatchNode");
    EXPECT_EQ(knot_test::assertionReason([&] { parent->setIgnoreAnchorPointForPosition(true); }),
              "ignoreAnchorPointForPosition is invalid in KNSprite");
    EXPECT_EQ(knot_test::assertionReason([&] { parent->setTexture(other->texture()); }),
              "KNSprite: Batched sprites should use the same texture as the batchnode");
    EXPECT_EQ(knot_test::assertionReason([&] { parent->updateBlendFunc(); }),
              "KNSprite: updateBlendFunc doesn't work when the sprite is rendered using a KNSpriteBatchNode");
    EXPECT_EQ(knot_test::assertionReason([&] { batch->reorderChild(other, 3); }), "Child doesn't belong to Sprite");
    EXPECT_EQ(knot_test::assertionReason([&] { parent->draw(); }),
              "If KNSprite is being rendered by KNSpriteBatchNode, KNSprite#draw SHOULD NOT be called");
}

TEST_F(KNSpriteBatchNodeTest, AnInvisibleSpriteHidesItsWholeSubtreeInTheAtlas) {
    KNSprite* a = sprite("A", 10);
    KNSprite* a1 = sprite("A1", 1);
    KNSprite* a11 = sprite("A11", 1);
    a1->addChild(a11, 1);
    a->addChild(a1, 1);
    batch->addChild(a);
    render();
    const knV3F_C4B_T2F_Quad* quads = batch->textureAtlas()->quads();
    // Slot 2 is A11. A's space starts at (8, -2), so A1 is centred on (9, -2) and its space starts
    // at (7, -4); A11 is centred on (8, -4) there, which puts its corner at (6, -6).
    EXPECT_EQ(quads[2].bl.vertices, (knVertex3F{6, -6, 0}));

    a->setVisible(false);
    render();
    quads = batch->textureAtlas()->quads();
    // Hidden sprites keep their slots, but their corners fall together at the origin, so the quads
    // cover no pixels. The batch can then still draw its atlas in one call without leaving gaps in
    // the slots.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(quads[i].bl.vertices, (knVertex3F{0, 0, 0})) << i;
        EXPECT_EQ(quads[i].tr.vertices, (knVertex3F{0, 0, 0})) << i;
    }
    a->setVisible(true);
    render();
    EXPECT_EQ(batch->textureAtlas()->quads()[2].bl.vertices, (knVertex3F{6, -6, 0}));
}

TEST_F(KNSpriteBatchNodeTest, AChildAddedLaterFollowsWhereItsParentWasLastDrawn) {
    KNSprite* a = sprite("A", 10);
    batch->addChild(a);
    render();
    // Moved and drawn without children, then given one while clean: the
    // child is placed in the parent's space, which starts at the parent's
    // position less half its size; the second time after the first child went.
    struct Step {
        Point parentAt;
        double childX;
        knVertex3F childCorner;
    };
    KNSprite* child = nullptr;
    // In the first step the parent's space starts at (28, 6), the child is centred on (29, 6) and
    // its corner is (27, 4). A placement left over from x = 10 would give (7, -4). In the second
    // step the space starts at (48, 18), and the corner is (48, 16).
    for (const Step& step : {Step{{30, 8}, 1, {27, 4, 0}}, Step{{50, 20}, 2, {48, 16, 0}}}) {
        if (child) a->removeChild(child, true);
        a->setPosition(step.parentAt);
        render();
        child = sprite("child", step.childX);
        a->addChild(child);
        render();
        EXPECT_EQ(child->quad().bl.vertices, step.childCorner);
    }
    EXPECT_EQ(slots(), (Names{"A", "child"}));
}

TEST_F(KNSpriteBatchNodeTest, ColourGoesStraightToThePlacedQuadAndDirtinessFollowsTheRules) {
    KNSprite* a = sprite("A", 0);
    KNSprite* a1 = sprite("A1", 0);
    a->addChild(a1);
    batch->addChild(a);
    render();
    EXPECT_FALSE(a->dirty());
    a->setColor(knColor3B{10, 20, 30});
    // Read without a frame in between, so the colour must have reached the atlas from within
    // setColor.
    EXPECT_EQ(batch->textureAtlas()->quads()[0].tl.colors, (knColor4B{10, 20, 30, 255}));
    EXPECT_FALSE(a->dirty()) << "a placed sprite writes its colour at once";

    // Without a slot, only the flag changes.
    KNSprite* loose = sprite("L", 0);
    // Setting the batch directly, without addChild, gives the sprite a batch but no slot, so there
    // is no quad to write the colour to.
    loose->setBatchNode(batch);
    loose->setColor(knColor3B{1, 2, 3});
    EXPECT_TRUE(loose->dirty());
    // The link was made by hand and is undone by hand, as the sprite was never among the batch's
    // children.
    loose->setBatchNode(nullptr);

    a->setDirtyRecursively(false);
    EXPECT_FALSE(a->dirty());
    EXPECT_TRUE(a1->dirty()) << "children are always set dirty";

    // One setter marks the subtree; later ones walk nothing more.
    render();
    // The frame just drawn cleared both flags, so the two checks below see only what this setter
    // marks.
    a->setPosition(Point{5, 5});
    EXPECT_TRUE(a->dirty());
    EXPECT_TRUE(a1->dirty());
}

TEST_F(KNSpriteBatchNodeTest, InsertingAtComputedSlotsKeepsTheDrawingOrder) {
    KNSprite* a = sprite("A", 0);
    KNSprite* b = sprite("B", 1);
    batch->addChild(a, 0);
    batch->addChild(b, 1);
    render();

    // A child placed under A at its computed slot, without a sort.
    KNSprite* a1 = sprite("A1", 2);
    KNSprite* a2 = sprite("A2", 3);
    // Calling the KNNode version by name bypasses the sprite's own addChild: the child joins the
    // tree, but nothing goes into the atlas yet. The explicit insertions below do that part.
    a->KNNode::addChild(a1, -1, kKNNodeTagInvalid);
    a->KNNode::addChild(a2, 1, kKNNodeTagInvalid);
    // The slot is computed from the tree and the indices already given out, so the child must be
    // in the tree first and the two insertions run one after the other. A1 takes slot 0 and pushes
    // A to 1 and B to 2; A2 then takes slot 2 and B moves to 3.
    batch->insertChildInAtlasAtIndex(a1, batch->atlasIndexForChild(a1, -1));
    batch->insertChildInAtlasAtIndex(a2, batch->atlasIndexForChild(a2, 1));
    EXPECT_EQ(slots(), (Names{"A1", "A", "A2", "B"}));
    EXPECT_EQ(batch->highestAtlasIndexInChild(a), 2u);
    EXPECT_EQ(batch->lowestAtlasIndexInChild(a), 0u);

    // Rebuilding writes the same indices again.
    for (platform::Object* o : *batch->descendants()) static_cast<KNSprite*>(o)->setAtlasIndex(99);
    // The indices were all set to 99 just before, so correct ones can only come from this call. It
    // returns the next free index: four sprites take 0 to 3, and the batch itself takes none.
    EXPECT_EQ(batch->rebuildIndexInOrder(batch, 0), 4u);
    EXPECT_EQ(slots(), (Names{"A1", "A", "A2", "B"}));
}

TEST_F(KNSpriteBatchNodeTest, TheQuadExtensionPlacesSpritesAtGivenSlots) {
    KNSprite* p = sprite("P", 7);
    batch->insertQuadFromSprite(p, 0);
    EXPECT_EQ(batch->textureAtlas()->totalQuads(), 1u);
    EXPECT_EQ(batch->textureAtlas()->quads()[0].bl.vertices, (knVertex3F{5, -2, 0}));
    EXPECT_FALSE(p->dirty());
    EXPECT_EQ(batch->descendants()->count(), 0u) << "not a descendant";

    KNSprite* q = sprite("Q", 9);
    // Q takes over P's slot, and its corner x of 9 - 2 = 7 replaces P's 5.
    batch->updateQuadFromSprite(q, 0);
    EXPECT_EQ(batch->textureAtlas()->totalQuads(), 1u) << "overwritten, not inserted";
    EXPECT_EQ(batch->textureAtlas()->quads()[0].bl.vertices, (knVertex3F{7, -2, 0}));

    // Sprites without quads keep the descendants ordered by atlas index.
    KNSpriteBatchNode* tiles = KNSpriteBatchNode::batchNodeWithTexture(texture);
    // Adding in the order 5, 1, 3 tells the two lists apart: descendants are sorted by atlas
    // index, while children stay as they were added.
    for (std::uint32_t z : {5u, 1u, 3u}) tiles->addSpriteWithoutQuad(sprite("t", 0), z, z);
    std::vector<std::uint64_t> order;
    for (platform::Object* o : *tiles->descendants()) order.push_back(static_cast<KNSprite*>(o)->atlasIndex());
    EXPECT_EQ(order, (std::vector<std::uint64_t>{1, 3, 5}));
    EXPECT_EQ(tiles->textureAtlas()->totalQuads(), 0u);
    EXPECT_EQ(static_cast<KNNode*>(tiles->children()->objectAtIndex(0))->tag(), 5) << "children keep their order";
}

// --- Walks whose callees change the sprites ------------------------------------

using Log = std::vector<std::string>;

// A sprite that logs its updates, sorts, exits and clean-ups, and lets a test
// act from inside them.
struct Meddler : KNSprite {
    void updateTransform() override {
        // As in the other overrides, the line is written before the base class does its work, so a
        // test's action runs while this sprite's own step is still to come.
        write("update");
        KNSprite::updateTransform();
    }
    void sortAllChildren() override {
        write("sort");
        KNSprite::sortAllChildren();
    }
    void onExit() override {
        write("exit");
        KNSprite::onExit();
    }
    void cleanup() override {
        write("cleanup");
        KNSprite::cleanup();
    }
    void write(const std::string& what) {
        // A local string and not a reference into the log, because the callback can append more
        // lines and make the vector move its contents.
        const std::string line = what + " " + name;
        // Logged before the callback runs, so the line that triggers a change stands ahead of the
        // lines the change causes.
        log->push_back(line);
        if (onWrite) onWrite(line);
    }
    std::string name;
    // write() uses this without a check, so it must be set before the first logged event.
    Log* log = nullptr;
    std::function<void(const std::string&)> onWrite;
};

// One row of the walk table: who owns the four sprites, which walk runs, what B does at which
// moment, and the log and atlas that must result.
struct BatchWalkCase {
    const char* name;
    // Whose children A, B, C, D are: "batch", or "sprite" S (itself a child
    // of the batch).
    std::string owner;
    // "draw" (a frame: each sprite updates its quad), "sort" (a frame after
    // the order changed) or "removeAll" (with clean-up).
    std::string walk;
    std::string trigger;  // the line of B's log on which B acts, once
    std::string change;   // "-A", "-B" (itself), "-C", "+X"
    Log expected;         // the lines of A, B, C, D and X during the walk
    Names slotsAfter;     // the atlas after it
};

// Googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BatchWalkCase. Without it, a failure would print the row as raw bytes.
void PrintTo(const BatchWalkCase& c, std::ostream* os) { *os << c.name; }

class KNSpriteBatchWalkTest : public KNSpriteBatchNodeTest, public testing::WithParamInterface<BatchWalkCase> {
protected:
    // A sprite whose only count is its parent's children array.
    Meddler* meddler(KNNode* parent, const std::string& name) {
        // Name and log are filled in before initWithTexture, so a logging override called from
        // then on has both.
        platform::Ref<Meddler> m = platform::make<Meddler>([&](Meddler& o) {
            o.name = name;
            o.log = &log;
            return o.initWithTexture(texture, Rect{{0, 0}, {4, 4}});
        });
        names[m.get()] = name;
        // From here the parent holds the lasting count, and m drops its own on return. A sprite
        // removed from inside its own callback therefore survives that call only if the code
        // walking the children keeps it.
        parent->addChild(m.get());
        return m.get();
    }
    // Sprites point to this log and may still write to it when TearDown ends the scene, so it
    // belongs to the fixture and not to the test body.
    Log log;
    bool fired = false;
};

// Builds A to D, draws once, arms B, then runs one walk and compares log and slots. The danger is
// a walk by plain index: if B, at index 1, removes A, then C slides to index 1 and the next step,
// index 2, would skip to D.
TEST_P(KNSpriteBatchWalkTest, EverySpriteStillThereWhenItsTurnComesIsReachedOnce) {
    const BatchWalkCase& c = GetParam();
    KNNode* owner = batch;
    if (c.owner == "sprite") {
        owner = sprite("S", 0);
        batch->addChild(owner);
    }
    Meddler* a = meddler(owner, "A");
    Meddler* b = meddler(owner, "B");
    Meddler* cc = meddler(owner, "C");
    Meddler* d = meddler(owner, "D");
    render();  // the scene runs, slots assigned
    // The sprites outlive the test body (the director ends the scene in
    // TearDown), so the hook holds nothing of the body's frame.
    b->onWrite = [this, change = c.change, trigger = c.trigger, owner, a, b, cc](const std::string& line) {
        if (fired || line != trigger) return;
        // Set before the change is made, because the change can write further lines of B, such as
        // its clean-up when it removes itself, and these come back into this hook.
        fired = true;
        if (change == "-A") owner->removeChild(a, true);
        if (change == "-B") b->removeFromParentAndCleanup(true);
        if (change == "-C") owner->removeChild(cc, true);
        if (change == "+X") meddler(owner, "X");
    };
    // Drops the lines of the set-up frame, so that only the walk under test is compared.
    log.clear();
    // Nothing has changed since the last frame, yet each sprite is expected to log an update: the
    // walk calls them all, dirty or not. An X added by B is appended and still gets its turn in
    // the same frame.
    if (c.walk == "draw") render();
    if (c.walk == "sort") {
        // D keeps its place, but the batch (and S) sort their children again.
        if (owner == batch)
            batch->reorderBatch(true);
        else
            owner->reorderChild(d, 1);
        render();
    }
    // Each child exits and is cleaned up before the next one starts. If B removes C on its exit,
    // C's two lines fall between B's exit and B's clean-up, and C must not be visited again later.
    if (c.walk == "removeAll") owner->removeAllChildrenWithCleanup(true);
    // Shows that B's trigger line really occurred, so a mistyped trigger is reported as such and
    // not just as a differing log.
    EXPECT_TRUE(fired);
    Log seen;
    for (const std::string& line : log)
        if (line.back() != 'S') seen.push_back(line);
    EXPECT_EQ(seen, c.expected);
    EXPECT_EQ(slots(), c.slotsAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Table, KNSpriteBatchWalkTest,
    testing::Values(
        BatchWalkCase{"DrawRemovesEarlier",
                      "batch",
                      "draw",
                      "update B",
                      "-A",
                      {"update A", "update B", "exit A", "cleanup A", "update C", "update D"},
                      {"B", "C", "D"}},
        BatchWalkCase{"DrawAddsSprite",
                      "batch",
                      "draw",
                      "update B",
                      "+X",
                      {"update A", "update B", "update C", "update D", "update X"},
                      {"A", "B", "C", "D", "X"}},
        BatchWalkCase{
            "SortRemovesEarlier",
            "batch",
            "sort",
            "sort B",
            "-A",
            {"sort A", "sort B", "exit A", "cleanup A", "sort C", "sort D", "update B", "update C", "update D"},
            {"B", "C", "D"}},
        BatchWalkCase{"RemoveAllRemovesLater",
                      "batch",
                      "removeAll",
                      "exit B",
                      "-C",
                      {"exit A", "cleanup A", "exit B", "exit C", "cleanup C", "cleanup B", "exit D", "cleanup D"},
                      {}},
        BatchWalkCase{"RemoveAllRemovesItself",
                      "batch",
                      "removeAll",
                      "exit B",
                      "-B",
                      {"exit A", "cleanup A", "exit B", "cleanup B", "exit C", "cleanup C", "exit D", "cleanup D"},
                      {}},
        BatchWalkCase{"NestedDrawRemovesEarlier",
                      "sprite",
                      "draw",
                      "update B",
                      "-A",
                      {"update A", "update B", "exit A", "cleanup A", "update C", "update D"},
                      {"S", "B", "C", "D"}},
        BatchWalkCase{
            "NestedSortRemovesEarlier",
            "sprite",
            "sort",
            "sort B",
            "-A",
            {"sort A", "sort B", "exit A", "cleanup A", "sort C", "sort D", "update B", "update C", "update D"},
            {"S", "B", "C", "D"}},
        BatchWalkCase{"NestedRemoveAllRemovesLater",
                      "sprite",
                      "removeAll",
                      "exit B",
                      "-C",
                      {"exit A", "cleanup A", "exit B", "exit C", "cleanup C", "cleanup B", "exit D", "cleanup D"},
                      {"S"}},
        BatchWalkCase{"NestedRemoveAllRemovesItself",
                      "sprite",
                      "removeAll",
                      "exit B",
                      "-B",
                      {"exit A", "cleanup A", "exit B", "cleanup B", "exit C", "cleanup C", "exit D", "cleanup D"},
                      {"S"}}),
    [](const testing::TestParamInfo<BatchWalkCase>& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace kn_sprite_batch_node_test_cpp
