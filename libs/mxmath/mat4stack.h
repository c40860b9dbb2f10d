// A growable stack of matrices, the storage behind each GL-style matrix mode.
// A stack starts with room for 30 matrices and grows by 50 whenever a push
// fills it, so there is always a free slot for the next push.
#pragma once

#include "mxmath/mat4.h"

struct mx_mat4_stack {
    int capacity;    // matrices allocated
    int item_count;  // matrices on the stack
    mxMat4* top;     // the last pushed matrix, null while the stack is empty
    mxMat4* stack;   // `capacity` matrices
};

inline constexpr int kMxInitialStackSize = 30;
inline constexpr int kMxStackIncrement = 50;

void mx_mat4_stack_init(mx_mat4_stack* stack);
void mx_mat4_stack_push(mx_mat4_stack* stack, const mxMat4* item);
// Asserts that the stack is not empty.
void mx_mat4_stack_pop(mx_mat4_stack* stack);
void mx_mat4_stack_release(mx_mat4_stack* stack);
