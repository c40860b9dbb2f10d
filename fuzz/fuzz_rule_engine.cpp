// A container resource from arbitrary bytes, evaluated as the tag manager
// would: expansion (or its refusal with the invalid-resource exception), a
// runtime on the result, every macro evaluated by name, and the tags of a few
// events fired, with custom macros and tags that echo what they are given.
// Then the same container is opened in a tag manager of its own (in the mode
// that uses no network), and the events are pushed to its data layer, whose
// SQLite store is the manager's: the manager's listener hands them to the
// container, and a tag that pushes again reaches the push loop, the push's
// budget and the store's bounds. Whatever the container, evaluation ends, on
// a stack and in memory of bounded size, and nothing escapes but the
// invalid-resource exception and the push loop's.
// Hits of image-pixel tags are stored by a dispatcher that never sends, and
// the analytics client is opted out, so no input reaches the network. Each
// call evaluates within a small budget (256 KB, 2 ms), so that an input runs
// in milliseconds and the fuzzer makes hundreds of runs a second; the
// limits of what enters (TAGLimits.h) are the same as ever.
// Run with -max_len=20000: the deep and wide containers that once broke the
// engine take a few kilobytes, and larger inputs only run slower (a fresh
// run makes some 250 runs a second then, under 20 at -max_len=200000). Seeds:
// fuzz/make-rule-engine-corpus.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "ResourceInput.h"
#include "TempInput.h"
#include "analytics/PAI.h"
#include "platform/foundation/Sandbox.h"
#include "tagmanager/TAGRuntime.h"
#include "tagmanager/container/TAGManager.h"
#include "tagmanager/hits/TAGDispatcher.h"
#include "tagmanager/util/TAGEvaluationBudget.h"
#include "tagmanager/util/TAGLog.h"

using platform::Ref;

namespace {

// Answers every call with what it was given: the name and the parameters.
class EchoEvaluator : public TAGCustomEvaluator {
public:
    platform::Ref<platform::Object> evaluate(const std::string& name, TAGDictionary* parameters) override {
        auto answer = TAGDictionary::dictionary();
        answer->setObject(TAGString::stringWithString(name), "name");
        if (parameters) answer->setObject(parameters, "parameters");
        return answer;
    }
};

// A home of the process's own, and a shared dispatcher over a store there
// that never sends: its interval is 0, and its clock never moves.
void setUpOnce() {
    TAGLog::setLogger(nullptr);
    TAGEvaluationBudget::setLimits(256u << 10, 2);
    std::string home = std::string(fuzz_support::scratchFolder()) + "/knot-fuzz-rules-XXXXXX";
    if (!mkdtemp(home.data())) std::abort();
    static std::string keep = home;
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(keep, ignored);
    });
    platform::Sandbox::setHome(home);
    std::filesystem::create_directories(platform::Sandbox::libraryDirectory());
    std::filesystem::create_directories(platform::Sandbox::documentsDirectory());
    auto clock = platform::make<TAGVirtualDispatchClock>();
    auto store = platform::make<TAGDataProvider>(
        [&](TAGDataProvider& p) { return p.initWithPath(platform::Sandbox::libraryDirectory() + "/PTM.sql", clock); });
    auto network = platform::make<TAGNetworking>([](TAGNetworking& n) { return n.init(); });
    auto dispatcher =
        platform::make<TAGDispatcher>([&](TAGDispatcher& d) { return d.initWithStore(store, network, clock); });
    dispatcher->setDispatchInterval(0);
    TAGDispatcher::setInstance(dispatcher.get());
    PAI::sharedInstance()->setOptOut(true);
    PAI::sharedInstance()->setDryRun(true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    static const bool ready = [] {
        setUpOnce();
        return true;
    }();
    (void)ready;
    platform::AutoreleasePool pool;

    auto resource = fuzz_support::resourceFromInput(bytes, size);
    if (!resource) return 0;
    platform::Ref<TAGExpandedResource> expanded = fuzz_support::expandedOrRefused(*resource);
    if (!expanded) return 0;

    auto layer = platform::make<TAGDataLayer>([](TAGDataLayer& d) { return d.init(); });
    auto echo = platform::make<EchoEvaluator>();
    auto runtime = TAGRuntime::runtimeWithResource(expanded, layer, echo, echo);
    if (!runtime) std::abort();
    // Each evaluation in a pool of its own, as an application's getters
    // and events come in turns of its run loop.
    for (const auto& [name, calls] : expanded->allMacros()) {
        platform::AutoreleasePool each;
        auto result = runtime->evaluateMacroReference(name);
        if (!result || !result->value()) std::abort();
        (void)TAGTypes::valueToObject(result->value());
    }
    // The events: one no rule names, and the first strings of the resource,
    // which rules comparing the event name may wait for.
    std::set<std::string> events = {"fuzz"};
    for (const auto& value : resource->value()) {
        if (events.size() >= 4) break;
        if (value.type() == tagmanager::TAGPValue::STRING) events.insert(value.string());
    }
    for (const auto& event : events) {
        platform::AutoreleasePool each;
        runtime->evaluateTags(event);
    }

    // A manager for each input: what one input pushes stays out of the next.
    Ref<TAGManager> manager = TAGManager::initWithSameInstance(false);
    // Pushes made before its saved values are in would be applied later, on
    // another thread.
    while (!manager->dataLayer()->persistentStoreLoaded()) std::this_thread::yield();
    manager->setRefreshMode(kTAGRefreshModeDefaultContainer);
    Ref<TAGContainer> container = manager->openContainerById("fuzz", nullptr);
    if (!container) std::abort();
    container->setupEvaluatorsWithExpandedResource(fuzz_support::expandedOrRefused(*resource));
    for (const auto& event : events) {
        platform::AutoreleasePool each;
        manager->dataLayer()->pushValue(TAGString::stringWithString(event), "event");
    }
    container->close();
    TAGManager::clearManagerInstance();
    return 0;
}
