/*
 * Moves analytics hits from callers to a collector by way of a persistent store. Callers push hits
 * into a mutex-guarded queue; one block on the analytics thread turns them into stored hits, and
 * dispatching reads them back oldest first, chooses a batch, sends one request and deletes the
 * batch once the reply settles it. Timers, the connection and the held hits belong to the
 * analytics thread, so public entry points hop there first. Changes of interval, reachability or
 * has-hits state rebuild the repeating timer. After invalidate the dispatcher sends nothing more,
 * and unsent hits stay in the store.
 */
#include "analytics/PAIBatchingDispatcher.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <span>
#include <string_view>
#include <utility>

#include "analytics/PAIFields.h"
#include "analytics/PAIHitUtil.h"
#include "analytics/PAILogger.h"
#include "analytics/PAIThread.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/URL.h"

// Both defaults lie under the reserved domain that namesCollector rejects, so a dispatcher built
// with them stores hits and sends none until real endpoints are given.
const char* const PAIBatchingDispatcher::kDefaultHTTPSURL = "https://collector.pulseanalytics.example/collect";
const char* const PAIBatchingDispatcher::kDefaultHTTPURL = "http://collector.pulseanalytics.example/collect";

namespace {

// Runs `block` now on the analytics thread, or queues it there.
void onAnalyticsThread(std::function<void()> block) {
    // Running inline matters on the analytics thread itself: the effect is in place when the call
    // returns, ahead of blocks already queued. From another thread the call returns without
    // waiting, so the caller must not count on the change yet.
    if (PAIIsAnalyticsThread()) {
        block();
    } else {
        PAIPerformOnAnalyticsThread(std::move(block), false);
    }
}

// Runs `block` now on the main thread, or queues it there (the reachability
// checker lives on the main run loop).
void onMainThread(std::function<void()> block) {
    if (platform::Thread::isMainThread()) {
        block();
    } else {
        platform::performOnMainThread(std::move(block), false);
    }
}

// A missing key or a value that is not a string counts as unequal. A hit without the secure flag
// is therefore treated as HTTPS, because the callers test for "0".
bool isStringValue(const PAIParameters& p, const char* key, const char* value) {
    auto it = p.find(key);
    return it != p.end() && it->second.isString() && it->second.string() == value;
}

std::vector<std::int64_t> idsOf(const std::vector<PAIStoredHit>& hits) {
    std::vector<std::int64_t> ids;
    ids.reserve(hits.size());
    for (const auto& h : hits) ids.push_back(h.objectID);
    return ids;
}

// Whether `url` names a collector. The client's placeholder, a host under
// the reserved ".example" domain, names none: no such host can exist, and
// asking the network's resolver for it at every dispatch would tell anyone
// on the path that the program runs, for nothing.
bool namesCollector(const std::string& url) {
    // An unparsable URL or one with no host names no collector either. The last label decides:
    // "stats.example" is rejected, while "example.com" and "myexample" pass.
    std::optional<platform::URL> parsed = platform::URL::parse(url);
    if (!parsed || parsed->host().empty()) return false;
    std::string host = parsed->host();
    // "stats.example." with the root dot is the same host as "stats.example", so the dot goes
    // before the suffix is compared.
    if (host.back() == '.') host.pop_back();
    // Host names ignore case. The cast to unsigned char is needed because std::tolower is
    // undefined for negative char values.
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    constexpr std::string_view kReserved = "example";
    if (host == kReserved) return false;
    // The size test comes first so that the index of the character before the suffix is valid;
    // that character must be a dot, or "myexample" would match.
    return !(host.size() > kReserved.size() && host.ends_with(kReserved) &&
             host[host.size() - kReserved.size() - 1] == '.');
}

// Answers false for the remaining codes, so a 400 or 413 makes didReceiveReply drop the batch,
// while a 404 or 429 leaves it in the store.
bool isPassingOrAddressStatus(long status) {
    switch (status) {
        case 401:
        case 403:
        case 404:
        case 405:
        case 408:
        case 429: return true;
        default: return false;
    }
}

}  // namespace

// Returns null when the data store cannot be opened; callers must check, since there is no
// memory-only fallback.
PAIBatchingDispatcher* PAIBatchingDispatcher::dispatcher() {
    platform::Ref<PAIDataStore> store = PAIDataStore::dataStore();
    if (!store) return nullptr;
    return platform::makeAutoreleased<PAIBatchingDispatcher>(
        [&](PAIBatchingDispatcher& d) { return d.initWithDataStore(store); });
}

bool PAIBatchingDispatcher::initWithDataStore(PAIDataStore* dataStore) {
    return initWithDataStore(dataStore, kDefaultHTTPSURL, kDefaultHTTPURL);
}

bool PAIBatchingDispatcher::initWithDataStore(PAIDataStore* dataStore, const std::string& httpsURL,
                                              const std::string& httpURL) {
    if (!dataStore) return false;
    _dataStore = dataStore;
    _httpsURL = httpsURL;
    _httpURL = httpURL;
    _requestBuilder = PAIRequestBuilder::requestBuilder();
    _connectionFactory = [](platform::URLRequest* request, platform::DispatchQueue* queue,
                            PAIURLConnection::CompletionHandler handler) {
        return PAIURLConnection::connection(request, queue, std::move(handler));
    };

    // One usable address is enough to go on, because hits choose between the two endpoints by
    // their own secure flag. dispatchOnThread checks the chosen endpoint again before it sends.
    if (!namesCollector(_httpsURL) && !namesCollector(_httpURL)) {
        // Hits wait in the store until a dispatcher with a collector takes
        // them: nothing is sent, and no timer runs for it.
        _hostReachable = false;
        PAI_LOG_INFO("No collector is set (%s): hits wait in the store", _httpsURL.c_str());
    } else {
        std::optional<platform::URL> endpoint = platform::URL::parse(_httpsURL);
        _reachability = PAIReachabilityChecker::checker(this, endpoint ? endpoint->host() : "");
    }
    if (_reachability) {
        // The block holds its own reference to the checker, so the checker lives until start has
        // run even if the dispatcher is released first.
        platform::Ref<PAIReachabilityChecker> checker = _reachability;
        onMainThread([checker] { checker->start(); });
    }

    // The first attempt, one second from now; any rescheduling cancels it.
    platform::WeakRef<PAIBatchingDispatcher> weak(this);
    // The timer is made in a block so that it is scheduled from the analytics thread, where it
    // must fire. Both closures hold the dispatcher weakly: a pending first attempt does not keep
    // it alive, and one that fires late finds nothing and returns.
    PAIPerformOnAnalyticsThread(
        [weak] {
            platform::Ref<PAIBatchingDispatcher> self = weak.lock();
            if (!self || self->_invalidated) return;
            self->_firstDispatch = platform::Timer::scheduledTimer(1.0, false, [weak](platform::Timer*) {
                platform::Ref<PAIBatchingDispatcher> d = weak.lock();
                if (!d) return;
                // Cleared before dispatching, since the timer is spent and cancelTimer would
                // otherwise still find it.
                d->_firstDispatch = nullptr;
                if (d->dispatchInterval() > 0 && d->canDispatch()) d->dispatchOnThread();
            });
        },
        false);
    return true;
}

PAIBatchingDispatcher::~PAIBatchingDispatcher() {
    if (_timer) _timer->invalidate();
    if (_firstDispatch) _firstDispatch->invalidate();
    if (_heldHitsRetry) _heldHitsRetry->invalidate();
    if (_connection) _connection->cancel();
    stopReachability();
}

void PAIBatchingDispatcher::stopReachability() {
    if (!_reachability) return;
    // Captures the checker and not the dispatcher, because the destructor also calls this and no
    // new reference to a dying object may be taken.
    platform::Ref<PAIReachabilityChecker> checker = _reachability;
    onMainThread([checker] { checker->stop(); });
}

void PAIBatchingDispatcher::invalidate() {
    // Set before the stop block runs, so analytics work that is already queued sees the flag and
    // starts no new timer or request.
    _invalidated = true;
    platform::Ref<PAIBatchingDispatcher> self(this);
    auto stop = [self] {
        self->cancelTimer();
        if (self->_heldHitsRetry) self->_heldHitsRetry->invalidate();
        self->_heldHitsRetry = nullptr;
        if (self->_connection) self->_connection->cancel();
        self->_connection = nullptr;
        self->_connectionInFlight = false;
    };
    // From another thread the call waits, so the timers and the connection are gone when it
    // returns. On the analytics thread the block must run inline, as waiting there would mean
    // waiting for itself.
    if (PAIIsAnalyticsThread()) {
        stop();
    } else {
        PAIPerformOnAnalyticsThread(stop, true);
    }
    stopReachability();
}

void PAIBatchingDispatcher::waitForAnalyticsThread() {
    // An empty block that is waited for acts as a barrier: work queued earlier has run when it
    // returns. On the analytics thread itself this does nothing, and queued blocks are still
    // pending afterwards.
    if (!PAIIsAnalyticsThread()) PAIPerformOnAnalyticsThread([] {}, true);
}

void PAIBatchingDispatcher::setURLConnectionFactory(URLConnectionFactory factory) {
    // An empty factory is ignored and the current one stays, so dispatchOnThread can call the
    // factory without a check. A request already under way keeps its connection.
    if (!factory) return;
    platform::Ref<PAIBatchingDispatcher> self(this);
    onAnalyticsThread([self, factory = std::move(factory)] { self->_connectionFactory = factory; });
}

std::string PAIBatchingDispatcher::clientId() { return _dataStore->clientId(); }

// ---------------------------------------------------------------------------
// Queueing

void PAIBatchingDispatcher::queueModel(PAITrackerModel* model) {
    // Opt-out is tested here and again in storeQueuedHits, which catches hits queued just before
    // the flag changed.
    if (optOut() || !model) return;
    enqueue({{}, model});
}

void PAIBatchingDispatcher::queueDispatch(const PAIParameters& hit) {
    if (optOut()) return;
    enqueue({hit, nullptr});
}

void PAIBatchingDispatcher::enqueue(QueuedHit hit) {
    bool post = false;
    {
        std::lock_guard lock(_queueMutex);
        _queue.push_back(std::move(hit));
        // The exchange makes the first caller post the block and later callers rely on it. Ten
        // hits queued before the block runs cost one block and one batch for the store.
        post = !std::exchange(_storePosted, true);
    }
    // One block stores what the queue holds when it runs. Whatever waits for
    // the analytics thread after this call waits for that block too.
    if (!post) return;
    platform::Ref<PAIBatchingDispatcher> self(this);
    PAIPerformOnAnalyticsThread([self] { self->storeQueuedHits(); }, false);
}

// Keeps or drops by a hash of the client id, so a client gets the same answer for the same rate
// instead of a random one per hit. The rate is a percentage with two decimals of precision: at
// "25" a remainder below 2500 is kept and 2500 or more is dropped; "100" drops none and "0.5"
// keeps remainders below 50.
bool PAIBatchingDispatcher::isSampledOut(const PAIParameters& hit) {
    auto rate = hit.find(kPAISampleRate);
    if (rate == hit.end() || !rate->second.isString() || rate->second.string().empty()) return false;
    const std::string& text = rate->second.string();
    char* end = nullptr;
    double r = std::strtod(text.c_str(), &end);
    // Text left over after the number, as in "25x", makes the rate invalid, and the hit is kept.
    if (end != text.c_str() + text.size()) return false;
    auto cid = hit.find(kPAIClientId);
    std::string clientId = (cid != hit.end() && cid->second.isString()) ? cid->second.string() : "";
    return PAIHitUtil::paHash(clientId) % 10000 >= r * 100;
}

void PAIBatchingDispatcher::storeQueuedHits() {
    std::vector<QueuedHit> queued;
    {
        // The queue is emptied and the flag cleared under one lock. A hit that arrives later finds
        // the flag false and posts a new block; clearing it outside the lock could leave a hit
        // with no block to store it.
        std::lock_guard lock(_queueMutex);
        queued.swap(_queue);
        _storePosted = false;
    }
    if (optOut()) {
        _unstored.clear();
        return;
    }
    // Hits held from an earlier failure go first, which keeps the batch oldest first and leaves
    // them their original timestamps.
    std::vector<PAIStoredHit> batch = std::move(_unstored);
    _unstored.clear();
    const platform::Date now = platform::Date::now();
    for (QueuedHit& q : queued) {
        // Models become dictionaries here, after the lock is released, so building them does not
        // hold up threads that are queueing. New hits in the batch share one timestamp, the moment
        // of this block.
        PAIParameters hit = q.model ? q.model->buildDictionary(this) : std::move(q.parameters);
        if (!isSampledOut(hit)) batch.push_back({0, now, std::move(hit)});
    }
    if (batch.empty()) return;

    const std::size_t queuedCount = batch.size();
    std::optional<platform::Error> error = storeBatch(batch);
    if (error) {
        PAI_LOG_ERROR("Failed to save %lu of %lu hit(s): %s", static_cast<unsigned long>(batch.size()),
                      static_cast<unsigned long>(queuedCount), error->description().c_str());
        // Kept in memory, newest first when too many wait, for the next
        // store or dispatch.
        const std::size_t keep =
            _dataStore->maxHitCount() ? _dataStore->maxHitCount() : PAIDataStore::kDefaultMaxHitCount;
        // The front of the batch is the oldest, so that end is cut. With a limit of 1000 and 1200
        // hits waiting, the first 200 are dropped.
        if (batch.size() > keep) {
            PAI_LOG_WARNING("%lu hit(s) that could not be saved are dropped",
                            static_cast<unsigned long>(batch.size() - keep));
            batch.erase(batch.begin(), batch.end() - static_cast<std::ptrdiff_t>(keep));
        }
        _unstored = std::move(batch);
    }
    retryHeldHitsLater();
    // Set even if the disk took nothing, because a dispatch begins by storing the held hits again.
    setHasHits(true);
}

void PAIBatchingDispatcher::retryHeldHitsLater() {
    if (_unstored.empty() || _invalidated) {
        if (_heldHitsRetry) _heldHitsRetry->invalidate();
        _heldHitsRetry = nullptr;
        return;
    }
    // A timer that is already pending is left alone; restarting it for each new failure could push
    // the retry back without end.
    if (_heldHitsRetry) return;
    platform::WeakRef<PAIBatchingDispatcher> weak(this);
    _heldHitsRetry = platform::Timer::scheduledTimer(kHeldHitsRetryInterval, false, [weak](platform::Timer*) {
        platform::Ref<PAIBatchingDispatcher> self = weak.lock();
        if (!self) return;
        // Cleared before storing: storeQueuedHits calls retryHeldHitsLater again, which would take
        // the spent timer for a pending one and set no new retry.
        self->_heldHitsRetry = nullptr;
        if (!self->_invalidated) self->storeQueuedHits();
    });
}

// Saves the batch in order and removes the saved hits from it, so on return it holds just what is
// left, with the last error. With 8 hits and room for 3, parts of 8 and 4 are refused, 2 are
// saved, the next 2 are refused, 1 is saved, then a single hit is refused and 5 remain.
std::optional<platform::Error> PAIBatchingDispatcher::storeBatch(std::vector<PAIStoredHit>& batch) {
    std::size_t stored = 0;
    std::size_t part = batch.size();
    std::optional<platform::Error> error;
    while (stored < batch.size()) {
        const std::size_t n = std::min(part, batch.size() - stored);
        error = _dataStore->addHitsAndSave(std::span<const PAIStoredHit>(batch).subspan(stored, n));
        if (!error) {
            for (std::size_t i = stored; i < stored + n; ++i)
                PAI_LOG_VERBOSE("Saved hit: %s", platform::Value(batch[i].parameters).description().c_str());
            stored += n;
            continue;
        }
        // A part the disk refused is halved: a disk with room for some of
        // the batch takes them, oldest first. A single hit refused means the
        // disk has no room; the rest waits for the next try.
        if (n == 1 || !PAIDataStore::isDiskRefusal(*error)) break;
        // Rounding up keeps the part at 1 or more, and for n of 2 or more the result is smaller
        // than n, so the loop ends.
        part = (n + 1) / 2;
    }
    batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(stored));
    if (batch.empty()) return std::nullopt;
    return error;
}

void PAIBatchingDispatcher::optOutChanged(bool optOut) {
    // The flag changes on the calling thread, so new hits are refused at once, while deleting the
    // stored ones waits for the analytics thread.
    _optOut = optOut;
    if (!optOut) return;
    platform::Ref<PAIBatchingDispatcher> self(this);
    onAnalyticsThread([self] {
        if (auto error = self->_dataStore->deleteAllHits())
            PAI_LOG_ERROR("Failed to delete all hits for opt-out: %s", error->description().c_str());
        if (auto error = self->_dataStore->save())
            PAI_LOG_ERROR("Failed to save after updating opt-out property %s: %s", "and deleting pending hits",
                          error->description().c_str());
        self->setHasHits(false);
    });
}

// ---------------------------------------------------------------------------
// Scheduling

void PAIBatchingDispatcher::setDispatchInterval(double seconds) {
    platform::Ref<PAIBatchingDispatcher> self(this);
    onAnalyticsThread([self, seconds] {
        // Setting the same interval again leaves the running timer and its phase alone. Zero or
        // less stops the periodic dispatch, but an explicit dispatch call does not look at the
        // interval.
        if (self->_dispatchInterval.exchange(seconds) != seconds) self->rescheduleDispatch();
    });
}

void PAIBatchingDispatcher::setHasHits(bool hasHits) {
    // Reschedules on a change and not on each store. Otherwise hits arriving faster than the
    // interval would keep restarting the timer and it would not fire. There is no thread hop here,
    // so call it on the analytics thread.
    if (_hasHits.exchange(hasHits) != hasHits) rescheduleDispatch();
}

void PAIBatchingDispatcher::setHostReachable(bool reachable) {
    platform::Ref<PAIBatchingDispatcher> self(this);
    onAnalyticsThread([self, reachable] {
        if (self->_hostReachable.exchange(reachable) != reachable) self->rescheduleDispatch();
    });
}

void PAIBatchingDispatcher::reachabilityStatusChanged(PAIReachabilityChecker*, std::int32_t status) {
    setHostReachable(status != kPAINotReachable);
}

void PAIBatchingDispatcher::cancelTimer() {
    if (_firstDispatch) _firstDispatch->invalidate();
    _firstDispatch = nullptr;
    if (_timer) _timer->invalidate();
    _timer = nullptr;
    _timerScheduled = false;
}

void PAIBatchingDispatcher::rescheduleDispatch() {
    cancelTimer();
    // The old timers are already cancelled at this point, so returning here leaves no timer until
    // a later change of state calls this again.
    if (_invalidated || dispatchInterval() <= 0 || !canDispatch()) return;
    platform::WeakRef<PAIBatchingDispatcher> weak(this);
    _timer = platform::Timer::scheduledTimer(dispatchInterval(), true, [weak](platform::Timer*) {
        platform::Ref<PAIBatchingDispatcher> self = weak.lock();
        if (self && self->canDispatch()) self->dispatchOnThread();
    });
    _timerScheduled = true;
}

// ---------------------------------------------------------------------------
// Choosing and sending

void PAIBatchingDispatcher::dispatch() {
    platform::Ref<PAIBatchingDispatcher> self(this);
    onAnalyticsThread([self] { self->dispatchOnThread(); });
}

bool PAIBatchingDispatcher::deleteHits(const std::vector<PAIStoredHit>& hits) {
    std::optional<platform::Error> error = _dataStore->deleteHitsWithIds(idsOf(hits));
    if (error) {
        PAI_LOG_ERROR("Failed to delete hit(s): %s", error->description().c_str());
        return false;
    }
    platform::Result<std::int64_t> left = _dataStore->hitCount();
    // If the count cannot be read, hits are assumed to remain; a needless dispatch costs less than
    // forgotten hits.
    setHasHits(!left || *left > 0);
    PAI_LOG_INFO("hit(s) Successfully dispatched");
    if (auto saved = _dataStore->save()) {
        PAI_LOG_ERROR("Unable to save after deleting hit(s): %s", saved->description().c_str());
        // A failed save reports failure although the delete call succeeded, so callers stop rather
        // than go on dispatching from a store whose state is not on disk.
        return false;
    }
    return true;
}

// Fetches again after removing stale hits, because fresh ones may lie beyond the fetch limit. A
// failed delete ends the loop, which would otherwise fetch the same stale hits forever.
std::vector<PAIStoredHit> PAIBatchingDispatcher::nextPendingHits() {
    for (;;) {
        platform::Result<std::vector<PAIStoredHit>> fetched = _dataStore->fetchHitsWithLimit(_maxHitsPerDispatch);
        if (!fetched) {
            PAI_LOG_ERROR("Failed to load pending hits: %s", fetched.error().description().c_str());
            return {};
        }
        if (fetched->empty()) return {};
        platform::Date limit = platform::Date::now().addingTimeInterval(-_maxHitAge);
        std::vector<PAIStoredHit> stale;
        // A hit exactly at the age limit counts as stale. One without a timestamp has no known age
        // and is kept.
        for (const auto& hit : *fetched)
            if (hit.timestamp && !(limit < *hit.timestamp)) stale.push_back(hit);
        if (stale.empty()) return std::move(*fetched);
        if (!deleteHits(stale)) return {};
    }
}

// Cuts the batch at the longest pause between neighbouring hits. Times of 0, 1000, 9000 and 9500
// ms give gaps of 1000, 8000 and 500, so the first two hits go. On a tie the later gap wins, which
// sends more hits.
std::size_t PAIBatchingDispatcher::batchByTimeGap(const std::vector<PAIStoredHit>& hits, std::size_t maxHits) {
    std::size_t m = std::min(hits.size(), maxHits);
    if (m <= 1) return m;
    std::size_t k = m;
    std::int64_t largest = -1;
    for (std::size_t i = 1; i < m; ++i) {
        const auto& before = hits[i - 1].timestamp;
        const auto& at = hits[i].timestamp;
        // Pairs with a missing timestamp or a clock that went backwards offer no cut. If no pair
        // qualifies, k stays at m.
        if (!before || !at || *at < *before) continue;
        std::int64_t gap = PAIHitUtil::millisecondsElapsedFrom(*before, *at);
        if (gap >= largest) {
            largest = gap;
            k = i;
        }
    }
    return k;
}

// Searches from the back for a session border. A "start" at index 3 returns 3, leaving that hit to
// open the next batch; an "end" at index 3 returns 4, so it closes this one. Index 0 is not
// examined, so the result is at least 1 for a non-empty range.
std::size_t PAIBatchingDispatcher::batchBySessionSplit(const std::vector<PAIStoredHit>& hits, std::size_t maxHits) {
    std::size_t m = std::min(hits.size(), maxHits);
    for (std::size_t i = m; i-- > 1;) {
        if (isStringValue(hits[i].parameters, kPAISessionControl, "start")) return i;
        if (isStringValue(hits[i].parameters, kPAISessionControl, "end")) return i + 1;
    }
    return m;
}

std::vector<PAIStoredHit> PAIBatchingDispatcher::hitsForDispatch() {
    std::vector<PAIStoredHit> pending = nextPendingHits();
    if (pending.empty()) {
        PAI_LOG_INFO("No pending hits.");
        return {};
    }
    if (_batchingStrategy == 0) return {pending.front()};
    if (_batchingStrategy > 5) {
        PAI_LOG_ERROR("unexpected batch strategy: %lu", static_cast<unsigned long>(_batchingStrategy));
        return {pending.front()};
    }

    // The oldest hit decides the scheme, and hits of the other scheme wait, because a batch goes
    // to a single endpoint. They get their turn once they are the oldest.
    bool secure = !isStringValue(pending.front().parameters, kPAIUseSecure, "0");
    std::vector<PAIStoredHit> kept;
    for (const auto& hit : pending)
        if (secure == !isStringValue(hit.parameters, kPAIUseSecure, "0")) kept.push_back(hit);

    platform::Date now = platform::Date::now();
    std::vector<std::size_t> running;
    std::size_t total = 0;
    std::size_t n = 0;
    for (const auto& hit : kept) {
        total += PAIRequestBuilder::parametersForHit(hit, now).size();
        running.push_back(total);
        // Running totals do not shrink, so n ends as the longest prefix that fits. Sizes 300, 400
        // and 500 with a limit of 800 give totals 300, 700 and 1200, and n is 2.
        if (_maxBodySize == 0 || total <= _maxBodySize) n = running.size();
    }
    if (_maxBodySize == 0 || total <= _maxBodySize) return kept;

    std::size_t k = n;
    switch (_batchingStrategy) {
        case 1: k = n; break;
        case 2: k = batchByTimeGap(kept, n); break;
        case 3:
            // When two requests could hold everything, this sends about half by size instead of a
            // full one and a small rest. Four hits of 300 with a limit of 1000 total 1200; the
            // first two reach 600, so k is 2. Larger totals keep k at n.
            if (total < 2 * _maxBodySize) {
                k = 1;  // at least the oldest hit
                for (std::size_t i = 1; i < running.size(); ++i)
                    if (running[i - 1] * 2 <= total) k = i;
            }
            break;
        case 4: k = std::min(n, kept.size() / 2); break;
        case 5: k = batchBySessionSplit(kept, n); break;
    }
    kept.resize(std::min(k, kept.size()));
    return kept;
}

void PAIBatchingDispatcher::dispatchOnThread() {
    // Hits queued before the dispatch go out with it; a batch that could not
    // be saved is tried again.
    storeQueuedHits();
    while (!_invalidated && canDispatch()) {
        std::vector<PAIStoredHit> batch = hitsForDispatch();
        if (batch.empty()) {
            setHasHits(false);
            return;
        }
        // One request at a time: the hits of the running request are still in the store, and a
        // second request would send them twice.
        if (_connection) return;  // its completion dispatches again
        const std::string& endpoint =
            isStringValue(batch.front().parameters, kPAIUseSecure, "0") ? _httpURL : _httpsURL;
        if (!namesCollector(endpoint)) {
            PAI_LOG_INFO("No collector is set (%s): hits wait in the store", endpoint.c_str());
            return;
        }
        platform::NotificationCenter::defaultCenter()->postNotification(kPAIWillDispatchNotification, this);

        platform::Date now = platform::Date::now();
        std::string payload;
        for (const auto& hit : batch) {
            std::string encoded = PAIRequestBuilder::parametersForHit(hit, now);
            // An empty or oversized hit is left out of the payload but stays in the batch, so it
            // is deleted along with the others and cannot block the queue.
            if (encoded.empty() || (_maxHitSize != 0 && encoded.size() > _maxHitSize)) continue;
            if (!payload.empty()) payload += '\n';
            payload += encoded;
        }

        platform::Ref<platform::URLRequest> request;
        if (!payload.empty() && (_maxBodySize == 0 || payload.size() <= _maxBodySize)) {
            // GET is for one short uncompressed hit: 1999 bytes go in the URL, 2000 go in a POST
            // body.
            if (batch.size() == 1 && payload.size() < 2000 && _compressionStrategy == kPAICompressionNone) {
                request = _requestBuilder->requestGetUrl(endpoint, payload);
            } else {
                request = _requestBuilder->requestPostUrl(endpoint, payload, _compressionStrategy);
                // The limit is tested again on the finished body, which need not have the
                // payload's size once the builder has applied compression.
                if (request && _maxBodySize != 0 && request->httpBody() && request->httpBody()->size() > _maxBodySize)
                    request = nullptr;
            }
        }
        if (!request) {
            PAI_LOG_ERROR("Failed to generate request for hit(s).");
            // A batch that cannot become a request would be chosen again next time, so it is
            // deleted before the loop goes on. If the delete fails, continuing would repeat
            // forever.
            if (!deleteHits(batch)) return;
            continue;
        }

        PAI_LOG_VERBOSE("Sending hit(s) %s: %s", request->httpMethod().c_str(), request->url().c_str());
        platform::Ref<PAIBatchingDispatcher> self(this);
        _connectionInFlight = true;
        // The handler owns the dispatcher and a copy of the batch, so the reply deletes exactly
        // the hits that were sent, whatever was stored meanwhile. It arrives on the main queue and
        // hops back, because reply handling touches state of the analytics thread.
        _connection = _connectionFactory(
            request, platform::DispatchQueue::main(),
            [self, batch](platform::URLResponse* response, const platform::Data&,
                          const std::optional<platform::Error>& error) {
                platform::Ref<platform::URLResponse> keep(response);
                PAIPerformOnAnalyticsThread([self, batch, keep, error] { self->didReceiveReply(batch, keep, error); },
                                            false);
            });
        if (!_connection) _connectionInFlight = false;
        return;
    }
}

void PAIBatchingDispatcher::didReceiveReply(const std::vector<PAIStoredHit>& batch, platform::URLResponse* response,
                                            const std::optional<platform::Error>& error) {
    // Cleared first, or the dispatchOnThread call below would take the finished connection for a
    // running one and return.
    _connection = nullptr;
    _connectionInFlight = false;
    long status = (response && response->isHTTPResponse()) ? response->statusCode() : -1;
    if (error) {
        PAI_LOG_INFO("Dispatch error: %s", error->description().c_str());
    } else {
        PAI_LOG_INFO("Hit(s) dispatched: HTTP status %ld", status);
    }
    // A reply after invalidate deletes nothing, so its hits stay in the store even if the
    // collector accepted them.
    if (_invalidated) return;

    bool delivered = status >= 200 && status < 300;
    // A 4xx that refuses the hit itself: sending it again cannot succeed, and
    // it would hold back every later hit. "Timeout" and "too many requests"
    // are passing; 401, 403, 404 and 405 say the address or the account is
    // wrong (a mistyped collector), which a corrected setting mends, so the
    // hits wait for it.
    bool refused = status >= 400 && status < 500 && !isPassingOrAddressStatus(status);
    if (delivered || refused) {
        if (refused)
            PAI_LOG_WARNING("The collector refused %lu hit(s) with HTTP status %ld; they are dropped",
                            static_cast<unsigned long>(batch.size()), status);
        // A refusal counts as success for reachability too, since the host did answer.
        if (_reachability) _reachability->connectionSucceeded();
        if (!deleteHits(batch)) return;
        if (delivered) PAI_LOG_INFO("%lu hit(s) sent", static_cast<unsigned long>(batch.size()));
        // Goes straight on to the next batch, so a backlog drains request by request without
        // waiting for the timer.
        if (canDispatch()) dispatchOnThread();
        return;
    }
    // Covers redirects, server errors and the kept 4xx codes. Nothing is sent again here, which
    // avoids hammering a struggling collector; the next timer or explicit dispatch retries.
    if (status > 0) {
        PAI_LOG_WARNING("The collector answered HTTP status %ld; %lu hit(s) kept for a later dispatch", status,
                        static_cast<unsigned long>(batch.size()));
        return;
    }
    // No reply: the host counts as not reachable until the re-check.
    if (_reachability) _reachability->connectionFailed();
}
