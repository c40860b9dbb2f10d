// TGA images from arbitrary bytes: any status is fine, but a loaded image
// must own exactly width x height pixels and destroying it must be clean.
#include <cstdint>
#include <cstdlib>

#include "fuzz/TempInput.h"
#include "knot2d/support/TGAlib.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    sImageTGA* image = tgaLoad(fuzz_support::writeScratch(bytes, size));
    if (!image) std::abort();
    if (image->status < 0 || image->status > 5) std::abort();
    if (image->status == 0) {
        if (!image->imageData || image->width <= 0 || image->height <= 0 || image->flipped != 0) std::abort();
        fuzz_support::touch(image->imageData,
                            std::size_t(image->width) * std::size_t(image->height) * (image->pixelDepth / 8));
    }
    tgaDestroy(image);
    return 0;
}
