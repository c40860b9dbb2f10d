// Sound files written by the tests themselves: 16-bit PCM WAV with tones and
// silence, so that expected levels can be worked out by hand; and the sound
// output's kind once it is open.
#pragma once

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "platform/media/AudioOutput.h"
#include "support/TestSupport.h"

namespace media_test {

// The output's kind once its sound thread has opened it (it is Opening
// until then).
inline platform::AudioOutput::Kind openedKind(platform::AudioOutput& output = platform::AudioOutput::shared()) {
    knot_test::waitUntil([&] { return output.kind() != platform::AudioOutput::Kind::Opening; });
    return output.kind();
}

// One stretch of a mono signal: a sine of `amplitude` (0..1 of full scale)
// at `hertz`, or silence when the amplitude is 0.
struct Stretch {
    double seconds;
    double amplitude = 0;
    double hertz = 440;
};

inline std::vector<std::int16_t> synthesize(const std::vector<Stretch>& stretches, int rate) {
    std::vector<std::int16_t> out;
    for (const Stretch& s : stretches) {
        const auto n = static_cast<long>(std::lround(s.seconds * rate));
        for (long i = 0; i < n; ++i) {
            const double v = s.amplitude * std::sin(2 * M_PI * s.hertz * static_cast<double>(i) / rate);
            out.push_back(static_cast<std::int16_t>(std::lround(v * 32767)));
        }
    }
    return out;
}

// Writes interleaved samples (`channels` per frame) as a WAV file.
inline void writeWav(const std::string& path, const std::vector<std::int16_t>& samples, int rate, int channels = 1) {
    auto le = [](std::ofstream& f, std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) f.put(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    const auto dataBytes = static_cast<std::uint32_t>(samples.size() * 2);
    std::ofstream f(path, std::ios::binary);
    f.write("RIFF", 4);
    le(f, 36 + dataBytes, 4);
    f.write("WAVEfmt ", 8);
    le(f, 16, 4);
    le(f, 1, 2);
    le(f, static_cast<std::uint32_t>(channels), 2);
    le(f, static_cast<std::uint32_t>(rate), 4);
    le(f, static_cast<std::uint32_t>(rate * channels * 2), 4);
    le(f, static_cast<std::uint32_t>(channels * 2), 2);
    le(f, 16, 2);
    f.write("data", 4);
    le(f, dataBytes, 4);
    for (std::int16_t s : samples) le(f, static_cast<std::uint16_t>(s), 2);
}

inline void writeWav(const std::string& path, const std::vector<Stretch>& stretches, int rate = 12000) {
    writeWav(path, synthesize(stretches, rate), rate, 1);
}

}  // namespace media_test
