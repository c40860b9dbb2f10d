// The Previous/Next control of the keyboard toolbar: a momentary segmented
// control whose "Previous" segment calls one operation on the target and
// whose "Next" segment calls another. The target is held weakly, so that a
// screen that owns the field and is the toolbar's target is not kept alive
// by it; once the target is gone, taps do nothing.
//
//   auto arrows = platform::make<KBSegmentedNextPrevious>([&](KBSegmentedNextPrevious& s) {
//       return s.initWithTarget(form, PF_SEL(Form::previousField), PF_SEL(Form::nextField));
//   });
#pragma once

#include "platform/foundation/Selector.h"
#include "platform/widgets/SegmentedControl.h"

class KBSegmentedNextPrevious : public platform::SegmentedControl {
public:
    // The selectors' methods take no arguments.
    bool initWithTarget(platform::Object* target, const platform::Selector& previousSelector,
                        const platform::Selector& nextSelector);
    // Segment 0 calls the previous operation, segment 1 the next one.
    void segmentedControlHandler(platform::Control* control);

    platform::Object* buttonTarget() const { return _buttonTarget.lock().get(); }
    const platform::Selector& previousSelector() const { return _previousSelector; }
    const platform::Selector& nextSelector() const { return _nextSelector; }

protected:
    ~KBSegmentedNextPrevious() override = default;

private:
    platform::WeakRef<platform::Object> _buttonTarget;
    platform::Selector _previousSelector;
    platform::Selector _nextSelector;
};
