/*
 * Captures a node's drawing in a texture and draws that texture back as a mesh whose vertices can
 * be moved. beforeDraw sets a flat projection and opens the grabber; afterDraw closes it, restores
 * the director's projection, applies the target's camera and calls the subclass's blit. KNGrid3D
 * shares vertices between neighbouring cells, so its surface bends as one sheet, while
 * KNTiledGrid3D gives each tile four of its own, so tiles can move apart. Both keep the current
 * vertices beside an original set, which reuse replaces with the current one.
 */
#include "knot2d/KNGrid.h"

#include <cstdio>
#include <new>

#include "knot2d/KNCamera.h"
#include "knot2d/KNConfiguration.h"
#include "knot2d/KNDirector.h"
#include "knot2d/KNGLProgram.h"
#include "knot2d/KNGrabber.h"
#include "knot2d/KNNode.h"
#include "knot2d/KNShaderCache.h"
#include "knot2d/KNTexture2D.h"
#include "knot2d/device/KNGLView.h"
#include "knot2d/knGLStateCache.h"
#include "knot2d/knMacros.h"
#include "mxmath/mat4.h"
#include "mxmath/matrix.h"
#include "platform/foundation/Log.h"
#include "platform/gles/GLLayer.h"

using platform::Point;
using platform::Size;

// --- KNGridBase ------------------------------------------------------------------------

bool KNGridBase::initWithSize(const Size& gridSize, KNTexture2D* texture, bool flipped) {
    // Texture, flip flag and step have to be set before calculateVertexPoints runs, because the
    // mesh is built from them.
    _active = false;
    _reuseGrid = 0;
    _gridSize = gridSize;
    setTexture(texture);
    _isTextureFlipped = flipped;
    const Size content = texture->contentSize();
    // The size of one cell: content of 480x320 with a grid of 16x10 gives a step of 30x32. Both
    // sides of gridSize must be nonzero.
    _step = Point{content.width / gridSize.width, content.height / gridSize.height};
    _grabber = platform::make<KNGrabber>([](KNGrabber& g) { return g.init(); });
    if (!_grabber) return false;
    _grabber->grab(texture);
    _shaderProgram = KNShaderCache::sharedShaderCache()->programForKey(kKNShader_PositionTexture);
    // 16-bit indices reach 65535, so exactly 65536 vertices still fit. A KNGrid3D of 255x255 has
    // 256 x 256 = 65536 and passes; 256x256 has 66049 and needs 32-bit indices.
    if (meshVertexCount() > 65536 && !KNConfiguration::sharedConfiguration()->supportsElementIndexUint()) {
        platform::logLine("KNGrid: a grid of " + std::to_string(columns()) + "x" + std::to_string(rows()) + " needs " +
                          std::to_string(meshVertexCount()) +
                          " vertices, more than 16-bit indices reach, and the context has no 32-bit ones");
        return false;
    }
    calculateVertexPoints();
    return true;
}

// Makes a blank texture to capture into, sized from the window in pixels, and passes it to the
// other initialiser unflipped.
bool KNGridBase::initWithSize(const Size& gridSize) {
    KNDirector* director = KNDirector::sharedDirector();
    const Size s = director->winSizeInPixels();
    const std::uint64_t width = knNextPowerOfTwo(static_cast<std::uint64_t>(s.width));
    const std::uint64_t height = knNextPowerOfTwo(static_cast<std::uint64_t>(s.height));
    KNTexture2DPixelFormat format = kKNTexture2DPixelFormat_RGBA8888;
    std::uint64_t bytesPerPixel = 4;
    // Follows the view's colour format: 512x512 texels take 524288 bytes in RGB565 and 1048576 in
    // RGBA8888. Without a view the latter is used.
    if (director->view() && director->view()->pixelFormat() == platform::kGLColorFormatRGB565) {
        format = kKNTexture2DPixelFormat_RGB565;
        bytesPerPixel = 2;
    }
    std::vector<std::uint8_t> zeros;
    try {
        zeros.assign(static_cast<std::size_t>(width * height * bytesPerPixel), 0);
    } catch (const std::bad_alloc&) {
        // Running out of memory for the blank pixels is reported as a failed init, not as an
        // exception.
        return false;
    }
    auto texture = platform::make<KNTexture2D>(
        [&](KNTexture2D& t) { return t.initWithData(zeros.data(), format, width, height, s); });
    if (!texture) return false;
    return initWithSize(gridSize, texture.get(), false);
}

KNGridBase::~KNGridBase() = default;

std::string KNGridBase::description() const {
    char buffer[160];
    std::snprintf(buffer, sizeof buffer, "<%s = %p | Dimensions = %ldx%ld>", className().c_str(),
                  static_cast<const void*>(this), static_cast<long>(_gridSize.width),
                  static_cast<long>(_gridSize.height));
    return buffer;
}

void KNGridBase::setTexture(KNTexture2D* texture) { _texture = texture; }
void KNGridBase::setGrabber(KNGrabber* grabber) { _grabber = grabber; }

void KNGridBase::setActive(bool active) {
    _active = active;
    if (!active) {
        KNDirector* director = KNDirector::sharedDirector();
        // Handing the director its own projection value makes it apply that projection again.
        // Switching the grid on changes nothing but the flag.
        director->setProjection(director->projection());
    }
}

void KNGridBase::setIsTextureFlipped(bool flipped) {
    // A real change rebuilds the whole mesh and so discards moved vertices; the early return
    // spares them when the value is the same.
    if (_isTextureFlipped == flipped) return;
    _isTextureFlipped = flipped;
    calculateVertexPoints();
}

void KNGridBase::set2DProjection() {
    // Every pixel of the texture is drawn: the viewport spans the window's
    // pixels and the projection its points, as the director's own does.
    KNDirector* director = KNDirector::sharedDirector();
    const Size pixels = director->winSizeInPixels();
    const Size points = director->winSize();
    // With 960x640 pixels and 480x320 points, the viewport takes the first pair and the projection
    // the second, so one point covers two pixels each way.
    glViewport(0, 0, static_cast<GLsizei>(pixels.width), static_cast<GLsizei>(pixels.height));
    mxGLMatrixMode(MX_GL_PROJECTION);
    mxGLLoadIdentity();
    mxMat4 ortho;
    mxMat4OrthographicProjection(&ortho, 0, float(points.width), 0, float(points.height), -1, 1);
    mxGLMultMatrix(&ortho);
    // Modelview is left selected and at identity, so the transforms that follow act on it and not
    // on the projection.
    mxGLMatrixMode(MX_GL_MODELVIEW);
    mxGLLoadIdentity();
    knGLProjectionChanged();
}

// Must be paired with afterDraw, which needs the projection saved here. The saving and the matrix
// setup come before the grabber redirects drawing.
void KNGridBase::beforeDraw() {
    _directorProjection = KNDirector::sharedDirector()->projection();
    set2DProjection();
    _grabber->beforeRender(_texture.get());
}

void KNGridBase::afterDraw(KNNode* target) {
    // Closing the capture first sends the blit below to the previous framebuffer and not into the
    // texture it reads from.
    _grabber->afterRender(_texture.get());
    KNDirector::sharedDirector()->setProjection(_directorProjection);
    KNCamera* camera = target->camera();
    if (camera->dirty()) {
        const Point a = target->anchorPointInPoints();
        // The two translations make the anchor point the camera's pivot. The last one acts on a
        // vertex first: with an anchor of (240, 160), that point moves to the origin, is
        // transformed by the camera, and is moved back.
        mxGLTranslatef(float(a.x), float(a.y), 0);
        camera->locate();
        mxGLTranslatef(float(-a.x), float(-a.y), 0);
    }
    knGLBindTexture2DUnit0(_texture->name());
    blit();
}

// A subclass has to override this and the two methods below. calculateVertexPoints is reached from
// init, so without it the grid cannot even be created.
void KNGridBase::blit() { throw platform::Exception("GridBase", "Abstract class needs implementation"); }
void KNGridBase::reuse() { throw platform::Exception("GridBase", "Abstract class needs implementation"); }
void KNGridBase::calculateVertexPoints() {
    throw platform::Exception("GridBase", "Abstract class needs implementation");
}

void KNGridBase::checkIntegers(const Point& pos) {
    // The sign tests come first because converting a negative double to an unsigned integer is
    // undefined. 2.0 survives the round trip and passes; 2.5 comes back as 2 and fails.
    KNAssert(pos.x >= 0 && pos.y >= 0 && pos.x == double(static_cast<std::uint64_t>(pos.x)) &&
                 pos.y == double(static_cast<std::uint64_t>(pos.y)),
             "Numbers must be integers");
}

// Gives the texture's full size and the height of its content in points. At a scale of 2, 1024
// texels become 512; the content height is not divided.
void KNGridBase::textureMetrics(float* width, float* height, float* imageHeight) const {
    // The mesh is in points; at a content scale of 2 a point is two texels.
    const double scale = knContentScaleFactor;
    *width = float(double(_texture->pixelsWide()) / scale);
    *height = float(double(_texture->pixelsHigh()) / scale);
    *imageHeight = float(_texture->contentSize().height);
}

// attributesFirst only decides whether the vertex attributes are enabled before or after the
// program and its uniforms are set.
void KNGridBase::drawMesh(const void* vertices, const knVertex2F* texCoords, const std::vector<GLuint>& indices,
                          bool attributesFirst) {
    if (attributesFirst) knGLEnableVertexAttributes(kKNVertexAttribFlag_Position | kKNVertexAttribFlag_TexCoords);
    _shaderProgram->use();
    _shaderProgram->setUniformsForBuiltins();
    if (!attributesFirst) knGLEnableVertexAttributes(kKNVertexAttribFlag_Position | kKNVertexAttribFlag_TexCoords);
    // Stride 0 means tightly packed data, three floats per position and two per texture
    // coordinate. The pointers are client memory, so no array buffer may be bound, and the arrays
    // must stay unchanged until glDrawElements returns.
    glVertexAttribPointer(kKNVertexAttrib_Position, 3, GL_FLOAT, GL_FALSE, 0, vertices);
    glVertexAttribPointer(kKNVertexAttrib_TexCoords, 2, GL_FLOAT, GL_FALSE, 0, texCoords);
    const auto count = static_cast<GLsizei>(indices.size());
    if (KNConfiguration::sharedConfiguration()->supportsElementIndexUint()) {
        glDrawElements(GL_TRIANGLES, count, GL_UNSIGNED_INT, indices.data());
    } else {
        // Every index fits: larger grids are refused on such a context.
        const std::vector<GLushort> shortIndices(indices.begin(), indices.end());
        glDrawElements(GL_TRIANGLES, count, GL_UNSIGNED_SHORT, shortIndices.data());
    }
    ++knDrawCallCount;
}

// --- KNGrid3D --------------------------------------------------------------------------

KNGrid3D* KNGrid3D::gridWithSize(const Size& gridSize) {
    return platform::makeAutoreleased<KNGrid3D>([&](KNGrid3D& g) { return g.initWithSize(gridSize); });
}

KNGrid3D* KNGrid3D::gridWithSize(const Size& gridSize, KNTexture2D* texture, bool flipped) {
    return platform::makeAutoreleased<KNGrid3D>(
        [&](KNGrid3D& g) { return g.initWithSize(gridSize, texture, flipped); });
}

// Vertices are stored column by column, rows + 1 to a column. With 10 rows, (2, 3) is 2 x 11 + 3 =
// 25. x may run to columns and y to rows, both inclusive.
std::uint64_t KNGrid3D::index(const Point& pos) const {
    checkIntegers(pos);
    return static_cast<std::uint64_t>(pos.x) * (rows() + 1) + static_cast<std::uint64_t>(pos.y);
}

std::uint64_t KNGrid3D::meshVertexCount() const { return (columns() + 1) * (rows() + 1); }

knVertex3F KNGrid3D::vertex(const Point& pos) const { return _vertices[index(pos)]; }
knVertex3F KNGrid3D::originalVertex(const Point& pos) const { return _originalVertices[index(pos)]; }
void KNGrid3D::setVertex(const Point& pos, const knVertex3F& vertex) { _vertices[index(pos)] = vertex; }

void KNGrid3D::calculateVertexPoints() {
    float width, height, imageH;
    textureMetrics(&width, &height, &imageH);
    const std::uint64_t cols = columns(), rowCount = rows();
    const auto count = static_cast<std::size_t>((_gridSize.width + 1) * (_gridSize.height + 1));
    _vertices.assign(count, knVertex3F{0, 0, 0});
    _texCoordinates.assign(count, knVertex2F{0, 0});
    _indices.assign(static_cast<std::size_t>(cols * rowCount * 6), 0);

    for (std::uint64_t x = 0; x < cols; ++x) {
        for (std::uint64_t y = 0; y < rowCount; ++y) {
            const float x1 = float(double(x) * _step.x);
            const float x2 = float(_step.x + x1);
            const float y1 = float(double(y) * _step.y);
            const float y2 = float(_step.y + y1);
            // The cell's corners in order around it, by the same formula as index(). With 10 rows,
            // cell (0, 0) gets 0, 11, 12 and 1, and its triangles are 0, 11, 1 and 11, 12, 1.
            const auto a = static_cast<GLuint>(x * (rowCount + 1) + y);
            const auto b = static_cast<GLuint>((x + 1) * (rowCount + 1) + y);
            const auto c = static_cast<GLuint>((x + 1) * (rowCount + 1) + (y + 1));
            const auto d = static_cast<GLuint>(x * (rowCount + 1) + (y + 1));
            // Index slots run row by row although vertices run column by column; this affects only
            // the order in which cells are drawn.
            const std::uint64_t k = x + y * cols;
            const GLuint six[6] = {a, b, d, b, c, d};
            for (int i = 0; i < 6; ++i) _indices[6 * k + i] = six[i];

            const GLuint corners[4] = {a, b, c, d};
            const knVertex3F positions[4] = {{x1, y1, 0}, {x2, y1, 0}, {x2, y2, 0}, {x1, y2, 0}};
            for (int i = 0; i < 4; ++i) {
                // An inner vertex belongs to four cells and is written by each of them.
                _vertices[corners[i]] = positions[i];
                // Flipping mirrors y within the content, not the full texture. With content 320
                // high in a texture of 512, y = 0 maps to 320 / 512 = 0.625 and y = 320 maps to 0.
                const double py = _isTextureFlipped ? double(imageH) - positions[i].y : positions[i].y;
                _texCoordinates[corners[i]] =
                    knVertex2F{float(positions[i].x / double(width)), float(py / double(height))};
            }
        }
    }
    _originalVertices = _vertices;
}

void KNGrid3D::blit() { drawMesh(_vertices.data(), _texCoordinates.data(), _indices, true); }

// Makes the current, possibly moved vertices the new originals, so what follows starts from the
// present shape. Each call uses up one count of _reuseGrid; at zero it does nothing.
void KNGrid3D::reuse() {
    if (_reuseGrid < 1) return;
    _originalVertices = _vertices;
    --_reuseGrid;
}

// --- KNTiledGrid3D ---------------------------------------------------------------------

KNTiledGrid3D* KNTiledGrid3D::gridWithSize(const Size& gridSize) {
    return platform::makeAutoreleased<KNTiledGrid3D>([&](KNTiledGrid3D& g) { return g.initWithSize(gridSize); });
}

KNTiledGrid3D* KNTiledGrid3D::gridWithSize(const Size& gridSize, KNTexture2D* texture, bool flipped) {
    return platform::makeAutoreleased<KNTiledGrid3D>(
        [&](KNTiledGrid3D& g) { return g.initWithSize(gridSize, texture, flipped); });
}

// Counts tiles, not corners: with 10 rows, (2, 3) is 2 x 10 + 3 = 23. x must stay below columns
// and y below rows.
std::uint64_t KNTiledGrid3D::index(const Point& pos) const {
    checkIntegers(pos);
    return static_cast<std::uint64_t>(pos.x) * rows() + static_cast<std::uint64_t>(pos.y);
}

// No corner is shared: 16x10 tiles need 640 vertices, where KNGrid3D needs 17 x 11 = 187.
std::uint64_t KNTiledGrid3D::meshVertexCount() const { return 4 * columns() * rows(); }

knQuad3 KNTiledGrid3D::tile(const Point& pos) const { return _vertices[index(pos)]; }
knQuad3 KNTiledGrid3D::originalTile(const Point& pos) const { return _originalVertices[index(pos)]; }
void KNTiledGrid3D::setTile(const Point& pos, const knQuad3& coords) { _vertices[index(pos)] = coords; }

void KNTiledGrid3D::calculateVertexPoints() {
    float width, height, imageH;
    textureMetrics(&width, &height, &imageH);
    const std::uint64_t cols = columns(), rowCount = rows();
    const auto n = static_cast<std::size_t>(cols * rowCount);
    _vertices.assign(n, knQuad3{});
    _texCoordinates.assign(4 * n, knVertex2F{0, 0});
    _indices.assign(6 * n, 0);

    std::size_t i = 0;
    for (std::uint64_t x = 0; x < cols; ++x) {
        // i advances with y inside x, which matches the order index() computes.
        for (std::uint64_t y = 0; y < rowCount; ++y, ++i) {
            const float x1 = float(double(x) * _step.x);
            const float x2 = float(_step.x + x1);
            float y1 = float(double(y) * _step.y);
            float y2 = float(_step.y + y1);
            _vertices[i] = knQuad3{{x1, y1, 0}, {x2, y1, 0}, {x1, y2, 0}, {x2, y2, 0}};
            // The positions are already stored, so the flip changes only the texture coordinates
            // taken from y1 and y2 below.
            if (_isTextureFlipped) {
                y1 = imageH - y1;
                y2 = imageH - y2;
            }
            _texCoordinates[4 * i + 0] = {x1 / width, y1 / height};
            _texCoordinates[4 * i + 1] = {x2 / width, y1 / height};
            _texCoordinates[4 * i + 2] = {x1 / width, y2 / height};
            _texCoordinates[4 * i + 3] = {x2 / width, y2 / height};
        }
    }
    for (std::size_t t = 0; t < n; ++t) {
        const auto base = static_cast<GLuint>(4 * t);
        // Corners lie in two rows of two, so both triangles share the diagonal from the second to
        // the third. Tile 2 starts at 8 and gives 8, 9, 10 and 9, 10, 11.
        const GLuint six[6] = {base, base + 1, base + 2, base + 1, base + 2, base + 3};
        for (int k = 0; k < 6; ++k) _indices[6 * t + k] = six[k];
    }
    _originalVertices = _vertices;
}

void KNTiledGrid3D::blit() { drawMesh(_vertices.data(), _texCoordinates.data(), _indices, false); }

// Works as KNGrid3D's reuse does, on whole tiles.
void KNTiledGrid3D::reuse() {
    if (_reuseGrid < 1) return;
    _originalVertices = _vertices;
    --_reuseGrid;
}
