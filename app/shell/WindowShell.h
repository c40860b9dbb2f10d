// Runs the program in an SDL window: the window shows the compositor's
// picture at every display frame, and turns what the person does into what
// a device would report.
//
//   mouse (left button) and touch screens  -> touches, on the topmost view under them
//   the S key, or shaking the window       -> a shake of the accelerometer
//   minimising and restoring the window    -> resign active, become active
//   closing the window, holding Escape 2 s -> the end of the run
//
// The display clock follows the real frame times. The window is sized to the
// picture in points and may be resized; the picture keeps its shape inside
// it. The window is made with an OpenGL ES 2 renderer (on X11 through EGL, as
// Mesa offers no ES context through GLX), or SDL's software renderer where
// there is none. With the GL renderer the engine's contexts are made on the
// window's EGL display and config, and the compositor draws the picture
// straight into the window's back buffer: one pass, no copy, no read-back.
// SDL's renderer draws only pictures read back (for screenshots and
// recordings), and its context is made current only while it draws.
//
//   WindowShell window;
//   if (std::optional<platform::Error> problem = window.open()) log(...);
//   else return window.run(shell, options);
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/shell/ShakeDetector.h"
#include "app/shell/Shell.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Geometry.h"

struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;
union SDL_Event;

// Why a window could not be opened (there is one code: it could not).
inline constexpr const char* kWindowShellErrorDomain = "WindowShellErrorDomain";

class WindowShell {
public:
    WindowShell() = default;
    ~WindowShell();
    WindowShell(const WindowShell&) = delete;
    WindowShell& operator=(const WindowShell&) = delete;

    // Starts SDL's video and makes the (still hidden) window and its
    // renderer. The error, whose description is the reason, when there is no
    // display to open.
    [[nodiscard]] std::optional<platform::Error> open();
    bool isOpen() const { return _window != nullptr; }
    // The renderer in use: "opengles2", or "software" as the fallback.
    const std::string& rendererName() const { return _rendererName; }

    // The window covers the screen (the desktop's mode; the picture keeps its
    // shape inside it) from the next run on.
    void setFullScreen(bool fullScreen) { _fullScreen = fullScreen; }
    static constexpr double kQuitHoldSeconds = 2;

    // Launches `shell`, shows the window and runs until it is closed or the
    // frame count is reached, then terminates the shell and closes the
    // window. 0 on success, 1 when the launch failed or a screenshot could
    // not be written.
    int run(Shell& shell, const ShellOptions& options);
    void close();

    std::uint64_t framesShown() const { return _frames; }
    // Of those, the frames the compositor drew straight into the window,
    // without reading the picture back (all of them where the window's GL
    // runs on EGL, unless screenshots or a recording want the pictures).
    std::uint64_t framesFromGPU() const { return _framesFromGPU; }
    // The SDL window's id, for events a test pushes.
    std::uint32_t windowID() const;

private:
    // False when the run should end.
    bool handle(Shell& shell, const SDL_Event& event);
    void present(const platform::Picture& frame);
    void draw(const platform::Picture& frame);
    // Has the compositor draw the picture into the window and show it;
    // false when it cannot (the window then goes back to pictures read back).
    bool presentComposed(Shell& shell);
    void show(SDL_Texture* texture, int width, int height);
    // Runs `work` (which may make the window's GL context current) and then
    // makes whatever context was current before current again.
    template <class F>
    void inWindowContext(F&& work);
    // A position in window coordinates as a pixel of the shown picture.
    platform::Point pictureFromWindow(double x, double y) const;

    SDL_Window* _window = nullptr;
    SDL_Renderer* _renderer = nullptr;
    SDL_Texture* _texture = nullptr;
    int _textureWidth = 0, _textureHeight = 0;
    int _pictureWidth = 0, _pictureHeight = 0;
    void* _glContext = nullptr;  // SDL's, when the renderer is GL
    // The engine's contexts are made on the window's EGL display, so that
    // the composed picture reaches the window without leaving the GPU.
    bool _sharesDisplay = false;
    void* _windowSurface = nullptr;  // SDL's EGL surface of the window (EGLSurface)
    std::uint64_t _framesFromGPU = 0;
    std::string _rendererName;
    bool _sdlStarted = false;
    bool _mouseDown = false;
    bool _minimized = false;
    bool _fullScreen = false;
    // When Escape went down (SDL ticks, ms), while it is held.
    std::optional<std::uint32_t> _escapeDownAt;
    ShakeDetector _shakes;
    std::uint64_t _frames = 0;
};
