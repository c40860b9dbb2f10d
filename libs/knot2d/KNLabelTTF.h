// KNLabelTTF: a sprite whose texture is a line or block of text rendered with
// a TrueType font: an installed one, or a ".ttf" file among the resources,
// which the label registers and then names by its file stem.
//
//   KNLabelTTF* hint = KNLabelTTF::labelWithString("Shake me!", "DejaVu Sans", 32);
//   hint->setColor({255, 200, 0});                            // tints the white text
//   KNLabelTTF* title = KNLabelTTF::labelWithString("Knotterbeast", "Toy.ttf", 48,
//       {300, 120}, kKNTextAlignmentCenter, kKNVerticalTextAlignmentCenter, kKNLineBreakModeWordWrap);
//   title->enableStrokeWithColor({0, 0, 0}, 2, KNUpdateImage::No);
//   title->enableShadowWithOffset({3, -3}, 0.6f, 2, KNUpdateImage::Yes);   // one rebuild for both
//
// Each change of text, font, size, box or alignment re-renders the texture
// at once (the text at font size x the content scale factor, shown at its
// size in points). Plain text renders white and takes the sprite's colour;
// text with a shadow or a stroke renders in its fill colour (black until set),
// with the shadow in black at the shadow's opacity.
#pragma once

#include <cstdint>
#include <string>

#include "knot2d/KNFontDefinition.h"
#include "knot2d/KNLabelProtocol.h"
#include "knot2d/KNSprite.h"
#include "platform/text/Text.h"

// Whether a shadow, stroke or fill change re-renders the texture now, or
// leaves it to a later change.
enum class KNUpdateImage : bool { No = false, Yes = true };

class KNLabelTTF : public KNSprite, public KNLabelProtocol {
public:
    // --- Creation (autoreleased, or null when the text cannot be rendered) -------
    static KNLabelTTF* labelWithString(const std::string& string, const std::string& fontName, double fontSize);
    static KNLabelTTF* labelWithString(const std::string& string, const std::string& fontName, double fontSize,
                                       platform::Size dimensions, KNTextAlignment hAlignment);
    static KNLabelTTF* labelWithString(const std::string& string, const std::string& fontName, double fontSize,
                                       platform::Size dimensions, KNTextAlignment hAlignment,
                                       KNVerticalTextAlignment vAlignment);
    // Top-aligned, with a line-break mode (the alignment types share one
    // integer type, hence the name).
    static KNLabelTTF* labelWithStringAndLineBreakMode(const std::string& string, const std::string& fontName,
                                                       double fontSize, platform::Size dimensions,
                                                       KNTextAlignment hAlignment, KNLineBreakMode lineBreakMode);
    static KNLabelTTF* labelWithString(const std::string& string, const std::string& fontName, double fontSize,
                                       platform::Size dimensions, KNTextAlignment hAlignment,
                                       KNVerticalTextAlignment vAlignment, KNLineBreakMode lineBreakMode);
    static KNLabelTTF* labelWithString(const std::string& string, KNFontDefinition* definition);

    // Older names: the box and alignments first, the font last. One overload
    // serves the "alignment" and "hAlignment" spellings.
    static KNLabelTTF* labelWithString(const std::string& string, platform::Size dimensions, KNTextAlignment hAlignment,
                                       const std::string& fontName, double fontSize) {
        return labelWithString(string, fontName, fontSize, dimensions, hAlignment);
    }
    static KNLabelTTF* labelWithStringAndLineBreakMode(const std::string& string, platform::Size dimensions,
                                                       KNTextAlignment hAlignment, KNLineBreakMode lineBreakMode,
                                                       const std::string& fontName, double fontSize) {
        return labelWithStringAndLineBreakMode(string, fontName, fontSize, dimensions, hAlignment, lineBreakMode);
    }
    static KNLabelTTF* labelWithString(const std::string& string, platform::Size dimensions, KNTextAlignment hAlignment,
                                       KNVerticalTextAlignment vAlignment, KNLineBreakMode lineBreakMode,
                                       const std::string& fontName, double fontSize) {
        return labelWithString(string, fontName, fontSize, dimensions, hAlignment, vAlignment, lineBreakMode);
    }
    static KNLabelTTF* labelWithString(const std::string& string, platform::Size dimensions, KNTextAlignment hAlignment,
                                       KNVerticalTextAlignment vAlignment, const std::string& fontName,
                                       double fontSize) {
        return labelWithString(string, fontName, fontSize, dimensions, hAlignment, vAlignment);
    }

    KNLabelTTF() = default;
    // No text, "Helvetica" 12.
    bool init() override;
    bool initWithString(const std::string& string, const std::string& fontName, double fontSize);
    bool initWithString(const std::string& string, const std::string& fontName, double fontSize,
                        platform::Size dimensions, KNTextAlignment hAlignment);
    bool initWithString(const std::string& string, const std::string& fontName, double fontSize,
                        platform::Size dimensions, KNTextAlignment hAlignment, KNVerticalTextAlignment vAlignment);
    bool initWithStringAndLineBreakMode(const std::string& string, const std::string& fontName, double fontSize,
                                        platform::Size dimensions, KNTextAlignment hAlignment,
                                        KNLineBreakMode lineBreakMode);
    // The designated initialiser. A zero width or height of the box means
    // the text decides its size.
    bool initWithString(const std::string& string, const std::string& fontName, double fontSize,
                        platform::Size dimensions, KNTextAlignment hAlignment, KNVerticalTextAlignment vAlignment,
                        KNLineBreakMode lineBreakMode);
    // Everything from the definition (its font name as it is), with a
    // shadow of opacity 0.5 when the definition's shadow is on.
    bool initWithString(const std::string& string, KNFontDefinition* definition);
    // Older names.
    bool initWithString(const std::string& string, platform::Size dimensions, KNTextAlignment hAlignment,
                        const std::string& fontName, double fontSize) {
        return initWithString(string, fontName, fontSize, dimensions, hAlignment);
    }
    bool initWithStringAndLineBreakMode(const std::string& string, platform::Size dimensions,
                                        KNTextAlignment hAlignment, KNLineBreakMode lineBreakMode,
                                        const std::string& fontName, double fontSize) {
        return initWithStringAndLineBreakMode(string, fontName, fontSize, dimensions, hAlignment, lineBreakMode);
    }

    // "<KNLabelTTF = 0x... | FontSize = 12.0>".
    std::string description() const override;

    // --- Text ---------------------------------------------------------------------
    // A text equal to the current one changes nothing; a label without text
    // holds the empty text, so "" on a new label renders nothing.
    void setString(const std::string& string) override;
    std::string string() const override { return _string; }

    // --- Settings: each re-renders when the value changes and a text is set ------
    const std::string& fontName() const { return _fontName; }
    void setFontName(const std::string& fontName);
    float fontSize() const { return static_cast<float>(_fontSize); }
    void setFontSize(float fontSize);
    platform::Size dimensions() const { return _dimensions; }
    void setDimensions(platform::Size dimensions);
    KNTextAlignment horizontalAlignment() const { return _hAlignment; }
    void setHorizontalAlignment(KNTextAlignment alignment);
    KNVerticalTextAlignment verticalAlignment() const { return _vAlignment; }
    void setVerticalAlignment(KNVerticalTextAlignment alignment);
    KNLineBreakMode lineBreakMode() const { return _lineBreakMode; }

    // --- Shadow, stroke and fill -----------------------------------------------------
    // Offsets and sizes in points; the opacity 0 .. 1, the blur in pixels.
    void enableShadowWithOffset(platform::Size offset, float opacity, float blur, KNUpdateImage update);
    void disableShadowAndUpdateImage(KNUpdateImage update);
    void enableStrokeWithColor(knColor3B color, float size, KNUpdateImage update);
    void disableStrokeAndUpdateImage(KNUpdateImage update);
    void setFontFillColor(knColor3B color, KNUpdateImage update);

    bool shadowEnabled() const { return _shadowEnabled; }
    float shadowOpacity() const { return _shadowOpacity; }
    float shadowBlur() const { return _shadowBlur; }
    platform::Size shadowOffset() const { return _shadowOffset; }
    bool strokeEnabled() const { return _strokeEnabled; }
    knColor3B strokeColor() const { return _strokeColor; }
    float strokeSize() const { return _strokeSize; }
    knColor3B fontFillColor() const { return _textFillColor; }

    // --- Font definitions ------------------------------------------------------------
    // The label's settings as a definition (autoreleased), in points.
    KNFontDefinition* getFontDefinition();
    // Takes every setting from the definition, as initWithString does, and
    // re-renders.
    void setFontDefinition(KNFontDefinition* definition);
    // The settings as a definition, in pixels when `adjust` (the size, box,
    // stroke and shadow offset times the content scale factor; the blur as it
    // is). Autoreleased.
    KNFontDefinition* prepareFontDefinitionAndAdjustForResolution(bool adjust);

    // The family to ask the text renderer for: a name ending in ".ttf" (in
    // any case) is a resource file, which is registered and named by its file
    // stem; any other name is returned as it is.
    static std::string getFontName(const std::string& fontName);

    // Renders the texture from the current settings; false (keeping the old
    // texture) when the text cannot be rendered.
    bool updateTexture();

protected:
    ~KNLabelTTF() override = default;

private:
    void takeSettingsFrom(KNFontDefinition* definition);
    void rebuildIfShowingText();
    // The label's font at `pointSize`, opened once and kept while the name
    // and size stay: opening it is most of a text change's cost.
    platform::Font* openedFont(double pointSize);

    platform::Size _dimensions{};
    KNTextAlignment _hAlignment = kKNTextAlignmentLeft;
    KNVerticalTextAlignment _vAlignment = kKNVerticalTextAlignmentTop;
    std::string _fontName;
    double _fontSize = 0;
    KNLineBreakMode _lineBreakMode = kKNLineBreakModeWordWrap;
    std::string _string;
    bool _hasString = false;  // set by the first effective setString
    bool _shadowEnabled = false;
    float _shadowOpacity = 0;
    float _shadowBlur = 0;
    platform::Size _shadowOffset{};
    bool _strokeEnabled = false;
    knColor3B _strokeColor{0, 0, 0};
    float _strokeSize = 0;
    knColor3B _textFillColor{0, 0, 0};
    platform::Ref<platform::Font> _font;  // see openedFont
    std::string _openedFontName;
    double _openedFontSize = 0;
};
