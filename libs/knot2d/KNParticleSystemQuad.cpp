#include "knot2d/KNParticleSystemQuad.h"

#include <GLES2/gl2ext.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "knot2d/KNDirector.h"
#include "knot2d/KNGLProgram.h"
#include "knot2d/KNParticleBatchNode.h"
#include "knot2d/KNShaderCache.h"
#include "knot2d/KNSpriteFrame.h"
#include "knot2d/KNTexture2D.h"
#include "knot2d/knGLStateCache.h"
#include "knot2d/knMacros.h"
#include "platform/foundation/Log.h"

using platform::Point;
using platform::Rect;

namespace {

constexpr std::size_t kQuadBytes = sizeof(knV3F_C4B_T2F_Quad);
constexpr std::size_t kIndexBytesPerQuad = 6 * sizeof(GLuint);

GLuint glName(const KNTexture2D* texture) { return texture ? texture->name() : 0; }

// Attribute 0 takes x and y only: the z of the quads is not passed.
constexpr GLint kPositionSize = 2;

}  // namespace

// --- Creation ---------------------------------------------------------------------------

KNParticleSystemQuad* KNParticleSystemQuad::node() {
    return platform::makeAutoreleased<KNParticleSystemQuad>([](KNParticleSystemQuad& s) { return s.init(); });
}

KNParticleSystemQuad* KNParticleSystemQuad::particleWithFile(const std::string& plistFile) {
    return platform::makeAutoreleased<KNParticleSystemQuad>(
        [&](KNParticleSystemQuad& s) { return s.initWithFile(plistFile); });
}

KNParticleSystemQuad* KNParticleSystemQuad::particleWithTotalParticles(std::uint64_t numberOfParticles) {
    return platform::makeAutoreleased<KNParticleSystemQuad>(
        [&](KNParticleSystemQuad& s) { return s.initWithTotalParticles(numberOfParticles); });
}

bool KNParticleSystemQuad::initWithTotalParticles(std::uint64_t numberOfParticles) {
    if (!KNParticleSystem::initWithTotalParticles(numberOfParticles)) return false;
    if (!allocMemory()) {
        // The base scheduled the update, and the scheduler retains its target.
        unscheduleUpdate();
        return false;
    }
    initIndices();
    initVAO();
    setShaderProgram(KNShaderCache::sharedShaderCache()->programForKey(kKNShader_PositionTextureColor));
    return true;
}

KNParticleSystemQuad::~KNParticleSystemQuad() {
    if (!_batchNode) {
        releaseMemory();
        releaseGLObjects();
    }
}

bool KNParticleSystemQuad::allocMemory() {
    KNAssert(!_quads && !_indices, "Memory already alloced");
    KNAssert(_batchNode == nullptr, "Memory should not be alloced when not using batchNode");
    const std::size_t slots = std::max<std::size_t>(static_cast<std::size_t>(_totalParticles), 1);
    _quads = static_cast<knV3F_C4B_T2F_Quad*>(std::calloc(slots, kQuadBytes));
    _indices = static_cast<GLuint*>(std::calloc(slots, kIndexBytesPerQuad));
    if (!_quads || !_indices) {
        platform::log("KNParticleSystemQuad: not enough memory for %llu particles",
                      static_cast<unsigned long long>(_totalParticles));
        releaseMemory();
        return false;
    }
    return true;
}

void KNParticleSystemQuad::releaseMemory() {
    std::free(_quads);
    std::free(_indices);
    _quads = nullptr;
    _indices = nullptr;
}

void KNParticleSystemQuad::initIndices() { knFillQuadIndices(_indices, _totalParticles); }

void KNParticleSystemQuad::initVAO() {
    knMakeQuadBuffers(&_VAOname, _buffersVBO, &_indexType, _quads, _indices, _totalParticles, kPositionSize);
}

void KNParticleSystemQuad::releaseGLObjects() { knDeleteQuadBuffers(&_VAOname, _buffersVBO); }

// --- Capacity -------------------------------------------------------------------------------

void KNParticleSystemQuad::setTotalParticles(std::uint64_t totalParticles) {
    if (_batchNode && totalParticles != _totalParticles) {
        // The batch lays its children's runs of quads end to end; a run that
        // changed length under it would overlap its neighbour's.
        platform::log("KNParticleSystemQuad: the capacity of a batched system cannot change");
        return;
    }
    if (totalParticles > _allocatedParticles) {
        // The largest buffer is the records': a count whose byte size does
        // not fit in memory's address range can never be allocated.
        if (totalParticles > std::numeric_limits<std::size_t>::max() / sizeof(sKNParticle))
            return (void)platform::log("KNParticleSystemQuad: not enough memory to grow to %llu particles",
                                       static_cast<unsigned long long>(totalParticles));
        const auto n = static_cast<std::size_t>(totalParticles);
        // Each buffer that did grow is kept; a failure leaves the capacity as it was.
        if (auto* particles = static_cast<sKNParticle*>(std::realloc(_particles, n * sizeof(sKNParticle))))
            _particles = particles;
        else
            return (void)platform::log("KNParticleSystemQuad: not enough memory to grow to %zu particles", n);
        if (auto* quads = static_cast<knV3F_C4B_T2F_Quad*>(std::realloc(_quads, n * kQuadBytes)))
            _quads = quads;
        else
            return (void)platform::log("KNParticleSystemQuad: not enough memory to grow to %zu particles", n);
        if (auto* indices = static_cast<GLuint*>(std::realloc(_indices, n * kIndexBytesPerQuad)))
            _indices = indices;
        else
            return (void)platform::log("KNParticleSystemQuad: not enough memory to grow to %zu particles", n);

        std::fill_n(_particles, n, sKNParticle{});
        // New slots start empty and show the texture like the others.
        std::memset(&_quads[_allocatedParticles], 0, (n - static_cast<std::size_t>(_allocatedParticles)) * kQuadBytes);
        std::memset(_indices, 0, n * kIndexBytesPerQuad);
        _allocatedParticles = _totalParticles = totalParticles;
        initIndices();
        releaseGLObjects();
        initVAO();
        writeTexCoords();
    } else {
        _totalParticles = totalParticles;
    }
    resetSystem();
}

// --- Texture ---------------------------------------------------------------------------------

void KNParticleSystemQuad::setTexture(KNTexture2D* texture) {
    const platform::Size size = texture ? texture->contentSize() : platform::Size{};
    setTexture(texture, Rect{{0, 0}, size});
}

void KNParticleSystemQuad::setTexture(KNTexture2D* texture, const Rect& rect) {
    if (glName(texture) != glName(_texture.get())) KNParticleSystem::setTexture(texture);
    initTexCoordsWithRect(rect);
}

void KNParticleSystemQuad::initTexCoordsWithRect(const Rect& rect) {
    _textureRect = rect;
    _textureRectRotated = false;
    writeTexCoords();
}

void KNParticleSystemQuad::setDisplayFrame(KNSpriteFrame* spriteFrame) {
    KNAssert(spriteFrame != nullptr, "Argument must be non-nil");
    KNAssert(spriteFrame->offsetInPixels() == Point{}, "QuadParticle only supports SpriteFrames with no offsets");
    // The frame's own rectangle, so that a frame of a sheet shows that frame
    // rather than the whole sheet.
    KNTexture2D* texture = spriteFrame->texture();
    if (glName(texture) != glName(_texture.get())) KNParticleSystem::setTexture(texture);
    _textureRect = spriteFrame->rect();
    _textureRectRotated = spriteFrame->rotated();
    writeTexCoords();
}

void KNParticleSystemQuad::writeTexCoords() {
    KNTexture2D* texture = _batchNode ? _batchNode->texture() : _texture.get();
    knV3F_C4B_T2F_Quad* quads = _batchNode ? _batchNode->textureAtlas()->quads() + _atlasIndex : _quads;
    if (!quads || !texture || texture->pixelsWide() == 0 || texture->pixelsHigh() == 0) return;
    const double s = static_cast<double>(knContentScaleFactor);
    const double wide = static_cast<double>(texture->pixelsWide());
    const double high = static_cast<double>(texture->pixelsHigh());
    // A rotated frame lies a quarter turn clockwise in its sheet, with
    // its sides swapped there.
    const platform::Size size =
        _textureRectRotated ? platform::Size{_textureRect.size.height, _textureRect.size.width} : _textureRect.size;
    const auto left = static_cast<float>(_textureRect.origin.x * s / wide);
    const auto top = static_cast<float>(_textureRect.origin.y * s / high);
    const auto right = static_cast<float>(left + size.width * s / wide);
    const auto bottom = static_cast<float>(top + size.height * s / high);
    // Texture rows run downwards: an upright quad's top corners take the
    // smaller v.
    knTex2F tl{left, top}, bl{left, bottom}, tr{right, top}, br{right, bottom};
    if (_textureRectRotated) {
        tl = {right, top};
        tr = {right, bottom};
        br = {left, bottom};
        bl = {left, top};
    }
    for (std::uint64_t i = 0; i < _totalParticles; ++i) {
        quads[i].tl.texCoords = tl;
        quads[i].bl.texCoords = bl;
        quads[i].tr.texCoords = tr;
        quads[i].br.texCoords = br;
    }
}

// --- Particles --------------------------------------------------------------------------------------

void KNParticleSystemQuad::updateQuadWithParticle(sKNParticle* p, const Point& newPosition) {
    knV3F_C4B_T2F_Quad* quad =
        _batchNode ? &_batchNode->textureAtlas()->quads()[_atlasIndex + p->atlasIndex] : &_quads[_particleIdx];
    const knColor4F c = p->color;
    const knColor4B color = knc4BFromc4F(_opacityModifyRGB ? knColor4F{c.r * c.a, c.g * c.a, c.b * c.a, c.a} : c);
    quad->bl.colors = quad->br.colors = quad->tl.colors = quad->tr.colors = color;

    const float h = p->size * 0.5f;
    if (p->rotation != 0) {
        const float x1 = -h, y1 = -h, x2 = h, y2 = h;
        const auto x = static_cast<float>(newPosition.x);
        const auto y = static_cast<float>(newPosition.y);
        // Positive rotations turn clockwise on screen.
        const float c = std::cos(p->rotation * 0.017453292f);
        const float n = std::sin(p->rotation * -0.017453292f);
        quad->bl.vertices.x = x1 * c - y1 * n + x;
        quad->bl.vertices.y = x1 * n + y1 * c + y;
        quad->br.vertices.x = x2 * c - y1 * n + x;
        quad->br.vertices.y = x2 * n + y1 * c + y;
        quad->tr.vertices.x = x2 * c - y2 * n + x;
        quad->tr.vertices.y = x2 * n + y2 * c + y;
        quad->tl.vertices.x = x1 * c - y2 * n + x;
        quad->tl.vertices.y = x1 * n + y2 * c + y;
    } else {
        quad->bl.vertices.x = static_cast<float>(newPosition.x - h);
        quad->bl.vertices.y = static_cast<float>(newPosition.y - h);
        quad->br.vertices.x = static_cast<float>(newPosition.x + h);
        quad->br.vertices.y = static_cast<float>(newPosition.y - h);
        quad->tl.vertices.x = static_cast<float>(newPosition.x - h);
        quad->tl.vertices.y = static_cast<float>(newPosition.y + h);
        quad->tr.vertices.x = static_cast<float>(newPosition.x + h);
        quad->tr.vertices.y = static_cast<float>(newPosition.y + h);
    }
}

void KNParticleSystemQuad::postStep() {
    if (!_buffersVBO[0]) return;
    // Slots past the capacity (live after the capacity was lowered, until the
    // next visible update) have no room in the buffer.
    const auto count = static_cast<std::size_t>(std::min(_particleCount, _totalParticles));
    glBindBuffer(GL_ARRAY_BUFFER, _buffersVBO[0]);
    // Orphaning the old storage lets GL keep drawing from it meanwhile.
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(_totalParticles * kQuadBytes), nullptr, GL_STREAM_DRAW);
    void* mapped =
        knGLExtensions().mapBuffer ? knGLExtensions().mapBuffer(GL_ARRAY_BUFFER, GL_WRITE_ONLY_OES) : nullptr;
    if (mapped) {
        std::memcpy(mapped, _quads, count * kQuadBytes);
        knGLExtensions().unmapBuffer(GL_ARRAY_BUFFER);
    } else if (count) {
        glBufferSubData(GL_ARRAY_BUFFER, 0, static_cast<GLsizeiptr>(count * kQuadBytes), _quads);
    }
    glBindBuffer(GL_ARRAY_BUFFER, 0);
}

void KNParticleSystemQuad::draw() {
    KNAssert(_batchNode == nullptr, "draw should not be called when added to a particleBatchNode");
    // Without a picture there is nothing meaningful to show.
    if (!_texture || !_buffersVBO[0]) return;
    knGLEnableServerState(_glServerState);
    KNAssert(_shaderProgram != nullptr, "No shader program set for node: " + description());
    _shaderProgram->use();
    _shaderProgram->setUniformsForBuiltins();
    knGLBindTexture2DUnit0(_texture->name());
    knGLSetBlendFunc(_blendFunc.src, _blendFunc.dst);

    // The quads the last update wrote. That is every live particle, except
    // when the system was made visible after an invisible update: then
    // nothing was written this frame.
    const std::uint64_t quads = std::min(_particleIdx, _totalParticles);
    knDrawQuadBuffers(_VAOname, _buffersVBO, _indexType, 0, quads, kPositionSize);
}

// --- Batch ------------------------------------------------------------------------------------------

void KNParticleSystemQuad::setBatchNode(KNParticleBatchNode* batchNode) {
    if (_batchNode == batchNode) return;
    KNParticleBatchNode* oldBatch = _batchNode;
    KNParticleSystem::setBatchNode(batchNode);

    if (!batchNode) {
        // Back to drawing itself, with fresh quads of the batch's texture.
        if (!allocMemory()) {
            // Without quads the system can hold no particle.
            _totalParticles = _particleCount = 0;
            return;
        }
        initIndices();
        setTexture(oldBatch->texture());
        initVAO();
    } else if (!oldBatch) {
        knV3F_C4B_T2F_Quad* batchQuads = batchNode->textureAtlas()->quads();
        std::memcpy(&batchQuads[_atlasIndex], _quads, static_cast<std::size_t>(_totalParticles) * kQuadBytes);
        releaseMemory();
        releaseGLObjects();
    }
}
