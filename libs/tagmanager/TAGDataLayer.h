// The tag manager's one model of what the application told it: pushed maps
// merge into a tree of maps and lists, and each push is handed, as pushed, to
// every listener. A push whose "ptm" map has a "lifetime" ("2h", "10 s", "5")
// also saves its values in a persistent store, which pushes them back before
// anything else at the next start.
//
//   auto layer = platform::make<TAGDataLayer>([&](TAGDataLayer& d) { return d.initWithPersistentStore(store); });
//   layer->pushValue(TAGString::stringWithString("opened"), "event");
//   layer->get("user.id");     // a dotted path; null when absent
//
// push may be called from any thread; pushes are serialised, and a listener
// that pushes from changed() has its update queued behind the current one.
// A thread holds the push lock of one data layer at a time: code that runs
// inside a push (listeners, tags, macros) may not push to another tag
// manager's data layer, nor evaluate its tags; the attempt throws at once
// (an assertion), where two threads doing it the other way round would wait
// for each other for ever.
//
// What enters is bounded (TAGLimits.h): an update whose key has too many
// parts, or that nests too deep or holds more than the model may, is refused
// whole, with one line, before anything hears of it; so is a saved value at
// its load, and a prefix to clear. The model keeps what fits in its bytes:
// the values written least recently go first (TAGDataLayerModel.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/Object.h"
#include "tagmanager/TAGDataLayerModel.h"
#include "tagmanager/util/TAGLimits.h"
#include "tagmanager/util/TAGObjects.h"

// Named exception of a push that ran more than 500 updates in a row.
inline constexpr const char* kTAGListenerPushLoop = "TAGListenerPushLoop";

class TAGDataLayer;

class TAGDataLayerListener : public platform::Object {
public:
    // The update as pushed (not expanded). May push.
    virtual void changed(TAGDictionary* update) = 0;
};

// One saved or loaded entry: a dotted key and its value.
class TAGKeyValue : public platform::Object {
public:
    static TAGKeyValue* keyValue(std::string key, platform::Ref<platform::Object> value);

    const std::string& key() const { return _key; }
    platform::Object* value() const { return _value.get(); }

    std::string description() const override;
    bool isEqual(const platform::Object* other) const override;
    // 31 × the key's hash + 7 × the value's, wrapping.
    std::size_t hash() const override;
    platform::Object* copy() const override;

private:
    std::string _key;
    platform::Ref<platform::Object> _value;
};

using TAGKeyValues = std::vector<platform::Ref<TAGKeyValue>>;

class TAGDataLayerPersistentStoreCallback : public platform::Object {
public:
    virtual void onKeyValuesLoaded(const TAGKeyValues& keyValues) = 0;
};

class TAGDataLayerPersistentStore : public platform::Object {
public:
    virtual void saveKeyValues(const TAGKeyValues& keyValues, std::uint64_t lifetimeInMillis) = 0;
    // Must answer the callback exactly once, whatever goes wrong: the data
    // layer takes no new push until it has.
    virtual void loadSaved(platform::Ref<TAGDataLayerPersistentStoreCallback> callback) = 0;
    // Drops the entries of `prefix` and of every key below it ("prefix.").
    virtual void clearKeysWithPrefix(const std::string& prefix) = 0;
};

// Keeps nothing; answers a load at once, on the calling thread, with nothing.
class TAGNoopDataLayerPersistentStore : public TAGDataLayerPersistentStore {
public:
    void saveKeyValues(const TAGKeyValues&, std::uint64_t) override {}
    void loadSaved(platform::Ref<TAGDataLayerPersistentStoreCallback> callback) override;
    void clearKeysWithPrefix(const std::string&) override {}
};

// Hands a store's loaded entries to its data layer (held strongly until then).
class TAGDataLayerCallback : public TAGDataLayerPersistentStoreCallback {
public:
    static TAGDataLayerCallback* callbackWithDataLayer(platform::Ref<TAGDataLayer> dataLayer);
    void onKeyValuesLoaded(const TAGKeyValues& keyValues) override;

private:
    platform::Ref<TAGDataLayer> _dataLayer;
};

class TAGDataLayer : public platform::Object {
public:
    // The most bytes (about, as archived) that the updates pushed during one
    // application push, by its listeners and the tags they fire, may save
    // together; past it they are kept in the model only, with one warning.
    // The application's own update is saved whatever its size (the store
    // bounds what it keeps).
    static constexpr std::size_t kMaxSavedBytesPerPush = TAGLimits::kSavedBytesPerPush.value;

    // The push lock, held by this thread until the hold ends (holdPushes).
    class PushHold {
    public:
        PushHold() = default;
        PushHold(PushHold&& other) noexcept;
        PushHold& operator=(PushHold&& other) noexcept;
        PushHold(const PushHold&) = delete;
        PushHold& operator=(const PushHold&) = delete;
        ~PushHold();

    private:
        friend class TAGDataLayer;
        explicit PushHold(TAGDataLayer& layer);
        void release();

        TAGDataLayer* _layer = nullptr;
    };

    // With a store that keeps nothing.
    bool init();
    // Asks the store to load; push waits until it has answered.
    bool initWithPersistentStore(platform::Ref<TAGDataLayerPersistentStore> store);

    // Waits for the saved entries, then merges and notifies. Throws
    // platform::Exception named kTAGListenerPushLoop past 500 updates in one
    // run, and lets a listener's exception through; the data layer stays
    // usable after either.
    void push(platform::Ref<TAGDictionary> update);
    // push of the dotted key expanded around the value.
    void pushValue(platform::Ref<platform::Object> value, const std::string& key);
    // The value at a dotted path: null when absent or under a list, the null
    // object at or below a null. A list or map comes back as a copy, so the
    // caller may read it while other threads push.
    platform::Ref<platform::Object> get(const std::string& key) const;
    // Keeps other threads' pushes out until the hold returned ends; this
    // thread may go on pushing. Like a push, it first waits for the saved
    // entries. The rule runtime's evaluateTags takes it before its own lock,
    // as the tag manager's lock order says (TAGManager.h). Throws (an
    // assertion) on a thread that holds another data layer's push lock.
    [[nodiscard]] PushHold holdPushes();

    void registerListener(platform::Ref<TAGDataLayerListener> listener);
    void unregisterListener(TAGDataLayerListener* listener);

    // Pushes the key as the null object and has the store drop the saved
    // entries of the key and of every key below it.
    void clearPersistentKeysWithPrefix(const std::string& key);

    // The store's answer; pushes the entries in order, then lets pushes in.
    void onKeyValuesLoaded(const TAGKeyValues& keyValues);
    bool persistentStoreLoaded() const { return _persistentStoreLoaded.load(); }

    // "a.b.c" and a value -> {a: {b: {c: value}}}. Check the key first
    // (admitsKey): each part is a map.
    static TAGDictionary* expandKey(const std::string& key, platform::Ref<platform::Object> value);
    // Whether a dotted key has few enough parts to push or clear; one line
    // (naming `input`) when it has not.
    static bool admitsKey(const std::string& key, const std::string& input);
    // The lifetime of an update in milliseconds, from update["ptm"]["lifetime"];
    // nothing (logged) when absent or malformed.
    static std::optional<std::uint64_t> getLifetimeValue(const TAGDictionary* update);

private:
    void waitForSaved();
    void pushWithoutWaitingForSaved(platform::Ref<TAGDictionary> update);
    void processUpdate(TAGDictionary* update);
    // An update pushed during another push saves within that push's
    // allowance of bytes.
    void savePersistentlyIfNeeded(const TAGDictionary* update, bool pushedDuringAPush);
    // Whether an update is within the limits of keys, nesting and bytes;
    // one line (naming `input`) when it is not.
    static bool admits(const TAGDictionary& update, const std::string& input);
    // Whether a saved value may be pushed back; one line when not.
    static bool admitsSaved(const TAGKeyValue& keyValue);
    // Drops what the model cannot keep (the model's lock held).
    void boundModel();

    TAGDataLayerModel _model;
    mutable std::mutex _modelMutex;
    std::vector<platform::Ref<TAGDataLayerListener>> _listeners;
    mutable std::mutex _listenersMutex;
    // Newest at the front, taken from the back.
    std::deque<platform::Ref<TAGDictionary>> _updateQueue;
    std::recursive_mutex _pushLock;
    std::atomic<std::int64_t> _pushDepth{0};
    // Under the push lock: what the updates pushed during the current
    // outermost push have saved, and whether it said it would save no more.
    std::size_t _savedBytesThisPush = 0;
    bool _saveAllowanceReported = false;
    // Under the push lock: whether the current outermost push said that the
    // model dropped values to make room.
    bool _modelTrimReported = false;
    platform::Ref<TAGDataLayerPersistentStore> _persistentStore;
    std::mutex _loadedMutex;
    std::condition_variable _loadedCondition;
    std::atomic<bool> _persistentStoreLoaded{false};
    // The thread pushing the loaded entries, while it does: a listener that
    // pushes from there must not wait for the load it is part of.
    std::atomic<std::thread::id> _loadingThread{};
};
