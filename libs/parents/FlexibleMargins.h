// Keeps a view's size and its relative place when its parent is resized: the
// change of the parent's width (height) is shared between the left and right
// (top and bottom) margins in proportion to their sizes, as views with
// flexible margins on all four sides behave.
//
//   const platform::Size old = bounds().size;
//   setFrame(newFrame);
//   keepRelativePlace(card, old, bounds().size);
#pragma once

#include "platform/ui/View.h"

inline void keepRelativePlace(platform::View* view, const platform::Size& oldParent, const platform::Size& newParent) {
    if (!view || oldParent == newParent) return;
    const platform::Rect f = view->frame();
    auto share = [](double before, double after, double oldSide, double newSide) {
        const double margins = before + after;
        const double delta = newSide - oldSide;
        return before + (margins != 0 ? delta * before / margins : delta / 2);
    };
    const double x = share(f.minX(), oldParent.width - f.maxX(), oldParent.width, newParent.width);
    const double y = share(f.minY(), oldParent.height - f.maxY(), oldParent.height, newParent.height);
    view->setFrame({{x, y}, f.size});
}
