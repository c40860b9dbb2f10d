// Frame animations: the animation data, the animation cache's two file
// formats, and KNAnimate playing an animation on a sprite.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "knot2d/KNActionInterval.h"
#include "knot2d/KNAnimation.h"
#include "knot2d/KNAnimationCache.h"
#include "knot2d/KNSprite.h"
#include "knot2d/KNSpriteFrame.h"
#include "knot2d/KNSpriteFrameCache.h"
#include "knot2d/KNTexture2D.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/PropertyList.h"
#include "support/TestSupport.h"
#include "support/knot2d/SpriteTestSupport.h"

namespace kn_animation_test_cpp {

using platform::Rect;
using platform::Ref;
using platform::Value;

namespace {

// The x of the rectangle is a frame's identity in these tests. Every frame names the same file and
// has the same 8 by 8 size, so only x, read back through `textureRect` or `rectInPixels`, can tell
// one from another.
KNSpriteFrame* spriteFrameAt(double x) {
    return KNSpriteFrame::frameWithTextureFilename("t.png", Rect{{x, 0}, {8, 8}});
}

// The init call runs inside the lambda, on the new object, and the result is autoreleased, so a
// caller needs a pool that outlives its use. `userInfo` defaults to a null Value, which the tests
// tell apart from a filled dictionary with `isNull`.
KNAnimationFrame* entry(KNSpriteFrame* frame, float units, Value userInfo = {}) {
    return platform::makeAutoreleased<KNAnimationFrame>(
        [&](KNAnimationFrame& e) { return e.initWithSpriteFrame(frame, units, userInfo); });
}

// Works on the two shared caches themselves, so each test has to start and end with them clear.
// The pool is a member: it exists before `SetUp` and goes only after `TearDown`, so autoreleased
// objects outlive the purge.
class KNAnimationCacheTest : public testing::Test {
protected:
    void SetUp() override {
        // Frames the animations refer to, by name.
        for (const char* name : {"a", "b", "c"}) {
            // The first character converts to a number and becomes the x, 97 for "a" in ASCII, so
            // the three frames differ. Names outside this set, such as "missing" or "nope", serve
            // as unknown frames.
            KNSpriteFrameCache::sharedSpriteFrameCache()->addSpriteFrame(spriteFrameAt(name[0]), name);
        }
    }
    // Both caches are singletons that would carry their contents into the next test, where exact
    // counts such as `animationCount() == 1` would then fail.
    void TearDown() override {
        KNAnimationCache::purgeSharedAnimationCache();
        KNSpriteFrameCache::purgeSharedSpriteFrameCache();
    }
    // Looks the cache up on every call instead of keeping a pointer, because one test purges the
    // shared cache halfway and a kept pointer would go stale.
    KNAnimationCache* cache() { return KNAnimationCache::sharedAnimationCache(); }

    platform::AutoreleasePool pool;
};

// Builds the plain list of frame names that format 1 takes under "frames"; format 2 has a
// dictionary for each frame instead.
Value names(std::initializer_list<const char*> list) {
    Value::Array a;
    for (const char* n : list) a.emplace_back(n);
    return Value(std::move(a));
}

// The pair type, with its const key, is the dictionary's own entry type, which lets the tests nest
// braces as a literal property list.
Value dict(std::initializer_list<std::pair<const std::string, Value>> entries) {
    return Value(Value::Dictionary(entries));
}

TEST(KNAnimationDataTest, InitialisersKeepTheUnitsAndTheDuration) {
    platform::AutoreleasePool pool;
    KNAnimation* empty = KNAnimation::animation();
    EXPECT_TRUE(empty->frames().empty());
    EXPECT_EQ(empty->delayPerUnit(), 0.0f);
    EXPECT_EQ(empty->loops(), 1u);
    EXPECT_FALSE(empty->restoreOriginalFrame());
    EXPECT_EQ(empty->duration(), 0.0f);

    KNAnimation* three =
        KNAnimation::animationWithSpriteFrames({spriteFrameAt(0), spriteFrameAt(8), spriteFrameAt(16)}, 0.1f);
    ASSERT_EQ(three->frames().size(), 3u);
    EXPECT_EQ(three->totalDelayUnits(), 3.0f);
    // An exact comparison works here because the expected value is the same float product, total
    // units times delay per unit.
    EXPECT_EQ(three->duration(), 3.0f * 0.1f);
    for (const auto& f : three->frames()) {
        EXPECT_EQ(f->delayUnits(), 1.0f);
        EXPECT_TRUE(f->userInfo().isNull());
    }

    // Units may be fractions: 1 + 2.5 + 0.5 makes 4, and 4 units of 0.2 s last 0.8 s. The three
    // loops are not part of an animation's own duration, or it would be 2.4 s.
    KNAnimation* uneven = KNAnimation::animationWithAnimationFrames(
        {entry(spriteFrameAt(0), 1), entry(spriteFrameAt(8), 2.5f), entry(spriteFrameAt(16), 0.5f)}, 0.2f, 3);
    EXPECT_EQ(uneven->totalDelayUnits(), 4.0f);
    EXPECT_EQ(uneven->loops(), 3u);
    EXPECT_FLOAT_EQ(uneven->duration(), 0.8f);

    // Only the initialisers and addSpriteFrame keep the total.
    uneven->addSpriteFrame(spriteFrameAt(24));
    // A frame added this way counts as one unit, so 4 becomes 5.
    EXPECT_EQ(uneven->totalDelayUnits(), 5.0f);
    uneven->setFrames({});
    // The list is empty now but the total still reads 5, so the total can't be taken as a sum over
    // the current frames once `setFrames` has been used.
    EXPECT_EQ(uneven->totalDelayUnits(), 5.0f);
}

TEST(KNAnimationDataTest, ACopySharesTheFramesButNotTheList) {
    platform::AutoreleasePool pool;
    KNAnimation* original = KNAnimation::animationWithSpriteFrames({spriteFrameAt(0), spriteFrameAt(8)}, 0.5f);
    original->setRestoreOriginalFrame(true);
    original->setLoops(4);
    // `copy()` hands its caller a reference to own, so the Ref adopts it rather than retaining
    // once more.
    Ref<KNAnimation> copy = Ref<KNAnimation>::adopt(original->copy());
    ASSERT_EQ(copy->frames().size(), 2u);
    // The same entry object sits in both lists, so a change made to an entry through one animation
    // shows in the other. Only adding to or replacing the list is independent, as the count of 2
    // below confirms.
    EXPECT_EQ(copy->frames()[0].get(), original->frames()[0].get());
    EXPECT_TRUE(copy->restoreOriginalFrame());
    EXPECT_EQ(copy->loops(), 4u);
    EXPECT_EQ(copy->delayPerUnit(), 0.5f);
    copy->addSpriteFrame(spriteFrameAt(16));
    EXPECT_EQ(original->frames().size(), 2u);

    // A frame's copy has its own sprite frame and the same user info.
    KNAnimationFrame* withInfo = entry(spriteFrameAt(0), 2, dict({{"k", "v"}}));
    Ref<KNAnimationFrame> frameCopy = Ref<KNAnimationFrame>::adopt(withInfo->copy());
    // Copying an entry goes deeper than copying an animation: the sprite frame is a different
    // object with an equal rectangle.
    EXPECT_NE(frameCopy->spriteFrame(), withInfo->spriteFrame());
    EXPECT_EQ(frameCopy->spriteFrame()->rectInPixels(), withInfo->spriteFrame()->rectInPixels());
    EXPECT_EQ(frameCopy->userInfo(), withInfo->userInfo());
    EXPECT_EQ(frameCopy->delayUnits(), 2.0f);
}

TEST_F(KNAnimationCacheTest, FormatOneSkipsUnknownFramesAndEmptyAnimations) {
    // Without a "properties" entry the dictionary is read as format 1, where each name found
    // counts as one unit.
    cache()->addAnimationsWithDictionary(
        dict({{"animations", dict({
                                 {"walk", dict({{"frames", names({"a", "missing", "c"})}, {"delay", 0.1}})},
                                 {"ghost", dict({{"frames", names({"x", "y"})}, {"delay", 0.1}})},
                                 {"frameless", dict({{"delay", 0.1}})},
                             })}}));
    KNAnimation* walk = cache()->animationByName("walk");
    ASSERT_NE(walk, nullptr);
    ASSERT_EQ(walk->frames().size(), 2u);
    // "c" moves up to index 1 because the unknown name leaves no gap, and the entry holds the
    // cache's own frame object, not a copy.
    EXPECT_EQ(walk->frames()[1]->spriteFrame(), KNSpriteFrameCache::sharedSpriteFrameCache()->spriteFrameByName("c"));
    EXPECT_EQ(walk->totalDelayUnits(), 2.0f);
    EXPECT_FLOAT_EQ(walk->duration(), 0.2f);
    EXPECT_EQ(walk->loops(), 1u);
    EXPECT_EQ(cache()->animationByName("ghost"), nullptr) << "no frame found: not stored";
    EXPECT_EQ(cache()->animationByName("frameless"), nullptr);
    EXPECT_EQ(cache()->animationCount(), 1u);
}

// In format 2 each frame carries its own units and may carry a notification, which becomes the
// entry's user info. Unknown frames are still skipped, but unlike in format 1 an animation left
// with none is stored.
TEST_F(KNAnimationCacheTest, FormatTwoReadsUnitsLoopsNotificationsAndKeepsEmptyAnimations) {
    cache()->addAnimationsWithDictionary(dict({
        {"properties", dict({{"format", 2}})},
        {"animations",
         dict({
             {"jump", dict({{"delayPerUnit", 0.05},
                            {"loops", 3},
                            {"restoreOriginalFrame", true},
                            {"frames", Value(Value::Array{
                                           dict({{"spriteframe", "a"}, {"delayUnits", 2.5}}),
                                           dict({{"spriteframe", "missing"}, {"delayUnits", 9}}),
                                           dict({{"spriteframe", "b"}, {"notification", dict({{"land", true}})}}),
                                       })}})},
             {"ghost", dict({{"frames", Value(Value::Array{dict({{"spriteframe", "nope"}})})}})},
         })},
    }));
    KNAnimation* jump = cache()->animationByName("jump");
    ASSERT_NE(jump, nullptr);
    ASSERT_EQ(jump->frames().size(), 2u);
    EXPECT_EQ(jump->frames()[0]->delayUnits(), 2.5f);
    EXPECT_EQ(jump->frames()[1]->delayUnits(), 0.0f) << "absent units read as 0";
    // The 9 units of the skipped frame don't count: 2.5 for "a" plus 0 for "b".
    EXPECT_EQ(jump->totalDelayUnits(), 2.5f);
    EXPECT_EQ(jump->loops(), 3u);
    EXPECT_TRUE(jump->restoreOriginalFrame());
    EXPECT_FLOAT_EQ(jump->delayPerUnit(), 0.05f);
    EXPECT_TRUE(jump->frames()[0]->userInfo().isNull());
    EXPECT_EQ(jump->frames()[1]->userInfo(), dict({{"land", true}}));

    KNAnimation* ghost = cache()->animationByName("ghost");
    ASSERT_NE(ghost, nullptr) << "format 2 stores an animation whose frames were all skipped";
    EXPECT_TRUE(ghost->frames().empty());
    EXPECT_EQ(ghost->totalDelayUnits(), 0.0f);
    // "ghost" gives no loops or restore flag, so these are the defaults: one loop and no
    // restoring.
    EXPECT_EQ(ghost->loops(), 1u);
    EXPECT_FALSE(ghost->restoreOriginalFrame());
}

// A name maps to one animation, so adding under a used name replaces the old one and leaves the
// count at 1.
TEST_F(KNAnimationCacheTest, NamesReplaceAndRemove) {
    KNAnimation* first = KNAnimation::animation();
    KNAnimation* second = KNAnimation::animation();
    cache()->addAnimation(first, "x");
    cache()->addAnimation(second, "x");
    EXPECT_EQ(cache()->animationByName("x"), second);
    EXPECT_EQ(cache()->animationCount(), 1u);
    cache()->removeAnimationByName("");
    cache()->removeAnimationByName("x");
    EXPECT_EQ(cache()->animationByName("x"), nullptr);
    EXPECT_NE(cache()->description().find("num of animations =  0>"), std::string::npos);

    cache()->addAnimation(first, "y");
    KNAnimationCache::purgeSharedAnimationCache();
    EXPECT_EQ(cache()->animationByName("y"), nullptr) << "a fresh, empty cache";
    // The lookup just above has already made a new shared cache after the purge, so making another
    // instance has to assert.
    EXPECT_EQ(knot_test::assertionReason([] { (void)platform::make<KNAnimationCache>(); }),
              "Attempted to allocate a second instance of a singleton.");
}

// Leaving out "properties" means format 1, but an empty "properties" means format 0, which is
// refused. A missing "animations" ends the load before the format is looked at, which is why
// format 7 passes quietly below.
TEST_F(KNAnimationCacheTest, BadFormatsAndFilesAreAssertions) {
    // A "properties" dictionary without "format" reads as format 0.
    EXPECT_EQ(knot_test::assertionReason([&] {
                  cache()->addAnimationsWithDictionary(dict(
                      {{"properties", dict({})}, {"animations", dict({{"w", dict({{"frames", names({"a"})}})}})}}));
              }),
              "Invalid animation format");
    // The format is refused before any animation is stored, so a failed load leaves nothing half
    // done.
    EXPECT_EQ(cache()->animationCount(), 0u);
    // No "animations": nothing happens.
    cache()->addAnimationsWithDictionary(dict({{"properties", dict({{"format", 7}})}}));

    EXPECT_EQ(knot_test::assertionReason([&] { cache()->addAnimationsWithFile(""); }), "Invalid texture file name");
    knot_test::TempDir dir;
    // The path lies in a new temporary directory where nothing has been written, and the message
    // must repeat it in full.
    const std::string missing = dir.file("missing.plist");
    EXPECT_EQ(knot_test::assertionReason([&] { cache()->addAnimationsWithFile(missing); }),
              "KNAnimationCache: File could not be found: " + missing);
}

TEST_F(KNAnimationCacheTest, AFileLoadsItsSpriteSheetsFirst) {
    // The fixture names its sheet relative to the resources; point it at the
    // fixture by its full path.
    std::optional<Value> root = platform::propertyListFromFile(knsprite_test::fixture("cells_animation.plist"));
    ASSERT_TRUE(root);
    Value::Dictionary patched = root->dictionaryValue();
    // Only the copy in memory changes. It is written to a temporary file below, so the fixture on
    // disk stays as it was for other tests.
    patched["properties"].mutableDictionary()["spritesheets"] =
        Value(Value::Array{Value(knsprite_test::fixture("sheet_format3.plist"))});
    knot_test::TempDir dir;
    const std::string plist = dir.file("cells.plist");
    ASSERT_TRUE(platform::writePropertyList(Value(patched), plist, platform::PropertyListFormat::XML));

    cache()->addAnimationsWithFile(plist);
    KNAnimation* cells = cache()->animationByName("cells");
    ASSERT_NE(cells, nullptr);
    // The count shows the order of loading: the fixture registers only "a", "b" and "c", and names
    // not yet in the frame cache are skipped, so all four cells are found only if the sheet was
    // loaded before the animations were read.
    ASSERT_EQ(cells->frames().size(), 4u);
    EXPECT_EQ(cells->frames()[2]->spriteFrame()->rectInPixels(), (Rect{{16, 24}, {8, 8}}));
    EXPECT_FLOAT_EQ(cells->duration(), 0.4f);
    EXPECT_TRUE(cells->restoreOriginalFrame());
    EXPECT_EQ(cells->frames()[1]->userInfo()["step"].stringValue(), "second");
}

// --- KNAnimate on a sprite ---------------------------------------------------------------

class KNAnimateTest : public knsprite_test::DirectorTest {
protected:
    void SetUp() override {
        DirectorTest::SetUp();
        sprite = KNSprite::node();
    }
    // The x of the frame a sprite shows, which tells the frames apart.
    static double shownX(KNSprite* s) { return s->textureRect().origin.x; }

    // An animation of `count` frames 8 points apart, one unit each.
    static KNAnimation* frames(int count, float delay) {
        KNAnimation::SpriteFrames list;
        // Frame i starts at x = 8 * i, so x values of 0, 8, 16 and 24 stand for the first four
        // frames.
        for (int i = 0; i < count; ++i) list.emplace_back(spriteFrameAt(8.0 * i));
        return KNAnimation::animationWithSpriteFrames(list, delay);
    }

    KNSprite* sprite = nullptr;
};

TEST_F(KNAnimateTest, LoopsReplayTheFramesAtTheirSplitTimes) {
    KNAnimation* animation = frames(4, 0.25f);
    animation->setLoops(2);
    KNAnimate* animate = KNAnimate::actionWithAnimation(animation);
    // One pass is 4 * 0.25 = 1 s, and the action, unlike the animation, counts both loops.
    EXPECT_DOUBLE_EQ(animate->duration(), 2.0);
    // Split times cover a single pass, from 0 up to but not including 1, and are reused for each
    // loop.
    EXPECT_EQ(animate->splitTimes(), (std::vector<float>{0, 0.25f, 0.5f, 0.75f}));

    animate->startWithTarget(sprite);
    struct Step {
        double t;
        double x;
    };
    // Frames switch at 0, 1/8, 2/8, 3/8 and from the first frame again at 4/8.
    for (Step s : {Step{0, 0},
                   {0.1, 0},
                   {0.125, 8},
                   {0.3, 16},
                   {0.4, 24},
                   {0.49, 24},
                   {0.5, 0},
                   {0.7, 8},
                   {0.8, 16},
                   {1.0, 24}}) {
        // The steps share one running action and so must go forward in time. The time given is a
        // fraction of all loops: 0.7 * 2 = 1.4, which is 0.4 into the second pass, past the split
        // at 0.25 and so x = 8. At 1.0 the last frame stays instead of wrapping to the first.
        SCOPED_TRACE(s.t);
        animate->update(s.t);
        EXPECT_EQ(shownX(sprite), s.x);
    }
}

TEST_F(KNAnimateTest, FractionalUnitsMoveTheSplitTimes) {
    KNAnimation* animation = KNAnimation::animationWithAnimationFrames(
        {entry(spriteFrameAt(0), 1), entry(spriteFrameAt(8), 2.5f), entry(spriteFrameAt(16), 0.5f)}, 0.1f, 1);
    KNAnimate* animate = KNAnimate::actionWithAnimation(animation);
    ASSERT_EQ(animate->splitTimes().size(), 3u);
    // Splits are fractions of a pass, not seconds: the units before each frame divided by the
    // total, so 1 / 4 = 0.25 and 3.5 / 4 = 0.875. In seconds they would be 0.1 and 0.35.
    EXPECT_FLOAT_EQ(animate->splitTimes()[1], 0.25f);
    EXPECT_FLOAT_EQ(animate->splitTimes()[2], 0.875f);
    animate->startWithTarget(sprite);
    animate->update(0.8);
    EXPECT_EQ(shownX(sprite), 8);
    animate->update(0.9);
    EXPECT_EQ(shownX(sprite), 16);
}

TEST_F(KNAnimateTest, ALateUpdateShowsEveryDueFrameAndNotifiesOncePerLoop) {
    KNAnimation* animation = KNAnimation::animationWithAnimationFrames(
        {entry(spriteFrameAt(0), 1), entry(spriteFrameAt(8), 1, dict({{"n", 1}})), entry(spriteFrameAt(16), 1)}, 0.1f,
        2);
    KNAnimate* animate = KNAnimate::actionWithAnimation(animation);
    std::vector<Value> seen;
    platform::NotificationCenter* center = platform::NotificationCenter::defaultCenter();
    // The observer listens for this sprite only. Its handler writes to the local `seen` by
    // reference, so it is removed before the test returns.
    platform::ObserverToken token =
        center->addObserver("KNAnimationFrameDisplayedNotification", sprite, nullptr, [&](platform::Notification* n) {
            EXPECT_EQ(n->object(), sprite);
            seen.push_back(n->userInfo());
        });
    animate->startWithTarget(sprite);
    // 0.45 * 2 = 0.9 of the first pass, beyond the splits at 0, 1/3 and 2/3. The middle frame is
    // passed over on screen at once but still sends its notification; the other two have no user
    // info and send none.
    animate->update(0.45);  // the first loop's frames all at once
    EXPECT_EQ(shownX(sprite), 16);
    EXPECT_EQ(seen.size(), 1u);
    animate->update(0.46);
    EXPECT_EQ(seen.size(), 1u) << "not again in the same loop";
    // 0.7 * 2 = 1.4, so the second pass is at 0.4, past the middle frame's split at 1/3 but short
    // of the last one's at 2/3.
    animate->update(0.7);
    EXPECT_EQ(seen.size(), 2u) << "once more in the second loop";
    ASSERT_EQ(seen.back(), dict({{"n", 1}}));
    center->removeObserver(token);
}

TEST_F(KNAnimateTest, StopRestoresTheOriginalFrameOnlyWhenAsked) {
    // An x of 40 occurs in none of the animation's frames (0, 8, 16), so a restored original can't
    // be mistaken for one of them.
    KNSpriteFrame* original = spriteFrameAt(40);
    for (bool restore : {true, false}) {
        SCOPED_TRACE(restore);
        // Set again in each round, and before the action starts, so that the second round doesn't
        // begin with whatever the first left on the sprite.
        sprite->setDisplayFrame(original);
        KNAnimation* animation = frames(3, 0.1f);
        animation->setRestoreOriginalFrame(restore);
        KNAnimate* animate = KNAnimate::actionWithAnimation(animation);
        animate->startWithTarget(sprite);
        animate->update(1.0);
        EXPECT_EQ(shownX(sprite), 16);
        animate->stop();
        EXPECT_EQ(shownX(sprite), restore ? 40 : 16);
        EXPECT_EQ(animate->target(), nullptr);
    }
}

TEST_F(KNAnimateTest, ReverseAndCopyPlayTheirOwnAnimations) {
    KNAnimation* animation = frames(3, 0.2f);
    animation->setLoops(2);
    animation->setRestoreOriginalFrame(true);
    KNAnimate* animate = KNAnimate::actionWithAnimation(animation);

    KNAnimate* reversed = animate->reverse();
    ASSERT_NE(reversed, nullptr);
    KNAnimation* back = reversed->animation();
    ASSERT_EQ(back->frames().size(), 3u);
    EXPECT_EQ(back->frames()[0]->spriteFrame()->rectInPixels().origin.x, 16);
    // The reversed action holds copies of the entries, and copying an entry copies its sprite
    // frame too. This is why the rectangles match while the pointers differ.
    EXPECT_NE(back->frames()[0]->spriteFrame(), animation->frames()[2]->spriteFrame()) << "copies of the frames";
    EXPECT_EQ(back->loops(), 2u);
    EXPECT_EQ(back->delayPerUnit(), 0.2f);
    EXPECT_TRUE(back->restoreOriginalFrame());
    EXPECT_DOUBLE_EQ(reversed->duration(), animate->duration());
    reversed->startWithTarget(sprite);
    // At time 0 the split of the first reversed frame is already due, so the sprite shows x = 16,
    // the original's last frame.
    reversed->update(0.0);
    EXPECT_EQ(shownX(sprite), 16);

    Ref<KNAnimate> copy = Ref<KNAnimate>::adopt(animate->copy());
    // Copying the action also copies its animation, so later changes to the list of one don't
    // reach the other.
    EXPECT_NE(copy->animation(), animation);
    EXPECT_EQ(copy->animation()->frames().size(), 3u);
    EXPECT_DOUBLE_EQ(copy->duration(), animate->duration());

    EXPECT_EQ(knot_test::assertionReason([] { KNAnimate::actionWithAnimation(nullptr); }),
              "Animate: argument Animation must be non-nil");
}

TEST_F(KNAnimateTest, AnAnimationWithoutLengthShowsItsLastFrameAtOnce) {
    KNAnimate* animate = KNAnimate::actionWithAnimation(frames(3, 0));
    // With no delay a pass has zero length, and a fraction of it would mean dividing by zero. The
    // splits must all read 0 instead, which makes every frame due at the first update and leaves
    // the last one showing.
    for (float split : animate->splitTimes()) EXPECT_EQ(split, 0.0f);
    animate->startWithTarget(sprite);
    animate->update(0);
    EXPECT_EQ(shownX(sprite), 16);
}

TEST_F(KNAnimateTest, TheSpriteShowsAFrameOfANamedAnimation) {
    KNAnimationCache::sharedAnimationCache()->addAnimation(frames(3, 0.1f), "row");
    sprite->setDisplayFrameWithAnimationName("row", 2);
    EXPECT_EQ(shownX(sprite), 16);
    // The index counts from 0, so with three frames 2 is the last valid one and 3 is just past the
    // end. A bad index and an unknown name give different messages.
    EXPECT_EQ(knot_test::assertionReason([&] { sprite->setDisplayFrameWithAnimationName("row", 3); }),
              "KNSprite#setDisplayFrame. Invalid frame");
    EXPECT_EQ(knot_test::assertionReason([&] { sprite->setDisplayFrameWithAnimationName("none", 0); }),
              "KNSprite#setDisplayFrameWithAnimationName: Frame not found");
}

}  // namespace

}  // namespace kn_animation_test_cpp
