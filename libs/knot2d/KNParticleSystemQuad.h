// KNParticleSystemQuad: the drawable particle system. Every live particle is
// written as one textured, coloured, possibly turned square into an array of
// quads, uploaded after each update and drawn with one indexed call.
//
//   auto* sparks = KNParticleSystemQuad::particleWithFile("sparkleRing.plist");
//   sparks->setPosition({160, 120});
//   layer->addChild(sparks);
//
// Two states. Self-drawn, the system owns its quads, an index buffer (slot
// i: 4i, 4i+1, 4i+2, 4i+3, 4i+2, 4i+1), a vertex buffer and a vertex array
// object. Batched (a child of a KNParticleBatchNode), it owns none of them
// and writes its particles into the batch's atlas, in the run of slots that
// starts at its atlasIndex.
//
// A system holds any number of particles: its indices are 32-bit where the
// context offers them, else it draws in runs of at most
// kKNQuadsPerShortDraw quads (see KNTextureAtlas.h).
#pragma once

#include <GLES2/gl2.h>

#include <cstdint>
#include <string>

#include "knot2d/KNParticleSystem.h"
#include "knot2d/KNTextureAtlas.h"
#include "platform/foundation/Geometry.h"

class KNSpriteFrame;

class KNParticleSystemQuad : public KNParticleSystem {
public:
    // Autoreleased systems, or null (logged).
    static KNParticleSystemQuad* node();
    static KNParticleSystemQuad* particleWithFile(const std::string& plistFile);
    static KNParticleSystemQuad* particleWithTotalParticles(std::uint64_t numberOfParticles);

    KNParticleSystemQuad() = default;
    // The base system, then quads, indices, GL buffers and the
    // "ShaderPositionTextureColor" program. False (logged) when memory runs
    // out.
    bool initWithTotalParticles(std::uint64_t numberOfParticles) override;

    // Grows the records, quads and indices (refused with a log line when
    // memory runs out: the capacity stays); new quads get the current texture
    // rectangle. Both ways, the system starts again (resetSystem).
    void setTotalParticles(std::uint64_t totalParticles) override;

    // --- Texture ---------------------------------------------------------------
    // The whole texture.
    void setTexture(KNTexture2D* texture) override;
    // `rect` in points. A texture of another GL name goes through the base
    // (retained, blend updated); the texture coordinates are always set.
    void setTexture(KNTexture2D* texture, const platform::Rect& rect);
    // Every slot's texture coordinates from `rect` (points).
    void initTexCoordsWithRect(const platform::Rect& rect);
    // The frame's texture and rectangle (turned for a rotated frame). Asserts
    // "QuadParticle only supports SpriteFrames with no offsets".
    void setDisplayFrame(KNSpriteFrame* spriteFrame);
    // The rectangle the texture coordinates were last set from (points).
    const platform::Rect& textureRect() const { return _textureRect; }

    // --- Particles and drawing ------------------------------------------------
    void updateQuadWithParticle(sKNParticle* particle, const platform::Point& newPosition) override;
    // Uploads the live quads (orphaning the vertex buffer first).
    void postStep() override;
    // One indexed draw of the quads the last update wrote; nothing without
    // a texture. Asserts when batched.
    void draw() override;
    void setBatchNode(KNParticleBatchNode* batchNode) override;

    // Own quads (null while batched).
    const knV3F_C4B_T2F_Quad* quads() const { return _quads; }
    const GLuint* indices() const { return _indices; }
    GLenum indexType() const { return _indexType; }
    GLuint vertexArray() const { return _VAOname; }
    GLuint vertexBuffer() const { return _buffersVBO[0]; }

protected:
    ~KNParticleSystemQuad() override;

    // Zero-filled quads and indices for totalParticles slots; false when
    // memory runs out. Asserts when they exist or the system is batched.
    bool allocMemory();
    void initIndices();
    void initVAO();
    void releaseGLObjects();
    void releaseMemory();
    // Every slot's texture coordinates from the texture rectangle.
    void writeTexCoords();

    knV3F_C4B_T2F_Quad* _quads = nullptr;  // malloc'ed, owned; null while batched
    GLuint* _indices = nullptr;            // malloc'ed, owned; null while batched
    GLuint _VAOname = 0;
    GLuint _buffersVBO[2] = {0, 0};  // vertices, indices
    GLenum _indexType = GL_UNSIGNED_INT;
    platform::Rect _textureRect{};
    bool _textureRectRotated = false;
};
