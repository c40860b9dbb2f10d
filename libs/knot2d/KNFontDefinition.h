// KNFontDefinition: the font settings a TrueType label hands to the texture's
// text initialiser in one record: name and size, layout box, alignments,
// line-break mode, fill colour, and the optional shadow and stroke.
//
//   auto* def = KNFontDefinition::definitionWithFontName("DejaVu Sans", 24);
//   def->enableStroke(true);
//   def->setStrokeSize(2.5);
//   texture->initWithString("Hello", def);
//
// Every field is a plain stored value; setting one has no side effects.
#pragma once

#include <cstdint>
#include <string>

#include "knot2d/knTypes.h"
#include "platform/foundation/Geometry.h"
#include "platform/foundation/Object.h"

// Horizontal alignment values of the text renderer.
using KNTextAlignment = std::int32_t;
enum : KNTextAlignment {
    kKNTextAlignmentLeft = 0,
    kKNTextAlignmentCenter = 1,
    kKNTextAlignmentRight = 2,
};

// Vertical alignment values of the text renderer.
using KNVerticalTextAlignment = std::int32_t;
enum : KNVerticalTextAlignment {
    kKNVerticalTextAlignmentTop = 0,
    kKNVerticalTextAlignmentCenter = 1,
    kKNVerticalTextAlignmentBottom = 2,
};

// Line-break modes of the text renderer.
using KNLineBreakMode = std::int32_t;
enum : KNLineBreakMode {
    kKNLineBreakModeWordWrap = 0,
    kKNLineBreakModeCharacterWrap = 1,
    kKNLineBreakModeClip = 2,
    kKNLineBreakModeHeadTruncation = 3,
    kKNLineBreakModeTailTruncation = 4,
    kKNLineBreakModeMiddleTruncation = 5,
};

class KNFontDefinition : public platform::Object {
public:
    // Autoreleased; see initWithFontName.
    static KNFontDefinition* definitionWithFontName(const std::string& name, std::int32_t size);

    KNFontDefinition() = default;
    // Holds the name and the size; every other field zero.
    bool initWithFontName(const std::string& name, std::int32_t size);

    const std::string& fontName() const { return _fontName; }
    std::int32_t fontSize() const { return _fontSize; }

    KNTextAlignment alignment() const { return _alignment; }
    void setAlignment(KNTextAlignment alignment) { _alignment = alignment; }
    KNVerticalTextAlignment vertAlignment() const { return _vertAlignment; }
    void setVertAlignment(KNVerticalTextAlignment alignment) { _vertAlignment = alignment; }
    KNLineBreakMode lineBreakMode() const { return _lineBreakMode; }
    void setLineBreakMode(KNLineBreakMode mode) { _lineBreakMode = mode; }
    // A zero width or height: the text decides that measure.
    platform::Size dimensions() const { return _dimensions; }
    void setDimensions(platform::Size dimensions) { _dimensions = dimensions; }
    knColor3B fontFillColor() const { return _fontFillColor; }
    void setFontFillColor(knColor3B color) { _fontFillColor = color; }

    void enableShadow(bool enabled) { _shadowEnabled = enabled; }
    bool shadowEnabled() const { return _shadowEnabled; }
    platform::Size shadowOffset() const { return _shadowOffset; }
    void setShadowOffset(platform::Size offset) { _shadowOffset = offset; }
    // Kept in single precision.
    double shadowBlur() const { return _shadowBlur; }
    void setShadowBlur(double blur) { _shadowBlur = static_cast<float>(blur); }
    // How dark the shadow is drawn, 0 (invisible) to 1; a new definition's is
    // 0, so a caller that enables the shadow says how strong it is. Kept in
    // single precision.
    double shadowOpacity() const { return _shadowOpacity; }
    void setShadowOpacity(double opacity) { _shadowOpacity = static_cast<float>(opacity); }

    void enableStroke(bool enabled) { _strokeEnabled = enabled; }
    bool strokeEnabled() const { return _strokeEnabled; }
    knColor3B strokeColor() const { return _strokeColor; }
    void setStrokeColor(knColor3B color) { _strokeColor = color; }
    // Kept in single precision.
    double strokeSize() const { return _strokeSize; }
    void setStrokeSize(double size) { _strokeSize = static_cast<float>(size); }

private:
    std::string _fontName;
    std::int32_t _fontSize = 0;
    platform::Size _dimensions{};
    KNTextAlignment _alignment = 0;
    KNVerticalTextAlignment _vertAlignment = 0;
    KNLineBreakMode _lineBreakMode = 0;
    knColor3B _fontFillColor{0, 0, 0};
    bool _shadowEnabled = false;
    platform::Size _shadowOffset{};
    float _shadowBlur = 0;
    float _shadowOpacity = 0;
    bool _strokeEnabled = false;
    knColor3B _strokeColor{0, 0, 0};
    float _strokeSize = 0;
};
