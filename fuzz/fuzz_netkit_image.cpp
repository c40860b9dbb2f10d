// The HTTP client's decoding of the picture types the platform's decoders do
// not read (GIF, BMP, icons and cursors with their directory, X bitmaps), on
// arbitrary bytes as an image reply brings them: it must refuse what it
// cannot read or give an image that owns exactly width x height pixels.
#include <cstdint>
#include <cstdlib>

#include "fuzz/TempInput.h"
#include "netkit/NKImageDecoding.h"
#include "platform/foundation/Log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    static const bool quiet = (platform::setLogSink([](const std::string&) {}), true);
    (void)quiet;
    platform::AutoreleasePool pool;
    platform::Ref<platform::Image> image = NKDecodeImageWithPixbuf(bytes, size, 1);
    if (!image) return 0;
    if (image->width() <= 0 || image->height() <= 0) std::abort();
    if (image->pixels().size() != std::size_t(image->width()) * std::size_t(image->height()) * 4) std::abort();
    fuzz_support::touch(image->pixels().data(), image->pixels().size());
    return 0;
}
