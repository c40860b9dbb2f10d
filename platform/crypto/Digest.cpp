/*
 * Computes digests and HMACs over a whole buffer in one call and writes them as hex or base64. The
 * text forms build on digest(), and messageDigest() picks the libcrypto algorithm for digests,
 * HMACs and lengths alike. No state is kept between calls.
 */
#include "platform/crypto/Digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/crypto/CryptoLibrary.h"
#include "platform/foundation/Base64.h"
#include "platform/foundation/Exception.h"

namespace platform {
namespace {

// Every digest and HMAC starts here, so the library is set up before its
// first use.
const EVP_MD* messageDigest(DigestAlgorithm algorithm) {
    initializeCryptoLibrary();
    switch (algorithm) {
        case DigestAlgorithm::MD5: return EVP_md5();
        case DigestAlgorithm::SHA1: return EVP_sha1();
        case DigestAlgorithm::SHA256: return EVP_sha256();
        case DigestAlgorithm::SHA384: return EVP_sha384();
        case DigestAlgorithm::SHA512: return EVP_sha512();
    }
    // Reached only by a value outside the enum.
    return EVP_sha256();
}

}  // namespace

std::size_t digestLength(DigestAlgorithm algorithm) {
    return static_cast<std::size_t>(EVP_MD_get_size(messageDigest(algorithm)));
}

Data digest(DigestAlgorithm algorithm, const std::uint8_t* bytes, std::size_t size) {
    // Sized for the longest digest, then cut to the length reported: SHA256 leaves 32 bytes.
    Data out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    // Fails only when libcrypto cannot allocate, which no caller can act on.
    assertion(EVP_Digest(bytes, size, out.data(), &length, messageDigest(algorithm), nullptr) == 1,
              "EVP_Digest failed");
    out.resize(length);
    return out;
}

std::string hexDigest(DigestAlgorithm algorithm, std::string_view text) { return hexString(digest(algorithm, text)); }

std::string base64Digest(DigestAlgorithm algorithm, std::string_view text) {
    return base64Encode(digest(algorithm, text));
}

Data hmac(DigestAlgorithm algorithm, const Data& key, const std::uint8_t* bytes, std::size_t size) {
    Data out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    // An empty vector may have a null data(), so this gives HMAC a real address. The length stays
    // 0, and the byte is not read as input.
    static const std::uint8_t kEmpty = 0;
    assertion(HMAC(messageDigest(algorithm), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
                   size ? bytes : &kEmpty, size, out.data(), &length) != nullptr,
              "HMAC failed");
    out.resize(length);
    return out;
}

std::string hexString(const Data& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        // The high four bits come first: 0xA7 gives 10 and 7, written "a7".
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

bool constantTimeEqual(const Data& a, const Data& b) {
    if (a.size() != b.size()) return false;
    // CRYPTO_memcmp goes through all the bytes whatever they hold. Two empty values count as equal
    // without calling it.
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace platform
