#include "mxmath/mat4stack.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/foundation/Exception.h"

namespace {

void growTo(mx_mat4_stack* stack, int capacity) {
    auto* buffer = static_cast<mxMat4*>(std::malloc(sizeof(mxMat4) * static_cast<size_t>(capacity)));
    if (!buffer) throw std::bad_alloc();
    if (stack->stack) {
        std::memcpy(buffer, stack->stack, sizeof(mxMat4) * static_cast<size_t>(stack->item_count));
        std::free(stack->stack);
    }
    stack->stack = buffer;
    stack->capacity = capacity;
    stack->top = stack->item_count > 0 ? &buffer[stack->item_count - 1] : nullptr;
}

}  // namespace

void mx_mat4_stack_init(mx_mat4_stack* stack) {
    stack->stack = nullptr;
    stack->item_count = 0;
    stack->capacity = 0;
    growTo(stack, kMxInitialStackSize);
}

void mx_mat4_stack_push(mx_mat4_stack* stack, const mxMat4* item) {
    // A released stack has no buffer; give it one rather than write through null.
    if (stack->item_count >= stack->capacity) growTo(stack, stack->capacity + kMxStackIncrement);
    // Copy first: `item` may be the current top, which the growth below moves.
    stack->stack[stack->item_count] = *item;
    stack->top = &stack->stack[stack->item_count];
    ++stack->item_count;
    if (stack->item_count >= stack->capacity) growTo(stack, stack->capacity + kMxStackIncrement);
}

void mx_mat4_stack_pop(mx_mat4_stack* stack) {
    platform::assertion(stack->item_count != 0, "Cannot pop an empty stack", "void mx_mat4_stack_pop(mx_mat4_stack *)");
    --stack->item_count;
    // An emptied stack has no top; pointing below the buffer would let the
    // next read go out of bounds.
    stack->top = stack->item_count > 0 ? &stack->stack[stack->item_count - 1] : nullptr;
}

void mx_mat4_stack_release(mx_mat4_stack* stack) {
    std::free(stack->stack);
    stack->stack = nullptr;
    stack->top = nullptr;
    stack->capacity = 0;
    stack->item_count = 0;
}
