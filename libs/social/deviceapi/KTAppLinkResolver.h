// Resolves web addresses to app links through the network's graph interface
// instead of loading the pages. Every resolved link is kept in memory for the
// resolver's lifetime, so a repeated address costs no request. It can stand
// in for the web-view resolver as navigation's resolver.
//
//   platform::Ref<KTAppLinkResolver> resolver(KTAppLinkResolver::resolver());
//   resolver->appLinkFromURLInBackground(url)->continueWithSuccessBlock(...);
//
// All addresses not yet cached go into one GET of
// "?type=al&fields=ios,<iphone|ipad>&ids=<escaped addresses joined by ,>"
// (no version part). Targets come from the idiom's field first, then "ios";
// the web URL is "web"."url", else the address itself, and none when
// "web"."should_fallback" is false. The cache is guarded by its own lock: a
// resolution may start on any thread; replies arrive on the main thread.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/Object.h"
#include "platform/foundation/URL.h"
#include "taskkit/TKAppLink.h"
#include "taskkit/TKAppLinkResolving.h"

// The result of resolving several addresses: address text -> app link.
class KTAppLinkDictionary : public platform::Object {
public:
    std::map<std::string, platform::Ref<TKAppLink>> links;
};

class KTAppLinkResolver : public platform::Object, public TKAppLinkResolving {
public:
    // Autoreleased, for the current device's idiom.
    static KTAppLinkResolver* resolver();
    bool initWithUserInterfaceIdiom(std::int64_t idiom);
    std::int64_t userInterfaceIdiom() const { return _userInterfaceIdiom; }

    // A task (autoreleased) whose result is a KTAppLinkDictionary.
    TKTask* appLinksFromURLsInBackground(const std::vector<platform::URL>& urls);
    // A task (autoreleased) whose result is the TKAppLink of the address.
    TKTask* appLinkFromURLInBackground(const platform::URL& url) override;

private:
    std::mutex _cacheMutex;
    std::map<std::string, platform::Ref<TKAppLink>> _cachedLinks;
    std::int64_t _userInterfaceIdiom = 0;
};
