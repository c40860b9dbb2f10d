// Fonts, layout and rasterising.
//
// Layout works on code points (the input decoded once, bad bytes replaced by
// U+FFFD). A paragraph is shaped once to learn the advance of every cluster;
// lines are broken greedily on those advances, at the places the Unicode
// line breaking rules allow (UnicodeRules.h), and each finished line is
// shaped again on its own for measuring and drawing, so that kerning and
// ligatures across a break never leak into the next line. A line is drawn
// in the bidirectional order of its runs, each shaped in its own direction;
// the line's direction comes from its first strong character.
//
// Drawing renders the glyph outlines into coverage masks the size of the
// target (grown by the shadow's reach), one for the fill and one for the
// stroke, then composites fill, stroke and shadow into the target in one pass.
//
// FreeType and fontconfig objects are not thread-safe; one process-wide mutex
// guards every call into them.

#include "platform/text/Text.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_GLYPH_H
#include FT_STROKER_H
#include <hb-ft.h>
#include <hb.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <tuple>
#include <vector>

#include "platform/foundation/Log.h"
#include "platform/text/UnicodeRules.h"

namespace platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kEllipsis = 0x2026;
constexpr const char* kSystemFamily = "DejaVu Sans";

std::recursive_mutex& textMutex() {
    static std::recursive_mutex m;
    return m;
}

FT_Library library() {
    static FT_Library lib = [] {
        FT_Library l = nullptr;
        if (FT_Init_FreeType(&l) != 0) {
            log("text: FreeType could not start");
            return static_cast<FT_Library>(nullptr);
        }
        return l;
    }();
    return lib;
}

std::string fold(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) out.push_back(static_cast<char>(std::tolower(c)));
    return out;
}

// Lower case without spaces, hyphens or underscores: "Helvetica Neue" and
// "helveticaneue" name the same thing.
std::string squash(const std::string& s) {
    std::string out;
    for (unsigned char c : s)
        if (c != ' ' && c != '-' && c != '_') out.push_back(static_cast<char>(std::tolower(c)));
    return out;
}

// ---------------------------------------------------------------- UTF-8

std::u32string decode(const std::string& s) {
    std::u32string out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        char32_t cp = 0;
        std::size_t len = 0;
        char32_t min = 0;
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            len = 2;
            min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            len = 3;
            min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            len = 4;
            min = 0x10000;
        }
        bool ok = len != 0 && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80)
                ok = false;
            else
                cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if (ok && len > 1 && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (!ok) {
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        // Line ends of every platform become '\n'; a tab draws as a space.
        if (cp == '\r') {
            out.push_back('\n');
            if (i + 1 < n && p[i + 1] == '\n') ++i;
        } else if (cp == '\t') {
            out.push_back(' ');
        } else {
            out.push_back(cp);
        }
        i += len;
    }
    return out;
}

bool isSpace(char32_t c) { return c == ' ' || c == 0x3000 || c == 0xA0; }

}  // namespace

// ---------------------------------------------------------------- faces

struct Font::Face {
    FT_Face ft = nullptr;
    hb_font_t* hb = nullptr;

    ~Face() {
        std::lock_guard lock(textMutex());
        if (hb) hb_font_destroy(hb);
        if (ft) FT_Done_Face(ft);
    }
};

struct FontAccess {
    static Ref<Font> make() { return platform::make<Font>(); }
    static std::shared_ptr<Font::Face>& face(Font* f) { return f->_face; }
    static void setMetrics(Font* f, const std::string& name, const std::string& family, double size, double asc,
                           double desc, double lh) {
        f->_name = name;
        f->_familyName = family;
        f->_pointSize = size;
        f->_ascender = asc;
        f->_descender = desc;
        f->_lineHeight = lh;
    }
};

namespace {

struct FaceLocation {
    std::string path;
    int index = 0;
};

struct RegisteredFace {
    std::string path;
    int index = 0;
    std::string stem;        // folded
    std::string family;      // folded
    std::string postscript;  // folded
};

std::vector<RegisteredFace>& registry() {
    static std::vector<RegisteredFace> r;
    return r;
}

bool fontconfigReady() {
    static bool ok = [] {
        if (FcInit() != FcTrue) return false;
        // Hand fontconfig's configuration back at exit, so leak checkers see
        // only what is really lost.
        std::atexit([] { FcFini(); });
        return true;
    }();
    return ok;
}

struct FcMatchResult {
    FaceLocation location;
    std::vector<std::string> families;  // folded
};

// Fontconfig's best face for a pattern made by `fill`.
template <class Fill>
std::optional<FcMatchResult> fcMatch(Fill&& fill) {
    if (!fontconfigReady()) return std::nullopt;
    FcPattern* pattern = FcPatternCreate();
    fill(pattern);
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcPatternDestroy(pattern);
    if (!match) return std::nullopt;
    std::optional<FcMatchResult> out;
    FcChar8* file = nullptr;
    if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
        FcMatchResult r;
        r.location.path = reinterpret_cast<const char*>(file);
        int index = 0;
        if (FcPatternGetInteger(match, FC_INDEX, 0, &index) == FcResultMatch) r.location.index = index;
        FcChar8* fam = nullptr;
        for (int i = 0; FcPatternGetString(match, FC_FAMILY, i, &fam) == FcResultMatch; ++i)
            r.families.push_back(fold(reinterpret_cast<const char*>(fam)));
        out = std::move(r);
    }
    FcPatternDestroy(match);
    return out;
}

std::optional<FcMatchResult> fcMatchFamily(const std::string& family, int weight = -1, int slant = -1) {
    return fcMatch([&](FcPattern* p) {
        FcPatternAddString(p, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
        if (weight >= 0) FcPatternAddInteger(p, FC_WEIGHT, weight);
        if (slant >= 0) FcPatternAddInteger(p, FC_SLANT, slant);
    });
}

// The face fontconfig falls back to for a family it knows nothing about.
const std::string& fallbackPath() {
    static std::string path = [] {
        auto m = fcMatchFamily("knot text no such family");
        return m ? m->location.path : std::string();
    }();
    return path;
}

// Installed faces by full and PostScript name, folded.
struct NamedFace {
    FaceLocation location;
    std::vector<std::string> names;
};

const std::vector<NamedFace>& installedNames() {
    static std::vector<NamedFace> faces = [] {
        std::vector<NamedFace> out;
        if (!fontconfigReady()) return out;
        FcPattern* pattern = FcPatternCreate();
        FcObjectSet* os = FcObjectSetBuild(FC_FILE, FC_INDEX, FC_FULLNAME, FC_POSTSCRIPT_NAME, nullptr);
        FcFontSet* set = FcFontList(nullptr, pattern, os);
        FcObjectSetDestroy(os);
        FcPatternDestroy(pattern);
        if (!set) return out;
        for (int i = 0; i < set->nfont; ++i) {
            FcPattern* f = set->fonts[i];
            FcChar8* file = nullptr;
            if (FcPatternGetString(f, FC_FILE, 0, &file) != FcResultMatch) continue;
            NamedFace nf;
            nf.location.path = reinterpret_cast<const char*>(file);
            int index = 0;
            if (FcPatternGetInteger(f, FC_INDEX, 0, &index) == FcResultMatch) nf.location.index = index;
            FcChar8* s = nullptr;
            for (int k = 0; FcPatternGetString(f, FC_FULLNAME, k, &s) == FcResultMatch; ++k)
                nf.names.push_back(fold(reinterpret_cast<const char*>(s)));
            if (FcPatternGetString(f, FC_POSTSCRIPT_NAME, 0, &s) == FcResultMatch)
                nf.names.push_back(fold(reinterpret_cast<const char*>(s)));
            out.push_back(std::move(nf));
        }
        FcFontSetDestroy(set);
        // fontconfig's list order is not stable between runs; the path is.
        std::sort(out.begin(), out.end(), [](const NamedFace& a, const NamedFace& b) {
            return std::tie(a.location.path, a.location.index) < std::tie(b.location.path, b.location.index);
        });
        return out;
    }();
    return faces;
}

// Font names that the game's content asks for and that come with the devices
// it was made for. No Linux system is expected to have them, so unless
// fontconfig knows a stand-in, they draw with the system family; a weight or
// slant in the name ("-Bold", "-LightItalic", " Bold") is kept.
const char* const kSystemStandIns[] = {
    "helvetica",      "helveticaneue", "arial",     "arialmt",     "arialroundedmt", "markerfelt", "markerfeltthin",
    "markerfeltwide", "stheitisc",     "stheititc", "applegothic", "system",         "systemfont",
};

struct StyleHint {
    int weight = FC_WEIGHT_REGULAR;
    int slant = FC_SLANT_ROMAN;
};

std::optional<StyleHint> systemStandIn(const std::string& name) {
    std::string s = squash(name);
    auto known = [&] {
        return std::find(std::begin(kSystemStandIns), std::end(kSystemStandIns), s) != std::end(kSystemStandIns);
    };
    auto peel = [&](const char* suffix) {
        const std::size_t n = std::strlen(suffix);
        if (s.size() <= n || s.compare(s.size() - n, n, suffix) != 0) return false;
        s.resize(s.size() - n);
        return true;
    };
    StyleHint hint;
    if (known()) return hint;
    for (const char* slant : {"italic", "oblique"}) {
        if (peel(slant)) {
            hint.slant = FC_SLANT_ITALIC;
            break;
        }
    }
    static const std::pair<const char*, int> weights[] = {
        {"ultralight", FC_WEIGHT_ULTRALIGHT},
        {"extralight", FC_WEIGHT_EXTRALIGHT},
        {"thin", FC_WEIGHT_THIN},
        {"light", FC_WEIGHT_LIGHT},
        {"regular", FC_WEIGHT_REGULAR},
        {"roman", FC_WEIGHT_REGULAR},
        {"medium", FC_WEIGHT_MEDIUM},
        {"bold", FC_WEIGHT_BOLD},
        {"heavy", FC_WEIGHT_HEAVY},
        {"black", FC_WEIGHT_BLACK},
    };
    if (!known()) {
        for (auto [word, weight] : weights) {
            if (peel(word)) {
                hint.weight = weight;
                break;
            }
        }
    }
    if (known()) return hint;
    return std::nullopt;
}

std::optional<FaceLocation> resolve(const std::string& name) {
    if (name.empty()) return std::nullopt;
    const std::string key = fold(name);
    for (const RegisteredFace& r : registry()) {
        if (r.stem != key && r.family != key && r.postscript != key) continue;
        std::error_code ec;
        if (std::filesystem::is_regular_file(r.path, ec)) return FaceLocation{r.path, r.index};  // not since deleted
    }

    for (const NamedFace& f : installedNames())
        if (std::find(f.names.begin(), f.names.end(), key) != f.names.end()) return f.location;

    if (auto m = fcMatchFamily(name)) {
        if (std::find(m->families.begin(), m->families.end(), key) != m->families.end()) return m->location;
        // A stand-in that fontconfig's own configuration names for the family.
        if (!fallbackPath().empty() && m->location.path != fallbackPath()) return m->location;
    }

    if (auto hint = systemStandIn(name)) {
        if (auto m = fcMatchFamily(kSystemFamily, hint->weight, hint->slant)) {
            if (std::find(m->families.begin(), m->families.end(), fold(kSystemFamily)) != m->families.end())
                return m->location;
        }
    }
    return std::nullopt;
}

Ref<Font> openFont(const std::string& askedName, const FaceLocation& where, double pointSize) {
    FT_Library lib = library();
    if (!lib) return nullptr;
    FT_Face ft = nullptr;
    if (FT_New_Face(lib, where.path.c_str(), where.index, &ft) != 0) {
        log("text: cannot open font file %s", where.path.c_str());
        return nullptr;
    }
    if (FT_Set_Char_Size(ft, 0, static_cast<FT_F26Dot6>(std::lround(pointSize * 64)), 72, 72) != 0) {
        FT_Done_Face(ft);
        return nullptr;
    }
    auto face = std::make_shared<Font::Face>();
    face->ft = ft;
    face->hb = hb_ft_font_create_referenced(ft);
    // Unhinted advances keep layout independent of the pixel grid.
    hb_ft_font_set_load_flags(face->hb, FT_LOAD_NO_HINTING);

    double asc, desc, lh;
    if (FT_IS_SCALABLE(ft) && ft->units_per_EM > 0) {
        const double scale = pointSize / ft->units_per_EM;
        asc = ft->ascender * scale;
        desc = ft->descender * scale;
        lh = ft->height * scale;
    } else {
        asc = ft->size->metrics.ascender / 64.0;
        desc = ft->size->metrics.descender / 64.0;
        lh = ft->size->metrics.height / 64.0;
    }
    if (lh <= 0) lh = asc - desc;

    Ref<Font> font = FontAccess::make();
    FontAccess::setMetrics(font, askedName, ft->family_name ? ft->family_name : "", pointSize, asc, desc, lh);
    FontAccess::face(font) = std::move(face);
    return font;
}

}  // namespace

Font* Font::fontWithName(const std::string& name, double pointSize) {
    // FreeType takes sizes in 26.6 fixed point; far beyond any screen is refused.
    if (!(pointSize > 0) || !(pointSize <= 16384)) return nullptr;
    std::lock_guard lock(textMutex());
    auto where = resolve(name);
    if (!where) return nullptr;
    return platform::autorelease(openFont(name, *where, pointSize).leak());
}

Font* Font::systemFontOfSize(double pointSize) { return fontWithName(kSystemFamily, pointSize); }

Font::~Font() = default;

std::string Font::description() const {
    return format("<Font %p | %s (%s) | %.1f>", static_cast<const void*>(this), _name.c_str(), _familyName.c_str(),
                  _pointSize);
}

bool registerFontFile(const std::string& path) {
    std::lock_guard lock(textMutex());
    FT_Library lib = library();
    if (!lib) return false;
    std::error_code ec;
    const auto canonical = std::filesystem::weakly_canonical(path, ec);
    const std::string key = ec ? path : canonical.string();
    for (const RegisteredFace& r : registry())
        if (r.path == key) return true;

    FT_Face probe = nullptr;
    if (FT_New_Face(lib, key.c_str(), 0, &probe) != 0) {
        log("text: cannot register font file %s", path.c_str());
        return false;
    }
    const long faces = probe->num_faces;
    FT_Done_Face(probe);

    const std::string stem = fold(std::filesystem::path(path).stem().string());
    std::vector<RegisteredFace> added;
    for (long i = 0; i < faces; ++i) {
        FT_Face f = nullptr;
        if (FT_New_Face(lib, key.c_str(), i, &f) != 0) continue;
        RegisteredFace r;
        r.path = key;
        r.index = static_cast<int>(i);
        r.stem = stem;
        r.family = f->family_name ? fold(f->family_name) : std::string();
        const char* ps = FT_Get_Postscript_Name(f);
        r.postscript = ps ? fold(ps) : std::string();
        FT_Done_Face(f);
        added.push_back(std::move(r));
    }
    if (added.empty()) return false;
    registry().insert(registry().end(), added.begin(), added.end());
    return true;
}

// ---------------------------------------------------------------- layout

namespace {

struct ShapedGlyph {
    uint32_t glyph;
    uint32_t cluster;  // index into the text handed to shape()
    double advance;    // pixels
    double xOffset;
    double yOffset;
};

// Shapes text[begin, end) (the rest is context), in `direction` or, when
// that is invalid, in the direction of the text's script. Right to left, the
// glyphs come out from left to right as shown.
std::vector<ShapedGlyph> shape(Font::Face& face, const std::u32string& text, std::size_t begin, std::size_t end,
                               hb_direction_t direction = HB_DIRECTION_INVALID) {
    std::vector<ShapedGlyph> out;
    if (begin >= end) return out;
    hb_buffer_t* buf = hb_buffer_create();
    hb_buffer_add_utf32(buf, reinterpret_cast<const uint32_t*>(text.data()), static_cast<int>(text.size()),
                        static_cast<unsigned>(begin), static_cast<int>(end - begin));
    if (direction != HB_DIRECTION_INVALID) hb_buffer_set_direction(buf, direction);
    hb_buffer_guess_segment_properties(buf);
    hb_shape(face.hb, buf, nullptr, 0);
    unsigned count = 0;
    hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &count);
    hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &count);
    out.reserve(count);
    for (unsigned i = 0; i < count; ++i)
        out.push_back({info[i].codepoint, info[i].cluster, pos[i].x_advance / 64.0, pos[i].x_offset / 64.0,
                       pos[i].y_offset / 64.0});
    hb_buffer_destroy(buf);
    return out;
}

// A line's glyphs from left to right as shown: each run of one direction
// shaped in it, the runs in their bidirectional order.
std::vector<ShapedGlyph> shapeAsShown(Font::Face& face, const std::u32string& line) {
    std::vector<ShapedGlyph> out;
    for (const DirectionalRun& run : visualRuns(line)) {
        std::vector<ShapedGlyph> glyphs =
            shape(face, line, run.begin, run.end, run.rightToLeft ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
        out.insert(out.end(), glyphs.begin(), glyphs.end());
    }
    return out;
}

double widthOf(Font::Face& face, const std::u32string& text) {
    double w = 0;
    for (const ShapedGlyph& g : shape(face, text, 0, text.size())) w += g.advance;
    return w;
}

struct Line {
    std::u32string text;
    double width = 0;
    bool clipped = false;  // wider than the box, cut at its edges when drawn
};

struct Layout {
    std::vector<Line> lines;
    double lineHeight = 0;
};

std::u32string trimTrailingSpaces(std::u32string s) {
    while (!s.empty() && isSpace(s.back())) s.pop_back();
    return s;
}

// The last line that fits when text would run past it, per mode.
Line finalLine(Font::Face& face, const std::u32string& rest, double maxWidth, LineBreakMode mode) {
    Line line;
    line.text = rest;
    line.width = widthOf(face, rest);
    if (line.width <= maxWidth) return line;
    if (mode == LineBreakMode::Clip) {
        line.clipped = true;
        return line;
    }
    // Cluster starts, so that the ellipsis never splits a cluster.
    std::vector<std::size_t> starts;
    for (const ShapedGlyph& g : shape(face, rest, 0, rest.size())) starts.push_back(g.cluster);
    starts.push_back(rest.size());
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());

    const std::u32string ellipsis(1, kEllipsis);
    auto fits = [&](const std::u32string& s) { return widthOf(face, s) <= maxWidth; };
    std::u32string best = ellipsis;

    if (mode == LineBreakMode::TruncateHead) {
        // The most of the end that fits after the ellipsis.
        std::size_t lo = 0, hi = starts.size() - 1;  // indices into starts; hi always fits (empty)
        while (lo < hi) {
            std::size_t mid = (lo + hi) / 2;
            if (fits(ellipsis + rest.substr(starts[mid])))
                hi = mid;
            else
                lo = mid + 1;
        }
        best = ellipsis + rest.substr(starts[hi]);
    } else if (mode == LineBreakMode::TruncateMiddle) {
        // Grow head and tail in turn while the result fits.
        std::size_t head = 0, tail = starts.size() - 1;  // rest[0, starts[head]) ... rest[starts[tail], end)
        bool growHead = true, headDone = false, tailDone = false;
        while (!(headDone && tailDone) && head < tail) {
            if (growHead && !headDone) {
                std::u32string t =
                    trimTrailingSpaces(rest.substr(0, starts[head + 1])) + ellipsis + rest.substr(starts[tail]);
                if (head + 1 <= tail && fits(t))
                    ++head;
                else
                    headDone = true;
            } else if (!tailDone) {
                std::u32string t =
                    trimTrailingSpaces(rest.substr(0, starts[head])) + ellipsis + rest.substr(starts[tail - 1]);
                if (tail - 1 >= head && fits(t))
                    --tail;
                else
                    tailDone = true;
            }
            growHead = !growHead;
        }
        best = trimTrailingSpaces(rest.substr(0, starts[head])) + ellipsis + rest.substr(starts[tail]);
    } else {
        // Word wrap and character wrap never get here; the rest truncate the tail.
        std::size_t lo = 0, hi = starts.size() - 1;  // lo always fits (empty head)
        while (lo < hi) {
            std::size_t mid = (lo + hi + 1) / 2;
            if (fits(trimTrailingSpaces(rest.substr(0, starts[mid])) + ellipsis))
                lo = mid;
            else
                hi = mid - 1;
        }
        best = trimTrailingSpaces(rest.substr(0, starts[lo])) + ellipsis;
    }
    line.text = best;
    line.width = widthOf(face, best);
    line.clipped = line.width > maxWidth;  // not even the ellipsis fits
    return line;
}

Layout layout(Font* font, const std::u32string& text, Size box, LineBreakMode mode) {
    Layout out;
    out.lineHeight = font->lineHeight();
    if (text.empty()) return out;
    Font::Face& face = *FontAccess::face(font);
    const double maxWidth = box.width > 0 ? box.width : 0;
    std::size_t maxLines = SIZE_MAX;
    if (out.lineHeight > 0 && box.height / out.lineHeight < 1e9)
        maxLines = std::max<std::size_t>(1, static_cast<std::size_t>(std::floor(box.height / out.lineHeight + 1e-6)));
    const bool lastLineTakesRest = mode != LineBreakMode::WordWrap && mode != LineBreakMode::CharacterWrap;
    const bool breakAtWords = mode != LineBreakMode::CharacterWrap;

    std::size_t pb = 0;
    while (pb <= text.size() && out.lines.size() < maxLines) {
        std::size_t pe = text.find(U'\n', pb);
        if (pe == std::u32string::npos) pe = text.size();

        // Advance of each cluster, indexed by its first code point.
        std::vector<double> adv(pe - pb + 1, 0.0);
        std::vector<bool> start(pe - pb + 1, false);
        for (const ShapedGlyph& g : shape(face, text, pb, pe)) {
            adv[g.cluster - pb] += g.advance;
            start[g.cluster - pb] = true;
        }
        start[pe - pb] = true;
        std::vector<bool> mayBreak;
        if (breakAtWords) mayBreak = lineBreakOpportunities(std::u32string_view(text).substr(pb, pe - pb));

        std::size_t pos = pb;
        do {
            if (lastLineTakesRest && out.lines.size() + 1 == maxLines) {
                std::u32string rest = text.substr(pos, pe - pos);
                out.lines.push_back(finalLine(face, rest, maxWidth, mode));
                pos = pe;
                break;
            }
            double w = 0;
            std::size_t lastBreak = pos;  // the last place this line may end
            std::size_t end = pe;
            for (std::size_t i = pos; i < pe; ++i) {
                if (!start[i - pb]) continue;
                if (breakAtWords && i > pos && mayBreak[i - pb]) lastBreak = i;
                w += adv[i - pb];
                if (w > maxWidth && !isSpace(text[i])) {
                    if (breakAtWords && lastBreak > pos) {
                        end = lastBreak;
                    } else {
                        end = i;
                        if (end == pos) {  // not even one cluster fits: take it anyway
                            end = i + 1;
                            while (end < pe && !start[end - pb]) ++end;
                        }
                    }
                    break;
                }
            }
            Line line;
            line.text = text.substr(pos, end - pos);
            if (end < pe) line.text = trimTrailingSpaces(line.text);  // spaces at a soft break hang
            line.width = widthOf(face, line.text);
            out.lines.push_back(std::move(line));
            pos = end;
        } while (pos < pe && out.lines.size() < maxLines);
        pb = pe + 1;
    }
    return out;
}

}  // namespace

Size sizeWithFont(const std::string& utf8, Font* font, Size constraint, LineBreakMode mode) {
    if (!font || utf8.empty()) return {0, 0};
    std::lock_guard lock(textMutex());
    const Layout l = layout(font, decode(utf8), constraint, mode);
    double w = 0;
    for (const Line& line : l.lines) w = std::max(w, line.width);
    w = std::min(w, std::max(0.0, constraint.width));
    const double h = l.lines.size() * l.lineHeight;
    return {std::ceil(w - 1e-9), std::ceil(h - 1e-9)};
}

// ---------------------------------------------------------------- drawing

namespace {

// A coverage mask over the target, grown by `pad` pixels on every side.
struct Mask {
    int width = 0, height = 0, pad = 0;
    std::vector<float> a;

    Mask(int w, int h, int p) : width(w + 2 * p), height(h + 2 * p), pad(p), a(std::size_t(width) * height, 0.f) {}
    float at(int x, int y) const {  // target coordinates
        x += pad;
        y += pad;
        if (x < 0 || y < 0 || x >= width || y >= height) return 0.f;
        return a[std::size_t(y) * width + x];
    }
};

// Renders one glyph outline (already stroked, if so) with its origin at
// (x, y) in target pixels into `mask`, keeping columns within [clipL, clipR).
void renderGlyph(FT_Glyph glyph, double x, double y, Mask& mask, double clipL, double clipR) {
    // Far off the buffer (or not a number): nothing to draw, and no integer to hold it.
    if (!(std::fabs(x) < 1e7 && std::fabs(y) < 1e7)) {
        FT_Done_Glyph(glyph);
        return;
    }
    const double ix = std::floor(x), iy = std::floor(y);
    FT_Vector origin{static_cast<FT_Pos>(std::lround((x - ix) * 64)), static_cast<FT_Pos>(std::lround(-(y - iy) * 64))};
    if (FT_Glyph_To_Bitmap(&glyph, FT_RENDER_MODE_NORMAL, &origin, 1) != 0) return;
    auto* bg = reinterpret_cast<FT_BitmapGlyph>(glyph);
    const FT_Bitmap& bm = bg->bitmap;
    const int x0 = static_cast<int>(ix) + bg->left + mask.pad;
    const int y0 = static_cast<int>(iy) - bg->top + mask.pad;
    for (unsigned r = 0; r < bm.rows; ++r) {
        const int my = y0 + static_cast<int>(r);
        if (my < 0 || my >= mask.height) continue;
        const unsigned char* row = bm.buffer + static_cast<long>(r) * bm.pitch;
        for (unsigned c = 0; c < bm.width; ++c) {
            const int mx = x0 + static_cast<int>(c);
            if (mx < 0 || mx >= mask.width) continue;
            const double tx = mx - mask.pad + 0.5;
            if (tx < clipL || tx >= clipR) continue;
            const float v = row[c] / 255.f;
            float& d = mask.a[std::size_t(my) * mask.width + mx];
            d = d + v - d * v;  // glyphs cover each other as paint does
        }
    }
    FT_Done_Glyph(glyph);
}

// One pass of a box blur of radius r along rows (horizontal) or columns.
void boxBlur(std::vector<float>& v, int w, int h, int r, bool horizontal) {
    if (r <= 0) return;
    const int n = horizontal ? w : h, lines = horizontal ? h : w;
    std::vector<float> line(n), out(n);
    const float inv = 1.f / (2 * r + 1);
    for (int l = 0; l < lines; ++l) {
        for (int i = 0; i < n; ++i) line[i] = horizontal ? v[std::size_t(l) * w + i] : v[std::size_t(i) * w + l];
        float sum = 0;
        for (int i = -r; i <= r; ++i) sum += (i >= 0 && i < n) ? line[i] : 0.f;
        for (int i = 0; i < n; ++i) {
            out[i] = sum * inv;
            const int add = i + r + 1, drop = i - r;
            if (add < n) sum += line[add];
            if (drop >= 0) sum -= line[drop];
        }
        for (int i = 0; i < n; ++i) (horizontal ? v[std::size_t(l) * w + i] : v[std::size_t(i) * w + l]) = out[i];
    }
}

// Three box blurs approach a Gaussian of deviation sigma.
void gaussianBlur(std::vector<float>& v, int w, int h, double sigma) {
    if (sigma <= 0) return;
    const double ideal = std::sqrt(12.0 * sigma * sigma / 3 + 1);
    const int r = std::max(0, static_cast<int>(std::lround((ideal - 1) / 2)));
    for (int pass = 0; pass < 3; ++pass) {
        boxBlur(v, w, h, r, true);
        boxBlur(v, w, h, r, false);
    }
}

double clamp01(double v) { return v > 0 ? (v < 1 ? v : 1) : 0; }  // NaN becomes 0

TextColor clamped(const TextColor& c) { return {clamp01(c.red), clamp01(c.green), clamp01(c.blue), clamp01(c.alpha)}; }

}  // namespace

void drawInRect(Bitmap& bitmap, const std::string& utf8, Rect rect, Font* font, LineBreakMode mode,
                TextAlignment alignment, const TextStyle& style) {
    if (!font || utf8.empty() || !bitmap.data || bitmap.width <= 0 || bitmap.height <= 0) return;
    const int bpp = bitmap.format == Bitmap::Gray8 ? 1 : 4;
    if (bitmap.bytesPerRow < bitmap.width * bpp) return;
    std::lock_guard lock(textMutex());
    Font::Face& face = *FontAccess::face(font);
    const Layout l = layout(font, decode(utf8), rect.size, mode);
    if (l.lines.empty()) return;

    int pad = 0;
    double sigma = 0;
    // Shadow geometry, bounded: a shadow cast from farther away than the
    // buffer is wide or high cannot land in it, and a blur beyond a hundred
    // pixels of deviation shows as nothing but a faint wash anyway.
    double offX = 0, offY = 0;
    if (style.shadow) {
        const double reach = std::max(bitmap.width, bitmap.height) + 1.0;
        auto bounded = [reach](double v) { return std::isfinite(v) ? std::clamp(v, -reach, reach) : 0.0; };
        const double blur = style.shadow->blur;
        sigma = std::isfinite(blur) ? std::clamp(blur / 2, 0.0, 100.0) : 0.0;
        offX = bounded(style.shadow->offset.width);
        offY = bounded(style.shadow->offset.height);
        pad = static_cast<int>(std::ceil(std::max(std::fabs(offX), std::fabs(offY)) + 3 * sigma)) + 1;
    }
    Mask fill(bitmap.width, bitmap.height, pad);
    std::optional<Mask> stroke;
    FT_Stroker stroker = nullptr;
    if (style.stroke && style.stroke->width > 0) {
        // Wider than the buffer would cover it whole; the cap keeps the
        // fixed-point radius and the stroked outlines in bounds.
        const double width = std::min(style.stroke->width, 2.0 * std::max(bitmap.width, bitmap.height) + 2);
        stroke.emplace(bitmap.width, bitmap.height, pad);
        if (FT_Stroker_New(library(), &stroker) == 0)
            FT_Stroker_Set(stroker, static_cast<FT_Fixed>(std::lround(width / 2 * 64)), FT_STROKER_LINECAP_ROUND,
                           FT_STROKER_LINEJOIN_ROUND, 0);
    }

    const double left = rect.origin.x, boxWidth = rect.size.width;
    for (std::size_t i = 0; i < l.lines.size(); ++i) {
        const Line& line = l.lines[i];
        const double baseline = rect.origin.y + font->ascender() + i * l.lineHeight;
        double x = left;
        double clipL = -1e300, clipR = 1e300;
        if (line.clipped) {
            clipL = left;
            clipR = left + boxWidth;
        } else if (alignment == TextAlignment::Center) {
            x = left + (boxWidth - line.width) / 2;
        } else if (alignment == TextAlignment::Right) {
            x = left + boxWidth - line.width;
        }
        for (const ShapedGlyph& g : shapeAsShown(face, line.text)) {
            const double gx = x + g.xOffset, gy = baseline - g.yOffset;
            x += g.advance;
            if (FT_Load_Glyph(face.ft, g.glyph, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) continue;
            if (face.ft->glyph->format != FT_GLYPH_FORMAT_OUTLINE) continue;
            FT_Glyph glyph = nullptr;
            if (FT_Get_Glyph(face.ft->glyph, &glyph) != 0) continue;
            if (stroker) {
                FT_Glyph ring = nullptr;
                if (FT_Glyph_Copy(glyph, &ring) == 0) {
                    if (FT_Glyph_Stroke(&ring, stroker, 1) == 0)
                        renderGlyph(ring, gx, gy, *stroke, clipL, clipR);
                    else
                        FT_Done_Glyph(ring);
                }
            }
            renderGlyph(glyph, gx, gy, fill, clipL, clipR);
        }
    }
    if (stroker) FT_Stroker_Done(stroker);

    // What the text itself paints, premultiplied: the fill, then the stroke over it.
    const TextColor fc = clamped(style.fill);
    const TextColor sc = clamped(style.stroke ? style.stroke->color : TextColor{});
    const double fa = fc.alpha, sa = sc.alpha;

    std::vector<float> shadow;
    int sdx = 0, sdy = 0;
    if (style.shadow) {
        // The shadow is cast by the painted text's alpha.
        shadow.assign(fill.a.size(), 0.f);
        for (std::size_t k = 0; k < shadow.size(); ++k) {
            const double f = fill.a[k] * fa, s = stroke ? stroke->a[k] * sa : 0.0;
            shadow[k] = static_cast<float>(s + f * (1 - s));
        }
        gaussianBlur(shadow, fill.width, fill.height, sigma);
        // y runs down here and up in the offset's convention.
        sdx = static_cast<int>(std::lround(offX));
        sdy = static_cast<int>(std::lround(-offY));
    }
    const TextColor shc = clamped(style.shadow ? style.shadow->color : TextColor{});
    const double sha = shc.alpha;

    for (int y = 0; y < bitmap.height; ++y) {
        uint8_t* row = bitmap.data + static_cast<std::size_t>(y) * bitmap.bytesPerRow;
        for (int x = 0; x < bitmap.width; ++x) {
            const double f = fill.at(x, y) * fa;
            const double s = stroke ? stroke->at(x, y) * sa : 0.0;
            double a = s + f * (1 - s);
            double r = sc.red * s + fc.red * f * (1 - s);
            double g = sc.green * s + fc.green * f * (1 - s);
            double b = sc.blue * s + fc.blue * f * (1 - s);
            if (style.shadow) {
                const int mx = x - sdx + pad, my = y - sdy + pad;
                double sh = 0;
                if (mx >= 0 && my >= 0 && mx < fill.width && my < fill.height)
                    sh = shadow[std::size_t(my) * fill.width + mx] * sha;
                r += shc.red * sh * (1 - a);
                g += shc.green * sh * (1 - a);
                b += shc.blue * sh * (1 - a);
                a += sh * (1 - a);
            }
            if (a <= 0) continue;
            if (bitmap.format == Bitmap::Gray8) {
                const double pg = 0.299 * r + 0.587 * g + 0.114 * b;
                const double out = pg * 255 + row[x] * (1 - a);
                row[x] = static_cast<uint8_t>(std::lround(std::clamp(out, 0.0, 255.0)));
            } else {
                uint8_t* p = row + 4 * x;
                const double src[4] = {r, g, b, a};
                for (int c = 0; c < 4; ++c)
                    p[c] = static_cast<uint8_t>(std::lround(std::clamp(src[c] * 255 + p[c] * (1 - a), 0.0, 255.0)));
            }
        }
    }
}

}  // namespace platform
