// The classic GL matrix calls for OpenGL ES 2.0, which has none of its own:
// three process-wide stacks (modelview, projection, texture) of which one is
// current. The director builds its projection here, every node pushes,
// multiplies in its transform and pops, and the shader programs read the
// tops for their matrix uniforms.
//
//   mxGLMatrixMode(MX_GL_MODELVIEW);
//   mxGLPushMatrix();
//   mxGLMultMatrix(&nodeTransform);
//   ... draw ...
//   mxGLPopMatrix();
//
// The stacks are created, each with an identity base, by the first call that
// needs them and live until mxGLFreeStacks. Only the engine's running thread
// may use them.
#pragma once

#include "mxmath/mat4.h"
#include "mxmath/mat4stack.h"

inline constexpr unsigned int MX_GL_MODELVIEW = 0x1700;
inline constexpr unsigned int MX_GL_PROJECTION = 0x1701;
inline constexpr unsigned int MX_GL_TEXTURE = 0x1702;

void mxGLEnsureStacks();
// Releases the three stacks; the next call re-creates them with identity tops.
void mxGLFreeStacks();

// Asserts "Invalid matrix mode specified" for anything but the three modes.
void mxGLMatrixMode(unsigned int mode);
void mxGLPushMatrix();
void mxGLPopMatrix();
void mxGLLoadIdentity();
void mxGLMultMatrix(const mxMat4* pIn);
void mxGLTranslatef(float x, float y, float z);
// Copies the top of the given mode's stack; any other mode leaves pOut alone.
void mxGLReadMatrix(unsigned int mode, mxMat4* pOut);
