// Prefetches data into the caches for a session; the pickers' descriptors
// say what (KTPickerCacheDescriptor and its subclasses).
//
//   descriptor->prefetchAndCacheForSession(KTSession::activeSession());
#pragma once

#include "platform/foundation/Object.h"

class KTSession;

class KTCacheDescriptor : public platform::Object {
public:
    // The base raises the platform's unrecognised-selector error.
    virtual void prefetchAndCacheForSession(KTSession* session);
};
