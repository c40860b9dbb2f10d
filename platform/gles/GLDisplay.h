// The EGL display and config that GL contexts are made on.
//
// Headless runs and tests use one process-wide display on Mesa's surfaceless
// platform, so no window system is needed. A window shell plugs in here: when
// its window's GL runs on EGL, it wraps its own display and config and makes
// that the default before the engine creates its first context, so that the
// engine's contexts can share objects with the window's context:
//
//   platform::GLDisplay* shell = platform::GLDisplay::displayWithEGL(dpy, cfg);
//   platform::GLDisplay::setDefaultDisplay(shell);
//
// Whatever the window uses, finished frames reach it through the GL layer's
// presenter (GLLayer.h), which needs no shared display at all.
#pragma once

#include <string>

#include "platform/foundation/Object.h"

namespace platform {

enum class GLDisplayKind {
    Surfaceless,  // Mesa's surfaceless platform
    Device,       // an EGL device (EGL_EXT_platform_device)
    Default,      // eglGetDisplay(EGL_DEFAULT_DISPLAY)
    External,     // handed in by a window shell; not ours to terminate
};

class GLDisplay : public Object {
public:
    // The process-wide headless display: surfaceless Mesa, else the first
    // EGL device, else the default display. Null (with a log line) when none
    // of them yields an initialised display with an ES 2.0 config, and then
    // the next call tries again. Once open it lives for the whole process.
    static GLDisplay* headless();

    // Wraps a display that someone else initialised and keeps (EGLDisplay and
    // EGLConfig passed as their underlying pointers). Autoreleased.
    static GLDisplay* displayWithEGL(void* eglDisplay, void* eglConfig);

    // The display and config of the EGL context current on this thread (a
    // window's, say), wrapped as displayWithEGL does; null when none is
    // current. Autoreleased.
    static GLDisplay* displayOfCurrentContext();

    // The display for contexts created without a share group: the one set
    // with setDefaultDisplay, else headless(). Null when there is none.
    static Ref<GLDisplay> defaultDisplay();
    // Retains `display`; null goes back to headless().
    static void setDefaultDisplay(GLDisplay* display);

    void* eglDisplay() const { return _display; }
    void* eglConfig() const { return _config; }
    GLDisplayKind kind() const { return _kind; }
    // EGL_KHR_surfaceless_context: contexts need no surface to be current.
    // Without it every context gets a 1x1 pbuffer.
    bool supportsSurfaceless() const { return _surfaceless; }
    // "surfaceless", "device", "default" or "external".
    const char* kindName() const;

    std::string description() const override;

    GLDisplay(void* eglDisplay, void* eglConfig, GLDisplayKind kind);

protected:
    ~GLDisplay() override = default;

private:
    void* _display;
    void* _config;
    GLDisplayKind _kind;
    bool _surfaceless = false;
};

}  // namespace platform
