// A row of titled segments, one of which is selected. A tap on an enabled
// segment selects it and sends ValueChanged; a tap on a disabled segment
// does nothing. A momentary control selects the segment only while its
// actions run, and shows none selected afterwards.
//
//   auto arrows = platform::make<platform::SegmentedControl>(
//       [](platform::SegmentedControl& s) { return s.initWithItems({"Previous", "Next"}); });
//   arrows->setMomentary(true);
//   arrows->addAction(platform::ControlEvent::ValueChanged, [&](platform::Control*) {
//       step(arrows->selectedSegmentIndex());
//   });
#pragma once

#include <string>
#include <vector>

#include "platform/widgets/Control.h"

namespace platform {

class SegmentedControl : public Control {
public:
    static constexpr int kNoSegment = -1;
    static constexpr double kHeight = 30;
    // Added to a title's width for its segment's width.
    static constexpr double kTitlePadding = 20;

    // Sized to fit the titles.
    bool initWithItems(const std::vector<std::string>& titles);

    int numberOfSegments() const { return static_cast<int>(_segments.size()); }
    // Empty for an index out of range.
    std::string titleForSegmentAtIndex(int index) const;
    bool isEnabledForSegmentAtIndex(int index) const;
    // Out-of-range indexes are ignored.
    void setEnabledForSegmentAtIndex(bool enabled, int index);
    bool isMomentary() const { return _momentary; }
    void setMomentary(bool momentary) { _momentary = momentary; }
    int selectedSegmentIndex() const { return _selected; }
    // From the program: no action is sent.
    void setSelectedSegmentIndex(int index);
    void setTintColor(const Color& color);
    // The segment under `point` (bounds space), or kNoSegment.
    int segmentAtPoint(const Point& point) const;
    void sizeToFit();

protected:
    ~SegmentedControl() override = default;
    void draw(Canvas& canvas, const Rect& bounds) override;
    void endTracking(const Point& point, bool inside) override;

private:
    struct Segment {
        std::string title;
        bool enabled = true;
    };
    Rect segmentRect(int index) const;

    std::vector<Segment> _segments;
    bool _momentary = false;
    int _selected = kNoSegment;
    Color _tint{0.1, 0.4, 0.95, 1};
    Ref<Font> _font;
};

}  // namespace platform
