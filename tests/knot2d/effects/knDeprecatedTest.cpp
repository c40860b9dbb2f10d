// The older operation names reach their current operations.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "knot2d/KNActionGrid3D.h"
#include "knot2d/KNActionManager.h"
#include "knot2d/KNActionTiledGrid.h"
#include "knot2d/KNAnimation.h"
#include "knot2d/KNLabelTTF.h"
#include "knot2d/KNLayer.h"
#include "knot2d/KNMenuItem.h"
#include "knot2d/KNRenderTexture.h"
#include "knot2d/KNScheduler.h"
#include "knot2d/KNSprite.h"
#include "knot2d/KNSpriteBatchNode.h"
#include "knot2d/KNSpriteFrame.h"
#include "knot2d/KNSpriteFrameCache.h"
#include "knot2d/device/KNTouchDispatcher.h"
#include "knot2d/support/KNFileUtils.h"
#include "support/knot2d/SpriteTestSupport.h"

namespace kn_deprecated_test_cpp {

using platform::Point;
using platform::Size;

namespace {

// A schedulable target that counts its own calls; tick ignores the interval it is handed, so ticks
// says how many updates reached the selector and nothing about time.
class Ticker : public KNNode {
public:
    void tick(double) { ++ticks; }
    int ticks = 0;
};

// Takes the director from DirectorTest and passes it to each row of kOldNames, so the rows need no
// setup of their own.
class KNDeprecatedTest : public knsprite_test::DirectorTest {
public:
    // Static because the lambdas in kOldNames are built at namespace scope and have no fixture
    // instance to call it on.
    static KNTexture2D* texture() { return solidTexture(8, 8); }
};

// One row of the table: name is just the text printed on failure, while reaches does the work and
// returns true when the older call had the effect of the current one. A row may cover several
// related names, in which case its conditions are joined and one failing name fails the row.
struct OldName {
    const char* name;
    std::function<bool(KNDirector*)> reaches;
};

// Compares what an older factory returned with what the current one returned. A null on either
// side gives false, because a && b is tested before anything is dereferenced. typeid on the
// dereferenced objects compares their run-time types, so a factory that built a base class would
// be noticed. Wave counts, amplitudes, positions and seeds are not compared; a row that cares
// about one must read it itself.
template <class A>
bool sameAs(A* old, A* current) {
    platform::Ref<A> a = old, b = current;
    return a && b && typeid(*a) == typeid(*b) && a->duration() == b->duration() && a->gridSize() == b->gridSize();
}

// Schedules a fresh Ticker on the shared scheduler, lets the callback act, runs two updates and
// returns how many ticks arrived. A callback that does nothing must give more than 0, which proves
// the scheduling; one that unschedules must give exactly 0.
int ticksAfter(const std::function<void(KNScheduler*, Ticker*)>& unschedule) {
    KNScheduler* scheduler = KNScheduler::sharedScheduler();
    auto ticker = platform::make<Ticker>(&Ticker::init);
    scheduler->scheduleSelector(KN_SEL(Ticker::tick), ticker.get(), 0, false, kKNRepeatForever, 0);
    // The callback runs after scheduling and before the first update, so any tick counted later
    // comes from a selector that survived it.
    unschedule(scheduler, ticker.get());
    scheduler->update(0.1);
    scheduler->update(0.1);
    // The shared scheduler outlives this call, so the ticker is taken off it even when the
    // callback left it scheduled. For the rows that unschedule, this is a second removal of the
    // same target.
    scheduler->unscheduleAllForTarget(ticker.get());
    return ticker->ticks;
}

// The shared file utilities over a folder of device variants, searching
// tablet variants first; put back as they were afterwards.
bool withVariantFolder(const std::function<bool(KNFileUtils*, const knot_test::TempDir&)>& check) {
    knot_test::TempDir dir;
    // There is no plain ball.png, so a lookup of that name can succeed just through a suffixed
    // variant. lonely.png is the opposite case: the plain file exists and no variant does.
    for (const char* name : {"ball-ipad.png", "ball-ipadhd.png", "ball-hd.png", "lonely.png"}) {
        // The stream is a temporary, so each file is written and closed by the end of the
        // statement, before any lookup runs.
        std::ofstream(dir.file(name)) << name;
    }
    KNFileUtils* shared = KNFileUtils::sharedFileUtils();
    // An owning reference, since setBundle below replaces the bundle and this one must still be
    // alive when it is put back.
    platform::Ref<platform::Bundle> bundle = shared->bundle();
    // Taken by value, so the later setSearchResolutionsOrder cannot change the saved order.
    const std::vector<std::string> order = shared->searchResolutionsOrder();
    // Purged on both sides of the switch, so a path found in one bundle is not given as the answer
    // for the other.
    shared->purgeCachedEntries();
    shared->setBundle(platform::Bundle::bundleWithPath(dir.str()));
    shared->setSearchResolutionsOrder({kKNFileUtilsiPad, kKNFileUtilsDefault});
    // The result is kept instead of returned at once, so the bundle and the search order are
    // restored whether the check passed or failed.
    const bool reached = check(shared, dir);
    shared->purgeCachedEntries();
    shared->setBundle(bundle.get());
    shared->setSearchResolutionsOrder(order);
    return reached;
}

// The table itself is built during static initialisation, but the lambda bodies run inside the
// test, when the director exists. To cover another older name, add a row here; the test needs no
// change.
const OldName kOldNames[] = {
    {"KNScheduler sharedScheduler", [](KNDirector* d) { return KNScheduler::sharedScheduler() == d->scheduler(); }},
    {"KNScheduler scheduleSelector:forTarget:interval:paused:repeat:delay:",
     [](KNDirector*) { return ticksAfter([](KNScheduler*, Ticker*) {}) > 0; }},
    {"KNScheduler unscheduleAllSelectorsForTarget:",
     [](KNDirector*) {
         // The same helper as in the row before, now with removal by target: no tick may arrive in
         // either update.
         return ticksAfter([](KNScheduler* s, Ticker* t) { s->unscheduleAllSelectorsForTarget(t); }) == 0;
     }},
    {"KNScheduler unscheduleAllSelectorsWithMinPriority:",
     [](KNDirector*) {
         // The ticker was scheduled without naming a priority, and a minimum of 0 is expected to
         // remove it as well.
         return ticksAfter([](KNScheduler* s, Ticker*) { s->unscheduleAllSelectorsWithMinPriority(0); }) == 0;
     }},
    {"KNScheduler unscheduleAllSelectors",
     [](KNDirector*) { return ticksAfter([](KNScheduler* s, Ticker*) { s->unscheduleAllSelectors(); }) == 0; }},
    {"KNActionManager sharedManager",
     [](KNDirector* d) { return KNActionManager::sharedManager() == d->actionManager(); }},
    {"KNTouchDispatcher sharedDispatcher",
     [](KNDirector* d) { return KNTouchDispatcher::sharedDispatcher() == d->touchDispatcher(); }},
    {"KNDirector getIsPaused", [](KNDirector* d) { return d->getIsPaused() == d->isPaused(); }},
    {"KNDirector setDisplayFPS:",
     [](KNDirector* d) {
         // Switched on and then off, so a setter that ignored its argument would fail one of the
         // two reads. The row also leaves the statistics display off for the rows after it.
         d->setDisplayFPS(true);
         const bool on = d->displayStats();
         d->setDisplayFPS(false);
         return on && !d->displayStats();
     }},
    {"KNDirector openGLView / setOpenGLView:",
     [](KNDirector* d) {
         // The director is given back the view it already had, so this row exercises the older
         // setter without disturbing later rows. A director with no view fails it.
         KNGLView* view = d->openGLView();
         d->setOpenGLView(view);
         return view && d->view() == view;
     }},
    {"KNNode setIsRelativeAnchorPoint: / isRelativeAnchorPoint",
     [](KNDirector*) {
         // The older flag is the negation of the current one: relative false means
         // ignoreAnchorPointForPosition is true. Both values are tried and read through both
         // names, so a forwarder that forgot the negation in the setter or in the getter is
         // caught.
         KNNode* n = KNNode::node();
         n->setIsRelativeAnchorPoint(false);
         const bool ignored = n->ignoreAnchorPointForPosition() && !n->isRelativeAnchorPoint();
         n->setIsRelativeAnchorPoint(true);
         return ignored && !n->ignoreAnchorPointForPosition() && n->isRelativeAnchorPoint();
     }},
    {"KNLayer setIsTouchEnabled: / setIsAccelerometerEnabled:",
     [](KNDirector*) {
         KNLayer* l = KNLayer::node();
         // Both flags go on together and off together, and each is read after each change, so a
         // setter stuck at one value fails.
         l->setIsTouchEnabled(true);
         l->setIsAccelerometerEnabled(true);
         const bool on = l->isTouchEnabled() && l->isAccelerometerEnabled();
         l->setIsTouchEnabled(false);
         l->setIsAccelerometerEnabled(false);
         return on && !l->isTouchEnabled() && !l->isAccelerometerEnabled();
     }},
    {"KNSequence / KNSpawn actionsWithArray:",
     [](KNDirector*) {
         // Delays of 1 and 2 tell the two containers apart: run in turn they last 1 + 2 = 3, run
         // side by side they last as long as the longer one, 2.
         KNFiniteTimeAction* a = KNDelayTime::actionWithDuration(1);
         KNFiniteTimeAction* b = KNDelayTime::actionWithDuration(2);
         return dynamic_cast<KNSequence*>(KNSequence::actionsWithArray({a, b}))->duration() == 3 &&
                dynamic_cast<KNSpawn*>(KNSpawn::actionsWithArray({a, b}))->duration() == 2;
     }},
    {"KNRenderTexture saveBuffer: / getUIImageFromBuffer / getUIImageAsDataFromBuffer:",
     [](KNDirector*) {
         KNRenderTexture* rt = KNRenderTexture::renderTextureWithWidth(8, 8);
         // This older name is expected to refuse: the call must raise an assertion, and its text
         // is compared word for word. The image getter beside it must still deliver an image.
         const std::string refused =
             knot_test::assertionReason([&] { (void)rt->getUIImageAsDataFromBuffer(kKNImageFormatPNG); });
         return rt->getUIImageFromBuffer() != nullptr && refused == "NOT IMPLEMENTED IN V2.0";
     }},
    {"KNSprite spriteWithBatchNode:rect: / initWithBatchNode:rect: / displayedFrame",
     [](KNDirector*) {
         // The texture is given to the batch node and not to the sprite, so finding it on the
         // sprite shows that it was taken over from the batch. The factory and the initialiser are
         // tried separately with the same batch.
         KNTexture2D* texture = KNDeprecatedTest::texture();
         KNSpriteBatchNode* batch = KNSpriteBatchNode::batchNodeWithTexture(texture);
         KNSprite* sprite = KNSprite::spriteWithBatchNode(batch, {{0, 0}, {4, 4}});
         auto other = platform::make<KNSprite>([&](KNSprite& s) {
             return s.initWithBatchNode(batch, {{0, 0}, {2, 2}});
         });
         return sprite && sprite->batchNode() == batch && sprite->texture() == texture && other &&
                other->batchNode() == batch && sprite->displayedFrame() != nullptr;
     }},
    {"KNAnimation animationWithFrames:... / addFrame:... and KNAnimate ...restoreOriginalFrame:",
     [](KNDirector*) {
         KNTexture2D* texture = KNDeprecatedTest::texture();
         KNSpriteFrame* frame = KNSpriteFrame::frameWithTexture(texture, {{0, 0}, {4, 4}});
         // One frame at creation and two added by the two older ways make the 3 frames checked
         // below.
         KNAnimation* animation = KNAnimation::animationWithFrames({platform::Ref<KNSpriteFrame>(frame)}, 0.5f);
         animation->addFrame(frame);
         animation->addFrameWithTexture(texture, {{4, 4}, {4, 4}});
         // A duration of 3 over 3 frames is 1.0 per unit. That value and the restore flag must
         // appear on a separate animation held by the action, while the one passed in keeps its
         // 0.5 and its cleared flag; sharing the object would change it for other users.
         KNAnimate* animate = KNAnimate::actionWithDuration(3, animation, true);
         return animation->frames().size() == 3 && animation->delayPerUnit() == 0.5f &&
                animate->animation() != animation && animate->animation()->restoreOriginalFrame() &&
                animate->animation()->delayPerUnit() == 1.0f && !animation->restoreOriginalFrame() &&
                KNAnimate::actionWithAnimation(animation, true)->animation()->restoreOriginalFrame();
     }},
    {"KNSpriteFrameCache addSpriteFramesWithFile:textureFile: / addSpriteFramesWithDictionary:textureFile:",
     [](KNDirector*) {
         KNSpriteFrameCache* cache = KNSpriteFrameCache::sharedSpriteFrameCache();
         const std::string texture = knsprite_test::fixture("quadrants.png");
         // The texture path is given explicitly, and the frame must report exactly that path as
         // its texture file name.
         cache->addSpriteFramesWithFileTextureFile(knsprite_test::fixture("sheet_format1.plist"), texture);
         KNSpriteFrame* glyph = cache->spriteFrameByName("glyph.png");
         // The dictionary form must refuse with an assertion that points to the file form used
         // above, even for an empty dictionary.
         const std::string refused = knot_test::assertionReason([&] {
             cache->addSpriteFramesWithDictionaryTextureFile(platform::Value(platform::Value::Dictionary{}), texture);
         });
         return glyph && glyph->textureFilename() == texture &&
                glyph->rectInPixels() == platform::Rect{{0, 0}, {16, 24}} &&
                refused == "unimplemented. Use addSpriteFramesWithFile:textureFile: instead";
     }},
    {"KNFileUtils fullPathFromRelativePath: / fullPathFromRelativePath:resolutionType: / removeSuffixFromFile:",
     [](KNDirector*) {
         return withVariantFolder([](KNFileUtils*, const knot_test::TempDir& dir) {
             // Starts as unknown, so reading the tablet type afterwards proves that the call wrote
             // through the pointer. The second call leaves the pointer out and must find the same
             // file.
             knResolutionType type = kKNResolutionUnknown;
             const std::string found = KNFileUtils::Deprecated::fullPathFromRelativePath("ball.png", &type);
             // With the tablet suffix searched first, ball.png becomes ball-ipad.png. A name with
             // no file at all, none.png, comes back unchanged. Removing a suffix works on the
             // text: dir/ball-ipad.png is not in the folder, yet becomes dir/ball.png.
             return found == dir.file("ball-ipad.png") && type == kKNResolutioniPad &&
                    KNFileUtils::Deprecated::fullPathFromRelativePath("ball.png") == found &&
                    KNFileUtils::Deprecated::fullPathFromRelativePath("none.png") == "none.png" &&
                    KNFileUtils::Deprecated::removeSuffixFromFile("dir/ball-ipad.png") == "dir/ball.png";
         });
     }},
    {"KNFileUtils iPhoneRetinaDisplay / iPad / iPadRetinaDisplay FileExistsAtPath:",
     [](KNDirector*) {
         return withVariantFolder([](KNFileUtils* shared, const knot_test::TempDir&) {
             bool reached = true;
             // One name with variants and one without, so the older and the current queries are
             // compared on both a yes and a no. Once reached is false it stays false.
             for (const char* name : {"ball.png", "lonely.png"}) {
                 reached = reached &&
                           KNFileUtils::Deprecated::iPhoneRetinaDisplayFileExistsAtPath(name) ==
                               shared->iPhoneRetinaDisplayFileExistsAtPath(name) &&
                           KNFileUtils::Deprecated::iPadFileExistsAtPath(name) == shared->iPadFileExistsAtPath(name) &&
                           KNFileUtils::Deprecated::iPadRetinaDisplayFileExistsAtPath(name) ==
                               shared->iPadRetinaDisplayFileExistsAtPath(name);
             }
             // Agreement alone would also hold if both sides gave the same wrong answer, so the
             // expected answers are stated here as well.
             return reached && KNFileUtils::Deprecated::iPadFileExistsAtPath("ball.png") &&
                    KNFileUtils::Deprecated::iPadRetinaDisplayFileExistsAtPath("ball.png") &&
                    KNFileUtils::Deprecated::iPhoneRetinaDisplayFileExistsAtPath("ball.png") &&
                    !KNFileUtils::Deprecated::iPadFileExistsAtPath("lonely.png");
         });
     }},
    {"KNMenuItem rect / setRect:",
     [](KNDirector*) {
         // Both accessors must refuse with an assertion naming their replacement, so the item
         // needs no action block and no geometry.
         KNMenuItem* item = KNMenuItem::itemWithBlock(nullptr);
         return knot_test::assertionReason([&] { (void)item->rect(); }) == "Use KNMenuItem # activeArea instead" &&
                knot_test::assertionReason([&] { item->setRect({}); }) == "Use KNMenuItem # setActiveArea instead";
     }},
    {"KNMenuItemSprite / KNMenuItemImage / KNMenuItemAtlasFont itemFrom... and initFrom...",
     [](KNDirector*) {
         const std::string image = knsprite_test::fixture("quadrants.png");
         KNSprite* normal = KNSprite::spriteWithTexture(KNDeprecatedTest::texture());
         KNSprite* selected = KNSprite::spriteWithTexture(KNDeprecatedTest::texture());
         KNMenuItemSprite* sprite = KNMenuItemSprite::itemFromNormalSprite(normal, selected);
         KNMenuItemImage* picture = KNMenuItemImage::itemFromNormalImage(image, image);
         // The initialiser is called directly here, whereas the factories above and below hide it;
         // make yields an object that converts to false if it fails.
         auto initialised = platform::make<KNMenuItemImage>([&](KNMenuItemImage& i) {
             return i.initFromNormalImage(image, image, std::string(), KNMenuItem::Block(nullptr));
         });
         // The map starts at '0', so the text "01" uses the first two 16 by 16 cells of the image.
         KNMenuItemAtlasFont* atlas = KNMenuItemAtlasFont::itemFromString("01", image, 16, 16, '0');
         return sprite && sprite->normalImage() == normal && picture && initialised && atlas;
     }},
    {"KNLabelTTF labelWithString:dimensions:... / initWithString:dimensions:... and KNTexture2D",
     [](KNDirector*) {
         // Four argument lists of growing detail. Each label uses a value for the option it adds
         // that differs from those of its neighbours, and the checks below read that option back,
         // so arguments passed on in the wrong order show up.
         KNLabelTTF* a = KNLabelTTF::labelWithString("Hi", {64, 16}, kKNTextAlignmentCenter, "Helvetica", 12);
         KNLabelTTF* b = KNLabelTTF::labelWithStringAndLineBreakMode("Hi", {64, 16}, kKNTextAlignmentRight,
                                                                     kKNLineBreakModeCharacterWrap, "Helvetica", 12);
         KNLabelTTF* c = KNLabelTTF::labelWithString("Hi", {64, 16}, kKNTextAlignmentLeft,
                                                     kKNVerticalTextAlignmentBottom, "Helvetica", 12);
         KNLabelTTF* d =
             KNLabelTTF::labelWithString("Hi", {64, 16}, kKNTextAlignmentLeft, kKNVerticalTextAlignmentCenter,
                                         kKNLineBreakModeClip, "Helvetica", 12);
         auto texture = platform::make<KNTexture2D>([](KNTexture2D& t) {
             return t.initWithString("Hi", {32, 16}, kKNTextAlignmentCenter, "Helvetica", 12);
         });
         return a && a->dimensions() == Size{64, 16} && a->horizontalAlignment() == kKNTextAlignmentCenter &&
                a->fontSize() == 12 && b && b->lineBreakMode() == kKNLineBreakModeCharacterWrap &&
                b->horizontalAlignment() == kKNTextAlignmentRight && c &&
                c->verticalAlignment() == kKNVerticalTextAlignmentBottom && d &&
                d->lineBreakMode() == kKNLineBreakModeClip && texture;
     }},
    {"KNGridAction actionWithSize:duration:",
     [](KNDirector*) {
         // The older form puts the duration last and the current one puts it first. The unequal 3
         // by 2 grid also reveals swapped sides; most rows below reuse it for that reason.
         return sameAs(KNGridAction::actionWithSize({3, 2}, 1.5), KNGridAction::actionWithDuration(1.5, {3, 2}));
     }},
    {"KNWaves3D / KNLiquid / KNWavesTiles3D actionWithWaves:amplitude:grid:duration:",
     [](KNDirector*) {
         // sameAs does not see the wave count or the amplitude, so the last condition reads the
         // amplitude: 5 and not 2 shows that the two numbers were not exchanged.
         return sameAs(KNWaves3D::actionWithWaves(2, 5, {3, 2}, 1), KNWaves3D::actionWithDuration(1, {3, 2}, 2, 5)) &&
                sameAs(KNLiquid::actionWithWaves(2, 5, {3, 2}, 1), KNLiquid::actionWithDuration(1, {3, 2}, 2, 5)) &&
                sameAs(KNWavesTiles3D::actionWithWaves(2, 5, {3, 2}, 1),
                       KNWavesTiles3D::actionWithDuration(1, {3, 2}, 2, 5)) &&
                KNWaves3D::actionWithWaves(2, 5, {3, 2}, 1)->amplitude() == 5;
     }},
    {"KNLens3D / KNRipple3D / KNTwirl actionWithPosition:...",
     [](KNDirector*) {
         // The ripple is checked by its position instead of by sameAs, which covers the one
         // argument that sameAs leaves out.
         return sameAs(KNLens3D::actionWithPosition({1, 2}, 3, {3, 2}, 1),
                       KNLens3D::actionWithDuration(1, {3, 2}, {1, 2}, 3)) &&
                KNRipple3D::actionWithPosition({1, 2}, 3, 4, 5, {3, 2}, 1)->position() == Point{1, 2} &&
                sameAs(KNTwirl::actionWithPosition({1, 2}, 1, 5, {3, 2}, 1),
                       KNTwirl::actionWithDuration(1, {3, 2}, {1, 2}, 1, 5));
     }},
    {"KNShaky3D / KNShakyTiles3D / KNShatteredTiles3D actionWithRange:...",
     [](KNDirector*) {
         return sameAs(KNShaky3D::actionWithRange(2, true, {3, 2}, 1),
                       KNShaky3D::actionWithDuration(1, {3, 2}, 2, true)) &&
                sameAs(KNShakyTiles3D::actionWithRange(2, true, {3, 2}, 1),
                       KNShakyTiles3D::actionWithDuration(1, {3, 2}, 2, true)) &&
                sameAs(KNShatteredTiles3D::actionWithRange(2, true, {3, 2}, 1),
                       KNShatteredTiles3D::actionWithDuration(1, {3, 2}, 2, true));
     }},
    {"KNWaves actionWithWaves:amplitude:horizontal:vertical:grid:duration:",
     [](KNDirector*) {
         return sameAs(KNWaves::actionWithWaves(1, 2, true, false, {3, 2}, 1),
                       KNWaves::actionWithDuration(1, {3, 2}, 1, 2, true, false));
     }},
    {"KNShuffleTiles / KNTurnOffTiles actionWithSeed:grid:duration:",
     [](KNDirector*) {
         return sameAs(KNShuffleTiles::actionWithSeed(7, {3, 2}, 1),
                       KNShuffleTiles::actionWithDuration(1, {3, 2}, 7)) &&
                sameAs(KNTurnOffTiles::actionWithSeed(7, {3, 2}, 1), KNTurnOffTiles::actionWithDuration(1, {3, 2}, 7));
     }},
    {"KNJumpTiles3D actionWithJumps:amplitude:grid:duration:",
     [](KNDirector*) {
         return sameAs(KNJumpTiles3D::actionWithJumps(2, 4, {3, 2}, 1),
                       KNJumpTiles3D::actionWithDuration(1, {3, 2}, 2, 4));
     }},
    {"KNSplitRows / KNSplitCols actionWithRows: / actionWithCols:",
     [](KNDirector*) {
         // No grid size is passed here, just the count 3, so sameAs compares the size each action
         // ends up with from that count.
         return sameAs(KNSplitRows::actionWithRows(3, 1), KNSplitRows::actionWithDuration(1, 3)) &&
                sameAs(KNSplitCols::actionWithCols(3, 1), KNSplitCols::actionWithDuration(1, 3));
     }},
};

// Rows run in table order on one director. EXPECT lets the remaining rows run after a failure, and
// the message names the row that failed.
TEST_F(KNDeprecatedTest, EveryOlderNameReachesItsCurrentOperation) {
    for (const OldName& old : kOldNames) {
        EXPECT_TRUE(old.reaches(director)) << "older name: " << old.name;
    }
}

}  // namespace

}  // namespace kn_deprecated_test_cpp
