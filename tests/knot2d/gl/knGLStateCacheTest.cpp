/*
 * Proves when the GL state cache passes a request on to GL and when it drops it. The tests make a
 * request through a cached call, often change the same state with a raw GL call that the cache
 * does not see, repeat the request, and read the state back from GL itself. A raw change that
 * survives means the request was dropped; one that is overwritten means it reached GL. The cache
 * remembers earlier calls, so the order of raw and cached calls within a test decides its outcome.
 */
#include "knot2d/knGLStateCache.h"

#include <gtest/gtest.h>

#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>

#ifndef EGL_NO_X11
// Keeps the EGL platform header from pulling in Xlib, whose macros such as None and Bool clash
// with ordinary names. It has to stand before the EGL include to take effect.
#define EGL_NO_X11 1
#endif
#include <EGL/egl.h>

#include "mxmath/matrix.h"
#include "platform/foundation/Exception.h"
#include "support/TestSupport.h"
#include "support/knot2d/knGLTestContext.h"

namespace kn_gl_state_cache_test_cpp {

// Each test changes GL behind the cache's back where it needs to tell a
// skipped request (GL keeps the changed value) from one that reached GL.

using kngl_test::GLTest;

namespace {

// Starts from -1 because a failed query leaves the value untouched, and 0 would then pass for
// "nothing bound".
GLint integer(GLenum what) {
    GLint value = -1;
    glGetIntegerv(what, &value);
    return value;
}

// GL reports the 2D binding of the active unit alone, so the unit is switched for the query and
// then put back. Raw calls are used so that looking does not alter what the cache has recorded.
GLint textureOnUnit(GLuint unit) {
    GLint previous = integer(GL_ACTIVE_TEXTURE);
    glActiveTexture(GL_TEXTURE0 + unit);
    GLint bound = integer(GL_TEXTURE_BINDING_2D);
    glActiveTexture(static_cast<GLenum>(previous));
    return bound;
}

bool attributeEnabled(GLuint index) {
    GLint enabled = -1;
    glGetVertexAttribiv(index, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &enabled);
    return enabled == GL_TRUE;
}

GLuint newProgram() {
    const char* vs = "attribute vec4 a_position; void main() { gl_Position = a_position; }";
    const char* fs = "void main() { gl_FragColor = vec4(1.0); }";
    GLuint program = glCreateProgram();
    for (auto [type, source] : {std::pair{GLenum(GL_VERTEX_SHADER), vs}, std::pair{GLenum(GL_FRAGMENT_SHADER), fs}}) {
        GLuint shader = glCreateShader(type);
        glShaderSource(shader, 1, &source, nullptr);
        glCompileShader(shader);
        glAttachShader(program, shader);
        // A shader attached to a program is only marked for deletion here; GL frees it together
        // with the program.
        glDeleteShader(shader);
    }
    glLinkProgram(program);
    return program;
}

// Vertex array objects are an extension in GLES 2, so their entry points are looked up at run
// time. Either pointer can be null, which is why the tests assert both before calling them.
struct VAOFunctions {
    PFNGLGENVERTEXARRAYSOESPROC gen =
        reinterpret_cast<PFNGLGENVERTEXARRAYSOESPROC>(eglGetProcAddress("glGenVertexArraysOES"));
    PFNGLDELETEVERTEXARRAYSOESPROC remove =
        reinterpret_cast<PFNGLDELETEVERTEXARRAYSOESPROC>(eglGetProcAddress("glDeleteVertexArraysOES"));
};

class KNGLStateCacheTest : public GLTest {};

}  // namespace

TEST_F(KNGLStateCacheTest, UseProgramSkipsTheCurrentOneUntilItIsDeleted) {
    GLuint program = newProgram();
    knGLUseProgramCached(program);
    EXPECT_EQ(integer(GL_CURRENT_PROGRAM), static_cast<GLint>(program));

    // GL now has no program while the cache still remembers this one. A repeated request that got
    // through would read back as the program, not as 0.
    glUseProgram(0);
    knGLUseProgramCached(program);
    EXPECT_EQ(integer(GL_CURRENT_PROGRAM), 0) << "the repeated request should have been skipped";

    // Deleting forgets it, so the next request reaches GL.
    GLuint other = newProgram();
    knGLUseProgramCached(other);
    knGLUseProgramCached(program);
    knGLDeleteProgramCached(program);
    // GL only marks a program that is still current for deletion. Unbinding it lets GL free it and
    // gives the last check a known start of 0.
    glUseProgram(0);
    knGLUseProgramCached(other);
    EXPECT_EQ(integer(GL_CURRENT_PROGRAM), static_cast<GLint>(other));
    knGLDeleteProgramCached(other);
}

// The pair GL_ONE, GL_ZERO just overwrites the target, so the cache turns blending off for it
// instead of setting a function.
TEST_F(KNGLStateCacheTest, BlendFunctionTable) {
    struct Step {
        GLenum source, dest;
        bool blending;
        GLint glSource, glDest;  // as GL then reports them (when blending)
    };
    // The order matters: the second GL_ONE, GL_ZERO row follows blended rows and so shows blending
    // being switched off, and the row after it shows it coming back on.
    const Step steps[] = {
        {GL_ONE, GL_ZERO, false, 0, 0},
        {GL_ONE, GL_ONE_MINUS_SRC_ALPHA, true, GL_ONE, GL_ONE_MINUS_SRC_ALPHA},
        {GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, true, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA},
        {GL_ONE, GL_ZERO, false, 0, 0},
        {GL_DST_COLOR, GL_ZERO, true, GL_DST_COLOR, GL_ZERO},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message() << step.source << ", " << step.dest);
        knGLSetBlendFunc(step.source, step.dest);
        EXPECT_EQ(glIsEnabled(GL_BLEND) == GL_TRUE, step.blending);
        if (step.blending) {
            EXPECT_EQ(integer(GL_BLEND_SRC_RGB), step.glSource);
            EXPECT_EQ(integer(GL_BLEND_DST_RGB), step.glDest);
        }
    }
    // The same pair again is skipped: GL keeps what changed behind the cache.
    glDisable(GL_BLEND);
    // This is the pair of the last table row, hence the one the cache holds. Had the call reached
    // GL, blending would be on again.
    knGLSetBlendFunc(GL_DST_COLOR, GL_ZERO);
    EXPECT_FALSE(glIsEnabled(GL_BLEND));
}

TEST_F(KNGLStateCacheTest, TexturesAreCachedPerUnit) {
    GLuint textures[2];
    glGenTextures(2, textures);
    knGLBindTexture2DN(3, textures[0]);
    EXPECT_EQ(integer(GL_ACTIVE_TEXTURE), GL_TEXTURE3);
    EXPECT_EQ(textureOnUnit(3), static_cast<GLint>(textures[0]));
    knGLBindTexture2DUnit0(textures[1]);
    EXPECT_EQ(textureOnUnit(0), static_cast<GLint>(textures[1]));
    // Binding on unit 0 moves the active unit, so this checks that unit 3 was not overwritten on
    // the way.
    EXPECT_EQ(textureOnUnit(3), static_cast<GLint>(textures[0]));

    // Repeats are skipped per unit.
    glActiveTexture(GL_TEXTURE3);
    // Clears unit 3 in GL only; the cache still has textures[0] recorded there.
    glBindTexture(GL_TEXTURE_2D, 0);
    knGLBindTexture2DN(3, textures[0]);
    EXPECT_EQ(textureOnUnit(3), 0);
    // The same texture is already recorded for unit 3, yet unit 15 has had no request, so this one
    // must go through. Unit 15 is also the last the cache accepts.
    knGLBindTexture2DN(15, textures[0]);
    EXPECT_EQ(textureOnUnit(15), static_cast<GLint>(textures[0]));

    // Units count from 0, so unit 16 needs 17 slots, which is the number the message asks for.
    EXPECT_EQ(knot_test::assertionReason([&] { knGLBindTexture2DN(16, textures[0]); }),
              "knot2d ERROR: Increase kKNMaxActiveTexture to 17!");
    glDeleteTextures(2, textures);
}

TEST_F(KNGLStateCacheTest, DeletingATextureForgetsItOnEveryUnit) {
    GLuint texture = 0;
    glGenTextures(1, &texture);
    // Unit 9 is bound last and stays active. A deletion that forgot the texture on the active unit
    // alone would leave units 0 and 5 stale.
    for (GLuint unit : {0u, 5u, 9u}) knGLBindTexture2DN(unit, texture);
    knGLDeleteTextureCached(texture);
    for (GLuint unit : {0u, 5u, 9u}) EXPECT_EQ(textureOnUnit(unit), 0) << "GL unbinds a deleted texture";

    // A texture that comes back under the same name must be bound again on
    // every unit, not skipped as "already bound".
    for (GLuint unit : {0u, 5u, 9u}) {
        // GLES 2 lets a deleted name be bound again without generating it; the bind creates a new
        // texture under that name.
        knGLBindTexture2DN(unit, texture);
        EXPECT_EQ(textureOnUnit(unit), static_cast<GLint>(texture)) << "unit " << unit;
    }
    knGLDeleteTextureCached(texture);
}

TEST_F(KNGLStateCacheTest, VertexAttributeTable) {
    struct Step {
        unsigned flags;
        bool position, color, texCoords;
    };
    const Step steps[] = {
        {kKNVertexAttribFlag_PosColorTex, true, true, true},
        {kKNVertexAttribFlag_Position, true, false, false},
        {kKNVertexAttribFlag_Position | kKNVertexAttribFlag_TexCoords, true, false, true},
        {kKNVertexAttribFlag_None, false, false, false},
        {kKNVertexAttribFlag_Color, false, true, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.flags);
        knGLEnableVertexAttributes(step.flags);
        EXPECT_EQ(attributeEnabled(0), step.position);
        EXPECT_EQ(attributeEnabled(1), step.color);
        EXPECT_EQ(attributeEnabled(2), step.texCoords);
    }
    // Attributes whose state is already right are not touched: changed
    // behind the cache, attribute 1 stays as GL has it.
    glDisableVertexAttribArray(1);
    // The last table row left only colour enabled in the cache's record. This request therefore
    // enables attributes 0 and 2 and skips 1, which the raw call above had turned off.
    knGLEnableVertexAttributes(kKNVertexAttribFlag_PosColorTex);
    EXPECT_TRUE(attributeEnabled(0));
    EXPECT_FALSE(attributeEnabled(1));
    EXPECT_TRUE(attributeEnabled(2));
}

TEST_F(KNGLStateCacheTest, EnablingAttributesUnbindsAVertexArrayObject) {
    VAOFunctions vao;
    ASSERT_TRUE(vao.gen && vao.remove);
    GLuint object = 0;
    vao.gen(1, &object);
    // Bound through the cache, not by a raw call, so that the cache knows there is an object to
    // unbind.
    knGLBindVertexArray(object);
    EXPECT_EQ(integer(GL_VERTEX_ARRAY_BINDING_OES), static_cast<GLint>(object));
    knGLEnableVertexAttributes(kKNVertexAttribFlag_Position);
    EXPECT_EQ(integer(GL_VERTEX_ARRAY_BINDING_OES), 0);
    // Enabled attributes belong to the bound vertex array object, so this reads the default one,
    // in force after the unbinding.
    EXPECT_TRUE(attributeEnabled(0));
    vao.remove(1, &object);
}

TEST_F(KNGLStateCacheTest, ResetMakesEveryRequestReachGLAgain) {
    GLuint program = newProgram();
    GLuint texture = 0;
    glGenTextures(1, &texture);
    knGLUseProgramCached(program);
    knGLSetBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    knGLBindTexture2DN(2, texture);
    knGLEnableVertexAttributes(kKNVertexAttribFlag_PosColorTex);
    mxGLMatrixMode(MX_GL_MODELVIEW);
    // Moves the top matrix away from identity; otherwise the matrix check at the end would pass
    // without any reset.
    mxGLTranslatef(5, 6, 7);

    // GL loses it all (as a new context would have it).
    glUseProgram(0);
    glDisable(GL_BLEND);
    glActiveTexture(GL_TEXTURE2);
    glBindTexture(GL_TEXTURE_2D, 0);
    for (GLuint i = 0; i < 3; ++i) glDisableVertexAttribArray(i);

    // Without the reset the four requests below would equal the recorded ones and be dropped,
    // leaving GL with the cleared state.
    knGLResetStateCache();
    knGLUseProgramCached(program);
    knGLSetBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    knGLBindTexture2DN(2, texture);
    knGLEnableVertexAttributes(kKNVertexAttribFlag_PosColorTex);
    EXPECT_EQ(integer(GL_CURRENT_PROGRAM), static_cast<GLint>(program));
    EXPECT_TRUE(glIsEnabled(GL_BLEND));
    EXPECT_EQ(textureOnUnit(2), static_cast<GLint>(texture));
    for (GLuint i = 0; i < 3; ++i) EXPECT_TRUE(attributeEnabled(i)) << i;

    // The matrix stacks were freed: they come back with identity tops.
    mxMat4 top;
    mxGLReadMatrix(MX_GL_MODELVIEW, &top);
    mxMat4 identity;
    mxMat4SetIdentity(&identity);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(top.mat[i], identity.mat[i]);

    knGLDeleteProgramCached(program);
    knGLDeleteTextureCached(texture);
}

TEST_F(KNGLStateCacheTest, ResetForgetsTheBoundVertexArrayObject) {
    VAOFunctions vao;
    ASSERT_TRUE(vao.gen && vao.remove);
    GLuint first = 0;
    vao.gen(1, &first);
    knGLBindVertexArray(first);

    // A new context numbers its objects afresh, so its first vertex array
    // object usually has the old one's name; after the reset its bind must
    // still reach GL.
    platform::Ref<platform::GLContext> next = platform::GLContext::create(platform::GLAPI::GLES2);
    ASSERT_TRUE(next);
    ASSERT_TRUE(platform::GLContext::setCurrentContext(next));
    // If the old name stayed recorded and the new context handed out the same one, the bind below
    // would be dropped and GL would report 0.
    knGLResetStateCache();
    GLuint second = 0;
    vao.gen(1, &second);
    knGLBindVertexArray(second);
    EXPECT_EQ(integer(GL_VERTEX_ARRAY_BINDING_OES), static_cast<GLint>(second)) << "first " << first;
    vao.remove(1, &second);

    // Vertex array objects belong to one context, so each is deleted while its own is current. The
    // second reset stops the other context's state from being carried into this one.
    ASSERT_TRUE(platform::GLContext::setCurrentContext(context()));
    knGLResetStateCache();
    vao.remove(1, &first);
}

TEST_F(KNGLStateCacheTest, HooksDoNothing) {
    knGLEnableServerState(kKNGLServerStateNone);
    knGLEnableServerState(12345);
    knGLProjectionChanged();
    // GL keeps an error until it is asked for, so one check covers all three calls.
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

}  // namespace kn_gl_state_cache_test_cpp
