#include "tagmanager/TAGDataLayer.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string_view>
#include <utility>

#include "platform/foundation/Exception.h"
#include "platform/foundation/Log.h"
#include "tagmanager/TAGTypes.h"
#include "tagmanager/util/TAGEvaluationBudget.h"
#include "tagmanager/util/TAGLimits.h"
#include "tagmanager/util/TAGLog.h"

namespace {

// One outermost push runs at most this many updates before it is taken for
// a loop of listeners pushing each other.
constexpr int kMaxUpdatesPerPush = static_cast<int>(TAGLimits::kUpdatesPerPush.value);

// The parts of a dotted key, counted without splitting it.
std::size_t dottedParts(const std::string& key) { return std::count(key.begin(), key.end(), '.') + 1; }

// Nesting is bounded where updates enter (TAGDataLayer::admits), so the
// walks below go as deep as that bound at most.
void flatten(const TAGDictionary* map, const std::string& prefix, TAGKeyValues& out) {
    for (const auto& [key, value] : map->entries()) {
        const std::string path = prefix + TAGTypes::objectToString(key.get())->string();
        if (const auto* inner = dynamic_cast<const TAGDictionary*>(value.get())) {
            flatten(inner, path + ".", out);
        } else if (path != "ptm.lifetime") {
            out.push_back(TAGKeyValue::keyValue(path, value));
        }
    }
}

// About the bytes `object` takes once archived: its text, and a few bytes
// for every object.
std::size_t approximateBytes(const platform::Object* object) {
    constexpr std::size_t kPerObject = 16;
    if (const auto* string = dynamic_cast<const TAGString*>(object)) return kPerObject + string->string().size();
    if (const auto* array = dynamic_cast<const TAGArray*>(object)) {
        std::size_t bytes = kPerObject;
        for (const auto& element : array->objects()) bytes += approximateBytes(element.get());
        return bytes;
    }
    if (const auto* map = dynamic_cast<const TAGDictionary*>(object)) {
        std::size_t bytes = kPerObject;
        for (const auto& [key, value] : map->entries())
            bytes += approximateBytes(key.get()) + approximateBytes(value.get());
        return bytes;
    }
    return kPerObject;
}

// A lifetime's text: digits, optional white space and an optional unit
// letter, as the pattern ^(\d+)\s*([smhd]?)$ says, read in one pass. (The
// standard library's matcher recurses for each digit, and a text of a few
// hundred thousand, which a container's tag can push, overflows the stack.)
struct Lifetime {
    std::string digits;
    char unit = 0;  // 0: milliseconds
};
std::optional<Lifetime> parseLifetime(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == 0) return std::nullopt;
    Lifetime lifetime{text.substr(0, i)};
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    if (i < text.size() && std::string_view("smhd").find(text[i]) != std::string_view::npos) lifetime.unit = text[i++];
    if (i != text.size()) return std::nullopt;
    return lifetime;
}

// The data layer whose push lock this thread holds, and how many holds it
// has on it (a push's listeners push again on the same thread).
thread_local const TAGDataLayer* tHeldPushLayer = nullptr;
thread_local std::size_t tPushHolds = 0;

std::string describeLayerValue(const std::exception& e) {
    if (const auto* named = dynamic_cast<const platform::Exception*>(&e)) return named->name() + ": " + named->reason();
    return e.what();
}

}  // namespace

// --- TAGKeyValue ---------------------------------------------------------------------

TAGKeyValue* TAGKeyValue::keyValue(std::string key, platform::Ref<platform::Object> value) {
    auto* made = platform::makeAutoreleased<TAGKeyValue>();
    made->_key = std::move(key);
    made->_value = std::move(value);
    return made;
}

std::string TAGKeyValue::description() const {
    return "TAGKeyValue(" + _key + ", " + (_value ? _value->description() : "(null)") + ")";
}

bool TAGKeyValue::isEqual(const platform::Object* other) const {
    const auto* keyValue = dynamic_cast<const TAGKeyValue*>(other);
    if (!keyValue || keyValue->_key != _key) return false;
    if (!_value || !keyValue->_value) return _value.get() == keyValue->_value.get();
    return _value->isEqual(keyValue->_value.get());
}

std::size_t TAGKeyValue::hash() const {
    const std::uint64_t keyHash = std::hash<std::string>()(_key);
    const std::uint64_t valueHash = _value ? _value->hash() : 0;
    return static_cast<std::size_t>(31 * keyHash + 7 * valueHash);
}

platform::Object* TAGKeyValue::copy() const {
    auto made = platform::make<TAGKeyValue>();
    made->_key = _key;
    made->_value = _value;
    return made.leak();
}

// --- Stores and callbacks ------------------------------------------------------------

void TAGNoopDataLayerPersistentStore::loadSaved(platform::Ref<TAGDataLayerPersistentStoreCallback> callback) {
    callback->onKeyValuesLoaded({});
}

TAGDataLayerCallback* TAGDataLayerCallback::callbackWithDataLayer(platform::Ref<TAGDataLayer> dataLayer) {
    auto* made = platform::makeAutoreleased<TAGDataLayerCallback>();
    made->_dataLayer = std::move(dataLayer);
    return made;
}

void TAGDataLayerCallback::onKeyValuesLoaded(const TAGKeyValues& keyValues) {
    if (_dataLayer) _dataLayer->onKeyValuesLoaded(keyValues);
}

// --- TAGDataLayer --------------------------------------------------------------------

TAGDataLayer::PushHold::PushHold(TAGDataLayer& layer) {
    // Checked before the lock is waited for: a thread inside another data
    // layer's push that waited here could wait for a thread that, inside
    // this one's, waits for the other.
    if (tHeldPushLayer && tHeldPushLayer != &layer)
        platform::assertionFailure(
            "TAGDataLayer: code that runs inside a push to one tag manager's data layer (a "
            "listener, a tag or a macro) must not push to another tag manager's data layer "
            "or evaluate its tags");
    layer._pushLock.lock();
    _layer = &layer;
    if (tPushHolds++ == 0) tHeldPushLayer = &layer;
}

TAGDataLayer::PushHold::PushHold(PushHold&& other) noexcept : _layer(std::exchange(other._layer, nullptr)) {}

TAGDataLayer::PushHold& TAGDataLayer::PushHold::operator=(PushHold&& other) noexcept {
    if (this != &other) {
        release();
        _layer = std::exchange(other._layer, nullptr);
    }
    return *this;
}

TAGDataLayer::PushHold::~PushHold() { release(); }

void TAGDataLayer::PushHold::release() {
    if (!_layer) return;
    if (--tPushHolds == 0) tHeldPushLayer = nullptr;
    std::exchange(_layer, nullptr)->_pushLock.unlock();
}

bool TAGDataLayer::init() { return initWithPersistentStore(platform::make<TAGNoopDataLayerPersistentStore>()); }

bool TAGDataLayer::initWithPersistentStore(platform::Ref<TAGDataLayerPersistentStore> store) {
    if (!store) return false;
    _persistentStore = std::move(store);
    _persistentStore->loadSaved(TAGDataLayerCallback::callbackWithDataLayer(this));
    return true;
}

void TAGDataLayer::onKeyValuesLoaded(const TAGKeyValues& keyValues) {
    _loadingThread.store(std::this_thread::get_id());
    // The saved entries come in as one push, with one budget for whatever
    // they set off: the application's first push waits for them.
    TAGEvaluationBudget::Scope budget;
    // Whatever one entry does (a listener that throws, a push loop), the
    // others still load and the waiting pushes are let in at the end.
    for (const auto& keyValue : keyValues) {
        if (!keyValue || !keyValue->value() || !admitsSaved(*keyValue)) continue;
        try {
            pushWithoutWaitingForSaved(expandKey(keyValue->key(), keyValue->value()));
        } catch (const std::exception& e) {
            TAGLog::error("Pushing the saved value of " + keyValue->key() +
                          " threw an exception: " + describeLayerValue(e));
        } catch (...) {
            TAGLog::error("Pushing the saved value of " + keyValue->key() + " threw an exception");
        }
    }
    _loadingThread.store(std::thread::id());
    {
        std::lock_guard lock(_loadedMutex);
        _persistentStoreLoaded.store(true);
    }
    _loadedCondition.notify_all();
}

void TAGDataLayer::waitForSaved() {
    if (!_persistentStoreLoaded.load() && _loadingThread.load() != std::this_thread::get_id()) {
        std::unique_lock lock(_loadedMutex);
        _loadedCondition.wait(lock, [this] { return _persistentStoreLoaded.load(); });
    }
}

void TAGDataLayer::push(platform::Ref<TAGDictionary> update) {
    waitForSaved();
    pushWithoutWaitingForSaved(std::move(update));
}

TAGDataLayer::PushHold TAGDataLayer::holdPushes() {
    // Waiting with the lock held would keep out the saved entries waited for.
    waitForSaved();
    return PushHold(*this);
}

void TAGDataLayer::pushValue(platform::Ref<platform::Object> value, const std::string& key) {
    if (!admitsKey(key, "Data-layer update")) return;
    push(expandKey(key, std::move(value)));
}

void TAGDataLayer::pushWithoutWaitingForSaved(platform::Ref<TAGDictionary> update) {
    platform::assertion(update != nullptr, "TAGDataLayer: a pushed update must not be null");
    if (!admits(*update, "Data-layer update")) return;
    PushHold hold(*this);
    struct DepthGuard {
        std::atomic<std::int64_t>& depth;
        ~DepthGuard() { depth.fetch_sub(1); }
    };
    _updateQueue.push_front(update);
    const std::int64_t depthBefore = _pushDepth.fetch_add(1);
    DepthGuard guard{_pushDepth};
    if (depthBefore == 0) {
        // Everything this push sets off (listeners, the containers' rules
        // and the tags they fire, the pushes those make) shares one budget
        // of evaluation and one allowance of saved bytes.
        TAGEvaluationBudget::Scope budget;
        _savedBytesThisPush = 0;
        _saveAllowanceReported = false;
        _modelTrimReported = false;
        int processed = 0;
        while (!_updateQueue.empty()) {
            // What one update hands out goes when it has been processed.
            platform::AutoreleasePool each;
            platform::Ref<TAGDictionary> next = _updateQueue.back();
            _updateQueue.pop_back();
            processUpdate(next.get());
            if (++processed > kMaxUpdatesPerPush) {
                _updateQueue.clear();
                throw platform::Exception(kTAGListenerPushLoop,
                                          "Seems like an infinite loop of pushing to the data layer?");
            }
        }
    }
    platform::AutoreleasePool pool;
    savePersistentlyIfNeeded(update.get(), depthBefore != 0);
}

void TAGDataLayer::processUpdate(TAGDictionary* update) {
    {
        std::lock_guard lock(_modelMutex);
        for (const auto& [key, value] : update->entries())
            _model.merge(TAGTypes::objectToString(key.get())->string(), value.get());
        boundModel();
    }
    std::vector<platform::Ref<TAGDataLayerListener>> listeners;
    {
        std::lock_guard lock(_listenersMutex);
        listeners = _listeners;
    }
    for (const auto& listener : listeners) listener->changed(update);
}

TAGDictionary* TAGDataLayer::expandKey(const std::string& key, platform::Ref<platform::Object> value) {
    TAGDictionary* root = TAGDictionary::dictionary();
    TAGDictionary* current = root;
    std::size_t start = 0;
    for (std::size_t dot; (dot = key.find('.', start)) != std::string::npos; start = dot + 1) {
        TAGDictionary* inner = TAGDictionary::dictionary();
        current->setObject(inner, key.substr(start, dot - start));
        current = inner;
    }
    current->setObject(std::move(value), key.substr(start));
    return root;
}

platform::Ref<platform::Object> TAGDataLayer::get(const std::string& key) const {
    std::lock_guard lock(_modelMutex);
    return _model.get(key);
}

// ---- what may enter

bool TAGDataLayer::admitsKey(const std::string& key, const std::string& input) {
    return TAGLimits::within(input, TAGLimits::kKeyParts, dottedParts(key));
}

bool TAGDataLayer::admits(const TAGDictionary& update, const std::string& input) {
    constexpr std::size_t maxBytes = TAGLimits::kModelBytes.value;
    constexpr std::size_t maxDepth = TAGLimits::kValueDepth.value;
    std::size_t bytes = 0;
    for (const auto& [key, value] : update.entries()) {
        // A key may be any object; it is written as its string form.
        const TAGDataLayerModel::Size keySize = TAGDataLayerModel::measure(key.get(), maxBytes - bytes, maxDepth);
        if (keySize.depth > maxDepth) {
            TAGLimits::refuse(input, TAGLimits::kValueDepth, keySize.depth);
            return false;
        }
        bytes += keySize.bytes;
        if (bytes > maxBytes) break;
        const std::size_t parts = dottedParts(TAGTypes::objectToString(key.get())->string());
        if (!TAGLimits::within(input, TAGLimits::kKeyParts, parts)) return false;
        // Each part of the key is a map above the value.
        const TAGDataLayerModel::Size size =
            TAGDataLayerModel::measure(value.get(), maxBytes - bytes, maxDepth - parts);
        if (!TAGLimits::within(input, TAGLimits::kValueDepth, parts + size.depth)) return false;
        bytes += size.bytes;
        if (bytes > maxBytes) break;
    }
    return TAGLimits::within(input, TAGLimits::kModelBytes, bytes);
}

bool TAGDataLayer::admitsSaved(const TAGKeyValue& keyValue) {
    // Rows are read back from a file: one that breaks a limit (an older
    // program saved it, or the file was changed) is dropped, never pushed.
    // Its key is a path of maps, each part a level of the value.
    const std::string input = "Saved data-layer value";
    const std::size_t parts = dottedParts(keyValue.key());
    constexpr std::size_t maxDepth = TAGLimits::kValueDepth.value;
    if (!TAGLimits::within(input, TAGLimits::kValueDepth, parts)) return false;
    const TAGDataLayerModel::Size size =
        TAGDataLayerModel::measure(keyValue.value(), TAGLimits::kModelBytes.value, maxDepth - parts);
    return TAGLimits::within(input, TAGLimits::kValueDepth, parts + size.depth) &&
           TAGLimits::within(input, TAGLimits::kModelBytes, keyValue.key().size() + size.bytes);
}

void TAGDataLayer::boundModel() {
    constexpr std::size_t maxBytes = TAGLimits::kModelBytes.value;
    if (_model.bytes() <= maxBytes) return;
    const std::size_t dropped = _model.trim(maxBytes);
    if (!std::exchange(_modelTrimReported, true))
        TAGLog::warning(
            platform::format("The data layer dropped %zu values written least recently: the model "
                             "keeps at most %zu %s",
                             dropped, maxBytes, TAGLimits::kModelBytes.name));
}

void TAGDataLayer::registerListener(platform::Ref<TAGDataLayerListener> listener) {
    if (!listener) return;
    std::lock_guard lock(_listenersMutex);
    for (const auto& held : _listeners)
        if (held.get() == listener.get()) return;
    _listeners.push_back(std::move(listener));
}

void TAGDataLayer::unregisterListener(TAGDataLayerListener* listener) {
    std::lock_guard lock(_listenersMutex);
    std::erase_if(_listeners, [listener](const auto& held) { return held.get() == listener; });
}

void TAGDataLayer::clearPersistentKeysWithPrefix(const std::string& key) {
    if (!admitsKey(key, "Clearing saved data-layer values")) return;
    auto update = TAGDictionary::dictionary();
    update->setObject(TAGNull::null(), key);
    push(update);
    _persistentStore->clearKeysWithPrefix(key);
}

std::optional<std::uint64_t> TAGDataLayer::getLifetimeValue(const TAGDictionary* update) {
    const auto* ptm = dynamic_cast<const TAGDictionary*>(update ? update->objectForKey("ptm") : nullptr);
    const platform::Object* lifetime = ptm ? ptm->objectForKey("lifetime") : nullptr;
    if (!lifetime) return std::nullopt;
    const std::string text = TAGTypes::objectToString(lifetime)->string();
    const std::optional<Lifetime> parsed = parseLifetime(text);
    if (!parsed) {
        TAGLog::info("unknown lifetime: " + TAGLimits::excerpt(text));
        return std::nullopt;
    }
    // Digits too many for a 64-bit integer read as a double: no lifetime.
    platform::Ref<TAGNumber> number = TAGTypes::numberWithString(parsed->digits);
    if (!number || number->isFloatingType()) {
        TAGLog::warning("illegal number in lifetime value: " + TAGLimits::excerpt(text));
        return std::nullopt;
    }
    const auto amount = static_cast<std::uint64_t>(number->int64Value());
    if (amount == 0) {
        TAGLog::warning("non-positive lifetime: " + TAGLimits::excerpt(text));
        return std::nullopt;
    }
    const char unit = parsed->unit;
    const std::uint64_t scale = unit == 'd'   ? 86'400'000
                                : unit == 'h' ? 3'600'000
                                : unit == 'm' ? 60'000
                                : unit == 's' ? 1'000
                                              : 1;
    // A lifetime past what the clock can count is as good as for ever.
    if (amount > std::numeric_limits<std::uint64_t>::max() / scale) return std::numeric_limits<std::uint64_t>::max();
    return amount * scale;
}

void TAGDataLayer::savePersistentlyIfNeeded(const TAGDictionary* update, bool pushedDuringAPush) {
    const std::optional<std::uint64_t> lifetime = getLifetimeValue(update);
    if (!lifetime) return;
    TAGKeyValues keyValues;
    flatten(update, "", keyValues);
    // What the application pushes it means to keep; what listeners and tags
    // push during its push (a container's tag may push on every event it
    // fires on) may add only so much to the store.
    if (pushedDuringAPush) {
        std::size_t bytes = 0;
        for (const auto& keyValue : keyValues) bytes += keyValue->key().size() + approximateBytes(keyValue->value());
        if (bytes > kMaxSavedBytesPerPush - std::min(_savedBytesThisPush, kMaxSavedBytesPerPush)) {
            if (!std::exchange(_saveAllowanceReported, true))
                TAGLog::warning(
                    platform::format("Not saving updates pushed during a push past %zu bytes; "
                                     "their values are kept in the data layer only",
                                     kMaxSavedBytesPerPush));
            return;
        }
        _savedBytesThisPush += bytes;
    }
    _persistentStore->saveKeyValues(keyValues, *lifetime);
}
