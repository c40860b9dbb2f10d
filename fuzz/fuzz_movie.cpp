// Movie files from arbitrary bytes, through the decoding step a movie from
// outside is played with (OutsideMovieStep): opened from a descriptor (a
// memory file holding the input: nothing is left in a folder, however the
// run ends), then its frames scaled into the slots of a ring and its sound
// resampled in chunks, and a still written at a time of its middle. Opening
// may fail with an error of the movie domain; a movie that opens must give
// frames of sane times, at the size asked, and whole chunks of sound. The
// fuzzer runs the step here, where its coverage reaches; a replay of the
// seeds also plays each as the program plays one (a PlayerItem for a use,
// its questions asked of bounded children), whose frames must come at most
// its use's size.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/foundation/Log.h"
#include "platform/foundation/MediaUse.h"
#include "platform/media/FrameRing.h"
#include "platform/media/OutsideMovieStep.h"

#ifdef KNOT_FUZZ_REPLAY
#include "platform/foundation/Object.h"
#include "platform/foundation/RunLoop.h"
#include "platform/media/Player.h"
#include "platform/ui/DisplayLink.h"
#endif

namespace {

const platform::MediaUse kUse{"a fuzzed movie", 640, 480};

// The input in a memory file of its own, closed when it goes.
struct Input {
    Input(const std::uint8_t* bytes, std::size_t size) : fd(memfd_create("fuzzed movie", MFD_CLOEXEC)) {
        if (fd < 0) std::abort();
        for (std::size_t at = 0; at < size;) {
            const ssize_t n = write(fd, bytes + at, size - at);
            if (n <= 0) std::abort();
            at += static_cast<std::size_t>(n);
        }
    }
    ~Input() { close(fd); }
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
    int fd;
};

void checkFrame(const platform::Result<platform::OutsideMovieStep::Frame>& frame) {
    if (!frame) {
        if (frame.error().domain() != platform::kMovieErrorDomain) std::abort();
        return;
    }
    if (!frame->start.isNumeric() || !frame->end.isNumeric() || frame->end < frame->start) std::abort();
}

// Every byte of every plane of a slot, read: a write past the ring would
// have faulted, a slot short of its layout reads past it here.
std::uint64_t readSlot(const platform::FrameRing& ring, int slot) {
    std::uint64_t sum = 0;
    const platform::PlanesLayout& l = ring.layout();
    for (int i = 0; i < 3; ++i)
        for (int y = 0; y < l.planeHeight[i]; ++y)
            for (int x = 0; x < l.planeWidth[i]; ++x) sum += ring.plane(slot, i)[y * l.stride[i] + x];
    return sum;
}

void decodeStep(int fd) {
    platform::OutsideMovieStep step;
    if (std::optional<platform::Error> failed = step.open(fd, "a fuzzed movie", kUse.maxWidth, kUse.maxHeight)) {
        if (failed->domain() != platform::kMovieErrorDomain) std::abort();
        return;
    }
    const platform::OutsideMovieStep::Description& d = step.description();
    if (d.naturalWidth <= 0 || d.naturalHeight <= 0 || !d.duration.isNumeric()) std::abort();
    const auto [width, height] =
        kUse.fit(static_cast<std::uint64_t>(d.naturalWidth), static_cast<std::uint64_t>(d.naturalHeight));
    if (width <= 0 || height <= 0 || width > kUse.maxWidth || height > kUse.maxHeight) std::abort();

    // A still from the middle, into memory of its own.
    const platform::PlanesLayout layout = platform::PlanesLayout::of(width, height);
    std::shared_ptr<platform::FrameRing> still = platform::FrameRing::create(1, layout);
    std::shared_ptr<platform::FrameRing> ring = platform::FrameRing::create(3, layout);
    if (!still || !ring) std::abort();
    platform::PlanesTarget target;
    for (int i = 0; i < 3; ++i) {
        target.data[i] = still->plane(0, i);
        target.stride[i] = layout.stride[i];
    }
    target.width = width;
    target.height = height;
    const platform::MediaTime middle = platform::MediaTime::make(d.duration.value / 2, d.duration.timescale);
    checkFrame(step.frameInto(middle, target));
    (void)readSlot(*still, 0);

    // Played from the start: frames in turn into the ring, sound in chunks.
    if (step.start(platform::MediaTime::zero(), ring, {44100, 2})) return;
    for (int n = 0; n < 6; ++n) {
        const platform::Result<platform::OutsideMovieStep::Frame> frame =
            step.nextFrame(n % ring->slots(), platform::MediaTime::zero());
        checkFrame(frame);
        if (!frame) break;
        (void)readSlot(*ring, n % ring->slots());
        if (frame->last) break;
    }
    for (int n = 0; n < 4; ++n) {
        const platform::OutsideMovieStep::SoundChunk chunk = step.nextSound(platform::OutsideMovieStep::kMaxSoundChunk);
        if (chunk.samples.size() % 2 != 0 || chunk.samples.size() > 2 * platform::OutsideMovieStep::kMaxSoundChunk)
            std::abort();
        if (chunk.ended) break;
    }
}

#ifdef KNOT_FUZZ_REPLAY
// Plays the input as the program plays a movie from outside, for a bounded
// time: its still, then a few frames of it playing.
void playAsFromOutside(int fd) {
    using namespace platform;
    AutoreleasePool pool;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    Ref<PlayerItem> item = PlayerItem::playerItemWithPath(path, kUse);
    Ref<Player> player = Player::playerWithPlayerItem(item.get());
    RunLoop* loop = RunLoop::main();
    if (!loop->runUntil([&] { return item->status() != PlayerItem::Status::Unknown; }, 120)) std::abort();
    if (item->status() != PlayerItem::Status::ReadyToPlay) return;  // refused, with its reason
    auto withinUse = [&](const std::shared_ptr<const FramePlanes>& planes) {
        if (planes && (planes->width <= 0 || planes->width > kUse.maxWidth || planes->height <= 0 ||
                       planes->height > kUse.maxHeight))
            std::abort();
    };
    withinUse(item->currentPlanes());
    player->play();
    const std::uint64_t before = item->framesDecoded();
    loop->runUntil(
        [&] {
            Display::main().stepTo(Display::main().now() + 1.0 / 60);
            withinUse(item->currentPlanes());
            return item->framesDecoded() > before + 2 || item->status() == PlayerItem::Status::Failed ||
                   player->rate() == 0;
        },
        120);
    player->pause();
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    // Every refused input logs a line; at fuzzing speed that is only noise.
    static const bool quiet = (platform::setLogSink([](const std::string&) {}), true);
    (void)quiet;
    const Input input(bytes, size);
#ifdef KNOT_FUZZ_REPLAY
    playAsFromOutside(input.fd);
#endif
    decodeStep(input.fd);
    return 0;
}
