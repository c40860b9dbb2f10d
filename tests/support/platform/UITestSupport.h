// Helpers shared by the view-layer suites.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ui/Application.h"
#include "platform/ui/Device.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"

namespace ui_test {

// Switches the device profile for a scope and restores the previous one.
class ProfileScope {
public:
    explicit ProfileScope(const std::string& name) : _saved(platform::Device::currentProfile()) {
        if (!platform::Device::setCurrentProfile(name)) throw std::runtime_error("no profile " + name);
    }
    ~ProfileScope() { platform::Device::setCurrentProfile(_saved); }
    ProfileScope(const ProfileScope&) = delete;
    ProfileScope& operator=(const ProfileScope&) = delete;

private:
    platform::DeviceProfile _saved;
};

// A fresh shared application for a scope.
struct FreshApplication {
    FreshApplication() { platform::Application::purgeSharedApplication(); }
    ~FreshApplication() { platform::Application::purgeSharedApplication(); }
};

template <class V = platform::View>
platform::Ref<V> makeView(const platform::Rect& frame) {
    return platform::make<V>([&](V& v) { return v.initWithFrame(frame); });
}

inline platform::Ref<platform::Window> makeWindow(const platform::Rect& frame = {{0, 0}, {768, 1024}}) {
    return makeView<platform::Window>(frame);
}

}  // namespace ui_test
