// Text for the engine and the views: fonts by name, measuring a string in a
// box, and drawing it into a caller's pixel buffer. Fonts come from the
// system through fontconfig or from files the application registers; text is
// shaped with HarfBuzz and rasterised with FreeType.
//
// One unit is one pixel of the target buffer: a font of point size 24 draws
// 24-pixel em squares, and the caller scales sizes and boxes for the screen.
//
//   platform::Font* font = platform::Font::fontWithName("DejaVu Sans", 24);
//   platform::Size s = platform::sizeWithFont("Hello", font, {200, 1e9}, platform::LineBreakMode::WordWrap);
//   std::vector<uint8_t> pixels(64 * 32);
//   platform::Bitmap bitmap{pixels.data(), 64, 32, 64, platform::Bitmap::Gray8};
//   platform::drawInRect(bitmap, "Hello", {{0, 0}, {64, 32}}, font,
//                        platform::LineBreakMode::WordWrap, platform::TextAlignment::Center, {});
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Geometry.h"
#include "platform/foundation/Object.h"

namespace platform {

// How text that does not fit the box's width is laid out. The values are
// fixed: the engine passes them through as integers.
//
// Every mode fills the box line by line, at most as many lines as the box's
// height holds (always at least one). Word wrap breaks lines where the
// Unicode line breaking rules allow (after spaces and hyphens, between
// ideographs, between the words of scripts written without spaces; a word
// wider than the box breaks between characters); character wrap breaks
// between any two characters. The other modes wrap like word wrap,
// but the last line that fits takes the rest of its paragraph: clip cuts it
// at the box's edge, the truncating modes replace its head, tail or middle by
// an ellipsis so that it fits.
enum class LineBreakMode : int {
    WordWrap = 0,
    CharacterWrap = 1,
    Clip = 2,
    TruncateHead = 3,
    TruncateTail = 4,
    TruncateMiddle = 5,
};

// Horizontal placement of each line in the box; fixed values as above.
enum class TextAlignment : int {
    Left = 0,
    Center = 1,
    Right = 2,
};

// A font face at a size. Immutable; safe to share between threads.
class Font : public Object {
    friend Construction;

public:
    // The font that answers to `name`, or null when none does. A name is a
    // family name ("DejaVu Sans"), a full or PostScript name
    // ("DejaVuSans-Bold"), the file stem or family of a registered font file,
    // or one of the names the game's content uses for the system's own
    // fonts ("Helvetica", "HelveticaNeue-Light", ...), which draw with the
    // system font. Sizes outside (0, 16384] give null. Autoreleased.
    static Font* fontWithName(const std::string& name, double pointSize);

    // The system font: DejaVu Sans. Null only when it is not installed.
    static Font* systemFontOfSize(double pointSize);

    // The name the font was asked for by.
    const std::string& name() const { return _name; }
    // The family of the face that draws it.
    const std::string& familyName() const { return _familyName; }
    double pointSize() const { return _pointSize; }

    // Distances from the baseline in pixels: the ascender is above it
    // (positive), the descender below it (negative). Lines are lineHeight()
    // apart.
    double ascender() const { return _ascender; }
    double descender() const { return _descender; }
    double lineHeight() const { return _lineHeight; }

    std::string description() const override;

    struct Face;  // the loaded face; private to the implementation

protected:
    ~Font() override;

private:
    Font() = default;
    friend struct FontAccess;

    std::string _name;
    std::string _familyName;
    double _pointSize = 0;
    double _ascender = 0;
    double _descender = 0;
    double _lineHeight = 0;
    std::shared_ptr<Face> _face;
};

// Registers the fonts in a ".ttf", ".otf" or ".ttc" file for this process.
// Afterwards fontWithName() finds them by the file's stem ("fonts/Toy.ttf"
// answers to "Toy") and by their family and PostScript names, before any
// installed font of the same name. False
// when the file cannot be read or holds no font; registering a file again
// changes nothing and answers true.
[[nodiscard]] bool registerFontFile(const std::string& path);

// The folders fonts are read from: the font configuration's font and cache
// folders, and those of the files registered in this process.
std::vector<std::string> fontFolders();

// A caller's pixel buffer, top-left origin, y down. Gray8 holds one coverage
// byte per pixel (no alpha: text composites over what is there). The RGBA
// form holds R, G, B, A bytes with premultiplied colour.
struct Bitmap {
    enum Format { Gray8, RGBA8Premultiplied };

    uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    int bytesPerRow = 0;
    Format format = Gray8;
};

struct TextColor {
    double red = 0, green = 0, blue = 0, alpha = 1;  // 0 .. 1, not premultiplied
};

// How drawInRect paints the glyphs: the fill, then an optional stroke centred
// on the outlines, with an optional shadow of both beneath.
struct TextStyle {
    TextColor fill{1, 1, 1, 1};

    struct Stroke {
        TextColor color{0, 0, 0, 1};
        double width = 1;  // pixels across, half inside the outline and half outside
    };
    std::optional<Stroke> stroke;

    // The offset follows the convention of the drawing spaces the engine
    // grew up with, where y runs up: a positive height puts the shadow ABOVE
    // the text (towards row 0 of the buffer), a positive width to the right.
    // The blur is a radius in pixels (a Gaussian of half that deviation).
    struct Shadow {
        Size offset;
        double blur = 0;
        TextColor color{0, 0, 0, 1.0 / 3};
    };
    std::optional<Shadow> shadow;
};

// The size `utf8` takes when drawn with `font` in a box of `constraint`
// (use a huge value for "unbounded") with `mode`: the width of the longest
// line, no wider than the box, by the height of the lines, both rounded up
// to whole pixels. A line is as tall as the font's line height, or taller
// where the ink of its glyphs reaches above the font's ascender or below the
// rest of that height (Thai tone marks stacked over vowels, letters with
// two marks, emoji): its box holds all of its ink. The box holds as many
// lines as its height does at the font's line height (at least one), even
// where such lines come out taller. An empty string measures 0 x 0. Invalid
// UTF-8 measures as if each bad byte were U+FFFD; combining marks (of a
// combining class other than 0) past 30 in a row are left out, as Unicode's
// stream-safe format bounds them. Every line break ends a
// line: "\n", "\r", "\r\n" and U+2029 end a paragraph too, U+2028 ends a
// line within its paragraph.
Size sizeWithFont(const std::string& utf8, Font* font, Size constraint, LineBreakMode mode);

// How far the box of the line `utf8` makes with `font` reaches above its
// baseline and below it (see sizeWithFont): for runs of text in several
// fonts set on one baseline. The first line's, when `utf8` holds several;
// both 0 for empty text or no font.
struct LineExtent {
    double above = 0, below = 0;
};
LineExtent lineExtent(const std::string& utf8, Font* font);

// Whether `utf8` drawn with `font` paints colour glyphs (emoji, from a
// colour face it falls back to). A Gray8 buffer shows them as their
// lightness only: a caller that wants their colours draws such text into an
// RGBA buffer.
bool drawsInColour(const std::string& utf8, Font* font);

// Draws `utf8` into `bitmap`, laid out in `rect` as sizeWithFont lays it out
// in rect's size: each line in its box, the first at rect's top (its
// baseline one ascender below, or lower by as much as its marks reach
// above the ascender), each line placed by `alignment`, its runs of right-to-left and left-to-right text in
// the order the Unicode bidirectional algorithm shows them in the line's
// paragraph: every line of a paragraph in the paragraph's direction, that of
// its first strong character. Pixels outside the bitmap are skipped; glyphs
// may overhang the rect. A null font draws nothing.
//
// Characters the font has no glyph for draw with an installed face that has
// them (fontconfig's fallback), at the font's size on the font's lines;
// emoji draw from a colour face in their own colours, as opaque as the fill.
// The stroke outlines only the other glyphs. Safe to call from several
// threads at once; they take turns only while glyphs are rendered.
void drawInRect(Bitmap& bitmap, const std::string& utf8, Rect rect, Font* font, LineBreakMode mode,
                TextAlignment alignment, const TextStyle& style);

}  // namespace platform
