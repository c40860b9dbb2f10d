/*
 * Provides the client's shared helpers for request parameters, URLs and query strings, JSON,
 * expiry dates, permissions, identifiers and localized text. Settings and the main bundle are read
 * at the time of the call, so a changed setting shows in the next result. URLs are put together in
 * buildKithUrlWithPre, which adds host and version between a prefix and a path. A small
 * process-wide state holds the random source, a replaceable clock and the key of the last bundle
 * lookup, each under its own mutex. Lifetimes given in seconds are counted from that clock, while
 * the millisecond time reads the system directly.
 */
#include "social/core/KTUtility.h"

#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <utility>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/URL.h"
#include "platform/ui/Device.h"
#include "platform/ui/Pasteboard.h"
#include "platform/ui/Screen.h"
#include "platform/widgets/TableView.h"
#include "social/core/KTAccessTokenData.h"
#include "social/core/KTDynamicFrameworkLoader.h"
#include "social/core/KTSettings.h"

namespace {

// The network's own applications have identifiers beginning with this.
constexpr const char* kKithApplicationPrefix = "example.kith.";

// The utilities' process-wide state lives as long as the process: threads
// (an events flush, a disk-cache queue) may still call in while the program
// exits, after anything that exit destroys is gone. The bundle's slot is a
// shared instance for the same reason.
struct UtilityState {
    // The standard does not promise that one random_device can be used from several threads at
    // once, so draws take turns.
    std::mutex randomMutex;
    std::random_device randomDevice;
    std::mutex clockMutex;
    // Empty while the system's time is in use.
    std::function<platform::Date()> clock;
    std::mutex bundleMutex;
    // The main bundle's path, a newline and the configured name, as of the last lookup. A built
    // key contains the newline, so it cannot equal the empty string this starts with, and the
    // first call looks the bundle up.
    std::string bundleLookedUpFor;  // guarded by bundleMutex, as is gSDKBundle
};
UtilityState& utilityState() {
    static auto* const state = new UtilityState();  // never destroyed (see above)
    return *state;
}
platform::SharedInstance<platform::Bundle> gSDKBundle;

std::uint32_t random32() {
    UtilityState& state = utilityState();
    std::lock_guard lock(state.randomMutex);
    return state.randomDevice();
}

std::string valueText(const platform::Value& value) {
    switch (value.type()) {
        case platform::Value::Type::String: return value.string();
        case platform::Value::Type::Boolean:
        case platform::Value::Type::Integer:
        case platform::Value::Type::Real: return value.stringValue();
        default: return value.description();
    }
}

}  // namespace

// The replacement clock runs while clockMutex is held, so it must not call now() or setClock()
// itself: the mutex is not recursive.
platform::Date KTUtility::now() {
    UtilityState& state = utilityState();
    std::lock_guard lock(state.clockMutex);
    return state.clock ? state.clock() : platform::Date::now();
}

void KTUtility::setClock(std::function<platform::Date()> clock) {
    std::function<platform::Date()> replaced;  // let go after the lock
    UtilityState& state = utilityState();
    std::lock_guard lock(state.clockMutex);
    // Destroying the old function runs the destructors of whatever it captured. `replaced` is
    // declared before the guard and so is destroyed after it, which lets such a destructor call
    // now() without a deadlock.
    replaced = std::exchange(state.clock, std::move(clock));
}

std::optional<std::string> KTUtility::attributionID() {
    auto* board = platform::Pasteboard::pasteboardWithName("kt_app_attribution", false);
    return board ? board->string() : std::nullopt;
}

// The advertising service is the device's: the platform says whether there
// is one and what identifier it gives.
std::optional<std::string> KTUtility::advertiserID() {
    if (auto identity = platform::Device::advertisingIdentity()) return identity->identifier;
    return std::nullopt;
}

// The restriction in the settings wins over what the device reports. A device without an
// advertising identity is unspecified rather than disallowed, and the request parameters then say
// nothing about it.
KTAdvertisingTrackingStatus KTUtility::advertisingTrackingStatus() {
    if (KTSettings::restrictedTreatment() == 1) return KTAdvertisingTrackingDisallowed;
    const auto identity = platform::Device::advertisingIdentity();
    if (!identity) return KTAdvertisingTrackingUnspecified;
    return identity->trackingEnabled ? KTAdvertisingTrackingAllowed : KTAdvertisingTrackingDisallowed;
}

// Adds to the caller's dictionary in place and overwrites keys of the same name. What is not known
// (tracking status, identifier, schemes, versions) leaves its key untouched. The application flag
// is the reverse of the setting: a limit on event usage sends "0".
void KTUtility::updateParametersWithEventUsageLimitsAndBundleInfo(platform::Value::Dictionary& parameters) {
    switch (advertisingTrackingStatus()) {
        case KTAdvertisingTrackingAllowed: parameters["advertiser_tracking_enabled"] = "1"; break;
        case KTAdvertisingTrackingDisallowed: parameters["advertiser_tracking_enabled"] = "0"; break;
        case KTAdvertisingTrackingUnspecified: break;
    }
    parameters["application_tracking_enabled"] = KTSettings::limitEventAndDataUsage() ? "0" : "1";

    platform::Ref<platform::Bundle> bundle = platform::Bundle::mainBundle();
    if (auto identifier = bundle->bundleIdentifier()) parameters["bundle_id"] = *identifier;
    // The schemes of the separate URL types are joined into one list and sent as JSON text: types
    // with ["a"] and ["b", "c"] give ["a","b","c"].
    platform::Value::Array schemes;
    for (const auto& type : bundle->objectForInfoDictionaryKey("CFBundleURLTypes").arrayValue())
        for (const auto& scheme : type["CFBundleURLSchemes"].arrayValue()) schemes.push_back(scheme);
    if (!schemes.empty())
        if (auto json = simpleJSONEncode(schemes)) parameters["url_schemes"] = *json;
    for (const auto& [key, infoKey] : {std::pair{"bundle_version", "CFBundleVersion"},
                                       std::pair{"bundle_short_version", "CFBundleShortVersionString"}}) {
        const auto& value = bundle->objectForInfoDictionaryKey(infoKey);
        if (value.isString() && !value.string().empty()) parameters[key] = value.string();
    }
}

bool KTUtility::isSystemAccountStoreAvailable() {
    return KTDynamicFrameworkLoader::loadClass("ACAccountStore", "Accounts") != nullptr;
}

bool KTUtility::isRetinaDisplay() { return platform::Screen::mainScreen()->scale() == 2.0; }

// Puts the view on the middle of a row near the table's centre, not on the line between two rows.
// With a height of 480 and rows of 44, 10 whole rows fit, and the centre is at 22 + 44 * 5 = 242.
// The row height must be above zero, as it is a divisor here.
void KTUtility::centerView(platform::View* view, platform::TableView* tableView) {
    const platform::Rect bounds = tableView->bounds();
    const double rowHeight = tableView->rowHeight();
    const auto rows = static_cast<long>(bounds.size.height / rowHeight);
    const platform::Point middle{bounds.origin.x + bounds.size.width / 2,
                                 rowHeight / 2 + rowHeight * static_cast<double>(rows / 2)};
    // A view's centre is given in its superview's coordinates, so the table's point has to be
    // converted first.
    view->setCenter(tableView->convertPointToView(middle, view->superview()));
}

bool KTUtility::isMultitaskingSupported() {
    // Every device the program plays runs several programs at once.
    return true;
}

void KTUtility::deleteKithCookies() {}

std::string KTUtility::stringByURLEncodingString(const std::string& text) { return platform::percentEscape(text); }

// A "+" reads as a space, as in form-encoded text, so a literal plus has to arrive as "%2B".
std::optional<std::string> KTUtility::stringByURLDecodingString(const std::string& text) {
    return platform::percentUnescape(text, platform::PlusSign::Space);
}

// Keys are written as they are, so callers must use keys that need no escaping; string values are
// escaped. Numbers and booleans go in as their text. No dictionary, or an empty one, gives "".
std::string KTUtility::stringBySerializingQueryParameters(
    const std::optional<platform::Value::Dictionary>& parameters) {
    std::string query;
    if (!parameters) return query;
    for (const auto& [key, value] : *parameters) {
        if (!query.empty()) query += "&";
        query += key + "=" + (value.isString() ? stringByURLEncodingString(value.string()) : valueText(value));
    }
    return query;
}

// Empty parts are skipped and a part without "=" gets an empty value: "a=1&&b" gives a = "1" and b
// = "". When a key comes twice, the later value stays.
platform::Value::Dictionary KTUtility::dictionaryByParsingURLQueryPart(const std::string& query) {
    platform::Value::Dictionary result;
    std::size_t start = 0;
    // The last part ends at query.size(), which sets start one past it and ends the loop. A
    // trailing "&" leaves start equal to the size, which yields one more empty part.
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string part = query.substr(start, end - start);
        start = end + 1;
        if (part.empty()) continue;
        // The split is at the first "=", so "a=b=c" gives the key "a" and the value "b=c". Without
        // one, equals is npos and substr takes the whole part as the key.
        const auto equals = part.find('=');
        const std::string key = part.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : part.substr(equals + 1);
        // A part whose escapes cannot be read keeps its text as written.
        result[stringByURLDecodingString(key).value_or(key)] = stringByURLDecodingString(value).value_or(value);
    }
    return result;
}

// Parameters in the fragment win over those in the query: "?a=1&b=2#a=3" gives a = "3" and b =
// "2". A URL that cannot be parsed gives an empty dictionary.
platform::Value::Dictionary KTUtility::queryParamsDictionaryFromKTURL(const std::string& url) {
    auto parsed = platform::URL::parse(url);
    if (!parsed) return {};
    auto result = dictionaryByParsingURLQueryPart(parsed->query());
    for (auto& [key, value] : dictionaryByParsingURLQueryPart(parsed->fragment())) result[key] = value;
    return result;
}

std::string KTUtility::buildKithUrlWithPre(const std::string& pre, const std::optional<std::string>& post,
                                           const std::optional<std::string>& version) {
    std::string host = KTSettings::networkHost();
    if (auto part = KTSettings::kithDomainPart(); part && !part->empty()) host = *part + "." + host;
    const std::string postText = post.value_or("");
    std::string versionText = version ? *version : KTSettings::platformVersion();
    // A post such as "/v2.0/me" brings its own version.
    if (postText.size() >= 3 && postText[1] == 'v') {
        // In "/v2.0/me" the index moves from 2 to 3 and finds the dot, so no second version is
        // added. "/video" has no digit after the "v" and "/v2/me" no dot after the digit, so both
        // still get the version.
        std::size_t at = 2;
        while (at < postText.size() && std::isdigit(static_cast<unsigned char>(postText[at]))) ++at;
        if (at > 2 && at < postText.size() && postText[at] == '.') versionText.clear();
    }
    return pre + host + (versionText.empty() ? "" : "/" + versionText) + postText;
}

std::string KTUtility::buildKithUrlWithPre(const std::string& pre) {
    return buildKithUrlWithPre(pre, std::nullopt, std::nullopt);
}

std::string KTUtility::buildKithUrlWithPreWithPost(const std::string& pre, const std::string& post) {
    return buildKithUrlWithPre(pre, post, std::nullopt);
}

std::string KTUtility::dialogBaseURL() {
    return buildKithUrlWithPreWithPost(KTSettings::networkURLPrefix(KTNetworkSubdomain::MobileSite), "/dialog/");
}

std::string KTUtility::stringAppBaseUrlFromAppId(const std::optional<std::string>& appID,
                                                 const std::optional<std::string>& urlSchemeSuffix) {
    return "kt" + appID.value_or("") + urlSchemeSuffix.value_or("") + "://authorize";
}

bool KTUtility::isRegisteredURLScheme(const std::string& scheme) {
    const platform::Value types = platform::Bundle::mainBundle()->objectForInfoDictionaryKey("CFBundleURLTypes");
    for (const auto& type : types.arrayValue())
        for (const auto& listed : type["CFBundleURLSchemes"].arrayValue())
            if (listed.isString() && listed.string() == scheme) return true;
    return false;
}

// The prefix ends in a dot, so "example.kithother" does not match. A leading dot before the prefix
// is accepted too.
bool KTUtility::isKithBundleIdentifier(const std::string& bundleIdentifier) {
    const std::string prefix = kKithApplicationPrefix;
    return bundleIdentifier.starts_with(prefix) || bundleIdentifier.starts_with("." + prefix);
}

std::optional<std::string> KTUtility::simpleJSONEncode(const platform::Value& object) {
    return simpleJSONEncode(object, nullptr, 0);
}

// A null value gives nothing without setting `error`, which is filled in just when the writer
// fails and is not cleared on success. The lowest bit of writingOptions picks the indented form;
// the other bits are ignored.
std::optional<std::string> KTUtility::simpleJSONEncode(const platform::Value& object,
                                                       std::optional<platform::Error>* error,
                                                       unsigned long writingOptions) {
    if (object.isNull()) return std::nullopt;
    auto text = platform::jsonWrite(
        object, writingOptions & 1 ? platform::JSONWriting::Pretty : platform::JSONWriting::Compact);
    if (!text && error)
        *error = platform::Error(kKTSDKPrefix, 0, "The value cannot be written as JSON: " + object.description());
    return text;
}

std::optional<platform::Value> KTUtility::simpleJSONDecode(const std::optional<std::string>& text) {
    return simpleJSONDecode(text, nullptr);
}

// Absent text is not an error: the result is nothing and `error` stays as it was. Invalid text
// gives nothing too, but sets `error` when one is given.
std::optional<platform::Value> KTUtility::simpleJSONDecode(const std::optional<std::string>& text,
                                                           std::optional<platform::Error>* error) {
    if (!text) return std::nullopt;
    auto value = platform::jsonParse(*text);
    if (!value && error) *error = platform::Error(kKTSDKPrefix, 0, "The text is not valid JSON.");
    return value;
}

std::string KTUtility::newUUIDString() {
    std::uint8_t bytes[16];
    // Four draws of 32 bits fill the 16 bytes, the lowest byte of a draw first.
    for (int i = 0; i < 16; i += 4) {
        const std::uint32_t r = random32();
        for (int j = 0; j < 4; ++j) bytes[i + j] = static_cast<std::uint8_t>(r >> (8 * j));
    }
    // The version and variant replace the upper bits of two random bytes and leave the rest: 0xAB
    // becomes 0x4B here, and 0xFF in byte 8 becomes 0xBF.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    // Room for 32 hex digits, 4 hyphens and the terminating zero.
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

// Reads the system's time and not now(), so a clock set through setClock has no effect here. The
// seconds are widened to 64 bits before the multiplication, which would overflow 32 bits. 1 s and
// 500000 µs give 1500.
std::uint64_t KTUtility::currentTimeInMilliseconds() {
    timeval now{};
    gettimeofday(&now, nullptr);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_usec) / 1000;
}

// Both ends can come up: the divisor is the largest 32-bit draw, 2^32 - 1, so a draw of 0 gives
// minValue and the largest gives maxValue.
double KTUtility::randomTimeInterval(double minValue, double maxValue) {
    return minValue + (maxValue - minValue) * random32() / 4294967295.0;
}

namespace {

// The whole seconds of an expiry's text, read as a decimal number in any of
// the forms a server writes ("3600", "3600.5", "1e3", "1e30"), not just its
// leading digits; nothing for text that starts with no such number (hex,
// "inf" and "nan" included). A number too large for a double reads as
// infinite, for the caller to stop at the distant future or past.
std::optional<double> expirySeconds(const std::string& text) {
    // The scan just checks how the text begins; strtod then reads it again from the start,
    // skipping the same spaces and taking the same sign.
    std::size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    if (at < text.size() && text[at] == '.') ++at;
    if (at >= text.size() || !std::isdigit(static_cast<unsigned char>(text[at]))) return std::nullopt;
    if (text[at] == '0' && at + 1 < text.size() && (text[at + 1] == 'x' || text[at + 1] == 'X')) return std::nullopt;
    // Fractions are cut toward zero, so "3600.9" reads as 3600. "0.4" and "-.5" read as zero,
    // which the callers treat as no expiry.
    return std::trunc(std::strtod(text.c_str(), nullptr));
}

// A date `seconds` after 1970, stopped at the distant future and past where
// the token caches stop.
platform::Date expiryDate(double secondsSince1970) {
    const double latest = KTDistantFuture().timeIntervalSince1970();
    const double earliest = KTDistantPast().timeIntervalSince1970();
    // An infinite count of seconds ends at one of the two limits. NaN, which clamp could not
    // order, does not get here because expirySeconds turns its text away.
    return platform::Date(std::clamp(secondsSince1970, earliest, latest));
}

}  // namespace

std::optional<platform::Date> KTUtility::expirationDateFromExpirationUnixTimeString(
    const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const std::optional<double> seconds = expirySeconds(*text);
    // Zero and unreadable text both mean that there is no expiry date. Negative numbers do pass:
    // "-5" gives a date five seconds before 1970.
    if (!seconds || *seconds == 0) return std::nullopt;
    return expiryDate(*seconds);
}

std::optional<platform::Date> KTUtility::expirationDateFromExpirationTimeIntervalString(
    const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    // Read whole: a 32-bit read wrapped lifetimes above 2^31 - 1 seconds (68
    // years) into the past, and a read of the leading digits took "1e30"
    // for one second.
    const std::optional<double> seconds = expirySeconds(*text);
    if (!seconds || *seconds == 0) return std::nullopt;
    // Counted from now(), so a replaced clock moves the result too: at 1000 seconds after 1970,
    // "3600.5" expires at 4600. A negative lifetime gives a date already past.
    return expiryDate(now().timeIntervalSince1970() + *seconds);
}

bool KTUtility::isPublishPermission(const std::string& permission) {
    // "ads_management" does not begin with "manage", so the prefix tests miss it and it needs its
    // own comparison. Case matters in these tests.
    return permission.starts_with("publish") || permission.starts_with("manage") || permission == "ads_management" ||
           permission == "create_event" || permission == "user_games_activity" || permission == "rsvp_event";
}

// An empty list counts as read permissions.
bool KTUtility::areAllPermissionsReadPermissions(const std::vector<std::string>& permissions) {
    for (const auto& permission : permissions)
        if (isPublishPermission(permission)) return false;
    return true;
}

// The permission added is "email". It goes at the end, and a list that has it already is left
// alone, so repeated calls add it once.
void KTUtility::addBasicInfoPermission(std::vector<std::string>& permissions) {
    for (const auto& permission : permissions)
        if (permission == "email") return;
    permissions.push_back("email");
}

// Gives the array's own element with the same id, not the object passed in; the first match wins,
// and null means there is none.
KTGraphObject* KTUtility::graphObjectInArray(const std::vector<KTGraphValue>& array, KTGraphObject* object) {
    for (const auto& element : array)
        if (KTGraphObject::isGraphObjectID(element.graphObject(), object)) return element.graphObject();
    return nullptr;
}

// The id is taken from a dictionary when it is a string. Other values become their own text, so
// {"id": "42"} and the string "42" both give "42".
std::string KTUtility::stringKTIDFromObject(const platform::Value& object) {
    if (object.isDictionary() && object["id"].isString()) return object["id"].string();
    return valueText(object);
}

platform::Bundle* KTUtility::kithSDKBundle() {
    // Looked up once per main bundle and name (a test may change either).
    platform::Ref<platform::Bundle> main = platform::Bundle::mainBundle();
    // The name is read before bundleMutex is taken, so the settings' lock is not acquired while
    // this one is held.
    const auto name = KTSettings::resourceBundleName();
    const std::string key = main->bundlePath() + "\n" + name.value_or("");
    UtilityState& state = utilityState();
    std::lock_guard lock(state.bundleMutex);
    if (key != state.bundleLookedUpFor) {
        // The key is stored before the search, so a failed lookup is remembered as well: null is
        // returned without searching again until the path or the name changes.
        state.bundleLookedUpFor = key;
        platform::Bundle* found = nullptr;
        if (name)
            if (auto path = main->pathForResource(*name, "bundle")) found = platform::Bundle::bundleWithPath(*path);
        gSDKBundle.set(found);
    }
    return gSDKBundle.peek();
}

std::string KTUtility::localizedStringForKey(const std::string& key, const std::string& defaultValue) {
    return localizedStringForKey(key, defaultValue, kithSDKBundle());
}

std::string KTUtility::localizedStringForKey(const std::string& key, const std::string& defaultValue,
                                             platform::Bundle* bundle) {
    // Without a resource bundle the text built into the caller is shown.
    if (!bundle) return defaultValue;
    return bundle->localizedStringForKey(key, defaultValue);
}
