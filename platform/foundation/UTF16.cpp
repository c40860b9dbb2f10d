/*
 * Measures and cuts UTF-8 text in UTF-16 units and converts between the two encodings. Everything
 * that reads UTF-8 here walks it with decode(), advancing by the byte count it returns, so
 * lengths, offsets and conversions agree on malformed input as well. Offsets are found by scanning
 * from the start, so each call takes time proportional to the text it passes over.
 */
#include "platform/foundation/UTF16.h"

#include <cstdint>

namespace platform {

namespace {

// One step of a scan: the character and how far to advance. A count of at least 1 is what makes
// the scanning loops end.
struct Decoded {
    char32_t codePoint;
    std::size_t bytes;  // at least 1
};

// Decodes the character at `i`. Anything but well-formed UTF-8 (stray
// continuation bytes, overlong forms, surrogates, values beyond U+10FFFF,
// truncated sequences) yields U+FFFD for one byte, so that scanning resumes
// at the next byte.
Decoded decode(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t b0 = byte(i);
    if (b0 < 0x80) return {b0, 1};
    std::size_t length;
    char32_t cp;
    std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII characters.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        cp = b0 & 0x0F;
        // The narrowed second byte rules out what the lead byte alone cannot: overlong forms after
        // 0xE0 and 0xF0, surrogates after 0xED, and values above U+10FFFF after 0xF4.
        if (b0 == 0xE0) low = 0xA0;
        if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) low = 0x90;
        if (b0 == 0xF4) high = 0x8F;
    } else {
        return {0xFFFD, 1};
    }
    if (i + length > s.size()) return {0xFFFD, 1};
    for (std::size_t k = 1; k < length; ++k) {
        std::uint8_t b = byte(i + k);
        std::uint8_t lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
        if (b < lo || b > hi) return {0xFFFD, 1};
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, length};
}

std::size_t unitsOf(char32_t cp) { return cp >= 0x10000 ? 2 : 1; }

// Does not check for surrogates or values beyond U+10FFFF; the caller passes only valid code
// points. U+20AC is written as E2 82 AC.
void appendUTF8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

std::size_t utf16Length(std::string_view utf8) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        Decoded d = decode(utf8, i);
        units += unitsOf(d.codePoint);
        i += d.bytes;
    }
    return units;
}

std::optional<std::size_t> utf8Offset(std::string_view utf8, std::size_t offset) {
    std::size_t units = 0;
    std::size_t i = 0;
    while (i < utf8.size()) {
        if (units == offset) return i;
        Decoded d = decode(utf8, i);
        std::size_t next = units + unitsOf(d.codePoint);
        // For "a" and a balloon, offset 2 falls here: one unit is counted at byte 1, the balloon
        // would bring it to 3, so byte 1 is returned.
        if (next > offset) return i;  // inside a surrogate pair
        units = next;
        i += d.bytes;
    }
    // The end of the text is a valid offset and gives its size; for empty text, offset 0 gives 0.
    if (units == offset) return i;
    return std::nullopt;
}

std::size_t utf16Offset(std::string_view utf8, std::size_t byteOffset) {
    std::size_t units = 0;
    // Compares the start of each character with `byteOffset`, so one that begins before it counts
    // in full: byte 2 of "a" and a balloon gives 3 units.
    for (std::size_t i = 0; i < utf8.size() && i < byteOffset;) {
        Decoded d = decode(utf8, i);
        units += unitsOf(d.codePoint);
        i += d.bytes;
    }
    return units;
}

std::string utf16Substring(std::string_view utf8, std::size_t location, std::size_t length) {
    std::size_t total = utf16Length(utf8);
    if (location >= total) return {};
    // Compares with what is left instead of adding first, so a huge `length` meaning "to the end"
    // cannot overflow.
    std::size_t end = length > total - location ? total : location + length;
    // Both lookups have a value, since `location` and `end` do not exceed the total counted by the
    // same decoding.
    std::size_t from = *utf8Offset(utf8, location);
    std::size_t to = *utf8Offset(utf8, end);
    // Both offsets can fall in the same character: location 1 and length 1 in "a" and a balloon
    // give byte 1 twice, hence empty text.
    if (to <= from) return {};
    return std::string(utf8.substr(from, to - from));
}

std::u16string toUTF16(std::string_view utf8) {
    std::u16string out;
    // Enough for any input, as no character takes more units than it has bytes.
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        Decoded d = decode(utf8, i);
        if (d.codePoint >= 0x10000) {
            // The 20 bits left after the subtraction are split in halves: U+1F388 gives 0xF388,
            // then the units 0xD83C and 0xDF88.
            char32_t v = d.codePoint - 0x10000;
            out += static_cast<char16_t>(0xD800 + (v >> 10));
            out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
        } else {
            out += static_cast<char16_t>(d.codePoint);
        }
        i += d.bytes;
    }
    return out;
}

std::string fromUTF16(std::u16string_view utf16) {
    std::string out;
    // Only a starting size: a single unit can need up to three bytes.
    out.reserve(utf16.size());
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        char32_t u = utf16[i];
        // The bounds test comes before the look at the next unit, so a high surrogate at the very
        // end falls through to the replacement below.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
            appendUTF8(out, 0x10000 + ((u - 0xD800) << 10) + (utf16[i + 1] - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            appendUTF8(out, 0xFFFD);
        } else {
            appendUTF8(out, u);
        }
    }
    return out;
}

bool isValidUTF8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        Decoded d = decode(text, i);
        // A real U+FFFD is three bytes; a one-byte U+FFFD marks a bad byte.
        if (d.codePoint == 0xFFFD && d.bytes == 1) return false;
        i += d.bytes;
    }
    return true;
}

}  // namespace platform
