/*
 * Draws a centred row of dots, one per page, and moves a page back or forward on a tap. Drawing
 * and tap handling derive the row's left edge from sizeForNumberOfPages in the same way, so the
 * two must change together.
 */
#include "platform/widgets/PageControl.h"

#include <algorithm>

namespace platform {

void PageControl::setNumberOfPages(int pages) {
    _pages = std::max(0, pages);
    // Going from 5 pages to 2 with page 4 current gives page 1. The inner max keeps the upper
    // limit at 0 when there are no pages, as std::clamp needs limits in order.
    _current = std::clamp(_current, 0, std::max(0, _pages - 1));
    setNeedsDisplay();
}

void PageControl::setCurrentPage(int page) {
    page = std::clamp(page, 0, std::max(0, _pages - 1));
    if (page == _current) return;
    _current = page;
    setNeedsDisplay();
}

void PageControl::setHidesForSinglePage(bool hides) {
    _hidesForSinglePage = hides;
    setNeedsDisplay();
}

void PageControl::setPageIndicatorColor(const Color& color) {
    _dot = color;
    setNeedsDisplay();
}

void PageControl::setCurrentPageIndicatorColor(const Color& color) {
    _currentDot = color;
    setNeedsDisplay();
}

Size PageControl::sizeForNumberOfPages(int pages) {
    if (pages <= 0) return {};
    // Three pages take two pitches plus one diameter.
    return {(pages - 1) * kDotPitch + kDotDiameter, kDotDiameter};
}

void PageControl::draw(Canvas& canvas, const Rect& bounds) {
    if (_pages <= 0 || (_pages == 1 && _hidesForSinglePage)) return;
    const Size size = sizeForNumberOfPages(_pages);
    const double x0 = bounds.midX() - size.width / 2, y = bounds.midY() - kDotDiameter / 2;
    for (int i = 0; i < _pages; ++i)
        canvas.fillRoundedRect({{x0 + i * kDotPitch, y}, {kDotDiameter, kDotDiameter}}, kDotDiameter / 2,
                               i == _current ? _currentDot : _dot);
}

void PageControl::endTracking(const Point& point, bool inside) {
    if (!inside || _pages <= 1) return;
    const double x0 = bounds().midX() - sizeForNumberOfPages(_pages).width / 2;
    const double currentX = x0 + _current * kDotPitch + kDotDiameter / 2;
    const int before = _current;
    // Only the side of the current dot's centre counts, not which dot was hit. setCurrentPage
    // clamps, so a tap past either end changes nothing and sends no event.
    setCurrentPage(_current + (point.x < currentX ? -1 : 1));
    if (_current != before) sendActionsForControlEvents(ControlEvent::ValueChanged);
}

}  // namespace platform
