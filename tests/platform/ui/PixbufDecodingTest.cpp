#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/ui/PixbufDecoding.h"
#include "support/TestSupport.h"
#include "tests/platform/ui/PictureFamilies.h"

namespace pixbuf_decoding_test_cpp {

using namespace platform;

namespace {

using Bytes = std::vector<std::uint8_t>;

void put(Bytes& b, std::size_t at, std::uint32_t value, int n) {
    if (b.size() < at + n) b.resize(at + n);
    for (int i = 0; i < n; ++i) b[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A bitmap's info header (40 bytes) for width x height at `depth` bits, with
// `colours` palette entries declared, then `tail` bytes of zeros.
Bytes infoHeader(std::int32_t width, std::int32_t height, int depth, std::uint32_t colours, std::size_t tail) {
    Bytes b;
    put(b, 0, 40, 4);
    put(b, 4, static_cast<std::uint32_t>(width), 4);
    put(b, 8, static_cast<std::uint32_t>(height), 4);
    put(b, 12, 1, 2);
    put(b, 14, depth, 2);
    put(b, 32, colours, 4);
    b.resize(40 + tail);
    return b;
}

// A BMP file around an info header, its pixels right after the header's
// 40 bytes.
Bytes bmp(Bytes info) {
    Bytes b = {'B', 'M'};
    put(b, 2, static_cast<std::uint32_t>(14 + info.size()), 4);
    put(b, 10, 14 + 40, 4);
    b.insert(b.end(), info.begin(), info.end());
    return b;
}

// An icon of one picture: the bitmap `dib`, said to be 16 x 16.
Bytes icon(const Bytes& dib) {
    Bytes b;
    put(b, 0, 0, 2);
    put(b, 2, 1, 2);
    put(b, 4, 1, 2);
    Bytes entry(16, 0);
    entry[0] = entry[1] = 16;
    put(entry, 4, 1, 2);
    put(entry, 6, 32, 2);
    put(entry, 8, static_cast<std::uint32_t>(dib.size()), 4);
    put(entry, 12, 22, 4);
    b.insert(b.end(), entry.begin(), entry.end());
    b.insert(b.end(), dib.begin(), dib.end());
    return b;
}

Bytes gif(int width, int height) {
    Bytes b = {'G', 'I', 'F', '8', '9', 'a'};
    put(b, 6, width, 2);
    put(b, 8, height, 2);
    // A frame of one pixel: its codes (3 bits each) clear, colour 0, end.
    const Bytes rest = {0x80, 0, 0, 0, 0, 0, 255, 255, 255, 0x2c, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x44, 0x01, 0, 0x3b};
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

// What a child that decodes `bytes` made of them, and how far its resident
// memory grew at most while it did (within an address space of 2 GB more
// than it had, so that a decoder gone wrong stops there).
struct Decoding {
    bool decoded = false, ended = false;
    std::size_t grownBytes = 0;
};

std::size_t statusField(const char* name) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(name, 0) == 0) return std::stoull(line.substr(std::strlen(name))) * 1024;
    return 0;
}

Decoding decodeInChild(const Bytes& bytes) {
    int channel[2];
    if (pipe(channel) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        // The child never returns into the test: what it throws ends it.
        try {
            close(channel[0]);
            const std::size_t room = statusField("VmData:") + (std::size_t{2} << 30);
            const rlimit limit{room, room};
            setrlimit(RLIMIT_DATA, &limit);
            std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts at what the child holds now
            const std::size_t before = statusField("VmRSS:");
            const bool decoded = decodeImageWithPixbuf(bytes.data(), bytes.size(), 1) != nullptr;
            const std::uint64_t report[2] = {decoded, statusField("VmHWM:") - before};
            (void)!write(channel[1], report, sizeof report);
        } catch (...) {
        }
        _exit(0);
    }
    close(channel[1]);
    std::uint64_t report[2] = {};
    const bool read = ::read(channel[0], report, sizeof report) == sizeof report;
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return {report[0] != 0, read && WIFEXITED(status) && WEXITSTATUS(status) == 0, report[1]};
}

}  // namespace

// A few bytes whose headers declare a picture, palette or header larger
// than the platform takes are refused before a loader sizes a buffer from
// them, at each magnitude of each field: a 34-byte GIF whose screen is
// 65535 x 65535 would otherwise take 16 GB and three minutes. Pictures that
// say only what their bytes hold still decode. A BMP whose stored pixels
// are not all there is refused too: its loader would take the missing ones
// as blank, and a few bytes would make a picture of the largest size the
// platform takes.
TEST(PixbufDecoding, HeadersThatDeclareMoreThanThePlatformTakesAreRefusedBeforeAnyBufferIsSized) {
    constexpr std::size_t kMostGrowth = 64 << 20;
    struct Case {
        const char* name;
        std::function<Bytes(std::uint32_t)> bytes;
    } cases[] = {
        {"a GIF's screen of that many pixels", [](std::uint32_t n) { return gif(n / 0xFFFF + 1, 0xFFFF); }},
        {"a GIF's screen that many pixels wide",
         [](std::uint32_t n) { return gif(std::min<std::uint32_t>((n >> 14) + 1, 0xFFFF), 1); }},
        {"a BMP that many pixels wide", [](std::uint32_t n) { return bmp(infoHeader(n / 4, -4, 24, 0, 16)); }},
        {"a BMP of a sixteenth that many pixels, their bytes not there",
         [](std::uint32_t n) {
             return bmp(infoHeader(8192, -std::min<std::int32_t>(n / 16 / 8192, 8192), 24, 0, 16));
         }},
        {"a BMP info header of that size",
         [](std::uint32_t n) {
             Bytes info = infoHeader(2, 2, 24, 0, 16);
             put(info, 0, n, 4);
             return bmp(info);
         }},
        {"a BMP palette of that many colours", [](std::uint32_t n) { return bmp(infoHeader(2, 2, 8, n, 16)); }},
        {"an icon's palette of that many colours", [](std::uint32_t n) { return icon(infoHeader(16, 32, 8, n, 64)); }},
        {"an icon's info header of that size",
         [](std::uint32_t n) {
             Bytes info = infoHeader(16, 32, 32, 0, 64);
             put(info, 0, n, 4);
             return icon(info);
         }},
    };
    for (const auto& c : cases) {
        for (std::uint32_t n : {0x10000000u, 0x40000000u, 0xFFFFFFF0u}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(n));
            const Decoding d = decodeInChild(c.bytes(n));
            EXPECT_TRUE(d.ended);
            EXPECT_FALSE(d.decoded);
            EXPECT_LT(d.grownBytes, kMostGrowth);
        }
    }
    for (const auto& [name, bytes] :
         {std::pair{"a 2 x 2 BMP", bmp(infoHeader(2, -2, 24, 0, 16))}, std::pair{"a 1 x 1 GIF", gif(1, 1)}}) {
        SCOPED_TRACE(name);
        const Decoding d = decodeInChild(bytes);
        EXPECT_TRUE(d.ended && d.decoded);
    }
}

}  // namespace pixbuf_decoding_test_cpp

namespace pixbuf_decoding_test_cpp {

// Every family of picture the HTTP client decodes through its loaders, at a
// size n and 10n, each decoded in a child of its own: whether it decodes, and
// its processor time and memory growth against the budget beside it. Budgets
// are for the 10n size and leave room for AddressSanitizer's slowdown (more
// again from knot_test::childCpuBudget) and shadow memory; a picture refused
// before the loader sizes anything takes a few megabytes at most, whatever it
// declares.
TEST(PixbufDecoding, EachPictureFamilyDecodesWithinItsBudgetAtNAndTenN) {
    namespace pf = picture_families;
    using pf::Measured;
    constexpr std::size_t kMB = std::size_t{1} << 20;
    struct Family {
        const char* name;
        std::function<Bytes(int)> make;  // the picture at n (1) or 10n (10)
        bool decodesAtN, decodesAt10N;
        double cpuSeconds;
        std::size_t bytes;
    };
    const Family families[] = {
        // 256 x 2560 pixels at 10n: 2.5 MB of RGBA (up to 24 MB at the peak under
        // ThreadSanitizer).
        // The loader reads GIFs slowest: 0.2 s for 10n here, 1 s under
        // AddressSanitizer, 1.5 s and 24 MB under ThreadSanitizer.
        {"GIF", [](int m) { return pf::gif(256, 256 * m, 1, 256, 256 * m); }, true, true, 3.0, 48 * kMB},
        {"GIF of frames that cover the screen", [](int m) { return pf::gif(256, 256 * m, 4 * m, 128, 128); }, true,
         true, 3.0, 48 * kMB},
        // What a back end may send: noise compressed as an ordinary encoder
        // does, and noise in short codes, of 2048 x 2048 and 2048 x 1536 at
        // 10n (the loader took 5.2 s and 1.6 s for them, giflib 0.2 s and
        // 0.8 s at a load of 40 on 8 cores: its table is cleared in full at
        // each of the short codes' 1.6 million clear codes). 16 MB of RGBA
        // at 10n, 57 MB at the peak under ThreadSanitizer.
        {"GIF of noise", [](int m) { return pf::gifNoise(2048, 2048 * m / 10); }, true, true, 2.0, 96 * kMB},
        {"GIF of noise in short codes", [](int m) { return pf::gifShortCodes(2048, 1536 * m / 10); }, true, true, 2.0,
         96 * kMB},
        {"BMP", [](int m) { return pf::bmp(256, 256 * m, false); }, true, true, 1.0, 48 * kMB},
        {"run-length BMP", [](int m) { return pf::bmp(256, 256 * m, true); }, true, true, 1.0, 48 * kMB},
        {"icon", [](int m) { return pf::ico(16, 16 * m); }, true, true, 1.0, 48 * kMB},
        {"X bitmap", [](int m) { return pf::xbm(256, 256 * m); }, true, true, 1.0, 48 * kMB},
        // Declared up to the pixel cap (8192 x 8192 at 10n) over a few bytes.
        {"GIF of 35 bytes", [](int m) { return pf::gifScreen(8192, 819 * m); }, false, false, 0.2, 4 * kMB},
        {"GIF whose frames cover a corner", [](int m) { return pf::gif(8192, 819 * m, 4, 64, 64); }, false, false, 0.2,
         4 * kMB},
        {"GIF whose frame data ends early",
         [](int m) {
             // A frame of 64 x 64 pixels' data said to cover the screen,
             // cut before its end.
             Bytes b = pf::gif(8192, 819 * m, 1, 64, 64);
             pf::putLittle(b, 13 + 768 + 8 + 5, 8192, 2);
             pf::putLittle(b, 13 + 768 + 8 + 7, 819 * m, 2);
             b.resize(b.size() - 10);
             return b;
         },
         false, false, 0.2, 4 * kMB},
        {"run-length BMP of 64 bytes", [](int m) { return pf::bmpRunLengthDeclaring(8192, 819 * m); }, false, false,
         0.2, 4 * kMB},
        {"run-length BMP of a run a row", [](int m) { return pf::bmp(8192, 819 * m, true, 1); }, false, false, 0.2,
         4 * kMB},
        {"X bitmap of 10 bytes of bits", [](int m) { return pf::xbm(8192, 819 * m, 10); }, false, false, 0.2, 4 * kMB},
    };
    for (const Family& family : families) {
        for (int m : {1, 10}) {
            SCOPED_TRACE(std::string(family.name) + (m == 1 ? " at n" : " at 10n"));
            const Bytes bytes = family.make(m);
            const Measured d = pf::measureInChild([&] {
                LogCapture quiet;
                return decodeImageWithPixbuf(bytes.data(), bytes.size(), 1) != nullptr;
            });
            ASSERT_TRUE(d.ended);
            std::printf("%-40s %4s %s %7.3f s %6.1f MB\n", family.name, m == 1 ? "n" : "10n",
                        d.decoded ? "decoded" : "refused", d.cpuSeconds, static_cast<double>(d.grownBytes) / kMB);
            EXPECT_EQ(d.decoded, m == 1 ? family.decodesAtN : family.decodesAt10N);
            const double budget = knot_test::childCpuBudget(family.cpuSeconds);
            EXPECT_LE(d.cpuSeconds, budget) << "over the budget by " << d.cpuSeconds - budget;
            EXPECT_LE(d.grownBytes, family.bytes)
                << "over the budget by " << (d.grownBytes - family.bytes) / kMB << " MB";
        }
    }
}

}  // namespace pixbuf_decoding_test_cpp
