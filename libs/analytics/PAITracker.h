// Trackers: one per tracking id, each with a parameter model that every hit
// it sends starts from, and a rate limiter.
//
//   platform::Ref<PAITracker> t = PAI::sharedInstance()->trackerWithTrackingId("UA-1-1");
//   t->set(kPAIScreenName, "Parents");          // kept for later hits
//   t->send(PAIDictionaryBuilder::createAppView()->build());
//
// send() returns at once: the hit is built, stored and sent on the analytics
// thread by the dispatcher (PAIBatchingDispatcher).
//
// The rate limiter is a token bucket: 60 credits to start with, one taken per
// hit, half a credit earned back per second since the previous hit, at most
// 60. So a burst of 60 hits passes, then one hit every 2 seconds. Transaction
// and item hits are never limited.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "analytics/PAIDataStore.h"
#include "analytics/PAIUsageTracker.h"
#include "platform/foundation/Object.h"

class PAITrackerModel;

// What accepts hits: the batching dispatcher.
class PAIDispatchSender : public platform::Object {
public:
    // A ready hit dictionary.
    virtual void queueDispatch(const PAIParameters& hit) = 0;
    // A tracker's model, whose hit dictionary is built on the analytics thread.
    virtual void queueModel(PAITrackerModel* model) = 0;
    // The client id of the hit store.
    virtual std::string clientId() = 0;
};

// The parameters every hit of a tracker starts from.
class PAITrackerModel : public platform::Object {
public:
    PAITrackerModel();

    // The stored value when it is a string; else, for "&ul", "&cid" and "&sr",
    // the computed one; else nothing.
    std::optional<std::string> get(const std::string& name, PAIDispatchSender* sender);
    void set(const std::string& name, const platform::Value& value) { _parameters[name] = value; }
    const PAIParameters& parameters() const { return _parameters; }
    PAIParameters& mutableParameters() { return _parameters; }

    // The required parameters (stored or computed, null when neither), the
    // stored ones over them, the forced ones over those, and "&z".
    PAIParameters buildDictionary(PAIDispatchSender* sender) const;

    // No advertising parameter is ever sent.
    std::optional<std::string> idfa() const { return std::nullopt; }
    bool adTargetingEnabled() const { return false; }

    platform::Object* copy() const override;

    // The defaults every new model starts with ("&an", "&av", "&aid",
    // "paiVersion"), read once from the main bundle.
    static const PAIParameters& defaultParameters();
    static const PAIParameters& forcedParameters();
    // The next value of the process-wide cache buster.
    static std::uint64_t nextCacheBuster();

private:
    static std::optional<std::string> computedValue(const std::string& name, PAIDispatchSender* sender);
    PAIParameters _parameters;
};

// The tracker protocol.
class PAITracker : public platform::Object {
public:
    // A null value stores null, which is never sent.
    virtual void set(const std::string& parameterName, const std::optional<std::string>& value) = 0;
    virtual std::optional<std::string> get(const std::string& parameterName) = 0;
    virtual void send(const PAIParameters& parameters) = 0;
    virtual std::string name() const = 0;
};

class PAITrackerImpl : public PAITracker {
public:
    // Seconds since 1 January 2001; Date::now() unless a test sets a clock.
    using Clock = std::function<double()>;

    static PAITrackerImpl* trackerWithDispatcher(PAIDispatchSender* dispatcher, const std::string& name);
    // Refuses (logged) a missing dispatcher.
    bool initWithDispatcher(PAIDispatchSender* dispatcher, const std::string& name);

    void set(const std::string& parameterName, const std::optional<std::string>& value) override;
    std::optional<std::string> get(const std::string& parameterName) override;
    void send(const PAIParameters& parameters) override;
    std::string name() const override { return _name; }

    // The send path and set() without recording API usage: for the
    // exception handler and the tracked view controller.
    void setWithoutUsage(const std::string& parameterName, const std::optional<std::string>& value);
    void sendWithoutUsage(const PAIParameters& parameters);

    // The token bucket; true when the hit must be dropped.
    bool shouldRateLimit();
    double trackingCredits() const;
    void setClock(Clock clock);

    PAIDispatchSender* dispatcher() const { return _dispatcher.get(); }
    const PAIUsageTracker& usageTracker() const { return _usageTracker; }

private:
    void sendLocked(const PAIParameters& parameters);

    mutable std::recursive_mutex _lock;
    platform::Ref<PAIDispatchSender> _dispatcher;
    double _trackingCredits = 60.0;
    double _lastTrackTime = 0;
    std::string _name;
    platform::Ref<PAITrackerModel> _model;
    PAIUsageTracker _usageTracker;
    Clock _clock;
};
