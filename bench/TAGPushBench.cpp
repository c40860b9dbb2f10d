// One push of the application into the tag manager, for containers built to
// make it long or large: each benchmark is one push of {"event": "opened"}
// through the tag manager's own listener to a container of one hostile kind,
// timed alone (the container is expanded before). Run one at a time
// (--benchmark_filter) to read each one's peak memory in "peak MB", the
// process's resident peak when its push has ended:
//
//   build/release/bench/TAGPushBench --benchmark_filter=BM_PushLoopOfCopies
//
// - PushLoopOfCopies: a tag that pushes an event on every event it fires
//   on, over a rule that each time copies a list of 2 MB (32 references to
//   one constant of 64 KB), and turns it into a string;
// - SlowRegexes: 1,000 "_re" predicates that each backtrack without end;
// - QuadraticContains: "_cn" of a needle of 1 MB that almost occurs
//   everywhere in a text of 2 MB;
// - ThousandEscapings: a reference with 1,000 URI escapings of 1,000 "%";
// - LongSeparator: "_jn" of 5,000 items with a separator of 100 KB;
// - CopiesOfAConstant: 10,000 predicates that read one constant of 270 KB;
// - StoreFill: a tag that pushes a value of 1 MB with a lifetime on every
//   event (the store's writes are waited for), then the next start: until
//   its saved values are back and its first push applied ("next start ms");
// - LongLinearRegex: "^a*xyz$" over a text of 1,000,000 characters that it
//   matches ("tags fired" is 1 when it did);
// - and two getters: the long separator's join, and a macro whose value is
//   the reference with 1,000 escapings ("failed" is 1 when it failed).
//
// The kinds that each limit of TAGLimits.h bounds, where they enter:
// - DottedKey: a tag that writes a key of 100,000 parts with a lifetime
//   (the store's writes are waited for), then the next start's first push;
// - ReferrerLoop: a tag that, on every event, pushes an opening URL whose
//   referrer has a new conversion id and 30 KB, and the event again, with
//   the tag manager's click-referrer listener on the data layer ("referrer
//   file KB" is what the file holds at the end);
// - ManyRules/N: opening a container of N rules that each name one macro,
//   and one push ("refused" is 1 when the container was);
// - GrowingModel: 60 pushes, each running a tag that pushes a new key of
//   30 KB on every event, and the event again;
// - HitStoreFill: 30 pushes of a tag that fires an image-pixel hit of 3 MB
//   ("store MB" is the hit store's file at the end);
// - CountedGroups and PropertyClasses: a "_re" predicate whose pattern is
//   100,000 counted groups, or 100,000 property classes.
//
// Pushes asked for inside other calls, and pushes queued behind another
// thread's:
// - ForwardingDataLayers: two data layers whose application listeners
//   forward every update to each other; one push goes round between them
//   until the push loop ends it ("push loop" is 1);
// - QueuedPushes: while another thread's push waits in its listener, as many
//   pushes as the queue holds (TAGLimits::kQueuedPushes), each of which
//   returns at once ("queueing ms", all of them), then applied by the data
//   layer's own queue;
// - GetterThatPushes: 1,000 lookups of a macro whose value pushes after it
//   is evaluated, each push applied once its lookup has ended ("pushes
//   applied").
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/foundation/Exception.h"
#include "platform/foundation/Sandbox.h"
#include "tagmanager/TAGDataLayerPersistentStoreImpl.h"
#include "tagmanager/TAGPropertyListUtil.h"
#include "tagmanager/TAGRuntime.h"
#include "tagmanager/TAGSerialization.h"
#include "tagmanager/container/TAGClickReferrer.h"
#include "tagmanager/container/TAGManager.h"
#include "tagmanager/hits/TAGDispatcher.h"
#include "tagmanager/util/TAGLimits.h"
#include "tagmanager/util/TAGLog.h"

using platform::Ref;
using tagmanager::TAGPResource;
using tagmanager::TAGPValue;

namespace {

std::string numbered(const char* prefix, long long n) {
    std::string text(prefix);
    text += std::to_string(n);
    return text;
}

// A served resource built table by table, by name rather than by index.
class Builder {
public:
    int value(TAGPValue v) {
        *resource.add_value() = std::move(v);
        return resource.value_size() - 1;
    }
    int str(const std::string& s) {
        TAGPValue v;
        v.set_type(TAGPValue::STRING);
        v.set_string(s);
        return value(std::move(v));
    }
    int fid(const std::string& id) {
        TAGPValue v;
        v.set_type(TAGPValue::FUNCTION_ID);
        v.set_function_id(id);
        return value(std::move(v));
    }
    int ref(const std::string& macro, int escapings = 0) {
        const int name = str(macro);
        TAGPValue v;
        v.set_type(TAGPValue::MACRO_REFERENCE);
        v.set_contains_references(true);
        for (int i = 0; i < escapings; ++i) v.add_escaping(TAGPValue::ESCAPE_URI);
        v.MutableExtension(tagmanager::TAGPServingValue::ext)->set_macro_name_reference(name);
        return value(std::move(v));
    }
    int list(const std::vector<int>& items) {
        TAGPValue v;
        v.set_type(TAGPValue::LIST);
        v.set_contains_references(true);
        for (int i : items) v.MutableExtension(tagmanager::TAGPServingValue::ext)->add_list_item(i);
        return value(std::move(v));
    }
    int map(const std::vector<std::pair<int, int>>& entries) {
        TAGPValue v;
        v.set_type(TAGPValue::MAP);
        v.set_contains_references(true);
        auto* ext = v.MutableExtension(tagmanager::TAGPServingValue::ext);
        for (auto [k, e] : entries) {
            ext->add_map_key(k);
            ext->add_map_value(e);
        }
        return value(std::move(v));
    }
    int key(const std::string& k) {
        for (int i = 0; i < resource.key_size(); ++i)
            if (resource.key(i) == k) return i;
        resource.add_key(k);
        return resource.key_size() - 1;
    }
    int call(tagmanager::TAGPFunctionCall* f, const std::string& function,
             std::vector<std::pair<std::string, int>> properties) {
        properties.insert(properties.begin(), {"function", fid(function)});
        for (auto& [k, v] : properties) {
            auto* p = resource.add_property();
            p->set_key(key(k));
            p->set_value(v);
            f->add_property(resource.property_size() - 1);
        }
        return 0;
    }
    void macro(const std::string& name, const std::string& function,
               std::vector<std::pair<std::string, int>> properties = {}) {
        properties.insert(properties.begin(), {"instance_name", str(name)});
        call(resource.add_macro(), function, std::move(properties));
    }
    int predicate(const std::string& function, std::vector<std::pair<std::string, int>> properties) {
        call(resource.add_predicate(), function, std::move(properties));
        return resource.predicate_size() - 1;
    }
    int tag(const std::string& function, std::vector<std::pair<std::string, int>> properties) {
        call(resource.add_tag(), function, std::move(properties));
        return resource.tag_size() - 1;
    }
    void rule(const std::vector<int>& positive, const std::vector<int>& negative, const std::vector<int>& tags) {
        auto* r = resource.add_rule();
        for (int p : positive) r->add_positive_predicate(p);
        for (int n : negative) r->add_negative_predicate(n);
        for (int t : tags) r->add_add_tag(t);
    }
    // A data-layer write tag pushing {"event": "again"} with `extra` entries.
    int pushAgain(std::vector<std::pair<int, int>> extra = {}) {
        extra.insert(extra.begin(), {str("event"), str("again")});
        return tag("_dlw", {{"value", list({map(extra)})}});
    }
    TAGPResource resource;
};

// The kinds of container.

TAGPResource pushLoopOfCopies() {
    Builder b;
    b.macro("leaf", "_c", {{"value", b.str(std::string(64 * 1024, 'x'))}});
    b.macro("copies", "_c", {{"value", b.list(std::vector<int>(32, b.ref("leaf")))}});
    const int reads = b.predicate("_eq", {{"arg0", b.ref("copies")}, {"arg1", b.str("never")}});
    b.rule({}, {reads}, {b.pushAgain()});
    return b.resource;
}

TAGPResource slowRegexes() {
    Builder b;
    const int text = b.str(std::string(30, 'a') + "b");
    std::vector<int> all;
    for (int i = 0; i < 1000; ++i)
        all.push_back(b.predicate("_re", {{"arg0", text}, {"arg1", b.str(numbered("(a|aa)+$|", i))}}));
    // Negative, so that each is decided: none matches.
    b.rule({}, all, {b.tag("_func", {{"function_call_macro_name", b.str("t")}})});
    return b.resource;
}

TAGPResource quadraticContains() {
    Builder b;
    const int reads = b.predicate(
        "_cn", {{"arg0", b.str(std::string(2 << 20, 'a'))}, {"arg1", b.str(std::string(1 << 20, 'a') + "b")}});
    b.rule({reads}, {}, {b.tag("_func", {{"function_call_macro_name", b.str("t")}})});
    return b.resource;
}

TAGPResource thousandEscapings() {
    Builder b;
    b.macro("percent", "_c", {{"value", b.str(std::string(1000, '%'))}});
    const int reads = b.predicate("_eq", {{"arg0", b.ref("percent", 1000)}, {"arg1", b.str("never")}});
    b.rule({}, {reads}, {b.tag("_func", {{"function_call_macro_name", b.str("t")}})});
    return b.resource;
}

TAGPResource thousandEscapingsGetter() {
    Builder b;
    b.macro("percent", "_c", {{"value", b.str(std::string(1000, '%'))}});
    b.macro("escaped", "_c", {{"value", b.ref("percent", 1000)}});
    return b.resource;
}

TAGPResource longSeparator() {
    Builder b;
    const int item = b.str("i");
    b.macro("joined", "_jn",
            {{"arg0", b.list(std::vector<int>(5000, item))}, {"item_separator", b.str(std::string(100 * 1024, ','))}});
    const int reads = b.predicate("_eq", {{"arg0", b.ref("joined")}, {"arg1", b.str("never")}});
    b.rule({}, {reads}, {b.tag("_func", {{"function_call_macro_name", b.str("t")}})});
    return b.resource;
}

TAGPResource copiesOfAConstant() {
    Builder b;
    b.macro("constant", "_c", {{"value", b.str(std::string(270 * 1024, 'c'))}});
    const int reference = b.ref("constant");
    const int tag = b.tag("_func", {{"function_call_macro_name", b.str("t")}});
    for (int i = 0; i < 10000; ++i)
        b.rule({}, {b.predicate("_eq", {{"arg0", reference}, {"arg1", b.str(numbered("v", i))}})}, {tag});
    return b.resource;
}

TAGPResource storeFill() {
    Builder b;
    const int lifetime = b.map({{b.str("lifetime"), b.str("1d")}});
    b.rule({}, {}, {b.pushAgain({{b.str("big"), b.str(std::string(1'000'000, 'v'))}, {b.str("ptm"), lifetime}})});
    return b.resource;
}

TAGPResource longLinearRegex() {
    Builder b;
    const int matches =
        b.predicate("_re", {{"arg0", b.str(std::string(1'000'000, 'a') + "xyz")}, {"arg1", b.str("^a*xyz$")}});
    b.rule({matches}, {}, {b.tag("_func", {{"function_call_macro_name", b.str("matched")}})});
    return b.resource;
}

TAGPResource dottedKey() {
    Builder b;
    std::string key = "a";
    for (int i = 1; i < 100'000; ++i) key += ".a";
    const int lifetime = b.map({{b.str("lifetime"), b.str("1d")}});
    b.rule({}, {}, {b.tag("_dlw", {{"value", b.list({b.map({{b.str(key), b.str("x")}, {b.str("ptm"), lifetime}})})}})});
    return b.resource;
}

// The macro "rnd": a new random number at each evaluation.
void addRandomMacro(Builder& b) {
    TAGPValue random;
    random.set_type(TAGPValue::INTEGER);
    random.set_integer(1'000'000'000);
    b.macro("rnd", "_r", {{"max", b.value(random)}});
}

TAGPResource referrerLoop() {
    Builder b;
    addRandomMacro(b);
    TAGPValue url;
    url.set_type(TAGPValue::TEMPLATE);
    url.set_contains_references(true);
    for (int token : {b.str("app://open?referrer=conv%3D"), b.ref("rnd"), b.str("%26p%3D" + std::string(30'000, 'p'))})
        url.MutableExtension(tagmanager::TAGPServingValue::ext)->add_template_token(token);
    b.rule({}, {}, {b.pushAgain({{b.str("ptm.url"), b.value(url)}})});
    return b.resource;
}

TAGPResource manyRules(int count) {
    Builder b;
    b.macro("m", "_c", {{"value", b.str("v")}});
    const int tag = b.tag("_dlw", {{"value", b.list({b.map({{b.str("seen"), b.ref("m")}})})}});
    for (int i = 0; i < count; ++i) {
        auto* r = b.resource.add_rule();
        r->add_add_tag(tag);
        r->add_add_macro(0);
    }
    return b.resource;
}

TAGPResource growingModel() {
    Builder b;
    addRandomMacro(b);
    b.rule({}, {}, {b.pushAgain({{b.ref("rnd"), b.str(std::string(30'000, 'v'))}})});
    return b.resource;
}

TAGPResource hitStoreFill() {
    Builder b;
    b.rule({}, {}, {b.tag("_img", {{"url", b.str("http://127.0.0.1:9/p?" + std::string(3'000'000, 'u'))}})});
    return b.resource;
}

TAGPResource longPattern(const std::string& unit) {
    Builder b;
    std::string pattern;
    for (int i = 0; i < 100'000; ++i) pattern += unit;
    const int reads = b.predicate("_re", {{"arg0", b.str("b")}, {"arg1", b.str(pattern)}});
    b.rule({}, {reads}, {b.tag("_func", {{"function_call_macro_name", b.str("t")}})});
    return b.resource;
}
TAGPResource countedGroups() { return longPattern("(?:a{1,2}){3}"); }

TAGPResource pushingMacro() {
    Builder b;
    b.macro("pushing", "_c",
            {{"value", b.str("v")}, {"push_after_evaluate", b.map({{b.str("evaluated"), b.str("yes")}})}});
    return b.resource;
}
TAGPResource propertyClasses() { return longPattern("\\p{L}"); }

// Counts the custom tags fired.
class Tags : public TAGCustomEvaluator {
public:
    Ref<platform::Object> evaluate(const std::string&, TAGDictionary*) override {
        ++fired;
        return TAGString::stringWithString("");
    }
    long fired = 0;
};

// Hands each event to the runtime, as the tag manager's listener hands it
// to every container it has open.
class Events : public TAGDataLayerListener {
public:
    explicit Events(TAGRuntime* runtime) : _runtime(runtime) {}
    void changed(TAGDictionary* update) override {
        if (platform::Object* event = update->objectForKey("event")) _runtime->evaluateTags(event->description());
    }

private:
    TAGRuntime* _runtime;
};

double peakMegabytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// A home of its own for the store, removed at the end.
class Home {
public:
    Home() {
        std::string path = (std::filesystem::temp_directory_path() / "knot-bench-tag-XXXXXX").string();
        if (!mkdtemp(path.data())) throw std::runtime_error("no temporary folder");
        _path = path;
        platform::Sandbox::setHome(_path);
        std::filesystem::create_directories(platform::Sandbox::libraryDirectory());
        std::filesystem::create_directories(platform::Sandbox::documentsDirectory());
    }
    ~Home() {
        platform::Sandbox::setHome("");
        std::error_code ignored;
        std::filesystem::remove_all(_path, ignored);
    }
    Home(const Home&) = delete;
    Home& operator=(const Home&) = delete;

private:
    std::string _path;
};

// A data layer on `store`, once the store's saved values are in (a push
// made before would be queued and applied on another thread).
Ref<TAGDataLayer> dataLayerOn(const Ref<TAGDataLayerPersistentStore>& store) {
    auto layer = platform::make<TAGDataLayer>([&](TAGDataLayer& d) { return d.initWithPersistentStore(store); });
    while (!layer->persistentStoreLoaded()) std::this_thread::yield();
    return layer;
}

// Hears whether a push ended in the push loop (the only line it shows).
class LoopLogger : public TAGLogger {
public:
    void error(const std::string& line) override {
        if (line.rfind(kTAGListenerPushLoop, 0) == 0) looped = true;
    }
    void warning(const std::string&) override {}
    void info(const std::string&) override {}
    void debug(const std::string&) override {}
    void verbose(const std::string&) override {}
    void setLogLevel(int32_t) override {}
    int32_t logLevel() const override { return kTAGLoggerLogLevelError; }
    std::atomic<bool> looped{false};
};

// One push of {"event": "opened"}; whether it ended in the push loop.
bool pushOpened(TAGDataLayer& layer) {
    auto logger = platform::make<LoopLogger>();
    TAGLog::setLogger(logger);
    layer.pushValue(TAGString::stringWithString("opened"), "event");
    TAGLog::setLogger(nullptr);
    return logger->looped.load();
}

// What a case sets up besides the container.
struct Setting {
    bool withStore = false;      // the data layer's SQLite store
    bool withReferrers = false;  // the tag manager's click-referrer listener
    bool withHits = false;       // a hit dispatcher whose store is in the home
    int pushes = 1;
};

// A dispatcher over a hit store in the home that never sends: its interval
// is 0, and its clock never moves.
Ref<TAGDataProvider> setUpHits() {
    auto clock = platform::make<TAGVirtualDispatchClock>();
    auto store = platform::make<TAGDataProvider>(
        [&](TAGDataProvider& p) { return p.initWithPath(platform::Sandbox::libraryDirectory() + "/PTM.sql", clock); });
    auto network = platform::make<TAGNetworking>([](TAGNetworking& n) { return n.init(); });
    auto dispatcher =
        platform::make<TAGDispatcher>([&](TAGDispatcher& d) { return d.initWithStore(store, network, clock); });
    dispatcher->setDispatchInterval(0);
    TAGDispatcher::setInstance(dispatcher.get());
    return store;
}

double fileMegabytes(const std::string& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    return error ? 0 : static_cast<double>(size) / (1 << 20);
}

void runPush(benchmark::State& state, TAGPResource (*kind)(), Setting setting = {}) {
    TAGLog::setLogger(nullptr);
    Home home;
    auto tags = platform::make<Tags>();
    Ref<TAGDataLayerPersistentStoreImpl> store;
    if (setting.withStore) store = platform::make<TAGDataLayerPersistentStoreImpl>([](auto& s) { return s.init(); });
    Ref<TAGDataLayer> layer =
        store ? dataLayerOn(store) : platform::make<TAGDataLayer>([](TAGDataLayer& d) { return d.init(); });
    Ref<TAGDataProvider> hits;
    if (setting.withHits) hits = setUpHits();
    Ref<TAGRuntime> runtime;
    {
        platform::AutoreleasePool pool;
        runtime = TAGRuntime::runtimeWithResource(TAGResourceUtil::expandResource(kind()), layer, nullptr, tags);
    }
    layer->registerListener(platform::make<Events>(runtime.get()));
    if (setting.withReferrers) layer->registerListener(platform::make<TAGAdClickReferrerListener>());
    bool looped = false;
    for (auto _ : state) {
        for (int i = 0; i < setting.pushes; ++i) {
            // The application's turn of its run loop drains its pool after the push.
            platform::AutoreleasePool pool;
            looped = pushOpened(*layer) || looped;
        }
        if (store) store->operationQueue()->waitUntilAllOperationsAreFinished(600);
        if (setting.withReferrers) TAGClickReferrerUtil::waitForWrites();
        if (hits) hits->onExit();
    }
    state.counters["tags fired"] = static_cast<double>(tags->fired);
    state.counters["push loop"] = looped ? 1 : 0;
    if (setting.withReferrers)
        state.counters["referrer file KB"] =
            1024 * fileMegabytes(TAGPropertyListUtil::plistFilePath(TAGClickReferrerUtil::kPropertyListName));
    if (hits) state.counters["store MB"] = fileMegabytes(hits->path());
    if (store) {
        const auto file = std::filesystem::path(store->databasePath());
        state.counters["store MB"] = static_cast<double>(std::filesystem::file_size(file)) / (1 << 20);
        // The next start: a new data layer on the same file, until the saved
        // values are pushed back and its first push is applied.
        runtime = nullptr;
        layer = nullptr;
        const auto start = std::chrono::steady_clock::now();
        auto next = platform::make<TAGDataLayerPersistentStoreImpl>([](auto& s) { return s.init(); });
        Ref<TAGDataLayer> nextLayer = dataLayerOn(next);
        {
            platform::AutoreleasePool pool;
            pushOpened(*nextLayer);
        }
        state.counters["next start ms"] =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        next->operationQueue()->waitUntilAllOperationsAreFinished(600);
    }
    state.counters["peak MB"] = peakMegabytes();
}

// Opening a container (expanding it and building its runtime) and one push.
void runOpen(benchmark::State& state, TAGPResource (*kind)(int)) {
    TAGLog::setLogger(nullptr);
    const TAGPResource resource = kind(static_cast<int>(state.range(0)));
    bool refused = false;
    for (auto _ : state) {
        platform::AutoreleasePool pool;
        auto layer = platform::make<TAGDataLayer>([](TAGDataLayer& d) { return d.init(); });
        Ref<TAGExpandedResource> expanded;
        try {
            expanded = TAGResourceUtil::expandResource(resource);
        } catch (const platform::Exception& e) {
            if (e.name() != kTAGInvalidResourceException) throw;
            refused = true;
            continue;
        }
        auto runtime = TAGRuntime::runtimeWithResource(expanded, layer, nullptr, nullptr);
        layer->registerListener(platform::make<Events>(runtime));
        pushOpened(*layer);
    }
    state.counters["refused"] = refused ? 1 : 0;
    state.counters["peak MB"] = peakMegabytes();
}

// One typed lookup of `macro`, as a container's getter makes it.
void runGetter(benchmark::State& state, TAGPResource (*kind)(), const char* macro) {
    TAGLog::setLogger(nullptr);
    auto layer = platform::make<TAGDataLayer>([](TAGDataLayer& d) { return d.init(); });
    Ref<TAGRuntime> runtime;
    {
        platform::AutoreleasePool pool;
        runtime = TAGRuntime::runtimeWithResource(TAGResourceUtil::expandResource(kind()), layer, nullptr, nullptr);
    }
    bool failed = false;
    for (auto _ : state) {
        platform::AutoreleasePool pool;
        failed = runtime->evaluateMacroReference(macro).get() == TAGRuntime::failureValue();
    }
    state.counters["failed"] = failed ? 1 : 0;
    state.counters["peak MB"] = peakMegabytes();
}

// Hears a data layer's updates: counts them, and holds the one that carries
// "hold" until released.
class GateListener : public TAGDataLayerListener {
public:
    void changed(TAGDictionary* update) override {
        if (update->objectForKey("hold")) {
            holding = true;
            while (!released) std::this_thread::yield();
        }
        ++heard;
    }
    std::atomic<bool> holding{false};
    std::atomic<bool> released{false};
    std::atomic<long> heard{0};
};

// Forwards every update to another data layer.
class Forwarder : public TAGDataLayerListener {
public:
    explicit Forwarder(TAGDataLayer* to) : _to(to) {}
    void changed(TAGDictionary* update) override { _to->push(update); }

private:
    TAGDataLayer* _to;  // lives as long as this listener's data layer
};

void BM_ForwardingDataLayers(benchmark::State& state) {
    TAGLog::setLogger(nullptr);
    bool looped = false;
    for (auto _ : state) {
        platform::AutoreleasePool pool;
        auto first = platform::make<TAGDataLayer>([](TAGDataLayer& d) { return d.init(); });
        auto second = platform::make<TAGDataLayer>([](TAGDataLayer& d) { return d.init(); });
        first->registerListener(platform::make<Forwarder>(second.get()));
        second->registerListener(platform::make<Forwarder>(first.get()));
        looped = pushOpened(*first);
    }
    state.counters["push loop"] = looped ? 1 : 0;
    state.counters["peak MB"] = peakMegabytes();
}

void BM_QueuedPushes(benchmark::State& state) {
    TAGLog::setLogger(nullptr);
    constexpr long kQueued = static_cast<long>(TAGLimits::kQueuedPushes.value);
    double queueing = 0;
    for (auto _ : state) {
        auto layer = platform::make<TAGDataLayer>([](TAGDataLayer& d) { return d.init(); });
        auto gate = platform::make<GateListener>();
        layer->registerListener(gate);
        std::thread applying([&] {
            platform::AutoreleasePool pool;
            layer->pushValue(TAGString::stringWithString("yes"), "hold");
        });
        while (!gate->holding) std::this_thread::yield();
        const auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < kQueued; ++i) {
            platform::AutoreleasePool pool;
            layer->pushValue(TAGString::stringWithString("opened"), "event");
        }
        queueing = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        gate->released = true;
        applying.join();
        while (gate->heard < kQueued + 1) std::this_thread::yield();
    }
    state.counters["queueing ms"] = queueing;
    state.counters["peak MB"] = peakMegabytes();
}

void BM_GetterThatPushes(benchmark::State& state) {
    TAGLog::setLogger(nullptr);
    auto layer = platform::make<TAGDataLayer>([](TAGDataLayer& d) { return d.init(); });
    auto gate = platform::make<GateListener>();
    layer->registerListener(gate);
    Ref<TAGRuntime> runtime;
    {
        platform::AutoreleasePool pool;
        runtime =
            TAGRuntime::runtimeWithResource(TAGResourceUtil::expandResource(pushingMacro()), layer, nullptr, nullptr);
    }
    for (auto _ : state) {
        for (int i = 0; i < 1'000; ++i) {
            platform::AutoreleasePool pool;
            benchmark::DoNotOptimize(runtime->evaluateMacroReference("pushing"));
        }
    }
    state.counters["pushes applied"] = static_cast<double>(gate->heard.load());
    state.counters["peak MB"] = peakMegabytes();
}

void BM_PushLoopOfCopies(benchmark::State& state) { runPush(state, pushLoopOfCopies); }
void BM_SlowRegexes(benchmark::State& state) { runPush(state, slowRegexes); }
void BM_QuadraticContains(benchmark::State& state) { runPush(state, quadraticContains); }
void BM_ThousandEscapings(benchmark::State& state) { runPush(state, thousandEscapings); }
void BM_LongSeparator(benchmark::State& state) { runPush(state, longSeparator); }
void BM_CopiesOfAConstant(benchmark::State& state) { runPush(state, copiesOfAConstant); }
void BM_StoreFill(benchmark::State& state) { runPush(state, storeFill, {.withStore = true}); }
void BM_LongLinearRegex(benchmark::State& state) { runPush(state, longLinearRegex); }

// One push each: before the bounds, some of them took minutes.
BENCHMARK(BM_PushLoopOfCopies)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SlowRegexes)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuadraticContains)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThousandEscapings)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongSeparator)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopiesOfAConstant)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreFill)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongLinearRegex)->Iterations(1)->Unit(benchmark::kMillisecond);

// The kinds each limit bounds.
void BM_DottedKey(benchmark::State& state) { runPush(state, dottedKey, {.withStore = true}); }
void BM_ReferrerLoop(benchmark::State& state) { runPush(state, referrerLoop, {.withReferrers = true}); }
void BM_ManyRules(benchmark::State& state) { runOpen(state, manyRules); }
void BM_GrowingModel(benchmark::State& state) { runPush(state, growingModel, {.pushes = 60}); }
void BM_HitStoreFill(benchmark::State& state) { runPush(state, hitStoreFill, {.withHits = true, .pushes = 30}); }
void BM_CountedGroups(benchmark::State& state) { runPush(state, countedGroups); }
void BM_PropertyClasses(benchmark::State& state) { runPush(state, propertyClasses); }
BENCHMARK(BM_DottedKey)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferrerLoop)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManyRules)->Arg(10'000)->Arg(400'000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrowingModel)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HitStoreFill)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountedGroups)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PropertyClasses)->Iterations(1)->Unit(benchmark::kMillisecond);

// Getters of the values those containers make.
void BM_GetterOfLongSeparator(benchmark::State& state) { runGetter(state, longSeparator, "joined"); }
void BM_GetterOfThousandEscapings(benchmark::State& state) { runGetter(state, thousandEscapingsGetter, "escaped"); }
BENCHMARK(BM_GetterOfLongSeparator)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetterOfThousandEscapings)->Iterations(1)->Unit(benchmark::kMillisecond);

// Pushes between threads and data layers.
BENCHMARK(BM_ForwardingDataLayers)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueuedPushes)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetterThatPushes)->Iterations(1)->Unit(benchmark::kMillisecond);

// Keys of every shape, counted and hashed by what they hold:
// - MapKeysFromAContainer: 100 pushes, each running a tag that pushes
//   {"a": {{"blob": <1 MB>, "r": <random>}: "x"}} on every event;
// - MapKeysFromTheApplication: the application pushing the same 100 times;
// - ListKeysFromAContainer: one push, running a tag that pushes a map of
//   6,000 one-element list keys ["k<i>"];
// - ListKeysFromTheApplication: the application pushing a map of 15,000;
// - DeepDefaultContainer: a JSON default container whose one value nests 500
//   levels ("refused" is 1 when it was).

TAGPResource mapKeys() {
    Builder b;
    addRandomMacro(b);
    const int key = b.map({{b.str("blob"), b.str(std::string(1 << 20, 'b'))}, {b.str("r"), b.ref("rnd")}});
    b.rule({}, {}, {b.tag("_dlw", {{"value", b.list({b.map({{b.str("a"), b.map({{key, b.str("x")}})}})})}})});
    return b.resource;
}

TAGPResource listKeys() {
    Builder b;
    const int x = b.str("x");
    std::vector<std::pair<int, int>> entries;
    for (int i = 0; i < 6'000; ++i) entries.emplace_back(b.list({b.str(numbered("k", i))}), x);
    b.rule({}, {}, {b.tag("_dlw", {{"value", b.list({b.map({{b.str("a"), b.map(entries)}})})}})});
    return b.resource;
}

Ref<TAGDictionary> keyed(Ref<platform::Object> key) {
    Ref<TAGDictionary> inner(TAGDictionary::dictionary());
    inner->setObject(TAGString::stringWithString("x"), key);
    Ref<TAGDictionary> update(TAGDictionary::dictionary());
    update->setObject(inner, "a");
    return update;
}

void BM_MapKeysFromAContainer(benchmark::State& state) { runPush(state, mapKeys, {.pushes = 100}); }
void BM_ListKeysFromAContainer(benchmark::State& state) { runPush(state, listKeys); }

void BM_MapKeysFromTheApplication(benchmark::State& state) {
    TAGLog::setLogger(nullptr);
    const std::string blob(1 << 20, 'b');
    for (auto _ : state) {
        auto layer = platform::make<TAGDataLayer>([](TAGDataLayer& d) { return d.init(); });
        for (int i = 0; i < 100; ++i) {
            platform::AutoreleasePool pool;
            Ref<TAGDictionary> key(TAGDictionary::dictionary());
            key->setObject(TAGString::stringWithString(blob), "blob");
            key->setObject(TAGNumber::numberWithInt(i), "r");
            layer->push(keyed(key));
        }
    }
    state.counters["peak MB"] = peakMegabytes();
}

void BM_ListKeysFromTheApplication(benchmark::State& state) {
    TAGLog::setLogger(nullptr);
    for (auto _ : state) {
        platform::AutoreleasePool pool;
        Ref<TAGDictionary> inner(TAGDictionary::dictionary());
        for (int i = 0; i < 15'000; ++i)
            inner->setObject(TAGString::stringWithString("x"),
                             TAGArray::arrayWithObjects({TAGString::stringWithString(numbered("k", i))}));
        Ref<TAGDictionary> update(TAGDictionary::dictionary());
        update->setObject(inner, "a");
        auto layer = platform::make<TAGDataLayer>([](TAGDataLayer& d) { return d.init(); });
        layer->push(update);
    }
    state.counters["peak MB"] = peakMegabytes();
}

void BM_DeepDefaultContainer(benchmark::State& state) {
    TAGLog::setLogger(nullptr);
    std::string json = "{\"m\": ";
    for (int i = 1; i < 500; ++i) json += "{\"a\": ";
    json += "\"x\"" + std::string(499, '}') + "}";
    const platform::Data bytes(json.begin(), json.end());
    bool refused = false;
    for (auto _ : state) {
        platform::AutoreleasePool pool;
        refused = TAGSerialization::expandResourceFromData(bytes) == nullptr;
    }
    state.counters["refused"] = refused ? 1 : 0;
    state.counters["peak MB"] = peakMegabytes();
}

BENCHMARK(BM_MapKeysFromAContainer)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapKeysFromTheApplication)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListKeysFromAContainer)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListKeysFromTheApplication)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeepDefaultContainer)->Iterations(1)->Unit(benchmark::kMillisecond);

// The store's queue, the queue of pushes and a getter that saves, each over
// what once grew without bound (run each alone to read its "peak MB"):
// - ExperimentRandoms/N: a served reply's experiment of N randoms with a
//   lifetime, applied to a data layer over the SQLite store, as a
//   container's load applies it: "load ms" is the load, "written ms" the
//   time until the store has written what the load asked, "store queue" the
//   operations its queue held when the load returned, "refused" 1 when the
//   reply was (past the limit of values of experiments);
// - QueuedMegabytePushes: 2,000 pushes of a new megabyte each while a
//   listener holds the turn, let go at the first push refused ("refused"
//   counts the pushes refused, "pushes ms" all of them);
// - GetterSavingAMegabyte: 300 lookups of a macro that pushes a megabyte
//   with a lifetime, over the SQLite store ("lookups ms", then "written ms"
//   until the store has written them).

// Counts the lines that refuse an input.
class RefusalCounter : public TAGLogger {
public:
    void error(const std::string& line) override { count(line); }
    void warning(const std::string& line) override { count(line); }
    void info(const std::string&) override {}
    void debug(const std::string&) override {}
    void verbose(const std::string&) override {}
    void setLogLevel(int32_t) override {}
    int32_t logLevel() const override { return kTAGLoggerLogLevelWarning; }
    std::atomic<long> refused{0};

private:
    void count(const std::string& line) {
        if (line.find(" refused: ") != std::string::npos) ++refused;
    }
};

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_ExperimentRandoms(benchmark::State& state) {
    const long randoms = state.range(0);
    Home home;
    auto logger = platform::make<RefusalCounter>();
    TAGLog::setLogger(logger);
    auto store = platform::make<TAGDataLayerPersistentStoreImpl>([](auto& s) { return s.init(); });
    Ref<TAGDataLayer> layer = dataLayerOn(store);
    Ref<TAGRuntime> runtime;
    {
        platform::AutoreleasePool pool;
        runtime = TAGRuntime::runtimeWithResource(TAGResourceUtil::expandResource(Builder().resource), layer, nullptr,
                                                  nullptr);
    }
    tagmanager::TAGPSupplemental reply;
    reply.set_name("paExperiment:bench");
    for (long i = 0; i < randoms; ++i) {
        auto* random = reply.mutable_experiment_supplemental()->add_experiment_random();
        random->set_key(numbered("r", i));
        random->set_max_random(1'000'000);
        random->set_lifetime_in_milliseconds(86'400'000);
    }
    double loading = 0, writing = 0;
    std::size_t queued = 0;
    for (auto _ : state) {
        platform::AutoreleasePool pool;
        const auto start = std::chrono::steady_clock::now();
        runtime->setSupplementals({reply});
        loading = millisecondsSince(start);
        queued = store->operationQueue()->operationCount();
        store->operationQueue()->waitUntilAllOperationsAreFinished(3600);
        writing = millisecondsSince(start);
    }
    state.counters["load ms"] = loading;
    state.counters["written ms"] = writing;
    state.counters["store queue"] = static_cast<double>(queued);
    state.counters["refused"] = logger->refused.load() > 0 ? 1 : 0;
    state.counters["peak MB"] = peakMegabytes();
    TAGLog::setLogger(nullptr);
}

void BM_QueuedMegabytePushes(benchmark::State& state) {
    constexpr long kPushes = 2'000;
    auto logger = platform::make<RefusalCounter>();
    TAGLog::setLogger(logger);
    double pushing = 0;
    for (auto _ : state) {
        auto layer = platform::make<TAGDataLayer>([](TAGDataLayer& d) { return d.init(); });
        auto gate = platform::make<GateListener>();
        layer->registerListener(gate);
        std::thread applying([&] {
            platform::AutoreleasePool pool;
            layer->pushValue(TAGString::stringWithString("yes"), "hold");
        });
        while (!gate->holding) std::this_thread::yield();
        const auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < kPushes; ++i) {
            platform::AutoreleasePool pool;
            layer->pushValue(TAGString::stringWithString(std::string(1'000'000, static_cast<char>('a' + i % 26))),
                             "big");
            if (logger->refused.load() > 0) gate->released = true;
        }
        pushing = millisecondsSince(start);
        gate->released = true;
        applying.join();
        while (gate->heard < kPushes + 1 - logger->refused.load()) std::this_thread::yield();
    }
    state.counters["pushes ms"] = pushing;
    state.counters["refused"] = static_cast<double>(logger->refused.load());
    state.counters["peak MB"] = peakMegabytes();
    TAGLog::setLogger(nullptr);
}

TAGPResource savingGetter() {
    Builder b;
    const int lifetime = b.map({{b.str("lifetime"), b.str("1d")}});
    b.macro("saving", "_c",
            {{"value", b.str("v")},
             {"push_after_evaluate",
              b.map({{b.str("blob"), b.str(std::string(1'000'000, 'b'))}, {b.str("ptm"), lifetime}})}});
    return b.resource;
}

void BM_GetterSavingAMegabyte(benchmark::State& state) {
    TAGLog::setLogger(nullptr);
    Home home;
    auto store = platform::make<TAGDataLayerPersistentStoreImpl>([](auto& s) { return s.init(); });
    Ref<TAGDataLayer> layer = dataLayerOn(store);
    Ref<TAGRuntime> runtime;
    {
        platform::AutoreleasePool pool;
        runtime =
            TAGRuntime::runtimeWithResource(TAGResourceUtil::expandResource(savingGetter()), layer, nullptr, nullptr);
    }
    double looking = 0, writing = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 300; ++i) {
            platform::AutoreleasePool pool;
            benchmark::DoNotOptimize(runtime->evaluateMacroReference("saving"));
        }
        looking = millisecondsSince(start);
        store->operationQueue()->waitUntilAllOperationsAreFinished(3600);
        writing = millisecondsSince(start);
    }
    state.counters["lookups ms"] = looking;
    state.counters["written ms"] = writing;
    state.counters["peak MB"] = peakMegabytes();
}

BENCHMARK(BM_ExperimentRandoms)->Arg(10'000)->Arg(30'000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueuedMegabytePushes)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetterSavingAMegabyte)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
