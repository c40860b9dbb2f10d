// One access token of the network with what the client knows about it: the
// permissions granted, when it expires, how it was obtained and when it was
// last refreshed. A session holds at most one; the token caches keep it in
// its dictionary form; logins make new ones from their replies.
//
//   platform::Ref<KTAccessTokenData> t(KTAccessTokenData::createTokenFromString(
//       "abc", {{"email"}}, std::nullopt, KTSessionLoginTypeWebView, std::nullopt));
//   cache->cacheTokenInformation(t->dictionary());
//
// The description never shows the token itself: descriptions end up in logs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Data.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"

// How a token was obtained.
enum KTSessionLoginType : std::int32_t {
    KTSessionLoginTypeNone = 0,             // refreshes and reauthorizations
    KTSessionLoginTypeSystemAccount = 1,    // the platform's integrated account
    KTSessionLoginTypeKithApplication = 2,  // the network's own app (app switch)
    KTSessionLoginTypeKithViaSafari = 3,    // the browser
    KTSessionLoginTypeWebView = 4,          // the in-app login dialog
    KTSessionLoginTypeTestUser = 5,         // test sessions
};

// Keys of the dictionary form.
std::string KTTokenInformationTokenKey();                   // "<prefix>:TokenInformationTokenKey"
std::string KTTokenInformationExpirationDateKey();          // "<prefix>:TokenInformationExpirationDateKey"
std::string KTTokenInformationLoginTypeLoginKey();          // "<prefix>:TokenInformationLoginTypeLoginKey"
std::string KTTokenInformationIsKithLoginKey();             // "<prefix>:TokenInformationIsKithLoginKey"
std::string KTTokenInformationRefreshDateKey();             // "<prefix>:TokenInformationRefreshDateKey"
std::string KTTokenInformationPermissionsKey();             // "<prefix>:TokenInformationPermissionsKey"
std::string KTTokenInformationPermissionsRefreshDateKey();  // "<prefix>:TokenInformationPermissionsRefreshDateKey"

// Dates standing for "never expires" and "never refreshed".
platform::Date KTDistantFuture();
platform::Date KTDistantPast();

class KTAccessTokenData : public platform::Object {
public:
    using Permissions = std::optional<std::vector<std::string>>;

    // Stores the values as given.
    bool initWithToken(const std::string& accessToken, const Permissions& permissions,
                       std::optional<platform::Date> expirationDate, KTSessionLoginType loginType,
                       std::optional<platform::Date> refreshDate, std::optional<platform::Date> permissionsRefreshDate);

    // Whether `token` is no token at all: empty, or nothing but white space
    // and control characters (every Unicode one: line breaks, NUL, no-break
    // and ideographic spaces among them).
    static bool isBlankAccessToken(const std::string& token);

    // Autoreleased, or null for no token or a blank one. No
    // expiration means never; no refresh date means now; no permissions
    // refresh date means never.
    static KTAccessTokenData* createTokenFromString(const std::optional<std::string>& accessToken,
                                                    const Permissions& permissions,
                                                    std::optional<platform::Date> expirationDate,
                                                    KTSessionLoginType loginType,
                                                    std::optional<platform::Date> refreshDate,
                                                    std::optional<platform::Date> permissionsRefreshDate = {});
    static KTAccessTokenData* createTokenFromDictionary(const platform::Value& dictionary);
    // From a login callback "kt<app id><suffix>://authorize#access_token=...&expires_in=...";
    // null for another application's URL or one without a token.
    static KTAccessTokenData* createTokenFromKithURL(const std::string& url, const std::optional<std::string>& appID,
                                                     const std::optional<std::string>& urlSchemeSuffix);

    KTSessionLoginType loginType() const { return _loginType; }
    const std::string& accessToken() const { return _accessToken; }
    const Permissions& permissions() const { return _permissions; }
    void setPermissions(const Permissions& permissions) { _permissions = permissions; }
    std::optional<platform::Date> expirationDate() const { return _expirationDate; }
    std::optional<platform::Date> refreshDate() const { return _refreshDate; }
    void setRefreshDate(std::optional<platform::Date> date) { _refreshDate = date; }
    std::optional<platform::Date> permissionsRefreshDate() const { return _permissionsRefreshDate; }
    void setPermissionsRefreshDate(std::optional<platform::Date> date) { _permissionsRefreshDate = date; }

    platform::Value dictionary() const;

    bool isEqual(const platform::Object* other) const override;
    bool isEqualToAccessTokenData(const KTAccessTokenData* other) const;
    std::size_t hash() const override;
    Object* copy() const override;
    // The login type and dates; the token shows as "ACCESS_TOKEN_REMOVED".
    std::string description() const override;

private:
    KTSessionLoginType _loginType = KTSessionLoginTypeNone;
    std::string _accessToken;
    Permissions _permissions;
    std::optional<platform::Date> _expirationDate;
    std::optional<platform::Date> _refreshDate;
    std::optional<platform::Date> _permissionsRefreshDate;
};
