// Small engine-wide helpers: the engine's assertion, its selector macro and
// its debug switch.
//
//   KNAssert(child != nullptr, "Child must be non-nil");
//   scheduler->scheduleSelector(KN_SEL(MyLayer::tick), layer, 0.5, false);
//   if (knDebug()) platform::log("knot2d: ...");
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

// The engine's debug switch, for listings a person looking into the engine
// asks for (KNTextureCache::dumpCachedTextureInfo) and an ordinary run does
// not print: off unless the environment variable KNOT2D_DEBUG is set to
// something other than "0" or a program turns it on. Any thread may read it.
bool knDebug();
void knSetDebug(bool on);
