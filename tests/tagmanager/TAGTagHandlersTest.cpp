/*
 * Exercises the image pixel and data layer write tags. Most pixel tests build a resource with one
 * rule, evaluate it in a runtime, and let the tag reach the dispatcher installed as the shared
 * instance, which puts the hit in a store; storedURLs then reads the store back. Storing involves
 * a background tag thread, so hits are checked after a drain. The shared dispatcher, the cache of
 * sent ids and the sandbox home are process-wide, so the fixture sets them up and resets them
 * around each test. Data layer write tests observe a listener or a persistent store instead.
 */
#include "tagmanager/tags/TAGArbitraryPixel.h"
#include "tagmanager/tags/TAGDataLayerWrite.h"

// Rules are written with designated initialisers that name only what they use.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "TAGResourceBuilder.h"
#include "TAGTestLog.h"
#include "platform/foundation/Sandbox.h"
#include "support/TestSupport.h"
#include "tagmanager/TAGPropertyListUtil.h"
#include "tagmanager/TAGRuntime.h"
#include "tagmanager/hits/TAGDispatchUtil.h"

namespace tag_tag_handlers_test_cpp {

using platform::Ref;
using tag_test::ResourceBuilder;

namespace {

namespace fs = std::filesystem;

// Queues an empty task and waits for it. Callers rely on tasks running in order: once this one has
// finished, work queued before it has too.
void drainTagThread() {
    TAGDispatchUtil::background([] {}, TAGDispatchUtil::Wait::Yes);
}

Ref<TAGDataLayer> newDataLayer() {
    return platform::make<TAGDataLayer>([](TAGDataLayer& d) { return d.init(); });
}

// A shared dispatcher of the test's own on a virtual clock, over a store in a
// temporary home; the memory cache of sent ids starts empty.
class TAGTagHandlersTest : public ::testing::Test {
protected:
    // The home comes first, since both directories and the store's path are derived from it. The
    // dispatcher is installed by raw pointer while the fixture's own Ref holds it.
    void SetUp() override {
        platform::Sandbox::setHome(_home.str());
        fs::create_directories(platform::Sandbox::libraryDirectory());
        fs::create_directories(platform::Sandbox::documentsDirectory());
        store = platform::make<TAGDataProvider>([&](TAGDataProvider& p) {
            return p.initWithPath(platform::Sandbox::libraryDirectory() + "/PTM.sql", clock);
        });
        auto network = platform::make<TAGNetworking>([](TAGNetworking& n) { return n.init(); });
        dispatcher =
            platform::make<TAGDispatcher>([&](TAGDispatcher& d) { return d.initWithStore(store, network, clock); });
        dispatcher->setDispatchInterval(0);  // nothing is sent: the hits stay to be counted
        TAGDispatcher::setInstance(dispatcher.get());
        TAGArbitraryPixel::clearCache();
    }
    // Pending id writes finish first, while the temporary home is still in place. The shared
    // instance is reset before the fixture drops its dispatcher, and the drain lets queued tasks
    // end before the home is cleared.
    void TearDown() override {
        TAGArbitraryPixel::waitForPendingWrites();
        dispatcher->invalidate();
        TAGDispatcher::setInstance(nullptr);
        TAGArbitraryPixel::clearCache();
        drainTagThread();
        platform::Sandbox::setHome("");
    }

    // The first drain lets hits still queued reach the store. The fetch hands its result to a
    // callback that writes into the local vector by reference, so the second drain has to finish
    // before the vector is returned. A limit of 0 does not mean none: one test reads back 61 hits
    // this way.
    std::vector<std::string> storedURLs() {
        drainTagThread();
        std::vector<std::string> out;
        store->fetchHitsWithLimit(0, [&](std::vector<TAGHit> hits) {
            for (auto& h : hits) out.push_back(h.dispatchURL);
        });
        drainTagThread();
        return out;
    }
    // A runtime whose one rule always fires an image pixel with `properties`.
    Ref<TAGRuntime> pixelRuntime(
        const std::function<std::vector<std::pair<std::string, int>>(ResourceBuilder&)>& properties) {
        // Properties are pairs of a property name and the number the builder returned for its
        // value, so the callback must use this same builder.
        ResourceBuilder b;
        const int tag = b.call(ResourceBuilder::kTag, "_img", properties(b));
        b.rule({.addTags = {tag}});
        return TAGRuntime::runtimeWithResource(b.expand(), newDataLayer(), nullptr, nullptr);
    }

    // Declared first and so destroyed last: the folder outlives the fixture's references to the
    // store and dispatcher working in it.
    knot_test::TempDir _home;
    Ref<TAGVirtualDispatchClock> clock = platform::make<TAGVirtualDispatchClock>();
    Ref<TAGDataProvider> store;
    Ref<TAGDispatcher> dispatcher;
};

}  // namespace

TEST_F(TAGTagHandlersTest, TheRuntimeKnowsTheBuiltInTags) {
    auto runtime = pixelRuntime([](ResourceBuilder& b) {
        return std::vector<std::pair<std::string, int>>{{"url", b.str("u")}};
    });
    EXPECT_EQ(runtime->trackingTagMap().count("_img"), 1u);
    EXPECT_EQ(runtime->trackingTagMap().count("_dlw"), 1u);
    EXPECT_FALSE(runtime->trackingTagMap().at("_img")->isCacheable());
    EXPECT_EQ(runtime->trackingTagMap().at("_img")->requiredKeys(), std::set<std::string>{"url"});
    EXPECT_EQ(runtime->trackingTagMap().at("_dlw")->requiredKeys(), std::set<std::string>{"value"});
}

TEST_F(TAGTagHandlersTest, APixelWithoutAnIdSendsOnEveryFiring) {
    auto runtime = pixelRuntime([](ResourceBuilder& b) {
        return std::vector<std::pair<std::string, int>>{{"url", b.str("http://127.0.0.1:1/p")}};
    });
    for (int i = 0; i < 3; ++i) runtime->evaluateTags("e");
    EXPECT_EQ(storedURLs(), std::vector<std::string>(3, "http://127.0.0.1:1/p"));
}

TEST_F(TAGTagHandlersTest, AnUnrepeatablePixelSendsOnceEvenAfterARestart) {
    auto once = [](ResourceBuilder& b) {
        return std::vector<std::pair<std::string, int>>{{"url", b.str("http://127.0.0.1:1/once")},
                                                        {"unrepeatable", b.str("id-1")}};
    };
    auto runtime = pixelRuntime(once);
    runtime->evaluateTags("e");
    // No drain stands between the two firings, so the second must be held back even if the first
    // hit is still on its way to the store.
    runtime->evaluateTags("e");
    EXPECT_EQ(storedURLs(), std::vector<std::string>{"http://127.0.0.1:1/once"});
    EXPECT_TRUE(TAGArbitraryPixel::idProcessed("id-1"));
    // The id goes to disk apart from the hit, so the file is read only after the pending write is
    // done.
    TAGArbitraryPixel::waitForPendingWrites();
    auto onDisk = TAGPropertyListUtil::readPropertyList("ptm_img_unrepeatable");
    ASSERT_TRUE(onDisk && onDisk->isDictionary());
    EXPECT_EQ(onDisk->dictionaryValue().at("id-1").string(), "true");

    // A new process: nothing in memory, the id is found on disk.
    TAGArbitraryPixel::clearCache();
    auto later = pixelRuntime(once);
    later->evaluateTags("e");
    EXPECT_EQ(storedURLs().size(), 1u);
    // Another id is another hit.
    auto other = pixelRuntime([](ResourceBuilder& b) {
        return std::vector<std::pair<std::string, int>>{{"url", b.str("http://127.0.0.1:1/two")},
                                                        {"unrepeatable", b.str("id-2")}};
    });
    other->evaluateTags("e");
    EXPECT_EQ(storedURLs().size(), 2u);
}

TEST_F(TAGTagHandlersTest, AnIdIsRecordedOnlyWhenItsHitWasStored) {
    // The dispatcher's bucket is empty: the next hit is dropped.
    for (int i = 0; i < 60; ++i) dispatcher->sendHitToUrl("http://127.0.0.1:1/filler");
    auto runtime = pixelRuntime([](ResourceBuilder& b) {
        return std::vector<std::pair<std::string, int>>{{"url", b.str("http://127.0.0.1:1/once")},
                                                        {"unrepeatable", b.str("id-dropped")}};
    });
    runtime->evaluateTags("e");
    // All 60 fillers were stored and the pixel's hit was not; the id must therefore still be free,
    // or the retry below would be held back.
    EXPECT_EQ(storedURLs().size(), 60u);
    EXPECT_FALSE(TAGArbitraryPixel::idProcessed("id-dropped"));
    // A token later, the same id goes.
    clock->advance(2);
    runtime->evaluateTags("e");
    auto urls = storedURLs();
    ASSERT_EQ(urls.size(), 61u);
    EXPECT_EQ(urls.back(), "http://127.0.0.1:1/once");
    EXPECT_TRUE(TAGArbitraryPixel::idProcessed("id-dropped"));
}

TEST_F(TAGTagHandlersTest, AnIdWhoseStoreCannotBeOpenedStaysFree) {
    // A store over a folder: nothing can be stored.
    auto broken = platform::make<TAGDataProvider>([&](TAGDataProvider& p) {
        // A directory now sits at the path where the store expects its database file, so opening
        // it fails.
        fs::create_directories(_home.str() + "/folder.sql");
        return p.initWithPath(_home.str() + "/folder.sql", clock);
    });
    auto network = platform::make<TAGNetworking>([](TAGNetworking& n) { return n.init(); });
    auto lost =
        platform::make<TAGDispatcher>([&](TAGDispatcher& d) { return d.initWithStore(broken, network, clock); });
    // From here the pixel's hits go to the failing store. The fixture's dispatcher has to be put
    // back before lost goes out of scope, as only a raw pointer was handed over.
    TAGDispatcher::setInstance(lost.get());
    tag_test::LogCollector log;
    auto runtime = pixelRuntime([](ResourceBuilder& b) {
        return std::vector<std::pair<std::string, int>>{{"url", b.str("http://127.0.0.1:1/once")},
                                                        {"unrepeatable", b.str("id-lost")}};
    });
    runtime->evaluateTags("e");
    drainTagThread();
    EXPECT_FALSE(TAGArbitraryPixel::idProcessed("id-lost"));
    lost->invalidate();
    TAGDispatcher::setInstance(dispatcher.get());
}

TEST_F(TAGTagHandlersTest, AdditionalParametersAreAppendedEncoded) {
    using platform::Object;
    auto str = [](const char* s) { return Ref<Object>(TAGString::stringWithString(s)); };
    auto map = [](std::vector<std::pair<const char*, Ref<Object>>> entries) {
        auto m = TAGDictionary::dictionary();
        for (auto& [k, v] : entries) m->setObject(v, k);
        return Ref<Object>(m);
    };
    auto list = [](std::vector<Ref<Object>> items) {
        return Ref<Object>(TAGArray::arrayWithObjects(std::move(items)));
    };
    struct Case {
        const char* url;
        Ref<Object> params;
        const char* sent;     // nullptr: nothing sent
        const char* warning;  // or nullptr
    };
    // A URL without a query gets a ?, one with a query gets an &: "1 2" under a turns /p into
    // /p?a=1%202, and /p?x=y into /p?x=y&a=1%202. Names are encoded as well as values (k&1 becomes
    // k%261), maps are joined in list order, and an empty list still leaves a bare ?. A map
    // instead of a list, or a list holding a string, sends nothing at all.
    const std::vector<Case> cases = {
        {"http://127.0.0.1:1/p", list({map({{"a", str("1 2")}})}), "http://127.0.0.1:1/p?a=1%202", nullptr},
        {"http://127.0.0.1:1/p?x=y", list({map({{"a", str("1 2")}})}), "http://127.0.0.1:1/p?x=y&a=1%202", nullptr},
        {"http://127.0.0.1:1/p", list({map({{"k&1", str("v=1")}, {"b", str("2")}}), map({{"c", str("3")}})}),
         "http://127.0.0.1:1/p?k%261=v%3D1&b=2&c=3", nullptr},
        {"http://127.0.0.1:1/p", list({}), "http://127.0.0.1:1/p?", nullptr},
        {"http://127.0.0.1:1/p", map({{"a", str("1")}}), nullptr,
         "warning ArbitraryPixel: additional params not a list: not sending partial hit: http://127.0.0.1:1/p"},
        {"http://127.0.0.1:1/p", list({str("a=1")}), nullptr,
         "warning ArbitraryPixel: additional params contains non-map: not sending partial hit: http://127.0.0.1:1/p"},
    };
    auto pixel = TAGArbitraryPixel::arbitraryPixel();
    // The store keeps its hits across cases, so the count is cumulative: it reaches 4 after the
    // four sent cases and must stay there for the two refused ones.
    std::size_t expected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        tag_test::LogCollector log;
        pixel->evaluate({{"url", TAGTypes::objectToValue(TAGString::stringWithString(c.url))},
                         {"additional_params", TAGTypes::objectToValue(c.params.get())}});
        auto urls = storedURLs();
        if (c.sent) {
            ++expected;
            ASSERT_EQ(urls.size(), expected);
            EXPECT_EQ(urls.back(), c.sent);
        } else {
            EXPECT_EQ(urls.size(), expected);
        }
        if (c.warning) {
            EXPECT_TRUE(log->has(c.warning));
        }
    }
}

TEST_F(TAGTagHandlersTest, AnIdNotSentForBadParametersStaysFree) {
    tag_test::LogCollector log;
    auto runtime = pixelRuntime([](ResourceBuilder& b) {
        return std::vector<std::pair<std::string, int>>{{"url", b.str("http://127.0.0.1:1/p")},
                                                        {"unrepeatable", b.str("id-bad")},
                                                        {"additional_params", b.str("not a list")}};
    });
    // The id arrives together with malformed parameters: the refusal must not leave it marked, or
    // a later firing with good parameters would be held back.
    runtime->evaluateTags("e");
    EXPECT_TRUE(storedURLs().empty());
    EXPECT_FALSE(TAGArbitraryPixel::idProcessed("id-bad"));
}

TEST_F(TAGTagHandlersTest, TwoContainersFiringOneIdAtOnceSendOneHit) {
    auto properties = [](ResourceBuilder& b) {
        return std::vector<std::pair<std::string, int>>{{"url", b.str("http://127.0.0.1:1/shared")},
                                                        {"unrepeatable", b.str("id-shared")}};
    };
    for (int round = 0; round < 10; ++round) {
        TAGArbitraryPixel::clearCache();
        std::string id = "id-shared";
        auto a = pixelRuntime(properties);
        auto b = pixelRuntime(properties);
        // Both threads spin on this flag so that their firings can overlap; without it the first
        // could finish before the second starts.
        std::atomic<bool> go{false};
        std::thread first([&] {
            while (!go.load()) std::this_thread::yield();
            a->evaluateTags("e");
        });
        std::thread second([&] {
            while (!go.load()) std::this_thread::yield();
            b->evaluateTags("e");
        });
        go = true;
        first.join();
        second.join();
        ASSERT_EQ(storedURLs().size(), 1u) << "round " << round;
        // A write still pending could bring the file back after its removal and block the next
        // round's hit.
        TAGArbitraryPixel::waitForPendingWrites();
        // The next round starts without the id anywhere.
        TAGPropertyListUtil::removePropertyList("ptm_img_unrepeatable");
        // The lambda runs at once to supply the argument: it fetches the stored hits, drains so
        // that the callback has filled the local vector, and returns them for deletion. A hit left
        // over would make the next round count 2.
        store->deleteHits([&] {
            std::vector<TAGHit> hits;
            store->fetchHitsWithLimit(0, [&](std::vector<TAGHit> h) { hits = std::move(h); });
            drainTagThread();
            return hits;
        }());
    }
}

TEST_F(TAGTagHandlersTest, ADataLayerWritePushesTheMapsOfItsList) {
    struct Case {
        std::function<int(ResourceBuilder&)> value;
        std::vector<std::string> events;
    };
    // Only maps directly inside a list are pushed, in list order: a map with event x beside the
    // string 5 gives just x, and two maps give x then y. A bare map or a bare string is no list
    // and pushes nothing.
    const std::vector<Case> cases = {
        {[](ResourceBuilder& b) {
             return b.list({b.map({{b.str("event"), b.str("x")}}), b.str("5")});
         },
         {"x"}},
        {[](ResourceBuilder& b) {
             return b.list({b.map({{b.str("event"), b.str("x")}}), b.map({{b.str("event"), b.str("y")}})});
         },
         {"x", "y"}},
        {[](ResourceBuilder& b) {
             return b.map({{b.str("event"), b.str("x")}});
         },
         {}},
        {[](ResourceBuilder& b) { return b.str("event"); }, {}},
    };
    for (const auto& c : cases) {
        ResourceBuilder b;
        const int tag = b.call(ResourceBuilder::kTag, "_dlw", {{"value", c.value(b)}});
        b.rule({.addTags = {tag}});
        auto layer = newDataLayer();
        struct Recorder : TAGDataLayerListener {
            std::vector<std::string> events;
            void changed(TAGDictionary* update) override {
                if (auto* e = update->objectForKey("event")) events.push_back(TAGTypes::objectToString(e)->string());
            }
        };
        auto recorder = platform::make<Recorder>();
        layer->registerListener(recorder);
        auto runtime = TAGRuntime::runtimeWithResource(b.expand(), layer, nullptr, nullptr);
        tag_test::LogCollector log;
        runtime->evaluateTags("fire");
        // The name fire passed to evaluateTags is not among the expected events, so evaluating
        // tags must not itself push that event to the layer.
        EXPECT_EQ(recorder->events, c.events);
        EXPECT_TRUE(log->lines().empty());
    }
}

TEST_F(TAGTagHandlersTest, ADataLayerWriteClearsPersistedKeysOfItsPrefix) {
    struct RecordingStore : TAGNoopDataLayerPersistentStore {
        std::vector<std::string> cleared;
        void clearKeysWithPrefix(const std::string& prefix) override { cleared.push_back(prefix); }
    };
    auto persistent = platform::make<RecordingStore>();
    auto layer = platform::make<TAGDataLayer>([&](TAGDataLayer& d) { return d.initWithPersistentStore(persistent); });
    auto tag = TAGDataLayerWrite::dataLayerWriteWithDataLayer(layer);
    auto value = [](const std::string& s) {
        auto v = std::make_shared<tagmanager::TAGPValue>();
        v->set_type(tagmanager::TAGPValue::STRING);
        v->set_string(s);
        return TAGPValuePtr(v);
    };
    // The string none is not a list, so nothing is pushed and clearing is the effect to observe.
    // The second call leaves the prefix out and must clear nothing, which is why exactly one entry
    // is expected.
    tag->evaluate({{"value", value("none")}, {"clear_data_layer_prefix", value("ptm.")}});
    tag->evaluate({{"value", value("none")}});
    EXPECT_EQ(persistent->cleared, std::vector<std::string>{"ptm."});
}

}  // namespace tag_tag_handlers_test_cpp
