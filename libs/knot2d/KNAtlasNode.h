// KNAtlasNode: a node that draws a row of equally sized cells cut from one
// texture, all through one texture atlas and one draw call, tinted by a colour
// uniform. Subclasses decide which cell goes where (updateAtlasValues); the
// character-map label (KNLabelAtlas) is the one the engine uses.
//
// The texture is read as a grid of cells, row by row from its top left:
//
//   itemsPerRow    = texture width (points) / item width,  truncated
//   itemsPerColumn = texture height (points) / item height, truncated
//
// A cell larger than the texture leaves no cell at all (0 per row); the
// subclasses then write empty quads rather than divide by zero.
#pragma once

#include <cstdint>
#include <string>

#include "knot2d/KNNode.h"
#include "knot2d/KNTextureAtlas.h"
#include "knot2d/knTypes.h"

class KNTexture2D;

class KNAtlasNode : public KNNodeRGBA, public KNTextureProtocol {
public:
    // Autoreleased, or null when the image cannot be loaded.
    static KNAtlasNode* atlasWithTileFile(const std::string& tile, std::uint64_t tileWidth, std::uint64_t tileHeight,
                                          std::uint64_t itemsToRender);

    KNAtlasNode() = default;
    // Asserts "Not supported - Use initWtihTileFile instead".
    bool init() override;
    // The texture from the shared texture cache; false when it cannot load.
    bool initWithTileFile(const std::string& tile, std::uint64_t tileWidth, std::uint64_t tileHeight,
                          std::uint64_t itemsToRender);
    // Cells of tileWidth x tileHeight points; an atlas of itemsToRender quads.
    virtual bool initWithTexture(KNTexture2D* texture, std::uint64_t tileWidth, std::uint64_t tileHeight,
                                 std::uint64_t itemsToRender);

    // Cells per row and per column of the atlas texture.
    void calculateMaxItems();
    // Fills the atlas's quads. The base raises "KNAtlasNode:Abstract".
    virtual void updateAtlasValues();

    // One call: the colour uniform, then quadsToDraw quads from slot 0.
    void draw() override;

    // --- Colour -----------------------------------------------------------------
    // The colour as set (before opacity is multiplied in, for premultiplied
    // textures).
    knColor3B color() const override;
    void setColor(const knColor3B& color) override;
    void setOpacity(std::uint8_t opacity) override;
    void setOpacityModifyRGB(bool modify);
    bool doesOpacityModifyRGB() const { return _opacityModifyRGB; }
    // The flag follows the texture: premultiplied alpha multiplies.
    void updateOpacityModifyRGB();
    // Straight-alpha textures blend with (GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    // a premultiplied one brings back (GL_ONE, GL_ONE_MINUS_SRC_ALPHA) in place
    // of that. A blend function the caller chose is left alone.
    void updateBlendFunc();

    // --- Texture and atlas ----------------------------------------------------------
    KNTexture2D* texture() const override;
    // The atlas takes the texture; blend function and colour mode follow it.
    void setTexture(KNTexture2D* texture) override;
    KNTextureAtlas* textureAtlas() const { return _textureAtlas.get(); }
    void setTextureAtlas(KNTextureAtlas* atlas);
    knBlendFunc blendFunc() const override { return _blendFunc; }
    void setBlendFunc(const knBlendFunc& blendFunc) override { _blendFunc = blendFunc; }
    std::uint64_t quadsToDraw() const { return _quadsToDraw; }
    void setQuadsToDraw(std::uint64_t quads) { _quadsToDraw = quads; }

    std::uint64_t itemsPerRow() const { return _itemsPerRow; }
    std::uint64_t itemsPerColumn() const { return _itemsPerColumn; }
    std::uint64_t itemWidth() const { return _itemWidth; }
    std::uint64_t itemHeight() const { return _itemHeight; }

protected:
    ~KNAtlasNode() override = default;

    platform::Ref<KNTextureAtlas> _textureAtlas;
    std::uint64_t _itemsPerRow = 0;
    std::uint64_t _itemsPerColumn = 0;
    std::uint64_t _itemWidth = 0;
    std::uint64_t _itemHeight = 0;
    std::uint64_t _quadsToDraw = 0;
    knBlendFunc _blendFunc = kKNBlendFuncPremultiplied;
    knColor3B _colorUnmodified{255, 255, 255};
    bool _opacityModifyRGB = true;
    std::int32_t _uniformColor = -1;  // "u_color" of the program
};
