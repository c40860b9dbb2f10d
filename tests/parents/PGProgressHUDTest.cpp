// The progress HUD: the panel's layout for no text, one line and two lines;
// where the panel goes per orientation and keyboard; show, results with their
// images and the fade-out; what each mask does with touches; requests from
// another thread; a show during the fade; the panel moving out of the
// keyboard's way and turning with the interface; pictures of the spinner,
// the success and the error image.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "GateTestSupport.h"
#include "golden/Golden.h"
#include "parents/PGProgressHUD.h"
#include "platform/ui/Compositor.h"
#include "platform/widgets/TextField.h"

namespace pg_progress_hud_test_cpp {

using platform::InterfaceOrientation;
using platform::Point;
using platform::Rect;
using platform::Ref;
using platform::Size;

namespace {

// A white mark on clear, 28 points square: a tick or a cross.
std::string markPNG(bool tick) {
    // The tick is two strokes, falling from (3, 15) to (11, 23) and rising to (25, 9); the cross
    // is the two diagonals of a 20-point box. Each is five pixels thick, measured down a column,
    // from the test "less than 3".
    const int side = 28;
    std::vector<std::uint8_t> px;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            bool on;
            if (tick)
                on = (x >= 3 && x <= 11 && std::abs((y - 15) - (x - 3)) < 3) ||
                     (x >= 11 && x <= 25 && std::abs((y - 23) + (x - 11)) < 3);
            else
                on = x >= 4 && x < 24 && y >= 4 && y < 24 && (std::abs(x - y) < 3 || std::abs(x + y - 27) < 3);
            // Every pixel is white and only the alpha differs, so the edge of the mark lies in the
            // alpha channel alone.
            px.insert(px.end(), {255, 255, 255, static_cast<std::uint8_t>(on ? 255 : 0)});
        }
    auto image = platform::make<platform::Image>(
        [&](platform::Image& i) { return i.initWithRGBA(side, side, px, platform::ImageAlphaInfo::Last); });
    return platform::stringFromData(*image->pngData());
}

class PGProgressHUDTest : public parents_ui_test::ScreenTest {
protected:
    void SetUp() override {
        ScreenTest::SetUp();
        // The HUD and the named images outlive a single test. Both are purged before this test's
        // pictures are written, so that neither an old panel nor an image cached from an earlier
        // bundle is used.
        PGProgressHUD::purgeSharedView();
        platform::purgeNamedImages();
        std::filesystem::create_directories(bundle.path() / "PGProgressHUD.bundle");
        // The stream is a temporary, so the file is closed and complete when the statement ends.
        std::ofstream(bundle.path() / "PGProgressHUD.bundle" / "success.png", std::ios::binary) << markPNG(true);
        std::ofstream(bundle.path() / "PGProgressHUD.bundle" / "error.png", std::ios::binary) << markPNG(false);
    }
    void TearDown() override {
        PGProgressHUD::purgeSharedView();
        platform::purgeNamedImages();
        ScreenTest::TearDown();
    }
    static PGProgressHUD* hud() { return PGProgressHUD::sharedView(); }
    // Lets the queued requests run and the fade-in end.
    void settle(double seconds = PGProgressHUD::kAnimationDuration + 0.02) {
        // The condition never holds, so the loop runs for its whole 0.02 s. It has to come before
        // play: the animation only exists once the queued request has run.
        runMainUntil([] { return false; }, 0.02);
        play(seconds);
    }
    // Runs the main loop, a display frame at a time, until `done`.
    bool frameUntil(const std::function<bool()>& done) {
        // A fade-out needs both clocks: the main loop fires the timer and play then moves the
        // animation on. Either one alone would never reach the end.
        return runMainUntil([&] {
            play(1 / 60.0);
            return done();
        });
    }
    // The fade has ended only when the window and the panel are released and the alpha is 0.
    bool fullyGone() { return !hud()->overlayWindow() && !hud()->hudView() && hud()->alpha() == 0; }
};

// The text's width counts as at least 100, is rounded up to an even number and gains 24: 60 gives
// 124, and 101 becomes 102 and then 126. The height is 80 plus the text's, so 20 gives 100 and 40
// gives 120. One line's label spans the panel, while a taller one is inset by 12. With text, the
// image and spinner move up to leave room for it.
TEST_F(PGProgressHUDTest, PanelLayout) {
    struct Case {
        std::optional<Size> text;
        Size panel;
        Rect label;
        Point image, spinner;
    } cases[] = {
        {std::nullopt, {100, 100}, {}, {50, 50}, {50.5, 50.5}},
        {Size{150, 20}, {174, 100}, {{0, 66}, {174, 20}}, {87, 36}, {87.5, 40.5}},
        {Size{150, 40}, {174, 120}, {{12, 66}, {150, 40}}, {87, 36}, {87.5, 40.5}},
        {Size{60, 20}, {124, 100}, {{0, 66}, {124, 20}}, {62, 36}, {62.5, 40.5}},
        {Size{101, 20}, {126, 100}, {{0, 66}, {126, 20}}, {63, 36}, {63.5, 40.5}},
    };
    for (const Case& c : cases) {
        const PGProgressHUD::PanelLayout layout = PGProgressHUD::panelLayout(c.text);
        EXPECT_EQ(layout.panel, c.panel);
        EXPECT_EQ(layout.label, c.label);
        EXPECT_EQ(layout.image, c.image);
        EXPECT_EQ(layout.spinner, c.spinner);
    }
}

// The centre lies at 45% of the free height, rounded down. With a keyboard, twice the bar's height
// is added first: 304 * 0.45 = 136.8 gives 136. Without one the bar does not count: 480 * 0.45 =
// 216. The other orientations measure from the edge that is then the top, so upside down gives 480
// - 216 and landscape works along x. An unknown orientation is treated as portrait.
TEST_F(PGProgressHUDTest, PositionPerOrientationAndKeyboard) {
    const Rect phone{{0, 0}, {320, 480}}, bar{{0, 0}, {320, 20}};
    struct Case {
        InterfaceOrientation orientation;
        double keyboard;
        Point center;
        double angle;
    } cases[] = {
        {InterfaceOrientation::Portrait, 216, {160, 136}, 0},  // floor((480 + 40 - 216) * 0.45)
        {InterfaceOrientation::Portrait, 0, {160, 216}, 0},
        {InterfaceOrientation::PortraitUpsideDown, 0, {160, 480 - 216}, M_PI},
        {InterfaceOrientation::LandscapeLeft, 0, {144, 240}, -M_PI / 2},  // floor(320 * 0.45)
        {InterfaceOrientation::LandscapeRight, 0, {320 - 144, 240}, M_PI / 2},
        {InterfaceOrientation::Unknown, 0, {160, 216}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.orientation));
        const PGProgressHUD::Position p = PGProgressHUD::hudPosition(c.orientation, phone, bar, c.keyboard);
        // Exact comparison works because the centres are whole numbers after rounding down.
        EXPECT_EQ(p.center, c.center);
        EXPECT_DOUBLE_EQ(p.angle, c.angle);
    }
}

TEST_F(PGProgressHUDTest, ShowWithoutTextThenASuccessThatFadesOut) {
    ui_test::ProfileScope profile("iphone");
    // The window takes its size from the current screen, so the profile has to be set first.
    showScreen(InterfaceOrientation::Portrait);
    PGProgressHUD::show();
    EXPECT_EQ(hud()->overlayWindow(), nullptr) << "queued on the main queue";
    settle();
    ASSERT_TRUE(PGProgressHUD::isVisible());
    EXPECT_TRUE(hud()->overlayWindow()->isKeyWindow());
    EXPECT_EQ(hud()->hudView()->bounds().size, (Size{100, 100}));
    EXPECT_EQ(hud()->hudView()->center(), (Point{160, 216}));
    EXPECT_EQ(hud()->spinnerView()->center(), (Point{50.5, 50.5}));
    EXPECT_TRUE(hud()->spinnerView()->isAnimating());
    EXPECT_TRUE(hud()->imageView()->isHidden());
    EXPECT_TRUE(hud()->hudView()->transform().isIdentity());

    PGProgressHUD::dismissWithSuccess("Saved", 0.2);
    // Long enough for the queued request to run but well short of the 0.2 s timer, so the result
    // is seen before it starts to fade.
    runMainUntil([] { return false; }, 0.02);
    EXPECT_FALSE(hud()->imageView()->isHidden());
    EXPECT_EQ(hud()->imageView()->image(), platform::imageNamed("PGProgressHUD.bundle/success.png"));
    EXPECT_FALSE(hud()->spinnerView()->isAnimating());
    EXPECT_EQ(hud()->stringLabel()->text(), "Saved");
    // Adding text moves the image from the middle of the panel, 50, up to 36.
    EXPECT_EQ(hud()->imageView()->center().y, 36);
    ASSERT_NE(hud()->fadeOutTimer(), nullptr);
    EXPECT_TRUE(PGProgressHUD::isVisible()) << "the image stays until the timer";
    ASSERT_TRUE(frameUntil([&] { return fullyGone(); }));
    EXPECT_TRUE(window->isKeyWindow()) << "the application's window is key again";

    // A result for a HUD that is not showing is ignored.
    PGProgressHUD::dismissWithError("late");
    runMainUntil([] { return false; }, 0.02);
    EXPECT_EQ(hud()->overlayWindow(), nullptr);
    EXPECT_EQ(hud()->fadeOutTimer(), nullptr);
}

// One call does both steps: it brings up a HUD that was not showing and then gives it the error. A
// dismissal alone would be ignored here, as the test above shows.
TEST_F(PGProgressHUDTest, ShowErrorShowsFirstThenTheErrorImage) {
    showScreen(InterfaceOrientation::LandscapeRight);
    PGProgressHUD::showErrorWithStatus("No network", 0.2);
    settle();
    ASSERT_TRUE(PGProgressHUD::isVisible());
    EXPECT_EQ(hud()->imageView()->image(), platform::imageNamed("PGProgressHUD.bundle/error.png"));
    EXPECT_FALSE(hud()->imageView()->isHidden());
    ASSERT_TRUE(frameUntil([&] { return fullyGone(); }));
}

TEST_F(PGProgressHUDTest, OnlyTheNoneMaskLetsTouchesThrough) {
    showScreen(InterfaceOrientation::Portrait);
    for (unsigned mask :
         {PGProgressHUD::MaskNone, PGProgressHUD::MaskClear, PGProgressHUD::MaskBlack, PGProgressHUD::MaskGradient}) {
        SCOPED_TRACE(mask);
        PGProgressHUD::showWithMaskType(mask);
        settle();
        EXPECT_EQ(hud()->maskType(), mask);
        // The point is near the corner, away from the panel, so the answer depends on the mask and
        // not on the panel itself.
        platform::View* hit = hud()->overlayWindow()->hitTest({20, 20});
        EXPECT_EQ(hit == nullptr, mask == PGProgressHUD::MaskNone);
        PGProgressHUD::dismiss();
        settle();
        // The next show needs a HUD that is gone; during the fade it would take over the old panel
        // and window.
        ASSERT_TRUE(fullyGone());
    }
}

TEST_F(PGProgressHUDTest, RequestsFromAnotherThreadRunInOrderOnTheMainThread) {
    showScreen(InterfaceOrientation::Portrait);
    // Fetches the shared view on the main thread before the other thread makes its requests.
    PGProgressHUD::sharedView();
    std::thread([] {
        PGProgressHUD::showWithStatus("Working", PGProgressHUD::MaskClear);
        // The order matters to the result: an error for a HUD that is not showing is dropped, so
        // "Failed" can appear only if the show ran first. The 5 s keep it up for the checks.
        PGProgressHUD::dismissWithError("Failed", 5);
    }).join();
    settle();
    ASSERT_TRUE(PGProgressHUD::isVisible());
    EXPECT_EQ(hud()->stringLabel()->text(), "Failed");
    EXPECT_EQ(hud()->maskType(), PGProgressHUD::MaskClear);
    EXPECT_EQ(hud()->imageView()->image(), platform::imageNamed("PGProgressHUD.bundle/error.png"));

    // A show during the fade-out keeps panel and window.
    PGProgressHUD::dismiss();
    // Half the duration leaves the fade under way, with panel and window still there to be taken
    // over.
    settle(PGProgressHUD::kAnimationDuration / 2);
    PGProgressHUD::showWithStatus("Again");
    settle(0.4);
    EXPECT_TRUE(PGProgressHUD::isVisible());
    ASSERT_NE(hud()->overlayWindow(), nullptr);
    EXPECT_EQ(hud()->fadeOutTimer(), nullptr) << "the pending dismissal was cleared";
    EXPECT_TRUE(hud()->imageView()->isHidden());
}

TEST_F(PGProgressHUDTest, ThePanelKeepsClearOfTheKeyboardAndTurnsWithTheInterface) {
    ui_test::ProfileScope profile("iphone");
    showScreen(InterfaceOrientation::Portrait);
    auto field = ui_test::makeView<platform::TextField>({{20, 100}, {200, 31}});
    root->view()->addSubview(field.get());
    PGProgressHUD::showWithStatus("Wait");
    // The HUD is already up when the keyboard appears, so this checks that a shown panel moves,
    // not just where a new one is placed.
    settle();
    ASSERT_TRUE(field->becomeFirstResponder());
    play(platform::Keyboard::kAnimationDuration + 0.02);
    // No bar height enters this sum, unlike the table above: 264 * 0.45 = 118.8 gives 118, not
    // 136.
    EXPECT_EQ(hud()->hudView()->center(), (Point{160, std::floor((480 - 216) * 0.45)}));
    field->resignFirstResponder();
    play(platform::Keyboard::kAnimationDuration + 0.02);
    EXPECT_EQ(hud()->hudView()->center(), (Point{160, 216}));

    root->rotateToInterfaceOrientation(InterfaceOrientation::LandscapeLeft);
    play(1 / 60.0);  // the turn carries no duration: it lands at the next frame
    EXPECT_EQ(hud()->hudView()->center(), (Point{144, 240}));
    // For a pure rotation, atan2 of b and a gives back the angle. The tolerance covers rounding in
    // the sine and cosine.
    EXPECT_NEAR(std::atan2(hud()->hudView()->transform().b, hud()->hudView()->transform().a), -M_PI / 2, 1e-9);
}

TEST_F(PGProgressHUDTest, Pictures) {
    struct Case {
        const char* profile;
        const char* name;
        std::function<void()> request;
    } cases[] = {
        {"ipad", "spinner",
         [] { PGProgressHUD::showWithStatus("Loading the maker's apps", PGProgressHUD::MaskBlack); }},
        {"ipad", "success", [] { PGProgressHUD::showSuccessWithStatus("Saved", 60); }},
        {"ipad", "error",
         [] {
             // The dismissal takes no mask, so a show comes first to set the gradient; the error
             // then replaces the spinner on the same panel. The 60 s keep it from fading before
             // the picture is taken.
             PGProgressHUD::showWithMaskType(PGProgressHUD::MaskGradient);
             PGProgressHUD::dismissWithError("No network", 60);
         }},
        {"iphone-retina", "spinner", [] { PGProgressHUD::show(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.profile) + " " + c.name);
        ui_test::ProfileScope profile(c.profile);
        // A HUD left from the previous case would have been laid out for another profile's screen.
        PGProgressHUD::purgeSharedView();
        showScreen(InterfaceOrientation::Portrait);
        c.request();
        settle(0.25);
        // Only the overlay window is composed, so the clear colour stands in for the application's
        // window and matches its background.
        platform::Compositor compositor({.clearColor = platform::Color{0.55, 0.78, 0.93, 1}});
        // Each picture is named after the case and the profile, such as progress_hud_spinner_ipad,
        // so the same case on two devices keeps two references.
        EXPECT_TRUE(knot_test::matchesGolden(compositor.compose(hud()->overlayWindow()),
                                             std::string("progress_hud_") + c.name + "_" + c.profile));
        PGProgressHUD::purgeSharedView();
        // Hidden before the next showScreen replaces it, as the fixture's TearDown only hides the
        // last window.
        window->setHidden(true);
    }
}

}  // namespace

}  // namespace pg_progress_hud_test_cpp
