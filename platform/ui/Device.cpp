#include "platform/ui/Device.h"

#include <mutex>

#include "platform/foundation/Log.h"

namespace platform {

namespace {

std::vector<DeviceProfile> makeProfiles() {
    using I = UserInterfaceIdiom;
    // Machine identifiers are those of real models that match each profile's
    // screen; the oldest phone cannot run the newer system, so it reports
    // its last one.
    return {
        {"ipad", "iPad", "iPad2,1", "iOS", "7.0", I::Pad, {768, 1024}, 1, true, false},
        {"ipad-retina", "iPad", "iPad3,1", "iOS", "7.0", I::Pad, {768, 1024}, 2, true, false},
        {"iphone", "iPhone", "iPhone2,1", "iOS", "6.1.6", I::Phone, {320, 480}, 1, true, true},
        {"iphone-retina", "iPhone", "iPhone3,1", "iOS", "7.0", I::Phone, {320, 480}, 2, true, true},
        {"iphone-4inch", "iPhone", "iPhone5,1", "iOS", "7.0", I::Phone, {320, 568}, 2, true, true},
        {"ipod", "iPod touch", "iPod5,1", "iOS", "7.0", I::Phone, {320, 568}, 2, true, false},
    };
}

struct ActiveProfile {
    std::mutex mutex;
    DeviceProfile profile = Device::profiles().front();

    static ActiveProfile& shared() {
        static ActiveProfile active;
        return active;
    }
};

}  // namespace

const std::vector<DeviceProfile>& Device::profiles() {
    static const std::vector<DeviceProfile> all = makeProfiles();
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

Device* Device::current() {
    // One instance for the life of the process, from any thread; it reads the
    // profile on every query.
    static Device* const device = make<Device>().leak();
    return device;
}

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
