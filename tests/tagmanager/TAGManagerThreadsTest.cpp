// The tag manager used from two threads at once, as an application with a
// worker thread uses it: each case drives one pair of paths that once took
// two locks in opposite orders, with real threads, and fails at a deadline
// instead of hanging (the order they follow is in TAGManager.h).
#include <gtest/gtest.h>

// Rules are written with designated initialisers that name only what they use.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "TAGContainerTestSupport.h"
#include "TAGDeadline.h"
#include "TAGResourceBuilder.h"
#include "TAGTestLog.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Sandbox.h"
#include "platform/store/Database.h"
#include "tagmanager/TAGDataLayerPersistentStoreImpl.h"
#include "tagmanager/container/TAGContainerOpener.h"

namespace tag_manager_threads_test_cpp {

using platform::Ref;
using tag_test::ResourceBuilder;
using tag_test::runMainUntil;
using tagmanager::TAGPResource;

namespace {

// Rounds of each thread in the races below: a deadlock used to come within a
// few dozen.
constexpr int kRounds = knot_test::kUnderSanitizer ? 300 : 2000;

// "greeting" a constant; "pushing" a constant that pushes {"evaluated":
// "yes"} after each evaluation; "custom" the application's macro "app"; a
// rule whose predicate refers to the undefined macro "nobody" (its error line
// tells that an evaluation of the rules is under way); and a rule without
// predicates that fires the application's tag "fired" on every event.
TAGPResource lockTestResource() {
    ResourceBuilder b;
    b.macro("greeting", "_c", {{"value", b.str("hello")}});
    b.macro("pushing", "_c",
            {{"value", b.str("pushed")}, {"push_after_evaluate", b.map({{b.str("evaluated"), b.str("yes")}})}});
    b.macro("custom", "_func", {{"function_call_macro_name", b.str("app")}});
    const int marker = b.call(ResourceBuilder::kPredicate, "_eq", {{"arg0", b.ref("nobody")}, {"arg1", b.str("x")}});
    b.rule({.positive = {marker}});
    const int fired = b.call(ResourceBuilder::kTag, "_func", {{"function_call_macro_name", b.str("fired")}});
    b.rule({.addTags = {fired}});
    TAGPResource resource = b.resource();
    resource.set_version("7");
    return resource;
}

std::string replyWith(const TAGPResource& resource) {
    tagmanager::TAGPSupplementedResource reply;
    *reply.mutable_resource() = resource;
    reply.set_fingerprint("fp-7");
    return reply.SerializeAsString();
}

struct CountingTag : TAGFunctionCallTagHandler {
    void execute(const std::string&, TAGDictionary*) override { ++fired; }
    std::atomic<int> fired{0};
};

// The application's tag, whatever it does.
struct BlockTag : TAGFunctionCallTagHandler {
    explicit BlockTag(std::function<void()> block) : block(std::move(block)) {}
    void execute(const std::string&, TAGDictionary*) override { block(); }
    std::function<void()> block;
};

// The application's macro: answers a constant.
struct ConstantMacro : TAGFunctionCallMacroHandler {
    Ref<platform::Object> valueForMacro(const std::string&, TAGDictionary*) override {
        return TAGString::stringWithString("custom value");
    }
};

// The application's macro: pushes to the data layer, then answers.
struct PushingMacro : TAGFunctionCallMacroHandler {
    explicit PushingMacro(Ref<TAGDataLayer> layer) : layer(std::move(layer)) {}
    Ref<platform::Object> valueForMacro(const std::string&, TAGDictionary*) override {
        layer->pushValue(TAGString::stringWithString("yes"), "customEvaluated");
        return TAGString::stringWithString("custom value");
    }
    Ref<TAGDataLayer> layer;
};

// Hears the tag manager's log lines; `onLine` runs on the logging thread.
class HookLogger : public TAGLogger {
public:
    explicit HookLogger(std::function<void(const std::string&)> onLine) : _onLine(std::move(onLine)) {}
    void error(const std::string& m) override { _onLine("error " + m); }
    void warning(const std::string& m) override { _onLine("warning " + m); }
    void info(const std::string& m) override { _onLine("info " + m); }
    void debug(const std::string& m) override { _onLine("debug " + m); }
    void verbose(const std::string& m) override { _onLine("verbose " + m); }
    void setLogLevel(int32_t) override {}
    int32_t logLevel() const override { return kTAGLoggerLogLevelVerbose; }

private:
    std::function<void(const std::string&)> _onLine;
};

Ref<TAGLogger> hookLogger(std::function<void(const std::string&)> onLine) {
    return platform::make<HookLogger>(std::move(onLine));
}

class LoggerScope {
public:
    explicit LoggerScope(Ref<TAGLogger> logger) : _previous(TAGLog::logger()) { TAGLog::setLogger(std::move(logger)); }
    ~LoggerScope() { TAGLog::setLogger(_previous); }

private:
    Ref<TAGLogger> _previous;
};

class TAGManagerThreadsTest : public tag_test::ContainerEnvironment {
protected:
    // The container `id` with the lock-test resource as its only rules.
    Ref<TAGContainer> openFromBundle(const std::string& id) {
        _manager->setRefreshMode(kTAGRefreshModeDefaultContainer);
        bundleFile(id, lockTestResource().SerializeAsString());
        auto container = open(id, nullptr);
        EXPECT_EQ(container->stringForKey("greeting"), "hello");
        return container;
    }
    void pushEvent(const std::string& name) {
        _manager->dataLayer()->pushValue(TAGString::stringWithString(name), "event");
    }
    // The fixture's manager with the container `firstId`, and a second
    // manager beside it with `secondId` (which the case closes).
    struct TwoManagers {
        Ref<TAGContainer> first;
        Ref<TAGManager> firstManager;
        Ref<TAGContainer> second;
        Ref<TAGManager> secondManager;
    };
    TwoManagers openInTwoManagers(const std::string& firstId, const std::string& secondId) {
        TwoManagers managers;
        managers.first = openFromBundle(firstId);
        managers.firstManager = _manager;
        _manager = TAGManager::initWithSameInstance(false);
        tag_test::waitForSavedEntries(*_manager);
        managers.second = openFromBundle(secondId);
        managers.secondManager = _manager;
        _manager = managers.firstManager;
        return managers;
    }
};

// Runs `work` on a thread of its own, with an autorelease pool.
std::thread worker(std::function<void()> work) {
    return std::thread([work = std::move(work)] {
        platform::AutoreleasePool pool;
        work();
    });
}

}  // namespace

// A value whose evaluation pushes (a macro's push-after-evaluate value, the
// application's custom macro that pushes) read on one thread, while another
// pushes events whose evaluation fires the container's tags.
TEST_F(TAGManagerThreadsTest, ValuesThatPushReadWhileAnotherThreadPushesEvents) {
    // Every event logs the marker rule's error: thousands of lines.
    LoggerScope quiet(hookLogger([](const std::string&) {}));
    auto container = openFromBundle("CTR-LOCK-A");
    auto tag = platform::make<CountingTag>();
    container->registerFunctionCallTagHandler(tag, "fired");
    container->registerFunctionCallMacroHandler(platform::make<PushingMacro>(_manager->dataLayer()), "app");
    struct Case {
        const char* macro;
        const char* expected;
        const char* pushedKey;
    };
    for (const Case& c : {Case{"pushing", "pushed", "evaluated"}, Case{"custom", "custom value", "customEvaluated"}}) {
        SCOPED_TRACE(c.macro);
        const int firedBefore = tag->fired.load();
        std::atomic<int> wrong{0};
        {
            tag_test::Deadline deadline(std::string("reading \"") + c.macro + "\" against event pushes");
            std::thread events = worker([&] {
                for (int i = 0; i < kRounds; ++i) pushEvent("e" + std::to_string(i));
            });
            std::thread reads = worker([&] {
                for (int i = 0; i < kRounds; ++i)
                    if (container->stringForKey(c.macro) != c.expected) ++wrong;
            });
            events.join();
            reads.join();
            // What either thread left queued is applied by the data layer's
            // own queue.
            EXPECT_TRUE(knot_test::waitUntil([&] { return tag->fired.load() - firedBefore == kRounds; }));
        }
        EXPECT_EQ(wrong.load(), 0);
        EXPECT_EQ(tag->fired.load() - firedBefore, kRounds);
        EXPECT_TRUE(knot_test::waitUntil(
            [&] { return TAGTypes::objectToString(_manager->dataLayer()->get(c.pushedKey))->string() == "yes"; }));
    }
}

// An opener's notifier reads a value when a network load serves it, while an
// event pushed on another thread is firing the container's custom tag.
TEST_F(TAGManagerThreadsTest, AnOpenersNotifierReadsAValueWhileAnEventFiresACustomTag) {
    _endpoint.reply(replyWith(lockTestResource()));
    std::atomic<bool> inNotifier{false}, inRules{false}, done{false};
    std::atomic<std::thread::id> eventThread{};
    LoggerScope logger(hookLogger([&](const std::string& line) {
        if (line == "error Invalid macro: nobody" && std::this_thread::get_id() == eventThread.load()) inRules = true;
    }));
    auto tag = platform::make<CountingTag>();
    std::string read;
    struct Notifier : TAGContainerOpenerNotifier {
        std::function<void(TAGContainer*)> available;
        void containerAvailable(TAGContainer* container) override { available(container); }
    };
    auto notifier = platform::make<Notifier>();
    notifier->available = [&](TAGContainer* container) {
        ASSERT_TRUE(container);
        container->registerFunctionCallTagHandler(tag, "fired");
        inNotifier = true;
        // The other thread is inside the rules, on its way to the custom tag.
        EXPECT_TRUE(knot_test::waitUntil([&] { return inRules.load(); }));
        read = container->stringForKey("greeting");
        done = true;
    };
    _opened.push_back("CTR-LOCK-B");
    tag_test::Deadline deadline("an opener's notifier against an event's custom tag");
    std::thread events = worker([&] {
        eventThread = std::this_thread::get_id();
        if (knot_test::waitUntil([&] { return inNotifier.load(); })) pushEvent("go");
    });
    const double timeout = 50;  // the network serves it, not the timeout
    TAGContainerOpener::openContainerWithId("CTR-LOCK-B", _manager.get(), kTAGOpenTypePreferFresh, &timeout, notifier);
    EXPECT_TRUE(runMainUntil([&] { return done.load(); }));
    events.join();
    EXPECT_EQ(read, "hello");
    EXPECT_EQ(tag->fired.load(), 1);
}

// A worker's event fires a custom tag that hands work to the main thread and
// waits for it, the usual way to touch the interface; meanwhile the main
// thread reads values, one of them a macro that pushes after it is
// evaluated. A getter waits for no other thread's push or evaluation, so the
// main thread gets there and runs the tag's work; what it pushed is applied
// after the worker's event.
TEST_F(TAGManagerThreadsTest, TheMainThreadReadsValuesWhileAWorkersTagWaitsForIt) {
    LoggerScope quiet(hookLogger([](const std::string&) {}));
    auto container = openFromBundle("CTR-LOCK-M");
    container->registerFunctionCallMacroHandler(platform::make<ConstantMacro>(), "app");
    std::atomic<bool> inTag{false}, ranOnMain{false};
    container->registerFunctionCallTagHandler(platform::make<BlockTag>([&] {
                                                  inTag = true;
                                                  platform::DispatchQueue::main()->sync([&] { ranOnMain = true; });
                                              }),
                                              "fired");
    _manager->dataLayer()->pushValue(TAGString::stringWithString("in layer"), "page");
    struct Case {
        const char* macro;
        const char* expected;
    };
    const Case cases[] = {{"greeting", "hello"}, {"custom", "custom value"}, {"pushing", "pushed"}};
    tag_test::Deadline deadline("main-thread getters against a worker's tag that waits for the main thread");
    std::thread events = worker([&] { pushEvent("tap"); });
    ASSERT_TRUE(knot_test::waitUntil([&] { return inTag.load(); }));
    for (const Case& c : cases) EXPECT_EQ(container->stringForKey(c.macro), c.expected) << c.macro;
    EXPECT_FALSE(_manager->dataLayer()->get("evaluated"));  // queued behind the event
    EXPECT_TRUE(runMainUntil([&] { return ranOnMain.load(); }));
    events.join();
    EXPECT_TRUE(knot_test::waitUntil([&] { return _manager->dataLayer()->get("evaluated") != nullptr; }));
}

// A start with saved events: the saved rows are pushed back on the store's
// thread, and an event among them fires a custom tag that hands work to the
// main thread and waits for it, while the main thread makes its first push,
// or reads a value whose macro pushes. Neither waits for the saved rows, so
// the main thread gets to run the tag's work; what it pushed is applied
// after the saved rows.
TEST_F(TAGManagerThreadsTest, TheFirstPushAtStartDoesNotWaitForSavedEventsWhoseTagWaitsForIt) {
    struct Case {
        const char* what;
        std::function<void(TAGManager&, TAGContainer&)> first;
        // What the first call put in the data layer, once applied.
        const char* key;
        const char* value;
        // The runs of the tag: the saved event's, and the pushed one's.
        int tags;
    };
    const Case cases[] = {
        {"a push",
         [](TAGManager& m, TAGContainer&) { m.dataLayer()->pushValue(TAGString::stringWithString("go"), "event"); },
         "event", "go", 2},
        {"a getter whose macro pushes",
         [](TAGManager&, TAGContainer& c) { EXPECT_EQ(c.stringForKey("pushing"), "pushed"); }, "evaluated", "yes", 1},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string id = "CTR-START-" + std::to_string(round++);
        // What an earlier run left: a saved event, and a row that cannot be
        // read, whose error line the store logs on its thread before it
        // pushes anything back: there the load waits for the test.
        {
            auto store = platform::make<TAGDataLayerPersistentStoreImpl>([](auto& s) { return s.init(); });
            store->clearKeysWithPrefix("event");
            store->clearKeysWithPrefix("broken");
            store->saveKeyValues({TAGKeyValue::keyValue("event", TAGString::stringWithString("saved")),
                                  TAGKeyValue::keyValue("broken", TAGString::stringWithString("x"))},
                                 3'600'000);
            ASSERT_TRUE(store->operationQueue()->waitUntilAllOperationsAreFinished(knot_test::kEventWait));
            auto db = platform::Database::open(platform::Sandbox::libraryDirectory() + "/pulse_tagmanager.db");
            platform::Statement spoil = db->prepare("UPDATE datalayer SET value = ? WHERE key = 'broken'");
            spoil.bind(1, platform::dataFromString("not an archive"));
            ASSERT_TRUE(spoil.run());
        }
        std::atomic<bool> ready{false}, ranOnMain{false};
        std::atomic<int> tags{0};
        LoggerScope logger(hookLogger([&](const std::string& line) {
            if (line == "error Skipping a stored value that cannot be read, under the key broken") {
                EXPECT_TRUE(knot_test::waitUntil([&] { return ready.load(); }));
            }
        }));
        // The next start.
        _manager = TAGManager::initWithSameInstance(false);
        auto container = openFromBundle(id);
        container->registerFunctionCallTagHandler(platform::make<BlockTag>([&] {
                                                      platform::DispatchQueue::main()->sync([&] { ranOnMain = true; });
                                                      ++tags;
                                                  }),
                                                  "fired");
        {
            tag_test::Deadline deadline(std::string("the first call at start, ") + c.what +
                                        ", against a saved event's tag that waits for the main thread");
            ready = true;
            c.first(*_manager, *container);
            EXPECT_TRUE(runMainUntil([&] { return ranOnMain.load(); }));
            EXPECT_TRUE(runMainUntil(
                [&] { return TAGTypes::objectToString(_manager->dataLayer()->get(c.key))->string() == c.value; }));
            EXPECT_TRUE(_manager->dataLayer()->persistentStoreLoaded());
            EXPECT_TRUE(runMainUntil([&] { return tags.load() == c.tags; }));
        }
        container->close();
    }
}

// Two managers whose custom tags read each other's containers, each fired by
// an event on a thread of its own while the other's is under way.
TEST_F(TAGManagerThreadsTest, TwoManagersWhoseTagsReadEachOthersContainers) {
    LoggerScope quiet(hookLogger([](const std::string&) {}));
    TwoManagers managers = openInTwoManagers("CTR-LOCK-1", "CTR-LOCK-2");

    std::atomic<int> inTags{0};
    std::atomic<int> wrong{0};
    // Each tag's first run waits until the other's has started too, so that
    // both events hold their own manager's locks at once.
    // The tags point at the other container without holding it, which would
    // make a cycle of the two; the test holds both.
    auto readOther = [&](TAGContainer* other) {
        return platform::make<BlockTag>([&inTags, &wrong, other, once = std::make_shared<bool>(true)] {
            if (std::exchange(*once, false)) {
                ++inTags;
                EXPECT_TRUE(knot_test::waitUntil([&] { return inTags.load() == 2; }));
            }
            if (other->stringForKey("greeting") != "hello") ++wrong;
        });
    };
    managers.first->registerFunctionCallTagHandler(readOther(managers.second.get()), "fired");
    managers.second->registerFunctionCallTagHandler(readOther(managers.first.get()), "fired");
    constexpr int kEvents = knot_test::kUnderSanitizer ? 100 : 500;
    {
        tag_test::Deadline deadline("two managers' tags reading each other's containers");
        std::thread one = worker([&] {
            for (int i = 0; i < kEvents; ++i)
                managers.firstManager->dataLayer()->pushValue(TAGString::stringWithString("a"), "event");
        });
        std::thread two = worker([&] {
            for (int i = 0; i < kEvents; ++i)
                managers.secondManager->dataLayer()->pushValue(TAGString::stringWithString("b"), "event");
        });
        one.join();
        two.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    managers.second->close();
}

// Tag code of each of two managers pushes to the other's data layer, or
// evaluates the other's tags, while a thread does the same the other way
// round: each call is queued and applied after the update under way, and
// nothing is refused.
TEST_F(TAGManagerThreadsTest, TagCodeMayPushToAnotherManager) {
    LoggerScope quiet(hookLogger([](const std::string&) {}));
    TwoManagers managers = openInTwoManagers("CTR-LOCK-P1", "CTR-LOCK-P2");

    struct Case {
        const char* what;
        std::function<void(TAGManager& other, TAGContainer& otherContainer)> call;
    };
    const Case cases[] = {
        {"push", [](TAGManager& other,
                    TAGContainer&) { other.dataLayer()->pushValue(TAGString::stringWithString("yes"), "crossed"); }},
        {"evaluateTags", [](TAGManager&, TAGContainer& otherContainer) { otherContainer.evaluateTags("crossed"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<int> inTags{0};
        std::atomic<int> fired[2] = {0, 0};
        // Each tag's first run waits until the other's has started too, so
        // that both managers apply an event at once, then crosses over.
        auto crossTo = [&](int self, TAGManager* other, TAGContainer* otherContainer) {
            return platform::make<BlockTag>([&inTags, &c, &fired, self, other, otherContainer] {
                if (fired[self]++ > 0) return;
                ++inTags;
                EXPECT_TRUE(knot_test::waitUntil([&] { return inTags.load() >= 2; }));
                c.call(*other, *otherContainer);
            });
        };
        managers.first->registerFunctionCallTagHandler(crossTo(0, managers.secondManager.get(), managers.second.get()),
                                                       "fired");
        managers.second->registerFunctionCallTagHandler(crossTo(1, managers.firstManager.get(), managers.first.get()),
                                                        "fired");
        {
            tag_test::Deadline deadline(std::string("two managers' tags calling each other: ") + c.what);
            std::thread one = worker(
                [&] { managers.firstManager->dataLayer()->pushValue(TAGString::stringWithString("a"), "event"); });
            std::thread two = worker(
                [&] { managers.secondManager->dataLayer()->pushValue(TAGString::stringWithString("b"), "event"); });
            one.join();
            two.join();
            if (std::string(c.what) == "push") {
                for (auto* manager : {managers.firstManager.get(), managers.secondManager.get()})
                    EXPECT_TRUE(knot_test::waitUntil([&] { return manager->dataLayer()->get("crossed") != nullptr; }));
            } else {
                // Each container's rule fired again on the other's call.
                EXPECT_TRUE(knot_test::waitUntil([&] { return fired[0].load() == 2 && fired[1].load() == 2; }));
            }
        }
    }
    managers.second->close();
}

// An application's listener on one manager forwards every update to a
// second manager, while another thread pushes to the second directly: every
// push to the first returns, and the second applies each forwarded update
// once, in the order pushed, its tags firing on each.
TEST_F(TAGManagerThreadsTest, AListenerForwardsUpdatesToAnotherManager) {
    LoggerScope quiet(hookLogger([](const std::string&) {}));
    TwoManagers managers = openInTwoManagers("CTR-FWD-1", "CTR-FWD-2");

    auto firstTag = platform::make<CountingTag>();
    auto secondTag = platform::make<CountingTag>();
    managers.first->registerFunctionCallTagHandler(firstTag, "fired");
    managers.second->registerFunctionCallTagHandler(secondTag, "fired");
    struct Forwarder : TAGDataLayerListener {
        explicit Forwarder(Ref<TAGDataLayer> to) : to(std::move(to)) {}
        void changed(TAGDictionary* update) override { to->push(update); }
        Ref<TAGDataLayer> to;
    };
    managers.firstManager->dataLayer()->registerListener(
        platform::make<Forwarder>(managers.secondManager->dataLayer()));
    // What the second hears of the first's events, in order.
    struct Recorder : TAGDataLayerListener {
        void changed(TAGDictionary* update) override {
            std::lock_guard lock(mutex);
            if (auto* event = update->objectForKey("event"))
                if (event->description().rfind("f", 0) == 0) heard.push_back(event->description());
        }
        std::mutex mutex;
        std::vector<std::string> heard;
    };
    auto recorder = platform::make<Recorder>();
    managers.secondManager->dataLayer()->registerListener(recorder);

    constexpr int kEvents = knot_test::kUnderSanitizer ? 50 : 200;
    std::vector<std::string> pushed;
    {
        tag_test::Deadline deadline("a listener forwarding one manager's updates to another's");
        std::thread direct = worker([&] {
            for (int i = 0; i < kEvents; ++i)
                managers.secondManager->dataLayer()->pushValue(TAGString::stringWithString("w" + std::to_string(i)),
                                                               "event");
        });
        for (int i = 0; i < kEvents; ++i) {
            pushed.push_back("f" + std::to_string(i));
            EXPECT_NO_THROW(
                managers.firstManager->dataLayer()->pushValue(TAGString::stringWithString(pushed.back()), "event"));
        }
        direct.join();
        EXPECT_TRUE(knot_test::waitUntil([&] {
            std::lock_guard lock(recorder->mutex);
            return secondTag->fired.load() == 2 * kEvents && recorder->heard.size() == pushed.size();
        }));
    }
    EXPECT_EQ(firstTag->fired.load(), kEvents);
    std::lock_guard lock(recorder->mutex);
    EXPECT_EQ(recorder->heard, pushed);
    managers.second->close();
}

// A custom tag of one manager reads a macro of another manager's container
// that pushes after it is evaluated: it gets the macro's value, and the
// push reaches the other manager's data layer after the event.
TEST_F(TAGManagerThreadsTest, ACustomTagReadsAnotherManagersValueThatPushes) {
    LoggerScope quiet(hookLogger([](const std::string&) {}));
    TwoManagers managers = openInTwoManagers("CTR-READ-1", "CTR-READ-2");

    std::vector<std::string> read;
    managers.first->registerFunctionCallTagHandler(platform::make<BlockTag>([&read, other = managers.second.get()] {
                                                       read.push_back(other->stringForKey("pushing"));
                                                   }),
                                                   "fired");
    {
        tag_test::Deadline deadline("a custom tag reading another manager's pushing macro");
        pushEvent("read");
        pushEvent("again");
    }
    EXPECT_EQ(read, (std::vector<std::string>{"pushed", "pushed"}));
    EXPECT_EQ(TAGTypes::objectToString(managers.secondManager->dataLayer()->get("evaluated"))->string(), "yes");
    managers.second->close();
}

// The application's handlers may throw anything: the getter that reads its
// macro and the push whose event fires its tag return, with a default value
// and a log line, and the event's other work goes on.
TEST_F(TAGManagerThreadsTest, WhatTheApplicationsHandlersThrowLeavesNoCallOfTheApplication) {
    auto container = openFromBundle("CTR-THROW");
    struct ThrowingTag : TAGFunctionCallTagHandler {
        void execute(const std::string&, TAGDictionary*) override { throw 7; }
    };
    struct ThrowingMacro : TAGFunctionCallMacroHandler {
        Ref<platform::Object> valueForMacro(const std::string&, TAGDictionary*) override { throw 7; }
    };
    container->registerFunctionCallTagHandler(platform::make<ThrowingTag>(), "fired");
    container->registerFunctionCallMacroHandler(platform::make<ThrowingMacro>(), "app");
    tag_test::LogCollector log;
    std::string value = "unset";
    EXPECT_NO_THROW(value = container->stringForKey("custom"));
    EXPECT_EQ(value, "");
    EXPECT_NO_THROW(pushEvent("thrown"));
    EXPECT_EQ(TAGTypes::objectToString(_manager->dataLayer()->get("event"))->string(), "thrown");
    int thrown = 0;
    for (const auto& line : log->lines()) thrown += line.rfind("warning Custom macro/tag ", 0) == 0;
    EXPECT_EQ(thrown, 2);
}

// A load callback's application code asks the manager for a container while
// another thread enters preview, which changes the same container.
TEST_F(TAGManagerThreadsTest, ALoadCallbackAsksTheManagerForAContainerWhilePreviewChangesIt) {
    _endpoint.reply(replyWith(lockTestResource()));
    std::atomic<bool> inCallback{false}, inPreview{false}, asked{false};
    std::atomic<std::thread::id> previewThread{};
    LoggerScope logger(hookLogger([&](const std::string& line) {
        // Logged by previewWithUrl with the manager's lock held.
        if (line.rfind("info Preview Url = ", 0) == 0 && std::this_thread::get_id() == previewThread.load())
            inPreview = true;
    }));
    Ref<TAGContainer> found;
    struct Callback : TAGContainerCallback {
        std::function<void()> success;
        void containerRefreshBegin(TAGContainer*, std::int32_t) override {}
        void containerRefreshSuccess(TAGContainer*, std::int32_t type) override {
            if (type == kTAGRefreshTypeNetwork) success();
        }
        void containerRefreshFailure(TAGContainer*, std::int32_t, std::int32_t) override {}
    };
    auto callback = platform::make<Callback>();
    callback->success = [&] {
        if (inCallback.exchange(true)) return;  // the first network load only
        EXPECT_TRUE(knot_test::waitUntil([&] { return inPreview.load(); }));
        found = _manager->getContainerById("CTR-LOCK-D");
        asked = true;
    };
    tag_test::Deadline deadline("a load callback asking the manager against previewWithUrl");
    std::thread preview = worker([&] {
        previewThread = std::this_thread::get_id();
        if (knot_test::waitUntil([&] { return inCallback.load(); }))
            _manager->previewWithUrl("tagmanager.c.app://preview/p?id=CTR-LOCK-D&ptm_auth=a&ptm_preview=1");
    });
    auto container = open("CTR-LOCK-D", callback);
    EXPECT_TRUE(runMainUntil([&] { return asked.load(); }));
    preview.join();
    EXPECT_EQ(found.get(), container.get());
    EXPECT_EQ(container->ctfeUrlPathAndQuery(), "/r?id=CTR-LOCK-D&ptm_auth=a&ptm_preview=1");
}

}  // namespace tag_manager_threads_test_cpp
