#include "tagmanager/TAGAdIdAccess.h"

#include <mutex>
#include <utility>

namespace {

std::mutex& providerMutex() {
    static std::mutex mutex;
    return mutex;
}
platform::Ref<TAGAdIdAccess>& installed() {
    static platform::Ref<TAGAdIdAccess> provider;
    return provider;
}

}  // namespace

void TAGAdIdAccess::setProvider(platform::Ref<TAGAdIdAccess> provider) {
    platform::Ref<TAGAdIdAccess> previous;  // let go outside the lock
    std::lock_guard lock(providerMutex());
    previous = std::exchange(installed(), std::move(provider));
}

platform::Ref<TAGAdIdAccess> TAGAdIdAccess::provider() {
    std::lock_guard lock(providerMutex());
    return installed();
}

std::string TAGAdIdAccess::currentId() {
    auto access = provider();
    return access ? access->retrieveId() : std::string();
}

bool TAGAdIdAccess::currentTrackingFlag() {
    auto access = provider();
    return access && access->retrieveTrackingFlag();
}
