#include "tagmanager/util/TAGLimits.h"

#include "platform/foundation/Log.h"
#include "tagmanager/util/TAGLog.h"

bool TAGLimits::within(const std::string& input, const TAGLimit& limit, std::size_t actual) {
    if (actual <= limit.value) return true;
    refuse(input, limit, actual);
    return false;
}

void TAGLimits::refuse(const std::string& input, const TAGLimit& limit, std::size_t actual) {
    TAGLog::warning(refusal(input, limit, actual));
}

std::string TAGLimits::refusal(const std::string& input, const TAGLimit& limit, std::size_t actual) {
    return platform::format("%s refused: %zu %s, past the limit of %zu", input.c_str(), actual, limit.name,
                            limit.value);
}
