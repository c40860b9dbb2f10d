/*
 * Checks the tag manager's helpers for text encodings, boolean values and background calls by
 * running tables of inputs through their public functions. The encoders are tested in both
 * directions, and nullopt is how TAGPTMStringEncoding and TAGBase64Encoder refuse text, while
 * TAGBase16 throws an exception. The asynchronous test turns the main run loop itself, because a
 * result is delivered there and nothing would arrive while the test merely waited.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/KeyedArchive.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "support/TestSupport.h"
#include "tagmanager/util/TAGAsyncUtil.h"
#include "tagmanager/util/TAGBase16.h"
#include "tagmanager/util/TAGBase64Encoder.h"
#include "tagmanager/util/TAGBoolean.h"
#include "tagmanager/util/TAGPTMStringEncoding.h"

namespace tag_utilities_test_cpp {

using platform::Data;
using platform::Ref;

namespace {

// Takes a std::string, so a literal passed here ends at its first zero byte; expected data with a
// zero in it has to be written as Data{...}.
Data bytes(const std::string& s) { return platform::dataFromString(s); }

// Encodings of RFC 4648's test strings, section 10, and the other alphabets.
TEST(TAGPTMStringEncoding, EncodesAndDecodesTheKnownVectors) {
    struct Case {
        Ref<TAGPTMStringEncoding> encoding;
        std::string input;
        std::string encoded;
    };
    // Worked example: "f" is 01100110. Base64 cuts it into 011001 (25, Z) and 10 filled up to
    // 100000 (32, g), then pads to four characters: "Zg==". Base32 cuts it into 01100 (12, M) and
    // 11000 (24, Y), then pads to eight. The Crockford row has no padding at all: 48 bits give ten
    // characters and stop there.
    const std::vector<Case> cases = {
        {TAGPTMStringEncoding::rfc4648Base64StringEncoding(), "", ""},
        {TAGPTMStringEncoding::rfc4648Base64StringEncoding(), "f", "Zg=="},
        {TAGPTMStringEncoding::rfc4648Base64StringEncoding(), "fo", "Zm8="},
        {TAGPTMStringEncoding::rfc4648Base64StringEncoding(), "foobar", "Zm9vYmFy"},
        {TAGPTMStringEncoding::rfc4648Base64StringEncoding(), "\xfb\xff", "+/8="},
        {TAGPTMStringEncoding::rfc4648Base64WebsafeStringEncoding(), "\xfb\xff", "-_8="},
        {TAGPTMStringEncoding::rfc4648Base32StringEncoding(), "f", "MY======"},
        {TAGPTMStringEncoding::rfc4648Base32StringEncoding(), "foob", "MZXW6YQ="},
        {TAGPTMStringEncoding::rfc4648Base32StringEncoding(), "foobar", "MZXW6YTBOI======"},
        {TAGPTMStringEncoding::rfc4648Base32HexStringEncoding(), "foobar", "CPNMUOJ1E8======"},
        {TAGPTMStringEncoding::crockfordBase32StringEncoding(), "foobar", "CSQPYRK1E8"},
        {TAGPTMStringEncoding::hexStringEncoding(), "\x0a\xff", "0AFF"},
        {TAGPTMStringEncoding::binaryStringEncoding(), "\xa5", "10100101"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(c.encoding);
        EXPECT_EQ(c.encoding->encodeString(c.input), c.encoded) << c.encoding->description();
        // The empty row matters here: empty text has to decode to empty data, which is not the
        // same as nullopt.
        EXPECT_EQ(c.encoding->decode(c.encoded), bytes(c.input)) << c.encoded;
    }
}

TEST(TAGPTMStringEncoding, DecodesSynonymsAndRefusesBadInput) {
    struct Case {
        Ref<TAGPTMStringEncoding> encoding;
        std::string text;
        std::optional<Data> decoded;
    };
    auto base64 = TAGPTMStringEncoding::rfc4648Base64StringEncoding();
    auto crockford = TAGPTMStringEncoding::crockfordBase32StringEncoding();
    auto hex = TAGPTMStringEncoding::hexStringEncoding();
    // "YQ" is 24 and 16, or 011000 010000: eight bits make "a" and the last four are zero. "YR"
    // ends in 010001, so the four spare bits are 0001 and the text is refused, as no encoder would
    // have written it.
    const std::vector<Case> cases = {
        {base64, "YQ==YQ", std::nullopt},      // a value after padding
        {base64, "YR", std::nullopt},          // left-over bits not zero
        {base64, "Y Q", std::nullopt},         // not in the alphabet
        {base64, "YQ\xc3\xa9", std::nullopt},  // not ASCII
        {base64, "YQ", bytes("a")},            // padding is not counted
        {base64, "YQ=", bytes("a")},
        {hex, "0aff", Data{0x0a, 0xff}},
        {crockford, "csqpyrk1e8", bytes("foobar")},
    };
    for (const Case& c : cases) EXPECT_EQ(c.encoding->decode(c.text), c.decoded) << c.text;
    // O and o are 0; I, i, L and l are 1.
    ASSERT_TRUE(crockford->decode("00111101"));
    // The assertion above is needed first, because two refused texts would both be nullopt and
    // compare equal.
    EXPECT_EQ(crockford->decode("oOiIlL01"), crockford->decode("00111101"));
}

TEST(TAGPTMStringEncoding, RefusesAlphabetsThatBreakTheRules) {
    // In order: no characters, one character (which carries no bits), a length of three that is no
    // power of two, a repeated 0, four bytes of which two are not ASCII, and 256 copies of one
    // letter.
    for (const std::string& alphabet : {std::string(""), std::string("0"), std::string("012"), std::string("0120"),
                                        std::string("01\xc3\xa9"), std::string(256, 'a')}) {
        EXPECT_FALSE(TAGPTMStringEncoding::stringEncodingWithString(alphabet)) << alphabet.size();
    }
    std::string all;
    // The largest alphabet accepted here holds each ASCII code once, the zero character included,
    // so it is built by push_back and not from a literal. Each character then carries 7 bits: the
    // 12 bytes below are 96 bits and need 14 characters, with two bits to spare.
    for (int c = 0; c < 128; ++c) all.push_back(static_cast<char>(c));
    auto full = TAGPTMStringEncoding::stringEncodingWithString(all);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->decode(full->encodeString("any bytes \x01\xff")), bytes("any bytes \x01\xff"));
}

TEST(TAGPTMStringEncoding, IgnoresCharactersAndPadsToWholeGroups) {
    auto hex = TAGPTMStringEncoding::hexStringEncoding();
    hex->ignoreCharacters(" \n");
    EXPECT_EQ(hex->decode("0A F\nF"), (Data{0x0a, 0xff}));
    // "A" already stands for a value in the hex alphabet, so it cannot also be skipped.
    EXPECT_EQ(knot_test::assertionReason([&] { hex->ignoreCharacters("A"); }), "Character already mapped");

    auto binary = TAGPTMStringEncoding::binaryStringEncoding();
    binary->setDoPad(true);
    // A padding character outside the alphabet makes any padding visible in the result.
    binary->setPaddingChar('.');
    EXPECT_EQ(binary->encodeString("\x01"), "00000001");  // a group of 8 is whole bytes
    auto base32 = TAGPTMStringEncoding::rfc4648Base32StringEncoding();
    base32->setDoPad(false);
    // The same input gives "MY======" while padding is on.
    EXPECT_EQ(base32->encodeString("f"), "MY");
    EXPECT_EQ(base32->description(), "<Base32 StringEncoder: ABCDEFGHIJKLMNOPQRSTUVWXYZ234567>");
}

TEST(TAGPTMStringEncoding, StringByDecodingNeedsUTF8) {
    auto base64 = TAGPTMStringEncoding::rfc4648Base64StringEncoding();
    EXPECT_EQ(base64->stringByDecoding(base64->encodeString("gr\xc3\xbc\xc3\x9f")), "gr\xc3\xbc\xc3\x9f");
    // 0xc3 opens a two-byte UTF-8 sequence that never continues. The bytes decode, but they are
    // not text, so the string form gives nullopt.
    EXPECT_EQ(base64->stringByDecoding(base64->encode(Data{0xc3})), std::nullopt);
    EXPECT_EQ(base64->stringByDecoding(base64->encode(Data{0xed, 0xa0, 0x80})), std::nullopt);  // a surrogate
}

TEST(TAGBase16, EncodesUpperCaseAndDecodesEitherCase) {
    EXPECT_EQ(TAGBase16::encode(Data{0x0a, 0xff}), "0AFF");
    EXPECT_EQ(TAGBase16::decode("0aff"), (Data{0x0a, 0xff}));
    EXPECT_EQ(TAGBase16::decode(""), Data{});
    struct Case {
        std::string text;
        std::string reason;
    };
    // "-1" has an even length and so gets past the length check; a number parser would take the
    // sign, but here each character must be a hex digit.
    for (const Case& c : std::vector<Case>{{"0af", "Purported base16 string has odd number of characters"},
                                           {"0g", "Purported base16 string has illegal char"},
                                           {"-1", "Purported base16 string has illegal char"}}) {
        // Caught by hand so that both the name and the reason can be compared; the failure line is
        // reached only when nothing was thrown.
        try {
            TAGBase16::decode(c.text);
            ADD_FAILURE() << c.text;
        } catch (const platform::Exception& e) {
            EXPECT_EQ(e.name(), "IllegalArgumentException");
            EXPECT_EQ(e.reason(), c.reason);
        }
    }
}

TEST(TAGBase64Encoder, PadsOnRequestAndDecodesEitherForm) {
    // Three bytes fill four characters exactly, so there is nothing to pad whatever the flag says.
    EXPECT_EQ(TAGBase64Encoder::encode(bytes("abc"), false), "YWJj");
    EXPECT_EQ(TAGBase64Encoder::encode(bytes("a"), false), "YQ==");
    EXPECT_EQ(TAGBase64Encoder::encode(bytes("a"), true), "YQ");
    EXPECT_EQ(TAGBase64Encoder::encodeWebSafe(Data{0xfb, 0xff}, true), "-_8");
    // The flag shapes what encode writes; these inputs decode, or are refused, alike under both
    // values.
    for (bool noPadding : {false, true}) {
        EXPECT_EQ(TAGBase64Encoder::decode("YQ==", noPadding), bytes("a"));
        EXPECT_EQ(TAGBase64Encoder::decode("YQ", noPadding), bytes("a"));
        EXPECT_EQ(TAGBase64Encoder::decode("YQ==YQ", noPadding), std::nullopt);
        EXPECT_EQ(TAGBase64Encoder::decode("YR", noPadding), std::nullopt);
        EXPECT_EQ(TAGBase64Encoder::decodeWebSafe("-_8", noPadding), (Data{0xfb, 0xff}));
        // The two alphabets do not mix: "-" and "_" belong to the web-safe one only.
        EXPECT_EQ(TAGBase64Encoder::decode("-_8", noPadding), std::nullopt);
    }
}

TEST(TAGBoolean, SharedValuesStringsEqualityAndArchive) {
    EXPECT_TRUE(TAGBoolean::yes()->boolValue());
    EXPECT_FALSE(TAGBoolean::no()->boolValue());
    EXPECT_EQ(TAGBoolean::yes(), TAGBoolean::yes());
    struct Case {
        std::string text;
        std::optional<bool> value;
    };
    // Case is ignored, but spaces are not trimmed and other words for true are not accepted.
    for (const Case& c : std::vector<Case>{{"TRUE", true},
                                           {"tRuE", true},
                                           {"false", false},
                                           {"yes", std::nullopt},
                                           {"true ", std::nullopt},
                                           {"", std::nullopt},
                                           {"1", std::nullopt}}) {
        Ref<TAGBoolean> b = TAGBoolean::booleanWithString(c.text);
        // A null object becomes nullopt, which keeps refused text apart from a parsed false.
        EXPECT_EQ(b ? std::optional<bool>(b->boolValue()) : std::nullopt, c.value) << c.text;
    }
    Ref<TAGBoolean> t = TAGBoolean::booleanWithBool(true);
    // booleanWithBool returns an object other than the shared one, so values must be compared with
    // isEqual and not by pointer.
    EXPECT_NE(t.get(), TAGBoolean::yes());
    EXPECT_TRUE(t->isEqual(TAGBoolean::yes()));
    EXPECT_FALSE(t->isEqual(TAGBoolean::no()));
    // The exact numbers are pinned, so a change to the hash function shows up here.
    EXPECT_EQ(t->hash(), 123u);
    EXPECT_EQ(TAGBoolean::no()->hash(), 838u);
    EXPECT_EQ(t->description(), "true");
    EXPECT_EQ(TAGBoolean::no()->description(), "false");
    Ref<platform::Object> copied = Ref<platform::Object>::adopt(t->copy());
    EXPECT_NE(copied.get(), t.get());
    EXPECT_TRUE(copied->isEqual(t.get()));

    TAGBoolean::registerCoding();
    std::optional<Data> archive = platform::KeyedArchiver::archivedDataWithRootObject(TAGBoolean::no());
    ASSERT_TRUE(archive);
    Ref<platform::Object> back = platform::KeyedUnarchiver::unarchiveObjectWithData(*archive);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->isEqual(TAGBoolean::no()));
}

TEST(TAGAsyncUtil, ResultReachesTheMainThreadAndAThrowIsLogged) {
    // Has to exist before the calls below, or the log line could be written before anything
    // captures it.
    platform::LogCapture capture;
    std::thread::id workThread;
    std::thread::id resultThread;
    Ref<platform::Object> got;
    bool called = false;
    TAGAsyncUtil::invokeAsync(
        [&] {
            workThread = std::this_thread::get_id();
            return Ref<platform::Object>(TAGBoolean::yes());
        },
        [&](Ref<platform::Object> result) {
            resultThread = std::this_thread::get_id();
            got = result;
            called = true;
        });
    // The block given second runs on this thread, and only when the loop is turned.
    ASSERT_TRUE(platform::RunLoop::main()->runUntil([&] { return called; }, knot_test::kEventWait));
    EXPECT_EQ(resultThread, std::this_thread::get_id());
    EXPECT_NE(workThread, std::this_thread::get_id());
    EXPECT_EQ(got.get(), TAGBoolean::yes());

    bool thrown = false;
    bool secondCalled = false;
    TAGAsyncUtil::invokeAsync(
        [&]() -> Ref<platform::Object> {
            thrown = true;
            throw platform::Exception("IllegalStateException", "broken");
        },
        [&](Ref<platform::Object>) { secondCalled = true; });
    ASSERT_TRUE(platform::RunLoop::main()->runUntil(
        [&] { return capture.contains("PulseTagManager error: Caught exception: IllegalStateException: broken"); },
        60));
    // The result block would have been queued before the log line; a turn shows it was not.
    platform::RunLoop::main()->runOnce(0);
    // Shows that the work did run, so the missing result comes from the throw and not from work
    // that never started.
    EXPECT_TRUE(thrown);
    EXPECT_FALSE(secondCalled);
}

}  // namespace

}  // namespace tag_utilities_test_cpp
