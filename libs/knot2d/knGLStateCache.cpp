#include "knot2d/knGLStateCache.h"

#ifndef EGL_NO_X11
#define EGL_NO_X11 1
#endif
#include <EGL/egl.h>
#include <GLES2/gl2ext.h>

#include <string>

#include "knot2d/knMacros.h"
#include "knot2d/knTypes.h"
#include "mxmath/matrix.h"
#include "platform/foundation/Log.h"

namespace {

// "All bits set" marks a value the cache does not know, so the first request
// of it always reaches GL.
constexpr GLuint kUnknown = 0xFFFFFFFFu;

struct StateCache {
    GLuint currentProgram = kUnknown;
    GLenum blendSource = kUnknown;
    GLenum blendDest = kUnknown;
    GLuint boundTextures[kKNMaxActiveTexture];
    GLuint boundVAO = 0;
    bool positionEnabled = false;
    bool colorEnabled = false;
    bool texCoordsEnabled = false;

    StateCache() { forgetTextures(); }
    void forgetTextures() {
        for (GLuint& t : boundTextures) t = kUnknown;
    }
};

StateCache& cache() {
    static StateCache state;
    return state;
}

// Vertex array objects come from GL_OES_vertex_array_object on ES 2.0 (core
// on ES 3); the entry point is looked up once.
PFNGLBINDVERTEXARRAYOESPROC bindVertexArrayFunction() {
    static PFNGLBINDVERTEXARRAYOESPROC function = [] {
        auto f = reinterpret_cast<PFNGLBINDVERTEXARRAYOESPROC>(eglGetProcAddress("glBindVertexArrayOES"));
        if (!f) f = reinterpret_cast<PFNGLBINDVERTEXARRAYOESPROC>(eglGetProcAddress("glBindVertexArray"));
        return f;
    }();
    return function;
}

void bindVertexArray(GLuint vaoId) {
    if (auto bind = bindVertexArrayFunction()) {
        bind(vaoId);
    } else if (vaoId != 0) {
        platform::log("knot2d: vertex array objects are not available; cannot bind %u", vaoId);
    }
}

void setAttribute(GLuint index, bool wanted, bool& cached) {
    if (wanted == cached) return;
    if (wanted)
        glEnableVertexAttribArray(index);
    else
        glDisableVertexAttribArray(index);
    cached = wanted;
}

}  // namespace

void knGLResetStateCache() {
    mxGLFreeStacks();
    StateCache& s = cache();
    s.currentProgram = kUnknown;
    s.blendSource = kUnknown;
    s.blendDest = kUnknown;
    s.forgetTextures();
    // A new context starts with no vertex array object bound; keeping the old
    // entry would skip the first bind of that name in the new context.
    s.boundVAO = 0;
    s.positionEnabled = false;
    s.colorEnabled = false;
    s.texCoordsEnabled = false;
}

void knGLDeleteProgramCached(GLuint program) {
    StateCache& s = cache();
    if (program == s.currentProgram) s.currentProgram = kUnknown;
    glDeleteProgram(program);
}

void knGLUseProgramCached(GLuint program) {
    StateCache& s = cache();
    if (program == s.currentProgram) return;
    s.currentProgram = program;
    glUseProgram(program);
}

void knGLApplyBlendFunc(GLenum sfactor, GLenum dfactor) {
    if (knBlendFunc{sfactor, dfactor} == kKNBlendFuncDisable) {
        glDisable(GL_BLEND);
    } else {
        glEnable(GL_BLEND);
        glBlendFunc(sfactor, dfactor);
    }
}

void knGLSetBlendFunc(GLenum sfactor, GLenum dfactor) {
    StateCache& s = cache();
    if (sfactor == s.blendSource && dfactor == s.blendDest) return;
    s.blendSource = sfactor;
    s.blendDest = dfactor;
    knGLApplyBlendFunc(sfactor, dfactor);
}

void knGLBindTexture2DN(GLuint textureUnit, GLuint textureId) {
    if (textureUnit >= static_cast<GLuint>(kKNMaxActiveTexture)) {
        ::platform::assertionFailure(
            "knot2d ERROR: Increase kKNMaxActiveTexture to " + std::to_string(textureUnit + 1) + "!",
            "void knGLBindTexture2DN(GLuint, GLuint)");
    }
    StateCache& s = cache();
    if (s.boundTextures[textureUnit] == textureId) return;
    s.boundTextures[textureUnit] = textureId;
    glActiveTexture(GL_TEXTURE0 + textureUnit);
    glBindTexture(GL_TEXTURE_2D, textureId);
}

void knGLBindTexture2DUnit0(GLuint textureId) { knGLBindTexture2DN(0, textureId); }

void knGLDeleteTextureCached(GLuint textureId) {
    // GL unbinds a deleted texture from every unit, and may hand its name to
    // the next new texture: every unit that had it must forget it.
    for (GLuint& bound : cache().boundTextures)
        if (bound == textureId) bound = kUnknown;
    glDeleteTextures(1, &textureId);
}

void knGLBindVertexArray(GLuint vaoId) {
    StateCache& s = cache();
    if (s.boundVAO == vaoId) return;
    s.boundVAO = vaoId;
    bindVertexArray(vaoId);
}

void knGLEnableServerState(std::int32_t /*flags*/) {}

void knGLEnableVertexAttributes(unsigned int flags) {
    StateCache& s = cache();
    // Attribute arrays are state of the bound vertex array object; the
    // engine's plain arrays live in object 0.
    if (s.boundVAO != 0) {
        s.boundVAO = 0;
        bindVertexArray(0);
    }
    setAttribute(kKNVertexAttrib_Position, (flags & kKNVertexAttribFlag_Position) != 0, s.positionEnabled);
    setAttribute(kKNVertexAttrib_Color, (flags & kKNVertexAttribFlag_Color) != 0, s.colorEnabled);
    setAttribute(kKNVertexAttrib_TexCoords, (flags & kKNVertexAttribFlag_TexCoords) != 0, s.texCoordsEnabled);
}

void knGLProjectionChanged() {}

const knGLExtensionFunctions& knGLExtensions() {
    static const knGLExtensionFunctions functions = [] {
        knGLExtensionFunctions f;
        f.genVertexArrays = reinterpret_cast<PFNGLGENVERTEXARRAYSOESPROC>(eglGetProcAddress("glGenVertexArraysOES"));
        f.deleteVertexArrays =
            reinterpret_cast<PFNGLDELETEVERTEXARRAYSOESPROC>(eglGetProcAddress("glDeleteVertexArraysOES"));
        f.mapBuffer = reinterpret_cast<PFNGLMAPBUFFEROESPROC>(eglGetProcAddress("glMapBufferOES"));
        f.unmapBuffer = reinterpret_cast<PFNGLUNMAPBUFFEROESPROC>(eglGetProcAddress("glUnmapBufferOES"));
        return f;
    }();
    return functions;
}
