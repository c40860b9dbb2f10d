// The user's preferred languages, most preferred first, in the short codes
// the game and its libraries compare against ("en", "de", "en-GB", "pt-PT",
// "zh-Hans").
//
//   for (const auto& lang : platform::Locale::preferredLanguages()) ...
//   platform::Locale::setPreferredLanguages({"de", "fr"});   // in a test
//
// The list comes from the POSIX locale: LANGUAGE (a colon-separated list)
// when set, else the first of LC_ALL, LC_MESSAGES and LANG that is set.
// Each entry such as "de_DE.UTF-8" is reduced to its language ("de"), except
// for the regional and script variants that count as languages of their own:
// British English ("en-GB"), European Portuguese ("pt-PT") and Chinese, which
// becomes "zh-Hant" for Taiwan, Hong Kong and Macau and "zh-Hans" otherwise.
// "C", "POSIX" and empty entries are skipped; an empty result is ["en"].
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

class Locale {
public:
    static std::vector<std::string> preferredLanguages();

    // Replaces the list until resetPreferredLanguages(); an empty list is
    // kept as empty, so callers' "no preference" path can be exercised.
    static void setPreferredLanguages(std::vector<std::string> languages);
    static void resetPreferredLanguages();

    // The code of one POSIX locale name, or nothing for "C", "POSIX" and
    // names without a language.
    static std::optional<std::string> languageCode(const std::string& posixLocale);

    Locale() = delete;
};

}  // namespace platform
