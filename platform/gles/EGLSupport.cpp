/*
 * Turns EGL error codes into text, searches extension lists, and saves and restores a thread's EGL
 * binding. eglGetError resets the thread's error as it reports it, so a caller takes the text
 * right after the call that failed, before any other EGL call replaces it.
 */
#include "platform/gles/EGLSupport.h"

#include <cstring>

#include "platform/foundation/Log.h"

namespace platform::egl {

namespace {
const char* errorName(EGLint code) {
    switch (code) {
        case EGL_SUCCESS: return "EGL_SUCCESS";
        case EGL_NOT_INITIALIZED: return "EGL_NOT_INITIALIZED";
        case EGL_BAD_ACCESS: return "EGL_BAD_ACCESS";
        case EGL_BAD_ALLOC: return "EGL_BAD_ALLOC";
        case EGL_BAD_ATTRIBUTE: return "EGL_BAD_ATTRIBUTE";
        case EGL_BAD_CONFIG: return "EGL_BAD_CONFIG";
        case EGL_BAD_CONTEXT: return "EGL_BAD_CONTEXT";
        case EGL_BAD_CURRENT_SURFACE: return "EGL_BAD_CURRENT_SURFACE";
        case EGL_BAD_DISPLAY: return "EGL_BAD_DISPLAY";
        case EGL_BAD_MATCH: return "EGL_BAD_MATCH";
        case EGL_BAD_NATIVE_PIXMAP: return "EGL_BAD_NATIVE_PIXMAP";
        case EGL_BAD_NATIVE_WINDOW: return "EGL_BAD_NATIVE_WINDOW";
        case EGL_BAD_PARAMETER: return "EGL_BAD_PARAMETER";
        case EGL_BAD_SURFACE: return "EGL_BAD_SURFACE";
        case EGL_CONTEXT_LOST: return "EGL_CONTEXT_LOST";
        default: return "EGL error";
    }
}
}  // namespace

std::string errorText(EGLint code) {
    return platform::format("%s (0x%04X)", errorName(code), static_cast<unsigned>(code));
}

std::string lastErrorText() { return errorText(eglGetError()); }

bool listHas(const char* list, const char* name) {
    // An empty name is turned away here: strstr would find it at once, and p += n would then never
    // advance.
    if (!list || !name || !*name) return false;
    const std::size_t n = std::strlen(name);
    for (const char* p = list; (p = std::strstr(p, name)) != nullptr; p += n) {
        // strstr also finds a name inside a longer one. Looking for EGL_KHR_image in
        // "EGL_KHR_image_base" stops at '_' after the match, so the search goes on. p[-1] is read
        // only past the start of the list.
        const bool startsWord = p == list || p[-1] == ' ';
        const bool endsWord = p[n] == '\0' || p[n] == ' ';
        if (startsWord && endsWord) return true;
    }
    return false;
}

SavedBinding SavedBinding::current() {
    SavedBinding b;
    b.context = eglGetCurrentContext();
    // With no context bound the handles keep their EGL_NO_ defaults, which restore() takes as
    // nothing saved.
    if (b.context != EGL_NO_CONTEXT) {
        b.display = eglGetCurrentDisplay();
        b.draw = eglGetCurrentSurface(EGL_DRAW);
        b.read = eglGetCurrentSurface(EGL_READ);
    }
    return b;
}

void SavedBinding::restore(EGLDisplay fallbackDisplay) const {
    if (context != EGL_NO_CONTEXT) {
        if (!eglMakeCurrent(display, draw, read, context))
            platform::log("GLContext: cannot restore the previous context: %s", lastErrorText().c_str());
    } else if (fallbackDisplay != EGL_NO_DISPLAY) {
        eglMakeCurrent(fallbackDisplay, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
}

}  // namespace platform::egl
