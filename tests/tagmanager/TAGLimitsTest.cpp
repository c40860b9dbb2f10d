#include "tagmanager/util/TAGLimits.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TAGResourceBuilder.h"
#include "TAGTestLog.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/Sandbox.h"
#include "platform/store/Database.h"
#include "support/CostComparison.h"
#include "support/TestSupport.h"
#include "tagmanager/TAGDataLayer.h"
#include "tagmanager/TAGDataLayerPersistentStoreImpl.h"
#include "tagmanager/TAGPropertyListUtil.h"
#include "tagmanager/TAGRegularExpression.h"
#include "tagmanager/TAGRuntime.h"
#include "tagmanager/container/TAGClickReferrer.h"
#include "tagmanager/container/TAGContainer.h"
#include "tagmanager/container/TAGResourceStorage.h"
#include "tagmanager/hits/TAGDataProvider.h"
#include "tagmanager/hits/TAGDispatchUtil.h"
#include "tagmanager/hits/TAGDispatcher.h"
#include "tagmanager/tags/TAGArbitraryPixel.h"
#include "tagmanager/util/TAGEvaluationBudget.h"

namespace tag_limits_test_cpp {

using platform::Object;
using platform::Ref;
using tag_test::ResourceBuilder;
using tagmanager::TAGPResource;
using tagmanager::TAGPSupplemental;

namespace {

// ---- costs

using knot_test::expectLinear;

std::string dotted(std::size_t parts) {
    std::string key = "a";
    key.reserve(parts * 2);
    for (std::size_t i = 1; i < parts; ++i) key += ".a";
    return key;
}

Ref<TAGString> str(const std::string& s) { return TAGString::stringWithString(s); }

Ref<TAGDictionary> mapOf(const std::string& key, Ref<Object> value) {
    Ref<TAGDictionary> map(TAGDictionary::dictionary());
    map->setObject(std::move(value), key);
    return map;
}

// The lines that refused an input.
std::vector<std::string> refusals(const tag_test::LogCollector& log) {
    std::vector<std::string> out;
    for (const auto& line : log->lines())
        if (line.find(" refused: ") != std::string::npos) out.push_back(line);
    return out;
}

// A store that hands the data layer the rows it was given, at once, and
// records what it is asked to clear.
class RowsStore : public TAGDataLayerPersistentStore {
public:
    explicit RowsStore(TAGKeyValues rows) : _rows(std::move(rows)) {}
    void saveKeyValues(const TAGKeyValues& rows, std::uint64_t) override { saved += rows.size(); }
    void loadSaved(Ref<TAGDataLayerPersistentStoreCallback> callback) override { callback->onKeyValuesLoaded(_rows); }
    void clearKeysWithPrefix(const std::string& prefix) override { clears.push_back(prefix); }
    std::vector<std::string> clears;
    std::size_t saved = 0;  // rows

private:
    TAGKeyValues _rows;
};

Ref<TAGDataLayer> layerWithRows(TAGKeyValues rows = {}) {
    auto store = platform::make<RowsStore>(std::move(rows));
    return platform::make<TAGDataLayer>([&](TAGDataLayer& d) { return d.initWithPersistentStore(store); });
}

// Counts the updates it hears.
class Heard : public TAGDataLayerListener {
public:
    void changed(TAGDictionary*) override { ++count; }
    int count = 0;
};

// Hands each event to a runtime, as the tag manager's listener does.
class Events : public TAGDataLayerListener {
public:
    explicit Events(TAGRuntime* runtime) : _runtime(runtime) {}
    void changed(TAGDictionary* update) override {
        if (Object* event = update->objectForKey("event")) _runtime->evaluateTags(event->description());
    }

private:
    TAGRuntime* _runtime;
};

// A container opened on a data layer, and one event pushed: what the tag
// manager does with a new container and the application's next push.
Ref<TAGDataLayer> openAndPush(const TAGPResource& resource, Ref<TAGDataLayer> layer = nullptr) {
    if (!layer) layer = layerWithRows();
    Ref<TAGExpandedResource> expanded;
    try {
        expanded = TAGResourceUtil::expandResource(resource);
    } catch (const platform::Exception& e) {
        if (e.name() != kTAGInvalidResourceException) throw;
        return layer;
    }
    auto runtime = TAGRuntime::runtimeWithResource(expanded, layer, nullptr, nullptr);
    auto events = platform::make<Events>(runtime);
    layer->registerListener(events);
    layer->pushValue(str("opened"), "event");
    layer->unregisterListener(events.get());
    return layer;
}

// A container whose tag writes {key: "x"} to the data layer on every event.
TAGPResource writing(const std::string& key) {
    ResourceBuilder b;
    const int tag = b.call(ResourceBuilder::kTag, "_dlw", {{"value", b.list({b.map({{b.str(key), b.str("x")}})})}});
    b.rule({.addTags = {tag}});
    return b.resource();
}

// A container of `n` rules that each add the same macro and fire a tag.
TAGPResource manyRules(std::size_t n) {
    ResourceBuilder b;
    const int macro = b.macro("m", "_c", {{"value", b.str("v")}});
    const int tag = b.call(ResourceBuilder::kTag, "_dlw", {{"value", b.list({b.map({{b.str("seen"), b.ref("m")}})})}});
    for (std::size_t i = 0; i < n; ++i) b.rule({.addTags = {tag}, .addMacros = {macro}});
    return b.resource();
}

TAGPSupplemental experiment(const std::function<void(tagmanager::TAGPPaExperimentSupplemental&)>& fill) {
    TAGPSupplemental supplemental;
    supplemental.set_name("paExperiment:limits");
    fill(*supplemental.mutable_experiment_supplemental());
    return supplemental;
}

// Whether a resource of one entry more than `limit` allows, each added by
// `add`, is within the limits of a container's tables.
bool withinLimitsWithOneMore(const TAGLimit& limit, void (*add)(TAGPResource&)) {
    TAGPResource resource;
    for (std::size_t i = 0; i <= limit.value; ++i) add(resource);
    return TAGResourceUtil::withinLimits(resource);
}

void drainTagThread() {
    TAGDispatchUtil::background([] {}, TAGDispatchUtil::Wait::Yes);
}

// Takes every hit as stored at once, and keeps its URL.
class StoringSender : public TAGDispatcher {
public:
    void sendHitToUrl(const std::string& url, Stored stored) override {
        {
            std::lock_guard lock(_mutex);
            _urls.push_back(url);
        }
        if (stored) stored(true);
    }
    std::vector<std::string> urls() const {
        std::lock_guard lock(_mutex);
        return _urls;
    }

private:
    mutable std::mutex _mutex;
    std::vector<std::string> _urls;
};

// The shared dispatcher is a StoringSender for as long as this lives.
class SentHits {
public:
    SentHits() : _sender(platform::make<StoringSender>()) { TAGDispatcher::setInstance(_sender.get()); }
    ~SentHits() { TAGDispatcher::setInstance(nullptr); }
    SentHits(const SentHits&) = delete;
    SentHits& operator=(const SentHits&) = delete;
    StoringSender* operator->() const { return _sender.get(); }

private:
    Ref<StoringSender> _sender;
};

// The cases here evaluate containers and pushes at the sizes the limits
// allow, which the normal build evaluates well within the budget of time:
// a sanitizer's build, many times slower, gets a budget that many times
// longer, so that what it refuses is what the normal build refuses.
const double kBudgetMilliseconds = TAGEvaluationBudget::kTimeBudgetMilliseconds * knot_test::kSanitizerSlowdown;

class TAGLimitsTest : public testing::Test {
protected:
    void SetUp() override {
        TAGEvaluationBudget::setLimits(TAGEvaluationBudget::kMemoryBudget, kBudgetMilliseconds);
        platform::Sandbox::setHome(_home.str());
        std::filesystem::create_directories(platform::Sandbox::libraryDirectory());
        std::filesystem::create_directories(platform::Sandbox::documentsDirectory());
        TAGClickReferrerUtil::clearCache();
        TAGArbitraryPixel::clearCache();
    }
    void TearDown() override {
        TAGClickReferrerUtil::waitForWrites();
        TAGClickReferrerUtil::clearCache();
        TAGArbitraryPixel::waitForPendingWrites();
        TAGArbitraryPixel::clearCache();
        drainTagThread();
        platform::Sandbox::setHome("");
        TAGEvaluationBudget::setLimits();
    }
    knot_test::TempDir _home;
};

}  // namespace

// Every place where outside input enters, fed one input past one limit:
// nothing of it takes effect, and one line refuses it, naming the limit.
TEST_F(TAGLimitsTest, EveryEntryRefusesWhatIsPastItsLimitWithOneLine) {
    const std::string longKey = dotted(100'000);
    auto present = [](TAGDataLayer& layer) { return layer.get("a") != nullptr; };
    struct Case {
        const char* entry;
        TAGLimit limit;
        std::function<bool()> tookEffect;
    };
    const Case cases[] = {
        {"an application's push of a dotted key", TAGLimits::kKeyParts,
         [&] {
             auto layer = layerWithRows();
             auto heard = platform::make<Heard>();
             layer->registerListener(heard);
             layer->push(mapOf(longKey, str("x")));
             return heard->count > 0 || present(*layer);
         }},
        {"pushValue of a dotted key", TAGLimits::kKeyParts,
         [&] {
             auto layer = layerWithRows();
             layer->pushValue(str("x"), longKey);
             return present(*layer);
         }},
        {"a push nested too deep", TAGLimits::kValueDepth,
         [&] {
             Ref<Object> value = str("x");
             for (int i = 0; i < 1000; ++i) value = TAGArray::arrayWithObjects({value});
             auto layer = layerWithRows();
             layer->push(mapOf("a", value));
             return present(*layer);
         }},
        {"a push larger than the model", TAGLimits::kModelBytes,
         [&] {
             auto layer = layerWithRows();
             layer->push(mapOf("a", str(std::string(TAGLimits::kModelBytes.value + 1, 'x'))));
             return present(*layer);
         }},
        {"a push of a list that holds one list 2^40 times", TAGLimits::kModelBytes,
         [&] {
             Ref<Object> value = str("x");
             for (int i = 0; i < 40; ++i) value = TAGArray::arrayWithObjects({value, value});
             auto layer = layerWithRows();
             layer->push(mapOf("a", value));
             return present(*layer);
         }},
        {"a container's data-layer write tag", TAGLimits::kKeyParts,
         [&] { return present(*openAndPush(writing(longKey))); }},
        {"a served experiment's random value", TAGLimits::kKeyParts,
         [&] {
             auto layer = layerWithRows();
             auto runtime = TAGRuntime::runtimeWithResource(ResourceBuilder().expand(), layer, nullptr, nullptr);
             runtime->setSupplementals({experiment([&](auto& e) {
                 auto* random = e.add_experiment_random();
                 random->set_key(longKey);
                 random->set_max_random(5);
             })});
             return present(*layer);
         }},
        {"a served reply's experiments of too many values", TAGLimits::kExperimentValues,
         [&] {
             auto layer = layerWithRows();
             auto runtime = TAGRuntime::runtimeWithResource(ResourceBuilder().expand(), layer, nullptr, nullptr);
             // Two experiments, each within the limit: the reply's are
             // counted together.
             auto half = [&](const char* name) {
                 return experiment([&](auto& e) {
                     for (std::size_t i = 0; i <= TAGLimits::kExperimentValues.value / 2; ++i) {
                         auto* random = e.add_experiment_random();
                         random->set_key(name + std::to_string(i));
                         random->set_max_random(5);
                     }
                 });
             };
             runtime->setSupplementals({half("a"), half("b")});
             return present(*layer);
         }},
        {"a served experiment's pushed value", TAGLimits::kKeyParts,
         [&] {
             auto layer = layerWithRows();
             auto runtime = TAGRuntime::runtimeWithResource(ResourceBuilder().expand(), layer, nullptr, nullptr);
             runtime->setSupplementals({experiment(
                 [&](auto& e) { *e.add_value_to_push() = *TAGTypes::objectToValue(mapOf(longKey, str("x"))); })});
             return present(*layer);
         }},
        {"a served experiment's key to clear", TAGLimits::kKeyParts,
         [&] {
             auto store = platform::make<RowsStore>(TAGKeyValues{});
             auto layer =
                 platform::make<TAGDataLayer>([&](TAGDataLayer& d) { return d.initWithPersistentStore(store); });
             auto runtime = TAGRuntime::runtimeWithResource(ResourceBuilder().expand(), layer, nullptr, nullptr);
             runtime->setSupplementals(
                 {experiment([&](auto& e) { *e.add_value_to_clear() = *TAGTypes::objectToValue(str(longKey)); })});
             return !store->clears.empty() || present(*layer);
         }},
        {"a saved row of a dotted key", TAGLimits::kValueDepth,
         [&] {
             auto layer = layerWithRows({TAGKeyValue::keyValue(longKey, str("x"))});
             layer->pushValue(str("y"), "b");  // pushes go on after the load
             return present(*layer) || layer->get("b") == nullptr;
         }},
        {"a container of too many rules", TAGLimits::kRules,
         [&] { return withinLimitsWithOneMore(TAGLimits::kRules, [](TAGPResource& r) { r.add_rule(); }); }},
        {"a container of too many macros", TAGLimits::kMacros,
         [&] { return withinLimitsWithOneMore(TAGLimits::kMacros, [](TAGPResource& r) { r.add_macro(); }); }},
        {"a container of too many predicates", TAGLimits::kPredicates,
         [&] {
             TAGPResource resource;
             for (std::size_t i = 0; i <= TAGLimits::kPredicates.value; ++i) resource.add_predicate();
             bool expanded = true;
             try {
                 TAGResourceUtil::expandResource(resource);
             } catch (const platform::Exception& e) {
                 expanded = e.name() != kTAGInvalidResourceException;
             }
             return expanded;
         }},
        {"a container of too many tags", TAGLimits::kTags,
         [&] { return withinLimitsWithOneMore(TAGLimits::kTags, [](TAGPResource& r) { r.add_tag(); }); }},
        {"a saved container's file", TAGLimits::kContainerBytes,
         [&] {
             auto storage = Ref<TAGResourceStorageImpl>(TAGResourceStorageImpl::storageWithContainerId("CTR-BIG"));
             std::ofstream(storage->resourceFilename(), std::ios::binary)
                 << std::string(TAGLimits::kContainerBytes.value + 1, '\0');
             auto loaded = storage->loadResourceFromDisk();
             EXPECT_EQ(loaded.failure, kTAGLoadFailureIOError);
             return loaded.type.has_value();
         }},
        {"a long pattern", TAGLimits::kPatternBytes,
         [&] { return TAGRegularExpression::firstMatch("a", std::string(2000, 'a') + "|a", false).has_value(); }},
        {"a pattern of many property classes", TAGLimits::kPatternPropertyClasses,
         [&] {
             std::string pattern = "a";
             for (int i = 0; i < 40; ++i) pattern += "|\\p{L}";
             return TAGRegularExpression::firstMatch("a", pattern, false).has_value();
         }},
        {"a hit's URL", TAGLimits::kHitUrlBytes,
         [&] {
             auto store = platform::make<TAGDataProvider>([](TAGDataProvider& p) { return p.init(); });
             bool stored = true;
             store->addHitWithURLString("http://127.0.0.1/p?" + std::string(20'000, 'x'), [&](bool s) { stored = s; });
             drainTagThread();
             return stored;
         }},
        {"a click referrer", TAGLimits::kReferrerBytes,
         [&] {
             TAGClickReferrerUtil::addClickReferrer("conv=7&x=" + std::string(TAGLimits::kReferrerBytes.value, 'x'));
             return TAGClickReferrerUtil::clickReferrerForConversionId("7", std::nullopt).has_value();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        tag_test::LogCollector log;
        EXPECT_FALSE(c.tookEffect());
        const std::vector<std::string> lines = refusals(log);
        ASSERT_EQ(lines.size(), 1u) << (lines.empty() ? "" : lines[0]);
        EXPECT_NE(lines[0].find(c.limit.name), std::string::npos) << lines[0];
    }
}

// A dotted key costs in proportion to its parts wherever it enters, up to
// the limit and past it, where it is refused: a push of the application, a
// container's tag (open and one push) and a saved row. The keys are made
// before they are timed, and are large enough (200 KB and 2 MB) that every
// copy of them is a large block to any allocator: a sanitizer's allocator
// takes far longer a byte for a block past its sizes of small blocks.
TEST_F(TAGLimitsTest, ADottedKeyCostsInProportionToItsParts) {
    TAGLog::setLogger(nullptr);
    const std::vector<std::size_t> sizes = {100'000, 1'000'000};
    std::map<std::size_t, std::string> keys;
    std::map<std::size_t, TAGPResource> containers;
    for (std::size_t parts : sizes) {
        keys[parts] = dotted(parts);
        containers[parts] = writing(keys[parts]);
    }
    {
        SCOPED_TRACE("pushValue");
        expectLinear(sizes, [&](std::size_t parts) { layerWithRows()->pushValue(str("x"), keys.at(parts)); });
    }
    {
        SCOPED_TRACE("a container's tag");
        expectLinear(sizes, [&](std::size_t parts) { openAndPush(containers.at(parts)); });
    }
    {
        SCOPED_TRACE("a saved row");
        expectLinear(sizes,
                     [&](std::size_t parts) { layerWithRows({TAGKeyValue::keyValue(keys.at(parts), str("x"))}); });
    }
    TAGLog::setLogger(platform::make<TAGDefaultLogger>());
}

// Opening a container and pushing one event costs in proportion to its
// rules, each of which names the same macro, up to the limit and past it.
TEST_F(TAGLimitsTest, ContainerSetUpIsLinearInRules) {
    TAGLog::setLogger(nullptr);
    const std::vector<std::size_t> sizes = {1'000, 10'000};
    // Made before they are timed: the test's own building is not the
    // container's set-up.
    std::map<std::size_t, TAGPResource> containers;
    for (std::size_t rules : sizes) containers[rules] = manyRules(rules);
    // Set-up files each rule in maps, a step of log n: from 1,000 to 10,000
    // rules a third more a rule (measured: about as much for the same rules
    // in all, up to 1.3 times under the thread sanitizer). Searching all the
    // rules for each, as set-up once did, grows with the square.
    expectLinear(
        sizes, [&](std::size_t rules) { EXPECT_TRUE(openAndPush(containers.at(rules))->get("seen") != nullptr); }, 4);
    // Past the limit, the container is refused before anything is made.
    EXPECT_FALSE(openAndPush(manyRules(10 * TAGLimits::kRules.value))->get("seen"));
    TAGLog::setLogger(platform::make<TAGDefaultLogger>());
}

// However a pattern is made, one ten times past its limits costs no more
// than one at them: it is refused before the engine compiles it. (Below the
// limits the engine's own compiling is what it is: property classes cost
// more than their number, which is why they are limited.)
TEST_F(TAGLimitsTest, APatternPastItsLimitsCostsNoMoreThanOneAtThem) {
    TAGLog::setLogger(nullptr);
    auto repeated = [](const std::string& unit, std::size_t n) {
        std::string pattern;
        for (std::size_t i = 0; i < n; ++i) pattern += unit;
        return pattern;
    };
    for (const char* unit : {"\\p{L}", "[\\p{L}\\p{N}]", "(?:a{1,2}){3}", "(?:(?:a{1,9}){1,9}){1,9}"}) {
        SCOPED_TRACE(unit);
        expectLinear({30, 300}, [&](std::size_t n) {
            const std::string pattern = repeated(unit, n);
            EXPECT_EQ(TAGRegularExpression::firstMatch("b", pattern, false).has_value(), false);
        });
    }
    TAGLog::setLogger(platform::make<TAGDefaultLogger>());
}

// A tag that pushes an opening URL with a new referrer on every event: the
// referrers kept stay within their limits, the oldest going first, and each
// costs the same however many came before.
TEST_F(TAGLimitsTest, ClickReferrersStayWithinTheirLimits) {
    auto layer = layerWithRows();
    layer->registerListener(platform::make<TAGAdClickReferrerListener>());
    std::size_t next = 0;
    auto pushReferrers = [&](std::size_t n) {
        for (std::size_t i = 0; i < n; ++i, ++next)
            layer->pushValue(
                str("app://open?referrer=conv%3D" + std::to_string(next) + "%26p%3D" + std::string(2'000, 'p')),
                "ptm.url");
    };
    // Costs are compared once the map is full: from then on every referrer
    // makes another go.
    pushReferrers(TAGLimits::kReferrerIds.value);
    expectLinear({30, 300}, [&](std::size_t n) {
        pushReferrers(n);
        TAGClickReferrerUtil::waitForWrites();
    });
    // The newest are kept; the oldest went.
    EXPECT_TRUE(TAGClickReferrerUtil::clickReferrerForConversionId(std::to_string(next - 1), std::nullopt));
    EXPECT_EQ(TAGClickReferrerUtil::clickReferrerForConversionId("0", std::nullopt), std::nullopt);
    TAGClickReferrerUtil::clearCache();
    std::size_t kept = 0;
    for (std::size_t id = 0; id < next; ++id)
        if (TAGClickReferrerUtil::clickReferrerForConversionId(std::to_string(id), std::nullopt)) ++kept;
    EXPECT_GT(kept, 0u);
    EXPECT_LE(kept, TAGLimits::kReferrerIds.value);
    EXPECT_LE(kept * 2'020, TAGLimits::kReferrerBytes.value);
}

// A tag that pushes a new key of 30 KB on every event: the model keeps what
// fits in its bytes, the keys written least recently going first, and a push
// costs the same however many came before.
TEST_F(TAGLimitsTest, TheModelKeepsTheNewestWithinItsBytes) {
    tag_test::LogCollector log;
    auto layer = layerWithRows();
    const std::string value(30'000, 'v');
    std::size_t next = 0;
    auto pushKeys = [&](std::size_t n) {
        for (std::size_t i = 0; i < n; ++i, ++next) layer->pushValue(str(value), "key" + std::to_string(next));
    };
    // Costs are compared once the model is full.
    pushKeys(TAGLimits::kModelBytes.value / value.size() + 10);
    expectLinear({30, 300}, pushKeys);
    std::size_t kept = 0;
    for (std::size_t key = 0; key < next; ++key)
        if (layer->get("key" + std::to_string(key))) ++kept;
    EXPECT_TRUE(layer->get("key" + std::to_string(next - 1)));
    EXPECT_FALSE(layer->get("key0"));
    EXPECT_GT(kept, 100u);
    EXPECT_LE(kept * value.size(), TAGLimits::kModelBytes.value);
    EXPECT_TRUE(log->hasPrefix("warning The data layer dropped"));
}

// An image pixel fired with a new unrepeatable id on every event, the ids
// short (the count is what binds) or long (the bytes are): the ids kept as
// sent stay within their limits, the least recently written going first,
// and what the file keeps is what a restart finds.
TEST_F(TAGLimitsTest, UnrepeatableIdsStayWithinTheirLimits) {
    SentHits sent;
    auto pixel = Ref<TAGArbitraryPixel>(TAGArbitraryPixel::arbitraryPixel());
    auto fire = [&](const std::string& id) {
        pixel->evaluate({{"url", TAGTypes::objectToValue(str("http://127.0.0.1:1/p"))},
                         {"unrepeatable", TAGTypes::objectToValue(str(id))}});
    };
    struct Case {
        const char* ids;
        std::size_t bytes;  // of each id
        std::size_t count;
    };
    const Case cases[] = {
        {"short", 20, TAGLimits::kPixelIds.value + 300},
        {"long", 1'000, 3 * TAGLimits::kPixelIdBytes.value / 1'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ids);
        TAGArbitraryPixel::clearCache();
        TAGPropertyListUtil::removePropertyList(TAGArbitraryPixel::kUnrepeatableFileName);
        auto id = [&](std::size_t i) {
            std::string text = std::to_string(i);
            return text + std::string(c.bytes - text.size(), '-');
        };
        const std::size_t before = sent->urls().size();
        for (std::size_t i = 0; i < c.count; ++i) fire(id(i));
        EXPECT_EQ(sent->urls().size(), before + c.count);
        // The newest is still taken; the oldest went, and sends again.
        fire(id(c.count - 1));
        EXPECT_EQ(sent->urls().size(), before + c.count);
        fire(id(0));
        EXPECT_EQ(sent->urls().size(), before + c.count + 1);

        TAGArbitraryPixel::waitForPendingWrites();
        auto file = TAGPropertyListUtil::readPropertyList(TAGArbitraryPixel::kUnrepeatableFileName);
        ASSERT_TRUE(file && file->isDictionary());
        std::size_t bytes = 0;
        for (const auto& [key, value] : file->dictionaryValue()) bytes += key.size() + value.string().size();
        EXPECT_GT(file->count(), 0u);
        EXPECT_LE(file->count(), TAGLimits::kPixelIds.value);
        EXPECT_LE(bytes, TAGLimits::kPixelIdBytes.value);
        // A restart finds the newest in the file.
        TAGArbitraryPixel::clearCache();
        fire(id(c.count - 1));
        EXPECT_EQ(sent->urls().size(), before + c.count + 1);
    }
    // An id that alone is past the bytes could not be kept: its hit is
    // refused, with one line.
    tag_test::LogCollector log;
    const std::size_t before = sent->urls().size();
    fire(std::string(TAGLimits::kPixelIdBytes.value, 'x'));
    EXPECT_EQ(sent->urls().size(), before);
    const std::vector<std::string> lines = refusals(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(TAGLimits::kPixelIdBytes.name), std::string::npos) << lines[0];
}

// A container of many macros, each the value of one static macro escaped (a
// new string for each, though nothing in it needs escaping): the runtime keeps static results in place of the
// references, but no more of them than its limit, however many are
// evaluated; those past it are evaluated anew each time, to the same value.
TEST_F(TAGLimitsTest, StaticValuesKeptInCallsStayWithinTheirLimit) {
    const std::string page(100'000, 'p');
    ResourceBuilder b;
    b.macro("page", "_c", {{"value", b.str(page)}});
    const std::size_t count = 2 * TAGLimits::kKeptStaticBytes.value / page.size();
    for (std::size_t i = 0; i < count; ++i)
        b.macro("m" + std::to_string(i), "_c", {{"value", b.ref("page", {tagmanager::TAGPValue::ESCAPE_URI})}});
    auto runtime = TAGRuntime::runtimeWithResource(b.expand(), layerWithRows(), nullptr, nullptr);
    auto keptBytes = [&] {
        std::size_t bytes = 0;
        for (const auto& [name, calls] : runtime->resource()->allMacros())
            for (const auto& call : calls) bytes += call->approximateByteSize();
        return bytes;
    };
    const std::size_t unevaluated = keptBytes();
    for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < count; ++i) {
            auto value = runtime->evaluateMacroReference("m" + std::to_string(i));
            ASSERT_NE(value.get(), TAGRuntime::failureValue()) << "m" << i;
            EXPECT_TRUE(TAGTypes::valueToString(value->value())->string() == page) << "m" << i;
        }
    }
    EXPECT_LE(keptBytes(), unevaluated + TAGLimits::kKeptStaticBytes.value);
}

// A container refused for a limit, where a container takes a resource: one
// line, the limit's, and the rules in force stay.
TEST_F(TAGLimitsTest, AContainerPastALimitGetsTheLimitsOneLine) {
    Ref<TAGContainer> container = TAGContainer::containerWithId("CTR-LIMITS", nullptr);
    ResourceBuilder small;
    small.macro("m", "_c", {{"value", small.str("kept")}});
    ASSERT_TRUE(container->setupEvaluatorsWithResource(small.resource()));
    TAGPResource tooMany = small.resource();
    for (std::size_t i = 0; i <= TAGLimits::kRules.value; ++i) tooMany.add_rule();
    tag_test::LogCollector log;
    EXPECT_FALSE(container->setupEvaluatorsWithResource(tooMany));
    EXPECT_EQ(log->lines(), std::vector<std::string>{"warning " + TAGLimits::refusal("Container", TAGLimits::kRules,
                                                                                     TAGLimits::kRules.value + 1)});
    EXPECT_EQ(container->stringForKey("m"), "kept");
}

// Whatever a container or a server hands the tag manager, however long, no
// line of the log carries more than a few hundred bytes of it.
TEST_F(TAGLimitsTest, NoLogLineCarriesAnUnboundedAmountOfInput) {
    SentHits sent;
    const std::string huge(1u << 20, 'h');
    auto hugeResource = [&] {
        // A value of a kind a resource may not hold, and a megabyte of text.
        ResourceBuilder b;
        b.str(huge);
        TAGPResource resource = b.resource();
        resource.add_value()->set_type(tagmanager::TAGPValue::TAG_REFERENCE);
        resource.mutable_value(resource.value_size() - 1)->set_string(huge);
        return resource;
    };
    struct Case {
        const char* input;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"a line of a megabyte", [&] { TAGLog::warning(huge); }},
        {"an image pixel's URL with bad parameters",
         [&] {
             TAGArbitraryPixel::arbitraryPixel()->evaluate({{"url", TAGTypes::objectToValue(str(huge))},
                                                            {"additional_params", TAGTypes::objectToValue(str("x"))}});
         }},
        {"a reference to a macro that is not there",
         [&] {
             ResourceBuilder b;
             b.macro("m", "_c", {{"value", b.ref(huge)}});
             TAGRuntime::runtimeWithResource(b.expand(), layerWithRows(), nullptr, nullptr)
                 ->evaluateMacroReference("m");
         }},
        {"a pattern past its limit",
         [&] {
             ResourceBuilder b;
             b.macro("m", "_reg", {{"arg0", b.str("a")}, {"arg1", b.str(huge)}});
             TAGRuntime::runtimeWithResource(b.expand(), layerWithRows(), nullptr, nullptr)
                 ->evaluateMacroReference("m");
         }},
        {"a text that is not a number", [&] { TAGTypes::parseNumber(huge); }},
        {"a component of a referrer", [&] { TAGClickReferrerUtil::parseComponentsFromQueryParameters("a=1=" + huge); }},
        {"a resource's invalid value",
         [&] {
             try {
                 TAGResourceUtil::expandResource(hugeResource());
             } catch (const platform::Exception&) {
             }
         }},
        {"a container's invalid resource",
         [&] {
             Ref<TAGContainer>(TAGContainer::containerWithId("CTR-HUGE", nullptr))
                 ->setupEvaluatorsWithResource(hugeResource());
         }},
        {"a lifetime",
         [&] {
             Ref<TAGDictionary> ptm = mapOf("lifetime", str(huge));
             layerWithRows()->push(mapOf("ptm", ptm));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        tag_test::LogCollector log;
        c.run();
        const std::vector<std::string> lines = log->lines();
        EXPECT_FALSE(lines.empty());
        for (const auto& line : lines) EXPECT_LE(line.size(), TAGLimits::kLogLineBytes + 64) << line.substr(0, 300);
    }
}

// ---- keys of every shape

namespace {

// The bytes the process's heap holds: what any part of the process
// allocated and has not freed, by the allocator's own count.
std::size_t heapBytes() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

Ref<TAGDictionary> mapWith(const std::vector<std::pair<Ref<Object>, Ref<Object>>>& entries) {
    Ref<TAGDictionary> map(TAGDictionary::dictionary());
    for (const auto& [key, value] : entries) map->setObject(value, key);
    return map;
}

Ref<TAGArray> listOf(std::vector<Ref<Object>> items) { return TAGArray::arrayWithObjects(std::move(items)); }

Ref<TAGNumber> number(std::size_t n) { return TAGNumber::numberWithLongLong(static_cast<std::int64_t>(n)); }

// An entry of a pushed map whose key has one shape: told from the others by
// `i`, and carrying `text` (in the key, or for the shapes whose keys cannot
// hold it, in the value).
struct KeyShape {
    const char* name;
    std::pair<Ref<Object>, Ref<Object>> (*entry)(std::size_t i, const std::string& text);
};

const KeyShape kKeyShapes[] = {
    {"strings",
     [](std::size_t i, const std::string& text) {
         return std::pair<Ref<Object>, Ref<Object>>(str(text + std::to_string(i)), str("x"));
     }},
    {"strings of digits",
     [](std::size_t i, const std::string& text) {
         return std::pair<Ref<Object>, Ref<Object>>(str(std::string(text.size(), '9') + std::to_string(i)), str("x"));
     }},
    {"lists",
     [](std::size_t i, const std::string& text) {
         return std::pair<Ref<Object>, Ref<Object>>(listOf({str(text + std::to_string(i))}), str("x"));
     }},
    {"maps",
     [](std::size_t i, const std::string& text) {
         return std::pair<Ref<Object>, Ref<Object>>(mapWith({{str("blob"), str(text)}, {str("r"), number(i)}}),
                                                    str("x"));
     }},
    {"numbers",
     [](std::size_t i, const std::string& text) { return std::pair<Ref<Object>, Ref<Object>>(number(i), str(text)); }},
    {"maps in lists",
     [](std::size_t i, const std::string& text) {
         return std::pair<Ref<Object>, Ref<Object>>(listOf({mapWith({{str(text), number(i)}})}), str("x"));
     }},
    {"lists as keys of maps",
     [](std::size_t i, const std::string& text) {
         return std::pair<Ref<Object>, Ref<Object>>(mapWith({{listOf({str(text), number(i)}), str("k")}}), str("x"));
     }},
    {"booleans",
     [](std::size_t i, const std::string& text) {
         return std::pair<Ref<Object>, Ref<Object>>(TAGBoolean::booleanWithBool(i % 2), str(text));
     }},
    {"numbers that are not a number",
     [](std::size_t, const std::string& text) {
         return std::pair<Ref<Object>, Ref<Object>>(TAGNumber::numberWithDouble(std::nan("")), str(text));
     }},
};

// {"a": {<key>: <value>}}: the key below the top, where the model keeps it
// as the object it is (a top-level key becomes its text).
Ref<TAGDictionary> underA(const std::pair<Ref<Object>, Ref<Object>>& entry) { return mapOf("a", mapWith({entry})); }

}  // namespace

// Keys of every shape, each carrying 64 KB, pushed four times as many as the
// model's bytes hold: the model keeps the newest within its bytes, and the
// process's heap grows by no more than about that (a key once counted as a
// fixed size, whatever it held).
TEST_F(TAGLimitsTest, TheModelHoldsKeysOfEveryShapeWithinItsBytes) {
    tag_test::LogCollector log;  // the model's lines
    const std::string text(64 << 10, 't');
    const std::size_t pushes = 4 * TAGLimits::kModelBytes.value / text.size();
    for (const KeyShape& shape : kKeyShapes) {
        SCOPED_TRACE(shape.name);
        const std::size_t before = heapBytes();
        auto layer = layerWithRows();
        for (std::size_t i = 0; i < pushes; ++i) {
            platform::AutoreleasePool pool;
            layer->push(underA(shape.entry(i, text)));
        }
        const std::ptrdiff_t grown = static_cast<std::ptrdiff_t>(heapBytes()) - static_cast<std::ptrdiff_t>(before);
        // A sanitizer's allocator keeps what was freed for a while.
        if (!knot_test::kUnderSanitizer) {
            EXPECT_LE(grown, static_cast<std::ptrdiff_t>(2 * TAGLimits::kModelBytes.value));
        }
        platform::AutoreleasePool pool;
        auto* kept = dynamic_cast<TAGDictionary*>(layer->get("a").get());
        ASSERT_TRUE(kept);
        EXPECT_TRUE(kept->objectForKey(shape.entry(pushes - 1, text).first.get()));
        EXPECT_LE(kept->count() * text.size(), TAGLimits::kModelBytes.value);
    }
}

// The same from a container: a data-layer-write tag that pushes
// {"a": {{"blob": <1 MB>, "r": <random>}: "x"}} on every event.
TEST_F(TAGLimitsTest, AContainersMapKeysAreCountedInFull) {
    tag_test::LogCollector log;
    ResourceBuilder b;
    b.macro("rnd", "_r", {{"max", b.str("1000000000")}});
    const int key = b.map({{b.str("blob"), b.str(std::string(1 << 20, 'b'))}, {b.str("r"), b.ref("rnd")}});
    const int tag =
        b.call(ResourceBuilder::kTag, "_dlw", {{"value", b.list({b.map({{b.str("a"), b.map({{key, b.str("x")}})}})})}});
    b.rule({.addTags = {tag}});
    auto layer = layerWithRows();
    auto runtime = TAGRuntime::runtimeWithResource(b.expand(), layer, nullptr, nullptr);
    layer->registerListener(platform::make<Events>(runtime));
    const std::size_t before = heapBytes();
    constexpr std::size_t kEvents = 24;
    for (std::size_t i = 0; i < kEvents; ++i) {
        platform::AutoreleasePool pool;
        layer->pushValue(str("opened"), "event");
    }
    const std::ptrdiff_t grown = static_cast<std::ptrdiff_t>(heapBytes()) - static_cast<std::ptrdiff_t>(before);
    if (!knot_test::kUnderSanitizer) {
        EXPECT_LE(grown, static_cast<std::ptrdiff_t>(2 * TAGLimits::kModelBytes.value));
    }
    platform::AutoreleasePool pool;
    auto* kept = dynamic_cast<TAGDictionary*>(layer->get("a").get());
    ASSERT_TRUE(kept);
    EXPECT_GT(kept->count(), 0u);
    EXPECT_LE(kept->count() << 20, TAGLimits::kModelBytes.value);
}

// One push of a map of n keys of one shape costs in proportion to n, for
// every shape: no shape of key falls into one bucket of a hashed map, where
// each key would be compared with all before it.
TEST_F(TAGLimitsTest, APushCostsInProportionToItsKeysOfEveryShape) {
    TAGLog::setLogger(nullptr);
    const std::vector<std::size_t> sizes = {800, 8'000};
    for (const KeyShape& shape : kKeyShapes) {
        SCOPED_TRACE(shape.name);
        // Made before they are timed.
        std::map<std::size_t, Ref<TAGDictionary>> updates;
        for (std::size_t n : sizes) {
            Ref<TAGDictionary> keys(TAGDictionary::dictionary());
            for (std::size_t i = 0; i < n; ++i) {
                auto [key, value] = shape.entry(i, "k");
                keys->setObject(value, key);
            }
            updates[n] = mapOf("a", keys);
            // Within the model's bytes: applied, not refused.
            auto layer = layerWithRows();
            layer->push(updates[n]);
            auto* kept = dynamic_cast<TAGDictionary*>(layer->get("a").get());
            ASSERT_TRUE(kept);
            EXPECT_EQ(kept->count(), keys->count());
        }
        expectLinear(sizes, [&](std::size_t n) { layerWithRows()->push(updates.at(n)); });
    }
    TAGLog::setLogger(platform::make<TAGDefaultLogger>());
}

namespace {

// n one-element lists ["k<i>"], as the keys of a map.
Ref<TAGDictionary> listKeys(std::size_t n) {
    Ref<TAGDictionary> keys(TAGDictionary::dictionary());
    for (std::size_t i = 0; i < n; ++i) keys->setObject(str("x"), listOf({str("k" + std::to_string(i))}));
    return keys;
}

// A container whose data-layer-write tag pushes {"a": {["k0"]: "x", ...}}
// of n keys on every event.
TAGPResource writingListKeys(std::size_t n) {
    ResourceBuilder b;
    const int x = b.str("x");
    std::vector<std::pair<int, int>> entries;
    for (std::size_t i = 0; i < n; ++i) entries.emplace_back(b.list({b.str("k" + std::to_string(i))}), x);
    const int tag = b.call(ResourceBuilder::kTag, "_dlw", {{"value", b.list({b.map({{b.str("a"), b.map(entries)}})})}});
    b.rule({.addTags = {tag}});
    return b.resource();
}

}  // namespace

// The shapes that once took seconds: a container of 6,000 one-element list
// keys, and the application pushing 15,000 of them. Each costs in
// proportion to its keys, and is applied whole.
TEST_F(TAGLimitsTest, ManyListKeysCostInProportionToTheirNumber) {
    TAGLog::setLogger(nullptr);
    {
        SCOPED_TRACE("a container");
        const std::vector<std::size_t> sizes = {600, 6'000};
        std::map<std::size_t, TAGPResource> containers;
        for (std::size_t n : sizes) containers[n] = writingListKeys(n);
        expectLinear(sizes, [&](std::size_t n) { openAndPush(containers.at(n)); });
        platform::AutoreleasePool pool;
        const double start = knot_test::threadCpuSeconds();
        auto layer = openAndPush(containers.at(6'000));
        const double took = knot_test::threadCpuSeconds() - start;
        std::printf("a container's push of 6,000 list keys: %.1f ms of processor time, the budget %.0f ms\n",
                    took * 1000, kBudgetMilliseconds);
        auto* kept = dynamic_cast<TAGDictionary*>(layer->get("a").get());
        ASSERT_TRUE(kept) << "not applied: the container's push took " << took * 1000 << " ms of processor time, "
                          << took * 1000 / kBudgetMilliseconds << " times the budget of " << kBudgetMilliseconds
                          << " ms";
        EXPECT_EQ(kept->count(), 6'000u);
    }
    {
        SCOPED_TRACE("the application");
        const std::vector<std::size_t> sizes = {1'500, 15'000};
        std::map<std::size_t, Ref<TAGDictionary>> updates;
        for (std::size_t n : sizes) updates[n] = mapOf("a", listKeys(n));
        expectLinear(sizes, [&](std::size_t n) { layerWithRows()->push(updates.at(n)); });
        expectLinear(sizes, [&](std::size_t n) { listKeys(n); });
        platform::AutoreleasePool pool;
        auto layer = layerWithRows();
        const double start = knot_test::threadCpuSeconds();
        layer->push(updates.at(15'000));
        const double took = knot_test::threadCpuSeconds() - start;
        std::printf("the application's push of 15,000 list keys: %.1f ms of processor time, the budget %.0f ms\n",
                    took * 1000, kBudgetMilliseconds);
        auto* kept = dynamic_cast<TAGDictionary*>(layer->get("a").get());
        ASSERT_TRUE(kept) << "not applied: the push took " << took * 1000 << " ms of processor time, "
                          << took * 1000 / kBudgetMilliseconds << " times the budget of " << kBudgetMilliseconds
                          << " ms";
        EXPECT_EQ(kept->count(), 15'000u);
    }
    TAGLog::setLogger(platform::make<TAGDefaultLogger>());
}

// A map key just within the model's bytes is kept whole, and the next one
// like it takes its place; one whose text alone is the model's bytes is
// refused with one line.
TEST_F(TAGLimitsTest, AKeyJustWithinTheModelsBytesIsKeptAndOnePastIsRefused) {
    auto keyOf = [](std::size_t textBytes, std::size_t r) {
        return mapWith({{str("blob"), str(std::string(textBytes, 'b'))}, {str("r"), number(r)}});
    };
    auto layer = layerWithRows();
    const std::size_t under = TAGLimits::kModelBytes.value - 1024;
    for (std::size_t r = 0; r < 2; ++r) {
        SCOPED_TRACE(r);
        tag_test::LogCollector log;
        platform::AutoreleasePool pool;
        layer->push(underA({keyOf(under, r), str("x")}));
        EXPECT_TRUE(refusals(log).empty());
        auto* kept = dynamic_cast<TAGDictionary*>(layer->get("a").get());
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->count(), 1u);
        EXPECT_TRUE(kept->objectForKey(keyOf(under, r).get()));
    }
    tag_test::LogCollector log;
    layer->push(underA({keyOf(TAGLimits::kModelBytes.value, 2), str("x")}));
    const std::vector<std::string> lines = refusals(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(TAGLimits::kModelBytes.name), std::string::npos) << lines[0];
    auto* kept = dynamic_cast<TAGDictionary*>(layer->get("a").get());
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->objectForKey(keyOf(under, 1).get()));
}

// Two threads pushing map keys of 256 KB at once, eight times as many as
// the model's bytes hold: once every push is applied, the model keeps the
// newest within its bytes, and the process's heap holds no more.
TEST_F(TAGLimitsTest, KeysPushedFromTwoThreadsStayWithinTheModelsBytes) {
    tag_test::LogCollector log;
    auto layer = layerWithRows();
    const std::string text(256 << 10, 't');
    const std::size_t perThread = 4 * TAGLimits::kModelBytes.value / text.size();
    const std::size_t before = heapBytes();
    auto pushes = [&](std::size_t thread) {
        for (std::size_t i = 0; i < perThread; ++i) {
            platform::AutoreleasePool pool;
            layer->push(
                underA({mapWith({{str("blob"), str(text)}, {str("r"), number(thread * perThread + i)}}), str("x")}));
        }
    };
    std::thread first(pushes, 0), second(pushes, 1);
    first.join();
    second.join();
    {
        platform::AutoreleasePool pool;
        layer->push(mapOf("done", str("yes")));
    }
    ASSERT_TRUE(knot_test::waitUntil([&] {
        platform::AutoreleasePool pool;
        return layer->get("done") != nullptr;
    }));
    const std::ptrdiff_t grown = static_cast<std::ptrdiff_t>(heapBytes()) - static_cast<std::ptrdiff_t>(before);
    if (!knot_test::kUnderSanitizer) {
        EXPECT_LE(grown, static_cast<std::ptrdiff_t>(2 * TAGLimits::kModelBytes.value));
    }
    platform::AutoreleasePool pool;
    auto* kept = dynamic_cast<TAGDictionary*>(layer->get("a").get());
    ASSERT_TRUE(kept);
    EXPECT_GT(kept->count(), 0u);
    EXPECT_LE(kept->count() * text.size(), TAGLimits::kModelBytes.value);
}

// Values saved with map keys inside lists, and a map key above a value (its
// row keyed by the key's text), come back after a restart, each key as it
// was saved.
TEST_F(TAGLimitsTest, SavedKeysOfEveryShapeComeBackAfterARestart) {
    const std::string text(64 << 10, 's');
    auto keyOf = [&](std::size_t r) { return mapWith({{str("blob"), str(text)}, {str("r"), number(r)}}); };
    auto started = [] {
        auto store = platform::make<TAGDataLayerPersistentStoreImpl>([](auto& s) { return s.init(); });
        auto layer = platform::make<TAGDataLayer>([&](TAGDataLayer& d) { return d.initWithPersistentStore(store); });
        EXPECT_TRUE(knot_test::waitUntil([&] { return layer->persistentStoreLoaded(); }));
        return std::pair(store, layer);
    };
    constexpr std::size_t kRows = 8;
    {
        auto [store, layer] = started();
        const Ref<TAGDictionary> lifetime = mapOf("lifetime", str("1h"));
        for (std::size_t r = 0; r < kRows; ++r) {
            platform::AutoreleasePool pool;
            Ref<TAGDictionary> update = mapOf("k" + std::to_string(r), listOf({mapWith({{keyOf(r), str("x")}})}));
            update->setObject(lifetime, "ptm");
            layer->push(update);
        }
        Ref<TAGDictionary> update = underA({keyOf(kRows), listOf({number(kRows)})});
        update->setObject(lifetime, "ptm");
        layer->push(update);
        store->operationQueue()->waitUntilAllOperationsAreFinished(knot_test::kEventWait);
    }
    auto [store, layer] = started();
    platform::AutoreleasePool pool;
    for (std::size_t r = 0; r < kRows; ++r) {
        SCOPED_TRACE(r);
        auto* list = dynamic_cast<TAGArray*>(layer->get("k" + std::to_string(r)).get());
        ASSERT_TRUE(list);
        ASSERT_EQ(list->count(), 1u);
        auto* map = dynamic_cast<TAGDictionary*>(list->objectAtIndex(0));
        ASSERT_TRUE(map);
        EXPECT_TRUE(map->isEqual(mapWith({{keyOf(r), str("x")}})));
    }
    auto* a = dynamic_cast<TAGDictionary*>(layer->get("a").get());
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->objectForKey(TAGTypes::objectToString(keyOf(kRows))));
}

// Every saved row repeats the key above it: an update with a long key above
// many values makes rows far larger than itself, and a save larger than the
// whole store is refused with one line, before its rows are made. The model
// still has the update.
TEST_F(TAGLimitsTest, ASaveWhoseRowsPassTheStoreIsRefused) {
    auto store = platform::make<RowsStore>(TAGKeyValues{});
    auto layer = platform::make<TAGDataLayer>([&](TAGDataLayer& d) { return d.initWithPersistentStore(store); });
    const std::string key(64 << 10, 'k');
    Ref<TAGDictionary> values(TAGDictionary::dictionary());
    for (int i = 0; i < 100; ++i) values->setObject(str("x"), "v" + std::to_string(i));
    Ref<TAGDictionary> update = mapOf(key, values);
    update->setObject(mapOf("lifetime", str("1h")), "ptm");
    tag_test::LogCollector log;
    layer->push(update);
    EXPECT_EQ(store->saved, 0u);
    const std::vector<std::string> lines = refusals(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("warning Saving a data-layer update refused: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(TAGLimits::kStoredBytes.name), std::string::npos) << lines[0];
    EXPECT_TRUE(layer->get(key + ".v99"));
    // Fewer values under the same key are saved.
    values = mapOf("v0", str("x"));
    update = mapOf(key, values);
    update->setObject(mapOf("lifetime", str("1h")), "ptm");
    layer->push(update);
    EXPECT_EQ(store->saved, 1u);
}

namespace {

// An object of the application's own kind, which the data layer cannot
// measure.
class OwnKind : public Object {};

}  // namespace

// Objects of a kind the data layer cannot measure are refused where they
// enter, as a key or a value, with one line.
TEST_F(TAGLimitsTest, ObjectsTheDataLayerCannotMeasureAreRefused) {
    auto own = [] { return Ref<Object>(platform::make<OwnKind>()); };
    struct Case {
        const char* what;
        Ref<TAGDictionary> update;
    };
    const Case cases[] = {
        {"a value", mapOf("a", own())},
        {"a key", underA({own(), str("x")})},
        {"deep in a key", underA({listOf({mapWith({{str("k"), own()}})}), str("x")})},
        {"a key of the update", mapWith({{own(), str("x")}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto layer = layerWithRows();
        tag_test::LogCollector log;
        layer->push(c.update);
        EXPECT_FALSE(layer->get("a"));
        EXPECT_EQ(log->lines(),
                  std::vector<std::string>{"warning " +
                                           TAGLimits::refusal("Data-layer update", TAGLimits::kUnmeasuredObjects, 1)});
    }
}

namespace {

// A data layer over the real store whose writes are slow: its file held by
// another connection (each write waits out the busy timeout, then keeps what
// it could not write for later), or its queue held until let go.
class SlowStore {
public:
    enum class Kind { LockedFile, HeldQueue };

    // In a home of its own.
    explicit SlowStore(Kind kind) {
        platform::Sandbox::setHome(_home.str());
        std::filesystem::create_directories(platform::Sandbox::libraryDirectory());
        auto queue = platform::make<platform::OperationQueue>();
        store = platform::make<TAGDataLayerPersistentStoreImpl>([&](TAGDataLayerPersistentStoreImpl& s) {
            return s.initWithDatabaseName(TAGDataLayerPersistentStoreImpl::kDefaultDatabaseName, 2000, queue);
        });
        layer = platform::make<TAGDataLayer>([&](TAGDataLayer& d) { return d.initWithPersistentStore(store); });
        EXPECT_TRUE(knot_test::waitUntil([&] { return layer->persistentStoreLoaded(); }));
        if (kind == Kind::HeldQueue) {
            queue->setSuspended(true);
            return;
        }
        _holder = platform::Database::open(store->databasePath());
        EXPECT_TRUE(_holder && !_holder->exec("BEGIN EXCLUSIVE"));
    }
    ~SlowStore() { letGo(); }
    SlowStore(const SlowStore&) = delete;
    SlowStore& operator=(const SlowStore&) = delete;

    static const char* name(Kind kind) { return kind == Kind::LockedFile ? "a locked file" : "a held queue"; }

    // The writes go on; what waited is written by the next of them.
    void letGo() {
        if (_holder) {
            _holder->exec("ROLLBACK");
            _holder.reset();
        }
        store->operationQueue()->setSuspended(false);
        // A write that gave up on the lock left its rows for the next piece
        // of work, as a load is.
        store->loadSaved(platform::make<Loaded>());
        EXPECT_TRUE(store->operationQueue()->waitUntilAllOperationsAreFinished(knot_test::kEventWait));
    }
    std::size_t rowsInFile() const {
        auto db = platform::Database::open(store->databasePath());
        platform::Statement count = db->prepare("SELECT COUNT(*) FROM datalayer");
        return count.step() == platform::Statement::Step::Row ? static_cast<std::size_t>(count.int64(0)) : 0;
    }

    Ref<TAGDataLayerPersistentStoreImpl> store;
    Ref<TAGDataLayer> layer;

private:
    class Loaded : public TAGDataLayerPersistentStoreCallback {
        void onKeyValuesLoaded(const TAGKeyValues&) override {}
    };
    knot_test::TempDir _home;
    std::unique_ptr<platform::Database> _holder;
};

constexpr SlowStore::Kind kSlowStores[] = {SlowStore::Kind::LockedFile, SlowStore::Kind::HeldQueue};

// An experiment of `n` randoms with a lifetime, under keys "r<i>".
TAGPSupplemental randoms(std::size_t n) {
    return experiment([&](auto& e) {
        for (std::size_t i = 0; i < n; ++i) {
            auto* random = e.add_experiment_random();
            random->set_key("r" + std::to_string(i));
            random->set_max_random(1'000'000);
            random->set_lifetime_in_milliseconds(3'600'000);
        }
    });
}

}  // namespace

// A served reply of many randoms with lifetimes, while the store's writes are
// slow: the container's load costs in proportion to the randoms (each random
// is a clear and a save of the store; adding those to its queue once looked
// at everything queued before), the store's queue holds a piece of work or
// two, and once the writes go on the file holds the newest randoms, as many
// rows as it keeps. A reply past the limit is refused whole.
TEST_F(TAGLimitsTest, AReplyOfManyRandomsLoadsInTimeLinearInItsRandoms) {
    TAGLog::setLogger(nullptr);
    for (SlowStore::Kind kind : kSlowStores) {
        SCOPED_TRACE(SlowStore::name(kind));
        SlowStore slow(kind);
        auto runtime = TAGRuntime::runtimeWithResource(ResourceBuilder().expand(), slow.layer, nullptr, nullptr);
        std::map<std::size_t, TAGPSupplemental> replies;
        // A reply at the limit; under a sanitizer, where each random costs
        // many times as much, a tenth of it.
        const std::size_t most = TAGLimits::kExperimentValues.value / (knot_test::kUnderSanitizer ? 10 : 1);
        for (std::size_t n : {most / 10, most}) replies[n] = randoms(n);
        expectLinear({most / 10, most}, [&](std::size_t n) { runtime->setSupplementals({replies.at(n)}); });
        EXPECT_LE(slow.store->operationQueue()->operationCount(), 2u);
        EXPECT_TRUE(slow.layer->get("r" + std::to_string(most - 1)));
        slow.letGo();
        EXPECT_EQ(slow.rowsInFile(), std::min<std::size_t>(most, slow.store->maxNumStoredItems()));
    }
    {
        // 30,000 randoms (once 85 s of loading): refused before any is drawn.
        tag_test::LogCollector log;
        auto layer = layerWithRows();
        auto runtime = TAGRuntime::runtimeWithResource(ResourceBuilder().expand(), layer, nullptr, nullptr);
        runtime->setSupplementals({randoms(30'000)});
        EXPECT_FALSE(layer->get("r0"));
        EXPECT_EQ(refusals(log).size(), 1u);
    }
    TAGLog::setLogger(platform::make<TAGDefaultLogger>());
}

// A getter whose macro pushes a megabyte with a lifetime, looked up again and
// again while the store's writes are slow: the saves of the one key wait as
// one, and the process does not grow with the lookups; the file gets the
// last value once the writes go on.
TEST_F(TAGLimitsTest, AGetterThatSavesAMegabyteInALoopKeepsTheProcessBounded) {
    TAGLog::setLogger(nullptr);
    constexpr std::size_t kBlob = 1'000'000;
    ResourceBuilder b;
    const int lifetime = b.map({{b.str("lifetime"), b.str("1d")}});
    b.macro(
        "pushing", "_c",
        {{"value", b.str("v")},
         {"push_after_evaluate", b.map({{b.str("blob"), b.str(std::string(kBlob, 'b'))}, {b.str("ptm"), lifetime}})}});
    Ref<TAGExpandedResource> resource = b.expand();
    for (SlowStore::Kind kind : kSlowStores) {
        SCOPED_TRACE(SlowStore::name(kind));
        SlowStore slow(kind);
        auto runtime = TAGRuntime::runtimeWithResource(resource, slow.layer, nullptr, nullptr);
        // The first lookups make what every later one reuses.
        for (int i = 0; i < 3; ++i) runtime->evaluateMacroReference("pushing");
        const std::size_t before = knot_test::heapBytesInUse();
        std::size_t most = before;
        // Under a sanitizer fewer (its shadow of each new megabyte costs more
        // than the lookup), still twice what the bound below allows.
        for (int i = 0; i < (knot_test::kUnderSanitizer ? 16 : 300); ++i) {
            platform::AutoreleasePool pool;
            EXPECT_EQ(TAGTypes::valueToString(runtime->evaluateMacroReference("pushing")->value())->string(), "v");
            most = std::max(most, knot_test::heapBytesInUse());
        }
        // The value in the model and in the store's queue, a lookup's copies
        // of it: a few megabytes, not one for each lookup.
        EXPECT_LE(most - before, 8 * kBlob);
        EXPECT_LE(slow.store->operationQueue()->operationCount(), 2u);
        slow.letGo();
        // A row for each write that got through, not for each lookup; the
        // next start has the value.
        EXPECT_LE(slow.rowsInFile(), 3u);
        auto next = platform::make<TAGDataLayerPersistentStoreImpl>([](auto& s) { return s.init(); });
        auto nextLayer = platform::make<TAGDataLayer>([&](TAGDataLayer& d) { return d.initWithPersistentStore(next); });
        ASSERT_TRUE(knot_test::waitUntil([&] { return nextLayer->persistentStoreLoaded(); }));
        Ref<Object> blob = nextLayer->get("blob");
        EXPECT_TRUE(blob && TAGTypes::objectToString(blob.get())->string() == std::string(kBlob, 'b'));
    }
    TAGLog::setLogger(platform::make<TAGDefaultLogger>());
}

}  // namespace tag_limits_test_cpp
