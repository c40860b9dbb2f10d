// What kind of device the game runs on: the machine identifier, a model
// family code derived from it, the model's name and board code, and the raw
// hardware figures. Every answer comes from the running device profile
// (platform::Device), so a phone profile reports a phone's figures on any
// machine.
//
//   if (DeviceHardware::platformString().starts_with("iPod")) ...   // swipe, not blow
//   DeviceHardware::platformType();   // 14 on "iPad2,1"
#pragma once

#include <cstdint>
#include <optional>
#include <string>

enum class DevicePlatformType : std::uint32_t {
    Unknown = 0,
    IPhoneSimulator = 1,
    IPhoneSimulatorIPhone = 2,
    IPhoneSimulatorIPad = 3,
    IPhone1G = 4,
    IPhone3G = 5,
    IPhone3GS = 6,
    IPhone4 = 7,
    IPhone5 = 8,
    IPod1G = 9,
    IPod2G = 10,
    IPod3G = 11,
    IPod4G = 12,
    IPad1G = 13,
    IPad2G = 14,
    AppleTV2 = 15,
    UnknownIPhone = 16,
    UnknownIPod = 17,
    UnknownIPad = 18,
    IFPGA = 19,
};

// Selectors of the hardware system-information entries.
enum class HardwareSelector : std::uint32_t {
    MachineWordSize = 1,  // answered as the maximum socket buffer size
    PhysicalMemory = 5,
    UserMemory = 6,
    BusFrequency = 14,
    CPUFrequency = 15,
};

class DeviceHardware {
public:
    // The named entry: "hw.machine" and "hw.model"; empty for any other.
    static std::string getSysInfoByName(const std::string& name);
    static std::string platform();
    static std::string hwmodel();
    // The entry of that selector; 0 for one the device does not answer.
    static std::uint32_t getSysInfo(std::uint32_t selector);
    static std::uint32_t cpuFrequency();
    static std::uint32_t busFrequency();
    static std::uint32_t totalMemory();
    static std::uint32_t userMemory();
    static std::uint32_t maxSocketBufferSize();
    static std::uint64_t totalDiskSpace();
    static std::uint64_t freeDiskSpace();

    static std::uint32_t platformType();
    // Of a family code: the model name and the board code; the unknown
    // device's for a code outside the tables.
    static std::string platformString();
    static std::string platformString(std::uint32_t type);
    static std::string platformCode();
    static std::string platformCode(std::uint32_t type);
    // Twelve upper-case hex digits; nothing (with a log line) when the device
    // has no network interface.
    static std::optional<std::string> macaddress();

    // Whether the device is a tablet: the game's one test for the pad's
    // layouts, clips and sounds.
    static bool isPad();

    DeviceHardware() = delete;
};
