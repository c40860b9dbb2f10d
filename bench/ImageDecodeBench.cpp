// The pictures from outside that cost most for their size: a 13 KB
// progressive JPEG of 8192 x 8192 pixels with 1,000 short scans, a JPEG of
// 8192 x 8192 cut 30 bytes into its data, a TIFF whose strip lies past its end, a 35-byte GIF
// whose screen is 8192 x 8192 and a 64-byte run-length BMP of 8192 x 8192,
// each through the decoder the HTTP client uses for it; and twelve such cut
// JPEGs decoded at once on threads. Each reports the processor time of a
// decode, and as counters, from a decode in a child of its own, how far the
// resident memory grew (peak_MB) and whether the decode gave a picture.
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

}  // namespace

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
