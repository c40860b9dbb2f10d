#include "social/core/KTSettings.h"

#include <mutex>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/UserDefaults.h"

namespace {

// One lock for all of the class-wide state: the launch path writes the app id
// on the main thread, but loggers on the caches' queues read the behaviours.
std::mutex gMutex;

struct State {
    bool platformCompatibility = false;
    std::map<std::string, std::string> strings;  // by information-list key, set or read
    std::optional<std::set<std::string>> loggingBehavior;
    double jpegQuality = 0.9;
    std::uint64_t restrictedTreatment = 0;
    bool shouldAutoPublishInstall = true;
    std::uint64_t betaFeatures = 0;
};
// Kept for the process and made at its first use: the caches' queues may
// still log while the program exits, after static objects are destroyed, and
// other files' start-up code sets an observer before this file's objects are
// made.
State& state() {
    static State* const made = new State();
    return *made;
}

constexpr const char* kAppVersionKey = "KithAppVersion";
constexpr const char* kClientTokenKey = "KithClientToken";
constexpr const char* kAppIDKey = "KithAppID";
constexpr const char* kDisplayNameKey = "KithDisplayName";
constexpr const char* kDomainPartKey = "KithDomainPart";
constexpr const char* kBundleNameKey = "KithBundleName";
constexpr const char* kLoggingBehaviorKey = "KithLoggingBehavior";
constexpr const char* kSchemeKey = "KithNetworkScheme";
constexpr const char* kHostKey = "KithNetworkHost";
constexpr const char* kSubdomainsKey = "KithSubdomainPrefixes";

// A copy: loggers read it on the caches' queues while the main thread may
// replace the main bundle.
platform::Value infoValue(const std::string& key) {
    return platform::Bundle::mainBundle()->objectForInfoDictionaryKey(key);
}

// The stored value, else the information list's string (kept once found).
std::optional<std::string> stringSetting(const std::string& key) {
    std::lock_guard lock(gMutex);
    if (auto it = state().strings.find(key); it != state().strings.end()) return it->second;
    const auto& info = infoValue(key);
    if (!info.isString()) return std::nullopt;
    state().strings[key] = info.string();
    return info.string();
}

void setStringSetting(const std::string& key, const std::optional<std::string>& value) {
    std::lock_guard lock(gMutex);
    if (value)
        state().strings[key] = *value;
    else
        state().strings.erase(key);
}

// Reads and writes of one field under the lock.
template <class T>
T read(T State::*field) {
    std::lock_guard lock(gMutex);
    return state().*field;
}

template <class T>
void write(T State::*field, T value) {
    std::lock_guard lock(gMutex);
    state().*field = value;
}

const char* subdomainKey(KTNetworkSubdomain subdomain) {
    switch (subdomain) {
        case KTNetworkSubdomain::Graph: return "graph";
        case KTNetworkSubdomain::GraphVideo: return "graph-video";
        case KTNetworkSubdomain::MobileSite: return "m";
    }
    return "graph";
}

// Sub-domain prefixes are kept in the string table under a key of their own.
std::string subdomainSettingKey(KTNetworkSubdomain subdomain) {
    std::string key = kSubdomainsKey;  // appended in place: GCC 12 warns falsely on `string + ...`
    key += '/';
    key += subdomainKey(subdomain);
    return key;
}

}  // namespace

std::string KTSettings::sdkVersion() { return "3.14.1"; }

bool KTSettings::isPlatformCompatibilityEnabled() { return read(&State::platformCompatibility); }

void KTSettings::enablePlatformCompatibility(bool enable) { write(&State::platformCompatibility, enable); }

std::string KTSettings::platformVersion() { return isPlatformCompatibilityEnabled() ? "v1.0" : "v2.0"; }

std::optional<std::string> KTSettings::appVersion() { return stringSetting(kAppVersionKey); }
void KTSettings::setAppVersion(const std::optional<std::string>& value) { setStringSetting(kAppVersionKey, value); }
std::optional<std::string> KTSettings::clientToken() { return stringSetting(kClientTokenKey); }
void KTSettings::setClientToken(const std::optional<std::string>& value) { setStringSetting(kClientTokenKey, value); }
std::optional<std::string> KTSettings::defaultAppID() { return stringSetting(kAppIDKey); }
void KTSettings::setDefaultAppID(const std::optional<std::string>& value) { setStringSetting(kAppIDKey, value); }
std::optional<std::string> KTSettings::defaultDisplayName() { return stringSetting(kDisplayNameKey); }
void KTSettings::setDefaultDisplayName(const std::optional<std::string>& value) {
    setStringSetting(kDisplayNameKey, value);
}
std::optional<std::string> KTSettings::defaultUrlSchemeSuffix() { return stringSetting(KTPlistUrlSchemeSuffixKey); }
void KTSettings::setDefaultUrlSchemeSuffix(const std::optional<std::string>& value) {
    setStringSetting(KTPlistUrlSchemeSuffixKey, value);
}
std::optional<std::string> KTSettings::kithDomainPart() { return stringSetting(kDomainPartKey); }
void KTSettings::setKithDomainPart(const std::optional<std::string>& value) { setStringSetting(kDomainPartKey, value); }
std::optional<std::string> KTSettings::resourceBundleName() { return stringSetting(kBundleNameKey); }
void KTSettings::setResourceBundleName(const std::optional<std::string>& value) {
    setStringSetting(kBundleNameKey, value);
}

namespace {

// The enabled set, built from the information list when none is stored; with
// gMutex held.
const std::set<std::string>& enabledBehaviors() {
    if (!state().loggingBehavior) {
        const auto& info = infoValue(kLoggingBehaviorKey);
        std::set<std::string> behaviors;
        if (info.isArray()) {
            for (const auto& item : info.arrayValue())
                if (item.isString()) behaviors.insert(item.string());
        } else {
            behaviors.insert(KTLoggingBehaviorDeveloperErrors);
        }
        state().loggingBehavior = std::move(behaviors);
    }
    return *state().loggingBehavior;
}

}  // namespace

std::set<std::string> KTSettings::loggingBehavior() {
    std::lock_guard lock(gMutex);
    return enabledBehaviors();
}

void KTSettings::setLoggingBehavior(const std::set<std::string>& behaviors) {
    std::lock_guard lock(gMutex);
    state().loggingBehavior = behaviors;
}

bool KTSettings::isLoggingBehaviorEnabled(const std::string& behavior) {
    std::lock_guard lock(gMutex);
    return enabledBehaviors().count(behavior) > 0;
}

double KTSettings::defaultJPEGCompressionQuality() { return read(&State::jpegQuality); }

void KTSettings::setdefaultJPEGCompressionQuality(double quality) { write(&State::jpegQuality, quality); }

std::uint64_t KTSettings::restrictedTreatment() { return read(&State::restrictedTreatment); }

namespace {

// Function-local, as the session registers its observer while statics are
// still being made; never destroyed, as the rest of the settings.
std::function<void(std::uint64_t)>& restrictedTreatmentObserver() {
    static auto* const observer = new std::function<void(std::uint64_t)>();
    return *observer;
}

}  // namespace

void KTSettings::setRestrictedTreatment(std::uint64_t treatment) {
    write(&State::restrictedTreatment, treatment);
    std::function<void(std::uint64_t)> observer;
    {
        std::lock_guard lock(gMutex);
        observer = restrictedTreatmentObserver();
    }
    if (observer) observer(treatment);
}

void KTSettings::setRestrictedTreatmentObserver(std::function<void(std::uint64_t treatment)> observer) {
    std::lock_guard lock(gMutex);
    restrictedTreatmentObserver() = std::move(observer);
}

bool KTSettings::shouldAutoPublishInstall() { return read(&State::shouldAutoPublishInstall); }

void KTSettings::setShouldAutoPublishInstall(bool autoPublish) { write(&State::shouldAutoPublishInstall, autoPublish); }

void KTSettings::enableBetaFeatures(std::uint64_t mask) {
    std::lock_guard lock(gMutex);
    state().betaFeatures |= mask;
}

void KTSettings::enableBetaFeature(std::uint64_t mask) { enableBetaFeatures(mask); }

void KTSettings::disableBetaFeature(std::uint64_t mask) {
    std::lock_guard lock(gMutex);
    state().betaFeatures &= ~mask;
}

bool KTSettings::isBetaFeatureEnabled(std::uint64_t mask) { return (read(&State::betaFeatures) & mask) == mask; }

std::string KTSettings::limitEventUsageKey() {
    std::string key = kKTSDKPrefix;  // appended in place: GCC 12 warns falsely on `string + ...`
    key += ":KTAppEventsLimitEventUsage";
    return key;
}

bool KTSettings::limitEventAndDataUsage() {
    return platform::UserDefaults::standardUserDefaults()->boolForKey(limitEventUsageKey());
}

void KTSettings::setLimitEventAndDataUsage(bool limit) {
    auto* defaults = platform::UserDefaults::standardUserDefaults();
    defaults->setBool(limit, limitEventUsageKey());
    (void)defaults->synchronize();  // a failed write is logged by the store and retried at its next write
}

std::string KTSettings::defaultURLSchemeWithAppID(const std::optional<std::string>& appID,
                                                  const std::optional<std::string>& urlSchemeSuffix) {
    std::string id = appID ? *appID : defaultAppID().value_or("");
    std::string suffix = urlSchemeSuffix ? *urlSchemeSuffix : defaultUrlSchemeSuffix().value_or("");
    return "kt" + id + suffix;
}

std::string KTSettings::networkScheme() { return stringSetting(kSchemeKey).value_or("https"); }
void KTSettings::setNetworkScheme(const std::optional<std::string>& scheme) { setStringSetting(kSchemeKey, scheme); }
std::string KTSettings::networkHost() { return stringSetting(kHostKey).value_or("kith.example"); }
void KTSettings::setNetworkHost(const std::optional<std::string>& host) { setStringSetting(kHostKey, host); }

std::string KTSettings::networkSubdomainPrefix(KTNetworkSubdomain subdomain) {
    const std::string key = subdomainSettingKey(subdomain);
    {
        std::lock_guard lock(gMutex);
        if (auto it = state().strings.find(key); it != state().strings.end()) return it->second;
        const platform::Value info = infoValue(kSubdomainsKey)[subdomainKey(subdomain)];
        if (info.isString()) {
            state().strings[key] = info.string();
            return info.string();
        }
    }
    return std::string(subdomainKey(subdomain)) + ".";
}

void KTSettings::setNetworkSubdomainPrefix(KTNetworkSubdomain subdomain, const std::optional<std::string>& prefix) {
    setStringSetting(subdomainSettingKey(subdomain), prefix);
}

std::string KTSettings::networkURLPrefix(KTNetworkSubdomain subdomain) {
    return networkScheme() + "://" + networkSubdomainPrefix(subdomain);
}

namespace kt_detail {
void resetAutoPublishInstallGuard();  // KTInstallPing.cpp
}  // namespace kt_detail

void KTSettings::reset() {
    {
        std::lock_guard lock(gMutex);
        state() = State{};
    }
    kt_detail::resetAutoPublishInstallGuard();
}
