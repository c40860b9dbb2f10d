// Takes the hits that trackers record, samples them, stores them in the hit
// store and sends them to the collector from the analytics thread, every
// dispatch interval or when asked.
//
// Delivery guarantee: a hit is stored and saved before anything else happens
// to it (hits queued together are stored in one transaction, the batch the
// queue holds when the analytics thread comes to it; a batch the disk
// refuses is split, down to single hits, so that the room there is takes
// what it can, and the rest waits in memory, up to the store's maxHitCount,
// tried again every kHeldHitsRetryInterval and at each store or dispatch,
// whether or not the collector can be reached),
// and it is deleted only when the collector confirmed it with a 2xx
// reply (or refused it for good with a 4xx other than 408 and 429), or when
// the client drops it on purpose (older than maxHitAge, over maxHitSize, a
// batch that cannot become a request, sampling, opt-out). A 5xx, 408 or 429
// reply, or no reply at all, keeps it for a later dispatch. A process that
// dies between sending and handling the reply sends the hit again at its next
// start: at least once, never lost.
//
// One dispatch cycle, at most one request in flight:
//
//   timer tick / dispatch()            (analytics thread)
//     -> hitsForDispatch: oldest pending hit(s), stale ones deleted first
//     -> "PAIWillDispatchNotification", request built, connection started
//   completion                          (main queue, then analytics thread)
//     -> 2xx: delete the batch, save, dispatch again while hits remain
//     -> 5xx / no reply: keep the batch; no reply makes the host count as
//        not reachable until the re-check, which stops the timer meanwhile
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "analytics/PAIDataStore.h"
#include "analytics/PAIReachabilityChecker.h"
#include "analytics/PAIRequestBuilder.h"
#include "analytics/PAITracker.h"
#include "analytics/PAIURLConnection.h"
#include "platform/foundation/Timer.h"

inline constexpr const char* kPAIWillDispatchNotification = "PAIWillDispatchNotification";

class PAIBatchingDispatcher : public PAIDispatchSender, public PAIReachabilityDelegate {
public:
    // Makes the connection for one request; PAIURLConnection by default.
    using URLConnectionFactory = std::function<platform::Ref<PAIURLConnection>(
        platform::URLRequest*, platform::DispatchQueue*, PAIURLConnection::CompletionHandler)>;

    // A dispatcher over a new store in the Library folder; null without one.
    static PAIBatchingDispatcher* dispatcher();
    // How often hits the store refused are tried again while they wait.
    static constexpr double kHeldHitsRetryInterval = 5;

    // Starts reachability for the HTTPS endpoint's host and schedules a first
    // dispatch one second later. An endpoint whose host is under the reserved
    // ".example" domain (the default ones) names no collector: hits for it
    // wait in the store, no request is made and the name is never looked up.
    bool initWithDataStore(PAIDataStore* dataStore);
    // The same with other collect endpoints ("http://127.0.0.1:port/collect").
    bool initWithDataStore(PAIDataStore* dataStore, const std::string& httpsURL, const std::string& httpURL);

    // PAIDispatchSender; from any thread.
    void queueDispatch(const PAIParameters& hit) override;
    void queueModel(PAITrackerModel* model) override;
    std::string clientId() override;

    // From any thread: sends now when the host is reachable and hits wait.
    void dispatch();
    double dispatchInterval() const { return _dispatchInterval.load(); }
    void setDispatchInterval(double seconds);
    bool optOut() const { return _optOut.load(); }
    // The client's opt-out changed: YES deletes every stored hit.
    void optOutChanged(bool optOut);

    // Stops the timer, reachability and the connection in flight and cancels
    // pending first dispatches. Waits for the analytics thread.
    void invalidate();

    // State of the analytics thread; tests read it after waitForAnalyticsThread.
    bool hasHits() const { return _hasHits.load(); }
    bool hostReachable() const { return _hostReachable.load(); }
    bool hasConnection() const { return _connectionInFlight.load(); }
    bool hasTimer() const { return _timerScheduled.load(); }

    // Settings; set them before hits flow, or from the analytics thread.
    unsigned batchingStrategy() const { return _batchingStrategy; }
    void setBatchingStrategy(unsigned s) { _batchingStrategy = s; }
    unsigned compressionStrategy() const { return _compressionStrategy; }
    void setCompressionStrategy(unsigned s) { _compressionStrategy = s; }
    std::size_t maxHitsPerDispatch() const { return _maxHitsPerDispatch; }
    void setMaxHitsPerDispatch(std::size_t n) { _maxHitsPerDispatch = n; }
    double maxHitAge() const { return _maxHitAge; }
    void setMaxHitAge(double seconds) { _maxHitAge = seconds; }
    std::size_t maxBodySize() const { return _maxBodySize; }
    void setMaxBodySize(std::size_t bytes) { _maxBodySize = bytes; }
    std::size_t maxHitSize() const { return _maxHitSize; }
    void setMaxHitSize(std::size_t bytes) { _maxHitSize = bytes; }
    const std::string& httpsURL() const { return _httpsURL; }
    const std::string& httpURL() const { return _httpURL; }
    // From any thread; takes effect from the next request.
    void setURLConnectionFactory(URLConnectionFactory factory);

    PAIDataStore* dataStore() const { return _dataStore.get(); }
    PAIRequestBuilder* requestBuilder() const { return _requestBuilder.get(); }
    PAIReachabilityChecker* reachability() const { return _reachability.get(); }

    // PAIReachabilityDelegate (main thread).
    void reachabilityStatusChanged(PAIReachabilityChecker* checker, std::int32_t status) override;

    // The batch the next dispatch would send (analytics thread).
    std::vector<PAIStoredHit> hitsForDispatch();
    // Where the batch ends when its payload is too large: after the largest
    // time gap, or at a session boundary, among the first `maxHits` hits.
    static std::size_t batchByTimeGap(const std::vector<PAIStoredHit>& hits, std::size_t maxHits);
    static std::size_t batchBySessionSplit(const std::vector<PAIStoredHit>& hits, std::size_t maxHits);

    // Blocks until the analytics thread has run what was queued before.
    static void waitForAnalyticsThread();

    // The default collect endpoints.
    static const char* const kDefaultHTTPSURL;
    static const char* const kDefaultHTTPURL;

protected:
    ~PAIBatchingDispatcher() override;

private:
    // A hit waiting to be stored: ready (queueDispatch) or still a model
    // (queueModel), built when it is stored.
    struct QueuedHit {
        PAIParameters parameters;
        platform::Ref<PAITrackerModel> model;
    };
    void enqueue(QueuedHit hit);
    // Samples and stores what the queue holds, and what the store refused
    // before (analytics thread).
    void storeQueuedHits();
    // While hits the store refused wait in memory, tries them again on a
    // timer of their own: room that comes back on the disk takes them even
    // when no hit comes and nothing is sent (analytics thread).
    void retryHeldHitsLater();
    // Stores the batch oldest first, splitting what the disk refuses down to
    // single hits; what could not be stored stays in `batch`, and the error
    // says why.
    std::optional<platform::Error> storeBatch(std::vector<PAIStoredHit>& batch);
    static bool isSampledOut(const PAIParameters& hit);
    void dispatchOnThread();
    std::vector<PAIStoredHit> nextPendingHits();
    bool deleteHits(const std::vector<PAIStoredHit>& hits);
    void didReceiveReply(const std::vector<PAIStoredHit>& batch, platform::URLResponse* response,
                         const std::optional<platform::Error>& error);
    bool canDispatch() const { return _hostReachable.load() && _hasHits.load(); }
    void setHasHits(bool hasHits);
    void setHostReachable(bool reachable);
    void rescheduleDispatch();
    void cancelTimer();
    void stopReachability();

    std::atomic<bool> _optOut{false};
    std::atomic<bool> _hasHits{true};
    std::atomic<bool> _hostReachable{true};
    std::atomic<double> _dispatchInterval{120};
    std::atomic<bool> _connectionInFlight{false};
    std::atomic<bool> _timerScheduled{false};
    std::atomic<bool> _invalidated{false};
    unsigned _batchingStrategy = 0;
    unsigned _compressionStrategy = kPAICompressionNone;
    std::size_t _maxHitsPerDispatch = 20;
    double _maxHitAge = 2592000;
    std::size_t _maxBodySize = 8192;
    std::size_t _maxHitSize = 8192;
    std::string _httpsURL;
    std::string _httpURL;
    URLConnectionFactory _connectionFactory;  // analytics thread

    std::mutex _queueMutex;
    std::vector<QueuedHit> _queue;        // guarded by _queueMutex
    bool _storePosted = false;            // guarded: a storeQueuedHits block is queued
    std::vector<PAIStoredHit> _unstored;  // analytics thread: a batch the store refused

    platform::Ref<PAIDataStore> _dataStore;
    platform::Ref<PAIRequestBuilder> _requestBuilder;
    platform::Ref<PAIReachabilityChecker> _reachability;  // main thread
    // Analytics thread only:
    platform::Ref<PAIURLConnection> _connection;
    platform::Ref<platform::Timer> _timer;
    platform::Ref<platform::Timer> _firstDispatch;
    platform::Ref<platform::Timer> _heldHitsRetry;
};
