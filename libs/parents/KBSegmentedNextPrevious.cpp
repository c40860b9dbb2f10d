/*
 * Turns taps on a two-segment control into calls on a weakly held target: the control listens to
 * its own ValueChanged event, and the handler picks the stored selector by segment index.
 */
#include "parents/KBSegmentedNextPrevious.h"

bool KBSegmentedNextPrevious::initWithTarget(platform::Object* target, const platform::Selector& previousSelector,
                                             const platform::Selector& nextSelector) {
    // The order of the items fixes the indices the handler tests.
    if (!initWithItems({"Previous", "Next"})) return false;
    setMomentary(true);
    _buttonTarget = target;
    _previousSelector = previousSelector;
    _nextSelector = nextSelector;
    addTarget(this, PF_SEL(KBSegmentedNextPrevious::segmentedControlHandler), platform::ControlEvent::ValueChanged);
    return true;
}

void KBSegmentedNextPrevious::segmentedControlHandler(platform::Control* control) {
    auto* segments = dynamic_cast<platform::SegmentedControl*>(control);
    if (!segments) return;
    const int index = segments->selectedSegmentIndex();
    if (index != 0 && index != 1) return;
    const platform::Selector& selector = index == 0 ? _previousSelector : _nextSelector;
    // The strong reference keeps the target alive until the call returns.
    platform::Ref<platform::Object> target = _buttonTarget.lock();
    // A target that does not answer the operation is left alone.
    if (selector.respondsOn(target.get())) selector.invoke(target.get());
}
