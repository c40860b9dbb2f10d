/*
 * Stateless text helpers: numbers to text, white space trimming, and both directions of query
 * encoding. Encoding and decoding lean on the platform's URL functions and add the form rule that
 * a space travels as a plus sign. The URL decoder parses first and then hands the query to the
 * query decoder, so both split and decode alike.
 */
#include "analytics/PAIStringUtil.h"

#include <cinttypes>
#include <cstdlib>

#include "platform/foundation/Log.h"
#include "platform/foundation/URL.h"

namespace {

bool isTrimmed(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// Two indexes close in from both ends; text of nothing but white space leaves them equal, and
// substr gives an empty string.
std::string PAIStringUtil::trim(const std::string& s) {
    std::size_t begin = 0;
    std::size_t end = s.size();
    while (begin < end && isTrimmed(static_cast<unsigned char>(s[begin]))) ++begin;
    while (end > begin && isTrimmed(static_cast<unsigned char>(s[end - 1]))) --end;
    return s.substr(begin, end - begin);
}

std::string PAIStringUtil::intString(std::int64_t value) { return platform::format("%" PRId64, value); }

std::string PAIStringUtil::uintString(std::uint64_t value) { return platform::format("%" PRIu64, value); }

std::string PAIStringUtil::decimalString(double value, int decimals) {
    std::string s = platform::format("%.*f", decimals, value);
    // Only text with a point is shortened, so with 0 decimals 10 stays "10"; "1.50" loses one
    // zero, and "2.00" loses both and then the point.
    if (s.find('.') != std::string::npos) {
        while (!s.empty() && s.back() == '0') s.pop_back();
        if (!s.empty() && s.back() == '.') s.pop_back();
    }
    return s;
}

std::string PAIStringUtil::currencyMicrosString(std::int64_t micros) {
    const char* sign = micros < 0 ? "-" : "";
    // The magnitude as unsigned, so that the most negative amount does not overflow.
    std::uint64_t magnitude = micros < 0 ? 0 - static_cast<std::uint64_t>(micros) : static_cast<std::uint64_t>(micros);
    std::uint64_t whole = magnitude / 1000000;
    int fraction = static_cast<int>(magnitude % 1000000);
    if (fraction == 0) return platform::format("%s%" PRIu64, sign, whole);
    // Padding to six digits keeps the zeros after the point: 1050000 gives fraction 50000,
    // "050000", then "05", so the result is "1.05". The loop below ends since fraction is not 0
    // here.
    std::string digits = platform::format("%06d", fraction);
    while (digits.back() == '0') digits.pop_back();
    if (magnitude < 1000000) return platform::format("%s.%s", sign, digits.c_str());
    return platform::format("%s%" PRIu64 ".%s", sign, whole, digits.c_str());
}

std::string PAIStringUtil::percentEncode(const std::string& s) {
    // The platform escape writes a space as "%20"; "%" itself becomes "%25",
    // so every "%20" in its output stands for a space.
    std::string escaped = platform::percentEscape(s);
    std::string out;
    out.reserve(escaped.size());
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        if (escaped.compare(i, 3, "%20") == 0) {
            out += '+';
            // Together with the loop's own step this passes the three characters of the escape.
            i += 2;
        } else {
            out += escaped[i];
        }
    }
    return out;
}

std::string PAIStringUtil::percentDecode(const std::string& s) {
    if (auto decoded = platform::percentUnescape(s, platform::PlusSign::Space)) return *decoded;
    // Malformed escapes stay as written.
    std::string out = s;
    // The failed decode replaced nothing, so the plus signs are still to be turned into spaces
    // here.
    for (char& c : out)
        if (c == '+') c = ' ';
    return out;
}

std::string PAIStringUtil::urlParams(const std::string& url) {
    std::size_t q = url.find('?');
    if (q == std::string::npos) return "";
    return url.substr(q + 1);
}

std::map<std::string, std::string> PAIStringUtil::decodeParametersFromQuery(const std::string& query) {
    std::map<std::string, std::string> result;
    for (const auto& [name, value] : platform::parseQueryString(query, platform::PlusSign::Space))
        result[name] = value.string();
    return result;
}

std::optional<std::map<std::string, std::string>> PAIStringUtil::decodeParametersFromUrl(const std::string& url) {
    std::optional<platform::URL> parsed = platform::URL::parse(url);
    if (!parsed) return std::nullopt;
    return decodeParametersFromQuery(parsed->query());
}

std::string PAIStringUtil::stripLeadingAmpersand(const std::string& s) {
    if (!s.empty() && s[0] == '&') return s.substr(1);
    return s;
}
