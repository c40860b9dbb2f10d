/*
 * Gives callers the framework's version as a fixed string.
 */
#include "taskkit/TaskKit.h"

std::string TaskKit::version() { return "1.1.0"; }
