// Sound files written by the tests: WAV (little- or big-endian, 8 or 16 bits,
// any channel count) and CAF holding linear PCM.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace audio_test {

// A sound's shape, shared by both writers. The frames count is per channel, so pcmBytes makes
// frames times channels samples; the defaults give 2205 frames at 22050 Hz, a tenth of a second.
// Only 8 and 16 bits keep header and data in step, because pcmBytes writes two bytes for anything
// but 8. The bigEndian flag matters to writeWav alone.
struct PcmLayout {
    int rate = 22050;
    int channels = 1;
    int bits = 16;
    int frames = 2205;
    bool bigEndian = false;
    int formatTag = 1;  // of WAV files: 1 linear PCM, 7 mu-law
};

// A ramp, so that the bytes are not all alike.
inline std::vector<std::uint8_t> pcmBytes(const PcmLayout& s, bool bigEndian) {
    std::vector<std::uint8_t> out;
    const int samples = s.frames * s.channels;
    for (int i = 0; i < samples; ++i) {
        if (s.bits == 8) {
            out.push_back(static_cast<std::uint8_t>(128 + (i % 64)));
        } else {
            // The ramp climbs by 8 and starts again after 2000 samples, so its top is 1999 * 8 =
            // 15992, still positive when read as signed 16 bits. Sample 300 is 2400, or 0x0960,
            // stored as 60 09 in little-endian order.
            const auto v = static_cast<std::uint16_t>((i % 2000) * 8);
            if (bigEndian) {
                out.push_back(static_cast<std::uint8_t>(v >> 8));
                out.push_back(static_cast<std::uint8_t>(v));
            } else {
                out.push_back(static_cast<std::uint8_t>(v));
                out.push_back(static_cast<std::uint8_t>(v >> 8));
            }
        }
    }
    return out;
}

// Writes the low `bytes` bytes of v, at most 8, and drops whatever lies above them. For 0x1234 in
// two bytes the shifts are 8 then 0 in big-endian order, giving 12 34, and 0 then 8 otherwise,
// giving 34 12.
inline void put(std::ofstream& f, std::uint64_t v, int bytes, bool bigEndian) {
    for (int i = 0; i < bytes; ++i) {
        const int shift = bigEndian ? 8 * (bytes - 1 - i) : 8 * i;
        f.put(static_cast<char>((v >> shift) & 0xff));
    }
}

// `cutTo` > 0 keeps only that many bytes of the file.
inline void writeWav(const std::string& path, const PcmLayout& s, std::size_t cutTo = 0) {
    const auto data = pcmBytes(s, s.bigEndian);
    const bool be = s.bigEndian;
    {
        std::ofstream f(path, std::ios::binary);
        f.write(be ? "RIFX" : "RIFF", 4);
        // The size counts all that follows this field: 4 bytes of WAVE, 24 of the fmt chunk and 8
        // of the data chunk's header make 36. The default layout has 4410 data bytes, so 4446 is
        // written.
        put(f, 36 + data.size(), 4, be);
        f.write("WAVEfmt ", 8);
        put(f, 16, 4, be);
        // The tag changes the header only; the data stays the same ramp.
        put(f, static_cast<std::uint64_t>(s.formatTag), 2, be);
        put(f, static_cast<std::uint64_t>(s.channels), 2, be);
        put(f, static_cast<std::uint64_t>(s.rate), 4, be);
        put(f, static_cast<std::uint64_t>(s.rate * s.channels * s.bits / 8), 4, be);
        put(f, static_cast<std::uint64_t>(s.channels * s.bits / 8), 2, be);
        put(f, static_cast<std::uint64_t>(s.bits), 2, be);
        f.write("data", 4);
        put(f, data.size(), 4, be);
        f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    // The first stream has closed with its scope, so the whole file is on disk to be read back.
    // The sizes in the header still speak of the uncut file, and a cut longer than the file leaves
    // it whole.
    if (cutTo > 0) {
        std::ifstream in(path, std::ios::binary);
        std::vector<char> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        in.close();
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(all.data(), static_cast<std::streamsize>(std::min(cutTo, all.size())));
    }
}

inline void writeCaf(const std::string& path, const PcmLayout& s) {
    const auto data = pcmBytes(s, false);
    std::ofstream f(path, std::ios::binary);
    f.write("caff", 4);
    put(f, 1, 2, true);
    put(f, 0, 2, true);
    f.write("desc", 4);
    // The description takes 32 bytes: 8 for the rate and six fields of 4.
    put(f, 32, 8, true);
    const double rate = s.rate;
    std::uint64_t rateBits;
    // CAF keeps the rate as a big-endian double, so its bits are copied into an integer that put
    // can order.
    std::memcpy(&rateBits, &rate, 8);
    put(f, rateBits, 8, true);
    f.write("lpcm", 4);
    put(f, 2, 4, true);  // little-endian integer samples
    put(f, static_cast<std::uint64_t>(s.channels * s.bits / 8), 4, true);
    put(f, 1, 4, true);
    put(f, static_cast<std::uint64_t>(s.channels), 4, true);
    put(f, static_cast<std::uint64_t>(s.bits), 4, true);
    f.write("data", 4);
    // The chunk's size includes the 4-byte edit count written next, ahead of the samples.
    put(f, 4 + data.size(), 8, true);
    put(f, 0, 4, true);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline void writeText(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
}

}  // namespace audio_test
