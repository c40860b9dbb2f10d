// Movie files from arbitrary bytes: opening may fail with an error, but a
// decoder that opens must give frames that own width x height x 4 bytes,
// whatever order they are asked for in.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz/TempInput.h"
#include "platform/foundation/Log.h"
#include "platform/media/MovieDecoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    // Every refused input logs a line; at fuzzing speed that is only noise.
    static const bool quiet = (platform::setLogSink([](const std::string&) {}), true);
    (void)quiet;
    platform::Result<std::unique_ptr<platform::MovieDecoder>> opened =
        platform::MovieDecoder::open(fuzz_support::writeScratch(bytes, size));
    if (!opened) {
        if (opened.error().domain() != platform::kMovieErrorDomain) std::abort();
        return 0;
    }
    platform::MovieDecoder* decoder = opened->get();
    if (decoder->frameCount() == 0 || decoder->width() <= 0 || decoder->height() <= 0) std::abort();
    const std::size_t last = decoder->frameCount() - 1;
    for (std::size_t index : {last, std::size_t(0), last / 2, last}) {
        auto frame = decoder->frame(index);
        if (!frame) continue;
        if (frame->pixels.size() != std::size_t(frame->width) * std::size_t(frame->height) * 4) std::abort();
        fuzz_support::touch(frame->pixels.data(), frame->pixels.size());
    }
    return 0;
}
