// Pictures from arbitrary bytes, as they arrive over HTTP and from the
// parents back end: the decoder picks PNG, JPEG or TIFF by the signature, and
// must refuse what it cannot read or give an image that owns exactly width x
// height pixels. The same source makes one target a format (fuzz_png,
// fuzz_jpeg, fuzz_tiff), each seeded with its own files, so that each
// fuzzer's mutations stay mostly within the format it starts from.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/TempInput.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Object.h"
#include "platform/ui/Image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    static const bool quiet = (platform::setLogSink([](const std::string&) {}), true);
    (void)quiet;
    platform::AutoreleasePool pool;
    platform::Image* image = platform::Image::imageWithData(bytes, size);
    if (!image) return 0;
    const std::size_t channels = image->hasColorSpace() ? 4 : 1;
    if (image->width() <= 0 || image->height() <= 0) std::abort();
    if (image->pixels().size() != std::size_t(image->width()) * std::size_t(image->height()) * channels) std::abort();
    fuzz_support::touch(image->pixels().data(), image->pixels().size());
    // What the texture code does with it: drawn into a small bitmap.
    std::uint8_t bitmap[16 * 16 * 4];
    if (!image->drawIntoBitmap(bitmap, 16, 16, platform::BitmapLayout{})) std::abort();
    return 0;
}
