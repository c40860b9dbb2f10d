// String helpers of the analytics client: number formats, trimming, the form
// encoding of hit payloads and query parsing.
//
//   PAIStringUtil::percentEncode("a b&c");               // "a+b%26c"
//   PAIStringUtil::decodeParametersFromQuery("a=1&b");   // {a: "1", b: ""}
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

class PAIStringUtil {
public:
    PAIStringUtil() = delete;

    // Without leading and trailing white space and line ends.
    static std::string trim(const std::string& s);
    static std::string intString(std::int64_t value);
    static std::string uintString(std::uint64_t value);
    // `decimals` digits after the point, then trailing zeros (and a bare
    // point) removed: 2.0 -> "2", 1.5 -> "1.5".
    static std::string decimalString(double value, int decimals);
    // An amount in millionths: 1500000 -> "1.5", -500000 -> "-.5".
    static std::string currencyMicrosString(std::int64_t micros);
    // Keeps ASCII letters, digits and "-._~", a space becomes "+", every other
    // UTF-8 byte "%XX" (upper-case hex).
    static std::string percentEncode(const std::string& s);
    // "+" becomes a space, then "%XX" escapes are decoded.
    static std::string percentDecode(const std::string& s);
    // The part after the first "?", or "".
    static std::string urlParams(const std::string& url);
    // Split at "&", each at its first "=" (none: the empty value); names and
    // values decoded; a later name replaces an earlier one.
    static std::map<std::string, std::string> decodeParametersFromQuery(const std::string& query);
    // The parameters of the URL's query; empty without one; nothing when the
    // text is no URL.
    static std::optional<std::map<std::string, std::string>> decodeParametersFromUrl(const std::string& url);
    static std::string stripLeadingAmpersand(const std::string& s);
};
