// The pictures from outside that cost most for their size: a 13 KB
// progressive JPEG of 8192 x 8192 pixels with 1,000 short scans, a JPEG of
// 8192 x 8192 cut 30 bytes into its data, a TIFF whose strip lies past its end, a 35-byte GIF
// whose screen is 8192 x 8192 and a 64-byte run-length BMP of 8192 x 8192,
// each through the decoder the HTTP client uses for it; and twelve such cut
// JPEGs decoded at once on threads. Each reports the processor time of a
// decode, and as counters, from a decode in a child of its own, how far the
// resident memory grew (peak_MB) and whether the decode gave a picture.
//
// Then what a legitimate back end may send, as the one place's child decodes
// it (OutsidePicture::decodeInThisProcess) for the largest use the program
// has (2048 x 2048): every format at the pixel cap (4096 x 4096) in noise and
// in its slowest ordinary coding, alone and two at once (run it on two cores:
// taskset -c 0,1), each reporting the child's processor time (of the slower
// of the two); an icon whose directory says 16 x 16 over a PNG of 4096 x 4096,
// for a banner of 300 x 112; a PNG whose last chunk is cut.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "platform/foundation/Log.h"
#include "platform/ui/Image.h"
#include "platform/ui/OutsidePicture.h"
#include "platform/ui/PixbufDecoding.h"
#include "tests/platform/ui/PictureFamilies.h"

using namespace platform;
namespace pf = picture_families;

namespace {

// The HTTP client's way: its loaders by signature, then the platform's.
bool decode(const pf::Bytes& bytes) {
    AutoreleasePool pool;
    if (decodeImageWithPixbuf(bytes.data(), bytes.size(), 1)) return true;
    return make<Image>([&](Image& i) { return i.initWithData(bytes.data(), bytes.size(), 1); }) != nullptr;
}

void report(benchmark::State& state, const pf::Measured& m) {
    state.counters["peak_MB"] = static_cast<double>(m.grownBytes) / (1 << 20);
    state.counters["decoded"] = m.decoded;
    state.counters["ended"] = m.ended;
}

void decodeOne(benchmark::State& state, pf::Bytes (*make)()) {
    static const bool quiet = (setLogSink([](const std::string&) {}), true);
    (void)quiet;
    const pf::Bytes bytes = make();
    for (auto _ : state) benchmark::DoNotOptimize(decode(bytes));
    report(state, pf::measureInChild([&] { return decode(bytes); }));
    state.counters["bytes"] = static_cast<double>(bytes.size());
}

void decodeTwelveAtOnce(benchmark::State& state) {
    const pf::Bytes bytes = pf::jpegDeclaring(8192, 8192, false, 30);
    auto twelve = [&] {
        std::vector<std::thread> threads;
        for (int i = 0; i < 12; ++i) threads.emplace_back([&] { decode(bytes); });
        for (auto& t : threads) t.join();
        return true;
    };
    for (auto _ : state) twelve();
    report(state, pf::measureInChild(twelve));
}

// The one place's whole way for a More Apps tile's picture (a 520 x 520 PNG
// for a tile of 260 x 260): the header's check, the bounded child, the
// decode and the reduction, as the caller waits for it.
void outsidePictureForATile(benchmark::State& state) {
    static const bool quiet = (setLogSink([](const std::string&) {}), true);
    (void)quiet;
    const pf::Bytes bytes = pf::png(520, 520);
    const MediaUse tile{"a More Apps tile", 260, 260};
    for (auto _ : state) {
        AutoreleasePool pool;
        benchmark::DoNotOptimize(OutsidePicture::decode(bytes.data(), bytes.size(), tile).image);
    }
}

const MediaUse kLargestUse{"the largest use", 2048, 2048};

bool decodeForUse(const pf::Bytes& bytes, const MediaUse& use) {
    LogCapture quiet;
    AutoreleasePool pool;
    return static_cast<bool>(OutsidePicture::decodeInThisProcess(bytes.data(), bytes.size(), use));
}

void forUse(benchmark::State& state, pf::Bytes (*make)(), const MediaUse& use) {
    const pf::Bytes bytes = make();
    pf::Measured m;
    for (auto _ : state) {
        m = pf::measureInChild([&] { return decodeForUse(bytes, use); });
        state.SetIterationTime(m.cpuSeconds);
    }
    report(state, m);
    state.counters["bytes"] = static_cast<double>(bytes.size());
}

void atTheCap(benchmark::State& state, pf::Bytes (*make)()) { forUse(state, make, kLargestUse); }

void twoAtOnce(benchmark::State& state, pf::Bytes (*make)()) {
    const pf::Bytes bytes = make();
    pf::Measured a, b;
    for (auto _ : state) {
        std::thread other([&] { a = pf::measureInChild([&] { return decodeForUse(bytes, kLargestUse); }); });
        b = pf::measureInChild([&] { return decodeForUse(bytes, kLargestUse); });
        other.join();
        state.SetIterationTime(std::max(a.cpuSeconds, b.cpuSeconds));
    }
    state.counters["decoded"] = a.decoded && b.decoded;
    state.counters["peak_MB"] = static_cast<double>(std::max(a.grownBytes, b.grownBytes)) / (1 << 20);
}

constexpr int kCap = 4096;
pf::Bytes rgbaNoise() { return pf::noise(std::size_t{kCap} * kCap * 4); }
pf::Bytes rgbNoise() { return pf::noise(std::size_t{kCap} * kCap * 3); }

}  // namespace

#define AT_THE_CAP(name, ...)                                      \
    BENCHMARK_CAPTURE(atTheCap, name, [] { return __VA_ARGS__; })  \
        ->Unit(benchmark::kMillisecond)                            \
        ->Iterations(1)                                            \
        ->UseManualTime();                                         \
    BENCHMARK_CAPTURE(twoAtOnce, name, [] { return __VA_ARGS__; }) \
        ->Unit(benchmark::kMillisecond)                            \
        ->Iterations(1)                                            \
        ->UseManualTime();

AT_THE_CAP(png_noise_4096, pf::pngOf(kCap, kCap, rgbaNoise(), false))
AT_THE_CAP(png_noise_interlaced_4096, pf::pngOf(kCap, kCap, rgbaNoise(), true))
AT_THE_CAP(jpeg_noise_4096, [] {
    const pf::Bytes n = rgbNoise();
    return pf::jpeg(kCap, kCap, false, false, 0, false, &n);
}())
AT_THE_CAP(jpeg_noise_progressive_4096, [] {
    const pf::Bytes n = rgbNoise();
    return pf::jpeg(kCap, kCap, false, true, 0, false, &n);
}())
AT_THE_CAP(tiff_noise_lzw_4096, [] {
    const pf::Bytes n = rgbNoise();
    return pf::tiffFile(kCap, kCap, false, COMPRESSION_LZW, &n);
}())
AT_THE_CAP(tiff_noise_deflate_4096, [] {
    const pf::Bytes n = rgbNoise();
    return pf::tiffFile(kCap, kCap, false, COMPRESSION_ADOBE_DEFLATE, &n);
}())
AT_THE_CAP(bmp_noise_1_bit_4096, pf::bmpNoise(kCap, kCap, 1))
AT_THE_CAP(bmp_noise_4_bits_4096, pf::bmpNoise(kCap, kCap, 4))
AT_THE_CAP(bmp_noise_8_bits_4096, pf::bmpNoise(kCap, kCap, 8))
AT_THE_CAP(bmp_noise_16_bits_4096, pf::bmpNoise(kCap, kCap, 16))
AT_THE_CAP(bmp_noise_24_bits_4096, pf::bmpNoise(kCap, kCap, 24))
AT_THE_CAP(bmp_noise_32_bits_4096, pf::bmpNoise(kCap, kCap, 32))
AT_THE_CAP(bmp_noise_rle8_4096, pf::bmpNoise(kCap, kCap, 8, true))
AT_THE_CAP(bmp_noise_rle4_4096, pf::bmpNoise(kCap, kCap, 4, true))
AT_THE_CAP(gif_noise_4096, pf::gifNoise(kCap, kCap))
AT_THE_CAP(gif_noise_2048, pf::gifNoise(2048, 2048))
AT_THE_CAP(gif_short_codes_2048x1536, pf::gifShortCodes(2048, 1536))
AT_THE_CAP(xbm_4096, pf::xbm(kCap, kCap))

BENCHMARK_CAPTURE(
    forUse, ico_saying_16_holding_png_4096_for_a_banner, [] { return pf::icoHolding(pf::pngFlat(kCap, kCap), 16, 16); },
    MediaUse{"the parents banner", 300, 112})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();
BENCHMARK_CAPTURE(
    forUse, png_cut_text_declaring_2_gib, [] { return pf::pngCut("tEXt", 0x7FFFFFF0u, 16); }, kLargestUse)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();

BENCHMARK(outsidePictureForATile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(decodeOne, jpeg_1000_scans_8192, [] { return pf::jpegRepeatedScans(8192, 8192, 1000); })
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(decodeOne, jpeg_cut_8192, [] { return pf::jpegDeclaring(8192, 8192, false, 30); })
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK_CAPTURE(decodeOne, tiff_cut_strip_8192, [] { return pf::tiffDeclaring(8192, 8192, 1u << 30); })
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK_CAPTURE(decodeOne, gif_35_bytes_8192, [] { return pf::gifScreen(8192, 8192); })
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK_CAPTURE(decodeOne, bmp_rle_64_bytes_8192, [] { return pf::bmpRunLengthDeclaring(8192, 8192); })
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK(decodeTwelveAtOnce)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
