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
// it. The composed picture reaches the window in one of two ways
// (WindowPresentation), each drawing it once, at the window's size:
//
//   GLWindow        the window has an OpenGL ES 2 renderer (on X11 through
//                   EGL, as Mesa offers no ES context through GLX); the
//                   engine's contexts are made on the window's EGL display
//                   and config, and the compositor draws straight into the
//                   window's back buffer. For a GL on a GPU.
//   PixelsInMemory  the compositor draws at the window's size and reads the
//                   picture into the window's pixels, which the X server
//                   takes from shared memory. For a GL that draws on the CPU
//                   (llvmpipe), whose pictures never leave memory anyway:
//                   presenting its window surface would send every frame
//                   through the X connection, which costs more than drawing.
//
// SDL's renderer (GL, or software where there is no GL window) draws only
// pictures composed otherwise (for screenshots and recordings, or where GL
// fails); its context is made current only while it draws.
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
#include "platform/gles/Picture.h"

struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;
union SDL_Event;

// How the composed picture reaches the window (see above).
enum class WindowPresentation { Automatic, GLWindow, PixelsInMemory };

// Why a window could not be opened.
inline constexpr const char* kWindowShellErrorDomain = "WindowShellErrorDomain";
enum class WindowShellError : std::int64_t {
    CannotOpen = 1,  // no display, or none SDL can open; the description says why
};

class WindowShell {
public:
    WindowShell() = default;
    ~WindowShell();
    WindowShell(const WindowShell&) = delete;
    WindowShell& operator=(const WindowShell&) = delete;

    // How pictures will reach the window; set before open. Automatic:
    // PixelsInMemory where the engine's GL draws on the CPU, else GLWindow.
    // After open, the one in use (PixelsInMemory where no GL window could
    // be made).
    void setPresentation(WindowPresentation presentation) { _presentation = presentation; }
    WindowPresentation presentation() const { return _presentation; }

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

    // The picture the desktop shows for the window (its title bar, the task
    // switcher): given to the window at once, or when it opens.
    void setIcon(platform::Picture icon);
    // The program's icon as the build and the install lay it out, for a
    // program in `programFolder`: the desktop icon the build draws beside
    // it (icons/hicolor/...), or the one installed into the prefix's icon
    // theme (share/icons/hicolor/... beside lib/knotterbeast). Nothing when
    // neither is there.
    static std::optional<std::string> programIconPath(const std::string& programFolder);
    // The icon's size in pixels: large enough for a task switcher, small
    // enough for the window property that carries it.
    static constexpr int kIconPixels = 128;
    static constexpr double kQuitHoldSeconds = 2;

    // Launches `shell`, shows the window and runs until it is closed or the
    // frame count is reached, then terminates the shell and closes the
    // window. 0 on success, and when a stop signal ended the launch; 1 when
    // the launch failed or a screenshot could not be written.
    int run(Shell& shell, const ShellOptions& options);
    void close();

    std::uint64_t framesShown() const { return _frames; }
    // Of those, the frames the compositor drew for the window itself, at its
    // size, without a second pass through SDL's renderer (all of them,
    // unless screenshots or a recording want the pictures, or GL fails).
    std::uint64_t framesComposedForWindow() const { return _framesComposedForWindow; }
    // The SDL window's id, for events a test pushes.
    std::uint32_t windowID() const;

private:
    // False when the run should end.
    bool handle(Shell& shell, const SDL_Event& event);
    void present(const platform::Picture& frame);
    void draw(const platform::Picture& frame);
    // Has the compositor draw the picture for the window and shows it;
    // false when it cannot (the window then goes back to pictures composed
    // at their own size and drawn by SDL's renderer).
    bool presentComposed(Shell& shell);
    // The picture's place in an output of `width` x `height` pixels.
    platform::Rect placeInOutput(int width, int height) const;
    void show(SDL_Texture* texture, int width, int height);
    // Runs `work` (which may make the window's GL context current) and then
    // makes whatever context was current before current again.
    template <class F>
    void inWindowContext(F&& work);
    // Full screen, with or without a window manager to make it so.
    void coverTheDisplay();
    // Gives the window the icon set, if any.
    void applyIcon();
    // A position in window coordinates as a pixel of the shown picture.
    platform::Point pictureFromWindow(double x, double y) const;

    SDL_Window* _window = nullptr;
    SDL_Renderer* _renderer = nullptr;
    SDL_Texture* _texture = nullptr;
    int _textureWidth = 0, _textureHeight = 0;
    int _pictureWidth = 0, _pictureHeight = 0;
    void* _glContext = nullptr;  // SDL's, when the renderer is GL
    // The engine's contexts are made on the window's EGL display (GLWindow).
    bool _sharesDisplay = false;
    void* _windowSurface = nullptr;  // SDL's EGL surface of the window (EGLSurface)
    std::uint64_t _framesComposedForWindow = 0;
    WindowPresentation _presentation = WindowPresentation::Automatic;
    // Pictures composed for the window itself go to it (the presentation
    // chosen at open works).
    bool _composesForWindow = false;
    std::string _rendererName;
    bool _sdlStarted = false;
    bool _mouseDown = false;
    bool _minimized = false;
    bool _fullScreen = false;
    std::optional<platform::Picture> _icon;
    // When Escape went down (SDL ticks, ms), while it is held.
    std::optional<std::uint32_t> _escapeDownAt;
    ShakeDetector _shakes;
    std::uint64_t _frames = 0;
};
