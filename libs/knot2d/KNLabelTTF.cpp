/*
 * Turns text and its settings into a texture and shows it as a sprite. The factories run an init
 * overload, and the overloads fill in defaults until one of two initialisers stores the settings
 * and calls setString, which renders through updateTexture. The single-value setters store a
 * changed value and rebuild only once a text has been set. updateTexture reads the stored fields,
 * so a value must be stored before it runs. Text with a shadow or stroke renders through a font
 * definition; plain text uses a font kept open between rebuilds.
 */
#include "knot2d/KNLabelTTF.h"

#include <cctype>
#include <cmath>

#include "knot2d/KNDirector.h"
#include "knot2d/KNShaderCache.h"
#include "knot2d/KNTexture2D.h"
#include "knot2d/support/KNFileUtils.h"
#include "platform/foundation/Log.h"
#include "platform/text/Text.h"
#include "platform/ui/Device.h"

using platform::Size;

namespace {

// The shadow opacity a definition's shadow gets in a label.
constexpr float kDefinitionShadowOpacity = 0.5f;

// Compares the last four characters in lower case, so "Toy.TTF" counts as a font file too.
bool endsWithTTF(const std::string& name) {
    if (name.size() < 4) return false;
    std::string tail = name.substr(name.size() - 4);
    // A plain char may be negative for UTF-8 bytes, and tolower is undefined for such values,
    // hence the cast to unsigned char.
    for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return tail == ".ttf";
}

}  // namespace

// --- Creation ------------------------------------------------------------------------

KNLabelTTF* KNLabelTTF::labelWithString(const std::string& string, const std::string& fontName, double fontSize) {
    return platform::makeAutoreleased<KNLabelTTF>(
        [&](KNLabelTTF& l) { return l.initWithString(string, fontName, fontSize); });
}

KNLabelTTF* KNLabelTTF::labelWithString(const std::string& string, const std::string& fontName, double fontSize,
                                        Size dimensions, KNTextAlignment hAlignment) {
    return platform::makeAutoreleased<KNLabelTTF>(
        [&](KNLabelTTF& l) { return l.initWithString(string, fontName, fontSize, dimensions, hAlignment); });
}

KNLabelTTF* KNLabelTTF::labelWithString(const std::string& string, const std::string& fontName, double fontSize,
                                        Size dimensions, KNTextAlignment hAlignment,
                                        KNVerticalTextAlignment vAlignment) {
    return platform::makeAutoreleased<KNLabelTTF>([&](KNLabelTTF& l) {
        return l.initWithString(string, fontName, fontSize, dimensions, hAlignment, vAlignment);
    });
}

KNLabelTTF* KNLabelTTF::labelWithStringAndLineBreakMode(const std::string& string, const std::string& fontName,
                                                        double fontSize, Size dimensions, KNTextAlignment hAlignment,
                                                        KNLineBreakMode lineBreakMode) {
    return platform::makeAutoreleased<KNLabelTTF>([&](KNLabelTTF& l) {
        return l.initWithStringAndLineBreakMode(string, fontName, fontSize, dimensions, hAlignment, lineBreakMode);
    });
}

KNLabelTTF* KNLabelTTF::labelWithString(const std::string& string, const std::string& fontName, double fontSize,
                                        Size dimensions, KNTextAlignment hAlignment, KNVerticalTextAlignment vAlignment,
                                        KNLineBreakMode lineBreakMode) {
    return platform::makeAutoreleased<KNLabelTTF>([&](KNLabelTTF& l) {
        return l.initWithString(string, fontName, fontSize, dimensions, hAlignment, vAlignment, lineBreakMode);
    });
}

KNLabelTTF* KNLabelTTF::labelWithString(const std::string& string, KNFontDefinition* definition) {
    return platform::makeAutoreleased<KNLabelTTF>([&](KNLabelTTF& l) { return l.initWithString(string, definition); });
}

bool KNLabelTTF::init() { return initWithString("", "Helvetica", 12); }

// Passes a zero box, which sends plain text down the branch of updateTexture that ignores the
// alignments and the line-break mode.
bool KNLabelTTF::initWithString(const std::string& string, const std::string& fontName, double fontSize) {
    return initWithString(string, fontName, fontSize, Size{}, kKNTextAlignmentLeft, kKNVerticalTextAlignmentTop,
                          kKNLineBreakModeWordWrap);
}

bool KNLabelTTF::initWithString(const std::string& string, const std::string& fontName, double fontSize,
                                Size dimensions, KNTextAlignment hAlignment) {
    return initWithString(string, fontName, fontSize, dimensions, hAlignment, kKNVerticalTextAlignmentTop,
                          kKNLineBreakModeWordWrap);
}

bool KNLabelTTF::initWithString(const std::string& string, const std::string& fontName, double fontSize,
                                Size dimensions, KNTextAlignment hAlignment, KNVerticalTextAlignment vAlignment) {
    return initWithString(string, fontName, fontSize, dimensions, hAlignment, vAlignment, kKNLineBreakModeWordWrap);
}

bool KNLabelTTF::initWithStringAndLineBreakMode(const std::string& string, const std::string& fontName, double fontSize,
                                                Size dimensions, KNTextAlignment hAlignment,
                                                KNLineBreakMode lineBreakMode) {
    return initWithString(string, fontName, fontSize, dimensions, hAlignment, kKNVerticalTextAlignmentTop,
                          lineBreakMode);
}

// Writes the fields directly instead of through the setters, so that the one render happens in
// setString, after every setting is in place.
bool KNLabelTTF::initWithString(const std::string& string, const std::string& fontName, double fontSize,
                                Size dimensions, KNTextAlignment hAlignment, KNVerticalTextAlignment vAlignment,
                                KNLineBreakMode lineBreakMode) {
    // The sprite's own start: no texture yet.
    if (!KNSprite::init()) return false;
    setShaderProgram(KNShaderCache::sharedShaderCache()->programForKey(kKNShader_PositionTextureColor));
    _dimensions = dimensions;
    _hAlignment = hAlignment;
    _vAlignment = vAlignment;
    // Registers a ".ttf" file now, before the first render asks for the font by its stem.
    _fontName = getFontName(fontName);
    _fontSize = fontSize;
    _lineBreakMode = lineBreakMode;
    // Comes last because it renders at once from the fields above. On a new label an empty string
    // equals the stored text, so nothing is rendered yet.
    setString(string);
    return true;
}

bool KNLabelTTF::initWithString(const std::string& string, KNFontDefinition* definition) {
    KNAssert(definition != nullptr, "Invalid font definition");
    if (!KNSprite::init()) return false;
    setShaderProgram(KNShaderCache::sharedShaderCache()->programForKey(kKNShader_PositionTextureColor));
    takeSettingsFrom(definition);
    setString(string);
    return true;
}

// Copies the definition into the label without rendering; the callers do that afterwards, through
// setString or updateTexture. The font name does not go through getFontName, so a ".ttf" name is
// neither registered nor cut to its stem here.
void KNLabelTTF::takeSettingsFrom(KNFontDefinition* definition) {
    _dimensions = definition->dimensions();
    _hAlignment = definition->alignment();
    _vAlignment = definition->vertAlignment();
    _fontName = definition->fontName();
    _fontSize = definition->fontSize();
    _lineBreakMode = definition->lineBreakMode();
    // The opacity comes from the constant, not from the definition: a label with shadow opacity
    // 0.6 that is given its own getFontDefinition result ends up at 0.5. KNUpdateImage::No, here
    // and below, keeps shadow, stroke and fill from each causing a render.
    if (definition->shadowEnabled()) {
        enableShadowWithOffset(definition->shadowOffset(), kDefinitionShadowOpacity,
                               static_cast<float>(definition->shadowBlur()), KNUpdateImage::No);
    } else {
        // The label may still have a shadow from earlier settings, so a definition without one has
        // to switch it off.
        disableShadowAndUpdateImage(KNUpdateImage::No);
    }
    if (definition->strokeEnabled()) {
        enableStrokeWithColor(definition->strokeColor(), static_cast<float>(definition->strokeSize()),
                              KNUpdateImage::No);
    } else {
        disableStrokeAndUpdateImage(KNUpdateImage::No);
    }
    setFontFillColor(definition->fontFillColor(), KNUpdateImage::No);
}

std::string KNLabelTTF::description() const {
    return platform::format("<%s = %p | FontSize = %.1f>", className().c_str(), static_cast<const void*>(this),
                            _fontSize);
}

// --- Text and settings -------------------------------------------------------------------

void KNLabelTTF::setString(const std::string& string) {
    // Compared as text: two different texts never count as the same.
    if (string == _string) return;
    // Stored before the render, which reads the field and not the argument.
    _string = string;
    // Stays set even when the text later goes back to empty, so such a label still rebuilds when a
    // setting changes.
    _hasString = true;
    updateTexture();
}

// Settings changed before the first text cause no render of an empty label; they are simply used
// when setString renders.
void KNLabelTTF::rebuildIfShowingText() {
    if (_hasString) updateTexture();
}

void KNLabelTTF::setFontName(const std::string& fontName) {
    // The resolved names are compared: after "Toy.ttf", the name "fonts/Toy.ttf" also resolves to
    // "Toy" and causes no rebuild, although getFontName has looked the file up again by then.
    std::string name = getFontName(fontName);
    if (name == _fontName) return;
    _fontName = std::move(name);
    rebuildIfShowingText();
}

void KNLabelTTF::setFontSize(float fontSize) {
    // The stored size is a double. A label created with 12.5 sees 12.5f as equal, but one created
    // with 12.1 sees 12.1f as a change, because the widened float differs slightly.
    if (static_cast<double>(fontSize) == _fontSize) return;
    _fontSize = fontSize;
    rebuildIfShowingText();
}

// Making either side zero takes plain text out of its box, and the text then decides the texture's
// size.
void KNLabelTTF::setDimensions(Size dimensions) {
    if (dimensions == _dimensions) return;
    _dimensions = dimensions;
    rebuildIfShowingText();
}

void KNLabelTTF::setHorizontalAlignment(KNTextAlignment alignment) {
    if (alignment == _hAlignment) return;
    _hAlignment = alignment;
    rebuildIfShowingText();
}

void KNLabelTTF::setVerticalAlignment(KNVerticalTextAlignment alignment) {
    if (alignment == _vAlignment) return;
    _vAlignment = alignment;
    rebuildIfShowingText();
}

// Each value is compared and stored on its own, so one difference does not keep the others from
// being stored.
void KNLabelTTF::enableShadowWithOffset(Size offset, float opacity, float blur, KNUpdateImage update) {
    bool changed = false;
    if (!_shadowEnabled) {
        _shadowEnabled = true;
        changed = true;
    }
    if (offset != _shadowOffset) {
        _shadowOffset = offset;
        changed = true;
    }
    if (opacity != _shadowOpacity) {
        _shadowOpacity = opacity;
        changed = true;
    }
    if (blur != _shadowBlur) {
        _shadowBlur = blur;
        changed = true;
    }
    // Only a change made by this call counts. Values stored earlier with KNUpdateImage::No are not
    // rendered by repeating them with Yes; they appear with the next change that rebuilds, or
    // after a direct updateTexture.
    if (changed && update == KNUpdateImage::Yes) rebuildIfShowingText();
}

// Offset, opacity and blur keep their values, so enabling the shadow again with the same ones
// changes just the flag, which is enough for a rebuild.
void KNLabelTTF::disableShadowAndUpdateImage(KNUpdateImage update) {
    if (!_shadowEnabled) return;
    _shadowEnabled = false;
    if (update == KNUpdateImage::Yes) rebuildIfShowingText();
}

// Follows the same pattern as enableShadowWithOffset, including the rule that a rebuild needs a
// change made by this very call.
void KNLabelTTF::enableStrokeWithColor(knColor3B color, float size, KNUpdateImage update) {
    bool changed = false;
    if (!_strokeEnabled) {
        _strokeEnabled = true;
        changed = true;
    }
    if (color != _strokeColor) {
        _strokeColor = color;
        changed = true;
    }
    if (size != _strokeSize) {
        _strokeSize = size;
        changed = true;
    }
    if (changed && update == KNUpdateImage::Yes) rebuildIfShowingText();
}

void KNLabelTTF::disableStrokeAndUpdateImage(KNUpdateImage update) {
    if (!_strokeEnabled) return;
    _strokeEnabled = false;
    if (update == KNUpdateImage::Yes) rebuildIfShowingText();
}

// Only text with a shadow or a stroke is rendered in this colour. On a plain label it is stored
// and shows once either of them is enabled.
void KNLabelTTF::setFontFillColor(knColor3B color, KNUpdateImage update) {
    if (color == _textFillColor) return;
    _textFillColor = color;
    if (update == KNUpdateImage::Yes) rebuildIfShowingText();
}

// --- Font definitions ------------------------------------------------------------------------

KNFontDefinition* KNLabelTTF::getFontDefinition() { return prepareFontDefinitionAndAdjustForResolution(false); }

// Calls updateTexture directly, so unlike the single-value setters it renders even when no setting
// differs or no text has been set.
void KNLabelTTF::setFontDefinition(KNFontDefinition* definition) {
    KNAssert(definition != nullptr, "Invalid font definition");
    takeSettingsFrom(definition);
    updateTexture();
}

KNFontDefinition* KNLabelTTF::prepareFontDefinitionAndAdjustForResolution(bool adjust) {
    const double scale = adjust ? static_cast<double>(knContentScaleFactor) : 1.0;
    KNFontDefinition* definition =
        KNFontDefinition::definitionWithFontName(_fontName, static_cast<std::int32_t>(_fontSize * scale));
    definition->setLineBreakMode(_lineBreakMode);
    definition->setAlignment(_hAlignment);
    definition->setVertAlignment(_vAlignment);
    definition->setDimensions(Size{_dimensions.width * scale, _dimensions.height * scale});
    definition->setFontFillColor(_textFillColor);
    definition->enableStroke(_strokeEnabled);
    if (_strokeEnabled) {
        definition->setStrokeColor(_strokeColor);
        definition->setStrokeSize(_strokeSize * scale);
    }
    definition->enableShadow(_shadowEnabled);
    if (_shadowEnabled) {
        definition->setShadowBlur(_shadowBlur);
        definition->setShadowOffset(Size{_shadowOffset.width * scale, _shadowOffset.height * scale});
        // The renderer draws the shadow as dark as the label asked for.
        definition->setShadowOpacity(_shadowOpacity);
    }
    return definition;
}

// For "fonts/Toy.TTF" the file part after the last slash is "Toy.TTF", and cutting four characters
// leaves "Toy". The result comes from the file's name alone, not from anything read inside the
// font.
std::string KNLabelTTF::getFontName(const std::string& fontName) {
    if (!endsWithTTF(fontName)) return fontName;
    // The lookup uses the whole name, folders included. When no file is found nothing is
    // registered, and the stem is returned all the same.
    if (std::optional<std::string> path = KNFileUtils::sharedFileUtils()->fullPathForFilename(fontName)) {
        // A file that cannot be registered still names its family; the
        // renderer then falls back as it does for any unknown font.
        if (!platform::registerFontFile(*path)) platform::log("knot2d: KNLabelTTF: cannot register %s", path->c_str());
    }
    const std::size_t slash = fontName.rfind('/');
    const std::string file = slash == std::string::npos ? fontName : fontName.substr(slash + 1);
    // endsWithTTF has already shown that the last four characters are the extension, so the
    // subtraction cannot wrap.
    return file.substr(0, file.size() - 4);
}

// --- Rendering -------------------------------------------------------------------------------------

platform::Font* KNLabelTTF::openedFont(double pointSize) {
    // A failed opening leaves _font null, so the next call tries again even for the same name and
    // size. The returned pointer is borrowed: _font owns the font and lets go of it when another
    // name or size is opened.
    if (!_font || _openedFontName != _fontName || _openedFontSize != pointSize) {
        _font = platform::Font::fontWithName(_fontName, pointSize);
        _openedFontName = _fontName;
        _openedFontSize = pointSize;
    }
    return _font.get();
}

bool KNLabelTTF::updateTexture() {
    const double f = static_cast<double>(knContentScaleFactor);
    auto texture = platform::make<KNTexture2D>([&](KNTexture2D& t) {
        // The plain calls below carry no shadow or stroke, so either one needs the definition,
        // here with its values in pixels.
        if (_shadowEnabled || _strokeEnabled)
            return t.initWithString(_string, prepareFontDefinitionAndAdjustForResolution(true));
        platform::Font* font = openedFont(_fontSize * f);
        if (!font) return false;
        // One zero side is enough to drop the box: 300 x 0 renders unboxed. A 300 x 120 box at a
        // scale factor of 2 is rendered as 600 x 240 pixels.
        if (_dimensions.width == 0 || _dimensions.height == 0) return t.initWithString(_string, font);
        return t.initWithString(_string, Size{_dimensions.width * f, _dimensions.height * f}, _hAlignment, _vAlignment,
                                _lineBreakMode, font);
    });
    // Leaves before the sprite is touched, so it goes on showing its earlier texture.
    if (!texture) return false;

    // Only a factor of exactly 2 counts as retina; any other gets the standard type for the
    // device.
    const bool retina = knContentScaleFactor == 2.0f;
    if (platform::Device::current()->userInterfaceIdiom() == platform::UserInterfaceIdiom::Pad)
        texture->setResolutionType(retina ? kKNResolutioniPadRetinaDisplay : kKNResolutioniPad);
    else
        texture->setResolutionType(retina ? kKNResolutioniPhoneRetinaDisplay : kKNResolutioniPhone);

    setTexture(texture);
    // Each text gives a texture of its own size, so the sprite's rectangle is set again to cover
    // the whole of the new one.
    setTextureRect(platform::Rect{{0, 0}, texture->contentSize()});
    return true;
}
