#include "platform/foundation/UserDefaults.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Exception.h"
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
    std::error_code ec;
    if (!fs::exists(_path, ec)) return;
    auto bytes = readFile(_path);
    std::optional<Value> plist;
    if (bytes) plist = propertyListFromData(*bytes);
    if (plist && plist->isDictionary()) {
        _values = plist->dictionaryValue();
        return;
    }
    // Keep the file for inspection instead of overwriting it at the next synchronize.
    const char* problem = bytes ? "is not a dictionary property list" : "cannot be read";
    std::string aside = _path + ".corrupt";
    fs::rename(_path, aside, ec);
    if (ec)
        log("UserDefaults: %s %s; starting empty", _path.c_str(), problem);
    else
        log("UserDefaults: %s %s; starting empty (moved to %s)", _path.c_str(), problem, aside.c_str());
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

bool UserDefaults::synchronize() {
    std::lock_guard lock(_mutex);
    loadIfNeeded();
    if (!_dirty) return true;
    // Make sure the folder is there even if something removed it since the first read.
    std::error_code ec;
    fs::create_directories(fs::path(_path).parent_path(), ec);
    if (!writePropertyList(Value(_values), _path, PropertyListFormat::Binary)) {
        log("UserDefaults: cannot write %s", _path.c_str());
        return false;
    }
    _dirty = false;
    return true;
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
