/*
 * Picks the game language that suits the user's preferences best.
 */
#include "game/utilities/SupportedLanguage.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/foundation/Locale.h"

namespace {
constexpr std::array<std::string_view, 8> kSupported{"zh-Hans", "ja", "ko", "fr", "de", "it", "es", "en"};
}

// The user's order decides, not that of kSupported: "en-GB", "fr", "en" gives "fr".
std::optional<std::string> SupportedLanguage::suportedCurrentLanguage() {
    for (const std::string& language : platform::Locale::preferredLanguages())
        if (std::find(kSupported.begin(), kSupported.end(), language) != kSupported.end()) return language;
    return std::nullopt;
}
