// The analytics client's front: one process-wide instance with named
// trackers, the dispatch interval, opt-out, dry run, uncaught-exception
// reporting and the logger. Safe from any thread (one recursive lock).
//
//   PAI* pai = PAI::sharedInstance();
//   pai->setTrackUncaughtExceptions(true);
//   pai->setDispatchInterval(30);
//   platform::Ref<PAITracker> tracker = pai->trackerWithTrackingId("UA-12345-1");   // the default tracker
//   tracker->send(PAIDictionaryBuilder::createEventWithCategory("Balloon", "pop", "sheep", nullptr)->build());
//   pai->dispatch();
//
// The collector's addresses are settings: setCollectEndpoints before the
// first use (or before reset) points the client elsewhere, as tests do with
// a collector on 127.0.0.1.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "analytics/PAIBatchingDispatcher.h"
#include "analytics/PAILogger.h"
#include "analytics/PAITracker.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Thread.h"

class PAI : public platform::Object {
public:
    // How the instance makes a tracker from the dispatcher and the tracker's
    // name: what a tracker class is here. Null when it cannot make one.
    using TrackerFactory =
        std::function<platform::Ref<PAITracker>(PAIDispatchSender* dispatcher, const std::string& name)>;

    static PAI* sharedInstance();
    static PAILogger* sharedLogger();
    static platform::Thread* thread();
    // The endpoints of dispatchers made from now on.
    static void setCollectEndpoints(const std::string& httpsURL, const std::string& httpURL);

    PAI() = default;
    bool init();

    // Null (logged) for a name that is empty once trimmed.
    platform::Ref<PAITracker> trackerWithName(const std::string& name, const std::string& trackingId);
    platform::Ref<PAITracker> trackerWithTrackingId(const std::string& trackingId);
    void removeTrackerByName(const std::string& name);
    // The trackers made from now on (PAITrackerImpl by default; an empty
    // factory restores it). Trackers made before stay as they are.
    TrackerFactory trackerImplClass();
    void setTrackerImplClass(TrackerFactory factory);
    platform::Ref<PAITracker> defaultTracker();
    // The same, recording no API usage: for the client's own callers.
    platform::Ref<PAITracker> defaultTrackerWithoutUsage();
    void setDefaultTracker(PAITracker* tracker);

    void dispatch();
    double dispatchInterval();
    void setDispatchInterval(double seconds);
    bool optOut();
    void setOptOut(bool optOut);
    bool trackUncaughtExceptions();
    void setTrackUncaughtExceptions(bool track);
    bool dryRun();
    void setDryRun(bool dryRun);
    // The connections of the dispatcher from now on (PAIURLConnection by
    // default); the current dry-run flag stays in force.
    void setUrlConnectionClass(PAIBatchingDispatcher::URLConnectionFactory factory);
    platform::Ref<PAILogger> logger();
    void setLogger(PAILogger* logger);
    std::string clientId();

    // Stops sending, forgets the trackers and the dispatcher, waits for the
    // analytics thread and deletes the store files; the next use starts anew.
    void reset();

    // The dispatcher, made again after a failure or a reset.
    platform::Ref<PAIBatchingDispatcher> dispatcher();

private:
    platform::Ref<PAIBatchingDispatcher> dispatcherLocked();

    std::recursive_mutex _lock;
    bool _trackUncaughtExceptions = false;
    bool _dryRun = false;
    bool _optOut = false;
    TrackerFactory _trackerFactory;
    PAIBatchingDispatcher::URLConnectionFactory _connectionFactory;
    platform::Ref<PAIBatchingDispatcher> _dispatcher;
    std::map<std::string, platform::Ref<PAITracker>> _trackers;
    platform::WeakRef<PAITracker> _defaultTracker;
};
