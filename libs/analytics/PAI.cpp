/*
 * Runs the shared analytics object, which hands out trackers by name, owns the dispatcher they
 * send through and holds the settings for both. Methods that touch this state take _lock, and most
 * reach the dispatcher through dispatcherLocked, which makes it on demand. The collect addresses
 * live outside the object under their own mutex and are read only when a dispatcher is made, so
 * they should be set before first use.
 */
#include "analytics/PAI.h"

#include <filesystem>

#include "analytics/PAIFields.h"
#include "analytics/PAIStringUtil.h"
#include "analytics/PAIThread.h"
#include "analytics/PAIUncaughtExceptionHandler.h"
#include "analytics/PAIUsageTracker.h"

namespace {

// Where the shared dispatcher sends. It is made on whichever thread first
// asks for the shared instance, also while a returning program's exit runs,
// so the addresses are made once and never destroyed.
struct Endpoints {
    std::mutex mutex;
    std::string https = PAIBatchingDispatcher::kDefaultHTTPSURL;  // guarded by mutex
    std::string http = PAIBatchingDispatcher::kDefaultHTTPURL;    // guarded by mutex
};

Endpoints& endpoints() {
    static Endpoints& e = *new Endpoints;
    return e;
}

// Copies the addresses and lets go of the mutex before opening the store, so setCollectEndpoints
// never waits for that work. Gives null when there is no store.
platform::Ref<PAIBatchingDispatcher> makeDispatcher() {
    std::string https;
    std::string http;
    {
        Endpoints& e = endpoints();
        std::lock_guard<std::mutex> lock(e.mutex);
        https = e.https;
        http = e.http;
    }
    platform::Ref<PAIDataStore> store = PAIDataStore::dataStore();
    if (!store) return nullptr;
    return platform::make<PAIBatchingDispatcher>(
        [&](PAIBatchingDispatcher& d) { return d.initWithDataStore(store, https, http); });
}

platform::Ref<PAITracker> makeTrackerImpl(PAIDispatchSender* dispatcher, const std::string& name) {
    return platform::Ref<PAITracker>(PAITrackerImpl::trackerWithDispatcher(dispatcher, name));
}

}  // namespace

namespace {

platform::SharedInstance<PAI> gShared;

}  // namespace

PAI* PAI::sharedInstance() {
    return gShared.get([](PAI& p) { return p.init(); });
}

PAILogger* PAI::sharedLogger() {
    // The current logger stays alive while it is set.
    return PAICurrentLogger().get();
}

platform::Thread* PAI::thread() { return PAIAnalyticsThread(); }

// A dispatcher that already exists keeps its old addresses; the new ones apply to the next one
// made, for instance after reset().
void PAI::setCollectEndpoints(const std::string& httpsURL, const std::string& httpURL) {
    Endpoints& e = endpoints();
    std::lock_guard<std::mutex> lock(e.mutex);
    e.https = httpsURL;
    e.http = httpURL;
}

// Succeeds even without a hit store: the failure is logged, and dispatcherLocked tries again at
// the next call that needs the dispatcher.
bool PAI::init() {
    _trackerFactory = makeTrackerImpl;
    PAICurrentLogger();  // the default logger
    _dispatcher = makeDispatcher();
    if (!_dispatcher) PAI_LOG_ERROR("Dispatcher initialization failed: %s", "no hit store");
    return true;
}

// The caller must hold _lock. A dispatcher made here, after a failed init or a reset, is given the
// stored opt-out and connection factory, which it would otherwise know nothing of. The result can
// be null, so callers check it.
platform::Ref<PAIBatchingDispatcher> PAI::dispatcherLocked() {
    if (!_dispatcher) {
        _dispatcher = makeDispatcher();
        if (!_dispatcher) {
            PAI_LOG_ERROR("Cannot initiate dispatcher: %s", "no hit store");
        } else {
            _dispatcher->optOutChanged(_optOut);
            if (_connectionFactory) _dispatcher->setURLConnectionFactory(_connectionFactory);
        }
    }
    return _dispatcher;
}

platform::Ref<PAIBatchingDispatcher> PAI::dispatcher() {
    std::lock_guard<std::recursive_mutex> lock(_lock);
    return dispatcherLocked();
}

// Names are trimmed before the lookup, so " main " and "main" are one tracker. When the name is
// already known, the existing tracker is returned and the trackingId argument has no effect.
platform::Ref<PAITracker> PAI::trackerWithName(const std::string& name, const std::string& trackingId) {
    std::lock_guard<std::recursive_mutex> lock(_lock);
    PAIUsageTracker::trackAction("trackerWithName:trackingId:");
    std::string trimmed = PAIStringUtil::trim(name);
    if (trimmed.empty()) {
        PAI_LOG_ERROR("Nil or empty name supplied. Cannot create tracker.");
        return nullptr;
    }
    auto it = _trackers.find(trimmed);
    if (it != _trackers.end()) return it->second;
    platform::Ref<PAIBatchingDispatcher> dispatcher = dispatcherLocked();
    platform::Ref<PAITracker> tracker = _trackerFactory(dispatcher.get(), trimmed);
    if (!tracker) return nullptr;
    // The built-in tracker has a setter that leaves usage out; trackers from another factory offer
    // only the plain set().
    if (auto* impl = dynamic_cast<PAITrackerImpl*>(tracker.get())) {
        impl->setWithoutUsage(kPAITrackingId, trackingId);
    } else {
        tracker->set(kPAITrackingId, trackingId);
    }
    _trackers[trimmed] = tracker;
    // The first tracker made becomes the default, and so does the next one made after the default
    // has gone. The default is a weak reference; _trackers keeps the object alive.
    if (!_defaultTracker.lock()) _defaultTracker = tracker.get();
    return tracker;
}

PAI::TrackerFactory PAI::trackerImplClass() {
    std::lock_guard<std::recursive_mutex> lock(_lock);
    return _trackerFactory;
}

// Null brings back the built-in factory. Trackers already made stay as they are.
void PAI::setTrackerImplClass(TrackerFactory factory) {
    std::lock_guard<std::recursive_mutex> lock(_lock);
    _trackerFactory = factory ? std::move(factory) : TrackerFactory(makeTrackerImpl);
}

// The id doubles as the name, so repeated calls with one id share a tracker.
platform::Ref<PAITracker> PAI::trackerWithTrackingId(const std::string& trackingId) {
    return trackerWithName(trackingId, trackingId);
}

void PAI::removeTrackerByName(const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(_lock);
    PAIUsageTracker::trackAction("removeTrackerByName:");
    auto it = _trackers.find(name);
    if (it == _trackers.end()) return;
    // The default is compared and cleared before the erase, because the iterator is no longer
    // valid after it.
    if (_defaultTracker.lock().get() == it->second.get()) _defaultTracker = nullptr;
    _trackers.erase(it);
}

platform::Ref<PAITracker> PAI::defaultTracker() {
    std::lock_guard<std::recursive_mutex> lock(_lock);
    PAIUsageTracker::trackAction("defaultTracker");
    return _defaultTracker.lock();
}

platform::Ref<PAITracker> PAI::defaultTrackerWithoutUsage() {
    std::lock_guard<std::recursive_mutex> lock(_lock);
    return _defaultTracker.lock();
}

// Held weakly, so a tracker that is not in _trackers needs another owner to remain the default.
void PAI::setDefaultTracker(PAITracker* tracker) {
    std::lock_guard<std::recursive_mutex> lock(_lock);
    PAIUsageTracker::trackAction("setDefaultTracker:");
    _defaultTracker = tracker;
}

void PAI::dispatch() {
    std::lock_guard<std::recursive_mutex> lock(_lock);
    PAIUsageTracker::trackAction("dispatch");
    if (auto d = dispatcherLocked()) d->dispatch();
}

// -1 also stands for having no dispatcher.
double PAI::dispatchInterval() {
    std::lock_guard<std::recursive_mutex> lock(_lock);
    auto d = dispatcherLocked();
    return d ? d->dispatchInterval() : -1;
}

void PAI::setDispatchInterval(double seconds) {
    std::lock_guard<std::recursive_mutex> lock(_lock);
    PAIUsageTracker::trackAction("setDispatchInterval:");
    if (auto d = dispatcherLocked()) d->setDispatchInterval(seconds);
}

bool PAI::optOut() {
    std::lock_guard<std::recursive_mutex> lock(_lock);
    PAIUsageTracker::trackAction("optOut");
    return _optOut;
}

// Does not create a dispatcher just for this: the value is stored, and dispatcherLocked hands it
// to the next one.
void PAI::setOptOut(bool optOut) {
    std::lock_guard<std::recursive_mutex> lock(_lock);
    PAIUsageTracker::trackAction("setOptOut:");
    _optOut = optOut;
    if (_dispatcher) _dispatcher->optOutChanged(optOut);
}

bool PAI::trackUncaughtExceptions() {
    std::lock_guard<std::recursive_mutex> lock(_lock);
    PAIUsageTracker::trackAction("trackUncaughtExceptions");
    return _trackUncaughtExceptions;
}

void PAI::setTrackUncaughtExceptions(bool track) {
    std::lock_guard<std::recursive_mutex> lock(_lock);
    PAIUsageTracker::trackAction("setTrackUncaughtExceptions:");
    if (track) {
        PAIUncaughtExceptionHandler::install();
    } else {
        PAIUncaughtExceptionHandler::uninstall();
    }
    _trackUncaughtExceptions = track;
}

bool PAI::dryRun() {
    std::lock_guard<std::recursive_mutex> lock(_lock);
    PAIUsageTracker::trackAction("dryRun");
    return _dryRun;
}

// The switch is set on PAIURLConnection itself and not on a dispatcher, so a newly made dispatcher
// needs no reminder of it.
void PAI::setDryRun(bool dryRun) {
    std::lock_guard<std::recursive_mutex> lock(_lock);
    PAIUsageTracker::trackAction("setDryRun:");
    _dryRun = dryRun;
    PAIURLConnection::setDryRun(dryRun);
}

// The member takes a copy before the argument is moved into the dispatcher; the other way round it
// would store an emptied factory.
void PAI::setUrlConnectionClass(PAIBatchingDispatcher::URLConnectionFactory factory) {
    std::lock_guard<std::recursive_mutex> lock(_lock);
    _connectionFactory = factory;
    if (_dispatcher && factory) _dispatcher->setURLConnectionFactory(std::move(factory));
}

platform::Ref<PAILogger> PAI::logger() { return PAICurrentLogger(); }

void PAI::setLogger(PAILogger* logger) {
    std::lock_guard<std::recursive_mutex> lock(_lock);
    PAIUsageTracker::trackAction("setLogger:");
    if (PAICurrentLogger().get() != logger) PAISetLogger(logger);
}

// dispatcher() has released _lock by the time the id is asked for, so a slow answer does not hold
// up other callers.
std::string PAI::clientId() {
    platform::Ref<PAIBatchingDispatcher> d = dispatcher();
    return d ? d->clientId() : "";
}

// Order matters here. The dispatcher's timer is stopped and the dispatcher detached under _lock,
// then it is invalidated outside the lock. The empty task makes this call wait for work already
// queued on the analytics thread, and only then are the store files deleted. Opt-out, dry run and
// the factories keep their values, and the next use makes a new dispatcher.
void PAI::reset() {
    platform::Ref<PAIBatchingDispatcher> old;
    {
        std::lock_guard<std::recursive_mutex> lock(_lock);
        if (_dispatcher) _dispatcher->setDispatchInterval(-1);
        _trackers.clear();
        _defaultTracker = nullptr;
        old = std::move(_dispatcher);
    }
    if (old) old->invalidate();
    old = nullptr;
    PAIPerformOnAnalyticsThread([] {}, true);
    for (const char* name : {kPAIOlderStoreFileName, kPAIStoreFileName}) {
        std::string path = PAIDataStore::databaseFullPath(name);
        // SQLite keeps its write-ahead log and shared-memory index beside the database under these
        // suffixes, and a leftover log must not meet a new database. Two names with three suffixes
        // make six paths; the error code keeps a failed removal from throwing.
        for (const char* suffix : {"", "-wal", "-shm"}) {
            std::error_code ignored;
            std::filesystem::remove(path + suffix, ignored);
        }
    }
}
