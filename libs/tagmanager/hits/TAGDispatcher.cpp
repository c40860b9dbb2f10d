/*
 * Moves hits from callers into the store and from there to the network, and lets each reply decide
 * what becomes of the stored hit. Callers on any thread touch only atomics, the mutex-guarded
 * logger and wrapper, the rate limiter and the store; the timers and the list of running
 * operations are changed on the tag thread, to which public methods post their work. Observers and
 * timer blocks hold the dispatcher weakly, while posted work and running requests hold it strongly
 * until they are done.
 */
#include "tagmanager/hits/TAGDispatcher.h"

#include <algorithm>

#include "tagmanager/TAGValueEscapeUtil.h"
#include "tagmanager/hits/TAGDispatchUtil.h"
#include "tagmanager/util/TAGLimits.h"

namespace {

platform::SharedInstance<TAGDispatcher> gShared;

}  // namespace

TAGDispatcher* TAGDispatcher::instance() {
    return gShared.get([](TAGDispatcher& d) { return d.init(); });
}

void TAGDispatcher::setInstance(TAGDispatcher* dispatcher) { gShared.set(dispatcher); }

bool TAGDispatcher::init() {
    auto store = platform::make<TAGDataProvider>([](TAGDataProvider& p) { return p.init(); });
    auto network = platform::make<TAGNetworking>([](TAGNetworking& n) { return n.init(); });
    return initWithStore(std::move(store), std::move(network), TAGDispatchClock::systemClock());
}

bool TAGDispatcher::initWithStore(platform::Ref<TAGDataProvider> store, platform::Ref<TAGNetworking> network,
                                  platform::Ref<TAGDispatchClock> clock) {
    if (!store || !network) return false;
    _store = std::move(store);
    _network = std::move(network);
    _clock = clock ? std::move(clock) : TAGDispatchClock::systemClock();
    _rateLimiter = TAGRateLimiter::rateLimiterWithMaxTokens(60, 2, _clock);
    // The starting point for the first comparison in canScheduleDispatchMayHaveChanged(). It may
    // already be true with no timer running, a case which that method recognises by the timer's
    // period.
    _lastCanScheduleDispatch = canScheduleDispatch();

    // Neither the store nor the network keeps the dispatcher alive.
    platform::WeakRef<TAGDispatcher> weak(this);
    _store->setHasHitsObserver([weak](bool) {
        if (platform::Ref<TAGDispatcher> self = weak.lock()) self->canScheduleDispatchMayHaveChanged();
    });
    // Posted on, since the judgement must run on the tag thread; the store's observer above is
    // already called there.
    _network->setReachableObserver([weak](bool) {
        TAGDispatchUtil::background(
            [weak] {
                if (platform::Ref<TAGDispatcher> self = weak.lock()) self->canScheduleDispatchMayHaveChanged();
            },
            TAGDispatchUtil::Wait::No);
    });
    TAGDispatchUtil::background(
        [weak] {
            platform::Ref<TAGDispatcher> self = weak.lock();
            if (!self || self->_invalidated.load()) return;
            // Judged once here as well, for a store that was ready before
            // the dispatcher observed it.
            self->canScheduleDispatchMayHaveChanged();
            // Scheduled from the tag thread so that it fires on that thread's run loop, and after
            // the judgement above, whose rescheduling would cancel it again.
            self->_initialDispatch = self->_clock->schedule(1.0, TAGDispatchClock::Repeat::No, [weak] {
                if (platform::Ref<TAGDispatcher> me = weak.lock()) me->timerFired();
            });
        },
        TAGDispatchUtil::Wait::No);
    return true;
}

TAGDispatcher::~TAGDispatcher() {
    // Only the timers' blocks may still be scheduled; they hold the
    // dispatcher weakly and find it gone.
    if (_timer) _timer->cancel();
    if (_initialDispatch) _initialDispatch->cancel();
}

void TAGDispatcher::invalidate() {
    // Set before anything is cancelled, so that work already queued on the tag thread finds it and
    // starts no timer or batch.
    _invalidated.store(true);
    _store->setHasHitsObserver(nullptr);
    _network->setReachableObserver(nullptr);
    platform::Ref<TAGDispatcher> self(this);
    TAGDispatchUtil::background(
        [self] {
            self->cancelTimer();
            // Walks a copy, because on this thread cancel() runs at once and may end in
            // hitCompleted(), which erases from _operations.
            for (auto& operation : std::vector(self->_operations)) operation->cancel();
        },
        TAGDispatchUtil::Wait::Yes);
    _network->cancelAllOperations();
    // An empty block that is waited for: when it has run, whatever was posted to the tag thread
    // before it has run too.
    TAGDispatchUtil::background([] {}, TAGDispatchUtil::Wait::Yes);
}

platform::Ref<TAGLogger> TAGDispatcher::logger() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _logger.lock();
}

void TAGDispatcher::setLogger(TAGLogger* logger) {
    std::lock_guard<std::mutex> lock(_mutex);
    _logger = logger;
}

// logger() gives back a strong reference and releases the mutex before the message is passed on,
// so the logger stays alive during the call and may itself call setLogger().
void TAGDispatcher::log(void (TAGLogger::*level)(const std::string&), const std::string& message) {
    if (platform::Ref<TAGLogger> to = logger()) (to.get()->*level)(message);
}

void TAGDispatcher::setWrapper(const std::string& wrapperUrl, const std::string& wrapperQueryParameter) {
    std::lock_guard<std::mutex> lock(_mutex);
    _wrapperUrl = wrapperUrl;
    _wrapperQueryParameter = wrapperQueryParameter;
}

// A throttled hit is answered at once on the caller's thread; otherwise the store answers later,
// on the tag thread.
void TAGDispatcher::sendHitToUrl(const std::string& url, Stored stored) {
    if (!_rateLimiter->tokenAvailable()) {
        log(&TAGLogger::warning, "Excessive tracking detected and throttled.");
        if (stored) stored(false);
        return;
    }
    std::string hit = url;
    {
        // The wrapper is applied before storing, so changing it later leaves hits already in the
        // store as they are, and the store's length limit counts the wrapped URL.
        std::lock_guard<std::mutex> lock(_mutex);
        if (!_wrapperUrl.empty() && !_wrapperQueryParameter.empty())
            hit = _wrapperUrl + "?" + _wrapperQueryParameter + "=" + TAGValueEscapeUtil::urlEncode(url);
    }
    log(&TAGLogger::verbose, "Dispatch url: " + TAGLimits::excerpt(hit));
    _store->addHitWithURLString(hit, std::move(stored));
}

// hasHits() is true until the store's first count, so a new store is taken to hold hits.
bool TAGDispatcher::canDispatch() const { return _network->isReachable() && _store->hasHits(); }

bool TAGDispatcher::canScheduleDispatch() const { return _dispatchInterval.load() > 0 && canDispatch(); }

void TAGDispatcher::setDispatchInterval(double seconds) {
    _dispatchInterval.store(seconds);
    platform::Ref<TAGDispatcher> self(this);
    TAGDispatchUtil::background([self] { self->canScheduleDispatchMayHaveChanged(); }, TAGDispatchUtil::Wait::No);
}

void TAGDispatcher::canScheduleDispatchMayHaveChanged() {
    if (_invalidated.load()) return;
    const bool old = _lastCanScheduleDispatch;
    const bool now = canScheduleDispatch();
    _lastCanScheduleDispatch = now;
    const double running = _timer ? _timer->interval() : 0;
    // An unchanged value leaves a running timer of the right period alone.
    if (old != now || (old && running != _dispatchInterval.load())) rescheduleDispatch();
}

void TAGDispatcher::cancelTimer() {
    // The one-second first run is dropped together with the repeating timer, so after a reschedule
    // the next tick comes a full interval later.
    if (_initialDispatch) _initialDispatch->cancel();
    _initialDispatch = nullptr;
    if (_timer) _timer->cancel();
    _timer = nullptr;
}

void TAGDispatcher::rescheduleDispatch() {
    cancelTimer();
    if (!canScheduleDispatch()) return;
    platform::WeakRef<TAGDispatcher> weak(this);
    _timer = _clock->schedule(_dispatchInterval.load(), TAGDispatchClock::Repeat::Yes, [weak] {
        if (platform::Ref<TAGDispatcher> self = weak.lock()) self->timerFired();
    });
}

double TAGDispatcher::timerInterval() {
    double interval = 0;
    platform::Ref<TAGDispatcher> self(this);
    // Capturing the local by reference is sound only because the call waits for the block.
    TAGDispatchUtil::background([&] { interval = self->_timer ? self->_timer->interval() : 0; },
                                TAGDispatchUtil::Wait::Yes);
    return interval;
}

std::size_t TAGDispatcher::operationsInFlight() {
    std::size_t count = 0;
    platform::Ref<TAGDispatcher> self(this);
    TAGDispatchUtil::background([&] { count = self->_operations.size(); }, TAGDispatchUtil::Wait::Yes);
    return count;
}

void TAGDispatcher::timerFired() {
    // Judged again at the tick, since reachability may have changed since the timer was set. The
    // first run passes through here too, so an interval of 0 holds it back as well.
    if (canScheduleDispatch()) dispatchOnTagThread();
}

void TAGDispatcher::dispatch() {
    platform::Ref<TAGDispatcher> self(this);
    TAGDispatchUtil::background([self] { self->dispatchOnTagThread(); }, TAGDispatchUtil::Wait::No);
}

void TAGDispatcher::dispatchOnTagThread() {
    // Asks canDispatch() and not canScheduleDispatch(), so an explicit dispatch() still sends when
    // the interval is 0 and no timer runs. A non-empty _operations means a batch is in flight.
    if (_invalidated.load() || !_operations.empty() || !canDispatch()) return;
    platform::Ref<TAGDispatcher> self(this);
    _store->fetchHitsWithLimit(_maxRequestsPerDispatch.load(), [self](std::vector<TAGHit> hits) {
        // A batch may have started meanwhile (an explicit dispatch queued
        // behind a timer tick).
        if (self->_invalidated.load() || !self->_operations.empty()) return;
        for (const TAGHit& hit : hits) {
            auto operation = self->_network->sendURL(hit.dispatchURL,
                                                     [self, hit](TAGNetOperation* op) { self->hitCompleted(hit, op); });
            self->_operations.push_back(operation);
        }
    });
}

// Works from the copy of the hit fetched with the batch and settles it by the first case that
// applies. Without a response the status is 0, which falls through to the failure cases, as does a
// status such as 302 or 404.
void TAGDispatcher::hitCompleted(const TAGHit& hit, TAGNetOperation* operation) {
    platform::URLResponse* response = operation->response();
    const int status = response ? response->statusCode() : 0;
    if (status >= 200 && status <= 299) {
        log(&TAGLogger::verbose, "Successfully sent hit: " + TAGLimits::excerpt(hit.dispatchURL));
        _store->deleteHits({hit});
    } else if (hit.dispatchTime && _clock->now().timeIntervalSince(*hit.dispatchTime) > kRetryWindow) {
        _store->deleteHits({hit});  // given up
    } else if (operation->isCancelled() || !_network->isReachable()) {
        // Not counted as a failure.
    } else {
        log(&TAGLogger::verbose, "Failed to send hit: " + TAGLimits::excerpt(hit.dispatchURL));
        _store->updateFailedHits({hit});
    }
    // Comes after the store was asked for its change. Once the list is empty the next batch may
    // fetch, and as the store works in the order called, a deleted hit is not fetched again.
    std::erase_if(_operations, [operation](const auto& op) { return op.get() == operation; });
}
