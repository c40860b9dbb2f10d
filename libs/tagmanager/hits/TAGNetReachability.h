// Watches whether hits can reach the network and reports each change of
// status to a block. Status: 0 not yet known, 1 not reachable, 2 reachable
// (not cellular), 3 reachable over a cellular network.
//
// The flags are judged as the analytics client judges its collector's host
// (PAIReachabilityChecker, whose checker this watcher uses), from the
// system's network state (systemReachabilityApi): the network is reachable
// while an interface other than the loopback is up and running with an
// address, read when watching starts and again every
// kSystemRecheckInterval seconds. What a request to one collector met says
// nothing about the network, so requests do not change the status. Status
// changes arrive on the main thread.
//
//   auto watcher = TAGNetReachability::reachabilityWithHostName("host.example");
//   watcher->setStatusChange([](std::int32_t status) { ... });
//   watcher->start();
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "analytics/PAIReachabilityChecker.h"
#include "platform/foundation/Object.h"

class TAGNetReachability : public platform::Object, public PAIReachabilityDelegate {
public:
    static TAGNetReachability* reachabilityWithHostName(const std::string& host);
    bool initWithHostName(const std::string& host);

    // True when watching began; false when already started or when the
    // platform refused (then nothing is watched).
    bool start();
    void stop();

    const std::string& host() const { return _host; }
    std::int32_t reachabilityStatus() const;
    // Stores a different status and reports it; an equal one changes nothing.
    void setReachabilityStatus(std::int32_t status);
    void setStatusChange(std::function<void(std::int32_t)> statusChange);

    // The platform's operations (tests give their own); before start.
    void setReachabilityApi(PAIReachabilityApi api);

    // The platform's flags to a status.
    static std::int32_t statusForFlags(std::uint32_t flags) { return PAIReachabilityChecker::statusForFlags(flags); }

    // The operations over the system's network state, the default.
    static PAIReachabilityApi systemReachabilityApi();
    static constexpr double kSystemRecheckInterval = 10;
    // The flags of the system's interfaces as they are now: reachable when
    // one of them is external (below), none otherwise.
    static std::uint32_t systemFlags();
    // An interface with these flags (IFF_...) and an address of this
    // family leads beyond this machine: up, running, not the loopback, an
    // IPv4 or IPv6 address.
    static bool isExternalInterface(unsigned int interfaceFlags, int addressFamily);

    // PAIReachabilityDelegate (main thread).
    void reachabilityStatusChanged(PAIReachabilityChecker* checker, std::int32_t status) override;

protected:
    ~TAGNetReachability() override;

private:
    std::string _host;
    platform::Ref<PAIReachabilityChecker> _checker;
    bool _started = false;
    mutable std::mutex _mutex;
    std::int32_t _status = 0;                         // guarded by _mutex
    std::function<void(std::int32_t)> _statusChange;  // guarded by _mutex
};
