// Toolbars, segmented controls and a text field's input accessory view:
// segments that select and send their action on a tap (a disabled one does
// nothing, a momentary one keeps no selection), a toolbar whose flexible
// space pushes its Done item to the right edge and whose Done sends its
// action, and the accessory that sits on the keyboard only while editing.
#include <gtest/gtest.h>

#include <vector>

#include "WidgetTestSupport.h"
#include "platform/widgets/SegmentedControl.h"
#include "platform/widgets/TextField.h"
#include "platform/widgets/Toolbar.h"

namespace toolbar_test_cpp {

using namespace platform;
using widget_test::FreshApp;
using widget_test::makeView;

namespace {

// A phone-sized window for controls to be tapped in. The profile comes first so that the app and
// the window are made under it.
struct ToolbarInWindow : ::testing::Test {
    ToolbarInWindow() {
        window = makeView<Window>({{0, 0}, {320, 480}});
        window->makeKeyAndVisible();
    }
    ~ToolbarInWindow() override {
        // Focus goes before the window is hidden, so the shared keyboard has no client left from
        // this test.
        Keyboard::shared().focus(nullptr);
        window->setHidden(true);
    }
    // Takes a point in the view's own coordinates and converts it to the window's, which is what
    // the touches need. The view must already be in the window and laid out.
    void tap(View* view, const Point& at) {
        const Point p = view->convertPointToView(at, nullptr);
        window->beginTouch(1, p);
        window->endTouch(1, p);
    }
    static Ref<SegmentedControl> segments() {
        return make<SegmentedControl>([](SegmentedControl& s) { return s.initWithItems({"Previous", "Next"}); });
    }
    ui_test::ProfileScope profile{"iphone"};
    FreshApp app;
    Ref<Window> window;
};

TEST_F(ToolbarInWindow, SegmentsSendTheirIndexAndDisabledOnesDoNothing) {
    // One row is one tap on a fresh control, which starts with nothing selected.
    struct Case {
        bool momentary;
        bool previousEnabled;
        int tapped;  // segment tapped
        int sent;    // index seen by the action; -1: no action
        int selectedAfter;
    };
    // In {true, true, 1, 1, -1} the action sees index 1, and afterwards the momentary control has
    // no selection. In {true, false, 0, -1, -1} the tapped segment is disabled, so no action comes
    // and sent keeps its -1.
    const Case cases[] = {
        {false, true, 1, 1, 1}, {false, true, 0, 0, 0},   {true, true, 1, 1, -1},
        {true, true, 0, 0, -1}, {true, false, 0, -1, -1}, {true, false, 1, 1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.momentary << c.previousEnabled << c.tapped);
        auto control = segments();
        EXPECT_EQ(control->numberOfSegments(), 2);
        EXPECT_EQ(control->titleForSegmentAtIndex(1), "Next");
        control->setMomentary(c.momentary);
        control->setEnabledForSegmentAtIndex(c.previousEnabled, 0);
        control->setCenter({160, 100});
        window->addSubview(control.get());
        int sent = -1, calls = 0;
        control->addAction(ControlEvent::ValueChanged, [&](Control*) {
            // The index has to be read inside the action: a momentary control has dropped its
            // selection by the time the tap returns.
            sent = control->selectedSegmentIndex();
            ++calls;
        });
        const Rect b = control->bounds();
        // Aims at the middle of one of two equal halves. In a control 200 points wide, segment 0
        // is tapped at 50 and segment 1 at 200 * 1.5 / 2 = 150.
        tap(control.get(), {b.minX() + b.width() * (c.tapped + 0.5) / 2, b.midY()});
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(calls, c.sent < 0 ? 0 : 1);
        EXPECT_EQ(control->selectedSegmentIndex(), c.selectedAfter);
        // The next case puts its control in the same place, so this one has to leave the window
        // first.
        control->removeFromSuperview();
    }
    auto control = segments();
    control->setEnabledForSegmentAtIndex(false, 5);  // out of range: ignored
    // An index past the end reads as disabled, even though nothing was stored for it.
    EXPECT_FALSE(control->isEnabledForSegmentAtIndex(5));
    EXPECT_TRUE(control->isEnabledForSegmentAtIndex(1));
}

TEST_F(ToolbarInWindow, AFlexibleSpacePushesDoneToTheRightAndDoneSendsItsAction) {
    int done = 0;
    auto bar = make<Toolbar>([](Toolbar& t) { return t.initWithFrame({}); });
    bar->setBarStyle(Toolbar::BarStyle::BlackTranslucent);
    auto arrows = segments();
    bar->setItems({BarButtonItem::itemWithCustomView(arrows.get()),
                   BarButtonItem::systemItem(BarButtonItem::SystemItem::FlexibleSpace, nullptr),
                   BarButtonItem::systemItem(BarButtonItem::SystemItem::Done, [&] { ++done; })});
    // The bar starts with an empty frame and isn't in the window yet; sizeToFit still gives it the
    // full width of 320 and the standard height.
    bar->sizeToFit();
    EXPECT_EQ(bar->frame().size, (Size{320, Toolbar::kHeight}));
    window->addSubview(bar.get());
    // The items get their places in layout, so the frames are read after it.
    bar->layoutIfNeeded();
    EXPECT_EQ(bar->viewForItem(0), arrows.get());
    // The space takes an index among the items but has no view, so Done is item 2, not 1.
    EXPECT_EQ(bar->viewForItem(1), nullptr);
    EXPECT_DOUBLE_EQ(arrows->frame().minX(), Toolbar::kEdgeMargin);
    EXPECT_DOUBLE_EQ(arrows->frame().midY(), Toolbar::kHeight / 2);
    View* doneButton = bar->viewForItem(2);
    ASSERT_NE(doneButton, nullptr);
    // Done ends one margin short of the right edge: the flexible space has taken up the width left
    // between the two other items.
    EXPECT_DOUBLE_EQ(doneButton->frame().maxX(), 320 - Toolbar::kEdgeMargin);
    tap(doneButton, doneButton->bounds().center());
    EXPECT_EQ(done, 1);
}

TEST_F(ToolbarInWindow, TheAccessorySitsOnTheKeyboardOnlyWhileEditing) {
    auto field = makeView<TextField>({{20, 100}, {200, 31}});
    window->addSubview(field.get());
    // Ten points wide on purpose: on the keyboard the bar is stretched to the window's 320 points
    // and keeps its height of 44.
    auto accessory = makeView({{0, 0}, {10, 44}});
    field->setInputAccessoryView(accessory.get());
    EXPECT_EQ(field->inputAccessoryView(), accessory.get());
    EXPECT_EQ(accessory->superview(), nullptr);
    ASSERT_TRUE(field->becomeFirstResponder());
    // The accessory is placed in the window itself, not in the field, and only once editing
    // starts.
    EXPECT_EQ(accessory->superview(), window.get());
    // The bar's lower edge meets the keyboard's top. With a keyboard of 200 points it would start
    // at 480 - 200 - 44 = 236.
    EXPECT_EQ(accessory->frame(), (Rect{{0, 480 - Keyboard::shownFrame().height() - 44}, {320, 44}}));
    field->resignFirstResponder();
    EXPECT_EQ(accessory->superview(), nullptr);
    // Set while editing: shown at once; replaced: the old one goes.
    ASSERT_TRUE(field->becomeFirstResponder());
    auto other = makeView({{0, 0}, {10, 30}});
    field->setInputAccessoryView(other.get());
    EXPECT_EQ(accessory->superview(), nullptr);
    EXPECT_EQ(other->superview(), window.get());
    field->removeFromSuperview();  // leaving the window ends editing
    EXPECT_EQ(other->superview(), nullptr);
}

}  // namespace

}  // namespace toolbar_test_cpp
