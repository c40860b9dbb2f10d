// The captioned image button: touches through a real window and menu, the
// label's sink while pressed, its colour while disabled, label replacement,
// the constructors, and a picture of the states.
#include <gtest/gtest.h>

#include "game/utilities/KNMenuItemLabelAndImage.h"
#include "golden/Golden.h"
#include "knot2d/KNLabelTTF.h"
#include "platform/foundation/Log.h"
#include "support/knot2d/MenuTestSupport.h"

namespace kn_menu_item_label_and_image_test_cpp {

using platform::Point;
using platform::Ref;
using platform::Size;

namespace {

// Fixture for the button tests. It writes three plate images per test and can place an item in a
// menu, so that touches sent with begin, move and end reach it the way they would in a scene.
// Tests that need no touches build their items straight from the image paths.
class KNMenuItemLabelAndImageTest : public menu_test::MenuTest {
protected:
    void SetUp() override {
        MenuTest::SetUp();
        normal = writeButton("normal.png", {70, 130, 220, 255});
        pressed = writeButton("pressed.png", {40, 80, 160, 255});
        disabled = writeButton("disabled.png", {120, 120, 120, 255});
    }

    // A 96 x 40 button: a rounded plate of `rgba` with a darker lower edge.
    std::string writeButton(const std::string& name, std::array<std::uint8_t, 4> rgba) {
        constexpr int w = 96, h = 40;
        // All bytes start at zero, so a pixel the loop skips stays fully transparent; that is what
        // cuts the corners.
        std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * 4, 0);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // dx and dy say how far a pixel lies inside a 6-pixel corner zone, and are 0 along
                // the straight edges. Pixel (0, 0) gives 6 and 6, and 72 > 36 leaves it clear; (2,
                // 2) gives 4 and 4, and 32 is painted.
                const int dx = std::max({6 - x, x - (w - 7), 0}), dy = std::max({6 - y, y - (h - 7), 0});
                if (dx * dx + dy * dy > 36) continue;
                std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * w + x) * 4];
                // Rows 35 to 39, the last five, are darkened. Alpha is copied unshaded below, so
                // the edge stays as opaque as the rest.
                const double shade = y > h - 6 ? 0.7 : 1.0;
                for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(rgba[c] * shade);
                p[3] = rgba[3];
            }
        const std::string path = dir.file(name);
        EXPECT_TRUE(platform::png::writeRGBA(path, w, h, pixels.data()));
        return path;
    }

    static KNLabelTTF* caption(const std::string& text) {
        return KNLabelTTF::labelWithString(text, "DejaVu Sans Bold", 16);
    }

    // An item in a menu at the scene's origin, placed at `at`.
    KNMenuItemLabelAndImage* itemInMenu(Point at, KNMenuItem::Block block) {
        auto* item =
            KNMenuItemLabelAndImage::itemFromLabel(caption("Play"), normal, pressed, disabled, std::move(block));
        item->setPosition(at);
        KNMenu* menu = KNMenu::menuWithArray({item});
        // With the menu at the origin, the item's position is also its place in the scene, so a
        // test can touch the very point it passed as `at`.
        menu->setPosition({0, 0});
        scene->addChild(menu);
        start();
        return item;
    }

    // Paths of the written images, not the images themselves; the factories load them by path.
    std::string normal, pressed, disabled;
};

TEST_F(KNMenuItemLabelAndImageTest, PressingMovesTheLabelDownAndBackOnlyWhileEnabled) {
    int activations = 0;
    KNMenuItemLabelAndImage* item = itemInMenu({160, 120}, [&](KNMenuItem*) { ++activations; });
    const Point rest = item->label()->position();
    EXPECT_EQ(rest, (Point{48, 20})) << "centred on the normal image";

    begin({160, 120});
    EXPECT_TRUE(item->isSelected());
    // One point lower than at rest: y grows upwards, so 20 becomes 19.
    EXPECT_EQ(item->label()->position(), (Point{48, 19}));
    end({160, 120});
    EXPECT_EQ(item->label()->position(), rest);
    EXPECT_EQ(activations, 1);

    // Pressed and dragged off: unselected, back in place, not activated.
    begin({160, 120}, 2);
    // This is 140 to the right of the item's position and 110 above it, beyond a 96 x 40 button.
    move({300, 230}, 2);
    EXPECT_EQ(item->label()->position(), rest);
    end({300, 230}, 2);
    // The counter is never reset, so 1 still means only the first tap activated the item.
    EXPECT_EQ(activations, 1);

    item->setIsEnabled(false);
    begin({160, 120}, 3);
    end({160, 120}, 3);
    item->selected();  // as a caller might, directly
    EXPECT_EQ(item->label()->position(), rest);
    // The press before this did not move the label, so releasing must not lift it either; an
    // unconditional move back would leave it at y 21.
    item->unselected();
    EXPECT_EQ(item->label()->position(), rest);
    EXPECT_EQ(activations, 1);
}

TEST_F(KNMenuItemLabelAndImageTest, DisablingColoursTheLabelAndEnablingRestoresItExactly) {
    KNMenuItemLabelAndImage* item = KNMenuItemLabelAndImage::itemWithLabel(caption("Go"), normal, pressed);
    ASSERT_NE(item, nullptr);
    auto* label = dynamic_cast<KNLabelTTF*>(item->label());
    EXPECT_EQ(item->disabledColor(), (knColor3B{255, 255, 255}));
    item->setColor({10, 200, 30});
    EXPECT_EQ(label->color(), (knColor3B{10, 200, 30})) << "the item's colour is the label's";
    item->setOpacity(128);
    EXPECT_EQ(label->opacity(), 128);
    EXPECT_EQ(item->opacity(), 128);
    item->setDisabledColor({90, 90, 90});

    // Each state comes twice in a row, so a repeated call is checked as well as a change.
    struct Step {
        bool enabled;
        knColor3B label;
    } steps[] = {{false, {90, 90, 90}}, {false, {90, 90, 90}}, {true, {10, 200, 30}}, {true, {10, 200, 30}}};
    for (const Step& s : steps) {
        item->setIsEnabled(s.enabled);
        EXPECT_EQ(item->isEnabled(), s.enabled);
        EXPECT_EQ(label->color(), s.label) << s.enabled;
        // The item reports the colour now shown, so while disabled it gives the disabled colour
        // and not the one kept for later.
        EXPECT_EQ(item->color(), s.label);
    }
    // A repeated disable must not save the disabled colour as the backup.
    item->setIsEnabled(false);
    // The disabled colour changes while the item is already disabled. Enabling must still bring
    // back {10, 200, 30}, neither the old grey nor {1, 2, 3}.
    item->setDisabledColor({1, 2, 3});
    item->setIsEnabled(false);
    item->setIsEnabled(true);
    EXPECT_EQ(label->color(), (knColor3B{10, 200, 30}));
}

TEST_F(KNMenuItemLabelAndImageTest, LabelsAreReplacedCentredAndTheSameLabelIsLeftAlone) {
    KNLabelTTF* first = caption("One");
    auto* item = KNMenuItemLabelAndImage::itemFromLabel(first, normal, pressed, [](KNMenuItem*) {});
    // Baseline for both replacements: a lost label or an old one left behind would change the
    // count.
    const auto children = item->children()->count();
    first->setPosition({3, 4});  // moved by hand; setting the same label again must not recentre it
    item->setLabel(first);
    EXPECT_EQ(first->position(), (Point{3, 4}));
    EXPECT_EQ(first->parent(), item);
    EXPECT_EQ(item->children()->count(), children);

    KNLabelTTF* second = caption("Two");
    item->setLabel(second);
    EXPECT_EQ(first->parent(), nullptr);
    EXPECT_EQ(second->parent(), item);
    EXPECT_EQ(second->position(), (Point{48, 20}));
    EXPECT_EQ(item->children()->count(), children);

    // Moved off centre first, so that the check after setString can only pass if the label was
    // centred again.
    second->setPosition({0, 0});
    item->setString("Three");
    EXPECT_EQ(second->string(), "Three");
    EXPECT_EQ(second->position(), (Point{48, 20}));
    second->setPosition({0, 0});
    // Moving the item centres the label too. The label's position is relative to the item, so it
    // is (48, 20) whatever the item's own position.
    item->setPosition({50, 60});
    EXPECT_EQ(second->position(), (Point{48, 20}));

    // A bare node has neither a text nor a colour, so it is refused with an assertion, whose
    // message is compared here.
    EXPECT_EQ(knot_test::assertionReason([&] { item->setLabel(KNNode::node()); }),
              "KNMenuItemLabelAndImage: the label must have a text and a colour");
}

// Receiver for the target and selector constructors; it records each sender so that calls can be
// counted.
class Target : public platform::Object {
public:
    void pressed(KNMenuItem* sender) { senders.push_back(sender); }
    std::vector<KNMenuItem*> senders;
};

TEST_F(KNMenuItemLabelAndImageTest, ConstructorsPassOnWhatTheyAreGiven) {
    Ref<Target> target = platform::make<Target>();
    int blockCalls = 0;
    auto block = [&](KNMenuItem*) { ++blockCalls; };
    struct Case {
        const char* name;
        KNMenuItemLabelAndImage* item;
        bool hasDisabled;
        int targetCalls;
        int blockCalls;
    } cases[] = {
        {"label only", KNMenuItemLabelAndImage::itemWithLabel(caption("a"), normal, pressed), false, 0, 0},
        {"target",
         KNMenuItemLabelAndImage::itemFromLabel(caption("b"), normal, pressed, target, KN_SEL(Target::pressed)), false,
         1, 0},
        {"disabled image", KNMenuItemLabelAndImage::itemFromLabel(caption("c"), normal, pressed, disabled), true, 0, 0},
        {"all five",
         KNMenuItemLabelAndImage::itemFromLabel(caption("d"), normal, pressed, disabled, target,
                                                KN_SEL(Target::pressed)),
         true, 1, 0},
        {"block", KNMenuItemLabelAndImage::itemFromLabel(caption("e"), normal, pressed, block), false, 0, 1},
        {"disabled and block", KNMenuItemLabelAndImage::itemFromLabel(caption("f"), normal, pressed, disabled, block),
         true, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.item, nullptr);
        // The cases share one target and one block, so both counts start afresh for each item.
        target->senders.clear();
        blockCalls = 0;
        EXPECT_EQ(c.item->disabledImage() != nullptr, c.hasDisabled);
        EXPECT_NE(c.item->selectedImage(), nullptr);
        // The size comes from the button image, not from the one-letter caption.
        EXPECT_EQ(c.item->contentSize(), (Size{96, 40}));
        EXPECT_EQ(c.item->color(), (knColor3B{255, 255, 255}));
        // Activated directly, without a menu or touch. Items given no callback must accept this
        // and reach neither counter.
        c.item->activate();
        EXPECT_EQ(static_cast<int>(target->senders.size()), c.targetCalls);
        EXPECT_EQ(blockCalls, c.blockCalls);
    }
    platform::LogCapture quiet;
    // A normal image that cannot be loaded yields no item at all, rather than one without a
    // picture.
    EXPECT_EQ(KNMenuItemLabelAndImage::itemWithLabel(caption("x"), dir.file("missing.png"), pressed), nullptr);
}

TEST_F(KNMenuItemLabelAndImageTest, Picture) {
    KNMenuItemLabelAndImage* plain = KNMenuItemLabelAndImage::itemFromLabel(caption("Play"), normal, pressed, disabled);
    KNMenuItemLabelAndImage* held = KNMenuItemLabelAndImage::itemFromLabel(caption("Play"), normal, pressed, disabled);
    KNMenuItemLabelAndImage* off = KNMenuItemLabelAndImage::itemFromLabel(caption("Play"), normal, pressed, disabled);
    // Captions are white and so is the default disabled colour; without this grey the disabled
    // caption would look unchanged.
    off->setDisabledColor({200, 200, 200});
    off->setIsEnabled(false);
    plain->setPosition({160, 190});
    held->setPosition({160, 120});
    off->setPosition({160, 50});
    KNMenu* menu = KNMenu::menuWithArray({plain, held, off});
    menu->setPosition({0, 0});
    scene->addChild(menu);
    start();
    // Pressed by a direct call and never released, so the frame shows the held state.
    held->selected();
    const platform::Picture& frame = render();
    ASSERT_FALSE(frame.empty());
    EXPECT_TRUE(knot_test::matchesGolden(frame, "menu_item_label_and_image"));
}

}  // namespace

}  // namespace kn_menu_item_label_and_image_test_cpp
