/*
 * Checks how styled views are drawn and when they are drawn again. A view that counts its draw()
 * calls shows whether render() reused the kept picture, and the width of that picture shows the
 * scale and the room taken by a shadow. The last test steps the display's clock by hand and reads
 * a pixel from the composed picture, so it does not depend on real time.
 */
#include "platform/widgets/DrawnView.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/ui/DisplayLink.h"

#include "WidgetTestSupport.h"
#include "platform/ui/ViewAnimation.h"

namespace drawn_view_test_cpp {

using namespace platform;
using widget_test::makeView;
using widget_test::panelMatches;
using widget_test::ProfileScope;

namespace {

// Draws a cross, so that a test sees draw() ran and where.
struct Cross : DrawnView {
    // Grows only when the view is really drawn, so it stays put when render() keeps the picture it
    // has.
    int draws = 0;
    void draw(Canvas& canvas, const Rect& b) override {
        ++draws;
        canvas.fillRect({{b.midX() - 2, b.minY()}, {4, b.height()}}, {0.1, 0.5, 0.1, 1});
        canvas.fillRect({{b.minX(), b.midY() - 2}, {b.width(), 4}}, {0.1, 0.5, 0.1, 1});
    }
};

TEST(DrawnViewTest, StylesDrawCornersBordersAndShadows) {
    EXPECT_TRUE(panelMatches("widgets_style", {320, 200}, [](View* root) {
        auto plain = makeView<Cross>({{20, 20}, {80, 60}});
        plain->setStyle({.fill = Color{1, 1, 1, 1}, .borderWidth = 1, .borderColor = {0.3, 0.3, 0.3, 1}});
        root->addSubview(plain);
        auto rounded = makeView<DrawnView>({{120, 20}, {80, 60}});
        rounded->setStyle({.fill = Color{0.9, 0.2, 0.2, 1},
                           .cornerRadius = 12,
                           .borderWidth = 3,
                           .borderColor = {1, 1, 1, 1},
                           .shadow = Shadow{}});
        root->addSubview(rounded);
        auto pill = makeView<DrawnView>({{220, 30}, {80, 40}});
        // The radius of 100 is far more than half the 40-point height, so the picture also covers
        // a radius larger than the view has room for.
        pill->setStyle(
            {.fill = Color{0.2, 0.4, 0.9, 1}, .cornerRadius = 100, .shadow = Shadow{{6, 6}, 0, {0, 0, 0, 0.4}}});
        root->addSubview(pill);
        // Opacity and a transform of the whole view.
        auto turned = makeView<Cross>({{40, 110}, {100, 60}});
        turned->setStyle({.fill = Color{1, 0.8, 0.2, 1}, .cornerRadius = 8});
        // A twelfth of pi is 15 degrees, enough to show slanted edges on the fill and the cross
        // alike.
        turned->setTransform(AffineTransform::makeRotation(M_PI / 12));
        root->addSubview(turned);
        auto faded = makeView<DrawnView>({{180, 110}, {100, 60}});
        faded->setStyle({.fill = Color{0.2, 0.2, 0.2, 1}, .cornerRadius = 30});
        faded->setAlpha(0.5);
        root->addSubview(faded);
    }));
}

TEST(DrawnViewTest, RedrawsOnlyWhenMarkedResizedOrRescaled) {
    ProfileScope scope("ipad");
    auto v = makeView<Cross>({{0, 0}, {10, 10}});
    v->render();
    v->render();
    // The second render() finds nothing changed and keeps the first picture.
    EXPECT_EQ(v->draws, 1);
    EXPECT_EQ(v->renderedPicture().width, 10);
    v->setNeedsDisplay();
    v->render();
    EXPECT_EQ(v->draws, 2);
    v->setFrame({{0, 0}, {20, 10}});
    v->render();
    EXPECT_EQ(v->draws, 3);
    {
        // The inner scope changes the screen's scale without touching the view, so the redraw
        // comes from the scale alone: 20 points become 40 pixels.
        ProfileScope retina("ipad-retina");
        v->render();
        EXPECT_EQ(v->draws, 4);
        EXPECT_EQ(v->renderedPicture().width, 40);
    }
    // A shadow widens the drawing past the bounds.
    v->setStyle({.fill = Color{1, 1, 1, 1}, .shadow = Shadow{{0, 3}, 3, {0, 0, 0, 0.5}}});
    v->render();
    // The retina scope has ended, so a point is one pixel again; the shadow adds 9 on either side
    // of the 20, giving 38.
    EXPECT_EQ(v->renderedPicture().width, 20 + 2 * 9);
}

TEST(DrawnViewTest, AnimatedAlphaShowsInThePicture) {
    ProfileScope scope("ipad");
    auto root = makeView({{0, 0}, {20, 20}});
    root->setBackgroundColor(Color{0, 0, 0, 1});
    auto v = makeView<DrawnView>({{0, 0}, {20, 20}});
    v->setStyle({.fill = Color{1, 1, 1, 1}});
    root->addSubview(v);
    // Times are counted from the display's current one, as its clock need not start at 0.
    const double t0 = Display::main().now();
    ViewAnimation::animate({.duration = 1, .curve = AnimationCurve::Linear}, [&] { v->setAlpha(0); });
    Display::main().stepTo(t0 + 0.5);
    Compositor compositor;
    const Picture& p = compositor.compose(root.get());
    // Halfway through a linear fade the alpha is 0.5, and white over the black root gives 255 *
    // 0.5 = 127.5, hence 128 with 1 either way.
    EXPECT_NEAR(p.pixel(10, 10).r, 128, 1);
    Display::main().stepTo(t0 + 1);
    // Stepping to the full duration must end the animation and take it off the running list, so
    // that none is left for later tests.
    EXPECT_EQ(ViewAnimation::runningCount(), 0u);
}

}  // namespace

}  // namespace drawn_view_test_cpp
