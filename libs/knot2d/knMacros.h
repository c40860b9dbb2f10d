// Small engine-wide helpers: the engine's assertion and its selector macro.
//
//   KNAssert(child != nullptr, "Child must be non-nil");
//   scheduler->scheduleSelector(KN_SEL(MyLayer::tick), layer, 0.5, false);
#pragma once

#include "platform/foundation/Exception.h"
#include "platform/foundation/Selector.h"

// A precondition that stays on in every build. The message is raised exactly
// as given (and only built when the check fails); the failing function's
// signature goes to the log line and the exception's "where" detail.
#define KNAssert(cond, msg)                                                    \
    do {                                                                       \
        if (!(cond)) ::platform::assertionFailure((msg), __PRETTY_FUNCTION__); \
    } while (0)

// A selector from a member function: KN_SEL(KNNode::update).
#define KN_SEL PF_SEL
