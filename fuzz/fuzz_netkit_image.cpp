// The HTTP client's pictures of the types the platform's own decoders do not
// read (GIF, BMP, icons and cursors with their directory, X bitmaps), on
// arbitrary bytes as an image reply brings them, through the one place that
// decodes them: it must refuse what it cannot read or give an image that owns
// exactly width x height pixels, no larger than its use.
#include <cstdint>
#include <cstdlib>

#include "fuzz/TempInput.h"
#include "platform/foundation/Log.h"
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
    return 0;
}
