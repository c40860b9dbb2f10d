/*
 * These tests drive a growable matrix stack directly through its struct, then the GL-style
 * functions that keep a current mode and a separate stack for each mode. The GL state lives
 * outside the tests and persists between calls, so the order of calls within a test matters. Small
 * helpers build known matrices, and results are read back by mode and compared exactly.
 */
#include "mxmath/mat4stack.h"
#include "mxmath/matrix.h"

#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace matrix_stack_test_cpp {

namespace {

using knot_test::assertionReason;

mxMat4 identity() {
    mxMat4 m;
    mxMat4SetIdentity(&m);
    return m;
}

mxMat4 translation(float x, float y, float z) {
    mxMat4 m;
    mxMat4Translation(&m, x, y, z);
    return m;
}

mxMat4 filled(float v) {
    mxMat4 m;
    for (float& e : m.mat) e = v;
    return m;
}

// Equality is exact, with no tolerance. That works because the tests use small whole numbers and
// halves, which float holds and combines without rounding.
bool same(const mxMat4& a, const mxMat4& b) {
    for (int i = 0; i < 16; ++i)
        if (a.mat[i] != b.mat[i]) return false;
    return true;
}

// The -99 fill is a sentinel: if the read writes nothing, the caller gets it back unchanged.
mxMat4 read(unsigned int mode) {
    mxMat4 m = filled(-99);
    mxGLReadMatrix(mode, &m);
    return m;
}

TEST(Mat4StackTest, GrowsByFiftyAndKeepsContents) {
    mx_mat4_stack s;
    mx_mat4_stack_init(&s);
    EXPECT_EQ(s.capacity, 30);
    EXPECT_EQ(s.item_count, 0);
    EXPECT_EQ(s.top, nullptr);

    // 29 pushes leave one of the 30 slots free, so the capacity must not change yet.
    for (int i = 0; i < 29; ++i) {
        const mxMat4 m = filled(float(i));
        mx_mat4_stack_push(&s, &m);
    }
    EXPECT_EQ(s.capacity, 30);
    const mxMat4 last = filled(29);
    mx_mat4_stack_push(&s, &last);  // the 30th push fills the buffer
    // Growth comes with the push that makes the count equal the capacity, not with the one after
    // it: 30 + 50 = 80.
    EXPECT_EQ(s.capacity, 80);
    EXPECT_EQ(s.item_count, 30);
    EXPECT_EQ(s.top, &s.stack[29]);
    for (int i = 0; i < 30; ++i) EXPECT_TRUE(same(s.stack[i], filled(float(i)))) << i;

    // Pushing the top itself stays valid across a growth.
    for (int i = 30; i < 79; ++i) mx_mat4_stack_push(&s, s.top);
    // The 49 pushes take the count from 30 to 79, again one short of full.
    EXPECT_EQ(s.capacity, 80);
    // The source matrix lies inside the buffer that this push outgrows, so its value must survive
    // the move.
    mx_mat4_stack_push(&s, s.top);
    EXPECT_EQ(s.capacity, 130);
    EXPECT_TRUE(same(*s.top, last));

    mx_mat4_stack_pop(&s);
    EXPECT_EQ(s.item_count, 79);
    EXPECT_EQ(s.top, &s.stack[78]);
    mx_mat4_stack_release(&s);
    EXPECT_EQ(s.capacity, 0);
    EXPECT_EQ(s.item_count, 0);
    EXPECT_EQ(s.top, nullptr);
    EXPECT_EQ(s.stack, nullptr);
}

TEST(Mat4StackTest, PopToEmptyLeavesNoTopAndEmptyPopAsserts) {
    mx_mat4_stack s;
    mx_mat4_stack_init(&s);
    const mxMat4 m = identity();
    mx_mat4_stack_push(&s, &m);
    mx_mat4_stack_pop(&s);
    EXPECT_EQ(s.item_count, 0);
    EXPECT_EQ(s.top, nullptr);
    EXPECT_EQ(assertionReason([&] { mx_mat4_stack_pop(&s); }), "Cannot pop an empty stack");
    // A released stack takes pushes again.
    mx_mat4_stack_release(&s);
    // The capacity is 0 here, so the push has to obtain a buffer again without another init.
    mx_mat4_stack_push(&s, &m);
    EXPECT_EQ(s.item_count, 1);
    EXPECT_GT(s.capacity, 1);
    mx_mat4_stack_release(&s);
}

// Freeing on both sides of each test keeps its current mode and stack contents from reaching the
// next one.
class GLMatrixTest : public ::testing::Test {
protected:
    void SetUp() override { mxGLFreeStacks(); }
    void TearDown() override { mxGLFreeStacks(); }
};

TEST_F(GLMatrixTest, EveryModeStartsAtIdentity) {
    for (unsigned int mode : {MX_GL_MODELVIEW, MX_GL_PROJECTION, MX_GL_TEXTURE}) {
        // No matrix call comes before the first read, so reading alone must be enough to set up
        // the stacks.
        EXPECT_TRUE(same(read(mode), identity())) << std::hex << mode;
    }
    // An unknown mode leaves the output untouched.
    EXPECT_TRUE(same(read(0x1703), filled(-99)));
}

TEST_F(GLMatrixTest, OperationsActOnTheCurrentModeOnly) {
    const mxMat4 p = translation(1, 2, 3);
    const mxMat4 t = translation(0.5f, 0, 0);
    struct Case {
        unsigned int mode;
        mxMat4 matrix;
    };
    const Case cases[] = {{MX_GL_PROJECTION, p}, {MX_GL_TEXTURE, t}, {MX_GL_MODELVIEW, translation(4, 0, 0)}};
    for (const auto& c : cases) {
        mxGLMatrixMode(c.mode);
        mxGLLoadIdentity();
        mxGLMultMatrix(&c.matrix);
    }
    // Reading back only after all three modes are written shows leaks: the projection must still
    // hold (1, 2, 3) after the later loads into the other two modes.
    for (const auto& c : cases) EXPECT_TRUE(same(read(c.mode), c.matrix)) << std::hex << c.mode;
}

TEST_F(GLMatrixTest, PushMultiplyPopRestores) {
    for (unsigned int mode : {MX_GL_MODELVIEW, MX_GL_PROJECTION, MX_GL_TEXTURE}) {
        mxGLMatrixMode(mode);
        const mxMat4 base = translation(10, 0, 0);
        mxGLLoadIdentity();
        mxGLMultMatrix(&base);

        mxGLPushMatrix();
        EXPECT_TRUE(same(read(mode), base));
        mxGLTranslatef(0, 5, 0);
        mxMat4 expected;
        const mxMat4 step = translation(0, 5, 0);
        mxMat4Multiply(&expected, &base, &step);
        EXPECT_TRUE(same(read(mode), expected));

        // Multiplication is on the right: scale then translate moves by the scaled amount.
        mxMat4 scale;
        mxMat4SetIdentity(&scale);
        scale.mat[0] = 2;
        mxGLLoadIdentity();
        mxGLMultMatrix(&scale);
        mxGLTranslatef(3, 0, 0);
        // The scale of 2 acts on the translation of 3, giving 2 * 3 = 6; the opposite order would
        // give 3.
        EXPECT_EQ(read(mode).mat[12], 6);

        // The identity load and the scale replaced only the pushed copy, so one pop brings the
        // base back.
        mxGLPopMatrix();
        EXPECT_TRUE(same(read(mode), base));
    }
}

TEST_F(GLMatrixTest, DeepNestingSurvivesGrowth) {
    mxGLMatrixMode(MX_GL_MODELVIEW);
    for (int i = 0; i < 200; ++i) {
        mxGLPushMatrix();
        mxGLTranslatef(1, 0, 0);
    }
    // Each push copies the level below and each translation adds 1 to x, so the sum reaches 200
    // only if every copy was intact.
    EXPECT_EQ(read(MX_GL_MODELVIEW).mat[12], 200);
    for (int i = 0; i < 200; ++i) mxGLPopMatrix();
    EXPECT_TRUE(same(read(MX_GL_MODELVIEW), identity()));
}

TEST_F(GLMatrixTest, FreeStacksRecreatesIdentityAndModelview) {
    mxGLMatrixMode(MX_GL_PROJECTION);
    mxGLTranslatef(1, 1, 1);
    mxGLFreeStacks();
    // The first call after freeing re-creates the stacks with modelview current.
    mxGLTranslatef(7, 0, 0);
    // The 7 lands in modelview although projection was current before the free, so the mode is
    // reset along with the matrices.
    EXPECT_EQ(read(MX_GL_MODELVIEW).mat[12], 7);
    EXPECT_TRUE(same(read(MX_GL_PROJECTION), identity()));
}

TEST_F(GLMatrixTest, ProgrammingErrorsAssert) {
    // This must run first, while no stacks exist: that state has its own message, different from
    // the one for a stack that exists but is empty.
    EXPECT_EQ(assertionReason([] { mxGLPopMatrix(); }), "Cannot Pop empty matrix stack");
    EXPECT_EQ(assertionReason([] { mxGLMatrixMode(0x1703); }), "Invalid matrix mode specified");
    mxGLMatrixMode(MX_GL_TEXTURE);
    mxGLPopMatrix();  // the base: unbalanced, but allowed
    EXPECT_EQ(assertionReason([] { mxGLPopMatrix(); }), "Cannot pop an empty stack");
    EXPECT_EQ(assertionReason([] { mxGLPushMatrix(); }), "Cannot use an empty matrix stack");
    EXPECT_EQ(assertionReason([] { mxGLLoadIdentity(); }), "Cannot use an empty matrix stack");
    // With its base popped, the texture stack has no top to copy, so the sentinel comes back.
    EXPECT_TRUE(same(read(MX_GL_TEXTURE), filled(-99)));
}

}  // namespace

}  // namespace matrix_stack_test_cpp
