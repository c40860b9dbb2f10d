/*
 * Turns device and locale facts into the text that describes the client in a hit, and supplies the
 * client id and its sampling hash. The parsing and formatting methods work on their arguments
 * alone, while thin wrappers read the device, the language list or the environment and pass the
 * values on. userAgentString joins several of these wrappers into one header value. No state is
 * kept here between calls.
 */
#include "analytics/PAIHitUtil.h"

#include <cctype>
#include <cstdlib>
#include <random>

#include "platform/foundation/Locale.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/UTF16.h"
#include "platform/ui/Device.h"
#include "platform/ui/Screen.h"

namespace {

std::string lowered(std::string s) {
    // The cast to unsigned char matters: std::tolower is undefined for negative values other than
    // EOF, which bytes of non-ASCII text can be where char is signed.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Code points that continue the composed character sequence before them:
// combining marks, variation selectors and the joiner with what it joins.
bool continuesSequence(char32_t c) {
    // Of a joined pair only the joiner itself, 0x200D, matches here; paHash accepts the code point
    // after it by looking at the previous one. 0x1F3FB to 0x1F3FF are the emoji skin tone
    // modifiers.
    return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
           (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F) || (c >= 0xFE00 && c <= 0xFE0F) ||
           c == 0x200D || (c >= 0x1F3FB && c <= 0x1F3FF) || (c >= 0xE0100 && c <= 0xE01EF);
}

}  // namespace

std::string PAIHitUtil::systemLanguageFromLanguages(const std::vector<std::string>& languages) {
    if (languages.empty()) return "en";
    // A region stays in the result: "en-US" gives "en-us".
    return lowered(languages.front());
}

std::string PAIHitUtil::systemLanguage() { return systemLanguageFromLanguages(platform::Locale::preferredLanguages()); }

std::string PAIHitUtil::systemCountryFromLocale(const std::string& locale) {
    std::size_t underscore = locale.find('_');
    if (underscore == std::string::npos) return "";
    // The country ends at the codeset or the modifier, whichever comes first. For "de_DE.UTF-8"
    // the underscore is at 2 and the dot at 5, so two characters from index 3 are taken; without
    // either mark the rest of the name is used.
    std::size_t end = locale.find_first_of(".@", underscore);
    return lowered(locale.substr(underscore + 1, end == std::string::npos ? std::string::npos : end - underscore - 1));
}

std::string PAIHitUtil::systemCountry() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        // An empty variable counts as unset. The first non-empty one decides even when it names no
        // country, so LC_ALL=C gives "" and LANG is not consulted.
        if (value && *value) return systemCountryFromLocale(value);
    }
    return "";
}

std::string PAIHitUtil::systemScreenResolution() {
    platform::Rect bounds = platform::Screen::mainScreen()->bounds();
    // The casts drop any fraction, so a width of 320.5 prints as 320.
    return platform::format("%dx%d", static_cast<int>(bounds.width()), static_cast<int>(bounds.height()));
}

std::string PAIHitUtil::userAgentStringWithProduct(const std::string& product, const std::string& version,
                                                   const std::string& deviceModel, const std::string& systemName,
                                                   const std::string& systemVersion, const std::string& systemLanguage,
                                                   const std::string& systemCountry) {
    // The parts go in unescaped, and the last hyphen is written even when the country is empty,
    // which gives "en-" at the end.
    return platform::format("%s/%s (%s; U; CPU %s %s like Mac OS X; %s-%s)", product.c_str(), version.c_str(),
                            deviceModel.c_str(), systemName.c_str(), systemVersion.c_str(), systemLanguage.c_str(),
                            systemCountry.c_str());
}

std::string PAIHitUtil::userAgentString() {
    platform::Device* device = platform::Device::current();
    return userAgentStringWithProduct("PulseAnalytics", "3.06", device->model(), device->systemName(),
                                      device->systemVersion(), systemLanguage(), systemCountry());
}

std::int64_t PAIHitUtil::millisecondsElapsedFrom(const platform::Date& from, const platform::Date& to) {
    // Negative when `to` is earlier than `from`. The cast truncates toward zero, so less than a
    // millisecond either way gives 0.
    return static_cast<std::int64_t>(to.timeIntervalSince(from) * 1000);
}

std::uint32_t PAIHitUtil::paHash(const std::string& s) {
    if (s.empty()) return 1;
    // The first UTF-16 unit of each composed character sequence, in order.
    std::u16string units = platform::toUTF16(s);
    std::vector<char16_t> firsts;
    // Reads one code point and moves i past it, by two units for a surrogate pair and by one
    // otherwise. The pair D83D DE00 gives 0x1F600; an unpaired surrogate is returned as it is.
    auto codePointAt = [&units](std::size_t& i) -> char32_t {
        char16_t u = units[i++];
        if (u >= 0xD800 && u <= 0xDBFF && i < units.size() && units[i] >= 0xDC00 && units[i] <= 0xDFFF)
            return 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i++] - 0xDC00);
        return u;
    };
    for (std::size_t i = 0; i < units.size();) {
        // For a pair this is just the high surrogate. Later units of the sequence never reach the
        // hash, so "e" followed by U+0301 hashes like "e".
        firsts.push_back(units[i]);
        char32_t previous = codePointAt(i);
        // Marks and selectors continue the sequence, and so does whatever
        // follows a joiner.
        while (i < units.size()) {
            // Reads ahead on a copy of i, so a code point that starts the next sequence is not
            // consumed.
            std::size_t next = i;
            char32_t c = codePointAt(next);
            if (!continuesSequence(c) && previous != 0x200D) break;
            previous = c;
            i = next;
        }
    }
    std::uint32_t h = 0;
    // Runs from the last unit to the first. For "ab", b gives 98 + (98 << 14) = 1605730, and a
    // then makes it 104356065; its bits 21 to 27 hold 49, and the xor with 49 leaves 104356048.
    for (auto it = firsts.rbegin(); it != firsts.rend(); ++it) {
        std::uint32_t c = *it;
        // The mask keeps 28 bits of the shifted value, but the additions come after it, so the
        // result itself can be wider than 28 bits.
        h = ((h << 6) & 0x0FFFFFFF) + c + (c << 14);
        std::uint32_t g = h & 0x0FE00000;
        if (g != 0) h ^= g >> 21;
    }
    return h;
}

std::string PAIHitUtil::generateClientId() {
    std::random_device device;
    std::uint8_t bytes[16];
    for (int i = 0; i < 16; i += 4) {
        std::uint32_t r = device();
        // Each 32-bit draw fills four bytes, lowest byte first.
        for (int k = 0; k < 4; ++k) bytes[i + k] = static_cast<std::uint8_t>(r >> (8 * k));
    }
    // Only the high bits are replaced: 0xAB becomes 0x4B here, and 0xFF in byte 8 becomes 0xBF.
    // The other 122 bits stay random.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    std::string out;
    static const char* kHex = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        // Hyphens before these bytes give the 8-4-4-4-12 grouping, 36 characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 15];
    }
    return out;
}
