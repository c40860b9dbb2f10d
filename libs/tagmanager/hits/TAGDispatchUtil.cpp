/*
 * Owns the one thread on which the hit code runs its work, and hands blocks to it. It also builds
 * the store's file path and the User-Agent from what the platform reports.
 */
#include "tagmanager/hits/TAGDispatchUtil.h"

#include "analytics/PAIHitUtil.h"
#include "platform/foundation/Sandbox.h"
#include "platform/ui/Device.h"

namespace {

platform::ServiceThread gTagThread("TAGThread");

}  // namespace

platform::Thread* TAGDispatchUtil::thread() { return gTagThread.thread(); }

bool TAGDispatchUtil::isTagThread() { return gTagThread.isCurrent(); }

bool TAGDispatchUtil::background(std::function<void()> block, Wait wait) {
    // Run in place, because a caller on the tag thread that posted and waited would wait for
    // itself. Such a block therefore runs ahead of blocks already posted.
    if (isTagThread()) {
        block();
        return true;
    }
    return platform::performOnThread(thread(), std::move(block), wait == Wait::Yes);
}

std::optional<std::string> TAGDispatchUtil::databaseFullPath(const std::string& fileName) {
    std::string library = platform::Sandbox::libraryDirectory();
    if (library.empty()) return std::nullopt;
    return library + "/" + fileName;
}

std::string TAGDispatchUtil::userAgentString() {
    platform::Device* device = platform::Device::current();
    return PAIHitUtil::userAgentStringWithProduct("PulseTagManager", "3.06", device->model(), device->systemName(),
                                                  device->systemVersion(), PAIHitUtil::systemLanguage(),
                                                  PAIHitUtil::systemCountry());
}
