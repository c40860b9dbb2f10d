/*
 * Gathers stateless helpers: reading the bundled configuration, testing the device, mapping
 * addresses to cache files, and converting text to colours, model names and dates. Results are
 * worked out afresh on each call; only the table of model names stays in memory. Input that cannot
 * be converted mostly yields an empty optional or a null value, which callers must test before
 * use.
 */
#include "parents/GlobalFunctions.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>

#include "platform/crypto/Digest.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/URL.h"
#include "platform/ui/Application.h"
#include "platform/ui/Device.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Window.h"

namespace {

const char* const kImagesCacheFolder = "ZOLKImagesCache";

// Returns 0 to 15, or -1 so that a bad character cannot be taken for the digit 0.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

platform::Value GlobalFunctions::getConfiguration() {
    auto path = platform::Bundle::mainBundle()->pathForResource("Config", "plist");
    if (!path) return {};
    auto config = platform::propertyListFromFile(*path);
    if (!config || !config->isDictionary()) return {};
    return *config;
}

bool GlobalFunctions::isIPAD() { return platform::Device::current()->model().find("iPad") != std::string::npos; }

bool GlobalFunctions::is4InchScreen() {
    auto mode = platform::Screen::mainScreen()->currentMode();
    // Compares in portrait order; a mode reported as 1136 by 640 does not match.
    return mode.size.width == 640 && mode.size.height == 1136;
}

std::optional<platform::Color> GlobalFunctions::colorWithHexColor(const std::string& hex) {
    // Guards the indexing up to hex[5]. Text after the sixth digit is ignored, and a leading '#'
    // fails the digit test below.
    if (hex.size() < 6) return std::nullopt;
    double parts[3];
    for (int i = 0; i < 3; ++i) {
        int high = hexDigit(hex[2 * i]), low = hexDigit(hex[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // "FF8000" gives 255, 128 and 0, so 1, about 0.502, and 0.
        parts[i] = (high * 16 + low) / 255.0;
    }
    return platform::Color{parts[0], parts[1], parts[2], 1};
}

platform::Bundle* GlobalFunctions::assetsBundle() {
    auto path = platform::Bundle::mainBundle()->pathForResource("Assets", "bundle");
    return path ? platform::Bundle::bundleWithPath(*path) : nullptr;
}

platform::InterfaceOrientation GlobalFunctions::getOrientation() {
    auto* window = platform::Application::sharedApplication()->keyWindow();
    auto* root = window ? window->rootViewController() : nullptr;
    return root ? root->interfaceOrientation() : platform::InterfaceOrientation::Unknown;
}

std::string GlobalFunctions::systemVersion() { return platform::Device::current()->systemVersion(); }

std::string GlobalFunctions::applicationVersion() {
    return platform::Bundle::mainBundle()->objectForInfoDictionaryKey("CFBundleShortVersionString").string();
}

std::string GlobalFunctions::deviceType() { return UIDeviceHardware::platformString(); }

void GlobalFunctions::openURL(const std::string& url) {
    auto* app = platform::Application::sharedApplication();
    if (app->canOpenURL(url)) app->openURL(url);
}

platform::Value GlobalFunctions::shareDictionaryWithType(const std::string& type) {
    // Reads the configuration file again on each call. An entry that is present but of another
    // type also ends up as an empty dictionary.
    const platform::Value entry = getConfiguration()["Share"][isIPAD() ? "iPad" : "iPhone"][type];
    return entry.isDictionary() ? entry : platform::Value(platform::Value::Dictionary{});
}

std::string GlobalFunctions::cachePath() {
    std::string path = platform::Sandbox::cachesDirectory() + "/" + kImagesCacheFolder;
    std::error_code ignored;
    // The error_code overload keeps a failed creation from throwing. The path is returned
    // regardless, so a failure first shows when the folder is used.
    std::filesystem::create_directories(path, ignored);
    return path;
}

std::optional<std::string> GlobalFunctions::cacheFileNameForURL(const std::string& url) {
    if (url.empty()) return std::nullopt;
    // The path of the address alone: no query, no fragment.
    std::string path = url;
    // The fallback serves text that does not parse as an address: "/media/song.mp3?v=2" is cut at
    // the question mark, leaving "/media/song.mp3".
    if (auto parsed = platform::URL::parse(url))
        path = parsed->path();
    else
        path = path.substr(0, path.find_first_of("?#"));
    // Without a slash the whole path is the name; after a trailing slash the name is empty.
    std::string last = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
    if (platform::Sandbox::isSafeFileName(last)) return last;
    // Anything else ("..", escapes, NUL, spaces) gets a name of its own.
    std::string name = platform::hexDigest(platform::DigestAlgorithm::SHA256, url);
    // The digest covers the whole address, query included, so addresses sharing an unusable last
    // component still get different names. "my song.mp3" becomes the digest followed by ".mp3". A
    // dot at position 0 does not count as the start of an extension.
    auto dot = last.find_last_of('.');
    if (dot != std::string::npos && dot > 0) {
        std::string extension = last.substr(dot + 1);
        if (!extension.empty() && extension.size() <= 8 && platform::Sandbox::isSafeFileName(extension) &&
            extension.find('.') == std::string::npos)
            name += "." + extension;
    }
    return name;
}

std::optional<std::string> GlobalFunctions::cacheFilePathForURL(const std::string& url) {
    // The name comes first, so an empty address returns before cachePath() creates the folder.
    auto name = cacheFileNameForURL(url);
    if (!name) return std::nullopt;
    return cachePath() + "/" + *name;
}

std::string UIDeviceHardware::platform() { return platform::Device::current()->machine(); }

std::string UIDeviceHardware::platformString() { return platformString(platform()); }

std::string UIDeviceHardware::platformString(const std::string& machine) {
    // Allocated once and never destroyed, so lookups by threads still running at exit find it
    // intact.
    static const auto& kNames = *new std::map<std::string, std::string>{
        {"iPhone1,1", "iPhone 1G"},
        {"iPhone1,2", "iPhone 3G"},
        {"iPhone2,1", "iPhone 3GS"},
        {"iPhone3,1", "iPhone 4 (GSM)"},
        {"iPhone3,3", "iPhone 4 (CDMA)"},
        {"iPhone4,1", "iPhone 4S"},
        {"iPhone5,1", "iPhone 5 (GSM)"},
        {"iPhone5,2", "iPhone 5 (CDMA)"},
        {"iPhone5,3", "iPhone 5C"},
        {"iPhone5,4", "iPhone 5C"},
        {"iPhone6,1", "iPhone 5S"},
        {"iPhone6,2", "iPhone 5S"},
        {"iPod1,1", "iPod Touch 1G"},
        {"iPod2,1", "iPod Touch 2G"},
        {"iPod3,1", "iPod Touch 3G"},
        {"iPod4,1", "iPod Touch 4G"},
        {"iPod5,1", "iPod Touch 5G"},
        {"iPad1,1", "iPad"},
        {"iPad2,1", "iPad 2 (WiFi)"},
        {"iPad2,2", "iPad 2 (GSM)"},
        {"iPad2,3", "iPad 2 (CDMA)"},
        {"iPad2,5", "iPad Mini (WiFi)"},
        {"iPad2,6", "iPad Mini (GSM)"},
        {"iPad2,7", "iPad Mini (CDMA)"},
        {"iPad3,1", "iPad 3 (WiFi)"},
        {"iPad3,2", "iPad 3 (CDMA)"},
        {"iPad3,3", "iPad 3 (GSM)"},
        {"iPad3,4", "iPad 4 (WiFi)"},
        {"iPad3,5", "iPad 4 (GSM)"},
        {"iPad3,6", "iPad 4 (CDMA)"},
        {"iPad4,1", "iPad Air (WiFi)"},
        {"iPad4,2", "iPad Air (GSM)"},
        {"iPad4,3", "iPad Air (CDMA)"},
        {"iPad4,4", "iPad Mini Retina (WiFi)"},
        {"iPad4,5", "iPad Mini Retina (CDMA)"},
        {"i386", "Simulator"},
        {"x86_64", "Simulator"},
    };
    auto it = kNames.find(machine);
    return it == kNames.end() ? machine : it->second;
}

platform::Image* ZOLKImage::pureImageWithColor(const platform::Color& color) {
    // Adding 0.5 before the truncating cast rounds to nearest: 0.5 becomes 128, not 127. The clamp
    // keeps components outside 0 to 1 from overflowing the byte.
    auto byte = [](double v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0, 1.0) * 255 + 0.5); };
    std::vector<std::uint8_t> rgba = {byte(color.red), byte(color.green), byte(color.blue), byte(color.alpha)};
    return platform::makeAutoreleased<platform::Image>([&](platform::Image& image) {
        return image.initWithRGBA(1, 1, std::move(rgba), platform::ImageAlphaInfo::Last);
    });
}

// Walks text and format together, with t and f as the positions in each. The format either starts
// a field, which consumes exactly as many digits as its token has letters, or holds a literal that
// must equal the next character. So "2014-3-09" fails under "yyyy-MM-dd".
std::optional<platform::Date> ZOLKString::dateFromFormat(const std::string& text, const std::string& format) {
    struct Field {
        const char* token;
        int std::tm::*member;
        int offset;
    };
    // The offsets convert to std::tm's counting, years from 1900 and months from 0: 2014 is stored
    // as 114 and month 03 as 2. Matching is case-sensitive, which keeps MM apart from mm.
    static const Field kFields[] = {{"yyyy", &std::tm::tm_year, -1900}, {"MM", &std::tm::tm_mon, -1},
                                    {"dd", &std::tm::tm_mday, 0},       {"HH", &std::tm::tm_hour, 0},
                                    {"mm", &std::tm::tm_min, 0},        {"ss", &std::tm::tm_sec, 0}};
    std::tm tm{};
    // Day 0 would mean the last day of the month before, so a format without dd starts from the
    // 1st.
    tm.tm_mday = 1;
    // A negative value lets mktime work out whether daylight saving time applies.
    tm.tm_isdst = -1;
    std::size_t t = 0, f = 0;
    while (f < format.size()) {
        const Field* field = nullptr;
        for (const auto& candidate : kFields)
            if (format.compare(f, std::strlen(candidate.token), candidate.token) == 0) field = &candidate;
        if (!field) {
            if (t >= text.size() || text[t] != format[f]) return std::nullopt;
            ++t, ++f;
            continue;
        }
        std::size_t width = std::strlen(field->token);
        int value = 0;
        for (std::size_t i = 0; i < width; ++i, ++t) {
            // The cast is needed because isdigit is undefined for negative char values.
            if (t >= text.size() || !std::isdigit(static_cast<unsigned char>(text[t]))) return std::nullopt;
            value = value * 10 + (text[t] - '0');
        }
        tm.*(field->member) = value + field->offset;
        f += width;
    }
    if (t != text.size()) return std::nullopt;
    // Out-of-range fields ("2014-13-40") do not match rather than roll over.
    std::tm checked = tm;
    // mktime normalises its argument in place, so it gets a copy to compare with the fields as
    // read: month 13, day 40 of 2014 turns into 9 February 2015 and is rejected.
    std::time_t seconds = std::mktime(&checked);
    if (seconds == -1 || checked.tm_mday != tm.tm_mday || checked.tm_mon != tm.tm_mon || checked.tm_year != tm.tm_year)
        return std::nullopt;
    return platform::Date(static_cast<double>(seconds));
}
