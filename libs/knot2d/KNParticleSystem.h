// KNParticleSystem: the emitter node. It owns a fixed array of particle
// records, gives birth to particles at a steady rate from a randomised
// template, moves every live particle each frame (gravity or radius mode) and
// hands each one's final position to its subclass, which makes something
// drawable of it. This class draws nothing: KNParticleSystemQuad draws quads,
// KNParticleBatchNode draws several quad systems at once, and the presets of
// KNParticleExamples only fill in the template.
//
//   auto* burst = KNParticleSystemQuad::particleWithFile("splashPop.plist");
//   if (!burst) ...                         // a bad file (logged)
//   burst->setAutoRemoveOnFinish(true);
//   layer->addChild(burst);                 // emits while it runs
//
// One update(dt), in this order:
//
//   1. emission   while active and the rate is not 0: the time step goes to
//                 the emission counter (only while there is a free slot), and
//                 a particle is born for every 1/rate seconds it holds
//                 (strictly more); then elapsed += dt, and past `duration`
//                 (unless it is -1) the system stops emitting
//   2. moving     (visible systems only) every live particle ages by dt; the
//                 living move, change colour, size and spin and are handed
//                 to updateQuadWithParticle; a dead one is replaced by the
//                 last live record (order is not kept); the death of the last
//                 one removes an auto-removing system from its parent
//   3. postStep   (unbatched systems only) the subclass uploads its quads
//
// Random values: every variance draws R = random() * 2^-30 - 1 in single
// precision, from the C library's generator, which the engine never seeds;
// srandom() makes a run repeatable.
//
// Particle property lists are read by KNParticleList (below) before anything
// is built: a list with a missing key, a value of the wrong type, a negative
// count or an embedded picture that does not decode is refused with a log
// line, and the initialiser answers false.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "knot2d/KNNode.h"
#include "knot2d/knTypes.h"
#include "platform/foundation/Geometry.h"
#include "platform/foundation/Value.h"

class KNParticleBatchNode;
class KNTexture2D;
namespace platform {
class Image;
}

// Emitter modes.
enum : std::int64_t {
    kKNParticleModeGravity = 0,
    kKNParticleModeRadius = 1,
};

// Where particles stay when the emitter moves: where they were born in the
// world (free), where they were born relative to the emitter's parent
// (relative), or with the emitter (grouped).
enum KNPositionType : std::int32_t {
    kKNPositionTypeFree = 0,
    kKNPositionTypeRelative = 1,
    kKNPositionTypeGrouped = 2,
};

// A duration of -1 emits forever; an end size or end radius of -1 keeps the
// start value.
inline constexpr float kKNParticleDurationInfinity = -1;
inline constexpr float kKNParticleStartSizeEqualToEndSize = -1;
inline constexpr float kKNParticleStartRadiusEqualToEndRadius = -1;

// The capacity of a system made by init.
inline constexpr std::uint64_t kKNParticleDefaultCount = 150;

// One particle. Points and the time to live are doubles, the rest floats.
struct sKNParticle {
    platform::Point position;       // relative to the emission origin
    platform::Point startPosition;  // the emitter's place at birth
    knColor4F color;
    knColor4F deltaColor;  // per second
    float size;            // edge length, never below 0
    float deltaSize;
    float rotation;  // degrees
    float deltaRotation;
    double timeToLive;         // seconds; dead at 0 or below
    std::uint64_t atlasIndex;  // quad slot in a batch, relative to the system's atlasIndex
    // Gravity mode.
    struct {
        platform::Point direction;  // points per second
        float radialAccel;
        float tangentialAccel;
    } modeA;
    // Radius mode.
    struct {
        float angle;         // radians
        float angularSpeed;  // radians per second
        float radius;
        float deltaRadius;
    } modeB;
};

// The values of a particle property list, checked. Keys (numbers may also be
// numeric strings):
//
//   maxParticles                          capacity (integer, 0 to
//                                         kKNParticleListMaxParticles)
//   angle, angleVariance                  degrees
//   duration                              seconds, -1 forever
//   blendFuncSource, blendFuncDestination GL blend factors
//   startColor{Red,Green,Blue,Alpha}, startColorVariance{...},
//   finishColor{...}, finishColorVariance{...}
//   startParticleSize(Variance), finishParticleSize(Variance)
//   sourcePositionx, sourcePositiony      the node's position
//   sourcePositionVariancex, ...y
//   rotationStart(Variance), rotationEnd(Variance)
//   emitterType                           0 gravity, 1 radius
//   gravity:  gravityx, gravityy, speed, speedVariance, and (0 when absent)
//             radialAcceleration, radialAccelVariance,
//             tangentialAcceleration, tangentialAccelVariance
//   radius:   maxRadius, maxRadiusVariance, minRadius, rotatePerSecond,
//             rotatePerSecondVariance
//   particleLifespan, particleLifespanVariance
//   textureFileName                       (optional) the picture's file
//   textureImageData                      (optional) the picture itself:
//                                         base64 of gzip or zlib data of a
//                                         PNG, JPEG or TIFF file
// The most particles a particle list may ask for: a list read from a file
// must not ask for unbounded memory (a system made in code has no bound).
inline constexpr std::int64_t kKNParticleListMaxParticles = 1000000;

struct KNParticleList {
    std::int64_t maxParticles = 0;
    float angle = 0, angleVar = 0;
    float duration = 0;
    knBlendFunc blendFunc{};
    knColor4F startColor{}, startColorVar{}, endColor{}, endColorVar{};
    float startSize = 0, startSizeVar = 0, endSize = 0, endSizeVar = 0;
    platform::Point sourcePosition{}, posVar{};
    float startSpin = 0, startSpinVar = 0, endSpin = 0, endSpinVar = 0;
    std::int64_t emitterMode = kKNParticleModeGravity;
    platform::Point gravity{};
    float speed = 0, speedVar = 0, radialAccel = 0, radialAccelVar = 0, tangentialAccel = 0, tangentialAccelVar = 0;
    float startRadius = 0, startRadiusVar = 0, endRadius = 0, rotatePerSecond = 0, rotatePerSecondVar = 0;
    float life = 0, lifeVar = 0;
    std::optional<std::string> textureFileName;
    std::optional<std::string> textureImageData;

    // Nothing, with a log line naming the first fault, for a value that is
    // not a dictionary, a missing key, a value of the wrong type (not a
    // finite number or numeric string; not a string for the texture keys),
    // a maxParticles outside 0 .. kKNParticleListMaxParticles or an unknown
    // emitterType.
    static std::optional<KNParticleList> read(const platform::Value& list);
    // The embedded picture (autoreleased), or null with a log line when the
    // text is no base64, the bytes no zlib or gzip data, or the result no
    // picture.
    static platform::Image* decodeTextureImage(const std::string& textureImageData);
};

class KNParticleSystem : public KNNode, public KNTextureProtocol {
public:
    // Autoreleased systems, or null.
    static KNParticleSystem* particleWithFile(const std::string& plistFile);
    static KNParticleSystem* particleWithTotalParticles(std::uint64_t numberOfParticles);

    KNParticleSystem() = default;
    // kKNParticleDefaultCount particles.
    bool init() override;
    // The file found through KNFileUtils, read as a dictionary; its texture
    // file is looked for in the file's folder. False (logged) when the file
    // cannot be read or its list is refused.
    bool initWithFile(const std::string& plistFile);
    bool initWithDictionary(const platform::Value& dictionary);
    // `dirname` is the folder a texture file name is relative to.
    bool initWithDictionary(const platform::Value& dictionary, const std::string& dirname);
    // The designated initialiser: an empty, active, gravity-mode system with
    // room for `numberOfParticles`, scheduled for update at priority 1. False
    // (logged) when the records cannot be allocated.
    virtual bool initWithTotalParticles(std::uint64_t numberOfParticles);

    // --- Particles -------------------------------------------------------------
    // Fills a record from the template.
    void initParticle(sKNParticle* particle);
    // False when full; otherwise the next record is born.
    bool addParticle();
    // No more births; live particles finish their lives.
    void stopSystem();
    // Emits again from elapsed 0; every live particle dies at the next update.
    void resetSystem();
    // Also true while the capacity was lowered below the live count.
    bool isFull() const { return _particleCount >= _totalParticles; }
    // The per-frame step (see the table above).
    void update(double dt) override;
    void updateWithNoTime() { update(0); }
    // Writes one particle's drawable form; nothing here.
    virtual void updateQuadWithParticle(sKNParticle* particle, const platform::Point& newPosition);
    // Uploads what updateQuadWithParticle wrote; nothing here.
    virtual void postStep() {}

    // --- Texture and blending -----------------------------------------------------
    KNTexture2D* texture() const override { return _texture.get(); }
    // Retains a different texture and updates the blend function.
    void setTexture(KNTexture2D* texture) override;
    knBlendFunc blendFunc() const override { return _blendFunc; }
    void setBlendFunc(const knBlendFunc& blendFunc) override;
    // (GL_SRC_ALPHA, GL_ONE) when on; off: straight or premultiplied alpha,
    // as the texture has it.
    void setBlendAdditive(bool additive);
    bool blendAdditive() const;
    // With the default (GL_ONE, GL_ONE_MINUS_SRC_ALPHA): colours are
    // premultiplied for a premultiplied texture, else the blend becomes
    // straight alpha. Asserts when batched.
    void updateBlendFunc();
    bool doesOpacityModifyRGB() const { return _opacityModifyRGB; }
    void setOpacityModifyRGB(bool modify) { _opacityModifyRGB = modify; }

    // --- Capacity ------------------------------------------------------------------
    std::uint64_t totalParticles() const { return _totalParticles; }
    // Up to the records allocated; more asserts here (quad systems grow).
    virtual void setTotalParticles(std::uint64_t totalParticles);
    std::uint64_t particleCount() const { return _particleCount; }
    std::uint64_t allocatedParticles() const { return _allocatedParticles; }
    // The live records (the first particleCount()).
    const sKNParticle* particles() const { return _particles; }
    // The particle being updated; after a visible update, particleCount().
    std::uint64_t particleIndex() const { return _particleIdx; }

    // --- Batch -------------------------------------------------------------------------
    KNParticleBatchNode* batchNode() const { return _batchNode; }
    // Not retained. A batch numbers the records' quad slots 0, 1, 2, ...
    virtual void setBatchNode(KNParticleBatchNode* batchNode);
    std::uint64_t atlasIndex() const { return _atlasIndex; }
    void setAtlasIndex(std::uint64_t atlasIndex) { _atlasIndex = atlasIndex; }
    // In a batch, the batch moves the system's run of quads with it.
    void setZOrder(std::int64_t zOrder) override;

    // --- Gravity mode (assert "Particle Mode should be Gravity" otherwise) --------------
    platform::Point gravity() const;
    void setGravity(const platform::Point& gravity);
    float speed() const;
    void setSpeed(float speed);
    float speedVar() const;
    void setSpeedVar(float speedVar);
    float tangentialAccel() const;
    void setTangentialAccel(float tangentialAccel);
    float tangentialAccelVar() const;
    void setTangentialAccelVar(float tangentialAccelVar);
    float radialAccel() const;
    void setRadialAccel(float radialAccel);
    float radialAccelVar() const;
    void setRadialAccelVar(float radialAccelVar);

    // --- Radius mode (assert "Particle Mode should be Radius" otherwise) ----------------
    float startRadius() const;
    void setStartRadius(float startRadius);
    float startRadiusVar() const;
    void setStartRadiusVar(float startRadiusVar);
    float endRadius() const;
    void setEndRadius(float endRadius);
    float endRadiusVar() const;
    void setEndRadiusVar(float endRadiusVar);
    float rotatePerSecond() const;
    void setRotatePerSecond(float degrees);
    float rotatePerSecondVar() const;
    void setRotatePerSecondVar(float degrees);

    // --- The template ---------------------------------------------------------------------
    bool active() const { return _active; }
    float duration() const { return _duration; }
    void setDuration(float duration) { _duration = duration; }
    float elapsed() const { return _elapsed; }
    platform::Point sourcePosition() const { return _sourcePosition; }
    void setSourcePosition(const platform::Point& p) { _sourcePosition = p; }
    platform::Point posVar() const { return _posVar; }
    void setPosVar(const platform::Point& p) { _posVar = p; }
    float life() const { return _life; }
    void setLife(float life) { _life = life; }
    float lifeVar() const { return _lifeVar; }
    void setLifeVar(float lifeVar) { _lifeVar = lifeVar; }
    float angle() const { return _angle; }
    void setAngle(float angle) { _angle = angle; }
    float angleVar() const { return _angleVar; }
    void setAngleVar(float angleVar) { _angleVar = angleVar; }
    knColor4F startColor() const { return _startColor; }
    void setStartColor(const knColor4F& c) { _startColor = c; }
    knColor4F startColorVar() const { return _startColorVar; }
    void setStartColorVar(const knColor4F& c) { _startColorVar = c; }
    knColor4F endColor() const { return _endColor; }
    void setEndColor(const knColor4F& c) { _endColor = c; }
    knColor4F endColorVar() const { return _endColorVar; }
    void setEndColorVar(const knColor4F& c) { _endColorVar = c; }
    float startSpin() const { return _startSpin; }
    void setStartSpin(float v) { _startSpin = v; }
    float startSpinVar() const { return _startSpinVar; }
    void setStartSpinVar(float v) { _startSpinVar = v; }
    float endSpin() const { return _endSpin; }
    void setEndSpin(float v) { _endSpin = v; }
    float endSpinVar() const { return _endSpinVar; }
    void setEndSpinVar(float v) { _endSpinVar = v; }
    float emissionRate() const { return _emissionRate; }
    void setEmissionRate(float rate) { _emissionRate = rate; }
    float startSize() const { return _startSize; }
    void setStartSize(float v) { _startSize = v; }
    float startSizeVar() const { return _startSizeVar; }
    void setStartSizeVar(float v) { _startSizeVar = v; }
    float endSize() const { return _endSize; }
    void setEndSize(float v) { _endSize = v; }
    float endSizeVar() const { return _endSizeVar; }
    void setEndSizeVar(float v) { _endSizeVar = v; }
    KNPositionType positionType() const { return _positionType; }
    void setPositionType(KNPositionType type) { _positionType = type; }
    bool autoRemoveOnFinish() const { return _autoRemoveOnFinish; }
    void setAutoRemoveOnFinish(bool autoRemove) { _autoRemoveOnFinish = autoRemove; }
    // Does not convert the values of the other mode.
    std::int64_t emitterMode() const { return _emitterMode; }
    void setEmitterMode(std::int64_t mode) { _emitterMode = mode; }

protected:
    // The batch node stores its children's z-orders itself.
    friend class KNParticleBatchNode;

    ~KNParticleSystem() override;

    // The list's texture: its file (relative to `dirname`) from the texture
    // cache, else its embedded picture, cached under the file's name.
    // Autoreleased; null (logged) when neither gives one.
    static KNTexture2D* textureForList(const KNParticleList& list, const std::string& dirname);
    // Copies the list's values into the template.
    void applyList(const KNParticleList& list);

    bool _active = true;
    float _duration = 0;
    float _elapsed = 0;
    platform::Point _sourcePosition{};
    platform::Point _posVar{};
    float _angle = 0;
    float _angleVar = 0;
    std::int64_t _emitterMode = kKNParticleModeGravity;
    struct {
        platform::Point gravity{};
        float speed = 0, speedVar = 0;
        float tangentialAccel = 0, tangentialAccelVar = 0;
        float radialAccel = 0, radialAccelVar = 0;
    } _modeA;
    struct {
        float startRadius = 0, startRadiusVar = 0;
        float endRadius = 0, endRadiusVar = 0;
        float rotatePerSecond = 0, rotatePerSecondVar = 0;
    } _modeB;
    float _startSize = 0, _startSizeVar = 0, _endSize = 0, _endSizeVar = 0;
    float _life = 0, _lifeVar = 0;
    knColor4F _startColor{}, _startColorVar{}, _endColor{}, _endColorVar{};
    float _startSpin = 0, _startSpinVar = 0, _endSpin = 0, _endSpinVar = 0;
    sKNParticle* _particles = nullptr;  // calloc'ed, owned
    std::uint64_t _totalParticles = 0;
    std::uint64_t _particleCount = 0;
    std::uint64_t _allocatedParticles = 0;
    float _emissionRate = 0;
    float _emitCounter = 0;
    platform::Ref<KNTexture2D> _texture;
    knBlendFunc _blendFunc = kKNBlendFuncPremultiplied;
    bool _opacityModifyRGB = false;
    KNPositionType _positionType = kKNPositionTypeFree;
    bool _autoRemoveOnFinish = false;
    std::uint64_t _particleIdx = 0;
    KNParticleBatchNode* _batchNode = nullptr;  // not retained: it holds this system
    std::uint64_t _atlasIndex = 0;
};
