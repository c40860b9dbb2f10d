#include "mxmath/matrix.h"

#include "platform/foundation/Exception.h"

namespace {

mx_mat4_stack modelview_matrix_stack;
mx_mat4_stack projection_matrix_stack;
mx_mat4_stack texture_matrix_stack;
mx_mat4_stack* current_stack = nullptr;
bool initialized = false;

// Every operation below works on the current top; an empty stack means pops
// and pushes were not balanced.
mxMat4* currentTop(const char* where) {
    platform::assertion(current_stack->top != nullptr, "Cannot use an empty matrix stack", where);
    return current_stack->top;
}

}  // namespace

void mxGLEnsureStacks() {
    if (initialized) return;
    mxMat4 identity;
    mxMat4SetIdentity(&identity);

    mx_mat4_stack_init(&modelview_matrix_stack);
    mx_mat4_stack_init(&projection_matrix_stack);
    mx_mat4_stack_init(&texture_matrix_stack);
    current_stack = &modelview_matrix_stack;
    initialized = true;

    mx_mat4_stack_push(&modelview_matrix_stack, &identity);
    mx_mat4_stack_push(&projection_matrix_stack, &identity);
    mx_mat4_stack_push(&texture_matrix_stack, &identity);
}

void mxGLFreeStacks() {
    mx_mat4_stack_release(&modelview_matrix_stack);
    mx_mat4_stack_release(&projection_matrix_stack);
    mx_mat4_stack_release(&texture_matrix_stack);
    initialized = false;
    current_stack = nullptr;
}

void mxGLMatrixMode(unsigned int mode) {
    mxGLEnsureStacks();
    switch (mode) {
    case MX_GL_MODELVIEW:
        current_stack = &modelview_matrix_stack;
        break;
    case MX_GL_PROJECTION:
        current_stack = &projection_matrix_stack;
        break;
    case MX_GL_TEXTURE:
        current_stack = &texture_matrix_stack;
        break;
    default:
        platform::assertionFailure("Invalid matrix mode specified", "void mxGLMatrixMode(GLenum)");
    }
}

void mxGLPushMatrix() {
    mxGLEnsureStacks();
    const mxMat4 top = *currentTop("void mxGLPushMatrix(void)");
    mx_mat4_stack_push(current_stack, &top);
}

void mxGLPopMatrix() {
    platform::assertion(initialized, "Cannot Pop empty matrix stack", "void mxGLPopMatrix(void)");
    mx_mat4_stack_pop(current_stack);
}

void mxGLLoadIdentity() {
    mxGLEnsureStacks();
    mxMat4SetIdentity(currentTop("void mxGLLoadIdentity(void)"));
}

void mxGLMultMatrix(const mxMat4* pIn) {
    mxGLEnsureStacks();
    mxMat4* top = currentTop("void mxGLMultMatrix(const mxMat4 *)");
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
    const mx_mat4_stack* stack = nullptr;
    switch (mode) {
    case MX_GL_MODELVIEW:
        stack = &modelview_matrix_stack;
        break;
    case MX_GL_PROJECTION:
        stack = &projection_matrix_stack;
        break;
    case MX_GL_TEXTURE:
        stack = &texture_matrix_stack;
        break;
    default:
        return;
    }
    if (stack->top) *pOut = *stack->top;
}
