/*
 * Checks a tooltip bubble and its login variant through their geometry, label text, touches and
 * rendered pictures. Small factories build the tooltips, which are then presented over a stage or
 * a plain view. Their animations advance with the display clock, so a test steps that clock itself
 * before it reads a final frame or waits for a removal. The login tests script the server's
 * settings reply first, present second, and then turn the loop until a recording delegate has
 * heard the outcome.
 */
#include "social/ui/KTTooltipView.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ScreensTestSupport.h"
#include "platform/ui/DisplayLink.h"
#include "platform/ui/ViewAnimation.h"
#include "social/GraphTestSupport.h"

namespace kt_tooltip_view_test_cpp {

using knot_test::GraphReply;
using platform::Point;
using platform::Rect;
using platform::Ref;

namespace {

Ref<KTTooltipView> tooltip(const std::optional<std::string>& tagline, const std::string& message,
                           std::uint64_t style = 0) {
    return platform::make<KTTooltipView>(
        [&](KTTooltipView& t) { return t.initWithTaglineMessageColorStyle(tagline, message, style); });
}

// Steps the display clock (animations run on it) until no animation runs.
void settle(KTTooltipView*) {
    // The count covers running animations whichever view owns them, so the argument plays no part.
    // After 600 frames the loop gives up without a failure, and the checks that follow see
    // whatever state was reached.
    for (int frame = 0; frame < 600 && platform::ViewAnimation::runningCount() > 0; ++frame)
        platform::Display::main().step();
}

// Runs the loop, stepping the display at each turn, until `done` holds.
bool runFramesUntil(const std::function<bool()>& done) {
    // Unlike settle(), this turns the run loop too, which a tooltip that leaves after its duration
    // needs. The step comes before the check, so `done` sees the frame just reached.
    return screens_test::runUntil([&] {
        platform::Display::main().step();
        return done();
    });
}

TEST(KTTooltipViewTest, TheArrowStaysOnScreenAndTheBubbleKeepsFromTheEdges) {
    screens_test::Stage stage({{0, 0}, {768, 1024}});
    ui_test::ProfileScope scope("ipad");
    for (double x : {5.0, 384.0, 765.0}) {
        auto tip = tooltip(std::nullopt, "A message long enough to wrap onto a second line of the bubble");
        tip->presentInView(stage.root->view(), {x, 500}, KTTooltipViewArrowDirectionDown);
        settle(tip.get());
        const Rect frame = tip->frame();
        EXPECT_GE(frame.minX(), 5) << x;
        EXPECT_LE(frame.maxX(), 768 - 5) << x;
        const double tipX = frame.minX() + tip->arrowMidpoint();
        // The allowed range is 24 to 737: x = 5 is moved to 24, 765 to 737, and 384 stays as it
        // is.
        EXPECT_EQ(tipX, std::clamp(x, 17 + 7.0, 768 - 17 - 7.0)) << "the arrow's tip, on screen";
        // The expected bottom edge is 503, give or take 1, for a point at y = 500.
        EXPECT_NEAR(frame.maxY(), 500 + 7 - 3 - 1, 1.0) << "the tip reaches the point";
        // The stage outlives the loop, so each pass takes its own tooltip out before the next one
        // is shown.
        tip->removeFromSuperview();
    }
}

TEST(KTTooltipViewTest, AboveTheAnchorOrBelowItWhenThereIsNoRoom) {
    screens_test::Stage stage;
    auto host = ui_test::makeView({{0, 0}, {768, 1024}});
    stage.root->view()->addSubview(host.get());
    auto low = ui_test::makeView({{300, 600}, {100, 40}});
    auto top = ui_test::makeView({{300, 0}, {100, 40}});
    host->addSubview(low.get());
    host->addSubview(top.get());
    auto tip = tooltip(std::nullopt, "Hello");
    tip->presentFromView(low.get());
    EXPECT_FALSE(tip->isPointingUp());
    // The middle of the anchor's top edge: 300 + 100 / 2 = 350, at y = 600.
    EXPECT_EQ(tip->positionInView(), (Point{350, 600}));
    EXPECT_EQ(tip->superview(), host.get());
    // The same tooltip is presented again while still shown, so direction and position must be
    // worked out afresh. This anchor starts at y = 0, which leaves no room above; the arrow then
    // points at the middle of its bottom edge, y = 0 + 40.
    tip->presentFromView(top.get());
    EXPECT_TRUE(tip->isPointingUp());
    EXPECT_EQ(tip->positionInView(), (Point{350, 40}));
}

TEST(KTTooltipViewTest, TheTaglineLeadsInItsOwnColour) {
    auto tip = tooltip(std::string("New!"), "Choose what you share");
    const auto& runs = tip->textLabel()->attributedText();
    // Fatal on purpose, since both runs are indexed below.
    ASSERT_EQ(runs.size(), 2u);
    // The joining space belongs to the tagline's run, so no stray space is left once the tagline
    // is cleared below.
    EXPECT_EQ(runs[0].text, "New! ");
    EXPECT_EQ(runs[0].color, (platform::Color{109 / 255.0, 135 / 255.0, 199 / 255.0, 1}));
    EXPECT_EQ(runs[1].text, "Choose what you share");
    EXPECT_EQ(runs[1].color, (platform::Color{1, 1, 1, 1}));
    EXPECT_EQ(tip->textLabel()->text(), "New! Choose what you share");
    tip->setTagline(std::nullopt);
    EXPECT_EQ(tip->textLabel()->text(), "Choose what you share");
    EXPECT_LE(tip->textLabel()->frame().width(), 185);
}

TEST(KTTooltipViewTest, ATapDismissesOnceAndWithoutADurationItStays) {
    screens_test::Stage stage;
    auto tip = tooltip(std::nullopt, "Stays until tapped");
    tip->setDisplayDuration(0);
    tip->presentInView(stage.root->view(), {384, 500}, KTTooltipViewArrowDirectionDown);
    // The opening animation has to end first: the touch point is taken from the settled frame, and
    // the count of running animations below must hold nothing but the fade.
    settle(tip.get());
    const Point inside = tip->convertPointToView(tip->bounds().center(), nullptr);
    stage.window->beginTouch(1, inside);
    stage.window->endTouch(1, inside);
    EXPECT_TRUE(tip->isFadingOut());
    // A second tap and a direct dismiss() during the fade must not start another one.
    stage.window->beginTouch(2, inside);
    stage.window->endTouch(2, inside);
    tip->dismiss();
    EXPECT_EQ(platform::ViewAnimation::runningCount(), 1u) << "one fade";
    EXPECT_TRUE(tip->isFadingOut());
    // The fade ends on the display clock, and the tooltip leaves its superview with the fading
    // flag cleared again.
    ASSERT_TRUE(runFramesUntil([&] { return tip->superview() == nullptr; }));
    EXPECT_FALSE(tip->isFadingOut());

    auto brief = tooltip(std::nullopt, "Goes by itself");
    // With a duration set, the tooltip must go with no touch at all.
    brief->setDisplayDuration(0.2);
    brief->presentInView(stage.root->view(), {384, 500}, KTTooltipViewArrowDirectionUp);
    ASSERT_TRUE(runFramesUntil([&] { return brief->superview() == nullptr; }));
}

TEST(KTTooltipViewTest, LooksLikeBubblesPointingBothWays) {
    for (const auto& profile : screens_test::kProfiles) {
        SCOPED_TRACE(profile.name);
        ui_test::ProfileScope scope(profile.name);
        auto panel = ui_test::makeView({{0, 0}, {320, 240}});
        panel->setBackgroundColor(platform::Color{0.93, 0.93, 0.95, 1});
        auto down = tooltip(std::string("New!"), "You're in control - choose what info you share.", 0);
        auto up = tooltip(std::nullopt, "A neutral tip below its spot.", 1);
        up->setArrowHeight(5);  // below 6: the frame moves toward the point
        down->presentInView(panel.get(), {120, 100}, KTTooltipViewArrowDirectionDown);
        up->presentInView(panel.get(), {200, 140}, KTTooltipViewArrowDirectionUp);
        // Both tooltips were presented before this wait, so it already covers the animations of
        // the two; the picture must not catch either halfway.
        settle(down.get());
        settle(up.get());
        EXPECT_TRUE(screens_test::viewMatches(panel.get(), "social_tooltips", profile.name));
    }
}

// The login tooltip -------------------------------------------------------------

struct Answers : KTLoginTooltipViewDelegate {
    // Left empty, the suggestion passed in decides whether the tooltip appears; a value overrides
    // it, as when `true` shows a tooltip the server has disabled.
    std::optional<bool> answer;
    std::vector<std::string> log;
    std::optional<bool> loginTooltipViewShouldAppear(KTLoginTooltipView*, bool suggested) override {
        log.push_back(suggested ? "asked: yes" : "asked: no");
        return answer;
    }
    void loginTooltipViewWillAppear(KTLoginTooltipView*) override { log.push_back("will appear"); }
    void loginTooltipViewWillNotAppear(KTLoginTooltipView*) override { log.push_back("will not appear"); }
};

class KTLoginTooltipViewTest : public social_test::GraphTest {
protected:
    void SetUp() override {
        GraphTest::SetUp();
        // Settings fetched by one test must not answer for the next, so they are dropped on both
        // sides of each test.
        KTUtility::resetFetchedAppSettings();
    }
    void TearDown() override {
        KTUtility::resetFetchedAppSettings();
        GraphTest::TearDown();
    }
    // Scripts the reply, so it has to run before the tooltip is presented. `content` goes into the
    // JSON unescaped and must hold no quotes or backslashes. For example, settings(false, "Not
    // now") replies {"gdpv4_nux_enabled":false,"gdpv4_nux_content":"Not now"}.
    void settings(bool enabled, const std::string& content) {
        KTSettings::setDefaultAppID(std::string("4242"));
        graph.on("GET", R"(/v2\.0/4242)",
                 GraphReply::json(std::string(R"({"gdpv4_nux_enabled":)") + (enabled ? "true" : "false") +
                                  R"(,"gdpv4_nux_content":")" + content + "\"}"));
    }
    Ref<KTLoginTooltipView> login() {
        return platform::make<KTLoginTooltipView>([](KTLoginTooltipView& t) { return t.init(); });
    }
};

TEST_F(KTLoginTooltipViewTest, TheServerSaysWhetherAndWhat) {
    screens_test::Stage stage;
    settings(true, "Log in your way");
    auto tip = login();
    // Until the server has answered, the built-in text stands.
    EXPECT_EQ(tip->message(), "New! You're in control - choose what info you want to share with apps.");
    Answers answers;
    tip->setDelegate(&answers);
    tip->presentInView(stage.root->view(), {384, 500}, KTTooltipViewArrowDirectionDown);
    // The question is logged before the outcome, so waiting for a non-empty log could stop one
    // entry too early.
    ASSERT_TRUE(screens_test::runUntil([&] { return !answers.log.empty() && answers.log.back() != "asked: yes"; }));
    EXPECT_EQ(answers.log, (std::vector<std::string>{"asked: yes", "will appear"}));
    EXPECT_EQ(tip->message(), "Log in your way");
    EXPECT_EQ(tip->superview(), stage.root->view());
}

TEST_F(KTLoginTooltipViewTest, DisabledOnTheServerOrRefusedByTheDelegateItStaysAway) {
    screens_test::Stage stage;
    settings(false, "Not now");
    auto tip = login();
    Answers answers;
    tip->setDelegate(&answers);
    tip->presentInView(stage.root->view(), {384, 500}, KTTooltipViewArrowDirectionDown);
    ASSERT_TRUE(screens_test::runUntil([&] { return answers.log.size() == 2; }));
    EXPECT_EQ(answers.log, (std::vector<std::string>{"asked: no", "will not appear"}));
    EXPECT_EQ(tip->superview(), nullptr);

    answers.log.clear();
    answers.answer = true;  // the delegate decides
    // The server still says no; the delegate's answer alone turns the outcome.
    tip->presentInView(stage.root->view(), {384, 500}, KTTooltipViewArrowDirectionDown);
    ASSERT_TRUE(screens_test::runUntil([&] { return answers.log.size() == 2; }));
    EXPECT_EQ(answers.log.back(), "will appear");
    EXPECT_EQ(tip->superview(), stage.root->view());

    auto forced = login();
    forced->setForceDisplay(true);
    forced->presentInView(stage.root->view(), {100, 500}, KTTooltipViewArrowDirectionDown);
    // Checked with no turn of the loop in between, so the tooltip must be in place when
    // presentInView returns, even though the scripted settings disable it.
    EXPECT_EQ(forced->superview(), stage.root->view()) << "at once, without asking the server";
}

}  // namespace

}  // namespace kt_tooltip_view_test_cpp
