#include "app/shell/WindowShell.h"

#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <utility>

#include "app/shell/DisplayProbe.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/RunLoop.h"
#include "platform/gles/GLContext.h"
#include "platform/gles/GLDisplay.h"
#include "platform/ui/Application.h"
#include "platform/ui/DisplayLink.h"
#include "platform/ui/Keyboard.h"

namespace {

// The mouse is one finger of its own; SDL's finger ids start at 0.
constexpr std::int64_t kMouseTouchId = -1;

// The picture's place in an output of `ow` x `oh`: as large as fits, its
// shape kept, centred.
SDL_FRect fit(double pw, double ph, double ow, double oh) {
    const double s = std::min(ow / pw, oh / ph);
    const double w = pw * s, h = ph * s;
    return {static_cast<float>((ow - w) / 2), static_cast<float>((oh - h) / 2), static_cast<float>(w),
            static_cast<float>(h)};
}

int rendererIndex(const char* name) {
    for (int i = 0, n = SDL_GetNumRenderDrivers(); i < n; ++i) {
        SDL_RendererInfo info;
        if (SDL_GetRenderDriverInfo(i, &info) == 0 && SDL_strcmp(info.name, name) == 0) return i;
    }
    return -1;
}

}  // namespace

template <class F>
void WindowShell::inWindowContext(F&& work) {
    // SDL makes its context current whenever it draws, which may happen in
    // the middle of event handling too; it must not stay current for the
    // engine's drawing that follows.
    platform::GLContextScope engine;
    work();
    if (!_glContext) return;
    SDL_GL_MakeCurrent(_window, nullptr);
    // SDL's context handle is its EGL context. Had SDL left that context
    // current before, it stays released.
    if (engine.previousEGLContext() == _glContext) engine.dismiss();
}

WindowShell::~WindowShell() { close(); }

std::uint32_t WindowShell::windowID() const { return _window ? SDL_GetWindowID(_window) : 0; }

std::optional<platform::Error> WindowShell::open() {
    if (_window) return std::nullopt;
    auto fail = [&](const std::string& why) {
        close();
        return platform::Error(kWindowShellErrorDomain, static_cast<std::int64_t>(WindowShellError::CannotOpen), why);
    };
    // Mesa gives no ES context through GLX; through EGL it does.
    SDL_SetHint(SDL_HINT_VIDEO_X11_FORCE_EGL, "1");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0)
        return fail(std::string("cannot open a window: no video: ") + SDL_GetError());
    _sdlStarted = true;
    // Where the display named cannot be opened, SDL falls back to drivers
    // that show nothing; a window there would run unseen for ever. The
    // reason is the display's, not the fallback's.
    const char* driver = SDL_GetCurrentVideoDriver();
    if (!driver || SDL_strcmp(driver, "offscreen") == 0 || SDL_strcmp(driver, "dummy") == 0)
        return fail(displayProblem());

    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_ES);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 2);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
    const Uint32 flags = SDL_WINDOW_HIDDEN | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
    const std::string title = platform::Bundle::mainBundle()->displayName();
    if (_presentation == WindowPresentation::Automatic) {
        // The engine's GL as it is without a window (made on the headless
        // display, which the engine then keeps in memory mode).
        platform::AutoreleasePool pool;
        const platform::GLContext* probe = platform::GLContext::create(platform::GLAPI::GLES2);
        _presentation =
            probe && probe->rendersInSoftware() ? WindowPresentation::PixelsInMemory : WindowPresentation::GLWindow;
    }
    // The window's pixels in memory go to the X server through its shared
    // memory, not through a GL texture of SDL's.
    if (_presentation == WindowPresentation::PixelsInMemory)
        SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    else
        SDL_ResetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION);
    const int gles = _presentation == WindowPresentation::GLWindow ? rendererIndex("opengles2") : -1;
    if (gles >= 0) {
        inWindowContext([&] {
            _window = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 640, 480,
                                       flags | SDL_WINDOW_OPENGL);
            if (_window)
                _renderer = SDL_CreateRenderer(_window, gles, SDL_RENDERER_ACCELERATED | SDL_RENDERER_PRESENTVSYNC);
            if (_renderer) {
                _glContext = SDL_GL_GetCurrentContext();
                // The engine's contexts go on this display, with the window's
                // config, from now on: the compositor's can then draw into
                // the window.
                _windowSurface = platform::GLContext::currentDrawSurface();
                platform::GLDisplay* display = platform::GLDisplay::displayOfCurrentContext();
                if (display && _windowSurface) {
                    platform::GLDisplay::setDefaultDisplay(display);
                    _sharesDisplay = true;
                }
            } else {
                platform::log("window: no OpenGL ES 2 renderer (%s); drawing in software", SDL_GetError());
                if (_window) SDL_DestroyWindow(_window);
                _window = nullptr;
            }
        });
    }
    if (!_renderer) {
        // Without a GL window the engine stays on its headless display, and
        // its pictures reach the window from memory.
        _presentation = WindowPresentation::PixelsInMemory;
        SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
        _window = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 640, 480, flags);
        if (!_window) return fail(std::string("cannot open a window: ") + SDL_GetError());
        _renderer = SDL_CreateRenderer(_window, -1, SDL_RENDERER_SOFTWARE);
        if (!_renderer) return fail(std::string("cannot open a window: no renderer: ") + SDL_GetError());
    }
    _composesForWindow = _sharesDisplay || _presentation == WindowPresentation::PixelsInMemory;
    applyIcon();
    SDL_RendererInfo info;
    _rendererName = SDL_GetRendererInfo(_renderer, &info) == 0 ? info.name : "unknown";
    return std::nullopt;
}

void WindowShell::close() {
    platform::GLContextScope engine;
    // The window's own context goes with the window.
    if (_glContext && engine.previousEGLContext() == _glContext) engine.dismiss();
    if (_texture) SDL_DestroyTexture(_texture);
    if (_renderer) SDL_DestroyRenderer(_renderer);
    if (_sharesDisplay) platform::GLDisplay::setDefaultDisplay(nullptr);
    _sharesDisplay = false;
    _composesForWindow = false;
    _windowSurface = nullptr;
    if (_window) SDL_DestroyWindow(_window);
    _texture = nullptr;
    _renderer = nullptr;
    _window = nullptr;
    _glContext = nullptr;
    _textureWidth = _textureHeight = 0;
    _mouseDown = false;
    _minimized = false;
    _escapeDownAt.reset();
    if (_sdlStarted) {
        // Only what the window started: SDL_Quit() would end SDL's audio too,
        // whatever started it, under the sound output's threads, which keep
        // playing after the window (AudioOutput.h).
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        _sdlStarted = false;
    }
}

void WindowShell::setIcon(platform::Picture icon) {
    _icon = std::move(icon);
    applyIcon();
}

void WindowShell::applyIcon() {
    if (!_window || !_icon || _icon->empty()) return;
    // SDL copies the pixels into the window's icon; the surface only lends them.
    SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(_icon->pixels.data(), _icon->width, _icon->height, 32,
                                                              _icon->width * 4, SDL_PIXELFORMAT_RGBA32);
    if (!surface) {
        platform::log("window: no icon (%s)", SDL_GetError());
        return;
    }
    SDL_SetWindowIcon(_window, surface);
    SDL_FreeSurface(surface);
}

std::optional<std::string> WindowShell::programIconPath(const std::string& programFolder) {
    const std::filesystem::path folder(programFolder);
    const std::string size = std::to_string(kIconPixels) + "x" + std::to_string(kIconPixels);
    const std::filesystem::path icon = std::filesystem::path("icons/hicolor") / size / "apps/knotterbeast.png";
    for (const std::filesystem::path& path : {folder / icon, folder / "../../share" / icon}) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(path, ec)) return path.lexically_normal().string();
    }
    return std::nullopt;
}

void WindowShell::coverTheDisplay() {
    // Full screen is a request to the window manager, and an X server may
    // run none: the window is first given the display's place and size
    // itself, which is full screen there and what a manager then keeps.
    SDL_Rect display;
    const int index = SDL_GetWindowDisplayIndex(_window);
    if (index >= 0 && SDL_GetDisplayBounds(index, &display) == 0) {
        SDL_SetWindowPosition(_window, display.x, display.y);
        SDL_SetWindowSize(_window, display.w, display.h);
    }
    if (SDL_SetWindowFullscreen(_window, SDL_WINDOW_FULLSCREEN_DESKTOP) != 0)
        platform::log("window: cannot cover the screen (%s); staying a window", SDL_GetError());
}

int WindowShell::run(Shell& shell, const ShellOptions& options) {
    _frames = _framesComposedForWindow = 0;
    if (!_window) return 1;
    if (!shell.launch()) {
        shell.endLaunchTurn();
        // A launch a stop signal cut short ends as a run does.
        const int status = shell.launchStopped() ? 0 : 1;
        shell.terminate();
        close();
        return status;
    }
    const platform::Size picture = shell.compositor().pictureSize(shell.window());
    const double scale = shell.compositor().scale();
    _pictureWidth = static_cast<int>(picture.width);
    _pictureHeight = static_cast<int>(picture.height);
    SDL_SetWindowSize(_window, std::max(1, static_cast<int>(std::lround(picture.width / scale))),
                      std::max(1, static_cast<int>(std::lround(picture.height / scale))));
    SDL_SetWindowPosition(_window, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED);
    if (_fullScreen) coverTheDisplay();
    SDL_ShowWindow(_window);

    // The desktop's text input runs only while the keyboard shows.
    SDL_StopTextInput();
    platform::Keyboard::shared().setTextInputHook([](bool active) {
        if (active)
            SDL_StartTextInput();
        else
            SDL_StopTextInput();
    });

    // The window is shown: the launch's turn ends before the first frame's.
    shell.endLaunchTurn();
    platform::Display& display = platform::Display::main();
    const double displayStart = display.now();
    const Uint64 frequency = SDL_GetPerformanceFrequency();
    const Uint64 start = SDL_GetPerformanceCounter();
    auto elapsed = [&] { return static_cast<double>(SDL_GetPerformanceCounter() - start) / frequency; };

    std::optional<double> firstShownAt;
    int status = 0;
    bool running = true;
    while (running) {
        platform::AutoreleasePool pool;
        // From the input to the shown picture, a frame is one turn of the
        // main loop for the stall detector; the wait for the next is not.
        std::optional<platform::RunLoop::MainTurn> turn;
        turn.emplace("a frame");
        inWindowContext([&] {
            platform::RunLoop::TurnWork work("input events");
            SDL_Event event;
            while (running && SDL_PollEvent(&event)) running = handle(shell, event);
        });
        if (!running) break;
        if (_escapeDownAt && SDL_GetTicks() - *_escapeDownAt >= static_cast<Uint32>(kQuitHoldSeconds * 1000)) break;

        // The frame's time is when it is drawn; the first comes one refresh
        // after the start, as on the virtual clock.
        shell.stepFrame(displayStart + display.refreshInterval() + elapsed());
        // The program's idle-timer switch keeps the desktop's screen saver
        // away, as it keeps a device's screen from dimming.
        const bool keepAwake = platform::Application::sharedApplication()->isIdleTimerDisabled();
        if (keepAwake != static_cast<bool>(!SDL_IsScreenSaverEnabled())) {
            if (keepAwake)
                SDL_DisableScreenSaver();
            else
                SDL_EnableScreenSaver();
        }
        // Screenshots and recordings need the picture at its own size;
        // otherwise the compositor draws it for the window.
        if (_composesForWindow && options.screenshotDir.empty() && !shell.isRecording() && presentComposed(shell))
            ++_framesComposedForWindow;
        else
            present(shell.composeFrame());
        ++_frames;
        if (!firstShownAt) firstShownAt = elapsed();
        if (!shell.writeFrame(options, _frames)) {
            status = 1;
            break;
        }
        if (options.afterFrame) {
            platform::RunLoop::TurnWork work("the frame's follower", options.afterFrame.target_type());
            options.afterFrame(_frames);
        }
        if (shell.endRequested()) break;
        if (options.frames && _frames >= *options.frames) break;
        turn.reset();

        // Without a vertical sync to wait for (a virtual X server, say),
        // keep to the display's rate instead of spinning.
        const double next = static_cast<double>(_frames) * display.refreshInterval();
        const double ahead = next - elapsed();
        if (ahead > 0.001) SDL_Delay(static_cast<Uint32>(ahead * 1000));
    }
    platform::Keyboard::shared().setTextInputHook({});
    // How fast the window kept up, from the first frame shown to the last.
    if (_frames > 1 && firstShownAt) {
        const double seconds = elapsed() - *firstShownAt;
        if (seconds > 0)
            platform::log("window: %llu frames in %.2f s, %.1f a second (%llu composed for the window, %s)",
                          static_cast<unsigned long long>(_frames - 1), seconds,
                          static_cast<double>(_frames - 1) / seconds,
                          static_cast<unsigned long long>(_framesComposedForWindow),
                          _sharesDisplay ? "into its GL buffer" : "into its pixels in memory");
    }
    if (!shell.finishRecording()) status = 1;
    shell.terminate();
    close();
    return status;
}

platform::Point WindowShell::pictureFromWindow(double x, double y) const {
    int ww = 0, wh = 0, ow = 0, oh = 0;
    SDL_GetWindowSize(_window, &ww, &wh);
    SDL_GetRendererOutputSize(_renderer, &ow, &oh);
    if (ww <= 0 || wh <= 0 || ow <= 0 || oh <= 0 || _pictureWidth <= 0 || _pictureHeight <= 0) return {x, y};
    const double px = x * ow / ww, py = y * oh / wh;
    const SDL_FRect shown = fit(_pictureWidth, _pictureHeight, ow, oh);
    return {(px - shown.x) * _pictureWidth / shown.w, (py - shown.y) * _pictureHeight / shown.h};
}

bool WindowShell::handle(Shell& shell, const SDL_Event& event) {
    using platform::TouchPhase;
    switch (event.type) {
        case SDL_QUIT: return false;
        case SDL_TEXTINPUT: platform::Keyboard::shared().typeText(event.text.text); return true;
        case SDL_KEYDOWN:
            // A child at the keyboard must not end the game by chance: Escape
            // ends it only once held for kQuitHoldSeconds.
            if (event.key.keysym.sym == SDLK_ESCAPE) {
                if (!event.key.repeat && !_escapeDownAt) _escapeDownAt = event.key.timestamp;
                return true;
            }
            // While a field has the keyboard, keys type into it.
            if (platform::Keyboard::shared().isVisible()) {
                if (event.key.keysym.sym == SDLK_BACKSPACE) platform::Keyboard::shared().typeBackspace();
                if (event.key.keysym.sym == SDLK_RETURN || event.key.keysym.sym == SDLK_KP_ENTER)
                    platform::Keyboard::shared().typeReturn();
                return true;
            }
            if (event.key.keysym.sym == SDLK_s && !event.key.repeat) shell.shake();
            if (event.key.keysym.sym == SDLK_b) shell.setBlowing(true);
            return true;
        case SDL_KEYUP:
            if (event.key.keysym.sym == SDLK_ESCAPE) _escapeDownAt.reset();
            if (event.key.keysym.sym == SDLK_b) shell.setBlowing(false);
            return true;
        case SDL_MOUSEBUTTONDOWN:
            // Touch screens also report a mouse; their fingers come below.
            if (event.button.which == SDL_TOUCH_MOUSEID || event.button.button != SDL_BUTTON_LEFT || _mouseDown)
                return true;
            _mouseDown = true;
            shell.touch(kMouseTouchId, TouchPhase::Began, pictureFromWindow(event.button.x, event.button.y));
            return true;
        case SDL_MOUSEMOTION:
            if (event.motion.which == SDL_TOUCH_MOUSEID || !_mouseDown) return true;
            shell.touch(kMouseTouchId, TouchPhase::Moved, pictureFromWindow(event.motion.x, event.motion.y));
            return true;
        case SDL_MOUSEBUTTONUP:
            if (event.button.which == SDL_TOUCH_MOUSEID || event.button.button != SDL_BUTTON_LEFT || !_mouseDown)
                return true;
            _mouseDown = false;
            shell.touch(kMouseTouchId, TouchPhase::Ended, pictureFromWindow(event.button.x, event.button.y));
            return true;
        case SDL_FINGERDOWN:
        case SDL_FINGERMOTION:
        case SDL_FINGERUP: {
            int ww = 0, wh = 0;
            SDL_GetWindowSize(_window, &ww, &wh);
            const TouchPhase phase = event.type == SDL_FINGERDOWN ? TouchPhase::Began
                                     : event.type == SDL_FINGERUP ? TouchPhase::Ended
                                                                  : TouchPhase::Moved;
            const auto id = static_cast<std::int64_t>(event.tfinger.fingerId);
            shell.touch(id < 0 ? id - 1 : id, phase, pictureFromWindow(event.tfinger.x * ww, event.tfinger.y * wh));
            return true;
        }
        case SDL_WINDOWEVENT:
            switch (event.window.event) {
                case SDL_WINDOWEVENT_MOVED:
                    if (_shakes.addPosition(event.window.data1, event.window.data2, event.window.timestamp / 1000.0))
                        shell.shake();
                    break;
                case SDL_WINDOWEVENT_MINIMIZED:
                    if (!_minimized) platform::Application::sharedApplication()->sendResignActive();
                    _minimized = true;
                    break;
                case SDL_WINDOWEVENT_RESTORED:
                    // Also sent when a maximised window is restored; only
                    // the way back from minimised is an activation.
                    if (_minimized) platform::Application::sharedApplication()->sendBecomeActive();
                    _minimized = false;
                    break;
                case SDL_WINDOWEVENT_FOCUS_LOST:
                    // The keys and the button may come up elsewhere, unseen.
                    shell.setBlowing(false);
                    _escapeDownAt.reset();
                    if (_mouseDown) {
                        _mouseDown = false;
                        shell.touch(kMouseTouchId, TouchPhase::Cancelled, {});
                    }
                    break;
                default: break;
            }
            return true;
        default: return true;
    }
}

void WindowShell::present(const platform::Picture& frame) {
    if (frame.empty()) return;
    inWindowContext([&] { draw(frame); });
}

platform::Rect WindowShell::placeInOutput(int width, int height) const {
    const SDL_FRect place = fit(_pictureWidth, _pictureHeight, width, height);
    return {{place.x, place.y}, {place.w, place.h}};
}

bool WindowShell::presentComposed(Shell& shell) {
    if (_pictureWidth <= 0 || _pictureHeight <= 0) return false;
    bool shown = false;
    if (_sharesDisplay) {
        int ow = 0, oh = 0;
        SDL_GL_GetDrawableSize(_window, &ow, &oh);
        shown = ow > 0 && oh > 0 && shell.composeToWindow(_windowSurface, ow, oh, placeInOutput(ow, oh));
    } else {
        // X windows of 24 or 32 bits keep blue, green, red, unused bytes.
        SDL_Surface* surface = SDL_GetWindowSurface(_window);
        const bool bgrx = surface && (surface->format->format == SDL_PIXELFORMAT_RGB888 ||
                                      surface->format->format == SDL_PIXELFORMAT_ARGB8888);
        if (bgrx && surface->w > 0 && surface->h > 0 && SDL_LockSurface(surface) == 0) {
            shown = shell.composeForWindow(surface->w, surface->h, placeInOutput(surface->w, surface->h),
                                           static_cast<std::uint8_t*>(surface->pixels), surface->pitch);
            SDL_UnlockSurface(surface);
            shown = shown && SDL_UpdateWindowSurface(_window) == 0;
        }
    }
    if (shown) return true;
    platform::log("window: the compositor cannot draw for the window (%s); drawing pictures through SDL's renderer",
                  SDL_GetError());
    _composesForWindow = false;
    return false;
}

void WindowShell::show(SDL_Texture* texture, int width, int height) {
    SDL_SetRenderDrawColor(_renderer, 0, 0, 0, 255);
    SDL_RenderClear(_renderer);
    if (texture) {
        int ow = 0, oh = 0;
        SDL_GetRendererOutputSize(_renderer, &ow, &oh);
        const SDL_FRect shown = fit(width, height, ow, oh);
        SDL_RenderCopyF(_renderer, texture, nullptr, &shown);
    }
    SDL_RenderPresent(_renderer);
}

void WindowShell::draw(const platform::Picture& frame) {
    if (!_texture || _textureWidth != frame.width || _textureHeight != frame.height) {
        if (_texture) SDL_DestroyTexture(_texture);
        _texture = SDL_CreateTexture(_renderer, SDL_PIXELFORMAT_RGBA32, SDL_TEXTUREACCESS_STREAMING, frame.width,
                                     frame.height);
        _textureWidth = _texture ? frame.width : 0;
        _textureHeight = _texture ? frame.height : 0;
        if (!_texture) platform::log("window: no texture for the picture: %s", SDL_GetError());
    }
    if (_texture) SDL_UpdateTexture(_texture, nullptr, frame.pixels.data(), frame.width * 4);
    show(_texture, frame.width, frame.height);
}
