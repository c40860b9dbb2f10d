#include "platform/widgets/Button.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "WidgetTestSupport.h"
#include "platform/ui/Screen.h"

namespace button_test_cpp {

using namespace platform;
using widget_test::makeView;
using widget_test::panelMatches;

namespace {

// A 24 x 24 point disc at the given scale, straight alpha.
Ref<Image> disc(double scale, Picture::RGBA colour) {
    const int n = static_cast<int>(24 * scale);
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(n) * n * 4);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const double dx = x + 0.5 - n / 2.0, dy = y + 0.5 - n / 2.0;
            const double cover = std::clamp(n / 2.0 - std::sqrt(dx * dx + dy * dy), 0.0, 1.0);
            std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * n + x) * 4];
            p[0] = colour.r, p[1] = colour.g, p[2] = colour.b;
            p[3] = static_cast<std::uint8_t>(colour.a * cover);
        }
    return make<Image>([&](Image& i) { return i.initWithRGBA(n, n, rgba, ImageAlphaInfo::Last, scale); });
}

// A 12 x 12 point frame image with 4-point corners, for cap insets.
Ref<Image> frameImage() {
    const int n = 12;
    std::vector<std::uint8_t> rgba(n * n * 4);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const bool edge = x < 4 || y < 4 || x >= 8 || y >= 8;
            std::uint8_t* p = &rgba[(y * n + x) * 4];
            p[0] = edge ? 40 : 250, p[1] = edge ? 120 : 230, p[2] = edge ? 60 : 170, p[3] = 255;
        }
    return make<Image>([&](Image& i) { return i.initWithRGBA(n, n, rgba, ImageAlphaInfo::Last, 1); });
}

Ref<Button> roundedButton(const Rect& frame, const std::string& title) {
    Ref<Button> b(Button::buttonWithType(Button::Type::RoundedRect));
    b->setFrame(frame);
    b->setTitle(title, ControlState::Normal);
    return b;
}

TEST(ButtonTest, StatesDrawNormalHighlightedAndDisabled) {
    EXPECT_TRUE(panelMatches("widgets_buttons", {320, 170}, [](View* root) {
        root->addSubview(roundedButton({{10, 10}, {95, 40}}, "Normal"));
        auto high = roundedButton({{112, 10}, {95, 40}}, "Pressed");
        high->setHighlighted(true);
        root->addSubview(high);
        auto off = roundedButton({{215, 10}, {95, 40}}, "Disabled");
        off->setEnabled(false);
        root->addSubview(off);

        // Custom buttons: a fill, an image and a title; the highlighted and
        // disabled looks derived from the normal one.
        const double scale = Screen::mainScreen()->scale();
        for (int i = 0; i < 3; ++i) {
            Ref<Button> c(Button::buttonWithType(Button::Type::Custom));
            c->setFrame({{10.0 + i * 103, 65}, {95, 40}});
            c->setStyle({.cornerRadius = 20});
            c->setFillColor({0.1, 0.6, 0.3, 1}, ControlState::Normal);
            c->setImage(disc(scale, {255, 220, 0, 255}), ControlState::Normal);
            c->setTitle("Go", ControlState::Normal);
            c->setTitleEdgeInsets({.left = 6, .right = -6});  // moved 6 points right
            if (i == 1) c->setHighlighted(true);
            if (i == 2) c->setEnabled(false);
            root->addSubview(c);
        }
        // A stretched background image keeps its corners; the highlighted
        // state has a title of its own.
        Ref<Button> framed(Button::buttonWithType(Button::Type::Custom));
        framed->setFrame({{10, 120}, {300, 40}});
        framed->setBackgroundImage(frameImage(), ControlState::Normal, {4, 4, 4, 4});
        framed->setTitle("Stretched frame", ControlState::Normal);
        framed->setTitleColor({0.1, 0.1, 0.1, 1}, ControlState::Normal);
        root->addSubview(framed);
    }));
}

TEST(ButtonTest, StatesFallBackToNormal) {
    Ref<Button> b = roundedButton({{0, 0}, {100, 40}}, "Play");
    b->setTitle("Stop", ControlState::Selected);
    EXPECT_EQ(b->currentTitle(), "Play");
    b->setSelected(true);
    EXPECT_EQ(b->currentTitle(), "Stop");
    b->setHighlighted(true);  // highlighted before selected; it has no title of its own
    EXPECT_EQ(b->state(), ControlState::Highlighted);
    EXPECT_EQ(b->currentTitle(), "Play");
    b->setEnabled(false);
    EXPECT_EQ(b->state(), ControlState::Disabled);
    EXPECT_FALSE(b->isHighlighted());
    EXPECT_EQ(b->image(ControlState::Normal), nullptr);
}

TEST(ButtonTest, InsetsMoveTheImageAndTitle) {
    Ref<Button> b = roundedButton({{0, 0}, {200, 40}}, "Title");
    Ref<Image> img = disc(1, {0, 0, 0, 255});
    b->setImage(img, ControlState::Normal);
    const Rect image = b->imageRect();
    const Rect title = b->titleRect();
    EXPECT_DOUBLE_EQ(image.maxX(), title.minX());
    EXPECT_NEAR((image.minX() + title.maxX()) / 2, 100, 1e-9);  // centred together
    EXPECT_DOUBLE_EQ(image.midY(), 20);
    b->setContentEdgeInsets({.left = 40});
    EXPECT_NEAR(b->imageRect().minX(), image.minX() + 20, 1e-9);
    b->setImageEdgeInsets({.top = 4, .left = -10, .bottom = -4, .right = 10});
    EXPECT_NEAR(b->imageRect().minX(), image.minX() + 10, 1e-9);
    EXPECT_NEAR(b->imageRect().minY(), image.minY() + 4, 1e-9);
}

// An inset on one side moves the title by half of it, to the middle of what
// the inset leaves: the title keeps its whole height and width, so nothing
// of it is cut.
TEST(ButtonTest, AOneSidedTitleInsetMovesTheTitleWithoutCuttingIt) {
    Ref<Button> b = roundedButton({{0, 0}, {150, 80}}, "For Parents");
    const Rect plain = b->titleRect();
    struct Case {
        EdgeInsets insets;
        double dx, dy;
    };
    for (const Case& c : {Case{{.top = 10}, 0, 5}, Case{{.left = 12}, 6, 0}, Case{{.bottom = 8, .right = 4}, -2, -4}}) {
        b->setTitleEdgeInsets(c.insets);
        const Rect moved = b->titleRect();
        EXPECT_EQ(moved.size, plain.size);
        EXPECT_NEAR(moved.minX(), plain.minX() + c.dx, 1e-9);
        EXPECT_NEAR(moved.minY(), plain.minY() + c.dy, 1e-9);
    }
}

}  // namespace

}  // namespace button_test_cpp
