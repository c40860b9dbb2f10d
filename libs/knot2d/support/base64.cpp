#include "knot2d/support/base64.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/foundation/Base64.h"
#include "platform/foundation/Log.h"

namespace {

bool inAlphabet(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

// The engine's files (map layers, particle textures) are read leniently: any
// character outside the alphabet is skipped, "=" ends the data, and without
// it an unfinished group at the end is dropped. What is left is decoded by
// the one codec.
std::uint32_t base64Decode(const unsigned char* in, std::uint32_t inLength, unsigned char** out) {
    *out = nullptr;
    std::string text;
    text.reserve(inLength);
    bool padded = false;
    for (std::uint32_t i = 0; i < inLength && !padded; ++i) {
        if (in[i] == '=')
            padded = true;
        else if (inAlphabet(in[i]))
            text.push_back(static_cast<char>(in[i]));
    }
    const std::size_t partial = text.size() % 4;
    if (padded && partial == 1) {
        platform::log("base64Decode: encoding incomplete: at least 2 bits missing");
        platform::log("Base64Utils: error decoding");
        return 0;
    }
    // Erased rather than resized: GCC 12 warns of a huge fill for a resize
    // it cannot prove shrinks.
    if (!padded) text.erase(text.size() - partial);
    std::optional<platform::Data> bytes = platform::base64Decode(text);
    // One byte more than needed, so that empty data still has a buffer.
    auto* buffer = static_cast<unsigned char*>(std::malloc(bytes ? bytes->size() + 1 : 1));
    if (!buffer || !bytes) {
        std::free(buffer);
        return 0;
    }
    if (!bytes->empty()) std::memcpy(buffer, bytes->data(), bytes->size());
    *out = buffer;
    return static_cast<std::uint32_t>(bytes->size());
}
