/*
 * Checks shader programs and the shared cache of built-in ones against a live GL context, mostly
 * by asking GL itself what happened: link status, attribute locations, uniform values and drawn
 * pixels. Custom programs go through linkedProgram(), which compiles, binds, links and looks up
 * uniforms in that order, while the built-ins are fetched by key from KNShaderCache.
 * uniformFloats() reads values back from GL rather than from the program's own uniform cache, so a
 * skipped upload can be told from a sent one. The tests share process-wide state, namely the
 * shader cache, the matrix stacks, the GL state cache and the random() sequence, so several of
 * them set that state up before relying on it.
 */
#include "knot2d/KNGLProgram.h"

#include <gtest/gtest.h>

#include <GLES2/gl2.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "knot2d/KNDirector.h"
#include "knot2d/KNShaderCache.h"
#include "knot2d/knGLStateCache.h"
#include "mxmath/matrix.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/Log.h"
#include "support/TestSupport.h"
#include "support/knot2d/knGLTestContext.h"

namespace kngl_program_test_cpp {

using kngl_test::GLTest;
using platform::Ref;

namespace {

// KN_MVPMatrix is used here without a declaration, so this source compiles only because
// KNGLProgram puts its built-in block in front. Handing the text straight to glShaderSource would
// fail.
constexpr const char* kPlainVertex =
    "attribute vec4 a_position;\n"
    "void main() { gl_Position = KN_MVPMatrix * a_position; }\n";

// It writes a constant and declares no uniforms or varyings, so it links with any valid vertex
// stage and adds nothing to the uniforms a test looks at.
constexpr const char* kPlainFragment = "void main() { gl_FragColor = vec4(1.0); }\n";

// A linked program of the two sources with a_position at 0, or null.
Ref<KNGLProgram> linkedProgram(const char* vertex, const char* fragment) {
    Ref<KNGLProgram> program = KNGLProgram::programWithVertexShaderByteArray(vertex, fragment);
    if (!program) return nullptr;
    // The binding has to come before link(), because GL applies attribute locations only when a
    // program is linked.
    program->addAttribute(kKNAttributeNamePosition, kKNVertexAttrib_Position);
    if (!program->link()) return nullptr;
    // Uniform locations exist only after a successful link, so this step cannot move up. Without
    // it the program has not looked up its built-in uniforms, and the tests that ask for usesMV()
    // or usesTime() depend on them.
    program->updateUniforms();
    return program;
}

// Reads one uniform back from GL. The count must cover the whole uniform, 4 for a vec4 and 16 for
// a mat4, since glGetUniformfv writes all its components whatever the vector holds. An array has
// to be read one element at a time, by a name such as "u_values[1]".
std::vector<GLfloat> uniformFloats(GLuint program, const char* name, int count) {
    // GL leaves the buffer alone when a query fails, for instance at location -1, so -99 shows up
    // in the failed comparison instead of a believable 0.
    std::vector<GLfloat> values(static_cast<std::size_t>(count), -99.0f);
    GLint location = glGetUniformLocation(program, name);
    glGetUniformfv(program, location, values.data());
    return values;
}

// Adds nothing to GLTest except a suite name; makeTarget(), makeTexture(), pixel() and size() are
// inherited from it.
class KNGLProgramTest : public GLTest {};

}  // namespace

// --- the built-in programs ---------------------------------------------------

TEST_F(KNGLProgramTest, AllEightBuiltinsCompileAndLinkWithTheirAttributes) {
    struct Row {
        const char* key;
        std::vector<std::pair<const char*, GLint>> attributes;
        bool textured;
    };
    // The attribute lists must be complete, because their size is compared with GL's own count.
    // Names are matched exactly: the last row spells a_texcoord with a small c, unlike the others.
    // That row counts as untextured although it takes texture coordinates, because it has no
    // sampler to check.
    const std::vector<Row> rows = {
        {"ShaderPositionTextureColor", {{"a_position", 0}, {"a_color", 1}, {"a_texCoord", 2}}, true},
        {"ShaderPositionTextureColorAlphaTest", {{"a_position", 0}, {"a_color", 1}, {"a_texCoord", 2}}, true},
        {"ShaderPositionColor", {{"a_position", 0}, {"a_color", 1}}, false},
        {"ShaderPositionTexture", {{"a_position", 0}, {"a_texCoord", 2}}, true},
        {"ShaderPositionTexture_uColor", {{"a_position", 0}, {"a_texCoord", 2}}, true},
        {"ShaderPositionTextureA8Color", {{"a_position", 0}, {"a_color", 1}, {"a_texCoord", 2}}, true},
        {"ShaderPosition_uColor", {{"a_position", 0}}, false},
        {"ShaderPositionLengthTextureColor", {{"a_position", 0}, {"a_texcoord", 2}, {"a_color", 1}}, false},
    };
    // Capturing starts before the cache is requested, so errors logged while the programs are
    // built are seen if this call is the one that builds them.
    platform::LogCapture log;
    KNShaderCache* cache = KNShaderCache::sharedShaderCache();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key);
        KNGLProgram* program = cache->programForKey(row.key);
        ASSERT_NE(program, nullptr);
        ASSERT_NE(program->program(), 0u);
        GLint linked = GL_FALSE;
        glGetProgramiv(program->program(), GL_LINK_STATUS, &linked);
        EXPECT_EQ(linked, GL_TRUE);
        GLint active = 0;
        glGetProgramiv(program->program(), GL_ACTIVE_ATTRIBUTES, &active);
        // The linker drops attributes that a shader never reads. Equality therefore shows that
        // each listed attribute is really used and that no unlisted one is.
        EXPECT_EQ(active, static_cast<GLint>(row.attributes.size()));
        for (const auto& [name, index] : row.attributes)
            EXPECT_EQ(glGetAttribLocation(program->program(), name), index) << name;
        EXPECT_TRUE(program->usesMVP());
        EXPECT_FALSE(program->usesMV());
        EXPECT_FALSE(program->usesTime());
        EXPECT_FALSE(program->usesRandom());
        if (row.textured) {
            // Starting from -1 keeps a failed query from passing as unit 0. The sampler has to be
            // on unit 0 because that is where the drawing test binds its texture.
            GLint unit = -1;
            glGetUniformiv(program->program(), program->uniform(kKNUniformSampler), &unit);
            EXPECT_EQ(unit, 0);
        }
    }
    // GL keeps the first error until it is read, so one check here covers the calls of the whole
    // loop.
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_FALSE(log.contains("ERROR")) << "a built-in logged an error";
}

// Each built-in drawn over the whole target with identity matrices: what
// reaches the framebuffer is what the program is meant to compute.
TEST_F(KNGLProgramTest, BuiltinsComputeWhatTheyAreFor) {
    makeTarget(16);
    // Four x, y pairs in triangle strip order: bottom left, bottom right, top left, top right.
    // With identity matrices, -1 to 1 is the full extent of the viewport.
    const GLfloat corners[] = {-1, -1, 1, -1, -1, 1, 1, 1};
    const GLfloat texCoords[] = {0, 0, 1, 0, 0, 1, 1, 1};
    // These run from -1 to 1 so that their length is the distance from the middle of the quad. On
    // a 16 by 16 target the corner pixel's centre is at (-0.9375, -0.9375), about 1.33 from the
    // origin and outside the disc, while the pixel at (8, 8) is only about 0.09 away.
    const GLfloat discCoords[] = {-1, -1, 1, -1, -1, 1, 1, 1};

    struct Row {
        const char* key;
        GLfloat color[4];       // vertex colour, when the program has one
        std::uint8_t texel[4];  // RGBA texel (alpha only for A8)
        bool alphaTexture;
        GLfloat uniformColor[4];  // u_color, when the program has it
        GLfloat alphaThreshold;   // KN_AlphaValue
        std::array<std::uint8_t, 4> centre;
    };
    // Empty braces stand for inputs the program does not read. In the second row a white vertex
    // colour with alpha 0.5 multiplies an opaque green texel, and 0.5 * 255 = 127.5 is stored as
    // about 128. In the A8 row the texture supplies only alpha: red stays 255 and alpha becomes
    // 128.
    const std::vector<Row> rows = {
        {"ShaderPositionColor", {1, 0, 0, 1}, {}, false, {}, 0, {255, 0, 0, 255}},
        {"ShaderPositionTextureColor", {1, 1, 1, 0.5f}, {0, 255, 0, 255}, false, {}, 0, {0, 255, 0, 128}},
        {"ShaderPositionTexture", {}, {10, 20, 30, 255}, false, {}, 0, {10, 20, 30, 255}},
        {"ShaderPositionTexture_uColor", {}, {255, 255, 255, 255}, false, {0, 0, 1, 1}, 0, {0, 0, 255, 255}},
        {"ShaderPositionTextureA8Color", {1, 0, 0, 1}, {128}, true, {}, 0, {255, 0, 0, 128}},
        {"ShaderPosition_uColor", {}, {}, false, {0, 1, 0, 1}, 0, {0, 255, 0, 255}},
        // texel alpha 0.5 against thresholds below and above it
        {"ShaderPositionTextureColorAlphaTest", {1, 1, 1, 1}, {255, 0, 0, 128}, false, {}, 0.25f, {255, 0, 0, 128}},
        {"ShaderPositionTextureColorAlphaTest", {1, 1, 1, 1}, {255, 0, 0, 128}, false, {}, 0.75f, {0, 0, 0, 0}},
        // premultiplied: (1, 1, 0) at alpha 0.5 is drawn as (0.5, 0.5, 0, 0.5)
        {"ShaderPositionLengthTextureColor", {1, 1, 0, 0.5f}, {}, false, {}, 0, {128, 128, 0, 128}},
    };

    // One and zero make each fragment replace what is in the target, so the pixel read back is the
    // shader's raw output. Any blending with the destination would change the rows whose alpha is
    // below 1.
    knGLSetBlendFunc(GL_ONE, GL_ZERO);
    for (const Row& row : rows) {
        // The threshold is part of the trace because the alpha test key appears in two rows.
        SCOPED_TRACE(std::string(row.key) + " threshold " + std::to_string(row.alphaThreshold));
        // The row whose fragments are all discarded expects the cleared value (0, 0, 0, 0).
        // Without a clear it would read the previous row's pixels.
        glClear(GL_COLOR_BUFFER_BIT);
        KNGLProgram* program = KNShaderCache::sharedShaderCache()->programForKey(row.key);
        ASSERT_NE(program, nullptr);
        // glUniform calls act on the current program, so use() has to come before the setters
        // below.
        program->use();
        program->setUniformsForBuiltins();
        // The same three setters run for each row. A program without the named uniform gets
        // location -1, for which nothing is stored or sent, so no test on the key is needed.
        program->setUniformLocation(program->uniformLocationForName("u_color"), row.uniformColor[0],
                                    row.uniformColor[1], row.uniformColor[2], row.uniformColor[3]);
        program->setUniformLocation(program->uniformLocationForName("u_pointSize"), 1.0f);
        program->setUniformLocation(program->uniformLocationForName(kKNUniformAlphaTestValue), row.alphaThreshold);

        GLuint texture = makeTexture(row.alphaTexture ? GL_ALPHA : GL_RGBA, row.texel);
        knGLBindTexture2DUnit0(texture);
        const bool disc = std::string(row.key) == "ShaderPositionLengthTextureColor";
        // All three arrays are enabled even for programs that read fewer; GL ignores the ones a
        // program has no attribute for.
        knGLEnableVertexAttributes(kKNVertexAttribFlag_PosColorTex);
        // The pointers refer to local arrays, not to a buffer object, and GL reads them only at
        // glDrawArrays. The arrays must stay in scope until then; stride 0 means tightly packed.
        glVertexAttribPointer(kKNVertexAttrib_Position, 2, GL_FLOAT, GL_FALSE, 0, corners);
        glVertexAttribPointer(kKNVertexAttrib_TexCoords, 2, GL_FLOAT, GL_FALSE, 0, disc ? discCoords : texCoords);
        // The same colour is repeated for the four vertices, so interpolation leaves it constant
        // over the quad.
        const GLfloat colors[] = {row.color[0], row.color[1], row.color[2], row.color[3], row.color[0], row.color[1],
                                  row.color[2], row.color[3], row.color[0], row.color[1], row.color[2], row.color[3],
                                  row.color[0], row.color[1], row.color[2], row.color[3]};
        glVertexAttribPointer(kKNVertexAttrib_Color, 4, GL_FLOAT, GL_FALSE, 0, colors);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);

        const auto centre = pixel(size() / 2, size() / 2);
        // The margin of 2 allows for rounding to 8 bits, where 127.5 may come out as 127 or 128.
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(centre[c], row.centre[c], 2) << "channel " << c;
        if (disc) {
            // The corner lies outside the unit disc.
            EXPECT_EQ(pixel(0, 0), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
        }
        knGLDeleteTextureCached(texture);
    }
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// --- failures ----------------------------------------------------------------

TEST_F(KNGLProgramTest, AShaderThatDoesNotCompileGivesAnErrorAndNoProgram) {
    struct Row {
        const char* vertex;
        const char* fragment;
        const char* stage;
    };
    // Each row breaks one stage and keeps the other valid, so the log has to name the right stage.
    // The first uses an undeclared name, the second has a syntax error.
    const Row rows[] = {
        {"void main() { gl_Position = undefinedThing; }\n", kPlainFragment, "vertex"},
        {kPlainVertex, "void main() { gl_FragColor = vec4(1.0) +; }\n", "fragment"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.stage);
        // A fresh capture for each row keeps the first row's messages from satisfying the second
        // row's checks.
        platform::LogCapture log;
        KNGLProgram* program = KNGLProgram::programWithVertexShaderByteArray(row.vertex, row.fragment);
        EXPECT_EQ(program, nullptr);
        EXPECT_TRUE(log.contains(std::string(row.stage) + " shader did not compile"));
        // The compiler's own words come with it.
        EXPECT_TRUE(log.contains("error")) << "no info log in the log";
    }
}

// A varying that is read but never written by the vertex stage is an error only at link time.
// Creating the program therefore succeeds, and link() has to find the failure by asking GL for the
// status.
TEST_F(KNGLProgramTest, LinkChecksTheLinkStatus) {
    // Both stages compile, but the fragment stage reads a varying that the
    // vertex stage never declares.
    Ref<KNGLProgram> program = KNGLProgram::programWithVertexShaderByteArray(
        kPlainVertex, "varying vec4 v_missing;\nvoid main() { gl_FragColor = v_missing; }\n");
    ASSERT_TRUE(program);
    platform::LogCapture log;
    EXPECT_FALSE(program->link());
    EXPECT_TRUE(log.contains("Failed to link program"));
    EXPECT_TRUE(program->programLog().has_value());
    // The shaders are gone either way, so releasing the program is clean.
    EXPECT_NE(program->description().find("VertexShader = 0, FragmentShader = 0"), std::string::npos);

    // The counterpart that must succeed. No attribute is bound here, which is fine: the linker
    // then picks a location itself.
    Ref<KNGLProgram> good = KNGLProgram::programWithVertexShaderByteArray(kPlainVertex, kPlainFragment);
    ASSERT_TRUE(good);
    EXPECT_TRUE(good->link());
}

// GLSL ES requires #extension before any other non-preprocessor code, so a directive left behind
// the built-in block would fail to compile. fwidth() is available only with that extension, so a
// non-null program proves the directive was moved. v_unused is missing from the vertex stage,
// which is allowed as long as the fragment stage never reads it.
TEST_F(KNGLProgramTest, ExtensionDirectivesGoInFrontOfTheBuiltinBlock) {
    // Directives may follow comments and blank lines; one inside a
    // conditional stays where it is.
    Ref<KNGLProgram> program = linkedProgram(kPlainVertex,
                                             "// derivatives for the soft edge\n"
                                             "\n"
                                             "#extension GL_OES_standard_derivatives : enable\n"
                                             "varying mediump vec2 v_unused;\n"
                                             "void main() { gl_FragColor = vec4(fwidth(gl_FragCoord.x)); }\n");
    EXPECT_TRUE(program);
}

TEST_F(KNGLProgramTest, InfoLogsAreEmptyOrText) {
    // This shader is never given a source or compiled, so GL has no log for it and the result is
    // an empty optional, not an empty string.
    GLuint shader = glCreateShader(GL_VERTEX_SHADER);
    EXPECT_FALSE(KNGLProgram::logForOpenGLObject(shader, glGetShaderiv, glGetShaderInfoLog).has_value());
    glDeleteShader(shader);

    Ref<KNGLProgram> program = KNGLProgram::programWithVertexShaderByteArray(kPlainVertex, kPlainFragment);
    ASSERT_TRUE(program);
    GLuint bad = 0;
    platform::LogCapture log;
    // A failed compile leaves the caller's name at 0, and a null source is refused in the same
    // way. Neither attempt touches the two shaders the program already holds, as the successful
    // link at the end shows.
    EXPECT_FALSE(program->compileShader(&bad, GL_FRAGMENT_SHADER, "not glsl"));
    EXPECT_EQ(bad, 0u);
    EXPECT_FALSE(program->compileShader(&bad, GL_FRAGMENT_SHADER, nullptr));
    EXPECT_TRUE(program->link());
}

TEST_F(KNGLProgramTest, ProgramsFromFiles) {
    knot_test::TempDir dir;
    // The unnamed streams are destroyed at the end of each statement, which flushes and closes the
    // files before they are read below.
    std::ofstream(dir.file("plain.vsh")) << kPlainVertex;
    std::ofstream(dir.file("plain.fsh")) << kPlainFragment;
    Ref<KNGLProgram> program =
        KNGLProgram::programWithVertexShaderFilename(dir.file("plain.vsh"), dir.file("plain.fsh"));
    ASSERT_TRUE(program);
    program->addAttribute(kKNAttributeNamePosition, 0);
    EXPECT_TRUE(program->link());

    platform::LogCapture log;
    EXPECT_EQ(KNGLProgram::programWithVertexShaderFilename(dir.file("none.vsh"), dir.file("none.fsh")), nullptr);
}

TEST_F(KNGLProgramTest, PreconditionsAreAssertions) {
    Ref<KNGLProgram> program = linkedProgram(kPlainVertex, kPlainFragment);
    ASSERT_TRUE(program);
    EXPECT_EQ(knot_test::assertionReason([&] { (void)program->uniformLocationForName(""); }), "Invalid uniform name");
    // A program made without shader sources has nothing to link. That is a caller's mistake and
    // raises an assertion, whereas a link that GL rejects makes link() return false.
    Ref<KNGLProgram> empty = platform::make<KNGLProgram>();
    EXPECT_EQ(knot_test::assertionReason([&] { (void)empty->link(); }), "Cannot link invalid program");
}

// --- the uniform cache -------------------------------------------------------

TEST_F(KNGLProgramTest, UnchangedValuesAreNotUploadedAgain) {
    Ref<KNGLProgram> program =
        linkedProgram(kPlainVertex, "uniform float u_level;\nvoid main() { gl_FragColor = vec4(u_level); }\n");
    ASSERT_TRUE(program);
    program->use();
    const GLint location = program->uniformLocationForName("u_level");
    // GL would report -1 if the linker had dropped the uniform, which is why the fragment shader
    // has to read u_level.
    ASSERT_GE(location, 0);

    program->setUniformLocation(location, 0.5f);
    // 0.5, 0.25 and 0.75 are exact in binary, so plain equality is enough here.
    EXPECT_EQ(uniformFloats(program->program(), "u_level", 1)[0], 0.5f);
    // Changed behind the cache's back: the same value again is not sent.
    glUniform1f(location, 0.25f);
    // The cache compares with the last value that went through the program, not with what GL
    // holds. Code that calls glUniform directly therefore leaves the cache out of date, and a
    // later set of the old value has no effect.
    program->setUniformLocation(location, 0.5f);
    EXPECT_EQ(uniformFloats(program->program(), "u_level", 1)[0], 0.25f);
    // A new value is.
    program->setUniformLocation(location, 0.75f);
    EXPECT_EQ(uniformFloats(program->program(), "u_level", 1)[0], 0.75f);
}

// updateUniformLocation() only compares and stores bytes; it is given no type, so the upload is
// left to its caller, and true means that one is needed. That is why locations 7 and 8 can be used
// here without matching real uniforms.
TEST_F(KNGLProgramTest, UniformCacheEntries) {
    Ref<KNGLProgram> program = linkedProgram(kPlainVertex, kPlainFragment);
    ASSERT_TRUE(program);
    // All three arrays begin with 1, so telling them apart depends on the length or on the second
    // element.
    const float one[1] = {1};
    const float two[2] = {1, 2};
    const float other[2] = {1, 3};
    struct Step {
        GLint location;
        const float* data;
        std::size_t bytes;
        bool expected;
    };
    // The steps build on each other, so their order matters. When {1} follows {1, 3}, its 4 bytes
    // equal the start of the stored 8, yet the answer must be true because the length differs. The
    // next identical call then returns false.
    const Step steps[] = {
        {-1, one, sizeof one, false},                                  // no location: nothing stored
        {-1, one, sizeof one, false}, {7, one, sizeof one, true},      // first value
        {7, one, sizeof one, false},                                   // unchanged
        {7, two, sizeof two, true},                                    // a larger upload grows the entry
        {7, two, sizeof two, false},  {7, other, sizeof other, true},  // the second element changed
        {7, one, sizeof one, true},                                    // shorter again: a different value
        {7, one, sizeof one, false},  {8, one, sizeof one, true},      // locations are separate
    };
    int index = 0;
    for (const Step& step : steps) {
        EXPECT_EQ(program->updateUniformLocation(step.location, step.data, step.bytes), step.expected)
            << "step " << index;
        ++index;
    }
}

// The second upload begins with the same 16 bytes as the first and is 48 bytes long. A comparison
// of the common part alone would call it unchanged, and elements 1 and 2 would never reach GL.
TEST_F(KNGLProgramTest, ALargerLaterArrayUploadReachesGL) {
    Ref<KNGLProgram> program =
        linkedProgram(kPlainVertex,
                      "uniform vec4 u_values[3];\n"
                      "void main() { gl_FragColor = u_values[0] + u_values[1] + u_values[2]; }\n");
    ASSERT_TRUE(program);
    program->use();
    const GLint location = program->uniformLocationForName("u_values");
    ASSERT_GE(location, 0);

    const GLfloat first[4] = {1, 2, 3, 4};
    program->setUniformLocationWith4fv(location, first, 1);
    const GLfloat three[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    program->setUniformLocationWith4fv(location, three, 3);
    for (int element = 0; element < 3; ++element) {
        const std::string name = "u_values[" + std::to_string(element) + "]";
        // Component c of element e is at e * 4 + c in the uploaded array: the last one, element 2
        // and component 3, is index 11 with the value 12.
        std::vector<GLfloat> got = uniformFloats(program->program(), name.c_str(), 4);
        for (int c = 0; c < 4; ++c) EXPECT_EQ(got[c], three[element * 4 + c]) << name;
    }
}

// --- built-in uniforms -------------------------------------------------------

TEST_F(KNGLProgramTest, BuiltinMatricesComeFromTheMatrixStacks) {
    Ref<KNGLProgram> program = linkedProgram(
        "attribute vec4 a_position;\n"
        "void main() { gl_Position = KN_PMatrix * KN_MVMatrix * a_position + KN_MVPMatrix * a_position; }\n",
        kPlainFragment);
    ASSERT_TRUE(program);
    // The vertex shader reads all three matrices so that the linker keeps them and their values
    // can be queried.
    EXPECT_TRUE(program->usesMV());
    EXPECT_TRUE(program->usesMVP());

    // The stacks are global, so each is reset to identity before use. This must be finished before
    // setUniformsForBuiltins(), which takes the matrices from the stacks as they are at that
    // moment.
    mxGLMatrixMode(MX_GL_PROJECTION);
    mxGLLoadIdentity();
    mxMat4 ortho;
    mxMat4OrthographicProjection(&ortho, 0, 480, 0, 320, -1024, 1024);
    mxGLMultMatrix(&ortho);
    mxGLMatrixMode(MX_GL_MODELVIEW);
    mxGLLoadIdentity();
    mxGLTranslatef(10, 20, 0);

    program->use();
    program->setUniformsForBuiltins();
    mxMat4 mv;
    mxMat4Translation(&mv, 10, 20, 0);
    mxMat4 mvp;
    // Projection times modelview, so the translation acts on a point first. The x offset is then
    // 10 * 2 / 480 - 1, about -0.958; the reverse order would give 9.
    mxMat4Multiply(&mvp, &ortho, &mv);
    auto expectMatrix = [&](const char* name, const mxMat4& want) {
        std::vector<GLfloat> got = uniformFloats(program->program(), name, 16);
        for (int i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(got[i], want.mat[i]) << name << "[" << i << "]";
    };
    expectMatrix("KN_PMatrix", ortho);
    expectMatrix("KN_MVMatrix", mv);
    expectMatrix("KN_MVPMatrix", mvp);
    knGLResetStateCache();  // also frees the stacks for the next test
}

TEST_F(KNGLProgramTest, TimeAndRandomUniformsOnlyWhereDeclared) {
    Ref<KNGLProgram> plain = linkedProgram(kPlainVertex, kPlainFragment);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->usesTime());
    EXPECT_FALSE(plain->usesRandom());
    // A built-in uniform that the shader does not use has location -1.
    EXPECT_EQ(plain->uniform(kKNUniformTime), -1);

    // Reading all four uniforms keeps the linker from removing any of them.
    Ref<KNGLProgram> timed = linkedProgram(
        kPlainVertex, "void main() { gl_FragColor = KN_Time + KN_SinTime + KN_CosTime + KN_Random01; }\n");
    ASSERT_TRUE(timed);
    EXPECT_TRUE(timed->usesTime());
    EXPECT_TRUE(timed->usesRandom());

    // The random values are the next four of random(), scaled into [0, 1).
    srandom(1234);
    std::vector<float> expected;
    for (int i = 0; i < 4; ++i) expected.push_back(static_cast<float>(static_cast<double>(random()) / 2147483648.0));
    // Seeding again makes the program draw the same four numbers as the loop above. Nothing
    // between here and setUniformsForBuiltins() may call random(), or the sequences drift apart.
    srandom(1234);
    timed->use();
    timed->setUniformsForBuiltins();
    std::vector<GLfloat> random01 = uniformFloats(timed->program(), "KN_Random01", 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_FLOAT_EQ(random01[i], expected[i]);
        EXPECT_GE(random01[i], 0.0f);
        EXPECT_LT(random01[i], 1.0f);
    }

    KNDirector* director = KNDirector::sharedDirector();
    // Time is counted in frames, not read from a clock, so it can be recomputed here as long as no
    // frame runs after the upload. For example, 120 frames at 1/60 second give t = 2, hence 0.2, 2
    // and 8 in KN_Time, and cos(0.25) and cos(2) in KN_CosTime.
    const double t = static_cast<double>(director->totalFrames()) * director->animationInterval();
    std::vector<GLfloat> time = uniformFloats(timed->program(), "KN_Time", 4);
    EXPECT_FLOAT_EQ(time[0], static_cast<float>(t / 10));
    EXPECT_FLOAT_EQ(time[1], static_cast<float>(t));
    EXPECT_FLOAT_EQ(time[3], static_cast<float>(4 * t));
    std::vector<GLfloat> cosTime = uniformFloats(timed->program(), "KN_CosTime", 4);
    EXPECT_FLOAT_EQ(cosTime[0], static_cast<float>(std::cos(t / 8)));
    EXPECT_FLOAT_EQ(cosTime[3], static_cast<float>(std::cos(t)));
}

// --- the shader cache --------------------------------------------------------

TEST_F(KNGLProgramTest, ShaderCacheLookupsAndReplacement) {
    KNShaderCache* cache = KNShaderCache::sharedShaderCache();
    EXPECT_EQ(KNShaderCache::sharedShaderCache(), cache);
    // An unknown key gives null instead of an assertion, so callers have to check the result.
    EXPECT_EQ(cache->programForKey("NoSuchShader"), nullptr);
    // The shared instance already exists at this point, and making another one directly throws.
    EXPECT_THROW((void)platform::make<KNShaderCache>(), platform::Exception);

    Ref<KNGLProgram> mine = linkedProgram(kPlainVertex, kPlainFragment);
    ASSERT_TRUE(mine);
    // Adding under a key already in use replaces the built-in program. The same program may also
    // be stored under a second key, as "Mine" shows.
    cache->addProgram(mine, kKNShader_PositionColor);
    EXPECT_EQ(cache->programForKey(kKNShader_PositionColor), mine.get());
    cache->addProgram(mine, "Mine");
    EXPECT_EQ(cache->programForKey("Mine"), mine.get());
}

TEST_F(KNGLProgramTest, PurgingBuildsAFreshCacheAndKeepsProgramsInUse) {
    KNShaderCache* first = KNShaderCache::sharedShaderCache();
    Ref<KNGLProgram> held = first->programForKey(kKNShader_PositionTextureColor);
    ASSERT_TRUE(held);
    // The GL name is saved because it is still needed after the last reference to the program is
    // gone.
    const GLuint name = held->program();

    // first is a raw pointer and is not used after the purge. The purge drops the cache's
    // reference to the program, which leaves held with the only one.
    KNShaderCache::purgeSharedShaderCache();
    // A node's own reference keeps its program working.
    EXPECT_EQ(held->retainCount(), 1u);
    EXPECT_TRUE(glIsProgram(name));

    KNShaderCache* second = KNShaderCache::sharedShaderCache();
    ASSERT_NE(second, nullptr);
    for (const char* key :
         {kKNShader_PositionTextureColor, kKNShader_PositionTextureColorAlphaTest, kKNShader_PositionColor,
          kKNShader_PositionTexture, kKNShader_PositionTexture_uColor, kKNShader_PositionTextureA8Color,
          kKNShader_Position_uColor, kKNShader_PositionLengthTextureColor}) {
        ASSERT_NE(second->programForKey(key), nullptr) << key;
    }
    // Comparing addresses proves something only while held keeps the old program alive; after a
    // release the new one could be given the same address.
    EXPECT_NE(second->programForKey(kKNShader_PositionTextureColor), held.get());

    held = nullptr;  // the last reference deletes the GL program
    // GL puts off deleting a program that is current. This one was never passed to use() here, so
    // its name is gone at once.
    EXPECT_FALSE(glIsProgram(name));
}

}  // namespace kngl_program_test_cpp
