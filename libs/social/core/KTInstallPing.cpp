// The install ping of KTSettings.
#include "social/core/KTSettings.h"

// The shorter overloads only fill in defaults, a null handler and then false, and end in the
// three-argument form.
void KTSettings::publishInstall(const std::optional<std::string>& appID) { publishInstall(appID, nullptr); }

void KTSettings::publishInstall(const std::optional<std::string>& appID, PublishInstallHandler handler) {
    publishInstall(appID, std::move(handler), false);
}

void KTSettings::publishInstall(const std::optional<std::string>&, PublishInstallHandler, bool) {}

void KTSettings::autoPublishInstall(const std::string&) {}

// The app id ends the key, so each app has its own entry: "42" gives the prefix and
// ":lastAttributionPing42".
std::string KTSettings::lastAttributionPingKey(const std::string& appID) {
    return std::string(kKTSDKPrefix) + ":lastAttributionPing" + appID;
}

std::string KTSettings::lastInstallResponseKey(const std::string& appID) {
    return std::string(kKTSDKPrefix) + ":lastInstallResponse" + appID;
}
