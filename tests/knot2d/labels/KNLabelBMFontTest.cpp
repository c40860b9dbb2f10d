// Bitmap-font labels: reading FNT files (and refusing damaged ones), laying
// glyphs out with kerning, wrapping and aligning, reusing glyph sprites,
// colours, the shared configuration cache, and a golden image.
#include <gtest/gtest.h>

#include <cmath>

#include "golden/Golden.h"
#include "knot2d/KNLabelBMFont.h"
#include "knot2d/KNLayer.h"
#include "knot2d/KNSprite.h"
#include "knot2d/support/KNArray.h"
#include "platform/foundation/Log.h"
#include "support/knot2d/LabelFixtures.h"

namespace kn_label_bm_font_test_cpp {

using platform::Point;
using platform::Size;

namespace {

// Each character occurs once, so the length is also the number of glyphs expected. '~' is left out
// on purpose; tests use it as a character the font lacks.
const std::string kCharacters = " ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.,!?'-";

// Glyph sprites are reached by tag, and a glyph's tag is its character's index in the text, line
// breaks and spaces counted.
class KNLabelBMFontTest : public label_test::LabelTest {
protected:
    // The configuration cache is shared by all labels and outlives a test, so it is emptied here
    // to make the next test read its own files.
    void TearDown() override {
        KNLabelBMFont::purgeCachedData();
        LabelTest::TearDown();
    }

    // Writes the font on first use and returns the same one afterwards. It has exactly three
    // kerning pairs, the number the configuration test expects.
    const label_test::BitmapFont& font() {
        if (_font.fnt.empty())
            _font = label_test::writeBitmapFont(dir, "round", kCharacters, 16,
                                                {{'A', 'V', -3}, {'V', 'A', -2}, {'W', 'A', -2}});
        return _font;
    }

    KNSprite* glyph(KNLabelBMFont* label, std::int64_t tag) {
        // Gives null when the tag has no child or the child is no sprite. A hidden, unused glyph
        // is still returned, so tests that care ask visible() as well.
        return dynamic_cast<KNSprite*>(label->getChildByTag(tag));
    }
    // A glyph's left and right edges in the label's space.
    static double left(KNSprite* s) { return s->position().x - s->contentSize().width / 2; }
    // Both edges hold only for an unscaled sprite anchored at its centre, which is how the
    // expected positions below are worked out too.
    static double right(KNSprite* s) { return s->position().x + s->contentSize().width / 2; }

    int advance(char c) { return font().glyph(c)->xAdvance; }

    label_test::BitmapFont _font;
};

TEST_F(KNLabelBMFontTest, ReadsGlyphsKerningAndTheSheet) {
    KNBMFontConfiguration* conf = fntConfigurationCacheLookup(font().fnt);
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(conf->glyphCount(), kCharacters.size());
    EXPECT_EQ(conf->kerningCount(), 3u);
    EXPECT_EQ(conf->commonHeight(), font().lineHeight);
    EXPECT_EQ(conf->atlasName(), font().sheet) << "beside the FNT file";
    const BMFontDef* a = conf->fontDef('A');
    ASSERT_NE(a, nullptr);
    const label_test::Glyph* expected = font().glyph('A');
    EXPECT_EQ(a->rect, (platform::Rect{{double(expected->x), double(expected->y)},
                                       {double(expected->width), double(expected->height)}}));
    EXPECT_EQ(a->xOffset, -1);
    EXPECT_EQ(a->xAdvance, expected->xAdvance);
    EXPECT_EQ(conf->kerningAmount('A', 'V'), -3);
    EXPECT_EQ(conf->kerningAmount('V', 'A'), -2);
    // A pair that is not listed counts as 0, so the layout can add the amount without asking
    // whether the pair exists.
    EXPECT_EQ(conf->kerningAmount('A', 'B'), 0);
    EXPECT_EQ(conf->fontDef('~'), nullptr);
    EXPECT_EQ(conf->description(),
              platform::format("<KNBMFontConfiguration = %p | Glphys:%d Kernings:3 | Image = %s>",
                               static_cast<void*>(conf), int(kCharacters.size()), font().sheet.c_str()));

    // Two labels share one configuration until the cache is purged; then
    // the file is read again.
    KNLabelBMFont* one = KNLabelBMFont::labelWithString("A", font().fnt);
    KNLabelBMFont* two = KNLabelBMFont::labelWithString("B", font().fnt);
    EXPECT_EQ(one->configuration(), two->configuration());
    std::string text;
    {
        std::ifstream in(font().fnt);
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::string common = "common lineHeight=" + std::to_string(font().lineHeight);
    // find() has to hit the line exactly. On a miss it gives npos, and replace() then throws
    // out_of_range instead of leaving the file unchanged unnoticed.
    text.replace(text.find(common), common.size(), "common lineHeight=40");
    label_test::writeText(font().fnt, text);
    // The file already says 40, so the old height shows that the configuration came from the
    // cache.
    EXPECT_EQ(KNLabelBMFont::labelWithString("C", font().fnt)->configuration()->commonHeight(), font().lineHeight);
    KNLabelBMFont::purgeCachedData();
    KNLabelBMFont* three = KNLabelBMFont::labelWithString("C", font().fnt);
    // The label made before the purge goes on with the configuration it had; only labels made
    // afterwards see the new one.
    EXPECT_NE(three->configuration(), one->configuration());
    EXPECT_EQ(three->configuration()->commonHeight(), 40);
}

// Damaged files are refused with one log line; no label is made from them.
TEST_F(KNLabelBMFontTest, DamagedFilesFailCleanly) {
    // These four good lines are the building blocks. Most cases below join them and spoil or drop
    // a single line, so that the logged reason can be traced to that one fault.
    const std::string head = "info face=\"x\" size=16\n";
    const std::string common = "common lineHeight=19 base=15 scaleW=256 scaleH=256 pages=1 packed=0\n";
    const std::string page = "page id=0 file=\"round.png\"\n";
    const std::string glyph = "char id=65 x=2 y=2 width=10 height=19 xoffset=0 yoffset=0 xadvance=10 page=0 chnl=15\n";
    // The good font at the end of the test also needs this sheet, since its page line names
    // round.png.
    font();  // the sheet beside the files
    struct Case {
        const char* name;
        std::string text;
        // A part of the logged message, not all of it; the test only asks whether the log contains
        // it.
        const char* reason;
    };
    // The numbers lie just where a limit is crossed or far past it: a glyph at x 250 with width 10
    // ends at 260 on a page of 256, 70000 exceeds 65535, 40000 does not fit a signed 16-bit
    // number, and 99999999999 does not fit 32 bits. The bytes ff and fe cannot occur in UTF-8.
    const Case cases[] = {
        {"empty", "", "no common line"},
        {"no common line", head + page + glyph, "no common line"},
        {"no page line", head + common + glyph, "LabelBMFont file could not be found"},
        {"truncated char line", head + common + page + "char id=65 x=2 y=2 width=10", "truncated line"},
        {"truncated common line", head + "common lineHeight=19 base=15 scaleW=256\n" + page, "truncated line"},
        {"negative line height", head + "common lineHeight=-3 base=15 scaleW=256 scaleH=256 pages=1\n" + page,
         "line height out of range"},
        {"huge page", head + "common lineHeight=19 base=15 scaleW=99999999999 scaleH=256 pages=1\n" + page,
         "page can't be larger than supported"},
        {"negative page", head + "common lineHeight=19 base=15 scaleW=256 scaleH=-256 pages=1\n" + page,
         "page can't be larger than supported"},
        {"two pages", head + "common lineHeight=19 base=15 scaleW=256 scaleH=256 pages=2\n" + page,
         "KNBitfontAtlas: only supports 1 page"},
        {"second page", head + common + "page id=1 file=\"round.png\"\n", "LabelBMFont only supports 1 page"},
        {"unquoted page file", head + common + "page id=0 file=round.png\n", "LabelBMFont file could not be found"},
        {"negative size",
         head + common + page + "char id=65 x=2 y=2 width=-10 height=19 xoffset=0 yoffset=0 xadvance=10\n",
         "negative glyph rectangle"},
        {"glyph outside the page",
         head + common + page + "char id=65 x=250 y=2 width=10 height=19 xoffset=0 yoffset=0 xadvance=10\n",
         "outside the page"},
        {"character beyond 16 bits",
         head + common + page + "char id=70000 x=2 y=2 width=10 height=19 xoffset=0 yoffset=0 xadvance=10\n",
         "character id out of range"},
        {"negative character",
         head + common + page + "char id=-65 x=2 y=2 width=10 height=19 xoffset=0 yoffset=0 xadvance=10\n",
         "character id out of range"},
        {"huge advance",
         head + common + page + "char id=65 x=2 y=2 width=10 height=19 xoffset=0 yoffset=0 xadvance=40000\n",
         "out of range"},
        {"kerning beyond 16 bits", head + common + page + glyph + "kerning first=65 second=70000 amount=-2\n",
         "kerning character out of range"},
        {"not UTF-8", head + common + page + "char id=65 x=2 y=2 \xff\xfe", "not UTF-8 text"},
    };
    for (const Case& c : cases) {
        // c is a reference into the array, so the pointer difference is the case's index. Each
        // case gets a path of its own, and no result kept for an earlier path can answer for it.
        const std::string path = dir.file(std::string("bad-") + std::to_string(&c - cases) + ".fnt");
        label_test::writeText(path, c.text);
        // A new capture for each case, so a message logged by an earlier one cannot satisfy the
        // checks.
        platform::LogCapture log;
        EXPECT_EQ(KNLabelBMFont::labelWithString("A", path), nullptr) << c.name;
        EXPECT_TRUE(log.contains("knot2d: Error parsing FNTfile " + path + ": ")) << c.name;
        EXPECT_TRUE(log.contains(c.reason)) << c.name;
    }
    platform::LogCapture log;
    EXPECT_EQ(KNLabelBMFont::labelWithString("A", dir.file("missing.fnt")), nullptr);
    EXPECT_TRUE(log.contains("knot2d: Error parsing FNTfile " + dir.file("missing.fnt") + ": the file cannot be read"));

    // The good lines alone make a font.
    label_test::writeText(dir.file("good.fnt"), head + common + page + glyph);
    // The control: if the good lines were refused as well, the cases above would prove nothing
    // about their single faults.
    EXPECT_NE(KNLabelBMFont::labelWithString("A", dir.file("good.fnt")), nullptr);
}

TEST_F(KNLabelBMFontTest, GlyphsFollowThePenWithKerning) {
    const int lh = font().lineHeight;
    KNLabelBMFont* label = KNLabelBMFont::labelWithString("AVB", font().fnt);
    ASSERT_NE(label, nullptr);
    const label_test::Glyph& a = *font().glyph('A');
    const label_test::Glyph& v = *font().glyph('V');
    const label_test::Glyph& b = *font().glyph('B');
    // x = pen + xoffset + width / 2 + kerning; y = pen y + (line height -
    // yoffset) - height / 2.
    EXPECT_DOUBLE_EQ(glyph(label, 0)->position().x, -1 + a.width / 2.0);
    // The glyph cell is as high as the line and has no y offset, so the centre of a single line
    // lies at half the line height.
    EXPECT_DOUBLE_EQ(glyph(label, 0)->position().y, lh - lh / 2.0);
    // The pen stands at A's advance; the x offset of -1, half of V's width and the kerning of -3
    // are added to it.
    EXPECT_DOUBLE_EQ(glyph(label, 1)->position().x, a.xAdvance - 1 + v.width / 2.0 - 3);
    // V and B have no kerning of their own, so the -3 here is the one from A and V, kept in the
    // pen.
    EXPECT_DOUBLE_EQ(glyph(label, 2)->position().x, a.xAdvance + v.xAdvance - 3 - 1 + b.width / 2.0)
        << "the kerning moves every later glyph";
    // The last glyph reaches a pixel past its advance... and the cell's other
    // side: width - advance = 2.
    EXPECT_EQ(label->contentSize(), (Size{double(a.xAdvance + v.xAdvance + b.xAdvance - 3 + 2), double(lh)}));
    EXPECT_EQ(label->kerningAmountForFirst('A', 'V'), -3);

    // A trailing line break adds no line; one between characters does.
    EXPECT_EQ(KNLabelBMFont::labelWithString("AB\n", font().fnt)->contentSize().height, lh);
    KNLabelBMFont* two = KNLabelBMFont::labelWithString("A\nB", font().fnt);
    EXPECT_EQ(two->contentSize().height, 2 * lh);
    // y grows upwards, so the first line is the upper one: its pen starts one line height up and
    // the last line's at 0.
    EXPECT_DOUBLE_EQ(glyph(two, 0)->position().y, lh + lh / 2.0);
    EXPECT_DOUBLE_EQ(glyph(two, 2)->position().y, lh / 2.0);
    // The break sets the pen back to x = 0. B has tag 2 because the break takes up index 1.
    EXPECT_DOUBLE_EQ(glyph(two, 2)->position().x, -1 + b.width / 2.0);
    EXPECT_EQ(two->getChildByTag(1), nullptr) << "a line break has no glyph";

    // Characters the font lacks are left out, pen and all.
    KNLabelBMFont* gaps = KNLabelBMFont::labelWithString("A~B", font().fnt);
    EXPECT_EQ(gaps->getChildByTag(1), nullptr);
    // The missing character adds no advance, so B stands where it would in "AB", but it still
    // counts as an index and B keeps tag 2.
    EXPECT_DOUBLE_EQ(glyph(gaps, 2)->position().x, a.xAdvance - 1 + b.width / 2.0);
}

TEST_F(KNLabelBMFontTest, GlyphSpritesAreReusedByIndex) {
    KNLabelBMFont* label = KNLabelBMFont::labelWithString("ABCDE", font().fnt);
    ASSERT_EQ(label->children()->count(), 5u);
    // A plain pointer, valid as long as the label keeps the child; it is compared later to tell a
    // reused sprite from a new one.
    KNSprite* third = glyph(label, 2);
    label->setString("AB");
    EXPECT_EQ(label->children()->count(), 5u);
    // A shorter text hides the sprites past its end, which is why the child count stays at 5.
    EXPECT_FALSE(third->visible()) << "unused glyphs are hidden, not removed";
    EXPECT_TRUE(glyph(label, 1)->visible());
    label->setString("XYZAB");
    EXPECT_EQ(label->children()->count(), 5u);
    // The same pointer as before: the sprite was given a new character and shown again, not
    // replaced.
    EXPECT_EQ(glyph(label, 2), third);
    EXPECT_TRUE(third->visible());
    EXPECT_EQ(label->string(), "XYZAB");

    // A child taken away from outside is not looked for again.
    label->removeChild(third, true);
    label->setString("ABCDEFG");
    EXPECT_EQ(label->children()->count(), 7u);
    EXPECT_NE(glyph(label, 2), nullptr);
    label->setCString("Hi");
    EXPECT_EQ(label->string(), "Hi");
}

TEST_F(KNLabelBMFontTest, WrappingToAWidth) {
    const std::string text = "Balloon giraffes bounce high";
    KNLabelBMFont* label = KNLabelBMFont::labelWithString(text, font().fnt, 90, kKNTextAlignmentLeft);
    ASSERT_NE(label, nullptr);
    // The label keeps the text as it was given beside the wrapped one, which is what lets it wrap
    // again to another width.
    EXPECT_EQ(label->initialString(), text);
    const std::string wrapped = label->string();
    EXPECT_NE(wrapped.find('\n'), std::string::npos) << wrapped;
    // The last line has no break after it, hence the one added.
    const auto lines = std::count(wrapped.begin(), wrapped.end(), '\n') + 1;
    EXPECT_GE(lines, 3);
    EXPECT_EQ(label->contentSize().height, double(lines * font().lineHeight));
    // Words stay whole and every line fits the width.
    std::string joined = wrapped;
    // Wrapping puts a break in place of a space, so changing the breaks back must give the first
    // text exactly. A lost character, a split word or a doubled space would show here.
    std::replace(joined.begin(), joined.end(), '\n', ' ');
    EXPECT_EQ(joined, text) << wrapped;
    for (std::int64_t i = 0; i < std::int64_t(wrapped.size()); ++i)
        if (KNSprite* g = glyph(label, i); g && g->visible()) {
            // A glyph's cell is 2 pixels wider than its advance, so its edge may pass the wrap
            // width by a little without the line being too long.
            EXPECT_LE(right(g), 90 + 2) << i;
        }

    KNLabelBMFont* unwrapped = KNLabelBMFont::labelWithString(text, font().fnt);
    EXPECT_EQ(unwrapped->string(), text);
    // Setting the width later must give the same lines as giving it at creation.
    unwrapped->setWidth(90);
    EXPECT_EQ(unwrapped->string(), wrapped);
    // A negative width means no wrapping. The text returns without breaks because it is laid out
    // from the initial string, not from the wrapped one.
    unwrapped->setWidth(-1);
    EXPECT_EQ(unwrapped->string(), text);
}

TEST_F(KNLabelBMFontTest, WrappingKeepsEveryCharacterAndBreaksALongWordOnce) {
    // A font without 'q' and 'x': those characters have no glyph.
    const label_test::BitmapFont partial =
        label_test::writeBitmapFont(dir, "partial", " abcdefghijklmnoprstuvwyz", 16, {});
    const int space = partial.glyph(' ')->xAdvance;
    // Sums the advances and skips characters without a glyph, as the layout does, so "quick" is
    // measured by its letters u, i, c and k alone.
    auto wordWidth = [&](const std::string& word) {
        int w = 0;
        for (char c : word)
            if (const label_test::Glyph* g = partial.glyph(c)) w += g->xAdvance;
        return w;
    };
    // Wide enough for "quick brown" on one line, not for three words.
    const double width = wordWidth("quick") + space + wordWidth("brown") + 4;
    struct Case {
        const char* what;
        std::string text;
        double width;
        std::string wrapped;
    };
    // In the first case "the quick" fits and "brown" would pass the width, so the break falls
    // between them and "brown fox" makes the second line. The long word gets a break before and
    // after it but none inside, and no empty line when it comes first. The double break checks
    // that an empty line in the text survives.
    const Case cases[] = {
        {"characters without a glyph", "the quick brown fox", width, "the quick\nbrown fox"},
        {"a word wider than the width", "a rubberballoonsausagedog b", width, "a\nrubberballoonsausagedog\nb"},
        {"a long first word", "rubberballoonsausagedog b", width, "rubberballoonsausagedog\nb"},
        {"line breaks of the text stay", "ab\n\ncd", width, "ab\n\ncd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KNLabelBMFont* label =
            KNLabelBMFont::labelWithString(c.text, partial.fnt, float(c.width), kKNTextAlignmentLeft);
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->string(), c.wrapped);
    }
}

TEST_F(KNLabelBMFontTest, AlignmentMovesEachLine) {
    // Breaks stand at 2, 9 and 10, so the lines with glyphs run from 0 to 1, 3 to 8 and 11 to 18.
    // The empty line between 9 and 10 checks that a line without glyphs does not throw off the
    // ones after it.
    const std::string text = "Hi\nwobbly\n\nballoons";
    struct Case {
        KNTextAlignment alignment;
        const char* name;
    };
    for (Case c : {Case{kKNTextAlignmentCenter, "centre"}, {kKNTextAlignmentRight, "right"}}) {
        // Width -1 turns wrapping off, so the widest line sets the content width that the others
        // are aligned to.
        KNLabelBMFont* label = KNLabelBMFont::labelWithString(text, font().fnt, -1, c.alignment);
        const double width = label->contentSize().width;
        // Lines by their first and last character index.
        for (auto [first, last] : {std::pair{0, 1}, {3, 8}, {11, 18}}) {
            // A line's edges are taken from its outer glyphs. The checks allow a pixel or so,
            // because a glyph's cell reaches past its advance.
            const double l = left(glyph(label, first)), r = right(glyph(label, last));
            if (c.alignment == kKNTextAlignmentCenter)
                EXPECT_NEAR((l + r) / 2, width / 2, 1.5) << c.name << " line at " << first;
            else
                EXPECT_NEAR(r, width, 1.0) << c.name << " line at " << first;
        }
    }
    // A text that begins with a line break is aligned line by line too.
    KNLabelBMFont* leading = KNLabelBMFont::labelWithString("\nHi\nballoons", font().fnt, -1, kKNTextAlignmentRight);
    // Index 0 is the break and 1 the 'H', so 2 is the last glyph of the short line.
    EXPECT_NEAR(right(glyph(leading, 2)), leading->contentSize().width, 1.0);

    KNLabelBMFont* later = KNLabelBMFont::labelWithString("Hi\nballoons", font().fnt);
    const double before = left(glyph(later, 0));
    later->setAlignment(kKNTextAlignmentCenter);
    // "Hi" is the shorter line, so centring has room to move it to the right; the widest line
    // would show next to nothing.
    EXPECT_GT(left(glyph(later, 0)), before);
}

TEST_F(KNLabelBMFontTest, ColourAndOpacityReachEveryGlyph) {
    KNLabelBMFont* label = KNLabelBMFont::labelWithString("AB", font().fnt);
    EXPECT_TRUE(label->doesOpacityModifyRGB()) << "the sheet has premultiplied alpha";
    label->setColor({200, 100, 50});
    label->setOpacity(128);
    // The displayed colour stays as set although opacity is 128 and the sheet is premultiplied.
    // Opacity is reported apart from it, in displayedOpacity().
    EXPECT_EQ(glyph(label, 1)->displayedColor(), (knColor3B{200, 100, 50}));
    EXPECT_EQ(glyph(label, 1)->displayedOpacity(), 128);
    // The third glyph is created after the colour and opacity were set, so it has to take them
    // from the label and not from a setter call.
    label->setString("ABC");
    EXPECT_EQ(glyph(label, 2)->displayedColor(), (knColor3B{200, 100, 50})) << "new glyphs take the colour too";
    EXPECT_EQ(glyph(label, 2)->displayedOpacity(), 128);

    KNLayerRGBA* parent = KNLayerRGBA::node();
    // Both cascades are switched on, as the colour and the opacity of a parent are handed down
    // separately.
    parent->setCascadeColorEnabled(true);
    parent->setCascadeOpacityEnabled(true);
    parent->addChild(label);
    parent->setColor({128, 255, 255});
    parent->setOpacity(128);
    // Each channel is multiplied by the parent's and divided by 255: 200 * 128 / 255 gives 100,
    // while 100 and 50 meet 255 and stay. The opacity is 128 * 128 / 255 = 64.
    EXPECT_EQ(label->displayedColor(), (knColor3B{100, 100, 50}));
    EXPECT_EQ(label->displayedOpacity(), 64);
    EXPECT_EQ(glyph(label, 0)->displayedOpacity(), 64);
    // The parent changes only what is displayed; the label's own colour is kept and can be shown
    // again when the parent changes.
    EXPECT_EQ(label->color(), (knColor3B{200, 100, 50}));

    // The sprites do the drawing, so the label must pass the flag on to them.
    label->setOpacityModifyRGB(false);
    EXPECT_FALSE(glyph(label, 0)->doesOpacityModifyRGB());
}

TEST_F(KNLabelBMFontTest, FontsCanChangeAndMisuseIsCaught) {
    KNLabelBMFont* label = KNLabelBMFont::labelWithString("AVA", font().fnt);
    // Larger, without kerning pairs, and with only the two letters the label uses, so every
    // character still has a glyph after the change.
    const label_test::BitmapFont big = label_test::writeBitmapFont(dir, "big", "AV", 30);
    const double width = label->contentSize().width;
    EXPECT_TRUE(label->setFntFile(big.fnt));
    EXPECT_EQ(label->fntFile(), big.fnt);
    EXPECT_GT(label->contentSize().width, width);
    // The new configuration replaces the old one as a whole; the -3 of the first font must not
    // linger.
    EXPECT_EQ(label->kerningAmountForFirst('A', 'V'), 0);

    platform::LogCapture log;
    label_test::writeText(dir.file("broken.fnt"), "common lineHeight=1\n");
    // The common line is cut short, so parsing fails. setFntFile() reports this with false and
    // leaves the label usable with the font it had.
    EXPECT_FALSE(label->setFntFile(dir.file("broken.fnt")));
    EXPECT_TRUE(log.contains("Impossible to create font. Please check file: '" + dir.file("broken.fnt") + "'"));
    EXPECT_EQ(label->fntFile(), big.fnt) << "the old font stays";

    // A new anchor lays the glyphs out again, and keeps the lines aligned.
    label->setAnchorPoint({0, 0});
    EXPECT_EQ(label->anchorPointInPoints(), (Point{0, 0}));
    KNLabelBMFont* aligned = KNLabelBMFont::labelWithString("Hi\nballoons", font().fnt, -1, kKNTextAlignmentRight);
    // The 'i' ends the shorter line, the one that alignment has moved. If the new layout skipped
    // the alignment, this edge would jump back to the left.
    const double edge = right(glyph(aligned, 1));
    aligned->setAnchorPoint({0, 1});
    EXPECT_DOUBLE_EQ(right(glyph(aligned, 1)), edge);
    EXPECT_NEAR(edge, aligned->contentSize().width, 1.0);

    // Plain init() gives a label without text or font file, which must have no children and must
    // still answer string().
    KNLabelBMFont* empty = platform::makeAutoreleased<KNLabelBMFont>([](KNLabelBMFont& l) { return l.init(); });
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->children()->count(), 0u);
    EXPECT_EQ(empty->string(), "");
    // An empty file name counts as a caller's mistake and raises an assertion, unlike an
    // unreadable file, which gives null and a log line.
    EXPECT_EQ(knot_test::assertionReason([] { KNLabelBMFont::labelWithString("A", ""); }),
              "Invalid params for KNLabelBMFont");
    // The label was set up by labelWithString(), so a second initialisation is refused, even with
    // good arguments.
    EXPECT_EQ(knot_test::assertionReason([&] { label->initWithString("A", font().fnt); }),
              "re-init is no longer supported");
}

TEST_F(KNLabelBMFontTest, Golden) {
    // The same characters at the same size as font(), but without kerning pairs, so any difference
    // between the two lines comes from kerning.
    const label_test::BitmapFont plain = label_test::writeBitmapFont(dir, "plain", kCharacters, 16);
    // Kerned above, the same text without kerning below it.
    KNLabelBMFont* kerned = KNLabelBMFont::labelWithString("AVAVA WAVE", font().fnt);
    kerned->setPosition({128, 176});
    scene->addChild(kerned);
    KNLabelBMFont* unkerned = KNLabelBMFont::labelWithString("AVAVA WAVE", plain.fnt);
    unkerned->setPosition({128, 156});
    scene->addChild(unkerned);

    // The same paragraph wrapped to 76 points in each alignment, over tiles
    // as wide as the wrap width.
    const KNTextAlignment alignments[] = {kKNTextAlignmentLeft, kKNTextAlignmentCenter, kKNTextAlignmentRight};
    for (int k = 0; k < 3; ++k) {
        // The columns start at 6, 90 and 174. With tiles 76 wide that leaves 8 between them, and
        // the last ends at 250.
        const double x = 6 + k * 84.0;
        KNLayerColor* tile = KNLayerColor::layerWithColor({40, 70, 110, 255}, 76, 120);
        tile->setPosition({x, 8});
        // Order -1 puts the tile behind the text, where its edges show whether a line keeps to the
        // wrap width.
        scene->addChild(tile, -1);
        KNLabelBMFont* paragraph =
            KNLabelBMFont::labelWithString("Balloon giraffes bounce very high", font().fnt, 76, alignments[k]);
        ASSERT_NE(paragraph, nullptr);
        // Anchored at its top left corner and placed at y = 128, the top edge of the tile (8 +
        // 120), so the lines run downwards from there whatever their number.
        paragraph->setAnchorPoint({0, 1});
        paragraph->setPosition({x, 128});
        // Only the centred paragraph is tinted, so the image also covers the label's colour.
        paragraph->setColor(k == 1 ? knColor3B{255, 220, 80} : knColor3B{255, 255, 255});
        scene->addChild(paragraph);
    }
    const platform::Picture& frame = render();
    ASSERT_FALSE(frame.empty());
    EXPECT_TRUE(knot_test::matchesGolden(frame, "label_bmfont"));
}

// The director empties the configuration cache when it purges cached data
// (a memory warning) and when it ends.
TEST_F(KNLabelBMFontTest, TheDirectorEmptiesTheCache) {
    // Held by a Ref so that the configuration outlives its removal from the cache. If it were
    // freed, a new one could get the same address and the pointer comparison below would say
    // nothing.
    platform::Ref<KNBMFontConfiguration> first = fntConfigurationCacheLookup(font().fnt);
    ASSERT_TRUE(first);
    // Shows that the cache answers before it is emptied; otherwise two different pointers later
    // would prove nothing.
    EXPECT_EQ(fntConfigurationCacheLookup(font().fnt), first.get());
    director->didReceiveMemoryWarning();
    platform::Ref<KNBMFontConfiguration> second = fntConfigurationCacheLookup(font().fnt);
    EXPECT_NE(second.get(), first.get());
    director->end();
    // Makes the view's context current after end(), so that what runs from here on starts with a
    // GL context.
    platform::GLContext::setCurrentContext(view->context());
    EXPECT_NE(fntConfigurationCacheLookup(font().fnt), second.get());
}

}  // namespace

}  // namespace kn_label_bm_font_test_cpp
