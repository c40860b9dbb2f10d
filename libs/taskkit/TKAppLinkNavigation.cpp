/*
 * Follows an app link: resolves a web address to a link, picks an application that can open it,
 * and opens that application's URL or else the web address, with the app-link data added to the
 * query as JSON. The background calls chain a resolver's task to a navigation on the main thread.
 * The default resolver is shared by the process and guarded by a mutex.
 */
#include "taskkit/TKAppLinkNavigation.h"

#include <mutex>
#include <utility>

#include "platform/foundation/JSON.h"
#include "platform/ui/Application.h"
#include "taskkit/TKURL.h"
#include "taskkit/TKWebViewAppLinkResolver.h"
#include "taskkit/TaskKit.h"

using platform::Ref;

namespace {

// The error of a value the JSON writer refuses, as the system's writer names it.
constexpr const char* kWriteErrorDomain = "NSCocoaErrorDomain";
constexpr std::int64_t kWriteInvalidErrorCode = 3851;

// The process-wide default resolver, with the object that keeps it alive.
struct DefaultResolver {
    std::mutex mutex;
    // The resolver interface is not itself an Object, so the reference is held separately; owner
    // and resolver are replaced together under the mutex.
    Ref<platform::Object> owner;
    TKAppLinkResolving* resolver = nullptr;

    static DefaultResolver& shared() {
        static DefaultResolver* const instance = new DefaultResolver();  // kept for the process
        return *instance;
    }
};

}  // namespace

TKAppLinkNavigation::TKAppLinkNavigation(TKAppLink* appLink, std::optional<platform::Value::Dictionary> extras,
                                         std::optional<platform::Value::Dictionary> appLinkData)
    : _appLink(appLink), _extras(std::move(extras)), _appLinkData(std::move(appLinkData)) {}

TKAppLinkNavigation* TKAppLinkNavigation::navigationWithAppLink(
    TKAppLink* appLink, std::optional<platform::Value::Dictionary> extras,
    std::optional<platform::Value::Dictionary> appLinkData) {
    return platform::makeAutoreleased<TKAppLinkNavigation>(appLink, std::move(extras), std::move(appLinkData));
}

std::string TKAppLinkNavigation::stringByEscapingQueryString(std::string_view text) {
    return platform::percentEscape(text);
}

// Needs a non-null app link, which navigate checks first. Returns nothing if the JSON cannot be
// written, with the error set, or if the finished text does not parse, with the error left as it
// was.
std::optional<platform::URL> TKAppLinkNavigation::appLinkURLWithTargetURL(const platform::URL& targetURL,
                                                                          std::optional<platform::Error>* error) const {
    platform::Value data = _appLinkData.value_or(platform::Value::Dictionary{});
    // The caller's own "user_agent" and "version" are kept, whereas "target_url" and "extras"
    // below replace whatever the caller's data held under those keys.
    if (!data.contains("user_agent")) data.set("user_agent", "TaskKit iOS " + TaskKit::version());
    if (!data.contains("version")) data.set("version", "1.0");
    data.set("target_url", _appLink->sourceURL().string());
    data.set("extras", _extras.value_or(platform::Value::Dictionary{}));
    const std::optional<std::string> json = platform::jsonWrite(data);
    if (!json) {
        if (error)
            *error = platform::Error(kWriteErrorDomain, kWriteInvalidErrorCode,
                                     "The app-link data cannot be written as JSON: " + data.description());
        return std::nullopt;
    }
    // The parameter goes into the query, so that a fragment stays the last
    // part of the address.
    const std::string& whole = targetURL.string();
    const std::size_t end = targetURL.hasFragment() ? whole.size() - targetURL.fragment().size() - 1 : whole.size();
    std::string text = whole.substr(0, end) + (targetURL.hasQuery() ? "&" : "?") + TKURL::kAppLinkDataParameter + "=" +
                       stringByEscapingQueryString(*json) + whole.substr(end);
    return platform::URL::parse(text);
}

// Only the first target that can be opened is tried. If opening it fails, the web address comes
// next, not the following target.
TKAppLinkNavigationType TKAppLinkNavigation::navigate(std::optional<platform::Error>* error) {
    if (!_appLink) return TKAppLinkNavigationTypeFailure;  // nothing to go to
    platform::Application* application = platform::Application::sharedApplication();
    const TKAppLinkTarget* picked = nullptr;
    for (const Ref<TKAppLinkTarget>& target : _appLink->targets()) {
        if (application->canOpenURL(target->URL().string())) {
            picked = target.get();
            break;
        }
    }
    if (picked) {
        const std::optional<platform::URL> url = appLinkURLWithTargetURL(picked->URL(), error);
        // Gives up without trying the web address; data that cannot be written as JSON would fail
        // there in the same way.
        if (!url) return TKAppLinkNavigationTypeFailure;
        if (application->openURL(url->string())) return TKAppLinkNavigationTypeApp;
    }
    if (const std::optional<platform::URL>& web = _appLink->webURL()) {
        const std::optional<platform::URL> url = appLinkURLWithTargetURL(*web, error);
        if (!url) return TKAppLinkNavigationTypeFailure;
        return application->openURL(url->string()) ? TKAppLinkNavigationTypeBrowser : TKAppLinkNavigationTypeFailure;
    }
    return TKAppLinkNavigationTypeFailure;
}

TKAppLinkNavigationType TKAppLinkNavigation::navigateToAppLink(TKAppLink* appLink,
                                                               std::optional<platform::Error>* error) {
    // Without extras or data the URL carries just the default entries, the source address and
    // empty extras.
    return navigationWithAppLink(appLink, std::nullopt, std::nullopt)->navigate(error);
}

TKTask* TKAppLinkNavigation::resolveAppLinkInBackground(const platform::URL& url, TKAppLinkResolving* resolver) {
    return resolver->appLinkFromURLInBackground(url);
}

TKTask* TKAppLinkNavigation::resolveAppLinkInBackground(const platform::URL& url) {
    return resolveAppLinkInBackground(url, defaultResolver());
}

TKTask* TKAppLinkNavigation::navigateToURLInBackground(const platform::URL& url, TKAppLinkResolving* resolver) {
    // Opening URLs is work for the application object, so the block is sent to the main thread
    // whatever thread the resolver finishes on.
    return resolveAppLinkInBackground(url, resolver)
        ->continueWithExecutorWithSuccessBlock(
            TKExecutor::mainThreadExecutor(), [](TKTask* task) -> Ref<platform::Object> {
                // A resolver may answer without an app link (or with
                // something else): that navigation goes nowhere.
                std::optional<platform::Error> error;
                const TKAppLinkNavigationType type =
                    navigateToAppLink(dynamic_cast<TKAppLink*>(task->result().get()), &error);
                // An error becomes a failed task, while a navigation that merely found nothing to
                // open is an ordinary result holding the failure type.
                if (error) return Ref<platform::Object>(TKTask::taskWithError(*error));
                return platform::make<TKAppLinkNavigationResult>(type);
            });
}

TKTask* TKAppLinkNavigation::navigateToURLInBackground(const platform::URL& url) {
    return navigateToURLInBackground(url, defaultResolver());
}

TKAppLinkResolving* TKAppLinkNavigation::defaultResolver() {
    DefaultResolver& shared = DefaultResolver::shared();
    std::lock_guard lock(shared.mutex);
    // With no resolver set, or after null was set, the shared web-view resolver is used.
    if (shared.resolver) return shared.resolver;
    return TKWebViewAppLinkResolver::sharedInstance();
}

void TKAppLinkNavigation::setDefaultResolver(TKAppLinkResolving* resolver) {
    // A cross-cast from the interface to the object behind it, needed to hold a reference. Null
    // casts to null and passes the assertion, which clears the default.
    auto* owner = dynamic_cast<platform::Object*>(resolver);
    platform::assertion(!resolver || owner, "TKAppLinkNavigation: a default resolver must be an Object",
                        "TKAppLinkNavigation.cpp");
    DefaultResolver& shared = DefaultResolver::shared();
    // Declared outside the locked block so that the former owner is released after the mutex is
    // unlocked; if its destructor asked for the default resolver under the lock, it would
    // deadlock.
    Ref<platform::Object> old;
    {
        std::lock_guard lock(shared.mutex);
        old = std::move(shared.owner);
        shared.owner = owner;
        shared.resolver = resolver;
    }
}
