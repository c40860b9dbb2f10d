// A row of dots, one per page, the current one brighter. A tap on the left
// or right of the current dot moves one page that way and sends
// ValueChanged (the owner then scrolls its pages).
//
//   dots->setNumberOfPages(5);
//   dots->addAction(platform::ControlEvent::ValueChanged, [&](platform::Control*) {
//       carousel->setContentOffset({dots->currentPage() * 768.0, 0}, platform::Animated::Yes);
//   });
//   // from the scroll view's didScroll:  dots->setCurrentPage(page);
#pragma once

#include "platform/widgets/Control.h"

namespace platform {

class PageControl : public Control {
public:
    static constexpr double kDotDiameter = 7;
    static constexpr double kDotPitch = 16;

    int numberOfPages() const { return _pages; }
    void setNumberOfPages(int pages);
    // Clamped to the pages.
    int currentPage() const { return _current; }
    void setCurrentPage(int page);
    bool hidesForSinglePage() const { return _hidesForSinglePage; }
    void setHidesForSinglePage(bool hides);
    void setPageIndicatorColor(const Color& color);
    void setCurrentPageIndicatorColor(const Color& color);
    // The size the dots of `pages` pages take.
    static Size sizeForNumberOfPages(int pages);

protected:
    ~PageControl() override = default;
    void draw(Canvas& canvas, const Rect& bounds) override;
    void endTracking(const Point& point, bool inside) override;
    void stateDidChange() override {}

private:
    int _pages = 0;
    int _current = 0;
    bool _hidesForSinglePage = false;
    Color _dot{1, 1, 1, 0.35};
    Color _currentDot{1, 1, 1, 1};
};

}  // namespace platform
