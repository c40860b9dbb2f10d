// The device the program plays: one of a fixed set of profiles (tablet and
// phone models, with and without retina screens) that decide the model
// strings, the interface idiom, the system version and the screen. The
// program picks one with `--device NAME`; tests switch profiles freely. The
// default is the non-retina tablet, which a desktop run plays with a mouse.
//
//   platform::Device::setCurrentProfile("iphone-4inch");
//   auto* device = platform::Device::current();
//   if (device->userInterfaceIdiom() == platform::UserInterfaceIdiom::Pad) ...
//   platform::log("%s %s", device->model().c_str(), device->machine().c_str());
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Geometry.h"
#include "platform/foundation/Object.h"

namespace platform {

// The values are those the game and its libraries compare against.
enum class UserInterfaceIdiom : long { Phone = 0, Pad = 1 };

// What the hardware queries of a phone report: system-information entries,
// the file system of the home and the network address. They describe the
// profiled device, never the machine the program runs on.
struct DeviceHardwareFacts {
    std::string hardwareModel;       // the board identifier, e.g. "K93AP"
    std::uint32_t cpuFrequency = 0;  // Hz
    std::uint32_t busFrequency = 0;  // Hz
    std::uint32_t totalMemory = 0;   // bytes
    std::uint32_t userMemory = 0;    // bytes
    std::uint32_t maxSocketBufferSize = 0;
    std::uint64_t totalDiskSpace = 0;  // bytes
    std::uint64_t freeDiskSpace = 0;   // bytes
    // The hardware address of the first network interface; nothing when the
    // device has none.
    std::optional<std::array<std::uint8_t, 6>> macAddress;
    // Whether the system has an advertising service; a profile may name the
    // identifier it gives (a UUID string) and whether the user allows
    // tracking with it. Without a name the service is the home's
    // (Device::advertisingIdentity).
    bool hasAdvertisingService = true;
    std::optional<std::string> advertisingIdentifier;
    bool advertisingTrackingEnabled = true;
};

// What the advertising service answers: the device's identifier for
// advertising and whether the user allows tracking with it.
struct AdvertisingIdentity {
    std::string identifier;
    bool trackingEnabled = true;
};

struct DeviceProfile {
    std::string name;           // "ipad", "ipad-retina", "iphone", ...
    std::string model;          // "iPad", "iPhone" or "iPod touch"
    std::string machine;        // the hardware identifier, e.g. "iPad2,1"
    std::string systemName;     // "iOS"
    std::string systemVersion;  // e.g. "7.0"
    UserInterfaceIdiom idiom = UserInterfaceIdiom::Pad;
    Size screenSize;   // portrait, in points
    double scale = 1;  // pixels per point
    bool hasMicrophone = true;
    bool canVibrate = false;
    DeviceHardwareFacts hardware;
    // The URL schemes of the applications installed besides the system's
    // browser and mail (which open "http", "https" and "mailto"), lower
    // case, e.g. "exampleapp". Nothing when unknown: every scheme then
    // counts as one that some application opens.
    std::optional<std::vector<std::string>> installedApplicationSchemes;
};

class Device : public Object {
public:
    // The device of the active profile. Its answers follow later profile
    // changes.
    static Device* current();

    // Every built-in profile, the default first.
    static const std::vector<DeviceProfile>& profiles();
    // The built-in profile of that name, or null.
    static const DeviceProfile* profileNamed(std::string_view name);
    // Switches to the named built-in profile; false (and a log line naming
    // the known profiles) when there is none of that name.
    [[nodiscard]] static bool setCurrentProfile(std::string_view name);
    static void setCurrentProfile(const DeviceProfile& profile);
    // A copy of the active profile.
    static DeviceProfile currentProfile();

    // The advertising service's answer: the profile's identifier when it
    // names one; else the home's, a random UUID made the first time a home
    // asks and kept in it ("<home>/Library/Preferences/
    // advertising-identifier.plist", with the key "AdvertisingTrackingEnabled"
    // that the user may turn off); nothing when the profile has no service.
    // Any thread.
    static std::optional<AdvertisingIdentity> advertisingIdentity();

    std::string model() const;
    std::string localizedModel() const { return model(); }
    std::string machine() const;
    std::string systemName() const;
    std::string systemVersion() const;
    UserInterfaceIdiom userInterfaceIdiom() const;
    bool hasMicrophone() const;
    bool canVibrate() const;
    std::string profileName() const;

    std::string description() const override;
};

}  // namespace platform
