// Whole-file audio decoding into 16-bit interleaved samples, for the audio
// player (which keeps a sound in memory as one buffer) and for the recorder's
// input file. Any container and codec the decoding library knows will do.
//
//   platform::Result<platform::PCMBuffer> pcm = platform::readAudioFile(path, {.sampleRate = 12000, .channels = 1});
//   if (!pcm) log("%s", pcm.error().localizedDescription().c_str());
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"

namespace platform {

// Errors of reading audio files, and of the audio player and recorder.
inline constexpr const char* kAudioErrorDomain = "AudioErrorDomain";
enum AudioErrorCode : std::int64_t {
    kAudioErrorFileUnreadable = 1,  // missing, not audio, or undecodable
    kAudioErrorBadSettings = 2,     // recorder settings out of range
    kAudioErrorCannotWrite = 3,     // the recorder's file cannot be written
};

struct PCMBuffer {
    int sampleRate = 0;
    int channels = 0;
    // The channels of the file's stream, before any conversion.
    int fileChannels = 0;
    // The bits of a sample when the file stores integer linear PCM, else 0
    // (compressed or floating-point audio).
    int fileLinearPCMBits = 0;
    // The file states no length of its own, so its length was guessed from
    // its size. For a WAV file this means its data is shorter than its
    // header says (the file was cut off) or its header gives no data size.
    bool fileLengthGuessed = false;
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
// A kAudioErrorFileUnreadable error, whose description says why, when there is
// no regular file at the path, it holds no audio, it cannot be decoded, it is
// a big-endian WAV file (which the decoding library reads as little-endian
// noise) or it would decode to more than kMaxPCMSamples samples.
Result<PCMBuffer> readAudioFile(const std::string& path, PCMFormat format);

// Whether the file at `path` is audio that can be decoded, without decoding
// all of it: nothing when it is, else the error readAudioFile would give for
// a file that is no audio at all.
[[nodiscard]] std::optional<Error> probeAudioFile(const std::string& path);

// About 25 minutes of 44.1 kHz stereo: far more than any sound the program
// plays, and small enough that a hostile file cannot exhaust memory.
inline constexpr std::size_t kMaxPCMSamples = std::size_t{1} << 27;

}  // namespace platform
