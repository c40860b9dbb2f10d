/*
 * Sets a settings record's application id; an empty string counts as given, so only nullopt takes
 * the default.
 */
#include "social/core/KTFetchedAppSettings.h"

#include "social/core/KTSettings.h"

bool KTFetchedAppSettings::initWithAppID(const std::optional<std::string>& appID) {
    _appID = appID ? appID : KTSettings::defaultAppID();
    return true;
}
