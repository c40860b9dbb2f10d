// The keyboard manager: the overlap per orientation, a covered field that
// slides the top-most screen up by the overlap and back when the keyboard
// hides, spare room that lowers a raised screen but never below its rest
// place, the editing notifications that name the field, and enabling,
// disabling and the distance setting with their log lines.
#include <gtest/gtest.h>

#include "GateTestSupport.h"
#include "parents/KBKeyBoardManager.h"
#include "platform/widgets/TextField.h"

namespace kb_key_board_manager_test_cpp {

using platform::InterfaceOrientation;
using platform::Rect;
using platform::Ref;

namespace {

// Every test starts without a shared manager and installs its own where it needs one, so settings
// such as the distance do not carry over.
class KBKeyBoardManagerTest : public parents_ui_test::ScreenTest {
protected:
    void SetUp() override {
        ScreenTest::SetUp();
        KBKeyBoardManager::purgeSharedManager();
    }
    void TearDown() override {
        // Purged before the base class drops the focus and the window, so no manager is left to
        // react to them going away.
        KBKeyBoardManager::purgeSharedManager();
        ScreenTest::TearDown();
    }
    // The field is 31 high, so a bottom at 400 puts its top at 369. It is added to the root's
    // view, so showScreen must have run first.
    Ref<platform::TextField> fieldWithBottomAt(double bottom) {
        auto field = ui_test::makeView<platform::TextField>({{20, bottom - 31}, {200, 31}});
        root->view()->addSubview(field.get());
        return field;
    }
    // What the platform's keyboard posts, with frames of our choosing.
    static void post(const char* name, const Rect& end, double duration) {
        // Lets a test choose the frame and duration itself, without the focus changes that come
        // with the real keyboard.
        platform::NotificationCenter::defaultCenter()->postNotification(
            name, nullptr,
            platform::Value::Dictionary{
                {platform::kKeyboardFrameEndUserInfoKey, platform::Keyboard::valueFromRect(end)},
                {platform::kKeyboardAnimationDurationUserInfoKey, duration}});
    }
};

// The overlap is how far the field reaches past the keyboard's near edge, with the distance of 10
// added to the keyboard. A negative result is room to spare: 200 - 254 gives -54. In landscape the
// field is measured along x and the keyboard's width is the depth, hence 320 + 10 = 330.
TEST_F(KBKeyBoardManagerTest, OverlapPerOrientation) {
    const platform::Size window{320, 480}, keyboard{320, 216};
    struct Case {
        InterfaceOrientation orientation;
        Rect field;
        double overlap;
    } cases[] = {
        {InterfaceOrientation::Portrait, {{20, 369}, {200, 31}}, 146},  // 400 - (480 - 226)
        {InterfaceOrientation::Portrait, {{20, 169}, {200, 31}}, -54},
        {InterfaceOrientation::PortraitUpsideDown, {{20, 100}, {200, 31}}, 126},  // 226 - 100
        {InterfaceOrientation::LandscapeRight, {{100, 20}, {31, 200}}, 330 - 100},
        {InterfaceOrientation::LandscapeLeft, {{200, 20}, {31, 200}}, 231 - (320 - 330)},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(KBKeyBoardManager::overlap(c.orientation, c.field, window, keyboard, 10), c.overlap);
}

TEST_F(KBKeyBoardManagerTest, ACoveredFieldSlidesTheScreenUpAndBack) {
    ui_test::ProfileScope profile("iphone");
    showScreen(InterfaceOrientation::Portrait);
    // Installed before the field takes focus, because the manager learns of the field and the
    // keyboard from their notifications.
    KBKeyBoardManager::installKeyboardManager();
    Ref<platform::TextField> field = fieldWithBottomAt(400);
    ASSERT_TRUE(field->becomeFirstResponder());  // the platform keyboard: 216 high, 0.25 s
    EXPECT_EQ(KBKeyBoardManager::sharedManager()->textFieldView(), field.get());
    play(0.125);
    EXPECT_GT(root->view()->frame().minY(), -146) << "slides over the keyboard's duration";
    EXPECT_LT(root->view()->frame().minY(), 0);
    // The two steps add up to 0.275 s, just past the keyboard's 0.25 s, so the slide has ended.
    play(0.15);
    EXPECT_EQ(root->view()->frame(), (Rect{{0, -146}, {320, 480}}));
    // Converting to no view gives window coordinates: 400 - 146 = 254, which is the keyboard's top
    // at 264 less the distance of 10.
    const Rect shown = field->convertRectToView(field->bounds(), nullptr);
    EXPECT_DOUBLE_EQ(shown.maxY(), platform::Keyboard::shownFrame().minY() - 10);

    field->resignFirstResponder();
    EXPECT_EQ(KBKeyBoardManager::sharedManager()->textFieldView(), nullptr);
    play(0.3);
    EXPECT_EQ(root->view()->frame(), (Rect{{0, 0}, {320, 480}}));
}

TEST_F(KBKeyBoardManagerTest, SpareRoomLowersARaisedScreenButNeverBelowItsRest) {
    ui_test::ProfileScope profile("iphone");
    showScreen(InterfaceOrientation::Portrait);
    KBKeyBoardManager::installKeyboardManager();
    Ref<platform::TextField> field = fieldWithBottomAt(200);
    ASSERT_TRUE(field->becomeFirstResponder());
    play(0.3);
    EXPECT_EQ(root->view()->frame().minY(), 0) << "a view at rest stays";

    const Rect keyboard{{0, 264}, {320, 216}};
    // The raise is set by hand, as the field at 200 never needed one.
    root->view()->setFrame({{0, -146}, {320, 480}});
    post(platform::kKeyboardWillShowNotification, keyboard, 0.4);
    EXPECT_EQ(KBKeyBoardManager::sharedManager()->animationDuration(), 0.4f)
        << "the keyboard's own duration, as a 32-bit float";
    play(0.42);
    // The field's bottom is at 200 - 146 = 54 in the window: room for 200 more.
    EXPECT_EQ(root->view()->frame().minY(), 0) << "lowered by the spare room, but only to its rest";

    // Less room than the raise: down by the room alone.
    root->view()->setFrame({{0, -146}, {320, 480}});
    // 380 - 146 = 234, and the limit is 254, so the screen comes down by 20, from -146 to -126.
    field->setFrame({{20, 380 - 31}, {200, 31}});  // bottom at 234 in the window: 20 to spare
    post(platform::kKeyboardWillShowNotification, keyboard, 0);
    EXPECT_EQ(KBKeyBoardManager::sharedManager()->animationDuration(), 0.4f) << "a zero duration is not taken";
    play(0.42);
    EXPECT_EQ(root->view()->frame().minY(), -126);
}

TEST_F(KBKeyBoardManagerTest, EnablingDisablingAndTheDistance) {
    platform::LogCapture log;
    KBKeyBoardManager::enableKeyboardManger();  // nothing installed: nothing happens
    EXPECT_TRUE(log.lines().empty());
    KBKeyBoardManager::installKeyboardManager();
    KBKeyBoardManager* manager = KBKeyBoardManager::sharedManager();
    ASSERT_NE(manager, nullptr);
    // A second install must keep the same manager, or settings made on the first would be lost.
    KBKeyBoardManager::installKeyboardManager();
    EXPECT_EQ(KBKeyBoardManager::sharedManager(), manager) << "installed once per run";
    EXPECT_TRUE(manager->isEnabled());
    EXPECT_EQ(manager->keyboardDistanceFromTextField(), 10);
    // 0.25 is exact in binary, so it compares equal at either float width, unlike 0.4 in the test
    // above.
    EXPECT_EQ(manager->animationDuration(), 0.25);
    KBKeyBoardManager::enableKeyboardManger();
    KBKeyBoardManager::disableKeyboardManager();
    KBKeyBoardManager::disableKeyboardManager();
    // Lines are compared letter for letter and in order. The five calls from the first install on
    // leave only four lines.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"Keyboard Manager enabled", "Keyboard Manager already enabled",
                                                     "Keyboard Manager desabled", "Keyboard Manger already desabled"}));

    // Disabled, the manager follows nothing.
    ui_test::ProfileScope profile("iphone");
    showScreen(InterfaceOrientation::Portrait);
    Ref<platform::TextField> field = fieldWithBottomAt(400);
    ASSERT_TRUE(field->becomeFirstResponder());
    play(0.3);
    EXPECT_EQ(manager->textFieldView(), nullptr);
    EXPECT_EQ(root->view()->frame().minY(), 0);
    // Giving up focus here lets the field take it again below, which brings up the keyboard afresh
    // for the enabled manager.
    field->resignFirstResponder();

    // Negative distances are clamped to 0.
    KBKeyBoardManager::setTextFieldDistanceFromKeyboard(-5);
    EXPECT_EQ(manager->keyboardDistanceFromTextField(), 0);
    KBKeyBoardManager::setTextFieldDistanceFromKeyboard(30);
    EXPECT_EQ(manager->keyboardDistanceFromTextField(), 30);
    KBKeyBoardManager::enableKeyboardManger();
    ASSERT_TRUE(field->becomeFirstResponder());
    play(0.3);
    // With 30 in place of 10 the limit is 480 - 216 - 30 = 234, so a bottom at 400 raises the
    // screen by 166.
    EXPECT_EQ(root->view()->frame().minY(), -(400 - (480 - 216 - 30)));
}

}  // namespace

}  // namespace kb_key_board_manager_test_cpp
