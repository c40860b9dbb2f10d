// Counting and cutting UTF-8 text in UTF-16 code units, the unit in which
// stored ranges and text limits are given. A character outside
// the Basic Multilingual Plane counts two units; a byte that is not part of
// well-formed UTF-8 counts one unit and reads as U+FFFD.
//
//   platform::utf16Length("a\xF0\x9F\x8E\x88");        // 3: "a" and a balloon
//   platform::utf16Substring(text, 0, 10);             // the first ten units
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

std::size_t utf16Length(std::string_view utf8);

// The byte offset in `utf8` at which UTF-16 offset `offset` falls; nothing
// when the offset lies beyond the end. An offset between the two halves of a
// surrogate pair gives the start of that character.
std::optional<std::size_t> utf8Offset(std::string_view utf8, std::size_t offset);
// The number of UTF-16 units before byte offset `byteOffset` (clamped to the
// text). A byte offset inside a character counts that character as begun.
std::size_t utf16Offset(std::string_view utf8, std::size_t byteOffset);

// The text of the UTF-16 range [location, location + length), clamped to the
// end of the text; a range that would split a character keeps it whole at
// the start and leaves it out at the end.
std::string utf16Substring(std::string_view utf8, std::size_t location, std::size_t length);

std::u16string toUTF16(std::string_view utf8);
// A lone surrogate becomes U+FFFD.
std::string fromUTF16(std::u16string_view utf16);

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool isValidUTF8(std::string_view text);

}  // namespace platform
