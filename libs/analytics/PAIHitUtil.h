// Device facts and hit helpers of the analytics client: the system language
// and country, the screen resolution, the User-Agent of hit requests, the
// client-id generator and the sampling hash. The device facts come from the
// active device profile (platform::Device, platform::Screen).
//
//   PAIHitUtil::userAgentString();   // "PulseAnalytics/3.06 (iPad; U; CPU iOS 7.0 like Mac OS X; en-us)"
//   PAIHitUtil::paHash("a");         // 1589345
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/foundation/Data.h"

class PAIHitUtil {
public:
    PAIHitUtil() = delete;

    // The first entry in lower case; "en" for an empty list.
    static std::string systemLanguageFromLanguages(const std::vector<std::string>& languages);
    static std::string systemLanguage();
    // The country of a POSIX locale name ("de_DE.UTF-8" -> "de"); "" without one.
    static std::string systemCountryFromLocale(const std::string& locale);
    // The country of the first of LC_ALL, LC_MESSAGES and LANG that is set.
    static std::string systemCountry();
    // "<width>x<height>" of the main screen's bounds in points.
    static std::string systemScreenResolution();
    static std::string systemScreenColorDepth() { return "24-bit"; }
    static std::string userAgentStringWithProduct(const std::string& product, const std::string& version,
                                                  const std::string& deviceModel, const std::string& systemName,
                                                  const std::string& systemVersion, const std::string& systemLanguage,
                                                  const std::string& systemCountry);
    static std::string userAgentString();
    // (to - from) in milliseconds, truncated.
    static std::int64_t millisecondsElapsedFrom(const platform::Date& from, const platform::Date& to);
    // The 32-bit sampling hash of a client id; 1 for the empty string.
    static std::uint32_t paHash(const std::string& s);
    // A random (version 4) UUID, lower case.
    static std::string generateClientId();
};
