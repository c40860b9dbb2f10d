// The bar across the top of a navigation controller's screen: a title in
// the middle and a button item at each side. System items give the usual
// "Done" (bold) and "Cancel" buttons. On a toolbar an item may also be a
// flexible space (it takes an even share of the room left) or hold a view of
// its own.
//
//   auto done = platform::BarButtonItem::systemItem(platform::BarButtonItem::SystemItem::Done,
//                                                   [&] { controller->dismissViewControllerAnimated(false); });
//   bar->setItem({.title = "Information", .rightItem = done});
#pragma once

#include <functional>
#include <string>

#include "platform/widgets/Button.h"
#include "platform/widgets/Label.h"

namespace platform {

class BarButtonItem : public Object {
public:
    enum class SystemItem { Done, Cancel, FlexibleSpace };
    enum class Style { Plain, Done };
    using Action = std::function<void()>;

    static BarButtonItem* item(const std::string& title, Style style, Action action);
    static BarButtonItem* systemItem(SystemItem item, Action action);
    static BarButtonItem* itemWithCustomView(View* view);
    bool initWithTitle(const std::string& title, Style style, Action action);

    bool isFlexibleSpace() const { return _flexible; }
    View* customView() const { return _customView.get(); }

    const std::string& title() const { return _title; }
    Style style() const { return _style; }
    bool isEnabled() const { return _enabled; }
    void setEnabled(bool enabled) { _enabled = enabled; }
    // What a tap does from now on (a controller that takes over an item made
    // elsewhere points it at itself).
    void setAction(Action action) { _action = std::move(action); }
    void trigger() const {
        if (_enabled && _action) _action();
    }

protected:
    ~BarButtonItem() override = default;

private:
    std::string _title;
    Style _style = Style::Plain;
    Action _action;
    bool _enabled = true;
    bool _flexible = false;
    Ref<View> _customView;
};

// The button that shows a titled item in a bar, added to `bar`.
Ref<Button> makeBarButton(View* bar, BarButtonItem* item, const Color& tint);

struct NavigationItem {
    std::string title = {};
    Ref<BarButtonItem> leftItem = {};
    Ref<BarButtonItem> rightItem = {};
};

class NavigationBar : public DrawnView {
public:
    static constexpr double kHeight = 44;

    bool initWithFrame(const Rect& frame) override;
    const NavigationItem& item() const { return _item; }
    void setItem(const NavigationItem& item);
    void setTintColor(const Color& color);
    // The buttons shown for the items, or null.
    Button* leftButton() const { return _left.get(); }
    Button* rightButton() const { return _right.get(); }

    void layoutSubviews() override;

protected:
    ~NavigationBar() override = default;
    void draw(Canvas& canvas, const Rect& bounds) override;

private:
    Ref<Button> buttonFor(BarButtonItem* item);

    NavigationItem _item;
    Color _tint{0.1, 0.4, 0.95, 1};
    Ref<Label> _title;
    Ref<Button> _left, _right;
};

}  // namespace platform
