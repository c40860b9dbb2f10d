#include "platform/widgets/PageDrawing.h"

#include <cairo.h>
#include <gtest/gtest.h>
#include <time.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>

#include "platform/widgets/DrawnView.h"
#include "support/TestSupport.h"

namespace page_drawing_test_cpp {

using namespace platform;
using Box = PageDrawing::Box;

namespace {

constexpr std::uint32_t kRed = 0xff0000ff, kBlue = 0x0000ffff, kBlack = 0x000000ff;

// A surface to draw on, 1 pixel a point, white, and its pixels.
class Surface {
public:
    Surface(int width, int height)
        : _surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height)), _cr(cairo_create(_surface)) {
        cairo_set_source_rgb(_cr, 1, 1, 1);
        cairo_paint(_cr);
    }
    ~Surface() {
        cairo_destroy(_cr);
        cairo_surface_destroy(_surface);
    }
    Surface(const Surface&) = delete;
    Surface& operator=(const Surface&) = delete;

    void draw(const PageDrawing& drawing, const Point& origin, const std::optional<Rect>& clip = std::nullopt) {
        Canvas canvas(_cr, 1);
        drawing.draw(canvas, origin, clip);
        cairo_surface_flush(_surface);
    }
    // 0xRRGGBB at a pixel.
    std::uint32_t at(int x, int y) const {
        const auto* row = cairo_image_surface_get_data(_surface) + y * cairo_image_surface_get_stride(_surface);
        std::uint32_t argb = 0;
        std::memcpy(&argb, row + 4 * x, 4);
        return argb & 0xffffff;
    }
    bool anyDark(int x0, int y0, int x1, int y1) const {
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                if ((at(x, y) & 0xff) < 0x80) return true;
        return false;
    }

private:
    cairo_surface_t* _surface;
    cairo_t* _cr;
};

void writeSolidPNG(const std::string& path, int width, int height) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 0, 1, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    ASSERT_EQ(cairo_surface_write_to_png(surface, path.c_str()), CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(surface);
}

// A drawing of every kind of op, with images from `folder` (one inside, one
// outside it).
std::string everyKind(const knot_test::TempDir& folder) {
    PageDrawing::Recorder recorder;
    recorder.fill({0, 0, 20, 20}, kRed);
    recorder.disc({30, 0, 20, 20}, kBlue);
    recorder.circle({60, 0, 20, 20}, kBlue);
    recorder.image(folder.file("page/green.png"), {0, 30, 20, 20}, {0, 30, 40, 40});
    recorder.image(folder.file("outside.png"), {30, 30, 20, 20}, {30, 30, 20, 20});
    recorder.text("Privacy", {0, 60, 60, 0}, recorder.font(PageDrawing::Face::Bold, 16, true), kBlack);
    recorder.link({0, 60, 60, 20}, "https://example.org/more");
    recorder.link({0, 0, 20, 20}, "first");
    recorder.link({10, 10, 20, 20}, "second");
    return recorder.finish(
        {.height = 100, .title = "Privacy", .layoutTime = std::chrono::microseconds(1234), .logLines = {"a line"}});
}

PageDrawing::Page pageOfHeight(std::int64_t height) {
    PageDrawing::Page page;
    page.height = height;
    return page;
}

double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

// What was recorded is drawn where it was recorded; images come only from
// inside the page's folder; a tap finds the last link recorded under it.
TEST(PageDrawingTest, WhatWasRecordedIsDrawnWhereItWasRecorded) {
    knot_test::TempDir folder;
    std::filesystem::create_directories(folder.path() / "page");
    writeSolidPNG(folder.file("page/green.png"), 4, 4);
    writeSolidPNG(folder.file("outside.png"), 4, 4);
    auto drawing = PageDrawing::decode(everyKind(folder), folder.file("page"));
    ASSERT_NE(drawing, nullptr);
    EXPECT_EQ(drawing->height(), 100);
    EXPECT_EQ(drawing->title(), "Privacy");
    EXPECT_EQ(drawing->layoutTime(), std::chrono::microseconds(1234));
    EXPECT_EQ(drawing->logLines(), std::vector<std::string>{"a line"});

    Surface surface(100, 100);
    surface.draw(*drawing, {0, 0});
    EXPECT_EQ(surface.at(10, 10), 0xff0000u);
    EXPECT_EQ(surface.at(40, 10), 0x0000ffu);     // the disc's middle
    EXPECT_EQ(surface.at(70, 10), 0xffffffu);     // the circle's middle
    EXPECT_EQ(surface.at(10, 40), 0x00ff00u);     // the image, inside its clip
    EXPECT_EQ(surface.at(25, 40), 0xffffffu);     // outside the clip
    EXPECT_EQ(surface.at(40, 40), 0xffffffu);     // the image outside the folder
    EXPECT_TRUE(surface.anyDark(0, 60, 60, 80));  // the text

    EXPECT_EQ(drawing->linkAt({5, 5}), "first");
    EXPECT_EQ(drawing->linkAt({15, 15}), "second");
    EXPECT_EQ(drawing->linkAt({30, 70}), "https://example.org/more");
    EXPECT_EQ(drawing->linkAt({90, 90}), std::nullopt);

    // With a clip only what meets it is painted.
    Surface clipped(100, 100);
    clipped.draw(*drawing, {0, 0}, Rect{{25, 0}, {50, 25}});
    EXPECT_EQ(clipped.at(10, 10), 0xffffffu);
    EXPECT_EQ(clipped.at(40, 10), 0x0000ffu);
    EXPECT_FALSE(clipped.anyDark(0, 60, 60, 80));
}

// A drawing is decoded and drawn on the thread that asks: the suites of
// many bytes, or of draws that run to their time bound, leave
// ThreadSanitizer out, where they cost minutes and could find nothing.
constexpr const char* kOneThread = "a drawing is decoded and drawn on one thread: nothing for ThreadSanitizer to find";

// The bytes come from a process that read a page from anywhere: what does
// not hold together is refused, whole, and nothing else goes wrong.
TEST(PageDrawingTest, BytesThatDoNotHoldTogetherAreRefused) {
    if (knot_test::kUnderThreadSanitizer) GTEST_SKIP() << kOneThread;
    knot_test::TempDir folder;
    const std::string bytes = everyKind(folder);
    ASSERT_NE(PageDrawing::decode(bytes, folder.str()), nullptr);
    for (std::size_t length = 0; length < bytes.size(); ++length)
        EXPECT_EQ(PageDrawing::decode(std::string_view(bytes).substr(0, length), folder.str()), nullptr) << length;
    EXPECT_EQ(PageDrawing::decode(bytes + "x", folder.str()), nullptr);
    // Every byte changed in turn: refused, or drawn and tapped safely.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        for (unsigned char value : {0x00, 0x7f, 0x80, 0xff}) {
            std::string changed = bytes;
            changed[i] = static_cast<char>(value);
            if (auto drawing = PageDrawing::decode(changed, folder.str())) {
                Surface surface(100, 100);
                surface.draw(*drawing, {0, 0});
                (void)drawing->linkAt({5, 65});
            }
        }
    }
    // Places past what the layout counts, and NaN, are refused.
    for (double wrong : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 1e300}) {
        PageDrawing::Recorder recorder;
        recorder.fill({0, wrong, 10, 10}, kRed);
        EXPECT_EQ(PageDrawing::decode(recorder.finish({}), folder.str()), nullptr) << wrong;
    }
}

// A recorder keeps no more than its limit, and says so.
TEST(PageDrawingTest, ARecorderStopsAtItsLimit) {
    PageDrawing::Recorder recorder(1000);
    int recorded = 0;
    while (!recorder.full() && recorded < 1000) {
        recorder.fill({0, double(recorded), 10, 1}, kRed);
        ++recorded;
    }
    EXPECT_TRUE(recorder.full());
    EXPECT_LT(recorded, 30);
    const std::string bytes = recorder.finish({});
    EXPECT_LT(bytes.size(), 1200u);
    EXPECT_NE(PageDrawing::decode(bytes, {}), nullptr);
}

// A scroll costs what it shows: drawing one band of a page ten times as long
// costs about what it does of the shorter page.
TEST(PageDrawingTest, DrawingABandCostsWhatTheBandHolds) {
    auto page = [](int boxes) {
        PageDrawing::Recorder recorder;
        for (int i = 0; i < boxes; ++i) recorder.fill({0, 20.0 * i, 10, 10}, kRed);
        return PageDrawing::decode(recorder.finish(pageOfHeight(20 * boxes)), {});
    };
    auto cost = [](const PageDrawing& drawing) {
        Surface surface(20, 1024);
        const double before = threadSeconds();
        for (int i = 0; i < 20; ++i) surface.draw(drawing, {0, -100000}, Rect{{0, 100000}, {20, 1024}});
        return threadSeconds() - before;
    };
    auto shorter = page(20000), longer = page(200000);
    ASSERT_TRUE(shorter && longer);
    const double once = cost(*shorter), tenTimes = cost(*longer);
    EXPECT_LT(tenTimes, 3 * once + 0.01) << once << " s against " << tenTimes << " s";
}

// However much a drawing piles up in one place (here more full-screen boxes
// than a second of painting), one draw stops at its bound.
TEST(PageDrawingTest, ADrawStopsAtItsTimeBound) {
    if (knot_test::kUnderThreadSanitizer) GTEST_SKIP() << kOneThread;
    PageDrawing::Recorder recorder;
    while (!recorder.full()) recorder.fill({0, 0, 320, 1024}, kRed);
    auto drawing = PageDrawing::decode(recorder.finish(pageOfHeight(1024)), {});
    ASSERT_NE(drawing, nullptr);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 640, 2048);
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, 2, 2);
    Canvas canvas(cr, 2);
    const double before = threadSeconds();
    drawing->draw(canvas, {0, 0}, Rect{{0, 0}, {320, 1024}});
    const double spent = threadSeconds() - before;
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    const double bound =
        std::chrono::duration<double>(PageDrawing::kMaxDrawTime * PageDrawing::kInstrumentedSlowdown).count();
    EXPECT_LT(spent, 1.25 * bound);
}

// One text op as long as a whole drawing may be is drawn only as far as its
// box shows, and a draw stops at its bound inside an op whose text shows
// nothing however far it goes: letters, a letter with a page of combining
// marks, characters without width.
TEST(PageDrawingTest, ALongTextOpStopsWhereItsBoxEndsOrAtTheTimeBound) {
    if (knot_test::kUnderThreadSanitizer) GTEST_SKIP() << kOneThread;
    struct Case {
        const char* name;
        std::string head, unit;
        bool inked;  // whether its start shows
    };
    const Case cases[] = {
        {"letters", "", "abcd ", true},
        {"a letter and combining marks", "a", "\u0301", true},
        {"characters without width", "", "\u200b", false},
    };
    const double bound =
        std::chrono::duration<double>(PageDrawing::kMaxDrawTime * PageDrawing::kInstrumentedSlowdown).count();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = c.head;
        while (text.size() + c.unit.size() < PageDrawing::kMaxBytes - 4096) text += c.unit;
        PageDrawing::Recorder recorder;
        recorder.text(text, {0, 0, 300, 0}, recorder.font(PageDrawing::Face::Regular, 16, false), kBlack);
        auto drawing = PageDrawing::decode(recorder.finish(pageOfHeight(40)), {});
        ASSERT_NE(drawing, nullptr);
        Surface surface(320, 40);
        const double before = threadSeconds();
        surface.draw(*drawing, {0, 0}, Rect{{0, 0}, {320, 40}});
        const double spent = threadSeconds() - before;
        EXPECT_LT(spent, 1.25 * bound);
        EXPECT_EQ(surface.anyDark(0, 0, 40, 40), c.inked);
    }
}

}  // namespace page_drawing_test_cpp
