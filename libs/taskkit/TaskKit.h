// The version of the task and app-link framework.
#pragma once

#include <string>

class TaskKit {
public:
    static std::string version();  // "1.1.0"
};
