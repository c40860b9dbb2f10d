// Authenticated encryption of the replies that the network's applications
// send back over the app bridge. This application draws a master key, hands it
// over in the outgoing call, and deciphers the reply with the two working keys
// derived from it.
//
//   auto master = KTCrypto::makeMasterKey();            // base64, 24 characters
//   platform::Ref<KTCrypto> crypto(KTCrypto::cryptoWithMasterKey(*master));
//   auto text = crypto->encrypt(plain, additional);     // base64 message
//   auto back = crypto->decrypt(*text, additional);     // plain, or nothing
//
// Master key: 17 bytes, byte 0 the format version 1, bytes 1-16 random.
// Working keys: HMAC-SHA256(bytes 1-16, be32(1)) enciphers, be32(2) signs.
//
// Message (base64 of):
//
//   offset  length  content
//   0       1       version, 1
//   1       32      HMAC-SHA256(MAC key, IV | be32(n) | ciphertext | be32(a) | additional data)
//   33      16      IV, random per message
//   49      n       AES-256-CBC without library padding of plaintext | padding
//
// Padding is p = 16 - (length mod 16) bytes: p - 1 random ones, then p. The
// additional data is never sent; both sides know it. The MAC is checked, in
// constant time, before anything is deciphered.
//
// Keys live only in memory and are wiped when the object goes; nothing here
// writes them anywhere. Every failure answers nothing, without a log line.
#pragma once

#include <optional>
#include <string>

#include "platform/foundation/Data.h"
#include "platform/foundation/Object.h"

class KTCrypto : public platform::Object {
public:
    static constexpr std::size_t kMasterKeyLength = 17;
    static constexpr std::uint8_t kVersion = 1;

    // A new master key as base64 text; nothing when the random source fails.
    static std::optional<std::string> makeMasterKey();
    // `count` bytes from the system's secure random source, or nothing.
    static std::optional<platform::Data> randomBytes(std::size_t count);

    // Autoreleased, or null when the text does not decode, is empty or does
    // not start with version 1.
    static KTCrypto* cryptoWithMasterKey(const std::string& masterKey);
    // Autoreleased; the two base64 texts are the working keys as they are.
    static KTCrypto* cryptoWithEncryptionKey(const std::string& encryptionKey, const std::string& macKey);

    bool initWithMasterKey(const std::string& masterKey);
    bool initWithEncryptionKey(const std::string& encryptionKey, const std::string& macKey);

    // The base64 message, or nothing when the cipher or the random source fails.
    std::optional<std::string> encrypt(const platform::Data& plaintext, const platform::Data& additionalDataToSign);
    // The plaintext, or nothing for a message that is malformed, altered, or
    // signed over other additional data.
    std::optional<platform::Data> decrypt(const std::string& message, const platform::Data& additionalSignedData);

    // The 32-byte MAC of the layout above.
    platform::Data _macForIV(const platform::Data& iv, const platform::Data& cipherData,
                             const platform::Data& additionalDataToSign) const;

protected:
    ~KTCrypto() override;

private:
    platform::Data _encryptionKeyData;
    platform::Data _macKeyData;
};
