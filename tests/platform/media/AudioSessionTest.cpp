/*
 * Puts the shared audio session through changes of category, override, activation, input and
 * volume, and checks the route it then reports. The fixture starts each test from a reset session
 * and records announced route changes in a list. Setters return before listeners run, so a test
 * changes the session, turns the main loop, and only then reads that list. The input file and the
 * master gain live outside the session, which is why they are put back separately.
 */
#include "platform/media/AudioSession.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/media/AudioOutput.h"
#include "platform/media/AudioRecorder.h"
#include "support/TestSupport.h"
#include "support/platform/AudioTestSupport.h"

namespace audio_session_test_cpp {

using namespace platform;

namespace {

// One delivered route change. The route is held by value because the listener is lent only a
// reference to it.
struct Change {
    AudioRouteChangeReason reason;
    AudioRoute previous;
    bool onMainThread;
};

class AudioSessionTest : public ::testing::Test {
protected:
    AudioSessionTest() {
        // The reset comes before the fetch, so that the pointer kept is to the instance the test
        // will use.
        AudioSession::resetSharedInstance();
        session = AudioSession::sharedInstance();
    }
    ~AudioSessionTest() override {
        AudioInput::setInputFile("");
        AudioSession::resetSharedInstance();
        AudioOutput::shared().setMasterGain(1.0f);
    }
    // Dropping the token does not unregister the listener: a later test still counts it. The
    // callback writes into this fixture, so it must not run once the fixture is gone.
    void listen() {
        (void)session->addRouteChangeListener([this](AudioRouteChangeReason reason, const AudioRoute& previous) {
            // The thread is asked for inside the callback, since only there does it tell where the
            // delivery ran.
            changes.push_back({reason, previous, RunLoop::main()->isCurrent()});
        });
    }
    // Lets queued listener calls run; true when `count` changes were seen.
    bool settle(std::size_t count) {
        // The count is the total since the test began, not the number of new changes: after
        // settle(1), the next change is awaited with settle(2). A wait for changes ends as soon as
        // they are in, or fails after 2 seconds.
        return RunLoop::main()->runUntil([&] { return changes.size() >= count; }, count ? 2.0 : 0.1) || count == 0;
    }
    // Looks at the first output only; a route without outputs gives an empty string instead of an
    // index past the end.
    static std::string output(const AudioRoute& route) { return route.outputs.empty() ? "" : route.outputs[0].type; }

    AudioSession* session = nullptr;
    std::vector<Change> changes;
    knot_test::TempDir dir;
    LogCapture quiet;
};

}  // namespace

TEST_F(AudioSessionTest, StartsInactiveInTheSoloAmbientCategoryOnTheSpeaker) {
    EXPECT_EQ(session->category(), AudioSessionCategory::SoloAmbient);
    EXPECT_FALSE(session->isActive());
    EXPECT_FALSE(session->mixesWithOthers());
    EXPECT_EQ(session->outputOverride(), AudioPortOverride::None);
    AudioRoute route = session->currentRoute();
    EXPECT_EQ(output(route), kAudioPortBuiltInSpeaker);
    EXPECT_FALSE(route.hasOutput(kAudioPortHeadphones));
    EXPECT_FALSE(route.hasOutput(kAudioPortWireless));
    EXPECT_EQ(AudioSession::sharedInstance(), session);

    session->setActive(true);
    EXPECT_TRUE(session->isActive());
    // Matches the log text itself, so rewording that message breaks this test.
    EXPECT_TRUE(quiet.contains("AudioSession: active"));
    session->setMixWithOthers(true);
    EXPECT_TRUE(session->mixesWithOthers());
}

TEST_F(AudioSessionTest, PlayAndRecordUsesTheReceiverUntilOverriddenToTheSpeaker) {
    session->setCategory(AudioSessionCategory::PlayAndRecord);
    EXPECT_EQ(output(session->currentRoute()), kAudioPortBuiltInReceiver);
    EXPECT_TRUE(session->overrideOutputAudioPort(AudioPortOverride::Speaker));
    EXPECT_EQ(output(session->currentRoute()), kAudioPortBuiltInSpeaker);
    EXPECT_EQ(session->outputOverride(), AudioPortOverride::Speaker);

    // Another category drops the override; coming back needs it again.
    session->setCategory(AudioSessionCategory::Playback);
    EXPECT_EQ(session->outputOverride(), AudioPortOverride::None);
    EXPECT_EQ(output(session->currentRoute()), kAudioPortBuiltInSpeaker);
    // The refusal shows in the return value and leaves the override at None.
    EXPECT_FALSE(session->overrideOutputAudioPort(AudioPortOverride::Speaker));  // only while playing and recording
    EXPECT_EQ(session->outputOverride(), AudioPortOverride::None);
    session->setCategory(AudioSessionCategory::PlayAndRecord);
    EXPECT_EQ(output(session->currentRoute()), kAudioPortBuiltInReceiver);
}

TEST_F(AudioSessionTest, ListenersHearRealRouteChangesOnTheMainThreadAfterwards) {
    listen();
    session->setCategory(AudioSessionCategory::PlayAndRecord);
    EXPECT_TRUE(changes.empty());  // asynchronous: not from inside the setter
    ASSERT_TRUE(settle(1));
    EXPECT_EQ(changes[0].reason, AudioRouteChangeReason::CategoryChange);
    // The listener is given the route from before the change: the speaker here, and the receiver
    // once the override moves the sound to the speaker.
    EXPECT_EQ(output(changes[0].previous), kAudioPortBuiltInSpeaker);
    EXPECT_TRUE(changes[0].onMainThread);

    session->overrideOutputAudioPort(AudioPortOverride::Speaker);
    ASSERT_TRUE(settle(2));
    EXPECT_EQ(changes[1].reason, AudioRouteChangeReason::Override);
    EXPECT_EQ(output(changes[1].previous), kAudioPortBuiltInReceiver);

    // Setting what is already set, or a category with the same route, changes nothing.
    session->setCategory(AudioSessionCategory::PlayAndRecord);
    session->overrideOutputAudioPort(AudioPortOverride::Speaker);
    session->setActive(true);
    settle(0);
    EXPECT_EQ(changes.size(), 2u);
}

TEST_F(AudioSessionTest, ARemovedListenerIsNotCalledEvenForAChangeAlreadyUnderWay) {
    int calls = 0;
    ObserverToken token = session->addRouteChangeListener([&](AudioRouteChangeReason, const AudioRoute&) { ++calls; });
    // This second listener shows when the change has been delivered. Without it, a count of zero
    // calls could just mean that the main loop had not got there yet.
    listen();
    EXPECT_EQ(session->routeChangeListenerCount(), 2u);
    session->setCategory(AudioSessionCategory::PlayAndRecord);
    session->removeRouteChangeListener(token);
    EXPECT_EQ(session->routeChangeListenerCount(), 1u);
    ASSERT_TRUE(settle(1));
    EXPECT_EQ(calls, 0);
}

TEST_F(AudioSessionTest, AListenerThatSetsUpTheRouteAgainSettlesDown) {
    // The usual listener re-applies the category and the override; that must
    // not feed back into an endless series of changes.
    int calls = 0;
    (void)session->addRouteChangeListener([&](AudioRouteChangeReason, const AudioRoute&) {
        // The first call finds the category already set, and its override moves the route from
        // receiver to speaker, which queues a second call. That one finds both already set, so
        // nothing more is queued.
        ++calls;
        session->setCategory(AudioSessionCategory::PlayAndRecord);
        session->overrideOutputAudioPort(AudioPortOverride::Speaker);
    });
    session->setCategory(AudioSessionCategory::PlayAndRecord);
    // The condition is never true, so the loop runs for the whole 0.2 s and a third call would
    // have time to show up.
    RunLoop::main()->runUntil([] { return false; }, 0.2);
    EXPECT_EQ(calls, 2);  // the category change, then the listener's own override
    EXPECT_EQ(output(session->currentRoute()), kAudioPortBuiltInSpeaker);
}

TEST_F(AudioSessionTest, InputIsAvailableWhenTheRecorderHasSomethingToHear) {
    const std::string wav = dir.file("mic.wav");
    media_test::writeWav(wav, std::vector<media_test::Stretch>{{0.1, 0.5}});
    AudioInput::setInputFile(wav);
    EXPECT_TRUE(session->isInputAvailable());
    // The category is still the default SoloAmbient here; the microphone is listed without asking
    // for recording.
    AudioRoute route = session->currentRoute();
    ASSERT_EQ(route.inputs.size(), 1u);
    EXPECT_EQ(route.inputs[0].type, kAudioPortBuiltInMic);

    AudioInput::setInputFile("");
    // Without a file the answer depends on the machine, so it is compared with the device check
    // and not with a fixed value.
    EXPECT_EQ(session->isInputAvailable(), AudioInput::isCaptureDeviceAvailable());
}

TEST_F(AudioSessionTest, RouteDescriptionListsThePortsByType) {
    session->setCategory(AudioSessionCategory::PlayAndRecord);
    Value description = session->routeDescription();
    ASSERT_TRUE(description.isDictionary());
    const Value& outputs = description[kAudioRouteOutputsKey];
    ASSERT_EQ(outputs.count(), 1u);
    EXPECT_EQ(outputs[0][kAudioRoutePortTypeKey].stringValue(), kAudioPortBuiltInReceiver);
    // Only the kind is checked, as the number of inputs can differ between machines.
    EXPECT_TRUE(description[kAudioRouteInputsKey].isArray());
}

TEST_F(AudioSessionTest, OutputVolumeIsASettingThatScalesEverythingPlayed) {
    EXPECT_EQ(session->outputVolume(), 1.0f);
    // Pairs of the volume given and the volume kept: -2 is raised to 0 and 7 lowered to 1. These
    // values are exact as floats, so plain equality holds.
    const std::pair<float, float> cases[] = {{0.5f, 0.5f}, {-2.0f, 0.0f}, {7.0f, 1.0f}};
    for (auto [given, kept] : cases) {
        session->setOutputVolume(given);
        EXPECT_EQ(session->outputVolume(), kept);
        EXPECT_EQ(AudioOutput::shared().masterGain(), kept);
    }
}

}  // namespace audio_session_test_cpp
