/*
 * Keeps one active device profile for the whole process and answers device queries from it. The
 * built-in profiles are built once, on first use, and the first in the list is active until a
 * caller sets another. Readers get a copy made under a lock, so a profile switch on another thread
 * can't change values already handed out. The advertising identifier comes from the profile when
 * it names one, and otherwise from a property list in the preferences directory, written on first
 * need.
 */
#include "platform/ui/Device.h"

#include <filesystem>
#include <mutex>
#include <random>

#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Sandbox.h"

namespace platform {

namespace {

// Figures of the profiled models; the network address is a locally
// administered one that names the profile, so nothing personal is reported.
DeviceHardwareFacts hardware(const char* board, std::uint32_t cpuMHz, std::uint32_t busMHz, std::uint32_t memoryMiB,
                             std::uint32_t diskGB, std::uint64_t freeBytes, std::uint8_t addressTail) {
    DeviceHardwareFacts facts;
    facts.hardwareModel = board;
    // The product is 32-bit, so cpuMHz must stay at or below 4294; 1300 gives 1,300,000,000.
    facts.cpuFrequency = cpuMHz * 1'000'000u;
    facts.busFrequency = busMHz * 1'000'000u;
    facts.totalMemory = memoryMiB * 1024u * 1024u;
    // Three quarters of the total, dividing first to keep the intermediate value small: 512 MiB is
    // 536,870,912 bytes, which gives 402,653,184.
    facts.userMemory = facts.totalMemory / 4 * 3;
    facts.maxSocketBufferSize = 8 * 1024 * 1024;
    // Widened before multiplying, because even 16 GB (16,000,000,000) doesn't fit in 32 bits.
    facts.totalDiskSpace = std::uint64_t{diskGB} * 1'000'000'000ULL;
    facts.freeDiskSpace = freeBytes;
    facts.macAddress = std::array<std::uint8_t, 6>{0x02, 0x4b, 0x4e, 0x00, 0x00, addressTail};
    return facts;
}

// The entries are positional, so their values must follow the field order of DeviceProfile; the
// two booleans are hasMicrophone, then canVibrate. The first entry doubles as the default profile,
// so reordering the list changes what a run starts with.
std::vector<DeviceProfile> makeProfiles() {
    using I = UserInterfaceIdiom;
    // Machine identifiers are those of real models that match each profile's
    // screen; the oldest phone cannot run the newer system, so it reports
    // its last one.
    return {
        {"ipad",
         "iPad",
         "iPad2,1",
         "iOS",
         "7.0",
         I::Pad,
         {768, 1024},
         1,
         true,
         false,
         hardware("K93AP", 1000, 250, 512, 16, 9'200'000'000ULL, 0x02),
         std::nullopt},
        {"ipad-retina",
         "iPad",
         "iPad3,1",
         "iOS",
         "7.0",
         I::Pad,
         {768, 1024},
         2,
         true,
         false,
         hardware("J1AP", 1000, 250, 1024, 32, 21'500'000'000ULL, 0x03),
         std::nullopt},
        {"iphone",
         "iPhone",
         "iPhone2,1",
         "iOS",
         "6.1.6",
         I::Phone,
         {320, 480},
         1,
         true,
         true,
         hardware("N88AP", 600, 100, 256, 16, 6'100'000'000ULL, 0x04),
         std::nullopt},
        {"iphone-retina",
         "iPhone",
         "iPhone3,1",
         "iOS",
         "7.0",
         I::Phone,
         {320, 480},
         2,
         true,
         true,
         hardware("N90AP", 800, 100, 512, 16, 7'300'000'000ULL, 0x05),
         std::nullopt},
        {"iphone-4inch",
         "iPhone",
         "iPhone5,1",
         "iOS",
         "7.0",
         I::Phone,
         {320, 568},
         2,
         true,
         true,
         hardware("N41AP", 1300, 250, 1024, 32, 18'800'000'000ULL, 0x06),
         std::nullopt},
        {"ipod",
         "iPod touch",
         "iPod5,1",
         "iOS",
         "7.0",
         I::Phone,
         {320, 568},
         2,
         true,
         false,
         hardware("N78AP", 800, 250, 512, 32, 22'600'000'000ULL, 0x07),
         std::nullopt},
    };
}

struct ActiveProfile {
    // Guards `profile`. It isn't recursive, so code holding it must not call currentProfile or
    // setCurrentProfile.
    std::mutex mutex;
    DeviceProfile profile = Device::profiles().front();

    static ActiveProfile& shared() {
        // Allocated and never destroyed, so threads or static destructors still running at exit
        // can use it.
        static auto& active = *new ActiveProfile();
        return active;
    }
};

// A version 4 UUID, upper-case as the system's advertising service writes it.
std::string randomUUIDString() {
    // Concurrent calls on one std::random_device aren't synchronized by the library, so the draws
    // are serialized here.
    static std::mutex mutex;
    static auto& device = *new std::random_device();
    std::uint8_t bytes[16];
    {
        std::lock_guard lock(mutex);
        for (int i = 0; i < 16; i += 4) {
            const std::uint32_t r = device();
            // Each 32-bit draw fills four bytes, lowest first: 0x11223344 becomes 44 33 22 11.
            for (int j = 0; j < 4; ++j) bytes[i + j] = static_cast<std::uint8_t>(r >> (8 * j));
        }
    }
    // The high half of byte 6 carries the version, so 0xAB becomes 0x4B.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    // The top two bits of byte 8 must be 10, so 0xFF becomes 0xBF.
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    std::string text;
    for (int i = 0; i < 16; ++i) {
        // Dashes before these bytes give groups of 8-4-4-4-12 digits, 36 characters in all, the
        // length advertisingIdentity demands when it reads an identifier back.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += format("%02X", bytes[i]);
    }
    return text;
}

}  // namespace

const std::vector<DeviceProfile>& Device::profiles() {
    // The list is never changed or freed, so the pointers profileNamed returns stay valid for the
    // life of the process.
    static const auto& all = *new std::vector<DeviceProfile>(makeProfiles());
    return all;
}

const DeviceProfile* Device::profileNamed(std::string_view name) {
    for (const DeviceProfile& p : profiles())
        if (p.name == name) return &p;
    return nullptr;
}

bool Device::setCurrentProfile(std::string_view name) {
    if (const DeviceProfile* p = profileNamed(name)) {
        setCurrentProfile(*p);
        return true;
    }
    std::string known;
    for (const DeviceProfile& p : profiles()) known += (known.empty() ? "" : ", ") + p.name;
    // A string_view need not end in a zero byte, so its length is passed along. The active profile
    // stays as it was.
    log("Device: unknown device profile '%.*s' (known: %s)", int(name.size()), name.data(), known.c_str());
    return false;
}

void Device::setCurrentProfile(const DeviceProfile& profile) {
    ActiveProfile& a = ActiveProfile::shared();
    std::lock_guard lock(a.mutex);
    a.profile = profile;
}

DeviceProfile Device::currentProfile() {
    ActiveProfile& a = ActiveProfile::shared();
    std::lock_guard lock(a.mutex);
    return a.profile;
}

std::optional<AdvertisingIdentity> Device::advertisingIdentity() {
    // A single copy serves all the checks below, so they agree even if the profile is switched
    // meanwhile.
    const DeviceHardwareFacts facts = currentProfile().hardware;
    if (!facts.hasAdvertisingService) return std::nullopt;
    if (facts.advertisingIdentifier)
        return AdvertisingIdentity{*facts.advertisingIdentifier, facts.advertisingTrackingEnabled};

    // One home's identifier is made once, also when threads ask together.
    static std::mutex mutex;
    // Held across reading, making and writing; otherwise two threads could both find no file and
    // return different identifiers.
    std::lock_guard lock(mutex);
    const std::string path = Sandbox::preferencesDirectory() + "/advertising-identifier.plist";
    if (std::optional<Value> kept = propertyListFromFile(path)) {
        const Value& identifier = (*kept)["AdvertisingIdentifier"];
        // A kept value that isn't a 36-character string is passed over, and a new identifier then
        // replaces the file.
        if (identifier.isString() && identifier.string().size() == 36)
            return AdvertisingIdentity{identifier.string(), (*kept)["AdvertisingTrackingEnabled"].boolValue(true)};
    }
    AdvertisingIdentity made{randomUUIDString(), true};
    std::error_code ignored;
    // A failure here isn't reported by itself; it surfaces when the write below fails. The new
    // identifier is returned even then, but it is held nowhere else, so a later call that finds no
    // file makes another.
    std::filesystem::create_directories(Sandbox::preferencesDirectory(), ignored);
    if (!writePropertyList(Value::Dictionary{{"AdvertisingIdentifier", made.identifier},
                                             {"AdvertisingTrackingEnabled", made.trackingEnabled}},
                           path, PropertyListFormat::XML))
        log("Device: could not keep the advertising identifier in %s", path.c_str());
    return made;
}

namespace {

// One instance for the life of the process, from any thread; it reads the
// profile on every query.
SharedInstance<Device> gCurrent;

}  // namespace

Device* Device::current() { return gCurrent.get(); }

// Each getter takes its own copy, so two calls may straddle a profile switch. Callers needing
// matching values should take currentProfile once, as description does.
std::string Device::model() const { return currentProfile().model; }
std::string Device::machine() const { return currentProfile().machine; }
std::string Device::systemName() const { return currentProfile().systemName; }
std::string Device::systemVersion() const { return currentProfile().systemVersion; }
UserInterfaceIdiom Device::userInterfaceIdiom() const { return currentProfile().idiom; }
bool Device::hasMicrophone() const { return currentProfile().hasMicrophone; }
bool Device::canVibrate() const { return currentProfile().canVibrate; }
std::string Device::profileName() const { return currentProfile().name; }

std::string Device::description() const {
    DeviceProfile p = currentProfile();
    return format("<Device = %p | %s, %s (%s), %s %s, %gx%g points at scale %g>", static_cast<const void*>(this),
                  p.name.c_str(), p.model.c_str(), p.machine.c_str(), p.systemName.c_str(), p.systemVersion.c_str(),
                  p.screenSize.width, p.screenSize.height, p.scale);
}

}  // namespace platform
