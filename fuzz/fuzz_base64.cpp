// base64 text from arbitrary bytes, checked against the length that the
// alphabet characters before the first "=" call for.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "knot2d/support/base64.h"
#include "platform/foundation/Log.h"

// Works out the decoded length independently, then aborts if base64Decode disagrees on length,
// error or output pointer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    static const bool quiet = [] {
        platform::setLogSink([](const std::string&) {});
        return true;
    }();
    (void)quiet;

    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::size_t characters = 0;
    bool padded = false;
    for (std::size_t i = 0; i < size; ++i) {
        if (bytes[i] == '=') {
            padded = true;
            break;
        }
        // strchr also finds the terminating zero, so without the first test a zero byte would
        // count.
        if (bytes[i] != 0 && std::strchr(alphabet, bytes[i])) ++characters;
    }
    const std::size_t rest = characters % 4;
    const bool error = padded && rest == 1;
    // Leftover characters add bytes only after an "=": "QUJDRA==" has 6, so 3 + 1 = 4, while
    // "QUJDRA" gives 3.
    const std::size_t expected = characters / 4 * 3 + (padded ? (rest == 3 ? 2 : rest == 2 ? 1 : 0) : 0);

    // Starts non-null, so a null after an error proves the decoder cleared it.
    unsigned char* out = reinterpret_cast<unsigned char*>(1);
    const std::uint32_t length = base64Decode(bytes, std::uint32_t(size), &out);
    if (error) {
        if (length != 0 || out != nullptr) std::abort();
        return 0;
    }
    // Even a success of zero length must hand back a buffer.
    if (!out || length != expected) std::abort();
    unsigned sum = 0;
    for (std::uint32_t i = 0; i < length; ++i) sum += out[i];
    (void)sum;
    std::free(out);
    return 0;
}
