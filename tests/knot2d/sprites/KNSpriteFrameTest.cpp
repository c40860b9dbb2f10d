// Sprite frames and the sprite-frame cache: the four sheet formats, points and
// pixels, aliases, and when a sheet file is read again.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "knot2d/KNDirector.h"
#include "knot2d/KNSpriteFrame.h"
#include "knot2d/KNSpriteFrameCache.h"
#include "knot2d/KNTexture2D.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "support/TestSupport.h"
#include "support/knot2d/SpriteTestSupport.h"

namespace kn_sprite_frame_test_cpp {

using platform::Point;
using platform::Rect;
using platform::Ref;
using platform::Size;
using platform::Value;

namespace {

// Builds sprite frames directly and through the shared cache, then compares their pixel and point
// values. Cache tests feed it from fixture sheets, property lists written to a temporary
// directory, or dictionaries made by sheet() and frameDict(), and look the frames up by name. The
// cache and knContentScaleFactor are global, so this fixture purges the one and resets the other
// after each test. Tests in the plain KNSpriteFrameTest suite have no such cleanup: they open
// their own pool, and one that changes the scale must put it back itself.
class KNSpriteFrameCacheTest : public testing::Test {
protected:
    // Runs even when an ASSERT ends a test early, so a scale of 2 or leftover frames cannot reach
    // the next test.
    void TearDown() override {
        KNSpriteFrameCache::purgeSharedSpriteFrameCache();
        knContentScaleFactor = 1.0f;
    }
    // Asks for the shared instance on each call instead of storing it, because a purge would leave
    // a stored pointer stale.
    KNSpriteFrameCache* cache() { return KNSpriteFrameCache::sharedSpriteFrameCache(); }

    // Lives until the fixture is destroyed, which is after TearDown, so objects autoreleased in a
    // test outlast its checks and the purge.
    platform::AutoreleasePool pool;
};

// Entries convert to Value one by one, so numbers, booleans and strings such as
// "{{10,20},{30,40}}" can be mixed in one frame.
Value frameDict(std::initializer_list<std::pair<const std::string, Value>> entries) {
    return Value(Value::Dictionary(entries));
}

// Gives the root the two keys the cache reads: "frames", from name to frame dictionary, and
// "metadata", which holds the format number. The format is not checked here, so tests can pass one
// that the cache refuses.
Value sheet(std::int64_t format, Value::Dictionary frames) {
    return Value(
        Value::Dictionary{{"frames", Value(std::move(frames))}, {"metadata", frameDict({{"format", Value(format)}})}});
}

TEST(KNSpriteFrameTest, PointsAndPixelsFollowTheContentScaleFactor) {
    platform::AutoreleasePool pool;
    knContentScaleFactor = 2.0f;
    // This form takes pixels: at scale 2 the offset {4, -6} stays as it is in pixels and reads as
    // {2, -3} in points.
    KNSpriteFrame* f =
        KNSpriteFrame::frameWithTextureFilename("a.png", Rect{{10, 20}, {30, 40}}, true, Point{4, -6}, Size{50, 60});
    EXPECT_EQ(f->rectInPixels(), (Rect{{10, 20}, {30, 40}}));
    EXPECT_EQ(f->rect(), (Rect{{5, 10}, {15, 20}}));
    EXPECT_EQ(f->offset(), (Point{2, -3}));
    EXPECT_EQ(f->originalSize(), (Size{25, 30}));
    EXPECT_TRUE(f->rotated());

    // Rectangles and offsets keep their twins; the untrimmed sizes do not.
    f->setRect(Rect{{1, 2}, {3, 4}});
    // setRect takes points, so {1, 2}, {3, 4} is doubled here; setOffsetInPixels below goes the
    // other way and halves 8 to 4.
    EXPECT_EQ(f->rectInPixels(), (Rect{{2, 4}, {6, 8}}));
    f->setOffsetInPixels(Point{8, 8});
    EXPECT_EQ(f->offset(), (Point{4, 4}));
    f->setOriginalSize(Size{7, 7});
    // Had the pixel size followed the setter it would be {14, 14}; it is still the size given at
    // construction.
    EXPECT_EQ(f->originalSizeInPixels(), (Size{50, 60}));

    // A frame made in points is unrotated, untrimmed and unshifted.
    KNSpriteFrame* g = KNSpriteFrame::frameWithTextureFilename("b.png", Rect{{1, 1}, {8, 4}});
    // Without the extra arguments the rectangle is in points, so it doubles, and the untrimmed
    // size is taken from the doubled rectangle.
    EXPECT_EQ(g->rectInPixels(), (Rect{{2, 2}, {16, 8}}));
    EXPECT_EQ(g->originalSizeInPixels(), (Size{16, 8}));
    EXPECT_EQ(g->offset(), (Point{0, 0}));
    EXPECT_FALSE(g->rotated());
    // Needed because this suite has no TearDown. The checks above are all EXPECTs, so a failure
    // among them does not skip it.
    knContentScaleFactor = 1.0f;
}

TEST(KNSpriteFrameTest, ACopyKeepsTheFileNameThePixelValuesAndTheTexture) {
    platform::AutoreleasePool pool;
    Ref<KNTexture2D> texture = platform::make<KNTexture2D>();
    KNSpriteFrame* f =
        KNSpriteFrame::frameWithTexture(texture.get(), Rect{{3, 4}, {5, 6}}, true, Point{1, 2}, Size{9, 9});
    // copy() hands its caller a reference, which adopt takes over without retaining again. An
    // extra retain would keep the copy, and with it the texture, alive too long.
    Ref<KNSpriteFrame> c = Ref<KNSpriteFrame>::adopt(f->copy());
    EXPECT_NE(c.get(), f);
    EXPECT_EQ(c->texture(), texture.get());
    EXPECT_EQ(c->rectInPixels(), f->rectInPixels());
    EXPECT_EQ(c->offsetInPixels(), f->offsetInPixels());
    EXPECT_EQ(c->originalSizeInPixels(), f->originalSizeInPixels());
    EXPECT_TRUE(c->rotated());
    EXPECT_EQ(texture->retainCount(), 3u) << "the test, the frame and its copy";

    KNSpriteFrame* named = KNSpriteFrame::frameWithTextureFilename("hero.png", Rect{{0, 0}, {1, 1}});
    Ref<KNSpriteFrame> namedCopy = Ref<KNSpriteFrame>::adopt(named->copy());
    EXPECT_EQ(namedCopy->textureFilename(), "hero.png");
    // Coordinates print with two decimals and the rotated flag as 0 or 1.
    EXPECT_NE(named->description().find("Texture=hero.png, Rect = (0.00,0.00,1.00,1.00)> rotated:0"), std::string::npos)
        << named->description();
}

// Every sheet format describes the same frames of sheet.png; formats 0 and 1
// cannot say "rotated", so their sheets leave the rotated frames out.
TEST_F(KNSpriteFrameCacheTest, EveryFormatReadsTheSameFrames) {
    struct Expected {
        const char* name;
        Rect rect;
        bool rotated;
        Point offset;
    };
    // Rectangles are in pixels. A rotated frame lists the width and height of the upright picture,
    // while in the sheet the two are swapped: glyph_rot.png, 16 by 24 at (16, 0), covers columns
    // 16 to 39 and rows 0 to 15.
    const Expected frames[] = {
        {"glyph.png", {{0, 0}, {16, 24}}, false, {0, 0}},
        {"glyph_trim.png", {{40, 0}, {10, 14}}, false, {-1, 5}},
        {"glyph_rot.png", {{16, 0}, {16, 24}}, true, {0, 0}},
        {"glyph_rot_trim.png", {{40, 16}, {10, 14}}, true, {-1, 5}},
        {"cell2.png", {{16, 24}, {8, 8}}, false, {0, 0}},
    };
    const std::string texturePath = knsprite_test::fixture("sheet.png");
    for (int format = 0; format < 4; ++format) {
        SCOPED_TRACE(format);
        // Without this, frames left by the previous format could answer the lookups below and hide
        // a format that fails to load.
        cache()->removeSpriteFrames();
        const std::string plist = knsprite_test::fixture("sheet_format" + std::to_string(format) + ".plist");
        cache()->addSpriteFramesWithFile(plist);
        EXPECT_TRUE(cache()->isLoaded(plist));
        for (const Expected& e : frames) {
            SCOPED_TRACE(e.name);
            KNSpriteFrame* f = cache()->spriteFrameByName(e.name);
            if (e.rotated && format < 2) {
                EXPECT_EQ(f, nullptr);
                continue;
            }
            // Fatal, because the lines below dereference f; it ends the whole test, not just this
            // round of the loop.
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(f->rectInPixels(), e.rect);
            EXPECT_EQ(f->rotated(), e.rotated);
            EXPECT_EQ(f->offsetInPixels(), e.offset);
            // Format 0 stores the untrimmed width negated; its magnitude counts.
            if (std::string(e.name).rfind("glyph", 0) == 0) {
                // Trimmed and rotated glyphs share the untrimmed size of the plain one. The prefix
                // check above leaves out cell2.png, which is not a glyph.
                EXPECT_EQ(f->originalSizeInPixels(), (Size{16, 24}));
            }
            EXPECT_EQ(f->textureFilename(), texturePath) << "the metadata's name, beside the sheet";
        }
    }
}

TEST_F(KNSpriteFrameCacheTest, ContentScaleTwoHalvesThePointValues) {
    knContentScaleFactor = 2.0f;
    // Sheet values are pixels whatever the scale: the offset {2,-4} must come back as {1, -2}
    // points and the source size {32,44} as {16, 22}.
    cache()->addSpriteFramesWithDictionary(sheet(2, {{"f", frameDict({{"frame", "{{10,20},{30,40}}"},
                                                                      {"offset", "{2,-4}"},
                                                                      {"sourceSize", "{32,44}"},
                                                                      {"rotated", true}})}}),
                                           std::string("t.png"));
    KNSpriteFrame* f = cache()->spriteFrameByName("f");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->rectInPixels(), (Rect{{10, 20}, {30, 40}}));
    EXPECT_EQ(f->rect(), (Rect{{5, 10}, {15, 20}}));
    EXPECT_EQ(f->offset(), (Point{1, -2}));
    EXPECT_EQ(f->originalSize(), (Size{16, 22}));
}

TEST_F(KNSpriteFrameCacheTest, MissingAndMalformedEntriesReadAsZero) {
    // In format 3 the size comes from spriteSize and the origin from textureRect. For "odd",
    // "{12}" lacks a second number, so the size falls to zero, and the 100 by 100 in textureRect
    // is not used in its place.
    cache()->addSpriteFramesWithDictionary(
        sheet(3, {{"bare", frameDict({})},
                  {"odd", frameDict({{"spriteSize", "{12}"}, {"textureRect", "{{2,4},{100,100}}"}})}}),
        std::string("t.png"));
    KNSpriteFrame* bare = cache()->spriteFrameByName("bare");
    // An empty dictionary still yields a frame under its name; the entry is not dropped.
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->rectInPixels(), Rect{});
    EXPECT_EQ(bare->originalSizeInPixels(), Size{});
    KNSpriteFrame* odd = cache()->spriteFrameByName("odd");
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ(odd->rectInPixels(), (Rect{{2, 4}, {0, 0}})) << "an unreadable size is the zero size";
}

TEST_F(KNSpriteFrameCacheTest, AFormatOfFourOrMoreIsRefused) {
    // The nearest values on either side of the accepted formats 0 to 3; a negative one is refused
    // with the same reason.
    for (std::int64_t format : {4, -1}) {
        EXPECT_EQ(knot_test::assertionReason(
                      [&] { cache()->addSpriteFramesWithDictionary(sheet(format, {}), std::string("t.png")); }),
                  "format is not supported for KNSpriteFrameCache addSpriteFramesWithDictionary:textureFilename:");
    }
    EXPECT_EQ(knot_test::assertionReason([&] { cache()->addSpriteFramesWithFile(""); }),
              "plist filename should not be nil");
    EXPECT_EQ(knot_test::assertionReason([&] { cache()->addSpriteFramesWithFile("a.plist", std::string()); }),
              "textureReference should not be nil");
    // Creating a cache directly fails only while a shared one exists. The cache() calls above have
    // made it, so this check must come after them.
    EXPECT_EQ(knot_test::assertionReason([] { (void)platform::make<KNSpriteFrameCache>(); }),
              "Attempted to allocate a second instance of a singleton.");
}

TEST_F(KNSpriteFrameCacheTest, AliasesFindTheFrameUntilOneOfThemRemovesIt) {
    // This fixture sheet carries the aliases: "letter" and "sign" both stand for glyph.png.
    cache()->addSpriteFramesWithFile(knsprite_test::fixture("sheet_format3.plist"));
    KNSpriteFrame* glyph = cache()->spriteFrameByName("glyph.png");
    ASSERT_NE(glyph, nullptr);
    // Compares pointers: an alias leads to the very same frame, not to a copy.
    EXPECT_EQ(cache()->spriteFrameByName("letter"), glyph);
    EXPECT_EQ(cache()->spriteFrameByName("sign"), glyph);
    EXPECT_EQ(glyph->rectInPixels(), (Rect{{0, 0}, {16, 24}})) << "textureRect gives only the origin";

    // Removing by alias takes away the frame behind it, so the real name stops working too.
    cache()->removeSpriteFrameByName("letter");
    EXPECT_EQ(cache()->spriteFrameByName("glyph.png"), nullptr);
    EXPECT_EQ(cache()->spriteFrameByName("letter"), nullptr);
    EXPECT_EQ(cache()->spriteFrameByName("sign"), nullptr) << "the other alias stays, but finds nothing";
    // Frames that the alias does not name are untouched.
    EXPECT_NE(cache()->spriteFrameByName("cell0.png"), nullptr);
}

TEST_F(KNSpriteFrameCacheTest, ASheetIsReadOnceUntilFramesAreRemoved) {
    const std::string plist = knsprite_test::fixture("sheet_format1.plist");
    cache()->addSpriteFramesWithFile(plist);
    const std::size_t count = cache()->frameCount();
    EXPECT_EQ(count, 6u);

    // A frame put in its place survives a second load: the file is not read.
    Ref<KNSpriteFrame> mine = KNSpriteFrame::frameWithTextureFilename("mine.png", Rect{{0, 0}, {1, 1}});
    // Adding under a name already in use replaces that entry, so the count stays at 6 below.
    cache()->addSpriteFrame(mine.get(), "glyph.png");
    // Does nothing, since the sheet is already recorded as loaded; a real read would overwrite the
    // replacement.
    cache()->addSpriteFramesWithFile(plist);
    EXPECT_EQ(cache()->spriteFrameByName("glyph.png"), mine.get());
    EXPECT_EQ(cache()->frameCount(), count);

    // Only the frame the test holds is in use; every other one goes, and the
    // sheet may be read again.
    cache()->removeUnusedSpriteFrames();
    // The survivor is the replacement, which the local Ref holds besides the cache; the other five
    // had no holder but the cache.
    EXPECT_EQ(cache()->frameCount(), 1u);
    EXPECT_FALSE(cache()->isLoaded(plist));
    cache()->addSpriteFramesWithFile(plist);
    // Back to 6 and not 7, because the sheet's own glyph.png takes the place of the surviving
    // frame.
    EXPECT_EQ(cache()->frameCount(), count);
    EXPECT_NE(cache()->spriteFrameByName("glyph.png"), mine.get()) << "re-read from the file";

    // Removing by file forgets only that file.
    const std::string other = knsprite_test::fixture("sheet_format2.plist");
    cache()->addSpriteFramesWithFile(plist);
    // Both sheets define glyph.png, so from here the names they share belong to both.
    cache()->addSpriteFramesWithFile(other);
    // Works by the names listed in the file, whichever sheet supplied the frame last. That is why
    // glyph.png goes although the second sheet has it too, while glyph_rot.png stays.
    cache()->removeSpriteFramesFromFile(plist);
    EXPECT_FALSE(cache()->isLoaded(plist));
    EXPECT_TRUE(cache()->isLoaded(other));
    EXPECT_EQ(cache()->spriteFrameByName("glyph.png"), nullptr);
    EXPECT_NE(cache()->spriteFrameByName("glyph_rot.png"), nullptr) << "only in the second sheet";
}

TEST_F(KNSpriteFrameCacheTest, AnUnreadableSheetIsNotRecordedAndIsTriedAgain) {
    knot_test::TempDir dir;
    const std::string plist = dir.file("late.plist");
    {
        // The inner scope limits the capture to this one load.
        platform::LogCapture log;
        cache()->addSpriteFramesWithFile(plist);
        EXPECT_TRUE(log.contains("could not read sprite sheet")) << "a clear message";
    }
    // Matters for the last step: a path recorded as loaded would be skipped, and the file written
    // later would not be read.
    EXPECT_FALSE(cache()->isLoaded(plist));
    EXPECT_EQ(cache()->frameCount(), 0u);

    // Garbage is no better than nothing.
    std::ofstream(plist) << "not a property list";
    {
        // The temporary stream above closed at the end of its statement, so the text is already on
        // disk when the load runs.
        platform::LogCapture quiet;
        cache()->addSpriteFramesWithFile(plist);
    }
    EXPECT_FALSE(cache()->isLoaded(plist));

    // Once the file is there, the same request loads it.
    ASSERT_TRUE(platform::writePropertyList(sheet(1, {{"late.png", frameDict({{"frame", "{{1,2},{3,4}}"}})}}), plist,
                                            platform::PropertyListFormat::XML));
    cache()->addSpriteFramesWithFile(plist);
    EXPECT_TRUE(cache()->isLoaded(plist));
    // Fatal, because the next line dereferences the result.
    ASSERT_NE(cache()->spriteFrameByName("late.png"), nullptr);
    EXPECT_EQ(cache()->spriteFrameByName("late.png")->rectInPixels(), (Rect{{1, 2}, {3, 4}}));
}

TEST_F(KNSpriteFrameCacheTest, ASheetWithoutMetadataTakesTheTextureOfItsOwnName) {
    knot_test::TempDir dir;
    // The base name matters: with no texture named in the sheet, hero.plist leads to hero.png in
    // the same directory.
    const std::string plist = dir.file("hero.plist");
    // No metadata: format 0; a negative untrimmed width counts by magnitude.
    Value root(
        Value::Dictionary{{"frames", Value(Value::Dictionary{{"hero_1", frameDict({{"x", 1},
                                                                                   {"y", 2},
                                                                                   {"width", 30},
                                                                                   {"height", 40},
                                                                                   {"offsetX", 1.5},
                                                                                   {"offsetY", -2.5},
                                                                                   {"originalWidth", -64},
                                                                                   {"originalHeight", 48}})}})}});
    // Written as binary, where the test before writes XML; the cache reads both without being told
    // which.
    ASSERT_TRUE(platform::writePropertyList(root, plist, platform::PropertyListFormat::Binary));
    cache()->addSpriteFramesWithFile(plist);
    KNSpriteFrame* f = cache()->spriteFrameByName("hero_1");
    ASSERT_NE(f, nullptr);
    // The test does not create hero.png, so the frame must store the name without needing the
    // picture.
    EXPECT_EQ(f->textureFilename(), dir.file("hero.png"));
    EXPECT_EQ(f->rectInPixels(), (Rect{{1, 2}, {30, 40}}));
    EXPECT_EQ(f->offsetInPixels(), (Point{1.5, -2.5}));
    EXPECT_EQ(f->originalSizeInPixels(), (Size{64, 48}));
}

TEST_F(KNSpriteFrameCacheTest, FramesGoByTextureByDictionaryAndAllAtOnce) {
    Ref<KNTexture2D> a = platform::make<KNTexture2D>();
    Ref<KNTexture2D> b = platform::make<KNTexture2D>();
    // The frames are empty because only their names and texture matter here. Both sheets are kept
    // for later steps that add or remove by dictionary.
    const Value sheetA = sheet(1, {{"a1", frameDict({})}, {"a2", frameDict({})}});
    const Value sheetB = sheet(1, {{"b1", frameDict({})}});
    cache()->addSpriteFramesWithDictionary(sheetA, a.get());
    cache()->addSpriteFramesWithDictionary(sheetB, b.get());
    EXPECT_EQ(cache()->spriteFrameByName("a1")->texture(), a.get());
    EXPECT_EQ(cache()->frameCount(), 3u);

    // Takes a1 and a2, which share this texture, and leaves b1.
    cache()->removeSpriteFramesFromTexture(a.get());
    EXPECT_EQ(cache()->frameCount(), 1u);
    EXPECT_NE(cache()->spriteFrameByName("b1"), nullptr);

    // Dictionaries are not subject to the once-only rule for files, so the same one can be added
    // again: 1 + 2 = 3 frames, and removing b1 leaves 2.
    cache()->addSpriteFramesWithDictionary(sheetA, a.get());
    // Removes by the frame names in the dictionary; the texture plays no part.
    cache()->removeSpriteFramesFromDictionary(sheetB);
    EXPECT_EQ(cache()->spriteFrameByName("b1"), nullptr);
    EXPECT_EQ(cache()->frameCount(), 2u);

    EXPECT_EQ(cache()->description().find("num of sprite frames =  2>") != std::string::npos, true)
        << cache()->description();
    cache()->removeSpriteFrames();
    EXPECT_EQ(cache()->frameCount(), 0u);
    EXPECT_EQ(cache()->spriteFrameByName(""), nullptr);
}

TEST_F(KNSpriteFrameCacheTest, PurgingGivesAFreshCache) {
    // Not to be used after the purge. The new cache could even get the same address, so the test
    // compares contents and not pointers.
    KNSpriteFrameCache* first = cache();
    first->addSpriteFramesWithDictionary(sheet(1, {{"x", frameDict({})}}), std::string("t.png"));
    KNSpriteFrameCache::purgeSharedSpriteFrameCache();
    EXPECT_EQ(cache()->frameCount(), 0u);
    EXPECT_EQ(cache()->spriteFrameByName("x"), nullptr);
}

}  // namespace

}  // namespace kn_sprite_frame_test_cpp
