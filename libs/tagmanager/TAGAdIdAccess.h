// Where the advertiser-id macros ("_adi", "_awid") and the tracking-enabled
// macro ("_ate") get their values. The system has no access of its own to an
// advertising identifier: an application that has one conforms to
// TAGAdIdAccess and sets it as the provider, before it opens containers
// (the macros are cacheable, so a runtime that has read the defaults keeps
// them).
//
//   class AppAdIds : public TAGAdIdAccess {
//       std::string retrieveId() override { return identifierFromTheSystem(); }
//       bool retrieveTrackingFlag() override { return userAllowsTracking(); }
//   };
//   TAGAdIdAccess::setProvider(platform::make<AppAdIds>());
//
// Without a provider the id is empty (the macros answer the default value)
// and tracking is off. The provider is application code, called while
// containers evaluate (under the locks TAGManager.h lists, from any thread).
#pragma once

#include <string>

#include "platform/foundation/Object.h"

class TAGAdIdAccess : public platform::Object {
public:
    // The advertising identifier; empty when there is none.
    virtual std::string retrieveId() = 0;
    virtual bool retrieveTrackingFlag() = 0;

    // Null: no provider.
    static void setProvider(platform::Ref<TAGAdIdAccess> provider);
    static platform::Ref<TAGAdIdAccess> provider();
    // The provider's answers, or "" and false without one.
    static std::string currentId();
    static bool currentTrackingFlag();
};
