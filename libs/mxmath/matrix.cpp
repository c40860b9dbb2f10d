/*
 * Emulates the fixed-function GL matrix calls with three global stacks and a pointer to the
 * selected one. Most calls first make sure the stacks exist, then change the current top in place;
 * popping instead asserts that they exist. Each stack starts with one identity matrix, so there is
 * a top to work on until pops outnumber pushes. The state is unsynchronised, so calls must stay on
 * one thread.
 */
#include "mxmath/matrix.h"

#include "platform/foundation/Exception.h"

namespace {

mx_mat4_stack gModelviewStack;
mx_mat4_stack gProjectionStack;
mx_mat4_stack gTextureStack;
mx_mat4_stack* gCurrentStack = nullptr;
bool gStacksReady = false;

// Every operation below works on the current top; an empty stack means pops
// and pushes were not balanced.
mxMat4* currentTop(const char* where) {
    platform::assertion(gCurrentStack->top != nullptr, "Cannot use an empty matrix stack", where);
    return gCurrentStack->top;
}

}  // namespace

void mxGLEnsureStacks() {
    if (gStacksReady) return;
    mxMat4 identity;
    mxMat4SetIdentity(&identity);

    mx_mat4_stack_init(&gModelviewStack);
    mx_mat4_stack_init(&gProjectionStack);
    mx_mat4_stack_init(&gTextureStack);
    // Modelview is current until mxGLMatrixMode selects another stack.
    gCurrentStack = &gModelviewStack;
    gStacksReady = true;

    mx_mat4_stack_push(&gModelviewStack, &identity);
    mx_mat4_stack_push(&gProjectionStack, &identity);
    mx_mat4_stack_push(&gTextureStack, &identity);
}

void mxGLFreeStacks() {
    mx_mat4_stack_release(&gModelviewStack);
    mx_mat4_stack_release(&gProjectionStack);
    mx_mat4_stack_release(&gTextureStack);
    // Clearing the flag makes the next ensuring call build the stacks again; the selected mode is
    // lost and returns to modelview.
    gStacksReady = false;
    gCurrentStack = nullptr;
}

void mxGLMatrixMode(unsigned int mode) {
    mxGLEnsureStacks();
    switch (mode) {
        case MX_GL_MODELVIEW: gCurrentStack = &gModelviewStack; break;
        case MX_GL_PROJECTION: gCurrentStack = &gProjectionStack; break;
        case MX_GL_TEXTURE: gCurrentStack = &gTextureStack; break;
        default: platform::assertionFailure("Invalid matrix mode specified", "void mxGLMatrixMode(GLenum)");
    }
}

void mxGLPushMatrix() {
    mxGLEnsureStacks();
    const mxMat4 top = *currentTop("void mxGLPushMatrix(void)");
    mx_mat4_stack_push(gCurrentStack, &top);
}

void mxGLPopMatrix() {
    // Without stacks gCurrentStack is null, so this is asserted before the pointer is used.
    platform::assertion(gStacksReady, "Cannot Pop empty matrix stack", "void mxGLPopMatrix(void)");
    mx_mat4_stack_pop(gCurrentStack);
}

void mxGLLoadIdentity() {
    mxGLEnsureStacks();
    mxMat4SetIdentity(currentTop("void mxGLLoadIdentity(void)"));
}

void mxGLMultMatrix(const mxMat4* pIn) {
    mxGLEnsureStacks();
    mxMat4* top = currentTop("void mxGLMultMatrix(const mxMat4 *)");
    // The new matrix goes on the right, so it acts on vertices before everything already
    // accumulated, as in classic GL.
    mxMat4Multiply(top, top, pIn);
}

void mxGLTranslatef(float x, float y, float z) {
    // Ensured like the others: before the first stack exists there is no
    // current top to multiply.
    mxGLEnsureStacks();
    mxMat4* top = currentTop("void mxGLTranslatef(float, float, float)");
    mxMat4 translation;
    mxMat4Translation(&translation, x, y, z);
    mxMat4Multiply(top, top, &translation);
}

void mxGLReadMatrix(unsigned int mode, mxMat4* pOut) {
    mxGLEnsureStacks();
    // Looks the stack up separately, so reading one mode does not change which stack is current.
    const mx_mat4_stack* stack = nullptr;
    switch (mode) {
        case MX_GL_MODELVIEW: stack = &gModelviewStack; break;
        case MX_GL_PROJECTION: stack = &gProjectionStack; break;
        case MX_GL_TEXTURE: stack = &gTextureStack; break;
        default: return;
    }
    // A stack whose base was popped has no top; pOut then keeps its old contents.
    if (stack->top) *pOut = *stack->top;
}
