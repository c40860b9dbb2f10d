/*
 * Checks how text fields and the shared keyboard work together: who has focus, what is typed
 * where, which notifications are posted and in what order, and when the caret shows. The fixture
 * puts two fields in a window and records the keyboard and editing notifications, so a test acts
 * and then compares the record, clearing it between stages. Text is typed into the keyboard, which
 * passes it to the field that has focus at that moment. Since the keyboard is shared by the whole
 * process, focus is given up at the end of a test.
 */
#include "platform/widgets/TextField.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "WidgetTestSupport.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/DisplayLink.h"

namespace text_field_test_cpp {

using namespace platform;
using widget_test::FreshApp;
using widget_test::makeView;
using widget_test::panelMatches;
using widget_test::ProfileScope;

namespace {

// A notification's contents, copied out while it is delivered. The object serves for comparing
// identity, and the frames are empty when the user info holds none.
struct Posted {
    std::string name;
    Object* object;
    std::optional<Rect> begin, end;
    double duration;
};

// Two fields are needed to see focus pass from one to the other. The observers are added last, so
// the setup of the window leaves no entries in the record.
struct TextFieldTest : ::testing::Test {
    TextFieldTest() {
        window = makeView<Window>({{0, 0}, {768, 1024}});
        field = makeView<TextField>({{100, 100}, {200, 31}});
        other = makeView<TextField>({{100, 200}, {200, 31}});
        window->addSubview(field);
        window->addSubview(other);
        window->makeKeyAndVisible();
        // The one record takes in all six names, so it shows how editing and keyboard
        // notifications follow one another. Both fields' posts are recorded.
        for (const char* name : {kKeyboardWillShowNotification, kKeyboardDidShowNotification,
                                 kKeyboardWillHideNotification, kKeyboardDidHideNotification,
                                 kTextFieldTextDidBeginEditingNotification, kTextFieldTextDidEndEditingNotification})
            tokens.push_back(
                NotificationCenter::defaultCenter()->addObserver(name, nullptr, nullptr, [this](Notification* n) {
                    const Value& info = n->userInfo();
                    posted.push_back({n->name(), n->object(),
                                      Keyboard::frameFromUserInfo(info, kKeyboardFrameBeginUserInfoKey),
                                      Keyboard::frameFromUserInfo(info, kKeyboardFrameEndUserInfoKey),
                                      info[kKeyboardAnimationDurationUserInfoKey].realValue()});
                }));
    }
    ~TextFieldTest() override {
        // The observers hold a pointer to this fixture and go first. Giving up focus on the next
        // line can post more notifications, which then no longer reach the record.
        for (const ObserverToken& t : tokens) NotificationCenter::defaultCenter()->removeObserver(t);
        Keyboard::shared().focus(nullptr);
        window->setHidden(true);
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const Posted& p : posted) out.push_back(p.name);
        return out;
    }

    // Declared before the app and the window, so the profile is in force when they are made and is
    // dropped after they are gone.
    ProfileScope profile{"ipad"};
    FreshApp app;
    Ref<Window> window;
    Ref<TextField> field, other;
    std::vector<ObserverToken> tokens;
    std::vector<Posted> posted;
};

TEST_F(TextFieldTest, ATapFocusesAndTheKeyboardTypesIntoTheField) {
    window->beginTouch(1, {150, 115});
    window->endTouch(1, {150, 115});
    EXPECT_TRUE(field->isEditing());
    EXPECT_EQ(Keyboard::shared().client(), field.get());
    // Editing begins before the keyboard comes, so that its will-show finds
    // the field being edited.
    EXPECT_EQ(names(), (std::vector<std::string>{kTextFieldTextDidBeginEditingNotification,
                                                 kKeyboardWillShowNotification, kKeyboardDidShowNotification}));
    // The frames: up from below the bottom edge of the 768 x 1024 screen.
    ASSERT_TRUE(posted[1].end && posted[1].begin);
    EXPECT_EQ(*posted[1].end, (Rect{{0, 1024 - 264}, {768, 264}}));
    EXPECT_EQ(*posted[1].begin, (Rect{{0, 1024}, {768, 264}}));
    EXPECT_EQ(posted[1].duration, Keyboard::kAnimationDuration);
    // The keyboard's notification carries the field that brought it up.
    EXPECT_EQ(posted[1].object, field.get());

    Keyboard::shared().typeText("Hé");
    Keyboard::shared().typeText("llo");
    EXPECT_EQ(field->text(), "Héllo");
    // "Héllo" has five letters but six bytes in UTF-8. Four backspaces leave one letter; removing
    // single bytes would leave "H" and half of the é.
    for (int i = 0; i < 4; ++i) Keyboard::shared().typeBackspace();
    EXPECT_EQ(field->text(), "H");  // the two-byte letter went as one
    EXPECT_EQ(other->text(), "");

    // Another field takes the keyboard without hiding it.
    posted.clear();
    ASSERT_TRUE(other->becomeFirstResponder());
    EXPECT_FALSE(field->isEditing());
    EXPECT_EQ(names(), (std::vector<std::string>{kTextFieldTextDidEndEditingNotification,
                                                 kTextFieldTextDidBeginEditingNotification}));
    posted.clear();
    // With no other field taking over, the keyboard goes away too. Entry 0 is the end of editing
    // and entry 1 the will-hide, whose begin frame is where the keyboard stood.
    other->resignFirstResponder();
    EXPECT_EQ(names(), (std::vector<std::string>{kTextFieldTextDidEndEditingNotification, kKeyboardWillHideNotification,
                                                 kKeyboardDidHideNotification}));
    EXPECT_EQ(*posted[1].begin, (Rect{{0, 1024 - 264}, {768, 264}}));
    Keyboard::shared().typeText("lost");  // nobody has the keyboard
    EXPECT_EQ(other->text(), "");
}

// Refuses a replacement that is exactly "x" and, when allowBegin is off, any start of editing.
struct Refusing : TextFieldDelegate {
    bool allowBegin = true;
    int returns = 0;
    bool shouldChangeCharacters(TextField*, std::size_t, std::size_t, const std::string& s) override {
        return s != "x";
    }
    bool textFieldShouldBeginEditing(TextField*) override { return allowBegin; }
    // Gives up focus from within the callback, so Return both counts and ends editing.
    bool textFieldShouldReturn(TextField* f) override {
        ++returns;
        f->resignFirstResponder();
        return true;
    }
};

// A field's accessory bar sits on the keyboard: the frames the keyboard
// posts cover both, so whoever keeps a field above the keyboard keeps it
// above the bar too.
TEST_F(TextFieldTest, TheKeyboardsFramesCoverTheAccessoryBar) {
    auto bar = makeView({{0, 0}, {768, 44}});
    field->setInputAccessoryView(bar);
    ASSERT_TRUE(field->becomeFirstResponder());
    // The keyboard's own frame, without the bar, which the checks below add by hand.
    const Rect keyboard = Keyboard::shownFrame();
    ASSERT_FALSE(posted.empty());
    // Points into the record, so it must not be used after the record is cleared below.
    const Posted* willShow = nullptr;
    for (const Posted& p : posted)
        if (p.name == kKeyboardWillShowNotification) willShow = &p;
    ASSERT_TRUE(willShow && willShow->end);
    // The keyboard is 264 points high and starts at y = 760. With the 44-point bar the area starts
    // at 716 and is 308 high.
    EXPECT_EQ(*willShow->end, (Rect{{0, keyboard.minY() - 44}, {keyboard.width(), keyboard.height() + 44}}));
    EXPECT_EQ(willShow->end->minY(), bar->frame().minY()) << "the bar's top is the covered area's top";
    posted.clear();
    field->resignFirstResponder();
    ASSERT_FALSE(posted.empty());
    for (const Posted& p : posted) {
        if (p.name == kKeyboardWillHideNotification) {
            // Hiding starts from the combined frame as well: keyboard and bar leave together.
            EXPECT_EQ(p.begin->height(), keyboard.height() + 44);
        }
    }
    // Without a bar the frames are the keyboard's own.
    posted.clear();
    ASSERT_TRUE(other->becomeFirstResponder());
    for (const Posted& p : posted) {
        if (p.name == kKeyboardWillShowNotification) {
            EXPECT_EQ(*p.end, keyboard);
        }
    }
}

TEST_F(TextFieldTest, NumberPadsDelegatesAndTheReturnKey) {
    Refusing delegate;
    field->setDelegate(&delegate);
    field->setKeyboardType(TextField::KeyboardType::NumberPad);
    ASSERT_TRUE(field->becomeFirstResponder());
    // The number pad lets digits through and drops the rest of the string, the line break
    // included, so 2, 0, 1 and 3 remain.
    Keyboard::shared().typeText("2a0\n1x3");
    EXPECT_EQ(field->text(), "2013");
    // The type is changed in the middle of editing and applies to the very next text typed.
    field->setKeyboardType(TextField::KeyboardType::Default);
    Keyboard::shared().typeText("x");  // refused by the delegate
    Keyboard::shared().typeText("y");
    EXPECT_EQ(field->text(), "2013y");
    Keyboard::shared().typeReturn();
    // The one return is from typeReturn; the line break typed on the number pad did not count.
    EXPECT_EQ(delegate.returns, 1);
    EXPECT_FALSE(field->isEditing());
    EXPECT_FALSE(Keyboard::shared().isVisible());
    // A delegate that refuses makes becomeFirstResponder return false, and editing doesn't start.
    delegate.allowBegin = false;
    EXPECT_FALSE(field->becomeFirstResponder());
    // A field leaving the window gives the keyboard back.
    ASSERT_TRUE(other->becomeFirstResponder());
    other->removeFromSuperview();
    EXPECT_FALSE(Keyboard::shared().isVisible());
    // The delegate is a local that ends with this test body, while the field lives on in the
    // fixture, so the field must let go of it here.
    field->setDelegate(nullptr);
}

TEST_F(TextFieldTest, TheCaretBlinksWhileEditingAndShowsAgainOnEachEdit) {
    EXPECT_FALSE(field->isCaretVisible());
    // Taken before focus, so that the caret's times can be counted from the moment editing starts.
    const double t = Display::main().now();
    const double blink = TextField::kCaretBlinkInterval;
    ASSERT_TRUE(field->becomeFirstResponder());
    // The field is empty here and when it is drawn again below, so the caret is what can make the
    // two pictures differ.
    const Picture withCaret = field->render();
    struct Sample {
        double at;
        bool shown;
    };
    // The caret is shown for one interval and hidden for the next. The times rise, since the
    // display clock is stepped forward from one to the other.
    for (const Sample& s : {Sample{blink / 2, true}, Sample{blink * 1.5, false}, Sample{blink * 2.5, true}}) {
        Display::main().stepTo(t + s.at);
        EXPECT_EQ(field->isCaretVisible(), s.shown) << s.at;
    }
    Display::main().stepTo(t + blink * 3.5);
    EXPECT_FALSE(field->isCaretVisible());
    EXPECT_FALSE(field->render().pixels == withCaret.pixels) << "the hidden caret is not drawn";
    Keyboard::shared().typeText("a");
    EXPECT_TRUE(field->isCaretVisible()) << "typing shows it at once";
    // Typing at 3.5 intervals started the blink afresh. At 4.4 the caret is 0.9 into its shown
    // interval, and at 4.6 it is 1.1 in and hidden; on the old rhythm it would still be shown at
    // 4.6.
    Display::main().stepTo(t + blink * 4.4);
    EXPECT_TRUE(field->isCaretVisible());
    Display::main().stepTo(t + blink * 4.6);
    EXPECT_FALSE(field->isCaretVisible());
    ASSERT_TRUE(other->becomeFirstResponder());
    EXPECT_FALSE(field->isCaretVisible());
    EXPECT_TRUE(other->isCaretVisible());
}

TEST(TextFieldPictures, PlaceholderTextSecureAndEditing) {
    EXPECT_TRUE(panelMatches("widgets_text_fields", {320, 130}, [](View* root) {
        // The setup runs after the common settings, so it can replace them, as the second field
        // does with its border, and before the field joins the root.
        auto add = [&](double y, const std::string& text, auto&& setup) {
            auto f = makeView<TextField>({{10, y}, {300, 26}});
            f->setBorderStyle(TextField::BorderStyle::RoundedRect);
            f->setPlaceholder("Placeholder");
            f->setText(text);
            setup(*f);
            root->addSubview(f);
        };
        add(5, "", [](TextField&) {});
        add(36, "Some text", [](TextField& f) { f.setBorderStyle(TextField::BorderStyle::Line); });
        add(67, "secret", [](TextField& f) { f.setSecureTextEntry(true); });
        add(98, "Typing", [](TextField& f) { ASSERT_TRUE(f.becomeFirstResponder()); });
    }));
    // No fixture cleans up here, so the focus taken by the last field is given back by hand.
    Keyboard::shared().focus(nullptr);
}

}  // namespace

}  // namespace text_field_test_cpp
