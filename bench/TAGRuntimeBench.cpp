// Deciding the rules of a large container for one event: 1,000 rules whose
// predicates compare the event name and a data-layer value, 5,000 macros
// (constants, data-layer reads and the event), and a custom tag per rule.
#include <benchmark/benchmark.h>

#include <string>

#include "tagmanager/TAGRuntime.h"
#include "tagmanager/util/TAGLog.h"

using platform::Ref;
using tagmanager::TAGPResource;
using tagmanager::TAGPValue;

namespace {

// "m12" and the like, built in place: GCC 12 at -O3 reads "literal" + a
// temporary string as a copy past the end and warns.
std::string numbered(const char* prefix, long long n) {
    std::string text(prefix);
    text += std::to_string(n);
    return text;
}

class CountingEvaluator : public TAGCustomEvaluator {
public:
    Ref<platform::Object> evaluate(const std::string&, TAGDictionary*) override {
        ++fired;
        return nullptr;
    }
    long fired = 0;
};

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
        return value(v);
    }
    int fid(const std::string& id) {
        TAGPValue v;
        v.set_type(TAGPValue::FUNCTION_ID);
        v.set_function_id(id);
        return value(v);
    }
    int ref(const std::string& macro) {
        const int name = str(macro);
        TAGPValue v;
        v.set_type(TAGPValue::MACRO_REFERENCE);
        v.set_contains_references(true);
        v.MutableExtension(tagmanager::TAGPServingValue::ext)->set_macro_name_reference(name);
        return value(v);
    }
    int key(const std::string& k) {
        for (int i = 0; i < resource.key_size(); ++i)
            if (resource.key(i) == k) return i;
        resource.add_key(k);
        return resource.key_size() - 1;
    }
    void call(tagmanager::TAGPFunctionCall* f, std::vector<std::pair<std::string, int>> properties) {
        for (auto& [k, v] : properties) {
            auto* p = resource.add_property();
            p->set_key(key(k));
            p->set_value(v);
            f->add_property(resource.property_size() - 1);
        }
    }
    TAGPResource resource;
};

TAGPResource bigContainer() {
    Builder b;
    const int constant = b.fid("_c"), layer = b.fid("_v"), event = b.fid("_e"), equals = b.fid("_eq"),
              custom = b.fid("_func");
    // 5,000 macros: the event, 999 data-layer reads and 4,000 constants.
    b.call(b.resource.add_macro(), {{"function", event}, {"instance_name", b.str("event")}});
    for (int i = 1; i < 5000; ++i) {
        const std::string name = numbered("m", i);
        if (i < 1000)
            b.call(b.resource.add_macro(),
                   {{"function", layer}, {"instance_name", b.str(name)}, {"name", b.str(numbered("user.k", i))}});
        else
            b.call(b.resource.add_macro(),
                   {{"function", constant}, {"instance_name", b.str(name)}, {"value", b.str(numbered("c", i))}});
    }
    const int eventRef = b.ref("event");
    for (int r = 0; r < 1000; ++r) {
        // Holds for one event name in ten, when the layer value matches its constant.
        b.call(b.resource.add_predicate(),
               {{"function", equals}, {"arg0", eventRef}, {"arg1", b.str(numbered("event-", r % 10))}});
        b.call(b.resource.add_predicate(), {{"function", equals},
                                            {"arg0", b.ref(numbered("m", 1 + r % 999))},
                                            {"arg1", b.ref(numbered("m", 1000 + r))}});
        b.call(b.resource.add_tag(), {{"function", custom}, {"function_call_macro_name", b.str(numbered("tag", r))}});
        auto* rule = b.resource.add_rule();
        rule->add_positive_predicate(2 * r);
        rule->add_negative_predicate(2 * r + 1);
        rule->add_add_tag(r);
    }
    return b.resource;
}

void BM_EvaluateTagsOfOneEvent(benchmark::State& state) {
    TAGLog::setLogger(nullptr);
    auto layer = platform::make<TAGDataLayer>([](TAGDataLayer& d) { return d.init(); });
    auto tags = platform::make<CountingEvaluator>();
    auto runtime =
        TAGRuntime::runtimeWithResource(TAGResourceUtil::expandResource(bigContainer()), layer, nullptr, tags);
    // Evaluation hands out autoreleased values, as the main loop's turn would
    // drain them.
    for (auto _ : state) {
        platform::AutoreleasePool pool;
        runtime->evaluateTags("event-3");
    }
    state.counters["tags fired per event"] = static_cast<double>(tags->fired) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_EvaluateTagsOfOneEvent)->Unit(benchmark::kMillisecond);

void BM_ExpandContainer(benchmark::State& state) {
    TAGLog::setLogger(nullptr);
    const TAGPResource resource = bigContainer();
    for (auto _ : state) {
        platform::AutoreleasePool pool;
        benchmark::DoNotOptimize(TAGResourceUtil::expandResource(resource));
    }
}
BENCHMARK(BM_ExpandContainer)->Unit(benchmark::kMillisecond);

}  // namespace
