/*
 * Checks a container from its bundled default through the saved copy to the network, along with
 * its typed lookups, custom handlers, refresh limits and schedule. Tests that compare ages or
 * delays use a virtual clock in milliseconds, so hours pass at once and the values match exactly.
 * RecordingCallback keeps each load's beginning and end as text such as "begin saved" or "success
 * network", and tests wait for such an event before looking at the container. The version in the
 * greeting shows which source is being served. The last test runs a disabled case in a child
 * process to show that a saved record outlives the process that wrote it.
 */
#include "tagmanager/container/TAGContainer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "TAGContainerTestSupport.h"
#include "TAGTestLog.h"
#include "platform/foundation/Exception.h"
#include "support/ChildProcess.h"

namespace tag_container_test_cpp {

using platform::Ref;
using tag_test::containerText;
using tag_test::encodeText;
using tag_test::RecordingCallback;
using tag_test::runMainUntil;
using tag_test::VirtualClock;
using tagmanager::TAGPResourceWithMetadata;
namespace fs = std::filesystem;

namespace {

constexpr double kHour = 3'600'000;
// These two environment variables carry the home directory and the endpoint's origin to the child
// process. The test that starts it sets them and the disabled writer case reads them, so both
// sides must use these constants.
constexpr const char* kHomeVariable = "TAG_CONTAINER_TEST_HOME";
constexpr const char* kOriginVariable = "TAG_CONTAINER_TEST_ORIGIN";

class TAGContainerTest : public tag_test::ContainerEnvironment {
protected:
    // The record saved for `id`, parsed.
    TAGPResourceWithMetadata saved(const std::string& id) {
        // Saves go through a queue, so the file is read only after the queue has run empty.
        // Otherwise a test could parse the record from before the latest load.
        TAGResourceStorageImpl::waitForDiskQueue();
        return tag_test::parsed<TAGPResourceWithMetadata>(tag_test::readText(savedPath(id)));
    }
    // Milliseconds until the next scheduled network load. The result is -1 when there is no
    // scheduler or no pending timer, which keeps "nothing scheduled" apart from a delay of 0.
    double pendingDelay(TAGContainer& container) {
        auto scheduler = container.networkLoadScheduler();
        return scheduler && scheduler->pendingTimer() ? scheduler->pendingDelayMilliseconds() : -1;
    }
};

// --- The default container ---------------------------------------------------------------------

TEST_F(TAGContainerTest, TheDefaultContainerIsTheFirstBundleFormThatInstalls) {
    const std::string v1 = encodeText("TAGPResource", containerText("v1"));
    // This encodes without trouble as a resource. It is the rule engine that refuses it later, so
    // it exercises a different failure from bytes that cannot be parsed.
    const std::string invalid = encodeText("TAGPResource", containerText("invalid"));
    const std::string json = "{\"greeting\": \"from json\"}";
    const std::string plist =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>greeting</key><string>from the plist</string></dict></plist>\n";
    // Taken together the rows establish the order binary, plist, JSON. CTR-D1 has the binary win
    // over JSON and CTR-D2 has the plist win over JSON, while CTR-D5 and CTR-D6 have a binary that
    // fails to install and gives way to the form that is present.
    struct Case {
        const char* id;
        std::vector<std::pair<std::string, std::string>> files;
        const char* greeting;
        // A prefix that some log line must have, or null where the log is not checked.
        const char* logLine;
    } cases[] = {
        {"CTR-D1", {{"CTR-D1", v1}, {"CTR-D1.json", json}}, "hello from v1", nullptr},
        {"CTR-D2", {{"CTR-D2.plist", plist}, {"CTR-D2.json", json}}, "from the plist", nullptr},
        {"CTR-D3", {{"CTR-D3.json", json}}, "from json", nullptr},
        {"CTR-D4", {}, "", "error No default container found; creating an empty container."},
        // A binary default the rule engine refuses hands over to the next form.
        {"CTR-D5", {{"CTR-D5", invalid}, {"CTR-D5.json", json}}, "from json", "error Not loading resource: "},
        {"CTR-D6",
         {{"CTR-D6", encodeText("TAGPResource", "property { key: 0 }")}, {"CTR-D6.plist", plist}},
         "from the plist",
         "warning Resource from container not initialized."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        for (const auto& [name, bytes] : c.files) bundleFile(name, bytes);
        tag_test::LogCollector log;
        auto container = _manager->containerById(c.id);
        EXPECT_FALSE(container->isClosed());
        // This holds for CTR-D4 too: with no bundled file the container is empty, but still open
        // and still a default.
        EXPECT_TRUE(container->isDefault());
        EXPECT_EQ(container->stringForKey("greeting"), c.greeting);
        if (c.logLine) {
            EXPECT_TRUE(log->hasPrefix(c.logLine));
        }
    }
}

TEST_F(TAGContainerTest, TypedLookupsAndAClosedContainer) {
    bundleFile("CTR-V", encodeText("TAGPResource", containerText("v1")));
    auto container = _manager->containerById("CTR-V");
    EXPECT_EQ(container->resourceVersion(), "1");
    EXPECT_EQ(container->stringForKey("greeting"), "hello from v1");
    EXPECT_EQ(container->int64ForKey("count"), 1);
    EXPECT_EQ(container->doubleForKey("count"), 1.0);
    EXPECT_TRUE(container->booleanForKey("flag"));
    // A missing key and a value that does not convert both give the type's empty value, here ""
    // and 0, and not an error.
    EXPECT_EQ(container->stringForKey("nothing"), "");
    EXPECT_EQ(container->int64ForKey("greeting"), 0);

    container->close();
    container->close();  // twice does no harm
    EXPECT_TRUE(container->isClosed());
    tag_test::LogCollector log;
    EXPECT_EQ(container->stringForKey("greeting"), "");
    EXPECT_EQ(container->int64ForKey("count"), 0);
    EXPECT_EQ(container->doubleForKey("count"), 0.0);
    EXPECT_FALSE(container->booleanForKey("flag"));
    container->refresh();
    // The whole list is compared, so each call must log exactly one line. Lookups on a closed
    // container are errors, while a refresh is only a warning.
    EXPECT_EQ(log->lines(),
              (std::vector<std::string>{
                  "error stringForKey called for closed container", "error int64ForKey called for closed container",
                  "error doubleForKey called for closed container", "error booleanForKey called for closed container",
                  "warning refresh called for closed container"}));
}

TEST_F(TAGContainerTest, CustomTagsAndMacrosReachTheApplicationsHandlers) {
    struct Tag : TAGFunctionCallTagHandler {
        void execute(const std::string& name, TAGDictionary* parameters) override {
            // The parameters may be null, since the adapters are also called below without a
            // dictionary.
            calls.push_back(name + " " + (parameters ? parameters->description() : "none"));
        }
        std::vector<std::string> calls;
    };
    struct Macro : TAGFunctionCallMacroHandler {
        Ref<platform::Object> valueForMacro(const std::string& name, TAGDictionary*) override {
            return TAGString::stringWithString("value of " + name);
        }
    };
    auto container = _manager->containerById("CTR-H");
    auto tag = platform::make<Tag>();
    container->registerFunctionCallTagHandler(tag, "fired");
    container->registerFunctionCallMacroHandler(platform::make<Macro>(), "m");
    EXPECT_EQ(container->functionCallTagHandlerForTag("fired").get(), tag.get());
    EXPECT_FALSE(container->functionCallTagHandlerForTag("other"));

    auto tags = TAGFunctionCallTagHandlerAdapter::adapterWithContainer(container.get());
    // The tag adapter returns the default string whether or not a handler is registered, so the
    // result does not show that a tag fired. The count of calls below does that. The macro adapter
    // differs and returns null for an unknown name.
    EXPECT_EQ(tags->evaluate("fired", TAGDictionary::dictionary()).get(), TAGTypes::defaultString());
    EXPECT_EQ(tags->evaluate("unregistered", nullptr).get(), TAGTypes::defaultString());
    EXPECT_EQ(tag->calls.size(), 1u);
    auto macros = TAGFunctionCallMacroHandlerAdapter::adapterWithContainer(container.get());
    EXPECT_EQ(macros->evaluate("m", nullptr)->description(), "value of m");
    EXPECT_FALSE(macros->evaluate("unregistered", nullptr));
}

// --- Manual refresh ----------------------------------------------------------------------------

TEST_F(TAGContainerTest, ManualRefreshesAreLimitedByTheTokenBucket) {
    VirtualClock clock;
    auto container = _manager->containerById("CTR-R");
    tag_test::LogCollector log;
    container->refresh();
    // The bucket starts with 30 tokens and a granted refresh takes one.
    EXPECT_EQ(container->numTokens(), 29u);
    EXPECT_EQ(container->lastRefreshMethodCalledTime(), clock.now());
    EXPECT_TRUE(log->has("verbose Container refresh requested."));

    // Less than five seconds later: refused, and no token taken.
    clock.advance(4'999);
    container->refresh();
    EXPECT_EQ(container->numTokens(), 29u);
    EXPECT_TRUE(log->has("verbose Container refresh was called too often. Ignored."));

    // Every five seconds: 29 more are granted, then the bucket is empty.
    int granted = 0;
    // Thirty attempts meet 29 tokens, so the last one is refused. No token comes back meanwhile,
    // because each granted refresh restarts the quarter-hour count and the attempts are only five
    // seconds apart.
    for (int i = 0; i < 30; ++i) {
        clock.advance(5'000);
        // A refused refresh leaves this time unchanged, so a new value marks a granted one.
        const double before = container->lastRefreshMethodCalledTime();
        container->refresh();
        if (container->lastRefreshMethodCalledTime() != before) ++granted;
    }
    EXPECT_EQ(granted, 29);
    EXPECT_EQ(container->numTokens(), 0u);
    // A token comes back for every whole quarter of an hour since the last
    // granted refresh.
    clock.advance(15 * 60'000);
    // One quarter of an hour has brought back one token and this refresh takes it at once. The
    // count therefore stays at 0, and only the new time shows that the refresh was granted.
    container->refresh();
    EXPECT_EQ(container->numTokens(), 0u);
    EXPECT_EQ(container->lastRefreshMethodCalledTime(), clock.now());
    // 2,700,001 ms hold three whole quarters of 900,000 ms. Three tokens come back, the refresh
    // takes one and two remain.
    clock.advance(3 * 15 * 60'000 + 1);
    container->refresh();
    EXPECT_EQ(container->numTokens(), 2u);
}

// --- Loading from disk and network ----------------------------------------------------------------

// The whole road: the bundle's default, then the saved copy, then the
// network, and then the refresh schedule with what the endpoint answers.
TEST_F(TAGContainerTest, ADefaultThenTheSavedCopyThenTheNetworkOnTheRefreshSchedule) {
    VirtualClock clock;
    // Kept short for the step below in which the endpoint never answers, since that load ends only
    // by its timeout.
    TAGResourceLoader::setTimeoutInterval(1);
    bundleFile("CTR-C", encodeText("TAGPResource", containerText("v1")));
    saveRecord("CTR-C", tag_test::recordBytes("v2", static_cast<long long>(clock.now() - kHour), "fp-2"));
    _endpoint.reply(tag_test::replyBytes("v3", "fp-3"));

    auto callback = platform::make<RecordingCallback>();
    auto container = open("CTR-C", callback);
    ASSERT_TRUE(container);
    // The saved copy arrives through the run loop, which has not been turned yet, so the bundled
    // default is still being served.
    EXPECT_EQ(container->stringForKey("greeting"), "hello from v1");
    EXPECT_TRUE(container->isDefault());

    ASSERT_TRUE(runMainUntil([&] { return callback->last() == "success saved"; }));
    EXPECT_EQ(container->stringForKey("greeting"), "hello from v2");
    EXPECT_EQ(container->lastRefreshTime(), clock.now() - kHour);
    EXPECT_EQ(pendingDelay(*container), 11 * kHour);  // what is left of the saved copy's twelve hours
    // A copy only one hour old is inside the twelve-hour limit, so loading it sends no request.
    EXPECT_EQ(_endpoint.count(), 0);

    clock.advance(11 * kHour);
    fireScheduledLoad(*container, *callback);
    EXPECT_EQ(callback->events(),
              (std::vector<std::string>{"begin saved", "success saved", "begin network", "success network"}));
    EXPECT_EQ(container->stringForKey("greeting"), "hello from v3");
    // The request names the content the container holds at that moment, the saved v2, by its
    // fingerprint.
    EXPECT_EQ(_endpoint.lastParams().at("pv"), "fp-2");
    EXPECT_EQ(container->lastRefreshTime(), clock.now());
    EXPECT_EQ(pendingDelay(*container), 12 * kHour);
    auto record = saved("CTR-C");
    EXPECT_EQ(record.time_stamp(), static_cast<long long>(clock.now()));
    EXPECT_EQ(record.supplemented_resource().resource().version(), "3");
    EXPECT_EQ(record.supplemented_resource().fingerprint(), "fp-3");
    // A new record keeps its content in the supplemented resource alone and leaves the older
    // resource field empty.
    EXPECT_EQ(record.resource().ByteSizeLong(), 0u);

    // What the endpoint answers next, and what the container does.
    struct Step {
        const char* what;
        std::function<void()> answer;
        const char* event;
        // Milliseconds to the next load: twelve hours after a success, one hour after a failure of
        // whatever kind.
        double nextDelay;
        // Whether the step writes the record anew. For "not modified" that renews the time stamp
        // while the stored version stays 3, so the twelve hours count from the new answer.
        bool saves;
    } steps[] = {
        {"not modified", [&] { _endpoint.notModified(); }, "success network", 12 * kHour, true},
        {"a server error", [&] { _endpoint.status(500); }, "failure 3 network", kHour, false},
        {"no such container", [&] { _endpoint.status(404); }, "failure 4 network", kHour, false},
        {"garbage", [&] { _endpoint.garbage(); }, "failure 4 network", kHour, false},
        {"no answer at all", [&] { _endpoint.hold(); }, "failure 2 network", kHour, false},
        // Refused by the rule engine: the old rules stay, nothing is saved,
        // and it is no success.
        {"an invalid container", [&] { _endpoint.reply(tag_test::replyBytes("invalid", "fp-bad")); },
         "failure 4 network", kHour, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.answer();
        const auto before = saved("CTR-C");
        // The clock has to move before each load, or a record saved again would carry the same
        // time stamp and the save would not show. One hour is less than the twelve pending in the
        // first two steps, where fireScheduledLoad still brings the load on.
        clock.advance(kHour);
        fireScheduledLoad(*container, *callback);
        EXPECT_EQ(callback->last(), step.event);
        EXPECT_EQ(container->stringForKey("greeting"), "hello from v3");
        EXPECT_EQ(pendingDelay(*container), step.nextDelay);
        const auto after = saved("CTR-C");
        EXPECT_EQ(after.time_stamp() != before.time_stamp(), step.saves);
        // The steps run on one container, so each relies on the one before having left version 3
        // in place, in memory and on disk.
        EXPECT_EQ(after.supplemented_resource().resource().version(), "3");
    }
    EXPECT_EQ(container->resourceVersion(), "3");
}

TEST_F(TAGContainerTest, AReplyIsServedOnlyOnceItHasArrived) {
    VirtualClock clock;
    bundleFile("CTR-SLOW", encodeText("TAGPResource", containerText("v1")));
    _endpoint.hold();
    auto callback = platform::make<RecordingCallback>();
    auto container = open("CTR-SLOW", callback);
    // No saved copy: the network load starts at once.
    ASSERT_TRUE(runMainUntil([&] { return _endpoint.count() == 1; }));
    // A missing saved copy is reported as failure 0, whereas a copy that is there but cannot be
    // used gives failure 1 in the next test. Either way the network load follows.
    EXPECT_EQ(callback->events(), (std::vector<std::string>{"begin saved", "failure 0 saved", "begin network"}));
    EXPECT_EQ(container->stringForKey("greeting"), "hello from v1");
    _endpoint.reply(tag_test::replyBytes("v2", "fp-2"));
    _endpoint.release();
    ASSERT_TRUE(runMainUntil([&] { return callback->last() == "success network"; }));
    EXPECT_EQ(container->stringForKey("greeting"), "hello from v2");
    EXPECT_FALSE(container->isDefault());
}

TEST_F(TAGContainerTest, SavedCopiesOfEveryAge) {
    VirtualClock clock;
    struct Case {
        const char* id;
        std::function<std::string()> record;
        const char* event;
        // The expected delay until the network load, where 0 stands for a load that begins at
        // once. The limit is twelve hours less the copy's age. At 13 hours old nothing is left,
        // and a copy stamped five hours ahead would give 17 hours but is held to 12.
        double delay;
        const char* greeting;
    } cases[] = {
        // Older than twelve hours: the network at once.
        {"CTR-OLD", [&] { return tag_test::recordBytes("v2", static_cast<long long>(clock.now() - 13 * kHour), "f"); },
         "success saved", 0, "hello from v2"},
        // From the future: never later than twelve hours.
        {"CTR-FUT", [&] { return tag_test::recordBytes("v2", static_cast<long long>(clock.now() + 5 * kHour), "f"); },
         "success saved", 12 * kHour, "hello from v2"},
        // A copy the rule engine refuses is no copy: the default stays, the
        // network comes at once.
        {"CTR-BAD", [&] { return tag_test::recordBytes("invalid", static_cast<long long>(clock.now()), "f"); },
         "failure 1 saved", 0, "hello from v1"},
        {"CTR-TORN", [] { return std::string("\x1a\x05\x12"); }, "failure 1 saved", 0, "hello from v1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        bundleFile(c.id, encodeText("TAGPResource", containerText("v1")));
        saveRecord(c.id, c.record());
        _endpoint.hold();  // the loads that start at once wait meanwhile
        auto callback = platform::make<RecordingCallback>();
        auto container = open(c.id, callback);
        ASSERT_TRUE(runMainUntil([&] { return callback->endedAfter(0); }));
        // Event 0 is the beginning of the saved load and event 1 its end.
        EXPECT_EQ(callback->events().at(1), c.event);
        EXPECT_EQ(container->stringForKey("greeting"), c.greeting);
        if (c.delay > 0) {
            EXPECT_EQ(pendingDelay(*container), c.delay);
        } else {
            // With no delay there may be no timer left to inspect, so the third event, the
            // beginning of the network load, is awaited instead.
            EXPECT_TRUE(runMainUntil([&] { return callback->events().size() >= 3; }));
            EXPECT_EQ(callback->events().at(2), "begin network");
        }
        container->close();
    }
}

// A record from before supplemented resources: its resource's version is
// the fingerprint the next request carries.
TEST_F(TAGContainerTest, AnOldRecordsVersionIsSentAsThePreviousVersion) {
    VirtualClock clock;
    // The older form puts the resource directly into the record, without the supplemented resource
    // around it.
    saveRecord("CTR-OLDFORM", encodeText("TAGPResourceWithMetadata",
                                         "time_stamp: " + std::to_string(static_cast<long long>(clock.now())) +
                                             "\nresource {\n" + containerText("v2") + "\n}\n"));
    _endpoint.reply(tag_test::replyBytes("v3", ""));
    auto callback = platform::make<RecordingCallback>();
    auto container = open("CTR-OLDFORM", callback);
    ASSERT_TRUE(runMainUntil([&] { return callback->last() == "success saved"; }));
    EXPECT_EQ(container->stringForKey("greeting"), "hello from v2");
    // The record was stamped with the current time, so the full twelve hours have to pass before
    // the next load is due.
    clock.advance(12 * kHour);
    fireScheduledLoad(*container, *callback);
    EXPECT_EQ(_endpoint.lastParams().at("pv"), "2");
    // A reply without a fingerprint takes its resource's version.
    EXPECT_EQ(saved("CTR-OLDFORM").supplemented_resource().fingerprint(), "3");
}

// "Not modified" can only confirm content that is already there. With neither a bundled file nor a
// saved copy it counts as failure 4, with a retry after an hour and nothing written to disk.
TEST_F(TAGContainerTest, AnEmptyReplyWithNothingLoadedIsAServerError) {
    VirtualClock clock;
    _endpoint.notModified();
    auto callback = platform::make<RecordingCallback>();
    auto container = open("CTR-EMPTY", callback);
    ASSERT_TRUE(runMainUntil([&] { return callback->last() == "failure 4 network"; }));
    EXPECT_EQ(pendingDelay(*container), kHour);
    EXPECT_TRUE(container->isDefault());
    EXPECT_FALSE(fs::exists(savedPath("CTR-EMPTY")));
}

TEST_F(TAGContainerTest, AManualRefreshLoadsAtOnce) {
    VirtualClock clock;
    auto callback = platform::make<RecordingCallback>();
    // The copy is stamped with the current time, so its own network load is twelve hours off. The
    // clock is not moved afterwards, which leaves the manual refresh as the only cause of the
    // request.
    auto container = openFromSavedCopy("CTR-M", *callback, clock.now());
    container->refresh();
    ASSERT_TRUE(runMainUntil([&] { return callback->last() == "success network"; }));
    EXPECT_EQ(container->stringForKey("greeting"), "hello from v3");
    // Again at once: refused, the twelve-hour load stays the pending one.
    container->refresh();
    // No virtual time has passed since the granted refresh, so the five-second minimum refuses
    // this one. A refusal must neither send a request nor replace the timer already pending.
    EXPECT_EQ(pendingDelay(*container), 12 * kHour);
    EXPECT_EQ(_endpoint.count(), 1);
}

// A refresh asked on a worker thread, whose run loop never turns, loads on
// the loop of the thread that opened the container, and the twelve-hour
// refresh after it is scheduled there too.
TEST_F(TAGContainerTest, ARefreshAskedOnAWorkerThreadLoadsOnTheOpeningThreadsLoop) {
    VirtualClock clock;
    auto callback = platform::make<RecordingCallback>();
    auto container = openFromSavedCopy("CTR-WORKER", *callback, clock.now());
    std::thread worker([&] {
        platform::AutoreleasePool pool;
        container->refresh();
    });
    // The worker has ended before the main loop is turned, so nothing that follows can depend on a
    // run loop of that thread.
    worker.join();
    ASSERT_TRUE(runMainUntil([&] { return callback->last() == "success network"; }));
    EXPECT_EQ(container->stringForKey("greeting"), "hello from v3");
    auto timer = container->networkLoadScheduler()->pendingTimer();
    ASSERT_TRUE(timer);
    EXPECT_EQ(pendingDelay(*container), 12 * kHour);
    // Copied into a local so that begin and end below belong to the same list.
    const auto onMain = platform::RunLoop::main()->timers();
    EXPECT_NE(std::find(onMain.begin(), onMain.end(), timer), onMain.end());
}

TEST_F(TAGContainerTest, DefaultContainerModeNeverLoads) {
    _manager->setRefreshMode(kTAGRefreshModeDefaultContainer);
    bundleFile("CTR-DM", encodeText("TAGPResource", containerText("v1")));
    // A usable copy lies on disk, so v1 at the end shows that the saved record was left alone, and
    // not merely the network.
    saveRecord("CTR-DM", tag_test::recordBytes("v2", 1, "fp-2"));
    auto callback = platform::make<RecordingCallback>();
    tag_test::LogCollector log;
    auto container = open("CTR-DM", callback);
    EXPECT_TRUE(log->has("info Container is in DEFAULT_CONTAINER mode. Use default container."));
    container->refresh();
    EXPECT_TRUE(log->has("warning Container is in DEFAULT_CONTAINER mode. Refresh request is ignored."));
    EXPECT_FALSE(container->networkLoadScheduler());
    TAGResourceStorageImpl::waitForDiskQueue();
    // Events that never come can be checked only after everything that might deliver them has run.
    // The disk queue is emptied first, then the main loop is turned until nothing is waiting on
    // it.
    runMainUntil([] { return platform::RunLoop::main()->pendingPerformCount() == 0; }, 5);
    EXPECT_EQ(callback->size(), 0u);
    EXPECT_EQ(container->stringForKey("greeting"), "hello from v1");
    // A second load is a programming error.
    try {
        // Opening has already used up the one permitted load, even though this mode loaded
        // nothing. The line after it is reached only if no exception is thrown.
        container->loadWithCallback(callback);
        ADD_FAILURE() << "no exception";
    } catch (const platform::Exception& e) {
        EXPECT_EQ(e.name(), "ContainerAlreadyLoadedException");
        EXPECT_EQ(e.reason(), "Container already loaded: container Id:CTR-DM");
    }
}

// --- Another process ------------------------------------------------------------------------------

// Run only by the case below, in a process of its own: opens a container,
// takes it from the serving endpoint and leaves once it is saved.
TEST(TAGContainerProcess, DISABLED_Writer) {
    const char* home = std::getenv(kHomeVariable);
    const char* origin = std::getenv(kOriginVariable);
    ASSERT_TRUE(home && origin);
    // Set before the manager is created, so that the record is written under the home directory
    // the parent process will read from.
    platform::Sandbox::setHome(home);
    auto manager = TAGManager::initWithSameInstance(false);
    manager->setCtfeServerAddress(std::string(origin));
    auto callback = platform::make<RecordingCallback>();
    auto container = manager->openContainerById("CTR-X", callback);
    ASSERT_TRUE(runMainUntil([&] { return callback->last() == "success network"; }));
    ASSERT_EQ(container->stringForKey("greeting"), "hello from v2");
    // The network success is reported without regard to the disk, so the process must wait for the
    // queued save before it ends. If it left earlier, the parent might find no record.
    TAGResourceStorageImpl::waitForDiskQueue();
    tag_test::waitForSavedEntries(*manager);
    container->close();
    TAGManager::clearManagerInstance();
}

TEST_F(TAGContainerTest, AResourceSavedByOneProcessIsServedByTheNext) {
    _endpoint.reply(tag_test::replyBytes("v2", "fp-2"));
    // The child gets this fixture's home and endpoint, so its record lands where this process will
    // look for it.
    auto writer = knot_test::ChildProcess::start(
        "TAGContainerProcess.DISABLED_Writer",
        {std::string(kHomeVariable) + "=" + _home.str(), std::string(kOriginVariable) + "=" + _endpoint.origin()});
    ASSERT_TRUE(writer.started());
    // The wait ends the child's part before the endpoint's answer changes. An exit code of 0 means
    // that the writer's own assertions held as well.
    ASSERT_EQ(writer.wait(), std::optional<int>(0)) << "the writer failed or did not finish";

    // This process: the endpoint is down now, the saved copy serves.
    _endpoint.status(503);
    auto callback = platform::make<RecordingCallback>();
    auto container = open("CTR-X", callback);
    ASSERT_TRUE(runMainUntil([&] { return callback->last() == "success saved"; }));
    EXPECT_EQ(container->stringForKey("greeting"), "hello from v2");
}

}  // namespace

}  // namespace tag_container_test_cpp
