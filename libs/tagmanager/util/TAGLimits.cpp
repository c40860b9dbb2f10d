/*
 * Compares a measured size with its limit, and words and logs the refusal. Nothing here stops the
 * work or shortens the input: the caller must act on the false that within returns.
 */
#include "tagmanager/util/TAGLimits.h"

#include "platform/foundation/Log.h"
#include "tagmanager/util/TAGLog.h"

bool TAGLimits::within(const std::string& input, const TAGLimit& limit, std::size_t actual) {
    // The limit itself still passes: 32 parts of a key are within kKeyParts, 33 are not.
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

std::string TAGLimits::excerpt(const std::string& input, std::size_t bytes) {
    // With `bytes` 2, the three bytes of "aé" would be cut inside the é, so the cut moves back to
    // 1 and gives "a... (3 bytes)".
    if (input.size() <= bytes) return input;
    std::size_t cut = bytes;
    // Not inside a character of several bytes: back to its first byte.
    while (cut > 0 && (static_cast<unsigned char>(input[cut]) & 0xC0) == 0x80) --cut;
    return input.substr(0, cut) + platform::format("... (%zu bytes)", input.size());
}
