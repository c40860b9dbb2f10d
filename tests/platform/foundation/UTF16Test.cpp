/*
 * Checks the functions that treat UTF-8 strings as if they were indexed in UTF-16 units: lengths,
 * offsets, substrings and conversions, along with UTF-8 validation. The sample characters take
 * two, three and four bytes but one or two units, so a mix-up of bytes, characters and units shows
 * up as a wrong number. Malformed input is covered too, because counting and converting have to
 * treat it alike.
 */
#include "platform/foundation/UTF16.h"

#include <gtest/gtest.h>

namespace utf16_test_cpp {

using namespace platform;

namespace {

const std::string kBalloon = "\xF0\x9F\x8E\x88";  // U+1F388, two UTF-16 units
const std::string kEAcute = "\xC3\xA9";           // U+00E9
const std::string kSun = "\xE6\x97\xA5";          // U+65E5

TEST(UTF16Test, LengthCountsCodeUnits) {
    const std::pair<std::string, std::size_t> cases[] = {
        {"", 0},
        {"abc", 3},
        {kEAcute, 1},
        {kSun, 1},
        {kBalloon, 2},
        {"a" + kBalloon + kEAcute, 4},
        // Bytes outside well-formed UTF-8 count one unit each.
        {"\xFF", 1},
        {"\xC3", 1},
        {"a\xC3(", 3},
        {"\xE6\x97", 2},
        {"\xF0\x9F\x8E", 3},
        {"\xC0\xAF", 2},          // overlong "/"
        {"\xED\xA0\x80", 3},      // an encoded surrogate
        {"\xF4\x90\x80\x80", 4},  // beyond U+10FFFF
        {std::string("a\0b", 3), 3},
    };
    for (const auto& [text, units] : cases) {
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_EQ(utf16Length(text), units);
        // The count must equal the size of the real conversion for bad bytes too, or offsets taken
        // from one would not fit the other.
        EXPECT_EQ(toUTF16(text).size(), units);
    }
}

TEST(UTF16Test, OffsetsConvertBothWays) {
    const std::string text = "a" + kBalloon + kEAcute + "b";  // units: a=0, balloon=1..2, e=3, b=4
    // In bytes, a=0, balloon=1..4, e=5..6, b=7 and the end is 8. Unit 2 is the balloon's second
    // half and goes back to its first byte, 1.
    const std::pair<std::size_t, std::size_t> unitToByte[] = {{0, 0}, {1, 1}, {2, 1}, {3, 5}, {4, 7}, {5, 8}};
    for (const auto& [unit, byte] : unitToByte) {
        SCOPED_TRACE(unit);
        EXPECT_EQ(utf8Offset(text, unit), byte);
    }
    EXPECT_FALSE(utf8Offset(text, 6));
    EXPECT_EQ(utf8Offset("", 0), 0u);

    // Here a position inside a character goes forward: byte 2 lies in the balloon and gives unit
    // 3, the one after it. A byte past the end gives the full length, 5, where utf8Offset gives no
    // value.
    const std::pair<std::size_t, std::size_t> byteToUnit[] = {{0, 0}, {1, 1}, {2, 3}, {5, 3},
                                                              {6, 4}, {7, 4}, {8, 5}, {100, 5}};
    for (const auto& [byte, unit] : byteToUnit) {
        SCOPED_TRACE(byte);
        EXPECT_EQ(utf16Offset(text, byte), unit);
    }
}

TEST(UTF16Test, SubstringsNeverSplitACharacter) {
    const std::string text = "a" + kBalloon + kEAcute + "b";
    struct Case {
        std::size_t location, length;
        std::string expected;
    };
    // Both ends move back to the start of the character they fall in. For {2, 2} the range is
    // units 2 to 4, so the start drops to the balloon's first unit and the end stays before "b".
    const Case cases[] = {
        {0, 1, "a"},
        {0, 3, "a" + kBalloon},
        {0, 2, "a"},                 // would end inside the balloon: left out
        {2, 2, kBalloon + kEAcute},  // starts inside the balloon: kept whole
        {3, 100, kEAcute + "b"},
        {5, 1, ""},
        {9, 1, ""},
        {0, 0, ""},
        {0, static_cast<std::size_t>(-1), text},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.location << "+" << c.length);
        EXPECT_EQ(utf16Substring(text, c.location, c.length), c.expected);
    }
}

TEST(UTF16Test, ConvertsBothWays) {
    const std::string text = "a" + kEAcute + kSun + kBalloon;
    std::u16string units = toUTF16(text);
    // U+1F388 less 0x10000 is 0xF388; its upper ten bits, 0x3C, give 0xD83C and its lower ten,
    // 0x388, give 0xDF88.
    EXPECT_EQ(units, (std::u16string{u'a', 0x00E9, 0x65E5, 0xD83C, 0xDF88}));
    EXPECT_EQ(fromUTF16(units), text);
    // Bad bytes and lone surrogates become U+FFFD.
    EXPECT_EQ(toUTF16("x\xFFy"), (std::u16string{u'x', 0xFFFD, u'y'}));
    // Only the lone surrogate is replaced; the "a" after it survives. The expected literal is in
    // two pieces because "\xBDa" would be read as one hex escape.
    EXPECT_EQ(fromUTF16(std::u16string{0xD83C, u'a'}),
              "\xEF\xBF\xBD"
              "a");
    EXPECT_EQ(fromUTF16(std::u16string{0xDF88}), "\xEF\xBF\xBD");
    EXPECT_EQ(fromUTF16(std::u16string{u'a', 0xD83C}), "a\xEF\xBF\xBD");
}

TEST(UTF16Test, ValidatesUTF8) {
    EXPECT_TRUE(isValidUTF8(""));
    // U+FFFD itself is valid text, so finding it after a conversion does not prove that the input
    // was bad.
    EXPECT_TRUE(isValidUTF8("plain " + kEAcute + kSun + kBalloon + "\xEF\xBF\xBD"));
    const char* bad[] = {
        "\x80", "\xC3", "\xC0\x80", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF8\x88\x80\x80\x80", "\xFE"};
    for (const char* b : bad) {
        SCOPED_TRACE(testing::PrintToString(std::string(b)));
        EXPECT_FALSE(isValidUTF8(b));
    }
}

}  // namespace

}  // namespace utf16_test_cpp
