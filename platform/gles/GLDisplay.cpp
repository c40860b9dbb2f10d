/*
 * Finds or wraps an EGL display together with a config on which OpenGL ES 2.0 contexts can be
 * made. The headless path tries several kinds of display in turn: each candidate is initialised,
 * given a config and wrapped, or passed over for the next. A display handed in from outside is
 * wrapped as it stands, with no initialising or terminating here. Callers wanting the default get
 * the one in the mutex-guarded slot, or the shared headless display while that slot is empty.
 */
#include "platform/gles/GLDisplay.h"

#include <mutex>

#include "platform/foundation/Log.h"
#include "platform/gles/EGLSupport.h"

namespace platform {

namespace {

// An ES 2.0 config. Contexts draw into renderbuffers, never into a window, so
// the config only has to exist: RGBA8 is preferred, anything ES 2.0 will do.
EGLConfig chooseConfig(EGLDisplay display, bool surfaceless) {
    // A mask of 0 asks for no kind of surface. Leaving the attribute out would not do the same,
    // because EGL then demands window support by default.
    const EGLint surfaceType = surfaceless ? 0 : EGL_PBUFFER_BIT;
    const EGLint rgba8[] = {EGL_RENDERABLE_TYPE,
                            EGL_OPENGL_ES2_BIT,
                            EGL_SURFACE_TYPE,
                            surfaceType,
                            EGL_RED_SIZE,
                            8,
                            EGL_GREEN_SIZE,
                            8,
                            EGL_BLUE_SIZE,
                            8,
                            EGL_ALPHA_SIZE,
                            8,
                            EGL_NONE};
    const EGLint any[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_SURFACE_TYPE, surfaceType, EGL_NONE};
    // The stricter list goes first; the second drops the colour sizes. eglChooseConfig also
    // succeeds when nothing matches, so the count has to be checked as well as the result.
    for (const EGLint* attributes : {rgba8, any}) {
        EGLConfig config = nullptr;
        EGLint count = 0;
        if (eglChooseConfig(display, attributes, &config, 1, &count) && count > 0) return config;
    }
    if (surfaceless && egl::listHas(eglQueryString(display, EGL_EXTENSIONS), "EGL_KHR_no_config_context"))
        return EGL_NO_CONFIG_KHR;
    return nullptr;
}

// Initialises `display` and wraps it, or terminates it again and gives null.
Ref<GLDisplay> tryDisplay(EGLDisplay display, GLDisplayKind kind, const char* what) {
    if (display == EGL_NO_DISPLAY) return nullptr;
    EGLint major = 0, minor = 0;
    // Initialising comes before the extension query and the choice of config, since both need an
    // initialised display. On failure there is nothing to terminate.
    if (!eglInitialize(display, &major, &minor)) {
        platform::log("GLDisplay: cannot initialise the %s display: %s", what, egl::lastErrorText().c_str());
        return nullptr;
    }
    const bool surfaceless = egl::listHas(eglQueryString(display, EGL_EXTENSIONS), "EGL_KHR_surfaceless_context");
    EGLConfig config = chooseConfig(display, surfaceless);
    if (!config) {
        platform::log("GLDisplay: the %s display has no OpenGL ES 2.0 config", what);
        // No GLDisplay will hold this handle, so the initialisation above is undone here.
        eglTerminate(display);
        return nullptr;
    }
    return make<GLDisplay>(display, config, kind);
}

Ref<GLDisplay> openHeadless() {
    // Client extensions belong to no display, hence EGL_NO_DISPLAY; they tell which platforms can
    // be asked for before a display exists.
    const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    auto getPlatformDisplay =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));

    // Both tests are needed: eglGetProcAddress may return a pointer even for a function the
    // implementation does not support, so the extension list has the last word.
    if (getPlatformDisplay && egl::listHas(client, "EGL_MESA_platform_surfaceless")) {
        EGLDisplay d = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (Ref<GLDisplay> found = tryDisplay(d, GLDisplayKind::Surfaceless, "surfaceless")) return found;
    }

    auto queryDevices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
    if (getPlatformDisplay && queryDevices && egl::listHas(client, "EGL_EXT_platform_device")) {
        EGLDeviceEXT devices[8];
        EGLint count = 0;
        // At most eight devices are looked at: with ten present, the last two are never tried. The
        // first one that initialises and has a config wins.
        if (queryDevices(8, devices, &count)) {
            for (EGLint i = 0; i < count; ++i) {
                EGLDisplay d = getPlatformDisplay(EGL_PLATFORM_DEVICE_EXT, devices[i], nullptr);
                if (Ref<GLDisplay> found = tryDisplay(d, GLDisplayKind::Device, "device")) return found;
            }
        }
    }

    // The last resort needs no extension. eglGetDisplay may give EGL_NO_DISPLAY, which tryDisplay
    // turns into null without a log line of its own.
    if (Ref<GLDisplay> found = tryDisplay(eglGetDisplay(EGL_DEFAULT_DISPLAY), GLDisplayKind::Default, "default"))
        return found;

    platform::log("GLDisplay: no EGL display with OpenGL ES 2.0 is available");
    return nullptr;
}

std::mutex gDefaultMutex;

// Never destroyed, and displays are never terminated: contexts of other
// threads may still live while the process exits.
Ref<GLDisplay>& defaultSlot() {  // guarded by gDefaultMutex
    static Ref<GLDisplay>* const slot = new Ref<GLDisplay>();
    return *slot;
}

}  // namespace

GLDisplay::GLDisplay(void* eglDisplay, void* eglConfig, GLDisplayKind kind)
    : _display(eglDisplay), _config(eglConfig), _kind(kind) {
    if (_display != EGL_NO_DISPLAY) {
        // A display that is not initialised answers with an error; that is
        // fine: it has no surfaceless support then, and creating a context on
        // it fails with a log line.
        const char* extensions = eglQueryString(static_cast<EGLDisplay>(_display), EGL_EXTENSIONS);
        // Reading the error also resets it, so the failed query is not blamed on a later EGL call.
        if (!extensions) eglGetError();
        _surfaceless = egl::listHas(extensions, "EGL_KHR_surfaceless_context");
    }
}

GLDisplay* GLDisplay::headless() {
    // Kept for the life of the process once open; a failed open is tried
    // again by the next caller.
    static platform::SharedInstance<GLDisplay> shared;
    return shared.getMade(openHeadless);
}

GLDisplay* GLDisplay::displayWithEGL(void* eglDisplay, void* eglConfig) {
    return platform::makeAutoreleased<GLDisplay>(eglDisplay, eglConfig, GLDisplayKind::External);
}

GLDisplay* GLDisplay::displayOfCurrentContext() {
    EGLDisplay display = eglGetCurrentDisplay();
    EGLContext context = eglGetCurrentContext();
    if (display == EGL_NO_DISPLAY || context == EGL_NO_CONTEXT) return nullptr;
    EGLint id = 0;
    // A context reports its config only as an ID, so the EGLConfig handle has to be looked up from
    // that number.
    if (!eglQueryContext(display, context, EGL_CONFIG_ID, &id)) return nullptr;
    // When EGL_CONFIG_ID is given, EGL ignores the other attributes, so this list matches one
    // config at most.
    const EGLint wanted[] = {EGL_CONFIG_ID, id, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    if (!eglChooseConfig(display, wanted, &config, 1, &count) || count < 1) return nullptr;
    return displayWithEGL(display, config);
}

Ref<GLDisplay> GLDisplay::defaultDisplay() {
    {
        // The inner braces free the mutex before headless() runs, so opening a display does not
        // hold up threads that set or read the default.
        std::lock_guard lock(gDefaultMutex);
        if (Ref<GLDisplay> chosen = defaultSlot()) return chosen;
    }
    return Ref<GLDisplay>(headless());
}

void GLDisplay::setDefaultDisplay(GLDisplay* display) {
    Ref<GLDisplay> old;  // let go after the lock
    std::lock_guard lock(gDefaultMutex);
    // The exchange moves the former reference out, so nothing is released while the mutex is held.
    // Share groups that exist already hold their own reference to their display and stay on it.
    old = std::exchange(defaultSlot(), Ref<GLDisplay>(display));
}

const char* GLDisplay::kindName() const {
    switch (_kind) {
        case GLDisplayKind::Surfaceless: return "surfaceless";
        case GLDisplayKind::Device: return "device";
        case GLDisplayKind::Default: return "default";
        case GLDisplayKind::External: return "external";
    }
    // Reached only by a value outside the enumerators. With no default label above, compilers can
    // warn when a new kind lacks its case.
    return "unknown";
}

std::string GLDisplay::description() const {
    return platform::format("<%s = %p | %s%s>", className().c_str(), static_cast<const void*>(this), kindName(),
                            _surfaceless ? ", surfaceless contexts" : "");
}

}  // namespace platform
