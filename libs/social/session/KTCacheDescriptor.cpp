/*
 * Calling prefetch on a descriptor whose class does not override it throws, with className() in
 * the message.
 */
#include "social/session/KTCacheDescriptor.h"

#include "platform/foundation/Exception.h"

void KTCacheDescriptor::prefetchAndCacheForSession(KTSession*) {
    throw platform::Exception(
        platform::kInvalidArgumentException,
        "-[" + className() + " prefetchAndCacheForSession:]: unrecognized selector sent to instance");
}
