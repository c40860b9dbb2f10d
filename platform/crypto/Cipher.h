// AES-256 in CBC mode with PKCS#7 padding over libcrypto: a 32-byte key and
// a 16-byte IV.
//
//   std::optional<platform::Data> key = platform::randomBytes(platform::AES256CBC::kKeyLength);
//   std::optional<platform::Data> iv = platform::randomBytes(platform::AES256CBC::kIVLength);
//   if (!key || !iv) return;                                  // no generator: nothing to protect with
//   auto sealed = platform::AES256CBC::encrypt(*key, *iv, plaintext);
//   // Send the IV and the ciphertext with an HMAC over both (Digest.h) under a second key.
//   ...
//   if (!platform::constantTimeEqual(tag, receivedTag)) return;   // check the HMAC before decrypting
//   auto opened = platform::AES256CBC::decrypt(*key, *iv, *sealed);  // nothing on a bad key or padding
#pragma once

#include <optional>

#include "platform/foundation/Data.h"

namespace platform {

class AES256CBC {
public:
    static constexpr std::size_t kKeyLength = 32;
    static constexpr std::size_t kIVLength = 16;
    static constexpr std::size_t kBlockLength = 16;

    // Nothing when the key or the IV has the wrong length.
    static std::optional<Data> encrypt(const Data& key, const Data& iv, const Data& plaintext);
    // Nothing as well when the ciphertext is not whole blocks or its padding
    // is wrong (a wrong key, or damaged or altered data). CBC alone does not
    // tell altered data in general: pair it with an HMAC where that matters.
    static std::optional<Data> decrypt(const Data& key, const Data& iv, const Data& ciphertext);

    // The same without padding, for formats that pad on their own: the input
    // must be whole blocks (none at all gives none), else nothing.
    static std::optional<Data> encryptBlocks(const Data& key, const Data& iv, const Data& plaintext);
    static std::optional<Data> decryptBlocks(const Data& key, const Data& iv, const Data& ciphertext);
};

}  // namespace platform
