#include "tagmanager/util/TAGLimits.h"

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "TAGResourceBuilder.h"
#include "TAGTestLog.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/Sandbox.h"
#include "support/TestSupport.h"
#include "tagmanager/TAGDataLayer.h"
#include "tagmanager/TAGRegularExpression.h"
#include "tagmanager/TAGRuntime.h"
#include "tagmanager/container/TAGClickReferrer.h"
#include "tagmanager/container/TAGResourceStorage.h"
#include "tagmanager/hits/TAGDataProvider.h"
#include "tagmanager/hits/TAGDispatchUtil.h"

namespace tag_limits_test_cpp {

using platform::Object;
using platform::Ref;
using tag_test::ResourceBuilder;
using tagmanager::TAGPResource;
using tagmanager::TAGPSupplemental;

namespace {

// ---- costs

double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The processor time `run` takes, the least of three runs: the least is the
// one a busy machine disturbed least.
double costOf(const std::function<void()>& run) {
    double least = 1e9;
    for (int i = 0; i < 3; ++i) {
        platform::AutoreleasePool pool;
        const double start = cpuSeconds();
        run();
        least = std::min(least, cpuSeconds() - start);
    }
    return least;
}

// Each size is ten times the one before; linear work costs about ten times
// as much, work that grows with the square a hundred times. The allowance
// is generous (a larger size also misses the caches more), and costs below
// a few milliseconds count as that much, so that noise never fails it.
void expectLinear(const std::vector<std::size_t>& sizes, const std::function<void(std::size_t)>& run) {
    double previous = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const double cost = costOf([&] { run(sizes[i]); });
        if (i > 0) {
            EXPECT_LE(cost, 30 * std::max(previous, 0.003))
                << "size " << sizes[i] << " took " << cost << " s, size " << sizes[i - 1] << " " << previous << " s";
        }
        previous = cost;
    }
}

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
    void saveKeyValues(const TAGKeyValues&, std::uint64_t) override {}
    void loadSaved(Ref<TAGDataLayerPersistentStoreCallback> callback) override { callback->onKeyValuesLoaded(_rows); }
    void clearKeysWithPrefix(const std::string& prefix) override { clears.push_back(prefix); }
    std::vector<std::string> clears;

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

void drainTagThread() {
    TAGDispatchUtil::background([] {}, TAGDispatchUtil::Wait::Yes);
}

class TAGLimitsTest : public testing::Test {
protected:
    void SetUp() override {
        platform::Sandbox::setHome(_home.str());
        std::filesystem::create_directories(platform::Sandbox::libraryDirectory());
        std::filesystem::create_directories(platform::Sandbox::documentsDirectory());
        TAGClickReferrerUtil::clearCache();
    }
    void TearDown() override {
        TAGClickReferrerUtil::waitForWrites();
        TAGClickReferrerUtil::clearCache();
        drainTagThread();
        platform::Sandbox::setHome("");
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
         [&] {
             TAGPResource resource;
             for (std::size_t i = 0; i <= TAGLimits::kRules.value; ++i) resource.add_rule();
             return TAGResourceUtil::withinLimits(resource);
         }},
        {"a container of too many macros", TAGLimits::kMacros,
         [&] {
             TAGPResource resource;
             for (std::size_t i = 0; i <= TAGLimits::kMacros.value; ++i) resource.add_macro();
             return TAGResourceUtil::withinLimits(resource);
         }},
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
         [&] {
             TAGPResource resource;
             for (std::size_t i = 0; i <= TAGLimits::kTags.value; ++i) resource.add_tag();
             return TAGResourceUtil::withinLimits(resource);
         }},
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
// container's tag (open and one push) and a saved row.
TEST_F(TAGLimitsTest, ADottedKeyCostsInProportionToItsParts) {
    TAGLog::setLogger(nullptr);
    const std::vector<std::size_t> sizes = {1'000, 10'000, 100'000};
    expectLinear(sizes, [](std::size_t parts) { layerWithRows()->pushValue(str("x"), dotted(parts)); });
    std::map<std::size_t, TAGPResource> containers;
    for (std::size_t parts : sizes) containers[parts] = writing(dotted(parts));
    expectLinear(sizes, [&](std::size_t parts) { openAndPush(containers.at(parts)); });
    expectLinear(sizes, [](std::size_t parts) { layerWithRows({TAGKeyValue::keyValue(dotted(parts), str("x"))}); });
    TAGLog::setLogger(platform::make<TAGDefaultLogger>());
}

// Opening a container and pushing one event costs in proportion to its
// rules, each of which names the same macro, up to the limit and past it.
TEST_F(TAGLimitsTest, ContainerSetUpIsLinearInRules) {
    TAGLog::setLogger(nullptr);
    const std::vector<std::size_t> sizes = {1'000, 10'000, 100'000};
    // Made before they are timed: the test's own building is not the
    // container's set-up.
    std::map<std::size_t, TAGPResource> containers;
    for (std::size_t rules : sizes) containers[rules] = manyRules(rules);
    expectLinear(sizes, [&](std::size_t rules) {
        auto layer = openAndPush(containers.at(rules));
        if (rules <= TAGLimits::kRules.value) {
            EXPECT_TRUE(layer->get("seen") != nullptr);
        }
    });
    TAGLog::setLogger(platform::make<TAGDefaultLogger>());
}

// A pattern costs in proportion to its length however it is made: past the
// limits it is refused before the engine compiles it.
TEST_F(TAGLimitsTest, APatternCostsInProportionToItsLength) {
    TAGLog::setLogger(nullptr);
    auto repeated = [](const std::string& unit, std::size_t n) {
        std::string pattern;
        for (std::size_t i = 0; i < n; ++i) pattern += unit;
        return pattern;
    };
    for (const char* unit : {"\\p{L}", "[\\p{L}\\p{N}]", "(?:a{1,2}){3}", "(?:(?:a{1,9}){1,9}){1,9}"}) {
        SCOPED_TRACE(unit);
        expectLinear({3, 30, 300}, [&](std::size_t n) {
            for (int i = 0; i < 10; ++i) (void)TAGRegularExpression::firstMatch("b", repeated(unit, n), false);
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
    expectLinear({30, 300}, pushReferrers);
    TAGClickReferrerUtil::waitForWrites();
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

}  // namespace tag_limits_test_cpp
