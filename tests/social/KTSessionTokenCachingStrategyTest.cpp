/*
 * Checks where access tokens live between launches: in a private file per key name, in the
 * properties of a manual strategy, or nowhere for the null cache. The tests write a token object
 * or a raw information dictionary through a strategy and read it back through the same one or a
 * second one. The file is the shared state, so two strategies with the same key name see the same
 * token. File modes are read straight from the file system, not asked of the strategy.
 */
#include "social/session/KTSessionTokenCachingStrategy.h"

#include <sys/stat.h>

#include <fstream>

#include "SocialTestSupport.h"

namespace kt_session_token_caching_strategy_test_cpp {

using platform::Date;
using platform::Ref;
using platform::Value;

namespace {

class KTSessionTokenCachingStrategyTest : public social_test::SocialTest {
protected:
    static Ref<KTSessionTokenCachingStrategy> strategy(std::optional<std::string> key = std::nullopt) {
        return platform::make<KTSessionTokenCachingStrategy>(
            [&](KTSessionTokenCachingStrategy& s) { return s.initWithUserDefaultTokenInformationKeyName(key); });
    }
    // The dates are fixed, so two tokens made from the same text compare equal; the isEqual check
    // after the relaunch relies on that.
    static Ref<KTAccessTokenData> token(const std::string& text) {
        return Ref<KTAccessTokenData>(KTAccessTokenData::createTokenFromString(
            text, std::vector<std::string>{"email"}, Date(2000000000), KTSessionLoginTypeWebView, Date(1600000000)));
    }
    // Masks off the file type bits, so a regular file with st_mode 0100600 gives 0600. When stat
    // fails the answer is -1, which the tests read as "no such file".
    static int mode(const std::string& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 0777) : -1;
    }
};

TEST_F(KTSessionTokenCachingStrategyTest, TheDefaultStrategyKeepsTokensInAPrivateFileAcrossLaunches) {
    auto cache = strategy();
    EXPECT_EQ(cache->fetchKTAccessTokenData(), nullptr);
    cache->cacheKTAccessTokenData(token("secret-token"));

    const std::string file = cache->tokenFilePath();
    EXPECT_EQ(file, platform::Sandbox::libraryDirectory() + "/KTTokenCache/KTAccessTokenInformationKey.plist");
    EXPECT_EQ(mode(file), 0600);
    EXPECT_EQ(mode(platform::Sandbox::libraryDirectory() + "/KTTokenCache"), 0700);
    // Nothing of it in the user defaults.
    auto* defaults = platform::UserDefaults::standardUserDefaults();
    EXPECT_TRUE(defaults->objectForKey("KTAccessTokenInformationKey").isNull());
    (void)defaults->synchronize();
    // The defaults are written out before their file is searched; otherwise the text could be
    // missing merely because it had not reached the disk yet.
    std::ifstream preferences(defaults->preferencesPath());
    std::string text((std::istreambuf_iterator<char>(preferences)), {});
    EXPECT_EQ(text.find("secret-token"), std::string::npos);

    // A new strategy of the next launch finds it.
    platform::UserDefaults::resetStandardUserDefaults();
    // Both the strategy and the defaults object are new here, so the token can come from nowhere
    // but the file.
    Ref<KTAccessTokenData> found(strategy()->fetchKTAccessTokenData());
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->isEqual(token("secret-token")));

    // Rewriting keeps the file private.
    cache->cacheKTAccessTokenData(token("other-token"));
    EXPECT_EQ(mode(file), 0600);
    cache->clearToken();
    EXPECT_EQ(cache->fetchKTAccessTokenData(), nullptr);
    // Clearing removes the file itself rather than leaving an empty one behind.
    EXPECT_EQ(mode(file), -1);
    cache->clearToken();  // clearing nothing is fine
}

TEST_F(KTSessionTokenCachingStrategyTest, KeyNamesKeepTokensApart) {
    auto first = strategy("FirstKey");
    auto second = strategy("SecondKey");
    auto odd = strategy("../../escape/attempt");
    first->cacheKTAccessTokenData(token("one"));
    second->cacheKTAccessTokenData(token("two"));
    odd->cacheKTAccessTokenData(token("three"));
    // rfind with position 0 can match at the start and nowhere else, so 0 means that the path
    // begins with the cache folder. A key full of "../" must not climb out of it, yet has to give
    // back its own token below.
    EXPECT_EQ(odd->tokenFilePath().rfind(platform::Sandbox::libraryDirectory() + "/KTTokenCache/", 0), 0u);
    EXPECT_EQ(odd->tokenFilePath().find(".."), std::string::npos);
    first->clearToken();
    EXPECT_EQ(first->fetchKTAccessTokenData(), nullptr);
    EXPECT_EQ(second->fetchKTAccessTokenData()->accessToken(), "two");
    EXPECT_EQ(odd->fetchKTAccessTokenData()->accessToken(), "three");
}

TEST_F(KTSessionTokenCachingStrategyTest, OnlyValidTokenInformationMakesAToken) {
    // Validity looks at presence and type, not at expiry: Date(5) is long past and still counts.
    // An empty token, a plain number in place of the date and a missing date are each refused.
    const struct {
        const char* name;
        Value information;
        bool valid;
    } cases[] = {
        {"token and date",
         Value::Dictionary{{KTTokenInformationTokenKey(), "t"}, {KTTokenInformationExpirationDateKey(), Date(5)}},
         true},
        {"empty token",
         Value::Dictionary{{KTTokenInformationTokenKey(), ""}, {KTTokenInformationExpirationDateKey(), Date(5)}},
         false},
        {"number for a date",
         Value::Dictionary{{KTTokenInformationTokenKey(), "t"}, {KTTokenInformationExpirationDateKey(), 5}}, false},
        {"no date", Value::Dictionary{{KTTokenInformationTokenKey(), "t"}}, false},
        {"nothing", Value(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KTSessionTokenCachingStrategy::isValidTokenInformation(c.information), c.valid);
        // Every round uses the default key, so the file still holds the previous case. "empty
        // token" passes only if the "t" stored before it no longer comes back.
        auto cache = strategy();
        cache->cacheTokenInformation(c.information.isNull() ? Value(Value::Dictionary{}) : c.information);
        EXPECT_EQ(cache->fetchKTAccessTokenData() != nullptr, c.valid);
    }
    // A damaged file reads as no token.
    auto cache = strategy();
    // The folder exists because the loop above has cached into it; ofstream creates no
    // directories. The temporary stream closes at the end of the statement, so the text is on disk
    // before the fetch.
    std::ofstream(cache->tokenFilePath()) << "not a property list";
    platform::LogCapture quiet;
    EXPECT_EQ(cache->fetchKTAccessTokenData(), nullptr);
}

TEST_F(KTSessionTokenCachingStrategyTest, TheManualStrategyKeepsTokenAndExpirationOnly) {
    auto manual = platform::make<KTSessionManualTokenCachingStrategy>(
        [](KTSessionManualTokenCachingStrategy& s) { return s.init(); });
    EXPECT_EQ(manual->fetchTokenInformation(), Value(Value::Dictionary{}));
    manual->cacheKTAccessTokenData(token("manual"));
    EXPECT_EQ(manual->accessToken(), "manual");
    EXPECT_EQ(manual->expirationDate(), Date(2000000000));
    Ref<KTAccessTokenData> fetched(manual->fetchKTAccessTokenData());
    ASSERT_TRUE(fetched);
    // The token went in with "email", the web view login type and a refresh date. None of these
    // has a place in the manual strategy, so they come back as nullopt, none and the distant past.
    EXPECT_EQ(fetched->permissions(), std::nullopt);
    EXPECT_EQ(fetched->loginType(), KTSessionLoginTypeNone);
    EXPECT_EQ(fetched->permissionsRefreshDate(), KTDistantPast());

    manual->setExpirationDate(std::nullopt);  // a token without a date is not valid
    EXPECT_EQ(manual->fetchTokenInformation(), Value(Value::Dictionary{{KTTokenInformationTokenKey(), "manual"}}));
    EXPECT_EQ(manual->fetchKTAccessTokenData(), nullptr);
    manual->clearToken();
    EXPECT_EQ(manual->accessToken(), std::nullopt);
    // Nothing reached the file system.
    EXPECT_EQ(mode(manual->tokenFilePath()), -1);
}

TEST_F(KTSessionTokenCachingStrategyTest, SharedInstances) {
    auto* none = KTSessionTokenCachingStrategy::nullCacheInstance();
    EXPECT_EQ(none, KTSessionTokenCachingStrategy::nullCacheInstance());
    // The null cache takes a token without complaint, but fetches nothing and leaves no file.
    none->cacheKTAccessTokenData(token("dropped"));
    EXPECT_EQ(none->fetchKTAccessTokenData(), nullptr);
    EXPECT_EQ(mode(none->tokenFilePath()), -1);

    auto* shared = KTSessionTokenCachingStrategy::defaultInstance();
    EXPECT_EQ(shared, KTSessionTokenCachingStrategy::defaultInstance());
    EXPECT_EQ(shared->accessTokenInformationKeyName(), "KTAccessTokenInformationKey");
}

}  // namespace

}  // namespace kt_session_token_caching_strategy_test_cpp
