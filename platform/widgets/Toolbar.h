// A bar of button items, as shown above the keyboard: titled items become
// buttons, custom-view items keep their view's width, and flexible spaces
// share the room that is left evenly, so that a flexible space before a
// "Done" item pushes it to the right edge.
//
//   auto bar = platform::make<platform::Toolbar>([](platform::Toolbar& t) { return t.initWithFrame({}); });
//   bar->setBarStyle(platform::Toolbar::BarStyle::BlackTranslucent);
//   bar->setItems({platform::BarButtonItem::systemItem(platform::BarButtonItem::SystemItem::FlexibleSpace, nullptr),
//                  platform::BarButtonItem::systemItem(platform::BarButtonItem::SystemItem::Done, [&] { ... })});
//   bar->sizeToFit();   // 44 points high
#pragma once

#include <vector>

#include "platform/widgets/NavigationBar.h"

namespace platform {

class Toolbar : public DrawnView {
public:
    enum class BarStyle { Default = 0, Black = 1, BlackTranslucent = 2 };
    static constexpr double kHeight = 44;
    static constexpr double kEdgeMargin = 6;
    static constexpr double kItemSpacing = 10;

    BarStyle barStyle() const { return _style; }
    void setBarStyle(BarStyle style);
    const std::vector<Ref<BarButtonItem>>& items() const { return _items; }
    void setItems(const std::vector<Ref<BarButtonItem>>& items);
    // The view shown for the item at `index`: its button, its custom view, or
    // null for a space.
    View* viewForItem(std::size_t index) const;
    // The bar's height; the width it has, or the screen's width when it has
    // none.
    void sizeToFit();

    void layoutSubviews() override;

protected:
    ~Toolbar() override = default;
    void draw(Canvas& canvas, const Rect& bounds) override;

private:
    Color tint() const;

    BarStyle _style = BarStyle::Default;
    std::vector<Ref<BarButtonItem>> _items;
    std::vector<Ref<View>> _views;  // one per item; null for spaces
};

}  // namespace platform
