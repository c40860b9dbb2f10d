// Helpers of the bridge's tests: a device whose installed applications open
// the given URL schemes, a small image, and query parsing of bridge URLs.
#pragma once

#include <string>
#include <vector>

#include "platform/foundation/URL.h"
#include "platform/ui/Application.h"
#include "platform/ui/Device.h"
#include "platform/ui/Image.h"
#include "social/core/KTUtility.h"

namespace social_test {

// A fresh application on a device with these applications installed, for the
// scope's lifetime.
class InstalledApplications {
public:
    explicit InstalledApplications(std::vector<std::string> schemes) : _saved(platform::Device::currentProfile()) {
        platform::Application::purgeSharedApplication();
        platform::DeviceProfile profile = _saved;
        profile.installedApplicationSchemes = std::move(schemes);
        platform::Device::setCurrentProfile(profile);
    }
    ~InstalledApplications() {
        platform::Device::setCurrentProfile(_saved);
        platform::Application::purgeSharedApplication();
    }
    InstalledApplications(const InstalledApplications&) = delete;
    InstalledApplications& operator=(const InstalledApplications&) = delete;

    const std::vector<std::string>& opened() const { return platform::Application::sharedApplication()->openedURLs(); }

private:
    platform::DeviceProfile _saved;
};

// A 4 x 2 opaque image of one colour, autoreleased.
inline platform::Image* smallImage(std::uint8_t red = 200) {
    auto* image = new platform::Image();
    std::vector<std::uint8_t> rgba;
    for (int i = 0; i < 8; ++i) rgba.insert(rgba.end(), {red, 20, 30, 255});
    if (!image->initWithRGBA(4, 2, rgba, platform::ImageAlphaInfo::Last)) {
        image->release();
        return nullptr;
    }
    image->autorelease();
    return image;
}

inline platform::URL parsedURL(const std::string& text) { return *platform::URL::parse(text); }

inline platform::Value::Dictionary queryOf(const std::string& url) {
    return KTUtility::dictionaryByParsingURLQueryPart(parsedURL(url).query());
}

}  // namespace social_test
