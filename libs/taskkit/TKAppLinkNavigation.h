// Opens an app link: the first of its targets that an installed application
// opens, else its web address in the browser. Every URL opened carries
// app-link data for the receiving application (see TKURL): the address the
// content lives at, the sender's extras and further keys.
//
//   std::optional<platform::Error> error;
//   switch (TKAppLinkNavigation::navigateToAppLink(link, &error)) {
//   case TKAppLinkNavigationTypeApp: ...      // an application took it
//   case TKAppLinkNavigationTypeBrowser: ...  // the web fallback
//   case TKAppLinkNavigationTypeFailure: ...  // nothing opened; `error` says why, if anything went wrong
//   }
//   TKAppLinkNavigation::navigateToURLInBackground(url);  // resolve first, then navigate
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Error.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/Value.h"
#include "taskkit/TKAppLink.h"
#include "taskkit/TKAppLinkResolving.h"
#include "taskkit/TKTask.h"

enum TKAppLinkNavigationType : long {
    TKAppLinkNavigationTypeFailure = 0,
    TKAppLinkNavigationTypeBrowser = 1,
    TKAppLinkNavigationTypeApp = 2,
};

// The result of a navigation in the background: a task's result object.
class TKAppLinkNavigationResult : public platform::Object {
public:
    explicit TKAppLinkNavigationResult(TKAppLinkNavigationType type) : _type(type) {}
    TKAppLinkNavigationType type() const { return _type; }

private:
    const TKAppLinkNavigationType _type;
};

class TKAppLinkNavigation : public platform::Object {
    friend platform::Construction;

public:
    // Autoreleased. `extras` go to the receiver as "extras"; `appLinkData`
    // adds further keys of the app-link data.
    static TKAppLinkNavigation* navigationWithAppLink(TKAppLink* appLink,
                                                      std::optional<platform::Value::Dictionary> extras,
                                                      std::optional<platform::Value::Dictionary> appLinkData);

    TKAppLink* appLink() const { return _appLink.get(); }
    const std::optional<platform::Value::Dictionary>& extras() const { return _extras; }
    const std::optional<platform::Value::Dictionary>& appLinkData() const { return _appLinkData; }

    // Opens the link (above). An application that cannot open a URL is no
    // error; `error` is set only when the app-link data cannot be written.
    TKAppLinkNavigationType navigate(std::optional<platform::Error>* error);
    // `targetURL` with the app-link data added as the query parameter
    // "al_applink_data" (before any fragment); nothing, and `error` set,
    // when the data cannot be written as JSON.
    std::optional<platform::URL> appLinkURLWithTargetURL(const platform::URL& targetURL,
                                                         std::optional<platform::Error>* error) const;
    // Percent-escaped UTF-8 in which also every reserved character
    // (":/?#[]@!$&'()*+,;=") and "%" is escaped.
    static std::string stringByEscapingQueryString(std::string_view text);

    // A navigation without extras or further data. No app link (null) is a
    // Failure without an error, as is a navigation made without one.
    static TKAppLinkNavigationType navigateToAppLink(TKAppLink* appLink, std::optional<platform::Error>* error);

    // The resolver's task for `url` (result: the TKAppLink).
    static TKTask* resolveAppLinkInBackground(const platform::URL& url, TKAppLinkResolving* resolver);
    static TKTask* resolveAppLinkInBackground(const platform::URL& url);
    // Resolves, then navigates on the main thread. Result: a
    // TKAppLinkNavigationResult; a failed navigation fails the task with its
    // error; a failed or cancelled resolution passes on as it is; a
    // resolution that gives no app link navigates to nothing (Failure).
    static TKTask* navigateToURLInBackground(const platform::URL& url, TKAppLinkResolving* resolver);
    static TKTask* navigateToURLInBackground(const platform::URL& url);

    // The resolver set last, or the shared TKWebViewAppLinkResolver. A
    // resolver set here must be a platform::Object: it is kept until
    // replaced; null goes back to the shared one.
    static TKAppLinkResolving* defaultResolver();
    static void setDefaultResolver(TKAppLinkResolving* resolver);

private:
    TKAppLinkNavigation(TKAppLink* appLink, std::optional<platform::Value::Dictionary> extras,
                        std::optional<platform::Value::Dictionary> appLinkData);

    const platform::Ref<TKAppLink> _appLink;
    const std::optional<platform::Value::Dictionary> _extras;
    const std::optional<platform::Value::Dictionary> _appLinkData;
};
