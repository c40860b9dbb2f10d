#include "platform/ui/OutsidePicture.h"

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "support/TestSupport.h"
#include "tests/platform/ui/PictureFamilies.h"

namespace outside_picture_test_cpp {

using namespace platform;
using picture_families::Bytes;
using picture_families::Measured;
using picture_families::measureInChild;
using OP = OutsidePicture;

namespace {

constexpr std::size_t kMB = std::size_t{1} << 20;

double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Bounded children forked so far (a fork hook counts them).
std::atomic<int> gForks{0};
void countFork() { ++gForks; }
int forks() {
    static const bool counting = (addForkHooks({.before = countFork}), true);
    (void)counting;
    return gForks.load();
}

// A 1 x 1 PNG with `chunks` compressed text chunks before its image data,
// each of which inflates to a megabyte.
Bytes pngWithTextChunks(int chunks, const char* type) {
    const Bytes small = picture_families::png(1, 1);
    const std::size_t ihdrEnd = 8 + 12 + 13;
    std::string text(1 << 20, 'a');
    uLongf packedSize = compressBound(static_cast<uLong>(text.size()));
    Bytes packed(packedSize);
    compress2(packed.data(), &packedSize, reinterpret_cast<const Bytef*>(text.data()), text.size(), 9);
    packed.resize(packedSize);
    Bytes data = {'k', 'e', 'y', 0, 0};                                      // keyword, compression method
    if (std::string(type) == "iTXt") data = {'k', 'e', 'y', 0, 1, 0, 0, 0};  // compressed, no language or key
    data.insert(data.end(), packed.begin(), packed.end());
    Bytes chunk(8);
    picture_families::putBig(chunk, 0, static_cast<std::uint32_t>(data.size()));
    std::memcpy(chunk.data() + 4, type, 4);
    chunk.insert(chunk.end(), data.begin(), data.end());
    const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, chunk.data() + 4, chunk.size() - 4));
    chunk.resize(chunk.size() + 4);
    picture_families::putBig(chunk, chunk.size() - 4, crc);
    Bytes out(small.begin(), small.begin() + ihdrEnd);
    for (int i = 0; i < chunks; ++i) out.insert(out.end(), chunk.begin(), chunk.end());
    out.insert(out.end(), small.begin() + ihdrEnd, small.end());
    return out;
}

// A child that spins past its bound of processor time. It brings its own
// timer forward, so that the test does not spend the whole bound (sixteen
// times longer under the sanitizers): the timer goes off as the bound's
// would. ThreadSanitizer never hands the signal to the child's handler once
// the test program has started threads (the child then spun to its limit's
// hard end, 100 s): there the signal ends the child plainly, which the
// program takes as the same end.
void spinPastTheTimer() {
    if (knot_test::kUnderThreadSanitizer) signal(SIGPROF, SIG_DFL);
    itimerval soon{};
    soon.it_value.tv_usec = 50'000;
    setitimer(ITIMER_PROF, &soon, nullptr);
    // Work that calls into the allocator, as a decoder's does: ThreadSanitizer
    // hands a signal over only when the program calls something it watches.
    for (;;) {
        void* block = std::malloc(64);
        asm volatile("" : : "r"(block) : "memory");
        std::free(block);
    }
}

// Memory is asked for and not touched: touching it would cost more
// processor time than the child has.
void growPastTheBound() {
    for (;;) (void)new char[16 << 20];
}

// A child that stands still without working, as one made while another
// thread held a lock it needs would.
void standStill() {
    for (;;) pause();
}

// A child ended from outside, as the machine's out-of-memory killer or an
// operator ends one.
void endedFromOutside() { kill(getpid(), SIGKILL); }

// Decodes under way, counted by the children themselves in memory they
// share with the test, and the turns the test gives them to end.
struct Turns {
    std::atomic<int> started{0}, running{0}, peak{0}, permits{0};
};
Turns* gTurns = nullptr;
// Set on the thread whose decodes take no turn (a child keeps its parent
// thread's own variables).
thread_local bool tTakesNoTurn = false;

// Spins (a child that sleeps is taken for stuck) until the test lets one
// decode end.
void waitForATurn() {
    if (tTakesNoTurn) return;
    Turns& t = *gTurns;
    ++t.started;
    const int now = ++t.running;
    for (int peak = t.peak.load(); now > peak && !t.peak.compare_exchange_weak(peak, now);) {
    }
    for (int p = t.permits.load();; p = t.permits.load()) {
        if (p > 0 && t.permits.compare_exchange_weak(p, p - 1)) break;
        sched_yield();
    }
    --t.running;
}

}  // namespace

// Every family of picture, well formed and hostile, through the one place at
// n and 10n for a use of 1024 x 1024: decoded (never larger than the use) or
// refused, within the budgets beside it; the caller's thread spends almost
// nothing, whatever the picture costs the child.
TEST(OutsidePictureFamilies, EachPassesThroughTheOnePlaceWithinItsBudget) {
    using namespace picture_families;
    const MediaUse use{"a test picture", 1024, 1024};
    struct Family {
        const char* name;
        std::function<Bytes(int)> make;
        bool decodesAtN, decodesAt10N;
        double cpuSeconds;  // of the child
    };
    const Family families[] = {
        {"PNG RGBA", [](int m) { return picture_families::png(256, 256 * m); }, true, true, 1.0},
        {"JPEG baseline", [](int m) { return jpeg(256, 256 * m, false, false); }, true, true, 1.0},
        {"JPEG progressive", [](int m) { return jpeg(256, 256 * m, false, true); }, true, true, 1.0},
        {"JPEG of many scans", [](int m) { return jpeg(512, 512, true, true, 60 * m); }, true, false, 1.0},
        {"TIFF deflated tiles", [](int m) { return tiffFile(256, 256 * m, true, COMPRESSION_ADOBE_DEFLATE); }, true,
         true, 1.0},
        {"GIF", [](int m) { return gif(64 * m, 64, 1, 64 * m, 64); }, true, true, 1.0},
        {"BMP", [](int m) { return bmp(64 * m, 64, false); }, true, true, 1.0},
        {"ICO", [](int m) { return ico(16 * m, 16 * m); }, true, true, 1.0},
        {"XBM", [](int m) { return xbm(64 * m, 64); }, true, true, 1.0},
        // The reader walks the first of a TIFF's directories alone.
        {"TIFF of many directories", [](int m) { return tiffOfDirectories(500 * m); }, true, true, 1.0},
        // Past the use: refused by the header, before any child.
        {"PNG declaring 8192 wide", [](int m) { return pngDeclaring(8192, 819 * m); }, false, false, 0.0},
        {"progressive JPEG of short scans", [](int m) { return jpegRepeatedScans(8192, 8192, 100 * m); }, false, false,
         0.0},
        {"GIF screen", [](int m) { return gifScreen(8192, 819 * m); }, false, false, 0.0},
        // Within the use's factor, but cut: refused in the child.
        {"JPEG cut in its scan", [](int m) { return jpegDeclaring(400 * m, 400, true, 30); }, false, false, 1.0},
        {"TIFF strip past its end", [](int m) { return tiffDeclaring(400 * m, 400, 1u << 30); }, false, false, 1.0},
        {"BMP run-length declaring", [](int m) { return bmpRunLengthDeclaring(400 * m, 400); }, false, false, 1.0},
        {"TIFF of entries sharing their data", [](int m) { return tiffWithSharedTags(100 * m, 64 * 1024); }, false,
         false, 1.0},
    };
    LogCapture quiet;
    for (const Family& family : families) {
        for (int m : {1, 10}) {
            SCOPED_TRACE(std::string(family.name) + (m == 1 ? " at n" : " at 10n"));
            const Bytes bytes = family.make(m);
            const int forksBefore = forks();
            const double before = threadSeconds();
            const OP::Result r = OP::decode(bytes.data(), bytes.size(), use, 2.0);
            // The caller's own time: the fork, and the answer's copy (the
            // sanitizers' larger processes take longer to fork).
            EXPECT_LE(threadSeconds() - before, knot_test::childCpuBudget(0.25));
            EXPECT_EQ(static_cast<bool>(r), m == 1 ? family.decodesAtN : family.decodesAt10N) << r.refusal;
            if (family.cpuSeconds == 0) {
                EXPECT_EQ(forks(), forksBefore) << "refused by its header alone";
            }
            if (r) {
                EXPECT_LE(r.image->width(), use.maxWidth);
                EXPECT_LE(r.image->height(), use.maxHeight);
                EXPECT_EQ(r.image->scale(), 2.0);
            } else {
                EXPECT_FALSE(r.refusal.empty());
            }
        }
    }
}

// The same in-process, measuring what a decode costs: the child's work for
// pictures within their use's factor, at the budgets beside them.
TEST(OutsidePictureFamilies, ADecodeForASmallUseCostsWhatTheUseShows) {
    using namespace picture_families;
    if (knot_test::kUnderSanitizer) GTEST_SKIP() << "what a decode costs is the normal build's to check";
    const MediaUse tile{"a test tile", 256, 256};
    struct Case {
        const char* name;
        Bytes bytes;
        int width, height;  // 0: refused
        std::size_t grownBytes;
    } cases[] = {
        // 4 MB of RGBA at full size: decoded at a quarter of its sides, as its decoder scales.
        {"JPEG of 1024 x 1024", jpeg(1024, 1024, false, false), 256, 256, 2 * kMB},
        {"progressive JPEG of 1024 x 1024", jpeg(1024, 1024, false, true), 256, 256, 12 * kMB},
        // A megabyte inflated from each of a thousand text chunks, for a picture of one pixel.
        {"PNG with 1,000 zTXt", pngWithTextChunks(1000, "zTXt"), 1, 1, 4 * kMB},
        {"PNG with 1,000 iTXt", pngWithTextChunks(1000, "iTXt"), 1, 1, 4 * kMB},
        // A TIFF's directories past the first are not read; the entries of
        // the first hold no more than the file does, and are few.
        {"TIFF of 5,000 directories", tiffOfDirectories(5000), 4, 4, 4 * kMB},
        {"TIFF of 1,000 entries of a megabyte, all one block", tiffWithSharedTags(1000, 1 << 20), 0, 0, 4 * kMB},
        {"TIFF of 30,000 entries", tiffWithSharedTags(30000, 4), 0, 0, 4 * kMB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Measured d = measureInChild([&] {
            LogCapture quiet;
            const OP::Result r = OP::decodeInThisProcess(c.bytes.data(), c.bytes.size(), tile);
            if (c.width == 0) return !r;
            return r && r.image->width() == c.width && r.image->height() == c.height;
        });
        ASSERT_TRUE(d.ended);
        EXPECT_TRUE(d.decoded);
        EXPECT_LE(d.cpuSeconds, 0.2);
        EXPECT_LE(d.grownBytes, c.grownBytes) << d.grownBytes / kMB << " MB";
    }
}

// What a legitimate back end sends at the largest use's size (2048 x 2048)
// decodes through the one place, in its child and within its bound, in the
// slowest ordinary coding of each format and in noise, which no coding
// compresses, for each decoder the families above do not take through noise
// (GIFs of noise are PixbufDecoding's families). The pixel cap's costs are
// bench/ImageDecodeBench's, from which the bound is set.
TEST(OutsidePictureFamilies, EveryFormatAtTheLargestUsesSizeDecodesWithinTheChildsBound) {
    using namespace picture_families;
    if (knot_test::kUnderSanitizer) GTEST_SKIP() << "what a decode costs is the normal build's to check";
    constexpr int kSide = 2048;
    const MediaUse largest{"the largest use", kSide, kSide};
    const Bytes rgb = noise(std::size_t{kSide} * kSide * 3);
    struct Case {
        const char* name;
        std::function<Bytes()> make;
    };
    const Case cases[] = {
        {"PNG, interlaced", [] { return pngOf(kSide, kSide, noise(std::size_t{kSide} * kSide * 4), true); }},
        {"JPEG, progressive", [&] { return jpeg(kSide, kSide, false, true, 0, false, &rgb); }},
        {"TIFF, LZW", [&] { return tiffFile(kSide, kSide, false, COMPRESSION_LZW, &rgb); }},
        {"BMP, run-length 4 bits", [] { return bmpNoise(kSide, kSide, 4, true); }},
        {"X bitmap", [] { return xbm(kSide, kSide); }},
    };
    LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = c.make();
        const OP::Result r = OP::decode(bytes.data(), bytes.size(), largest);
        ASSERT_TRUE(r) << r.refusal;
        EXPECT_EQ(r.image->width(), kSide);
    }
}

// The header is checked against the use before anything forks: an 8192 x
// 8192 PNG for a tile is refused at once, its log line naming the use and
// the size; a picture within the factor is scaled down to the use.
TEST(OutsidePicture, APictureFarPastItsUseIsRefusedWithoutAChild) {
    const MediaUse tile{"a More Apps tile", 260, 260};
    const Bytes huge = picture_families::pngDeclaring(8192, 8192);
    LogCapture log;
    const int before = forks();
    const OP::Result r = OP::decode(huge.data(), huge.size(), tile);
    EXPECT_FALSE(r);
    EXPECT_EQ(forks(), before);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("a More Apps tile"), std::string::npos) << log.lines()[0];
    EXPECT_NE(log.lines()[0].find("8192 x 8192"), std::string::npos) << log.lines()[0];

    const Bytes fair = picture_families::png(1000, 600);
    const OP::Result scaled = OP::decode(fair.data(), fair.size(), tile);
    ASSERT_TRUE(scaled) << scaled.refusal;
    EXPECT_EQ(scaled.image->width(), 260);
    EXPECT_EQ(scaled.image->height(), 156);
    EXPECT_EQ(forks(), before + 1);
}

// An icon is checked and decoded by the picture in it, as that picture's own
// header states it, never by its directory's word: an icon that says 16 x 16
// over a PNG of 4096 x 4096 is refused for a banner before any child (it
// decoded, 64 MB and a second of the child's time, when the directory was
// believed); of several pictures the largest by their headers is decoded,
// and that one alone.
TEST(OutsidePicture, AnIconIsCheckedByThePictureItDecodes) {
    using picture_families::iconBitmap;
    using picture_families::icoOf;
    const MediaUse banner{"the parents banner", 300, 112};
    // A bitmap's info header for 2000 x 2000 (its height counts the mask),
    // with a few bytes of pixels: its header is all a refusal reads.
    Bytes largeBitmap(64, 0);
    picture_families::putLittle(largeBitmap, 0, 40, 4);
    picture_families::putLittle(largeBitmap, 4, 2000, 4);
    picture_families::putLittle(largeBitmap, 8, 4000, 4);
    picture_families::putLittle(largeBitmap, 12, 1, 2);
    picture_families::putLittle(largeBitmap, 14, 32, 2);
    struct Case {
        const char* name;
        Bytes bytes;
        int width, height;  // 0: refused by its header, before any child
    };
    const Case cases[] = {
        {"saying 16 x 16 over a PNG of 4096 x 4096", icoOf({{picture_families::pngDeclaring(4096, 4096), 16, 16}}), 0,
         0},
        {"saying 16 x 16 over a bitmap of 2000 x 2000", icoOf({{largeBitmap, 16, 16}}), 0, 0},
        {"saying 16 x 16 over a bitmap of 100 x 60", icoOf({{iconBitmap(100, 60), 16, 16}}), 100, 60},
        {"saying 256 x 256 over a PNG of 20 x 10", icoOf({{picture_families::png(20, 10), 256, 256}}), 20, 10},
        {"saying its small picture is the large one",
         icoOf({{iconBitmap(8, 8), 0, 0}, {picture_families::png(48, 40), 16, 16}, {iconBitmap(32, 24), 32, 24}}), 48,
         40},
        {"of bitmaps alone, the largest last",
         icoOf({{iconBitmap(8, 8), 255, 255}, {iconBitmap(24, 16), 24, 16}, {iconBitmap(64, 32), 1, 1}}), 64, 32},
    };
    LogCapture quiet;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = forks();
        const OP::Result r = OP::decode(c.bytes.data(), c.bytes.size(), banner);
        ASSERT_EQ(static_cast<bool>(r), c.width != 0) << r.refusal;
        if (!r) {
            EXPECT_EQ(forks(), before) << "refused by the picture's own header";
            EXPECT_NE(r.refusal.find("ICO of"), std::string::npos) << r.refusal;
            continue;
        }
        EXPECT_EQ(r.image->width(), c.width);
        EXPECT_EQ(r.image->height(), c.height);
    }
}

// A child's answer is believed only within its use: a picture whose sides
// pass the use's box, a side of nothing, or pixels that do not match the
// sides are refused before anything is made from them.
TEST(OutsidePicture, AnAnswerPastItsUseIsNotBelieved) {
    const MediaUse use{"a test picture", 40, 30};
    auto answer = [](std::uint32_t w, std::uint32_t h, std::size_t pixelBytes) {
        std::string a = "P";
        for (std::uint32_t side : {w, h})
            for (int i = 0; i < 4; ++i) a.push_back(static_cast<char>(side >> (8 * i)));
        a.push_back(1);
        a.append(pixelBytes, '\x7f');
        return a;
    };
    struct Case {
        const char* name;
        std::string answer;
        const char* refusal;  // nullptr: a picture
    };
    const Case cases[] = {
        {"the use's size", answer(40, 30, 40 * 30 * 4), nullptr},
        {"smaller than the use", answer(1, 1, 4), nullptr},
        {"a pixel wider than the use", answer(41, 30, 41 * 30 * 4), "41 x 30 pixels, outside"},
        {"a pixel taller than the use", answer(40, 31, 40 * 31 * 4), "40 x 31 pixels, outside"},
        {"sides past any size", answer(0xFFFFFFFF, 0xFFFFFFFF, 16), "outside its use"},
        {"no width", answer(0, 30, 0), "0 x 30"},
        {"a pixel short", answer(40, 30, 40 * 30 * 4 - 4), "malformed"},
        {"a pixel long", answer(40, 30, 40 * 30 * 4 + 4), "malformed"},
        {"a header cut short", answer(40, 30, 0).substr(0, 6), "malformed"},
        {"the child's refusal", "Edoes not decode", "does not decode"},
        {"nothing", "", "empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const OP::Result r = OP::resultOfAnswer(c.answer, use, 2.0);
        EXPECT_EQ(static_cast<bool>(r), c.refusal == nullptr) << r.refusal;
        EXPECT_FALSE(r.couldNotRun);
        if (c.refusal) {
            EXPECT_NE(r.refusal.find(c.refusal), std::string::npos) << r.refusal;
        } else {
            EXPECT_LE(r.image->width(), use.maxWidth);
            EXPECT_EQ(r.image->scale(), 2.0);
        }
    }
}

// Several threads decode at once, and the asynchronous form posts each result
// to the queue asked for, two decodes at a time at most.
TEST(OutsidePicture, ThreadsAndTheQueueDecodeSeveralAtOnce) {
    const MediaUse use{"a test picture", 128, 128};
    const Bytes pictures[] = {picture_families::png(300, 200), picture_families::jpeg(300, 200, false, true),
                              picture_families::gif(64, 64, 1, 64, 64), picture_families::pngDeclaring(8192, 8192)};
    std::atomic<int> decoded{0}, refused{0};
    std::vector<std::thread> threads;
    LogCapture quiet;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (const Bytes& bytes : pictures) (OP::decode(bytes.data(), bytes.size(), use) ? decoded : refused)++;
        });
    for (auto& thread : threads) thread.join();
    std::string said;
    for (const std::string& line : quiet.lines()) said += line + "\n";
    EXPECT_EQ(decoded, 12) << said;
    EXPECT_EQ(refused, 4);

    int done = 0, images = 0;
    for (const Bytes& bytes : pictures)
        OP::decodeAsync(std::make_shared<const std::vector<std::uint8_t>>(bytes), use, 1.0, [&](OP::Result r) {
            EXPECT_TRUE(Thread::isMainThread());
            images += r ? 1 : 0;
            ++done;
        });
    ASSERT_TRUE(RunLoop::current()->runUntil([&] { return done == 4; }, knot_test::kEventWait));
    EXPECT_EQ(images, 3);
}

// A decode that spins or grows past its child's bounds fails that picture
// alone, logged with the use and the bound it passed, and says the bytes are
// at fault; one whose child could not run says nothing of them. The next
// picture decodes.
TEST(OutsidePicture, ADecodePastItsChildsBoundsFailsThatPictureAlone) {
    const MediaUse use{"a test picture", 128, 128};
    const Bytes picture = picture_families::png(64, 48);
    struct Case {
        const char* name;
        OP::ChildHook hook;
        ChildEnd end;
        bool couldNotRun;
    };
    const Case cases[] = {
        {"spins", spinPastTheTimer, ChildEnd::OutOfTime, false},
        {"grows", growPastTheBound, ChildEnd::OutOfMemory, false},
        {"stands still", standStill, ChildEnd::Stuck, true},
        {"is ended from outside", endedFromOutside, ChildEnd::Killed, true},
    };
    // The sanitizer builds' larger processes take longer to fork.
    const double callerSeconds = knot_test::childCpuBudget(0.25);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Under ThreadSanitizer a child forked from this many-threaded
        // process dies inside the sanitizer's own allocator under the data
        // limit, before it counts its bound (as the web view's tests find):
        // its growth is not a bound that build can show.
        if (knot_test::kUnderThreadSanitizer && c.end == ChildEnd::OutOfMemory) continue;
        LogCapture log;
        OP::setChildHook(c.hook);
        const double before = threadSeconds();
        const OP::Result r = OP::decode(picture.data(), picture.size(), use);
        EXPECT_LE(threadSeconds() - before, callerSeconds);
        OP::setChildHook(nullptr);
        EXPECT_FALSE(r);
        EXPECT_EQ(r.couldNotRun, c.couldNotRun);
        const std::string reason = childEndReason(c.end, OP::kChildLimits);
        EXPECT_NE(r.refusal.find(reason), std::string::npos) << r.refusal;
        // The picture's own lines: not the run loop's note that the main
        // thread waited for a child (this test asks from the main thread,
        // noted once the loop has turned in an earlier test).
        std::vector<std::string> lines;
        for (const std::string& line : log.lines())
            if (line.rfind("run loop:", 0) != 0) lines.push_back(line);
        ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(log.lines());
        EXPECT_NE(lines[0].find("a test picture"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(reason), std::string::npos) << lines[0];

        const OP::Result next = OP::decode(picture.data(), picture.size(), use);
        ASSERT_TRUE(next) << next.refusal;
        EXPECT_EQ(next.image->width(), 64);
        EXPECT_EQ(next.image->height(), 48);
    }
}

// The asynchronous forms carry a decode that could not run to their caller
// as such, and so a file that is not there (another download of it may be
// putting it in place), and a picture its bytes refuse as the bytes' fault.
TEST(OutsidePicture, TheAsynchronousFormsTellADecodeThatCouldNotRunFromABadPicture) {
    const MediaUse use{"a test picture", 128, 128};
    const auto picture = std::make_shared<const std::vector<std::uint8_t>>(picture_families::png(64, 48));
    Bytes cut = *picture;
    cut.resize(cut.size() / 2);
    const knot_test::TempDir dir;
    const std::string path = dir.file("picture.png");
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(picture->data()), static_cast<std::streamsize>(picture->size()));
        ASSERT_TRUE(out.good());
    }
    struct Case {
        const char* name;
        OP::ChildHook hook;
        bool fromFile;
        std::shared_ptr<const std::vector<std::uint8_t>> bytes;
        bool couldNotRun;
        std::string file = "";
    };
    const Case cases[] = {
        {"bytes, child stands still", standStill, false, picture, true},
        {"file, child stands still", standStill, true, picture, true},
        {"cut bytes", nullptr, false, std::make_shared<const std::vector<std::uint8_t>>(cut), false},
        {"no bytes", nullptr, false, nullptr, false},
        {"a file that is not there", nullptr, true, nullptr, true, dir.file("gone.png")},
    };
    LogCapture quiet;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OP::setChildHook(c.hook);
        std::optional<OP::Result> result;
        auto done = [&](OP::Result r) { result = std::move(r); };
        if (c.fromFile)
            OP::decodeFileAsync(c.file.empty() ? path : c.file, use, 1.0, done);
        else
            OP::decodeAsync(c.bytes, use, 1.0, done);
        ASSERT_TRUE(RunLoop::current()->runUntil([&] { return result.has_value(); }, knot_test::kEventWait));
        OP::setChildHook(nullptr);
        EXPECT_FALSE(*result);
        EXPECT_FALSE(result->refusal.empty());
        EXPECT_EQ(result->couldNotRun, c.couldNotRun) << result->refusal;
        EXPECT_EQ(result->unread, !c.file.empty()) << result->refusal;
    }
}

// A picture whose decoder could not run waits before it is decoded again
// by what its caller names (its address, its file), whatever bytes come
// with it then: a server that changes a picture's bytes at each download
// does not have it decoded again at once, and another picture is.
TEST(OutsidePicture, APictureThatCouldNotRunWaitsByItsAddressOrFileNotItsBytes) {
    const MediaUse use{"a test picture", 128, 128};
    const Bytes first = picture_families::png(64, 48), second = picture_families::png(64, 47);
    const knot_test::TempDir dir;
    const std::string path = dir.file("picture.png");
    const auto write = [&](const Bytes& bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
    const std::string notAsked = childEndReason(ChildEnd::NotAskedYet, OP::kChildLimits);
    const std::string killed = childEndReason(ChildEnd::Killed, OP::kChildLimits);
    forgetChildRetries();
    LogCapture quiet;
    OP::setChildHook(endedFromOutside);
    struct Asked {
        OP::Result result;
        int forked;
    };
    const auto ask = [&](const std::function<OP::Result()>& decode) {
        const int before = forks();
        OP::Result result = decode();
        return Asked{std::move(result), forks() - before};
    };
    const auto byAddress = [&](const Bytes& bytes, const char* address) {
        return ask([&] { return OP::decode(bytes.data(), bytes.size(), use, 1.0, address); });
    };
    const Asked stood = byAddress(first, "https://example.test/p.png");
    const Asked held = byAddress(second, "https://example.test/p.png");
    const Asked other = byAddress(second, "https://example.test/q.png");
    write(first);
    const Asked fileStood = ask([&] { return OP::decodeFile(path, use); });
    write(second);
    const Asked fileHeld = ask([&] { return OP::decodeFile(path, use); });
    OP::setChildHook(nullptr);
    forgetChildRetries();
    for (const Asked* a : {&stood, &held, &other, &fileStood, &fileHeld}) EXPECT_TRUE(a->result.couldNotRun);
    EXPECT_NE(stood.result.refusal.find(killed), std::string::npos) << stood.result.refusal;
    EXPECT_NE(held.result.refusal.find(notAsked), std::string::npos) << held.result.refusal;
    EXPECT_NE(other.result.refusal.find(killed), std::string::npos) << other.result.refusal;
    EXPECT_NE(fileStood.result.refusal.find(killed), std::string::npos) << fileStood.result.refusal;
    EXPECT_NE(fileHeld.result.refusal.find(notAsked), std::string::npos) << fileHeld.result.refusal;
    // Where the program forks its children itself, none is forked for a
    // picture that waits.
    if (forkServerProcess() <= 0) {
        EXPECT_GE(stood.forked, 1);
        EXPECT_EQ(held.forked, 0);
        EXPECT_EQ(fileHeld.forked, 0);
    }
}

// The asynchronous decodes run two at a time: each child holds its decode
// until the test lets one end, and the most ever under way is two, though
// the test decodes a picture of its own before it lets each end.
TEST(OutsidePicture, TheQueueDecodesAtMostTwoAtOnce) {
    void* shared = mmap(nullptr, sizeof(Turns), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    gTurns = new (shared) Turns;
    // However the test ends, no child is left waiting for a turn (the
    // shared memory stays, for children that may still count in it).
    struct Release {
        ~Release() {
            OP::setChildHook(nullptr);
            gTurns->permits += 1000;
        }
    } release;
    const MediaUse use{"a test picture", 128, 128};
    const auto picture = std::make_shared<const std::vector<std::uint8_t>>(picture_families::png(64, 48));
    constexpr int kPictures = 5;
    int done = 0, images = 0;
    OP::setChildHook(waitForATurn);
    for (int i = 0; i < kPictures; ++i)
        OP::decodeAsync(picture, use, 1.0, [&](OP::Result r) {
            images += r ? 1 : 0;
            ++done;
        });
    for (int ended = 0; ended < kPictures; ++ended) {
        const int held = std::min(2, kPictures - ended);
        ASSERT_TRUE(
            RunLoop::current()->runUntil([&] { return gTurns->running.load() >= held; }, knot_test::kEventWait));
        // A decode of this thread's own, in which a third would have
        // started and shown itself.
        tTakesNoTurn = true;
        EXPECT_TRUE(OP::decode(picture->data(), picture->size(), use));
        tTakesNoTurn = false;
        EXPECT_LE(gTurns->running.load(), 2);
        ++gTurns->permits;
        ASSERT_TRUE(RunLoop::current()->runUntil([&] { return done == ended + 1; }, knot_test::kEventWait));
    }
    EXPECT_EQ(images, kPictures);
    EXPECT_EQ(gTurns->started.load(), kPictures);
    EXPECT_EQ(gTurns->peak.load(), 2);
}

}  // namespace outside_picture_test_cpp
