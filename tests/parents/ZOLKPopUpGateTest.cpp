// The parents gate: the right answer tells the delegate and closes the gate;
// wrong answers play the refusal sound and fade the gate out (and it goes
// even without a sound); the close button and touches on the gate dismiss it
// without telling the delegate; every show draws a new number; the card's
// place per device and orientation; pictures on the tablet and the phone.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "GateTestSupport.h"
#include "golden/Golden.h"
#include "parents/KBKeyBoardManager.h"
#include "parents/ZOLKPopUpGate.h"
#include "platform/ui/Compositor.h"

namespace zolk_pop_up_gate_test_cpp {

using platform::InterfaceOrientation;
using platform::Rect;
using platform::Ref;

namespace {

// Stands in for the owner of the gate and counts how often it is told of a right answer. The count
// is cumulative, so a test that shows the gate several times has to reset it or expect zero
// throughout.
class Parent : public platform::Object, public ZOLKPopUpGateDelegate {
public:
    void popupGateDidEnterCorrectAnswer() override { ++calls; }
    int calls = 0;
};

// Holds what a gate test needs: a fixed answer source, a counting delegate and the gate shown
// last. The keyboard manager is shared by the whole process, so it is purged on both sides of a
// test; one left over would change whether the next gate finds a manager.
class ZOLKPopUpGateTest : public parents_ui_test::ScreenTest {
protected:
    void SetUp() override {
        ScreenTest::SetUp();
        KBKeyBoardManager::purgeSharedManager();
        // The lambda reads nextAnswer at the moment of each draw, so a test sets the member before
        // showGate and need not install a new source.
        ZOLKPopUpGate::setAnswerSource([this] { return nextAnswer; });
        parent = platform::make<Parent>();
    }
    void TearDown() override {
        // The installed source captures this fixture, so it must be cleared before the fixture is
        // destroyed; otherwise a later draw would read a dead object.
        ZOLKPopUpGate::setAnswerSource({});
        if (gate) gate->removeFromSuperview();
        gate = nullptr;
        KBKeyBoardManager::purgeSharedManager();
        ScreenTest::TearDown();
    }
    // A gate over the root view, shown and faded in, its field focused.
    void showGate(InterfaceOrientation orientation = InterfaceOrientation::LandscapeRight) {
        // The order matters: the gate takes its frame from the root view, which showScreen has to
        // provide, and the field is focused only after the fade has been played. The ASSERT lines
        // end only this helper when they fail, not the calling test.
        showScreen(orientation);
        gate = platform::make<ZOLKPopUpGate>([&](ZOLKPopUpGate& g) { return g.initWithFrame(root->view()->bounds()); });
        gate->setDelegate(parent.get());
        gate->showInView(root->view());
        play(ZOLKPopUpGate::kFadeDuration);
        ASSERT_EQ(gate->alpha(), 1);
        ASSERT_TRUE(gate->field()->becomeFirstResponder());
    }
    // Gives the centre in the window's coordinates, which is what tap hands to the window.
    platform::Point centreOf(platform::View* view) const {
        return view->convertPointToView(view->bounds().center(), nullptr);
    }
    void tap(platform::Point p) {
        window->beginTouch(1, p);
        window->endTouch(1, p);
    }

    int nextAnswer = 73;
    // This is the reference that keeps the delegate alive. The gate does not own it: once this is
    // dropped, the gate's delegate() reads null.
    Ref<Parent> parent;
    Ref<ZOLKPopUpGate> gate;
};

TEST_F(ZOLKPopUpGateTest, TheRightAnswerTellsTheDelegateOnceAndCloses) {
    struct Case {
        int answer;
        const char* typed;  // "<" deletes
        const char* prompt;
    } cases[] = {
        {73, "73", "Please tap below and type the number 'seventy three'"},
        {40, "40", "Please tap below and type the number 'forty'"},
        // Deletions and the first digit are never judged.
        {15, "9<15", "Please tap below and type the number 'fifteen'"},
    };
    // The third case traces the judging: '9' is a first digit and passes, the backspace empties
    // the field, '1' is again a first digit, and '5' completes 15, which is accepted. A gate that
    // judged every key would refuse at the 9.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        nextAnswer = c.answer;
        parent->calls = 0;
        showGate();
        EXPECT_EQ(gate->answer(), c.answer);
        EXPECT_EQ(gate->promptLabel()->text(), c.prompt);
        EXPECT_EQ(gate->field()->text(), "");
        for (const char* p = c.typed; *p; ++p) {
            if (*p == '<')
                platform::Keyboard::shared().typeBackspace();
            else
                type(std::string(1, *p));
        }
        // Checked before any time is played: the delegate is told while the last key is handled,
        // not when the fade ends.
        EXPECT_EQ(parent->calls, 1);
        EXPECT_EQ(gate->field()->text(), std::to_string(c.answer));
        // No sound file is written in this test, so the player may be null and is tested before
        // use.
        EXPECT_FALSE(gate->audioPlayer() && gate->audioPlayer()->isPlaying());
        play(ZOLKPopUpGate::kFadeDuration / 2);
        EXPECT_NEAR(gate->alpha(), 0.5, 0.05) << "fades out over half a second";
        // The extra 0.02 carries the clock past the end of the fade, so that the removal from the
        // superview has happened too.
        play(ZOLKPopUpGate::kFadeDuration / 2 + 0.02);
        EXPECT_EQ(gate->alpha(), 0);
        EXPECT_EQ(gate->superview(), nullptr);
        window->setHidden(true);
    }
}

TEST_F(ZOLKPopUpGateTest, WrongAnswersRefuseWithTheSoundAndFadeTheGate) {
    // Has to come before showGate, because a gate made without the sound file has no player.
    writeRefusalSound();
    // The answer is 73. 74 misses by the last digit and 37 has the digits swapped. 733 starts with
    // the right answer, but its last two digits arrive together, so the field goes from "7" to
    // "733" without ever holding "73".
    for (const char* typed : {"74", "37", "733"}) {
        SCOPED_TRACE(typed);
        showGate();
        ASSERT_NE(gate->audioPlayer(), nullptr);
        type(std::string(1, typed[0]));
        EXPECT_FALSE(gate->audioPlayer()->isPlaying()) << "the first digit is not judged";
        platform::Keyboard::shared().typeText(typed + 1);  // the rest at once, as pasted
        EXPECT_TRUE(gate->audioPlayer()->isPlaying());
        EXPECT_FALSE(platform::Keyboard::shared().isVisible()) << "the keyboard closes";
        EXPECT_EQ(parent->calls, 0);
        play(ZOLKPopUpGate::kFadeDuration + 0.02);
        EXPECT_EQ(gate->alpha(), 0);
        // The gate goes once the refusal has been heard.
        ASSERT_TRUE(runMainUntil([&] { return gate->superview() == nullptr; }));
        EXPECT_FALSE(gate->audioPlayer()->isPlaying());
        window->setHidden(true);
    }
}

TEST_F(ZOLKPopUpGateTest, WithoutARefusalSoundAWrongAnswerStillClosesTheGate) {
    // Capturing starts before the gate is made, so that the message about the missing sound is
    // caught.
    platform::LogCapture log;
    showGate();
    EXPECT_EQ(gate->audioPlayer(), nullptr);
    EXPECT_TRUE(log.contains("ZOLKPopUpGate: no refusal sound"));
    type("11");
    EXPECT_EQ(parent->calls, 0);
    play(ZOLKPopUpGate::kFadeDuration + 0.02);
    EXPECT_EQ(gate->alpha(), 0);
    EXPECT_EQ(gate->superview(), nullptr) << "an invisible gate must not stay behind";
}

TEST_F(ZOLKPopUpGateTest, CancellingDismissesWithoutTellingTheDelegate) {
    enum class Where { CloseButton, DimmedArea, Greeting, Card };
    for (Where where : {Where::CloseButton, Where::DimmedArea, Where::Greeting, Where::Card}) {
        SCOPED_TRACE(static_cast<int>(where));
        showGate();
        // A correct first digit leaves an unfinished answer in the field and the keyboard up, so
        // each way of cancelling is tried in the middle of typing.
        type("7");
        switch (where) {
            case Where::CloseButton: tap(centreOf(gate->closeButton())); break;
            case Where::DimmedArea: tap({20, 20}); break;
            case Where::Greeting: tap(centreOf(gate->greetingLabel())); break;
            // This point lies left of the answer field, which starts at x 20 and y 90, and away
            // from the close button in the top right corner, so the touch reaches neither.
            case Where::Card: tap(gate->popview()->convertPointToView({10, 75}, nullptr)); break;
        }
        if (where != Where::CloseButton) {
            EXPECT_FALSE(platform::Keyboard::shared().isVisible());
        }
        play(ZOLKPopUpGate::kFadeDuration + 0.02);
        EXPECT_EQ(gate->superview(), nullptr);
        EXPECT_EQ(parent->calls, 0);
        window->setHidden(true);
        // The close button case makes no demand on the keyboard, so focus is dropped here and
        // every round starts without it.
        platform::Keyboard::shared().focus(nullptr);
    }

    // A delegate that has gone is skipped; the gate still closes.
    showGate();
    parent = nullptr;
    EXPECT_EQ(gate->delegate(), nullptr);
    type(std::to_string(nextAnswer));
    play(ZOLKPopUpGate::kFadeDuration + 0.02);
    EXPECT_EQ(gate->superview(), nullptr);
}

TEST_F(ZOLKPopUpGateTest, EveryShowDrawsATwoDigitNumber) {
    // An empty source replaces the fixture's fixed answer, so the gate draws its own numbers.
    ZOLKPopUpGate::setAnswerSource({});
    showScreen(InterfaceOrientation::LandscapeRight);
    gate = platform::make<ZOLKPopUpGate>([&](ZOLKPopUpGate& g) { return g.initWithFrame(root->view()->bounds()); });
    std::set<int> seen;
    for (int i = 0; i < 40; ++i) {
        // The same gate is shown again without being removed, so a new number must come from
        // showing it, not from making it.
        gate->showInView(root->view());
        const int answer = gate->answer();
        EXPECT_GE(answer, 10);
        EXPECT_LE(answer, 99);
        EXPECT_NE(gate->promptLabel()->text().find("'" + ZOLKPopUpGate::numberInWords(answer) + "'"),
                  std::string::npos);
        seen.insert(answer);
    }
    // Forty draws from ninety numbers are all alike with a chance of 90^-39.
    EXPECT_GT(seen.size(), 1u);

    const std::pair<int, const char*> words[] = {
        {10, "ten"},           {11, "eleven"},      {19, "nineteen"}, {20, "twenty"},
        {73, "seventy three"}, {99, "ninety nine"}, {50, "fifty"},    {1, "one"}};
    for (const auto& [n, text] : words) EXPECT_EQ(ZOLKPopUpGate::numberInWords(n), text);
}

// The cards are centred across the width. On the phones they are centred in height too, as (480 -
// 130) / 2 = 175; on the tablet they sit 70 points above the middle, as (768 - 130) / 2 - 70 =
// 249.
TEST_F(ZOLKPopUpGateTest, LayoutPerDeviceAndOrientation) {
    struct Case {
        const char* profile;
        InterfaceOrientation orientation;
        Rect gate, card;
        bool keyboardManager;
    } cases[] = {
        {"ipad", InterfaceOrientation::LandscapeRight, {{0, 0}, {1024, 768}}, {{392, 249}, {240, 130}}, false},
        {"ipad", InterfaceOrientation::Portrait, {{0, 0}, {768, 1024}}, {{264, 377}, {240, 130}}, false},
        {"iphone-retina", InterfaceOrientation::Portrait, {{0, 0}, {320, 480}}, {{40, 175}, {240, 130}}, true},
        {"iphone-4inch", InterfaceOrientation::LandscapeLeft, {{0, 0}, {568, 320}}, {{164, 95}, {240, 130}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        ui_test::ProfileScope profile(c.profile);
        // Purged after the profile is set, so that the manager found below can only come from this
        // round's gate.
        KBKeyBoardManager::purgeSharedManager();
        showScreen(c.orientation);
        // Made with the wrong shape: the gate takes the orientation's.
        gate = platform::make<ZOLKPopUpGate>([&](ZOLKPopUpGate& g) {
            return g.initWithFrame({{0, 0}, {c.gate.height(), c.gate.width()}});
        });
        EXPECT_EQ(gate->frame(), c.gate);
        EXPECT_EQ(gate->popview()->frame(), c.card);
        EXPECT_EQ(gate->alpha(), 0);
        EXPECT_EQ(gate->backgroundColor(), (platform::Color{0, 0, 0, 0.6}));
        EXPECT_EQ(gate->field()->frame(), (Rect{{20, 90}, {200, 30}}));
        EXPECT_EQ(gate->field()->keyboardType(), platform::TextField::KeyboardType::NumberPad);
        EXPECT_EQ(gate->closeButton()->frame(), (Rect{{210, 0}, {30, 30}}));
        EXPECT_EQ(gate->greetingLabel()->text(), "Hi Parents!");
        EXPECT_EQ(KBKeyBoardManager::sharedManager() != nullptr, c.keyboardManager);
        window->setHidden(true);
    }

    // Turning the interface resizes the gate; the card keeps its size and
    // its relative place.
    showScreen(InterfaceOrientation::LandscapeRight);
    gate = platform::make<ZOLKPopUpGate>([&](ZOLKPopUpGate& g) { return g.initWithFrame(root->view()->bounds()); });
    root->rotateToInterfaceOrientation(InterfaceOrientation::Portrait);
    EXPECT_EQ(gate->frame(), (Rect{{0, 0}, {768, 1024}}));
    const Rect card = gate->popview()->frame();
    EXPECT_EQ(card.size, (platform::Size{240, 130}));
    EXPECT_DOUBLE_EQ(card.minX(), 264);
    // The ratio of the space above to the space below is kept: 249 to 389 in landscape. Portrait
    // leaves 1024 - 130 = 894 to share, which puts the card near y 349, not at the 377 of a gate
    // made in portrait.
    EXPECT_NEAR(card.minY() / (1024 - card.maxY()), 249.0 / (768 - 379), 1e-9);
}

TEST_F(ZOLKPopUpGateTest, OnAPhoneTheAnswerFieldStaysAboveTheKeyboard) {
    ui_test::ProfileScope profile("iphone-retina");
    showGate(InterfaceOrientation::Portrait);
    play(KBKeyBoardManager::kDefaultAnimationDuration + 0.02);
    const Rect field = gate->field()->convertRectToView(gate->field()->bounds(), nullptr);
    const Rect keyboard = platform::Keyboard::shownFrame();
    // The small tolerance only absorbs rounding in the coordinate conversion.
    EXPECT_LE(field.maxY(), keyboard.minY() - KBKeyBoardManager::kDefaultDistance + 1e-9);
    // A negative top edge shows that the whole root view was moved up, not the field alone.
    EXPECT_LT(root->view()->frame().minY(), 0);
}

TEST_F(ZOLKPopUpGateTest, Pictures) {
    for (auto [profile, orientation] : {std::pair{"ipad", InterfaceOrientation::LandscapeRight},
                                        std::pair{"iphone-retina", InterfaceOrientation::Portrait}}) {
        SCOPED_TRACE(profile);
        ui_test::ProfileScope scope(profile);
        KBKeyBoardManager::purgeSharedManager();
        showGate(orientation);
        // A single digit is not judged, so the gate stays up and the picture includes typed text.
        type("4");
        play(1.2);  // the keyboard's slide; the caret in the shown part of its blink
        platform::Compositor compositor;
        EXPECT_TRUE(knot_test::matchesGolden(compositor.compose(window.get()), std::string("parents_gate_") + profile));
        platform::Keyboard::shared().focus(nullptr);
        gate->removeFromSuperview();
        window->setHidden(true);
    }
}

}  // namespace

}  // namespace zolk_pop_up_gate_test_cpp
