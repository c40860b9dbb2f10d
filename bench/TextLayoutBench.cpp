// Text layout over long paragraphs whose runs change face or script often,
// and a page drawing's long text op: the processor time of one measure or
// draw.
//
//   BM_MeasureLatinAndIdeographs/N   "ab中 " repeated to N code points, in a
//                                    box 30 px wide (a fallback face at
//                                    every word), word wrap
//   BM_MeasureMarks/N                "a" and N combining acute accents
//   BM_MeasureGreekAfterLatin/N      "ab αβ " repeated to N code points,
//                                    30 px wide (a script change at every
//                                    word)
//   BM_MeasureTruncatedMiddle/N      "ab cd " repeated to N code points in
//                                    one line 200 px wide, cut in the middle
//   BM_DrawLatinAndIdeographs/N      the first as drawn into 64 x 64 pixels
//   BM_DrawPageTextOp                one text op of a page drawing as long
//                                    as a drawing may be (16 MB), drawn
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/foundation/Object.h"
#include "platform/text/Text.h"
#include "platform/widgets/DrawnView.h"
#include "platform/widgets/PageDrawing.h"

namespace {

std::size_t codePoints(const std::string& utf8) {
    std::size_t n = 0;
    for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
    return n;
}

std::string repeated(const std::string& unit, std::size_t length) {
    std::string out;
    for (std::size_t n = 0; n < length; n += codePoints(unit)) out += unit;
    return out;
}

void measure(benchmark::State& state, const std::string& text, platform::Size box, platform::LineBreakMode mode) {
    platform::AutoreleasePool pool;
    platform::Font* font = platform::Font::fontWithName("DejaVu Sans", 20);
    if (!font) {
        state.SkipWithError("DejaVu Sans is not installed");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(platform::sizeWithFont(text, font, box, mode));
}

void BM_MeasureLatinAndIdeographs(benchmark::State& state) {
    measure(state, repeated("ab\u4e2d ", std::size_t(state.range(0))), {30, 1e9}, platform::LineBreakMode::WordWrap);
}
BENCHMARK(BM_MeasureLatinAndIdeographs)->Arg(10'000)->Arg(40'000)->Unit(benchmark::kMillisecond);

void BM_MeasureMarks(benchmark::State& state) {
    std::string text = "a";
    for (int k = 0; k < state.range(0); ++k) text += "\u0301";
    measure(state, text, {30, 1e9}, platform::LineBreakMode::WordWrap);
}
BENCHMARK(BM_MeasureMarks)->Arg(4'000)->Arg(16'000)->Unit(benchmark::kMillisecond);

void BM_MeasureGreekAfterLatin(benchmark::State& state) {
    measure(state, repeated("ab \u03b1\u03b2 ", std::size_t(state.range(0))), {30, 1e9},
            platform::LineBreakMode::WordWrap);
}
BENCHMARK(BM_MeasureGreekAfterLatin)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);

void BM_MeasureTruncatedMiddle(benchmark::State& state) {
    measure(state, repeated("ab cd ", std::size_t(state.range(0))), {200, 24}, platform::LineBreakMode::TruncateMiddle);
}
BENCHMARK(BM_MeasureTruncatedMiddle)->Arg(10'000)->Arg(40'000)->Unit(benchmark::kMillisecond);

void BM_DrawLatinAndIdeographs(benchmark::State& state) {
    platform::AutoreleasePool pool;
    platform::Font* font = platform::Font::fontWithName("DejaVu Sans", 20);
    if (!font) {
        state.SkipWithError("DejaVu Sans is not installed");
        return;
    }
    const std::string text = repeated("ab\u4e2d ", std::size_t(state.range(0)));
    std::vector<std::uint8_t> pixels(64 * 64);
    platform::Bitmap bitmap{pixels.data(), 64, 64, 64, platform::Bitmap::Gray8};
    for (auto _ : state)
        platform::drawInRect(bitmap, text, {{0, 0}, {30, 1e9}}, font, platform::LineBreakMode::WordWrap,
                             platform::TextAlignment::Left, {});
}
BENCHMARK(BM_DrawLatinAndIdeographs)->Arg(10'000)->Arg(40'000)->Unit(benchmark::kMillisecond);

void BM_DrawPageTextOp(benchmark::State& state) {
    platform::AutoreleasePool pool;
    std::string text;
    while (text.size() + 5 < platform::PageDrawing::kMaxBytes - 4096) text += "abcd ";
    platform::PageDrawing::Recorder recorder;
    recorder.text(text, {0, 0, 300, 0}, recorder.font(platform::PageDrawing::Face::Regular, 16, false), 0x000000ff);
    platform::PageDrawing::Page page;
    page.height = 40;
    auto drawing = platform::PageDrawing::decode(recorder.finish(page), {});
    if (!drawing) {
        state.SkipWithError("drawing refused");
        return;
    }
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 320, 40);
    cairo_t* cr = cairo_create(surface);
    for (auto _ : state) {
        platform::Canvas canvas(cr, 1);
        drawing->draw(canvas, {0, 0}, platform::Rect{{0, 0}, {320, 40}});
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
}
BENCHMARK(BM_DrawPageTextOp)->Unit(benchmark::kMillisecond);

}  // namespace
