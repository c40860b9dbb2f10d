/*
 * Turns bytes into text with a fixed number of bits per character, and back, using two tables
 * built from the alphabet: value to character for encoding, ASCII code to value or mark for
 * decoding. The tables are filled first; padding, synonyms and ignored characters then add entries
 * to the decoding table, so their order matters where they touch the same character. Both
 * directions pass bits through a small buffer, highest bits first. Decoding to a string also
 * checks that the bytes are UTF-8.
 */
#include "tagmanager/util/TAGPTMStringEncoding.h"

#include <numeric>

#include "platform/foundation/Exception.h"
#include "platform/foundation/Log.h"

namespace {

bool isAscii(unsigned char c) { return c < 128; }

// Needs a non-null encoding; the callers pass fixed alphabets that meet the rules of
// initWithString.
TAGPTMStringEncoding* padded(TAGPTMStringEncoding* encoding) {
    encoding->setDoPad(true);
    encoding->setPaddingChar('=');
    return encoding;
}

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// values past U+10FFFF).
bool isUTF8Text(const platform::Data& bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const uint8_t b = bytes[i];
        int extra;
        uint32_t cp;
        if (b < 0x80) {
            ++i;
            continue;
        } else if ((b & 0xe0) == 0xc0) {
            extra = 1, cp = b & 0x1f;
        } else if ((b & 0xf0) == 0xe0) {
            extra = 2, cp = b & 0x0f;
        } else if ((b & 0xf8) == 0xf0) {
            extra = 3, cp = b & 0x07;
        } else {
            return false;
        }
        // The last continuation byte sits at i + extra, so a sequence cut off by the end of the
        // data is refused before it is read.
        if (i + extra >= bytes.size()) return false;
        for (int k = 1; k <= extra; ++k) {
            if ((bytes[i + k] & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (bytes[i + k] & 0x3f);
        }
        // Smallest code point that needs 1, 2 or 3 continuation bytes. C0 80 yields 0, below 0x80,
        // and is refused as overlong; C3 A9 yields 0xE9 and passes.
        static constexpr uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kLeast[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += extra + 1;
    }
    return true;
}

}  // namespace

TAGPTMStringEncoding* TAGPTMStringEncoding::stringEncodingWithString(const std::string& alphabet) {
    return platform::makeAutoreleased<TAGPTMStringEncoding>(
        [&](TAGPTMStringEncoding& encoding) { return encoding.initWithString(alphabet); });
}

bool TAGPTMStringEncoding::initWithString(const std::string& alphabet) {
    const std::size_t length = alphabet.size();
    // A power of two has a single bit set, so length & (length - 1) is zero: 64 & 63 is 0, while
    // 10 & 9 is 8.
    if (length < 2 || length > 128 || (length & (length - 1)) != 0) return false;
    _reverseCharMap.fill(kInvalid);
    for (std::size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(alphabet[i]);
        // A slot that is already filled means the character occurs twice, which would make
        // decoding ambiguous.
        if (!isAscii(c) || _reverseCharMap[c] != kInvalid) return false;
        _reverseCharMap[c] = static_cast<int32_t>(i);
    }
    _charMap = alphabet;
    _shift = 0;
    while ((std::size_t{1} << _shift) < length) ++_shift;
    _mask = (1u << _shift) - 1;
    // Characters in the smallest group that ends on a byte boundary: for 64 characters the shift
    // is 6, lcm(6, 8) is 24, and 24 / 6 gives 4; for 32 characters it is 40 / 5 = 8.
    _padLen = std::lcm(_shift, 8) / _shift;
    return true;
}

TAGPTMStringEncoding* TAGPTMStringEncoding::binaryStringEncoding() { return stringEncodingWithString("01"); }

TAGPTMStringEncoding* TAGPTMStringEncoding::hexStringEncoding() {
    auto encoding = stringEncodingWithString("0123456789ABCDEF");
    // Each capital is already mapped and sets the value that the small letter after it takes, so
    // 'a' decodes to 10 like 'A'.
    encoding->addDecodeSynonyms("AaBbCcDdEeFf");
    return encoding;
}

TAGPTMStringEncoding* TAGPTMStringEncoding::rfc4648Base32StringEncoding() {
    return padded(stringEncodingWithString("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"));
}

TAGPTMStringEncoding* TAGPTMStringEncoding::rfc4648Base32HexStringEncoding() {
    return padded(stringEncodingWithString("0123456789ABCDEFGHIJKLMNOPQRSTUV"));
}

TAGPTMStringEncoding* TAGPTMStringEncoding::crockfordBase32StringEncoding() {
    auto encoding = stringEncodingWithString("0123456789ABCDEFGHJKMNPQRSTVWXYZ");
    // 'o' and 'O' decode as 0, and 'i', 'I', 'l' and 'L' as 1. 'U' is in neither string, so it
    // stays invalid in both cases.
    encoding->addDecodeSynonyms("0oO1iIlLAaBbCcDdEeFfGgHhJjKkMmNnPpQqRrSsTtVvWwXxYyZz");
    return encoding;
}

TAGPTMStringEncoding* TAGPTMStringEncoding::rfc4648Base64StringEncoding() {
    return padded(stringEncodingWithString("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"));
}

TAGPTMStringEncoding* TAGPTMStringEncoding::rfc4648Base64WebsafeStringEncoding() {
    return padded(stringEncodingWithString("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"));
}

void TAGPTMStringEncoding::setPaddingChar(char c) {
    _paddingChar = c;
    const auto u = static_cast<unsigned char>(c);
    if (isAscii(u)) _reverseCharMap[u] = kPadding;
}

void TAGPTMStringEncoding::addDecodeSynonyms(const std::string& synonyms) {
    int32_t current = kInvalid;
    bool haveCurrent = false;
    for (char ch : synonyms) {
        const auto c = static_cast<unsigned char>(ch);
        if (!isAscii(c)) continue;
        // Marks count as mapped too, so characters listed after a padding character become padding
        // as well. Unmapped characters before the first mapped one are skipped.
        if (_reverseCharMap[c] != kInvalid) {
            current = _reverseCharMap[c];
            haveCurrent = true;
        } else if (haveCurrent) {
            _reverseCharMap[c] = current;
        }
    }
}

void TAGPTMStringEncoding::ignoreCharacters(const std::string& characters) {
    for (char ch : characters) {
        const auto c = static_cast<unsigned char>(ch);
        if (!isAscii(c)) continue;
        // The marks are covered as well: a padding character, or one that was already ignored,
        // fails the assertion.
        platform::assertion(_reverseCharMap[c] == kInvalid, "Character already mapped",
                            "TAGPTMStringEncoding::ignoreCharacters");
        _reverseCharMap[c] = kIgnored;
    }
}

std::string TAGPTMStringEncoding::encode(const platform::Data& bytes) const {
    if (bytes.empty()) return "";
    // Rounds up to whole characters, then to whole groups when padding. One byte in base 64 takes
    // (8 + 5) / 6 = 2 characters, padded to 4.
    std::size_t length = (8 * bytes.size() + _shift - 1) / _shift;
    if (_doPad) length = (length + _padLen - 1) / _padLen * _padLen;
    std::string out;
    out.reserve(length);
    uint32_t buffer = 0;
    int bits = 0;
    for (uint8_t byte : bytes) {
        buffer = (buffer << 8) | byte;
        bits += 8;
        // Fewer than _shift bits are left over from the previous byte, so the buffer holds at most
        // 6 + 8 = 14 bits, even with 128 characters.
        while (bits >= _shift) {
            bits -= _shift;
            out.push_back(_charMap[(buffer >> bits) & _mask]);
        }
        buffer &= (1u << bits) - 1;
    }
    // The last bits are filled up with zeros on the right. For the byte 'a' (0x61) the loop writes
    // 'Y' (24) and leaves the bits 01; shifted by 4 they give 16, 'Q'.
    if (bits > 0) out.push_back(_charMap[(buffer << (_shift - bits)) & _mask]);
    while (out.size() < length) out.push_back(_paddingChar);
    return out;
}

std::string TAGPTMStringEncoding::encodeString(const std::string& utf8) const {
    return encode(platform::dataFromString(utf8));
}

std::optional<platform::Data> TAGPTMStringEncoding::decode(const std::string& text) const {
    platform::Data out;
    uint32_t buffer = 0;
    int bits = 0;
    bool sawPadding = false;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (!isAscii(c)) return std::nullopt;
        const int32_t value = _reverseCharMap[c];
        // Tested before the padding rule, so ignored characters may also stand after padding.
        if (value == kIgnored) continue;
        if (value == kInvalid) return std::nullopt;
        // The amount of padding is not counted: "YQ", "YQ=" and "YQ==" give the same byte in
        // padded base 64.
        if (value == kPadding) {
            sawPadding = true;
            continue;
        }
        if (sawPadding) return std::nullopt;
        buffer = (buffer << _shift) | static_cast<uint32_t>(value);
        bits += _shift;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(buffer >> bits));
            // Drops the bits just written; otherwise the final test for zero would see them and
            // refuse valid text.
            buffer &= (1u << bits) - 1;
        }
    }
    // In base 64 "YQ==" leaves four zero bits and passes, while "YR==" leaves 0001 and is refused.
    // Empty text gives empty data, not a failure.
    if (buffer != 0) return std::nullopt;  // left-over bits must be zero
    return out;
}

std::optional<std::string> TAGPTMStringEncoding::stringByDecoding(const std::string& text) const {
    std::optional<platform::Data> bytes = decode(text);
    if (!bytes || !isUTF8Text(*bytes)) return std::nullopt;
    return platform::stringFromData(*bytes);
}

std::string TAGPTMStringEncoding::description() const {
    return platform::format("<Base%d StringEncoder: %s>", 1 << _shift, _charMap.c_str());
}
