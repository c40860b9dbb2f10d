/*
 * Builds the immutable app-link objects: the factories hand their arguments to private
 * constructors, which move them into const members. Nothing is checked here, so an empty list of
 * targets or a missing web address is stored as given, and whoever follows the link has to handle
 * both.
 */
#include "taskkit/TKAppLink.h"

#include <utility>

TKAppLinkTarget::TKAppLinkTarget(platform::URL url, std::optional<std::string> appStoreId,
                                 std::optional<std::string> appName)
    : _url(std::move(url)), _appStoreId(std::move(appStoreId)), _appName(std::move(appName)) {}

TKAppLinkTarget* TKAppLinkTarget::appLinkTargetWithURL(const platform::URL& url, std::optional<std::string> appStoreId,
                                                       std::optional<std::string> appName) {
    return platform::makeAutoreleased<TKAppLinkTarget>(url, std::move(appStoreId), std::move(appName));
}

TKAppLink::TKAppLink(platform::URL sourceURL, std::vector<platform::Ref<TKAppLinkTarget>> targets,
                     std::optional<platform::URL> webURL)
    : _sourceURL(std::move(sourceURL)), _targets(std::move(targets)), _webURL(std::move(webURL)) {}

TKAppLink* TKAppLink::appLinkWithSourceURL(const platform::URL& sourceURL,
                                           const std::vector<platform::Ref<TKAppLinkTarget>>& targets,
                                           std::optional<platform::URL> webURL) {
    // The list is copied into the constructor's by-value parameter, so later changes to the
    // caller's vector do not reach the link.
    return platform::makeAutoreleased<TKAppLink>(sourceURL, targets, std::move(webURL));
}
