/*
 * Pins the exact output of the number, encoding, query, hash, locale and error helpers against
 * literal expected values. Number formats and error factories run through local tables, so a new
 * case there is a new row, while the other helpers are called directly. Encoding and decoding are
 * checked apart and then as a round trip. The tests share no fixture and need no order among
 * themselves.
 */
#include "analytics/PAIStringUtil.h"

#include <gtest/gtest.h>

#include "analytics/PAIHitUtil.h"
#include "analytics/PAIUtil.h"

namespace pai_string_util_test_cpp {

TEST(PAIStringUtilTest, NumberFormats) {
    struct Case {
        double value;
        int decimals;
        const char* text;
    };
    // The decimals are a maximum: 0.126 at 2 places rounds to 0.13, and trailing zeros are then
    // dropped, so 2.0 at 3 places gives 2. The case of 10 at 0 places makes sure that a zero of
    // the whole part is not dropped too.
    for (const Case& c :
         {Case{2.0, 3, "2"}, Case{1.5, 3, "1.5"}, Case{0.126, 2, "0.13"}, Case{-3.10, 2, "-3.1"}, Case{10, 0, "10"}}) {
        EXPECT_EQ(PAIStringUtil::decimalString(c.value, c.decimals), c.text) << c.value;
    }
    struct Micros {
        std::int64_t amount;
        const char* text;
    };
    // Micros are millionths, so 1500000 becomes 1.5. A zero whole part is left out but the sign
    // stays, as in -.5, while an amount of 0 must still give one digit.
    for (const Micros& c : {Micros{1500000, "1.5"}, Micros{-500000, "-.5"}, Micros{2000000, "2"}, Micros{1, ".000001"},
                            Micros{-12345678, "-12.345678"}, Micros{0, "0"}}) {
        EXPECT_EQ(PAIStringUtil::currencyMicrosString(c.amount), c.text) << c.amount;
    }
    EXPECT_EQ(PAIStringUtil::intString(-42), "-42");
    // This is 2^64 - 1, which a signed conversion would turn into -1.
    EXPECT_EQ(PAIStringUtil::uintString(18446744073709551615ull), "18446744073709551615");
}

TEST(PAIStringUtilTest, FormEncodingAndQueries) {
    EXPECT_EQ(PAIStringUtil::percentEncode("a b&c=d"), "a+b%26c%3Dd");
    // Encoding works on UTF-8 bytes, so one accented letter gives two escapes. A literal plus must
    // become %2B, because a bare plus decodes to a space.
    EXPECT_EQ(PAIStringUtil::percentEncode("\xC3\xA9-._~%+/"), "%C3%A9-._~%25%2B%2F");
    EXPECT_EQ(PAIStringUtil::percentDecode("x+y%20z%C3%A9"), "x y z\xC3\xA9");
    EXPECT_EQ(PAIStringUtil::percentDecode(PAIStringUtil::percentEncode("a b+c%d")), "a b+c%d");

    // A repeated key keeps its last value, so a ends as 2, and a key without an equals sign gets
    // an empty value.
    auto q = PAIStringUtil::decodeParametersFromQuery("a=1&b&c=x%20y&a=2");
    EXPECT_EQ(q, (std::map<std::string, std::string>{{"a", "2"}, {"b", ""}, {"c", "x y"}}));
    EXPECT_EQ(PAIStringUtil::urlParams("http://h/p?x=1"), "x=1");
    EXPECT_EQ(PAIStringUtil::urlParams("http://h/p?"), "");
    EXPECT_EQ(PAIStringUtil::urlParams("http://h/p"), "");
    EXPECT_EQ(PAIStringUtil::decodeParametersFromUrl("http://h/p?utm_source=s"),
              (std::map<std::string, std::string>{{"utm_source", "s"}}));
    EXPECT_EQ(PAIStringUtil::decodeParametersFromUrl("http://h/p"), (std::map<std::string, std::string>{}));
    // Text that is not a URL gives no map, which callers can tell from the empty map of a URL
    // without a query.
    EXPECT_EQ(PAIStringUtil::decodeParametersFromUrl("not a url"), std::nullopt);
    EXPECT_EQ(PAIStringUtil::trim(" \t a b \r\n"), "a b");
    EXPECT_EQ(PAIStringUtil::stripLeadingAmpersand("&&t"), "&t");
}

TEST(PAIHitUtilTest, HashLanguageAgentAndIds) {
    EXPECT_EQ(PAIHitUtil::paHash(""), 1u);
    // 97 * 16385 = 1589345 lies below 2^21, so the fold does not apply.
    EXPECT_EQ(PAIHitUtil::paHash("a"), 1589345u);
    // Two characters: h = ((97 * 16385) << 6 mod 2^28) + 98 * 16385, then the fold.
    std::uint32_t h = ((97u * 16385u) << 6 & 0x0FFFFFFF) + 98u * 16385u;
    // The last character is hashed first, so a is the one shifted. The sum is 101718080 + 1605730
    // = 103323810, whose bits from 21 up hold 49, and that is xored into the low bits.
    if (h & 0x0FE00000) h ^= (h & 0x0FE00000) >> 21;
    EXPECT_EQ(PAIHitUtil::paHash("ba"), h);
    // A combining accent belongs to the letter before it: only the letter counts.
    EXPECT_EQ(PAIHitUtil::paHash("e\xCC\x81"), PAIHitUtil::paHash("e"));

    EXPECT_EQ(PAIHitUtil::systemLanguageFromLanguages({}), "en");
    EXPECT_EQ(PAIHitUtil::systemLanguageFromLanguages({"en-GB", "de"}), "en-gb");
    EXPECT_EQ(PAIHitUtil::systemCountryFromLocale("de_DE.UTF-8"), "de");
    EXPECT_EQ(PAIHitUtil::systemCountryFromLocale("C"), "");
    EXPECT_EQ(PAIHitUtil::userAgentStringWithProduct("PulseAnalytics", "3.06", "iPad", "iOS", "7.0", "en", "us"),
              "PulseAnalytics/3.06 (iPad; U; CPU iOS 7.0 like Mac OS X; en-us)");
    // The difference is 1501.9 ms, and the fraction is cut off, not rounded.
    EXPECT_EQ(PAIHitUtil::millisecondsElapsedFrom(platform::Date(10), platform::Date(11.5019)), 1501);

    std::string id = PAIHitUtil::generateClientId();
    ASSERT_EQ(id.size(), 36u);
    // Index 14 opens the third group of the 8-4-4-4-12 form, where a UUID holds its version; 4 is
    // the random kind.
    EXPECT_EQ(id[14], '4');
    for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-') << id;
    EXPECT_NE(id, PAIHitUtil::generateClientId());
}

TEST(PAIUtilTest, ErrorAndExceptionDescriptions) {
    platform::Error e("Domain", 7, "went wrong");
    EXPECT_EQ(PAIUtil::descriptionFromError(&e), "Domain 7: went wrong");
    EXPECT_EQ(PAIUtil::descriptionFromError(nullptr), std::nullopt);
    EXPECT_EQ(PAIUtil::descriptionFromException(nullptr), std::nullopt);
    platform::Error withPath = PAIError::errorWithCodeFailedFilePath(3, "/tmp/x", "bad file");
    EXPECT_EQ(withPath.domain(), kPAIErrorDomain);
    EXPECT_EQ(withPath.detail(kPAIFilePathErrorKey).string(), "/tmp/x");
    EXPECT_EQ(withPath.localizedDescription(), "bad file");
}

TEST(PAIUtilTest, ErrorsOfEveryForm) {
    const platform::Error cause("Cause", 2, "disk full");
    struct Case {
        const char* form;
        platform::Error error;
        const char* description;  // nothing expected: empty
        const char* path;         // nothing expected: null
        bool underlying;
    };
    // Rows must stand in the order of their codes, because the loop counts the expected code up by
    // one per row. The text with a bare percent sign shows that a plain description is not read as
    // a format.
    const Case cases[] = {
        {"code only", PAIError::errorWithCode(1), "", nullptr, false},
        {"description", PAIError::errorWithCode(2, "plain 100%"), "plain 100%", nullptr, false},
        {"format", PAIError::errorWithCodeFormat(3, "%d hits in %s", 12, "store"), "12 hits in store", nullptr, false},
        {"path", PAIError::errorWithCodeFailedFilePath(4, "/tmp/a", "bad"), "bad", "/tmp/a", false},
        {"path and format", PAIError::errorWithCodeFailedFilePathFormat(5, "/tmp/b", "cannot open %s", "/tmp/b"),
         "cannot open /tmp/b", "/tmp/b", false},
        {"underlying", PAIError::errorWithCodeUnderlyingError(6, cause, "write failed"), "write failed", nullptr, true},
        {"underlying and format",
         PAIError::errorWithCodeUnderlyingErrorFormat(7, cause, "write of %u bytes failed", 64u),
         "write of 64 bytes failed", nullptr, true},
    };
    std::int64_t code = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.form);
        EXPECT_EQ(c.error.domain(), kPAIErrorDomain);
        EXPECT_EQ(c.error.code(), code++);
        if (*c.description) {
            EXPECT_EQ(c.error.localizedDescription(), c.description);
        }
        EXPECT_EQ(c.error.detail(platform::kLocalizedDescriptionKey).string(), c.description);
        if (c.path) {
            EXPECT_EQ(c.error.detail(kPAIFilePathErrorKey).string(), c.path);
        } else {
            EXPECT_TRUE(c.error.detail(kPAIFilePathErrorKey).isNull());
        }
        // A missing detail reads as an empty string, so one comparison serves rows with and
        // without a cause.
        EXPECT_EQ(c.error.detail(platform::kUnderlyingErrorKey).string(), c.underlying ? cause.description() : "");
    }
}

}  // namespace pai_string_util_test_cpp
