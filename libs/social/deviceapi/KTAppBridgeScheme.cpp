/*
 * Finds out which protocol version the installed application speaks by asking the device whether
 * it can open trial URLs, and builds the dialog URLs for that version. A factory picks the method
 * name and the oldest acceptable version, installedVersion probes from the newest down, and make
 * turns the answer into a scheme object or null. The object then builds the real URL through
 * urlForMethod. The version lists are shared, fixed after creation, and must stay in order from
 * oldest to newest.
 */
#include "social/deviceapi/KTAppBridgeScheme.h"

#include <algorithm>

#include "platform/foundation/Exception.h"
#include "platform/foundation/Log.h"
#include "platform/ui/Application.h"
#include "social/core/KTLogger.h"
#include "social/core/KTSettings.h"
#include "social/core/KTUtility.h"
#include "social/deviceapi/KTDialogsParams.h"

namespace {

constexpr const char* kNilVersion = "cannot initialize bridge scheme with nil version";
// Each minimum has to appear in its family's version list, since installedVersion stops on an
// exact match. One that is not listed would let the probe run on to the oldest version.
constexpr const char* kShareMinVersion = "20130410";
constexpr const char* kOldestShareVersion = "20130214";
constexpr const char* kSharePhotosMinVersion = "20140116";
constexpr const char* kLikeMinVersion = "20140410";
constexpr const char* kMessengerMinVersion = "20140430";
constexpr std::uint64_t kBetaShareDialog = 1;
constexpr std::uint64_t kBetaStoryShareDialog = 2;

bool canOpen(const std::string& url) { return platform::Application::sharedApplication()->canOpenURL(url); }

// The template argument decides which class is created, and with it the family whose prefix the
// URLs get. No installed version means no scheme, which callers see as a dialog that is not
// available.
template <class Scheme>
Scheme* make(const std::optional<std::string>& version) {
    return version ? Scheme::schemeWithVersion(*version) : nullptr;
}

}  // namespace

const KTAppBridgeScheme::Family& KTAppBridgeScheme::mainApplication() {
    // Never destroyed, as any thread may ask while the program exits.
    static const auto* const family =
        new Family{"ktapi", {"20130214", "20130410", "20130702", "20131010", "20131219", "20140116", "20140410"}};
    return *family;
}

const KTAppBridgeScheme::Family& KTAppBridgeScheme::messenger() {
    static const auto* const family = new Family{"kt-messenger-api", {"20140430"}};
    return *family;
}

KTAppBridgeScheme* KTAppBridgeScheme::schemeWithVersion(const std::string& version) {
    platform::assertion(!version.empty(), kNilVersion);
    return platform::makeAutoreleased<KTAppBridgeScheme>(
        [&](KTAppBridgeScheme& scheme) { return scheme.initWithVersion(version); });
}

_KTMAppBridgeScheme* _KTMAppBridgeScheme::schemeWithVersion(const std::string& version) {
    platform::assertion(!version.empty(), kNilVersion);
    return platform::makeAutoreleased<_KTMAppBridgeScheme>(
        [&](_KTMAppBridgeScheme& scheme) { return scheme.initWithVersion(version); });
}

bool KTAppBridgeScheme::initWithVersion(const std::string& version) {
    // Checked here as well because this method is public and can be called without the factory.
    platform::assertion(!version.empty(), kNilVersion);
    _version = version;
    return true;
}

std::string KTAppBridgeScheme::description() const {
    return platform::format("<%s: %s %s>", className().c_str(), family().prefix.c_str(), _version.c_str());
}

std::string KTAppBridgeScheme::url(const Family& family, const std::string& method,
                                   const std::optional<platform::Value::Dictionary>& queryParams,
                                   const std::string& schemeVersion, const std::optional<std::string>& version) {
    std::optional<platform::Value::Dictionary> params = queryParams;
    if (version) {
        if (!params) params.emplace();
        (*params)["version"] = *version;
    }
    const std::string query = params ? KTUtility::stringBySerializingQueryParameters(params) : std::string();
    return family.prefix + schemeVersion + "://dialog/" + method + "?" + query;
}

std::string KTAppBridgeScheme::urlForMethod(const std::string& method,
                                            const platform::Value::Dictionary& queryParams) const {
    const std::string schemeVersion = canOpen(family().prefix + "://") ? std::string() : _version;
    return url(family(), method, queryParams, schemeVersion, _version);
}

std::optional<std::string> KTAppBridgeScheme::installedVersion(const Family& family, const std::string& method,
                                                               const std::string& minVersion) {
    for (auto it = family.versions.rbegin(); it != family.versions.rend(); ++it) {
        if (canOpen(url(family, method, std::nullopt, *it, *it))) return *it;
        // The test comes after the probe, so the minimum itself is still tried. With minimum
        // 20140116 on a device that opens nothing newer than 20131219, the probes of 20140410 and
        // 20140116 fail and the loop ends with nothing.
        if (*it == minVersion) break;
    }
    return std::nullopt;
}

bool KTAppBridgeScheme::isSupportedScheme(const std::string& scheme) {
    std::string lower = scheme;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower == "http" || lower == "https";
}

KTAppBridgeScheme* KTAppBridgeScheme::bridgeSchemeForKTAppForShareDialogParams(const KTLinkShareParams* params) {
    if (params) {
        // Link and picture are both optional, and one that is set must be a web address: a "file"
        // link gives null before the device is asked. Null parameters skip this check.
        for (const auto* url : {&params->link(), &params->picture()}) {
            if (*url && !isSupportedScheme(url->value().scheme())) return nullptr;
        }
    }
    auto version = installedKTNativeAppVersionForMethod("share", kShareMinVersion);
    // The second search starts from the newest version again, but those down to 20130410 have just
    // failed, so in effect it adds 20130214.
    if (!version && KTSettings::isBetaFeatureEnabled(kBetaShareDialog))
        version = installedKTNativeAppVersionForMethod("share", kOldestShareVersion);
    return make<KTAppBridgeScheme>(version);
}

KTAppBridgeScheme* KTAppBridgeScheme::bridgeSchemeForKTAppForShareDialogPhotos() {
    return make<KTAppBridgeScheme>(installedKTNativeAppVersionForMethod("share", kSharePhotosMinVersion));
}

KTAppBridgeScheme* KTAppBridgeScheme::bridgeSchemeForKTAppForStoryActionShareDialogParams(
    const KTStoryActionParams* params) {
    auto version = installedKTNativeAppVersionForMethod("storyshare", kShareMinVersion);
    if (!version && KTSettings::isBetaFeatureEnabled(kBetaStoryShareDialog)) {
        version = installedKTNativeAppVersionForMethod("storyshare", kOldestShareVersion);
        // The image check sits in this branch because just the oldest version is reached here.
        // Null parameters pass it, and a version from the first search is not checked for images.
        if (version && params && params->containsUIImages(params->actionValue())) {
            KTLogger::singleShotLogEntry(
                KTLoggingBehaviorDeveloperErrors,
                "KTStoryActionShareDialogParams: the current Kith app does not support embedding UIImages.");
            return nullptr;
        }
    }
    return make<KTAppBridgeScheme>(version);
}

KTAppBridgeScheme* KTAppBridgeScheme::bridgeSchemeForKTAppForLike() {
    // The minimum is also the newest version in the list, so a single probe decides.
    return make<KTAppBridgeScheme>(installedKTNativeAppVersionForMethod("like", kLikeMinVersion));
}

KTAppBridgeScheme* KTAppBridgeScheme::bridgeSchemeForKTMessengerForShareDialogParams(const KTLinkShareParams*) {
    return make<_KTMAppBridgeScheme>(
        _KTMAppBridgeScheme::installedKTNativeAppVersionForMethod("share", kMessengerMinVersion));
}

KTAppBridgeScheme* KTAppBridgeScheme::bridgeSchemeForKTMessengerForShareDialogPhotos() {
    return make<_KTMAppBridgeScheme>(
        _KTMAppBridgeScheme::installedKTNativeAppVersionForMethod("share", kMessengerMinVersion));
}

KTAppBridgeScheme* KTAppBridgeScheme::bridgeSchemeForKTMessengerForStoryActionShareDialogParams(
    const KTStoryActionParams*) {
    // The family has one version, so this makes one probe. It differs from the link and photo
    // factories in the method name, as an application may open one dialog and not the other.
    return make<_KTMAppBridgeScheme>(
        _KTMAppBridgeScheme::installedKTNativeAppVersionForMethod("storyshare", kMessengerMinVersion));
}
