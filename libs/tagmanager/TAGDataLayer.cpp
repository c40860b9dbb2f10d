#include "tagmanager/TAGDataLayer.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <limits>
#include <string_view>
#include <utility>

#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/ExitTime.h"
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

// The update's values as saved rows, each keyed by its dotted path, and
// their bytes: each path made and each value as the model measures it.
// Every row repeats the path above it, so that a long key above many values
// makes rows far larger than the update: the walk stops (false) as soon as
// they pass `maxBytes`. Nesting is bounded where updates enter
// (TAGDataLayer::admits), so the walk goes as deep as that bound at most.
bool flatten(const TAGDictionary* map, const std::string& prefix, std::size_t maxBytes, TAGKeyValues& out,
             std::size_t& bytes) {
    for (const auto& [key, value] : map->entries()) {
        const std::string path = prefix + TAGTypes::objectToString(key.get())->string();
        bytes += path.size();
        if (const auto* inner = dynamic_cast<const TAGDictionary*>(value.get())) {
            if (bytes > maxBytes || !flatten(inner, path + ".", maxBytes, out, bytes)) return false;
        } else if (path != "ptm.lifetime") {
            bytes += TAGDataLayerModel::measure(value.get(), maxBytes - std::min(bytes, maxBytes),
                                                TAGLimits::kValueDepth.value)
                         .bytes;
            out.push_back(TAGKeyValue::keyValue(path, value));
        }
        if (bytes > maxBytes) return false;
    }
    return true;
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

// What an exception says, as a log line quotes it: a listener's may be of
// any length.
std::string describeLayerValue(const std::exception& e) {
    if (const auto* named = dynamic_cast<const platform::Exception*>(&e))
        return TAGLimits::excerpt(named->name() + ": " + named->reason());
    return TAGLimits::excerpt(e.what());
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

bool TAGDataLayer::init() { return initWithPersistentStore(platform::make<TAGNoopDataLayerPersistentStore>()); }

bool TAGDataLayer::initWithPersistentStore(platform::Ref<TAGDataLayerPersistentStore> store) {
    if (!store) return false;
    _applyQueue = platform::DispatchQueue::serial("tagmanager.datalayer");
    _persistentStore = std::move(store);
    _persistentStore->loadSaved(TAGDataLayerCallback::callbackWithDataLayer(this));
    return true;
}

// --- Turns ------------------------------------------------------------------------------
//
// No thread waits for another to apply a push. Each data layer keeps a queue
// of groups, a group being what one call asked of it (the application's push,
// a getter's pushes, the pushes an update of another data layer made); one
// thread at a time has the turn and applies them, oldest first:
//
//   a push on a thread with no call under     a new group at the back; this
//   way (the application's)                   thread takes the turn when no
//                                             one has it and applies up to
//                                             its own group, then hands what
//                                             others queued meanwhile to the
//                                             data layer's own queue; when
//                                             someone has it, it returns
//   a push to the data layer whose group      the back of that group: after
//   this thread applies (listeners, tags,     the update under way, in the
//   macros)                                   order asked
//   any other push during a call (a getter,   kept on the thread until its
//   another data layer's update)              outermost call ends, then a
//                                             group in each data layer asked
//
// A group's updates share its account: one budget of evaluation, one count
// of updates for the push loop, one allowance of saved bytes; the groups a
// call's pushes to other data layers make carry the same account along, so
// that listeners forwarding between two tag managers end as one push loop
// does. The saved entries go in front of the queue when the store answers;
// until then updates wait in it. A runtime's evaluateTags runs as an entry of
// the queue (runInTurn), so only the thread with the turn takes its
// runtimes' locks. The queue holds at most kMaxQueuedGroups, and at most
// kMaxQueuedBytes of updates as TAGDataLayerModel::measure counts them: a push
// of the application that finds it full waits a little for room, then is
// refused; the pushes a call left queued are refused at once (the thread may
// be the one that makes room).

namespace {

constexpr const char* kPushLoopReason = "Seems like an infinite loop of pushing to the data layer?";
// A queue this long means pushes come faster than the containers' rules
// can be run; a push then waits this long for room before it is refused.
constexpr std::size_t kMaxQueuedGroups = TAGLimits::kQueuedPushes.value;
constexpr std::size_t kMaxQueuedBytes = TAGLimits::kQueuedPushBytes.value;
// What a queued run of work (a closure) is counted as.
constexpr std::size_t kWorkBytes = TAGDataLayerModel::kObjectBytes;
constexpr auto kRoomWait = std::chrono::seconds(1);

}  // namespace

struct TAGDataLayer::PushAccount {
    TAGEvaluationBudget::AccountRef budget;
    std::atomic<int> applied{0};
    std::atomic<bool> looped{false};
    // What updates pushed during the call have saved, and whether it said
    // it would save no more.
    std::mutex savedMutex;
    std::size_t savedBytes = 0;
    bool saveAllowanceReported = false;
    // Whether it said that the model dropped values to make room.
    std::atomic<bool> modelTrimReported{false};

    static std::shared_ptr<PushAccount> make(TAGEvaluationBudget::AccountRef budget) {
        auto account = std::make_shared<PushAccount>();
        account->budget = budget ? std::move(budget) : TAGEvaluationBudget::newAccount();
        return account;
    }
};

// An update to apply, or work to run in the data layer's turn, and the bytes
// it counts for while it waits.
struct TAGDataLayer::Entry {
    platform::Ref<TAGDictionary> update;
    std::function<void()> work;
    std::size_t bytes = kWorkBytes;
};

struct TAGDataLayer::Group {
    std::shared_ptr<PushAccount> account;
    // Taken from the front by the one thread applying the group, which is
    // also the only one adding to its back.
    std::deque<Entry> entries;
    // The application's own update, saved once its group is applied, unless
    // that ended in a push loop.
    platform::Ref<TAGDictionary> saveAtEnd;
    // The last of the saved entries: once it is applied, they all are.
    bool lastSaved = false;
    // Of its entries, while it waits in the queue (the saved entries count
    // for nothing: the store bounds them).
    std::size_t bytes = 0;
};

struct TAGDataLayer::ThreadState {
    // One for each call under way on the thread, innermost last: a group
    // being applied (layer and group set; only ever the outermost) or a
    // QueuePushes.
    struct Frame {
        TAGDataLayer* layer = nullptr;
        Group* group = nullptr;
    };
    struct Deferred {
        platform::Ref<TAGDataLayer> layer;
        Entry entry;
        std::shared_ptr<PushAccount> account;
    };
    std::vector<Frame> frames;
    // The outermost call's account, made when first needed.
    std::shared_ptr<PushAccount> account;
    std::vector<Deferred> deferred;

    Frame* applying(const TAGDataLayer* layer) {
        for (auto frame = frames.rbegin(); frame != frames.rend(); ++frame)
            if (frame->layer == layer) return &*frame;
        return nullptr;
    }
    const std::shared_ptr<PushAccount>& outermostAccount() {
        if (!account) account = PushAccount::make(TAGEvaluationBudget::current());
        return account;
    }
    void popFrame() {
        frames.pop_back();
        if (frames.empty()) account = nullptr;
    }
};

TAGDataLayer::ThreadState& TAGDataLayer::thisThread() {
    // Only its own thread reads it.
    PLATFORM_DESTROYED_AT_EXIT_BEGIN
    thread_local ThreadState state;
    PLATFORM_DESTROYED_AT_EXIT_END
    return state;
}

TAGDataLayer::QueuePushes::QueuePushes() { thisThread().frames.push_back({}); }

TAGDataLayer::QueuePushes::~QueuePushes() {
    thisThread().popFrame();
    try {
        flushDeferred();
    } catch (const std::exception& e) {
        TAGLog::error("Applying queued pushes threw an exception: " + describeLayerValue(e));
    } catch (...) {
        TAGLog::error("Applying queued pushes threw an exception");
    }
}

void TAGDataLayer::onKeyValuesLoaded(const TAGKeyValues& keyValues) {
    // Each entry is a push of its own, as the application's are; together
    // they have one budget for whatever they set off.
    const TAGEvaluationBudget::AccountRef budget = TAGEvaluationBudget::newAccount();
    std::vector<std::shared_ptr<Group>> groups;
    for (const auto& keyValue : keyValues) {
        if (!keyValue || !keyValue->value() || !admitsSaved(*keyValue)) continue;
        try {
            auto group = std::make_shared<Group>();
            group->account = PushAccount::make(budget);
            group->entries.push_back(Entry{expandKey(keyValue->key(), keyValue->value()), {}, 0});
            groups.push_back(std::move(group));
        } catch (const std::exception& e) {
            TAGLog::error("Pushing the saved value of " + TAGLimits::excerpt(keyValue->key()) +
                          " threw an exception: " + describeLayerValue(e));
        }
    }
    if (!groups.empty()) groups.back()->lastSaved = true;
    const Group* last = groups.empty() ? nullptr : groups.back().get();
    {
        // The turn is taken with the same hold of the lock that lets pushes
        // in: the saved entries are applied here, never by an application's
        // thread that pushes meanwhile.
        std::lock_guard lock(_queueMutex);
        _queue.insert(_queue.begin(), groups.begin(), groups.end());
        _loaded = true;
        if (groups.empty()) _persistentStoreLoaded.store(true);
        if (_applying || _queue.empty()) return;
        _applying = true;
    }
    // What the application queued meanwhile goes to the data layer's own
    // queue.
    applyInTurn(last);
}

void TAGDataLayer::push(platform::Ref<TAGDictionary> update) {
    if (!update) {
        TAGLog::error("A pushed update must not be null; nothing was pushed");
        return;
    }
    try {
        std::size_t bytes = 0;
        if (!admits(*update, "Data-layer update", bytes)) return;
        ThreadState& here = thisThread();
        // An update asked for during a call is that call's work: charged to
        // its budget by what it holds before it is queued, and past the
        // budget not applied (the budget's one line says why).
        if (!here.frames.empty() && !TAGEvaluationBudget::spend(bytes)) return;
        if (ThreadState::Frame* frame = here.applying(this)) {
            frame->group->entries.push_back(Entry{update, {}, bytes});
            // Saved as it is queued, within the push's allowance.
            platform::AutoreleasePool pool;
            savePersistentlyIfNeeded(update.get(), here.outermostAccount().get());
            return;
        }
        if (!here.frames.empty()) {
            here.deferred.push_back(
                {platform::Ref<TAGDataLayer>(this), Entry{update, {}, bytes}, here.outermostAccount()});
            return;
        }
        auto group = std::make_shared<Group>();
        // A budget open on this thread (a served reply's experiments) is the
        // push's; otherwise it gets one of its own.
        group->account = PushAccount::make(TAGEvaluationBudget::current());
        group->entries.push_back(Entry{update, {}, bytes});
        group->bytes = bytes;
        group->saveAtEnd = update;
        applyFromApplication(std::move(group));
    } catch (const std::exception& e) {
        TAGLog::error("Pushing to the data layer threw an exception: " + describeLayerValue(e));
    } catch (...) {
        TAGLog::error("Pushing to the data layer threw an exception");
    }
}

void TAGDataLayer::runInTurn(std::function<void()> work) {
    ThreadState& here = thisThread();
    if (here.applying(this)) {
        work();
        return;
    }
    if (!here.frames.empty()) {
        here.deferred.push_back(
            {platform::Ref<TAGDataLayer>(this), Entry{nullptr, std::move(work)}, here.outermostAccount()});
        return;
    }
    auto group = std::make_shared<Group>();
    group->account = PushAccount::make(TAGEvaluationBudget::current());
    group->entries.push_back(Entry{nullptr, std::move(work)});
    group->bytes = kWorkBytes;
    applyFromApplication(std::move(group));
}

void TAGDataLayer::pushValue(platform::Ref<platform::Object> value, const std::string& key) {
    if (!admitsKey(key, "Data-layer update")) return;
    push(expandKey(key, std::move(value)));
}

void TAGDataLayer::applyFromApplication(std::shared_ptr<Group> group) {
    if (!reserveRoom(group->bytes, true)) return;
    const Group* own = group.get();
    enqueue(std::move(group));
    applyIfIdle(own);
}

bool TAGDataLayer::reserveRoom(std::size_t bytes, bool wait) {
    std::unique_lock lock(_queueMutex);
    // An empty queue takes any group: it waits for nothing.
    auto room = [&] {
        return _queue.empty() || (_queue.size() < kMaxQueuedGroups && _queuedBytes + bytes <= kMaxQueuedBytes);
    };
    if (room() || (wait && _roomCondition.wait_for(lock, kRoomWait, room))) {
        _queuedBytes += bytes;
        return true;
    }
    const std::size_t waiting = _queue.size();
    const std::size_t waitingBytes = _queuedBytes;
    lock.unlock();
    if (waiting >= kMaxQueuedGroups)
        TAGLimits::refuse("Data-layer update", TAGLimits::kQueuedPushes, waiting + 1);
    else
        TAGLimits::refuse("Data-layer update", TAGLimits::kQueuedPushBytes, waitingBytes + bytes);
    return false;
}

void TAGDataLayer::enqueue(std::shared_ptr<Group> group) {
    std::lock_guard lock(_queueMutex);
    _queue.push_back(std::move(group));
}

void TAGDataLayer::applyIfIdle(const Group* own) {
    {
        std::lock_guard lock(_queueMutex);
        if (_applying || !_loaded || _queue.empty()) return;
        _applying = true;
    }
    applyInTurn(own);
}

void TAGDataLayer::applyInTurn(const Group* own) {
    // A call under way on this thread waits for none of its pushes: nor for
    // a store that answers inside it.
    if (!own || !thisThread().frames.empty()) {
        handOff();
        return;
    }
    applyQueued(own);
}

void TAGDataLayer::handOff() {
    platform::Ref<TAGDataLayer> self(this);
    _applyQueue->async([self] {
        try {
            self->applyQueued(nullptr);
        } catch (const std::exception& e) {
            TAGLog::error("Applying pushes to the data layer threw an exception: " + describeLayerValue(e));
        } catch (...) {
            TAGLog::error("Applying pushes to the data layer threw an exception");
        }
    });
}

void TAGDataLayer::applyQueued(const Group* own) {
    platform::Ref<TAGDataLayer> protect(this);
    // The call that queued `own`: what its pushes to other data layers bring
    // back here is still its own work.
    const TAGEvaluationBudget::AccountRef call = own ? own->account->budget : nullptr;
    bool ownApplied = own == nullptr;
    // The turn is given up only with the queue empty, in the same hold of
    // the lock that found it so: a group queued meanwhile would wait for the
    // next push. (Or by an exception none of the updates threw.)
    struct Turn {
        TAGDataLayer& layer;
        bool given = false;
        ~Turn() {
            if (given) return;
            std::lock_guard lock(layer._queueMutex);
            layer._applying = false;
        }
    } turn{*this};
    for (;;) {
        std::shared_ptr<Group> group;
        {
            std::lock_guard lock(_queueMutex);
            if (_queue.empty()) {
                _applying = false;
                turn.given = true;
                return;
            }
            if (!ownApplied || !call || _queue.front()->account->budget == call) {
                group = std::move(_queue.front());
                _queue.pop_front();
                _queuedBytes -= group->bytes;
            }
        }
        if (!group) {
            // This thread's call is done: what other calls queued is the data
            // layer's own queue's to apply, the turn with it.
            turn.given = true;
            handOff();
            return;
        }
        _roomCondition.notify_all();
        applyGroup(*group);
        if (group->lastSaved) _persistentStoreLoaded.store(true);
        if (group.get() == own) ownApplied = true;
        flushDeferred();
    }
}

void TAGDataLayer::applyGroup(Group& group) {
    ThreadState& here = thisThread();
    here.frames.push_back({this, &group});
    here.account = group.account;
    struct PopFrame {
        ThreadState& here;
        ~PopFrame() { here.popFrame(); }
    } popFrame{here};
    PushAccount& account = *group.account;
    // Everything the group sets off (listeners, the containers' rules and
    // the tags they fire, the pushes those make) spends its account's budget.
    TAGEvaluationBudget::Scope budget(account.budget);
    while (!group.entries.empty()) {
        if (account.looped.load()) {
            group.entries.clear();
            return;
        }
        // What one update hands out goes when it has been applied.
        platform::AutoreleasePool each;
        Entry entry = std::move(group.entries.front());
        group.entries.pop_front();
        try {
            if (entry.update)
                processUpdate(entry.update.get(), account);
            else if (entry.work)
                entry.work();
        } catch (const std::exception& e) {
            TAGLog::error("Applying an update of the data layer threw an exception: " + describeLayerValue(e));
        } catch (...) {
            TAGLog::error("Applying an update of the data layer threw an exception");
        }
        if (entry.update && account.applied.fetch_add(1) + 1 > kMaxUpdatesPerPush) {
            group.entries.clear();
            if (!account.looped.exchange(true))
                TAGLog::error(std::string(kTAGListenerPushLoop) + ": " + kPushLoopReason +
                              " The updates still queued were dropped.");
            return;
        }
    }
    if (group.saveAtEnd) {
        platform::AutoreleasePool pool;
        savePersistentlyIfNeeded(group.saveAtEnd.get(), nullptr);
    }
}

void TAGDataLayer::flushDeferred() {
    ThreadState& here = thisThread();
    while (here.frames.empty() && !here.deferred.empty()) {
        std::vector<ThreadState::Deferred> deferred = std::move(here.deferred);
        here.deferred.clear();
        // One group for each data layer and account, in the order first asked.
        std::vector<std::pair<platform::Ref<TAGDataLayer>, std::shared_ptr<Group>>> groups;
        for (ThreadState::Deferred& item : deferred) {
            auto found = std::find_if(groups.begin(), groups.end(), [&](const auto& g) {
                return g.first == item.layer && g.second->account == item.account;
            });
            if (found == groups.end()) {
                auto group = std::make_shared<Group>();
                group->account = item.account;
                groups.emplace_back(item.layer, std::move(group));
                found = std::prev(groups.end());
            }
            found->second->bytes += item.entry.bytes;
            found->second->entries.push_back(std::move(item.entry));
        }
        // A group the queue has no room for is refused whole, before any
        // of it is saved: this thread may be the one to make the room, so
        // it never waits for it.
        std::erase_if(groups, [](const auto& g) { return !g.first->reserveRoom(g.second->bytes, false); });
        for (auto& [layer, group] : groups)
            for (const Entry& entry : group->entries)
                if (entry.update) {
                    platform::AutoreleasePool pool;
                    layer->savePersistentlyIfNeeded(entry.update.get(), group->account.get());
                }
        for (auto& [layer, group] : groups) layer->enqueue(group);
        for (auto& [layer, group] : groups) layer->applyIfIdle(group.get());
    }
}

void TAGDataLayer::processUpdate(TAGDictionary* update, PushAccount& account) {
    {
        std::lock_guard lock(_modelMutex);
        for (const auto& [key, value] : update->entries())
            _model.merge(TAGTypes::objectToString(key.get())->string(), value.get());
        boundModel(account);
    }
    std::vector<platform::Ref<TAGDataLayerListener>> listeners;
    {
        std::lock_guard lock(_listenersMutex);
        listeners = _listeners;
    }
    for (const auto& listener : listeners) {
        try {
            if (listener->isChargedToPush()) {
                // Past the push's budget the tag manager's own listeners hear
                // no more of it (the budget's line says why).
                if (TAGEvaluationBudget::isSpent()) continue;
                TAGEvaluationBudget::Charging charging;
                listener->changed(update);
            } else {
                TAGEvaluationBudget::Paused application;
                listener->changed(update);
            }
        } catch (const std::exception& e) {
            TAGLog::error("A data-layer listener threw an exception: " + describeLayerValue(e));
        } catch (...) {
            TAGLog::error("A data-layer listener threw an exception");
        }
    }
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

bool TAGDataLayer::admits(const TAGDictionary& update, const std::string& input, std::size_t& admitted) {
    constexpr std::size_t maxBytes = TAGLimits::kModelBytes.value;
    constexpr std::size_t maxDepth = TAGLimits::kValueDepth.value;
    std::size_t bytes = 0;
    std::size_t unmeasured = 0;
    for (const auto& [key, value] : update.entries()) {
        // A key may be any object; it is written as its string form.
        const TAGDataLayerModel::Size keySize = TAGDataLayerModel::measure(key.get(), maxBytes - bytes, maxDepth);
        if (keySize.depth > maxDepth) {
            TAGLimits::refuse(input, TAGLimits::kValueDepth, keySize.depth);
            return false;
        }
        bytes += keySize.bytes;
        unmeasured += keySize.unmeasured;
        if (bytes > maxBytes || unmeasured) break;
        const std::size_t parts = dottedParts(TAGTypes::objectToString(key.get())->string());
        if (!TAGLimits::within(input, TAGLimits::kKeyParts, parts)) return false;
        // Each part of the key is a map above the value.
        const TAGDataLayerModel::Size size =
            TAGDataLayerModel::measure(value.get(), maxBytes - bytes, maxDepth - parts);
        if (!TAGLimits::within(input, TAGLimits::kValueDepth, parts + size.depth)) return false;
        bytes += size.bytes;
        unmeasured += size.unmeasured;
        if (bytes > maxBytes || unmeasured) break;
    }
    if (!TAGLimits::within(input, TAGLimits::kUnmeasuredObjects, unmeasured) ||
        !TAGLimits::within(input, TAGLimits::kModelBytes, bytes))
        return false;
    admitted = bytes;
    return true;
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
           TAGLimits::within(input, TAGLimits::kUnmeasuredObjects, size.unmeasured) &&
           TAGLimits::within(input, TAGLimits::kModelBytes, keyValue.key().size() + size.bytes);
}

void TAGDataLayer::boundModel(PushAccount& account) {
    constexpr std::size_t maxBytes = TAGLimits::kModelBytes.value;
    if (_model.bytes() <= maxBytes) return;
    const std::size_t dropped = _model.trim(maxBytes);
    if (!account.modelTrimReported.exchange(true))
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
    // In turn after the push: a save queued before it must not come after.
    platform::Ref<TAGDataLayerPersistentStore> store = _persistentStore;
    try {
        runInTurn([store, key] { store->clearKeysWithPrefix(key); });
    } catch (const std::exception& e) {
        TAGLog::error("Clearing saved keys of the data layer threw an exception: " + describeLayerValue(e));
    }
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

void TAGDataLayer::savePersistentlyIfNeeded(const TAGDictionary* update, PushAccount* duringPush) {
    const std::optional<std::uint64_t> lifetime = getLifetimeValue(update);
    if (!lifetime) return;
    // What the application pushes it means to keep, as much as the store
    // holds; what listeners and tags push during its push (a container's tag
    // may push on every event it fires on) may add only so much to the store.
    auto allowance = [&] { return kMaxSavedBytesPerPush - std::min(duringPush->savedBytes, kMaxSavedBytesPerPush); };
    std::size_t maxBytes = TAGLimits::kStoredBytes.value;
    if (duringPush) {
        std::lock_guard lock(duringPush->savedMutex);
        maxBytes = allowance();
    }
    TAGKeyValues keyValues;
    std::size_t bytes = 0;
    const bool whole = flatten(update, "", maxBytes, keyValues, bytes);
    if (!duringPush && !whole) {
        TAGLimits::refuse("Saving a data-layer update", TAGLimits::kStoredBytes, bytes);
        return;
    }
    if (duringPush) {
        std::lock_guard lock(duringPush->savedMutex);
        if (!whole || bytes > allowance()) {
            if (!std::exchange(duringPush->saveAllowanceReported, true))
                TAGLog::warning(
                    platform::format("Not saving updates pushed during a push past %zu bytes; "
                                     "their values are kept in the data layer only",
                                     kMaxSavedBytesPerPush));
            return;
        }
        duringPush->savedBytes += bytes;
    }
    _persistentStore->saveKeyValues(keyValues, *lifetime);
}
