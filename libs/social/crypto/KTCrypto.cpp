/*
 * Turns one base64 master key, or two given working keys, into an object that seals and opens
 * messages by enciphering first and then signing. A factory runs one of the init methods, which
 * fill the two key fields that encrypt, decrypt and _macForIV read afterwards. Both directions
 * compute the MAC through _macForIV, so its input layout must stay the same for either side to
 * accept the other's messages. Ordinary failures travel up as empty optionals or false, while
 * oversized lengths fail an assertion. Buffers of key material are overwritten before they are
 * released.
 */
#include "social/crypto/KTCrypto.h"

#include <openssl/crypto.h>

#include <limits>

#include "platform/crypto/Cipher.h"
#include "platform/crypto/Digest.h"
#include "platform/crypto/Random.h"
#include "platform/foundation/Base64.h"
#include "platform/foundation/Exception.h"

using platform::Data;

namespace {

// decrypt slices messages by these offsets, while encrypt only appends the parts in the same
// order. A change to the layout has to be made in both.
constexpr std::size_t kMacOffset = 1;
constexpr std::size_t kMacLength = 32;
constexpr std::size_t kIVOffset = kMacOffset + kMacLength;
constexpr std::size_t kIVLength = 16;
constexpr std::size_t kHeaderLength = kIVOffset + kIVLength;  // 49
constexpr std::size_t kBlockLength = 16;
// Counted without the version byte: a master key must decode to at least 11 bytes, although
// makeMasterKey produces 17.
constexpr std::size_t kMinimumDerivationKeyLength = 10;

// Overwrites a buffer that held key material; the compiler may not drop it.
void wipe(Data& bytes) {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

// Wipes a local buffer of key material however the scope is left.
struct Wiped {
    Data bytes;
    ~Wiped() { wipe(bytes); }
};

// The limit is the signed maximum, 2147483647, not the full unsigned range of four bytes.
void checkLength(std::size_t length) {
    platform::assertion(length <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()),
                        "KTCrypto: data longer than the format's 32-bit length fields");
}

// Most significant byte first: 258 becomes 0, 0, 1, 2. The cast keeps the low eight bits of each
// shifted value.
void appendBigEndian32(Data& out, std::size_t value) {
    checkLength(value);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The index is the HMAC's message, so one secret gives two unrelated 32-byte keys. Changing an
// index changes the key and makes existing messages unreadable.
std::optional<Data> deriveKey(const Data& derivationKey, std::uint32_t index) {
    if (derivationKey.size() < kMinimumDerivationKeyLength) return std::nullopt;
    Data counter;
    appendBigEndian32(counter, index);
    return platform::hmac(platform::DigestAlgorithm::SHA256, derivationKey, counter.data(), counter.size());
}

}  // namespace

std::optional<Data> KTCrypto::randomBytes(std::size_t count) { return platform::randomBytes(count); }

std::optional<std::string> KTCrypto::makeMasterKey() {
    auto random = randomBytes(kMasterKeyLength);
    if (!random) return std::nullopt;
    Wiped key{std::move(*random)};
    // Overwrites the first random byte, leaving 16 random bytes for derivation.
    key.bytes[0] = kVersion;
    return platform::base64Encode(key.bytes);
}

KTCrypto* KTCrypto::cryptoWithMasterKey(const std::string& masterKey) {
    return platform::makeAutoreleased<KTCrypto>([&](KTCrypto& crypto) { return crypto.initWithMasterKey(masterKey); });
}

KTCrypto* KTCrypto::cryptoWithEncryptionKey(const std::string& encryptionKey, const std::string& macKey) {
    return platform::makeAutoreleased<KTCrypto>(
        [&](KTCrypto& crypto) { return crypto.initWithEncryptionKey(encryptionKey, macKey); });
}

bool KTCrypto::initWithMasterKey(const std::string& masterKey) {
    auto decoded = platform::base64Decode(masterKey);
    if (!decoded) return false;
    Wiped master{std::move(*decoded)};
    if (master.bytes.empty() || master.bytes[0] != kVersion) return false;
    Wiped derivationKey{Data(master.bytes.begin() + 1, master.bytes.end())};
    auto encryptionKey = deriveKey(derivationKey.bytes, 1);
    auto macKey = deriveKey(derivationKey.bytes, 2);
    if (!encryptionKey || !macKey) return false;
    // Fields are assigned only once both derivations have succeeded, so a failed init leaves them
    // untouched.
    _encryptionKeyData = std::move(*encryptionKey);
    _macKeyData = std::move(*macKey);
    return true;
}

bool KTCrypto::initWithEncryptionKey(const std::string& encryptionKey, const std::string& macKey) {
    auto encryption = platform::base64Decode(encryptionKey);
    auto mac = platform::base64Decode(macKey);
    // One text may have decoded although the other did not; that half is still key material and is
    // wiped before returning.
    if (!encryption || !mac) {
        if (encryption) wipe(*encryption);
        if (mac) wipe(*mac);
        return false;
    }
    _encryptionKeyData = std::move(*encryption);
    _macKeyData = std::move(*mac);
    return true;
}

KTCrypto::~KTCrypto() {
    wipe(_encryptionKeyData);
    wipe(_macKeyData);
}

// The length before each variable part fixes where it ends. Without them, moving bytes from the
// ciphertext's end to the additional data's start would give the same MAC input.
Data KTCrypto::_macForIV(const Data& iv, const Data& cipherData, const Data& additionalDataToSign) const {
    Data input;
    input.reserve(iv.size() + 4 + cipherData.size() + 4 + additionalDataToSign.size());
    input.insert(input.end(), iv.begin(), iv.end());
    appendBigEndian32(input, cipherData.size());
    input.insert(input.end(), cipherData.begin(), cipherData.end());
    appendBigEndian32(input, additionalDataToSign.size());
    input.insert(input.end(), additionalDataToSign.begin(), additionalDataToSign.end());
    return platform::hmac(platform::DigestAlgorithm::SHA256, _macKeyData, input.data(), input.size());
}

std::optional<std::string> KTCrypto::encrypt(const Data& plaintext, const Data& additionalDataToSign) {
    checkLength(plaintext.size());
    // Never 0: 20 bytes get 12 of padding, making 32, and 16 bytes get a full block of 16. The
    // last byte can therefore always be read as the count.
    const std::size_t padding = kBlockLength - plaintext.size() % kBlockLength;
    auto iv = randomBytes(kIVLength);
    auto padBytes = randomBytes(padding - 1);
    if (!iv || !padBytes) return std::nullopt;
    Wiped padded{plaintext};
    padded.bytes.insert(padded.bytes.end(), padBytes->begin(), padBytes->end());
    padded.bytes.push_back(static_cast<std::uint8_t>(padding));
    auto ciphertext = platform::AES256CBC::encryptBlocks(_encryptionKeyData, *iv, padded.bytes);
    if (!ciphertext) return std::nullopt;
    const Data mac = _macForIV(*iv, *ciphertext, additionalDataToSign);
    Data message;
    message.reserve(kHeaderLength + ciphertext->size());
    message.push_back(kVersion);
    message.insert(message.end(), mac.begin(), mac.end());
    message.insert(message.end(), iv->begin(), iv->end());
    message.insert(message.end(), ciphertext->begin(), ciphertext->end());
    return platform::base64Encode(message);
}

std::optional<Data> KTCrypto::decrypt(const std::string& text, const Data& additionalSignedData) {
    auto message = platform::base64Decode(text);
    // The length test must come before the index and the slices below, which rely on 49 bytes
    // being present.
    if (!message || message->size() < kHeaderLength || (message->size() - kHeaderLength) % kBlockLength != 0 ||
        (*message)[0] != kVersion)
        return std::nullopt;
    const Data mac(message->begin() + kMacOffset, message->begin() + kIVOffset);
    const Data iv(message->begin() + kIVOffset, message->begin() + kHeaderLength);
    const Data ciphertext(message->begin() + kHeaderLength, message->end());
    if (!platform::constantTimeEqual(mac, _macForIV(iv, ciphertext, additionalSignedData))) return std::nullopt;
    auto plaintext = platform::AES256CBC::decryptBlocks(_encryptionKeyData, iv, ciphertext);
    if (!plaintext) return std::nullopt;
    if (!plaintext->empty()) {
        // With 32 deciphered bytes ending in 12, the last 12 go and 20 remain. The random filler
        // is not examined, and the bounds keep the erase inside the buffer.
        const std::size_t padding = plaintext->back();
        if (padding >= 1 && padding <= kBlockLength && padding <= plaintext->size())
            plaintext->erase(plaintext->end() - static_cast<std::ptrdiff_t>(padding), plaintext->end());
    }
    return plaintext;
}
