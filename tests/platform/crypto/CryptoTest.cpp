// Digests, HMACs, the cipher and base64, each checked against what the
// openssl command line makes of the same input.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>
#include <vector>

#include "platform/crypto/Cipher.h"
#include "platform/crypto/Digest.h"
#include "platform/crypto/Random.h"
#include "platform/foundation/Base64.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace crypto_test_cpp {

using platform::Data;
using platform::DigestAlgorithm;

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

void spill(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// Runs an openssl command whose arguments are all made by the test (hex and
// paths inside the temporary folder) and returns what it wrote to `out`.
// `file`, when given, is the last argument (the input of "dgst").
std::string openssl(const knot_test::TempDir& dir, const std::string& arguments, const std::string& file = "") {
    const std::string out = dir.file("openssl.out");
    std::remove(out.c_str());
    std::string command = "openssl " + arguments + " -out '" + out + "'";
    if (!file.empty()) command += " '" + file + "'";
    command += " 2>'" + dir.file("openssl.err") + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command << "\n" << slurp(dir.file("openssl.err"));
    return slurp(out);
}

std::string hex(const std::string& bytes) { return platform::hexString(platform::dataFromString(bytes)); }

struct Algorithm {
    DigestAlgorithm algorithm;
    const char* name;
    std::size_t length;
};
const Algorithm kAlgorithms[] = {
    {DigestAlgorithm::MD5, "md5", 16},       {DigestAlgorithm::SHA1, "sha1", 20},
    {DigestAlgorithm::SHA256, "sha256", 32}, {DigestAlgorithm::SHA384, "sha384", 48},
    {DigestAlgorithm::SHA512, "sha512", 64},
};

// Empty, one byte, block edges, every byte value, text with NULs and UTF-8.
std::vector<std::string> inputs() {
    std::string allBytes;
    for (int i = 0; i < 256; ++i) allBytes += static_cast<char>(i);
    return {"",
            "a",
            "abc",
            std::string(55, 'x'),
            std::string(64, 'y'),
            std::string(111, 'z'),
            std::string(128, 'q'),
            std::string("nul\0inside", 10),
            "Grüße, ballons \xf0\x9f\x8e\x88",
            allBytes,
            std::string(100000, '\xa5')};
}

}  // namespace

TEST(Digest, MatchesTheCommandLineForEveryAlgorithm) {
    knot_test::TempDir dir;
    for (const Algorithm& a : kAlgorithms) {
        for (const std::string& input : inputs()) {
            SCOPED_TRACE(std::string(a.name) + " of " + std::to_string(input.size()) + " bytes");
            spill(dir.file("in"), input);
            const std::string expected = openssl(dir, std::string("dgst -") + a.name + " -binary", dir.file("in"));
            ASSERT_EQ(expected.size(), a.length);
            const Data ours = platform::digest(a.algorithm, input);
            EXPECT_EQ(ours.size(), platform::digestLength(a.algorithm));
            EXPECT_EQ(platform::hexString(ours), hex(expected));
            EXPECT_EQ(platform::hexDigest(a.algorithm, input), hex(expected));
            EXPECT_EQ(platform::base64Digest(a.algorithm, input), platform::base64Encode(expected));
        }
    }
}

TEST(Digest, KnownAnswers) {
    EXPECT_EQ(platform::hexDigest(DigestAlgorithm::SHA256, "abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(platform::hexDigest(DigestAlgorithm::MD5, ""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(platform::base64Digest(DigestAlgorithm::SHA1, "abc"), "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
    EXPECT_EQ(platform::hexString(platform::hmac(DigestAlgorithm::SHA256, Data{}, "")),
              "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(HMAC, MatchesTheCommandLineForEveryAlgorithm) {
    knot_test::TempDir dir;
    // Keys shorter than, equal to and longer than a block, and binary ones.
    // (The command line takes no empty key; KnownAnswers has one.)
    const std::vector<std::string> keys = {"k", "key with spaces", std::string(64, '\x0b'), std::string(200, '\x80'),
                                           std::string("\0\1\2\3", 4)};
    for (const Algorithm& a : kAlgorithms) {
        for (const std::string& key : keys) {
            for (const std::string& input : {std::string(), std::string("The quick brown fox"), inputs().back()}) {
                SCOPED_TRACE(std::string(a.name) + ", key of " + std::to_string(key.size()) + " bytes, input of " +
                             std::to_string(input.size()));
                spill(dir.file("in"), input);
                const std::string expected =
                    openssl(dir, std::string("dgst -") + a.name + " -binary -mac HMAC -macopt hexkey:" + hex(key),
                            dir.file("in"));
                EXPECT_EQ(platform::hexString(platform::hmac(a.algorithm, platform::dataFromString(key), input)),
                          hex(expected));
            }
        }
    }
}

TEST(AES256CBC, MatchesTheCommandLineBothWays) {
    knot_test::TempDir dir;
    const Data key = *platform::randomBytes(32);
    const Data iv = *platform::randomBytes(16);
    const std::string keyHex = platform::hexString(key);
    const std::string ivHex = platform::hexString(iv);
    for (const std::string& input : inputs()) {
        SCOPED_TRACE(std::to_string(input.size()) + " bytes");
        spill(dir.file("in"), input);
        const std::string expected =
            openssl(dir, "enc -aes-256-cbc -K " + keyHex + " -iv " + ivHex + " -in '" + dir.file("in") + "'");
        auto ours = platform::AES256CBC::encrypt(key, iv, platform::dataFromString(input));
        ASSERT_TRUE(ours);
        EXPECT_EQ(ours->size() % 16, 0u);
        EXPECT_EQ(platform::hexString(*ours), hex(expected));

        // What the command line encrypted, we decrypt.
        auto back = platform::AES256CBC::decrypt(key, iv, platform::dataFromString(expected));
        ASSERT_TRUE(back);
        EXPECT_EQ(platform::stringFromData(*back), input);
    }
}

TEST(AES256CBC, RefusesWrongLengthsAndBadPadding) {
    const Data key(32, 7), iv(16, 9);
    const Data plain = platform::dataFromString("sixteen bytes!!!");
    EXPECT_FALSE(platform::AES256CBC::encrypt(Data(31, 7), iv, plain));
    EXPECT_FALSE(platform::AES256CBC::encrypt(key, Data(15, 9), plain));
    auto sealed = platform::AES256CBC::encrypt(key, iv, plain);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), 32u);  // a whole block of padding after a whole block
    EXPECT_FALSE(platform::AES256CBC::decrypt(key, iv, Data(sealed->begin(), sealed->end() - 1)));
    EXPECT_FALSE(platform::AES256CBC::decrypt(key, iv, Data{}));
    Data tampered = *sealed;
    tampered.back() ^= 0x01;  // the last byte of the padding block
    Data wrongKey(32, 8);
    // Bad padding is refused; a wrong key gives either a refusal or other bytes, never the text.
    EXPECT_FALSE(platform::AES256CBC::decrypt(key, iv, tampered) == plain);
    EXPECT_FALSE(platform::AES256CBC::decrypt(wrongKey, iv, *sealed) == plain);
}

// Without padding: whole blocks only, the same bytes as "enc -nopad" both ways.
TEST(AES256CBC, WholeBlocksMatchTheCommandLineWithoutPadding) {
    knot_test::TempDir dir;
    const Data key = *platform::randomBytes(32);
    const Data iv = *platform::randomBytes(16);
    const std::string args =
        "enc -aes-256-cbc -nopad -K " + platform::hexString(key) + " -iv " + platform::hexString(iv);
    for (const std::string& input : {std::string(16, 'a'), std::string(48, 'b'), std::string(128, 'q')}) {
        SCOPED_TRACE(std::to_string(input.size()) + " bytes");
        spill(dir.file("in"), input);
        const std::string expected = openssl(dir, args + " -in '" + dir.file("in") + "'");
        auto ours = platform::AES256CBC::encryptBlocks(key, iv, platform::dataFromString(input));
        ASSERT_TRUE(ours);
        EXPECT_EQ(platform::hexString(*ours), hex(expected));
        EXPECT_EQ(platform::AES256CBC::decryptBlocks(key, iv, *ours), platform::dataFromString(input));
    }
    EXPECT_EQ(platform::AES256CBC::encryptBlocks(key, iv, Data{}), Data{});
    EXPECT_EQ(platform::AES256CBC::decryptBlocks(key, iv, Data{}), Data{});
    EXPECT_FALSE(platform::AES256CBC::encryptBlocks(key, iv, Data(17, 1)));
    EXPECT_FALSE(platform::AES256CBC::decryptBlocks(key, iv, Data(15, 1)));
    EXPECT_FALSE(platform::AES256CBC::encryptBlocks(Data(31, 1), iv, Data(16, 1)));
}

TEST(Base64, MatchesTheCommandLineAndReadsItBack) {
    knot_test::TempDir dir;
    for (const std::string& input : inputs()) {
        SCOPED_TRACE(std::to_string(input.size()) + " bytes");
        spill(dir.file("in"), input);
        const std::string oneLine = openssl(dir, "base64 -A -in '" + dir.file("in") + "'");
        EXPECT_EQ(platform::base64Encode(input), oneLine);
        // The command line's wrapped form (64 columns, line breaks) reads back too.
        const std::string wrapped = openssl(dir, "base64 -in '" + dir.file("in") + "'");
        auto decoded = platform::base64Decode(wrapped);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(platform::stringFromData(*decoded), input);
    }
}

TEST(Base64, DecodingTable) {
    struct Case {
        const char* text;
        std::optional<std::string> bytes;
    };
    const Case cases[] = {
        {"", std::string()},           {"YQ==", std::string("a")},   {"YQ", std::string("a")},  // padding left out
        {"YWI=", std::string("ab")},   {"YWJj", std::string("abc")}, {" YW\r\nJj\t", std::string("abc")},
        {"Y", std::nullopt},                                    // a lone sextet is no byte
        {"YWJjZ", std::nullopt},       {"YQ=x", std::nullopt},  // data after padding
        {"=YQ", std::nullopt},         {"YQ===", std::nullopt},      {"YWJj====", std::nullopt},
        {"YW-j", std::nullopt},  // the URL alphabet is another codec
        {"YW\xc3\xa9j", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto decoded = platform::base64Decode(c.text);
        ASSERT_EQ(decoded.has_value(), c.bytes.has_value());
        if (decoded) {
            EXPECT_EQ(platform::stringFromData(*decoded), *c.bytes);
        }
    }
}

TEST(ConstantTimeEqual, ComparesBytesAndLengths) {
    EXPECT_TRUE(platform::constantTimeEqual(Data{}, Data{}));
    EXPECT_TRUE(platform::constantTimeEqual(std::string_view("token"), std::string_view("token")));
    EXPECT_FALSE(platform::constantTimeEqual(std::string_view("token"), std::string_view("tokem")));
    EXPECT_FALSE(platform::constantTimeEqual(std::string_view("token"), std::string_view("token!")));
    EXPECT_FALSE(platform::constantTimeEqual(Data{0}, Data{}));
}

TEST(RandomBytes, AreFreshEachTime) {
    auto a = platform::randomBytes(32);
    auto b = platform::randomBytes(32);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 32u);
    EXPECT_NE(*a, *b);
    EXPECT_TRUE(platform::randomBytes(0)->empty());
}

// Run only by the case below, in a process of its own: threads hash, sign,
// encrypt and draw random bytes without end, each of them the first to use
// the crypto library for its kind of work, and main returns while they do.
// A result that is wrong or missing ends the program with a failure.
TEST(CryptoAtExit, DISABLED_ReturnsFromMainWhileThreadsWork) {
    static std::atomic<int> working{0};
    const std::vector<std::function<bool()>> kinds = {
        [] {
            return platform::hexDigest(DigestAlgorithm::SHA256, "abc") ==
                   "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
        },
        [] {
            return platform::hmac(DigestAlgorithm::SHA256, Data{1, 2, 3}, "message").size() ==
                   platform::digestLength(DigestAlgorithm::SHA256);
        },
        [] {
            const Data key(platform::AES256CBC::kKeyLength, 7), iv(platform::AES256CBC::kIVLength, 9);
            const auto sealed = platform::AES256CBC::encrypt(key, iv, Data{1, 2, 3});
            return sealed && platform::AES256CBC::decrypt(key, iv, *sealed) == Data{1, 2, 3};
        },
        [] { return platform::randomBytes(16).has_value(); },
    };
    for (const auto& kind : kinds) {
        std::thread([kind] {
            for (bool counted = false;; counted = true) {
                if (!kind()) std::abort();
                if (!counted) ++working;
            }
        }).detach();
    }
    ASSERT_TRUE(knot_test::waitUntil([&] { return working.load() == static_cast<int>(kinds.size()); }));
}

// The crypto library would tear its state down from its own at-exit handler
// if it set itself up, under threads that still use it.
TEST(CryptoAtExit, AProgramThatReturnsFromMainWhileThreadsHashEndsCleanly) {
    for (int run = 0; run < 8; ++run) {
        auto child = knot_test::ChildProcess::start("CryptoAtExit.DISABLED_ReturnsFromMainWhileThreadsWork", {});
        ASSERT_TRUE(child.started());
        EXPECT_EQ(child.wait(), std::optional<int>(0)) << "run " << run;
    }
}

}  // namespace crypto_test_cpp
