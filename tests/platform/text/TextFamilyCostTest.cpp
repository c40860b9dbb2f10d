// The cost of laying text out and drawing it, over every axis that makes a
// paragraph come apart into runs: the face that draws it (each face the
// project installs for a script, the colour face for emoji), its script, its
// direction, the marks on its clusters, the line break mode and the height of
// the box, measured and drawn. Each family runs in a child process whose
// fontconfig knows only the project's fonts (and, for one family, a face of
// this test's own that has glyphs for control characters), so that the fonts
// installed on a machine change nothing the families see.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/text/Text.h"
#include "support/ChildProcess.h"
#include "support/CostComparison.h"
#include "support/TestSupport.h"

namespace text_family_cost_test_cpp {

using namespace platform;

namespace {

// The lengths compared, in code points: the one against four times as many
// (a cost that grows with the square of the length weighs four times as
// much, in proportion). One step, at lengths where such a cost shows most:
// a run's own fixed costs (fonts matched, break rules made) weigh as much in
// a step at shorter lengths as at these.
const std::vector<std::size_t> kSizes = {16'000, 64'000};
constexpr double kHuge = 1e9;
constexpr const char* kNormalBuildOnly = "costs are compared in the normal build";

// The font files the project installs (scripts/packages.txt), one face of
// each package the layout falls back to.
const char* const kProjectFonts[] = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
    "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
    "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf",
    "/usr/share/fonts/truetype/arundina/ArundinaSans.ttf",
    "/usr/share/fonts/truetype/lohit-devanagari/Lohit-Devanagari.ttf",
    "/usr/share/fonts/truetype/lohit-bengali/Lohit-Bengali.ttf",
    "/usr/share/fonts/truetype/lohit-punjabi/Lohit-Gurmukhi.ttf",
    "/usr/share/fonts/truetype/lohit-gujarati/Lohit-Gujarati.ttf",
    "/usr/share/fonts/truetype/lohit-oriya/Lohit-Odia.ttf",
    "/usr/share/fonts/truetype/lohit-tamil/Lohit-Tamil.ttf",
    "/usr/share/fonts/truetype/lohit-telugu/Lohit-Telugu.ttf",
    "/usr/share/fonts/truetype/lohit-kannada/Lohit-Kannada.ttf",
    "/usr/share/fonts/truetype/lohit-malayalam/Lohit-Malayalam.ttf",
    "/usr/share/fonts/truetype/sinhala/lklug.ttf",
    "/usr/share/fonts/truetype/khmeros/KhmerOS.ttf",
    "/usr/share/fonts/truetype/padauk/Padauk-Regular.ttf",
    "/usr/share/fonts/truetype/abyssinica/AbyssinicaSIL-Regular.ttf",
};

// ------------------------------------------------------------ a face of control characters

// A TrueType font, written table by table: one family ("Knot Controls")
// whose glyphs, a box twice as tall as the em, stand for the C1 controls
// (U+0080 to U+009F, the next line U+0085 among them) and the invisible
// format characters U+200B to U+200F and U+2060 to U+2064, which no face
// of the project has.
class FontWriter {
public:
    static std::string controlsFont() {
        const std::vector<std::pair<char32_t, char32_t>> ranges = {{0x80, 0x9F}, {0x200B, 0x200F}, {0x2060, 0x2064}};
        std::uint16_t glyphs = 1;  // .notdef
        for (auto [first, last] : ranges) glyphs = static_cast<std::uint16_t>(glyphs + (last - first + 1));

        Bytes glyf, loca, hmtx;
        for (std::uint16_t g = 0; g < glyphs; ++g) {
            loca.u16(static_cast<std::uint16_t>(glyf.size() / 2));
            hmtx.u16(500);
            hmtx.u16(g == 0 ? 0 : 50);
            if (g == 0) continue;  // empty
            glyf.u16(1);           // contours
            for (int v : {50, 0, 450, 2000}) glyf.u16(static_cast<std::uint16_t>(v));
            glyf.u16(3);                                // the last point of the contour
            glyf.u16(0);                                // no instructions
            for (int k = 0; k < 4; ++k) glyf.u8(0x01);  // on the curve, coordinates in 16 bits
            for (int v : {50, 400, 0, -400}) glyf.u16(static_cast<std::uint16_t>(v));  // x steps
            for (int v : {0, 0, 2000, 0}) glyf.u16(static_cast<std::uint16_t>(v));     // y steps
        }
        loca.u16(static_cast<std::uint16_t>(glyf.size() / 2));

        Bytes head;
        head.u32(0x00010000).u32(0x00010000).u32(0).u32(0x5F0F3CF5).u16(0x000B).u16(1000);
        for (int k = 0; k < 4; ++k) head.u32(0);  // created, modified
        head.u16(0).u16(0).u16(500).u16(2000);    // bounds
        head.u16(0).u16(8).u16(2).u16(0).u16(0);  // style, smallest size, direction, short offsets, glyph format

        Bytes hhea;
        hhea.u32(0x00010000).u16(800).u16(static_cast<std::uint16_t>(-200)).u16(0).u16(500).u16(0).u16(0).u16(450);
        hhea.u16(1).u16(0).u16(0);
        for (int k = 0; k < 5; ++k) hhea.u16(0);
        hhea.u16(glyphs);

        Bytes maxp;
        maxp.u32(0x00010000).u16(glyphs).u16(4).u16(1).u16(0).u16(0).u16(2);
        for (int k = 0; k < 8; ++k) maxp.u16(0);

        // A format 4 subtable, each range mapped to glyphs in a row by its
        // delta, and the closing segment.
        Bytes map;
        const std::uint16_t segments = static_cast<std::uint16_t>(ranges.size() + 1);
        map.u16(4).u16(static_cast<std::uint16_t>(16 + 8 * segments)).u16(0).u16(2 * segments);
        std::uint16_t range = 1, selector = 0;
        while (range * 2 <= segments) {
            range = static_cast<std::uint16_t>(range * 2);
            ++selector;
        }
        map.u16(static_cast<std::uint16_t>(2 * range))
            .u16(selector)
            .u16(static_cast<std::uint16_t>(2 * segments - 2 * range));
        for (auto [first, last] : ranges) map.u16(static_cast<std::uint16_t>(last));
        map.u16(0xFFFF).u16(0);
        for (auto [first, last] : ranges) map.u16(static_cast<std::uint16_t>(first));
        map.u16(0xFFFF);
        std::uint16_t next = 1;
        for (auto [first, last] : ranges) {
            map.u16(static_cast<std::uint16_t>(next - first));
            next = static_cast<std::uint16_t>(next + (last - first + 1));
        }
        map.u16(1);
        for (std::uint16_t k = 0; k < segments; ++k) map.u16(0);
        Bytes cmap;
        cmap.u16(0).u16(1).u16(3).u16(1).u32(12).append(map);

        Bytes name;
        const std::vector<std::pair<std::uint16_t, std::string>> names = {
            {1, "Knot Controls"}, {2, "Regular"}, {4, "Knot Controls"}, {6, "KnotControls"}};
        name.u16(0)
            .u16(static_cast<std::uint16_t>(names.size()))
            .u16(static_cast<std::uint16_t>(6 + 12 * names.size()));
        Bytes strings;
        for (const auto& [id, text] : names) {
            name.u16(3).u16(1).u16(0x409).u16(id).u16(static_cast<std::uint16_t>(2 * text.size()));
            name.u16(static_cast<std::uint16_t>(strings.size()));
            for (char c : text) strings.u16(static_cast<std::uint16_t>(c));
        }
        name.append(strings);

        Bytes post;
        post.u32(0x00030000).u32(0).u16(static_cast<std::uint16_t>(-100)).u16(50);
        for (int k = 0; k < 5; ++k) post.u32(0);

        const std::vector<std::pair<const char*, Bytes*>> tables = {{"cmap", &cmap}, {"glyf", &glyf}, {"head", &head},
                                                                    {"hhea", &hhea}, {"hmtx", &hmtx}, {"loca", &loca},
                                                                    {"maxp", &maxp}, {"name", &name}, {"post", &post}};
        Bytes font;
        const std::uint16_t count = static_cast<std::uint16_t>(tables.size());
        font.u32(0x00010000).u16(count).u16(128).u16(3).u16(static_cast<std::uint16_t>(16 * count - 128));
        std::uint32_t offset = static_cast<std::uint32_t>(12 + 16 * tables.size());
        for (const auto& [tag, table] : tables) {
            table->pad();
            font.tag(tag).u32(table->checksum()).u32(offset).u32(static_cast<std::uint32_t>(table->size()));
            offset += static_cast<std::uint32_t>(table->size());
        }
        for (const auto& [tag, table] : tables) font.append(*table);
        return font.bytes;
    }

private:
    struct Bytes {
        std::string bytes;
        Bytes& u8(std::uint8_t v) {
            bytes.push_back(static_cast<char>(v));
            return *this;
        }
        Bytes& u16(std::uint16_t v) { return u8(static_cast<std::uint8_t>(v >> 8)).u8(static_cast<std::uint8_t>(v)); }
        Bytes& u32(std::uint32_t v) {
            return u16(static_cast<std::uint16_t>(v >> 16)).u16(static_cast<std::uint16_t>(v));
        }
        Bytes& tag(const char* t) {
            bytes.append(t, 4);
            return *this;
        }
        Bytes& append(const Bytes& other) {
            bytes += other.bytes;
            return *this;
        }
        void pad() {
            while (bytes.size() % 4) bytes.push_back(0);
        }
        std::size_t size() const { return bytes.size(); }
        std::uint32_t checksum() const {
            std::uint32_t sum = 0;
            for (std::size_t k = 0; k + 3 < bytes.size(); k += 4)
                sum += (std::uint32_t(std::uint8_t(bytes[k])) << 24) |
                       (std::uint32_t(std::uint8_t(bytes[k + 1])) << 16) |
                       (std::uint32_t(std::uint8_t(bytes[k + 2])) << 8) | std::uint8_t(bytes[k + 3]);
            return sum;
        }
    };
};

// ------------------------------------------------------------ the families

Font* sans() { return Font::fontWithName("DejaVu Sans", 20); }

std::size_t codePoints(const std::string& utf8) {
    std::size_t n = 0;
    for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
    return n;
}

// `unit` repeated to at least `length` code points.
std::string repeated(const std::string& unit, std::size_t length) {
    std::string out;
    for (std::size_t n = 0; n < length; n += codePoints(unit)) out += unit;
    return out;
}

struct Unit {
    const char* name;
    std::string text;
};

// Words of every script after Latin ones: a face change, a script change or
// both in every unit, and the scripts written without spaces, whose words
// the line breaking rules find in a dictionary.
const std::vector<Unit>& scripts() {
    static const auto& all = *new std::vector<Unit>{
        {"Latin", "ab cd "},
        {"Greek after Latin", "ab \u03b1\u03b2 "},
        {"Cyrillic after Latin", "ab \u0431\u0432 "},
        {"ideographs after Latin", "ab\u4e2d "},
        {"kana and ideographs", "\u3072\u3089\u304c\u306a\u6f22\u5b57"},
        {"emoji after Latin", "ab\U0001F600 "},
        {"emoji sequences", "\U0001F469\u200D\U0001F467 \U0001F44D\U0001F3FD "},
        {"Thai after Latin", "ab \u0e2a\u0e27\u0e31\u0e2a\u0e14\u0e35 "},
        {"Devanagari after Latin", "ab \u0928\u092e\u0938\u094d\u0924\u0947 "},
        {"Bengali", "\u09ac\u09be\u0982\u09b2\u09be "},
        {"Gurmukhi", "\u0a2a\u0a70\u0a1c\u0a3e\u0a2c\u0a40 "},
        {"Gujarati", "\u0a97\u0ac1\u0a9c\u0ab0\u0abe\u0aa4\u0ac0 "},
        {"Odia", "\u0b13\u0b21\u0b3c\u0b3f\u0b06 "},
        {"Tamil", "\u0ba4\u0bae\u0bbf\u0bb4\u0bcd "},
        {"Telugu", "\u0c24\u0c46\u0c32\u0c41\u0c17\u0c41 "},
        {"Kannada", "\u0c95\u0ca8\u0ccd\u0ca8\u0ca1 "},
        {"Malayalam", "\u0d2e\u0d32\u0d2f\u0d3e\u0d33\u0d02 "},
        {"Sinhala", "\u0dc3\u0dd2\u0d82\u0dc4\u0dbd "},
        {"Khmer after Latin", "ab \u1781\u17d2\u1798\u17c2\u179a "},
        {"Myanmar", "\u1019\u103c\u1014\u103a\u1019\u102c "},
        {"Ethiopic", "\u1230\u120b\u121d "},
        {"Arabic after Latin", "ab \u0645\u0631\u062d\u0628\u0627 "},
        {"Hebrew after Latin", "ab \u05e9\u05dc\u05d5\u05dd "},
    };
    return all;
}

// Text of one direction and of both.
const std::vector<Unit>& directions() {
    static const auto& all = *new std::vector<Unit>{
        {"left to right", "ab cd "},
        {"right to left", "\u05e9\u05dc\u05d5\u05dd \u05e2\u05d5\u05dc\u05dd "},
        {"mixed, Hebrew in Latin", "ab \u05e9\u05dc\u05d5\u05dd 12 "},
        {"mixed, Latin in Arabic", "\u0645\u0631\u062d\u0628\u0627 ab 3 "},
    };
    return all;
}

// Clusters of 0, 1, 30 and 4,000 combining marks (more than 30 in a row are
// left out).
const std::vector<Unit>& marks() {
    auto cluster = [](std::size_t n) {
        std::string s = "a";
        for (std::size_t k = 0; k < n; ++k) s += "\u0301";
        return s + " ";
    };
    static const auto& all = *new std::vector<Unit>{
        {"no marks", cluster(0)},
        {"one mark", cluster(1)},
        {"30 marks", cluster(30)},
        {"4,000 marks", cluster(4000)},
        {"30 marks over an ideograph", "\u4e2d" + cluster(30).substr(1)},
    };
    return all;
}

// Control characters that the test's own face has glyphs for, between
// letters of the project's faces: a face change at every one.
const std::vector<Unit>& controls() {
    static const auto& all = *new std::vector<Unit>{
        {"bidirectional paragraph ends", "ab\u0085cd\u001c"},
        {"C1 controls between words", "ab\u0080 cd\u009f "},
        {"format characters", "ab\u200b\u2060cd "},
    };
    return all;
}

struct Mode {
    const char* name;
    LineBreakMode mode;
};
const Mode kModes[] = {
    {"word wrap", LineBreakMode::WordWrap},
    {"character wrap", LineBreakMode::CharacterWrap},
    {"clip", LineBreakMode::Clip},
    {"head truncation", LineBreakMode::TruncateHead},
    {"middle truncation", LineBreakMode::TruncateMiddle},
    {"tail truncation", LineBreakMode::TruncateTail},
};

enum class Height { OneLine, Several, Unbounded };
const char* nameOf(Height h) {
    return h == Height::OneLine ? "one line" : h == Height::Several ? "three lines" : "unbounded";
}

enum class Work { Measure, Draw };

// Expects laying `unit` out as asked, repeated to n and 4n code points, to
// cost in proportion.
void expectLinearLayout(const Unit& unit, const Mode& mode, Height height, Work work) {
    Font* font = sans();
    ASSERT_NE(font, nullptr);
    SCOPED_TRACE(std::string(unit.name) + ", " + mode.name + ", " + nameOf(height) +
                 (work == Work::Measure ? ", measured" : ", drawn"));
    std::map<std::size_t, std::string> texts;
    for (std::size_t n : kSizes) texts[n] = repeated(unit.text, n);
    const double lines = height == Height::OneLine ? 1 : height == Height::Several ? 3 : kHuge;
    const Size box{30, lines * font->lineHeight()};
    if (work == Work::Measure) {
        knot_test::expectLinear(kSizes, [&](std::size_t n) { sizeWithFont(texts.at(n), font, box, mode.mode); });
    } else {
        std::vector<std::uint8_t> pixels(64 * 64 * 4);
        Bitmap bitmap{pixels.data(), 64, 64, 64 * 4, Bitmap::RGBA8Premultiplied};
        knot_test::expectLinear(kSizes, [&](std::size_t n) {
            drawInRect(bitmap, texts.at(n), {{0, 0}, box}, font, mode.mode, TextAlignment::Left, {});
        });
    }
    std::printf("checked %s, %s, %s\n", unit.name, mode.name, nameOf(height));
    std::fflush(stdout);
}

// Runs the child test `name` in a process whose fontconfig knows only the
// project's fonts, and the face of control characters `withControls`.
void runWithProjectFonts(const std::string& name, bool withControls) {
    knot_test::TempDir dir;
    const std::filesystem::path fonts = dir.path() / "fonts";
    std::filesystem::create_directories(fonts);
    for (const char* file : kProjectFonts) {
        ASSERT_TRUE(std::filesystem::is_regular_file(file)) << file << " is not installed (scripts/packages.txt)";
        std::filesystem::create_symlink(file, fonts / std::filesystem::path(file).filename());
    }
    if (withControls) std::ofstream(fonts / "KnotControls.ttf", std::ios::binary) << FontWriter::controlsFont();
    const std::string config = dir.file("fonts.conf");
    std::ofstream(config) << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n"
                          << "<fontconfig><dir>" << fonts.string() << "</dir><cachedir>" << dir.file("cache")
                          << "</cachedir></fontconfig>\n";
    auto child = knot_test::ChildProcess::start("TextFamilyCostTest.DISABLED_" + name,
                                                {"FONTCONFIG_FILE=" + config, "FONTCONFIG_PATH=" + dir.str()});
    ASSERT_TRUE(child.started());
    std::string output;
    bool ended = false;
    for (auto line = child.readLine(); line; line = child.readLine()) {
        if (*line == "end") ended = true;
        if (line->rfind("checked ", 0) != 0) output += *line + "\n";
    }
    EXPECT_EQ(child.wait(), std::optional<int>(0)) << output;
    EXPECT_TRUE(ended) << output;
}

void end() {
    std::printf("end\n");
    std::fflush(stdout);
}

}  // namespace

bool wraps(const Mode& mode) {
    return mode.mode == LineBreakMode::WordWrap || mode.mode == LineBreakMode::CharacterWrap;
}

// Every script, in every face the project has for it, wrapped in a box of
// many lines.
TEST(TextFamilyCostTest, DISABLED_ScriptsWrapped) {
    for (const Unit& unit : scripts())
        for (const Mode& mode : kModes)
            if (wraps(mode)) expectLinearLayout(unit, mode, Height::Unbounded, Work::Measure);
    end();
}

// Every script in a box of three lines, the last cut by each mode that
// cuts: the first half of the scripts, or the rest.
void expectLinearCut(bool firstHalf) {
    const std::size_t half = scripts().size() / 2;
    for (std::size_t k = firstHalf ? 0 : half; k < (firstHalf ? half : scripts().size()); ++k)
        for (const Mode& mode : kModes)
            if (!wraps(mode)) expectLinearLayout(scripts()[k], mode, Height::Several, Work::Measure);
    end();
}
TEST(TextFamilyCostTest, DISABLED_ScriptsCutFirstHalf) { expectLinearCut(true); }
TEST(TextFamilyCostTest, DISABLED_ScriptsCutSecondHalf) { expectLinearCut(false); }

// Text of each direction, in every mode, in a box of `height`.
void expectLinearDirections(Height height) {
    for (const Unit& unit : directions())
        for (const Mode& mode : kModes) expectLinearLayout(unit, mode, height, Work::Measure);
    end();
}
TEST(TextFamilyCostTest, DISABLED_DirectionsOneLine) { expectLinearDirections(Height::OneLine); }
TEST(TextFamilyCostTest, DISABLED_DirectionsThreeLines) { expectLinearDirections(Height::Several); }
TEST(TextFamilyCostTest, DISABLED_DirectionsUnbounded) { expectLinearDirections(Height::Unbounded); }

// Clusters of few and many marks, in every mode, in a box of `height`.
void expectLinearMarks(Height height) {
    for (const Unit& unit : marks())
        for (const Mode& mode : kModes) expectLinearLayout(unit, mode, height, Work::Measure);
    end();
}
TEST(TextFamilyCostTest, DISABLED_MarksOneLine) { expectLinearMarks(Height::OneLine); }
TEST(TextFamilyCostTest, DISABLED_MarksUnbounded) { expectLinearMarks(Height::Unbounded); }

// What the drawing families draw: faces, directions and marks.
std::vector<Unit> drawn() {
    std::vector<Unit> units;
    for (const char* name :
         {"ideographs after Latin", "emoji after Latin", "Thai after Latin", "Khmer after Latin", "Arabic after Latin"})
        for (const Unit& unit : scripts())
            if (unit.name == std::string(name)) units.push_back(unit);
    units.push_back(directions()[1]);
    units.push_back(marks()[3]);
    return units;
}

// Drawing in every mode, in a box of one line.
TEST(TextFamilyCostTest, DISABLED_DrawingOneLine) {
    for (const Unit& unit : drawn())
        for (const Mode& mode : kModes) expectLinearLayout(unit, mode, Height::OneLine, Work::Draw);
    end();
}

// Drawing in every mode, in a box of three lines, and in one that holds all.
TEST(TextFamilyCostTest, DISABLED_DrawingThreeLines) {
    for (const Unit& unit : drawn())
        for (const Mode& mode : kModes) expectLinearLayout(unit, mode, Height::Several, Work::Draw);
    end();
}
TEST(TextFamilyCostTest, DISABLED_DrawingUnbounded) {
    for (const Unit& unit : drawn())
        for (const Mode& mode : kModes) expectLinearLayout(unit, mode, Height::Unbounded, Work::Draw);
    end();
}

// With a face that has glyphs for control characters in the font set, each
// of them is a run in a face of its own: still linear, in every mode,
// measured or drawn.
void expectLinearControls(Work work) {
    Font* font = sans();
    ASSERT_NE(font, nullptr);
    // The face is in use: its glyph reaches twice the em above the line.
    EXPECT_GT(lineExtent("a\u0080", font).above, 1.5 * font->pointSize());
    for (const Unit& unit : controls())
        for (const Mode& mode : kModes)
            for (Height height : {Height::OneLine, Height::Unbounded}) expectLinearLayout(unit, mode, height, work);
    end();
}
TEST(TextFamilyCostTest, DISABLED_ControlsMeasured) { expectLinearControls(Work::Measure); }
TEST(TextFamilyCostTest, DISABLED_ControlsDrawn) { expectLinearControls(Work::Draw); }

TEST(TextFamilyCostTest, ScriptsInEveryFaceAreLinearWrapped) {
    if (knot_test::kUnderSanitizer) GTEST_SKIP() << kNormalBuildOnly;
    runWithProjectFonts("ScriptsWrapped", false);
}

TEST(TextFamilyCostTest, ScriptsInEveryFaceAreLinearCut) {
    if (knot_test::kUnderSanitizer) GTEST_SKIP() << kNormalBuildOnly;
    runWithProjectFonts("ScriptsCutFirstHalf", false);
}

TEST(TextFamilyCostTest, MoreScriptsInEveryFaceAreLinearCut) {
    if (knot_test::kUnderSanitizer) GTEST_SKIP() << kNormalBuildOnly;
    runWithProjectFonts("ScriptsCutSecondHalf", false);
}

TEST(TextFamilyCostTest, DirectionsAreLinearInOneLine) {
    if (knot_test::kUnderSanitizer) GTEST_SKIP() << kNormalBuildOnly;
    runWithProjectFonts("DirectionsOneLine", false);
}

TEST(TextFamilyCostTest, DirectionsAreLinearInThreeLines) {
    if (knot_test::kUnderSanitizer) GTEST_SKIP() << kNormalBuildOnly;
    runWithProjectFonts("DirectionsThreeLines", false);
}

TEST(TextFamilyCostTest, DirectionsAreLinearInAnUnboundedBox) {
    if (knot_test::kUnderSanitizer) GTEST_SKIP() << kNormalBuildOnly;
    runWithProjectFonts("DirectionsUnbounded", false);
}

TEST(TextFamilyCostTest, MarksAreLinearInOneLine) {
    if (knot_test::kUnderSanitizer) GTEST_SKIP() << kNormalBuildOnly;
    runWithProjectFonts("MarksOneLine", false);
}

TEST(TextFamilyCostTest, MarksAreLinearInAnUnboundedBox) {
    if (knot_test::kUnderSanitizer) GTEST_SKIP() << kNormalBuildOnly;
    runWithProjectFonts("MarksUnbounded", false);
}

TEST(TextFamilyCostTest, DrawingIsLinearInOneLine) {
    if (knot_test::kUnderSanitizer) GTEST_SKIP() << kNormalBuildOnly;
    runWithProjectFonts("DrawingOneLine", false);
}

TEST(TextFamilyCostTest, DrawingIsLinearInThreeLines) {
    if (knot_test::kUnderSanitizer) GTEST_SKIP() << kNormalBuildOnly;
    runWithProjectFonts("DrawingThreeLines", false);
}

TEST(TextFamilyCostTest, DrawingIsLinearInAnUnboundedBox) {
    if (knot_test::kUnderSanitizer) GTEST_SKIP() << kNormalBuildOnly;
    runWithProjectFonts("DrawingUnbounded", false);
}

TEST(TextFamilyCostTest, ControlsInAFaceOfTheirOwnAreLinearMeasured) {
    if (knot_test::kUnderSanitizer) GTEST_SKIP() << kNormalBuildOnly;
    runWithProjectFonts("ControlsMeasured", true);
}

TEST(TextFamilyCostTest, ControlsInAFaceOfTheirOwnAreLinearDrawn) {
    if (knot_test::kUnderSanitizer) GTEST_SKIP() << kNormalBuildOnly;
    runWithProjectFonts("ControlsDrawn", true);
}

}  // namespace text_family_cost_test_cpp
