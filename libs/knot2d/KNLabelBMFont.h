// KNLabelBMFont: text laid out from a bitmap font: a glyph sheet image and an
// FNT text file that says where each glyph sits in the sheet and how it
// advances the pen. One sprite per visible character, all in one sprite
// batch, so a label of any length is one draw call.
//
//   KNLabelBMFont* score = KNLabelBMFont::labelWithString("Score: 0", "fonts/round.fnt");
//   score->setString("Score: 120");            // glyph sprites are reused by index
//   KNLabelBMFont* hint = KNLabelBMFont::labelWithString("Shake the balloon to see who is inside",
//                                                        "fonts/round.fnt", 200, kKNTextAlignmentCenter);
//
// The FNT files are read once and shared through a process-wide cache keyed
// by file name, which the director empties when it purges cached data. A
// file that cannot be read or makes no sense (truncated lines, negative or
// oversized metrics, a second page, character codes beyond 16 bits) is
// logged as "knot2d: Error parsing FNTfile <file>: <reason>" and gives no
// font; a label asked for it is not made.
//
// The lines read, each a key=value list whose values are read by position:
//
//   common lineHeight=32 base=26 scaleW=256 scaleH=256 pages=1 ...
//   page id=0 file="round.png"
//   char id=65 x=2 y=2 width=18 height=24 xoffset=0 yoffset=4 xadvance=19 ...
//   kerning first=65 second=86 amount=-2
//
// Metrics are pixels of the sheet; the label divides them by the content
// scale factor. Characters are UTF-16 code units: glyph i of the label is
// the child sprite whose tag and z-order are i.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "knot2d/KNFontDefinition.h"
#include "knot2d/KNLabelProtocol.h"
#include "knot2d/KNSpriteBatchNode.h"
#include "knot2d/KNTextureAtlas.h"
#include "platform/foundation/Geometry.h"
#include "platform/foundation/Object.h"

class KNSprite;

// One glyph of an FNT file.
struct BMFontDef {
    std::uint16_t charID = 0;
    platform::Rect rect{};      // in the sheet, pixels
    std::int16_t xOffset = 0;   // of the glyph image from the pen
    std::int16_t yOffset = 0;   // from the top of the line
    std::int16_t xAdvance = 0;  // how far the pen moves
};

struct BMFontPadding {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
};

// A parsed FNT file: glyphs, kerning pairs, line height and sheet name.
class KNBMFontConfiguration : public platform::Object {
public:
    // Autoreleased, or null (logged) when the file cannot be read or parsed.
    static KNBMFontConfiguration* configurationWithFNTFile(const std::string& fntFile);

    KNBMFontConfiguration() = default;
    bool initWithFNTfile(const std::string& fntFile);

    // Reads the file found through KNFileUtils; the glyphs' characters, or
    // nothing (logged). The sheet may be as large as the GL allows.
    std::optional<std::u16string> parseConfigFile(const std::string& fntFile);
    // Parses FNT text. `fntFile` is the name the sheet's path is made
    // relative to; pages wider or taller than `maxPageSize` are refused. The
    // error is the reason the text was refused.
    struct ParseError {
        std::string reason;
    };
    std::optional<std::u16string> parseConfigText(const std::string& text, const std::string& fntFile,
                                                  std::int64_t maxPageSize, ParseError* error);

    // The padding of an "info" line (its fields are read but the reader does
    // not call this).
    void parseInfoArguments(const std::string& line);

    const std::string& atlasName() const { return _atlasName; }
    void setAtlasName(const std::string& name) { _atlasName = name; }
    std::int64_t commonHeight() const { return _commonHeight; }
    const BMFontPadding& padding() const { return _padding; }
    // The glyph of a character, or null.
    const BMFontDef* fontDef(std::uint16_t character) const;
    bool hasCharacter(std::uint16_t character) const { return fontDef(character) != nullptr; }
    // Pixels; 0 for a pair without an entry.
    std::int32_t kerningAmount(std::uint16_t first, std::uint16_t second) const;
    std::size_t glyphCount() const { return _fontDefDictionary.size(); }
    std::size_t kerningCount() const { return _kerningDictionary.size(); }

    void purgeFontDefDictionary() { _fontDefDictionary.clear(); }
    void purgeKerningDictionary() { _kerningDictionary.clear(); }

    // "<KNBMFontConfiguration = 0x... | Glphys:95 Kernings:3 | Image = round.png>".
    std::string description() const override;

protected:
    ~KNBMFontConfiguration() override = default;

private:
    std::string _atlasName;
    std::unordered_map<std::uint32_t, BMFontDef> _fontDefDictionary;
    std::int64_t _commonHeight = 0;
    BMFontPadding _padding;
    std::unordered_map<std::int32_t, std::int32_t> _kerningDictionary;
};

// The shared configuration of a file, read on first use; null when the file
// cannot be read.
KNBMFontConfiguration* fntConfigurationCacheLookup(const std::string& fntFile);

class KNLabelBMFont : public KNSpriteBatchNode, public KNLabelProtocol, public KNRGBAProtocol {
public:
    // Empties the process-wide configuration cache.
    static void purgeCachedData();

    // Autoreleased, or null when the font cannot be read. No width means no
    // wrapping.
    static KNLabelBMFont* labelWithString(const std::string& string, const std::string& fntFile);
    static KNLabelBMFont* labelWithString(const std::string& string, const std::string& fntFile, float width,
                                          KNTextAlignment alignment);
    static KNLabelBMFont* labelWithString(const std::string& string, const std::string& fntFile, float width,
                                          KNTextAlignment alignment, platform::Point imageOffset);

    KNLabelBMFont() = default;
    // No text and no font: an empty texture and no glyphs.
    bool init() override;
    bool initWithString(const std::string& string, const std::string& fntFile);
    bool initWithString(const std::string& string, const std::string& fntFile, float width, KNTextAlignment alignment);
    // The designated initialiser. Text without a font asserts "Invalid params
    // for KNLabelBMFont"; a second initialisation asserts "re-init is no
    // longer supported". `imageOffset` (points) moves every glyph's place in
    // the sheet.
    bool initWithString(const std::string& string, const std::string& fntFile, float width, KNTextAlignment alignment,
                        platform::Point imageOffset);

    // --- Text -----------------------------------------------------------------------
    void setString(const std::string& string) override;
    // The laid-out text: after wrapping, with the inserted line breaks.
    std::string string() const override;
    // The text as the caller gave it.
    std::string initialString() const;
    void setCString(const char* string);
    // Stores the text (as the caller's with `update`, else as the laid-out
    // one), lays it out, and with `update` wraps and aligns it.
    void setString(const std::string& string, bool update);

    // Lays out the laid-out text: glyph sprites, positions, content size.
    void createFontChars();
    // Lays out the caller's text again, wraps it to the width and aligns it.
    void updateLabel();
    std::int32_t kerningAmountForFirst(std::uint16_t first, std::uint16_t second) const;

    // --- Layout settings ------------------------------------------------------------
    float width() const { return _width; }
    // 0 or less: no wrapping.
    void setWidth(float width);
    KNTextAlignment alignment() const { return _alignment; }
    void setAlignment(KNTextAlignment alignment);
    const std::string& fntFile() const { return _fntFile; }
    // Switches to another font; false (logged, the old font kept) when it
    // cannot be read.
    bool setFntFile(const std::string& fntFile);
    KNBMFontConfiguration* configuration() const { return _configuration.get(); }
    platform::Point imageOffset() const { return _imageOffset; }
    // Lays the text out again (wrapped and aligned).
    void setAnchorPoint(const platform::Point& anchorPoint) override;

    // Children added or removed from outside are found by tag as before.
    using KNSpriteBatchNode::addChild;
    void addChild(KNNode* child, std::int64_t z, std::int64_t tag) override;
    using KNSpriteBatchNode::removeChild;
    void removeChild(KNNode* child, bool doCleanup) override;
    using KNSpriteBatchNode::removeAllChildrenWithCleanup;
    void removeAllChildrenWithCleanup(bool doCleanup) override;

    // --- Colour and opacity ------------------------------------------------------------
    void setColor(const knColor3B& color) override;
    knColor3B color() const override { return _realColor; }
    knColor3B displayedColor() const override { return _displayedColor; }
    bool isCascadeColorEnabled() const override { return _cascadeColorEnabled; }
    void setCascadeColorEnabled(bool enabled) override { _cascadeColorEnabled = enabled; }
    void updateDisplayedColor(const knColor3B& parentColor) override;
    void setOpacity(std::uint8_t opacity) override;
    std::uint8_t opacity() const override { return _realOpacity; }
    std::uint8_t displayedOpacity() const override { return _displayedOpacity; }
    bool isCascadeOpacityEnabled() const override { return _cascadeOpacityEnabled; }
    void setCascadeOpacityEnabled(bool enabled) override { _cascadeOpacityEnabled = enabled; }
    void updateDisplayedOpacity(std::uint8_t parentOpacity) override;
    void setOpacityModifyRGB(bool modify);
    bool doesOpacityModifyRGB() const { return _opacityModifyRGB; }

protected:
    ~KNLabelBMFont() override;

private:
    // The child sprite tagged `index` (the first, as getChildByTag finds
    // it), through an index of the children by tag.
    KNSprite* glyphAt(std::int64_t index);
    void invalidateGlyphIndex() { _glyphIndexValid = false; }

    std::u16string _string;  // laid out
    std::string _fntFile;
    std::u16string _initialString;  // as given
    float _width = -1;
    KNTextAlignment _alignment = kKNTextAlignmentLeft;
    platform::Ref<KNBMFontConfiguration> _configuration;
    std::uint8_t _displayedOpacity = 255;
    std::uint8_t _realOpacity = 255;
    knColor3B _displayedColor{255, 255, 255};
    knColor3B _realColor{255, 255, 255};
    bool _cascadeOpacityEnabled = true;
    bool _cascadeColorEnabled = true;
    bool _opacityModifyRGB = false;
    platform::Point _imageOffset{};
    bool _initialised = false;
    // Child sprites by tag (the children own them), so that a layout finds
    // each glyph in constant time; rebuilt after a change from outside.
    std::vector<KNSprite*> _glyphs;
    bool _glyphIndexValid = false;
    bool _addingGlyph = false;
};
