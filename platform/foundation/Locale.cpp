/*
 * Works out the user's languages as short codes, from a list the program has set or else from the
 * environment. Without a set list, preferredLanguages gathers locale names, passes each through
 * languageCode and keeps the distinct results in order. Nothing is cached, so the environment is
 * read again on each such call. The set list is shared between threads under one mutex, and
 * callers get copies of it.
 */
#include "platform/foundation/Locale.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

namespace platform {

namespace {

// The languages a test or the program set in place of the system's. Threads
// read them, also while a returning program's exit runs, so they are made
// once and never destroyed.
struct LanguageOverride {
    std::mutex mutex;
    std::optional<std::vector<std::string>> languages;  // guarded by mutex
};

LanguageOverride& languageOverride() {
    static LanguageOverride& slot = *new LanguageOverride;
    return slot;
}

std::string lower(std::string s) {
    // The cast matters: tolower is undefined for a negative char, which a non-ASCII byte can be.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string env(const char* name) {
    const char* v = std::getenv(name);
    // An unset variable and an empty one look the same to the callers.
    return v ? std::string(v) : std::string();
}

}  // namespace

std::optional<std::string> Locale::languageCode(const std::string& posixLocale) {
    // language[_territory][.codeset][@modifier]; a '-' separator is accepted too.
    std::string name = posixLocale.substr(0, posixLocale.find_first_of(".@"));
    if (name.empty() || name == "C" || name == "POSIX") return std::nullopt;
    std::size_t sep = name.find_first_of("_-");
    std::string language = lower(name.substr(0, sep));
    std::string region = sep == std::string::npos ? std::string() : name.substr(sep + 1);
    if (language.empty() || !std::all_of(language.begin(), language.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
        return std::nullopt;
    std::string regionUpper = upper(region);

    if (language == "zh") {
        if (regionUpper == "TW" || regionUpper == "HK" || regionUpper == "MO" || regionUpper == "HANT")
            return "zh-Hant";
        return "zh-Hans";
    }
    if (language == "en" && regionUpper == "GB") return "en-GB";
    if (language == "pt" && regionUpper == "PT") return "pt-PT";
    if (language == "no") return "nb";  // Norwegian Bokmal under its current code
    return language;
}

std::vector<std::string> Locale::preferredLanguages() {
    {
        LanguageOverride& o = languageOverride();
        std::lock_guard lock(o.mutex);
        // Tests for a set list, not for a non-empty one, so a list set to empty is returned
        // without the "en" fallback. The copy is made while the lock is held.
        if (o.languages) return *o.languages;
    }
    std::vector<std::string> names;
    std::string list = env("LANGUAGE");
    if (!list.empty()) {
        std::size_t start = 0;
        // For "de:fr" start goes 0, 3, 6 and the loop ends past size 5. An empty entry, as after a
        // trailing colon, is dropped by languageCode below.
        while (start <= list.size()) {
            std::size_t end = list.find(':', start);
            if (end == std::string::npos) end = list.size();
            names.push_back(list.substr(start, end - start));
            start = end + 1;
        }
    } else {
        for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
            std::string v = env(var);
            if (!v.empty()) {
                names.push_back(v);
                // The first non-empty variable decides alone: LC_ALL=C with LANG=de_DE gives "en",
                // not "de".
                break;
            }
        }
    }
    std::vector<std::string> result;
    for (const auto& n : names) {
        auto code = languageCode(n);
        // Different names can reduce to one code: "de_AT:fr:de_DE" gives "de", "fr", each at its
        // first place.
        if (code && std::find(result.begin(), result.end(), *code) == result.end()) result.push_back(*code);
    }
    if (result.empty()) result.push_back("en");
    return result;
}

void Locale::setPreferredLanguages(std::vector<std::string> languages) {
    LanguageOverride& o = languageOverride();
    std::lock_guard lock(o.mutex);
    o.languages = std::move(languages);
}

void Locale::resetPreferredLanguages() {
    LanguageOverride& o = languageOverride();
    std::lock_guard lock(o.mutex);
    o.languages.reset();
}

}  // namespace platform
