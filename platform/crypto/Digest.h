// Message digests and HMACs over libcrypto, with hex and base64 output, and
// the comparison of secrets in constant time.
//
//   std::string name = platform::hexDigest(platform::DigestAlgorithm::SHA256, url);   // a file name for a URL
//   platform::Data tag = platform::hmac(platform::DigestAlgorithm::SHA256, key, message);
//   bool genuine = platform::constantTimeEqual(tag, received);   // never == for secrets
#pragma once

#include <string>
#include <string_view>

#include "platform/foundation/Data.h"

namespace platform {

enum class DigestAlgorithm { MD5, SHA1, SHA256, SHA384, SHA512 };

// The digest's length in bytes (16, 20, 32, 48, 64).
std::size_t digestLength(DigestAlgorithm algorithm);

Data digest(DigestAlgorithm algorithm, const std::uint8_t* bytes, std::size_t size);
inline Data digest(DigestAlgorithm algorithm, const Data& data) { return digest(algorithm, data.data(), data.size()); }
inline Data digest(DigestAlgorithm algorithm, std::string_view text) {
    return digest(algorithm, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}
// Lower-case hex, as "sha256sum" writes it.
std::string hexDigest(DigestAlgorithm algorithm, std::string_view text);
std::string base64Digest(DigestAlgorithm algorithm, std::string_view text);

Data hmac(DigestAlgorithm algorithm, const Data& key, const std::uint8_t* bytes, std::size_t size);
inline Data hmac(DigestAlgorithm algorithm, const Data& key, std::string_view text) {
    return hmac(algorithm, key, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Lower-case hex of any bytes.
std::string hexString(const Data& bytes);

// Whether `a` and `b` hold the same bytes, in a time that depends on their
// lengths only, never on where they first differ (for MACs and tokens).
bool constantTimeEqual(const Data& a, const Data& b);
inline bool constantTimeEqual(std::string_view a, std::string_view b) {
    return constantTimeEqual(dataFromString(std::string(a)), dataFromString(std::string(b)));
}

}  // namespace platform
