/*
 * Checks how POSIX locale names turn into language codes, and how the list of preferred languages
 * is made from environment variables or from an override. The fixture resets the override around
 * each test, since it is state that the tests share.
 */
#include "platform/foundation/Locale.h"

#include <gtest/gtest.h>

#include "support/platform/ScopedEnv.h"

namespace locale_test_cpp {

using namespace platform;
using knot_test::ScopedEnv;

namespace {

using Languages = std::vector<std::string>;

class LocaleTest : public ::testing::Test {
protected:
    void SetUp() override { Locale::resetPreferredLanguages(); }
    void TearDown() override { Locale::resetPreferredLanguages(); }
};

TEST_F(LocaleTest, PosixLocaleNamesBecomeLanguageCodes) {
    struct Case {
        const char* locale;
        std::optional<std::string> code;
    };
    // The region is mostly dropped, as in en_AU to "en", but British English and European
    // Portuguese keep theirs. Chinese regions choose a script: CN and SG simplified, TW and HK
    // traditional. Names without a language, such as "C" or an empty one, give no code.
    const Case cases[] = {
        {"de_DE.UTF-8", "de"},
        {"de", "de"},
        {"fr_CA@euro", "fr"},
        {"EN_us", "en"},
        {"en_GB.UTF-8", "en-GB"},
        {"en_AU", "en"},
        {"pt_PT", "pt-PT"},
        {"pt_BR", "pt"},
        {"zh_CN.UTF-8", "zh-Hans"},
        {"zh_SG", "zh-Hans"},
        {"zh_TW.Big5", "zh-Hant"},
        {"zh_HK", "zh-Hant"},
        {"zh-Hant", "zh-Hant"},
        {"zh-Hans", "zh-Hans"},
        {"no_NO", "nb"},
        {"C", std::nullopt},
        {"C.UTF-8", std::nullopt},
        {"POSIX", std::nullopt},
        {"", std::nullopt},
        {".UTF-8", std::nullopt},
        {"1x_YY", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale);
        EXPECT_EQ(Locale::languageCode(c.locale), c.code);
    }
}

TEST_F(LocaleTest, EnvironmentDecidesInTheUsualOrder) {
    struct Case {
        const char* name;
        const char* language;
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        Languages expected;
    };
    // In the second row de_DE and de_AT both become "de" and count once, while "C" and the empty
    // entry vanish. An empty LANGUAGE is passed over in favour of LANG. In the last row LC_ALL is
    // "C" and still hides LANG, so the result is the fallback "en", not "de".
    const Case cases[] = {
        {"LANGUAGE list in order", "de:fr_FR:en_GB", "it_IT.UTF-8", nullptr, "es_ES", {"de", "fr", "en-GB"}},
        {"duplicates and C dropped", "de_DE:de_AT:C::ja", nullptr, nullptr, nullptr, {"de", "ja"}},
        {"LC_ALL before LC_MESSAGES", nullptr, "it_IT.UTF-8", "ko_KR", "es_ES", {"it"}},
        {"LC_MESSAGES before LANG", nullptr, nullptr, "ko_KR.UTF-8", "es_ES", {"ko"}},
        {"LANG last", "", nullptr, nullptr, "zh_TW.UTF-8", {"zh-Hant"}},
        {"nothing set", nullptr, nullptr, nullptr, nullptr, {"en"}},
        {"only C", nullptr, "C", nullptr, "de_DE", {"en"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env{{"LANGUAGE", c.language}, {"LC_ALL", c.lcAll}, {"LC_MESSAGES", c.lcMessages}, {"LANG", c.lang}};
        // Nothing is reset between cases, so the list has to follow the environment as it is at
        // each call.
        EXPECT_EQ(Locale::preferredLanguages(), c.expected);
    }
}

TEST_F(LocaleTest, OverrideReplacesTheEnvironmentUntilReset) {
    ScopedEnv env{{"LANGUAGE", nullptr}, {"LC_ALL", nullptr}, {"LC_MESSAGES", nullptr}, {"LANG", "fr_FR.UTF-8"}};
    Locale::setPreferredLanguages({"pt", "fr", "en"});
    EXPECT_EQ(Locale::preferredLanguages(), (Languages{"pt", "fr", "en"}));
    Locale::setPreferredLanguages({});
    // An empty override is still an override: neither the "fr" of LANG nor the fallback "en" comes
    // through.
    EXPECT_TRUE(Locale::preferredLanguages().empty());
    Locale::resetPreferredLanguages();
    EXPECT_EQ(Locale::preferredLanguages(), (Languages{"fr"}));
}

}  // namespace

}  // namespace locale_test_cpp
