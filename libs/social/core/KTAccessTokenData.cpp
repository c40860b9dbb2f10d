/*
 * Holds an access token with its permissions, dates and login type, and converts it to and from
 * the dictionary kept in token caches. The create functions for a dictionary and for a login URL
 * only extract values; both pass them to createTokenFromString(), which rejects blank tokens and
 * fills in missing dates. dictionary() writes under the same keys that createTokenFromDictionary()
 * reads, so the two must change together. Equality and hash() both treat permissions as a set, so
 * order and repeats do not matter.
 */
#include "social/core/KTAccessTokenData.h"

#include <cctype>
#include <cstdlib>
#include <set>

#include "platform/foundation/UTF16.h"
#include "social/core/KTSettings.h"
#include "social/core/KTUtility.h"

namespace {

// Appended in place: GCC 12 warns falsely (-Warray-bounds) on `string + ...`
// chains of a constant prefix.
std::string key(const char* name) {
    std::string k = kKTSDKPrefix;
    k += ':';
    k += name;
    return k;
}

// Unicode's white space and control characters (all of them lie in the
// Basic Multilingual Plane).
bool isBlankCharacter(char16_t c) {
    // The ranges cover the control characters, the ordinary space and the no-break space at 0xA0;
    // the default case below adds the spaces from 0x2000 to 0x200A. Halves of surrogate pairs
    // match nothing here, so a character outside the Basic Multilingual Plane makes a token
    // non-blank.
    if (c <= 0x20 || (c >= 0x7F && c <= 0xA0)) return true;
    switch (c) {
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        default: return c >= 0x2000 && c <= 0x200A;
    }
}

std::optional<platform::Date> dateAt(const platform::Value& dictionary, const std::string& name) {
    const auto& v = dictionary[name];
    // An entry of another type counts as missing, so a damaged date falls back to the default in
    // createTokenFromString() instead of failing the whole token.
    if (!v.isDate()) return std::nullopt;
    return v.dateValue();
}

// Unset permissions and an empty list both become the empty set and so compare equal. The lists a,
// b, a and b, a also match.
std::set<std::string> asSet(const KTAccessTokenData::Permissions& permissions) {
    if (!permissions) return {};
    return {permissions->begin(), permissions->end()};
}

// Fractions of a second are dropped, so dates within the same second may hash alike while equality
// still tells them apart. The cast goes through a signed type because dates before 2001 are
// negative, as KTDistantPast() is, and converting a negative double straight to unsigned is
// undefined.
std::uint64_t dateHash(const std::optional<platform::Date>& date) {
    return date ? static_cast<std::uint64_t>(static_cast<std::int64_t>(date->timeIntervalSinceReferenceDate())) : 0;
}

}  // namespace

// These names are the storage format: changing one makes the entry in dictionaries already saved
// unreadable.
std::string KTTokenInformationTokenKey() { return key("TokenInformationTokenKey"); }
std::string KTTokenInformationExpirationDateKey() { return key("TokenInformationExpirationDateKey"); }
std::string KTTokenInformationLoginTypeLoginKey() { return key("TokenInformationLoginTypeLoginKey"); }
std::string KTTokenInformationIsKithLoginKey() { return key("TokenInformationIsKithLoginKey"); }
std::string KTTokenInformationRefreshDateKey() { return key("TokenInformationRefreshDateKey"); }
std::string KTTokenInformationPermissionsKey() { return key("TokenInformationPermissionsKey"); }
std::string KTTokenInformationPermissionsRefreshDateKey() { return key("TokenInformationPermissionsRefreshDateKey"); }

// The far future and far past stored in token caches: the starts of the
// years 4001 and 1 (Gregorian), in seconds since 1 January 2001.
platform::Date KTDistantFuture() { return platform::Date::fromReferenceDate(63113904000.0); }
platform::Date KTDistantPast() { return platform::Date::fromReferenceDate(-63114076800.0); }

bool KTAccessTokenData::initWithToken(const std::string& accessToken, const Permissions& permissions,
                                      std::optional<platform::Date> expirationDate, KTSessionLoginType loginType,
                                      std::optional<platform::Date> refreshDate,
                                      std::optional<platform::Date> permissionsRefreshDate) {
    // Stores the values as given, with no blank check and no default dates; those belong to
    // createTokenFromString(). copy() relies on this to keep unset dates unset.
    _accessToken = accessToken;
    _permissions = permissions;
    _expirationDate = expirationDate;
    _loginType = loginType;
    _refreshDate = refreshDate;
    _permissionsRefreshDate = permissionsRefreshDate;
    return true;
}

bool KTAccessTokenData::isBlankAccessToken(const std::string& token) {
    // Bytes that are no well-formed UTF-8 read as U+FFFD: not blank.
    for (char16_t c : platform::toUTF16(token))
        if (!isBlankCharacter(c)) return false;
    // Reached for an empty string too, as the loop then finds nothing to object to.
    return true;
}

KTAccessTokenData* KTAccessTokenData::createTokenFromString(const std::optional<std::string>& accessToken,
                                                            const Permissions& permissions,
                                                            std::optional<platform::Date> expirationDate,
                                                            KTSessionLoginType loginType,
                                                            std::optional<platform::Date> refreshDate,
                                                            std::optional<platform::Date> permissionsRefreshDate) {
    // The one check that all the create functions share: no token, or one of nothing but white
    // space and control characters, gives null, so callers must test the result.
    if (!accessToken || isBlankAccessToken(*accessToken)) return nullptr;
    return platform::makeAutoreleased<KTAccessTokenData>([&](KTAccessTokenData& t) {
        // Each missing date gets the value that claims least: an unknown expiry lies in the far
        // future, the token counts as refreshed now, and the permissions count as last refreshed
        // in the far past.
        return t.initWithToken(*accessToken, permissions, expirationDate.value_or(KTDistantFuture()), loginType,
                               refreshDate.value_or(platform::Date::now()),
                               permissionsRefreshDate.value_or(KTDistantPast()));
    });
}

KTAccessTokenData* KTAccessTokenData::createTokenFromDictionary(const platform::Value& dictionary) {
    const auto& token = dictionary[KTTokenInformationTokenKey()];
    // Stays unset when the dictionary has no list, and becomes an empty list when the stored one
    // is empty. Entries that are not strings are skipped.
    Permissions permissions;
    if (const auto& list = dictionary[KTTokenInformationPermissionsKey()]; list.isArray()) {
        permissions.emplace();
        for (const auto& p : list.arrayValue())
            if (p.isString()) permissions->push_back(p.string());
    }
    auto loginType = static_cast<KTSessionLoginType>(dictionary[KTTokenInformationLoginTypeLoginKey()].intValue());
    // The separate flag counts only when the login type reads as none; dictionary() writes the
    // type but not this flag, so saving such a token again carries the login over into the type.
    if (loginType == KTSessionLoginTypeNone && dictionary[KTTokenInformationIsKithLoginKey()].boolValue())
        loginType = KTSessionLoginTypeKithApplication;
    return createTokenFromString(token.isString() ? std::optional(token.string()) : std::nullopt, permissions,
                                 dateAt(dictionary, KTTokenInformationExpirationDateKey()), loginType,
                                 dateAt(dictionary, KTTokenInformationRefreshDateKey()),
                                 dateAt(dictionary, KTTokenInformationPermissionsRefreshDateKey()));
}

KTAccessTokenData* KTAccessTokenData::createTokenFromKithURL(const std::string& url,
                                                             const std::optional<std::string>& appID,
                                                             const std::optional<std::string>& urlSchemeSuffix) {
    // The URL must begin with the base built from this app's ID and scheme suffix; one meant for
    // another app or suffix gives null before its parameters are read.
    if (!url.starts_with(KTUtility::stringAppBaseUrlFromAppId(appID, urlSchemeSuffix))) return nullptr;
    const auto parameters = KTUtility::queryParamsDictionaryFromKTURL(url);
    auto found = parameters.find("access_token");
    if (found == parameters.end() || !found->second.isString()) return nullptr;
    // Without "expires_in" this stays empty, and createTokenFromString() then sets the far future.
    std::optional<platform::Date> expiration;
    if (auto expires = parameters.find("expires_in"); expires != parameters.end())
        expiration = KTUtility::expirationDateFromExpirationTimeIntervalString(expires->second.stringValue());
    return createTokenFromString(found->second.string(), std::nullopt, expiration, KTSessionLoginTypeKithApplication,
                                 std::nullopt);
}

// Unset dates and permissions are left out rather than stored as empty values. Reading the result
// back is therefore not an exact round trip: a token without an expiry date returns with
// KTDistantFuture().
platform::Value KTAccessTokenData::dictionary() const {
    platform::Value d = platform::Value::Dictionary{};
    d.set(KTTokenInformationTokenKey(), _accessToken);
    if (_expirationDate) d.set(KTTokenInformationExpirationDateKey(), *_expirationDate);
    d.set(KTTokenInformationLoginTypeLoginKey(), static_cast<int>(_loginType));
    if (_refreshDate) d.set(KTTokenInformationRefreshDateKey(), *_refreshDate);
    if (_permissions) {
        platform::Value::Array list;
        for (const auto& p : *_permissions) list.emplace_back(p);
        d.set(KTTokenInformationPermissionsKey(), list);
    }
    if (_permissionsRefreshDate) d.set(KTTokenInformationPermissionsRefreshDateKey(), *_permissionsRefreshDate);
    return d;
}

bool KTAccessTokenData::isEqual(const platform::Object* other) const {
    // The cast gives null both for a null argument and for an object of another class, so either
    // compares as unequal.
    auto* token = dynamic_cast<const KTAccessTokenData*>(other);
    return token && isEqualToAccessTokenData(token);
}

bool KTAccessTokenData::isEqualToAccessTokenData(const KTAccessTokenData* other) const {
    if (other == this) return true;
    if (!other) return false;
    return _accessToken == other->_accessToken && asSet(_permissions) == asSet(other->_permissions) &&
           _expirationDate == other->_expirationDate && _loginType == other->_loginType &&
           _refreshDate == other->_refreshDate && _permissionsRefreshDate == other->_permissionsRefreshDate;
}

std::size_t KTAccessTokenData::hash() const {
    // Permissions count as a set, as equality takes them: the number of
    // different permissions, so that equal tokens hash alike.
    const std::uint64_t values[] = {_accessToken.empty() ? 0 : std::hash<std::string>()(_accessToken),
                                    asSet(_permissions).size(),
                                    dateHash(_expirationDate),
                                    dateHash(_refreshDate),
                                    static_cast<std::uint64_t>(static_cast<std::int64_t>(_loginType)),
                                    dateHash(_permissionsRefreshDate)};
    // Each step multiplies by 31 before adding, so the position of a value matters: 2 then 3 gives
    // (1 * 31 + 2) * 31 + 3 = 1026, while 3 then 2 gives 1056. Overflow simply wraps, as the
    // arithmetic is unsigned.
    std::uint64_t h = 1;
    for (auto v : values) h = h * 31 + v;
    return static_cast<std::size_t>(h);
}

// Unlike the create functions, which return autoreleased tokens, this hands its reference over to
// the caller, who has to release it.
platform::Object* KTAccessTokenData::copy() const {
    return platform::make<KTAccessTokenData>([this](KTAccessTokenData& copy) {
               return copy.initWithToken(_accessToken, _permissions, _expirationDate, _loginType, _refreshDate,
                                         _permissionsRefreshDate);
           })
        .leak();
}

// Fixed text stands where the token would be, so printing the object does not reveal it. Keep it
// that way when adding fields.
std::string KTAccessTokenData::description() const {
    auto date = [](const std::optional<platform::Date>& d) { return d ? d->iso8601() : std::string("none"); };
    return "<KTAccessTokenData: token ACCESS_TOKEN_REMOVED, login type " + std::to_string(_loginType) + ", expires " +
           date(_expirationDate) + ", refreshed " + date(_refreshDate) + ">";
}
