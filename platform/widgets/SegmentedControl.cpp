/*
 * Splits the bounds into equal-width segments, draws them and turns a finger lifted over one into
 * a selection. Drawing and hit testing both take their boxes from segmentRect, so the painted
 * segment and the one that reacts stay the same. Taps and program calls both store the selection
 * through setSelectedSegmentIndex, but ValueChanged is sent from endTracking alone.
 */
#include "platform/widgets/SegmentedControl.h"

#include <algorithm>
#include <cmath>

namespace platform {

bool SegmentedControl::initWithItems(const std::vector<std::string>& titles) {
    if (!Control::initWithFrame({})) return false;
    // Needed before sizeToFit, which measures the titles with this font.
    _font = Font::fontWithName("DejaVu Sans Bold", 13);
    for (const std::string& title : titles) _segments.push_back({title, true});
    sizeToFit();
    return true;
}

std::string SegmentedControl::titleForSegmentAtIndex(int index) const {
    return index >= 0 && index < numberOfSegments() ? _segments[index].title : std::string();
}

bool SegmentedControl::isEnabledForSegmentAtIndex(int index) const {
    return index >= 0 && index < numberOfSegments() && _segments[index].enabled;
}

void SegmentedControl::setEnabledForSegmentAtIndex(bool enabled, int index) {
    if (index < 0 || index >= numberOfSegments()) return;
    _segments[index].enabled = enabled;
    setNeedsDisplay();
}

void SegmentedControl::setSelectedSegmentIndex(int index) {
    // An index out of range clears the selection instead of being ignored. A disabled segment can
    // still be selected this way; only taps check for that.
    _selected = index >= 0 && index < numberOfSegments() ? index : kNoSegment;
    setNeedsDisplay();
}

void SegmentedControl::setTintColor(const Color& color) {
    _tint = color;
    setNeedsDisplay();
}

void SegmentedControl::sizeToFit() {
    double widest = 0;
    for (const Segment& s : _segments)
        widest = std::max(widest, sizeWithFont(s.title, _font.get(), {1e9, 1e9}, LineBreakMode::Clip).width);
    Rect f = frame();
    // Every segment gets the widest title's width, rounded up before multiplying: a widest title
    // of 61.3 gives 82 each, so 246 for three segments. The origin is kept.
    f.size = {std::ceil(widest + kTitlePadding) * numberOfSegments(), kHeight};
    setFrame(f);
}

Rect SegmentedControl::segmentRect(int index) const {
    const Rect b = bounds();
    // The floor of 1 avoids dividing by zero when there are no segments.
    const double width = b.width() / std::max(1, numberOfSegments());
    return {{b.minX() + index * width, b.minY()}, {width, b.height()}};
}

int SegmentedControl::segmentAtPoint(const Point& point) const {
    for (int i = 0; i < numberOfSegments(); ++i)
        if (segmentRect(i).contains(point)) return i;
    return kNoSegment;
}

void SegmentedControl::endTracking(const Point& point, bool inside) {
    if (!inside) return;
    const int index = segmentAtPoint(point);
    // Also ends here for kNoSegment, since -1 fails the range check.
    if (!isEnabledForSegmentAtIndex(index)) return;
    // An action may drop the last outside reference, and the control is still used after the send.
    Ref<SegmentedControl> keep(this);
    setSelectedSegmentIndex(index);
    sendActionsForControlEvents(ControlEvent::ValueChanged);
    // Cleared only after the send, so actions can still read which segment was tapped.
    if (_momentary) setSelectedSegmentIndex(kNoSegment);
}

void SegmentedControl::draw(Canvas& canvas, const Rect& bounds) {
    const double alpha = isEnabled() ? 1 : 0.4;
    const Rect frameBox = bounds.insetBy(0.5, 0.5);
    canvas.fillRoundedRect(frameBox, 4, {_tint.red, _tint.green, _tint.blue, 0.15 * alpha});
    for (int i = 0; i < numberOfSegments(); ++i) {
        const Rect r = segmentRect(i);
        if (i == _selected) canvas.fillRect(r.insetBy(1, 1), {_tint.red, _tint.green, _tint.blue, 0.6 * alpha});
        if (i > 0)
            canvas.fillRect({{r.minX() - 0.5, r.minY()}, {1, r.height()}}, {_tint.red, _tint.green, _tint.blue, alpha});
        // The two dimmings multiply: a disabled segment in a disabled control is drawn at 0.35 *
        // 0.4 = 0.14.
        const double segmentAlpha = _segments[i].enabled ? alpha : 0.35 * alpha;
        const double line = _font->lineHeight();
        canvas.drawText(_segments[i].title, {{r.minX(), r.midY() - line / 2}, {r.width(), line + 0.5}}, _font.get(),
                        TextAlignment::Center, {_tint.red, _tint.green, _tint.blue, segmentAlpha},
                        LineBreakMode::TruncateTail);
    }
    canvas.strokeRoundedRect(frameBox, 4, 1, {_tint.red, _tint.green, _tint.blue, alpha});
}

}  // namespace platform
