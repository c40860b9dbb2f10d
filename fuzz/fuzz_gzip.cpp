// gzip data from arbitrary bytes, through the file reader and the in-memory
// inflater (with a small first buffer, so growth is exercised): both must
// fail cleanly or hand back a buffer that holds what they report.
#include <cstdint>
#include <cstdlib>

#include "fuzz/TempInput.h"
#include "knot2d/support/ZipUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    unsigned char* out = reinterpret_cast<unsigned char*>(1);
    const int length = knInflateGZipFile(fuzz_support::writeScratch(bytes, size), &out);
    if (length < 0) {
        if (length != -1 || out != nullptr) std::abort();
    } else {
        if (!out) std::abort();
        fuzz_support::touch(out, std::size_t(length));
        std::free(out);
    }

    const std::int32_t hint = size ? 1 + bytes[0] % 64 : 1;
    out = reinterpret_cast<unsigned char*>(1);
    const std::uint32_t inflated = knInflateMemoryWithHint(bytes, std::uint32_t(size), &out, hint);
    if (inflated == 0 && out == reinterpret_cast<unsigned char*>(1)) std::abort();
    if (out) {
        fuzz_support::touch(out, inflated);
        std::free(out);
    }
    return 0;
}
