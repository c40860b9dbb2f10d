// KNZ files from arbitrary bytes: the reader must fail cleanly or return
// exactly the bytes that inflating the stream after the header gives.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/TempInput.h"
#include "knot2d/support/ZipUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    unsigned char* out = reinterpret_cast<unsigned char*>(1);
    const int length = knInflateKNZFile(fuzz_support::writeScratch(bytes, size), &out);
    if (length < 0) {
        if (length != -1 || out != nullptr) std::abort();
        return 0;
    }
    if (!out || size < 16) std::abort();
    fuzz_support::touch(out, std::size_t(length));

    unsigned char* again = nullptr;
    const std::uint32_t inflated = knInflateMemory(bytes + 16, std::uint32_t(size - 16), &again);
    if (inflated != std::uint32_t(length) || !again || std::memcmp(out, again, inflated) != 0) std::abort();
    std::free(again);
    std::free(out);
    return 0;
}
