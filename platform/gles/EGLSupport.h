// EGL for the sources of this module only. Public headers keep EGL out of
// their interface, so that including them never drags in a window system's
// headers and their macros.
#pragma once

#ifndef EGL_NO_X11
#define EGL_NO_X11 1
#endif
#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <string>

namespace platform::egl {

// "EGL_BAD_ACCESS (0x3002)" for the given code, or for eglGetError() when
// no code is given.
std::string errorText(EGLint code);
std::string lastErrorText();

// Whether a space-separated extension list names `name` exactly.
bool listHas(const char* list, const char* name);

// The calling thread's current EGL binding, saved so that a short detour
// through another context can put it back exactly, whoever made it.
struct SavedBinding {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLSurface draw = EGL_NO_SURFACE;
    EGLSurface read = EGL_NO_SURFACE;
    EGLContext context = EGL_NO_CONTEXT;

    static SavedBinding current();
    // Makes the saved binding current again; with none saved, unbinds
    // whatever `fallbackDisplay` has current on this thread.
    void restore(EGLDisplay fallbackDisplay) const;
};

}  // namespace platform::egl
