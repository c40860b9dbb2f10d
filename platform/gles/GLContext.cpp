/*
 * Creates OpenGL ES contexts on EGL, tracks which one each thread has current, and moves finished
 * frames from renderbuffers to layers. A context joins a share group when it is initialised;
 * renderbufferStorage() then gives the bound renderbuffer storage of a layer's size, and
 * presentRenderbuffer() hands over what was drawn there, as a shared texture where the driver
 * allows it and as pixels read back otherwise. The thread's slot and EGL's own binding are changed
 * together by makeCurrent() and GLContextScope. The group's mutex guards its list of contexts, and
 * each context's storage mutex guards its records of layer storage.
 */
#include "platform/gles/GLContext.h"

#include <GLES2/gl2ext.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <utility>

#include "platform/foundation/Exception.h"
#include "platform/foundation/ExitTime.h"
#include "platform/foundation/Log.h"
#include "platform/gles/EGLSupport.h"

// OpenGL ES 3.0 state that a caller on an ES 3 context may have changed;
// reading back must neither disturb it nor be redirected by it.
#ifndef GL_READ_FRAMEBUFFER
#define GL_READ_FRAMEBUFFER 0x8CA8
#endif
#ifndef GL_READ_FRAMEBUFFER_BINDING
#define GL_READ_FRAMEBUFFER_BINDING 0x8CAA
#endif
#ifndef GL_PACK_ROW_LENGTH
#define GL_PACK_ROW_LENGTH 0x0D02
#endif
#ifndef GL_PACK_SKIP_ROWS
#define GL_PACK_SKIP_ROWS 0x0D03
#endif
#ifndef GL_PACK_SKIP_PIXELS
#define GL_PACK_SKIP_PIXELS 0x0D04
#endif
#ifndef GL_PIXEL_PACK_BUFFER
#define GL_PIXEL_PACK_BUFFER 0x88EB
#endif
#ifndef GL_PIXEL_PACK_BUFFER_BINDING
#define GL_PIXEL_PACK_BUFFER_BINDING 0x88ED
#endif

namespace platform {

namespace {

// The calling thread's current context, retained while it is current. When
// the thread ends, the context is unbound and released there.
struct CurrentSlot {
    Ref<GLContext> context;
    ~CurrentSlot() {
        // Emptying the slot into a local keeps the context alive through the EGL calls below; its
        // count drops only when the local goes out of scope, after the unbinding.
        Ref<GLContext> old = std::exchange(context, nullptr);
        if (!old) return;
        eglBindAPI(EGL_OPENGL_ES_API);
        eglMakeCurrent(static_cast<EGLDisplay>(old->sharegroup()->display()->eglDisplay()), EGL_NO_SURFACE,
                       EGL_NO_SURFACE, EGL_NO_CONTEXT);
        eglReleaseThread();
    }
};

// Only its own thread reads it; its end lets the thread's context go.
PLATFORM_DESTROYED_AT_EXIT_BEGIN
thread_local CurrentSlot tCurrent;
PLATFORM_DESTROYED_AT_EXIT_END

EGLDisplay displayOf(const GLShareGroup* group) { return static_cast<EGLDisplay>(group->display()->eglDisplay()); }

// Renderer names of Mesa's rasterisers that run on the CPU.
constexpr const char* kSoftwareRenderers[] = {"llvmpipe", "softpipe", "swrast"};

const char* apiName(GLAPI api) { return api == GLAPI::GLES2 ? "OpenGL ES 2.0" : "unknown API"; }

// A software driver takes the vertex storage of every draw afresh from
// malloc, megabytes a frame for a large sprite batch. By default glibc gives
// such memory back to the system when it is freed (a block mapped on its
// own, or the top of the heap past 128 KB), so every frame paid a page fault
// for each of its pages. Fixed thresholds keep blocks of up to 32 MB in the
// heap and up to 64 MB free at its top. A process that sets the thresholds
// itself keeps its own.
void keepDriverBuffersInTheHeap() {
#if defined(__GLIBC__)
    // mallopt changes the whole process, so this runs once however many contexts are made.
    static std::once_flag once;
    std::call_once(once, [] {
        const char* tunables = std::getenv("GLIBC_TUNABLES");
        // One setting found in the environment leaves both thresholds alone, so that a half-tuned
        // process is not mixed with values from here.
        if (std::getenv("MALLOC_MMAP_THRESHOLD_") || std::getenv("MALLOC_TRIM_THRESHOLD_") ||
            (tunables && (std::strstr(tunables, "mmap_threshold") || std::strstr(tunables, "trim_threshold"))))
            return;
        // Setting either threshold also stops glibc from adjusting them by itself as blocks are
        // freed.
        mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
        mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
    });
#endif
}

std::string glString(GLenum name) {
    // glGetString returns null on an error, and a std::string must not be built from null.
    const GLubyte* s = glGetString(name);
    return s ? reinterpret_cast<const char*>(s) : "";
}

// Reverses the order of the rows, in place.
// Whole rows through a row buffer: this runs on every presented frame, also in
// unoptimised builds, where a byte-wise swap costs more than drawing the frame.
void flipRows(std::vector<std::uint8_t>& pixels, std::size_t stride, std::size_t rows) {
    std::vector<std::uint8_t> row(stride);
    // The two indices close in on the middle, and an odd middle row stays put: with 5 rows, 0 and
    // 4 are swapped, then 1 and 3, and row 2 is left. With no rows, bottom is set to 0 instead of
    // wrapping round, and the loop does not start.
    for (std::size_t top = 0, bottom = rows ? rows - 1 : 0; top < bottom; ++top, --bottom) {
        std::uint8_t* a = pixels.data() + top * stride;
        std::uint8_t* b = pixels.data() + bottom * stride;
        std::memcpy(row.data(), a, stride);
        std::memcpy(a, b, stride);
        std::memcpy(b, row.data(), stride);
    }
}

}  // namespace

// ---- GLShareGroup

GLShareGroup::GLShareGroup(GLDisplay* display, GLAPI api) : _display(display), _api(api) {}

std::size_t GLShareGroup::contextCount() const {
    // Contexts join and leave the group on their own threads, so even the count is taken under the
    // lock.
    std::lock_guard lock(_mutex);
    return _members.size();
}

std::string GLShareGroup::description() const {
    return platform::format("<%s = %p | %zu contexts>", className().c_str(), static_cast<const void*>(this),
                            contextCount());
}

// ---- GLContext

GLContext* GLContext::create(GLAPI api, GLShareGroup* shareGroup) {
    return makeAutoreleased<GLContext>([&](GLContext& context) { return context.initWithAPI(api, shareGroup); });
}

bool GLContext::initWithAPI(GLAPI api, GLShareGroup* shareGroup) {
    // A second run would overwrite the EGL handles that the destructor has to destroy. An attempt
    // that failed before _shareGroup was set may be repeated.
    platform::assertion(!_shareGroup, "GLContext is already initialised", "GLContext::initWithAPI");
    if (api != GLAPI::GLES2) {
        platform::log("GLContext: unsupported API %d", static_cast<int>(api));
        return false;
    }
    // EGL shares objects only between contexts of one display, so a given group decides the
    // display and the default one is used only for a new group.
    Ref<GLDisplay> display = shareGroup ? Ref<GLDisplay>(shareGroup->display()) : GLDisplay::defaultDisplay();
    if (!display) {
        platform::log("GLContext: no EGL display to create a context on");
        return false;
    }
    if (shareGroup && shareGroup->api() != api) {
        platform::log("GLContext: cannot share objects between %s and %s contexts", apiName(api),
                      apiName(shareGroup->api()));
        return false;
    }
    // The bound API is per-thread state in EGL, and eglCreateContext makes a context for whichever
    // API is bound.
    if (!eglBindAPI(EGL_OPENGL_ES_API)) {
        platform::log("GLContext: OpenGL ES is not available: %s", egl::lastErrorText().c_str());
        return false;
    }
    keepDriverBuffersInTheHeap();
    _api = api;
    // From here on the destructor has something to clean up: the failures below just return false
    // and leave the handles made so far to it.
    _shareGroup = shareGroup ? Ref<GLShareGroup>(shareGroup) : make<GLShareGroup>(display, api);

    EGLDisplay eglDisplay = static_cast<EGLDisplay>(display->eglDisplay());
    EGLConfig eglConfig = static_cast<EGLConfig>(display->eglConfig());
    // Version 2 is a minimum: EGL may answer with a later, compatible version. That is why
    // readStrings() takes the major version from the driver's string and the ES 3 state is handled
    // further down.
    const EGLint attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    {
        // Holding the lock keeps the chosen share context alive until EGL
        // has made the new context.
        std::lock_guard lock(_shareGroup->_mutex);
        // One member is enough to share with, as all contexts of a group share the same objects.
        // An empty group, whether new or with its contexts gone, starts with a context that shares
        // with none.
        EGLContext share =
            _shareGroup->_members.empty() ? EGL_NO_CONTEXT : static_cast<EGLContext>(_shareGroup->_members.front());
        _context = eglCreateContext(eglDisplay, eglConfig, share, attributes);
    }
    if (_context == EGL_NO_CONTEXT) {
        _context = nullptr;
        platform::log("GLContext: eglCreateContext failed: %s", egl::lastErrorText().c_str());
        return false;
    }
    // Without surfaceless support a context can be made current only with a surface, so it gets a
    // pbuffer of one pixel. Drawing goes to framebuffer objects, so its size does not matter to
    // them.
    if (!display->supportsSurfaceless()) {
        const EGLint size[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
        _surface = eglCreatePbufferSurface(eglDisplay, eglConfig, size);
        if (_surface == EGL_NO_SURFACE) {
            _surface = nullptr;
            platform::log("GLContext: eglCreatePbufferSurface failed: %s", egl::lastErrorText().c_str());
            return false;
        }
    }
    // The context joins the group last, once it has proved usable, so no other context is ever
    // created to share with one that failed here.
    if (!readStrings()) return false;

    std::lock_guard lock(_shareGroup->_mutex);
    _shareGroup->_members.push_back(_context);
    return true;
}

GLContext::~GLContext() {
    // Without a share group initialisation stopped before any EGL object was made.
    if (!_shareGroup) return;
    EGLDisplay display = displayOf(_shareGroup.get());
    if (std::any_of(_storage.begin(), _storage.end(), [](const auto& e) { return e.second.texture != 0; })) {
        // The textures belong to the share group, which may outlive this
        // context: delete them with it current for a moment.
        const egl::SavedBinding saved = egl::SavedBinding::current();
        // This goes round makeCurrent() on purpose: the thread's slot would retain a context that
        // is already being destroyed.
        const bool current = makeCurrentOnThisThread();
        for (auto& [name, storage] : _storage) {
            // With no context of the group current, glDeleteTextures would act on the wrong
            // context or on none. The layer is told to forget the texture, and the name is zeroed
            // so that releaseStorage() destroys only the EGL image, which needs no current
            // context.
            if (!current) {
                if (Ref<GLLayer> layer = storage.layer.lock(); layer && storage.texture)
                    layer->forgetFrameTexture(storage.texture);
                storage.texture = 0;  // left to the share group
            }
            releaseStorage(storage);
        }
        if (current) saved.restore(display);
    }
    {
        // The handle leaves the list before it is destroyed, under the lock that initWithAPI()
        // holds while it shares with a member; otherwise a new context could be given a dead
        // handle. For a context that never joined, nothing is found.
        std::lock_guard lock(_shareGroup->_mutex);
        auto& members = _shareGroup->_members;
        members.erase(std::remove(members.begin(), members.end(), _context), members.end());
    }
    if (_surface) eglDestroySurface(display, static_cast<EGLSurface>(_surface));
    if (_context) eglDestroyContext(display, static_cast<EGLContext>(_context));
}

// Picks the surface in order: the given window surface, the context's own pbuffer, none. Only
// EGL's binding changes, not the thread's slot, so a caller must either record the context there
// or put the old binding back.
bool GLContext::makeCurrentOnThisThread(void* window) const {
    EGLSurface surface = window     ? static_cast<EGLSurface>(window)
                         : _surface ? static_cast<EGLSurface>(_surface)
                                    : EGL_NO_SURFACE;
    return eglBindAPI(EGL_OPENGL_ES_API) &&
           eglMakeCurrent(displayOf(_shareGroup.get()), surface, surface, static_cast<EGLContext>(_context));
}

// Makes the new context current for a moment to read its strings, which also
// proves that it can be made current at all, then puts back whatever this
// thread had current before (ours or a window shell's).
bool GLContext::readStrings() {
    const egl::SavedBinding saved = egl::SavedBinding::current();
    if (!makeCurrentOnThisThread()) {
        // The error text is taken before restore(), whose EGL calls would replace it.
        platform::log("GLContext: the new context cannot be made current: %s", egl::lastErrorText().c_str());
        // The switch failed, so if nothing was bound before there is nothing to unbind, and no
        // fallback display is given.
        saved.restore(EGL_NO_DISPLAY);
        return false;
    }
    _renderer = glString(GL_RENDERER);
    _vendor = glString(GL_VENDOR);
    _version = glString(GL_VERSION);
    _extensions = glString(GL_EXTENSIONS);
    saved.restore(displayOf(_shareGroup.get()));

    std::istringstream words(_extensions);
    // Splitting at white space lets hasExtension() compare whole names, so that one extension is
    // not taken for another that merely begins with the same letters.
    for (std::string word; words >> word;) _extensionSet.insert(word);
    int major = 0, minor = 0;
    // A version string beginning "OpenGL ES 3.2" sets the major version to 3. Both numbers have to
    // be read; a string of another form leaves _majorVersion at its initial value.
    if (std::sscanf(_version.c_str(), "OpenGL ES %d.%d", &major, &minor) == 2) _majorVersion = major;
    // Has to follow the filling of _extensionSet, which it consults through hasExtension().
    setStoresFramesInTextures(true);
    return true;
}

// Enabling is a request: it takes effect only if GL can back a renderbuffer with an EGL image, EGL
// can make an image of a 2D texture, and both entry points are found. renderbufferStorage() reads
// the flag, so storage that already exists stays as it is.
void GLContext::setStoresFramesInTextures(bool enabled) {
    EGLDisplay display = displayOf(_shareGroup.get());
    _frameTextures = enabled && hasExtension("GL_OES_EGL_image") &&
                     egl::listHas(eglQueryString(display, EGL_EXTENSIONS), "EGL_KHR_gl_texture_2D_image") &&
                     eglGetProcAddress("eglCreateImageKHR") &&
                     eglGetProcAddress("glEGLImageTargetRenderbufferStorageOES");
}

bool GLContext::setCurrentContext(GLContext* context) { return makeCurrent(context, nullptr); }

// Binds the context in EGL and records it in the thread's slot, or unbinds the recorded one for a
// null context. With a window, that surface is used for both drawing and reading. On failure the
// slot keeps what it held.
bool GLContext::makeCurrent(GLContext* context, void* window) {
    CurrentSlot& slot = tCurrent;
    if (!context) {
        // Released once it is no longer current.
        Ref<GLContext> old = std::exchange(slot.context, nullptr);
        if (old) {
            eglBindAPI(EGL_OPENGL_ES_API);
            if (!eglMakeCurrent(displayOf(old->_shareGroup.get()), EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT))
                platform::log("GLContext: cannot unbind %s: %s", old->description().c_str(),
                              egl::lastErrorText().c_str());
        }
        return true;
    }
    // The slot alone does not prove that the context is current, since a window shell may have
    // called eglMakeCurrent itself; EGL is asked too. Without a window any surface will do, so a
    // context already current on a window stays on it.
    if (slot.context == context && eglGetCurrentContext() == static_cast<EGLContext>(context->_context) &&
        (!window || eglGetCurrentSurface(EGL_DRAW) == static_cast<EGLSurface>(window)))
        return true;
    if (!context->makeCurrentOnThisThread(window)) {
        platform::log("GLContext: cannot make %s current: %s", context->description().c_str(),
                      egl::lastErrorText().c_str());
        return false;
    }
    // Recorded only after EGL has switched. The assignment may drop the last reference to the
    // previous context, which by now is no longer current here.
    slot.context = context;
    return true;
}

// Reports the slot, not EGL's binding: a context that other code made current directly does not
// show up here.
GLContext* GLContext::currentContext() { return tCurrent.context.get(); }

bool GLContext::rendersInSoftware() const {
    // Looks for a part of the string, because drivers add details after the name, as in "llvmpipe
    // (LLVM ...)".
    return std::any_of(std::begin(kSoftwareRenderers), std::end(kSoftwareRenderers),
                       [&](const char* name) { return _renderer.find(name) != std::string::npos; });
}

bool GLContext::hasExtension(std::string_view name) const { return _extensionSet.find(name) != _extensionSet.end(); }

bool GLContext::checkCurrent(const char* operation) const {
    // GL calls act on whatever context the thread has current, so going on with another one would
    // read or change that context's objects. The methods that touch bound state ask here first.
    if (currentContext() == this) return true;
    platform::log("GLContext: %s needs %s to be current on this thread", operation, description().c_str());
    return false;
}

// Gives the bound renderbuffer storage of the layer's pixel size and records the pair in _storage,
// where presentRenderbuffer() looks it up by renderbuffer name. The size is fixed at this call:
// when the layer's size changes, the caller has to call again to get storage that fits.
bool GLContext::renderbufferStorage(GLenum target, GLLayer* layer) {
    if (target != GL_RENDERBUFFER) {
        platform::log("GLContext: renderbufferStorage: target 0x%04X is not GL_RENDERBUFFER", target);
        return false;
    }
    if (!layer) {
        platform::log("GLContext: renderbufferStorage: no layer");
        return false;
    }
    if (!checkCurrent("renderbufferStorage")) return false;
    GLint bound = 0;
    glGetIntegerv(GL_RENDERBUFFER_BINDING, &bound);
    // Name 0 means that no renderbuffer is bound, and there is nothing to give storage to.
    if (bound == 0) {
        platform::log("GLContext: renderbufferStorage: no renderbuffer is bound");
        return false;
    }

    const GLsizei width = layer->pixelWidth();
    const GLsizei height = layer->pixelHeight();
    GLint maxSize = 0;
    glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &maxSize);
    // Asking GL for more than this would leave an error in the caller's queue, so the size is
    // checked beforehand.
    if (width > maxSize || height > maxSize) {
        platform::log("GLContext: renderbufferStorage: %dx%d pixels exceed the largest renderbuffer (%d)", width,
                      height, maxSize);
        return false;
    }

    // GL_RGB565 is renderable on every ES 2 context, while 8 bits a channel need the extension or
    // ES 3. The fallback GL_RGBA4 keeps an alpha channel at lower precision.
    GLenum format = GL_RGB565;
    if (layer->colorFormat() == GLColorFormat::RGBA8) {
        if (hasExtension("GL_OES_rgb8_rgba8") || _majorVersion >= 3) {
            format = GL_RGBA8_OES;
        } else {
            format = GL_RGBA4;
            platform::log("GLContext: no GL_OES_rgb8_rgba8; the layer gets GL_RGBA4 storage");
        }
    }
    GLuint texture = 0;
    void* image = nullptr;
    // Only 8-bit RGBA can be backed by a texture. A result of 0, for any reason, falls through to
    // ordinary renderbuffer storage, which is read back at each present.
    if (format == GL_RGBA8_OES && _frameTextures) texture = textureStorage(width, height, image);
    if (!texture) glRenderbufferStorage(GL_RENDERBUFFER, format, width, height);
    if (texture) {
        // Mesa keeps drawing into the old storage through a framebuffer the
        // renderbuffer was attached to before its image changed, until it is
        // attached again.
        GLint framebuffer = 0, type = 0, attached = 0;
        glGetIntegerv(GL_FRAMEBUFFER_BINDING, &framebuffer);
        // The attachment is queried only on a framebuffer object; framebuffer 0 has no
        // GL_COLOR_ATTACHMENT0, and asking for it would raise a GL error.
        if (framebuffer != 0) {
            glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                                                  GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE, &type);
            glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                                                  GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME, &attached);
            // An attachment of another kind or name is the caller's and stays untouched; a texture
            // may carry the same number as the renderbuffer, hence the check of the type.
            if (type == GL_RENDERBUFFER && attached == bound)
                glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER,
                                          static_cast<GLuint>(bound));
        }
    }

    // Checked through the storage itself rather than glGetError, which
    // would also swallow errors the caller has not looked at yet.
    GLint madeWidth = -1, madeHeight = -1;
    // The start values of -1 survive a query that fails, and so cannot pass for a size that was
    // really made.
    glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_WIDTH, &madeWidth);
    glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_HEIGHT, &madeHeight);
    const auto name = static_cast<GLuint>(bound);
    LayerStorage made{WeakRef<GLLayer>(layer), width, height, texture, image};
    std::lock_guard lock(_storageMutex);
    // A layer backs one renderbuffer at a time.
    for (auto it = _storage.begin(); it != _storage.end();) {
        // Three kinds of record go: the old one of this renderbuffer, any other renderbuffer's for
        // this layer, and those whose layer is gone. If a layer moves from renderbuffer 1 to 2,
        // record 1 is dropped and presenting 1 fails from then on. This comes before the size
        // check, so after a failed call the layer has no record either.
        if (it->first == name || it->second.layer.get() == layer || !it->second.layer.get()) {
            releaseStorage(it->second);
            it = _storage.erase(it);
        } else {
            ++it;
        }
    }
    if (madeWidth != width || madeHeight != height) {
        platform::log("GLContext: renderbufferStorage: no storage of %dx%d pixels for renderbuffer %u", width, height,
                      name);
        // The new record is not in the map yet, so its texture and image have to be released by
        // hand.
        releaseStorage(made);
        return false;
    }
    _storage[name] = std::move(made);
    return true;
}

// Makes an RGBA texture, wraps it in an EGL image and makes that image the storage of the bound
// renderbuffer, so that drawing into the renderbuffer fills the texture. Returns 0 with image
// untouched if any step up to the image fails; otherwise the caller takes over both the texture
// and the image and gives them back through releaseStorage().
GLuint GLContext::textureStorage(GLsizei width, GLsizei height, void*& image) {
    if (width <= 0 || height <= 0) return 0;
    auto createImage = reinterpret_cast<PFNEGLCREATEIMAGEKHRPROC>(eglGetProcAddress("eglCreateImageKHR"));
    // Not called here, but required all the same: without it releaseStorage() could not destroy
    // the image again.
    auto destroyImage = reinterpret_cast<PFNEGLDESTROYIMAGEKHRPROC>(eglGetProcAddress("eglDestroyImageKHR"));
    auto targetStorage = reinterpret_cast<PFNGLEGLIMAGETARGETRENDERBUFFERSTORAGEOESPROC>(
        eglGetProcAddress("glEGLImageTargetRenderbufferStorageOES"));
    if (!createImage || !destroyImage || !targetStorage) return 0;

    // The caller's texture binding is put back below, since this method must not disturb the
    // drawing code's state.
    GLint boundTexture = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &boundTexture);
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    // The texture has only level 0, and the default minifying filter expects mipmaps, without
    // which it could not be sampled. Clamping is what ES 2 requires for sizes that are not powers
    // of two.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // Sized where the context can (ES 3), so that the renderbuffer reports
    // GL_RGBA8 as it would with storage of its own.
    const GLint internal = _majorVersion >= 3 ? GL_RGBA8_OES : GL_RGBA;
    // Null pixels reserve the memory without filling it, so the contents are undefined until the
    // caller clears or draws.
    glTexImage2D(GL_TEXTURE_2D, 0, internal, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(boundTexture));

    const EGLint attributes[] = {EGL_GL_TEXTURE_LEVEL_KHR, 0, EGL_NONE};
    // The texture name means something only within its share group, so the image is made with this
    // context, which renderbufferStorage() has checked to be current.
    EGLImageKHR made =
        createImage(displayOf(_shareGroup.get()), static_cast<EGLContext>(_context), EGL_GL_TEXTURE_2D_KHR,
                    reinterpret_cast<EGLClientBuffer>(static_cast<std::uintptr_t>(texture)), attributes);
    if (made == EGL_NO_IMAGE_KHR) {
        platform::log("GLContext: no EGL image of a frame texture (%s); the frame is read back at every present",
                      egl::lastErrorText().c_str());
        glDeleteTextures(1, &texture);
        return 0;
    }
    // Acts on the renderbuffer bound at the moment, the one whose name renderbufferStorage() has
    // read.
    targetStorage(GL_RENDERBUFFER, made);
    image = made;
    return texture;
}

void* GLContext::currentDrawSurface() {
    // Turns EGL's constant for no surface into a plain null for callers that do not see EGL's
    // types.
    EGLSurface surface = eglGetCurrentSurface(EGL_DRAW);
    return surface == EGL_NO_SURFACE ? nullptr : surface;
}

bool GLContext::swapBuffers(void* surface) {
    if (!checkCurrent("swapBuffers")) return false;
    // The surface has to be the one this thread is drawing to; a different one is refused before
    // any swap is tried.
    if (eglGetCurrentSurface(EGL_DRAW) != static_cast<EGLSurface>(surface) ||
        !eglSwapBuffers(displayOf(_shareGroup.get()), static_cast<EGLSurface>(surface))) {
        platform::log("GLContext: cannot swap the buffers of %p: %s", surface, egl::lastErrorText().c_str());
        return false;
    }
    return true;
}

// Tells the layer first, so that it lets go of the texture name before the name dies, then
// destroys the image and the texture. Unless the texture is already zeroed, this context or one of
// its group must be current. The fields are cleared as they are released, which makes a second
// call harmless.
void GLContext::releaseStorage(LayerStorage& storage) {
    if (Ref<GLLayer> layer = storage.layer.lock(); layer && storage.texture) layer->forgetFrameTexture(storage.texture);
    if (storage.image) {
        auto destroyImage = reinterpret_cast<PFNEGLDESTROYIMAGEKHRPROC>(eglGetProcAddress("eglDestroyImageKHR"));
        if (destroyImage) destroyImage(displayOf(_shareGroup.get()), static_cast<EGLImageKHR>(storage.image));
        storage.image = nullptr;
    }
    if (storage.texture) glDeleteTextures(1, &storage.texture);
    storage.texture = 0;
}

// Hands the bound renderbuffer's picture to the layer recorded for it. With texture storage the
// layer gets the texture and a callback that reads the pixels on demand; otherwise the pixels are
// read back at once into _frame.
bool GLContext::presentRenderbuffer(GLenum target) {
    if (target != GL_RENDERBUFFER) {
        platform::log("GLContext: presentRenderbuffer: target 0x%04X is not GL_RENDERBUFFER", target);
        return false;
    }
    if (!checkCurrent("presentRenderbuffer")) return false;
    GLint bound = 0;
    glGetIntegerv(GL_RENDERBUFFER_BINDING, &bound);
    const auto name = static_cast<GLuint>(bound);

    Ref<GLLayer> layer;
    GLsizei width = 0, height = 0;
    GLuint texture = 0;
    {
        // The lock covers only the lookup. The values are copied out and the layer is held by a
        // strong reference, so it stays alive through the GL calls and presentFrame() below.
        std::lock_guard lock(_storageMutex);
        auto found = _storage.find(name);
        if (name == 0 || found == _storage.end()) {
            platform::log("GLContext: presentRenderbuffer: renderbuffer %u has no storage from a layer", name);
            return false;
        }
        layer = found->second.layer.lock();
        width = found->second.width;
        height = found->second.height;
        texture = found->second.texture;
        // The record outlived its layer, since it holds only a weak reference. The context is
        // current here, so the texture can be deleted properly.
        if (!layer) {
            releaseStorage(found->second);
            _storage.erase(found);
            platform::log("GLContext: presentRenderbuffer: the layer of renderbuffer %u is gone", name);
            return false;
        }
    }
    // A renderbuffer deleted since, whose name GL handed out again, has other
    // storage or none; it must not show up in the layer.
    GLint nowWidth = -1, nowHeight = -1;
    glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_WIDTH, &nowWidth);
    glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_HEIGHT, &nowHeight);
    if (nowWidth != width || nowHeight != height) {
        std::lock_guard lock(_storageMutex);
        // Looked up afresh, because the lock was let go since the first lookup and the record may
        // have been replaced or erased.
        if (auto found = _storage.find(name); found != _storage.end()) {
            releaseStorage(found->second);
            _storage.erase(found);
        }
        platform::log("GLContext: presentRenderbuffer: renderbuffer %u no longer has its layer's storage", name);
        return false;
    }

    if (texture && width > 0 && height > 0) {
        // The frame stays where it was drawn. Other contexts of the share
        // group (a compositor) see it once this one has flushed.
        glFlush();
        PendingFrame pending{width, height, layer->isOpaque(), nullptr};
        // Reading back is put off until someone asks for the pixels. The callback retains the
        // context for as long as the callback itself exists, and makes it current only for its own
        // duration. The Picture passed in must already carry its width and height, as readPixels()
        // takes the size from there.
        pending.read = [self = Ref<GLContext>(this), texture](Picture& frame) {
            GLContextScope current(self.get());
            if (!current) return false;
            {
                std::lock_guard lock(self->_storageMutex);
                // By the time of the call the renderbuffer may have new storage, and the old
                // texture may be deleted or its name handed out again. A texture still found in a
                // record has not been released.
                const bool stillOurs = std::any_of(self->_storage.begin(), self->_storage.end(),
                                                   [&](const auto& e) { return e.second.texture == texture; });
                if (!stillOurs) {
                    platform::log("GLContext: the frame of texture %u is gone before it was read", texture);
                    return false;
                }
            }
            return self->readPixels(
                [texture] { glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0); },
                frame, "texture", texture);
        };
        layer->presentFrame(pending, FrameTexture{_shareGroup.get(), texture, width, height, layer->isOpaque()});
        return true;
    }

    _frame.width = width;
    _frame.height = height;
    _frame.opaque = layer->isOpaque();
    // Four bytes a pixel, widened to size_t before multiplying so that a large frame does not
    // overflow int.
    _frame.pixels.resize(static_cast<std::size_t>(width) * 4 * static_cast<std::size_t>(height));
    // A layer without area still gets its present, with an empty picture, but there is nothing for
    // GL to read.
    if (width == 0 || height == 0) {
        layer->presentFrame(_frame);
        return true;
    }
    if (!readPixels([name] { glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, name); },
                    _frame, "renderbuffer", name))
        return false;
    layer->presentFrame(_frame);
    return true;
}

// Reads an image into frame.pixels as tightly packed RGBA, top row first. The attach function puts
// the image on colour attachment 0 of a temporary framebuffer, so one routine serves textures and
// renderbuffers alike. The framebuffer and pack state it changes is saved first and put back on
// success and failure.
bool GLContext::readPixels(const std::function<void()>& attach, Picture& frame, const char* what, GLuint name) {
    const GLsizei width = frame.width, height = frame.height;
    const std::size_t stride = static_cast<std::size_t>(width) * 4;
    frame.pixels.resize(stride * static_cast<std::size_t>(height));
    if (width <= 0 || height <= 0) return true;

    // ES 2 does not know these queries, and asking would leave a GL error for the caller to
    // stumble on.
    const bool es3 = _majorVersion >= 3;
    GLint drawFramebuffer = 0, readFramebuffer = 0, packAlignment = 4;
    GLint packRowLength = 0, packSkipRows = 0, packSkipPixels = 0, packBuffer = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &drawFramebuffer);
    glGetIntegerv(GL_PACK_ALIGNMENT, &packAlignment);
    if (es3) {
        glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &readFramebuffer);
        glGetIntegerv(GL_PACK_ROW_LENGTH, &packRowLength);
        glGetIntegerv(GL_PACK_SKIP_ROWS, &packSkipRows);
        glGetIntegerv(GL_PACK_SKIP_PIXELS, &packSkipPixels);
        glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &packBuffer);
    }

    GLuint framebuffer = 0;
    glGenFramebuffers(1, &framebuffer);
    // On ES 3 this target sets both the drawing and the reading framebuffer, which is why both
    // were saved.
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    attach();
    const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    if (status == GL_FRAMEBUFFER_COMPLETE) {
        // Rows must lie exactly stride bytes apart for flipRows(). With an alignment of 8 left by
        // the caller, a row of 3 pixels, 12 bytes, would be padded to 16 and overrun the buffer.
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        if (es3) {
            glPixelStorei(GL_PACK_ROW_LENGTH, 0);
            glPixelStorei(GL_PACK_SKIP_ROWS, 0);
            glPixelStorei(GL_PACK_SKIP_PIXELS, 0);
            // With a pack buffer bound, glReadPixels would take the pointer below as an offset
            // into that buffer instead of an address in memory.
            glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
        }
        glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, frame.pixels.data());
    }

    // Order matters on ES 3: this call sets both framebuffer bindings, and the reading one is then
    // corrected below.
    glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(drawFramebuffer));
    glPixelStorei(GL_PACK_ALIGNMENT, packAlignment);
    if (es3) {
        glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(readFramebuffer));
        glPixelStorei(GL_PACK_ROW_LENGTH, packRowLength);
        glPixelStorei(GL_PACK_SKIP_ROWS, packSkipRows);
        glPixelStorei(GL_PACK_SKIP_PIXELS, packSkipPixels);
        glBindBuffer(GL_PIXEL_PACK_BUFFER, static_cast<GLuint>(packBuffer));
    }
    glDeleteFramebuffers(1, &framebuffer);

    // Reported only now, so that the caller's GL state is already restored when the method fails.
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        platform::log("GLContext: presentRenderbuffer: cannot read %s %u (framebuffer status 0x%04X)", what, name,
                      status);
        return false;
    }
    // GL reads bottom row first; frames are top row first.
    flipRows(frame.pixels, stride, static_cast<std::size_t>(height));
    return true;
}

// ---- GLContextScope

GLContextScope::GLContextScope() : _previous(GLContext::currentContext()), _active(true) {
    // The other constructors delegate to this one first, so both EGL's binding and the slot's
    // context are saved before they switch. They are kept apart because the binding may belong to
    // a window shell and not be in the slot at all. Used alone, this constructor switches nothing
    // but still restores at the end.
    const egl::SavedBinding saved = egl::SavedBinding::current();
    _binding = {saved.display, saved.draw, saved.read, saved.context};
}

GLContextScope::GLContextScope(GLContext* context) : GLContextScope() {
    // A null context is valid: it unbinds the recorded one and the scope counts as active.
    _active = GLContext::setCurrentContext(context);
}

GLContextScope::GLContextScope(GLContext* context, void* windowSurface) : GLContextScope() {
    _active = GLContext::makeCurrent(context, windowSurface);
}

GLContextScope::~GLContextScope() {
    // After a failed switch the slot still holds the previous context, and the scope leaves the
    // binding alone.
    if (!_active) return;
    // EGL first, then the record of which context of ours is current: the
    // context this scope made current may lose its last count there, and it
    // must no longer be current when it is destroyed.
    const egl::SavedBinding saved{_binding.display, _binding.draw, _binding.read, _binding.context};
    eglBindAPI(EGL_OPENGL_ES_API);
    // If nothing was bound before, the display current now is the one to unbind from; if nothing
    // is current now either, restore() does nothing.
    saved.restore(eglGetCurrentDisplay());
    tCurrent.context = _previous;
}

std::string GLContext::description() const {
    // The renderer is still empty when a failure during initialisation is logged, before
    // readStrings() has filled it.
    return platform::format("<%s = %p | %s, %s>", className().c_str(), static_cast<const void*>(this), apiName(_api),
                            _renderer.empty() ? "no renderer" : _renderer.c_str());
}

}  // namespace platform
