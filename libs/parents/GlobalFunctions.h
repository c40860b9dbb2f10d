// The parents section's configuration and the small stateless helpers that all
// of its code uses: the bundle's "Config" property list, device tests,
// colours written as hexadecimal text, opening addresses, the share entries
// and the folder of downloaded media.
//
//   platform::Value config = GlobalFunctions::getConfiguration();   // null when missing
//   std::string appID = config["Server"]["AppObjectID"].string();
//   if (auto path = GlobalFunctions::cacheFilePathForURL(record->shortcut())) ...
//
// The configuration is read anew at every call; callers that need a stable
// copy keep their own. Its keys: "Server" ("Scheme", "Host", "PathExtension",
// "APIPath", "AppObjectID"), "DebugMode", "PAID", "Menu", "Share",
// "Feedback", "Rate", and "StoreLookup", the address of the store's lookup
// service.
#pragma once

#include <optional>
#include <string>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Data.h"
#include "platform/foundation/Value.h"
#include "platform/ui/Image.h"
#include "platform/ui/View.h"
#include "platform/ui/ViewController.h"

class GlobalFunctions {
public:
    // The "Config" dictionary read from the main bundle now; null when the
    // file is missing or is no dictionary.
    static platform::Value getConfiguration();

    static bool isIPAD();
    // The main screen's current mode is exactly 640 x 1136 pixels.
    static bool is4InchScreen();
    // Six hexadecimal digits (red, green, blue; either case), alpha 1.
    // Nothing for shorter text or a pair that is not hexadecimal.
    [[nodiscard]] static std::optional<platform::Color> colorWithHexColor(const std::string& hex);
    // The "Assets.bundle" inside the main bundle, or null.
    static platform::Bundle* assetsBundle();
    // The orientation of the key window's root controller; Unknown without one.
    static platform::InterfaceOrientation getOrientation();
    static std::string systemVersion();
    // "CFBundleShortVersionString" of the information list ("" when absent).
    static std::string applicationVersion();
    static std::string deviceType();
    // Opens the address when the system can open it; otherwise nothing.
    static void openURL(const std::string& url);
    // "Share" / "iPad" or "iPhone" / type, copied; an empty dictionary when
    // any step is missing.
    static platform::Value shareDictionaryWithType(const std::string& type);

    // The folder of downloaded media, "ZOLKImagesCache" in the sandbox's
    // caches; made (with its parents) when missing.
    static std::string cachePath();
    // Where the media of `url` are kept: the folder above joined with the
    // last path component of the address when that is a plain file name
    // (letters, digits, ".", "-", "_", not starting with a dot); otherwise a
    // name made from the address's digest, keeping a plain extension. The
    // server's text therefore never names a file outside the folder.
    // Nothing for an empty address.
    static std::optional<std::string> cacheFilePathForURL(const std::string& url);
    // The file name part of cacheFilePathForURL.
    static std::optional<std::string> cacheFileNameForURL(const std::string& url);

    GlobalFunctions() = delete;
};

// Model names of the device's machine identifier.
class UIDeviceHardware {
public:
    // The machine identifier ("iPad2,1").
    static std::string platform();
    // The model name by the table; unknown identifiers come back unchanged.
    static std::string platformString();
    static std::string platformString(const std::string& machine);

    UIDeviceHardware() = delete;
};

// Image helpers of the parents section.
class ZOLKImage {
public:
    // Autoreleased: one point square, filled wholly with the colour.
    static platform::Image* pureImageWithColor(const platform::Color& color);

    ZOLKImage() = delete;
};

// String helpers of the parents section.
class ZOLKString {
public:
    // The date the whole text reads as under `format` ("yyyy-MM-dd"; the
    // fields yyyy, MM, dd, HH, mm and ss with literal separators), in the
    // device's current time zone; nothing when the text does not match.
    static std::optional<platform::Date> dateFromFormat(const std::string& text, const std::string& format);

    ZOLKString() = delete;
};
