// The grids a node can hold in its `grid` property. While the grid is active,
// the node's visit draws the node and its children into the grid's texture
// (beforeDraw ... afterDraw) and the grid then draws that texture through its
// own mesh, whose vertices the grid actions move frame by frame.
//
//   KNGrid3D* grid = KNGrid3D::gridWithSize({10, 8});   // window-size texture
//   node->setGrid(grid);                                // retained by the node
//   grid->setActive(true);
//   grid->setVertex({2, 3}, v);                         // reshape
//
// KNGrid3D is a continuous mesh of (cols + 1) x (rows + 1) shared vertices;
// KNTiledGrid3D is one independent quad per cell. Both store column-major:
// vertex (x, y) at x * (rows + 1) + y, tile (x, y) at x * rows + y. Indices
// are 32-bit; a context without 32-bit indices draws with 16-bit ones, and
// there a grid of more than 65,536 vertices (a KNGrid3D of more, a
// KNTiledGrid3D of more than 16,384 tiles) is refused with a log line.
#pragma once

#include <GLES2/gl2.h>

#include <cstdint>
#include <string>
#include <vector>

#include "knot2d/KNGrabber.h"
#include "knot2d/KNTexture2D.h"
#include "knot2d/knTypes.h"
#include "knot2d/support/KNPointExtension.h"
#include "platform/foundation/Geometry.h"
#include "platform/foundation/Object.h"

class KNNode;
class KNGLProgram;

// One tile: bl has the lowest x and y, tr the highest.
struct knQuad3 {
    knVertex3F bl;
    knVertex3F br;
    knVertex3F tl;
    knVertex3F tr;

    bool operator==(const knQuad3&) const = default;
};

class KNGridBase : public platform::Object {
public:
    KNGridBase() = default;

    // The designated initialiser: the grid draws through `texture`, whose
    // content is upside down when `flipped`.
    bool initWithSize(const platform::Size& gridSize, KNTexture2D* texture, bool flipped);
    // A zeroed texture of the window's size in pixels (power-of-two sides,
    // RGB565 when the view is, else RGBA8888); false when it cannot be made.
    bool initWithSize(const platform::Size& gridSize);

    // "<KNGrid3D = 0x... | Dimensions = 15x10>".
    std::string description() const override;

    // Whether the node's visit uses the grid. Switching it off re-applies the
    // director's projection.
    virtual bool active() const { return _active; }
    void setActive(bool active);
    bool isTextureFlipped() const { return _isTextureFlipped; }
    // Rebuilds the mesh when the value changes.
    void setIsTextureFlipped(bool flipped);

    // A flat projection over the window: its points on all of its pixels.
    void set2DProjection();
    // Called after the node pushed the matrix: drawing goes into the texture.
    virtual void beforeDraw();
    // Called after the node and its children drew: back to the screen, the
    // node's camera applied, then the mesh drawn with the texture.
    virtual void afterDraw(KNNode* target);

    // The mesh operations of the concrete grids; the base raises "GridBase".
    virtual void blit();
    virtual void reuse();
    virtual void calculateVertexPoints();

    std::int32_t reuseGrid() const { return _reuseGrid; }
    void setReuseGrid(std::int32_t reuse) { _reuseGrid = reuse; }
    platform::Size gridSize() const { return _gridSize; }
    platform::Point step() const { return _step; }
    void setStep(const platform::Point& step) { _step = step; }
    KNTexture2D* texture() const { return _texture.get(); }
    void setTexture(KNTexture2D* texture);
    KNGrabber* grabber() const { return _grabber.get(); }
    void setGrabber(KNGrabber* grabber);
    KNGLProgram* shaderProgram() const { return _shaderProgram; }
    void setShaderProgram(KNGLProgram* program) { _shaderProgram = program; }

protected:
    ~KNGridBase() override;

    std::uint64_t columns() const { return static_cast<std::uint64_t>(_gridSize.width); }
    std::uint64_t rows() const { return static_cast<std::uint64_t>(_gridSize.height); }
    // Asserts whole, non-negative coordinates.
    static void checkIntegers(const platform::Point& pos);
    // Texture width, height and content height in points.
    void textureMetrics(float* width, float* height, float* imageHeight) const;
    // The vertices the mesh of this grid size needs (the base: none).
    virtual std::uint64_t meshVertexCount() const { return 0; }
    // The indexed triangles: positions of `vertexSize` floats each.
    void drawMesh(const void* vertices, const knVertex2F* texCoords, const std::vector<GLuint>& indices,
                  bool attributesFirst);

    bool _active = false;
    std::int32_t _reuseGrid = 0;
    platform::Size _gridSize{};
    platform::Ref<KNTexture2D> _texture;
    platform::Point _step{};
    platform::Ref<KNGrabber> _grabber;
    bool _isTextureFlipped = false;
    KNGLProgram* _shaderProgram = nullptr;  // not retained: the shader cache holds it
    std::int32_t _directorProjection = 0;
};

class KNGrid3D : public KNGridBase {
public:
    static KNGrid3D* gridWithSize(const platform::Size& gridSize);
    static KNGrid3D* gridWithSize(const platform::Size& gridSize, KNTexture2D* texture, bool flipped);

    knVertex3F vertex(const platform::Point& pos) const;
    knVertex3F originalVertex(const platform::Point& pos) const;
    void setVertex(const platform::Point& pos, const knVertex3F& vertex);

    void blit() override;
    void reuse() override;
    void calculateVertexPoints() override;

    const std::vector<knVertex3F>& vertices() const { return _vertices; }
    const std::vector<knVertex2F>& texCoordinates() const { return _texCoordinates; }
    const std::vector<GLuint>& indices() const { return _indices; }

protected:
    ~KNGrid3D() override = default;

private:
    std::uint64_t index(const platform::Point& pos) const;
    std::uint64_t meshVertexCount() const override;

    std::vector<knVertex2F> _texCoordinates;
    std::vector<knVertex3F> _vertices;
    std::vector<knVertex3F> _originalVertices;
    std::vector<GLuint> _indices;
};

class KNTiledGrid3D : public KNGridBase {
public:
    static KNTiledGrid3D* gridWithSize(const platform::Size& gridSize);
    static KNTiledGrid3D* gridWithSize(const platform::Size& gridSize, KNTexture2D* texture, bool flipped);

    knQuad3 tile(const platform::Point& pos) const;
    knQuad3 originalTile(const platform::Point& pos) const;
    void setTile(const platform::Point& pos, const knQuad3& coords);

    void blit() override;
    void reuse() override;
    void calculateVertexPoints() override;

    const std::vector<knQuad3>& vertices() const { return _vertices; }
    const std::vector<knVertex2F>& texCoordinates() const { return _texCoordinates; }
    const std::vector<GLuint>& indices() const { return _indices; }

protected:
    ~KNTiledGrid3D() override = default;

private:
    std::uint64_t index(const platform::Point& pos) const;
    std::uint64_t meshVertexCount() const override;

    std::vector<knVertex2F> _texCoordinates;
    std::vector<knQuad3> _vertices;
    std::vector<knQuad3> _originalVertices;
    std::vector<GLuint> _indices;
};
