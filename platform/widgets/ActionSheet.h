// A column of choices that rises from the bottom of a view over a dimmed
// background: an optional title, the other buttons, a destructive one in
// red and the cancel button apart at the bottom. A tap on a button (or on
// the dimmed area, which counts as cancel) dismisses the sheet and tells the
// delegate which button it was.
//
//   auto sheet = platform::ActionSheet::sheet("Share", "Cancel", "", {"Copy link", "Mail"});
//   sheet->setDelegate(this);
//   sheet->showInView(parentsView);      // cancel is index 0 here, "Copy link" 1, "Mail" 2
#pragma once

#include <string>
#include <vector>

#include "platform/widgets/Button.h"
#include "platform/widgets/Label.h"

namespace platform {

class ActionSheet;

class ActionSheetDelegate {
public:
    virtual void actionSheetClickedButtonAtIndex(ActionSheet* sheet, int index) { (void)sheet, (void)index; }

protected:
    ~ActionSheetDelegate() = default;
};

class ActionSheet : public View {
public:
    // Autoreleased. Buttons are numbered cancel first, then destructive,
    // then the others; empty titles add no cancel or destructive button.
    static ActionSheet* sheet(const std::string& title, const std::string& cancelTitle,
                              const std::string& destructiveTitle, const std::vector<std::string>& otherTitles);
    bool initWithTitle(const std::string& title, const std::string& cancelTitle, const std::string& destructiveTitle,
                       const std::vector<std::string>& otherTitles);

    void setDelegate(ActionSheetDelegate* delegate) { _delegate = delegate; }
    int tag() const { return _tag; }
    void setTag(int tag) { _tag = tag; }
    int numberOfButtons() const { return static_cast<int>(_buttons.size()); }
    int cancelButtonIndex() const { return _hasCancel ? 0 : -1; }
    int destructiveButtonIndex() const { return _hasDestructive ? (_hasCancel ? 1 : 0) : -1; }
    Button* buttonAtIndex(int index) const;

    void showInView(View* view);
    bool isVisible() const { return superview() != nullptr; }
    void dismissWithClickedButtonIndex(int index);

    void layoutSubviews() override;
    void touchesEnded(const TouchSet& touches, Event* event) override;

protected:
    ~ActionSheet() override = default;

private:
    void clicked(int index);

    ActionSheetDelegate* _delegate = nullptr;
    int _tag = 0;
    bool _hasCancel = false;
    bool _hasDestructive = false;
    Ref<DrawnView> _panel;
    Ref<Label> _title;
    std::vector<Ref<Button>> _buttons;
};

}  // namespace platform
