// Reading FNT files, and laying out, wrapping and aligning bitmap-font text.
//
// Each line of an FNT file is split at "=" into pieces; piece 0 is the text
// before the first "=" (the line's kind and its first key), and every later
// piece starts with one value, followed by the next key's name. Values are
// read by position, as the files have always been written:
//
//   "char id" | "65 x" | "2 y" | "2 width" | "18 height" | "24 xoffset" | ...
//
// A file is refused, with one log line, when it is not UTF-8 text, lacks a
// common or page line, has more than one page, or has a value out of its
// range: glyph codes and kerning codes beyond 16 bits, negative sizes,
// glyphs outside the sheet, sheets larger than the GL allows.
#include "knot2d/KNLabelBMFont.h"

#include <algorithm>
#include <climits>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>

#include "knot2d/KNConfiguration.h"
#include "knot2d/KNDirector.h"
#include "knot2d/KNSprite.h"
#include "knot2d/KNTexture2D.h"
#include "knot2d/KNTextureAtlas.h"
#include "knot2d/KNTextureCache.h"
#include "knot2d/knMacros.h"
#include "knot2d/support/KNArray.h"
#include "knot2d/support/KNFileUtils.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/UTF16.h"

using platform::Point;
using platform::Rect;
using platform::Size;

namespace {

// --- Reading ------------------------------------------------------------------------

// The integer at the start of `s`: leading blanks, an optional sign, digits.
// Saturates at the 32-bit limits; nothing when no digit follows.
std::optional<std::int64_t> leadingInteger(std::string_view s) {
    // The cursor moves past blanks, then the sign, then the digits. Whatever follows the digits is
    // ignored, so "65 x" gives 65.
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
    // The running value is capped at one above INT_MAX, so the product stays far inside 64 bits
    // however many digits follow, while -2147483648 can still be reached. The final clamp brings a
    // positive overflow back to INT_MAX.
    std::int64_t value = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
        value = std::min<std::int64_t>(value * 10 + (s[i] - '0'), std::int64_t{INT_MAX} + 1);
    value = negative ? -value : value;
    return std::clamp<std::int64_t>(value, INT_MIN, INT_MAX);
}

// Gives one piece more than there are "=" signs, so an empty line yields one empty piece. The
// pieces are views into the line and must not outlive its text.
std::vector<std::string_view> splitPieces(std::string_view line) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t eq = line.find('=', start);
        pieces.push_back(line.substr(start, eq == std::string_view::npos ? std::string_view::npos : eq - start));
        if (eq == std::string_view::npos) break;
        start = eq + 1;
    }
    return pieces;
}

// substr stops at the end of the line, so a line shorter than the prefix compares unequal instead
// of reading past it.
bool startsWith(std::string_view line, std::string_view prefix) { return line.substr(0, prefix.size()) == prefix; }

// The reasons a line is refused.
struct LineError {
    std::string reason;
};

// Values 1 .. count of the line's pieces; a missing or non-numeric one is a
// truncated line.
std::optional<std::vector<std::int64_t>> readValues(std::string_view line, std::size_t count, LineError& error) {
    const std::vector<std::string_view> pieces = splitPieces(line);
    std::vector<std::int64_t> values;
    // Counting starts at 1 because piece 0 holds the line's kind and first key, not a value.
    // Pieces beyond count are ignored, which lets a line carry further keys.
    for (std::size_t i = 1; i <= count; ++i) {
        std::optional<std::int64_t> v = i < pieces.size() ? leadingInteger(pieces[i]) : std::nullopt;
        if (!v) {
            error.reason = "truncated line '" + std::string(line.substr(0, 80)) + "'";
            return std::nullopt;
        }
        values.push_back(*v);
    }
    return values;
}

// Both ends belong to the range.
bool inRange(std::int64_t v, std::int64_t low, std::int64_t high) { return v >= low && v <= high; }

// The slash is dropped here and put back by joinPath: "fonts/a.fnt" and "a.png" become
// "fonts/a.png", while a font file without a directory leaves the image name as it is.
std::string directoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string joinPath(const std::string& directory, const std::string& name) {
    if (directory.empty()) return name;
    return directory + "/" + name;
}

// The process-wide configuration cache, by file name as given.
std::map<std::string, platform::Ref<KNBMFontConfiguration>>& configurationCache() {
    // The map is allocated once and not freed, so no destructor runs for it at exit and fonts are
    // not released during static destruction.
    static auto& cache = *new std::map<std::string, platform::Ref<KNBMFontConfiguration>>();
    return cache;
}

// --- Layout helpers ---------------------------------------------------------------------

// Line breaks as the text system counts them.
bool isNewline(char16_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

// Blanks that are not line breaks.
bool isWhitespace(char16_t c) {
    return c == ' ' || c == '\t' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

// --- KNBMFontConfiguration ------------------------------------------------------------

KNBMFontConfiguration* fntConfigurationCacheLookup(const std::string& fntFile) {
    // Only successful loads are stored, so a file that failed is tried again on the next request.
    // The cache's reference ends with purgeCachedData, so a user who keeps the configuration needs
    // a reference of its own, as the label does with _configuration.
    auto& cache = configurationCache();
    if (auto found = cache.find(fntFile); found != cache.end()) return found->second.get();
    KNBMFontConfiguration* configuration = KNBMFontConfiguration::configurationWithFNTFile(fntFile);
    if (configuration) cache[fntFile] = configuration;
    return configuration;
}

KNBMFontConfiguration* KNBMFontConfiguration::configurationWithFNTFile(const std::string& fntFile) {
    return platform::makeAutoreleased<KNBMFontConfiguration>(
        [&](KNBMFontConfiguration& c) { return c.initWithFNTfile(fntFile); });
}

// The tables are emptied first, so glyphs and kernings of an earlier file cannot mix with the new
// ones.
bool KNBMFontConfiguration::initWithFNTfile(const std::string& fntFile) {
    _fontDefDictionary.clear();
    _kerningDictionary.clear();
    return parseConfigFile(fntFile).has_value();
}

// Reads the whole file into memory and leaves the checking to parseConfigText. The result holds
// the character codes in file order, or nothing after a failure, which has then been logged.
std::optional<std::u16string> KNBMFontConfiguration::parseConfigFile(const std::string& fntFile) {
    const std::optional<std::string> path = KNFileUtils::sharedFileUtils()->fullPathForFilename(fntFile);
    std::string text;
    bool read = false;
    if (path) {
        std::ifstream in(*path, std::ios::binary);
        std::ostringstream contents;
        contents << in.rdbuf();
        // Copying through rdbuf leaves the state of the input stream as opening it left it, so
        // this tells a file that did not open. An empty file passes here and is refused by the
        // parser.
        read = in.good() || in.eof();
        text = contents.str();
    }
    if (!read) {
        platform::log("knot2d: Error parsing FNTfile %s: %s", fntFile.c_str(), "the file cannot be read");
        return std::nullopt;
    }
    ParseError error;
    const auto maxSize = static_cast<std::int64_t>(KNConfiguration::sharedConfiguration()->maxTextureSize());
    std::optional<std::u16string> characters = parseConfigText(text, fntFile, maxSize, &error);
    if (!characters) platform::log("knot2d: Error parsing FNTfile %s: %s", fntFile.c_str(), error.reason.c_str());
    return characters;
}

// Walks the text line by line, chooses by prefix how to read a line, and fills the glyph and
// kerning tables as it goes. Checks that need the whole file wait until after the loop, so the
// common and page lines may stand anywhere. Lines of an unknown kind are skipped.
std::optional<std::u16string> KNBMFontConfiguration::parseConfigText(const std::string& text,
                                                                     const std::string& fntFile,
                                                                     std::int64_t maxPageSize, ParseError* error) {
    // Each refusal goes through here, so a failed parse leaves no half-filled glyph or kerning
    // table. The error pointer may be null.
    auto fail = [&](std::string reason) -> std::optional<std::u16string> {
        _fontDefDictionary.clear();
        _kerningDictionary.clear();
        if (error) error->reason = std::move(reason);
        return std::nullopt;
    };
    if (!platform::isValidUTF8(text)) return fail("the file is not UTF-8 text");

    std::u16string characters;
    bool haveCommon = false;
    bool havePage = false;
    std::int64_t pageWidth = 0, pageHeight = 0;
    LineError lineError;
    std::string_view rest(text);
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        // On a last line without a line break, end is npos: substr then takes the remainder, and
        // rest becomes empty, which ends the loop.
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);

        if (startsWith(line, "info face")) continue;
        if (startsWith(line, "common lineHeight")) {
            // Five values reach as far as the page count. The second is read to keep the positions
            // right, and is then ignored.
            auto v = readValues(line, 5, lineError);
            if (!v) return fail(lineError.reason);
            // lineHeight, base (unused), scaleW, scaleH, pages.
            const std::int64_t lineHeight = (*v)[0], width = (*v)[2], height = (*v)[3], pages = (*v)[4];
            if (!inRange(lineHeight, 0, 0xFFFF)) return fail("line height out of range");
            if (width <= 0 || height <= 0 || width > maxPageSize || height > maxPageSize)
                return fail("KNLabelBMFont: page can't be larger than supported");
            if (pages != 1) return fail("KNBitfontAtlas: only supports 1 page");
            _commonHeight = lineHeight;
            pageWidth = width;
            pageHeight = height;
            haveCommon = true;
        } else if (startsWith(line, "page id")) {
            const std::vector<std::string_view> pieces = splitPieces(line);
            const std::optional<std::int64_t> id = pieces.size() > 1 ? leadingInteger(pieces[1]) : std::nullopt;
            // An empty optional also differs from 0, so a page line without a readable id is
            // refused by the same test as one with id 1.
            if (id != 0) return fail("XXX: LabelBMFont only supports 1 page");
            // file="name.png": the text between the first two quotes.
            const std::string_view value = pieces.size() > 2 ? pieces[2] : std::string_view();
            const std::size_t open = value.find('"');
            // Without an opening quote, close becomes npos too, so the test below covers both
            // missing quotes. The second half of that test refuses an empty name.
            const std::size_t close = open == std::string_view::npos ? open : value.find('"', open + 1);
            if (close == std::string_view::npos || close == open + 1)
                return fail("LabelBMFont file could not be found");
            _atlasName = joinPath(directoryOf(fntFile), std::string(value.substr(open + 1, close - open - 1)));
            havePage = true;
        } else if (startsWith(line, "chars c")) {
            // A "chars count" line also begins with "char", so it has to be caught before the
            // glyph branch, which would refuse it as truncated because it has one value instead of
            // eight.
            continue;
        } else if (startsWith(line, "char")) {
            // The eight values are id, x, y, width, height, xoffset, yoffset and xadvance. Later
            // keys on the line are not read.
            auto v = readValues(line, 8, lineError);
            if (!v) return fail(lineError.reason);
            const std::vector<std::int64_t>& f = *v;
            if (!inRange(f[0], 0, 0xFFFF)) return fail("character id out of range");
            // Only the sign is checked here, since the page size may not be known yet. The far
            // edges are compared with the page after the loop.
            if (f[1] < 0 || f[2] < 0 || f[3] < 0 || f[4] < 0) return fail("negative glyph rectangle");
            // These three are stored in 16 bits, so they are checked before the casts below could
            // cut them.
            if (!inRange(f[5], INT16_MIN, INT16_MAX) || !inRange(f[6], INT16_MIN, INT16_MAX) ||
                !inRange(f[7], INT16_MIN, INT16_MAX))
                return fail("glyph offset or advance out of range");
            BMFontDef def;
            def.charID = static_cast<std::uint16_t>(f[0]);
            def.rect = Rect{{double(f[1]), double(f[2])}, {double(f[3]), double(f[4])}};
            def.xOffset = static_cast<std::int16_t>(f[5]);
            def.yOffset = static_cast<std::int16_t>(f[6]);
            def.xAdvance = static_cast<std::int16_t>(f[7]);
            // A repeated id replaces the earlier glyph in the table, yet appears twice in the
            // returned characters.
            _fontDefDictionary[def.charID] = def;
            characters.push_back(static_cast<char16_t>(def.charID));
        } else if (startsWith(line, "kerning first")) {
            auto v = readValues(line, 3, lineError);
            if (!v) return fail(lineError.reason);
            const std::vector<std::int64_t>& f = *v;
            if (!inRange(f[0], 0, 0xFFFF) || !inRange(f[1], 0, 0xFFFF)) return fail("kerning character out of range");
            if (!inRange(f[2], INT16_MIN, INT16_MAX)) return fail("kerning amount out of range");
            // The first code takes the upper 16 bits and the second the lower: 65 and 86 give 65 *
            // 65536 + 86 = 4259926. The shift is done unsigned, so a first code of 0x8000 or more
            // may reach the sign bit without signed overflow. kerningAmount must build its key in
            // the same way.
            const auto key = static_cast<std::int32_t>((static_cast<std::uint32_t>(f[0]) << 16) |
                                                       (static_cast<std::uint32_t>(f[1]) & 0xFFFF));
            _kerningDictionary[key] = static_cast<std::int32_t>(f[2]);
        }
    }
    if (!haveCommon) return fail("no common line");
    if (!havePage) return fail("LabelBMFont file could not be found");
    // Touching the page's edge is allowed: on a page 256 wide, a glyph at x 240 may be 16 wide but
    // not 17.
    for (const auto& [id, def] : _fontDefDictionary) {
        if (def.rect.origin.x + def.rect.size.width > double(pageWidth) ||
            def.rect.origin.y + def.rect.size.height > double(pageHeight))
            return fail("glyph " + std::to_string(id) + " lies outside the page");
    }
    return characters;
}

void KNBMFontConfiguration::parseInfoArguments(const std::string& line) {
    // padding=top,right,bottom,left is the tenth value of an info line.
    const std::vector<std::string_view> pieces = splitPieces(line);
    // A line with too few pieces leaves the padding as it was.
    if (pieces.size() <= 10) return;
    std::int32_t values[4] = {0, 0, 0, 0};
    std::string_view rest = pieces[10];
    // Takes the number before each comma, so "1,2,3,4 spacing" gives 1, 2, 3 and 4. A number that
    // is missing or unreadable counts as 0, and a short list leaves the remaining sides at 0.
    for (int k = 0; k < 4; ++k) {
        values[k] = static_cast<std::int32_t>(leadingInteger(rest).value_or(0));
        const std::size_t comma = rest.find(',');
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
    }
    _padding.top = values[0];
    _padding.right = values[1];
    _padding.bottom = values[2];
    _padding.left = values[3];
}

// Null means that the font lacks the character. The pointer leads into the glyph table, so it must
// not be kept across another parse or beyond the life of the configuration.
const BMFontDef* KNBMFontConfiguration::fontDef(std::uint16_t character) const {
    auto found = _fontDefDictionary.find(character);
    return found == _fontDefDictionary.end() ? nullptr : &found->second;
}

// The order of the pair matters, as first and second fill different halves of the key. A pair that
// is not listed has no kerning, which gives 0, and a font without kernings skips the search.
std::int32_t KNBMFontConfiguration::kerningAmount(std::uint16_t first, std::uint16_t second) const {
    if (_kerningDictionary.empty()) return 0;
    const auto key = static_cast<std::int32_t>((std::uint32_t{first} << 16) | (std::uint32_t{second} & 0xFFFF));
    auto found = _kerningDictionary.find(key);
    return found == _kerningDictionary.end() ? 0 : found->second;
}

std::string KNBMFontConfiguration::description() const {
    return platform::format("<%s = %p | Glphys:%d Kernings:%d | Image = %s>", className().c_str(),
                            static_cast<const void*>(this), static_cast<int>(_fontDefDictionary.size()),
                            static_cast<int>(_kerningDictionary.size()), _atlasName.c_str());
}

// --- KNLabelBMFont: creation --------------------------------------------------------------

void KNLabelBMFont::purgeCachedData() { configurationCache().clear(); }

// A width of -1 turns wrapping off, because updateLabel wraps only for widths above 0.
KNLabelBMFont* KNLabelBMFont::labelWithString(const std::string& string, const std::string& fntFile) {
    return labelWithString(string, fntFile, -1, kKNTextAlignmentLeft, Point{});
}

KNLabelBMFont* KNLabelBMFont::labelWithString(const std::string& string, const std::string& fntFile, float width,
                                              KNTextAlignment alignment) {
    return labelWithString(string, fntFile, width, alignment, Point{});
}

KNLabelBMFont* KNLabelBMFont::labelWithString(const std::string& string, const std::string& fntFile, float width,
                                              KNTextAlignment alignment, Point imageOffset) {
    return platform::makeAutoreleased<KNLabelBMFont>(
        [&](KNLabelBMFont& l) { return l.initWithString(string, fntFile, width, alignment, imageOffset); });
}

KNLabelBMFont::~KNLabelBMFont() = default;

// Makes an empty label without a font. setFntFile can supply the font later.
bool KNLabelBMFont::init() { return initWithString("", "", -1, kKNTextAlignmentLeft, Point{}); }

bool KNLabelBMFont::initWithString(const std::string& string, const std::string& fntFile) {
    return initWithString(string, fntFile, -1, kKNTextAlignmentLeft, Point{});
}

bool KNLabelBMFont::initWithString(const std::string& string, const std::string& fntFile, float width,
                                   KNTextAlignment alignment) {
    return initWithString(string, fntFile, width, alignment, Point{});
}

// The other initialisers end here. The font and its sheet are loaded first, then the batch node is
// set up with the sheet, then the settings the layout reads, and the text is set last.
bool KNLabelBMFont::initWithString(const std::string& string, const std::string& fntFile, float width,
                                   KNTextAlignment alignment, Point imageOffset) {
    KNAssert(!_initialised, "re-init is no longer supported");
    // A label may lack a font only while its text is empty, since without a configuration no glyph
    // can be laid out.
    KNAssert(!fntFile.empty() || string.empty(), "Invalid params for KNLabelBMFont");

    platform::Ref<KNTexture2D> texture;
    if (!fntFile.empty()) {
        KNBMFontConfiguration* configuration = fntConfigurationCacheLookup(fntFile);
        if (!configuration) return false;
        _configuration = configuration;
        _fntFile = fntFile;
        texture = KNTextureCache::sharedTextureCache()->addImage(configuration->atlasName());
        if (!texture) {
            platform::log("knot2d: KNLabelBMFont: cannot load the glyph sheet %s of %s",
                          configuration->atlasName().c_str(), fntFile.c_str());
            return false;
        }
    } else {
        // The batch node is still given a texture object, though one without an image, and the
        // code below can ask it about premultiplied alpha.
        texture = platform::make<KNTexture2D>();
    }

    const std::u16string text = platform::toUTF16(string);
    // Room for one quad per UTF-16 unit, the most that createFontChars can need for this text
    // before wrapping.
    if (!KNSpriteBatchNode::initWithTexture(texture, text.size())) return false;
    _initialised = true;
    _width = width;
    _alignment = alignment;
    // Colour and opacity, like the premultiplied flag and the image offset below, must be in place
    // before setString at the end, because new glyph sprites copy them as they are made.
    _displayedOpacity = _realOpacity = 255;
    _displayedColor = _realColor = knColor3B{255, 255, 255};
    _cascadeOpacityEnabled = _cascadeColorEnabled = true;
    setContentSize(Size{});
    _opacityModifyRGB = texture->hasPremultipliedAlpha();
    // Straight to the node: there is nothing to lay out yet.
    KNNode::setAnchorPoint(Point{0.5, 0.5});
    _imageOffset = imageOffset;
    setString(string, true);
    return true;
}

// --- Text ----------------------------------------------------------------------------------

void KNLabelBMFont::setString(const std::string& string) { setString(string, true); }

// This is the text as laid out, so it contains the line breaks that wrapping put in. initialString
// gives the text as it was set.
std::string KNLabelBMFont::string() const { return platform::fromUTF16(_string); }

std::string KNLabelBMFont::initialString() const { return platform::fromUTF16(_initialString); }

void KNLabelBMFont::setCString(const char* string) { setString(std::string(string ? string : "")); }

// With update set, the text becomes the new source text and the whole layout runs. Without it, the
// text is only laid out as given, which is how updateLabel uses it for its unwrapped and wrapped
// passes.
void KNLabelBMFont::setString(const std::string& string, bool update) {
    std::u16string text = platform::toUTF16(string);
    if (update) {
        _initialString = std::move(text);
        // updateLabel lays the new text out from the start, so laying out
        // the old one here first would be thrown away.
        updateLabel();
        return;
    }
    // The children are hidden rather than removed, and createFontChars shows those it uses again.
    // Sprites left over from a longer text therefore stay hidden and ready for reuse.
    _string = std::move(text);
    if (_children)
        for (platform::Object* child : *_children) static_cast<KNNode*>(child)->setVisible(false);
    createFontChars();
}

// Finds the sprite whose tag is a character index. The children are scanned once into a table
// indexed by tag, and later calls read the table until a change of children invalidates it.
// Returns null when the index is out of range or has no sprite.
KNSprite* KNLabelBMFont::glyphAt(std::int64_t index) {
    if (!_glyphIndexValid) {
        _glyphs.clear();
        const std::uint64_t count = _children ? _children->count() : 0;
        // Tags beyond the text and the children are never asked for.
        const auto limit = static_cast<std::int64_t>(count + _string.size() + 1);
        if (_children) {
            for (platform::Object* object : *_children) {
                auto* sprite = dynamic_cast<KNSprite*>(object);
                // The upper limit keeps a child with a huge tag from growing the table to that
                // size. Children that are not sprites, or that have negative tags, are passed
                // over.
                if (!sprite || sprite->tag() < 0 || sprite->tag() >= limit) continue;
                const auto tag = static_cast<std::size_t>(sprite->tag());
                if (_glyphs.size() <= tag) _glyphs.resize(tag + 1, nullptr);
                // When two sprites share a tag, the first in child order is kept.
                if (!_glyphs[tag]) _glyphs[tag] = sprite;
            }
        }
        _glyphIndexValid = true;
    }
    if (index < 0 || static_cast<std::uint64_t>(index) >= _glyphs.size()) return nullptr;
    return _glyphs[static_cast<std::size_t>(index)];
}

void KNLabelBMFont::addChild(KNNode* child, std::int64_t z, std::int64_t tag) {
    KNSpriteBatchNode::addChild(child, z, tag);
    // createFontChars enters its own new sprites in the table, so dropping the table for them
    // would force a full scan of the children after each new glyph.
    if (!_addingGlyph) invalidateGlyphIndex();
}

void KNLabelBMFont::removeChild(KNNode* child, bool doCleanup) {
    // The table may still point at the child about to be removed, so it is given up before the
    // base class lets go of that child.
    invalidateGlyphIndex();
    KNSpriteBatchNode::removeChild(child, doCleanup);
}

void KNLabelBMFont::removeAllChildrenWithCleanup(bool doCleanup) {
    invalidateGlyphIndex();
    KNSpriteBatchNode::removeAllChildrenWithCleanup(doCleanup);
}

std::int32_t KNLabelBMFont::kerningAmountForFirst(std::uint16_t first, std::uint16_t second) const {
    return _configuration ? _configuration->kerningAmount(first, second) : 0;
}

// Places one sprite per character the font knows, working in the font's pixels and dividing by the
// content scale factor when a value goes to a sprite or to the content size. Lines run from the
// top down, while y grows upwards from the label's bottom. Existing sprites are reused through
// glyphAt, and missing ones are created. Without text or a configuration it does nothing.
void KNLabelBMFont::createFontChars() {
    if (_string.empty() || !_configuration) return;
    const double factor = static_cast<double>(knContentScaleFactor);
    const std::int64_t commonHeight = _configuration->commonHeight();

    std::int64_t lines = 1;
    // The last character is left out, so a line break at the very end adds no height: "a\nb" has
    // two lines, "a\n" one.
    for (std::size_t i = 0; i + 1 < _string.size(); ++i)
        if (_string[i] == u'\n') ++lines;
    const std::int64_t totalHeight = commonHeight * lines;
    // The bottom of the first line: with a line height of 20 and three lines it is 40, and each
    // break lowers it by 20 until the last line stands at 0.
    std::int64_t nextFontPositionY = commonHeight * lines - commonHeight;
    std::int64_t nextFontPositionX = 0;
    std::int64_t longestLine = 0;
    char16_t prev = 0xFFFF;
    const BMFontDef* last = nullptr;
    KNTexture2D* sheet = texture();

    for (std::size_t i = 0; i < _string.size(); ++i) {
        const char16_t c = _string[i];
        if (c == u'\n') {
            nextFontPositionX = 0;
            nextFontPositionY -= commonHeight;
            continue;
        }
        const BMFontDef* def = _configuration->fontDef(c);
        // A character without a glyph takes no space and leaves prev alone, so kerning applies
        // between the glyphs on either side of it.
        if (!def) continue;

        const std::int32_t kerning = kerningAmountForFirst(prev, c);
        // The sheet's pixels become points here. The image offset is added after the division, so
        // it is itself in points, and it moves the origin without changing the size.
        Rect rect{{def->rect.origin.x / factor + _imageOffset.x, def->rect.origin.y / factor + _imageOffset.y},
                  {def->rect.size.width / factor, def->rect.size.height / factor}};

        // The tag is the index in _string, counting breaks and unknown characters too. updateLabel
        // relies on this to get from a character to its sprite.
        const auto tag = static_cast<std::int64_t>(i);
        KNSprite* glyph = glyphAt(tag);
        if (glyph) {
            glyph->setVisible(true);
        } else {
            auto made = platform::make<KNSprite>([&](KNSprite& s) { return s.initWithTexture(sheet, rect); });
            // Tells addChild that this sprite is entered in the table by the lines below, so that
            // the table stays valid.
            _addingGlyph = true;
            addChild(made.get(), tag, tag);
            _addingGlyph = false;
            glyph = made.get();
            if (_glyphs.size() <= static_cast<std::size_t>(tag))
                _glyphs.resize(static_cast<std::size_t>(tag) + 1, nullptr);
            _glyphs[static_cast<std::size_t>(tag)] = glyph;
            // A new sprite has to be given the label's colour state by hand. Reused ones received
            // it as children, when the label's colour or opacity last changed.
            glyph->setOpacityModifyRGB(_opacityModifyRGB);
            glyph->updateDisplayedColor(_displayedColor);
            glyph->updateDisplayedOpacity(_displayedOpacity);
        }
        // Needed for reused sprites as well, since the same index may now hold a different
        // character.
        glyph->setTextureRect(rect, false, rect.size);

        // Positions are glyph centres. With the pen at 30, an x offset of 2, a width of 18 and a
        // kerning of -1, x is 30 + 2 + 9 - 1 = 40. On the bottom line, with a line height of 32, a
        // y offset of 6 and a height of 20, y is 26 - 10 = 16.
        const double x = double(nextFontPositionX + def->xOffset) + def->rect.size.width / 2 + kerning;
        const double y = double(nextFontPositionY + (commonHeight - def->yOffset)) - def->rect.size.height / 2;
        glyph->setPosition(Point{x / factor, y / factor});

        nextFontPositionX += def->xAdvance + kerning;
        longestLine = std::max(longestLine, nextFontPositionX);
        prev = c;
        last = def;
    }

    // If the last glyph is 22 wide but advances by 18, the label becomes 4 pixels wider, so that
    // its size covers the glyph's right edge.
    double width = double(longestLine);
    // A last glyph that reaches past its advance widens the label.
    if (last && last->xAdvance < last->rect.size.width) width += last->rect.size.width - last->xAdvance;
    setContentSize(Size{width / factor, double(totalHeight) / factor});
}

// Lays out in up to three passes: the source text unwrapped, then the same text with breaks added
// where the width demands them, then a sideways shift of each line for centre or right alignment.
// The later passes measure the sprites that the earlier ones placed, so the order cannot change.
void KNLabelBMFont::updateLabel() {
    // Starting from the source text discards the breaks of the previous wrapping, so repeated
    // calls do not pile them up and a larger width can join lines again.
    setString(platform::fromUTF16(_initialString), false);

    if (_width > 0) {
        // Every character of the text, measured by its glyph in the unwrapped
        // layout (a glyph's tag is its character's index). A line breaks
        // before the word that would reach past the width, once: a word wider
        // than the width stands alone on its line. Characters the font lacks
        // have no glyph and stay in their word.
        std::u16string wrapped;
        // wrapped holds what is settled, and word the characters since the last blank or break.
        // While the word is pending, a break can still be put in front of it.
        std::u16string word;
        // Left edges of the line and the word, once they have a glyph (any
        // value, -1 included, can be an edge: no value marks "unset").
        bool lineStarted = false, wordStarted = false;
        float startOfLine = 0, startOfWord = 0;
        for (std::size_t i = 0; i < _string.size(); ++i) {
            const char16_t c = _string[i];
            if (isNewline(c)) {
                // A break in the text settles the pending word and starts a fresh line, whose left
                // edge is taken from its first glyph.
                wrapped += word;
                wrapped += c;
                word.clear();
                lineStarted = wordStarted = false;
                continue;
            }
            word += c;
            if (isWhitespace(c)) {
                // The blank goes along with the word it ends. The line's left edge stays, and the
                // next glyph starts a new word.
                wrapped += word;
                word.clear();
                wordStarted = false;
                continue;
            }
            KNSprite* glyph = glyphAt(static_cast<std::int64_t>(i));
            // A hidden sprite is a leftover from an earlier text at this index, so its position
            // says nothing about the current character.
            if (!glyph || !glyph->visible()) continue;
            // Sprite positions are centres, so half the width gives the glyph's left and right
            // edges.
            const float half = static_cast<float>(glyph->contentSize().width / 2);
            const auto x = static_cast<float>(glyph->position().x);
            if (!wordStarted) {
                startOfWord = x - half;
                wordStarted = true;
            }
            if (!lineStarted) {
                startOfLine = startOfWord;
                lineStarted = true;
            }
            // With a width of 100, a line from 0 and a word from 80, a glyph ending at 104 breaks
            // the line before the word. The line then starts at 80, so a later glyph ending at 114
            // measures 34 and fits. For the first word of a line both edges are equal, so no break
            // is added.
            if (x + half - startOfLine > _width && startOfLine < startOfWord) {
                while (!wrapped.empty() && isWhitespace(wrapped.back())) wrapped.pop_back();
                wrapped += u'\n';
                startOfLine = startOfWord;
            }
        }
        // The last word has no blank or break after it to settle it.
        wrapped += word;
        // Lays the text out a second time with its breaks. Trimmed blanks and new breaks shift the
        // character indices, so the sprites are dealt out anew by tag, and the alignment below
        // reads these new positions.
        setString(platform::fromUTF16(wrapped), false);
    }

    // The layout already starts its lines at the left, so left alignment needs no shift.
    if (_alignment != kKNTextAlignmentLeft && !_string.empty()) {
        // i adds up the lengths of the earlier lines and lineNumber counts the breaks between
        // them, so i + lineNumber is the index of the line's first character. In "ab\ncd" the
        // second line has i = 2 and lineNumber = 1, which gives 3.
        std::int64_t i = 0;
        std::int64_t lineNumber = 0;
        std::size_t lineStart = 0;
        for (;;) {
            std::size_t lineEnd = lineStart;
            while (lineEnd < _string.size() && !isNewline(_string[lineEnd])) ++lineEnd;
            const auto lineLength = static_cast<std::int64_t>(lineEnd - lineStart);

            // The line's width reaches to the right edge of its last glyph;
            // characters without a glyph at its end do not count.
            KNSprite* lastGlyph = nullptr;
            for (std::int64_t k = lineLength - 1; k >= 0 && !lastGlyph; --k) {
                KNSprite* g = glyphAt(i + lineNumber + k);
                if (g && g->visible()) lastGlyph = g;
            }
            if (lastGlyph) {
                // The cast drops the fraction, so line widths count in whole points.
                const auto lineWidth =
                    static_cast<std::int64_t>(lastGlyph->position().x + lastGlyph->contentSize().width / 2);
                float shift = 0;
                // Halves are cut to whole points: for a label 200 wide and a line of 121, centring
                // shifts by 100 - 60 = 40, and right alignment by 200 - 121 = 79.
                if (_alignment == kKNTextAlignmentCenter)
                    shift =
                        static_cast<float>(static_cast<std::int64_t>(contentSize().width / 2 - double(lineWidth / 2)));
                else if (_alignment == kKNTextAlignmentRight)
                    shift = static_cast<float>(contentSize().width - double(lineWidth));
                if (shift != 0) {
                    for (std::int64_t k = 0; k < lineLength; ++k) {
                        KNSprite* g = glyphAt(i + lineNumber + k);
                        // Characters without a sprite, such as those the font lacks, are skipped.
                        // The height of the line stays as it was laid out.
                        if (g) g->setPosition(Point{g->position().x + shift, g->position().y});
                    }
                }
            }
            i += lineLength;
            ++lineNumber;
            // Tested after the line has been handled, so the last line is aligned too. A text
            // ending in a break runs one more round with an empty line, which finds no glyph and
            // moves nothing.
            if (lineEnd >= _string.size()) break;
            lineStart = lineEnd + 1;
        }
    }
}

// --- Layout settings ----------------------------------------------------------------------

void KNLabelBMFont::setWidth(float width) {
    // Zero or a negative width turns wrapping off, and the new layout then shows the source text
    // with just its own breaks.
    _width = width;
    updateLabel();
}

void KNLabelBMFont::setAlignment(KNTextAlignment alignment) {
    _alignment = alignment;
    updateLabel();
}

bool KNLabelBMFont::setFntFile(const std::string& fntFile) {
    if (fntFile == _fntFile) return true;
    // Both the configuration and its sheet are fetched before a member changes, so a failed load
    // returns false with the label's old font intact.
    KNBMFontConfiguration* configuration = fntConfigurationCacheLookup(fntFile);
    KNTexture2D* sheet =
        configuration ? KNTextureCache::sharedTextureCache()->addImage(configuration->atlasName()) : nullptr;
    if (!sheet) {
        platform::log("knot2d: KNLabelBMFont: Impossible to create font. Please check file: '%s'", fntFile.c_str());
        return false;
    }
    _fntFile = fntFile;
    _configuration = configuration;
    // The sheet has to be switched before the glyphs are laid out, because createFontChars takes
    // the texture for new sprites from the label.
    setTexture(sheet);
    createFontChars();
    return true;
}

void KNLabelBMFont::setAnchorPoint(const Point& anchorPoint) {
    if (anchorPoint == _anchorPoint) return;
    KNSpriteBatchNode::setAnchorPoint(anchorPoint);
    // The whole layout: laying the glyphs out alone would drop the lines'
    // alignment.
    updateLabel();
}

// --- Colour and opacity ----------------------------------------------------------------------

void KNLabelBMFont::setColor(const knColor3B& color) {
    // The displayed colour is set directly first, so that it is right when cascading is off. With
    // cascading on, it is computed again from the parent's colour.
    _displayedColor = _realColor = color;
    if (_cascadeColorEnabled) updateDisplayedColor(inheritedColor(_parent));
}

void KNLabelBMFont::updateDisplayedColor(const knColor3B& parentColor) {
    // Each channel is scaled by the parent's, rounding down: 200 under 128 gives 25600 / 255 =
    // 100, and a parent at 255 leaves it unchanged. The product is formed as int, so it does not
    // overflow 8 bits.
    _displayedColor.r = static_cast<std::uint8_t>(_realColor.r * parentColor.r / 255);
    _displayedColor.g = static_cast<std::uint8_t>(_realColor.g * parentColor.g / 255);
    _displayedColor.b = static_cast<std::uint8_t>(_realColor.b * parentColor.b / 255);
    cascadeColor(_children, _displayedColor);
}

void KNLabelBMFont::setOpacity(std::uint8_t opacity) {
    // Works as setColor does: the value holds as it is without cascading, and is scaled by the
    // inherited opacity with it.
    _displayedOpacity = _realOpacity = opacity;
    if (_cascadeOpacityEnabled) updateDisplayedOpacity(inheritedOpacity(_parent));
}

void KNLabelBMFont::updateDisplayedOpacity(std::uint8_t parentOpacity) {
    // The stored _realOpacity is scaled, not the displayed one, so repeated updates from the
    // parent do not fade the label further.
    _displayedOpacity = static_cast<std::uint8_t>(_realOpacity * parentOpacity / 255);
    cascadeOpacity(_children, _displayedOpacity);
}

void KNLabelBMFont::setOpacityModifyRGB(bool modify) {
    // Kept in the label as well as passed to the present sprites, because createFontChars gives it
    // to glyphs made later.
    _opacityModifyRGB = modify;
    if (_children)
        for (platform::Object* child : *_children)
            if (auto* sprite = dynamic_cast<KNSprite*>(child)) sprite->setOpacityModifyRGB(modify);
}
