// The application's settings as the network keeps them, fetched by
// KTUtility::fetchAppSettings and kept for the process:
//
//   KTUtility::fetchAppSettings(appID, [](KTFetchedAppSettings* settings, const std::optional<platform::Error>& e) {
//       if (settings && settings->supportsAttribution()) ...
//   });
//
// A fetched record is answered from the cache for an hour and then fetched
// again when asked for. A failed fetch is answered from the cache for a
// minute only (kKTFetchedAppSettingsErrorLifetime), so that a passing network
// failure does not keep the settings away for the rest of the process; a
// failed refresh keeps the record fetched earlier.
//
// The fetch is a GET of "<graph URL>/<app id>?fields=..." through the
// platform's URL connections; its callback runs on the main thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/Object.h"

inline constexpr double kKTFetchedAppSettingsLifetime = 3600;
inline constexpr double kKTFetchedAppSettingsErrorLifetime = 60;

class KTFetchedAppSettings : public platform::Object {
public:
    // The default application id when none is given.
    bool init() { return initWithAppID(std::nullopt); }
    bool initWithAppID(const std::optional<std::string>& appID);

    bool supportsAttribution() const { return _supportsAttribution; }
    void setSupportsAttribution(bool v) { _supportsAttribution = v; }
    bool supportsImplicitSdkLogging() const { return _supportsImplicitSdkLogging; }
    void setSupportsImplicitSdkLogging(bool v) { _supportsImplicitSdkLogging = v; }
    bool enableLoginTooltip() const { return _enableLoginTooltip; }
    void setEnableLoginTooltip(bool v) { _enableLoginTooltip = v; }
    const std::optional<std::string>& serverAppName() const { return _serverAppName; }
    void setServerAppName(const std::optional<std::string>& v) { _serverAppName = v; }
    const std::optional<std::string>& appID() const { return _appID; }
    const std::optional<std::string>& loginTooltipContent() const { return _loginTooltipContent; }
    void setLoginTooltipContent(const std::optional<std::string>& v) { _loginTooltipContent = v; }

private:
    // Set once on the main thread before the record is shared; read anywhere.
    bool _supportsAttribution = false;
    bool _supportsImplicitSdkLogging = false;
    bool _enableLoginTooltip = false;
    std::optional<std::string> _serverAppName;
    std::optional<std::string> _appID;
    std::optional<std::string> _loginTooltipContent;
};

using KTFetchAppSettingsCallback =
    std::function<void(KTFetchedAppSettings* settings, const std::optional<platform::Error>& error)>;
