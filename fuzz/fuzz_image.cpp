// Pictures from arbitrary bytes, as they arrive over HTTP and from the
// parents back end, through the one place that decodes them: it picks the
// decoder by the signature, and must refuse what it cannot read or give an
// image that owns exactly width x height pixels, no larger than its use. The same source makes one target a format
// (fuzz_png, fuzz_jpeg, fuzz_tiff), each seeded with its own files, so that each fuzzer's mutations stay mostly within
// the format it starts from.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/TempInput.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Object.h"
#include "platform/ui/Image.h"
#include "platform/ui/OutsidePicture.h"

// A use as large as any screen the program shows a picture on.
const platform::MediaUse kUse{"a fuzzed picture", 2048, 2048};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    static const bool quiet = (platform::setLogSink([](const std::string&) {}), true);
    (void)quiet;
    platform::AutoreleasePool pool;
    // The fuzzer runs the child's own work here, where its coverage reaches;
    // a replay of the seeds goes the whole bounded way, as the program does.
#ifdef KNOT_FUZZ_REPLAY
    const auto result = platform::OutsidePicture::decode(bytes, size, kUse);
#else
    const auto result = platform::OutsidePicture::decodeInThisProcess(bytes, size, kUse);
#endif
    platform::Image* image = result.image.get();
    if (!image) return 0;
    if (image->width() <= 0 || image->height() <= 0) std::abort();
    if (image->width() > kUse.maxWidth || image->height() > kUse.maxHeight) std::abort();
    if (image->pixels().size() != std::size_t(image->width()) * std::size_t(image->height()) * 4) std::abort();
    fuzz_support::touch(image->pixels().data(), image->pixels().size());
    // What the texture code does with it: drawn into a small bitmap.
    std::uint8_t bitmap[16 * 16 * 4];
    if (!image->drawIntoBitmap(bitmap, 16, 16, platform::BitmapLayout{})) std::abort();
    return 0;
}
