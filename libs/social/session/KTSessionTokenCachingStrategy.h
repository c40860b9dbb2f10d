// Where a session keeps its token between launches: a strategy stores,
// fetches and clears the token's dictionary form (KTAccessTokenData).
//
//   KTSessionTokenCachingStrategy* cache = KTSessionTokenCachingStrategy::defaultInstance();
//   cache->cacheKTAccessTokenData(token);
//   platform::Ref<KTAccessTokenData> again(cache->fetchKTAccessTokenData());   // also in a later launch
//
// Three kinds:
// - the default strategy keeps the dictionary in a file of its own that only
//   the user may read (mode 0600, in a folder of mode 0700):
//   Library/KTTokenCache/<key name>.plist in the sandbox, the key name being
//   "KTAccessTokenInformationKey" unless another is given. Tokens are secrets,
//   so they are kept out of the user defaults, whose file is readable by
//   anyone the user's files are. A key name that cannot stand as a file name
//   is replaced by its SHA-256 digest.
// - KTSessionManualTokenCachingStrategy keeps a token and its expiration in
//   memory, for sessions the application authenticates itself;
// - KTSessionTokenCachingStrategyNoOpInstance keeps nothing.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/KeyValueObserving.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"
#include "social/core/KTAccessTokenData.h"

class KTSessionTokenCachingStrategy : public platform::Object {
public:
    static constexpr const char* kDefaultKeyName = "KTAccessTokenInformationKey";

    bool init() { return initWithUserDefaultTokenInformationKeyName(std::nullopt); }
    bool initWithUserDefaultTokenInformationKeyName(const std::optional<std::string>& keyName);

    // Stored, fetched (null when nothing is stored) and removed.
    virtual void cacheTokenInformation(const platform::Value& tokenInformation);
    virtual platform::Value fetchTokenInformation();
    virtual void clearToken();

    void cacheKTAccessTokenData(const KTAccessTokenData* accessToken);
    // Autoreleased; null when nothing valid is stored.
    KTAccessTokenData* fetchKTAccessTokenData();

    // A string token of non-zero length and a date of expiration.
    static bool isValidTokenInformation(const platform::Value& tokenInformation);

    static KTSessionTokenCachingStrategy* defaultInstance();
    static KTSessionTokenCachingStrategy* nullCacheInstance();

    const std::string& accessTokenInformationKeyName() const { return _accessTokenInformationKeyName; }
    // The file the default strategy keeps its token in.
    std::string tokenFilePath() const;

private:
    std::string _accessTokenInformationKeyName = kDefaultKeyName;
};

// Announces "accessToken" and "expirationDate" around every change of them.
class KTSessionManualTokenCachingStrategy : public KTSessionTokenCachingStrategy, public platform::KeyValueObservable {
public:
    void cacheTokenInformation(const platform::Value& tokenInformation) override;
    platform::Value fetchTokenInformation() override;
    void clearToken() override;

    std::optional<std::string> accessToken() const;
    void setAccessToken(const std::optional<std::string>& token);
    std::optional<platform::Date> expirationDate() const;
    void setExpirationDate(std::optional<platform::Date> date);

private:
    mutable std::mutex _mutex;
    std::optional<std::string> _accessToken;
    std::optional<platform::Date> _expirationDate;
};

class KTSessionTokenCachingStrategyNoOpInstance : public KTSessionTokenCachingStrategy {
public:
    void cacheTokenInformation(const platform::Value&) override {}
    platform::Value fetchTokenInformation() override { return platform::Value::Dictionary{}; }
    void clearToken() override {}
};
