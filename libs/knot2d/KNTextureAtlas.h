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
// The indices are 16-bit, so an atlas holds at most kKNTextureAtlasMaxQuads
// quads; a larger capacity is refused. The index buffer is written once per
// capacity; the vertex buffer is refreshed only by a draw after a change.
#pragma once

#include <GLES2/gl2.h>

#include <cstdint>
#include <functional>
#include <string>

#include "knot2d/KNTexture2D.h"
#include "knot2d/knTypes.h"
#include "platform/foundation/Object.h"

// 16-bit indices reach 65536 vertices, four per quad.
inline constexpr std::uint64_t kKNTextureAtlasMaxQuads = 16384;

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
void knFillQuadIndices(GLushort* indices, std::uint64_t count);
// Points the three attributes at quads in the bound array buffer.
void knSetQuadAttributePointers(GLint positionSize);
// A vertex array object (where the extension is) over a vertex buffer of
// `count` quads and an index buffer of their indices, made where
// knPerformVertexArraySetup says. Nothing stays bound.
void knMakeQuadBuffers(GLuint* vertexArray, GLuint buffers[2], const knV3F_C4B_T2F_Quad* quads, const GLushort* indices,
                       std::uint64_t count, GLint positionSize);
// Deletes what knMakeQuadBuffers made and zeroes the names.
void knDeleteQuadBuffers(GLuint* vertexArray, GLuint buffers[2]);

class KNTextureAtlas : public platform::Object {
public:
    // Autoreleased atlases of the two initialisers, or null.
    static KNTextureAtlas* textureAtlasWithFile(const std::string& file, std::uint64_t capacity);
    static KNTextureAtlas* textureAtlasWithTexture(KNTexture2D* texture, std::uint64_t capacity);

    KNTextureAtlas() = default;
    // The texture from the shared texture cache; false when it cannot load.
    bool initWithFile(const std::string& file, std::uint64_t capacity);
    // Asserts "KNTextureAtlas re-initialization is not allowed" for a second
    // initialisation, and a capacity within kKNTextureAtlasMaxQuads.
    bool initWithTexture(KNTexture2D* texture, std::uint64_t capacity);

    std::string description() const override;

    void setupIndices();
    void setupVBOandVAO();
    // Re-fills both GL buffers from the arrays at the current capacity.
    void mapBuffers();

    // --- Quads (indexes and amounts in quads) -----------------------------------
    // Asserts "updateQuadWithTexture: Invalid index" (index >= capacity).
    void updateQuad(const knV3F_C4B_T2F_Quad* quad, std::uint64_t index);
    void insertQuad(const knV3F_C4B_T2F_Quad* quad, std::uint64_t index);
    void insertQuads(const knV3F_C4B_T2F_Quad* quads, std::uint64_t index, std::uint64_t amount);
    // Moves the quad at `fromIndex` to `newIndex`, shifting those between.
    void insertQuadFromIndex(std::uint64_t fromIndex, std::uint64_t newIndex);
    void moveQuadsFromIndex(std::uint64_t oldIndex, std::uint64_t amount, std::uint64_t newIndex);
    void removeQuadAtIndex(std::uint64_t index);
    void removeQuadsAtIndex(std::uint64_t index, std::uint64_t amount);
    void removeAllQuads();
    // False, with an empty atlas of capacity 0, when memory runs out; asserts
    // a capacity within kKNTextureAtlasMaxQuads.
    bool resizeCapacity(std::uint64_t newCapacity);
    // Zeroes `amount` slots from `index`; the caller keeps them in capacity.
    void fillWithEmptyQuadsFromIndex(std::uint64_t index, std::uint64_t amount);
    // Adds to totalQuads; the caller keeps it within capacity.
    void increaseTotalQuadsWith(std::uint64_t amount);
    // Moves the quads from `oldIndex` to the end so they start at `newIndex`.
    void moveQuadsFromIndex(std::uint64_t oldIndex, std::uint64_t newIndex);

    // --- Drawing ----------------------------------------------------------------------
    // The caller has chosen the program, its uniforms and the blend function.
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
    // Stores the pointer as given; the atlas then owns that array (malloc'ed).
    void setQuads(knV3F_C4B_T2F_Quad* quads) { _quads = quads; }
    const GLushort* indices() const { return _indices; }
    bool isDirty() const { return _dirty; }
    void setDirty(bool dirty) { _dirty = dirty; }
    GLuint vertexBuffer() const { return _buffersVBO[0]; }
    GLuint indexBuffer() const { return _buffersVBO[1]; }
    GLuint vertexArray() const { return _VAOname; }

protected:
    ~KNTextureAtlas() override;

private:
    std::uint64_t _totalQuads = 0;
    std::uint64_t _capacity = 0;
    knV3F_C4B_T2F_Quad* _quads = nullptr;  // malloc'ed, owned
    GLushort* _indices = nullptr;          // malloc'ed, owned
    platform::Ref<KNTexture2D> _texture;
    GLuint _buffersVBO[2] = {0, 0};
    bool _dirty = false;
    GLuint _VAOname = 0;
    std::uint64_t _uploadedQuads = 0;  // slots the vertex buffer holds
};
