/*
 * Draws the quads of a texture atlas in one call, tinted by a colour uniform. initWithTexture
 * creates the atlas first, because the blend function, colour mode and cell counts are all derived
 * from the texture it holds. setColor keeps the colour as given and passes the base class a
 * version multiplied by the opacity when the colour mode asks for it; setOpacity runs through it
 * again in that mode. Filling the quads is left to subclasses, since updateAtlasValues throws
 * here.
 */
#include "knot2d/KNAtlasNode.h"

#include <GLES2/gl2.h>

#include "knot2d/KNDirector.h"
#include "knot2d/KNGLProgram.h"
#include "knot2d/KNShaderCache.h"
#include "knot2d/KNTexture2D.h"
#include "knot2d/KNTextureAtlas.h"
#include "knot2d/KNTextureCache.h"
#include "knot2d/knGLStateCache.h"
#include "knot2d/knMacros.h"

KNAtlasNode* KNAtlasNode::atlasWithTileFile(const std::string& tile, std::uint64_t tileWidth, std::uint64_t tileHeight,
                                            std::uint64_t itemsToRender) {
    return platform::makeAutoreleased<KNAtlasNode>(
        [&](KNAtlasNode& n) { return n.initWithTileFile(tile, tileWidth, tileHeight, itemsToRender); });
}

bool KNAtlasNode::init() {
    KNAssert(false, "Not supported - Use initWtihTileFile instead");
    return false;
}

bool KNAtlasNode::initWithTileFile(const std::string& tile, std::uint64_t tileWidth, std::uint64_t tileHeight,
                                   std::uint64_t itemsToRender) {
    KNTexture2D* texture = KNTextureCache::sharedTextureCache()->addImage(tile);
    if (!texture) return false;
    // This call is virtual, so a subclass that overrides initWithTexture has its own version run
    // from here too.
    return initWithTexture(texture, tileWidth, tileHeight, itemsToRender);
}

bool KNAtlasNode::initWithTexture(KNTexture2D* texture, std::uint64_t tileWidth, std::uint64_t tileHeight,
                                  std::uint64_t itemsToRender) {
    // init() of this class refuses; the node underneath initialises normally.
    if (!KNNodeRGBA::init()) return false;
    _itemWidth = tileWidth;
    _itemHeight = tileHeight;
    _colorUnmodified = knColor3B{255, 255, 255};
    _opacityModifyRGB = true;
    // Has to be set before updateBlendFunc, which for a premultiplied texture changes only the
    // straight-alpha pair and otherwise keeps what it finds.
    _blendFunc = kKNBlendFuncPremultiplied;

    auto atlas =
        platform::make<KNTextureAtlas>([&](KNTextureAtlas& a) { return a.initWithTexture(texture, itemsToRender); });
    if (!atlas) return false;
    _textureAtlas = atlas;

    updateBlendFunc();
    updateOpacityModifyRGB();
    calculateMaxItems();
    _quadsToDraw = itemsToRender;

    setShaderProgram(KNShaderCache::sharedShaderCache()->programForKey(kKNShader_PositionTexture_uColor));
    // Looked up once and reused by each draw. OpenGL ES ignores writes to location -1, so the tint
    // is then simply not applied.
    _uniformColor = _shaderProgram ? _shaderProgram->uniformLocationForName("u_color") : -1;
    return true;
}

void KNAtlasNode::calculateMaxItems() {
    KNTexture2D* tex = texture();
    // Without an atlas or texture the size is zero and so are both counts. A texture of 256 x 100
    // points with cells of 24 x 32 gives 10 per row (10.67) and 3 per column (3.125); the partial
    // cells are left out.
    const platform::Size size = tex ? tex->contentSize() : platform::Size{};
    // A zero cell has no place in the texture, rather than infinitely many.
    _itemsPerColumn = _itemHeight ? static_cast<std::uint64_t>(size.height / static_cast<double>(_itemHeight)) : 0;
    _itemsPerRow = _itemWidth ? static_cast<std::uint64_t>(size.width / static_cast<double>(_itemWidth)) : 0;
}

void KNAtlasNode::updateAtlasValues() {
    throw platform::Exception("KNAtlasNode:Abstract", "updateAtlasValue not overriden");
}

void KNAtlasNode::draw() {
    knGLEnableServerState(_glServerState);
    KNAssert(_shaderProgram != nullptr, "No shader program set for node: " + description());
    // The program has to be current before the uniforms are set, as OpenGL ES writes them to the
    // program in use.
    _shaderProgram->use();
    _shaderProgram->setUniformsForBuiltins();
    knGLSetBlendFunc(_blendFunc.src, _blendFunc.dst);

    // The bytes become fractions from 0 to 1, so 51 turns into 0.2. The float divisor matters:
    // integer division would give 0 for everything below 255.
    const GLfloat colors[4] = {_displayedColor.r / 255.0f, _displayedColor.g / 255.0f, _displayedColor.b / 255.0f,
                               _displayedOpacity / 255.0f};
    _shaderProgram->setUniformLocationWith4fv(_uniformColor, colors, 1);
    _textureAtlas->drawNumberOfQuads(_quadsToDraw, 0);
}

// --- Colour ----------------------------------------------------------------------------

knColor3B KNAtlasNode::color() const { return _opacityModifyRGB ? _colorUnmodified : _realColor; }

void KNAtlasNode::setColor(const knColor3B& color) {
    knColor3B tmp = color;
    // Kept because the scaling below truncates and cannot be undone. A component of 200 at opacity
    // 128 becomes 25600 / 255, stored as 100.
    _colorUnmodified = color;
    if (_opacityModifyRGB) {
        tmp.r = static_cast<std::uint8_t>(tmp.r * _displayedOpacity / 255);
        tmp.g = static_cast<std::uint8_t>(tmp.g * _displayedOpacity / 255);
        tmp.b = static_cast<std::uint8_t>(tmp.b * _displayedOpacity / 255);
    }
    KNNodeRGBA::setColor(tmp);
}

void KNAtlasNode::setOpacity(std::uint8_t opacity) {
    // The base class takes the opacity first because setColor multiplies by _displayedOpacity.
    // Starting again from _colorUnmodified stops repeated calls from adding up: 200 at opacity 128
    // gives 100 each time, not 100 and then 50.
    KNNodeRGBA::setOpacity(opacity);
    // The colour carries the opacity when the texture is premultiplied.
    if (_opacityModifyRGB) setColor(_colorUnmodified);
}

void KNAtlasNode::setOpacityModifyRGB(bool modify) {
    // color() picks its field by the flag, so it is read before the flag changes. setColor then
    // works the colour out again for the new mode.
    const knColor3B oldColor = color();
    _opacityModifyRGB = modify;
    setColor(oldColor);
}

void KNAtlasNode::updateOpacityModifyRGB() {
    KNTexture2D* tex = texture();
    _opacityModifyRGB = tex && tex->hasPremultipliedAlpha();
}

void KNAtlasNode::updateBlendFunc() {
    KNTexture2D* tex = texture();
    const bool premultiplied = tex && tex->hasPremultipliedAlpha();
    // A missing texture counts as straight alpha. This branch replaces whatever blend function was
    // set, so a custom one has to be set again after setTexture.
    if (!premultiplied) {
        _blendFunc = kKNBlendFuncStraightAlpha;
    } else if (_blendFunc == kKNBlendFuncStraightAlpha) {
        // Only the choice made above for an earlier straight-alpha texture is
        // undone; premultiplied colours blended as straight alpha draw dark.
        _blendFunc = kKNBlendFuncPremultiplied;
    }
}

// --- Texture ---------------------------------------------------------------------------

KNTexture2D* KNAtlasNode::texture() const { return _textureAtlas ? _textureAtlas->texture() : nullptr; }

void KNAtlasNode::setTexture(KNTexture2D* texture) {
    // The atlas must exist by now. It takes the texture first because both updates below read it
    // back through texture().
    _textureAtlas->setTexture(texture);
    updateBlendFunc();
    updateOpacityModifyRGB();
}

// Only the reference changes: the blend function, colour mode, cell counts and number of quads to
// draw stay as they were, so a caller whose new atlas differs has to update them.
void KNAtlasNode::setTextureAtlas(KNTextureAtlas* atlas) { _textureAtlas = atlas; }
