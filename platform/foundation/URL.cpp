/*
 * Percent-escapes and unescapes text, converts between query strings and dictionaries, and splits
 * URL text into its parts. The parser checks the whole text first, then eats a view of it from the
 * left: scheme, authority, path, query and fragment, each step leaving the remainder for the next.
 * Parts are stored still escaped, so a query is decoded only when it goes through
 * parseQueryString, which unescapes through percentUnescape.
 */
#include "platform/foundation/URL.h"

#include "platform/foundation/UTF16.h"

namespace platform {

namespace {

// Compares against ASCII ranges directly, so the result does not depend on the locale and
// non-ASCII bytes are never letters.
bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for anything that is not a hexadecimal digit; callers test for a negative result before
// combining two digits.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// Printable ASCII except the characters that may never stand in a URL.
bool isURLCharacter(char c) {
    // Bytes of 0x80 and above are refused whether char is signed or not: they are either negative,
    // and so below 0x20, or above 0x7F.
    if (c <= 0x20 || c >= 0x7F) return false;
    switch (c) {
        case '"':
        case '<':
        case '>':
        case '\\':
        case '^':
        case '`':
        case '{':
        case '|':
        case '}': return false;
        default: return true;
    }
}

bool validEscapes(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (!isURLCharacter(c)) return false;
        if (c == '%') {
            // Both digits must lie inside the text: "%41" passes with i = 0 and size 3, while "%4"
            // has size 2 and is refused.
            if (i + 2 >= text.size()) return false;
            if (hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0) return false;
            // Steps over the two digits just checked; the loop's own increment passes the "%".
            i += 2;
        }
    }
    return true;
}

}  // namespace

std::string percentEscape(std::string_view text, std::string_view alsoAllowed) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // The shift below needs an unsigned byte, since a negative char would give an index
        // outside the digit table. The byte 0xC3 becomes "%C3".
        auto b = static_cast<unsigned char>(c);
        // The ASCII test keeps bytes of a multi-byte character escaped even if `alsoAllowed`
        // contains them, so such a character is never written half escaped.
        if (isUnreserved(c) || (b < 0x80 && alsoAllowed.find(c) != std::string_view::npos)) {
            out += c;
        } else {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 15];
        }
    }
    return out;
}

std::optional<std::string> percentUnescape(std::string_view text, PlusSign plus) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size()) return std::nullopt;
            int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            // Two digits make one byte: "%C3" gives 12 * 16 + 3 = 195. It may be only part of a
            // character, which is why validity is checked on the finished text and not here.
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else if (c == '+' && plus == PlusSign::Space) {
            out += ' ';
        } else {
            out += c;
        }
    }
    if (!isValidUTF8(out)) return std::nullopt;
    return out;
}

std::string queryString(const Value::Dictionary& parameters) {
    std::string out;
    for (const auto& [key, value] : parameters) {
        std::string text;
        switch (value.type()) {
            // Leaves the switch with empty text, so the key is still written below, without "=".
            case Value::Type::Null: break;
            case Value::Type::Date: text = value.dateValue().iso8601(); break;
            case Value::Type::Data:
            case Value::Type::Array:
            // Continues the outer loop, which drops the pair together with its key.
            case Value::Type::Dictionary: continue;
            default: text = value.stringValue(); break;
        }
        // Looks at the output rather than at the position, so that a left-out first pair does not
        // cause a leading "&".
        if (!out.empty()) out += '&';
        out += percentEscape(key);
        if (!value.isNull()) {
            out += '=';
            out += percentEscape(text);
        }
    }
    return out;
}

Value::Dictionary parseQueryString(std::string_view query, PlusSign plus) {
    Value::Dictionary out;
    if (!query.empty() && query.front() == '?') query.remove_prefix(1);
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view part = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (part.empty()) continue;
        std::size_t eq = part.find('=');
        std::string_view rawKey = part.substr(0, eq);
        std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
        // Unescaping comes after the splitting, so an escaped separator counts as data:
        // "a%3Db=c%26d" gives the key "a=b" with the value "c&d".
        auto key = percentUnescape(rawKey, plus);
        auto value = percentUnescape(rawValue, plus);
        // Key and value fall back separately: a malformed value keeps its raw text while its key
        // is still stored decoded.
        out[key ? *key : std::string(rawKey)] = Value(value ? *value : std::string(rawValue));
    }
    return out;
}

const std::string& URL::empty() {
    // Allocated once and never destroyed, so references handed out by query() and fragment() stay
    // valid even during static destruction.
    static const std::string& e = *new std::string;
    return e;
}

std::optional<URL> URL::parse(std::string_view text) {
    // From here on the text is known to be printable ASCII with complete escapes, so the steps
    // below only look for delimiters.
    if (text.empty() || !validEscapes(text)) return std::nullopt;
    URL url;
    url._text = std::string(text);
    std::string_view rest = text;

    // scheme ":" with a letter, then letters, digits, "+", "-", "."; a colon
    // after any other character ("a/b:c") belongs to a relative path.
    std::size_t colon = rest.find(':');
    if (colon != std::string_view::npos && colon > 0 && isAlpha(rest[0])) {
        bool scheme = true;
        for (std::size_t i = 1; i < colon; ++i) {
            char c = rest[i];
            if (!(isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.')) {
                scheme = false;
                break;
            }
        }
        // When the prefix is no scheme, `rest` stays untouched and the colon ends up in the path.
        if (scheme) {
            for (char c : rest.substr(0, colon))
                url._scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            rest.remove_prefix(colon + 1);
        }
    }

    // Does not depend on a scheme: "//host/p" has an authority too.
    if (rest.substr(0, 2) == "//") {
        url._hasAuthority = true;
        rest.remove_prefix(2);
        std::size_t end = rest.find_first_of("/?#");
        std::string_view authority = rest.substr(0, end);
        // The delimiter stays at the front of `rest`, because the path keeps its "/" and the later
        // steps recognise "?" and "#" by it.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        // The last "@" divides, so "u@x@h" gives the user "u@x" and the host "h". A
        // "user:password" pair is kept whole in the user part.
        std::size_t at = authority.rfind('@');
        if (at != std::string_view::npos) {
            url._user = std::string(authority.substr(0, at));
            authority.remove_prefix(at + 1);
        }
        std::string_view portText;
        bool hasPort = false;
        // A bracketed host contains colons itself, so the port is looked for only after the "]".
        // For "[::1]:80", `close` is 4, the host is "::1" and `after` is ":80".
        if (!authority.empty() && authority.front() == '[') {
            std::size_t close = authority.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            url._host = std::string(authority.substr(1, close - 1));
            std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after.front() != ':') return std::nullopt;
                hasPort = true;
                portText = after.substr(1);
            }
        } else {
            std::size_t portColon = authority.find(':');
            url._host = std::string(authority.substr(0, portColon));
            if (portColon != std::string_view::npos) {
                hasPort = true;
                portText = authority.substr(portColon + 1);
            }
            if (url._host.find_first_of("[]") != std::string::npos) return std::nullopt;
        }
        // A colon with nothing after it is accepted and leaves the port unset.
        if (hasPort && !portText.empty()) {
            // Five digits reach at most 99999, so the sum below cannot overflow; the range check
            // then refuses 65536 and up. Leading zeros count towards the five.
            if (portText.size() > 5) return std::nullopt;
            unsigned port = 0;
            for (char c : portText) {
                if (!isDigit(c)) return std::nullopt;
                port = port * 10 + unsigned(c - '0');
            }
            if (port > 65535) return std::nullopt;
            url._port = static_cast<std::uint16_t>(port);
        }
    }

    std::size_t end = rest.find_first_of("?#");
    url._path = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // A "?" after the "#" does not start a query: `rest` then begins with "#", and "#a?b" becomes
    // the fragment "a?b".
    if (!rest.empty() && rest.front() == '?') {
        std::size_t hash = rest.find('#');
        // In "?q=1#top" the "#" is at 4, so three characters are taken from position 1. A bare "?"
        // stores an empty query, which hasQuery() still reports as present.
        url._query = std::string(rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1));
        rest = hash == std::string_view::npos ? std::string_view() : rest.substr(hash);
    }
    if (!rest.empty() && rest.front() == '#') url._fragment = std::string(rest.substr(1));
    return url;
}

}  // namespace platform
