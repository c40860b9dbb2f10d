// Menu items: callbacks from blocks and from targets, clean-up, the label
// item's zoom and greying, sprite images by state, toggles, and the font and
// character-map items.
#include <gtest/gtest.h>

#include "knot2d/KNActionManager.h"
#include "knot2d/KNLabelAtlas.h"
#include "knot2d/KNLabelTTF.h"
#include "platform/foundation/Log.h"
#include "support/knot2d/MenuTestSupport.h"

namespace kn_menu_item_test_cpp {

using platform::Point;
using platform::Ref;
using platform::Size;

namespace {

// Adds hand-driven time to the shared menu fixture, which supplies the scene, the director and the
// helpers for pictures and files. Since a test steps the action manager itself, it decides exactly
// how far a zoom has come when it looks at the scale.
class KNMenuItemTest : public menu_test::MenuTest {
protected:
    // Runs the scene and steps the actions of running nodes by `dt`.
    void step(double dt) { director->actionManager()->update(dt); }
};

// Receives activations through a selector.
class Target : public platform::Object {
public:
    // One handler takes the sender and the other takes nothing, the two selector shapes a menu
    // item accepts. The senders are kept as plain pointers and compared by identity.
    void pressed(KNMenuItem* sender) { senders.push_back(sender); }
    void plain() { ++plainCalls; }
    std::vector<KNMenuItem*> senders;
    int plainCalls = 0;
};

TEST_F(KNMenuItemTest, BlocksAndTargets) {
    Ref<Target> target = platform::make<Target>();
    // Taken before the item exists, so an equal count afterwards shows that the item added no
    // reference. The caller has to keep the target alive for as long as it wants callbacks.
    const std::uint32_t count = target->retainCount();
    KNMenuItem* item = KNMenuItem::itemWithTarget(target, KN_SEL(Target::pressed));
    EXPECT_EQ(target->retainCount(), count) << "the target is not retained";
    EXPECT_EQ(item->anchorPoint(), (Point{0.5, 0.5}));
    EXPECT_TRUE(item->isEnabled());
    EXPECT_FALSE(item->isSelected());
    item->activate();
    EXPECT_EQ(target->senders, (std::vector<KNMenuItem*>{item}));

    // The new selector takes the place of the old one on the same target.
    item->setTarget(target, KN_SEL(Target::plain));
    item->activate();
    EXPECT_EQ(target->plainCalls, 1) << "a selector without arguments is called too";

    item->setIsEnabled(false);
    item->activate();
    EXPECT_EQ(target->plainCalls, 1) << "disabled";

    // A target that is gone receives nothing.
    auto gone = platform::make<Target>();
    KNMenuItem* orphan = KNMenuItem::itemWithTarget(gone, KN_SEL(Target::pressed));
    gone = nullptr;
    // The item's target was destroyed when its one reference was cleared, so this call must find
    // that out and do nothing, not call through a stale pointer.
    orphan->activate();

    KNMenuItem* none = platform::makeAutoreleased<KNMenuItem>([](KNMenuItem& i) { return i.init(); });
    none->activate();  // no block: nothing

    item->setContentSize({30, 20});
    EXPECT_EQ(item->activeArea(), (platform::Rect{{0, 0}, {30, 20}}));
    item->setActiveArea({{-5, -5}, {40, 30}});
    // Setting the size overwrites a custom active area, so code that enlarges the area must do it
    // after the size is final.
    item->setContentSize({10, 10});
    EXPECT_EQ(item->activeArea(), (platform::Rect{{0, 0}, {10, 10}})) << "a new size resets the area";
}

TEST_F(KNMenuItemTest, CleanUpDropsTheBlockUnlessToldNotTo) {
    int calls = 0;
    // Works as a probe for the block's lifetime: the local holds one reference and the copy
    // captured by the block a second. A count of 2 means the block is alive, 1 that it has been
    // destroyed.
    auto counter = std::make_shared<int>(0);
    KNMenuItem* item = KNMenuItem::itemWithBlock([&calls, counter](KNMenuItem*) { ++calls; });
    EXPECT_EQ(counter.use_count(), 2);
    item->activate();
    item->cleanup();
    EXPECT_EQ(counter.use_count(), 1) << "released at clean-up";
    // With the block gone the item is still valid, and activating it does nothing, so the count of
    // calls stays at 1.
    item->activate();
    EXPECT_EQ(calls, 1);

    KNMenuItem* kept = KNMenuItem::itemWithBlock([&calls](KNMenuItem*) { ++calls; });
    // Needed for an item that is to be used again after clean-up: its block survives, and the call
    // below brings the total to 2.
    kept->setReleaseBlockAtCleanup(false);
    kept->cleanup();
    kept->activate();
    EXPECT_EQ(calls, 2);
}

TEST_F(KNMenuItemTest, LabelItemsZoomWhileSelected) {
    KNLabelTTF* label = KNLabelTTF::labelWithString("Go", "DejaVu Sans", 20);
    // Starts at 0, so the 1.0 expected later also proves that the callback ran.
    float scaleInCallback = 0;
    KNMenuItemLabel* item =
        KNMenuItemLabel::itemWithLabel(label, [&](KNMenuItem* sender) { scaleInCallback = sender->scale(); });
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->contentSize(), label->contentSize());
    EXPECT_EQ(label->anchorPoint(), (Point{0, 0}));
    EXPECT_TRUE(item->isCascadeColorEnabled());
    scene->addChild(item);
    start();

    item->selected();
    // A step of zero lets the new action begin before any time passes. The next 0.05 is then half
    // of the zoom from 1.0 to 1.2, which gives 1.1.
    step(0);
    step(0.05);
    EXPECT_NEAR(item->scale(), 1.1f, 1e-4) << "half way";
    // A second press stops the zoom rather than taking the half-grown scale
    // as the resting one.
    item->selected();
    step(0);
    step(0.2);
    // The resting scale is still 1.0, so the zoom ends at 1.2. Had the second press taken 1.1 as
    // its base, it would have ended at 1.1 * 1.2 = 1.32.
    EXPECT_FLOAT_EQ(item->scale(), 1.2f);
    item->unselected();
    step(0);
    step(0.2);
    EXPECT_FLOAT_EQ(item->scale(), 1.0f);

    // Activation during the zoom snaps back before the callback runs.
    item->selected();
    step(0);
    step(0.05);
    item->activate();
    // The item was caught part-way through its growth, yet the callback already saw the resting
    // scale, so a callback may measure or move the item without a zoom in the way.
    EXPECT_FLOAT_EQ(scaleInCallback, 1.0f);
    EXPECT_FLOAT_EQ(item->scale(), 1.0f);
    EXPECT_EQ(item->numberOfRunningActions(), 0u);

    item->setString("Go on");
    // The text is changed in the same label object, and the item takes over the label's new size
    // so that its touch area fits.
    EXPECT_EQ(item->contentSize(), label->contentSize());
    EXPECT_EQ(label->string(), "Go on");
}

TEST_F(KNMenuItemTest, DisabledLabelsGreyOutAndComeBackInTheirOwnColour) {
    KNLabelTTF* label = KNLabelTTF::labelWithString("Go", "DejaVu Sans", 20);
    label->setColor({255, 0, 0});
    KNMenuItemLabel* item = KNMenuItemLabel::itemWithLabel(label);
    item->setIsEnabled(false);
    EXPECT_EQ(label->color(), (knColor3B{126, 126, 126}));
    // Disabling twice must not store the grey as the label's own colour; if it did, enabling would
    // bring back 126 and not red.
    item->setIsEnabled(false);
    EXPECT_EQ(label->color(), (knColor3B{126, 126, 126}));
    item->setIsEnabled(true);
    EXPECT_EQ(label->color(), (knColor3B{255, 0, 0}));

    // Set while the item is enabled, so it shows up at the next disabling.
    item->setDisabledColor({10, 20, 30});
    item->setIsEnabled(false);
    EXPECT_EQ(label->color(), (knColor3B{10, 20, 30}));
    item->selected();
    EXPECT_FALSE(item->isSelected()) << "a disabled label item does not select";

    // A plain node has neither a text nor a colour, so it is refused when the item is made and not
    // at its first use.
    EXPECT_EQ(knot_test::assertionReason([] { KNMenuItemLabel::itemWithLabel(KNNode::node()); }),
              "KNMenuItemLabel: the label must have a text and a colour");
}

TEST_F(KNMenuItemTest, SpriteItemsShowTheImageOfTheirState) {
    KNSprite* normal = block(20, 10, {255, 0, 0, 255});
    KNSprite* selected = block(20, 10, {0, 255, 0, 255});
    KNSprite* disabled = block(20, 10, {0, 0, 255, 255});
    KNMenuItemSprite* item = KNMenuItemSprite::itemWithNormalSprite(normal, selected, disabled, nullptr);
    EXPECT_EQ(item->contentSize(), (Size{20, 10}));
    EXPECT_EQ(normal->anchorPoint(), (Point{0, 0}));
    // Collects one letter for each visible sprite, so a result of a single letter also proves that
    // the other two are hidden.
    auto shown = [&] {
        return std::string(normal->visible() ? "n" : "") + (selected->visible() ? "s" : "") +
               (disabled->visible() ? "d" : "");
    };
    EXPECT_EQ(shown(), "n");
    item->selected();
    EXPECT_EQ(shown(), "s");
    item->unselected();
    EXPECT_EQ(shown(), "n");
    item->setIsEnabled(false);
    EXPECT_EQ(shown(), "d");
    item->setIsEnabled(true);
    EXPECT_EQ(shown(), "n");

    // Without selected and disabled images the normal one stands in.
    KNSprite* only = block(8, 8, {255, 255, 255, 255});
    // The item must not hide its normal sprite when the state has no picture of its own, or
    // nothing would be left to see.
    KNMenuItemSprite* plain = KNMenuItemSprite::itemWithNormalSprite(only, nullptr);
    plain->selected();
    EXPECT_TRUE(only->visible());
    plain->setIsEnabled(false);
    EXPECT_TRUE(only->visible());

    // A new normal image replaces the old one and gives its size.
    KNSprite* bigger = block(30, 30, {255, 255, 0, 255});
    item->setNormalImage(bigger);
    EXPECT_EQ(item->contentSize(), (Size{30, 30}));
    // The old sprite is taken out of the item, so it is not drawn behind the new one. The item's
    // size moves from 20 x 10 to 30 x 30 with it.
    EXPECT_EQ(normal->parent(), nullptr);
    EXPECT_EQ(item->normalImage(), bigger);
}

TEST_F(KNMenuItemTest, ImageItemsFromFiles) {
    // The character-map helper serves here just to write a picture file: one cell of 24 x 16,
    // which becomes the item's size.
    const std::string normal = label_test::writeCharMap(dir, "normal.png", 'A', 1, 24, 16, 1);
    const std::string pressed = label_test::writeCharMap(dir, "pressed.png", 'B', 1, 24, 16, 1);
    KNMenuItemImage* item = KNMenuItemImage::itemWithNormalImage(normal, pressed);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->contentSize(), (Size{24, 16}));
    EXPECT_NE(item->selectedImage(), nullptr);
    EXPECT_EQ(item->disabledImage(), nullptr);
    platform::LogCapture quiet;
    // Without its normal picture no item is made, so callers have to check the result for null.
    EXPECT_EQ(KNMenuItemImage::itemWithNormalImage(dir.file("missing.png"), pressed), nullptr);
}

TEST_F(KNMenuItemTest, TogglesMoveOnBeforeTheirCallback) {
    std::vector<std::string> log;
    std::vector<KNMenuItem*> subs;
    // The sub-items share one log, and their names tell which of them an event reached.
    for (const char* name : {"off", "low", "high"}) subs.push_back(menu_test::RecordingItem::item(name, &log));
    std::vector<std::uint64_t> seen;
    KNMenuItemToggle* toggle = KNMenuItemToggle::itemWithItems(
        subs, [&](KNMenuItem* sender) { seen.push_back(static_cast<KNMenuItemToggle*>(sender)->selectedIndex()); });
    EXPECT_EQ(toggle->selectedIndex(), 0u);
    EXPECT_EQ(toggle->currentItem(), subs[0]);
    EXPECT_EQ(subs[0]->parent(), toggle);
    // The shown sub-item sits at the centre of the toggle, half of its 40 x 30 size, and the
    // toggle takes that size as its own.
    EXPECT_EQ(subs[0]->position(), (Point{20, 15}));
    EXPECT_EQ(toggle->contentSize(), (Size{40, 30}));
    for (int i = 0; i < 4; ++i) toggle->activate();
    // From index 0 the four activations go to 1, 2, back round to 0, and 1. The values are read
    // inside the callback, so they show that the index moves before the callback runs.
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2, 0, 1}));
    EXPECT_EQ(toggle->currentItem(), subs[1]);
    EXPECT_EQ(subs[0]->parent(), nullptr) << "only the shown sub-item is a child";
    EXPECT_EQ(toggle->children()->count(), 1u);

    log.clear();
    toggle->selected();
    toggle->unselected();
    // Selection is passed on to the current sub-item alone; the hidden ones log nothing.
    EXPECT_EQ(log, (std::vector<std::string>{"low selected", "low unselected"}));

    toggle->setSelectedIndex(1);  // the same: nothing
    EXPECT_EQ(toggle->currentItem(), subs[1]);
    toggle->setIsEnabled(false);
    // The enabled state reaches the hidden sub-items too, though they are not children at that
    // moment.
    for (KNMenuItem* s : subs) EXPECT_FALSE(s->isEnabled());
    toggle->activate();
    EXPECT_EQ(toggle->selectedIndex(), 1u) << "disabled";
    // Index 3 is one past the last of the three sub-items.
    EXPECT_EQ(knot_test::assertionReason([&] { toggle->setSelectedIndex(3); }), "Invalid index for the toggle's items");

    // Without sub-items there is nothing to show and nothing to move to.
    KNMenuItemToggle* empty = KNMenuItemToggle::itemWithItems({});
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->selectedItem(), nullptr);
    // With no sub-items there is no count to wrap round by, so the index has to stay at 0.
    empty->activate();
    empty->selected();
    EXPECT_EQ(empty->selectedIndex(), 0u);

    Ref<Target> target = platform::make<Target>();
    KNMenuItemToggle* byTarget =
        KNMenuItemToggle::itemWithTarget(target, KN_SEL(Target::pressed), {subs[0], subs[2], nullptr, subs[1]});
    // The list ends at the null, so the sub-item after it is left out. The single activation then
    // moves from index 0 to 1, which is the second listed item.
    EXPECT_EQ(byTarget->subItems().size(), 2u);
    byTarget->activate();
    EXPECT_EQ(target->senders, (std::vector<KNMenuItem*>{byTarget}));
    EXPECT_EQ(byTarget->selectedItem(), subs[2]);
}

TEST_F(KNMenuItemTest, FontAndCharacterMapItems) {
    EXPECT_EQ(KNMenuItemFont::fontName(), "Marker Felt");
    EXPECT_EQ(KNMenuItemFont::fontSize(), 32u);
    KNMenuItemFont* item = KNMenuItemFont::itemWithString("Play");
    ASSERT_NE(item, nullptr);
    auto* label = dynamic_cast<KNLabelTTF*>(item->label());
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->fontName(), "Marker Felt");
    EXPECT_FLOAT_EQ(label->fontSize(), 32);

    // A new font size builds a new label, so the pointer from label() must be fetched again. The
    // text is carried over, and the item takes the new label's size.
    item->setItemFontSize(16);
    auto* smaller = dynamic_cast<KNLabelTTF*>(item->label());
    ASSERT_NE(smaller, nullptr);
    EXPECT_NE(smaller, label);
    EXPECT_EQ(smaller->string(), "Play");
    EXPECT_FLOAT_EQ(smaller->fontSize(), 16);
    EXPECT_EQ(item->contentSize(), smaller->contentSize());
    item->setItemFontName("DejaVu Serif");
    EXPECT_EQ(dynamic_cast<KNLabelTTF*>(item->label())->fontName(), "DejaVu Serif");

    // These two settings belong to the class and are taken up by items made afterwards.
    KNMenuItemFont::setFontName("DejaVu Sans");
    KNMenuItemFont::setFontSize(20);
    EXPECT_EQ(dynamic_cast<KNLabelTTF*>(KNMenuItemFont::itemWithString("x")->label())->fontName(), "DejaVu Sans");
    // Put back because the defaults outlive this test, and another one may expect the original
    // values, as the first checks here do.
    KNMenuItemFont::setFontName("Marker Felt");
    KNMenuItemFont::setFontSize(32);
    EXPECT_EQ(knot_test::assertionReason([] { KNMenuItemFont::itemWithString(""); }),
              "Value length must be greater than 0");

    // Writes ten cells of 12 x 16 in one row, starting at the character 0. A text is as wide as
    // its characters times 12: two give 24, three give 36.
    const std::string map = label_test::writeCharMap(dir, "digits.png", '0', 10, 12, 16, 10);
    KNMenuItemAtlasFont* digits = KNMenuItemAtlasFont::itemWithString("42", map, 12, 16, '0');
    ASSERT_NE(digits, nullptr);
    EXPECT_NE(dynamic_cast<KNLabelAtlas*>(digits->label()), nullptr);
    EXPECT_EQ(digits->contentSize(), (Size{24, 16}));
    digits->setString("123");
    EXPECT_EQ(digits->contentSize(), (Size{36, 16}));
    // The text differs from the font item's by its small first letter, so the two messages are not
    // interchangeable.
    EXPECT_EQ(knot_test::assertionReason([&] { KNMenuItemAtlasFont::itemWithString("", map, 12, 16, '0'); }),
              "value length must be greater than 0");
}

}  // namespace

}  // namespace kn_menu_item_test_cpp
