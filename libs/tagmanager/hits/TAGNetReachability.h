// Watches whether hits can reach the network and reports each change of
// status to a block. Status: 0 not yet known, 1 not reachable, 2 reachable
// (not cellular), 3 reachable over a cellular network.
//
// The flags are judged as the analytics client judges its collector's host
// (PAIReachabilityChecker, whose platform operations this watcher uses):
// Linux gives no reachability notices, so the network counts as reachable
// once watching starts; a request that fails without any reply makes it
// not reachable until a re-check some seconds later (connectionFailed), and
// a reply makes it reachable at once (connectionSucceeded). Status changes
// arrive on the main thread.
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
    // From any thread: a request failed without a reply, or got one.
    void connectionFailed();
    void connectionSucceeded();

    // The platform's flags to a status.
    static std::int32_t statusForFlags(std::uint32_t flags) { return PAIReachabilityChecker::statusForFlags(flags); }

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
