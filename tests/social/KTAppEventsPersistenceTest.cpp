/*
 * Exercises the buffer that holds a session's app events and the file that carries unsent ones
 * into the next run. Events enter an accumulated list and move from there to an in-flight list;
 * both lists together are capped at 1000, and what does not fit is merely counted as skipped.
 * Persisting empties both lists and the counter into the file. Merging reads the file into the
 * in-flight list and deletes it, so the tests look for restored events there. The fixture's
 * helpers take the state's lock before they touch the lists.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "SocialTestSupport.h"
#include "platform/foundation/JSON.h"
#include "social/session/KTAppEvents.h"
#include "social/session/KTSessionAppEventsState.h"

namespace kt_app_events_persistence_test_cpp {

namespace {

using platform::Value;

// The log time is fixed, so two calls with the same arguments give equal events and a test can
// compare whole events by building them again.
Value::Dictionary event(const std::string& name, const std::string& value = "v") {
    return {{"_eventName", name}, {"_logTime", 1234}, {"fb_content", value}};
}

platform::Ref<KTSessionAppEventsState> newState() { return platform::make<KTSessionAppEventsState>(); }

class KTAppEventsPersistenceTest : public social_test::SocialTest {
protected:
    // Returns a copy made while the lock is held, so the caller can look through it after the lock
    // is gone.
    static Value::Array inFlight(KTSessionAppEventsState* state) {
        std::lock_guard lock(state->lock());
        return state->inFlightEvents();
    }
    // Appends the accumulated events behind those already in flight and then empties the
    // accumulated list. Both steps happen under one lock, for an event added between them would be
    // wiped by the clear.
    static void moveToInFlight(KTSessionAppEventsState* state) {
        std::lock_guard lock(state->lock());
        auto& accumulated = state->accumulatedEvents();
        state->inFlightEvents().insert(state->inFlightEvents().end(), accumulated.begin(), accumulated.end());
        accumulated.clear();
    }
};

TEST_F(KTAppEventsPersistenceTest, TheBufferHoldsAThousandEventsAndCountsTheRest) {
    auto state = newState();
    state->addEvent(event("first"), false);
    moveToInFlight(state);
    // The event in flight takes one of the 1000 places, so 999 more fill the buffer. Implicit and
    // explicit events alternate to show that both take up room alike.
    for (int i = 0; i < 999; ++i) state->addEvent(event("e" + std::to_string(i)), i % 2 == 0);
    EXPECT_EQ(state->getAccumulatedEventCount(), 999u);
    state->addEvent(event("one too many"), false);
    state->addEvent(event("two too many"), true);
    EXPECT_EQ(state->getAccumulatedEventCount(), 999u);
    EXPECT_EQ(state->numSkippedEventsDueToFullBuffer(), 2u);

    // This removes the in-flight event and resets the counter but leaves the 999 accumulated
    // events, which frees exactly one place.
    state->clearInFlightAndStats();
    EXPECT_EQ(state->numSkippedEventsDueToFullBuffer(), 0u);
    state->addEvent(event("room again"), false);
    EXPECT_EQ(state->getAccumulatedEventCount(), 1000u);
}

TEST_F(KTAppEventsPersistenceTest, ManyThreadsFillTheBufferToItsCap) {
    auto state = newState();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 300; ++i) state->addEvent(event("e"), false);
        });
    for (auto& thread : threads) thread.join();
    // Four threads add 300 events each, 1200 in total: 1000 fit and 200 are counted. Exact sums
    // show that checking the cap, adding and counting are not torn apart by other threads.
    EXPECT_EQ(state->getAccumulatedEventCount(), 1000u);
    EXPECT_EQ(state->numSkippedEventsDueToFullBuffer(), 200u);
}

TEST_F(KTAppEventsPersistenceTest, EncodesTheInFlightEventsWithOrWithoutImplicitOnes) {
    auto state = newState();
    // Held for the whole test while moveToInFlight takes it again on the same thread, so the
    // state's lock has to be recursive; a plain mutex would hang here.
    std::lock_guard lock(state->lock());
    // With nothing in flight there is no value at all, not an empty JSON array, so a caller must
    // test the result before using it.
    EXPECT_FALSE(state->jsonEncodeInFlightEvents(true));
    state->addEvent(event("implicit"), true);
    moveToInFlight(state);
    // The same holds when leaving out the implicit events leaves nothing over.
    EXPECT_FALSE(state->jsonEncodeInFlightEvents(false));
    state->addEvent(event("explicit"), false);
    moveToInFlight(state);
    auto all = platform::jsonParse(*state->jsonEncodeInFlightEvents(true));
    ASSERT_TRUE(all);
    // The encoded array holds the bare events; the isImplicit flag kept beside them in the state
    // is not part of it.
    EXPECT_EQ(*all, Value(Value::Array{event("implicit"), event("explicit")}));
    EXPECT_EQ(*platform::jsonParse(*state->jsonEncodeInFlightEvents(false)), Value(Value::Array{event("explicit")}));
}

TEST_F(KTAppEventsPersistenceTest, EventsSurviveTheFileWhateverTheirCharacters) {
    auto written = newState();
    const std::vector<Value::Dictionary> events = {event("plain"), event("café", "naïve"), event("日本", "🎈 balloon"),
                                                   event("quote\"back\\slash", "tab\tnew\nline")};
    written->addEvent(events[0], false);
    written->addEvent(events[1], true);
    moveToInFlight(written);  // a failed post left these in flight
    written->addEvent(events[2], false);
    written->addEvent(events[3], false);
    written->setNumSkippedEventsDueToFullBuffer(7);

    KTAppEvents::persistAppEventsData(written);
    // The state has to be empty after a successful write, or the same events would exist both in
    // memory and on disk and could be sent twice.
    EXPECT_EQ(written->getAccumulatedEventCount(), 0u);
    EXPECT_TRUE(inFlight(written).empty());
    EXPECT_EQ(written->numSkippedEventsDueToFullBuffer(), 0u);

    const std::string path = KTAppEvents::persistenceFilePath();
    EXPECT_EQ(std::filesystem::path(path).filename(), "example-kith-sdk-AppEventsPersistedEvents.json");
    EXPECT_EQ(std::filesystem::path(path).parent_path(), platform::Sandbox::documentsDirectory());
    auto bytes = platform::readFile(path);
    ASSERT_TRUE(bytes);
    // Characters beyond ASCII must therefore be written as JSON escapes. The balloon, U+1F388,
    // lies above FFFF and needs a surrogate pair, D83C followed by DF88, which the reader has to
    // join again.
    for (std::uint8_t byte : *bytes) ASSERT_LT(byte, 0x80) << "the file is ASCII";

    auto read = newState();
    read->setNumSkippedEventsDueToFullBuffer(1);
    EXPECT_TRUE(KTAppEvents::updateAppEventsStateWithPersistedData(read));
    EXPECT_FALSE(std::filesystem::exists(path));
    // The counts are added, not replaced: 7 from the file and the 1 already here make 8.
    EXPECT_EQ(read->numSkippedEventsDueToFullBuffer(), 8u);
    const Value::Array back = inFlight(read);
    ASSERT_EQ(back.size(), events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(back[i]["event"], Value(events[i]));
        // Only the second event was added as implicit, and the flag came through the file with it.
        EXPECT_EQ(back[i]["isImplicit"].boolValue(), i == 1);
    }
    EXPECT_FALSE(KTAppEvents::updateAppEventsStateWithPersistedData(read));  // nothing left to merge
}

TEST_F(KTAppEventsPersistenceTest, PersistingNothingKeepsAnEarlierFile) {
    auto state = newState();
    state->addEvent(event("kept"), false);
    KTAppEvents::persistAppEventsData(state);
    const auto before = platform::readFile(KTAppEvents::persistenceFilePath());
    ASSERT_TRUE(before);
    // An empty state must not write, since an empty list would overwrite the events still waiting
    // in the file.
    KTAppEvents::persistAppEventsData(newState());
    EXPECT_EQ(platform::readFile(KTAppEvents::persistenceFilePath()), before);
}

TEST_F(KTAppEventsPersistenceTest, ADamagedFileBringsNothingBroken) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t events;
        std::uint64_t skipped;
    };
    // The count and the list are read separately, so a bad list still brings its 2 skipped events,
    // while a negative count is taken as 0. Of the four foreign elements only the last has a
    // dictionary under "event", which makes 1. The binary text is given its length because its
    // first byte is zero and would otherwise end the string at once.
    const std::vector<Case> cases = {
        {"not JSON", "{\"numSkipped\": 3, \"events\": [", 0, 0},
        {"binary", std::string("\x00\xff\xfe\x80", 4), 0, 0},
        {"an array", "[{\"event\": {}}]", 0, 0},
        {"events not a list", "{\"numSkipped\": 2, \"events\": \"x\"}", 0, 2},
        {"negative count", "{\"numSkipped\": -5, \"events\": []}", 0, 0},
        {"foreign elements", "{\"events\": [1, {\"event\": \"x\"}, {\"isImplicit\": true}, {\"event\": {\"a\": 1}}]}",
         1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(platform::writeFile(KTAppEvents::persistenceFilePath(), platform::dataFromString(c.text)));
        auto state = newState();
        platform::LogCapture quiet;
        // The result tells whether events were merged; a file that brings just a skipped count
        // still gives false.
        EXPECT_EQ(KTAppEvents::updateAppEventsStateWithPersistedData(state), c.events > 0);
        EXPECT_EQ(inFlight(state).size(), c.events);
        EXPECT_EQ(state->numSkippedEventsDueToFullBuffer(), c.skipped);
    }
    // A later deactivation replaces whatever lay there.
    auto state = newState();
    state->addEvent(event("fresh"), false);
    KTAppEvents::persistAppEventsData(state);
    auto merged = newState();
    EXPECT_TRUE(KTAppEvents::updateAppEventsStateWithPersistedData(merged));
    ASSERT_EQ(inFlight(merged).size(), 1u);
    EXPECT_EQ(inFlight(merged)[0]["event"]["_eventName"].stringValue(), "fresh");
}

TEST_F(KTAppEventsPersistenceTest, EventsStayInTheBufferWhenTheFileCannotBeWritten) {
    // Puts a directory that is not empty where the file belongs, so the write cannot succeed.
    std::filesystem::create_directories(KTAppEvents::persistenceFilePath() + "/in-the-way");
    auto state = newState();
    state->addEvent(event("a"), false);
    state->setNumSkippedEventsDueToFullBuffer(4);
    KTSettings::setLoggingBehavior({KTLoggingBehaviorAppEvents});
    platform::LogCapture log;
    KTAppEvents::persistAppEventsData(state);
    EXPECT_TRUE(log.contains("KTAppEvents Persist: Writing 1 events"));
    EXPECT_TRUE(log.contains("Could not write"));
    // The event was accumulated before and is in flight now: persisting gathers the events there
    // first, and a failed write leaves them and the skipped count in place for another try.
    ASSERT_EQ(inFlight(state).size(), 1u);
    EXPECT_EQ(state->numSkippedEventsDueToFullBuffer(), 4u);
}

}  // namespace

}  // namespace kt_app_events_persistence_test_cpp
