#include "platform/foundation/UserDefaults.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/FileWriter.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Sandbox.h"

namespace fs = std::filesystem;

namespace platform {

namespace {

SharedInstance<UserDefaults> gStandard;

// The identifier becomes a file name, so only the characters of a
// reverse-DNS name are accepted; anything else could point the file
// elsewhere.
std::string preferencesFileStem() {
    Ref<Bundle> bundle = Bundle::mainBundle();
    auto id = bundle->bundleIdentifier();
    if (id && Sandbox::isSafeFileName(*id)) return *id;
    const std::string fallback = bundle->applicationName();
    if (id)
        log("UserDefaults: bundle identifier \"%s\" is not usable as a file name; using %s.plist", id->c_str(),
            fallback.c_str());
    return fallback;
}

// Null has no property-list form; a store holding one could never be written.
bool isPropertyListValue(const Value& v) {
    switch (v.type()) {
        case Value::Type::Null: return false;
        case Value::Type::Array: return std::all_of(v.arrayValue().begin(), v.arrayValue().end(), isPropertyListValue);
        case Value::Type::Dictionary:
            return std::all_of(v.dictionaryValue().begin(), v.dictionaryValue().end(),
                               [](const auto& entry) { return isPropertyListValue(entry.second); });
        default: return true;
    }
}

}  // namespace

UserDefaults* UserDefaults::standardUserDefaults() { return gStandard.get(); }

void UserDefaults::resetStandardUserDefaults() {
    Ref<UserDefaults> old = gStandard.take();
    if (old) (void)old->synchronize();  // a failure is logged; the store goes either way
}

void UserDefaults::loadIfNeeded() const {
    if (_loaded) return;
    _loaded = true;
    _path = (fs::path(Sandbox::preferencesDirectory()) / (preferencesFileStem() + ".plist")).string();
    // As the file writer will leave it: a write of this process not ended
    // yet is read from memory.
    if (!fileExists(_path)) return;
    auto bytes = readFile(_path);
    std::optional<Value> plist;
    if (bytes) plist = propertyListFromData(*bytes);
    if (plist && plist->isDictionary()) {
        _values = plist->dictionaryValue();
        return;
    }
    // Keep the file for inspection instead of overwriting it at the next
    // save; moved by the file writer, before the values' next write.
    const char* problem = bytes ? "is not a dictionary property list" : "cannot be read";
    const std::string aside = _path + ".corrupt";
    FileWriter::shared()->move(_path, aside);
    log("UserDefaults: %s %s; starting empty (moving it to %s)", _path.c_str(), problem, aside.c_str());
}

void UserDefaults::registerDefaults(const Value& dictionary) {
    assertion(dictionary.isDictionary(), "UserDefaults: registerDefaults needs a dictionary", __FILE__);
    std::lock_guard lock(_mutex);
    for (const auto& [key, value] : dictionary.dictionaryValue()) _registered[key] = value;
}

Value UserDefaults::objectForKey(const std::string& key) const {
    std::lock_guard lock(_mutex);
    loadIfNeeded();
    if (auto it = _values.find(key); it != _values.end()) return it->second;
    if (auto it = _registered.find(key); it != _registered.end()) return it->second;
    return {};
}

std::optional<std::string> UserDefaults::stringForKey(const std::string& key) const {
    Value v = objectForKey(key);
    switch (v.type()) {
        case Value::Type::String: return v.string();
        case Value::Type::Boolean: return std::string(v.boolValue() ? "1" : "0");
        case Value::Type::Integer: return std::to_string(v.integerValue());
        case Value::Type::Real: return v.stringValue();
        default: return std::nullopt;
    }
}

bool UserDefaults::boolForKey(const std::string& key) const {
    Value v = objectForKey(key);
    return (v.isNumber() || v.isString()) ? v.boolValue(false) : false;
}

std::int64_t UserDefaults::integerForKey(const std::string& key) const {
    Value v = objectForKey(key);
    return (v.isNumber() || v.isString()) ? v.integerValue(0) : 0;
}

float UserDefaults::floatForKey(const std::string& key) const { return static_cast<float>(doubleForKey(key)); }

double UserDefaults::doubleForKey(const std::string& key) const {
    Value v = objectForKey(key);
    return (v.isNumber() || v.isString()) ? v.realValue(0) : 0;
}

std::optional<Value::Array> UserDefaults::arrayForKey(const std::string& key) const {
    Value v = objectForKey(key);
    if (!v.isArray()) return std::nullopt;
    return v.arrayValue();
}

std::optional<Value::Dictionary> UserDefaults::dictionaryForKey(const std::string& key) const {
    Value v = objectForKey(key);
    if (!v.isDictionary()) return std::nullopt;
    return v.dictionaryValue();
}

std::optional<Data> UserDefaults::dataForKey(const std::string& key) const {
    Value v = objectForKey(key);
    if (!v.isData()) return std::nullopt;
    return v.data();
}

void UserDefaults::setObject(Value value, const std::string& key) {
    if (!value.isNull() && !isPropertyListValue(value))
        throw Exception(kInvalidArgumentException,
                        "Attempt to insert non-property list object " + value.description() + " for key " + key);
    {
        std::lock_guard lock(_mutex);
        loadIfNeeded();
        if (value.isNull()) {
            if (_values.erase(key) == 0) return;
        } else {
            auto it = _values.find(key);
            if (it != _values.end() && it->second == value) return;
            _values[key] = std::move(value);
        }
        _dirty = true;
    }
    // Outside the lock: observers usually read the store again.
    NotificationCenter::defaultCenter()->postNotification(kUserDefaultsDidChangeNotification, this);
}

std::uint64_t UserDefaults::handOver() {
    std::lock_guard lock(_mutex);
    loadIfNeeded();
    if (!_dirty) return _lastTicket;
    // setObject keeps out what a property list cannot hold, but a string
    // that is not UTF-8 still has no written form.
    std::optional<Data> bytes = propertyListData(Value(_values), PropertyListFormat::Binary);
    if (!bytes) {
        log("UserDefaults: cannot write %s: the values have no property-list form", _path.c_str());
        _lastFailure = Error(kPOSIXErrorDomain, EINVAL, _path + ": the values have no property-list form");
        return _lastTicket;
    }
    _dirty = false;
    const std::uint64_t handOver = ++_handOvers;
    // The writer's callback comes once the write has ended, on its thread;
    // it takes the lock this call holds, so it sees the ticket stored below.
    Ref<UserDefaults> self(this);
    _lastTicket = FileWriter::shared()->write(_path, std::move(*bytes), [self, handOver](const auto& failure) {
        std::lock_guard lock(self->_mutex);
        // Only the last hand-over says what the file holds.
        if (handOver != self->_handOvers) return;
        self->_lastFailure = failure;
        if (!failure) return;
        log("UserDefaults: cannot write %s (%s); the values are kept for the next save", self->_path.c_str(),
            failure->localizedDescription().c_str());
        self->_dirty = true;
    });
    return _lastTicket;
}

void UserDefaults::save() { (void)handOver(); }

bool UserDefaults::synchronize(std::optional<std::chrono::steady_clock::time_point> deadline) {
    const std::uint64_t ticket = handOver();
    if (ticket && !FileWriter::shared()->waitFor(ticket, deadline)) {
        log("UserDefaults: %s was not written yet at the deadline", preferencesPath().c_str());
        return false;
    }
    return !whyNotSaved();
}

std::optional<Error> UserDefaults::whyNotSaved() const {
    std::lock_guard lock(_mutex);
    // A write that failed says more than the one handed over again since.
    if (_lastFailure) return _lastFailure;
    if (_lastTicket && !FileWriter::shared()->hasEnded(_lastTicket))
        return Error(kFileWriterErrorDomain, static_cast<std::int64_t>(FileWriterError::StillWriting),
                     _path + ": its write had not ended");
    if (_dirty)
        return Error(kFileWriterErrorDomain, static_cast<std::int64_t>(FileWriterError::StillWriting),
                     _path + ": changed since it was last saved");
    return std::nullopt;
}

Value::Dictionary UserDefaults::dictionaryRepresentation() const {
    std::lock_guard lock(_mutex);
    loadIfNeeded();
    Value::Dictionary all = _registered;
    for (const auto& [key, value] : _values) all[key] = value;
    return all;
}

std::string UserDefaults::preferencesPath() const {
    std::lock_guard lock(_mutex);
    loadIfNeeded();
    return _path;
}

}  // namespace platform
