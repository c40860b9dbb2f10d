// What drawing text asks of FreeType, and when. The text code is linked
// statically into this program, so its calls of the FreeType functions
// defined below come here: they count the calls, or throw on demand, and
// forward to the library's own.
#include <dlfcn.h>
#include <ft2build.h>
#include <gtest/gtest.h>
#include FT_FREETYPE_H
#include FT_GLYPH_H
#include FT_STROKER_H

#include <atomic>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/Object.h"
#include "platform/text/Text.h"
#include "support/TestSupport.h"

namespace text_free_type_test_cpp {

// Colour glyphs loaded from a face (decoded from their PNG strikes; loads of
// their metrics alone are not counted).
std::atomic<int> gColourLoads{0};
// Strokers made and not yet done.
std::atomic<int> gLiveStrokers{0};
// While above zero, the call of FT_Glyph_Stroke that brings it to zero throws.
std::atomic<int> gThrowAtStroke{0};
// Called after each FT_Stroker_Done, on the thread that called it.
std::function<void()> gAfterStrokerDone;

template <class F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace text_free_type_test_cpp

extern "C" FT_Error FT_Load_Glyph(FT_Face face, FT_UInt glyph, FT_Int32 flags) {
    using namespace text_free_type_test_cpp;
    static const auto load = real<FT_Error (*)(FT_Face, FT_UInt, FT_Int32)>("FT_Load_Glyph");
    if ((flags & FT_LOAD_COLOR) && !(flags & FT_LOAD_BITMAP_METRICS_ONLY)) ++gColourLoads;
    return load(face, glyph, flags);
}

extern "C" FT_Error FT_Stroker_New(FT_Library library, FT_Stroker* stroker) {
    using namespace text_free_type_test_cpp;
    static const auto make = real<FT_Error (*)(FT_Library, FT_Stroker*)>("FT_Stroker_New");
    const FT_Error error = make(library, stroker);
    if (error == 0) ++gLiveStrokers;
    return error;
}

extern "C" void FT_Stroker_Done(FT_Stroker stroker) {
    using namespace text_free_type_test_cpp;
    static const auto done = real<void (*)(FT_Stroker)>("FT_Stroker_Done");
    if (stroker) --gLiveStrokers;
    done(stroker);
    if (gAfterStrokerDone) gAfterStrokerDone();
}

extern "C" FT_Error FT_Glyph_Stroke(FT_Glyph* glyph, FT_Stroker stroker, FT_Bool destroy) {
    using namespace text_free_type_test_cpp;
    static const auto stroke = real<FT_Error (*)(FT_Glyph*, FT_Stroker, FT_Bool)>("FT_Glyph_Stroke");
    // Stands for any throw while the glyphs are drawn (memory running out).
    if (gThrowAtStroke > 0 && --gThrowAtStroke == 0) throw std::bad_alloc();
    return stroke(glyph, stroker, destroy);
}

namespace text_free_type_test_cpp {

using namespace platform;

namespace {

constexpr double kHuge = 1e9;

Font* sans(double size) { return Font::fontWithName("DejaVu Sans", size); }

std::vector<uint8_t> draw(const std::string& text, Font* font, int w, int h, const TextStyle& style = {}) {
    std::vector<uint8_t> pixels(std::size_t(w) * h * 4, 0);
    Bitmap bitmap{pixels.data(), w, h, w * 4, Bitmap::RGBA8Premultiplied};
    drawInRect(bitmap, text, {{0, 0}, {double(w), double(h)}}, font, LineBreakMode::WordWrap, TextAlignment::Left,
               style);
    return pixels;
}

// Emoji from U+1F600 on: faces, gestures, people.
std::string emoji(int count, int from = 0) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        const char32_t c = 0x1F600 + char32_t(from + i) % 80;
        out += {char(0xF0), char(0x80 | ((c >> 12) & 0x3F)), char(0x80 | ((c >> 6) & 0x3F)), char(0x80 | (c & 0x3F))};
    }
    return out;
}

// Many more emoji than a label holds: the animals, food, travel and objects
// blocks, each shown as emoji by default.
std::vector<std::string> manyEmoji() {
    std::vector<std::string> out;
    const std::pair<char32_t, char32_t> blocks[] = {
        {0x1F400, 0x1F43E}, {0x1F345, 0x1F37F}, {0x1F680, 0x1F6C5}, {0x1F90C, 0x1F9FF}, {0x1FA70, 0x1FAF8}};
    for (auto [first, last] : blocks)
        for (char32_t c = first; c <= last; ++c)
            out.push_back(
                {char(0xF0), char(0x80 | ((c >> 12) & 0x3F)), char(0x80 | ((c >> 6) & 0x3F)), char(0x80 | (c & 0x3F))});
    return out;
}

}  // namespace

// A label of emoji redrawn (its text changed, say) decodes none of its
// glyphs again: they were kept at the first draw, and the drawing is the
// same. Kept glyphs are bounded: after hundreds of others, the first is
// decoded again.
TEST(TextColourGlyphTest, DecodedEmojiAreKeptWithinABound) {
    AutoreleasePool pool;
    Font* f = sans(24);
    const std::string label = emoji(50);
    const int w = 400, h = 200;
    const std::vector<uint8_t> first = draw(label, f, w, h);  // decodes what is not kept yet
    const int decoded = gColourLoads;
    const std::vector<uint8_t> again = draw(label, f, w, h);
    EXPECT_EQ(gColourLoads - decoded, 0) << "drawn again without decoding";
    EXPECT_TRUE(first == again);
    // Another size draws from the same strikes.
    (void)draw(label, sans(36), w, h);
    EXPECT_EQ(gColourLoads - decoded, 0);

    const std::string one = emoji(1);
    const std::vector<std::string> others = manyEmoji();
    ASSERT_GE(others.size(), 400u);
    for (const std::string& other : others) (void)draw(other, f, 40, 40);
    const int afterOthers = gColourLoads;
    EXPECT_TRUE(draw(one, f, 40, 40) == draw(one, f, 40, 40));
    EXPECT_EQ(gColourLoads - afterOthers, 1) << "the first emoji was let go, and decoded once again";
}

// A throw while the glyphs are drawn (memory running out) leaves nothing of
// FreeType's behind: no stroker, and (seen by the leak checker of the
// sanitizer build) no glyph. The text code works on afterwards.
TEST(TextFreeTypeUseTest, AThrowWhileDrawingLeavesNoStroker) {
    AutoreleasePool pool;
    Font* f = sans(30);
    TextStyle stroked;
    stroked.stroke = TextStyle::Stroke{{0, 0, 0, 1}, 2};
    const std::vector<uint8_t> whole = draw("Strokes", f, 160, 50, stroked);
    for (int at = 1; at <= 3; ++at) {
        SCOPED_TRACE(at);
        gThrowAtStroke = at;
        EXPECT_THROW((void)draw("Strokes", f, 160, 50, stroked), std::bad_alloc);
        gThrowAtStroke = 0;
        EXPECT_EQ(gLiveStrokers, 0);
    }
    EXPECT_TRUE(draw("Strokes", f, 160, 50, stroked) == whole);
}

// Other threads' text is measured and drawn while a large text with a
// blurred shadow is composited: the text lock guards FreeType and
// fontconfig, not the caller's pixels. Here another thread, let go just
// before the draw's last FreeType call, measures a string while that draw
// has still its compositing of millions of pixels before it.
TEST(TextFreeTypeUseTest, CompositingHoldsNoLock) {
    AutoreleasePool pool;
    Font* f = sans(40);
    TextStyle style;
    style.stroke = TextStyle::Stroke{{0, 0, 0, 1}, 2};
    style.shadow = TextStyle::Shadow{{6, -6}, 40, {0, 0, 0, 0.5}};
    std::atomic<bool> strokerDone{false}, drawReturned{false}, measuredDuringDraw{false}, measured{false};
    std::thread other([&] {
        AutoreleasePool threadPool;
        if (!knot_test::waitUntil([&] { return strokerDone.load(); })) return;
        const Size size = sizeWithFont("Meanwhile", f, {kHuge, kHuge}, LineBreakMode::WordWrap);
        measuredDuringDraw = !drawReturned && size.width > 0;
        measured = true;
    });
    const int side = knot_test::kUnderSanitizer ? 1200 : 2400;
    std::vector<uint8_t> pixels(std::size_t(side) * side * 4, 0);
    Bitmap bitmap{pixels.data(), side, side, side * 4, Bitmap::RGBA8Premultiplied};
    gAfterStrokerDone = [&] { strokerDone = true; };
    drawInRect(bitmap, "A large headline", {{0, 0}, {double(side), double(side)}}, f, LineBreakMode::WordWrap,
               TextAlignment::Left, style);
    drawReturned = true;
    gAfterStrokerDone = nullptr;
    other.join();
    ASSERT_TRUE(measured.load());
    EXPECT_TRUE(measuredDuringDraw.load());
}

// Text drawn on several threads at once, emoji and CJK and Latin, draws as
// it does on one.
TEST(TextFreeTypeUseTest, ThreadsDrawAtOnceAsOneDoesAlone) {
    AutoreleasePool pool;
    const std::vector<std::string> texts = {emoji(12, 3), "\u738b\u5c0f\u660e \u3086\u304d", "Plain Latin text",
                                            emoji(6, 40) + " and words"};
    std::vector<std::vector<uint8_t>> alone;
    for (const std::string& text : texts) alone.push_back(draw(text, sans(22), 240, 90));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            AutoreleasePool threadPool;
            for (int round = 0; round < 6; ++round) {
                const std::size_t i = std::size_t(t + round) % texts.size();
                if (draw(texts[i], sans(22), 240, 90) != alone[i]) ++wrong;
            }
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong, 0);
}

}  // namespace text_free_type_test_cpp
