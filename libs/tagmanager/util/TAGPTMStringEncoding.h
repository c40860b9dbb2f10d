// Encodes bytes as characters of an alphabet of 2^k ASCII characters (binary,
// hex, base 32, base 64 and their variants), and decodes them back.
//
//   auto base64 = TAGPTMStringEncoding::rfc4648Base64StringEncoding();
//   base64->encodeString("abc");        // "YWJj"
//   base64->decode("YQ==");             // the byte 'a'; nothing for bad input
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/Data.h"
#include "platform/foundation/Object.h"

class TAGPTMStringEncoding : public platform::Object {
public:
    // A new encoder; null when the alphabet is not ASCII, its length is not a
    // power of two from 2 to 128, or a character occurs twice.
    static TAGPTMStringEncoding* stringEncodingWithString(const std::string& alphabet);

    static TAGPTMStringEncoding* binaryStringEncoding();
    static TAGPTMStringEncoding* hexStringEncoding();
    static TAGPTMStringEncoding* rfc4648Base32StringEncoding();
    static TAGPTMStringEncoding* rfc4648Base32HexStringEncoding();
    static TAGPTMStringEncoding* crockfordBase32StringEncoding();
    static TAGPTMStringEncoding* rfc4648Base64StringEncoding();
    static TAGPTMStringEncoding* rfc4648Base64WebsafeStringEncoding();

    // Used by platform::make; stringEncodingWithString is the way in.
    bool initWithString(const std::string& alphabet);

    bool doPad() const { return _doPad; }
    void setDoPad(bool doPad) { _doPad = doPad; }
    // Also marks the character as padding when decoding.
    void setPaddingChar(char c);
    // Left to right: an already mapped character sets the current value, and
    // each following unmapped character decodes to it.
    void addDecodeSynonyms(const std::string& synonyms);
    // Characters skipped when decoding; asserts "Character already mapped" for
    // a character that decodes to something.
    void ignoreCharacters(const std::string& characters);

    std::string encode(const platform::Data& bytes) const;
    std::string encodeString(const std::string& utf8) const;
    // Nothing for a character outside the alphabet, a value after padding, or
    // left-over bits that are not zero.
    std::optional<platform::Data> decode(const std::string& text) const;
    // decode, read as UTF-8; nothing when the bytes are not UTF-8.
    std::optional<std::string> stringByDecoding(const std::string& text) const;

    std::string description() const override;

private:
    static constexpr int32_t kInvalid = -1;
    static constexpr int32_t kPadding = -2;
    static constexpr int32_t kIgnored = -3;

    std::string _charMap;                      // value -> character
    std::array<int32_t, 128> _reverseCharMap;  // character -> value, or one of the marks above
    int32_t _shift = 0;
    uint32_t _mask = 0;
    bool _doPad = false;
    char _paddingChar = '=';
    int32_t _padLen = 0;
};
