// OpenGL ES 2.0 contexts through EGL, and share groups: the contexts that see
// each other's textures, buffers, shaders and renderbuffers.
//
// A context is current on at most one thread at a time; each thread has its
// own current context. The engine draws on the main thread with one context
// and loads textures on a second thread with another context of the same
// share group:
//
//   platform::Ref<platform::GLContext> main = platform::GLContext::create(platform::GLAPI::GLES2);
//   platform::GLContext::setCurrentContext(main);
//   // on the loader thread:
//   platform::Ref<platform::GLContext> loader =
//       platform::GLContext::create(platform::GLAPI::GLES2, main->sharegroup());
//   platform::GLContext::setCurrentContext(loader);
//
// Code that needs a context for a moment, whatever the thread had current,
// uses a GLContextScope, which puts the previous one back at its end.
//
// Drawing goes into a renderbuffer whose storage comes from a GLLayer; the
// finished frame is handed to the layer's presenter. Where EGL can join a
// texture and a renderbuffer (EGL_KHR_gl_texture_2D_image and
// GL_OES_EGL_image), the storage is a texture of the share group: presenting
// then copies nothing, and the pixels are read back only when the presenter
// asks for them. Elsewhere every present reads the frame back.
#pragma once

#include <GLES2/gl2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Object.h"
#include "platform/gles/GLDisplay.h"
#include "platform/gles/GLLayer.h"

namespace platform {

enum class GLAPI { GLES2 = 2 };

class GLContext;

// Contexts made with a share group share their objects. The group lives as
// long as any of its contexts (each retains it) or anyone else holding it.
class GLShareGroup : public Object {
    friend Construction;

public:
    GLDisplay* display() const { return _display.get(); }
    GLAPI api() const { return _api; }
    // Contexts of the group that are still alive.
    std::size_t contextCount() const;

    std::string description() const override;

protected:
    ~GLShareGroup() override = default;

private:
    friend class GLContext;
    GLShareGroup(GLDisplay* display, GLAPI api);

    Ref<GLDisplay> _display;
    GLAPI _api;
    // Live members as EGL contexts. A new context shares with any one of
    // them: sharing is transitive, so it matters only that one is alive.
    mutable std::mutex _mutex;
    std::vector<void*> _members;
};

class GLContext : public Object {
public:
    // A new context, autoreleased, or null (with a log line) when EGL cannot
    // make one. Without a share group the context starts a new one on the
    // default display (GLDisplay::defaultDisplay).
    static GLContext* create(GLAPI api, GLShareGroup* shareGroup = nullptr);

    GLContext() = default;
    bool initWithAPI(GLAPI api, GLShareGroup* shareGroup);

    // Makes `context` current on the calling thread (null: none), retaining
    // it while it is current. False, with a log line, when EGL refuses, for
    // example because the context is current on another thread; the thread's
    // previous context then stays current.
    static bool setCurrentContext(GLContext* context);
    // The calling thread's current context, or null.
    static GLContext* currentContext();

    GLAPI api() const { return _api; }
    GLShareGroup* sharegroup() const { return _shareGroup.get(); }

    // Gives the renderbuffer bound to `target` (GL_RENDERBUFFER) storage of
    // the layer's pixel size and colour format, and remembers that it
    // belongs to the layer. RGBA8 storage is a texture's (see above) or
    // GL_RGBA8_OES when the context has GL_OES_rgb8_rgba8, else GL_RGBA4
    // (logged). This context must be current. False, with a log line, when
    // no storage was made.
    bool renderbufferStorage(GLenum target, GLLayer* layer);
    // Whether RGBA8 storage is given as a texture (see above). Tests turn it
    // off to check the other path.
    bool storesFramesInTextures() const { return _frameTextures; }
    void setStoresFramesInTextures(bool enabled);

    // Reads back the renderbuffer bound to `target`, which must have its
    // storage from a layer, and hands the frame to the layer's presenter.
    // GL bindings and pack state are as the caller had them afterwards. This
    // context must be current. False, with a log line, on failure.
    bool presentRenderbuffer(GLenum target);

    // Strings of the context, read once when it was created.
    const std::string& renderer() const { return _renderer; }
    const std::string& vendor() const { return _vendor; }
    const std::string& version() const { return _version; }
    const std::string& extensions() const { return _extensions; }
    bool hasExtension(std::string_view name) const;
    // Whether the GL draws on the CPU (Mesa's software rasterisers): its
    // pictures are in memory, and a window shows them best from there.
    bool rendersInSoftware() const;

    // The EGL surface (EGLSurface) the calling thread's current context
    // draws into, or null: a window library's window, which a context of
    // ours on the same display and config can draw into (GLContextScope).
    static void* currentDrawSurface();
    // Shows what was drawn into the window surface `surface` (EGLSurface),
    // which this context, current on this thread, draws into. False, with a
    // log line, when EGL refuses.
    [[nodiscard]] bool swapBuffers(void* surface);

    // The EGL context (EGLContext) for a window shell that shares with it.
    void* eglContext() const { return _context; }

    std::string description() const override;

protected:
    ~GLContext() override;

private:
    struct LayerStorage {
        WeakRef<GLLayer> layer;
        GLsizei width = 0;
        GLsizei height = 0;
        GLuint texture = 0;     // the storage as a texture, or 0
        void* image = nullptr;  // EGLImage joining texture and renderbuffer
    };

    friend class GLContextScope;
    // Makes `context` current, drawing into `window` (an EGLSurface) when it
    // is not null, else into its own surface or none.
    static bool makeCurrent(GLContext* context, void* window);
    bool makeCurrentOnThisThread(void* window = nullptr) const;
    // Gives the bound renderbuffer the storage of a new texture; 0 when EGL
    // or GL cannot.
    GLuint textureStorage(GLsizei width, GLsizei height, void*& image);
    // Lets go of an entry's texture and image; this context is current.
    void releaseStorage(LayerStorage& storage);
    // Reads the colour attachment `attach` binds to a framebuffer of its own
    // into `frame`, top row first; bindings and pack state stay as they were.
    bool readPixels(const std::function<void()>& attach, Picture& frame, const char* what, GLuint name);
    bool readStrings();
    bool checkCurrent(const char* operation) const;

    GLAPI _api = GLAPI::GLES2;
    Ref<GLShareGroup> _shareGroup;
    void* _context = nullptr;  // EGLContext
    void* _surface = nullptr;  // EGLSurface: a 1x1 pbuffer on displays without surfaceless contexts
    std::string _renderer, _vendor, _version, _extensions;
    std::set<std::string, std::less<>> _extensionSet;
    int _majorVersion = 2;

    std::mutex _storageMutex;
    std::map<GLuint, LayerStorage> _storage;  // by renderbuffer name
    Picture _frame;                           // reused from present to present
    bool _frameTextures = false;              // decided when the context is made
};

// Makes a context current on the calling thread for the length of a scope and
// puts back, when the scope ends, exactly what the thread had current before:
// another of our contexts, a context made outside this layer (a window
// library's, on its own EGL display), or none.
//
//   {
//       platform::GLContextScope current(context);
//       if (!current) return;        // EGL refused (logged); nothing changed
//       glDeleteTextures(1, &name);  // on `context`
//   }                                // the thread's previous context again
//
// Without a context the scope only remembers and restores: around code that
// lets a library make a context of its own current. Scopes nest; each belongs
// to the thread that made it.
class [[nodiscard]] GLContextScope {
public:
    GLContextScope();
    explicit GLContextScope(GLContext* context);
    // `context` drawing into a window's EGL surface (EGLSurface) of its
    // display, made with the config of the context's display.
    GLContextScope(GLContext* context, void* windowSurface);
    ~GLContextScope();
    GLContextScope(const GLContextScope&) = delete;
    GLContextScope& operator=(const GLContextScope&) = delete;

    // Whether the context asked for is current; always true without one.
    explicit operator bool() const { return _active; }
    // The EGL context (EGLContext) the thread had current when the scope
    // began, or null.
    void* previousEGLContext() const { return _binding.context; }
    // Leaves whatever is current when the scope ends as it is: for a scope
    // whose previous context is about to be destroyed.
    void dismiss() { _active = false; }

private:
    // The thread's EGL binding at the start, as the EGL handles it holds.
    struct Binding {
        void* display = nullptr;
        void* draw = nullptr;
        void* read = nullptr;
        void* context = nullptr;
    };
    Binding _binding;
    Ref<GLContext> _previous;  // the thread's current context of ours at the start
    bool _active = false;      // something to put back at the end
};

}  // namespace platform
