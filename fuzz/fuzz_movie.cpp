// Movie files from arbitrary bytes: opening may fail with an error, but a
// decoder that opens must give frames that own width x height x 4 bytes,
// whatever order they are asked for in. The fuzzer runs the decoder here,
// where its coverage reaches; a replay of the seeds plays each through the
// way a movie from outside is played (OutsideMovie: a bounded child asked
// by a worker), whose frames must come at most its use's size.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "fuzz/TempInput.h"
#include "platform/foundation/Log.h"
#include "platform/media/MovieDecoder.h"
#include "platform/media/OutsideMovie.h"

#ifdef KNOT_FUZZ_REPLAY
namespace {

// Opens the movie as a promotion's is opened and waits (a bounded time) for
// its first frame or its failure.
void playAsFromOutside(const std::string& path) {
    const platform::MediaUse use{"a fuzzed movie", 640, 480};
    struct Told {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<platform::OutsideMovie::Event> event;  // the open's outcome
        bool failed = false;                                 // an error, then or later
    };
    auto told = std::make_shared<Told>();
    platform::OutsideMovie movie(path, use, [told](platform::OutsideMovie::Event event) {
        std::lock_guard lock(told->mutex);
        told->failed = told->failed || std::holds_alternative<platform::Error>(event);
        if (!told->event) told->event = std::move(event);
        told->changed.notify_all();
    });
    std::unique_lock lock(told->mutex);
    if (!told->changed.wait_for(lock, std::chrono::seconds(60), [&] { return told->event.has_value(); })) std::abort();
    const auto* description = std::get_if<platform::OutsideMovie::Description>(&*told->event);
    if (!description) return;  // refused, with its reason
    if (description->width <= 0 || description->width > use.maxWidth || description->height <= 0 ||
        description->height > use.maxHeight)
        std::abort();
    lock.unlock();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto picture = movie.pictureAt(platform::MediaTime::zero())) {
            if (picture->width != description->width || picture->height != description->height ||
                picture->pixels.size() != std::size_t(picture->width) * std::size_t(picture->height) * 4)
                std::abort();
            return;
        }
        {
            std::lock_guard failed(told->mutex);
            if (told->failed) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    // Every refused input logs a line; at fuzzing speed that is only noise.
    static const bool quiet = (platform::setLogSink([](const std::string&) {}), true);
    (void)quiet;
    const std::string path = fuzz_support::writeScratch(bytes, size);
#ifdef KNOT_FUZZ_REPLAY
    playAsFromOutside(path);
#endif
    platform::Result<std::unique_ptr<platform::MovieDecoder>> opened = platform::MovieDecoder::open(path);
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
