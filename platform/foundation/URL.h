// Percent-escaping, query strings and a small URL parser. Escaping works on
// the UTF-8 bytes of the text and writes each escaped byte as "%" and two
// upper-case hexadecimal digits.
//
//   platform::percentEscape("a b&c");                 // "a%20b%26c"
//   platform::percentEscape("a[0]", "[]");            // "a[0]"
//   platform::queryString({{"q", "x y"}, {"n", 2}});  // "n=2&q=x%20y"
//   auto url = platform::URL::parse("http://127.0.0.1:8080/p?q=1#top");
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Value.h"

namespace platform {

// The characters that never need escaping: ASCII letters, digits, "-._~".
inline constexpr std::string_view kURLUnreservedCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
// The reserved characters, which keep their meaning in a URL when unescaped.
inline constexpr std::string_view kURLReservedCharacters = ":/?#[]@!$&'()*+,;=";

// Escapes every byte except the unreserved characters and the ASCII
// characters in `alsoAllowed`.
std::string percentEscape(std::string_view text, std::string_view alsoAllowed = {});

// How a "+" reads when unescaping: as itself, or as a space (form encoding).
enum class PlusSign { Keep, Space };

// Replaces every escape by its byte. Nothing when an escape is malformed
// ("%", "%4", "%zz") or the bytes are not valid UTF-8.
std::optional<std::string> percentUnescape(std::string_view text, PlusSign plus = PlusSign::Keep);

// "key=value" pairs joined by "&" in key order, keys and values escaped.
// Strings are written as they are, numbers and booleans in their text form
// ("1" and "0" for booleans), dates in ISO 8601; a null value writes the key
// alone; data, arrays and dictionaries have no query form and are left out.
std::string queryString(const Value::Dictionary& parameters);

// Splits at "&" and each part at its first "="; a part without "=" has the
// value "". Empty parts are skipped, a later key replaces an earlier one, and
// a part whose escapes are malformed keeps its text unescaped. A leading "?"
// is ignored. Values are strings.
Value::Dictionary parseQueryString(std::string_view query, PlusSign plus = PlusSign::Keep);

// The parts of an absolute or relative URL reference, as written (escapes are
// kept). Parsing refuses text with characters that may not stand in a URL
// (spaces, controls, non-ASCII, quotation marks, "<>\^`{|}") and malformed
// escapes.
class URL {
public:
    static std::optional<URL> parse(std::string_view text);

    const std::string& string() const { return _text; }
    const std::string& scheme() const { return _scheme; }  // lower-cased; empty when relative
    const std::string& user() const { return _user; }
    const std::string& host() const { return _host; }  // without the brackets of an IPv6 address
    std::optional<std::uint16_t> port() const { return _port; }
    const std::string& path() const { return _path; }
    bool hasAuthority() const { return _hasAuthority; }
    bool hasQuery() const { return _query.has_value(); }
    const std::string& query() const { return _query ? *_query : empty(); }
    bool hasFragment() const { return _fragment.has_value(); }
    const std::string& fragment() const { return _fragment ? *_fragment : empty(); }

    // The query's parameters (see parseQueryString).
    Value::Dictionary queryParameters(PlusSign plus = PlusSign::Keep) const { return parseQueryString(query(), plus); }

    bool operator==(const URL& o) const { return _text == o._text; }

private:
    static const std::string& empty();

    std::string _text;
    std::string _scheme;
    std::string _user;
    std::string _host;
    std::optional<std::uint16_t> _port;
    std::string _path;
    bool _hasAuthority = false;
    std::optional<std::string> _query;
    std::optional<std::string> _fragment;
};

}  // namespace platform
