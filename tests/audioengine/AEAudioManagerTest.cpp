/*
 * Checks how one shared audio manager coordinates the sound engine, the long-playing sources and
 * the audio session. Tests drive it from outside, by changing modes, posting application
 * notifications and simulating session interruptions, then look at the session category, the
 * engine output and whether music plays. The manager is created on first use, or in the
 * background, with a mode that must be chosen beforehand. Since manager and session are shared by
 * the whole process, the fixture ends the one and resets the other before each test. The last test
 * works on a long source directly, without the manager.
 */
#include "audioengine/AEAudioManager.h"

#include <gtest/gtest.h>

#include "SoundFiles.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/media/AudioSession.h"
#include "platform/ui/Application.h"
#include "support/TestSupport.h"

namespace ae_audio_manager_test_cpp {

using audio_test::PcmLayout;

namespace {

// Turns the main run loop while waiting, so that timers and callbacks due on it can run. A plain
// sleep would hold back the very events being waited for. The result is false if the time runs out
// first.
bool runUntil(const std::function<bool()>& condition, double seconds = knot_test::kEventWait) {
    return platform::RunLoop::main()->runUntil(condition, seconds);
}

// Target for the music completion callback, which is given as an object and a selector. It counts
// calls, so that a repeated callback can be told from a single one.
class Listener : public platform::Object {
public:
    void musicDone() { ++calls; }
    int calls = 0;
};

// Starts each test with no manager, a new session and two sound files: one of 3 seconds to be
// interrupted, and one short enough to play to its end.
class AudioManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The old manager goes first, so that none from an earlier test is still in place when the
        // session is replaced. The mode is set again as well, because a configured mode outlives
        // end() and another test changes it.
        AEAudioManager::end();
        platform::AudioSession::resetSharedInstance();
        AEAudioManager::configure(kAMM_FxPlusMusicIfNoOtherAudio);
        // Long enough to be playing while the test looks, short enough to end.
        audio_test::writeWav(music, PcmLayout{22050, 2, 16, 22050 * 3, false});
        // 2205 frames at 22050 per second last 0.1 seconds, so tests can wait for the natural end
        // of this one.
        audio_test::writeWav(jingle, PcmLayout{22050, 1, 16, 2205, false});
    }
    // Runs before the members are destroyed, so the manager lets go of the music files while their
    // directory still exists.
    void TearDown() override { AEAudioManager::end(); }

    // Must stay ahead of the two paths, whose initialisers call it; members are initialised in the
    // order they are declared.
    knot_test::TempDir dir;
    std::string music = dir.file("music.wav");
    std::string jingle = dir.file("jingle.wav");
    platform::AutoreleasePool pool;
};

// Runs first in a fresh process (each test is one), before anything made the manager.
TEST_F(AudioManagerTest, AsynchronousCreationAnnouncesItself) {
    if (AEAudioManager::sharedManagerState() != kAMStateUninitialised) GTEST_SKIP() << "the manager was made before";
    // Atomic because the announcement may be posted by the thread that creates the manager.
    std::atomic<int> announced{0};
    auto token = platform::NotificationCenter::defaultCenter()->addObserver(
        kAEN_AudioManagerInitialised, nullptr, nullptr, [&](platform::Notification*) { ++announced; });
    // The mode given here wins over the one the fixture configured, as the check of mode() below
    // shows.
    AEAudioManager::initAsynchronously(kAMM_FxOnly);
    AEAudioManager::initAsynchronously(kAMM_FxPlusMusic);  // ignored: under way
    EXPECT_TRUE(knot_test::waitUntil([] { return AEAudioManager::sharedManagerState() == kAMStateInitialised; }));
    // Waited for separately, because reaching the initialised state does not by itself show that
    // the notification has been delivered.
    EXPECT_TRUE(knot_test::waitUntil([&] { return announced.load() == 1; }));
    platform::NotificationCenter::defaultCenter()->removeObserver(token);
    AEAudioManager* manager = AEAudioManager::sharedManager();
    EXPECT_EQ(manager->mode(), kAMM_FxOnly);
    EXPECT_FALSE(manager->willPlayBackgroundMusic());
    // Counted again after sharedManager(), which must return the manager already made without
    // announcing a second one.
    EXPECT_EQ(announced.load(), 1);
}

TEST_F(AudioManagerTest, OneSharedManagerMadeOnFirstUse) {
    // A plain int is enough here: the manager is made inside the sharedManager() call, and the
    // count is already 1 when that returns.
    int announced = 0;
    auto token = platform::NotificationCenter::defaultCenter()->addObserver(
        kAEN_AudioManagerInitialised, nullptr, nullptr, [&](platform::Notification*) { ++announced; });
    AEAudioManager* manager = AEAudioManager::sharedManager();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(AEAudioManager::sharedManager(), manager);
    EXPECT_EQ(announced, 1);
    EXPECT_EQ(AEAudioManager::sharedManagerState(), kAMStateInitialised);
    ASSERT_NE(manager->soundEngine(), nullptr);
    EXPECT_TRUE(manager->soundEngine()->functioning());
    // Channel 0 is the background music and channel 1 an ordinary source. Channel numbers outside
    // these two give null, for looking up and for loading alike.
    EXPECT_TRUE(manager->backgroundMusic()->backgroundMusic());
    EXPECT_FALSE(manager->audioSourceForChannel(1)->backgroundMusic());
    EXPECT_EQ(manager->audioSourceForChannel(0), manager->backgroundMusic());
    EXPECT_EQ(manager->audioSourceForChannel(2), nullptr);
    EXPECT_EQ(manager->audioSourceForChannel(-1), nullptr);
    EXPECT_EQ(manager->audioSourceLoad(music, 5), nullptr);

    // Making an instance directly while the shared one exists has to trip the assertion, and its
    // reason text is compared word for word.
    EXPECT_EQ(knot_test::assertionReason(
                  [] { (void)platform::make<AEAudioManager>([](AEAudioManager& m) { return m.init(1); }); }),
              "Attempted to allocate a second instance of a singleton.");

    // The configured mode is stored for the next creation. The living manager keeps its own mode,
    // and after end() the next sharedManager() call picks up the stored one.
    AEAudioManager::configure(kAMM_MediaPlayback);
    EXPECT_EQ(AEAudioManager::sharedManager()->mode(), kAMM_FxPlusMusicIfNoOtherAudio)
        << "only for a manager still to make";
    AEAudioManager::end();
    // Unlike sharedManager(), this accessor does not create a manager, so it can show that there
    // is none.
    EXPECT_EQ(AEAudioManager::existingSharedManager(), nullptr);
    EXPECT_EQ(AEAudioManager::sharedManager()->mode(), kAMM_MediaPlayback);
    EXPECT_EQ(announced, 2);
    platform::NotificationCenter::defaultCenter()->removeObserver(token);
}

TEST_F(AudioManagerTest, ModesPickTheCategoryAndWhetherMusicPlays) {
    AEAudioManager* manager = AEAudioManager::sharedManager();
    auto* session = platform::AudioSession::sharedInstance();
    using C = platform::AudioSessionCategory;
    struct Case {
        int mode;
        bool otherAudio;
        C category;
        bool music;
    };
    // Only mode 2 among the valid modes is listed with both states of other audio, because its
    // outcome depends on them: SoloAmbient with music, or Ambient without. Mode 7 is out of range
    // and gives the same two results, and -1 gives the one for other audio playing.
    const Case cases[] = {
        {0, false, C::Ambient, false},    {1, true, C::SoloAmbient, true}, {2, false, C::SoloAmbient, true},
        {2, true, C::Ambient, false},     {3, true, C::Playback, true},    {4, false, C::PlayAndRecord, true},
        {7, false, C::SoloAmbient, true}, {7, true, C::Ambient, false},    {-1, true, C::Ambient, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " other audio " << c.otherAudio);
        // Set before the mode, because setMode() decides on the category and on music from what is
        // playing at that moment.
        session->setOtherAudioPlaying(c.otherAudio);
        manager->setMode(c.mode);
        EXPECT_EQ(session->category(), c.category);
        EXPECT_EQ(manager->willPlayBackgroundMusic(), c.music);
        EXPECT_EQ(manager->isOtherAudioPlaying(), c.otherAudio);
    }
    EXPECT_FALSE(manager->isDeviceMuted());
}

TEST_F(AudioManagerTest, BackgroundMusicOnlyStartsWhereTheModeAllows) {
    AEAudioManager* manager = AEAudioManager::sharedManager();
    manager->setMode(kAMM_FxOnly);
    // The mode forbids music, yet the file is loaded and its loop count stored; only the start is
    // held back. A true second argument becomes -1 loops, which repeats without end, and false
    // becomes 0.
    manager->playBackgroundMusic(music, true);
    EXPECT_EQ(manager->backgroundMusic()->audioSourceFilePath(), music);
    EXPECT_EQ(manager->backgroundMusic()->numberOfLoops(), -1);
    EXPECT_FALSE(manager->isBackgroundMusicPlaying());
    // Resuming must obey the mode too, or it would be a way around the refusal above.
    manager->resumeBackgroundMusic();
    EXPECT_FALSE(manager->isBackgroundMusicPlaying());

    manager->setMode(kAMM_FxPlusMusic);
    // Muting reaches both the engine and the music source, and music asked for while muted does
    // not start.
    manager->setMute(true);
    manager->playBackgroundMusic(music, false);
    EXPECT_EQ(manager->backgroundMusic()->numberOfLoops(), 0);
    EXPECT_FALSE(manager->isBackgroundMusicPlaying());
    EXPECT_TRUE(manager->soundEngine()->mute());
    EXPECT_TRUE(manager->backgroundMusic()->mute());
    manager->setMute(false);
    EXPECT_FALSE(manager->soundEngine()->mute());

    manager->playBackgroundMusic(music, true);
    EXPECT_TRUE(manager->isBackgroundMusicPlaying());
    manager->pauseBackgroundMusic();
    EXPECT_FALSE(manager->isBackgroundMusicPlaying());
    manager->resumeBackgroundMusic();
    EXPECT_TRUE(manager->isBackgroundMusicPlaying());
    manager->stopBackgroundMusic();
    EXPECT_FALSE(manager->isBackgroundMusicPlaying());

    // Disabling also covers both parts. It is undone before the listener section, which needs
    // music that can start.
    manager->setEnabled(false);
    EXPECT_FALSE(manager->soundEngine()->enabled());
    EXPECT_FALSE(manager->backgroundMusic()->enabled());
    manager->playBackgroundMusic(music, true);
    EXPECT_FALSE(manager->isBackgroundMusicPlaying());
    manager->setEnabled(true);

    // The completion listener hears the end of music that plays once.
    auto listener = platform::make<Listener>();
    // Set only now, so the stop and the refused starts above cannot add to the count.
    manager->setBackgroundMusicCompletionListener(listener.get(), PF_SEL(Listener::musicDone));
    manager->playBackgroundMusic(jingle, false);
    ASSERT_TRUE(manager->isBackgroundMusicPlaying());
    EXPECT_TRUE(runUntil([&] { return listener->calls == 1; }));
    EXPECT_FALSE(manager->isBackgroundMusicPlaying());
}

TEST_F(AudioManagerTest, ResigningStopsAndBecomingActiveResumesWhatPlayed) {
    AEAudioManager* manager = AEAudioManager::sharedManager();
    auto* session = platform::AudioSession::sharedInstance();
    // Observe makes the manager listen for the application notifications itself, which is why the
    // test only has to post them.
    manager->setResignBehavior(kAMRBStopPlay, AEAppEvents::Observe);
    manager->setResignBehavior(kAMRBStopPlay, AEAppEvents::Observe);  // observed once
    manager->playBackgroundMusic(music, true);
    // Loaded but not started. It lets the test show that becoming active resumes just the sources
    // that were playing, not those merely loaded.
    manager->audioSourceLoad(jingle, 1);
    auto* center = platform::NotificationCenter::defaultCenter();

    // Resigning switches the session to Ambient and pauses the music, marking it as paused by the
    // system. That mark is what becoming active looks for, and it is cleared once the music runs
    // again.
    center->postNotification(platform::kApplicationWillResignActiveNotification, nullptr);
    EXPECT_EQ(session->category(), platform::AudioSessionCategory::Ambient);
    EXPECT_FALSE(manager->isBackgroundMusicPlaying());
    EXPECT_TRUE(manager->backgroundMusic()->systemPaused());
    EXPECT_FALSE(manager->audioSourceForChannel(1)->systemPaused());
    center->postNotification(platform::kApplicationDidBecomeActiveNotification, nullptr);
    EXPECT_EQ(session->category(), platform::AudioSessionCategory::SoloAmbient);
    EXPECT_TRUE(manager->isBackgroundMusicPlaying());
    EXPECT_FALSE(manager->audioSourceForChannel(1)->isPlaying());
    EXPECT_FALSE(manager->backgroundMusic()->systemPaused());

    // Another application's audio started meanwhile: mode 2 keeps quiet.
    center->postNotification(platform::kApplicationWillResignActiveNotification, nullptr);
    // Changed between the two notifications, so permission has to be judged anew on becoming
    // active. The music stays silent and keeps its system pause mark, since it was not resumed.
    session->setOtherAudioPlaying(true);
    center->postNotification(platform::kApplicationDidBecomeActiveNotification, nullptr);
    EXPECT_FALSE(manager->isBackgroundMusicPlaying());
    EXPECT_TRUE(manager->backgroundMusic()->systemPaused());
    session->setOtherAudioPlaying(false);

    // With this behaviour resigning stops the music for good, and becoming active does not bring
    // it back.
    manager->setResignBehavior(kAMRBStop, AEAppEvents::Observe);
    manager->playBackgroundMusic(music, true);
    center->postNotification(platform::kApplicationWillResignActiveNotification, nullptr);
    center->postNotification(platform::kApplicationDidBecomeActiveNotification, nullptr);
    EXPECT_FALSE(manager->isBackgroundMusicPlaying());

    // Termination is checked from playing music, so the silence afterwards is the work of that
    // notification.
    manager->playBackgroundMusic(music, true);
    center->postNotification(platform::kApplicationWillTerminateNotification, nullptr);
    EXPECT_FALSE(manager->isBackgroundMusicPlaying());
}

TEST_F(AudioManagerTest, InterruptionsTakeTheContextAwayAndGiveItBack) {
    AEAudioManager* manager = AEAudioManager::sharedManager();
    auto* session = platform::AudioSession::sharedInstance();
    AESoundEngine* engine = manager->soundEngine();
    // Made active first, so that the loss of activity on interruption can be seen.
    ASSERT_TRUE(session->setActive(true));
    // This mode permits music whatever else is playing, which leaves the interruption as the only
    // reason for silence.
    manager->setMode(kAMM_FxPlusMusic);
    manager->playBackgroundMusic(music, true);
    ASSERT_TRUE(manager->isBackgroundMusicPlaying());

    session->interrupt(platform::AudioSessionInterruption::Began);
    EXPECT_FALSE(session->isActive());
    EXPECT_TRUE(engine->output()->isSuspended());
    EXPECT_FALSE(manager->isBackgroundMusicPlaying());
    // By now the music is already paused. Handling a second start of the interruption as new could
    // record that nothing was playing, and the music would then not return at the end.
    session->interrupt(platform::AudioSessionInterruption::Began);  // ignored

    session->interrupt(platform::AudioSessionInterruption::Ended);
    EXPECT_TRUE(session->isActive());
    EXPECT_FALSE(engine->output()->isSuspended());
    EXPECT_TRUE(manager->isBackgroundMusicPlaying());
    session->interrupt(platform::AudioSessionInterruption::Ended);  // ignored
    EXPECT_TRUE(manager->isBackgroundMusicPlaying());

    // Music that the mode does not allow is not started again.
    session->interrupt(platform::AudioSessionInterruption::Began);
    // The mode changes during the interruption, so what counts is the permission at its end, not
    // the one in force when it began.
    manager->setMode(kAMM_FxOnly);
    session->interrupt(platform::AudioSessionInterruption::Ended);
    EXPECT_FALSE(manager->isBackgroundMusicPlaying());
}

TEST_F(AudioManagerTest, ReactivationIsRetriedOnTheRunLoopWithoutBlocking) {
    AEAudioManager* manager = AEAudioManager::sharedManager();
    auto* session = platform::AudioSession::sharedInstance();
    AESoundEngine* engine = manager->soundEngine();
    session->interrupt(platform::AudioSessionInterruption::Began);
    // The next three activations are refused: the immediate attempt and the first two retries. The
    // third retry, the fourth attempt in all, succeeds and clears the retries still planned.
    session->refuseActivations(3);
    session->interrupt(platform::AudioSessionInterruption::Ended);
    // The call came back at once: not active yet, retries planned, context back.
    EXPECT_FALSE(session->isActive());
    EXPECT_EQ(manager->pendingActivationRetries(), 10);
    // The sound output comes back without waiting for the session, which is still inactive at this
    // point.
    EXPECT_FALSE(engine->output()->isSuspended());
    EXPECT_TRUE(runUntil([&] { return session->isActive(); }, knot_test::kEventWait));
    EXPECT_EQ(manager->pendingActivationRetries(), 0);

    // Refused every time: eleven attempts in all, then it gives up.
    session->interrupt(platform::AudioSessionInterruption::Began);
    // Far more refusals than the one immediate attempt and ten retries can use up, so every
    // attempt fails.
    session->refuseActivations(100);
    session->interrupt(platform::AudioSessionInterruption::Ended);
    EXPECT_TRUE(runUntil([&] { return manager->pendingActivationRetries() == 0; }, knot_test::kEventWait));
    EXPECT_FALSE(session->isActive());
    // Eleven attempts leave most of the 100 refusals unused. They are cleared so that the direct
    // activation below can succeed.
    session->refuseActivations(0);
    EXPECT_TRUE(session->setActive(true));
}

TEST_F(AudioManagerTest, ALostContextIsRestoredWhenASoundFailsToStart) {
    AEAudioManager* manager = AEAudioManager::sharedManager();
    AESoundEngine* engine = manager->soundEngine();
    // 2205 samples at 22050 per second make a sound of 0.1 seconds; its content does not matter
    // here.
    const auto tone = std::vector<std::int16_t>(2205, 1000);
    ASSERT_TRUE(engine->loadBufferFromData(0, tone.data(), AL_FORMAT_MONO16, int(tone.size() * 2), 22050));
    platform::AudioSession::sharedInstance()->interrupt(platform::AudioSessionInterruption::Began);
    // The end of the interruption never comes; starting a sound finds no context.
    EXPECT_EQ(engine->playSound(0, 0, 1, 0, 1, false), kAESoundNoSource);
    // The failed start has resumed the output as a side effect. The sound that ran into the lost
    // context is still reported as failed and not retried, so it is the next call that finds a
    // source.
    EXPECT_FALSE(engine->output()->isSuspended());
    EXPECT_NE(engine->playSound(0, 0, 1, 0, 1, false), kAESoundNoSource);
}

TEST_F(AudioManagerTest, LongSourcesKeepTheirSettingsAcrossLoads) {
    platform::LogCapture log;
    auto source = platform::make<AELongAudioSource>([](AELongAudioSource& s) { return s.init(); });
    // Counts the callbacks, so that a reload of the same file, a pause or a failed load that
    // wrongly reported something would show in the totals.
    struct Delegate : AELongAudioSourceDelegate {
        int changes = 0, finishes = 0;
        void aeAudioSourceFileDidChange(AELongAudioSource*) override { ++changes; }
        void aeAudioSourceDidFinishPlaying(AELongAudioSource*) override { ++finishes; }
    } delegate;
    source->setDelegate(&delegate);
    // No player exists yet. The source has to remember the volume and hand it to the player that
    // load() creates.
    source->setVolume(0.3f);
    EXPECT_FALSE(source->isPlaying());
    source->load(music);
    ASSERT_NE(source->audioSourcePlayer(), nullptr);
    EXPECT_FLOAT_EQ(source->audioSourcePlayer()->volume(), 0.3f);
    EXPECT_EQ(delegate.changes, 1);

    // Muting silences the player but leaves the volume of the source alone. A volume set meanwhile
    // is kept and reaches the player on unmuting, here 0.5 in place of 0.3.
    source->setMute(true);
    EXPECT_EQ(source->audioSourcePlayer()->volume(), 0.0f);
    source->setVolume(0.5f);
    EXPECT_EQ(source->audioSourcePlayer()->volume(), 0.0f);
    source->setMute(false);
    EXPECT_FLOAT_EQ(source->audioSourcePlayer()->volume(), 0.5f);

    source->setNumberOfLoops(-1);
    source->play();
    EXPECT_TRUE(source->isPlaying());
    (void)runUntil([] { return false; }, 0.2);  // let it play a little
    source->load(music);                        // the same file: paused at the start, not read again
    EXPECT_FALSE(source->isPlaying());
    EXPECT_EQ(source->audioSourcePlayer()->currentTime(), 0.0);
    EXPECT_EQ(source->audioSourcePlayer()->numberOfLoops(), -1);
    EXPECT_EQ(delegate.changes, 1);

    source->play();
    // Disabling stops playback at once and blocks play(), while resume() does not look at the
    // enabled state.
    source->setEnabled(false);
    EXPECT_FALSE(source->isPlaying());
    source->play();
    EXPECT_FALSE(source->isPlaying()) << "refused while disabled";
    source->resume();
    EXPECT_TRUE(source->isPlaying()) << "resume plays all the same";
    source->setEnabled(true);

    // Fading the volume, and pausing at the end.
    auto fade = platform::make<AELongAudioSourceFader>(
        [&](AELongAudioSourceFader& f) { return f.init(source.get(), 0, 0.5f, 0.0f); });
    // Makes the fader pause its source once the fade is complete; the check after modify(1.0f)
    // relies on it.
    fade->setStopTargetWhenComplete(true);
    // The fader runs from 0.5 to 0.0, so halfway the volume is 0.5 + (0.0 - 0.5) x 0.5 = 0.25.
    fade->modify(0.5f);
    EXPECT_FLOAT_EQ(source->audioSourcePlayer()->volume(), 0.25f);
    fade->modify(1.0f);
    EXPECT_FALSE(source->isPlaying());
    EXPECT_GT(source->audioSourcePlayer()->currentTime(), 0.0) << "paused, not stopped";

    source->load(jingle);
    // The loop count survives loading, so the endless -1 from above must be replaced or this file
    // would not finish. The volume likewise still stands where the fade left it.
    source->setNumberOfLoops(0);
    source->setVolume(1.0f);
    EXPECT_EQ(delegate.changes, 2);
    source->play();
    // A total of exactly one also shows that the pauses, reloads and disabling above were not
    // reported as finished playback.
    EXPECT_TRUE(runUntil([&] { return delegate.finishes == 1; }));

    log.clear();
    // A failed load drops the previous player, so jingle cannot be played by mistake under the new
    // path. It is not reported as a file change, which keeps the count at 2, and play() without a
    // player does nothing.
    source->load(dir.file("missing.mp3"));
    EXPECT_EQ(source->audioSourcePlayer(), nullptr);
    EXPECT_TRUE(log.contains("missing.mp3"));
    source->play();
    EXPECT_FALSE(source->isPlaying());
    EXPECT_EQ(delegate.changes, 2);
}

}  // namespace

}  // namespace ae_audio_manager_test_cpp
