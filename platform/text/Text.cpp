// Fonts, layout and rasterising.
//
// Layout works on code points (the input decoded once, bad bytes replaced by
// U+FFFD). Text is always shaped in runs of one direction, one script and
// one face: the bidirectional levels of a paragraph are resolved once, and
// its runs are shaped once (in a box of a few lines, only as far as the
// lines need); lines are broken greedily on the clusters' advances, at the
// places the Unicode line breaking rules allow (UnicodeRules.h), and made of
// the paragraph's glyphs in their order as shown, except for the runs the
// shaper cannot cut out at a break, which are shaped again on their own, so
// that kerning and ligatures across a break never leak into the next line.
// Combining marks past 30 in a row are left out. Measuring and drawing take
// the same lines: what is measured is what is drawn. A line's box is the
// font's line, grown where the ink of a glyph reaches beyond it (stacked
// marks, emoji), so that nothing drawn in a measured box is cut at its top
// or bottom.
//
// Drawing renders the glyph outlines into coverage masks the size of the
// target (grown by the shadow's reach), one for the fill and one for the
// stroke, then, without the text lock, paints the colour glyphs into a layer
// of their own and composites fill, colour, stroke and shadow into the
// target in one pass.
//
// A character the font has no glyph for is drawn with the installed face
// that fontconfig finds for it (Chinese, Japanese and Korean from a CJK face,
// say), at the font's size on the font's lines; characters shown as emoji
// come from a colour face, whose bitmap strikes are scaled to the size; the
// strikes' decoded pictures are kept, within a budget, for the next draw. A
// font keeps the faces its text fell back to, and fonts of one size share
// them.
//
// FreeType and fontconfig objects are not thread-safe; one process-wide mutex
// guards every call into them (and HarfBuzz's over FreeType's faces).

#include "platform/text/Text.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_BBOX_H
#include FT_GLYPH_H
#include FT_OUTLINE_H
#include FT_STROKER_H
#include <hb-ft.h>
#include <hb-ot.h>
#include <hb.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "platform/foundation/ChildProcess.h"
#include "platform/foundation/Log.h"
#include "platform/text/UnicodeRules.h"

namespace platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kEllipsis = 0x2026;
constexpr const char* kSystemFamily = "DejaVu Sans";

// FreeType and fontconfig keep their state behind this one lock. A bounded
// child forked while another thread held it would find that state half
// changed and the lock held for ever: every such fork takes the lock first,
// and the child makes its copy anew, unlocked (its copy records an owner the
// child does not have); what it guards is whole, as the lock kept every other
// thread out while the child was forked.
std::recursive_mutex& textMutex();

void lockTextForFork() { textMutex().lock(); }
void unlockTextAfterFork() { textMutex().unlock(); }
void resetTextLockInChild() { new (&textMutex()) std::recursive_mutex; }

std::recursive_mutex& textMutex() {
    static std::recursive_mutex m;
    static const bool guarded = [] {
        addForkHooks(
            {.before = lockTextForFork, .afterInParent = unlockTextAfterFork, .inChild = resetTextLockInChild});
        return true;
    }();
    (void)guarded;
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

// The most combining marks (characters of a combining class other than 0)
// that layout takes in a row: the bound of Unicode's stream-safe text
// format. The shaper's work on a cluster grows with the square of its
// marks; no script stacks anywhere near this many.
constexpr std::size_t kMaxMarksInARow = 30;

std::u32string decode(const std::string& s) {
    std::u32string out;
    out.reserve(s.size());
    std::size_t marks = 0;  // in a row, up to the last code point kept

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
        // Combining marks past the stream-safe bound are left out.
        if (cp >= 0x300 && u_getCombiningClass(static_cast<UChar32>(cp)) != 0) {
            if (++marks > kMaxMarksInARow) {
                i += len;
                continue;
            }
        } else {
            marks = 0;
        }
        // Line ends of every platform and paragraph separators become '\n';
        // a tab draws as a space.
        if (cp == '\r') {
            out.push_back('\n');
            if (i + 1 < n && p[i + 1] == '\n') ++i;
        } else if (cp == 0x2029) {
            out.push_back('\n');  // the paragraph separator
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
    double pointSize = 0;
    // A face of colour bitmaps (emoji) has one or a few fixed strikes; its
    // glyphs are drawn scaled by bitmapScale from the strike to the size.
    bool colour = false;
    double bitmapScale = 1;
    // Names the file, face and strike that a colour face draws from, the
    // same for every size drawn from that strike: decoded glyphs are kept
    // by it (and the glyph).
    std::uint32_t strikeId = 0;
    // How far the ink of any glyph reaches to the left or right of its
    // origin, at most, in pixels (made bolder, too): a glyph placed farther
    // than this outside what is drawn paints nothing there.
    double inkReach = 1e300;
    // The faces that draw the characters this one has no glyph for (or
    // their emoji form), by code point and that form; null where no
    // installed face has the character.
    std::unordered_map<std::uint64_t, std::shared_ptr<Face>> fallbacks;
    // How far each glyph's ink reaches above and below its origin, by glyph
    // and whether it is made bolder: what a line's box must hold.
    struct InkHeight {
        double top = 0, bottom = 0;
    };
    std::unordered_map<std::uint64_t, InkHeight> inkHeights;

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
    static auto& r = *new std::vector<RegisteredFace>();
    return r;
}

// Fontconfig's configuration stays for the whole process: threads may still
// look up faces while exit runs.
bool fontconfigReady() {
    static bool ok = FcInit() == FcTrue;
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
    static auto& path = *new std::string([] {
        auto m = fcMatchFamily("knot text no such family");
        return m ? m->location.path : std::string();
    }());
    return path;
}

// Installed faces by full and PostScript name, folded.
struct NamedFace {
    FaceLocation location;
    std::vector<std::string> names;
};

const std::vector<NamedFace>& installedNames() {
    static auto& faces = *new std::vector<NamedFace>([] {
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
    }());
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

// Says once per file that it cannot be opened: a font asked for every frame
// would otherwise log every frame.
void logUnopenable(const std::string& path) {
    static auto& logged = *new std::set<std::string>();
    if (logged.insert(path).second) log("text: cannot open font file %s", path.c_str());
}

// A number for each strike of each colour face a process draws from.
std::uint32_t strikeIdOf(const FaceLocation& where, int strike) {
    static auto& ids = *new std::map<std::tuple<std::string, int, int>, std::uint32_t>();
    return ids.try_emplace({where.path, where.index, strike}, static_cast<std::uint32_t>(ids.size())).first->second;
}

// A face of the file at `pointSize`. Outline faces always; a face of colour
// bitmaps only with `colourAllowed`, set to the strike nearest above the size
// (or the largest).
std::shared_ptr<Font::Face> openFace(const FaceLocation& where, double pointSize, bool colourAllowed) {
    FT_Library lib = library();
    if (!lib) return nullptr;
    FT_Face ft = nullptr;
    if (FT_New_Face(lib, where.path.c_str(), where.index, &ft) != 0) {
        logUnopenable(where.path);
        return nullptr;
    }
    auto face = std::make_shared<Font::Face>();
    face->ft = ft;
    face->pointSize = pointSize;
    if (colourAllowed && FT_HAS_COLOR(ft) && !FT_IS_SCALABLE(ft) && ft->num_fixed_sizes > 0) {
        const FT_Pos want = static_cast<FT_Pos>(std::lround(pointSize * 64));
        int above = -1, largest = 0;
        for (int i = 0; i < ft->num_fixed_sizes; ++i) {
            const FT_Pos ppem = ft->available_sizes[i].y_ppem;
            if (ppem > ft->available_sizes[largest].y_ppem) largest = i;
            if (ppem >= want && (above < 0 || ppem < ft->available_sizes[above].y_ppem)) above = i;
        }
        const int strike = above >= 0 ? above : largest;
        if (FT_Select_Size(ft, strike) != 0 || ft->size->metrics.y_ppem == 0) return nullptr;
        face->colour = true;
        face->strikeId = strikeIdOf(where, strike);
        face->bitmapScale = pointSize / ft->size->metrics.y_ppem;
        // A strike's pictures are about an em wide; the rest is margin.
        face->inkReach = 4 * pointSize + ft->size->metrics.max_advance / 64.0 * face->bitmapScale;
        // Advances from the font's own tables at the asked size: the strike's
        // pixels are only for drawing.
        hb_blob_t* blob = hb_blob_create_from_file(where.path.c_str());
        hb_face_t* hbFace = hb_face_create(blob, static_cast<unsigned>(where.index));
        hb_blob_destroy(blob);
        face->hb = hb_font_create(hbFace);
        hb_face_destroy(hbFace);
        const int scale = static_cast<int>(std::lround(pointSize * 64));
        hb_font_set_scale(face->hb, scale, scale);
        return face;
    }
    if (FT_Set_Char_Size(ft, 0, static_cast<FT_F26Dot6>(std::lround(pointSize * 64)), 72, 72) != 0) return nullptr;
    // The bounding box of all of the face's glyphs, from its header.
    if (FT_IS_SCALABLE(ft) && ft->units_per_EM > 0 && ft->bbox.xMax > ft->bbox.xMin)
        face->inkReach =
            std::max(std::abs(double(ft->bbox.xMin)), std::abs(double(ft->bbox.xMax))) * pointSize / ft->units_per_EM +
            pointSize / 8 + 2;
    face->hb = hb_ft_font_create_referenced(ft);
    // Unhinted advances keep layout independent of the pixel grid.
    hb_ft_font_set_load_flags(face->hb, FT_LOAD_NO_HINTING);
    return face;
}

Ref<Font> openFont(const std::string& askedName, const FaceLocation& where, double pointSize) {
    std::shared_ptr<Font::Face> face = openFace(where, pointSize, false);
    if (!face) return nullptr;
    FT_Face ft = face->ft;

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

// Says once per name that no font answers to it, and what it would have
// drawn with: text asked for in that font draws nothing.
void logMissing(const std::string& name) {
    static auto& logged = *new std::set<std::string>();
    if (name.empty() || !logged.insert(fold(name)).second) return;
    if (fold(name) == fold(kSystemFamily) || systemStandIn(name))
        log("text: font \"%s\" not found: it draws with the system font %s, which is not installed (Debian package "
            "fonts-dejavu-core); its text stays blank",
            name.c_str(), kSystemFamily);
    else
        log("text: font \"%s\" not found: no installed or registered font has that name; its text stays blank",
            name.c_str());
}

// ---------------------------------------------------------------- fallback

// Faces opened for fallback, shared by every font of the same size while one
// of them holds it.
std::map<std::tuple<std::string, int, long>, std::weak_ptr<Font::Face>>& openFallbacks() {
    static auto& faces = *new std::map<std::tuple<std::string, int, long>, std::weak_ptr<Font::Face>>();
    return faces;
}

// Fontconfig's best face that has `c`, a colour one when `colour` is asked:
// the installed font a character falls back to, looked up once per process.
std::optional<FaceLocation> fallbackLocation(char32_t c, bool colour, bool bold) {
    static auto& known = *new std::map<std::tuple<char32_t, bool, bool>, std::optional<FaceLocation>>();
    auto [it, added] = known.try_emplace({c, colour, bold});
    if (!added || !fontconfigReady()) return it->second;
    FcPattern* pattern = FcPatternCreate();
    FcCharSet* wanted = FcCharSetCreate();
    FcCharSetAddChar(wanted, c);
    FcPatternAddCharSet(pattern, FC_CHARSET, wanted);
    FcCharSetDestroy(wanted);
    if (colour) FcPatternAddBool(pattern, FC_COLOR, FcTrue);
    if (bold) FcPatternAddInteger(pattern, FC_WEIGHT, FC_WEIGHT_BOLD);
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcFontSet* sorted = FcFontSort(nullptr, pattern, FcFalse, nullptr, &result);
    FcPatternDestroy(pattern);
    for (int i = 0; sorted && i < sorted->nfont; ++i) {
        FcPattern* f = sorted->fonts[i];
        FcCharSet* has = nullptr;
        if (FcPatternGetCharSet(f, FC_CHARSET, 0, &has) != FcResultMatch || !FcCharSetHasChar(has, c)) continue;
        FcBool isColour = FcFalse;
        FcPatternGetBool(f, FC_COLOR, 0, &isColour);
        if (colour && !isColour) continue;
        FcChar8* file = nullptr;
        if (FcPatternGetString(f, FC_FILE, 0, &file) != FcResultMatch) continue;
        int index = 0;
        FcPatternGetInteger(f, FC_INDEX, 0, &index);
        it->second = FaceLocation{reinterpret_cast<const char*>(file), index};
        break;
    }
    if (sorted) FcFontSetDestroy(sorted);
    return it->second;
}

std::shared_ptr<Font::Face> fallbackFace(char32_t c, bool colour, bool bold, double pointSize) {
    const std::optional<FaceLocation> where = fallbackLocation(c, colour, bold);
    if (!where) return nullptr;
    auto& faces = openFallbacks();
    const auto key = std::make_tuple(where->path, where->index, std::lround(pointSize * 64));
    if (auto it = faces.find(key); it != faces.end())
        if (std::shared_ptr<Font::Face> open = it->second.lock()) return open;
    std::shared_ptr<Font::Face> face = openFace(*where, pointSize, true);
    if (!face || (colour && !face->colour) || FT_Get_Char_Index(face->ft, c) == 0) return nullptr;
    std::erase_if(faces, [](const auto& entry) { return entry.second.expired(); });
    faces[key] = face;
    return face;
}

bool isBold(const Font::Face& face) { return (face.ft->style_flags & FT_STYLE_FLAG_BOLD) != 0; }

// Whether `text[i]` asks for its emoji (colour) form: characters shown as
// emoji by default, and emoji that a variation selector 16 asks for.
bool wantsEmoji(const std::u32string& text, std::size_t i) {
    const char32_t c = text[i], next = i + 1 < text.size() ? text[i + 1] : 0;
    if (next == 0xFE0E || (c < 0x80 && next != 0xFE0F)) return false;  // no letter of ASCII is shown as emoji
    if (next == 0xFE0F) return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI);
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI_PRESENTATION);
}

// Whether `text[i]` belongs with the character before it, in its face:
// combining marks, joiners and what they join, variation selectors, skin
// tone modifiers, tags and the keycap, and the invisible format characters.
bool joinsPrevious(const std::u32string& text, std::size_t i) {
    const char32_t c = text[i];
    if (i > 0 && text[i - 1] == 0x200D) return true;
    if (c < 0x80) return false;  // ASCII has no marks or joiners
    if (c == 0x20E3 || (c >= 0x1F3FB && c <= 0x1F3FF) || (c >= 0xE0020 && c <= 0xE007F)) return true;
    const auto u = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(u, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) || u_hasBinaryProperty(u, UCHAR_VARIATION_SELECTOR))
        return true;
    const std::int8_t type = u_charType(u);
    return type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_COMBINING_SPACING_MARK;
}

// The face that draws `text[i]`: the font's own when it has the character
// (unless the character asks for its colour form and a colour face has it),
// else the installed face fontconfig falls back to, else the font's own (its
// missing-glyph box).
Font::Face* faceFor(Font::Face& primary, const std::u32string& text, std::size_t i) {
    const char32_t c = text[i];
    if (c < 0x20 || c == 0x7F) return &primary;
    const bool emoji = wantsEmoji(text, i);
    const bool own = FT_Get_Char_Index(primary.ft, c) != 0;
    if (own && !emoji) return &primary;
    const std::uint64_t key = (std::uint64_t(c) << 1) | (emoji ? 1 : 0);
    auto it = primary.fallbacks.find(key);
    if (it == primary.fallbacks.end()) {
        std::shared_ptr<Font::Face> found;
        const bool bold = isBold(primary);
        if (emoji) found = fallbackFace(c, true, bold, primary.pointSize);
        if (!found && !own) found = fallbackFace(c, false, bold, primary.pointSize);
        it = primary.fallbacks.emplace(key, std::move(found)).first;
    }
    return it->second ? it->second.get() : &primary;
}

}  // namespace

Font* Font::fontWithName(const std::string& name, double pointSize) {
    // FreeType takes sizes in 26.6 fixed point; far beyond any screen is refused.
    if (!(pointSize > 0) || !(pointSize <= 16384)) return nullptr;
    std::lock_guard lock(textMutex());
    auto where = resolve(name);
    if (!where) {
        logMissing(name);
        return nullptr;
    }
    return platform::autorelease(openFont(name, *where, pointSize).leak());
}

Font* Font::systemFontOfSize(double pointSize) { return fontWithName(kSystemFamily, pointSize); }

Font::~Font() = default;

std::string Font::description() const {
    return format("<Font %p | %s (%s) | %.1f>", static_cast<const void*>(this), _name.c_str(), _familyName.c_str(),
                  _pointSize);
}

std::vector<std::string> fontFolders() {
    std::vector<std::string> folders;
    if (fontconfigReady()) {
        for (FcStrList* list : {FcConfigGetFontDirs(nullptr), FcConfigGetCacheDirs(nullptr)}) {
            if (!list) continue;
            while (const FcChar8* folder = FcStrListNext(list))
                folders.emplace_back(reinterpret_cast<const char*>(folder));
            FcStrListDone(list);
        }
    }
    std::lock_guard lock(textMutex());
    for (const RegisteredFace& r : registry()) folders.push_back(std::filesystem::path(r.path).parent_path().string());
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    return folders;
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

constexpr char32_t kLineSeparator = 0x2028;

struct ShapedGlyph {
    uint32_t glyph;
    uint32_t cluster;  // index into the text handed to shape()
    double advance;    // pixels
    double xOffset;
    double yOffset;
    Font::Face* face;  // the font's own or one of its fallbacks
    // Whether the shaper's result may differ when the text is cut before
    // this glyph's cluster.
    bool unsafeToBreak;
};

// What HarfBuzz's guess would fill in of a run's script and direction, and
// no language: the guess would give the buffer the process's default
// language, which HarfBuzz frees at exit while other threads may still be
// shaping. (The default is that of the C locale, which the program never
// changes; it names no language of a font's tables either.)
void guessScriptAndDirection(hb_buffer_t* buf) {
    hb_segment_properties_t properties;
    hb_buffer_get_segment_properties(buf, &properties);
    hb_script_t script = properties.script;
    if (script == HB_SCRIPT_INVALID) {
        hb_unicode_funcs_t* unicode = hb_buffer_get_unicode_funcs(buf);
        unsigned count = 0;
        const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &count);
        for (unsigned i = 0; i < count && script == HB_SCRIPT_INVALID; ++i) {
            const hb_script_t s = hb_unicode_script(unicode, info[i].codepoint);
            if (s != HB_SCRIPT_COMMON && s != HB_SCRIPT_INHERITED && s != HB_SCRIPT_UNKNOWN) script = s;
        }
        hb_buffer_set_script(buf, script);
    }
    if (properties.direction == HB_DIRECTION_INVALID) {
        const hb_direction_t direction = hb_script_get_horizontal_direction(script);
        hb_buffer_set_direction(buf, direction == HB_DIRECTION_INVALID ? HB_DIRECTION_LTR : direction);
    }
}

// The script each character of text[begin, end) is shaped in, each run by
// the rules of its own script. Characters that several scripts share
// (spaces, digits, punctuation, emoji) and marks take the script of the
// letters before them, or at the start, of those after them.
std::vector<UScriptCode> scriptsOf(const std::u32string& text, std::size_t begin, std::size_t end) {
    std::vector<UScriptCode> scripts(end - begin, USCRIPT_INVALID_CODE);
    UScriptCode last = USCRIPT_INVALID_CODE, first = USCRIPT_INVALID_CODE;
    for (std::size_t i = begin; i < end; ++i) {
        UErrorCode status = U_ZERO_ERROR;
        const UScriptCode s = uscript_getScript(static_cast<UChar32>(text[i]), &status);
        if (U_SUCCESS(status) && s != USCRIPT_COMMON && s != USCRIPT_INHERITED && s != USCRIPT_UNKNOWN) {
            last = s;
            if (first == USCRIPT_INVALID_CODE) first = s;
        }
        scripts[i - begin] = last;
    }
    for (UScriptCode& s : scripts) {
        if (s != USCRIPT_INVALID_CODE) break;
        s = first;  // still invalid when no character has a script of its own
    }
    return scripts;
}

// Shapes text[begin, end) (the rest is context) in `direction`. Right to
// left, the glyphs come out from left to right as shown. The text is shaped
// in runs of one face and one script each: characters the font has no glyph
// for with the faces they fall back to.
std::vector<ShapedGlyph> shape(Font::Face& face, const std::u32string& text, std::size_t begin, std::size_t end,
                               hb_direction_t direction) {
    std::vector<ShapedGlyph> out;
    if (begin >= end) return out;
    out.reserve(end - begin);  // a glyph a code point, mostly; more grow the vector by doubling
    struct Run {
        std::size_t begin, end;
        Font::Face* face;
        UScriptCode script;
    };
    const std::vector<UScriptCode> scripts = scriptsOf(text, begin, end);
    std::vector<Run> runs;
    for (std::size_t i = begin; i < end; ++i) {
        const bool joins = i > begin && joinsPrevious(text, i);
        Font::Face* f = joins ? runs.back().face : faceFor(face, text, i);
        const UScriptCode script = joins ? runs.back().script : scripts[i - begin];
        if (runs.empty() || runs.back().face != f || runs.back().script != script)
            runs.push_back({i, i + 1, f, script});
        else
            runs.back().end = i + 1;
    }
    if (direction == HB_DIRECTION_RTL) std::reverse(runs.begin(), runs.end());
    for (const Run& run : runs) {
        hb_buffer_t* buf = hb_buffer_create();
        hb_buffer_add_utf32(buf, reinterpret_cast<const uint32_t*>(text.data()), static_cast<int>(text.size()),
                            static_cast<unsigned>(run.begin), static_cast<int>(run.end - run.begin));
        hb_buffer_set_direction(buf, direction);
        if (run.script != USCRIPT_INVALID_CODE)
            hb_buffer_set_script(buf, hb_script_from_string(uscript_getShortName(run.script), -1));
        guessScriptAndDirection(buf);
        hb_shape(run.face->hb, buf, nullptr, 0);
        unsigned count = 0;
        hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &count);
        hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &count);
        for (unsigned i = 0; i < count; ++i)
            out.push_back({info[i].codepoint, info[i].cluster, pos[i].x_advance / 64.0, pos[i].x_offset / 64.0,
                           pos[i].y_offset / 64.0, run.face,
                           (hb_glyph_info_get_glyph_flags(&info[i]) & HB_GLYPH_FLAG_UNSAFE_TO_BREAK) != 0});
        hb_buffer_destroy(buf);
    }
    return out;
}

hb_direction_t directionOf(const DirectionalRun& run) { return run.rightToLeft ? HB_DIRECTION_RTL : HB_DIRECTION_LTR; }

// Whether the glyphs of `drawn` are made bolder in text of `font`: those of
// a fallback face without a bold face of its own, standing in for a bold
// font.
bool emboldens(const Font::Face& font, const Font::Face& drawn) {
    return &drawn != &font && !drawn.colour && isBold(font) && !isBold(drawn);
}

// Loads an outline glyph into its face's slot as it is drawn: unhinted, and
// made bolder as much as FreeType's own emboldening does. False for a glyph
// without an outline.
bool loadOutline(Font::Face& face, uint32_t glyph, bool embolden) {
    const FT_Face ft = face.ft;
    if (FT_Load_Glyph(ft, glyph, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) return false;
    if (ft->glyph->format != FT_GLYPH_FORMAT_OUTLINE) return false;
    if (embolden) {
        const FT_Pos strength = FT_MulFix(ft->units_per_EM, ft->size->metrics.y_scale) / 24;
        FT_Outline_EmboldenXY(&ft->glyph->outline, strength, strength);
    }
    return true;
}

// How far the ink of a glyph reaches above its origin and below it (the
// bottom negative below), in pixels, as it is drawn: the exact bounds of
// its outline, or of its colour picture scaled to the size. Kept in its
// face, under the text lock.
Font::Face::InkHeight inkHeightOf(Font::Face& face, uint32_t glyph, bool embolden) {
    const std::uint64_t key = (std::uint64_t(embolden) << 32) | glyph;
    if (auto it = face.inkHeights.find(key); it != face.inkHeights.end()) return it->second;
    Font::Face::InkHeight ink;
    if (face.colour) {
        // The strike's metrics, without decoding its picture.
        if (FT_Load_Glyph(face.ft, glyph, FT_LOAD_COLOR | FT_LOAD_BITMAP_METRICS_ONLY) == 0) {
            const FT_GlyphSlot slot = face.ft->glyph;
            if (slot->format == FT_GLYPH_FORMAT_BITMAP && slot->bitmap.rows > 0) {
                ink.top = slot->bitmap_top * face.bitmapScale;
                ink.bottom = (slot->bitmap_top - double(slot->bitmap.rows)) * face.bitmapScale;
            }
        }
    } else if (loadOutline(face, glyph, embolden) && face.ft->glyph->outline.n_points > 0) {
        FT_BBox box;
        FT_Outline_Get_BBox(&face.ft->glyph->outline, &box);
        ink.top = box.yMax / 64.0;
        ink.bottom = box.yMin / 64.0;
    }
    face.inkHeights.emplace(key, ink);
    return ink;
}

// A line laid out: its glyphs from left to right as shown, each run of one
// direction in it and the runs in their bidirectional order.
struct Line {
    std::vector<ShapedGlyph> glyphs;
    double width = 0;
    // The line's box reaches this far above its baseline and below it: the
    // font's ascender and the rest of its line height, or farther where the
    // ink of a glyph (stacked marks, a picture) reaches farther.
    double above = 0, below = 0;
    bool clipped = false;  // wider than the box, cut at its edges when drawn

    double height() const { return above + below; }
};

// A stretch of a paragraph between line separators, shaped once in the
// directional runs of the paragraph: the glyphs its lines are made of, and
// the advance of each cluster, by its first code point.
struct ShapedStretch {
    struct Run {
        std::size_t begin, end;  // in the text
        bool rightToLeft;
        std::vector<ShapedGlyph> glyphs;  // as shown; clusters ascending, or descending right to left
    };
    std::size_t begin = 0, end = 0;
    std::vector<Run> runs;        // in the order of the text
    std::vector<double> advance;  // [i - begin]: of the cluster that starts at i, else 0
    std::vector<bool> start;      // [i - begin]: whether a cluster starts at i; true at `end`

    // Appends the glyphs of text[a, b), shaped alone in `rightToLeft`, when
    // the stretch's shaping holds them as they would come out: one run of
    // that direction holds all of it, and the shaper may break its text at
    // both ends. Clusters come out counted from `offset`. False (and
    // nothing appended) otherwise.
    bool copy(std::size_t a, std::size_t b, bool rightToLeft, std::size_t offset, std::vector<ShapedGlyph>& out) const {
        auto after =
            std::upper_bound(runs.begin(), runs.end(), a, [](std::size_t v, const Run& r) { return v < r.begin; });
        if (after == runs.begin()) return false;
        const Run& run = *(after - 1);
        if (b > run.end || run.rightToLeft != rightToLeft) return false;
        const std::vector<ShapedGlyph>& g = run.glyphs;
        // [lo, hi) holds the glyphs of clusters in [a, b).
        std::size_t lo, hi;
        if (!rightToLeft) {
            auto below = [](const ShapedGlyph& x, std::size_t v) { return x.cluster < v; };
            lo = std::size_t(std::lower_bound(g.begin(), g.end(), a, below) - g.begin());
            hi = std::size_t(std::lower_bound(g.begin(), g.end(), b, below) - g.begin());
        } else {
            auto above = [](const ShapedGlyph& x, std::size_t v) { return x.cluster >= v; };
            lo = std::size_t(
                std::partition_point(g.begin(), g.end(), [&](const ShapedGlyph& x) { return above(x, b); }) -
                g.begin());
            hi = std::size_t(
                std::partition_point(g.begin(), g.end(), [&](const ShapedGlyph& x) { return above(x, a); }) -
                g.begin());
        }
        // Both ends where a cluster starts that the shaper may break before.
        auto safeAt = [&](std::size_t at) {
            if (at == run.begin || at == run.end) return true;
            bool found = false;
            // The glyphs of the cluster at `at` lie next to the cut.
            const std::size_t from = rightToLeft ? (at == a ? hi : lo) : (at == a ? lo : hi);
            if (!rightToLeft) {
                for (std::size_t k = from; k < g.size() && g[k].cluster == at; ++k) {
                    found = true;
                    if (g[k].unsafeToBreak) return false;
                }
            } else {
                for (std::size_t k = from; k > 0 && g[k - 1].cluster == at; --k) {
                    found = true;
                    if (g[k - 1].unsafeToBreak) return false;
                }
            }
            return found;
        };
        if (!safeAt(a) || !safeAt(b)) return false;
        for (std::size_t k = lo; k < hi; ++k) {
            out.push_back(g[k]);
            out.back().cluster = static_cast<uint32_t>(g[k].cluster - offset);
        }
        return true;
    }
};

// Makes the lines of a font's text. Measuring and drawing both take their
// lines from here, so that a line is measured as it is drawn.
class LineMaker {
public:
    explicit LineMaker(Font* font)
        : _face(*FontAccess::face(font)), _ascender(font->ascender()), _below(font->lineHeight() - font->ascender()) {}

    Font::Face& face() const { return _face; }

    // The line of `text` whose runs, from left to right as shown, are `runs`.
    Line make(const std::u32string& text, const std::vector<DirectionalRun>& runs) const {
        Line line = empty();
        for (const DirectionalRun& run : runs)
            for (const ShapedGlyph& g : shape(_face, text, run.begin, run.end, directionOf(run))) add(line, g);
        return line;
    }

    // The line of text[from, from + runs' length) of `stretch`, whose runs
    // from left to right as shown are `runs` (counted from `from`): each
    // run's glyphs as the stretch's shaping gave them where the shaper
    // allows cutting them out of it, else shaped on their own, so that
    // kerning and ligatures across a break never leak into the next line.
    // Glyph clusters are counted from `from`.
    Line make(const std::u32string& text, const ShapedStretch& stretch, std::size_t from,
              const std::vector<DirectionalRun>& runs) const {
        Line line = empty();
        std::vector<ShapedGlyph> glyphs;
        std::u32string alone;  // the line's text, without what comes before or after it
        for (const DirectionalRun& run : runs) {
            glyphs.clear();
            if (!stretch.copy(from + run.begin, from + run.end, run.rightToLeft, from, glyphs)) {
                if (alone.empty()) {
                    std::size_t length = 0;
                    for (const DirectionalRun& r : runs) length = std::max(length, r.end);
                    alone = text.substr(from, length);
                }
                glyphs = shape(_face, alone, run.begin, run.end, directionOf(run));
            }
            for (const ShapedGlyph& g : glyphs) add(line, g);
        }
        return line;
    }

private:
    Line empty() const {
        Line line;
        line.above = _ascender;
        line.below = _below;
        return line;
    }

    void add(Line& line, const ShapedGlyph& g) const {
        line.width += g.advance;
        const Font::Face::InkHeight ink = inkHeightOf(*g.face, g.glyph, emboldens(_face, *g.face));
        if (ink.top > ink.bottom) {
            line.above = std::max(line.above, g.yOffset + ink.top);
            line.below = std::max(line.below, -(g.yOffset + ink.bottom));
        }
        line.glyphs.push_back(g);
    }

    Font::Face& _face;
    double _ascender, _below;
};

struct Layout {
    std::vector<Line> lines;
};

std::u32string trimTrailingSpaces(std::u32string s) {
    while (!s.empty() && isSpace(s.back())) s.pop_back();
    return s;
}

// One paragraph of a text (a part without line ends), its bidirectional
// levels resolved once for all the lines it wraps into: every line is
// shown in the paragraph's direction.
class Paragraph {
public:
    Paragraph(const std::u32string& text, std::size_t begin, std::size_t end)
        : _text(text), _begin(begin), _bidi(std::u32string_view(text).substr(begin, end - begin)) {}

    const std::u32string& text() const { return _text; }

    // The runs of text[from, to) of the paragraph, from left to right as
    // shown, counted from `from`.
    std::vector<DirectionalRun> runs(std::size_t from, std::size_t to) const {
        return _bidi.lineRuns(from - _begin, to - _begin);
    }
    bool rightToLeftAt(std::size_t at) const { return _bidi.rightToLeftAt(at - _begin); }

    // Shapes text[from, to) of the paragraph once, in its directional runs.
    ShapedStretch shapeStretch(const LineMaker& maker, std::size_t from, std::size_t to) const {
        ShapedStretch s;
        s.begin = from;
        s.end = to;
        s.advance.assign(to - from + 1, 0.0);
        s.start.assign(to - from + 1, false);
        for (const DirectionalRun& run : runs(from, to)) {
            ShapedStretch::Run& r = s.runs.emplace_back();
            r.begin = from + run.begin;
            r.end = from + run.end;
            r.rightToLeft = run.rightToLeft;
            r.glyphs = shape(maker.face(), _text, r.begin, r.end, directionOf(run));
            for (const ShapedGlyph& g : r.glyphs) {
                s.advance[g.cluster - from] += g.advance;
                s.start[g.cluster - from] = true;
            }
        }
        s.start[to - from] = true;
        std::sort(s.runs.begin(), s.runs.end(), [](const auto& x, const auto& y) { return x.begin < y.begin; });
        return s;
    }

    // The line of text[from, to) of `stretch`, without its trailing spaces
    // when `trimSpaces`.
    Line line(const LineMaker& maker, const ShapedStretch& stretch, std::size_t from, std::size_t to,
              bool trimSpaces) const {
        if (trimSpaces)
            while (to > from && isSpace(_text[to - 1])) --to;
        return maker.make(_text, stretch, from, runs(from, to));
    }

private:
    const std::u32string& _text;
    std::size_t _begin;
    BidiParagraph _bidi;
};

// The last line that fits, text[from, to) of `stretch`, when text would run
// past it, per mode. The truncating modes choose what to leave out by the
// advances of the stretch's clusters, and shape only the line they keep.
Line finalLine(const LineMaker& maker, const Paragraph& paragraph, const ShapedStretch& stretch, std::size_t from,
               std::size_t to, double maxWidth, LineBreakMode mode) {
    const std::u32string& text = paragraph.text();
    // The clusters of the rest: where each starts, its advance and whether
    // it is all spaces.
    std::vector<std::size_t> starts;
    std::vector<double> widths;
    std::vector<bool> spaces;
    double total = 0;
    for (std::size_t i = from; i < to; ++i) {
        if (stretch.start[i - stretch.begin]) {
            starts.push_back(i);
            widths.push_back(stretch.advance[i - stretch.begin]);
            spaces.push_back(true);
            total += widths.back();
        }
        if (!spaces.empty() && !isSpace(text[i])) spaces.back() = false;
    }
    if (mode == LineBreakMode::Clip || total <= maxWidth) {
        Line line = paragraph.line(maker, stretch, from, to, false);
        if (line.width <= maxWidth) return line;
        if (mode == LineBreakMode::Clip) {
            line.clipped = true;
            return line;
        }
    }
    const std::size_t count = starts.size();
    starts.push_back(to);
    // The widths of the first k clusters, with and without the spaces they
    // end with.
    std::vector<double> headWidth(count + 1, 0.0), trimmedWidth(count + 1, 0.0);
    for (std::size_t k = 0; k < count; ++k) {
        headWidth[k + 1] = headWidth[k] + widths[k];
        trimmedWidth[k + 1] = spaces[k] ? trimmedWidth[k] : headWidth[k + 1];
    }
    auto tailWidth = [&](std::size_t k) { return headWidth[count] - headWidth[k]; };

    // A line made up for the paragraph, in the paragraph's direction.
    const bool rightToLeft = paragraph.rightToLeftAt(from);
    auto madeUp = [&](const std::u32string& s) { return maker.make(s, visualRuns(s, rightToLeft)); };
    const std::u32string ellipsis(1, kEllipsis);
    const double ellipsisWidth = madeUp(ellipsis).width;
    auto head = [&](std::size_t k) { return trimTrailingSpaces(text.substr(from, starts[k] - from)); };
    auto tail = [&](std::size_t k) { return text.substr(starts[k], to - starts[k]); };
    auto fits = [&](double width) { return width + ellipsisWidth <= maxWidth; };

    Line made;
    if (mode == LineBreakMode::TruncateHead) {
        // The most of the end that fits after the ellipsis.
        std::size_t k = count;
        while (k > 0 && fits(tailWidth(k - 1))) --k;
        made = madeUp(ellipsis + tail(k));
        // Shaped on its own, the line may come out wider than its clusters
        // said: it keeps less.
        while (made.width > maxWidth && k < count) {
            do ++k;
            while (k < count && widths[k - 1] == 0);
            made = madeUp(ellipsis + tail(k));
        }
    } else if (mode == LineBreakMode::TruncateMiddle) {
        // Grow head and tail in turn while the result fits.
        std::size_t h = 0, t = count;  // the first h clusters ... the clusters from t on
        auto fitsWith = [&](std::size_t hh, std::size_t tt) { return fits(trimmedWidth[hh] + tailWidth(tt)); };
        bool growHead = true, headDone = false, tailDone = false;
        while (!(headDone && tailDone) && h < t) {
            if (growHead && !headDone) {
                if (fitsWith(h + 1, t))
                    ++h;
                else
                    headDone = true;
            } else if (!tailDone) {
                if (fitsWith(h, t - 1))
                    --t;
                else
                    tailDone = true;
            }
            growHead = !growHead;
        }
        made = madeUp(head(h) + ellipsis + tail(t));
        while (made.width > maxWidth && (h > 0 || t < count)) {
            if (h > 0 && (t == count || trimmedWidth[h] >= tailWidth(t))) do
                    --h;
                while (h > 0 && widths[h] == 0);
            else
                do ++t;
                while (t < count && widths[t - 1] == 0);
            made = madeUp(head(h) + ellipsis + tail(t));
        }
    } else {
        // Word wrap and character wrap never get here; the rest truncate
        // the tail. The widths of the heads without their spaces never
        // shrink as they grow.
        std::size_t k = 0;
        while (k < count && fits(trimmedWidth[k + 1])) ++k;
        made = madeUp(head(k) + ellipsis);
        while (made.width > maxWidth && k > 0) {
            do --k;
            while (k > 0 && widths[k] == 0);
            made = madeUp(head(k) + ellipsis);
        }
    }
    made.clipped = made.width > maxWidth;  // not even the ellipsis fits
    return made;
}

// The first code points of a stretch shaped for a box of a few lines, and
// how many of the last of them its lines do not rely on (a cut through a
// cluster or a shaping context).
constexpr std::size_t kFirstShaped = 1024;
constexpr std::size_t kShapedMargin = 32;

// Breaks the shaped stretch into lines from its start, adding them to
// `out` until it holds `maxLines`. The stretch ends at `end` in the text;
// it may be shaped only to a point before that, and relied on only up to
// `reliable`: false (lines added in part) when the lines need more.
bool layOutStretch(const LineMaker& maker, const Paragraph& paragraph, const ShapedStretch& stretch, std::size_t se,
                   std::size_t reliable, const std::vector<bool>& mayBreak, std::size_t pb, double maxWidth,
                   std::size_t maxLines, LineBreakMode mode, Layout& out) {
    const std::u32string& text = paragraph.text();
    const bool lastLineTakesRest = mode != LineBreakMode::WordWrap && mode != LineBreakMode::CharacterWrap;
    const bool breakAtWords = mode != LineBreakMode::CharacterWrap;
    const std::size_t sb = stretch.begin, shapedEnd = stretch.end;
    const std::vector<double>& adv = stretch.advance;
    const std::vector<bool>& start = stretch.start;
    auto breaksAt = [&](std::size_t i) { return breakAtWords ? bool(mayBreak[i - pb]) : bool(start[i - sb]); };

    std::size_t pos = sb;
    do {
        if (lastLineTakesRest && out.lines.size() + 1 == maxLines) {
            if (shapedEnd < se) {
                // Shaped far enough when what the stretch can be relied on
                // for is wider than the box: the line is cut there.
                double w = 0;
                for (std::size_t i = pos; i < reliable && w <= maxWidth; ++i) w += adv[i - sb];
                if (w <= maxWidth) return false;
            }
            out.lines.push_back(finalLine(maker, paragraph, stretch, pos, std::min(se, reliable), maxWidth, mode));
            break;
        }
        double w = 0;
        std::size_t lastBreak = pos;  // the last place this line may end
        std::size_t end = se;
        for (std::size_t i = pos; i < shapedEnd; ++i) {
            if (i >= reliable) return false;
            if (!start[i - sb]) continue;
            if (breakAtWords && i > pos && mayBreak[i - pb]) lastBreak = i;
            w += adv[i - sb];
            if (w > maxWidth && !isSpace(text[i])) {
                if (breakAtWords && lastBreak > pos) {
                    end = lastBreak;
                } else {
                    end = i;
                    if (end == pos) {  // not even one cluster fits: take it anyway
                        end = i + 1;
                        while (end < shapedEnd && !start[end - sb]) ++end;
                    }
                }
                break;
            }
        }
        if (end > shapedEnd) return false;  // the rest was not shaped
        // Spaces at a soft break hang.
        Line line = paragraph.line(maker, stretch, pos, end, end < se);
        // A run of a line shaped on its own may come out a little wider
        // than its clusters' advances in the stretch said: it ends at an
        // earlier break instead. A break that leaves out only clusters
        // without width makes it no narrower: such breaks are passed over
        // without making the line again for each (as many times as they
        // stand in a line), and the line ends at the first of them when no
        // break leaves out width, where trying each in turn would have
        // ended it.
        while (line.width > maxWidth) {
            std::size_t earlier = end, firstWithoutWidth = end;
            double leftOut = 0;
            while (--earlier > pos) {
                leftOut += adv[earlier - sb];
                if (!(start[earlier - sb] && breaksAt(earlier))) continue;
                if (leftOut > 0) break;
                firstWithoutWidth = earlier;
            }
            if (earlier <= pos) {
                if (firstWithoutWidth < end) {
                    end = firstWithoutWidth;
                    line = paragraph.line(maker, stretch, pos, end, true);
                }
                break;
            }
            end = earlier;
            line = paragraph.line(maker, stretch, pos, end, true);
        }
        out.lines.push_back(std::move(line));
        pos = end;
    } while (pos < se && out.lines.size() < maxLines);
    return true;
}

// Lays `text` out in a box: line by line, as many lines as the box's height
// holds at the font's line height (at least one). Each stretch of a
// paragraph between line separators is shaped once; its lines are broken
// greedily on the advances of its clusters where the line breaking rules
// allow, and made of its glyphs, except where the shaper cannot cut them
// there: those runs of a line are shaped on their own, so that kerning and
// ligatures across a break never leak into the next line. A line that comes
// out wider than the box that way ends at its previous break instead.
Layout layout(Font* font, const std::u32string& text, Size box, LineBreakMode mode) {
    Layout out;
    if (text.empty()) return out;
    const LineMaker maker(font);
    const double maxWidth = box.width > 0 ? box.width : 0;
    const double lineHeight = font->lineHeight();
    std::size_t maxLines = SIZE_MAX;
    if (lineHeight > 0 && box.height / lineHeight < 1e9)
        maxLines = std::max<std::size_t>(1, static_cast<std::size_t>(std::floor(box.height / lineHeight + 1e-6)));
    const bool breakAtWords = mode != LineBreakMode::CharacterWrap;

    LineBreakRules rules;
    std::size_t pb = 0;
    while (pb <= text.size() && out.lines.size() < maxLines) {
        std::size_t pe = text.find(U'\n', pb);
        if (pe == std::u32string::npos) pe = text.size();
        const Paragraph paragraph(text, pb, pe);
        std::vector<bool> mayBreak;
        if (breakAtWords) mayBreak = rules.opportunities(std::u32string_view(text).substr(pb, pe - pb));

        // A line separator ends a line within the paragraph: the lines
        // between two of them are laid out alone.
        std::size_t sb = pb;
        while (sb <= pe && out.lines.size() < maxLines) {
            // Searched for within the paragraph only: the search would
            // otherwise run on through every paragraph after it.
            const std::size_t se = static_cast<std::size_t>(
                std::find(text.begin() + sb, text.begin() + pe, kLineSeparator) - text.begin());
            // A box of a few lines shows the start of a long stretch only.
            // Where nothing after what it shows changes how that is laid out
            // (wrapping, or a last line clipped or cut at its tail), only a
            // start of the stretch is shaped, twice as long again whenever
            // the lines reach into its last code points, which the rest
            // might shape otherwise.
            const bool startOnly =
                maxLines != SIZE_MAX && mode != LineBreakMode::TruncateHead && mode != LineBreakMode::TruncateMiddle;
            std::size_t shapedEnd = startOnly ? std::min(se, sb + kFirstShaped) : se;
            const std::size_t linesBefore = out.lines.size();
            for (bool shapedEnough = false; !shapedEnough;) {
                const ShapedStretch stretch = paragraph.shapeStretch(maker, sb, shapedEnd);
                const std::size_t reliable = shapedEnd == se ? se : shapedEnd - kShapedMargin;
                shapedEnough =
                    layOutStretch(maker, paragraph, stretch, se, reliable, mayBreak, pb, maxWidth, maxLines, mode, out);
                if (!shapedEnough) {
                    out.lines.resize(linesBefore);
                    shapedEnd = std::min(se, sb + 2 * (shapedEnd - sb));
                }
            }
            sb = se + 1;
        }
        pb = pe + 1;
    }
    return out;
}

}  // namespace

Size sizeWithFont(const std::string& utf8, Font* font, Size constraint, LineBreakMode mode) {
    if (!font || utf8.empty()) return {0, 0};
    std::lock_guard lock(textMutex());
    const Layout l = layout(font, decode(utf8), constraint, mode);
    double w = 0, h = 0;
    for (const Line& line : l.lines) {
        w = std::max(w, line.width);
        h += line.height();
    }
    w = std::min(w, std::max(0.0, constraint.width));
    return {std::ceil(w - 1e-9), std::ceil(h - 1e-9)};
}

LineExtent lineExtent(const std::string& utf8, Font* font) {
    if (!font || utf8.empty()) return {};
    std::lock_guard lock(textMutex());
    // A box one line high: the first line is all that is laid out.
    const Layout l = layout(font, decode(utf8), {1e300, font->lineHeight()}, LineBreakMode::Clip);
    if (l.lines.empty()) return {};
    return {l.lines.front().above, l.lines.front().below};
}

bool drawsInColour(const std::string& utf8, Font* font) {
    if (!font || utf8.empty()) return false;
    std::lock_guard lock(textMutex());
    Font::Face& face = *FontAccess::face(font);
    const std::u32string text = decode(utf8);
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(i > 0 && joinsPrevious(text, i)) && faceFor(face, text, i)->colour) return true;
    return false;
}

// ---------------------------------------------------------------- drawing

namespace {

// FreeType's objects, each handed back to it however the scope ends.
struct StrokerDone {
    void operator()(FT_Stroker stroker) const { FT_Stroker_Done(stroker); }
};
using StrokerOwner = std::unique_ptr<std::remove_pointer_t<FT_Stroker>, StrokerDone>;

struct GlyphDone {
    void operator()(FT_Glyph glyph) const { FT_Done_Glyph(glyph); }
};
using GlyphOwner = std::unique_ptr<std::remove_pointer_t<FT_Glyph>, GlyphDone>;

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
// The glyph becomes its bitmap.
void renderGlyph(GlyphOwner& glyph, double x, double y, Mask& mask, double clipL, double clipR) {
    // Far off the buffer (or not a number): nothing to draw, and no integer to hold it.
    if (!(std::fabs(x) < 1e7 && std::fabs(y) < 1e7)) return;
    const double ix = std::floor(x), iy = std::floor(y);
    FT_Vector origin{static_cast<FT_Pos>(std::lround((x - ix) * 64)), static_cast<FT_Pos>(std::lround(-(y - iy) * 64))};
    FT_Glyph rendered = glyph.get();
    if (FT_Glyph_To_Bitmap(&rendered, FT_RENDER_MODE_NORMAL, &origin, 1) != 0) return;
    (void)glyph.release();  // done by FreeType for the bitmap
    glyph.reset(rendered);
    auto* bg = reinterpret_cast<FT_BitmapGlyph>(rendered);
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
}

// ---------------------------------------------------------------- colour glyphs

// A colour glyph as its face's strike holds it, decoded: BGRA rows with
// premultiplied colour, top row first.
struct ColourStrike {
    int left = 0, top = 0;  // of the picture from the glyph's origin, in strike pixels, y up
    unsigned width = 0, rows = 0;
    std::vector<unsigned char> bgra;
};

// Colour glyphs decoded from their faces' strikes, by strike and glyph: the
// most recently drawn within a budget of bytes. Decoding a strike's PNG costs
// many times what drawing it does, and a label whose text changes draws the
// same emoji again and again. It has a lock of its own; a strike handed out
// stays valid after the cache lets go of it.
class ColourGlyphCache {
public:
    // About a hundred emoji of the colour face's strikes.
    static constexpr std::size_t kBudget = std::size_t(8) << 20;

    std::shared_ptr<const ColourStrike> find(std::uint64_t key) {
        std::lock_guard lock(_mutex);
        auto it = _index.find(key);
        if (it == _index.end()) return nullptr;
        _recent.splice(_recent.begin(), _recent, it->second);
        return it->second->second;
    }

    void keep(std::uint64_t key, std::shared_ptr<const ColourStrike> strike) {
        const std::size_t bytes = costOf(*strike);
        if (bytes > kBudget) return;
        std::lock_guard lock(_mutex);
        if (_index.count(key)) return;
        _recent.emplace_front(key, std::move(strike));
        _index.emplace(key, _recent.begin());
        _bytes += bytes;
        while (_bytes > kBudget) {
            _bytes -= costOf(*_recent.back().second);
            _index.erase(_recent.back().first);
            _recent.pop_back();
        }
    }

private:
    static std::size_t costOf(const ColourStrike& strike) { return sizeof(ColourStrike) + strike.bgra.size(); }

    std::mutex _mutex;
    std::list<std::pair<std::uint64_t, std::shared_ptr<const ColourStrike>>> _recent;  // most recent first
    std::unordered_map<std::uint64_t, decltype(_recent)::iterator> _index;
    std::size_t _bytes = 0;
};

ColourGlyphCache& colourGlyphs() {
    static auto& cache = *new ColourGlyphCache();
    return cache;
}

// A colour face's glyph, decoded now or kept from before; null when it has
// no picture. Under the text lock (it may ask FreeType).
std::shared_ptr<const ColourStrike> colourStrike(Font::Face& face, uint32_t glyph) {
    const std::uint64_t key = (std::uint64_t(face.strikeId) << 32) | glyph;
    std::shared_ptr<const ColourStrike> strike = colourGlyphs().find(key);
    if (!strike) {
        auto decoded = std::make_shared<ColourStrike>();
        if (FT_Load_Glyph(face.ft, glyph, FT_LOAD_COLOR) == 0) {
            const FT_GlyphSlot slot = face.ft->glyph;
            const FT_Bitmap& bm = slot->bitmap;
            if (slot->format == FT_GLYPH_FORMAT_BITMAP && bm.pixel_mode == FT_PIXEL_MODE_BGRA && bm.width && bm.rows) {
                decoded->left = slot->bitmap_left;
                decoded->top = slot->bitmap_top;
                decoded->width = bm.width;
                decoded->rows = bm.rows;
                decoded->bgra.resize(std::size_t(bm.width) * bm.rows * 4);
                // A negative pitch holds the rows bottom first.
                const unsigned absPitch = static_cast<unsigned>(std::abs(bm.pitch));
                for (unsigned r = 0; r < bm.rows; ++r) {
                    const unsigned stored = bm.pitch < 0 ? bm.rows - 1 - r : r;
                    std::memcpy(&decoded->bgra[std::size_t(r) * bm.width * 4],
                                bm.buffer + std::size_t(stored) * absPitch, std::size_t(bm.width) * 4);
                }
            }
        }
        // A glyph without a picture is kept too, so that it is not asked for again.
        strike = decoded;
        colourGlyphs().keep(key, std::move(decoded));
    }
    return strike->width ? strike : nullptr;
}

// Colour glyphs (emoji) over the target, grown like a Mask: premultiplied
// red, green, blue and alpha per pixel.
struct ColourLayer {
    int width = 0, height = 0, pad = 0;
    std::vector<float> p;

    ColourLayer(int w, int h, int pd)
        : width(w + 2 * pd), height(h + 2 * pd), pad(pd), p(std::size_t(width) * height * 4, 0.f) {}
    const float* at(int x, int y) const {  // target coordinates; null outside
        x += pad;
        y += pad;
        if (x < 0 || y < 0 || x >= width || y >= height) return nullptr;
        return &p[(std::size_t(y) * width + x) * 4];
    }
};

// For each target pixel in [low, high) along one axis that a strike's
// `count` pixels scaled by `scale` from `origin` touch, from `first` on: the
// strike pixels in it and the share of the target pixel each covers.
using Spans = std::vector<std::vector<std::pair<unsigned, float>>>;
Spans spansOf(double origin, unsigned count, double scale, int low, int high, int& first) {
    first = std::max(low, static_cast<int>(std::floor(origin)));
    const int last = std::min(high, static_cast<int>(std::ceil(origin + count * scale)));
    Spans out(static_cast<std::size_t>(std::max(0, last - first)));
    for (int t = first; t < last; ++t) {
        const double u0 = std::max(0.0, (t - origin) / scale), u1 = std::min(double(count), (t + 1 - origin) / scale);
        for (unsigned k = static_cast<unsigned>(u0); k < count && k < u1; ++k) {
            const double share = (std::min(u1, k + 1.0) - std::max(u0, double(k))) * scale;
            if (share > 0) out[std::size_t(t - first)].emplace_back(k, static_cast<float>(share));
        }
    }
    return out;
}

// A colour glyph placed on the target: its picture scaled by `scale` from the
// strike to the font's size, with its origin at (x, y), keeping columns
// within [clipL, clipR).
struct PlacedColourGlyph {
    std::shared_ptr<const ColourStrike> strike;
    double scale, x, y, clipL, clipR;
};

// Paints a placed colour glyph over what `layer` holds. No FreeType: the
// picture was decoded before.
void paintColourGlyph(const PlacedColourGlyph& placed, ColourLayer& layer) {
    const ColourStrike& strike = *placed.strike;
    const double scale = placed.scale;
    const double ox = placed.x + strike.left * scale, oy = placed.y - strike.top * scale;
    if (!(std::fabs(ox) < 1e7 && std::fabs(oy) < 1e7)) return;
    // Only the pixels of the layer: a huge glyph costs no more than the layer.
    int firstX = 0, firstY = 0;
    const Spans columns = spansOf(ox, strike.width, scale, -layer.pad, layer.width - layer.pad, firstX);
    const Spans rows = spansOf(oy, strike.rows, scale, -layer.pad, layer.height - layer.pad, firstY);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const int my = firstY + static_cast<int>(r) + layer.pad;
        for (std::size_t c = 0; c < columns.size(); ++c) {
            const int tx = firstX + static_cast<int>(c), mx = tx + layer.pad;
            if (tx + 0.5 < placed.clipL || tx + 0.5 >= placed.clipR) continue;
            float bgra[4] = {0, 0, 0, 0};
            for (const auto& [sy, wy] : rows[r]) {
                const unsigned char* line = &strike.bgra[std::size_t(sy) * strike.width * 4];
                for (const auto& [sx, wx] : columns[c])
                    for (int k = 0; k < 4; ++k) bgra[k] += line[4 * sx + k] * wx * wy;
            }
            const float src[4] = {bgra[2] / 255.f, bgra[1] / 255.f, bgra[0] / 255.f, bgra[3] / 255.f};
            float* d = &layer.p[(std::size_t(my) * layer.width + mx) * 4];
            for (int k = 0; k < 4; ++k) d[k] = src[k] + d[k] * (1 - src[3]);
        }
    }
}

// ---------------------------------------------------------------- painting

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

// Where the shadow falls and how far it spreads, bounded: a shadow cast
// from farther away than the buffer is wide or high cannot land in it, and a
// blur beyond a hundred pixels of deviation shows as nothing but a faint
// wash anyway. `pad` is how far the masks reach beyond the target for it.
struct ShadowGeometry {
    int pad = 0;
    double sigma = 0;
    double offX = 0, offY = 0;  // y up, as the style gives it
};

ShadowGeometry shadowGeometry(const TextStyle& style, const Bitmap& bitmap) {
    ShadowGeometry g;
    if (!style.shadow) return g;
    const double reach = std::max(bitmap.width, bitmap.height) + 1.0;
    auto bounded = [reach](double v) { return std::isfinite(v) ? std::clamp(v, -reach, reach) : 0.0; };
    const double blur = style.shadow->blur;
    g.sigma = std::isfinite(blur) ? std::clamp(blur / 2, 0.0, 100.0) : 0.0;
    g.offX = bounded(style.shadow->offset.width);
    g.offY = bounded(style.shadow->offset.height);
    g.pad = static_cast<int>(std::ceil(std::max(std::fabs(g.offX), std::fabs(g.offY)) + 3 * g.sigma)) + 1;
    return g;
}

// What a text's glyphs paint, over the target grown by the shadow's reach:
// the coverage of the fill and of the stroke, and the colour glyphs.
struct GlyphPaint {
    Mask fill;
    std::optional<Mask> stroke;
    std::vector<PlacedColourGlyph> colour;

    GlyphPaint(const Bitmap& bitmap, int pad, bool stroked) : fill(bitmap.width, bitmap.height, pad) {
        if (stroked) stroke.emplace(bitmap.width, bitmap.height, pad);
    }
};

// A stroker for outlines `width` pixels across, or none when FreeType has none.
StrokerOwner makeStroker(double width) {
    FT_Stroker stroker = nullptr;
    if (FT_Stroker_New(library(), &stroker) != 0) return nullptr;
    StrokerOwner owner(stroker);
    FT_Stroker_Set(stroker, static_cast<FT_Fixed>(std::lround(width / 2 * 64)), FT_STROKER_LINECAP_ROUND,
                   FT_STROKER_LINEJOIN_ROUND, 0);
    return owner;
}

// Renders an outline glyph of `face` at (x, y) into the fill mask, and its
// ring into the stroke mask when there is a stroker; made bolder with
// `embolden` (see emboldens()).
void renderOutlineGlyph(Font::Face& face, uint32_t glyphIndex, bool embolden, double x, double y, double clipL,
                        double clipR, FT_Stroker stroker, GlyphPaint& paint) {
    if (!loadOutline(face, glyphIndex, embolden)) return;
    FT_Glyph loaded = nullptr;
    if (FT_Get_Glyph(face.ft->glyph, &loaded) != 0) return;
    GlyphOwner glyph(loaded);
    if (stroker) {
        FT_Glyph copy = nullptr;
        if (FT_Glyph_Copy(glyph.get(), &copy) == 0) {
            GlyphOwner ring(copy);
            FT_Glyph stroked = ring.get();
            if (FT_Glyph_Stroke(&stroked, stroker, 1) == 0) {
                (void)ring.release();  // done by FreeType for the stroked one
                ring.reset(stroked);
                renderGlyph(ring, x, y, *paint.stroke, clipL, clipR);
            }
        }
    }
    renderGlyph(glyph, x, y, paint.fill, clipL, clipR);
}

// Lays the text out in `rect` and renders its glyphs into `paint`: all the
// work that asks FreeType, HarfBuzz and fontconfig, under the text lock.
// False when there is nothing to draw.
bool renderGlyphs(const std::string& utf8, Rect rect, Font* font, LineBreakMode mode, TextAlignment alignment,
                  const TextStyle& style, const Bitmap& bitmap, GlyphPaint& paint) {
    std::lock_guard lock(textMutex());
    Font::Face& face = *FontAccess::face(font);
    const Layout l = layout(font, decode(utf8), rect.size, mode);
    if (l.lines.empty()) return false;
    StrokerOwner stroker;
    double strokeWidth = 0;
    if (paint.stroke) {
        // Wider than the buffer would cover it whole; the cap keeps the
        // fixed-point radius and the stroked outlines in bounds.
        strokeWidth = std::min(style.stroke->width, 2.0 * std::max(bitmap.width, bitmap.height) + 2);
        stroker = makeStroker(strokeWidth);
    }
    // A line's box holds all of its ink: grown by the stroke's half and a
    // pixel or two that rendering may touch, a box outside the masks paints
    // nothing there, and the lines of a tall box that fall outside the buffer
    // cost no rendering.
    const double reach = strokeWidth / 2 + 2;
    const double masksTop = -paint.fill.pad, masksBottom = bitmap.height + paint.fill.pad;
    const double masksLeft = -paint.fill.pad, masksRight = bitmap.width + paint.fill.pad;
    const double left = rect.origin.x, boxWidth = rect.size.width;
    double top = rect.origin.y;
    for (const Line& line : l.lines) {
        const double lineTop = top;
        const double baseline = top + line.above;
        top += line.height();
        if (lineTop - reach >= masksBottom) break;  // and every line after it
        if (top + reach <= masksTop) continue;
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
        // Glyphs that paint nothing the masks hold, or nothing within the
        // clip, are not rendered: a long clipped line costs what it shows.
        const double shownL = std::max(clipL, masksLeft - reach), shownR = std::min(clipR, masksRight + reach);
        for (const ShapedGlyph& g : line.glyphs) {
            const double gx = x + g.xOffset, gy = baseline - g.yOffset;
            x += g.advance;
            if (gx + g.face->inkReach < shownL || gx - g.face->inkReach > shownR) continue;
            if (!g.face->colour) {
                renderOutlineGlyph(*g.face, g.glyph, emboldens(face, *g.face), gx, gy, clipL, clipR, stroker.get(),
                                   paint);
            } else if (auto strike = colourStrike(*g.face, g.glyph)) {
                paint.colour.push_back({std::move(strike), g.face->bitmapScale, gx, gy, clipL, clipR});
            }
        }
    }
    return true;
}

// The shadow that the painted text casts: its alpha, blurred, over the
// masks' area.
std::vector<float> castShadow(const GlyphPaint& paint, const std::optional<ColourLayer>& colour, double fa, double sa,
                              double sigma) {
    std::vector<float> shadow(paint.fill.a.size(), 0.f);
    for (std::size_t k = 0; k < shadow.size(); ++k) {
        const double ca = colour ? colour->p[4 * k + 3] * fa : 0.0;
        const double f = paint.fill.a[k] * fa, s = paint.stroke ? paint.stroke->a[k] * sa : 0.0;
        const double painted = ca + f * (1 - ca);
        shadow[k] = static_cast<float>(s + painted * (1 - s));
    }
    gaussianBlur(shadow, paint.fill.width, paint.fill.height, sigma);
    return shadow;
}

// Composites what the glyphs paint into the target: the fill with the colour
// glyphs over it (as opaque as the fill), then the stroke over both, the
// shadow beneath them all.
template <bool withColour>
void composite(Bitmap& bitmap, const GlyphPaint& paint, const ColourLayer* colour, const TextStyle& style,
               const ShadowGeometry& geometry, const std::vector<float>& shadow) {
    const TextColor fc = clamped(style.fill);
    const TextColor sc = clamped(style.stroke ? style.stroke->color : TextColor{});
    const TextColor shc = clamped(style.shadow ? style.shadow->color : TextColor{});
    const double fa = fc.alpha, sa = sc.alpha, sha = shc.alpha;
    const Mask& fill = paint.fill;
    const Mask* stroke = paint.stroke ? &*paint.stroke : nullptr;
    // y runs down here and up in the offset's convention.
    const int sdx = static_cast<int>(std::lround(geometry.offX)), sdy = static_cast<int>(std::lround(-geometry.offY));
    const int pad = geometry.pad;
    for (int y = 0; y < bitmap.height; ++y) {
        uint8_t* row = bitmap.data + static_cast<std::size_t>(y) * bitmap.bytesPerRow;
        for (int x = 0; x < bitmap.width; ++x) {
            const double f = fill.at(x, y) * fa;
            const double s = stroke ? stroke->at(x, y) * sa : 0.0;
            double a = s + f * (1 - s);
            double r = sc.red * s + fc.red * f * (1 - s);
            double g = sc.green * s + fc.green * f * (1 - s);
            double b = sc.blue * s + fc.blue * f * (1 - s);
            if constexpr (withColour)
                if (const float* c = colour->at(x, y); c && c[3] > 0) {
                    // The colour glyphs over the fill, under the stroke.
                    const double ca = c[3] * fa;
                    a = s + (ca + f * (1 - ca)) * (1 - s);
                    r = sc.red * s + (c[0] * fa + fc.red * f * (1 - ca)) * (1 - s);
                    g = sc.green * s + (c[1] * fa + fc.green * f * (1 - ca)) * (1 - s);
                    b = sc.blue * s + (c[2] * fa + fc.blue * f * (1 - ca)) * (1 - s);
                }
            if (!shadow.empty()) {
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

}  // namespace

void drawInRect(Bitmap& bitmap, const std::string& utf8, Rect rect, Font* font, LineBreakMode mode,
                TextAlignment alignment, const TextStyle& style) {
    if (!font || utf8.empty() || !bitmap.data || bitmap.width <= 0 || bitmap.height <= 0) return;
    const int bpp = bitmap.format == Bitmap::Gray8 ? 1 : 4;
    if (bitmap.bytesPerRow < bitmap.width * bpp) return;
    const ShadowGeometry geometry = shadowGeometry(style, bitmap);
    GlyphPaint paint(bitmap, geometry.pad, style.stroke && style.stroke->width > 0);
    if (!renderGlyphs(utf8, rect, font, mode, alignment, style, bitmap, paint)) return;

    // From here on only pixels are mixed, without the text lock.
    std::optional<ColourLayer> colour;
    if (!paint.colour.empty()) {
        colour.emplace(bitmap.width, bitmap.height, geometry.pad);
        for (const PlacedColourGlyph& placed : paint.colour) paintColourGlyph(placed, *colour);
    }
    std::vector<float> shadow;
    if (style.shadow)
        shadow = castShadow(paint, colour, clamped(style.fill).alpha,
                            style.stroke ? clamped(style.stroke->color).alpha : 0.0, geometry.sigma);
    // One loop for text with colour glyphs and one without, which stays as
    // lean as it was before there were any.
    if (colour)
        composite<true>(bitmap, paint, &*colour, style, geometry, shadow);
    else
        composite<false>(bitmap, paint, nullptr, style, geometry, shadow);
}

}  // namespace platform
