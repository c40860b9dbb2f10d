/*
 * Answers what device the game runs on, from the profile the platform reports at the time of the
 * call. The machine identifier is sorted into a family code by two tables, and that code is then
 * looked up in two others for a model name or a board code. Raw figures come straight from the
 * profile's hardware record. Nothing is cached and no state is shared, so each answer follows the
 * profile current at that moment.
 */
#include "game/utilities/DeviceHardware.h"

#include <array>
#include <cstdio>
#include <string_view>
#include <utility>

#include "platform/foundation/Log.h"
#include "platform/ui/Device.h"
#include "platform/ui/Screen.h"

namespace {

using T = DevicePlatformType;

// Model names and board codes by family code; codes missing here are the
// unknown device's.
constexpr std::array<std::pair<T, std::string_view>, 20> kModelNames{{
    {T::Unknown, "Unknown iOS device"},
    {T::IPhoneSimulator, "iPhone Simulator"},
    {T::IPhoneSimulatorIPhone, "iPhone Simulator"},
    {T::IPhoneSimulatorIPad, "iPad Simulator"},
    {T::IPhone1G, "iPhone 1G"},
    {T::IPhone3G, "iPhone 3G"},
    {T::IPhone3GS, "iPhone 3GS"},
    {T::IPhone4, "iPhone 4"},
    {T::IPhone5, "iPhone 5"},
    {T::IPod1G, "iPod touch 1G"},
    {T::IPod2G, "iPod touch 2G"},
    {T::IPod3G, "iPod touch 3G"},
    {T::IPod4G, "iPod touch 4G"},
    {T::IPad1G, "iPad 1G"},
    {T::IPad2G, "iPad 2G"},
    {T::AppleTV2, "Apple TV 2G"},
    {T::UnknownIPhone, "Unknown iPhone"},
    {T::UnknownIPod, "Unknown iPod"},
    {T::UnknownIPad, "Unknown iPad"},
    {T::IFPGA, "iFPGA"},
}};

// Codes 2, 3 and 19 (the two sized simulators and iFPGA) have no row here, so lookUp answers them
// with the unknown device's text although kModelNames names them.
constexpr std::array<std::pair<T, std::string_view>, 17> kBoardCodes{{
    {T::IPhoneSimulator, "iPhone Simulator"},
    {T::IPhone1G, "M68"},
    {T::IPhone3G, "N82"},
    {T::IPhone3GS, "N88"},
    {T::IPhone4, "N89"},
    {T::IPhone5, "Unknown iPhone"},
    {T::UnknownIPhone, "Unknown iPhone"},
    {T::IPod1G, "N45"},
    {T::IPod2G, "N72"},
    {T::IPod3G, "N18"},
    {T::IPod4G, "N80"},
    {T::IPad1G, "K48"},
    {T::IPad2G, "Unknown iPad"},
    {T::UnknownIPad, "Unknown iPad"},
    {T::AppleTV2, "K66"},
    {T::UnknownIPod, "Unknown iPod"},
    {T::Unknown, "Unknown iOS device"},
}};

// Identifiers that name one family exactly, tested before the prefixes.
constexpr std::array<std::pair<std::string_view, T>, 10> kExactMachines{{
    {"iPhone1,1", T::IPhone1G},
    {"iPhone1,2", T::IPhone3G},
    {"iPod1,1", T::IPod1G},
    {"iPod2,1", T::IPod2G},
    {"iPod3,1", T::IPod3G},
    {"iPod4,1", T::IPod4G},
    {"iPad1,1", T::IPad1G},
    {"iPad2,1", T::IPad2G},
    {"AppleTV2,1", T::AppleTV2},
    {"iFPGA", T::IFPGA},
}};

// The first matching prefix wins, so the numbered iPhone rows must stay above plain "iPhone".
// "iPhone3,1" stops at "iPhone3" and gives IPhone4, while "iPhone5,1" falls through to
// UnknownIPhone.
constexpr std::array<std::pair<std::string_view, T>, 6> kMachinePrefixes{{
    {"iPhone2", T::IPhone3GS},
    {"iPhone3", T::IPhone4},
    {"iPhone4", T::IPhone5},
    {"iPhone", T::UnknownIPhone},
    {"iPod", T::UnknownIPod},
    {"iPad", T::UnknownIPad},
}};

// Scans from the top and copies the text of the first row with this code. The fallback repeats the
// Unknown row's text, so a number outside the enum still gets a printable answer.
template <std::size_t N>
std::string lookUp(const std::array<std::pair<T, std::string_view>, N>& table, std::uint32_t code) {
    for (const auto& [type, text] : table)
        if (static_cast<std::uint32_t>(type) == code) return std::string(text);
    return "Unknown iOS device";
}

// Returns a reference into the given profile, so callers keep the profile in a local while they
// read from it.
const platform::DeviceHardwareFacts& facts(const platform::DeviceProfile& p) { return p.hardware; }

}  // namespace

std::string DeviceHardware::getSysInfoByName(const std::string& name) {
    const platform::DeviceProfile profile = platform::Device::currentProfile();
    if (name == "hw.machine") return profile.machine;
    if (name == "hw.model") return facts(profile).hardwareModel;
    return {};
}

std::string DeviceHardware::platform() { return getSysInfoByName("hw.machine"); }
std::string DeviceHardware::hwmodel() { return getSysInfoByName("hw.model"); }

// The enum has a fixed underlying type, so casting an arbitrary number is well defined; one
// without a case leaves the switch and gives 0.
std::uint32_t DeviceHardware::getSysInfo(std::uint32_t selector) {
    const platform::DeviceProfile profile = platform::Device::currentProfile();
    switch (static_cast<HardwareSelector>(selector)) {
        case HardwareSelector::CPUFrequency: return facts(profile).cpuFrequency;
        case HardwareSelector::BusFrequency: return facts(profile).busFrequency;
        case HardwareSelector::PhysicalMemory: return facts(profile).totalMemory;
        case HardwareSelector::UserMemory: return facts(profile).userMemory;
        case HardwareSelector::MachineWordSize: return facts(profile).maxSocketBufferSize;
    }
    return 0;
}

// The literals here and in the next four methods are HardwareSelector values and must change
// together with that enum.
std::uint32_t DeviceHardware::cpuFrequency() { return getSysInfo(15); }
std::uint32_t DeviceHardware::busFrequency() { return getSysInfo(14); }
std::uint32_t DeviceHardware::totalMemory() { return getSysInfo(5); }
std::uint32_t DeviceHardware::userMemory() { return getSysInfo(6); }
std::uint32_t DeviceHardware::maxSocketBufferSize() { return getSysInfo(1); }
// Disk sizes skip getSysInfo because its result has 32 bits, too few for 4 GiB or more.
std::uint64_t DeviceHardware::totalDiskSpace() { return platform::Device::currentProfile().hardware.totalDiskSpace; }
std::uint64_t DeviceHardware::freeDiskSpace() { return platform::Device::currentProfile().hardware.freeDiskSpace; }

// Goes from the narrowest test to the widest: exact identifiers, prefixes, simulators, then
// Unknown. "iPad2,1" is an exact match and gives 14; "iPad2,2" is not, so the "iPad" prefix gives
// 18.
std::uint32_t DeviceHardware::platformType() {
    const std::string machine = platform();
    auto code = [](T t) { return static_cast<std::uint32_t>(t); };
    for (const auto& [name, type] : kExactMachines)
        if (machine == name) return code(type);
    for (const auto& [prefix, type] : kMachinePrefixes)
        if (machine.starts_with(prefix)) return code(type);
    // "i386" ends in "86", but "x86_64" does not and needs its own test. The identifier is the
    // same for both simulators, so the screen width decides: 320 points give code 2, 768 give code
    // 3.
    if (machine.ends_with("86") || machine == "x86_64")
        return code(platform::Screen::mainScreen()->bounds().size.width < 768 ? T::IPhoneSimulatorIPhone
                                                                              : T::IPhoneSimulatorIPad);
    return code(T::Unknown);
}

std::string DeviceHardware::platformString() { return platformString(platformType()); }
std::string DeviceHardware::platformString(std::uint32_t type) { return lookUp(kModelNames, type); }
std::string DeviceHardware::platformCode() { return platformCode(platformType()); }
std::string DeviceHardware::platformCode(std::uint32_t type) { return lookUp(kBoardCodes, type); }

std::optional<std::string> DeviceHardware::macaddress() {
    const auto address = platform::Device::currentProfile().hardware.macAddress;
    if (!address) {
        platform::log("Error: if_nametoindex error");
        return std::nullopt;
    }
    // Six values of two digits each and the terminating zero make 13. The 02 in the format keeps
    // leading zeros, so 10 prints as 0A and the length stays at twelve.
    char text[13];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X%02X%02X", (*address)[0], (*address)[1], (*address)[2],
                  (*address)[3], (*address)[4], (*address)[5]);
    return std::string(text);
}

// Asks for the interface idiom and not the machine identifier, so the answer does not depend on
// the tables above.
bool DeviceHardware::isPad() {
    return platform::Device::current()->userInterfaceIdiom() == platform::UserInterfaceIdiom::Pad;
}
