// Keyboard toolbars on text fields: Done, Previous and Next call the
// target's operations when tapped; setEnablePrevious enables and disables
// the arrows (a disabled one cannot be tapped) and leaves fields without the
// arrows alone; the target is not kept alive by the toolbar; and a picture
// of the toolbar over the keyboard on a phone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GateTestSupport.h"
#include "golden/Golden.h"
#include "parents/KBSegmentedNextPrevious.h"
#include "parents/ToolbarOnKeyboard.h"
#include "platform/ui/Compositor.h"
#include "platform/widgets/TextField.h"
#include "platform/widgets/Toolbar.h"

namespace toolbar_on_keyboard_test_cpp {

using platform::InterfaceOrientation;
using platform::Ref;

namespace {

// Drives keyboard toolbars through simulated touches and checks which operations reach a recording
// target. The target appends a word to a list for each call, so a test can compare both the calls
// and their order. The fixture puts a text field on a screen, the tests attach a toolbar as its
// accessory view, and the tap helpers find the buttons by their place in the bar. The field has to
// become first responder before anything is tapped, as that puts the bar in the window.
class Form : public platform::Object {
public:
    void previous() { calls.push_back("previous"); }
    void next() { calls.push_back("next"); }
    void done() { calls.push_back("done"); }
    std::vector<std::string> calls;
};

// Holds the field and the target for one test. The form reference here is the one a test drops to
// see whether the toolbar holds another.
class ToolbarOnKeyboardTest : public parents_ui_test::ScreenTest {
protected:
    void SetUp() override {
        ScreenTest::SetUp();
        showScreen(InterfaceOrientation::Portrait);
        form = platform::make<Form>();
        field = ui_test::makeView<platform::TextField>({{20, 100}, {200, 31}});
        field->setBorderStyle(platform::TextField::BorderStyle::RoundedRect);
        root->view()->addSubview(field.get());
    }
    void TearDown() override {
        field = nullptr;
        form = nullptr;
        ScreenTest::TearDown();
    }
    void addPreviousNextDone() {
        ToolbarOnKeyboard::addPreviousNextDoneOnKeyboardWithTarget(field.get(), form.get(), PF_SEL(Form::previous),
                                                                   PF_SEL(Form::next), PF_SEL(Form::done));
    }
    // Null when the field has no accessory view or one that is not a toolbar, so tests assert on
    // it before going further.
    platform::Toolbar* toolbar() const { return dynamic_cast<platform::Toolbar*>(field->inputAccessoryView()); }
    // Relies on the arrows being the custom view of the bar's first item. Call it only after
    // addPreviousNextDone: the Done-only bar begins with a flexible space instead.
    KBSegmentedNextPrevious* arrows() const {
        return dynamic_cast<KBSegmentedNextPrevious*>(toolbar()->items().front()->customView());
    }
    // Takes a point in the view's own coordinates and converts it to the window's, where the touch
    // begins and ends at the same spot. Layout must come first, or the conversion would use stale
    // frames.
    void tap(platform::View* view, platform::Point at) {
        window->layoutIfNeeded();  // as before any frame the person sees
        const platform::Point p = view->convertPointToView(at, nullptr);
        window->beginTouch(1, p);
        window->endTouch(1, p);
    }
    void tapSegment(int index) {
        // Aims at the middle of one of two equal halves: index 0 lands at a quarter of the width,
        // index 1 at three quarters.
        const platform::Rect b = arrows()->bounds();
        tap(arrows(), {b.minX() + b.width() * (index + 0.5) / 2, b.midY()});
    }
    void tapDone() {
        platform::Toolbar* bar = toolbar();
        // Done is the last item in both kinds of bar, so the same helper serves each.
        platform::View* done = bar->viewForItem(bar->items().size() - 1);
        tap(done, done->bounds().center());
    }

    Ref<Form> form;
    Ref<platform::TextField> field;
};

TEST_F(ToolbarOnKeyboardTest, DoneAloneCallsTheDoneOperation) {
    ui_test::ProfileScope profile("iphone");
    ToolbarOnKeyboard::addDoneOnKeyboardWithTarget(field.get(), form.get(), PF_SEL(Form::done));
    ASSERT_NE(toolbar(), nullptr);
    EXPECT_EQ(toolbar()->barStyle(), platform::Toolbar::BarStyle::BlackTranslucent);
    ASSERT_EQ(toolbar()->items().size(), 2u);
    EXPECT_TRUE(toolbar()->items()[0]->isFlexibleSpace());
    ASSERT_TRUE(field->becomeFirstResponder());
    EXPECT_EQ(toolbar()->superview(), window.get());
    tapDone();
    EXPECT_EQ(form->calls, (std::vector<std::string>{"done"}));
    // No arrows: setEnablePrevious leaves the bar as it is.
    ToolbarOnKeyboard::setEnablePrevious(field.get(), false, false);
    ASSERT_EQ(toolbar()->items().size(), 2u);
    tapDone();
    // The count includes the tap before setEnablePrevious, so 2 means that Done still worked
    // afterwards.
    EXPECT_EQ(form->calls.size(), 2u);
}

TEST_F(ToolbarOnKeyboardTest, ArrowsCallTheirOperationsAndDisabledOnesCannotBeTapped) {
    struct Case {
        bool previous, next;
        std::vector<std::string> calls;  // after tapping Previous, Next, Done
    };
    const Case cases[] = {
        {true, true, {"previous", "next", "done"}},
        {false, true, {"next", "done"}},
        {true, false, {"previous", "done"}},
        {false, false, {"done"}},
    };
    // Each pass attaches a new toolbar and empties the list, so no enabled state or call carries
    // over. With {false, true} the tap on Previous adds nothing and the list reads next, done.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.previous << c.next);
        form->calls.clear();
        addPreviousNextDone();
        ASSERT_TRUE(field->becomeFirstResponder());
        ToolbarOnKeyboard::setEnablePrevious(field.get(), c.previous, c.next);
        EXPECT_EQ(arrows()->isEnabledForSegmentAtIndex(0), c.previous);
        EXPECT_EQ(arrows()->isEnabledForSegmentAtIndex(1), c.next);
        tapSegment(0);
        tapSegment(1);
        tapDone();
        EXPECT_EQ(form->calls, c.calls);
        EXPECT_EQ(arrows()->selectedSegmentIndex(), platform::SegmentedControl::kNoSegment) << "momentary";
        // Gives up the keyboard so that the next pass's becomeFirstResponder brings up that pass's
        // toolbar.
        field->resignFirstResponder();
    }
}

TEST_F(ToolbarOnKeyboardTest, SetEnablePreviousOnAFieldWithoutTheToolbarDoesNothing) {
    ToolbarOnKeyboard::setEnablePrevious(field.get(), false, false);
    EXPECT_EQ(field->inputAccessoryView(), nullptr);
    // An accessory of another kind is left alone too.
    auto plain = ui_test::makeView({{0, 0}, {320, 44}});
    field->setInputAccessoryView(plain.get());
    ToolbarOnKeyboard::setEnablePrevious(field.get(), false, false);
    EXPECT_EQ(field->inputAccessoryView(), plain.get());
}

TEST_F(ToolbarOnKeyboardTest, TheToolbarDoesNotKeepItsTargetAlive) {
    addPreviousNextDone();
    ASSERT_TRUE(field->becomeFirstResponder());
    // The weak reference watches the form without holding it. Once the fixture's own reference is
    // cleared, a failed lock proves that neither the toolbar nor its items own the target.
    platform::WeakRef<Form> seen(form);
    form = nullptr;
    EXPECT_FALSE(seen.lock());
    EXPECT_EQ(arrows()->buttonTarget(), nullptr);
    tapSegment(1);  // nothing to call: nothing happens
    tapDone();
}

TEST_F(ToolbarOnKeyboardTest, PictureOfTheToolbarOverTheKeyboardOnAPhone) {
    ui_test::ProfileScope profile("iphone-retina");
    // SetUp showed its screen under the earlier profile, so that window is hidden and a new screen
    // is made under the phone's. The field is then moved to the new root view.
    window->setHidden(true);
    showScreen(InterfaceOrientation::Portrait);  // the phone's screen
    root->view()->addSubview(field.get());
    addPreviousNextDone();
    // One arrow disabled and one enabled puts both looks in a single picture.
    ToolbarOnKeyboard::setEnablePrevious(field.get(), false, true);
    field->setText("Anna");
    ASSERT_TRUE(field->becomeFirstResponder());
    play(1.2);  // the caret in the shown part of its blink
    platform::Compositor compositor;
    EXPECT_TRUE(knot_test::matchesGolden(compositor.compose(window.get()), "keyboard_toolbar_iphone-retina"));
}

}  // namespace

}  // namespace toolbar_on_keyboard_test_cpp
