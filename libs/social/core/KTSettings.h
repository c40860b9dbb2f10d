// The social client's process-wide configuration: the application id and
// client token that every request carries, the display name, URL scheme
// suffix, network domain part and resource bundle name, the enabled logging
// behaviours, the event-usage limit and a few flags. There are no instances:
// every operation is a class operation over state kept for the process.
//
//   KTSettings::setDefaultAppID("123");          // at launch, from "KithAppID"
//   auto id = KTSettings::defaultAppID();        // "123"
//   KTSettings::setLoggingBehavior({KTLoggingBehaviorKTRequests});
//
// A string setting that was never set (or was set to nothing) reads its key of
// the main bundle's information list, and keeps what it found; a key that is
// absent is looked for again at the next read. The network's scheme, host and
// sub-domain prefixes are settings of the same kind, so that a test can point
// the client at a server of its own on 127.0.0.1.
//
// All operations are safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

// The client's reverse-DNS identifier: its error domain, and the start of its
// user-defaults keys, notification names and exception names.
inline constexpr const char* kKTSDKPrefix = "example.kith.sdk";

// Information-list key of the URL scheme suffix.
inline constexpr const char* KTPlistUrlSchemeSuffixKey = "KithUrlSchemeSuffix";

// The logging behaviours (see KTLogger.h for what each one covers).
inline constexpr const char* KTLoggingBehaviorKTRequests = "kt_requests";
inline constexpr const char* KTLoggingBehaviorKTURLConnections = "kturl_connections";
inline constexpr const char* KTLoggingBehaviorAccessTokens = "include_access_tokens";
inline constexpr const char* KTLoggingBehaviorSessionStateTransitions = "state_transitions";
inline constexpr const char* KTLoggingBehaviorPerformanceCharacteristics = "perf_characteristics";
inline constexpr const char* KTLoggingBehaviorAppEvents = "app_events";
inline constexpr const char* KTLoggingBehaviorInformational = "informational";
inline constexpr const char* KTLoggingBehaviorCacheErrors = "cache_errors";
inline constexpr const char* KTLoggingBehaviorDeveloperErrors = "developer_errors";

// Error code of the install ping.
inline constexpr std::int64_t KTErrorInstallPing = 10;

// The network's sub-domains that the client sends to.
enum class KTNetworkSubdomain { Graph, GraphVideo, MobileSite };

class KTSettings {
public:
    KTSettings() = delete;

    static std::string sdkVersion();  // "3.14.1"

    static bool isPlatformCompatibilityEnabled();
    static void enablePlatformCompatibility(bool enable);
    // "v1.0" with platform compatibility, else "v2.0".
    static std::string platformVersion();

    // String settings; nothing when neither set nor in the information list.
    static std::optional<std::string> appVersion();  // "KithAppVersion"
    static void setAppVersion(const std::optional<std::string>& value);
    static std::optional<std::string> clientToken();  // "KithClientToken"
    static void setClientToken(const std::optional<std::string>& value);
    static std::optional<std::string> defaultAppID();  // "KithAppID"
    static void setDefaultAppID(const std::optional<std::string>& value);
    static std::optional<std::string> defaultDisplayName();  // "KithDisplayName"
    static void setDefaultDisplayName(const std::optional<std::string>& value);
    static std::optional<std::string> defaultUrlSchemeSuffix();  // "KithUrlSchemeSuffix"
    static void setDefaultUrlSchemeSuffix(const std::optional<std::string>& value);
    static std::optional<std::string> kithDomainPart();  // "KithDomainPart"
    static void setKithDomainPart(const std::optional<std::string>& value);
    static std::optional<std::string> resourceBundleName();  // "KithBundleName"
    static void setResourceBundleName(const std::optional<std::string>& value);

    // The enabled behaviours: as set, else the strings of the information
    // list's array "KithLoggingBehavior", else "developer_errors" alone.
    static std::set<std::string> loggingBehavior();
    static void setLoggingBehavior(const std::set<std::string>& behaviors);
    static bool isLoggingBehaviorEnabled(const std::string& behavior);

    static double defaultJPEGCompressionQuality();  // 0.9
    static void setdefaultJPEGCompressionQuality(double quality);

    // 1 keeps the client from tracking (the advertising status reads as
    // disallowed, no custom-audience requests); setting it closes the open
    // active session, through the observer the session registers.
    static std::uint64_t restrictedTreatment();
    static void setRestrictedTreatment(std::uint64_t treatment);
    // Hears every setRestrictedTreatment, after the value is stored. The
    // session sits above the settings, so it registers this itself; one
    // observer, replaced by the next.
    static void setRestrictedTreatmentObserver(std::function<void(std::uint64_t treatment)> observer);

    static bool shouldAutoPublishInstall();  // true until set
    static void setShouldAutoPublishInstall(bool autoPublish);

    // The install ping: tells the network once per application id that the
    // application was installed, with the device's attribution and advertising
    // ids. The handler gets the server's answer (null when there is none) or
    // the error (code KTErrorInstallPing of the client's domain); after a
    // successful ping every later one answers from the user defaults at once.
    // Nothing given as the app id means the default app id. A ping that is
    // not automatic turns the automatic one off.
    using PublishInstallHandler =
        std::function<void(const platform::Value& result, const std::optional<platform::Error>& error)>;
    static void publishInstall(const std::optional<std::string>& appID);
    static void publishInstall(const std::optional<std::string>& appID, PublishInstallHandler handler);
    static void publishInstall(const std::optional<std::string>& appID, PublishInstallHandler handler,
                               bool isAutoPublish);
    // Once per process (again after a failed post) and only while
    // shouldAutoPublishInstall(): the automatic ping, 0.1 s later on the
    // calling thread's run loop.
    static void autoPublishInstall(const std::optional<std::string>& appID);
    // "<prefix>:lastAttributionPing<app id>" and "<prefix>:lastInstallResponse<app id>".
    static std::string lastAttributionPingKey(const std::string& appID);
    static std::string lastInstallResponseKey(const std::string& appID);

    // A bit mask of beta features; a mask is enabled when all its bits are.
    static void enableBetaFeatures(std::uint64_t mask);
    static void enableBetaFeature(std::uint64_t mask);
    static void disableBetaFeature(std::uint64_t mask);
    static bool isBetaFeatureEnabled(std::uint64_t mask);

    // Kept in the user defaults under "<prefix>:KTAppEventsLimitEventUsage".
    static bool limitEventAndDataUsage();
    static void setLimitEventAndDataUsage(bool limit);
    static std::string limitEventUsageKey();

    // "kt<app id><suffix>"; nothing given means the default app id and the
    // default suffix (none at all counts as "").
    static std::string defaultURLSchemeWithAppID(const std::optional<std::string>& appID,
                                                 const std::optional<std::string>& urlSchemeSuffix);

    // Where the network is. The scheme ("KithNetworkScheme", default
    // "https"), the base domain ("KithNetworkHost", default "kith.example",
    // which may carry a port) and each sub-domain's prefix (the dictionary
    // "KithSubdomainPrefixes" with the keys "graph", "graph-video" and "m";
    // defaults "graph.", "graph-video." and "m."; "" sends to the base
    // domain itself).
    static std::string networkScheme();
    static void setNetworkScheme(const std::optional<std::string>& scheme);
    static std::string networkHost();
    static void setNetworkHost(const std::optional<std::string>& host);
    static std::string networkSubdomainPrefix(KTNetworkSubdomain subdomain);
    static void setNetworkSubdomainPrefix(KTNetworkSubdomain subdomain, const std::optional<std::string>& prefix);
    // "<scheme>://<sub-domain prefix>": what the URL builder puts before the
    // host.
    static std::string networkURLPrefix(KTNetworkSubdomain subdomain);

    // Forgets everything set or read so far (the user defaults are kept), as
    // a new process starts.
    static void reset();
};
