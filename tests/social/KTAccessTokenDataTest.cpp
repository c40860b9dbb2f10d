/*
 * Checks how access-token records are made, stored, compared, described and read from login
 * callback URLs. The factories return null when there is no usable token and fill absent dates
 * with sentinel values, so the tests cover both the refusals and the defaults. Most tests build
 * their tokens through one helper with fixed dates, then compare them by isEqual() and hash(),
 * which have to agree. Where the code under test reads the clock, a time taken beforehand serves
 * as a lower bound.
 */
#include "social/core/KTAccessTokenData.h"

#include "SocialTestSupport.h"

namespace kt_access_token_data_test_cpp {

using platform::Date;
using platform::Ref;
using platform::Value;

namespace {

class KTAccessTokenDataTest : public social_test::SocialTest {};

// Fixed dates, so two tokens from token() differ only in what a test passes in.
const Date kExpires(2000000000);
const Date kRefreshed(1600000000);

// The default login type is the web view, which the dictionary test relies on when it expects the
// stored number 4. Both refresh dates get kRefreshed, so no default from the clock comes in.
Ref<KTAccessTokenData> token(const std::string& text, KTAccessTokenData::Permissions permissions = std::nullopt,
                             KTSessionLoginType type = KTSessionLoginTypeWebView) {
    return Ref<KTAccessTokenData>(
        KTAccessTokenData::createTokenFromString(text, permissions, kExpires, type, kRefreshed, kRefreshed));
}

TEST_F(KTAccessTokenDataTest, TheFactoryRefusesBlankTokensAndFillsDefaults) {
    EXPECT_EQ(KTAccessTokenData::createTokenFromString(std::nullopt, std::nullopt, std::nullopt, KTSessionLoginTypeNone,
                                                       std::nullopt),
              nullptr);
    // Whitespace alone counts as blank, tabs included. The quotes in the failure message make such
    // a string visible.
    for (const char* blank : {"", "   ", " \t "})
        EXPECT_EQ(KTAccessTokenData::createTokenFromString(std::string(blank), std::nullopt, std::nullopt,
                                                           KTSessionLoginTypeNone, std::nullopt),
                  nullptr)
            << "'" << blank << "'";

    // Taken before the factory runs, so the refresh date it fills in by itself cannot be earlier
    // than this.
    const Date before = Date::now();
    auto* t = KTAccessTokenData::createTokenFromString(std::string(" abc "), std::nullopt, std::nullopt,
                                                       KTSessionLoginTypeKithViaSafari, std::nullopt);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->accessToken(), " abc ");  // kept as given
    // The two missing dates default in opposite directions: an unknown expiry is the distant
    // future, while permissions with no known refresh count as last refreshed in the distant past.
    EXPECT_EQ(t->expirationDate(), KTDistantFuture());
    EXPECT_EQ(t->permissionsRefreshDate(), KTDistantPast());
    EXPECT_GE(t->refreshDate()->timeIntervalSince1970(), before.timeIntervalSince1970());
    // Unknown permissions stay nullopt and do not turn into an empty list.
    EXPECT_EQ(t->permissions(), std::nullopt);
    EXPECT_EQ(t->loginType(), KTSessionLoginTypeKithViaSafari);
}

TEST_F(KTAccessTokenDataTest, DictionaryFormRoundTrips) {
    auto t = token("abc", std::vector<std::string>{"email", "user_likes"});
    const Value d = t->dictionary();
    // The keys are spelled out here instead of calling the key functions. A changed key string
    // would still survive a round trip, but would no longer read dictionaries stored earlier;
    // these literals catch that.
    EXPECT_EQ(d["example.kith.sdk:TokenInformationTokenKey"], Value("abc"));
    EXPECT_EQ(d["example.kith.sdk:TokenInformationExpirationDateKey"], Value(kExpires));
    EXPECT_EQ(d["example.kith.sdk:TokenInformationLoginTypeLoginKey"], Value(4));
    EXPECT_EQ(d["example.kith.sdk:TokenInformationPermissionsKey"], Value(Value::Array{"email", "user_likes"}));
    // The legacy flag is only read, as the table below shows; a new dictionary does not contain
    // it.
    EXPECT_FALSE(d.contains("example.kith.sdk:TokenInformationIsKithLoginKey"));
    Ref<KTAccessTokenData> back(KTAccessTokenData::createTokenFromDictionary(d));
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->isEqual(t));
    EXPECT_EQ(back->hash(), t->hash());

    // The legacy flag turns login type 0 into the app switch, and only 0.
    const struct {
        int stored;
        KTSessionLoginType expected;
    } legacy[] = {{0, KTSessionLoginTypeKithApplication}, {3, KTSessionLoginTypeKithViaSafari}};
    for (const auto& c : legacy) {
        // Holds neither permissions nor refresh dates, so it also shows that a sparse dictionary
        // is accepted. With the flag set, a stored 0 becomes KTSessionLoginTypeKithApplication
        // while a stored 3 keeps its own meaning.
        Value old = Value::Dictionary{{KTTokenInformationTokenKey(), "abc"},
                                      {KTTokenInformationExpirationDateKey(), kExpires},
                                      {KTTokenInformationLoginTypeLoginKey(), c.stored},
                                      {KTTokenInformationIsKithLoginKey(), true}};
        auto* fromOld = KTAccessTokenData::createTokenFromDictionary(old);
        ASSERT_NE(fromOld, nullptr);
        EXPECT_EQ(fromOld->loginType(), c.expected);
        EXPECT_EQ(fromOld->permissionsRefreshDate(), KTDistantPast());
    }
}

TEST_F(KTAccessTokenDataTest, EqualityTakesPermissionsAsASet) {
    // The repeated "email" and the different order must not matter: both lists reduce to the set
    // {email, user_likes}. Equal tokens must also hash alike, so the hash has to ignore order and
    // repeats too.
    auto a = token("abc", std::vector<std::string>{"email", "user_likes", "email"});
    auto b = token("abc", std::vector<std::string>{"user_likes", "email"});
    EXPECT_TRUE(a->isEqual(b));
    EXPECT_EQ(a->hash(), b->hash());
    // Each of these three differs from a in one respect: the token text, the permissions, then the
    // login type.
    EXPECT_FALSE(a->isEqual(token("abd", std::vector<std::string>{"email", "user_likes"})));
    EXPECT_FALSE(a->isEqual(token("abc", std::vector<std::string>{"email"})));
    EXPECT_FALSE(a->isEqual(token("abc", std::vector<std::string>{"email", "user_likes"}, KTSessionLoginTypeNone)));
    EXPECT_FALSE(a->isEqual(nullptr));
    // An object of another class must compare unequal, not be cast to a token.
    EXPECT_FALSE(a->isEqual(platform::make<platform::Object>().get()));

    // copy() is taken over with adopt, while token() passes the factory's pointer to the Ref
    // constructor. The two hand over ownership differently, so the forms are not interchangeable.
    Ref<KTAccessTokenData> copy = Ref<KTAccessTokenData>::adopt(static_cast<KTAccessTokenData*>(a->copy()));
    EXPECT_NE(copy.get(), a.get());
    EXPECT_TRUE(copy->isEqual(a));

    // The hash of a token with nothing in it is 31 to the sixth power.
    auto empty = platform::make<KTAccessTokenData>([](KTAccessTokenData& t) {
        // Goes straight to the initializer, because the factory would refuse the empty token.
        return t.initWithToken("", std::nullopt, std::nullopt, KTSessionLoginTypeNone, std::nullopt, std::nullopt);
    });
    // 31 cubed is 29791, and its square is 887503681, which still fits in 32 unsigned bits.
    EXPECT_EQ(empty->hash(), 887503681u);
}

TEST_F(KTAccessTokenDataTest, TheDescriptionHidesTheToken) {
    auto t = token("very-secret-token");
    EXPECT_EQ(t->description().find("very-secret-token"), std::string::npos);
    EXPECT_NE(t->description().find("ACCESS_TOKEN_REMOVED"), std::string::npos);
}

TEST_F(KTAccessTokenDataTest, TokensFromLoginCallbacks) {
    const Date before = Date::now();
    // The scheme must be "kt" followed by the application id passed as second argument; the token
    // and its lifetime stand in the fragment.
    auto* t = KTAccessTokenData::createTokenFromKithURL("kt123://authorize#access_token=T0K&expires_in=3600", "123",
                                                        std::nullopt);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->accessToken(), "T0K");
    EXPECT_EQ(t->loginType(), KTSessionLoginTypeKithApplication);
    // The lifetime counts from the moment of parsing, which is not before the time noted above,
    // hence at least 3600 seconds later.
    EXPECT_GE(t->expirationDate()->timeIntervalSince1970(), before.timeIntervalSince1970() + 3600);
    EXPECT_EQ(t->permissions(), std::nullopt);
    // A lifetime beyond 2^31 - 1 seconds is read whole, not wrapped into the past.
    auto* far = KTAccessTokenData::createTokenFromKithURL("kt123://authorize#access_token=T&expires_in=3000000000",
                                                          "123", std::nullopt);
    ASSERT_NE(far, nullptr);
    // Cut to 32 signed bits, 3000000000 would become -1294967296 and the token would seem long
    // expired.
    EXPECT_GE(far->expirationDate()->timeIntervalSince1970(), before.timeIntervalSince1970() + 3000000000.0);

    for (const char* never : {"0", "soon"}) {
        // A lifetime of zero and one that is no number both mean no known expiry. These URLs also
        // carry a scheme suffix, "lite", and put the token in the query instead of the fragment.
        auto* u = KTAccessTokenData::createTokenFromKithURL(
            std::string("kt123lite://authorize?access_token=T&expires_in=") + never, "123", "lite");
        ASSERT_NE(u, nullptr) << never;
        EXPECT_EQ(u->expirationDate(), KTDistantFuture()) << never;
    }
    // Refused because the scheme belongs to application 999; the next URL has the right scheme but
    // no token.
    EXPECT_EQ(KTAccessTokenData::createTokenFromKithURL("kt999://authorize#access_token=T", "123", std::nullopt),
              nullptr);
    EXPECT_EQ(KTAccessTokenData::createTokenFromKithURL("kt123://authorize#expires_in=5", "123", std::nullopt),
              nullptr);
}

}  // namespace

}  // namespace kt_access_token_data_test_cpp
