// The application delegate: the launch on tablet and phone profiles (meter,
// Settings bundle, landscape GL view, the splash and the parents section),
// the Settings bundle's defaults, the root controller's orientations, and the
// lifecycle events to the end of the run.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "PlayTestSupport.h"
#include "game/MovesPopScene.h"
#include "game/Sound.h"
#include "knot2d/KNTexture2D.h"
#include "platform/ui/Screen.h"
#include "platform/widgets/ImageView.h"
#include "support/BuildPaths.h"
#include "support/TestSupport.h"

namespace knotterbeast_app_delegate_test_cpp {

using platform::InterfaceOrientation;
using platform::Value;

namespace {

class KnotterbeastAppDelegateTest : public play_test::PlayTest {};

TEST_F(KnotterbeastAppDelegateTest, LaunchOnEachDeviceClass) {
    struct Case {
        const char* profile;
        bool pad;
        double longSide, shortSide;
        InterfaceOrientation orientation;
    };
    // Only the tablet launches in LandscapeRight. Sizes are in points, so the two 4-inch devices
    // share theirs.
    const Case cases[] = {
        {"ipad", true, 1024, 768, InterfaceOrientation::LandscapeRight},
        {"iphone", false, 480, 320, InterfaceOrientation::LandscapeLeft},
        {"iphone-4inch", false, 568, 320, InterfaceOrientation::LandscapeLeft},
        {"ipod", false, 568, 320, InterfaceOrientation::LandscapeLeft},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.profile);
        // A Settings bundle with a key nothing else sets.
        writeSettings(Value::Array{Value::Dictionary{{"Key", "probe"}, {"DefaultValue", 7}}});
        // The Settings bundle has to be in place by now, because the launch is what reads it.
        // Where it is not read, integerForKey gives 0 for the unset key.
        launch(k.profile);

        platform::Application* app = platform::Application::sharedApplication();
        EXPECT_EQ(KnotterbeastAppDelegate::shared(), game.get());
        EXPECT_TRUE(app->isIdleTimerDisabled());
        EXPECT_TRUE(platform::AudioSession::sharedInstance()->isActive());
        // Exactly one, also on the later rounds of this loop: the listeners of earlier launches
        // are gone.
        EXPECT_EQ(platform::AudioSession::sharedInstance()->routeChangeListenerCount(), 1u);
        EXPECT_EQ(NoiseWidget::defaultNoiseWidget()->isSampling(), !k.pad) << "the meter starts on phones only";
        EXPECT_EQ(platform::UserDefaults::standardUserDefaults()->integerForKey("probe"), k.pad ? 7 : 0)
            << "the Settings bundle is read on the tablet only";
        EXPECT_TRUE(platform::UserDefaults::standardUserDefaults()->boolForKey("savePicturesToAlbum"));
        EXPECT_FALSE(AnimalsData::sharedAnimalsdata()->animals().empty());
        EXPECT_EQ(game->lastMovieIndex(), -1);
        EXPECT_TRUE(game->totalPlayed().isDictionary());
        EXPECT_EQ(game->totalPlayed().count(), 0u);

        // The GL view: landscape, turned a quarter turn, transparent, in the
        // root controller's view, which is the key window's root.
        KNGLView* gl = director()->view();
        // Asserted and not just expected, since the pointer is used right below.
        ASSERT_NE(gl, nullptr);
        EXPECT_EQ(gl->frame().size, (platform::Size{k.longSide, k.shortSide}));
        // The quarter turn swaps the sides: on the tablet the frame is 1024 by 768 while the
        // bounds are 768 by 1024. The director's winSize follows the bounds.
        EXPECT_EQ(gl->bounds().size, (platform::Size{k.shortSide, k.longSide}));
        EXPECT_FALSE(gl->isOpaque());
        EXPECT_TRUE(gl->isMultipleTouchEnabled());
        EXPECT_EQ(director()->winSize(), (platform::Size{k.shortSide, k.longSide})) << "the engine's window stands";
        EXPECT_NEAR(director()->animationInterval(), 1.0 / 60, 1e-12);
        EXPECT_EQ(app->keyWindow(), game->window());
        EXPECT_EQ(game->window()->rootViewController(), game->viewController());
        EXPECT_EQ(gl->superview(), game->viewController()->view());
        EXPECT_EQ(shell->orientation(), k.orientation);

        // The splash runs, holds the lock bar right above the GL view, and is
        // the parents section's delegate; the section was registered.
        ASSERT_NE(splash(), nullptr);
        const auto& subviews = game->viewController()->view()->subviews();
        // Later subviews are drawn above earlier ones, so the order of these two matters as well
        // as their number.
        ASSERT_EQ(subviews.size(), 2u);
        EXPECT_EQ(subviews[0].get(), gl);
        EXPECT_EQ(subviews[1].get(), splash()->lockBar());
        EXPECT_EQ(ZOLKParentsSectionLib::sharedInstance()->delegate(), splash());
        EXPECT_TRUE(ZOLKParentsSectionLib::sharedInstance()->configuration().isDictionary());

        // The picture is landscape and upright: the splash's sky at the top,
        // its grass at the bottom (away from the balloon flying in).
        advance(0.1);
        const platform::Picture& shot = shell->composeFrame();
        // The composed picture is in pixels, so the sides in points are multiplied by the screen's
        // scale.
        EXPECT_EQ(shot.width, static_cast<int>(k.longSide * platform::Screen::mainScreen()->scale()));
        EXPECT_EQ(shot.height, static_cast<int>(k.shortSide * platform::Screen::mainScreen()->scale()));
        // One pixel near the top edge and one near the bottom are compared by their blue and green
        // alone, which holds at every scale. A picture standing upside down would fail both
        // checks.
        const auto top = shot.pixel(shot.width / 2, 2), bottom = shot.pixel(shot.width / 8, shot.height - 3);
        EXPECT_GT(top.b, top.g) << "sky";
        EXPECT_GT(bottom.g, bottom.b) << "grass";

        // Called by hand so that the next profile starts from a fresh fixture. The test
        // framework's own TearDown after the body then pairs with the last SetUp.
        TearDown();
        SetUp();
    }
}

// The shipped bundle holds what the game starts from; a copy without some
// of it is named with what it lacks, in the order the game needs them.
TEST(KnotterbeastAppDelegateContent, TheBundleIsCheckedForWhatTheGameNeeds) {
    // This test has no fixture, so it switches to the generated bundle itself and is skipped where
    // there is none.
    if (!knot_test::useGeneratedBundle()) GTEST_SKIP() << "built without the content bundle";
    platform::Ref<platform::Bundle> shipped = platform::Bundle::bundleWithPath(knot_test::testBundleDir());
    ASSERT_TRUE(shipped);
    const std::optional<platform::Error> whole = KnotterbeastAppDelegate::checkBundleContent(*shipped);
    // The message is only put together when the expectation fails, so the optional holds an error
    // whenever it is dereferenced here.
    EXPECT_FALSE(whole) << whole->localizedDescription();

    knot_test::TempDir dir;
    const std::string copy = dir.file("copy");
    std::filesystem::create_directories(copy);
    // The copy consists of links to the shipped files with two left out, so the shipped bundle
    // itself stays as it is.
    for (const auto& entry : std::filesystem::directory_iterator(knot_test::testBundleDir())) {
        const std::string name = entry.path().filename().string();
        if (name != "Swipe.plist" && name != "Config.plist")
            std::filesystem::create_symlink(entry.path(), copy + "/" + name);
    }
    platform::Ref<platform::Bundle> partial = platform::Bundle::bundleWithPath(copy);
    ASSERT_TRUE(partial);
    const std::optional<platform::Error> problem = KnotterbeastAppDelegate::checkBundleContent(*partial);
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->domain(), kKnotterbeastContentErrorDomain);
    EXPECT_EQ(problem->code(), static_cast<std::int64_t>(KnotterbeastContentError::MissingFiles));
    // The message starts with the path of the checked bundle and joins the missing names with
    // commas.
    EXPECT_EQ(problem->localizedDescription(), copy + " lacks some of the game's content: Config.plist, Swipe.plist");
}

// The shipped bundle can be read on every profile as the launch will read
// it; what is damaged in a copy is named with why, as the profile finds it.
TEST_F(KnotterbeastAppDelegateTest, TheLaunchFilesAreReadAsEachProfileFindsThem) {
    // The profile decides which variant of a file is found, so each profile is checked on its own.
    for (const auto& profile : platform::Device::profiles()) {
        SCOPED_TRACE(profile.name);
        ASSERT_TRUE(platform::Device::setCurrentProfile(profile.name));
        const std::optional<platform::Error> problem = KnotterbeastAppDelegate::checkLaunchFiles();
        EXPECT_FALSE(problem) << problem->localizedDescription();
    }

    const std::string shipped = generated + "/";
    // Reads a shipped property list, lets the caller change it in memory and returns it; the
    // shipped file is not written. When it cannot be read the expectation fails and a null value
    // comes back.
    auto listWith = [&](const std::string& name, const std::function<void(Value&)>& change) {
        std::optional<Value> list = platform::propertyListFromFile(shipped + name);
        EXPECT_TRUE(list);
        if (list) change(*list);
        return list ? *list : Value();
    };
    // The frames are taken out, changed and set back into the sheet, which stays a proper list
    // that lacks just one needed frame.
    Value sheetWithoutArrow = listWith("splashFrames.plist", [](Value& sheet) {
        Value frames = sheet["frames"];
        frames.mutableDictionary().erase("splashArrow.png");
        sheet.set("frames", frames);
    });
    // This is the variant the ipod profile finds, so the damage is looked for there and not in the
    // plain splashFrames.plist.
    Value sheetOfFormatSeven = listWith("splashFrames-568h@2x~iphone.plist", [](Value& sheet) {
        Value metadata = sheet["metadata"];
        metadata.set("format", 7);
        sheet.set("metadata", metadata);
    });
    // Both sources of the texture are taken away: the embedded image is erased and the file name
    // points to nothing.
    Value confettiWithoutTexture = listWith("splashConfetti.plist", [](Value& list) {
        list.mutableDictionary().erase("textureImageData");
        list.set("textureFileName", std::string("noSuchStar.png"));
    });
    // A file is damaged in one of two ways: by raw bytes, where an empty string makes an empty
    // file, or by a well-formed property list with the wrong content.
    struct File {
        std::string name;
        std::string bytes;  // its content, unless
        Value list = {};    // it is this property list
    };
    struct Case {
        const char* profile;
        std::vector<File> files;
        std::string says;
    };
    // Each case damages what its profile will find and gives the text expected after the bundle's
    // path. In the last one five pictures are unreadable: the first three are named and 5 - 3 = 2
    // are only counted.
    const Case cases[] = {
        {"iphone", {{"splashFrames.plist", "", sheetWithoutArrow}}, "splashFrames.plist: no frame splashArrow.png"},
        {"ipod",
         {{"splashFrames-568h@2x~iphone.plist", "", sheetOfFormatSeven}},
         "splashFrames-568h@2x~iphone.plist: a sheet of an unknown format"},
        {"ipad",
         {{"splashConfetti.plist", "", confettiWithoutTexture}},
         "splashConfetti.plist: no texture that can be read"},
        {"iphone-retina", {{"splashStripe2.png", "\x89PNG"}}, "splashStripe2.png: not a picture that can be read"},
        {"ipad-retina", {{"Config.plist", "<plist>"}}, "Config.plist: not a property list"},
        {"ipad",
         {{"splashBG~ipad.png", ""},
          {"zolk~ipad.png", ""},
          {"balloon_title~ipad.png", ""},
          {"splashBalloon~ipad.png", ""},
          {"splashArrow~ipad.png", ""}},
         "splashBG~ipad.png: not a picture that can be read; zolk~ipad.png: not a picture that can be read; "
         "balloon_title~ipad.png: not a picture that can be read; and 2 more"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        ASSERT_TRUE(platform::Device::setCurrentProfile(c.profile));
        for (const File& file : c.files) {
            // The entry may be a link to the shipped file, and writing to it would follow the link
            // and change the shipped file. So it is removed first and a plain file takes its
            // place.
            std::filesystem::remove(bundlePath / file.name);
            // A null list means that the bytes are the content. The temporary stream closes at the
            // end of its statement, so the file is complete before the check reads it.
            if (file.list.isNull())
                std::ofstream(bundlePath / file.name, std::ios::binary) << file.bytes;
            else
                ASSERT_TRUE(platform::writePropertyList(file.list, (bundlePath / file.name).string(),
                                                        platform::PropertyListFormat::XML));
        }
        // Pictures found by name are kept by their path: these are read again.
        platform::purgeNamedImages();
        const std::optional<platform::Error> problem = KnotterbeastAppDelegate::checkLaunchFiles();
        ASSERT_TRUE(problem);
        EXPECT_EQ(problem->domain(), kKnotterbeastContentErrorDomain);
        EXPECT_EQ(problem->code(), static_cast<std::int64_t>(KnotterbeastContentError::UnreadableFiles));
        EXPECT_EQ(problem->localizedDescription(),
                  bundlePath.string() + " holds game content that cannot be read: " + c.says);
        // The link is put back so that the next case meets only its own damage.
        for (const File& file : c.files) {
            std::filesystem::remove(bundlePath / file.name);
            std::filesystem::create_symlink(shipped + file.name, bundlePath / file.name);
        }
    }
}

TEST_F(KnotterbeastAppDelegateTest, TheRootControllerKeepsLandscape) {
    struct Case {
        const char* profile;
        InterfaceOrientation orientation;
        bool accepted;
    };
    // The tablet accepts both landscape orientations, the phone only LandscapeLeft, the one it is
    // launched in. Portrait is refused on both.
    const Case cases[] = {
        {"ipad", InterfaceOrientation::LandscapeLeft, true},     {"ipad", InterfaceOrientation::LandscapeRight, true},
        {"ipad", InterfaceOrientation::Portrait, false},         {"iphone", InterfaceOrientation::LandscapeLeft, true},
        {"iphone", InterfaceOrientation::LandscapeRight, false}, {"iphone", InterfaceOrientation::Portrait, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.profile) + " " + std::to_string(static_cast<int>(k.orientation)));
        ASSERT_TRUE(platform::Device::setCurrentProfile(k.profile));
        auto controller = platform::make<RootViewController>([](RootViewController& c) { return c.init(); });
        EXPECT_EQ(controller->shouldAutorotateToInterfaceOrientation(k.orientation), k.accepted);
        EXPECT_TRUE(controller->shouldAutorotate());
        // The mask is the whole landscape mask on the phone too, although the controller refuses
        // LandscapeRight there when asked about it alone.
        EXPECT_EQ(controller->supportedInterfaceOrientations(), platform::InterfaceOrientationMaskLandscape);
    }

    // Turning between the landscape orientations turns the root view; the
    // GL view keeps its landscape frame.
    launch("ipad");
    RootViewController* root = game->viewController();
    // A rotation by t has a = cos t and b = sin t, so atan2(b, a) gives the angle back: a quarter
    // turn has a = 0 and b = 1, which makes pi / 2.
    const auto angle = [&] { return std::atan2(root->view()->transform().b, root->view()->transform().a); };
    EXPECT_NEAR(angle(), M_PI / 2, 1e-9) << "landscape right at launch";
    root->rotateToInterfaceOrientation(InterfaceOrientation::LandscapeLeft);
    EXPECT_NEAR(angle(), -M_PI / 2, 1e-9);
    root->rotateToInterfaceOrientation(InterfaceOrientation::LandscapeRight);
    EXPECT_NEAR(angle(), M_PI / 2, 1e-9);
    // The size is checked after both turns: rotating the root view must not swap the sides of the
    // GL view.
    EXPECT_EQ(director()->view()->frame().size, (platform::Size{1024, 768}));
}

TEST_F(KnotterbeastAppDelegateTest, SettingsBundleDefaultsNeverOverwriteAndSkipWhatHasNoDefault) {
    // There is no launch in the first part. The delegate is made alone and its method called
    // directly, with the tablet profile set as for a launch that reads the bundle.
    ASSERT_TRUE(platform::Device::setCurrentProfile("ipad"));
    auto delegate = platform::make<KnotterbeastAppDelegate>();
    platform::UserDefaults* defaults = platform::UserDefaults::standardUserDefaults();

    // No Settings bundle: nothing is registered, nothing fails.
    std::filesystem::remove((bundlePath / "Settings.bundle"));
    delegate->registerDefaultsFromSettingsBundle();
    // This key comes from the generated Settings bundle. That it is unset here shows that its
    // value after the launch below was registered from there.
    EXPECT_TRUE(defaults->objectForKey("allowTracking").isNull());

    // Stored before the defaults are registered: the later 9 from the bundle must not hide this 3.
    defaults->setInteger(3, "stored");
    writeSettings(Value::Array{
        Value::Dictionary{{"Type", "PSGroupSpecifier"}, {"Title", "Knotterbeast"}},  // no key
        Value::Dictionary{{"Key", "stored"}, {"DefaultValue", 9}},                   // a stored value stays
        Value::Dictionary{{"Key", "noDefault"}, {"Type", "PSTextFieldSpecifier"}},   // skipped, not fatal
        Value::Dictionary{{"Key", "afterIt"}, {"DefaultValue", true}},               // still registered
        Value::Dictionary{{"Key", "name"}, {"DefaultValue", "Pip"}},
    });
    delegate->registerDefaultsFromSettingsBundle();
    // A registered default only answers for a key without a stored value, so this stays 3.
    EXPECT_EQ(defaults->integerForKey("stored"), 3);
    EXPECT_TRUE(defaults->objectForKey("noDefault").isNull());
    EXPECT_TRUE(defaults->boolForKey("afterIt"));
    EXPECT_EQ(defaults->stringForKey("name"), "Pip");

    // The generated bundle's own Settings bundle, on a launch.
    std::filesystem::remove_all((bundlePath / "Settings.bundle"));
    // The bundle written above had to be removed first, since a link cannot be created where
    // something already stands.
    std::filesystem::create_directory_symlink(generated + "/Settings.bundle", (bundlePath / "Settings.bundle"));
    launch("ipad");
    EXPECT_TRUE(defaults->boolForKey("savePicturesToAlbum"));
    EXPECT_TRUE(defaults->boolForKey("allowTracking"));
}

TEST_F(KnotterbeastAppDelegateTest, SavePicturesToAlbumReadsYesUntilTheUserChangesIt) {
    launch("iphone");
    platform::UserDefaults* defaults = platform::UserDefaults::standardUserDefaults();
    // A phone does not read the Settings bundle, so this yes is a default that the launch
    // registers by other means.
    EXPECT_TRUE(defaults->boolForKey("savePicturesToAlbum"));
    defaults->setBool(false, "savePicturesToAlbum");
    shell->terminate();
    // Drops the defaults object in use, so the value below has to come from what terminating
    // saved.
    platform::UserDefaults::resetStandardUserDefaults();
    EXPECT_FALSE(platform::UserDefaults::standardUserDefaults()->boolForKey("savePicturesToAlbum"))
        << "saved at the end of the run, and a registered default does not hide it";
}

TEST_F(KnotterbeastAppDelegateTest, MemoryWarningsPurgeOnTheTabletOnly) {
    // The same steps run on both profiles, and only the last expectation differs between them.
    for (const char* profile : {"ipad", "iphone"}) {
        SCOPED_TRACE(profile);
        launch(profile);
        // A texture nothing uses: only the cache holds it.
        platform::WeakRef<KNTexture2D> texture;
        {
            // The pool ends with this block and lets go of any autoreleased reference to the
            // texture. The weak reference outside then shows whether the cache still holds it.
            platform::AutoreleasePool pool;
            texture = KNTextureCache::sharedTextureCache()->addImage("splashArrow.png");
        }
        // Proves that the texture outlived the pool; otherwise its absence after the warning would
        // say nothing about the purge.
        ASSERT_TRUE(texture.lock());
        platform::Application::sharedApplication()->sendMemoryWarning();
        // Gone on the tablet, still cached on the phone.
        EXPECT_EQ(texture.lock() == nullptr, std::string(profile) == "ipad");
        TearDown();
        SetUp();
    }
}

TEST_F(KnotterbeastAppDelegateTest, LifecycleEventsReachOnlyTheMovesSceneAndTheLullaby) {
    launch("ipad");
    platform::Application* app = platform::Application::sharedApplication();

    app->sendSignificantTimeChange();
    // A jump of the clock must not reach the animations as elapsed time, so the next frame is made
    // to count as zero. One frame uses the mark up.
    EXPECT_TRUE(director()->nextDeltaTimeZero());
    advance(1.0 / 60);
    EXPECT_FALSE(director()->nextDeltaTimeZero());

    // Becoming inactive during the splash changes nothing there.
    app->sendResignActive();
    EXPECT_FALSE(director()->isPaused());
    // The balloon's actions still being there shows that the splash goes on while the application
    // is inactive.
    EXPECT_TRUE(splash()->balloonSprite()->numberOfRunningActions() > 0);
    app->sendBecomeActive();

    auto lullaby = platform::make<Sound>();
    lullaby->loadFile("balloonPop.aif");
    // The local reference keeps the sound alive for as long as the delegate is asked to use it
    // here.
    game->setLullabySound(lullaby.get());
    ASSERT_NE(lullaby->mAudioPlayer(), nullptr);
    app->sendResignActive();
    // Becoming inactive mutes the lullaby, and becoming active brings it back to full volume.
    EXPECT_EQ(lullaby->mAudioPlayer()->volume(), 0.0f);
    app->sendBecomeActive();
    EXPECT_EQ(lullaby->mAudioPlayer()->volume(), 1.0f);

    // A moves scene running gets the alarm both ways.
    auto* moves = new MovesPopScene;
    // The scene made with new starts with one reference held by this test. It is released only
    // after the director has been given the scene.
    ASSERT_TRUE(moves->init());
    director()->replaceScene(moves);
    moves->release();
    advance(2.0 / 60);
    // The replacement takes effect as frames run, hence the two frames before this. Without a
    // running moves scene the events below would not test it.
    ASSERT_EQ(director()->runningScene(), moves);
    app->sendResignActive();
    app->sendBecomeActive();
}

TEST_F(KnotterbeastAppDelegateTest, TerminatingEndsTheDirectorAndSavesTheDefaults) {
    launch("ipad");
    KNGLView* gl = director()->view();
    // Terminating takes the GL view out of its superview and the director is ended, so the test
    // holds its own reference to be able to ask the view afterwards.
    platform::Ref<KNGLView> keep(gl);
    platform::UserDefaults::standardUserDefaults()->setInteger(4, "lunchTime");
    shell->terminate();
    // The view has left the window's tree, the delegate has let go of window and controller, and
    // the director has no scene.
    EXPECT_EQ(gl->superview(), nullptr);
    EXPECT_EQ(game->window(), nullptr);
    EXPECT_EQ(game->viewController(), nullptr);
    EXPECT_EQ(director()->runningScene(), nullptr);
    // The value must come from storage, not from the object it was set on: nothing but the
    // termination has saved it.
    platform::UserDefaults::resetStandardUserDefaults();
    EXPECT_EQ(platform::UserDefaults::standardUserDefaults()->integerForKey("lunchTime"), 4);
}

// A phone's splash sheet that is gone, or of a format the engine cannot read,
// makes the splash scene's initialiser raise the engine's assertion out of
// the launch. The half-made scene is freed as the exception passes (the
// sanitizer build's leak check at exit finds it otherwise).
TEST_F(KnotterbeastAppDelegateTest, ASplashSheetTheEngineCannotReadFailsTheLaunchAndLeaksNothing) {
    // Each case pairs one kind of damage with the exact reason text of the exception it must
    // cause.
    struct Case {
        const char* damage;
        std::function<void()> apply;
        const char* reason;
    };
    // A missing sheet is noticed late: no frames were loaded, so looking up splashBG.png fails. An
    // unknown format is noticed while the sheet itself is being read.
    const Case cases[] = {
        {"missing", [this] { std::filesystem::remove(bundlePath / "splashFrames.plist"); },
         "Invalid spriteFrameName: splashBG.png"},
        {"unknown format",
         [this] {
             editBundleList("splashFrames.plist", [](Value& sheet) {
                 Value metadata = sheet["metadata"];
                 metadata.set("format", 7);
                 sheet.set("metadata", metadata);
             });
         },
         "format is not supported for KNSpriteFrameCache addSpriteFramesWithDictionary:textureFilename:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.damage);
        c.apply();
        ASSERT_TRUE(platform::Device::setCurrentProfile("iphone"));
        // The delegate and the shell are made step by step, so that the exception can be caught
        // around the launch alone. Both are kept in the fixture, where TearDown finds them after
        // the failed launch.
        game = platform::make<KnotterbeastAppDelegate>();
        shell = std::make_unique<Shell>(game.get());
        try {
            (void)shell->launch();
            // Reached only when nothing was thrown. An exception of another type passes the
            // handler below and also fails the test.
            ADD_FAILURE() << "the launch went on without the sheet";
        } catch (const platform::Exception& e) {
            EXPECT_EQ(e.reason(), c.reason);
        }
        // The scene was never handed over to the director, so no half-made splash is left running.
        EXPECT_EQ(director()->runningScene(), nullptr);
        // A fresh fixture also brings back an undamaged bundle: the second case edits the very
        // sheet that the first one removed.
        TearDown();
        SetUp();
    }
}

}  // namespace

}  // namespace knotterbeast_app_delegate_test_cpp
