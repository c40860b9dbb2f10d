#include "tagmanager/TAGAdIdAccess.h"

#include <mutex>
#include <utility>

namespace {

// Read from any thread while containers evaluate, the program's end
// included: the slot lives as long as the process. A reader takes its
// reference under the lock, so that a replacement never releases a provider
// a reader is about to use.
std::mutex gProviderMutex;
platform::SharedInstance<TAGAdIdAccess> gInstalledProvider;  // changed under gProviderMutex

}  // namespace

void TAGAdIdAccess::setProvider(platform::Ref<TAGAdIdAccess> provider) {
    platform::Ref<TAGAdIdAccess> previous;  // let go outside the lock
    std::lock_guard lock(gProviderMutex);
    previous = gInstalledProvider.take();
    gInstalledProvider.set(provider.get());
}

platform::Ref<TAGAdIdAccess> TAGAdIdAccess::provider() {
    std::lock_guard lock(gProviderMutex);
    return platform::Ref<TAGAdIdAccess>(gInstalledProvider.peek());
}

std::string TAGAdIdAccess::currentId() {
    auto access = provider();
    return access ? access->retrieveId() : std::string();
}

bool TAGAdIdAccess::currentTrackingFlag() {
    auto access = provider();
    return access && access->retrieveTrackingFlag();
}
