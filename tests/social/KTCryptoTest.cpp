// The bridge cipher: its message layout, checked byte for byte against the
// openssl command line, round trips of every padding length, and the refusal
// of any altered part of a message.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "platform/crypto/Digest.h"
#include "platform/foundation/Base64.h"
#include "platform/foundation/Object.h"
#include "social/crypto/KTCrypto.h"
#include "support/TestSupport.h"

namespace kt_crypto_test_cpp {

using platform::Data;

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

void spill(const std::string& path, const Data& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Runs openssl on `input` (written to a file of the temporary folder) with
// arguments made by the test (hex keys only) and returns what it wrote.
Data openssl(const knot_test::TempDir& dir, const std::string& arguments, const Data& input) {
    const std::string in = dir.file("openssl.in");
    const std::string out = dir.file("openssl.out");
    spill(in, input);
    std::remove(out.c_str());
    // "enc" reads "-in"; "dgst" takes its file last.
    const bool digest = arguments.rfind("dgst", 0) == 0;
    const std::string command = "openssl " + arguments + (digest ? "" : " -in '" + in + "'") + " -out '" + out + "'" +
                                (digest ? " '" + in + "'" : "") + " 2>'" + dir.file("openssl.err") + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command << "\n" << slurp(dir.file("openssl.err"));
    return platform::dataFromString(slurp(out));
}

Data hmacByOpenssl(const knot_test::TempDir& dir, const Data& key, const Data& input) {
    return openssl(dir, "dgst -sha256 -binary -mac HMAC -macopt hexkey:" + platform::hexString(key), input);
}

Data be32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}

Data concat(std::initializer_list<Data> parts) {
    Data out;
    for (const Data& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Data bytes(std::string_view text) { return Data(text.begin(), text.end()); }

Data slice(const Data& d, std::size_t from, std::size_t length = std::string::npos) {
    const std::size_t end = length == std::string::npos ? d.size() : from + length;
    return Data(d.begin() + static_cast<std::ptrdiff_t>(from), d.begin() + static_cast<std::ptrdiff_t>(end));
}

platform::Ref<KTCrypto> cryptoFor(const std::string& masterKey) {
    platform::AutoreleasePool pool;
    return platform::Ref<KTCrypto>(KTCrypto::cryptoWithMasterKey(masterKey));
}

// A fixed master key: version 1, then 16 bytes 0x10..0x1f.
Data fixedMaster() {
    Data m{1};
    for (std::uint8_t b = 0x10; b < 0x20; ++b) m.push_back(b);
    return m;
}

}  // namespace

TEST(KTCryptoMasterKey, IsSeventeenBytesStartingWithTheVersion) {
    auto a = KTCrypto::makeMasterKey();
    auto b = KTCrypto::makeMasterKey();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 24u);
    auto decoded = platform::base64Decode(*a);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->size(), 17u);
    EXPECT_EQ((*decoded)[0], 1);
    EXPECT_NE(*a, *b);
    EXPECT_TRUE(cryptoFor(*a));
}

TEST(KTCryptoMasterKey, BadTextsGiveNoInstance) {
    Data wrongVersion = fixedMaster();
    wrongVersion[0] = 2;
    const std::string cases[] = {"",     "!!!!",
                                 "=AAA", platform::base64Encode(wrongVersion),
                                 "AQ=",  platform::base64Encode(Data{1, 2, 3})};  // derivation key under 10 bytes
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(cryptoFor(text));
    }
}

// The working keys are the HMACs that openssl computes over be32(1) and be32(2)
// with bytes 1-16 of the master key: a crypto made from those keys reads a
// message made with the master key, and the other way round.
TEST(KTCryptoFormat, DerivesTheWorkingKeysAsOpensslDoes) {
    knot_test::TempDir dir;
    const Data master = fixedMaster();
    const Data k = slice(master, 1);
    const Data encryptionKey = hmacByOpenssl(dir, k, be32(1));
    const Data macKey = hmacByOpenssl(dir, k, be32(2));
    ASSERT_EQ(encryptionKey.size(), 32u);
    platform::AutoreleasePool pool;
    platform::Ref<KTCrypto> fromMaster(KTCrypto::cryptoWithMasterKey(platform::base64Encode(master)));
    platform::Ref<KTCrypto> fromKeys(
        KTCrypto::cryptoWithEncryptionKey(platform::base64Encode(encryptionKey), platform::base64Encode(macKey)));
    ASSERT_TRUE(fromMaster && fromKeys);
    auto message = fromMaster->encrypt(bytes("balloon"), bytes("share"));
    ASSERT_TRUE(message);
    EXPECT_EQ(fromKeys->decrypt(*message, bytes("share")), bytes("balloon"));
    auto back = fromKeys->encrypt(bytes("dog"), bytes("like"));
    ASSERT_TRUE(back);
    EXPECT_EQ(fromMaster->decrypt(*back, bytes("like")), bytes("dog"));
}

// Each message is taken apart and checked with openssl: the MAC recomputed by
// "dgst -mac HMAC" over the documented input, the ciphertext deciphered by
// "enc -aes-256-cbc -nopad", and the padding's length byte and sizes.
TEST(KTCryptoFormat, MessagesMatchTheCommandLine) {
    knot_test::TempDir dir;
    const Data encryptionKey(32, 0x42);
    Data macKey;
    for (int i = 0; i < 32; ++i) macKey.push_back(static_cast<std::uint8_t>(0xa0 + i));
    platform::AutoreleasePool pool;
    platform::Ref<KTCrypto> crypto(
        KTCrypto::cryptoWithEncryptionKey(platform::base64Encode(encryptionKey), platform::base64Encode(macKey)));
    ASSERT_TRUE(crypto);
    struct Case {
        std::string plain;
        std::size_t padding;
        std::size_t messageLength;
    };
    const Case cases[] = {{"", 16, 65},
                          {"hello", 11, 65},
                          {std::string(15, 'a'), 1, 65},
                          {std::string(16, 'b'), 16, 81},
                          {std::string(33, 'c'), 15, 97}};
    const Data additional = bytes("org.example.beast:123:bridge:share:20140410");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plain.size());
        auto text = crypto->encrypt(bytes(c.plain), additional);
        ASSERT_TRUE(text);
        auto message = platform::base64Decode(*text);
        ASSERT_TRUE(message);
        ASSERT_EQ(message->size(), c.messageLength);
        EXPECT_EQ((*message)[0], 1);
        const Data mac = slice(*message, 1, 32);
        const Data iv = slice(*message, 33, 16);
        const Data ciphertext = slice(*message, 49);
        const Data macInput = concat({iv, be32(static_cast<std::uint32_t>(ciphertext.size())), ciphertext,
                                      be32(static_cast<std::uint32_t>(additional.size())), additional});
        EXPECT_EQ(hmacByOpenssl(dir, macKey, macInput), mac);
        const Data padded = openssl(
            dir,
            "enc -d -aes-256-cbc -nopad -K " + platform::hexString(encryptionKey) + " -iv " + platform::hexString(iv),
            ciphertext);
        ASSERT_EQ(padded.size(), c.plain.size() + c.padding);
        EXPECT_EQ(slice(padded, 0, c.plain.size()), bytes(c.plain));
        EXPECT_EQ(padded.back(), c.padding);
        EXPECT_EQ(crypto->decrypt(*text, additional), bytes(c.plain));
    }
}

// A message made entirely by openssl (cipher and MAC) deciphers here.
TEST(KTCryptoFormat, ReadsAMessageMadeByTheCommandLine) {
    knot_test::TempDir dir;
    const Data encryptionKey(32, 0x07);
    const Data macKey(32, 0x09);
    const Data iv{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const Data plain = bytes("method_results=%7B%7D");  // 21 bytes: 11 bytes of padding
    Data padded = plain;
    for (int i = 0; i < 10; ++i) padded.push_back(0xee);
    padded.push_back(11);
    const Data ciphertext = openssl(
        dir, "enc -aes-256-cbc -nopad -K " + platform::hexString(encryptionKey) + " -iv " + platform::hexString(iv),
        padded);
    ASSERT_EQ(ciphertext.size(), 32u);
    const Data additional = bytes("share");
    const Data mac = hmacByOpenssl(
        dir, macKey,
        concat({iv, be32(32), ciphertext, be32(static_cast<std::uint32_t>(additional.size())), additional}));
    const std::string message = platform::base64Encode(concat({Data{1}, mac, iv, ciphertext}));
    platform::AutoreleasePool pool;
    platform::Ref<KTCrypto> crypto(
        KTCrypto::cryptoWithEncryptionKey(platform::base64Encode(encryptionKey), platform::base64Encode(macKey)));
    ASSERT_TRUE(crypto);
    EXPECT_EQ(crypto->decrypt(message, additional), plain);
    EXPECT_FALSE(crypto->decrypt(message, bytes("like")));
}

TEST(KTCryptoRoundTrip, EveryLengthAcrossThreeBlocks) {
    auto master = KTCrypto::makeMasterKey();
    ASSERT_TRUE(master);
    auto crypto = cryptoFor(*master);
    ASSERT_TRUE(crypto);
    for (std::size_t n = 0; n <= 48; ++n) {
        SCOPED_TRACE(n);
        Data plain;
        for (std::size_t i = 0; i < n; ++i) plain.push_back(static_cast<std::uint8_t>(i * 7 + 16));
        auto text = crypto->encrypt(plain, bytes("ad"));
        ASSERT_TRUE(text);
        EXPECT_EQ(crypto->decrypt(*text, bytes("ad")), plain);
    }
    // The same plaintext twice gives two messages (a fresh IV and padding).
    EXPECT_NE(crypto->encrypt(bytes("x"), {}), crypto->encrypt(bytes("x"), {}));
    // Another master key reads nothing.
    auto other = cryptoFor(*KTCrypto::makeMasterKey());
    EXPECT_FALSE(other->decrypt(*crypto->encrypt(bytes("x"), {}), {}));
}

// Flipping any single bit of the version, MAC, IV or ciphertext, or changing
// the additional data, refuses the message.
TEST(KTCryptoTamper, AnyAlteredPartIsRefused) {
    auto crypto = cryptoFor(*KTCrypto::makeMasterKey());
    ASSERT_TRUE(crypto);
    const Data additional = bytes("app:bridge:share");
    auto text = crypto->encrypt(bytes("a secret for the bridge, two blocks"), additional);
    ASSERT_TRUE(text);
    const Data message = *platform::base64Decode(*text);
    for (std::size_t i = 0; i < message.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            Data altered = message;
            altered[i] ^= static_cast<std::uint8_t>(1 << bit);
            ASSERT_FALSE(crypto->decrypt(platform::base64Encode(altered), additional))
                << "byte " << i << " bit " << bit;
        }
    }
    const Data otherAdditional[] = {
        {}, bytes("app:bridge:shar"), bytes("app:bridge:sharf"), bytes("app:bridge:share:")};
    for (const Data& ad : otherAdditional) EXPECT_FALSE(crypto->decrypt(*text, ad));
    // Cut or lengthened messages, and text that is not base64.
    EXPECT_FALSE(crypto->decrypt(platform::base64Encode(slice(message, 0, message.size() - 16)), additional));
    EXPECT_FALSE(crypto->decrypt(platform::base64Encode(slice(message, 0, 48)), additional));
    EXPECT_FALSE(crypto->decrypt(platform::base64Encode(concat({message, Data(1, 0)})), additional));
    EXPECT_FALSE(crypto->decrypt(*text + "*", additional));
    EXPECT_FALSE(crypto->decrypt("", additional));
    // The original still reads.
    EXPECT_TRUE(crypto->decrypt(*text, additional));
}

// A header alone (no ciphertext) with a valid MAC is empty data.
TEST(KTCryptoRoundTrip, AFortyNineByteMessageIsEmptyData) {
    const Data macKey(32, 3);
    platform::AutoreleasePool pool;
    platform::Ref<KTCrypto> crypto(
        KTCrypto::cryptoWithEncryptionKey(platform::base64Encode(Data(32, 5)), platform::base64Encode(macKey)));
    const Data iv(16, 0x11);
    const Data mac = crypto->_macForIV(iv, {}, bytes("m"));
    const std::string message = platform::base64Encode(concat({Data{1}, mac, iv}));
    auto plain = crypto->decrypt(message, bytes("m"));
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->empty());
}

}  // namespace kt_crypto_test_cpp
