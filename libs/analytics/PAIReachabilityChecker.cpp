/*
 * Tracks whether one host is reachable and reports changes to a delegate. Flags come from a
 * replaceable set of operations, or are made up here when a connection fails or succeeds; they all
 * pass through reachabilityFlagsChanged, which maps them to a status and drops repeats. A non-null
 * handle is what marks the checker as running, and flags that arrive without one are ignored.
 * Connection reports hop to the main run loop before they touch this state.
 */
#include "analytics/PAIReachabilityChecker.h"

#include "analytics/PAILogger.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"

namespace {

// The default handle: the host counts as reachable once scheduled.
struct HostHandle {
    std::string host;
    // Empty until setCallback runs and again after unschedule, so it must be tested before a call.
    PAIReachabilityApi::Callback callback;
};

}  // namespace

PAIReachabilityApi PAIReachabilityApi::defaultApi() {
    PAIReachabilityApi api;
    api.create = [](const std::string& host) -> Handle { return std::make_shared<HostHandle>(HostHandle{host, {}}); };
    api.setCallback = [](const Handle& handle, Callback callback) {
        // The cast back from void is valid because create made the handle as a HostHandle; handles
        // from another set of operations must not be passed here.
        static_cast<HostHandle*>(handle.get())->callback = std::move(callback);
        return true;
    };
    api.schedule = [](const Handle& handle) {
        // The queued block holds the handle weakly, so a checker that stops or goes away first is
        // not reported to.
        std::weak_ptr<void> weak = handle;
        return platform::RunLoop::main()->perform([weak] {
            if (auto h = weak.lock()) {
                auto* host = static_cast<HostHandle*>(h.get());
                if (host->callback) host->callback(kPAIReachabilityFlagReachable);
            }
        });
    };
    api.unschedule = [](const Handle& handle) { static_cast<HostHandle*>(handle.get())->callback = nullptr; };
    // Nothing to do: the memory goes with the last shared pointer to the handle.
    api.release = [](const Handle&) {};
    return api;
}

PAIReachabilityChecker* PAIReachabilityChecker::checker(PAIReachabilityDelegate* delegate, const std::string& host) {
    return platform::makeAutoreleased<PAIReachabilityChecker>(
        [&](PAIReachabilityChecker& c) { return c.initWithDelegate(delegate, host); });
}

bool PAIReachabilityChecker::initWithDelegate(PAIReachabilityDelegate* delegate, const std::string& host) {
    if (host.empty()) {
        PAI_LOG_ERROR("Invalid host specified.");
        return false;
    }
    _host = host;
    // A rejected delegate does not fail the init; the checker then simply has none.
    setDelegate(delegate);
    // Installs the default operations, so setReachabilityApi has to come after the init to have an
    // effect.
    _api = PAIReachabilityApi::defaultApi();
    return true;
}

PAIReachabilityChecker::~PAIReachabilityChecker() {
    if (_recheck) _recheck->invalidate();
    if (_handle) {
        _api.unschedule(_handle);
        _api.release(_handle);
    }
}

void PAIReachabilityChecker::setDelegate(PAIReachabilityDelegate* delegate) {
    // The two classes are unrelated, so the cast looks at the object's real type. A null delegate
    // passes and clears the old one, while a rejected one leaves the old one in place.
    auto* object = dynamic_cast<platform::Object*>(delegate);
    if (delegate && !object) {
        PAI_LOG_ERROR("Cannot set delegate that doesn't conform to protocol.");
        return;
    }
    _delegate = delegate;
    _delegateObject = object;
}

void PAIReachabilityChecker::setReachabilityApi(PAIReachabilityApi api) {
    // A handle must be unscheduled and released by the same operations that created it, so they
    // cannot change while one is held.
    if (isActive()) {
        PAI_LOG_ERROR("Cannot change reachability API while reachability running; call stop first.");
        return;
    }
    _api = std::move(api);
}

bool PAIReachabilityChecker::start() {
    if (isActive()) return true;
    PAIReachabilityApi::Handle handle = _api.create(_host);
    if (!handle) return false;
    // The checker owns the handle and the handle may own this callback; a strong reference here
    // would form a cycle.
    platform::WeakRef<PAIReachabilityChecker> weak(this);
    bool ok = _api.setCallback(handle, [weak](std::uint32_t flags) {
        if (platform::Ref<PAIReachabilityChecker> self = weak.lock()) self->reachabilityFlagsChanged(flags);
    });
    _handle = handle;  // scheduling may report at once
    // A failed setCallback skips scheduling. Either failure clears the handle again, so isActive
    // stays false and start can be retried.
    if (!ok || !_api.schedule(handle)) {
        _handle = nullptr;
        _api.release(handle);
        return false;
    }
    return true;
}

void PAIReachabilityChecker::stop() {
    if (!isActive()) return;
    // The delegate is not told of this reset. After a restart the first flags therefore count as a
    // change, even if they give the status held before the stop.
    _status = kPAIReachabilityUnknown;
    if (_recheck) _recheck->invalidate();
    _recheck = nullptr;
    _api.unschedule(_handle);
    _api.release(_handle);
    _handle = nullptr;
}

// A connection that is still required counts as reachable only if it comes up by itself without
// the user. Flags 0x2 give 2, 0x40002 gives 3, 0x6 gives 1, 0x26 (on demand) gives 2, and 0x36
// (intervention as well) gives 1.
std::int32_t PAIReachabilityChecker::statusForFlags(std::uint32_t flags) {
    bool reachable = flags & kPAIReachabilityFlagReachable;
    bool needsConnection = flags & kPAIReachabilityFlagConnectionRequired;
    bool automatic = flags & (kPAIReachabilityFlagConnectionOnDemand | kPAIReachabilityFlagConnectionOnTraffic);
    bool intervention = flags & kPAIReachabilityFlagInterventionRequired;
    if (reachable && (!needsConnection || (automatic && !intervention)))
        return (flags & kPAIReachabilityFlagIsWWAN) ? kPAIReachableViaCellular : kPAIReachableViaLocalNetwork;
    return kPAINotReachable;
}

void PAIReachabilityChecker::reachabilityFlagsChanged(std::uint32_t flags) {
    if (!isActive()) return;
    PAI_LOG_INFO("Reachability flags update: %#08X", flags);
    std::int32_t status = statusForFlags(flags);
    if (status == _status) return;
    // Stored before the call, so a delegate that asks for the status sees the new one.
    _status = status;
    // The strong reference keeps the delegate alive through the call.
    platform::Ref<platform::Object> keep = _delegateObject.lock();
    if (keep && _delegate) _delegate->reachabilityStatusChanged(this, status);
}

void PAIReachabilityChecker::connectionFailed() {
    // Keeps the checker alive until the block has run; the block tests isActive itself because
    // stop may come in between.
    platform::Ref<PAIReachabilityChecker> self(this);
    platform::RunLoop::main()->perform([self] {
        if (!self->isActive()) return;
        self->reachabilityFlagsChanged(0);
        // A new failure restarts the wait: with failures at 0 and 20 seconds, the host counts as
        // reachable again at 50.
        if (self->_recheck) self->_recheck->invalidate();
        platform::WeakRef<PAIReachabilityChecker> weak(self.get());
        // Fires once and assumes the host is back without contacting it. The weak reference avoids
        // a cycle, since the checker owns the timer.
        self->_recheck = platform::Timer::scheduledTimer(kRecheckInterval, false, [weak](platform::Timer*) {
            if (platform::Ref<PAIReachabilityChecker> checker = weak.lock())
                checker->reachabilityFlagsChanged(kPAIReachabilityFlagReachable);
        });
    });
}

void PAIReachabilityChecker::connectionSucceeded() {
    platform::Ref<PAIReachabilityChecker> self(this);
    platform::RunLoop::main()->perform([self] {
        if (!self->isActive()) return;
        // A reply makes the pending re-check pointless, so it is cancelled before the host is
        // marked reachable.
        if (self->_recheck) self->_recheck->invalidate();
        self->_recheck = nullptr;
        self->reachabilityFlagsChanged(kPAIReachabilityFlagReachable);
    });
}
