// Watches whether the collector's host can be reached and tells its delegate
// when that changes. Status: 0 unknown, 1 not reachable, 2 reachable over a
// local network, 3 reachable over a cellular network.
//
// Linux gives no per-host reachability notices, so the default operations
// treat the host as reachable once watching starts; the dispatcher reports
// each connection that fails without a reply (connectionFailed), which makes
// the host not reachable until a re-check some seconds later makes it
// reachable again. Tests replace the operations with setReachabilityApi.
//
//   auto checker = PAIReachabilityChecker::checker(delegate, "collector.example");
//   checker->start();   // flags arrive on the main run loop
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/foundation/Object.h"
#include "platform/foundation/Timer.h"

class PAIReachabilityChecker;

enum PAIReachabilityStatus : std::int32_t {
    kPAIReachabilityUnknown = 0,
    kPAINotReachable = 1,
    kPAIReachableViaLocalNetwork = 2,
    kPAIReachableViaCellular = 3,
};

// Reachability flags, by their platform numbers.
enum PAIReachabilityFlags : std::uint32_t {
    kPAIReachabilityFlagTransientConnection = 1u << 0,
    kPAIReachabilityFlagReachable = 1u << 1,
    kPAIReachabilityFlagConnectionRequired = 1u << 2,
    kPAIReachabilityFlagConnectionOnTraffic = 1u << 3,
    kPAIReachabilityFlagInterventionRequired = 1u << 4,
    kPAIReachabilityFlagConnectionOnDemand = 1u << 5,
    kPAIReachabilityFlagIsWWAN = 1u << 18,
};

class PAIReachabilityDelegate {
public:
    virtual ~PAIReachabilityDelegate() = default;
    virtual void reachabilityStatusChanged(PAIReachabilityChecker* checker, std::int32_t status) = 0;
};

// The five platform operations, in order: make a handle for a host name, set
// its callback, schedule it on the main run loop, unschedule it, release it.
struct PAIReachabilityApi {
    using Handle = std::shared_ptr<void>;
    using Callback = std::function<void(std::uint32_t flags)>;
    std::function<Handle(const std::string& host)> create;
    std::function<bool(const Handle&, Callback)> setCallback;
    std::function<bool(const Handle&)> schedule;
    std::function<void(const Handle&)> unschedule;
    std::function<void(const Handle&)> release;

    // The Linux operations described above.
    static PAIReachabilityApi defaultApi();
};

class PAIReachabilityChecker : public platform::Object {
public:
    // Seconds after a failed connection until the host counts as reachable again.
    static constexpr double kRecheckInterval = 30;

    // Null (logged) for an empty host.
    static PAIReachabilityChecker* checker(PAIReachabilityDelegate* delegate, const std::string& host);
    bool initWithDelegate(PAIReachabilityDelegate* delegate, const std::string& host);

    // Main thread. True when running.
    bool start();
    void stop();
    bool isActive() const { return _handle != nullptr; }
    std::int32_t reachabilityStatus() const { return _status; }
    const std::string& host() const { return _host; }

    static std::int32_t statusForFlags(std::uint32_t flags);
    void setReachabilityApi(PAIReachabilityApi api);
    // The delegate must be a platform::Object; it is held weakly, so a
    // delegate that goes away is simply not called any more.
    void setDelegate(PAIReachabilityDelegate* delegate);

    // From any thread: a connection to the host failed without a reply, or
    // got one. Only meaningful while running.
    void connectionFailed();
    void connectionSucceeded();

    // Main thread: the platform's flags for the host.
    void reachabilityFlagsChanged(std::uint32_t flags);

protected:
    ~PAIReachabilityChecker() override;

private:
    PAIReachabilityDelegate* _delegate = nullptr;  // called only while _delegateObject locks
    platform::WeakRef<platform::Object> _delegateObject;
    std::string _host;
    std::int32_t _status = kPAIReachabilityUnknown;
    PAIReachabilityApi _api;
    PAIReachabilityApi::Handle _handle;
    platform::Ref<platform::Timer> _recheck;
};
