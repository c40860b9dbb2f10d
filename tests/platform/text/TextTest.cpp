#include "platform/text/Text.h"
#include "platform/text/UnicodeRules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <vector>

#include "golden/Golden.h"
#include "platform/foundation/Log.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace text_test_cpp {

using namespace platform;

namespace {

constexpr double kHuge = 1e9;
const char* kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
// The installed faces that the system font lacks glyphs for: Chinese,
// Japanese and Korean, and colour emoji (scripts/packages.txt).
const char* kCJKFamily = "WenQuanYi Micro Hei";

Font* sans(double size = 20) { return Font::fontWithName("DejaVu Sans", size); }

// A buffer that owns its pixels.
struct Canvas {
    std::vector<uint8_t> pixels;
    Bitmap bitmap;

    Canvas(int w, int h, Bitmap::Format f = Bitmap::Gray8) {
        const int bpp = f == Bitmap::Gray8 ? 1 : 4;
        pixels.assign(std::size_t(w) * h * bpp, 0);
        bitmap = {pixels.data(), w, h, w * bpp, f};
    }
    // Alpha (RGBA) or gray value.
    int coverage(int x, int y) const {
        if (bitmap.format == Bitmap::Gray8) return pixels[std::size_t(y) * bitmap.width + x];
        return pixels[(std::size_t(y) * bitmap.width + x) * 4 + 3];
    }
    const uint8_t* rgba(int x, int y) const { return &pixels[(std::size_t(y) * bitmap.width + x) * 4]; }
};

struct Ink {
    int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;  // inclusive
    bool empty() const { return right < 0; }
};

Ink inkOf(const Canvas& c, int threshold = 40, int x0 = 0, int x1 = -1, int y0 = 0, int y1 = -1) {
    if (x1 < 0) x1 = c.bitmap.width;
    if (y1 < 0) y1 = c.bitmap.height;
    Ink ink;
    for (int y = std::max(0, y0); y < std::min(y1, c.bitmap.height); ++y)
        for (int x = std::max(0, x0); x < std::min(x1, c.bitmap.width); ++x)
            if (c.coverage(x, y) > threshold) {
                ink.left = std::min(ink.left, x);
                ink.right = std::max(ink.right, x);
                ink.top = std::min(ink.top, y);
                ink.bottom = std::max(ink.bottom, y);
            }
    return ink;
}

Canvas drawn(const std::string& text, Font* font, int w, int h, LineBreakMode mode, TextAlignment align,
             const TextStyle& style = {}, Bitmap::Format f = Bitmap::Gray8) {
    Canvas c(w, h, f);
    drawInRect(c.bitmap, text, {{0, 0}, {double(w), double(h)}}, font, mode, align, style);
    return c;
}

// How far two drawings of one size are apart: the coverage that differs, per
// coverage of the first.
double inkDistance(const Canvas& a, const Canvas& b) {
    double differ = 0, inked = 0;
    for (int y = 0; y < a.bitmap.height; ++y)
        for (int x = 0; x < a.bitmap.width; ++x) {
            differ += std::abs(a.coverage(x, y) - b.coverage(x, y));
            inked += a.coverage(x, y);
        }
    return differ / std::max(1.0, inked);
}

// An opaque white page for pictures that a person looks at, and its picture.
Canvas whitePage(int w, int h) {
    Canvas c(w, h, Bitmap::RGBA8Premultiplied);
    std::fill(c.pixels.begin(), c.pixels.end(), uint8_t(255));
    return c;
}

Picture pictureOf(const Canvas& page) {
    Picture p;
    p.width = page.bitmap.width;
    p.height = page.bitmap.height;
    p.pixels = page.pixels;  // opaque: premultiplied and straight colour agree
    return p;
}

TextStyle blackInk() {
    TextStyle s;
    s.fill = {0, 0, 0, 1};
    return s;
}

}  // namespace

TEST(FontTest, ResolvesFamiliesAndSystemNamesAndRefusesUnknownOnes) {
    AutoreleasePool pool;
    Font* f = sans(20);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->name(), "DejaVu Sans");
    EXPECT_EQ(f->familyName(), "DejaVu Sans");
    EXPECT_DOUBLE_EQ(f->pointSize(), 20);
    EXPECT_GT(f->ascender(), 10);
    EXPECT_LT(f->descender(), 0);
    EXPECT_GE(f->lineHeight(), f->ascender() - f->descender());
    EXPECT_LT(f->lineHeight(), 30);

    // Case does not matter; PostScript names work too.
    ASSERT_NE(Font::fontWithName("dejavu sans", 12), nullptr);
    Font* bold = Font::fontWithName("DejaVuSans-Bold", 12);
    ASSERT_NE(bold, nullptr);
    EXPECT_EQ(bold->familyName(), "DejaVu Sans");

    // Names the content uses for the system's own fonts draw with the system font.
    for (const char* name : {"Helvetica", "HelveticaNeue-Light", "Arial Rounded MT Bold", "Marker Felt"}) {
        Font* stand = Font::fontWithName(name, 16);
        ASSERT_NE(stand, nullptr) << name;
        EXPECT_EQ(stand->name(), name);
    }
    Font* system = Font::systemFontOfSize(14);
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(system->familyName(), "DejaVu Sans");

    EXPECT_EQ(Font::fontWithName("No Such Typeface Anywhere", 12), nullptr);
    EXPECT_EQ(Font::fontWithName("", 12), nullptr);
    EXPECT_EQ(Font::fontWithName("DejaVu Sans", 0), nullptr);
    EXPECT_EQ(Font::fontWithName("DejaVu Sans", -3), nullptr);
    EXPECT_EQ(Font::fontWithName("DejaVu Sans", 1e300), nullptr);
    EXPECT_EQ(Font::fontWithName("DejaVu Sans", std::nan("")), nullptr);
}

TEST(FontTest, RegisteredFileAnswersToItsStem) {
    AutoreleasePool pool;
    knot_test::TempDir dir;
    const std::string copy = dir.file("KnotToyFace.ttf");
    std::filesystem::copy_file(kDejaVu, copy);

    EXPECT_EQ(Font::fontWithName("KnotToyFace", 18), nullptr);
    EXPECT_TRUE(registerFontFile(copy));
    EXPECT_TRUE(registerFontFile(copy));  // again: no harm
    Font* f = Font::fontWithName("KnotToyFace", 18);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->familyName(), "DejaVu Sans");
    EXPECT_GT(sizeWithFont("Toy", f, {kHuge, kHuge}, LineBreakMode::WordWrap).width, 0);

    // Missing files and files that hold no font are refused.
    platform::LogCapture quiet;
    EXPECT_FALSE(registerFontFile(dir.file("missing.ttf")));
    const std::string junk = dir.file("junk.ttf");
    std::ofstream(junk) << "not a font at all";
    EXPECT_FALSE(registerFontFile(junk));
    EXPECT_EQ(Font::fontWithName("junk", 18), nullptr);
}

TEST(TextMeasureTest, OneLineManyLinesAndEmpty) {
    AutoreleasePool pool;
    Font* f = sans(20);
    ASSERT_NE(f, nullptr);
    const Size empty = sizeWithFont("", f, {kHuge, kHuge}, LineBreakMode::WordWrap);
    EXPECT_EQ(empty, (Size{0, 0}));
    EXPECT_EQ(sizeWithFont("abc", nullptr, {kHuge, kHuge}, LineBreakMode::WordWrap), (Size{0, 0}));

    const Size one = sizeWithFont("Hello", f, {kHuge, kHuge}, LineBreakMode::WordWrap);
    EXPECT_EQ(one.height, std::ceil(f->lineHeight()));
    EXPECT_GT(one.width, 40);
    EXPECT_LT(one.width, 80);
    EXPECT_EQ(one.width, std::ceil(one.width));

    // The largest box there is counts as no box.
    const double most = std::numeric_limits<double>::max();
    EXPECT_EQ(sizeWithFont("Hello", f, {most, most}, LineBreakMode::TruncateTail), one);

    const Size longer = sizeWithFont("Hello Hello", f, {kHuge, kHuge}, LineBreakMode::WordWrap);
    EXPECT_GT(longer.width, 2 * one.width);

    // Explicit line ends of every kind start new lines; the widest line counts.
    for (const char* text : {"Hello\nHello Hello", "Hello\r\nHello Hello", "Hello\rHello Hello"}) {
        const Size two = sizeWithFont(text, f, {kHuge, kHuge}, LineBreakMode::WordWrap);
        EXPECT_EQ(two.height, std::ceil(2 * f->lineHeight())) << text;
        EXPECT_EQ(two.width, longer.width) << text;
    }
}

TEST(TextMeasureTest, WrapsWithinTheBoxWidth) {
    AutoreleasePool pool;
    Font* f = sans(20);
    const double lh = f->lineHeight();
    const Size oneTwo = sizeWithFont("one two", f, {kHuge, kHuge}, LineBreakMode::WordWrap);
    const Size all = sizeWithFont("one two three", f, {oneTwo.width + 1, kHuge}, LineBreakMode::WordWrap);
    EXPECT_EQ(all.height, std::ceil(2 * lh));
    EXPECT_EQ(all.width, oneTwo.width);

    // A box narrower than one line still shows one line.
    const Size low = sizeWithFont("one two three", f, {kHuge, lh / 3}, LineBreakMode::WordWrap);
    EXPECT_EQ(low.height, std::ceil(lh));

    // The height limits the lines.
    const Size limited = sizeWithFont("a b c d e f", f, {1, 2.5 * lh}, LineBreakMode::WordWrap);
    EXPECT_EQ(limited.height, std::ceil(2 * lh));
}

TEST(TextMeasureTest, EachLineBreakModeShapesTheLines) {
    AutoreleasePool pool;
    Font* f = sans(20);
    const double lh = f->lineHeight();
    auto measure = [&](const char* s, Size box, LineBreakMode m) { return sizeWithFont(s, f, box, m); };

    // Word wrap moves the long word down whole; character wrap fills the line.
    const double abcde = measure("ab cde", {kHuge, kHuge}, LineBreakMode::WordWrap).width;
    const double cdefgh = measure("cdefgh", {kHuge, kHuge}, LineBreakMode::WordWrap).width;
    const Size word = measure("ab cdefgh", {abcde + 1, kHuge}, LineBreakMode::WordWrap);
    const Size chars = measure("ab cdefgh", {abcde + 1, kHuge}, LineBreakMode::CharacterWrap);
    EXPECT_EQ(word.height, std::ceil(2 * lh));
    EXPECT_EQ(word.width, cdefgh);
    EXPECT_EQ(chars.height, std::ceil(2 * lh));
    EXPECT_EQ(chars.width, abcde);

    // A word wider than the box breaks between characters even in word wrap.
    const Size split = measure("abcdefghijklmnop", {60, kHuge}, LineBreakMode::WordWrap);
    EXPECT_GT(split.height, std::ceil(2 * lh) - 1);
    EXPECT_LE(split.width, 60);

    // In one line's height: clip keeps the whole rest and is cut at the box;
    // the truncating modes fit it with an ellipsis; the wrapping modes stop
    // at their break.
    const char* text = "alpha beta gamma delta epsilon";
    const double box = 120;
    const Size clip = measure(text, {box, lh}, LineBreakMode::Clip);
    EXPECT_EQ(clip.width, box);
    EXPECT_EQ(clip.height, std::ceil(lh));
    for (LineBreakMode m : {LineBreakMode::TruncateHead, LineBreakMode::TruncateTail, LineBreakMode::TruncateMiddle}) {
        const Size t = measure(text, {box, lh}, m);
        EXPECT_LE(t.width, box) << int(m);
        EXPECT_GT(t.width, box - 25) << int(m);  // filled up to about one glyph
        EXPECT_EQ(t.height, std::ceil(lh)) << int(m);
    }
    const Size wrapped = measure(text, {box, lh}, LineBreakMode::WordWrap);
    EXPECT_EQ(wrapped.width, measure("alpha beta", {kHuge, kHuge}, LineBreakMode::WordWrap).width);

    // Text that fits is left alone by every mode.
    for (int m = 0; m <= 5; ++m)
        EXPECT_EQ(measure("fits", {box, lh}, LineBreakMode(m)),
                  measure("fits", {kHuge, kHuge}, LineBreakMode::WordWrap));
}

TEST(TextMeasureTest, InvalidUtf8MeasuresAsReplacementCharacters) {
    AutoreleasePool pool;
    Font* f = sans(16);
    const std::string bad =
        "\xff"
        "ab\xc3";  // a stray byte and a cut-off sequence
    const std::string fixed =
        "\xef\xbf\xbd"
        "ab\xef\xbf\xbd";  // U+FFFD around "ab"
    EXPECT_EQ(sizeWithFont(bad, f, {kHuge, kHuge}, LineBreakMode::WordWrap),
              sizeWithFont(fixed, f, {kHuge, kHuge}, LineBreakMode::WordWrap));
    // Overlong forms and encoded surrogates are not characters either.
    for (const char* s : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
        const Size sz = sizeWithFont(s, f, {kHuge, kHuge}, LineBreakMode::WordWrap);
        EXPECT_GT(sz.width, 0) << s;
        Canvas c(40, 20);
        drawInRect(c.bitmap, s, {{0, 0}, {40, 20}}, f, LineBreakMode::WordWrap, TextAlignment::Left, {});
    }
}

// Where lines may begin, by the Unicode rules: text without spaces breaks
// between words or ideographs, hyphens allow a break after them, closing
// punctuation and no-break spaces hold on to what is before them.
TEST(UnicodeRulesTest, TheLineBreakingRulesSayWhereALineMayBegin) {
    struct Case {
        std::u32string text;
        std::vector<std::size_t> starts;  // where a line may begin
    };
    const Case cases[] = {
        {U"one two  three", {4, 9}},                              // after a run of spaces
        {U"well-known", {5}},                                     // after a hyphen
        {U"a\u00a0b c", {4}},                                     // never at a no-break space
        {U"\u3042\u3044\u3046\u3002\u3048\u304a", {1, 2, 4, 5}},  // kana; never before the full stop
        {U"\u65e5\u672c\u8a9e", {1, 2}},                          // ideographs
        // Thai words without spaces: "sawasdee" + "khrap" (hello), by dictionary.
        {U"\u0e2a\u0e27\u0e31\u0e2a\u0e14\u0e35\u0e04\u0e23\u0e31\u0e1a", {6}},
        {U"(x)", {}},
        {U"", {}},
        {U"\U0001F600 \U0001F600", {2}},  // outside the basic plane: code points, not UTF-16 units
    };
    for (const Case& c : cases) {
        const std::vector<bool> at = lineBreakOpportunities(c.text);
        ASSERT_EQ(at.size(), c.text.size() + 1);
        std::vector<std::size_t> starts;
        for (std::size_t i = 0; i < at.size(); ++i)
            if (at[i]) starts.push_back(i);
        EXPECT_EQ(starts, c.starts) << "case of " << c.text.size() << " code points starting U+" << std::hex
                                    << (c.text.empty() ? 0u : unsigned(c.text[0]));
    }
}

// The runs of a line as shown: the line takes the direction of its first
// strong character, and runs of the other direction are turned within it.
TEST(UnicodeRulesTest, TheBidirectionalAlgorithmOrdersTheRunsAsShown) {
    struct Case {
        const char* name;
        std::u32string text;
        std::vector<DirectionalRun> runs;  // left to right
    };
    const Case cases[] = {
        {"left to right", U"abc", {{0, 3, false}}},
        {"right to left", U"\u05d0\u05d1\u05d2", {{0, 3, true}}},
        {"Hebrew after Latin", U"abc \u05d0\u05d1\u05d2", {{0, 4, false}, {4, 7, true}}},
        {"Latin after Hebrew", U"\u05d0\u05d1\u05d2 abc", {{4, 7, false}, {0, 4, true}}},
        {"digits in Hebrew", U"\u05d0 12 \u05d1", {{4, 6, true}, {2, 4, false}, {0, 2, true}}},
        {"no strong character", U"12 34", {{0, 5, false}}},
        {"outside the basic plane", U"\U0001F600a \u05d0", {{0, 3, false}, {3, 4, true}}},
        {"empty", U"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Neighbouring runs of one direction that continue each other (ICU
        // may keep digits apart at their own level) count as one.
        std::vector<DirectionalRun> runs;
        for (const DirectionalRun& run : visualRuns(c.text)) {
            if (!runs.empty() && runs.back().rightToLeft == run.rightToLeft && !run.rightToLeft &&
                runs.back().end == run.begin)
                runs.back().end = run.end;
            else
                runs.push_back(run);
        }
        ASSERT_EQ(runs.size(), c.runs.size());
        for (std::size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(runs[i].begin, c.runs[i].begin) << i;
            EXPECT_EQ(runs[i].end, c.runs[i].end) << i;
            EXPECT_EQ(runs[i].rightToLeft, c.runs[i].rightToLeft) << i;
        }
    }
}

// A line of a paragraph is ordered from the paragraph's levels: it keeps
// the paragraph's direction whatever its own first strong character. A
// paragraph that the algorithm splits itself (at U+2029) has a direction
// for each part, and a line across the split is ordered alone in the
// direction of its start.
TEST(UnicodeRulesTest, EachLineIsOrderedInItsParagraphsDirection) {
    struct Case {
        const char* name;
        std::u32string paragraph;
        std::size_t begin, end;
        bool rightToLeft;                  // at begin
        std::vector<DirectionalRun> runs;  // left to right, counted from begin
    };
    const std::u32string englishWithHebrew = U"We met \u05d3\u05d5\u05d3 \u05dc\u05d5\u05d9 at noon";
    const std::u32string hebrewWithLatin = U"\u05d0\u05d1\u05d2 \u05d3\u05d4 John Smith \u05d5\u05d6";
    const Case cases[] = {
        {"the whole paragraph", englishWithHebrew, 0, 22, false, {{0, 7, false}, {7, 14, true}, {14, 22, false}}},
        {"a line that begins with Hebrew", englishWithHebrew, 11, 22, false, {{0, 3, true}, {3, 11, false}}},
        {"a line that begins with Latin", hebrewWithLatin, 12, 20, true, {{5, 8, true}, {0, 5, false}}},
        {"a line of one run", hebrewWithLatin, 0, 6, true, {{0, 6, true}}},
        {"a part after U+2029", U"\u05d0\u05d1\u2029ab", 3, 5, false, {{0, 2, false}}},
        {"a line across U+2029", U"ab\u2029\u05d0\u05d1 cd", 0, 8, false, {{0, 3, false}, {3, 5, true}, {5, 8, false}}},
        // The controls that separate paragraphs for the algorithm start one
        // inside a paragraph of the text, resolved alone: neither the
        // embedding left open before it nor its neighbours' letters reach
        // into it.
        {"a part after U+0085", U"\u05d0\u05d1\u0085ab", 3, 5, false, {{0, 2, false}}},
        {"a part after U+001C with no letter", U"\u202b\u05d0\u001c\U0001F600 \u0661", 3, 6, false, {{0, 3, false}}},
        {"a line across U+001E", U"ab\u001e\u05d0\u05d1 cd", 0, 8, false, {{0, 3, false}, {3, 5, true}, {5, 8, false}}},
        {"an empty line", englishWithHebrew, 4, 4, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BidiParagraph paragraph(c.paragraph);
        EXPECT_EQ(paragraph.rightToLeftAt(c.begin), c.rightToLeft);
        std::vector<DirectionalRun> runs;
        for (const DirectionalRun& run : paragraph.lineRuns(c.begin, c.end)) {
            if (!runs.empty() && runs.back().rightToLeft == run.rightToLeft && !run.rightToLeft &&
                runs.back().end == run.begin)
                runs.back().end = run.end;
            else
                runs.push_back(run);
        }
        EXPECT_EQ(runs, c.runs);
    }
    // A line made up for a paragraph takes the paragraph's direction.
    EXPECT_EQ(visualRuns(U"John \u2026", true), (std::vector<DirectionalRun>{{4, 6, true}, {0, 4, false}}));
    EXPECT_EQ(visualRuns(U"\u05d0\u05d1 \u2026", false), (std::vector<DirectionalRun>{{0, 2, true}, {2, 4, false}}));
}

// Word wrap follows those rules: a Thai phrase breaks between its words, a
// hyphenated word after its hyphen, and a line of kana never begins with the
// full stop, where breaking only at spaces cut words between any two
// characters.
TEST(TextMeasureTest, WordWrapBreaksWhereTheUnicodeRulesAllow) {
    AutoreleasePool pool;
    Font* f = sans(20);
    const double lh = f->lineHeight();
    auto width = [&](const std::string& s) {
        return sizeWithFont(s, f, {kHuge, kHuge}, LineBreakMode::WordWrap).width;
    };
    struct Case {
        const char* name;
        std::string first, second;  // the two parts, joined without a space
        std::string fits;           // the box holds this much, less than both parts
        std::vector<std::string> lines;
    };
    const std::string sawasdee = "\u0e2a\u0e27\u0e31\u0e2a\u0e14\u0e35", khrap = "\u0e04\u0e23\u0e31\u0e1a";
    const Case cases[] = {
        {"Thai", sawasdee, khrap, sawasdee + "\u0e04\u0e23", {sawasdee, khrap}},
        {"hyphen", "well-", "known", "well-kn", {"well-", "known"}},
        // Three kana fit; the full stop stays with the third, which moves down.
        {"kana",
         "\u3042\u3044\u3046\u3002",
         "\u3048\u304a",
         "\u3042\u3044\u3046",
         {"\u3042\u3044", "\u3046\u3002\u3048", "\u304a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Size box{width(c.fits) + 0.5, kHuge};
        const Size got = sizeWithFont(c.first + c.second, f, box, LineBreakMode::WordWrap);
        double widest = 0;
        for (const std::string& line : c.lines) widest = std::max(widest, width(line));
        EXPECT_EQ(got.height, std::ceil(c.lines.size() * lh));
        EXPECT_EQ(got.width, widest);
    }
}

TEST(TextDrawTest, AlignmentPlacesTheInk) {
    AutoreleasePool pool;
    Font* f = sans(20);
    const int w = 200, h = 30;
    const Ink left = inkOf(drawn("Hi", f, w, h, LineBreakMode::WordWrap, TextAlignment::Left));
    const Ink centre = inkOf(drawn("Hi", f, w, h, LineBreakMode::WordWrap, TextAlignment::Center));
    const Ink right = inkOf(drawn("Hi", f, w, h, LineBreakMode::WordWrap, TextAlignment::Right));
    ASSERT_FALSE(left.empty());
    EXPECT_LE(left.left, 4);
    EXPECT_GE(right.right, w - 5);
    EXPECT_NEAR((centre.left + centre.right) / 2.0, w / 2.0, 4);
    // Same glyphs, shifted.
    EXPECT_EQ(left.right - left.left, right.right - right.left);
    EXPECT_EQ(left.top, right.top);

    // The first baseline sits one ascender below the top: the cap of 'H'
    // starts a little below row 0, the ink ends above the rect's bottom.
    EXPECT_GT(left.top, 0);
    EXPECT_LT(left.bottom, std::ceil(f->ascender()) + 1);

    // White text in a gray buffer reaches full coverage.
    Canvas c = drawn("H", f, 40, 30, LineBreakMode::WordWrap, TextAlignment::Left);
    EXPECT_EQ(*std::max_element(c.pixels.begin(), c.pixels.end()), 255);
}

// A line of Latin and then Hebrew shows the Hebrew after the Latin and from
// right to left, as the Hebrew alone shows: the same letters in the same
// order, and not in the order the letters would take left to right (which
// is how the Hebrew written backwards shows alone).
TEST(TextDrawTest, AMixedLineShowsEachRunInItsOwnDirection) {
    AutoreleasePool pool;
    Font* f = sans(60);
    const std::string hebrew = "\u05d0\u05d1\u05d2\u05d3", backwards = "\u05d3\u05d2\u05d1\u05d0";
    const int w = 500, h = 90;
    const Canvas mixed = drawn("ab " + hebrew, f, w, h, LineBreakMode::WordWrap, TextAlignment::Left);
    const int after = int(std::ceil(sizeWithFont("ab", f, {kHuge, kHuge}, LineBreakMode::WordWrap).width)) + 2;
    const Ink m = inkOf(mixed, 40, after);
    ASSERT_FALSE(m.empty());
    // How far the Hebrew of the mixed line is from `text` drawn alone, their
    // inks lined up at the left: the coverage that differs, per coverage.
    auto distance = [&](const std::string& text) {
        const Canvas alone = drawn(text, f, w, h, LineBreakMode::WordWrap, TextAlignment::Left);
        const Ink a = inkOf(alone);
        double differ = 0, inked = 0;
        for (int y = 0; y < h; ++y)
            for (int dx = 0; dx <= std::max(a.right - a.left, m.right - m.left); ++dx) {
                const int ca = a.left + dx < w ? alone.coverage(a.left + dx, y) : 0;
                const int cm = m.left + dx < w ? mixed.coverage(m.left + dx, y) : 0;
                differ += std::abs(ca - cm);
                inked += ca;
            }
        return differ / std::max(1.0, inked);
    };
    const double right = distance(hebrew), wrong = distance(backwards);
    EXPECT_LT(right, 0.25) << "right order " << right << ", left-to-right order " << wrong;
    EXPECT_LT(right * 3, wrong) << "right order " << right << ", left-to-right order " << wrong;
}

// A paragraph has one direction, that of its first strong character, and
// every line it wraps into is shown in it: an Arabic name split over two
// lines of an English sentence leaves the English order on the second line,
// and a Latin word or a number that begins a line of an Arabic or Hebrew
// paragraph stands at that line's right end. Each paragraph draws as its
// lines do when each is given alone after a mark of the paragraph's
// direction, and not as they do alone without it (each line in the direction
// of its own first strong character).
TEST(TextDrawTest, EveryLineOfAWrappedParagraphTakesTheParagraphsDirection) {
    AutoreleasePool pool;
    Font* f = sans(24);
    const std::string ltrMark = "\u200e", rtlMark = "\u200f";
    struct Case {
        const char* name;
        std::string first, second;  // the lines it wraps into, the first the wider
        std::string mark;           // of the paragraph's direction
        TextAlignment alignment;
    };
    const Case cases[] = {
        {"an Arabic name in English", "We met \u0645\u062d\u0645\u062f \u0639\u0628\u062f",
         "\u0627\u0644\u0631\u062d\u0645\u0646 at noon", ltrMark, TextAlignment::Left},
        {"a Hebrew name and a time in English", "Grandma \u05e9\u05e8\u05d4 came", "\u05db\u05d4\u05df at 10:30",
         ltrMark, TextAlignment::Left},
        {"a Latin name in Arabic",
         "\u0627\u0644\u062a\u0642\u064a\u0646\u0627 \u0623\u0645\u0633 \u0645\u0639 "
         "\u0635\u062f\u064a\u0642\u0646\u0627 John",
         "Smith \u0641\u064a \u0627\u0644\u0628\u064a\u062a", rtlMark, TextAlignment::Right},
        {"a number and a street in Hebrew",
         "\u05d4\u05db\u05ea\u05d5\u05d1\u05ea \u05e9\u05dc \u05d3\u05e0\u05d4 \u05d4\u05d9\u05d0", "12 Oak Street",
         rtlMark, TextAlignment::Right},
    };
    const double lh = f->lineHeight();
    auto width = [&](const std::string& s) {
        return sizeWithFont(s, f, {kHuge, kHuge}, LineBreakMode::WordWrap).width;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double box = width(c.first) + 0.5;
        ASSERT_LE(width(c.second), box);
        const int w = int(std::ceil(box)), h = int(std::ceil(3 * lh));
        auto draw = [&](const std::string& text) {
            Canvas canvas(w, h);
            drawInRect(canvas.bitmap, text, {{0, 0}, {box, double(h)}}, f, LineBreakMode::WordWrap, c.alignment, {});
            return canvas;
        };
        const std::string paragraph = c.first + " " + c.second;
        ASSERT_EQ(sizeWithFont(paragraph, f, {box, kHuge}, LineBreakMode::WordWrap),
                  sizeWithFont(c.first + "\n" + c.second, f, {kHuge, kHuge}, LineBreakMode::WordWrap))
            << "wraps into those lines";
        const Canvas wrapped = draw(paragraph);
        const Canvas right = draw(c.mark + c.first + "\n" + c.mark + c.second);
        const Canvas lineByLine = draw(c.first + "\n" + c.second);
        ASSERT_GT(inkDistance(right, lineByLine), 0.2) << "the case tells the two orders apart";
        EXPECT_LT(inkDistance(right, wrapped), 0.01);
    }
}

// Paragraphs of Arabic and Hebrew with Latin names, digits and times, and
// English with Arabic and Hebrew names, wrapped in narrow boxes: each line
// reads in its paragraph's direction (Arabic and Hebrew ones from the right,
// where they are aligned), and a name split by a break keeps its parts in
// the paragraph's order.
TEST(TextDrawTest, WrappedMixedDirectionTextLooksRight) {
    AutoreleasePool pool;
    Font* f = sans(20);
    struct Paragraph {
        std::string text;
        TextAlignment alignment;
    };
    const Paragraph paragraphs[] = {
        {"We met \u0645\u062d\u0645\u062f \u0639\u0628\u062f \u0627\u0644\u0631\u062d\u0645\u0646 at noon "
         "today, and \u0644\u064a\u0644\u0649 at 3:45.",
         TextAlignment::Left},
        {"\u0642\u0627\u0628\u0644\u0646\u0627 John Smith \u0648 Anna Lee \u0641\u064a "
         "\u0627\u0644\u062d\u062f\u064a\u0642\u0629 \u064a\u0648\u0645 12 \u0645\u0627\u064a\u0648 2024 "
         "\u0627\u0644\u0633\u0627\u0639\u0629 10:30.",
         TextAlignment::Right},
        {"\u05e4\u05d2\u05e9\u05e0\u05d5 \u05d0\u05ea David Miller \u05d5\u05d0\u05ea Sara "
         "\u05d1\u05db\u05d9\u05ea\u05d4 3 \u05d1\u05d9\u05d5\u05dd 14.5.2024 \u05d1\u05e9\u05e2\u05d4 "
         "09:15.",
         TextAlignment::Right},
        {"Grandma \u05e9\u05e8\u05d4 \u05db\u05d4\u05df and Grandpa \u05d3\u05d5\u05d3 \u05dc\u05d5\u05d9 "
         "came on 12 May.",
         TextAlignment::Left},
    };
    const int w = 240, gap = 10;
    const double box = w - 20;
    double height = gap;
    for (const Paragraph& p : paragraphs)
        height += sizeWithFont(p.text, f, {box, kHuge}, LineBreakMode::WordWrap).height + gap;
    Canvas page = whitePage(w, int(height));
    double y = gap;
    for (const Paragraph& p : paragraphs) {
        const double h = sizeWithFont(p.text, f, {box, kHuge}, LineBreakMode::WordWrap).height;
        EXPECT_GE(h, std::ceil(3 * f->lineHeight())) << "wraps into several lines";
        drawInRect(page.bitmap, p.text, {{10, y}, {box, h}}, f, LineBreakMode::WordWrap, p.alignment, blackInk());
        y += h + gap;
    }
    EXPECT_TRUE(knot_test::matchesGolden(pictureOf(page), "text_mixed_direction_wrapped"));
}

// A cluster keeps at most 30 combining marks in a row (Unicode's
// stream-safe bound): those past them are left out, measured and drawn,
// and the count starts again at the next character that is no mark.
TEST(TextMeasureTest, MarksPastThirtyInARowAreLeftOut) {
    AutoreleasePool pool;
    Font* f = sans();
    ASSERT_NE(f, nullptr);
    auto marks = [](std::size_t n, const char* mark) {
        std::string s;
        for (std::size_t k = 0; k < n; ++k) s += mark;
        return s;
    };
    const Size box{kHuge, kHuge};
    for (const char* mark : {"\u0301", "\u0323", "\u0308"}) {
        SCOPED_TRACE(mark);
        const Size thirty = sizeWithFont("a" + marks(30, mark) + "b", f, box, LineBreakMode::WordWrap);
        EXPECT_EQ(sizeWithFont("a" + marks(31, mark) + "b", f, box, LineBreakMode::WordWrap), thirty);
        EXPECT_EQ(sizeWithFont("a" + marks(4000, mark) + "b", f, box, LineBreakMode::WordWrap), thirty);
        // Under the bound, each mark counts.
        EXPECT_NE(sizeWithFont("a" + marks(29, mark) + "b", f, box, LineBreakMode::WordWrap), thirty);
        // After the next letter, marks count again.
        EXPECT_EQ(sizeWithFont("a" + marks(4000, mark) + "b" + marks(4000, mark), f, box, LineBreakMode::WordWrap),
                  sizeWithFont("a" + marks(30, mark) + "b" + marks(30, mark), f, box, LineBreakMode::WordWrap));
    }
}

// A box of a few lines shows the start of a long paragraph as a box that
// holds every line shows it: the lines it shows are the same, however much
// of the paragraph they take (more than the layout shapes at first where
// clusters carry many marks or characters without width).
TEST(TextMeasureTest, AFewLinesOfALongParagraphAreTheFirstLinesOfAllOfIt) {
    AutoreleasePool pool;
    Font* f = sans();
    ASSERT_NE(f, nullptr);
    std::string withoutWidth = "ab";
    for (int k = 0; k < 100; ++k) withoutWidth += "\u200b";
    withoutWidth += " ";
    const std::pair<const char*, std::string> units[] = {
        {"Latin words", "ab cd "},
        {"ideographs", "ab\u4e2d\u6587 "},
        {"Thai", "\u0e2a\u0e27\u0e31\u0e2a\u0e14\u0e35 "},
        {"Hebrew in Latin", "ab \u05e9\u05dc\u05d5\u05dd "},
        {"30 marks on each letter",
         "a\u0301\u0301\u0301\u0301\u0301\u0301\u0301\u0301\u0301\u0301\u0301\u0301\u0301\u0301\u0301\u0301"
         "\u0301\u0301\u0301\u0301\u0301\u0301\u0301\u0301\u0301\u0301\u0301\u0301\u0301\u0301 "},
        {"characters without width", withoutWidth},
    };
    for (const auto& [name, unit] : units) {
        std::string text;
        while (text.size() < 40'000) text += unit;
        for (LineBreakMode mode : {LineBreakMode::WordWrap, LineBreakMode::CharacterWrap}) {
            SCOPED_TRACE(std::string(name) + (mode == LineBreakMode::WordWrap ? ", word wrap" : ", character wrap"));
            const Size few{200, 3 * f->lineHeight()};
            const Size measured = sizeWithFont(text, f, few, mode);
            ASSERT_GT(measured.height, 0);
            // The buffer ends where the fourth line begins.
            const int w = 256, h = int(measured.height) - 1;
            std::vector<std::uint8_t> shown(std::size_t(w) * h), all(shown.size());
            Bitmap a{shown.data(), w, h, w, Bitmap::Gray8}, b{all.data(), w, h, w, Bitmap::Gray8};
            drawInRect(a, text, {{0, 0}, few}, f, mode, TextAlignment::Left, {});
            drawInRect(b, text, {{0, 0}, {few.width, kHuge}}, f, mode, TextAlignment::Left, {});
            EXPECT_GT(*std::max_element(shown.begin(), shown.end()), 128);
            EXPECT_EQ(shown, all);
        }
    }
}

// A line of runs in both directions, of several scripts and faces, is
// measured as it is drawn: each run shaped in its own direction and script
// (the Arabic in its joined forms): as wide as its parts measured alone, so
// that a box that wide holds it on one line, and drawn in a box of its
// measured width with any alignment, its ink fills the box.
TEST(TextMeasureTest, MixedLinesMeasureAsTheyDraw) {
    AutoreleasePool pool;
    Font* f = sans(24);
    struct Case {
        const char* name;
        std::vector<std::string> parts;  // the line, cut where its runs meet
    };
    const Case cases[] = {
        {"Latin then Arabic",
         {"We met ", "\u0645\u062d\u0645\u062f \u0639\u0628\u062f \u0627\u0644\u0631\u062d\u0645\u0646"}},
        {"Arabic then Latin", {"\u0642\u0627\u0628\u0644\u0646\u0627 \u0641\u064a ", "John Smith"}},
        {"Latin in Arabic", {"\u0645\u0639 ", "Anna Lee", " \u0641\u064a \u0627\u0644\u062d\u062f\u064a\u0642\u0629"}},
        {"Hebrew with digits", {"\u05d1\u05e9\u05e2\u05d4 ", "09:15", " \u05d1\u05d9\u05d5\u05dd ", "14.5.2024"}},
        {"Thai", {"Hello ", "\u0e17\u0e35\u0e48\u0e19\u0e35\u0e48 ", "\u0e19\u0e49\u0e33\u0e43\u0e08"}},
        {"emoji in between", {"Hi ", "\U0001F600", " \u0645\u0631\u062d\u0628\u0627 ", "\U0001F44D", " friend"}},
    };
    auto measure = [&](const std::string& text, double width) {
        return sizeWithFont(text, f, {width, kHuge}, LineBreakMode::WordWrap);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string line;
        double parts = 0;
        for (const std::string& part : c.parts) {
            line += part;
            parts += measure(part, kHuge).width;
        }
        const double slack = double(c.parts.size());  // each part's width is rounded up
        const Size size = measure(line, kHuge);
        EXPECT_NEAR(size.width, parts, slack) << "as wide as its parts";
        EXPECT_EQ(measure(line, parts + slack), size) << "one line in a box as wide as its parts";

        // Placed by any alignment in a box of its measured width, the ink
        // reaches from edge to edge but for the side bearings of the glyphs
        // at its ends.
        const int margin = 20, w = int(size.width) + 2 * margin, h = int(size.height) + 2 * margin;
        for (TextAlignment alignment : {TextAlignment::Left, TextAlignment::Right, TextAlignment::Center}) {
            SCOPED_TRACE("alignment " + std::to_string(int(alignment)));
            Canvas boxed(w, h, Bitmap::RGBA8Premultiplied);
            drawInRect(boxed.bitmap, line, {{double(margin), double(margin)}, size}, f, LineBreakMode::WordWrap,
                       alignment, {});
            const Ink ink = inkOf(boxed, 0);
            ASSERT_FALSE(ink.empty());
            EXPECT_NEAR(ink.left, margin, 4);
            EXPECT_NEAR(ink.right + 1, margin + size.width, 4);
        }
    }
}

// A line's box reaches as far above and below its baseline as the ink of its
// glyphs does: Thai tone marks over upper vowels and vowels below, Devanagari
// vowel signs below, Latin letters with two marks stacked (precomposed and
// combining), Arabic hamzas, emoji. Drawn at its measured size, no ink of them
// lies above or below that size, however the glyphs fall on the pixels; lines
// stack box on box, so that none reaches into another.
TEST(TextDrawTest, TheLineBoxHoldsTheInkOfEveryGlyph) {
    AutoreleasePool pool;
    const std::string thai = "\u0e17\u0e35\u0e48\u0e19\u0e35\u0e48 \u0e19\u0e49\u0e33\u0e43\u0e08";
    const char* const texts[] = {
        "\u0e17\u0e35\u0e48\u0e19\u0e35\u0e48",
        "\u0e19\u0e49\u0e33\u0e43\u0e08",
        "\u0e0d\u0e39 \u0e0e\u0e38 \u0e24\u0e45 \u0e1b\u0e39\u0e48",
        "\u0915\u0943\u0937\u094d\u0923 \u092a\u094d\u0930\u093f\u092f\u093e \u0930\u0941\u0926\u094d\u0930",
        "\u1ec6 \u1eab \u1eaa \u1ec4",
        "E\u0302\u0303 a\u0323\u0306 O\u031b\u0301 g\u0331",
        "\u0623\u0645\u0633 \u0625\u064a\u0645\u0627\u0646",
        "\U0001F600\U0001F44D\U0001F3FD\U0001F388",
    };
    for (double size : {17.0, 24.0, 31.5}) {
        Font* f = sans(size);
        for (const char* text : texts) {
            SCOPED_TRACE(std::string(text) + " at " + std::to_string(size));
            const Size measured = sizeWithFont(text, f, {kHuge, kHuge}, LineBreakMode::WordWrap);
            const int margin = 20;
            Canvas c(int(measured.width) + 2 * margin, int(measured.height) + 2 * margin, Bitmap::RGBA8Premultiplied);
            drawInRect(c.bitmap, text, {{double(margin), double(margin)}, measured}, f, LineBreakMode::WordWrap,
                       TextAlignment::Left, {});
            const Ink ink = inkOf(c, 0);
            ASSERT_FALSE(ink.empty());
            EXPECT_GE(ink.top, margin);
            EXPECT_LT(ink.bottom, margin + int(measured.height));
        }
        // Wrapped, and after a line of Latin: the lines stack box on box,
        // each as tall as it is alone, and the ink stays within them.
        const double thaiWidth = sizeWithFont(thai, f, {kHuge, kHuge}, LineBreakMode::WordWrap).width;
        const std::string text = "Hello\n" + thai + " " + thai;
        const Size measured = sizeWithFont(text, f, {thaiWidth, kHuge}, LineBreakMode::WordWrap);
        double stacked = 0;
        for (const std::string& line : {std::string("Hello"), thai, thai})
            stacked += sizeWithFont(line, f, {kHuge, kHuge}, LineBreakMode::WordWrap).height;
        EXPECT_LE(measured.height, stacked);
        EXPECT_GT(measured.height, stacked - 3) << "each line rounded up alone";
        Canvas c(int(thaiWidth) + 40, int(measured.height) + 40);
        drawInRect(c.bitmap, text, {{20, 20}, {thaiWidth, measured.height}}, f, LineBreakMode::WordWrap,
                   TextAlignment::Left, {});
        const Ink ink = inkOf(c, 0);
        EXPECT_GE(ink.top, 20);
        EXPECT_LT(ink.bottom, 20 + int(measured.height));
    }
}

// U+2028 ends a line within its paragraph, whose direction the next line
// keeps; U+2029 ends the paragraph, and the next one takes its own
// direction, as after a line end. Neither draws anything.
TEST(TextDrawTest, LineAndParagraphSeparatorsEndLines) {
    AutoreleasePool pool;
    Font* f = sans(24);
    const std::string lineSeparator = "\u2028", paragraphSeparator = "\u2029", rtlMark = "\u200f";
    auto measure = [&](const std::string& text) {
        return sizeWithFont(text, f, {kHuge, kHuge}, LineBreakMode::WordWrap);
    };
    for (const std::string& separator : {lineSeparator, paragraphSeparator}) {
        EXPECT_EQ(measure("ab" + separator + "cdef"), measure("ab\ncdef"));
        EXPECT_EQ(measure("ab" + separator), measure("ab\n"));
        EXPECT_EQ(measure(separator + separator), measure("\n\n"));
        // Wrapped lines, and the modes whose last line takes the rest.
        EXPECT_EQ(sizeWithFont("one two" + separator + "three", f, {60, kHuge}, LineBreakMode::WordWrap),
                  sizeWithFont("one two\nthree", f, {60, kHuge}, LineBreakMode::WordWrap));
        EXPECT_EQ(sizeWithFont("one" + separator + "two three four", f, {60, 2 * f->lineHeight()},
                               LineBreakMode::TruncateTail),
                  sizeWithFont("one\ntwo three four", f, {60, 2 * f->lineHeight()}, LineBreakMode::TruncateTail));
    }
    const std::string hebrew = "\u05d0\u05d1\u05d2", moreHebrew = "\u05d3\u05d4";
    const std::string first = hebrew + " cd", second = "ef " + moreHebrew;
    const int w = 200, h = 70;
    const Canvas inParagraph =
        drawn(rtlMark + first + "\n" + rtlMark + second, f, w, h, LineBreakMode::WordWrap, TextAlignment::Right);
    const Canvas ownDirection = drawn(first + "\n" + second, f, w, h, LineBreakMode::WordWrap, TextAlignment::Right);
    ASSERT_GT(inkDistance(inParagraph, ownDirection), 0.2) << "the case tells the two directions apart";
    const Canvas lines = drawn(first + lineSeparator + second, f, w, h, LineBreakMode::WordWrap, TextAlignment::Right);
    const Canvas paragraphs =
        drawn(first + paragraphSeparator + second, f, w, h, LineBreakMode::WordWrap, TextAlignment::Right);
    EXPECT_LT(inkDistance(inParagraph, lines), 0.01);
    EXPECT_LT(inkDistance(ownDirection, paragraphs), 0.01);
}

TEST(TextDrawTest, ModesShowTheEllipsisWhereTheyCut) {
    AutoreleasePool pool;
    Font* f = sans(20);
    const double lh = f->lineHeight();
    const std::string text(24, 'M');
    const int box = 150, h = int(std::ceil(lh));
    const double em = 20;
    const int upperEnd = int(f->ascender() * 0.6);  // rows of capitals, above the ellipsis dots

    auto upperInkIn = [&](LineBreakMode m, double from, double to) {
        Canvas c = drawn(text, f, box, h, m, TextAlignment::Left);
        return !inkOf(c, 40, int(from), int(to), 0, upperEnd).empty();
    };
    const double tailW = sizeWithFont(text, f, {double(box), lh}, LineBreakMode::TruncateTail).width;
    const double midW = sizeWithFont(text, f, {double(box), lh}, LineBreakMode::TruncateMiddle).width;

    // Tail: capitals at the start, the ellipsis at the end.
    EXPECT_TRUE(upperInkIn(LineBreakMode::TruncateTail, 0.2 * em, 0.8 * em));
    EXPECT_FALSE(upperInkIn(LineBreakMode::TruncateTail, tailW - 0.8 * em, tailW - 0.2 * em));
    // Head: the ellipsis first.
    EXPECT_FALSE(upperInkIn(LineBreakMode::TruncateHead, 0.2 * em, 0.8 * em));
    // Middle: capitals at both ends, the ellipsis at the centre.
    EXPECT_TRUE(upperInkIn(LineBreakMode::TruncateMiddle, 0.2 * em, 0.8 * em));
    EXPECT_TRUE(upperInkIn(LineBreakMode::TruncateMiddle, midW - 0.8 * em, midW - 0.2 * em));
    EXPECT_FALSE(upperInkIn(LineBreakMode::TruncateMiddle, midW / 2 - 0.05 * em, midW / 2 + 0.05 * em));
    // Clip: no ellipsis; capitals up to the box's edge and nothing past it.
    EXPECT_TRUE(upperInkIn(LineBreakMode::Clip, box - 6, box));
    Canvas wide(box + 60, h);
    drawInRect(wide.bitmap, text, {{0, 0}, {double(box), lh}}, f, LineBreakMode::Clip, TextAlignment::Left, {});
    EXPECT_TRUE(inkOf(wide, 0, box, box + 60).empty());
    EXPECT_FALSE(inkOf(wide, 40, box - 6, box).empty());
}

TEST(TextDrawTest, StrokeWidensTheInkInItsColour) {
    AutoreleasePool pool;
    Font* f = sans(48);
    TextStyle plain;
    plain.fill = {1, 0, 0, 1};
    TextStyle stroked = plain;
    stroked.stroke = TextStyle::Stroke{{0, 0, 1, 1}, 2};
    const int w = 120, h = 70;
    Canvas a(w, h, Bitmap::RGBA8Premultiplied), b(w, h, Bitmap::RGBA8Premultiplied);
    const Rect r{{10, 5}, {100, 60}};
    drawInRect(a.bitmap, "IH", r, f, LineBreakMode::WordWrap, TextAlignment::Left, plain);
    drawInRect(b.bitmap, "IH", r, f, LineBreakMode::WordWrap, TextAlignment::Left, stroked);
    const Ink pa = inkOf(a), pb = inkOf(b);
    ASSERT_FALSE(pa.empty());
    EXPECT_GE(pa.left - pb.left, 1);
    EXPECT_GE(pb.right - pa.right, 1);
    EXPECT_GE(pa.top - pb.top, 1);
    EXPECT_GE(pb.bottom - pa.bottom, 1);
    // The rim is the stroke's blue, the middle of the 'I' stem still the fill's red.
    const int midY = (pa.top + pa.bottom) / 2;
    const uint8_t* rim = b.rgba(pb.left + 1, midY);
    EXPECT_GT(rim[2], 100);
    EXPECT_EQ(rim[0], 0);
    int stemRight = pa.left;
    while (a.rgba(stemRight + 1, midY)[3] > 128) ++stemRight;
    const uint8_t* inside = b.rgba((pa.left + stemRight) / 2, midY);
    EXPECT_EQ(inside[0], 255);
    EXPECT_EQ(inside[2], 0);
}

TEST(TextDrawTest, ShadowGoesWhereItsOffsetSaysWithYUp) {
    AutoreleasePool pool;
    Font* f = sans(24);
    const int w = 80, h = 60;
    const Rect r{{20, 15}, {40, 30}};
    auto inkWith = [&](std::optional<TextStyle::Shadow> shadow) {
        TextStyle s;
        s.shadow = shadow;
        Canvas c(w, h, Bitmap::RGBA8Premultiplied);
        drawInRect(c.bitmap, "H", r, f, LineBreakMode::WordWrap, TextAlignment::Left, s);
        return inkOf(c, 20);
    };
    TextStyle::Shadow opaque;
    opaque.color = {0, 0, 0, 1};
    const Ink none = inkWith(std::nullopt);

    TextStyle::Shadow up = opaque;
    up.offset = {0, 6};  // positive height: up the screen, towards row 0
    const Ink iu = inkWith(up);
    EXPECT_EQ(iu.top, none.top - 6);
    EXPECT_EQ(iu.bottom, none.bottom);

    TextStyle::Shadow down = opaque;
    down.offset = {0, -6};
    const Ink id = inkWith(down);
    EXPECT_EQ(id.top, none.top);
    EXPECT_EQ(id.bottom, none.bottom + 6);

    TextStyle::Shadow right = opaque;
    right.offset = {5, 0};
    const Ink ir = inkWith(right);
    EXPECT_EQ(ir.right, none.right + 5);
    EXPECT_EQ(ir.left, none.left);

    // A blurred shadow spreads beyond the sharp one on every side.
    TextStyle::Shadow blurred = up;
    blurred.blur = 6;
    const Ink ib = inkOf(
        [&] {
            TextStyle s;
            s.shadow = blurred;
            Canvas c(w, h, Bitmap::RGBA8Premultiplied);
            drawInRect(c.bitmap, "H", r, f, LineBreakMode::WordWrap, TextAlignment::Left, s);
            return c;
        }(),
        2);
    EXPECT_LT(ib.top, iu.top);
    EXPECT_LT(ib.left, iu.left);

    // Text draws over its shadow: the glyph's own pixels keep the fill colour.
    TextStyle s;
    s.fill = {1, 1, 1, 1};
    s.shadow = right;
    Canvas c(w, h, Bitmap::RGBA8Premultiplied);
    drawInRect(c.bitmap, "H", r, f, LineBreakMode::WordWrap, TextAlignment::Left, s);
    const uint8_t* stem = c.rgba(none.left + 1, (none.top + none.bottom) / 2);
    EXPECT_EQ(stem[0], 255);
    EXPECT_EQ(stem[3], 255);
}

TEST(TextDrawTest, StaysInsideTheBufferAndIgnoresBadInput) {
    AutoreleasePool pool;
    Font* f = sans(30);
    TextStyle s;
    s.stroke = TextStyle::Stroke{{0, 0, 0, 1}, 3};
    s.shadow = TextStyle::Shadow{{-8, 8}, 4, {0, 0, 0, 1}};
    // Rects hanging off every edge; the sanitizer run checks the writes.
    const double nan = std::nan("");
    for (Rect r : {Rect{{-20, -20}, {40, 40}}, Rect{{10, 10}, {100, 100}}, Rect{{-5, 5}, {15, 5}},
                   Rect{{1e300, -1e300}, {40, 40}}, Rect{{nan, nan}, {nan, nan}}, Rect{{0, 0}, {0, 0}}}) {
        Canvas c(16, 12, Bitmap::RGBA8Premultiplied);
        drawInRect(c.bitmap, "Wide text\nand more", r, f, LineBreakMode::CharacterWrap, TextAlignment::Right, s);
        Canvas g(16, 12);
        drawInRect(g.bitmap, "Wide text", r, f, LineBreakMode::Clip, TextAlignment::Center, s);
    }
    // Absurd shadows cost no more than sane ones.
    for (TextStyle::Shadow wild : {TextStyle::Shadow{{1e300, -1e300}, 1e300, {0, 0, 0, 1}},
                                   TextStyle::Shadow{{std::nan(""), 2}, std::nan(""), {0, 0, 0, 1}}}) {
        TextStyle w;
        w.shadow = wild;
        Canvas c(16, 12, Bitmap::RGBA8Premultiplied);
        drawInRect(c.bitmap, "Hi", {{0, 0}, {16, 12}}, f, LineBreakMode::WordWrap, TextAlignment::Left, w);
    }
    TextStyle odd;
    odd.fill = {std::nan(""), 2, -1, 5};
    odd.stroke = TextStyle::Stroke{{0, 0, 0, 1}, 1e300};
    Canvas oc(16, 12, Bitmap::RGBA8Premultiplied);
    drawInRect(oc.bitmap, "Hi", {{0, 0}, {16, 12}}, f, LineBreakMode::WordWrap, TextAlignment::Left, odd);
    // Nothing happens without a font, a buffer or a sane row length.
    Canvas c(10, 10);
    drawInRect(c.bitmap, "x", {{0, 0}, {10, 10}}, nullptr, LineBreakMode::WordWrap, TextAlignment::Left, {});
    Bitmap bad = c.bitmap;
    bad.bytesPerRow = 3;
    drawInRect(bad, "x", {{0, 0}, {10, 10}}, f, LineBreakMode::WordWrap, TextAlignment::Left, {});
    EXPECT_TRUE(std::all_of(c.pixels.begin(), c.pixels.end(), [](uint8_t v) { return v == 0; }));
}

// Characters the font has no glyph for draw as the face fontconfig falls
// back to draws them, not as the font's missing-glyph box: the same ink and
// the same advance as that face's own.
TEST(TextFallbackTest, CharactersTheFontLacksDrawWithAFaceThatHasThem) {
    AutoreleasePool pool;
    Font* cjk = Font::fontWithName(kCJKFamily, 30);
    ASSERT_NE(cjk, nullptr) << "the CJK font of scripts/packages.txt is not installed";
    Font* f = sans(30);
    for (const char* text : {"\u738b\u5c0f\u660e", "\u3086\u304d\u5c71\u7530", "\uae40\ubbfc\uc900"}) {
        SCOPED_TRACE(text);
        const Size mine = sizeWithFont(text, f, {kHuge, kHuge}, LineBreakMode::WordWrap);
        const Size theirs = sizeWithFont(text, cjk, {kHuge, kHuge}, LineBreakMode::WordWrap);
        EXPECT_NEAR(mine.width, theirs.width, 1.0) << "the advances of the face that has them";
        // The other face drawn with its baseline where the font's is.
        const int w = 160, h = 60;
        const Canvas a = drawn(text, f, w, h, LineBreakMode::WordWrap, TextAlignment::Left);
        Canvas b(w, h);
        drawInRect(b.bitmap, text, {{0, f->ascender() - cjk->ascender()}, {double(w), double(h)}}, cjk,
                   LineBreakMode::WordWrap, TextAlignment::Left, {});
        ASSERT_FALSE(inkOf(a).empty());
        double differ = 0, inked = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                differ += std::abs(a.coverage(x, y) - b.coverage(x, y));
                inked += a.coverage(x, y);
            }
        EXPECT_LT(differ / std::max(1.0, inked), 0.01);
    }
}

// Names as they are written in the scripts of many countries beyond Latin,
// Greek, Cyrillic and Chinese, Japanese and Korean: each draws with a face
// that has its letters (the system font's own, or one that scripts/
// packages.txt installs), in real glyphs and on the font's line. No
// character of them draws as the missing-glyph box, which a character that
// no installed face has draws as (an unassigned code point shows it).
struct ScriptName {
    const char* script;
    std::u32string name;
};

std::string utf8(std::u32string_view text) {
    std::string out;
    for (char32_t c : text) {
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += {char(0xC0 | (c >> 6)), char(0x80 | (c & 0x3F))};
        } else {
            out += {char(0xE0 | (c >> 12)), char(0x80 | ((c >> 6) & 0x3F)), char(0x80 | (c & 0x3F))};
        }
    }
    return out;
}

const ScriptName kScriptNames[] = {
    {"Thai", U"\u0e2a\u0e21\u0e0a\u0e32\u0e22 \u0e43\u0e08\u0e14\u0e35"},
    {"Devanagari", U"\u092a\u094d\u0930\u093f\u092f\u093e \u0936\u0930\u094d\u092e\u093e"},
    {"Bengali", U"\u0985\u09ae\u09bf\u09a4 \u09a6\u09be\u09b8"},
    {"Gurmukhi", U"\u0a39\u0a30\u0a2a\u0a4d\u0a30\u0a40\u0a24 \u0a38\u0a3f\u0a70\u0a18"},
    {"Gujarati", U"\u0a9c\u0aaf\u0ac7\u0ab6 \u0aaa\u0a9f\u0ac7\u0ab2"},
    {"Odia", U"\u0b38\u0b41\u0b2d\u0b3e\u0b37 \u0b2e\u0b39\u0b3e\u0b28\u0b4d\u0b24\u0b3f"},
    {"Tamil", U"\u0bae\u0bc1\u0bb0\u0bc1\u0b95\u0ba9\u0bcd \u0bb0\u0bbe\u0b9c\u0bbe"},
    {"Telugu", U"\u0c35\u0c46\u0c02\u0c15\u0c1f\u0c4d \u0c30\u0c3e\u0c35\u0c41"},
    {"Kannada", U"\u0cb0\u0cbe\u0c9c\u0cc1 \u0c97\u0ccc\u0ca1"},
    {"Malayalam", U"\u0d05\u0d28\u0d3f\u0d7d \u0d15\u0d41\u0d2e\u0d3e\u0d7c"},
    {"Sinhala", U"\u0db1\u0dd2\u0db8\u0dbd\u0dca \u0db4\u0dd9\u0dbb\u0dda\u0dbb\u0dcf"},
    {"Khmer", U"\u179f\u17bb\u1781 \u179f\u17bb\u1797\u17b6"},
    {"Lao", U"\u0eaa\u0ebb\u0ea1\u0e9e\u0ead\u0e99"},
    {"Myanmar", U"\u1021\u1031\u102c\u1004\u103a\u1006\u1014\u103a\u1038"},
    {"Georgian", U"\u10dc\u10d8\u10dc\u10dd \u10d1\u10d4\u10e0\u10d8\u10eb\u10d4"},
    {"Armenian", U"\u0531\u0580\u0561\u0574 \u054a\u0565\u057f\u0580\u0578\u057d\u0575\u0561\u0576"},
    {"Ethiopic", U"\u12a0\u1260\u1260 \u1262\u1242\u120b"},
};

TEST(TextFallbackTest, NamesInManyScriptsDrawInRealGlyphs) {
    AutoreleasePool pool;
    Font* f = sans(30);
    const int w = 60, h = 50;
    const Canvas box = drawn("\u0378", f, w, h, LineBreakMode::WordWrap, TextAlignment::Left);
    ASSERT_FALSE(inkOf(box).empty()) << "the missing-glyph box shows";
    for (const ScriptName& s : kScriptNames) {
        SCOPED_TRACE(s.script);
        const Size whole = sizeWithFont(utf8(s.name), f, {kHuge, kHuge}, LineBreakMode::WordWrap);
        EXPECT_GE(whole.height, std::ceil(f->lineHeight()));
        EXPECT_LT(whole.height, 2 * f->lineHeight()) << "one line, grown only where its marks reach beyond it";
        for (char32_t c : s.name) {
            if (c == U' ') continue;
            const Canvas alone = drawn(utf8({&c, 1}), f, w, h, LineBreakMode::WordWrap, TextAlignment::Left);
            EXPECT_GT(inkDistance(box, alone), 0.2) << "U+" << std::hex << unsigned(c) << " draws as the box";
        }
    }
}

// The names of those scripts, one a line with the script's name before it.
TEST(TextFallbackTest, NamesInManyScriptsLookRight) {
    AutoreleasePool pool;
    Font* f = sans(20);
    const double lh = std::ceil(f->lineHeight()) + 4;
    const int w = 350;
    Canvas page = whitePage(w, int(lh * std::size(kScriptNames) + 10));
    double y = 5;
    for (const ScriptName& s : kScriptNames) {
        drawInRect(page.bitmap, s.script, {{8, y}, {125, lh}}, f, LineBreakMode::Clip, TextAlignment::Left, blackInk());
        drawInRect(page.bitmap, utf8(s.name), {{140, y}, {w - 148.0, lh}}, f, LineBreakMode::Clip, TextAlignment::Left,
                   blackInk());
        y += lh;
    }
    EXPECT_TRUE(knot_test::matchesGolden(pictureOf(page), "text_names_in_many_scripts"));
}

// Emoji draw in their own colours from the colour emoji face, scaled to the
// font's size and standing on the line: also those the system font has a
// plain glyph for, since they are shown as emoji by default. A character
// shown as text by default stays in the font's plain glyph unless a
// variation selector asks for the emoji.
TEST(TextFallbackTest, EmojiDrawInColourAtTheFontsSize) {
    AutoreleasePool pool;
    Font* f = sans(40);
    struct Case {
        const char* name;
        std::string text;
        bool colour;
    };
    const Case cases[] = {
        {"thumbs up", "\U0001F44D", true},
        {"grinning face", "\U0001F600", true},
        {"with a skin tone", "\U0001F44D\U0001F3FD", true},
        {"a sequence joined", "\U0001F3F3\uFE0F\u200D\U0001F308", true},
        {"smiling face as text", "\u263A", false},
        {"smiling face as emoji", "\u263A\uFE0F", true},
    };
    const int w = 120, h = 60;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Canvas canvas =
            drawn(c.text, f, w, h, LineBreakMode::WordWrap, TextAlignment::Left, {}, Bitmap::RGBA8Premultiplied);
        const Ink ink = inkOf(canvas);
        ASSERT_FALSE(ink.empty());
        int coloured = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const uint8_t* p = canvas.rgba(x, y);
                if (std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]}) > 60) ++coloured;
            }
        if (!c.colour) {
            EXPECT_EQ(coloured, 0) << "white text, white ink";
            continue;
        }
        EXPECT_GT(coloured, 100);
        // One emoji a little over the font's size across, as one glyph.
        EXPECT_GE(ink.right - ink.left + 1, 30);
        EXPECT_LE(ink.right - ink.left + 1, 52);
        EXPECT_LE(ink.bottom, std::ceil(f->ascender() - f->descender()) + 1) << "within the line";
        EXPECT_GE(ink.top, 0);
        const Size size = sizeWithFont(c.text, f, {kHuge, kHuge}, LineBreakMode::WordWrap);
        EXPECT_NEAR(size.width, ink.right + 1, 6) << "the advance spans the picture";
    }
    // Drawn in gray, an emoji still inks; the fill's alpha makes it fainter.
    const Canvas gray = drawn("\U0001F44D", f, w, h, LineBreakMode::WordWrap, TextAlignment::Left);
    EXPECT_FALSE(inkOf(gray).empty());
    TextStyle faint;
    faint.fill.alpha = 0.5;
    const Canvas half =
        drawn("\U0001F44D", f, w, h, LineBreakMode::WordWrap, TextAlignment::Left, faint, Bitmap::RGBA8Premultiplied);
    const Canvas full =
        drawn("\U0001F44D", f, w, h, LineBreakMode::WordWrap, TextAlignment::Left, {}, Bitmap::RGBA8Premultiplied);
    int most = 0, mostHalf = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            most = std::max(most, full.coverage(x, y));
            mostHalf = std::max(mostHalf, half.coverage(x, y));
        }
    EXPECT_EQ(most, 255);
    EXPECT_NEAR(mostHalf, 128, 2);
}

// Run by MissingFontsAreNamedOnceEach in a process whose fontconfig knows no
// font: asks for fonts several times and prints what was logged.
TEST(TextFallbackTest, DISABLED_AskForFontsWithoutAnyInstalled) {
    AutoreleasePool pool;
    LogCapture capture;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Font::systemFontOfSize(14 + i), nullptr);
        EXPECT_EQ(Font::fontWithName("Helvetica-Bold", 14 + i), nullptr);
        EXPECT_EQ(Font::fontWithName("Some Rare Face", 14), nullptr);
    }
    for (const std::string& line : capture.lines()) std::printf("logged %s\n", line.c_str());
    std::printf("end\n");
    std::fflush(stdout);
}

TEST(TextFallbackTest, MissingFontsAreNamedOnceEach) {
    knot_test::TempDir dir;
    const std::string config = dir.file("fonts.conf");
    std::ofstream(config) << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n"
                          << "<fontconfig><cachedir>" << dir.file("cache") << "</cachedir></fontconfig>\n";
    auto child = knot_test::ChildProcess::start("TextFallbackTest.DISABLED_AskForFontsWithoutAnyInstalled",
                                                {"FONTCONFIG_FILE=" + config, "FONTCONFIG_PATH=" + dir.str()});
    ASSERT_TRUE(child.started());
    std::vector<std::string> lines;
    for (auto line = child.readLine(); line && *line != "end"; line = child.readLine())
        if (line->rfind("logged ", 0) == 0) lines.push_back(line->substr(7));
    EXPECT_EQ(child.wait(), std::optional<int>(0));
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0],
              "text: font \"DejaVu Sans\" not found: it draws with the system font DejaVu Sans, which is not "
              "installed (Debian package fonts-dejavu-core); its text stays blank");
    EXPECT_NE(lines[1].find("\"Helvetica-Bold\" not found: it draws with the system font DejaVu Sans"),
              std::string::npos);
    EXPECT_EQ(lines[2],
              "text: font \"Some Rare Face\" not found: no installed or registered font has that name; its text "
              "stays blank");
}

}  // namespace text_test_cpp
