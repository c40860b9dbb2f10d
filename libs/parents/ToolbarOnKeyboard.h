// Keyboard toolbars for text fields: a black translucent bar over the
// keyboard with a Done button at the right, and optionally Previous/Next
// arrows at the left. Each button calls an operation (a selector taking no
// arguments) on the target, which is held weakly.
//
//   ToolbarOnKeyboard::addPreviousNextDoneOnKeyboardWithTarget(field, form, PF_SEL(Form::previous),
//                                                               PF_SEL(Form::next), PF_SEL(Form::done));
//   ToolbarOnKeyboard::setEnablePrevious(field, false, true);   // on the first field
#pragma once

#include "platform/foundation/Selector.h"
#include "platform/widgets/TextField.h"

namespace ToolbarOnKeyboard {

// Sets the field's input accessory view to a toolbar of a flexible space and
// the Done item.
void addDoneOnKeyboardWithTarget(platform::TextField* field, platform::Object* target,
                                 const platform::Selector& action);
// The same toolbar with a KBSegmentedNextPrevious before the space.
void addPreviousNextDoneOnKeyboardWithTarget(platform::TextField* field, platform::Object* target,
                                             const platform::Selector& previousAction,
                                             const platform::Selector& nextAction,
                                             const platform::Selector& doneAction);
// Enables or disables the Previous and Next segments when the field's
// accessory is a toolbar whose first item holds a segmented control of at
// least two segments; does nothing otherwise.
void setEnablePrevious(platform::TextField* field, bool previous, bool next);

}  // namespace ToolbarOnKeyboard
