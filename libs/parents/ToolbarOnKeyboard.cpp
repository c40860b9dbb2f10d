/*
 * Hangs a toolbar over the keyboard as a text field's input accessory view. Both add functions end
 * in installToolbar, which puts the flexible space and Done after the items it is given, so the
 * arrows, when there are any, come first. Nothing is kept here: setEnablePrevious finds the bar
 * and its arrows again through the field.
 */
#include "parents/ToolbarOnKeyboard.h"

#include <vector>

#include "parents/KBSegmentedNextPrevious.h"
#include "platform/widgets/Toolbar.h"

using platform::BarButtonItem;
using platform::Ref;

namespace ToolbarOnKeyboard {

namespace {

void installToolbar(platform::TextField* field, platform::Object* target, const platform::Selector& doneAction,
                    std::vector<Ref<BarButtonItem>> items) {
    platform::WeakRef<platform::Object> weakTarget(target);
    items.push_back(BarButtonItem::systemItem(BarButtonItem::SystemItem::FlexibleSpace, nullptr));
    // The block holds the target weakly, so the bar does not keep it alive, and locks it for the
    // length of the call, so it cannot go away in the middle of its own action.
    items.push_back(BarButtonItem::systemItem(BarButtonItem::SystemItem::Done, [weakTarget, doneAction] {
        Ref<platform::Object> t = weakTarget.lock();
        if (doneAction.respondsOn(t.get())) doneAction.invoke(t.get());
    }));
    auto bar = platform::make<platform::Toolbar>([](platform::Toolbar& t) { return t.initWithFrame({}); });
    bar->setBarStyle(platform::Toolbar::BarStyle::BlackTranslucent);
    bar->setItems(items);
    bar->sizeToFit();
    field->setInputAccessoryView(bar.get());
}

}  // namespace

void addDoneOnKeyboardWithTarget(platform::TextField* field, platform::Object* target,
                                 const platform::Selector& action) {
    installToolbar(field, target, action, {});
}

void addPreviousNextDoneOnKeyboardWithTarget(platform::TextField* field, platform::Object* target,
                                             const platform::Selector& previousAction,
                                             const platform::Selector& nextAction,
                                             const platform::Selector& doneAction) {
    auto arrows = platform::make<KBSegmentedNextPrevious>(
        [&](KBSegmentedNextPrevious& s) { return s.initWithTarget(target, previousAction, nextAction); });
    arrows->setTintColor({1, 1, 1, 1});  // on the black bar
    installToolbar(field, target, doneAction, {BarButtonItem::itemWithCustomView(arrows.get())});
}

void setEnablePrevious(platform::TextField* field, bool previous, bool next) {
    // The arrows are looked for in the first item only, where
    // addPreviousNextDoneOnKeyboardWithTarget puts them; segment 0 is Previous and 1 is Next. A
    // new item put before them would turn this into a no-op.
    auto* bar = dynamic_cast<platform::Toolbar*>(field->inputAccessoryView());
    if (!bar || bar->items().empty()) return;
    auto* segments = dynamic_cast<platform::SegmentedControl*>(bar->items().front()->customView());
    if (!segments || segments->numberOfSegments() < 2) return;
    segments->setEnabledForSegmentAtIndex(previous, 0);
    segments->setEnabledForSegmentAtIndex(next, 1);
}

}  // namespace ToolbarOnKeyboard
