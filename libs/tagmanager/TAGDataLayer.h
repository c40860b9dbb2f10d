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
// push may be called from any thread, and never waits for another to apply
// a push: one thread at a time applies a data layer's updates, in the order
// they were asked for. A push made while another thread applies them, or
// while the saved entries still load, is queued and applied after them, by
// that thread or by the data layer's own queue, so listeners and tags may
// run on another thread than the one that pushed. A push asked for during a
// push (by a listener, a tag or a macro, of this tag manager or another) or
// during a container's getter is queued and applied once the update under
// way (the getter) ends, and counts against that push's budget and
// allowance: it is charged to the budget by what it holds as it is asked
// for, and past the budget it is not applied.
//
// What enters is bounded (TAGLimits.h): an update whose key has too many
// parts, or that nests too deep, holds more than the model may (a key of any
// kind counted by all it holds) or holds an object of a kind the model
// cannot measure, is refused whole, with one line, before anything hears of
// it; so is a saved value at its load, and a prefix to clear. The model
// keeps what fits in its bytes: the values written least recently go first
// (TAGDataLayerModel.h). A save whose rows (each keyed by its whole dotted
// path) would pass the store's bytes is refused with one line.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Object.h"
#include "tagmanager/TAGDataLayerModel.h"
#include "tagmanager/util/TAGLimits.h"
#include "tagmanager/util/TAGObjects.h"

// Names the push loop: a push that set off more than 500 updates (logged).
inline constexpr const char* kTAGListenerPushLoop = "TAGListenerPushLoop";

class TAGDataLayer;

class TAGDataLayerListener : public platform::Object {
public:
    // The update as pushed (not expanded). May push.
    virtual void changed(TAGDictionary* update) = 0;
    // The tag manager's own listeners answer true: their work counts against
    // the budget of the push they hear, and once that is spent they hear no
    // more of it. An application's listener's time is its own, as its custom
    // tags' is.
    virtual bool isChargedToPush() const { return false; }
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
    // layer applies no push until it has (they wait in its queue).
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
    // application push (by its listeners and the tags they fire) or during
    // one getter may save together; past it they are kept in the model only,
    // with one warning.
    // The application's own update is saved whatever its size (the store
    // bounds what it keeps).
    static constexpr std::size_t kMaxSavedBytesPerPush = TAGLimits::kSavedBytesPerPush.value;

    // While one lives on a thread, what that thread asks of any data layer
    // (a push, a run of a container's tags) is queued, and applied once the
    // outermost one ends. A container's getters evaluate in one: a macro's
    // push-after-evaluate value is applied after the getter, never waits
    // for another thread's push, and counts against the getter's budget and
    // allowance of saved bytes as a tag's push counts against its push's.
    class QueuePushes {
    public:
        QueuePushes();
        ~QueuePushes();
        QueuePushes(const QueuePushes&) = delete;
        QueuePushes& operator=(const QueuePushes&) = delete;
    };

    // With a store that keeps nothing.
    bool init();
    // Asks the store to load; pushes are queued until it has answered.
    bool initWithPersistentStore(platform::Ref<TAGDataLayerPersistentStore> store);

    // Merges the update into the model and notifies the listeners on this
    // thread before it returns, when no other thread is applying updates and
    // the saved entries are in; otherwise queues it (see above) and returns
    // at once. Throws nothing: a listener's exception is logged and the
    // other listeners still hear the update; past 500 updates set off by one
    // push (listeners pushing each other for ever) the rest is dropped with
    // one line naming kTAGListenerPushLoop. When TAGLimits::kQueuedPushes
    // are waiting already, or TAGLimits::kQueuedPushBytes, it waits a second
    // for room, and is then refused (logged).
    void push(platform::Ref<TAGDictionary> update);
    // push of the dotted key expanded around the value.
    void pushValue(platform::Ref<platform::Object> value, const std::string& key);
    // The value at a dotted path: null when absent or under a list, the null
    // object at or below a null. A list or map comes back as a copy, so the
    // caller may read it while other threads push.
    platform::Ref<platform::Object> get(const std::string& key) const;
    // Runs `work` in this data layer's turn, as an update is applied: at
    // once on the thread applying its updates, else queued as a push is.
    // The rule runtime's evaluateTags runs so: only the thread applying its
    // data layer's updates takes a runtime's lock, which no thread then
    // waits for (the lock order is in TAGManager.h).
    void runInTurn(std::function<void()> work);

    void registerListener(platform::Ref<TAGDataLayerListener> listener);
    void unregisterListener(TAGDataLayerListener* listener);

    // Pushes the key as the null object and has the store drop the saved
    // entries of the key and of every key below it.
    void clearPersistentKeysWithPrefix(const std::string& key);

    // The store's answer: the entries go first, in order, each as a push of
    // its own (before the pushes queued meanwhile), and are applied on this
    // thread; the pushes queued meanwhile on the data layer's own queue.
    void onKeyValuesLoaded(const TAGKeyValues& keyValues);
    // Whether the store has answered and its entries were applied.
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
    struct PushAccount;
    struct Entry;
    struct Group;
    struct ThreadState;
    static ThreadState& thisThread();
    // The application's push (or run of tags): queued, when there is room,
    // and applied on this thread if no other has the turn.
    void applyFromApplication(std::shared_ptr<Group> group);
    void enqueue(std::shared_ptr<Group> group);
    // Takes the turn, unless another thread has it or the saved entries are
    // not in, and applies the queue up to `own`, the group this thread
    // queued, handing the rest to the data layer's own queue (all of it
    // when `own` is null).
    void applyIfIdle(const Group* own);
    // With the turn taken: the same, on this thread or the data layer's own
    // queue.
    void applyInTurn(const Group* own);
    void applyQueued(const Group* own);
    void handOff();
    void applyGroup(Group& group);
    // What this thread's outermost call left queued for its end.
    static void flushDeferred();
    void processUpdate(TAGDictionary* update, PushAccount& account);
    // An update pushed during a push (one with an account) saves within that
    // push's allowance of bytes.
    void savePersistentlyIfNeeded(const TAGDictionary* update, PushAccount* duringPush);
    // Whether an update is within the limits of keys, nesting and bytes,
    // and holds only objects the model can measure; one line (naming
    // `input`) when it is not. `bytes`: what it holds, as the model
    // measures it, when it is.
    static bool admits(const TAGDictionary& update, const std::string& input, std::size_t& bytes);
    // Room in the queue for a group of `bytes`, waiting a little for it when
    // `wait`; false, logged, when there is none.
    bool reserveRoom(std::size_t bytes, bool wait);
    // Whether a saved value may be pushed back; one line when not.
    static bool admitsSaved(const TAGKeyValue& keyValue);
    // Drops what the model cannot keep (the model's lock held), saying so
    // once a push.
    void boundModel(PushAccount& account);

    TAGDataLayerModel _model;
    mutable std::mutex _modelMutex;
    std::vector<platform::Ref<TAGDataLayerListener>> _listeners;
    mutable std::mutex _listenersMutex;
    platform::Ref<TAGDataLayerPersistentStore> _persistentStore;
    // The groups of updates waiting to be applied, oldest first; whether a
    // thread is applying them; whether the saved entries are in.
    std::mutex _queueMutex;
    std::condition_variable _roomCondition;
    std::deque<std::shared_ptr<Group>> _queue;
    std::size_t _queuedBytes = 0;  // of the groups in _queue
    bool _applying = false;
    bool _loaded = false;
    std::atomic<bool> _persistentStoreLoaded{false};
    // Applies what a thread's call left queued for others (hand-off).
    platform::Ref<platform::DispatchQueue> _applyQueue;
};
