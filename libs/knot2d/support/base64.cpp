#include "knot2d/support/base64.h"

#include <cstdlib>

#include "platform/foundation/Log.h"

namespace {

// The value of each alphabet character, -1 for the rest.
struct DecodeTable {
    signed char value[256];
    constexpr DecodeTable() : value{} {
        for (auto& v : value) v = -1;
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    }
};
constexpr DecodeTable kTable;

}  // namespace

std::uint32_t base64Decode(const unsigned char* in, std::uint32_t inLength, unsigned char** out) {
    *out = nullptr;
    // Whole-number arithmetic: a float would round large lengths and leave
    // the buffer short of the bytes written into it.
    const std::uint64_t capacity = std::uint64_t(inLength) * 3 / 4 + 1;
    auto* buffer = static_cast<unsigned char*>(std::malloc(capacity));
    if (!buffer) return 0;

    std::uint32_t written = 0;
    std::uint32_t bits = 0;
    int pending = 0;
    bool error = false;
    for (std::uint32_t i = 0; i < inLength; ++i) {
        const unsigned char c = in[i];
        if (c == '=') {
            // 18 pending bits carry two bytes, 12 carry one; 6 carry none.
            if (pending == 3) {
                buffer[written++] = static_cast<unsigned char>(bits >> 10);
                buffer[written++] = static_cast<unsigned char>(bits >> 2);
            } else if (pending == 2) {
                buffer[written++] = static_cast<unsigned char>(bits >> 4);
            } else if (pending == 1) {
                platform::log("base64Decode: encoding incomplete: at least 2 bits missing");
                error = true;
            }
            pending = 0;
            break;
        }
        const int v = kTable.value[c];
        if (v < 0) continue;
        bits = (bits << 6) | std::uint32_t(v);
        if (++pending == 4) {
            buffer[written++] = static_cast<unsigned char>(bits >> 16);
            buffer[written++] = static_cast<unsigned char>(bits >> 8);
            buffer[written++] = static_cast<unsigned char>(bits);
            bits = 0;
            pending = 0;
        }
    }
    // Without "=", an unfinished group at the end is dropped.
    if (error) {
        platform::log("Base64Utils: error decoding");
        std::free(buffer);
        return 0;
    }
    *out = buffer;
    return written;
}
