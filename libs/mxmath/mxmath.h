// The engine's vector and matrix maths and its GL-style matrix stacks.
#pragma once

#include "mxmath/mat4.h"
#include "mxmath/mat4stack.h"
#include "mxmath/matrix.h"
#include "mxmath/utility.h"
#include "mxmath/vec3.h"
#include "mxmath/vec4.h"
