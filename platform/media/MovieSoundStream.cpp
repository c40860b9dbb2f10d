/*
 * Wraps blocks of 16-bit samples as sound chunks for one source of the shared output, and tells
 * progress from two numbers: the frames counted here and those the output reports as heard. make()
 * creates that source and the destructor deletes it. The count and the playing flag are atomic, so
 * isSounding() can read them while another thread queues.
 */
#include "platform/media/MovieSoundStream.h"

#include <algorithm>

namespace platform {

MovieSoundStream::Format MovieSoundStream::outputFormat() {
    AudioOutput& output = AudioOutput::shared();
    if (!output.isAvailable()) return {};
    return {output.sampleRate(), 2};
}

std::unique_ptr<MovieSoundStream> MovieSoundStream::make(const Format& format) {
    if (format.rate <= 0 || format.channels < 1 || format.channels > 2) return nullptr;
    AudioOutput& output = AudioOutput::shared();
    if (!output.isAvailable()) return nullptr;
    SourceSettings settings;
    settings.relative = true;
    return std::unique_ptr<MovieSoundStream>(new MovieSoundStream(output, format, output.makeStream(settings)));
}

MovieSoundStream::~MovieSoundStream() { _output.deleteSource(_source); }

void MovieSoundStream::queue(const std::int16_t* samples, std::size_t count) {
    // Rounds down to whole frames: 5 samples on two channels make 2 frames, and the fifth is
    // dropped.
    const std::size_t frames = count / static_cast<std::size_t>(_format.channels);
    if (frames == 0) return;
    std::shared_ptr<const SoundData> chunk =
        SoundData::make(_format.channels, 16, _format.rate, samples,
                        frames * static_cast<std::size_t>(_format.channels) * sizeof(std::int16_t));
    if (!chunk) return;
    _output.queue(_source, std::move(chunk));
    _total.fetch_add(frames, std::memory_order_acq_rel);
}

void MovieSoundStream::play(double rate) {
    _playing.store(true, std::memory_order_release);
    _output.setPitch(_source, static_cast<float>(std::clamp(rate, 0.25, 4.0)));
    _output.play(_source);
}

// queue() hands a chunk over before counting it, so the smaller number keeps played from passing
// queued.
std::uint64_t MovieSoundStream::framesPlayed() const { return std::min(_output.status(_source).heard, framesQueued()); }

bool MovieSoundStream::isSounding() const {
    return _playing.load(std::memory_order_acquire) && framesPlayed() < framesQueued();
}

}  // namespace platform
