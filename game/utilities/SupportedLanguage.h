// Which of the game's languages the user prefers: the first of the user's
// preferred languages that is exactly one of "zh-Hans", "ja", "ko", "fr",
// "de", "it", "es" and "en", or nothing (the callers' default variant).
// Regional codes such as "en-GB" do not match.
#pragma once

#include <optional>
#include <string>

class SupportedLanguage {
public:
    static std::optional<std::string> suportedCurrentLanguage();
    SupportedLanguage() = delete;
};
