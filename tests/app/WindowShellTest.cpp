#include "app/shell/WindowShell.h"

#include <gtest/gtest.h>

#include <SDL.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AppTestSupport.h"
#include "VirtualDisplay.h"
#include "game/KnotterbeastAppDelegate.h"
#include "knot2d/KNDirector.h"
#include "knot2d/KNLayer.h"
#include "knot2d/KNScene.h"
#include "knot2d/device/KNGLView.h"
#include "platform/foundation/Log.h"
#include "platform/gles/FramePlanes.h"
#include "platform/gles/GLContext.h"
#include "platform/gles/Picture.h"
#include "platform/ui/DisplayLink.h"
#include "support/TestSupport.h"
#include "support/game/GameTestSupport.h"

// Last: the X headers' macros would clash with names above.
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace window_shell_test_cpp {

using RGBA = platform::Picture::RGBA;

namespace {

void pushMouse(std::uint32_t window, Uint32 type, int x, int y) {
    SDL_Event e{};
    e.type = type;
    if (type == SDL_MOUSEMOTION) {
        e.motion.windowID = window;
        e.motion.x = x;
        e.motion.y = y;
        e.motion.state = SDL_BUTTON_LMASK;
    } else {
        e.button.windowID = window;
        e.button.button = SDL_BUTTON_LEFT;
        e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
        e.button.clicks = 1;
        e.button.x = x;
        e.button.y = y;
    }
    SDL_PushEvent(&e);
}

void pushKey(std::uint32_t window, SDL_Keycode key, bool down = true) {
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.windowID = window;
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.keysym.sym = key;
    SDL_PushEvent(&e);
}

// What the X server shows of a window, read through SDL's own connection.
struct XPicture {
    int width = 0, height = 0;
    std::vector<RGBA> pixels;
    RGBA pixel(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }

    static std::optional<XPicture> ofWindow(SDL_Window* window) {
        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
        if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return std::nullopt;
        XSync(info.info.x11.display, False);
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(info.info.x11.display, info.info.x11.window, &attributes)) return std::nullopt;
        XImage* image = XGetImage(info.info.x11.display, info.info.x11.window, 0, 0, attributes.width,
                                  attributes.height, AllPlanes, ZPixmap);
        if (!image) return std::nullopt;
        XPicture picture;
        picture.width = attributes.width;
        picture.height = attributes.height;
        for (int y = 0; y < picture.height; ++y)
            for (int x = 0; x < picture.width; ++x) {
                const unsigned long p = XGetPixel(image, x, y);
                picture.pixels.push_back(RGBA{static_cast<std::uint8_t>((p >> 16) & 0xff),
                                              static_cast<std::uint8_t>((p >> 8) & 0xff),
                                              static_cast<std::uint8_t>(p & 0xff), 255});
            }
        XDestroyImage(image);
        return picture;
    }
};

// A private X server that SDL is sent to for the scope: no Wayland, and no
// video driver forced from outside.
class OnVirtualDisplay {
public:
    // False, with the reason in error(), when the server does not serve.
    bool start() {
        if (!_x.start()) return false;
        _display.emplace("DISPLAY", _x.name());
        _noWayland.emplace("WAYLAND_DISPLAY", std::nullopt);
        _driver.emplace("SDL_VIDEODRIVER", std::nullopt);
        return true;
    }
    const std::string& error() const { return _x.error(); }

private:
    app_test::VirtualDisplay _x;
    std::optional<app_test::EnvScope> _display, _noWayland, _driver;
};

}  // namespace

TEST(WindowShell, OpensAWindowOnAVirtualDisplayTakesInputDrawsAndCloses) {
    OnVirtualDisplay x;
    ASSERT_TRUE(x.start()) << x.error();
    knot_test::TempDir home, shots;
    app_test::ShellScope scope("ipad", home.str());
    app_test::AccelerationRecorder shakes;
    platform::Accelerometer::sharedAccelerometer()->setDelegate(&shakes);

    WindowShell window;
    window.setPresentation(WindowPresentation::GLWindow);
    const std::optional<platform::Error> problem = window.open();
    ASSERT_FALSE(problem) << problem->description();
    EXPECT_EQ(window.rendererName(), "opengles2") << "an OpenGL ES 2 context through EGL";

    app_test::RecordingDelegate program;
    Shell shell(&program);
    ASSERT_TRUE(shell.launch());
    program.fill();

    // Clicks are given in window coordinates; the window keeps the
    // picture's shape, so a quarter of its width is a quarter of the
    // picture's, whatever size the window got.
    ShellOptions options;
    options.frames = 8;
    options.screenshotDir = shots.str();
    int ww = 0, wh = 0;
    std::vector<bool> blowing;
    options.afterFrame = [&](std::uint64_t frame) {
        const std::uint32_t id = window.windowID();
        if (frame == 1) {
            SDL_GetWindowSize(SDL_GetWindowFromID(id), &ww, &wh);
            pushMouse(id, SDL_MOUSEBUTTONDOWN, ww / 4, wh / 2);
        }
        if (frame == 2) pushMouse(id, SDL_MOUSEMOTION, ww / 2, wh / 2);
        if (frame == 3) pushMouse(id, SDL_MOUSEBUTTONUP, ww / 2, wh / 2);
        if (frame == 4) pushKey(id, SDLK_s);
        // B held for two frames blows (the microphone hears silence here).
        if (frame == 5) pushKey(id, SDLK_b);
        if (frame == 7) pushKey(id, SDLK_b, false);
        blowing.push_back(shell.isBlowing());
    };
    EXPECT_EQ(window.run(shell, options), 0);
    EXPECT_EQ(window.framesShown(), 8u);
    EXPECT_EQ(blowing, (std::vector<bool>{false, false, false, false, false, true, true, false}));
    EXPECT_FALSE(window.isOpen());
    EXPECT_TRUE(program.terminated);

    ASSERT_EQ(program.view->seen.size(), 3u);
    EXPECT_EQ(program.view->seen[0].phase, platform::TouchPhase::Began);
    EXPECT_EQ(program.view->seen[2].phase, platform::TouchPhase::Ended);
    const double sx = 1024.0 / ww, sy = 768.0 / wh;
    EXPECT_NEAR(program.view->seen[0].location.x, (ww / 4) * sx, sx);
    EXPECT_NEAR(program.view->seen[0].location.y, (wh / 2) * sy, sy);
    EXPECT_NEAR(program.view->seen[1].location.x, (ww / 2) * sx, sx);

    EXPECT_GT(shakes.strongest(), 1.125) << "the S key shakes harder than the shake threshold";
    ASSERT_EQ(program.controller->motions.size(), 2u) << "and sends a shake motion to the root controller";
    EXPECT_EQ(program.controller->motions[0].subtype, platform::EventSubtype::MotionShake);

    auto shot = platform::Picture::readPNG(shots.file("frame-000008.png"));
    ASSERT_TRUE(shot);
    EXPECT_EQ(shot->width, 1024);
    EXPECT_EQ(shot->height, 768);
    EXPECT_EQ(shot->pixel(512, 384), (RGBA{0, 0, 255, 255}));
}

TEST(WindowShell, TheEngineDrawsIntoTheWindowBesideTheWindowsOwnContext) {
    OnVirtualDisplay x;
    ASSERT_TRUE(x.start()) << x.error();
    knot_test::TempDir home, shots;
    app_test::ShellScope scope("ipad", home.str());
    if (!knot_test::useGeneratedBundle()) GTEST_SKIP() << "built without the content bundle";

    WindowShell window;
    window.setPresentation(WindowPresentation::GLWindow);
    const std::optional<platform::Error> problem = window.open();
    ASSERT_FALSE(problem) << problem->description();
    auto game = platform::make<KnotterbeastAppDelegate>();
    Shell shell(game.get());
    ASSERT_TRUE(shell.launch());
    KNDirector* director = KNDirector::sharedDirector();
    ASSERT_NE(director->view(), nullptr);
    app_test::showEmptySceneOverBlue(shell, *game);
    app_test::GreenCorner::addToRunningScene();

    // The window's renderer and the engine share the thread; across frames
    // and a resize the pictures stay the engine's.
    ShellOptions options;
    options.frames = 5;
    options.screenshotDir = shots.str();
    options.afterFrame = [&](std::uint64_t frame) {
        if (frame == 2) SDL_SetWindowSize(SDL_GetWindowFromID(window.windowID()), 800, 600);
    };
    ASSERT_EQ(window.run(shell, options), 0);
    for (const char* name : {"frame-000001.png", "frame-000005.png"}) {
        SCOPED_TRACE(name);
        auto shot = platform::Picture::readPNG(shots.file(name));
        ASSERT_TRUE(shot);
        ASSERT_EQ(shot->width, 1024);
        EXPECT_EQ(shot->pixel(10, 10), (RGBA{0, 255, 0, 255}));
        EXPECT_EQ(shot->pixel(300, 10), (RGBA{0, 0, 255, 255}));
        EXPECT_EQ(shot->pixel(1000, 700), (RGBA{0, 0, 255, 255}));
    }
}

// Without screenshots or a recording the compositor draws the picture for
// the window itself, at the window's size, either way it reaches the window;
// the window (read from the X server) shows the engine's picture, and after a
// resize to another shape the whole picture, centred, with black beside it.
TEST(WindowShell, BothPresentationsShowTheComposedPictureAtTheWindowsSize) {
    OnVirtualDisplay x;
    ASSERT_TRUE(x.start()) << x.error();
    if (!knot_test::useGeneratedBundle()) GTEST_SKIP() << "built without the content bundle";
    for (const WindowPresentation presentation : {WindowPresentation::GLWindow, WindowPresentation::PixelsInMemory}) {
        SCOPED_TRACE(presentation == WindowPresentation::GLWindow ? "GL window" : "pixels in memory");
        knot_test::TempDir home;
        app_test::ShellScope scope("ipad", home.str());
        WindowShell window;
        window.setPresentation(presentation);
        const std::optional<platform::Error> problem = window.open();
        ASSERT_FALSE(problem) << problem->description();
        auto game = platform::make<KnotterbeastAppDelegate>();
        Shell shell(game.get());
        ASSERT_TRUE(shell.launch());
        KNDirector* director = KNDirector::sharedDirector();
        ASSERT_NE(director->view(), nullptr);
        app_test::showEmptySceneOverBlue(shell, *game);
        app_test::GreenCorner::addToRunningScene();

        // Every frame shows the same picture; the window is read after the
        // next frame has been drawn, so that the frame read has surely
        // arrived. Frames 1-5 at the picture's size, then 400 x 400.
        ShellOptions options;
        options.frames = 12;
        std::optional<XPicture> whole, resized;
        options.afterFrame = [&](std::uint64_t frame) {
            SDL_Window* w = SDL_GetWindowFromID(window.windowID());
            if (frame == 5) whole = XPicture::ofWindow(w);
            if (frame == 6) SDL_SetWindowSize(w, 400, 400);
            if (frame == 12) resized = XPicture::ofWindow(w);
        };
        ASSERT_EQ(window.run(shell, options), 0);
        EXPECT_EQ(window.framesComposedForWindow(), 12u);
        ASSERT_TRUE(whole);
        ASSERT_EQ(whole->width, 1024);
        ASSERT_EQ(whole->height, 768);
        EXPECT_EQ(whole->pixel(10, 10), (RGBA{0, 255, 0, 255}));
        EXPECT_EQ(whole->pixel(300, 10), (RGBA{0, 0, 255, 255}));
        EXPECT_EQ(whole->pixel(1000, 740), (RGBA{0, 0, 255, 255}));
        // 1024 x 768 in 400 x 400: 400 x 300 from row 50 down.
        ASSERT_TRUE(resized);
        ASSERT_EQ(resized->width, 400);
        ASSERT_EQ(resized->height, 400);
        EXPECT_EQ(resized->pixel(200, 20), (RGBA{0, 0, 0, 255})) << "black above the picture";
        EXPECT_EQ(resized->pixel(200, 380), (RGBA{0, 0, 0, 255})) << "black below it";
        EXPECT_EQ(resized->pixel(3, 53), (RGBA{0, 255, 0, 255})) << "its top left corner";
        EXPECT_EQ(resized->pixel(200, 200), (RGBA{0, 0, 255, 255}));
        EXPECT_EQ(resized->pixel(396, 346), (RGBA{0, 0, 255, 255})) << "its bottom right corner";
    }
}

// The retina tablet's picture has 2048 x 1536 pixels, its window 1024 x 768
// (its points): the engine draws no more pixels than the window shows, and
// the window shows the same picture as a screenshot scaled to its size.
// Screenshots keep every pixel of the picture.
TEST(WindowShell, AWindowSmallerThanThePictureHasTheEngineDrawAtItsScale) {
    OnVirtualDisplay x;
    ASSERT_TRUE(x.start()) << x.error();
    if (!knot_test::useGeneratedBundle()) GTEST_SKIP() << "built without the content bundle";
    for (const bool screenshots : {false, true}) {
        SCOPED_TRACE(screenshots ? "with screenshots" : "the window alone");
        knot_test::TempDir home, shots;
        app_test::ShellScope scope("ipad-retina", home.str());
        WindowShell window;
        window.setPresentation(WindowPresentation::PixelsInMemory);
        const std::optional<platform::Error> problem = window.open();
        ASSERT_FALSE(problem) << problem->description();
        auto game = platform::make<KnotterbeastAppDelegate>();
        Shell shell(game.get());
        ASSERT_TRUE(shell.launch());
        KNDirector* director = KNDirector::sharedDirector();
        ASSERT_NE(director->view(), nullptr);
        ASSERT_EQ(knContentScaleFactor, 2);
        app_test::showEmptySceneOverBlue(shell, *game);
        // A quarter of the screen's points, drawn by the engine.
        const platform::Size points = director->winSize();
        director->runningScene()->addChild(KNLayerColor::layerWithColor(
            knColor4B{0, 255, 0, 255}, static_cast<float>(points.width / 4), static_cast<float>(points.height / 4)));

        ShellOptions options;
        options.frames = 8;
        if (screenshots) options.screenshotDir = shots.str();
        std::optional<XPicture> shown;
        platform::Size storage;
        options.afterFrame = [&](std::uint64_t frame) {
            if (frame == 7) {
                shown = XPicture::ofWindow(SDL_GetWindowFromID(window.windowID()));
                storage = director->view()->surfaceSize();
            }
        };
        ASSERT_EQ(window.run(shell, options), 0);
        ASSERT_TRUE(shown);
        ASSERT_EQ(shown->width, 1024);
        ASSERT_EQ(shown->height, 768);
        EXPECT_EQ(shown->pixel(10, 10), (RGBA{0, 255, 0, 255}));
        EXPECT_EQ(shown->pixel(250, 186), (RGBA{0, 255, 0, 255})) << "the corner's far end";
        EXPECT_EQ(shown->pixel(262, 10), (RGBA{0, 0, 255, 255})) << "beside the corner";
        EXPECT_EQ(shown->pixel(10, 198), (RGBA{0, 0, 255, 255})) << "below the corner";
        EXPECT_EQ(shown->pixel(1000, 740), (RGBA{0, 0, 255, 255}));
        if (!screenshots) {
            // The engine's view stands upright in the window, turned sideways.
            EXPECT_EQ(storage.width, 768) << "the engine draws the window's pixels";
            EXPECT_EQ(storage.height, 1024);
            continue;
        }
        EXPECT_EQ(storage.width, 1536) << "screenshots keep the whole picture";
        EXPECT_EQ(storage.height, 2048);
        auto shot = platform::Picture::readPNG(shots.file("frame-000008.png"));
        ASSERT_TRUE(shot);
        ASSERT_EQ(shot->width, 2048);
        ASSERT_EQ(shot->height, 1536);
        EXPECT_EQ(shot->pixel(10, 10), (RGBA{0, 255, 0, 255}));
        EXPECT_EQ(shot->pixel(505, 378), (RGBA{0, 255, 0, 255}));
        EXPECT_EQ(shot->pixel(518, 10), (RGBA{0, 0, 255, 255}));
    }
}

namespace {

// A clip's layer with a new frame at every compose, as a playing clip has:
// full-range planes of one grey.
class GreyPlanesLayer : public platform::Layer, public platform::FramePlanesSource {
public:
    explicit GreyPlanesLayer(std::uint8_t luma) : _luma(luma) {}
    std::shared_ptr<const platform::FramePlanes> framePlanes() override {
        auto planes = std::make_shared<platform::FramePlanes>();
        planes->range = platform::FramePlanes::Range::Full;
        planes->width = planes->height = kSize;
        for (int i = 0; i < 3; ++i) {
            const int side = i == 0 ? kSize : kSize / 2;
            planes->planes[i] = {_samples[i].data(), side, side, side};
        }
        planes->serial = ++_serial;
        return planes;
    }

private:
    static constexpr int kSize = 16;
    std::uint8_t _luma;
    std::vector<std::uint8_t> _samples[3] = {std::vector<std::uint8_t>(kSize * kSize, _luma),
                                             std::vector<std::uint8_t>(kSize* kSize / 4, 128),
                                             std::vector<std::uint8_t>(kSize* kSize / 4, 128)};
    std::uint64_t _serial = 1000;
};

}  // namespace

// A clip's new frame is converted on the GPU in the middle of a compose; the
// compose then goes on drawing into the window, at the window's size, in
// either presentation.
TEST(WindowShell, AClipsNewFramesShowInTheWindow) {
    OnVirtualDisplay x;
    ASSERT_TRUE(x.start()) << x.error();
    for (const WindowPresentation presentation : {WindowPresentation::GLWindow, WindowPresentation::PixelsInMemory}) {
        SCOPED_TRACE(presentation == WindowPresentation::GLWindow ? "GL window" : "pixels in memory");
        knot_test::TempDir home;
        app_test::ShellScope scope("ipad", home.str());
        WindowShell window;
        window.setPresentation(presentation);
        const std::optional<platform::Error> problem = window.open();
        ASSERT_FALSE(problem) << problem->description();
        app_test::RecordingDelegate program;
        Shell shell(&program);
        ASSERT_TRUE(shell.launch());
        program.fill();
        // A clip over the left half of the screen.
        auto clip = platform::make<GreyPlanesLayer>(255);
        clip->setFrame({{0, 0}, {512, 768}});
        program.view->addSublayer(clip);

        ShellOptions options;
        options.frames = 6;
        std::optional<XPicture> shown;
        options.afterFrame = [&](std::uint64_t frame) {
            if (frame == 5) shown = XPicture::ofWindow(SDL_GetWindowFromID(window.windowID()));
        };
        ASSERT_EQ(window.run(shell, options), 0);
        EXPECT_EQ(window.framesComposedForWindow(), 6u);
        ASSERT_TRUE(shown);
        ASSERT_EQ(shown->width, 1024);
        ASSERT_EQ(shown->height, 768);
        EXPECT_EQ(shown->pixel(10, 10), (RGBA{255, 255, 255, 255})) << "the clip";
        EXPECT_EQ(shown->pixel(500, 760), (RGBA{255, 255, 255, 255})) << "the clip's far corner";
        EXPECT_EQ(shown->pixel(530, 10), (RGBA{0, 0, 255, 255})) << "beside the clip";
        EXPECT_EQ(shown->pixel(1015, 760), (RGBA{0, 0, 255, 255}));
    }
}

// The engine's and the compositor's contexts of a GL window live on the
// window's EGL display, which goes with the window: they are let go of
// before it, so that nothing tries to use the closed display afterwards.
TEST(WindowShell, AGLWindowsContextsGoBeforeItsDisplay) {
    OnVirtualDisplay x;
    ASSERT_TRUE(x.start()) << x.error();
    knot_test::TempDir home;
    app_test::ShellScope scope("ipad", home.str());
    platform::LogCapture log;
    {
        WindowShell window;
        window.setPresentation(WindowPresentation::GLWindow);
        const std::optional<platform::Error> problem = window.open();
        ASSERT_FALSE(problem) << problem->description();
        auto game = platform::make<KnotterbeastAppDelegate>();
        Shell shell(game.get());
        ShellOptions options;
        options.frames = 3;
        ASSERT_EQ(window.run(shell, options), 0);
        EXPECT_EQ(window.framesComposedForWindow(), 3u);
    }
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(line.find("EGL_BAD_DISPLAY"), std::string::npos) << line;
        EXPECT_EQ(line.find("cannot make"), std::string::npos) << line;
    }
}

// A GL that draws on the CPU has its pictures in memory: the window takes
// them from there, rather than through a GL window of its own, whose every
// frame the X connection carries.
TEST(WindowShell, OnAGLThatDrawsOnTheCPUTheWindowShowsPixelsFromMemory) {
    OnVirtualDisplay x;
    ASSERT_TRUE(x.start()) << x.error();
    platform::AutoreleasePool pool;
    const platform::GLContext* gl = platform::GLContext::create(platform::GLAPI::GLES2);
    ASSERT_NE(gl, nullptr);
    if (!gl->rendersInSoftware()) GTEST_SKIP() << "the GL draws on a GPU: " << gl->renderer();
    WindowShell window;
    const std::optional<platform::Error> problem = window.open();
    ASSERT_FALSE(problem) << problem->description();
    EXPECT_EQ(window.presentation(), WindowPresentation::PixelsInMemory);
}

TEST(WindowShell, WithoutADisplayOpeningFailsWithAReason) {
    app_test::EnvScope display("DISPLAY", std::nullopt);
    app_test::EnvScope noWayland("WAYLAND_DISPLAY", std::nullopt);
    app_test::EnvScope driver("SDL_VIDEODRIVER", std::string("x11"));
    WindowShell window;
    const std::optional<platform::Error> problem = window.open();
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->domain(), kWindowShellErrorDomain);
    EXPECT_FALSE(problem->localizedDescription().empty());
    EXPECT_FALSE(window.isOpen());
}

// A display that cannot be opened is named, with the variable that named
// it and what went wrong there, rather than SDL's invisible fallback.
TEST(WindowShell, ADisplayThatCannotBeOpenedIsNamedWithTheReason) {
    // A display number no server on this machine listens on.
    int free = 4093;
    while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(free))) ++free;
    const std::string nowhere = ":" + std::to_string(free);
    // A server that lets in only those who hold its cookie.
    knot_test::TempDir dir;
    ASSERT_TRUE(app_test::VirtualDisplay::writeAuthorityFile(dir.file("server-cookie")));
    app_test::VirtualDisplay guarded;
    guarded.setAuthorityFile(dir.file("server-cookie"));
    ASSERT_TRUE(guarded.start()) << guarded.error();
    std::ofstream(dir.file("no-cookie")) << "";

    struct Case {
        std::string display;
        std::optional<std::string> driver;  // SDL_VIDEODRIVER
        std::string reason;                 // the whole reason, from its start
    };
    const Case cases[] = {
        {nowhere, std::nullopt,
         "cannot open the display " + nowhere + " (DISPLAY): no X server listens there (/tmp/.X11-unix/X" +
             std::to_string(free) + ": No such file or directory)"},
        {"nonsense", std::nullopt, "'nonsense' (DISPLAY) is not a display name such as :0"},
        {guarded.name(), std::nullopt,
         "cannot open the display " + guarded.name() + " (DISPLAY): the X server refused the connection"},
        {guarded.name(), "dummy", "SDL_VIDEODRIVER=dummy asks for a video driver that shows nothing"},
    };
    app_test::EnvScope noWayland("WAYLAND_DISPLAY", std::nullopt);
    app_test::EnvScope cookies("XAUTHORITY", dir.file("no-cookie"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.display);
        app_test::EnvScope display("DISPLAY", c.display);
        app_test::EnvScope driver("SDL_VIDEODRIVER", c.driver);
        WindowShell window;
        const std::optional<platform::Error> problem = window.open();
        ASSERT_TRUE(problem);
        EXPECT_EQ(problem->domain(), kWindowShellErrorDomain);
        EXPECT_EQ(problem->localizedDescription().rfind(c.reason, 0), 0u) << problem->localizedDescription();
        EXPECT_EQ(problem->localizedDescription().find("offscreen"), std::string::npos);
        EXPECT_FALSE(window.isOpen());
    }
}

// A child at the keyboard does not end the game by chance: a tap of Escape
// changes nothing, holding it ends the run once it has been down for two
// seconds, and closing the window ends it at once.
TEST(WindowShell, EndingTheRunTakesADeliberateAct) {
    OnVirtualDisplay x;
    ASSERT_TRUE(x.start()) << x.error();
    enum class Act { TapEscape, HoldEscape, CloseWindow };
    for (Act act : {Act::TapEscape, Act::HoldEscape, Act::CloseWindow}) {
        SCOPED_TRACE(static_cast<int>(act));
        knot_test::TempDir home;
        app_test::ShellScope scope("iphone", home.str());
        WindowShell window;
        const std::optional<platform::Error> problem = window.open();
        ASSERT_FALSE(problem) << problem->description();
        app_test::RecordingDelegate program;
        Shell shell(&program);
        ShellOptions options;
        // Frames without a vertical sync keep to 60 a second: ample time to
        // hold Escape for two seconds on a busy machine too.
        options.frames = act == Act::HoldEscape ? 100000 : 20;
        std::chrono::steady_clock::time_point pressedAt;
        options.afterFrame = [&](std::uint64_t frame) {
            const std::uint32_t id = window.windowID();
            if (frame == 2) {
                pressedAt = std::chrono::steady_clock::now();
                if (act == Act::CloseWindow) {
                    SDL_Event e{};
                    e.type = SDL_QUIT;
                    SDL_PushEvent(&e);
                } else {
                    pushKey(id, SDLK_ESCAPE);
                }
            }
            if (frame == 4 && act == Act::TapEscape) pushKey(id, SDLK_ESCAPE, false);
        };
        EXPECT_EQ(window.run(shell, options), 0);
        const auto held = std::chrono::steady_clock::now() - pressedAt;
        EXPECT_TRUE(program.terminated);
        switch (act) {
            case Act::TapEscape: EXPECT_EQ(window.framesShown(), 20u); break;
            case Act::HoldEscape:
                EXPECT_LT(window.framesShown(), 100000u);
                EXPECT_GE(held, std::chrono::duration<double>(WindowShell::kQuitHoldSeconds))
                    << "the run ended before Escape was held long enough";
                break;
            case Act::CloseWindow: EXPECT_EQ(window.framesShown(), 2u); break;
        }
    }
}

// Where the X server puts a window: its place on the root window and its
// size, read through SDL's own connection.
struct XPlace {
    int x = 0, y = 0, width = 0, height = 0;
    int rootWidth = 0, rootHeight = 0;

    static std::optional<XPlace> ofWindow(SDL_Window* window) {
        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
        if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return std::nullopt;
        ::Display* display = info.info.x11.display;
        XSync(display, False);
        XWindowAttributes attributes, root;
        if (!XGetWindowAttributes(display, info.info.x11.window, &attributes) ||
            !XGetWindowAttributes(display, attributes.root, &root))
            return std::nullopt;
        XPlace place;
        ::Window child;
        XTranslateCoordinates(display, info.info.x11.window, attributes.root, 0, 0, &place.x, &place.y, &child);
        place.width = attributes.width;
        place.height = attributes.height;
        place.rootWidth = root.width;
        place.rootHeight = root.height;
        return place;
    }
};

// Full screen, as the desktop entry starts it, the window covers the
// display, also where no window manager would make it so (the test's X
// server runs none); without it the window keeps the picture's size in
// points.
TEST(WindowShell, FullScreenCoversTheDisplayWithOrWithoutAWindowManager) {
    OnVirtualDisplay x;
    ASSERT_TRUE(x.start()) << x.error();
    for (bool fullScreen : {false, true}) {
        SCOPED_TRACE(fullScreen ? "full screen" : "a window");
        knot_test::TempDir home;
        app_test::ShellScope scope("iphone", home.str());
        WindowShell window;
        window.setFullScreen(fullScreen);
        const std::optional<platform::Error> problem = window.open();
        ASSERT_FALSE(problem) << problem->description();
        app_test::RecordingDelegate program;
        Shell shell(&program);
        ShellOptions options;
        options.frames = 3;
        Uint32 flags = 0;
        std::optional<XPlace> place;
        options.afterFrame = [&](std::uint64_t) {
            SDL_Window* w = SDL_GetWindowFromID(window.windowID());
            ASSERT_NE(w, nullptr);
            flags = SDL_GetWindowFlags(w);
            place = XPlace::ofWindow(w);
        };
        EXPECT_EQ(window.run(shell, options), 0);
        EXPECT_EQ((flags & SDL_WINDOW_FULLSCREEN_DESKTOP) == SDL_WINDOW_FULLSCREEN_DESKTOP, fullScreen);
        ASSERT_TRUE(place);
        if (fullScreen) {
            EXPECT_EQ(place->x, 0);
            EXPECT_EQ(place->y, 0);
            EXPECT_EQ(place->width, place->rootWidth) << "the display is " << place->rootWidth << " wide";
            EXPECT_EQ(place->height, place->rootHeight);
        } else {
            EXPECT_EQ(place->width, 480) << "the phone sideways, in points";
            EXPECT_EQ(place->height, 320);
        }
    }
}

// The icon a window carries, as the desktop reads it (_NET_WM_ICON: width,
// height, then ARGB pixels, a row at a time).
struct XIcon {
    unsigned long width = 0, height = 0;
    std::vector<unsigned long> argb;
    unsigned long pixel(unsigned long x, unsigned long y) const { return argb[y * width + x]; }

    static std::optional<XIcon> ofWindow(SDL_Window* window) {
        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
        if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return std::nullopt;
        ::Display* display = info.info.x11.display;
        XSync(display, False);
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, info.info.x11.window, XInternAtom(display, "_NET_WM_ICON", False), 0, 1 << 20,
                               False, AnyPropertyType, &type, &format, &items, &after, &data) != Success)
            return std::nullopt;
        std::optional<XIcon> icon;
        // Items of format 32 come as longs.
        const auto* longs = reinterpret_cast<const unsigned long*>(data);
        if (data && format == 32 && items >= 2 && items >= 2 + longs[0] * longs[1]) {
            icon.emplace();
            icon->width = longs[0];
            icon->height = longs[1];
            icon->argb.assign(longs + 2, longs + 2 + icon->width * icon->height);
        }
        if (data) XFree(data);
        return icon;
    }
};

// The window carries the program's icon, which a desktop shows in its title
// bar and task switcher. The program finds it where the build draws it
// (beside the program) or where the install puts it (the prefix's icon
// theme, beside lib/knotterbeast).
TEST(WindowShell, TheWindowCarriesTheProgramsIcon) {
    namespace fs = std::filesystem;
    knot_test::TempDir dir;
    const std::string size = std::to_string(WindowShell::kIconPixels) + "x" + std::to_string(WindowShell::kIconPixels);
    const fs::path built = dir.path() / "build/app/icons/hicolor" / size / "apps/knotterbeast.png";
    const fs::path installed = dir.path() / "prefix/share/icons/hicolor" / size / "apps/knotterbeast.png";
    for (const fs::path& icon : {built, installed}) {
        fs::create_directories(icon.parent_path());
        std::ofstream(icon) << "an icon";
    }
    fs::create_directories(dir.path() / "prefix/lib/knotterbeast");
    fs::create_directories(dir.path() / "elsewhere");
    EXPECT_EQ(WindowShell::programIconPath((dir.path() / "build/app").string()), built.string());
    EXPECT_EQ(WindowShell::programIconPath((dir.path() / "prefix/lib/knotterbeast").string()), installed.string());
    EXPECT_EQ(WindowShell::programIconPath((dir.path() / "elsewhere").string()), std::nullopt);

    OnVirtualDisplay x;
    ASSERT_TRUE(x.start()) << x.error();
    knot_test::TempDir home;
    app_test::ShellScope scope("ipad", home.str());
    // Red above, blue below: the rows' order shows.
    platform::Picture icon;
    icon.width = icon.height = WindowShell::kIconPixels;
    for (int y = 0; y < icon.height; ++y)
        for (int x = 0; x < icon.width; ++x) {
            const bool top = y < icon.height / 2;
            icon.pixels.insert(icon.pixels.end(), {std::uint8_t(top ? 255 : 0), 0, std::uint8_t(top ? 0 : 255), 255});
        }
    WindowShell window;
    window.setIcon(icon);
    const std::optional<platform::Error> problem = window.open();
    ASSERT_FALSE(problem) << problem->description();
    const std::optional<XIcon> shown = XIcon::ofWindow(SDL_GetWindowFromID(window.windowID()));
    ASSERT_TRUE(shown) << "the window has no icon";
    EXPECT_EQ(shown->width, static_cast<unsigned long>(WindowShell::kIconPixels));
    EXPECT_EQ(shown->height, static_cast<unsigned long>(WindowShell::kIconPixels));
    EXPECT_EQ(shown->pixel(0, 0) & 0xFFFFFFFFul, 0xFFFF0000ul);
    EXPECT_EQ(shown->pixel(5, shown->height - 1) & 0xFFFFFFFFul, 0xFF0000FFul);
    window.close();
}

}  // namespace window_shell_test_cpp
