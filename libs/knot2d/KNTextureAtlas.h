// KNTextureAtlas: the textured quads of one texture, mirrored in a GL vertex
// buffer with a fixed index buffer, drawn in one call. Batch nodes, labels,
// particle systems and tile maps keep their geometry in one.
//
//   KNTextureAtlas* atlas = KNTextureAtlas::textureAtlasWithFile("sheet.png", 32);
//   atlas->updateQuad(&quad, 0);          // marks the atlas dirty
//   atlas->drawQuads();                   // uploads when dirty, one draw call
//
// Layout. Quad i (96 bytes: corners top left, bottom left, top right, bottom
// right) owns vertices 4i .. 4i+3 and the six indices 6i .. 6i+5:
//
//   4i, 4i+1, 4i+2,  4i+3, 4i+2, 4i+1      (TL BL TR, BR TR BL)
//
// An atlas holds any number of quads. The indices are 32-bit where the
// context draws with them (an ES 3 context, or GL_OES_element_index_uint),
// and one draw call covers every quad. Elsewhere the index buffer holds the
// 16-bit indices of the first kKNQuadsPerShortDraw quads only, and a longer
// run is drawn in draws of at most that many quads, each with the vertex
// attributes pointed at its first quad. The index buffer is written once per
// capacity; the vertex buffer is refreshed only by a draw after a change, and
// only where the quads changed (see drawNumberOfQuads).
#pragma once

#include <GLES2/gl2.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>

#include "knot2d/KNTexture2D.h"
#include "knot2d/knMacros.h"
#include "knot2d/knTypes.h"
#include "platform/foundation/Object.h"

// 16-bit indices reach 65536 vertices, four per quad: the most quads one
// draw with 16-bit indices can address.
inline constexpr std::uint64_t kKNQuadsPerShortDraw = 16384;

// Runs the set-up of a vertex array object (and its buffers) where the object
// will be usable: at once, or, on a thread other than the director's when the
// device cannot share vertex array objects between contexts, on the
// director's running thread, waiting until it has run.
void knPerformVertexArraySetup(const std::function<void()>& setup);

// The GL side of an array of quads, shared by the atlas and the quad
// particle system. `positionSize` is the number of position floats GL reads
// of each corner: 3, or 2 where the z is not passed.
//
// The index pattern above for `count` quads.
void knFillQuadIndices(GLuint* indices, std::uint64_t count);
// The index type quad buffers made now use: GL_UNSIGNED_INT where the context
// offers 32-bit indices, else GL_UNSIGNED_SHORT.
GLenum knQuadIndexType();
// Fills the bound element array buffer with the indices of `count` quads in
// `indexType` (for 16-bit indices, those of the first kKNQuadsPerShortDraw
// quads at most: every draw starts its vertices at its first quad).
void knUploadQuadIndices(const GLuint* indices, std::uint64_t count, GLenum indexType);
// Points the three attributes at quads in the bound array buffer, from quad
// `firstQuad` on.
void knSetQuadAttributePointers(GLint positionSize, std::uint64_t firstQuad = 0);
// A vertex array object (where the extension is) over a vertex buffer of
// `count` quads and an index buffer of their indices in knQuadIndexType(),
// which is stored in `indexType`; made where knPerformVertexArraySetup says.
// Nothing stays bound.
void knMakeQuadBuffers(GLuint* vertexArray, GLuint buffers[2], GLenum* indexType, const knV3F_C4B_T2F_Quad* quads,
                       const GLuint* indices, std::uint64_t count, GLint positionSize);
// Deletes what knMakeQuadBuffers made and zeroes the names.
void knDeleteQuadBuffers(GLuint* vertexArray, GLuint buffers[2]);
// Draws quads start .. start + n - 1 of buffers made by knMakeQuadBuffers:
// one draw call with 32-bit indices, else one per kKNQuadsPerShortDraw quads.
// Counts each call in knDrawCallCount.
void knDrawQuadBuffers(GLuint vertexArray, const GLuint buffers[2], GLenum indexType, std::uint64_t start,
                       std::uint64_t n, GLint positionSize);

class KNTextureAtlas : public platform::Object {
public:
    // Autoreleased atlases of the two initialisers, or null.
    static KNTextureAtlas* textureAtlasWithFile(const std::string& file, std::uint64_t capacity);
    static KNTextureAtlas* textureAtlasWithTexture(KNTexture2D* texture, std::uint64_t capacity);

    KNTextureAtlas() = default;
    // The texture from the shared texture cache; false when it cannot load.
    bool initWithFile(const std::string& file, std::uint64_t capacity);
    // Asserts "KNTextureAtlas re-initialization is not allowed" for a second
    // initialisation; false when memory runs out.
    bool initWithTexture(KNTexture2D* texture, std::uint64_t capacity);

    std::string description() const override;

    void setupIndices();
    void setupVBOandVAO();
    // Re-fills both GL buffers from the arrays at the current capacity.
    void mapBuffers();

    // --- Quads (indexes and amounts in quads) -----------------------------------
    // Asserts "updateQuadWithTexture: Invalid index" (index >= capacity).
    void updateQuad(const knV3F_C4B_T2F_Quad* quad, std::uint64_t index) {
        KNAssert(index < _capacity, "updateQuadWithTexture: Invalid index");
        _totalQuads = std::max(index + 1, _totalQuads);
        _quads[index] = *quad;
        markDirty(index, index + 1);
    }
    // The same for the positions of the four corners only: colours and
    // texture coordinates stay as the slot holds them.
    void updateQuadVertices(const knV3F_C4B_T2F_Quad* quad, std::uint64_t index) {
        KNAssert(index < _capacity, "updateQuadWithTexture: Invalid index");
        _totalQuads = std::max(index + 1, _totalQuads);
        knV3F_C4B_T2F_Quad& slot = _quads[index];
        slot.tl.vertices = quad->tl.vertices;
        slot.bl.vertices = quad->bl.vertices;
        slot.tr.vertices = quad->tr.vertices;
        slot.br.vertices = quad->br.vertices;
        markDirty(index, index + 1);
    }
    void insertQuad(const knV3F_C4B_T2F_Quad* quad, std::uint64_t index);
    void insertQuads(const knV3F_C4B_T2F_Quad* quads, std::uint64_t index, std::uint64_t amount);
    // Moves the quad at `fromIndex` to `newIndex`, shifting those between.
    void insertQuadFromIndex(std::uint64_t fromIndex, std::uint64_t newIndex);
    void moveQuadsFromIndex(std::uint64_t oldIndex, std::uint64_t amount, std::uint64_t newIndex);
    void removeQuadAtIndex(std::uint64_t index);
    void removeQuadsAtIndex(std::uint64_t index, std::uint64_t amount);
    void removeAllQuads();
    // False, with an empty atlas of capacity 0, when memory runs out.
    bool resizeCapacity(std::uint64_t newCapacity);
    // Zeroes `amount` slots from `index`; the caller keeps them in capacity.
    void fillWithEmptyQuadsFromIndex(std::uint64_t index, std::uint64_t amount);
    // Adds to totalQuads; the caller keeps it within capacity.
    void increaseTotalQuadsWith(std::uint64_t amount);
    // Moves the quads from `oldIndex` to the end so they start at `newIndex`.
    void moveQuadsFromIndex(std::uint64_t oldIndex, std::uint64_t newIndex);

    // --- Drawing ----------------------------------------------------------------------
    // The caller has chosen the program, its uniforms and the blend function.
    // A draw after a change first brings the vertex buffer up to date: when
    // most of it changed, by orphaning the old storage (GL may still draw
    // from it) and writing every quad through a mapped pointer; otherwise by
    // writing only the changed range in place. Either way once per draw.
    void drawQuads();
    void drawNumberOfQuads(std::uint64_t n);
    void drawNumberOfQuads(std::uint64_t n, std::uint64_t start);

    // --- Properties ---------------------------------------------------------------------
    std::uint64_t totalQuads() const { return _totalQuads; }
    std::uint64_t capacity() const { return _capacity; }
    KNTexture2D* texture() const { return _texture.get(); }
    void setTexture(KNTexture2D* texture) { _texture = texture; }
    // Marks the atlas dirty: callers write through the pointer.
    knV3F_C4B_T2F_Quad* quads();
    // Reads one slot without marking anything.
    const knV3F_C4B_T2F_Quad& quadAtIndex(std::uint64_t index) const { return _quads[index]; }
    // Stores the pointer as given; the atlas then owns that array (malloc'ed).
    void setQuads(knV3F_C4B_T2F_Quad* quads) {
        _quads = quads;
        markChanged(0, _capacity);
    }
    const GLuint* indices() const { return _indices; }
    // GL_UNSIGNED_INT or GL_UNSIGNED_SHORT (see the top of this file).
    GLenum indexType() const { return _indexType; }
    bool isDirty() const { return _dirty; }
    // Dirty means every quad is uploaded again at the next draw.
    void setDirty(bool dirty) {
        if (dirty)
            markDirty(0, _capacity);
        else
            _dirty = false;
    }
    GLuint vertexBuffer() const { return _buffersVBO[0]; }
    GLuint indexBuffer() const { return _buffersVBO[1]; }
    GLuint vertexArray() const { return _VAOname; }

protected:
    ~KNTextureAtlas() override;

private:
    // Widens the range of slots that changed since the last upload. The
    // operations that leave the dirty flag alone record their change too, so
    // that the next upload carries it.
    void markChanged(std::uint64_t begin, std::uint64_t end) {
        if (_changedBegin < _changedEnd) {
            _changedBegin = std::min(_changedBegin, begin);
            _changedEnd = std::max(_changedEnd, end);
        } else {
            _changedBegin = begin;
            _changedEnd = end;
        }
    }
    void markDirty(std::uint64_t begin, std::uint64_t end) {
        _dirty = true;
        markChanged(begin, end);
    }
    void upload(std::uint64_t needed);

    std::uint64_t _totalQuads = 0;
    std::uint64_t _capacity = 0;
    knV3F_C4B_T2F_Quad* _quads = nullptr;  // malloc'ed, owned
    GLuint* _indices = nullptr;            // malloc'ed, owned
    platform::Ref<KNTexture2D> _texture;
    GLuint _buffersVBO[2] = {0, 0};
    bool _dirty = false;
    GLuint _VAOname = 0;
    GLenum _indexType = GL_UNSIGNED_INT;
    std::uint64_t _uploadedQuads = 0;  // slots the vertex buffer holds
    // The slots that changed since the last upload (empty when begin >= end).
    std::uint64_t _changedBegin = 0;
    std::uint64_t _changedEnd = 0;
};
