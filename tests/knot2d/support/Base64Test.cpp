/*
 * Checks base64Decode against hand-written texts, texts it must refuse, a full round trip and one
 * very long input. Each test goes through decode(), which hands the decoder an out pointer and
 * keeps the returned byte count beside it. The Decoded it gives back owns that buffer and frees it
 * at the end of the scope, so the checks must run before then.
 */
#include "knot2d/support/base64.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/foundation/Log.h"

namespace base64_test_cpp {

namespace {

struct Decoded {
    std::uint32_t length;
    unsigned char* out;
    std::string bytes() const { return out ? std::string(reinterpret_cast<char*>(out), length) : std::string(); }
    ~Decoded() { std::free(out); }
};

Decoded decode(const std::string& text) {
    // The pointer starts as a non-null dummy, so a null found later was written by the decoder and
    // not merely left over.
    Decoded d{0, reinterpret_cast<unsigned char*>(1)};
    d.length = base64Decode(reinterpret_cast<const unsigned char*>(text.data()), std::uint32_t(text.size()), &d.out);
    return d;
}

TEST(Base64Test, DecodesGoodText) {
    struct Case {
        const char* text;
        std::string bytes;
    };
    const Case cases[] = {
        {"TWFu", "Man"},
        {"TWE=", "Ma"},
        {"TQ==", "M"},
        {"TWFuTWE=", "ManMa"},
        {"TW\nFu", "Man"},       // a line break inside a group
        {"T W\r\nF\tu", "Man"},  // blanks of every kind
        {"TWFuTW", "Man"},       // an unfinished group without "=" is dropped
        {"TWFuT", "Man"},
        {"TWFu=TWFu", "Man"},  // "=" ends the data
        {"", ""},
        {"+/+/", std::string("\xfb\xff\xbf", 3)},
        {"AAAA", std::string(3, '\0')},
    };
    for (const auto& c : cases) {
        platform::LogCapture log;
        Decoded d = decode(c.text);
        ASSERT_NE(d.out, nullptr) << c.text;
        EXPECT_EQ(d.bytes(), c.bytes) << c.text;
        EXPECT_TRUE(log.lines().empty()) << c.text;
    }
}

TEST(Base64Test, OneCharacterBeforePaddingIsAnError) {
    // One character carries 6 bits, 2 short of a byte. With "=" after it that is an error, and
    // even the good group "TWFu" before it yields nothing.
    for (const char* text : {"T=", "TWFuT=", "TWFuT==="}) {
        platform::LogCapture log;
        Decoded d = decode(text);
        EXPECT_EQ(d.length, 0u) << text;
        EXPECT_EQ(d.out, nullptr) << text;
        EXPECT_TRUE(log.contains("base64Decode: encoding incomplete: at least 2 bits missing"));
        EXPECT_TRUE(log.contains("Base64Utils: error decoding"));
    }
}

TEST(Base64Test, RoundTripOfEveryByte) {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(char(i));
    // Encoded here so the test does not lean on the decoder's own tables.
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        if (i + 1 < bytes.size()) v |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) v |= std::uint8_t(bytes[i + 2]);
        text += alphabet[(v >> 18) & 63];
        text += alphabet[(v >> 12) & 63];
        text += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
        text += i + 2 < bytes.size() ? alphabet[v & 63] : '=';
        // 19 groups make a line: at i = 54 the 57th byte is done and 76 characters are out.
        if (i % 57 == 54) text += "\n";
    }
    Decoded d = decode(text);
    EXPECT_EQ(d.bytes(), bytes);
}

TEST(Base64Test, LongInputFitsItsBuffer) {
    // At this length a single-precision size comes out one byte short of the
    // 16777221 bytes the text holds; the sanitizer build sees any overrun.
    const std::string text(22369628, 'A');
    // 22369628 / 4 * 3 = 16777221, just above 2^24, where a float no longer holds each odd
    // integer.
    Decoded d = decode(text);
    ASSERT_EQ(d.length, 16777221u);
    EXPECT_EQ(d.out[d.length - 1], 0);
}

}  // namespace

}  // namespace base64_test_cpp
