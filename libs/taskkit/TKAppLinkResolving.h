// What resolves a web address into an app link: the page's own meta tags
// (TKWebViewAppLinkResolver) or a service that knows them. Navigation uses
// one to find where an address can be shown.
//
//   TKTask* task = resolver->appLinkFromURLInBackground(*platform::URL::parse("https://example.com/item/7"));
//   task->continueWithSuccessBlock([](TKTask* t) { use(static_cast<TKAppLink*>(t->result().get())); ... });
#pragma once

#include "platform/foundation/URL.h"
#include "taskkit/TKTask.h"

class TKAppLinkResolving {
public:
    // A task (autoreleased) whose result is the TKAppLink for `url`, or
    // that fails with the reason none could be found.
    virtual TKTask* appLinkFromURLInBackground(const platform::URL& url) = 0;

protected:
    ~TKAppLinkResolving() = default;
};
