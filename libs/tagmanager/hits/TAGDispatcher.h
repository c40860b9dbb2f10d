// Takes image-pixel hits, throttles them with a token bucket, stores them in
// the hit store and sends them in batches from the tag thread while the
// network is reachable. One shared dispatcher per process.
//
//   TAGDispatcher::instance()->sendHitToUrl("https://pixel.example/p?a=1");   // from any thread
//
// What happens to a hit:
//
//   sendHitToUrl ──token?──no──> dropped ("Excessive tracking detected and throttled.")
//        │ yes
//        v
//   hit store (committed: survives a killed process)
//        │  timer tick every dispatchInterval (120 s) while reachable and hits wait
//        v
//   batch of the 40 oldest, sent one after another; one batch at a time
//        │
//        ├── 2xx ─────────────────────────────> deleted
//        ├── failing, first failure > 4 h ago ─> deleted (given up)
//        ├── cancelled, or network now down ──> left as it was
//        └── otherwise ───────────────────────> marked failed (time of the first failure kept)
//
// A process killed after a hit was sent and before its deletion sends it
// again at its next start, so a hit is delivered at least once and at most
// once more for each kill during its batch.
//
// The timer runs only while canScheduleDispatch holds (an interval above 0,
// the network reachable, hits in the store); every change of the store's
// hasHits or of reachability is judged again on the tag thread, where the
// timer, the batch in flight and every completion live. A first run comes
// one second after creation.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/Object.h"
#include "tagmanager/hits/TAGDataProvider.h"
#include "tagmanager/hits/TAGDispatchClock.h"
#include "tagmanager/hits/TAGNetworking.h"
#include "tagmanager/hits/TAGRateLimiter.h"
#include "tagmanager/util/TAGLog.h"

// What a tag hands its hits to.
class TAGHitSender {
public:
    // Whether a hit was stored (false: dropped by the rate, or not stored).
    using Stored = std::function<void(bool stored)>;

    virtual ~TAGHitSender() = default;
    // `stored` (optional) hears once, from any thread, whether the hit was
    // kept for sending.
    virtual void sendHitToUrl(const std::string& url, Stored stored) = 0;
    void sendHitToUrl(const std::string& url) { sendHitToUrl(url, nullptr); }
    virtual platform::Ref<TAGLogger> logger() = 0;
    virtual void setLogger(TAGLogger* logger) = 0;
};

class TAGDispatcher : public platform::Object, public TAGHitSender {
public:
    static constexpr double kDefaultDispatchInterval = 120;
    static constexpr std::uint64_t kDefaultMaxRequestsPerDispatch = 40;
    // How long after its first failure a hit is given up.
    static constexpr double kRetryWindow = 14400;

    // The shared dispatcher, made with init() on first use.
    static TAGDispatcher* instance();
    // Replaces the shared dispatcher (tests); null lets the next use make one.
    static void setInstance(TAGDispatcher* dispatcher);

    // The store in the Library folder, the network, the system clock.
    bool init();
    bool initWithStore(platform::Ref<TAGDataProvider> store, platform::Ref<TAGNetworking> network,
                       platform::Ref<TAGDispatchClock> clock);

    // TAGHitSender; from any thread.
    using TAGHitSender::sendHitToUrl;
    void sendHitToUrl(const std::string& url, Stored stored) override;
    platform::Ref<TAGLogger> logger() override;
    void setLogger(TAGLogger* logger) override;  // held weakly

    // One run: a batch of the oldest hits, unless one is in flight or the
    // network is down or the store is empty. From any thread.
    void dispatch();

    double dispatchInterval() const { return _dispatchInterval.load(); }
    void setDispatchInterval(double seconds);
    std::uint64_t maxRequestsPerDispatch() const { return _maxRequestsPerDispatch.load(); }
    void setMaxRequestsPerDispatch(std::uint64_t count) { _maxRequestsPerDispatch.store(count); }
    // When both are set, every hit URL goes out as "<wrapperUrl>?<parameter>=<url, encoded>".
    void setWrapper(const std::string& wrapperUrl, const std::string& wrapperQueryParameter);

    bool canDispatch() const;
    bool canScheduleDispatch() const;
    // The running timer's interval, 0 without one; asks the tag thread.
    double timerInterval();
    // Requests of the batch in flight; asks the tag thread.
    std::size_t operationsInFlight();

    // Stops the timers and cancels what is in flight; the dispatcher does
    // nothing more. Waits for the tag thread.
    void invalidate();

    TAGDataProvider* store() const { return _store.get(); }
    TAGNetworking* network() const { return _network.get(); }
    TAGRateLimiter* rateLimiter() const { return _rateLimiter.get(); }
    TAGDispatchClock* clock() const { return _clock.get(); }

protected:
    ~TAGDispatcher() override;

private:
    // Tag thread only from here on.
    void canScheduleDispatchMayHaveChanged();
    void rescheduleDispatch();
    void cancelTimer();
    void timerFired();
    void dispatchOnTagThread();
    void hitCompleted(const TAGHit& hit, TAGNetOperation* operation);
    void log(void (TAGLogger::*level)(const std::string&), const std::string& message);

    platform::Ref<TAGDataProvider> _store;
    platform::Ref<TAGNetworking> _network;
    platform::Ref<TAGRateLimiter> _rateLimiter;
    platform::Ref<TAGDispatchClock> _clock;
    std::atomic<double> _dispatchInterval{kDefaultDispatchInterval};
    std::atomic<std::uint64_t> _maxRequestsPerDispatch{kDefaultMaxRequestsPerDispatch};
    std::atomic<bool> _invalidated{false};

    std::mutex _mutex;  // the logger and the wrapper
    platform::WeakRef<TAGLogger> _logger;
    std::string _wrapperUrl;
    std::string _wrapperQueryParameter;

    // Tag thread.
    bool _lastCanScheduleDispatch = false;
    std::vector<platform::Ref<TAGNetOperation>> _operations;
    platform::Ref<TAGDispatchClock::Scheduled> _timer;
    platform::Ref<TAGDispatchClock::Scheduled> _initialDispatch;
};
