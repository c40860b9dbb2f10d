/*
 * Keeps an array of textured quads in memory, mirrors it in a GL vertex buffer and draws runs of
 * it as indexed triangles. The free functions build, fill, draw and delete the GL buffers; the
 * class methods edit the array and note which slots they touched. A draw binds the texture, brings
 * the vertex buffer up to date through upload(), then hands the run to knDrawQuadBuffers.
 * _capacity sizes the arrays, _totalQuads counts the slots in use and _uploadedQuads the slots GL
 * holds. An initialiser must succeed before quads are edited or drawn.
 */
#include "knot2d/KNTextureAtlas.h"

#ifndef EGL_NO_X11
// Must come before egl.h, which otherwise may pull in the Xlib headers and their macros.
#define EGL_NO_X11 1
#endif
#include <EGL/egl.h>
#include <GLES2/gl2ext.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "knot2d/KNConfiguration.h"
#include "knot2d/KNDirector.h"
#include "knot2d/KNTextureCache.h"
#include "knot2d/knGLStateCache.h"
#include "knot2d/knMacros.h"
#include "knot2d/support/KNThreadPerformBlock.h"
#include "platform/foundation/Log.h"

namespace {

constexpr std::size_t kAtlasQuadBytes = sizeof(knV3F_C4B_T2F_Quad);
constexpr std::size_t kIndicesPerQuad = 6;
// The array in memory is 32-bit whatever the context draws with; knUploadQuadIndices narrows it
// when it has to.
constexpr std::size_t kAtlasIndexBytesPerQuad = kIndicesPerQuad * sizeof(GLuint);

}  // namespace

// Quad 2 gets 8, 9, 10 and 11, 10, 9. Both triangles wind the same way, so face culling treats the
// two halves of a quad alike.
void knFillQuadIndices(GLuint* indices, std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) {
        const auto base = static_cast<GLuint>(i * 4);
        GLuint* p = indices + i * kIndicesPerQuad;
        p[0] = base;
        p[1] = base + 1;
        p[2] = base + 2;
        p[3] = base + 3;
        p[4] = base + 2;
        p[5] = base + 1;
    }
}

// Asked when buffers are made and then stored beside them: later uploads and draws must use the
// stored type, as it says how the bytes in the index buffer are read.
GLenum knQuadIndexType() {
    return KNConfiguration::sharedConfiguration()->supportsElementIndexUint() ? GL_UNSIGNED_INT : GL_UNSIGNED_SHORT;
}

void knUploadQuadIndices(const GLuint* indices, std::uint64_t count, GLenum indexType) {
    if (indexType == GL_UNSIGNED_INT) {
        glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(count * kIndicesPerQuad * sizeof(GLuint)),
                     indices, GL_STATIC_DRAW);
        return;
    }
    // Every 16-bit draw points the attributes at its own first quad, so the
    // indices of the first quads serve every run.
    const std::uint64_t quads = std::min(count, kKNQuadsPerShortDraw);
    // For 20000 quads this holds 16384 * 6 = 98304 indices. The highest is 16383 * 4 + 3 = 65535,
    // so with the pattern of knFillQuadIndices the narrowing below loses nothing.
    std::vector<GLushort> shorts(static_cast<std::size_t>(quads * kIndicesPerQuad));
    for (std::size_t i = 0; i < shorts.size(); ++i) shorts[i] = static_cast<GLushort>(indices[i]);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(shorts.size() * sizeof(GLushort)), shorts.data(),
                 GL_STATIC_DRAW);
}

// GL ties each attribute to the array buffer bound at the time of the call, so the vertex buffer
// must be bound first. The pointers are byte offsets into it: firstQuad 2 starts at 192. The
// stride is one corner, also when positionSize is 2 and the z is skipped.
void knSetQuadAttributePointers(GLint positionSize, std::uint64_t firstQuad) {
    const std::uintptr_t base = static_cast<std::uintptr_t>(firstQuad) * kAtlasQuadBytes;
    glVertexAttribPointer(kKNVertexAttrib_Position, positionSize, GL_FLOAT, GL_FALSE, sizeof(knV3F_C4B_T2F),
                          reinterpret_cast<const void*>(base + offsetof(knV3F_C4B_T2F, vertices)));
    glVertexAttribPointer(kKNVertexAttrib_Color, 4, GL_UNSIGNED_BYTE, GL_TRUE, sizeof(knV3F_C4B_T2F),
                          reinterpret_cast<const void*>(base + offsetof(knV3F_C4B_T2F, colors)));
    glVertexAttribPointer(kKNVertexAttrib_TexCoords, 2, GL_FLOAT, GL_FALSE, sizeof(knV3F_C4B_T2F),
                          reinterpret_cast<const void*>(base + offsetof(knV3F_C4B_T2F, texCoords)));
}

void knMakeQuadBuffers(GLuint* vertexArray, GLuint buffers[2], GLenum* indexType, const knV3F_C4B_T2F_Quad* quads,
                       const GLuint* indices, std::uint64_t count, GLint positionSize) {
    // The lambda copies the pointers, not what they point to, and may run on another thread. The
    // caller's variables outlive it because the call waits for the set-up to finish.
    knPerformVertexArraySetup([=] {
        *indexType = knQuadIndexType();
        // Without the extension *vertexArray keeps the value the caller gave it, so it must come
        // in as 0 for the tests here and in knDrawQuadBuffers to take the path without one.
        if (knGLExtensions().genVertexArrays) {
            knGLExtensions().genVertexArrays(1, vertexArray);
            knGLBindVertexArray(*vertexArray);
        }
        glGenBuffers(2, buffers);
        glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
        glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(count * kAtlasQuadBytes), quads, GL_DYNAMIC_DRAW);
        if (*vertexArray) {
            glEnableVertexAttribArray(kKNVertexAttrib_Position);
            glEnableVertexAttribArray(kKNVertexAttrib_Color);
            glEnableVertexAttribArray(kKNVertexAttrib_TexCoords);
            knSetQuadAttributePointers(positionSize);
        }
        // The element array binding is part of the bound vertex array object, so binding it here
        // is what lets a later draw find the indices by binding that object alone.
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers[1]);
        knUploadQuadIndices(indices, count, *indexType);
        // The vertex array object has to be unbound before the element buffer; the other way round
        // it would record 0 as its index buffer.
        knGLBindVertexArray(0);
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
        glBindBuffer(GL_ARRAY_BUFFER, 0);
    });
}

// The names are zeroed as they are deleted, so a second call, or one for buffers that were never
// made, does nothing.
void knDeleteQuadBuffers(GLuint* vertexArray, GLuint buffers[2]) {
    if (buffers[0] || buffers[1]) glDeleteBuffers(2, buffers);
    buffers[0] = buffers[1] = 0;
    if (*vertexArray) {
        if (knGLExtensions().deleteVertexArrays) knGLExtensions().deleteVertexArrays(1, vertexArray);
        // The cache may still name the deleted object, which GL may hand out again.
        knGLBindVertexArray(0);
        *vertexArray = 0;
    }
}

void knDrawQuadBuffers(GLuint vertexArray, const GLuint buffers[2], GLenum indexType, std::uint64_t start,
                       std::uint64_t n, GLint positionSize) {
    if (vertexArray) {
        knGLBindVertexArray(vertexArray);
    } else {
        // With no vertex array object to remember them, the attributes and both buffers are set up
        // again for each draw and unbound at the end.
        knGLEnableVertexAttributes(kKNVertexAttribFlag_PosColorTex);
        glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
        knSetQuadAttributePointers(positionSize);
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers[1]);
    }
    // Here start is applied through the byte offset into the index buffer, and the attribute
    // pointers stay at quad 0: start 3 gives 3 * 6 * 4 = 72.
    if (indexType == GL_UNSIGNED_INT) {
        // 32-bit indices: one draw call, whatever the number of quads.
        glDrawElements(
            GL_TRIANGLES, static_cast<GLsizei>(n * kIndicesPerQuad), GL_UNSIGNED_INT,
            reinterpret_cast<const void*>(static_cast<std::uintptr_t>(start * kIndicesPerQuad * sizeof(GLuint))));
        ++knDrawCallCount;
    } else {
        // 16-bit indices: draws of at most kKNQuadsPerShortDraw quads, each
        // with the attributes pointed at its first quad and the indices of
        // quads 0, 1, 2, ...
        bool moved = false;
        // The array buffer binding is not part of a vertex array object, so it must be made here
        // for knSetQuadAttributePointers to point into this buffer.
        if (vertexArray) glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
        // The second half of the condition lets n == 0 through once, so an empty run issues and
        // counts one empty draw call, as the 32-bit branch does.
        for (std::uint64_t done = 0; done < n || (n == 0 && done == 0);) {
            const std::uint64_t first = start + done;
            // With start 0 and n 40000 the passes draw 16384, 16384 and 7232 quads, beginning at
            // quads 0, 16384 and 32768.
            const std::uint64_t count = std::min(n - done, kKNQuadsPerShortDraw);
            // A first pass at quad 0 needs no change, since the pointers are already there.
            if (first != 0 || moved) {
                knSetQuadAttributePointers(positionSize, first);
                moved = true;
            }
            glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(count * kIndicesPerQuad), GL_UNSIGNED_SHORT, nullptr);
            ++knDrawCallCount;
            // done would stay 0 for an empty run and the loop would never end.
            if (count == 0) break;
            done += count;
        }
        // The vertex array object keeps its pointers at quad 0 for the next draw.
        if (moved && vertexArray) knSetQuadAttributePointers(positionSize);
        if (vertexArray) glBindBuffer(GL_ARRAY_BUFFER, 0);
    }
    if (!vertexArray) {
        glBindBuffer(GL_ARRAY_BUFFER, 0);
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    }
}

KNTextureAtlas* KNTextureAtlas::textureAtlasWithFile(const std::string& file, std::uint64_t capacity) {
    return platform::makeAutoreleased<KNTextureAtlas>(
        [&](KNTextureAtlas& atlas) { return atlas.initWithFile(file, capacity); });
}

KNTextureAtlas* KNTextureAtlas::textureAtlasWithTexture(KNTexture2D* texture, std::uint64_t capacity) {
    return platform::makeAutoreleased<KNTextureAtlas>(
        [&](KNTextureAtlas& atlas) { return atlas.initWithTexture(texture, capacity); });
}

bool KNTextureAtlas::initWithFile(const std::string& file, std::uint64_t capacity) {
    KNTexture2D* texture = KNTextureCache::sharedTextureCache()->addImage(file);
    // Nothing has been allocated yet, so the atlas can still be initialised afterwards.
    if (!texture) {
        platform::log("knot2d: Could not open file: %s", file.c_str());
        return false;
    }
    return initWithTexture(texture, capacity);
}

// calloc zeroes the slots, so a quad that was never filled has its four corners at one point and
// covers no pixels.
bool KNTextureAtlas::initWithTexture(KNTexture2D* texture, std::uint64_t capacity) {
    KNAssert(!_quads && !_indices, "KNTextureAtlas re-initialization is not allowed");
    _capacity = capacity;
    _totalQuads = 0;
    _texture = texture;

    // One extra byte keeps a capacity of 0 from asking malloc for nothing.
    _quads =
        static_cast<knV3F_C4B_T2F_Quad*>(std::calloc(static_cast<std::size_t>(_capacity) * kAtlasQuadBytes + 1, 1));
    _indices = static_cast<GLuint*>(std::calloc(static_cast<std::size_t>(_capacity) * kAtlasIndexBytesPerQuad + 1, 1));
    // Either allocation may have succeeded alone; free ignores the null one. With both pointers
    // null again, the assertion at the top allows another attempt.
    if (!_quads || !_indices) {
        platform::log("knot2d: KNTextureAtlas: not enough memory");
        std::free(_quads);
        std::free(_indices);
        _quads = nullptr;
        _indices = nullptr;
        return false;
    }

    // The indices must be written before setupVBOandVAO, which copies them into the index buffer.
    // _uploadedQuads is still 0 afterwards, so the first draw of any quads sends them through
    // upload() again.
    setupIndices();
    setupVBOandVAO();
    setDirty(true);
    return true;
}

KNTextureAtlas::~KNTextureAtlas() {
    std::free(_quads);
    std::free(_indices);
    knDeleteQuadBuffers(&_VAOname, _buffersVBO);
}

std::string KNTextureAtlas::description() const {
    // The cast matches %lu, as std::uint64_t is not unsigned long on every platform.
    return platform::format("<%s = %p | totalQuads =  %lu>", className().c_str(), static_cast<const void*>(this),
                            static_cast<unsigned long>(_totalQuads));
}

void KNTextureAtlas::setupIndices() { knFillQuadIndices(_indices, _capacity); }

// 3 position floats per corner; the draw in drawNumberOfQuads must pass the same number.
void KNTextureAtlas::setupVBOandVAO() {
    knMakeQuadBuffers(&_VAOname, _buffersVBO, &_indexType, _quads, _indices, _capacity, 3);
}

void knPerformVertexArraySetup(const std::function<void()>& setup) {
    // Vertex array objects belong to one context: made off the engine's
    // thread where they cannot be shared, they would be useless to it.
    if (!platform::Thread::isMainThread() && !KNConfiguration::sharedConfiguration()->supportsShareableVAO()) {
        platform::Thread* running = KNDirector::sharedDirector()->runningThread();
        // When the running thread is the current one the set-up runs in place below, as waiting
        // for itself would never end. It also runs here when there is no running thread.
        if (running && running != platform::Thread::currentThread()) {
            performBlock(running, setup, true);
            return;
        }
    }
    setup();
}

// The last draw may have left a vertex array object bound, and the element buffer bindings below
// would change its index buffer; hence the unbinding first. Both buffers get new storage for
// _capacity quads.
void KNTextureAtlas::mapBuffers() {
    knGLBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, _buffersVBO[0]);
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(_capacity * kAtlasQuadBytes), _quads, GL_DYNAMIC_DRAW);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, _buffersVBO[1]);
    knUploadQuadIndices(_indices, _capacity, _indexType);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    _uploadedQuads = _capacity;
}

// What the caller writes cannot be seen, so every slot counts as changed. The mark is made now and
// cleared by the next upload: writes through a pointer kept beyond that need a new call or
// setDirty(true).
knV3F_C4B_T2F_Quad* KNTextureAtlas::quads() {
    markDirty(0, _capacity);
    return _quads;
}

// --- Quads -----------------------------------------------------------------------------

void KNTextureAtlas::insertQuad(const knV3F_C4B_T2F_Quad* quad, std::uint64_t index) {
    KNAssert(index < _capacity, "insertQuadWithTexture: Invalid index");
    KNAssert(_totalQuads + 1 <= _capacity, "invalid totalQuads");
    _totalQuads++;
    const std::uint64_t remaining = _totalQuads - 1 - index;
    // The first test guards against an index past the old end, where the unsigned remaining has
    // wrapped round. With 5 quads and index 2, remaining is 3 and slots 2..4 move to 3..5.
    if (_totalQuads - 1 > index && remaining > 0)
        std::memmove(&_quads[index + 1], &_quads[index], static_cast<std::size_t>(remaining) * kAtlasQuadBytes);
    _quads[index] = *quad;
    markDirty(index, _totalQuads);
}

// `quads` must not point into this atlas: the slots from index on are shifted before the new ones
// are copied in. Inserting 2 at index 1 of 4 quads moves slots 1..3 to 3..5 and fills 1 and 2.
void KNTextureAtlas::insertQuads(const knV3F_C4B_T2F_Quad* quads, std::uint64_t index, std::uint64_t amount) {
    KNAssert(index + amount <= _capacity, "insertQuadWithTexture: Invalid index + amount");
    KNAssert(_totalQuads + amount <= _capacity, "invalid totalQuads");
    _totalQuads += amount;
    const std::uint64_t oldTotal = _totalQuads - amount;
    if (oldTotal > index)
        std::memmove(&_quads[index + amount], &_quads[index],
                     static_cast<std::size_t>(oldTotal - index) * kAtlasQuadBytes);
    std::memcpy(&_quads[index], quads, static_cast<std::size_t>(amount) * kAtlasQuadBytes);
    markDirty(index, _totalQuads);
}

void KNTextureAtlas::insertQuadFromIndex(std::uint64_t fromIndex, std::uint64_t newIndex) {
    KNAssert(newIndex < _totalQuads, "insertQuadFromIndex:atIndex: Invalid index");
    KNAssert(fromIndex < _totalQuads, "insertQuadFromIndex:atIndex: Invalid index");
    if (fromIndex == newIndex) return;
    const knV3F_C4B_T2F_Quad saved = _quads[fromIndex];
    // From 5 to 2, slots 2..4 move up to 3..5; from 2 to 5, slots 3..5 move down to 2..4. Either
    // way the slot at newIndex is freed for the saved quad, and only the slots between the two are
    // marked.
    if (fromIndex > newIndex)
        std::memmove(&_quads[newIndex + 1], &_quads[newIndex],
                     static_cast<std::size_t>(fromIndex - newIndex) * kAtlasQuadBytes);
    else
        std::memmove(&_quads[fromIndex], &_quads[fromIndex + 1],
                     static_cast<std::size_t>(newIndex - fromIndex) * kAtlasQuadBytes);
    _quads[newIndex] = saved;
    markDirty(std::min(fromIndex, newIndex), std::max(fromIndex, newIndex) + 1);
}

// newIndex is where the block starts once the move is done. Moving 2 quads from 1 to 4 shifts
// slots 3..5 down to 1..3, puts the block in 4..5 and marks slots 1 to 5.
void KNTextureAtlas::moveQuadsFromIndex(std::uint64_t oldIndex, std::uint64_t amount, std::uint64_t newIndex) {
    KNAssert(newIndex + amount <= _totalQuads, "insertQuadFromIndex:atIndex: Invalid index");
    KNAssert(oldIndex < _totalQuads, "insertQuadFromIndex:atIndex: Invalid index");
    // The block moved must lie inside the used range as well.
    KNAssert(oldIndex + amount <= _totalQuads, "insertQuadFromIndex:atIndex: Invalid index");
    if (oldIndex == newIndex) return;
    // The extra byte requested below keeps an amount of 0 from returning null and tripping the
    // assertion.
    const std::size_t bytes = static_cast<std::size_t>(amount) * kAtlasQuadBytes;
    auto* block = static_cast<knV3F_C4B_T2F_Quad*>(std::malloc(bytes + 1));
    KNAssert(block != nullptr, "KNTextureAtlas: not enough memory");
    std::memcpy(block, &_quads[oldIndex], bytes);
    if (newIndex < oldIndex)
        std::memmove(&_quads[newIndex + amount], &_quads[newIndex],
                     static_cast<std::size_t>(oldIndex - newIndex) * kAtlasQuadBytes);
    else
        std::memmove(&_quads[oldIndex], &_quads[oldIndex + amount],
                     static_cast<std::size_t>(newIndex - oldIndex) * kAtlasQuadBytes);
    std::memcpy(&_quads[newIndex], block, bytes);
    std::free(block);
    markDirty(std::min(oldIndex, newIndex), std::max(oldIndex, newIndex) + amount);
}

void KNTextureAtlas::removeQuadAtIndex(std::uint64_t index) {
    KNAssert(index < _totalQuads, "removeQuadAtIndex: Invalid index");
    const std::uint64_t remaining = _totalQuads - 1 - index;
    if (remaining)
        std::memmove(&_quads[index], &_quads[index + 1], static_cast<std::size_t>(remaining) * kAtlasQuadBytes);
    _totalQuads--;
    // _totalQuads is already lowered, so + 1 brings back the old end. The vacated last slot keeps
    // its old contents but is no longer in use.
    markDirty(index, _totalQuads + 1);
}

void KNTextureAtlas::removeQuadsAtIndex(std::uint64_t index, std::uint64_t amount) {
    KNAssert(index + amount <= _totalQuads, "removeQuadAtIndex: index + amount out of bounds");
    // Removing 2 quads at index 1 of 6 leaves 3 behind them: slots 3..5 move to 1..3 and the total
    // becomes 4.
    const std::uint64_t remaining = _totalQuads - (index + amount);
    _totalQuads -= amount;
    if (remaining)
        std::memmove(&_quads[index], &_quads[index + amount], static_cast<std::size_t>(remaining) * kAtlasQuadBytes);
    markDirty(index, _totalQuads + amount);
}

// No slot changes, so nothing is marked for upload; the old quads stay in the array until
// overwritten.
void KNTextureAtlas::removeAllQuads() { _totalQuads = 0; }

bool KNTextureAtlas::resizeCapacity(std::uint64_t newCapacity) {
    if (newCapacity == _capacity) return true;

    // Shrinking drops the quads past the new end: 10 in use and a new capacity of 6 leave 6.
    _totalQuads = std::min(_totalQuads, newCapacity);
    const std::uint64_t oldCapacity = _capacity;
    _capacity = newCapacity;

    // The result goes to a local first, because a failed realloc returns null and leaves the old
    // block allocated.
    auto* quads = static_cast<knV3F_C4B_T2F_Quad*>(
        std::realloc(_quads, static_cast<std::size_t>(newCapacity) * kAtlasQuadBytes + 1));
    auto* indices = quads ? static_cast<GLuint*>(std::realloc(
                                _indices, static_cast<std::size_t>(newCapacity) * kAtlasIndexBytesPerQuad + 1))
                          : nullptr;
    if (!quads || !indices) {
        platform::log("knot2d: KNTextureAtlas: not enough memory");
        // Frees whichever block is live: the new one where realloc succeeded, since the old
        // pointer is then invalid, else the old one.
        std::free(quads ? quads : _quads);
        std::free(indices ? indices : _indices);
        _quads = nullptr;
        _indices = nullptr;
        _capacity = _totalQuads = 0;
        return false;
    }
    _quads = quads;
    _indices = indices;
    // New slots start as empty quads rather than whatever memory held.
    if (newCapacity > oldCapacity)
        std::memset(&_quads[oldCapacity], 0, static_cast<std::size_t>(newCapacity - oldCapacity) * kAtlasQuadBytes);

    // Slots added by realloc hold no indices yet, so the pattern is written again before
    // mapBuffers uploads it.
    setupIndices();
    mapBuffers();
    setDirty(true);
    return true;
}

void KNTextureAtlas::fillWithEmptyQuadsFromIndex(std::uint64_t index, std::uint64_t amount) {
    KNAssert(index + amount <= _capacity, "fillWithEmptyQuadsFromIndex: index + amount out of bounds");
    std::memset(&_quads[index], 0, static_cast<std::size_t>(amount) * kAtlasQuadBytes);
    // Records the range without setting _dirty: a draw that finds the atlas not dirty and the
    // buffer long enough does not upload it yet. The total is left alone too.
    markChanged(index, index + amount);
}

void KNTextureAtlas::increaseTotalQuadsWith(std::uint64_t amount) { _totalQuads += amount; }

void KNTextureAtlas::moveQuadsFromIndex(std::uint64_t oldIndex, std::uint64_t newIndex) {
    // When newIndex is below oldIndex the unsigned difference wraps, and adding _totalQuads wraps
    // it back: 2 - 5 + 8 is 5.
    KNAssert(newIndex - oldIndex + _totalQuads <= _capacity && oldIndex <= _totalQuads,
             "moveQuadsFromIndex move is out of bounds");
    const std::uint64_t count = _totalQuads - oldIndex;
    // _totalQuads is not adjusted here. With 8 quads, moving from 5 to 7 puts three quads in slots
    // 7..9 while the total stays 8, and slots 5 and 6 keep their old contents.
    if (count) std::memmove(&_quads[newIndex], &_quads[oldIndex], static_cast<std::size_t>(count) * kAtlasQuadBytes);
    markChanged(std::min(oldIndex, newIndex), std::max(oldIndex, newIndex) + count);
}

// --- Drawing -------------------------------------------------------------------------------

void KNTextureAtlas::drawQuads() { drawNumberOfQuads(_totalQuads, 0); }

void KNTextureAtlas::drawNumberOfQuads(std::uint64_t n) { drawNumberOfQuads(n, 0); }

void KNTextureAtlas::drawNumberOfQuads(std::uint64_t n, std::uint64_t start) {
    // The limit is the capacity, not _totalQuads, so slots beyond those in use can be drawn.
    KNAssert(start + n <= _capacity, "drawNumberOfQuads: Invalid index + amount");
    if (_texture) knGLBindTexture2DUnit0(_texture->name());
    // The indices of quads start .. start + n - 1 address their vertices at
    // their own slots, so the buffer must hold every slot up to start + n.
    upload(start + n);
    knDrawQuadBuffers(_VAOname, _buffersVBO, _indexType, start, n, 3);
}

void KNTextureAtlas::upload(std::uint64_t needed) {
    if (!_dirty && needed <= _uploadedQuads) return;
    // Only the array buffer is bound, which leaves a bound vertex array object unchanged. New
    // storage goes under the same buffer name, so the attribute pointers remain valid.
    glBindBuffer(GL_ARRAY_BUFFER, _buffersVBO[0]);
    // The recorded range may reach past what GL holds, for example after a resize to fewer quads,
    // so it is cut to _uploadedQuads. The max in the next line keeps end - begin from wrapping
    // below zero.
    const std::uint64_t begin = std::min(_changedBegin, _uploadedQuads);
    const std::uint64_t end = std::max(begin, std::min(_changedEnd, _uploadedQuads));
    // With 100 slots uploaded, 50 changed ones are written in place and 51 cause a full rewrite.
    // Needing more slots than the buffer holds does so too, as its storage must grow.
    if (needed > _uploadedQuads || (end - begin) * 2 > _uploadedQuads) {
        // Most of it changed: orphaning the old storage lets GL keep drawing
        // from it meanwhile, and every quad is written afresh.
        const auto bytes = static_cast<std::size_t>(needed) * kAtlasQuadBytes;
        glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(bytes), nullptr, GL_DYNAMIC_DRAW);
        void* mapped =
            knGLExtensions().mapBuffer ? knGLExtensions().mapBuffer(GL_ARRAY_BUFFER, GL_WRITE_ONLY_OES) : nullptr;
        if (mapped) {
            std::memcpy(mapped, _quads, bytes);
            // GL cannot draw from the buffer while it is mapped.
            knGLExtensions().unmapBuffer(GL_ARRAY_BUFFER);
        } else {
            glBufferSubData(GL_ARRAY_BUFFER, 0, static_cast<GLsizeiptr>(bytes), _quads);
        }
        // This can also shrink the count: a full rewrite for a draw of 30 leaves 30 slots, and a
        // later draw of 60 rewrites the buffer at that size.
        _uploadedQuads = needed;
    } else if (end > begin) {
        // A few quads changed: only they are written, in place.
        glBufferSubData(GL_ARRAY_BUFFER, static_cast<GLintptr>(begin * kAtlasQuadBytes),
                        static_cast<GLsizeiptr>((end - begin) * kAtlasQuadBytes), &_quads[begin]);
    }
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    // Changes past _uploadedQuads can be forgotten here, because a draw that reaches those slots
    // rewrites the whole buffer from the array.
    _dirty = false;
    _changedBegin = _changedEnd = 0;
}
