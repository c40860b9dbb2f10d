/*
 * Keeps a tracker's parameters, limits how often hits go out, and hands each passed hit to the
 * dispatcher as a copy of the model with the hit's own parameters on top. The copy is taken under
 * the tracker's lock, so a later set() does not alter a hit already queued. buildDictionary()
 * turns such a model into the final hit by layering computed, default, stored and forced values.
 * Public calls record API usage first and then share the unrecorded path.
 */
#include "analytics/PAITracker.h"

#include <random>

#include "analytics/PAIFields.h"
#include "analytics/PAIHitUtil.h"
#include "analytics/PAILogger.h"
#include "analytics/PAIStringUtil.h"
#include "platform/foundation/Bundle.h"

namespace {

std::atomic<std::uint64_t>& cacheBuster() {
    // Seeded once with 64 random bits, 32 from each draw, so separate runs are unlikely to start
    // at the same point; the atomic then lets threads count on from there.
    static std::atomic<std::uint64_t> value = [] {
        std::random_device device;
        std::uint64_t high = device();
        std::uint64_t low = device();
        return (high << 32) | (low & 0xFFFFFFFFu);
    }();
    return value;
}

const char* const kComputed[] = {kPAILanguage, kPAIClientId, kPAIScreenResolution};

}  // namespace

// ---------------------------------------------------------------------------
// PAITrackerModel

PAITrackerModel::PAITrackerModel() : _parameters(defaultParameters()) {}

const PAIParameters& PAITrackerModel::defaultParameters() {
    // Trackers on other threads read these while a returning program's exit
    // runs, so they are made once and never destroyed.
    static const PAIParameters& defaults = *new PAIParameters([] {
        PAIParameters d;
        const platform::Ref<platform::Bundle> bundle = platform::Bundle::mainBundle();
        std::string name = bundle ? bundle->objectForInfoDictionaryKey("CFBundleName").stringValue() : "";
        std::string identifier = bundle ? bundle->objectForInfoDictionaryKey("CFBundleIdentifier").stringValue() : "";
        std::string version =
            bundle ? bundle->objectForInfoDictionaryKey("CFBundleShortVersionString").stringValue() : "";
        // The bundle identifier stands in for a missing name; with neither, the application name
        // is left out of the defaults.
        if (!name.empty()) {
            d[kPAIAppName] = name;
        } else if (!identifier.empty()) {
            d[kPAIAppName] = identifier;
        } else {
            PAI_LOG_WARNING("could not load application name or identifier.");
        }
        if (!version.empty()) d[kPAIAppVersion] = version;
        if (!identifier.empty()) d[kPAIAppId] = identifier;
        d["paiVersion"] = "3.06";
        return d;
    }());
    return defaults;
}

const PAIParameters& PAITrackerModel::forcedParameters() {
    static const PAIParameters& forced = *new PAIParameters{{kPAIClientVersion, "mi3.0.6"}, {kPAIVersion, "1"}};
    return forced;
}

std::uint64_t PAITrackerModel::nextCacheBuster() { return cacheBuster().fetch_add(1); }

std::optional<std::string> PAITrackerModel::computedValue(const std::string& name, PAIDispatchSender* sender) {
    if (name == kPAILanguage) return PAIHitUtil::systemLanguage();
    if (name == kPAIScreenResolution) return PAIHitUtil::systemScreenResolution();
    if (name == kPAIClientId) {
        if (!sender) return std::nullopt;
        std::string id = sender->clientId();
        if (id.empty()) return std::nullopt;
        return id;
    }
    return std::nullopt;
}

std::optional<std::string> PAITrackerModel::get(const std::string& name, PAIDispatchSender* sender) {
    auto it = _parameters.find(name);
    // A stored entry ends the search even when it is null, so setting "&ul" to null hides the
    // computed language.
    if (it != _parameters.end()) {
        if (it->second.isString()) return it->second.string();
        return std::nullopt;
    }
    return computedValue(name, sender);
}

// Later layers win, so the order of the loops is the precedence: a stored null replaces a computed
// or default value, and nothing a caller stores can replace a forced one or the cache buster.
PAIParameters PAITrackerModel::buildDictionary(PAIDispatchSender* sender) const {
    PAIParameters hit;
    for (const char* name : kComputed) {
        auto value = computedValue(name, sender);
        hit[name] = value ? platform::Value(*value) : platform::Value();
    }
    for (const auto& [name, value] : defaultParameters()) hit[name] = value;
    for (const auto& [name, value] : _parameters) hit[name] = value;
    for (const auto& [name, value] : forcedParameters()) hit[name] = value;
    hit[kPAICacheBuster] = PAIStringUtil::uintString(nextCacheBuster());
    return hit;
}

platform::Object* PAITrackerModel::copy() const {
    auto model = platform::make<PAITrackerModel>();
    // Replaces the defaults the constructor filled in, so a default erased from this model stays
    // erased in the copy's parameters.
    model->_parameters = _parameters;
    return model.leak();
}

// ---------------------------------------------------------------------------
// PAITrackerImpl

PAITrackerImpl* PAITrackerImpl::trackerWithDispatcher(PAIDispatchSender* dispatcher, const std::string& name) {
    return platform::makeAutoreleased<PAITrackerImpl>(
        [&](PAITrackerImpl& t) { return t.initWithDispatcher(dispatcher, name); });
}

bool PAITrackerImpl::initWithDispatcher(PAIDispatchSender* dispatcher, const std::string& name) {
    if (!dispatcher) {
        PAI_LOG_ERROR("initialization failed: dispatcher is required.");
        return false;
    }
    _dispatcher = dispatcher;
    _name = name;
    _model = platform::make<PAITrackerModel>();
    return true;
}

void PAITrackerImpl::setClock(Clock clock) {
    std::lock_guard<std::recursive_mutex> lock(_lock);
    _clock = std::move(clock);
}

double PAITrackerImpl::trackingCredits() const {
    std::lock_guard<std::recursive_mutex> lock(_lock);
    return _trackingCredits;
}

void PAITrackerImpl::set(const std::string& parameterName, const std::optional<std::string>& value) {
    _usageTracker.trackInstanceAction("set:value:");
    setWithoutUsage(parameterName, value);
}

void PAITrackerImpl::setWithoutUsage(const std::string& parameterName, const std::optional<std::string>& value) {
    std::lock_guard<std::recursive_mutex> lock(_lock);
    _model->set(parameterName, value ? platform::Value(*value) : platform::Value());
}

std::optional<std::string> PAITrackerImpl::get(const std::string& parameterName) {
    _usageTracker.trackInstanceAction("get:");
    std::lock_guard<std::recursive_mutex> lock(_lock);
    return _model->get(parameterName, _dispatcher.get());
}

void PAITrackerImpl::send(const PAIParameters& parameters) {
    _usageTracker.trackInstanceAction("send:");
    sendWithoutUsage(parameters);
}

void PAITrackerImpl::sendWithoutUsage(const PAIParameters& parameters) {
    std::lock_guard<std::recursive_mutex> lock(_lock);
    sendLocked(parameters);
}

void PAITrackerImpl::sendLocked(const PAIParameters& parameters) {
    auto type = parameters.find(kPAIHitType);
    std::string hitType = (type != parameters.end() && type->second.isString()) ? type->second.string() : "";
    if (hitType.empty()) PAI_LOG_WARNING("Bad or missing hit type.");
    // Transaction and item hits stop at the type test, so they neither spend a credit nor move
    // _lastTrackTime. A hit without a type is only warned about and still goes through the
    // limiter.
    if (hitType != kPAITransaction && hitType != kPAIItem && shouldRateLimit()) {
        PAI_LOG_INFO("Excessive tracking detected and throttled.");
        return;
    }
    // Set on the tracker's own model before the copy, so the hit takes it along; a throttled hit
    // returns before the sequence is read.
    _model->set(kPAIUsage, PAIUsageTracker::getUsageSequence());
    platform::Ref<PAITrackerModel> hit =
        platform::Ref<PAITrackerModel>::adopt(static_cast<PAITrackerModel*>(_model->copy()));
    for (const auto& [name, value] : parameters) hit->set(name, value);
    _dispatcher->queueModel(hit);
}

bool PAITrackerImpl::shouldRateLimit() {
    // sendLocked() calls this with _lock already held, which works because the mutex is recursive.
    std::lock_guard<std::recursive_mutex> lock(_lock);
    double now = _clock ? _clock() : platform::Date::now().timeIntervalSinceReferenceDate();
    // A _lastTrackTime of 0 means no hit has come yet. A clock that was set back earns nothing,
    // and counting goes on from the new time. With 0.5 credits and 3 seconds gone, 1.5 are earned,
    // making 2.0, and the hit leaves 1.0.
    if (_lastTrackTime != 0 && _trackingCredits < 60.0 && now > _lastTrackTime) {
        _trackingCredits = std::min(60.0, _trackingCredits + (now - _lastTrackTime) / 2.0);
    }
    // Moved on for dropped hits too, whose earnings are kept: from 0 credits, hits one second
    // apart see 0.5 and are dropped, then 1.0 and pass.
    _lastTrackTime = now;
    if (_trackingCredits >= 1.0) {
        _trackingCredits -= 1.0;
        return false;
    }
    return true;
}
