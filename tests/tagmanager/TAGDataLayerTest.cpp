#include "tagmanager/TAGDataLayer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "TAGBudgetClock.h"
#include "TAGDeadline.h"
#include "TAGTestLog.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/Log.h"
#include "support/CostComparison.h"
#include "support/TestSupport.h"
#include "tagmanager/TAGTypes.h"
#include "tagmanager/util/TAGLimits.h"

namespace tag_data_layer_test_cpp {

using platform::Object;
using platform::Ref;

namespace {

Ref<TAGString> str(const std::string& s) { return TAGString::stringWithString(s); }
Ref<TAGNumber> num(std::int64_t n) { return TAGNumber::numberWithLongLong(n); }

// A map from pairs of key and value, in order.
Ref<TAGDictionary> map(std::vector<std::pair<std::string, Ref<Object>>> entries) {
    auto m = TAGDictionary::dictionary();
    for (auto& [key, value] : entries) m->setObject(value, key);
    return m;
}

Ref<TAGArray> list(std::vector<Ref<Object>> objects) { return TAGArray::arrayWithObjects(std::move(objects)); }

std::string text(const Object* object) { return object ? TAGTypes::objectToString(object)->string() : "none"; }

Ref<TAGDataLayer> newDataLayer() {
    return platform::make<TAGDataLayer>([](TAGDataLayer& d) { return d.init(); });
}

// Calls a block with every update it hears.
class BlockListener : public TAGDataLayerListener {
public:
    std::function<void(TAGDictionary*)> block;
    void changed(TAGDictionary* update) override { block(update); }
};

Ref<BlockListener> listener(std::function<void(TAGDictionary*)> block) {
    auto l = platform::make<BlockListener>();
    l->block = std::move(block);
    return l;
}

// Records what the data layer asks of its store, and hands it the entries
// to load when the test says.
class RecordingStore : public TAGDataLayerPersistentStore {
public:
    struct Save {
        std::vector<std::string> entries;  // "key=value"
        std::uint64_t lifetime;
    };
    void saveKeyValues(const TAGKeyValues& keyValues, std::uint64_t lifetimeInMillis) override {
        std::lock_guard lock(mutex);
        Save save{{}, lifetimeInMillis};
        for (const auto& kv : keyValues) save.entries.push_back(kv->key() + "=" + text(kv->value()));
        saves.push_back(save);
    }
    void loadSaved(Ref<TAGDataLayerPersistentStoreCallback> cb) override {
        std::lock_guard lock(mutex);
        callback = cb;
    }
    void clearKeysWithPrefix(const std::string& prefix) override {
        std::lock_guard lock(mutex);
        clears.push_back(prefix);
    }
    void deliver(const TAGKeyValues& keyValues) {
        Ref<TAGDataLayerPersistentStoreCallback> cb;
        {
            std::lock_guard lock(mutex);
            cb = std::exchange(callback, nullptr);
        }
        cb->onKeyValuesLoaded(keyValues);
    }

    std::mutex mutex;
    std::vector<Save> saves;
    std::vector<std::string> clears;
    Ref<TAGDataLayerPersistentStoreCallback> callback;
};

Ref<TAGDataLayer> dataLayerWith(const Ref<RecordingStore>& store) {
    return platform::make<TAGDataLayer>([&](TAGDataLayer& d) { return d.initWithPersistentStore(store); });
}

// --- The model ---------------------------------------------------------------------------

TEST(TAGDataLayer, MergesPushedMapsIntoOneModel) {
    struct Case {
        const char* name;
        std::vector<Ref<TAGDictionary>> pushes;
        std::string key;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"a dotted key is a path", {map({{"a.b", num(1)}})}, "a.b", "1"},
        {"the path's map", {map({{"a.b", num(1)}})}, "a", "{b=1}"},
        {"a shorter list overwrites only its length",
         {map({{"a", list({num(1), num(2), num(3)})}}), map({{"a", list({num(4)})}})},
         "a",
         "[4, 2, 3]"},
        {"a longer list pads with null",
         {map({{"a", list({num(1)})}}), map({{"a", list({num(7), num(8)})}})},
         "a",
         "[7, 8]"},
        {"a map replaces a plain value", {map({{"a", num(1)}}), map({{"a", map({{"b", num(2)}})}})}, "a", "{b=2}"},
        {"a plain value replaces a map", {map({{"a", map({{"b", num(2)}})}}), map({{"a", str("x")}})}, "a", "x"},
        {"maps merge key by key",
         {map({{"a", map({{"b", num(1)}})}}), map({{"a", map({{"c", num(2)}})}})},
         "a",
         "{b=1, c=2}"},
        {"a dotted key inside a map stays one key", {map({{"a", map({{"b.c", num(1)}})}})}, "a.b.c", "none"},
        {"... and is there under its whole name", {map({{"a", map({{"b.c", num(1)}})}})}, "a", "{b.c=1}"},
        {"maps inside lists merge",
         {map({{"l", list({map({{"x", num(1)}})})}}), map({{"l", list({map({{"y", num(2)}})})}})},
         "l",
         "[{x=1, y=2}]"},
        {"lists inside lists merge",
         {map({{"l", list({list({num(1), num(2)})})}}), map({{"l", list({list({num(3)})})}})},
         "l",
         "[[3, 2]]"},
        {"a list on the path hides what is below it", {map({{"l", list({map({{"x", num(1)}})})}})}, "l.x", "none"},
        {"null reads back as null", {map({{"n", TAGNull::null()}})}, "n", "<null>"},
        {"so do the keys below it", {map({{"n", TAGNull::null()}})}, "n.deeper.still", "<null>"},
        {"an absent key", {map({{"a", num(1)}})}, "b", "none"},
        {"below a plain value", {map({{"a", num(1)}})}, "a.b", "none"},
        {"an empty component is a key", {map({{"a..b", num(1)}})}, "a..b", "1"},
    };
    for (const Case& c : cases) {
        Ref<TAGDataLayer> layer = newDataLayer();
        for (const auto& push : c.pushes) layer->push(push);
        EXPECT_EQ(text(layer->get(c.key).get()), c.expected) << c.name;
    }
}

TEST(TAGDataLayer, KeepsLeavesButNotContainersOfAPush) {
    Ref<TAGDataLayer> layer = newDataLayer();
    auto leaf = str("leaf");
    auto pushed = list({leaf});
    layer->push(map({{"l", pushed}}));
    pushed->addObject(str("added later"));
    Ref<Object> read = layer->get("l");
    EXPECT_EQ(text(read.get()), "[leaf]");
    EXPECT_EQ(static_cast<TAGArray*>(read.get())->objectAtIndex(0), leaf.get());
    // What get gives is the caller's own: changing it changes nothing inside.
    static_cast<TAGArray*>(read.get())->addObject(str("mine"));
    EXPECT_EQ(text(layer->get("l").get()), "[leaf]");
}

TEST(TAGDataLayer, ExpandsKeys) {
    EXPECT_EQ(text(TAGDataLayer::expandKey("a.b.c", num(1))), "{a={b={c=1}}}");
    EXPECT_EQ(text(TAGDataLayer::expandKey("a", num(1))), "{a=1}");
    EXPECT_EQ(text(TAGDataLayer::expandKey(".x.", num(1))), "{={x={=1}}}");
}

// --- Listeners ---------------------------------------------------------------------------

TEST(TAGDataLayer, ListenersHearEachUpdateAsPushed) {
    Ref<TAGDataLayer> layer = newDataLayer();
    std::vector<std::string> heard;
    auto l = listener([&](TAGDictionary* update) { heard.push_back(text(update)); });
    layer->registerListener(l);
    layer->registerListener(l);  // held once
    layer->push(map({{"a.b", num(1)}}));
    layer->pushValue(num(2), "x.y");
    layer->unregisterListener(l.get());
    layer->push(map({{"c", num(3)}}));
    EXPECT_EQ(heard, (std::vector<std::string>{"{a.b=1}", "{x={y=2}}"}));
}

TEST(TAGDataLayer, PushesFromListenersRunAfterTheCurrentUpdateInOrder) {
    Ref<TAGDataLayer> layer = newDataLayer();
    std::vector<std::string> heard;
    layer->registerListener(listener([&](TAGDictionary* update) {
        heard.push_back(text(update));
        if (update->objectForKey("start")) {
            layer->push(map({{"first", num(1)}}));
            layer->push(map({{"second", num(2)}}));
            // Queued, not yet merged.
            heard.push_back("first is " + text(layer->get("first").get()));
        }
    }));
    layer->push(map({{"start", num(0)}}));
    EXPECT_EQ(heard, (std::vector<std::string>{"{start=0}", "first is none", "{first=1}", "{second=2}"}));
}

TEST(TAGDataLayer, ListenersMayRegisterOthersWhileHearing) {
    Ref<TAGDataLayer> layer = newDataLayer();
    int lateHeard = 0;
    auto late = listener([&](TAGDictionary*) { ++lateHeard; });
    layer->registerListener(listener([&](TAGDictionary*) { layer->registerListener(late); }));
    layer->push(map({{"a", num(1)}}));
    layer->push(map({{"a", num(2)}}));
    EXPECT_EQ(lateHeard, 1);
}

// The loop ends the push with one line, not an exception: the application's
// push returns.
TEST(TAGDataLayer, AListenerThatAlwaysPushesEndsInAPushLoop) {
    Ref<TAGDataLayer> layer = newDataLayer();
    int heard = 0;
    bool pushing = true;
    layer->registerListener(listener([&](TAGDictionary*) {
        ++heard;
        if (pushing) layer->push(map({{"n", num(heard)}}));
    }));
    {
        tag_test::LogCollector log;
        EXPECT_NO_THROW(layer->push(map({{"n", num(0)}})));
        EXPECT_EQ(log->lines(), std::vector<std::string>{std::string("error ") + kTAGListenerPushLoop +
                                                         ": Seems like an infinite loop of pushing to the data "
                                                         "layer? The updates still queued were dropped."});
    }
    EXPECT_EQ(heard, 501);
    EXPECT_EQ(text(layer->get("n").get()), "500");
    // The queue was emptied: the next push is whole.
    pushing = false;
    heard = 0;
    layer->push(map({{"n", num(-1)}}));
    EXPECT_EQ(heard, 1);
    EXPECT_EQ(text(layer->get("n").get()), "-1");
}

TEST(TAGDataLayer, FiveHundredUpdatesInOneRunAreNoLoop) {
    Ref<TAGDataLayer> layer = newDataLayer();
    int heard = 0;
    layer->registerListener(listener([&](TAGDictionary*) {
        if (++heard < 500) layer->push(map({{"n", num(heard)}}));
    }));
    EXPECT_NO_THROW(layer->push(map({{"n", num(0)}})));
    EXPECT_EQ(heard, 500);
}

// A listener that throws, whatever it throws, is logged; the other
// listeners hear the update, what it pushed is applied, and nothing reaches
// the application's push.
TEST(TAGDataLayer, AListenersExceptionIsLoggedAndTheRestOfThePushGoesOn) {
    Ref<TAGDataLayer> layer = newDataLayer();
    std::vector<std::string> heard;
    layer->registerListener(listener([&](TAGDictionary* update) {
        if (update->objectForKey("boom")) {
            layer->push(map({{"queued", num(1)}}));
            throw platform::Exception("Boom", "listener failed");
        }
        if (update->objectForKey("odd")) throw 7;
    }));
    layer->registerListener(listener([&](TAGDictionary* update) { heard.push_back(text(update)); }));
    tag_test::LogCollector log;
    EXPECT_NO_THROW(layer->push(map({{"boom", num(1)}})));
    EXPECT_NO_THROW(layer->push(map({{"odd", num(2)}})));
    EXPECT_EQ(heard, (std::vector<std::string>{"{boom=1}", "{queued=1}", "{odd=2}"}));
    EXPECT_EQ(text(layer->get("queued").get()), "1");
    EXPECT_EQ(log->lines(), (std::vector<std::string>{
                                "error A data-layer listener threw an exception: Boom: listener failed",
                                "error A data-layer listener threw an exception",
                            }));
}

TEST(TAGDataLayer, PushesFromManyThreadsAreWholeToReaders) {
    Ref<TAGDataLayer> layer = newDataLayer();
    constexpr int kPushes = 200;
    std::vector<std::thread> pushers;
    for (int t = 0; t < 2; ++t) {
        pushers.emplace_back([&layer, t] {
            platform::AutoreleasePool pool;
            for (int i = 0; i < kPushes; ++i)
                layer->push(map({{"pair", list({num(i), num(i)})}, {"t" + std::to_string(t), num(i)}}));
        });
    }
    // Every read, for as long as the pushers run, sees both elements of one
    // push, never half of another, and may look at them while pushes go on.
    std::atomic<int> running{2};
    std::thread watcher([&] {
        for (auto& p : pushers) p.join();
        running = 0;
    });
    while (running.load() != 0) {
        Ref<Object> pair = layer->get("pair");
        if (auto* l = dynamic_cast<TAGArray*>(pair.get())) {
            ASSERT_EQ(l->count(), 2u);
            EXPECT_TRUE(l->objectAtIndex(0)->isEqual(l->objectAtIndex(1)));
        }
    }
    watcher.join();
    // A push left queued behind the other thread's is applied by the data
    // layer's own queue.
    EXPECT_TRUE(knot_test::waitUntil([&] {
        return text(layer->get("t0").get()) == std::to_string(kPushes - 1) &&
               text(layer->get("t1").get()) == std::to_string(kPushes - 1);
    }));
}

// --- Lifetimes and the store -------------------------------------------------------------

TEST(TAGDataLayer, SavesUpdatesWithALifetime) {
    tag_test::LogCollector log;
    struct Case {
        Ref<Object> lifetime;
        std::optional<std::uint64_t> millis;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {str("2h"), 7'200'000, ""},
        {str("10 s"), 10'000, ""},
        {str("3m"), 180'000, ""},
        {str("1d"), 86'400'000, ""},
        {str("5"), 5, ""},
        {num(5), 5, ""},
        {str("0s"), std::nullopt, "warning non-positive lifetime: 0s"},
        {str("1w"), std::nullopt, "info unknown lifetime: 1w"},
        {str("-1s"), std::nullopt, "info unknown lifetime: -1s"},
        {str("99999999999999999999d"), std::nullopt, "warning illegal number in lifetime value: 99999999999999999999d"},
        // Larger than the clock can count: kept for ever.
        {str("9223372036854775807d"), std::numeric_limits<std::uint64_t>::max(), ""},
        {str("10 "), 10, ""},
        {str("10 s "), std::nullopt, "info unknown lifetime: 10 s "},
        // A container's tag can push any text: a million digits are read
        // through, not recursed into, and the line quotes the first few.
        {str(std::string(1'000'000, '1') + "s"), std::nullopt,
         "warning illegal number in lifetime value: " + std::string(TAGLimits::kQuotedBytes, '1') +
             "... (1000001 bytes)"},
    };
    for (const Case& c : cases) {
        log->clear();
        auto store = platform::make<RecordingStore>();
        Ref<TAGDataLayer> layer = dataLayerWith(store);
        store->deliver({});
        layer->push(map({{"ptm", map({{"lifetime", c.lifetime}})}, {"v", num(1)}}));
        const std::string name = text(c.lifetime.get());
        if (c.millis) {
            ASSERT_EQ(store->saves.size(), 1u) << name;
            EXPECT_EQ(store->saves[0].lifetime, *c.millis) << name;
        } else {
            EXPECT_TRUE(store->saves.empty()) << name;
        }
        if (!c.logged.empty()) {
            EXPECT_TRUE(log->has(c.logged)) << name;
        }
        // Kept in the model either way.
        EXPECT_EQ(text(layer->get("v").get()), "1") << name;
    }
}

TEST(TAGDataLayer, FlattensTheUpdateToSaveIt) {
    auto store = platform::make<RecordingStore>();
    Ref<TAGDataLayer> layer = dataLayerWith(store);
    store->deliver({});
    layer->push(map({{"a.b", num(1)},
                     {"c", map({{"d", str("x")}, {"e", list({num(1), map({{"f", num(2)}})})}})},
                     {"ptm", map({{"lifetime", str("1h")}, {"other", num(3)}})}}));
    layer->push(map({{"no", str("lifetime")}}));
    // A top-level "ptm.lifetime" is no lifetime.
    layer->push(map({{"ptm.lifetime", str("1h")}}));
    ASSERT_EQ(store->saves.size(), 1u);
    EXPECT_EQ(store->saves[0].entries, (std::vector<std::string>{"a.b=1", "c.d=x", "c.e=[1, {f=2}]", "ptm.other=3"}));
}

TEST(TAGDataLayer, NestedPushesAreSavedAsTheyAreQueued) {
    auto store = platform::make<RecordingStore>();
    Ref<TAGDataLayer> layer = dataLayerWith(store);
    store->deliver({});
    layer->registerListener(listener([&](TAGDictionary* update) {
        if (update->objectForKey("outer"))
            layer->push(map({{"inner", num(1)}, {"ptm", map({{"lifetime", str("1s")}})}}));
    }));
    layer->push(map({{"outer", num(1)}, {"ptm", map({{"lifetime", str("2s")}})}}));
    ASSERT_EQ(store->saves.size(), 2u);
    EXPECT_EQ(store->saves[0].entries, (std::vector<std::string>{"inner=1"}));
    EXPECT_EQ(store->saves[1].entries, (std::vector<std::string>{"outer=1"}));
}

// A container's tag may push a value with a lifetime on every event it
// fires on. What the updates pushed during one push save together is
// bounded, with one warning; the application's own update is saved,
// whatever its size.
TEST(TAGDataLayer, UpdatesPushedDuringAPushSaveWithinItsAllowance) {
    auto store = platform::make<RecordingStore>();
    Ref<TAGDataLayer> layer = dataLayerWith(store);
    store->deliver({});
    const Ref<Object> lifetime = map({{"lifetime", str("1h")}});
    const std::string value(300 * 1024, 'v');
    int heard = 0;
    layer->registerListener(listener([&](TAGDictionary*) {
        if (++heard <= 10) layer->push(map({{"k" + std::to_string(heard), str(value)}, {"ptm", lifetime}}));
    }));
    tag_test::LogCollector log;
    for (int push = 0; push < 2; ++push) {
        SCOPED_TRACE(push);
        heard = 0;
        store->saves.clear();
        layer->push(map({{"own", str(std::string(2 << 20, 'o'))}, {"ptm", lifetime}}));
        // Three of the ten fit in the allowance, and the application's own
        // two megabytes come last; each push has an allowance of its own.
        ASSERT_EQ(store->saves.size(), 4u);
        EXPECT_EQ(store->saves[0].entries[0].substr(0, 3), "k1=");
        EXPECT_EQ(store->saves[2].entries[0].substr(0, 3), "k3=");
        EXPECT_EQ(store->saves[3].entries[0].substr(0, 4), "own=");
        EXPECT_EQ(text(layer->get("k10").get()), value);  // kept in the model
    }
    // (The model, past its own bytes, says so in lines of its own.)
    std::vector<std::string> saving;
    for (const auto& line : log->lines())
        if (line.find("saving") != std::string::npos) saving.push_back(line);
    EXPECT_EQ(saving, std::vector<std::string>(2, platform::format("warning Not saving updates pushed during a "
                                                                   "push past %zu bytes; their values are kept "
                                                                   "in the data layer only",
                                                                   TAGDataLayer::kMaxSavedBytesPerPush)));
}

TEST(TAGDataLayer, ClearingAKeyPushesNullAndClearsTheStore) {
    auto store = platform::make<RecordingStore>();
    Ref<TAGDataLayer> layer = dataLayerWith(store);
    store->deliver({});
    layer->push(map({{"a", map({{"b", num(1)}})}}));
    layer->clearPersistentKeysWithPrefix("a.b");
    EXPECT_EQ(text(layer->get("a.b").get()), "<null>");
    EXPECT_EQ(store->clears, (std::vector<std::string>{"a.b"}));
}

// The application's first pushes do not wait for the store: they are
// queued behind its entries, which go in first.
TEST(TAGDataLayer, SavedEntriesEnterBeforeTheFirstPushWhichDoesNotWaitForThem) {
    auto store = platform::make<RecordingStore>();
    Ref<TAGDataLayer> layer = dataLayerWith(store);
    std::vector<std::string> heard;
    std::mutex heardMutex;
    layer->registerListener(listener([&](TAGDictionary* update) {
        std::lock_guard lock(heardMutex);
        heard.push_back(text(update));
    }));
    EXPECT_FALSE(layer->persistentStoreLoaded());
    {
        tag_test::Deadline deadline("a push before the store answered");
        layer->push(map({{"a", map({{"c", num(3)}})}}));
        layer->pushValue(num(4), "d");
    }
    EXPECT_EQ(text(layer->get("a").get()), "none");
    std::thread loader([&] {
        platform::AutoreleasePool pool;
        store->deliver({TAGKeyValue::keyValue("a.b", num(1)), TAGKeyValue::keyValue("a.c", num(2))});
    });
    loader.join();
    EXPECT_TRUE(layer->persistentStoreLoaded());
    // The data layer's own queue applies the pushes.
    EXPECT_TRUE(knot_test::waitUntil([&] {
        std::lock_guard lock(heardMutex);
        return heard.size() == 4;
    }));
    std::lock_guard lock(heardMutex);
    EXPECT_EQ(heard, (std::vector<std::string>{"{a={b=1}}", "{a={c=2}}", "{a={c=3}}", "{d=4}"}));
    EXPECT_EQ(text(layer->get("a").get()), "{b=1, c=3}");
}

// One saved entry that fails to enter (here its listener throws) must not
// keep the others out, nor leave every later push waiting for the load.
TEST(TAGDataLayer, AnEntryThatFailsToLoadDoesNotStopTheLoad) {
    tag_test::LogCollector log;
    auto store = platform::make<RecordingStore>();
    Ref<TAGDataLayer> layer = dataLayerWith(store);
    layer->registerListener(listener([](TAGDictionary* update) {
        if (update->objectForKey("bad")) throw platform::Exception("Boom", "listener failed");
    }));
    EXPECT_NO_THROW(store->deliver({TAGKeyValue::keyValue("first", num(1)), TAGKeyValue::keyValue("bad", num(2)),
                                    TAGKeyValue::keyValue("none", nullptr), TAGKeyValue::keyValue("last", num(3))}));
    EXPECT_TRUE(layer->persistentStoreLoaded());
    EXPECT_EQ(text(layer->get("first").get()), "1");
    EXPECT_EQ(text(layer->get("last").get()), "3");
    EXPECT_TRUE(log->has("error A data-layer listener threw an exception: Boom: listener failed"));
    layer->push(map({{"after", num(4)}}));
    EXPECT_EQ(text(layer->get("after").get()), "4");
}

// A listener that pushes while it hears a saved entry runs on the store's
// thread, inside the load: waiting for the load there would wait for ever.
TEST(TAGDataLayer, AListenerMayPushWhileSavedEntriesLoad) {
    auto store = platform::make<RecordingStore>();
    Ref<TAGDataLayer> layer = dataLayerWith(store);
    layer->registerListener(listener([&](TAGDictionary* update) {
        if (update->objectForKey("event")) layer->push(map({{"reacted", num(1)}}));
    }));
    std::atomic<bool> delivered{false};
    std::thread loader([&] {
        platform::AutoreleasePool pool;
        store->deliver({TAGKeyValue::keyValue("event", str("saved"))});
        delivered = true;
    });
    const bool finished = knot_test::waitUntil([&] { return delivered.load(); });
    if (!finished) {
        loader.detach();
        FAIL() << "the load never finished";
    }
    loader.join();
    EXPECT_EQ(text(layer->get("reacted").get()), "1");
}

// --- Turns: who applies an update, and when ----------------------------------------------

// While one thread applies an update (its listener is slow, or waits for
// the very thread that pushes next), another thread's push is queued and
// returns at once; it is applied after the first.
TEST(TAGDataLayer, APushWhileAnotherThreadAppliesIsQueuedNotWaitedFor) {
    Ref<TAGDataLayer> layer = newDataLayer();
    std::atomic<bool> inListener{false}, secondPushed{false};
    std::mutex heardMutex;
    std::vector<std::string> heard;
    layer->registerListener(listener([&](TAGDictionary* update) {
        {
            std::lock_guard lock(heardMutex);
            heard.push_back(text(update));
        }
        if (update->objectForKey("first")) {
            inListener = true;
            EXPECT_TRUE(knot_test::waitUntil([&] { return secondPushed.load(); }));
        }
    }));
    auto heardAll = [&] {
        std::lock_guard lock(heardMutex);
        return heard.size() == 2;
    };
    tag_test::Deadline deadline("a push while another thread's listener waits for it");
    std::thread applying([&] {
        platform::AutoreleasePool pool;
        layer->push(map({{"first", num(1)}}));
    });
    ASSERT_TRUE(knot_test::waitUntil([&] { return inListener.load(); }));
    layer->push(map({{"second", num(2)}}));
    EXPECT_EQ(text(layer->get("second").get()), "none");  // queued
    secondPushed = true;
    applying.join();
    ASSERT_TRUE(knot_test::waitUntil(heardAll));
    std::lock_guard lock(heardMutex);
    EXPECT_EQ(heard, (std::vector<std::string>{"{first=1}", "{second=2}"}));
    EXPECT_EQ(text(layer->get("second").get()), "2");
}

// Pushes that come faster than they can be applied wait in a queue of
// TAGLimits::kQueuedPushes at most: past that, a push waits a second for
// room and is then refused with one line. What was queued is applied once
// the thread applying gets on.
TEST(TAGDataLayer, TheQueueOfPushesIsBounded) {
    constexpr int kQueued = static_cast<int>(TAGLimits::kQueuedPushes.value);
    Ref<TAGDataLayer> layer = newDataLayer();
    std::atomic<bool> inListener{false}, release{false};
    std::atomic<int> heard{0};
    layer->registerListener(listener([&](TAGDictionary* update) {
        ++heard;
        if (update->objectForKey("first")) {
            inListener = true;
            EXPECT_TRUE(knot_test::waitUntil([&] { return release.load(); }));
        }
    }));
    tag_test::Deadline deadline("pushes against a full queue");
    std::thread applying([&] {
        platform::AutoreleasePool pool;
        layer->push(map({{"first", num(1)}}));
    });
    ASSERT_TRUE(knot_test::waitUntil([&] { return inListener.load(); }));
    {
        platform::AutoreleasePool pool;
        for (int i = 0; i < kQueued; ++i) layer->push(map({{"n", num(i)}}));
    }
    tag_test::LogCollector log;
    layer->push(map({{"refused", num(1)}}));
    EXPECT_EQ(log->lines(),
              std::vector<std::string>{
                  "warning " + TAGLimits::refusal("Data-layer update", TAGLimits::kQueuedPushes, kQueued + 1u)});
    release = true;
    applying.join();
    EXPECT_TRUE(knot_test::waitUntil([&] { return heard.load() == kQueued + 1; }));
    EXPECT_EQ(text(layer->get("n").get()), std::to_string(kQueued - 1));
    EXPECT_EQ(text(layer->get("refused").get()), "none");
}

// The queue is bounded in bytes too, as the model counts a pushed value:
// pushes of a megabyte each, while a listener holds the turn, fill it long
// before its count (2,000 of them once held 1.9 GB); the first that
// finds no room waits a second and is refused with one line. The pushes after
// the turn is let go are applied, the refused one is not, and the process
// held no more than the queue's bytes meanwhile. Pushes a getter left
// queued are refused at once, without waiting.
TEST(TAGDataLayer, TheQueueOfPushesIsBoundedInBytes) {
    constexpr std::size_t kValue = 1'000'000;
    // A sanitizer's shadow of each new megabyte costs more than the push:
    // there, a twentieth of them, still three times what the queue holds.
    constexpr int kPushes = knot_test::kUnderSanitizer ? 100 : 2'000;
    Ref<TAGDataLayer> layer = newDataLayer();
    std::atomic<bool> inListener{false}, release{false};
    std::atomic<int> heard{0};
    layer->registerListener(listener([&](TAGDictionary* update) {
        ++heard;
        if (update->objectForKey("first")) {
            inListener = true;
            EXPECT_TRUE(knot_test::waitUntil([&] { return release.load(); }));
        }
    }));
    tag_test::Deadline deadline("pushes of a megabyte against a full queue");
    std::thread applying([&] {
        platform::AutoreleasePool pool;
        layer->push(map({{"first", num(1)}}));
    });
    ASSERT_TRUE(knot_test::waitUntil([&] { return inListener.load(); }));
    tag_test::LogCollector log;
    const std::size_t before = knot_test::heapBytesInUse();
    std::size_t most = before;
    int refused = -1;
    for (int i = 0; i < kPushes; ++i) {
        {
            platform::AutoreleasePool pool;
            layer->push(map({{"big", str(std::string(kValue, static_cast<char>('a' + i % 26)))}, {"n", num(i)}}));
        }
        most = std::max(most, knot_test::heapBytesInUse());
        if (refused < 0 && !log->lines().empty()) {
            refused = i;
            {
                // A getter's push finds the queue as full, and does not wait.
                TAGDataLayer::QueuePushes getter;
                layer->push(map({{"fromGetter", str(std::string(kValue, 'g'))}}));
            }
            release = true;
        }
    }
    release = true;
    applying.join();
    ASSERT_GT(refused, 0);
    EXPECT_LE(static_cast<std::size_t>(refused) * kValue, TAGLimits::kQueuedPushBytes.value);
    EXPECT_LE(most - before, TAGLimits::kQueuedPushBytes.value + 8 * kValue);
    const std::vector<std::string> lines = log->lines();
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines)
        EXPECT_NE(line.find(TAGLimits::kQueuedPushBytes.name), std::string::npos) << line;
    ASSERT_TRUE(knot_test::waitUntil([&] { return heard.load() == kPushes; }));
    EXPECT_EQ(text(layer->get("n").get()), std::to_string(kPushes - 1));
    EXPECT_EQ(text(layer->get("fromGetter").get()), "none");
}

namespace {

// A listener whose every update takes a tenth of a second of the budget's
// clock, counted against the push or not as it says.
class SlowListener : public TAGDataLayerListener {
public:
    explicit SlowListener(bool charged) : _charged(charged) {}
    void changed(TAGDictionary*) override {
        ++heard;
        tag_test::BudgetClock::advance(100);
    }
    bool isChargedToPush() const override { return _charged; }
    int heard = 0;

private:
    bool _charged;
};

}  // namespace

// The tag manager's own listeners work for the containers: their time is
// the push's, and past its budget they hear no more of it, and the updates
// the push sets off from then on are not applied. An application's listener
// hears every update, on its own time.
TEST(TAGDataLayer, TheTagManagersListenersAreChargedToThePush) {
    tag_test::BudgetClock clock;
    struct Case {
        bool charged;
        int heard;
        std::string last;  // the last update applied
        std::vector<std::string> logged;
    };
    const Case cases[] = {
        {true,
         6,
         "5",
         {platform::format("error Evaluation exceeded its budget of %.0f ms; evaluation failed",
                           TAGEvaluationBudget::kTimeBudgetMilliseconds)}},
        {false, 20, "19", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.charged);
        Ref<TAGDataLayer> layer = newDataLayer();
        auto slow = platform::make<SlowListener>(c.charged);
        layer->registerListener(slow);
        int pushed = 0;
        layer->registerListener(listener([&](TAGDictionary*) {
            if (++pushed < 20) layer->push(map({{"n", num(pushed)}}));
        }));
        tag_test::LogCollector log;
        layer->push(map({{"n", num(0)}}));
        EXPECT_EQ(slow->heard, c.heard);
        EXPECT_EQ(text(layer->get("n").get()), c.last);
        EXPECT_EQ(log->lines(), c.logged);
        // The next push has a budget of its own.
        slow->heard = 0;
        pushed = 100;
        layer->push(map({{"n", num(-1)}}));
        EXPECT_EQ(slow->heard, 1);
    }
}

// An update a push sets off (a listener's, a tag's) is part of the push's
// work, charged to its budget as it is asked for: past the budget it is not
// applied and no listener hears of it, and the budget's one line says why.
// The next push has a budget of its own.
TEST(TAGDataLayer, UpdatesPastThePushsBudgetAreNotApplied) {
    tag_test::BudgetClock clock;  // holds the time still: the bytes are what is spent
    TAGEvaluationBudget::setLimits(1u << 20);
    struct Defaults {
        ~Defaults() { TAGEvaluationBudget::setLimits(); }
    } defaults;
    Ref<TAGDataLayer> layer = newDataLayer();
    int heard = 0;
    layer->registerListener(listener([&](TAGDictionary* update) {
        ++heard;
        if (!update->objectForKey("event")) return;
        layer->push(map({{"small", str("s")}}));
        layer->push(map({{"big", str(std::string(2 << 20, 'b'))}}));
        layer->push(map({{"after", str("a")}}));
    }));
    tag_test::LogCollector log;
    layer->push(map({{"event", str("opened")}}));
    EXPECT_EQ(text(layer->get("small").get()), "s");
    EXPECT_FALSE(layer->get("big"));
    EXPECT_EQ(text(layer->get("after").get()), "none");
    EXPECT_EQ(heard, 2);
    EXPECT_EQ(log->lines(), std::vector<std::string>{"error Evaluation exceeded its budget of 1048576 bytes of "
                                                     "values and steps; evaluation failed"});
    layer->push(map({{"next", str(std::string(512 << 10, 'n'))}}));
    EXPECT_NE(text(layer->get("next").get()), "none");
}

namespace {

// Data layers whose listeners push to each other as a script says: update
// n (pushed as {"id": n}) makes its listener push each child of n, in
// order, to the child's data layer. What every data layer applied is
// recorded in one list, in the order applied.
struct PushScript {
    struct Child {
        int layer;
        int id;
    };
    std::vector<std::vector<Child>> children;  // by id
    std::vector<std::pair<int, int>> roots;    // layer, id: the application's pushes, in order
};

// A random script: `roots` pushes of the application, each the root of a
// tree of at most `perRoot` updates at most `depth` deep, spread over
// `layers` data layers.
PushScript randomScript(std::mt19937& random, int layers, int roots, int perRoot, int depth) {
    PushScript script;
    auto add = [&]() {
        script.children.emplace_back();
        return static_cast<int>(script.children.size()) - 1;
    };
    for (int r = 0; r < roots; ++r) {
        const int root = add();
        script.roots.push_back({static_cast<int>(random() % layers), root});
        std::vector<std::pair<int, int>> open = {{root, 0}};  // id, depth
        int made = 1;
        while (!open.empty() && made < perRoot) {
            auto [id, level] = open.back();
            open.pop_back();
            if (level >= depth) continue;
            const int count = static_cast<int>(random() % 4);
            for (int c = 0; c < count && made < perRoot; ++c, ++made) {
                const int child = add();
                script.children[id].push_back({static_cast<int>(random() % layers), child});
                open.push_back({child, level + 1});
            }
        }
    }
    return script;
}

// The order the data layers promise, worked out directly: each data layer
// applies groups one after another; an update's pushes to its own data
// layer join the end of its group; its pushes to others wait for the group
// to end, and then make one group in each data layer they go to (in the
// order first asked), which that data layer applies unless it is applying
// already (further up).
std::vector<std::pair<int, int>> expectedOrder(const PushScript& script, int layers) {
    std::vector<std::pair<int, int>> applied;
    std::vector<std::deque<std::deque<int>>> queues(layers);
    std::vector<bool> busy(layers, false);
    std::function<void(int)> run = [&](int layer) {
        busy[layer] = true;
        while (!queues[layer].empty()) {
            std::deque<int> group = std::move(queues[layer].front());
            queues[layer].pop_front();
            std::vector<std::pair<int, std::vector<int>>> later;
            while (!group.empty()) {
                const int id = group.front();
                group.pop_front();
                applied.push_back({layer, id});
                for (const auto& child : script.children[id]) {
                    if (child.layer == layer) {
                        group.push_back(child.id);
                        continue;
                    }
                    auto found =
                        std::find_if(later.begin(), later.end(), [&](auto& l) { return l.first == child.layer; });
                    if (found == later.end()) found = later.insert(later.end(), {child.layer, {}});
                    found->second.push_back(child.id);
                }
            }
            for (auto& [to, ids] : later) queues[to].push_back(std::deque<int>(ids.begin(), ids.end()));
            for (auto& [to, ids] : later)
                if (!busy[to]) run(to);
        }
        busy[layer] = false;
    };
    for (const auto& [layer, id] : script.roots) {
        queues[layer].push_back({id});
        if (!busy[layer]) run(layer);
    }
    return applied;
}

// The data layers of a script, recording what they apply.
struct ScriptedLayers {
    ScriptedLayers(const PushScript& script, int count) {
        for (int i = 0; i < count; ++i) layers.push_back(newDataLayer());
        for (int i = 0; i < count; ++i) {
            // Recorded last: once every update is, no listener reads the
            // script any more.
            layers[i]->registerListener(listener([this, &script, i](TAGDictionary* update) {
                const int id = static_cast<int>(TAGTypes::objectToNumber(update->objectForKey("id"))->int64Value());
                for (const auto& child : script.children[id]) layers[child.layer]->push(map({{"id", num(child.id)}}));
                std::lock_guard lock(mutex);
                applied.push_back({i, id});
            }));
        }
    }
    std::vector<Ref<TAGDataLayer>> layers;
    std::mutex mutex;
    std::vector<std::pair<int, int>> applied;
};

}  // namespace

// Listeners of three data layers push to their own and to each other's in
// random trees: every update is applied once, in the order worked out
// directly from what the data layers promise.
TEST(TAGDataLayer, PushesAskedForDuringPushesAreAppliedInTheOrderPromised) {
    constexpr int kLayers = 3;
    for (unsigned seed = 1; seed <= 200; ++seed) {
        std::mt19937 random(seed);
        const PushScript script = randomScript(random, kLayers, 1 + static_cast<int>(random() % 4), 40, 4);
        ScriptedLayers scripted(script, kLayers);
        for (const auto& [layer, id] : script.roots) scripted.layers[layer]->push(map({{"id", num(id)}}));
        ASSERT_EQ(scripted.applied, expectedOrder(script, kLayers)) << "seed " << seed;
    }
}

// The same from three threads at once, each with roots of its own: each
// update is applied exactly once, after the update that pushed it, and the
// pushes one update made to one data layer in the order it made them (the
// order among the threads' calls is theirs).
TEST(TAGDataLayer, PushesFromManyThreadsAreEachAppliedOnceInTheOrderAsked) {
    constexpr int kLayers = 3;
    constexpr int kThreads = 3;
    const int rounds = knot_test::kUnderSanitizer ? 20 : 100;
    for (int round = 0; round < rounds; ++round) {
        std::mt19937 random(static_cast<unsigned>(round) + 1000);
        const PushScript script = randomScript(random, kLayers, 3 * kThreads, 30, 4);
        ScriptedLayers scripted(script, kLayers);
        {
            tag_test::Deadline deadline("pushes of three threads to three data layers");
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([&, t] {
                    platform::AutoreleasePool pool;
                    for (std::size_t r = static_cast<std::size_t>(t); r < script.roots.size(); r += kThreads)
                        scripted.layers[script.roots[r].first]->push(map({{"id", num(script.roots[r].second)}}));
                });
            }
            for (auto& thread : threads) thread.join();
            // What a thread's call left to others, the data layers' own
            // queues apply.
            ASSERT_TRUE(knot_test::waitUntil([&] {
                std::lock_guard lock(scripted.mutex);
                return scripted.applied.size() >= script.children.size();
            }));
        }
        std::lock_guard lock(scripted.mutex);
        std::vector<int> position(script.children.size(), -1);
        for (std::size_t i = 0; i < scripted.applied.size(); ++i) {
            const auto [layer, id] = scripted.applied[i];
            ASSERT_EQ(position[id], -1) << "update " << id << " applied twice";
            position[id] = static_cast<int>(i);
        }
        for (std::size_t id = 0; id < script.children.size(); ++id) {
            ASSERT_NE(position[id], -1) << "update " << id << " never applied";
            std::vector<int> lastOnLayer(kLayers, -1);
            for (const auto& child : script.children[id]) {
                EXPECT_GT(position[child.id], position[id]);
                EXPECT_GT(position[child.id], lastOnLayer[child.layer]);
                lastOnLayer[child.layer] = position[child.id];
            }
        }
    }
}

TEST(TAGKeyValue, EqualityHashAndDescription) {
    auto* a = TAGKeyValue::keyValue("k", num(1));
    auto* b = TAGKeyValue::keyValue("k", TAGNumber::numberWithDouble(1.0));
    EXPECT_TRUE(a->isEqual(b));
    EXPECT_EQ(a->hash(), b->hash());
    EXPECT_FALSE(a->isEqual(TAGKeyValue::keyValue("j", num(1))));
    EXPECT_FALSE(a->isEqual(TAGKeyValue::keyValue("k", num(2))));
    EXPECT_EQ(a->hash(),
              static_cast<std::size_t>(31 * std::uint64_t(std::hash<std::string>()("k")) + 7 * num(1)->hash()));
    EXPECT_EQ(a->description(), "TAGKeyValue(k, 1)");
    Ref<Object> copy = Ref<Object>::adopt(a->copy());
    EXPECT_TRUE(copy->isEqual(a));
}

}  // namespace

}  // namespace tag_data_layer_test_cpp
