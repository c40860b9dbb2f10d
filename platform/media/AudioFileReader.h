// Whole-file audio decoding into 16-bit interleaved samples, for the audio
// player (which keeps a sound in memory as one buffer) and for the recorder's
// input file. Any container and codec the decoding library knows will do.
//
//   std::string why;
//   auto pcm = platform::readAudioFile(path, {.sampleRate = 12000, .channels = 1}, why);
//   if (!pcm) log("%s", why.c_str());
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct PCMBuffer {
    int sampleRate = 0;
    int channels = 0;
    // frames x channels samples, interleaved.
    std::vector<std::int16_t> samples;

    std::size_t frameCount() const { return channels > 0 ? samples.size() / static_cast<std::size_t>(channels) : 0; }
    double duration() const { return sampleRate > 0 ? static_cast<double>(frameCount()) / sampleRate : 0; }
};

struct PCMFormat {
    int sampleRate = 0;  // 0 keeps the file's rate
    int channels = 0;    // 0 keeps the file's channels, but at most two (more are mixed down to stereo)
};

// Decodes the first audio stream of the file at `path`, converted to `format`.
// Nothing, with the reason in `error`, when the file is missing, has no audio,
// cannot be decoded or would decode to more than kMaxPCMSamples samples.
std::optional<PCMBuffer> readAudioFile(const std::string& path, PCMFormat format, std::string& error);

// About 25 minutes of 44.1 kHz stereo: far more than any sound the program
// plays, and small enough that a hostile file cannot exhaust memory.
inline constexpr std::size_t kMaxPCMSamples = std::size_t{1} << 27;

}  // namespace platform
