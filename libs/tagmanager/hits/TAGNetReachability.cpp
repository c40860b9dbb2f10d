/*
 * Reads the machine's interface list, turns it into reachability flags and hands those to a
 * PAIReachabilityChecker through a table of operations. The table's handles are SystemWatch
 * objects: scheduling one reports the flags at once and then on a repeating main-loop timer. The
 * checker has this object as its delegate, and a status it reports ends in setReachabilityStatus,
 * which stores it and runs the status block. initWithHostName must succeed before start, which
 * uses the checker unasked.
 */
#include "tagmanager/hits/TAGNetReachability.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Timer.h"

namespace {

// One watch of the system's state; touched on the main thread only, but
// for the callback, which is set before the watch is scheduled.
struct SystemWatch {
    PAIReachabilityApi::Callback callback;
    platform::Ref<platform::Timer> recheck;
    bool scheduled = false;
};

}  // namespace

bool TAGNetReachability::isExternalInterface(unsigned int interfaceFlags, int addressFamily) {
    const unsigned int upAndRunning = IFF_UP | IFF_RUNNING;
    // Both bits must be set: an interface with IFF_UP alone leaves IFF_UP after the mask, which
    // differs from the mask, and is refused.
    return (interfaceFlags & upAndRunning) == upAndRunning && !(interfaceFlags & IFF_LOOPBACK) &&
           (addressFamily == AF_INET || addressFamily == AF_INET6);
}

std::uint32_t TAGNetReachability::systemFlags() {
    ifaddrs* interfaces = nullptr;
    // A list that cannot be read counts as no external interface, so the result is the same 0.
    if (getifaddrs(&interfaces) != 0) return 0;
    bool external = false;
    for (const ifaddrs* i = interfaces; i && !external; i = i->ifa_next)
        external = i->ifa_addr && isExternalInterface(i->ifa_flags, i->ifa_addr->sa_family);
    // getifaddrs allocates the list and leaves freeing it to the caller; only the boolean outlives
    // this line.
    freeifaddrs(interfaces);
    return external ? std::uint32_t{kPAIReachabilityFlagReachable} : 0u;
}

PAIReachabilityApi TAGNetReachability::systemReachabilityApi() {
    PAIReachabilityApi api;
    // The host name is ignored, since the interfaces say the same for every host.
    api.create = [](const std::string&) -> PAIReachabilityApi::Handle { return std::make_shared<SystemWatch>(); };
    api.setCallback = [](const PAIReachabilityApi::Handle& handle, PAIReachabilityApi::Callback callback) {
        static_cast<SystemWatch*>(handle.get())->callback = std::move(callback);
        return true;
    };
    api.schedule = [](const PAIReachabilityApi::Handle& handle) {
        // The block copies the handle, so the watch is still there when the main loop gets to it.
        return platform::RunLoop::main()->perform([handle] {
            auto* watch = static_cast<SystemWatch*>(handle.get());
            // Set before the first report, which does nothing while this is false.
            watch->scheduled = true;
            auto report = [watch] {
                if (watch->scheduled && watch->callback) watch->callback(systemFlags());
            };
            report();
            // The timer holds the watch weakly: a released watch ends it.
            std::weak_ptr<void> weak = handle;
            // A strong handle here would close a ring (watch, timer, block, watch) and none of the
            // three would be freed.
            watch->recheck = platform::Timer::scheduledTimer(kSystemRecheckInterval, true, [weak](platform::Timer*) {
                if (auto held = weak.lock()) {
                    auto* w = static_cast<SystemWatch*>(held.get());
                    if (w->scheduled && w->callback) w->callback(systemFlags());
                }
            });
        });
    };
    api.unschedule = [](const PAIReachabilityApi::Handle& handle) {
        platform::RunLoop::main()->perform([handle] {
            auto* watch = static_cast<SystemWatch*>(handle.get());
            watch->scheduled = false;
            if (watch->recheck) watch->recheck->invalidate();
            watch->recheck = nullptr;
        });
    };
    // Nothing to free by hand: the watch goes with the last copy of its shared handle.
    api.release = [](const PAIReachabilityApi::Handle&) {};
    return api;
}

TAGNetReachability* TAGNetReachability::reachabilityWithHostName(const std::string& host) {
    return platform::makeAutoreleased<TAGNetReachability>(
        [&](TAGNetReachability& r) { return r.initWithHostName(host); });
}

bool TAGNetReachability::initWithHostName(const std::string& host) {
    _host = host;
    _checker = PAIReachabilityChecker::checker(this, host);
    if (!_checker) return false;
    _checker->setReachabilityApi(systemReachabilityApi());
    return true;
}

TAGNetReachability::~TAGNetReachability() { stop(); }

bool TAGNetReachability::start() {
    if (_started) return false;
    _started = _checker->start();
    // The checker is stopped directly because this class's own stop() returns early while _started
    // is false.
    if (!_started) _checker->stop();
    return _started;
}

void TAGNetReachability::stop() {
    if (!_started) return;
    _started = false;
    _checker->stop();
}

std::int32_t TAGNetReachability::reachabilityStatus() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _status;
}

void TAGNetReachability::setStatusChange(std::function<void(std::int32_t)> statusChange) {
    std::lock_guard<std::mutex> lock(_mutex);
    _statusChange = std::move(statusChange);
}

// The block is copied under the lock and run after it is released, so it may call
// reachabilityStatus() or setStatusChange() without locking _mutex twice. A first status of 0
// equals the initial value and is not reported.
void TAGNetReachability::setReachabilityStatus(std::int32_t status) {
    std::function<void(std::int32_t)> report;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (status == _status) return;
        _status = status;
        report = _statusChange;
    }
    if (report) report(status);
}

void TAGNetReachability::setReachabilityApi(PAIReachabilityApi api) { _checker->setReachabilityApi(std::move(api)); }

void TAGNetReachability::reachabilityStatusChanged(PAIReachabilityChecker*, std::int32_t status) {
    setReachabilityStatus(status);
}
