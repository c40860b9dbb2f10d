// Fetches one container's resource from the serving endpoint with one GET,
// and the scheduler that starts such fetches on one-shot timers.
//
//   auto scheduler = TAGResourceLoaderScheduler::schedulerWithContainerId("CTR-1");
//   scheduler->setLoadCallback(networkCallback);
//   scheduler->loadAfterDelay(0, fingerprint);     // a fresh loader when the timer fires
//
// The request is <server address><path-and-query>&v=i62749027[&pv=<previous
// version>], where the default path-and-query is "/r?id=<container id>". The
// id and the previous version are percent-escaped, so neither can add
// parameters of its own. A reply is reported to the load callback once:
// 200 that parses -> onSuccess (an empty body is an empty reply); a
// connection error -> NotAvailable; 404, a 200 that does not parse, or a
// reply longer than kMaxReplyBytes (the load stops there) -> ServerError; any
// other status -> IOError.
//
// A scheduler's timers, and so its loaders' connections and their
// callbacks, run on one run loop: that of the thread that made the scheduler
// unless set otherwise (the container sets the loop it was opened on), so a
// refresh asked for on a worker thread still loads there.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/Object.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Timer.h"
#include "platform/net/URLConnection.h"
#include "tagmanager/container/TAGResourceStorage.h"
#include "tagmanager/util/TAGLimits.h"

using TAGNetworkLoadCallbackBase = TAGLoadCallback<tagmanager::TAGPSupplementedResource>;

class TAGResourceLoader : public platform::Object, public platform::URLConnectionDelegate {
    friend platform::Construction;

public:
    // The serving endpoint used when no server address is set.
    static constexpr const char* kDefaultServerAddress = "https://tagmanager.pulse.example";
    // Far above any real container; a longer reply is a bad one, and kept
    // whole it would fill memory.
    static constexpr std::size_t kMaxReplyBytes = TAGLimits::kReplyBytes.value;

    static TAGResourceLoader* loaderWithContainerId(const std::string& containerId);
    // "i" and the runtime's version number.
    static std::string sdkVersion();
    // The request's time limit in seconds for every loader (the platform's
    // default, 60, until set).
    static void setTimeoutInterval(double seconds);
    static double timeoutInterval();

    const std::string& containerId() const { return _containerId; }
    const platform::Ref<TAGNetworkLoadCallbackBase>& callback() const { return _callback; }
    void setCallback(platform::Ref<TAGNetworkLoadCallbackBase> callback) { _callback = std::move(callback); }
    const std::string& ctfeServerAddress() const { return _ctfeServerAddress; }
    void setCtfeServerAddress(std::string address) { _ctfeServerAddress = std::move(address); }
    const std::string& ctfeUrlPathAndQuery() const { return _ctfeUrlPathAndQuery; }
    // Nothing restores the default path-and-query.
    void setCtfeUrlPathAndQuery(const std::optional<std::string>& pathAndQuery);
    const std::optional<std::string>& previousVersion() const { return _previousVersion; }
    void setPreviousVersion(std::optional<std::string> version) { _previousVersion = std::move(version); }

    std::string ctfeUrl() const;
    // ctfeUrl() without the preview auth token, cut as a log line quotes
    // an input.
    std::string loggableUrl() const;
    // Starts the GET on the current thread's run loop; startLoad follows.
    void loadResourceAsync();

    void connectionDidReceiveResponse(platform::URLConnection*, platform::URLResponse* response) override;
    void connectionDidReceiveData(platform::URLConnection*, const std::uint8_t* bytes, std::size_t length) override;
    void connectionDidFailWithError(platform::URLConnection*, const platform::Error& error) override;
    void connectionDidFinishLoading(platform::URLConnection*) override;

private:
    explicit TAGResourceLoader(std::string containerId);
    // Stops the load and reports the reply as a bad one.
    // `bytes`: the reply's length as announced, or as far as it came.
    void refuseOverlongReply(std::size_t bytes);

    const std::string _containerId;
    platform::Ref<TAGNetworkLoadCallbackBase> _callback;
    std::string _ctfeServerAddress = kDefaultServerAddress;
    std::string _ctfeUrlPathAndQuery;
    const std::string _defaultCtfeUrlPathAndQuery;
    std::optional<std::string> _previousVersion;
    platform::Ref<platform::URLConnection> _connection;
    std::string _responseData;
    std::int32_t _statusCode = 0;
};

class TAGResourceLoaderScheduler : public platform::Object {
    friend platform::Construction;

public:
    static TAGResourceLoaderScheduler* schedulerWithContainerId(const std::string& containerId);

    const std::string& containerId() const { return _containerId; }
    platform::Ref<TAGNetworkLoadCallbackBase> loadCallback() const;
    void setLoadCallback(platform::Ref<TAGNetworkLoadCallbackBase> callback);
    void setCtfeServerAddress(std::optional<std::string> address);
    std::optional<std::string> ctfeServerAddress() const;
    void setCtfeUrlPathAndQuery(std::optional<std::string> pathAndQuery);
    std::optional<std::string> ctfeUrlPathAndQuery() const;

    // The loop the fetches run on.
    platform::Ref<platform::RunLoop> runLoop() const;
    void setRunLoop(platform::Ref<platform::RunLoop> runLoop);

    // Replaces the pending fetch with one `delayMilliseconds` from now, on
    // the scheduler's run loop, from whichever thread.
    void loadAfterDelay(double delayMilliseconds, std::optional<std::string> previousVersion);
    // The timer's work: a new loader, started now. Throws
    // "IllegalStateException" when no load callback is set.
    void requestResource();
    void cancelTimer();
    // Cancels the pending fetch; one under way goes on.
    void close();

    // The pending timer, or null; and the delay it was scheduled with, in
    // milliseconds (for tests that run the schedule on a virtual clock).
    platform::Ref<platform::Timer> pendingTimer() const;
    double pendingDelayMilliseconds() const;

private:
    explicit TAGResourceLoaderScheduler(std::string containerId);

    const std::string _containerId;
    mutable std::mutex _mutex;
    platform::Ref<platform::RunLoop> _runLoop;
    platform::Ref<TAGNetworkLoadCallbackBase> _loadCallback;
    std::optional<std::string> _ctfeServerAddress;
    std::optional<std::string> _ctfeUrlPathAndQuery;
    std::optional<std::string> _previousVersion;
    platform::Ref<platform::Timer> _timer;
    double _pendingDelay = 0;
};
