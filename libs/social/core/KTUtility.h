// Stateless helpers shared by the whole social client: query strings, the
// network's URLs, JSON, time, permissions, the information list, the device
// identifiers for attribution, and the fetch of the application's settings
// from the network (KTFetchedAppSettings.h; the fetch itself is built with the
// requests, session/KTUtilityAppSettings.cpp).
//
//   auto query = KTUtility::stringBySerializingQueryParameters(params);
//   auto url = KTUtility::buildKithUrlWithPreWithPost(
//       KTSettings::networkURLPrefix(KTNetworkSubdomain::Graph), "/me");  // "https://graph.kith.example/v2.0/me"
//
// Class operations only; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Data.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "social/core/KTFetchedAppSettings.h"
#include "social/core/KTGraphObject.h"

namespace platform {
class Bundle;
class TableView;
class View;
}  // namespace platform

// The advertising tracking status.
enum KTAdvertisingTrackingStatus : std::int32_t {
    KTAdvertisingTrackingAllowed = 0,
    KTAdvertisingTrackingDisallowed = 1,
    KTAdvertisingTrackingUnspecified = 2,
};

class KTUtility {
public:
    KTUtility() = delete;

    // Query strings and URL text.
    // Percent-escapes UTF-8, keeping only letters, digits and "-._~".
    static std::string stringByURLEncodingString(const std::string& text);
    // "+" reads as a blank; nothing when an escape is malformed.
    static std::optional<std::string> stringByURLDecodingString(const std::string& text);
    // "key=value" pairs joined by "&" in key order; string values escaped,
    // others written as their description, keys as they are.
    static std::string stringBySerializingQueryParameters(const std::optional<platform::Value::Dictionary>& parameters);
    static platform::Value::Dictionary dictionaryByParsingURLQueryPart(const std::string& query);
    // The query's and then the fragment's parameters (the fragment's win).
    static platform::Value::Dictionary queryParamsDictionaryFromKTURL(const std::string& url);

    // The network's URLs: prefix + host + version path + post. The version
    // path ("/<version>", the platform version by default) is left out when
    // the post already begins with one ("/v2.0/...").
    static std::string buildKithUrlWithPre(const std::string& pre, const std::optional<std::string>& post,
                                           const std::optional<std::string>& version);
    static std::string buildKithUrlWithPre(const std::string& pre);
    static std::string buildKithUrlWithPreWithPost(const std::string& pre, const std::string& post);
    static std::string dialogBaseURL();
    // "kt<app id><suffix>://authorize".
    static std::string stringAppBaseUrlFromAppId(const std::optional<std::string>& appID,
                                                 const std::optional<std::string>& urlSchemeSuffix);
    // Whether the information list's "CFBundleURLTypes" lists the scheme.
    static bool isRegisteredURLScheme(const std::string& scheme);
    // Whether the identifier is one of the network's own applications.
    static bool isKithBundleIdentifier(const std::string& bundleIdentifier);

    // The application's settings (KTFetchedAppSettings.h). The callback, when
    // there is one, gets the record or the error; it is called before the
    // fetch returns when the cache answers.
    static void fetchAppSettings(const std::string& appID, KTFetchAppSettingsCallback callback);
    // The cached record; when it is stale, a refresh starts first.
    static KTFetchedAppSettings* fetchedAppSettings();
    static bool isFetchedKTAppSettingsStale();
    static void callTheFetchAppSettingsCallback(const KTFetchAppSettingsCallback& callback);
    // Forgets what was fetched, as a new process starts: a fetch under way
    // is cancelled and its callback is not called.
    static void resetFetchedAppSettings();

    // Identifiers for attribution: the text of the named pasteboard
    // "kt_app_attribution" (nothing when there is none), and the device's
    // advertising identifier (nothing without an advertising service).
    static std::optional<std::string> attributionID();
    static std::optional<std::string> advertiserID();
    static KTAdvertisingTrackingStatus advertisingTrackingStatus();
    // Adds the tracking flags and the bundle's identifier, URL schemes and
    // versions that every event post carries.
    static void updateParametersWithEventUsageLimitsAndBundleInfo(platform::Value::Dictionary& parameters);
    // Whether the platform has the network's system account (it has not here).
    static bool isSystemAccountStoreAvailable();

    // The client's clock: the wall clock, unless a test turned it.
    static platform::Date now();
    static void setClock(std::function<platform::Date()> clock);

    // JSON. Nothing for nothing, or for what cannot be written or read (the
    // error slot, when given, says why).
    static std::optional<std::string> simpleJSONEncode(const platform::Value& object);
    static std::optional<std::string> simpleJSONEncode(const platform::Value& object,
                                                       std::optional<platform::Error>* error,
                                                       unsigned long writingOptions);
    static std::optional<platform::Value> simpleJSONDecode(const std::optional<std::string>& text);
    static std::optional<platform::Value> simpleJSONDecode(const std::optional<std::string>& text,
                                                           std::optional<platform::Error>* error);

    // Identifiers and time.
    static std::string newUUIDString();
    // Wall-clock milliseconds since 1970.
    static std::uint64_t currentTimeInMilliseconds();
    static double randomTimeInterval(double minValue, double maxValue);
    // Expiries of tokens: Unix seconds, or seconds from the client's now
    // (now()). Nothing for nothing, 0 (a token that does not expire) or text
    // that is no decimal number. Read as numbers, whole seconds, in any
    // decimal form ("1e3" is 1000); a date beyond the distant future or past,
    // where the token caches stop, is that date. A negative lifetime gives a
    // date in the past, which no session opens with.
    static std::optional<platform::Date> expirationDateFromExpirationUnixTimeString(
        const std::optional<std::string>& text);
    static std::optional<platform::Date> expirationDateFromExpirationTimeIntervalString(
        const std::optional<std::string>& text);

    // Permissions.
    static bool isPublishPermission(const std::string& permission);
    static bool areAllPermissionsReadPermissions(const std::vector<std::string>& permissions);
    static void addBasicInfoPermission(std::vector<std::string>& permissions);

    // The first graph object of the list with the same id as `object`
    // (KTGraphObject::isGraphObjectID), or null.
    static KTGraphObject* graphObjectInArray(const std::vector<KTGraphValue>& array, KTGraphObject* object);
    // The "id" of a dictionary when it is a string, else the description.
    static std::string stringKTIDFromObject(const platform::Value& object);

    // The screen and device.
    static bool isRetinaDisplay();
    // Centres the view over the middle row of the table's visible rows.
    static void centerView(platform::View* view, platform::TableView* tableView);
    static bool isMultitaskingSupported();
    // Cookies of the dialog's site. The platform's URL connections keep no
    // cookies, so there are none to delete.
    static void deleteKithCookies();

    // Resources: the bundle named by KTSettings::resourceBundleName() inside
    // the main bundle ("<name>.bundle"), or null.
    static platform::Bundle* kithSDKBundle();
    static std::string localizedStringForKey(const std::string& key, const std::string& defaultValue);
    static std::string localizedStringForKey(const std::string& key, const std::string& defaultValue,
                                             platform::Bundle* bundle);
};
