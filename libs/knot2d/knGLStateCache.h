// The GL state cache: the few free functions through which every engine draw
// changes GL state. Each remembers the value it last set and skips the GL call
// when asked for the same value again, so a node can state everything it needs
// before each draw and pay only for what really changes.
//
//   knGLUseProgramCached(program);                   // program->use() does this
//   knGLSetBlendFunc(_blendFunc.src, _blendFunc.dst);  // e.g. kKNBlendFuncPremultiplied
//   knGLBindTexture2DUnit0(textureName);
//   knGLEnableVertexAttributes(kKNVertexAttribFlag_PosColorTex);
//   glDrawArrays(...);
//
// The cache is process-wide and describes the one GL context current on the
// engine's running thread. Code drawing on another context (a loader thread)
// must call GL directly. After a context change, knGLResetStateCache puts
// every entry back to its start value, so the next request of each reaches GL.
#pragma once

#include <GLES2/gl2.h>

#include <cstdint>

// Texture units the cache tracks.
inline constexpr int kKNMaxActiveTexture = 16;

// Vertex attribute indices shared by every shader program and drawing node.
enum : GLuint {
    kKNVertexAttrib_Position = 0,
    kKNVertexAttrib_Color = 1,
    kKNVertexAttrib_TexCoords = 2,
};

// Bits of the mask given to knGLEnableVertexAttributes.
enum : unsigned int {
    kKNVertexAttribFlag_None = 0,
    kKNVertexAttribFlag_Position = 1 << 0,
    kKNVertexAttribFlag_Color = 1 << 1,
    kKNVertexAttribFlag_TexCoords = 1 << 2,
    kKNVertexAttribFlag_PosColorTex =
        kKNVertexAttribFlag_Position | kKNVertexAttribFlag_Color | kKNVertexAttribFlag_TexCoords,
};

// A node's GL server-state flags (its `glServerState`). No flag changes any
// state on OpenGL ES 2.0; nodes still hand theirs over before drawing.
enum knGLServerState : std::int32_t {
    kKNGLServerStateNone = 0,
};

// Frees the GL matrix stacks and puts every cached value back to its start:
// no program, unknown blend function, unknown texture on every unit, all
// three attribute arrays disabled, no vertex array object bound.
void knGLResetStateCache();

// Forgets the program when it is the current one, then deletes it.
void knGLDeleteProgramCached(GLuint program);
// glUseProgram, unless the program is current already.
void knGLUseProgramCached(GLuint program);

// Applies the pair through knGLApplyBlendFunc unless it is the cached pair.
void knGLSetBlendFunc(GLenum sfactor, GLenum dfactor);
// (GL_ONE, GL_ZERO) turns blending off; any other pair turns it on and sets it.
void knGLApplyBlendFunc(GLenum sfactor, GLenum dfactor);

// Binds the texture to GL_TEXTURE_2D on the unit (0 .. kKNMaxActiveTexture - 1)
// unless it is bound there already. A unit out of range is an assertion.
void knGLBindTexture2DN(GLuint textureUnit, GLuint textureId);
void knGLBindTexture2DUnit0(GLuint textureId);
// Forgets the texture on every unit that has it bound, then deletes it, so a
// later texture that gets the same name is bound again.
void knGLDeleteTextureCached(GLuint textureId);

// Binds the vertex array object (0: none) unless it is bound already.
void knGLBindVertexArray(GLuint vaoId);

// The server-state hook every drawing node calls; nothing to do on ES 2.0.
void knGLEnableServerState(std::int32_t flags);

// Unbinds any vertex array object, then makes attribute arrays 0, 1 and 2
// enabled exactly where their bit is set, touching only those that change.
void knGLEnableVertexAttributes(unsigned int flags);

// Called after every projection change; nothing depends on it yet.
void knGLProjectionChanged();

// Entry points of GL_OES_vertex_array_object and GL_OES_mapbuffer, looked up
// once; a member is null when the context lacks the extension.
struct knGLExtensionFunctions {
    void (*genVertexArrays)(GLsizei n, GLuint* arrays) = nullptr;
    void (*deleteVertexArrays)(GLsizei n, const GLuint* arrays) = nullptr;
    void* (*mapBuffer)(GLenum target, GLenum access) = nullptr;
    GLboolean (*unmapBuffer)(GLenum target) = nullptr;
};
const knGLExtensionFunctions& knGLExtensions();
