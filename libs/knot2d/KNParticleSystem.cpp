/*
 * Runs a particle emitter: it reads the settings from a property list, keeps the particles in one
 * fixed array and moves them forward on each update. Settings pass from the dictionary through
 * ListReader into a KNParticleList, and applyList copies them into the emitter's template.
 * initParticle draws one particle from that template, and update emits, ages, moves and retires.
 * Live particles fill the front of the array, from 0 to _particleCount - 1, and the last one fills
 * the gap a dead one leaves. Inside a batch node each record also holds an atlas slot, which must
 * survive those moves.
 */
#include "knot2d/KNParticleSystem.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "knot2d/KNParticleBatchNode.h"
#include "knot2d/KNTexture2D.h"
#include "knot2d/KNTextureCache.h"
#include "knot2d/knMacros.h"
#include "knot2d/support/KNFileUtils.h"
#include "knot2d/support/KNPointExtension.h"
#include "knot2d/support/ZipUtils.h"
#include "knot2d/support/base64.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "platform/ui/Image.h"

using platform::Point;
using platform::Value;

namespace {

// Angles and rotation speeds are given in degrees and turned into radians as each particle is
// born. Spin stays in degrees, as it is given.
constexpr float kParticleDegreesToRadians = 0.017453292f;

// One variance draw: a value in [-1, 1] from the C library's generator.
float randomMinus1To1() { return static_cast<float>(random()) * 9.31322574615478515625e-10f - 1.0f; }

// `value` with variance `variance`.
float vary(float value, float variance) { return value + variance * randomMinus1To1(); }

// A float advanced by rate x dt, in double, rounded back.
float advance(float value, float rate, double dt) { return static_cast<float>(value + rate * dt); }

// Reads the keys of a particle list, remembering the first fault only; every
// later read of a failed reader answers 0.
class ListReader {
public:
    // Keeps a reference, not a copy, so the dictionary must outlive the reader.
    explicit ListReader(const Value& list) : _list(list) {}

    bool ok() const { return _ok; }

    // A finite number, or a string that is one. An absent key reads as 0, as
    // lists from other editors often leave out what they do not use.
    double number(const char* key) {
        // After a fault the answer is 0 without a lookup, which lets read() go through its keys in
        // a straight line and test ok() once at the end.
        if (!_ok || !_list.contains(key)) return 0;
        const Value& v = _list[key];
        double d = 0;
        if (v.isNumber()) {
            d = v.realValue();
        } else if (v.isString()) {
            if (!parse(v.string(), d)) return fail(key, "is not a number");
        } else {
            return fail(key, "is not a number");
        }
        // Needed after both branches: strtod accepts words such as "inf" and "nan", and a real
        // value in the list may be one too.
        if (!std::isfinite(d)) return fail(key, "is not a finite number");
        return d;
    }

    // Numbers beyond a float's range are refused, not made infinite.
    float real(const char* key) {
        const double d = number(key);
        // A value such as 1e39 is finite as a double but above the float maximum of about 3.4e38,
        // so it is a fault here.
        if (!(std::fabs(d) <= std::numeric_limits<float>::max()))
            return static_cast<float>(fail(key, "is out of range"));
        return static_cast<float>(d);
    }

    // Integers keep their exact value; other numbers are cut towards zero.
    std::int64_t integer(const char* key) {
        if (!_ok) return 0;
        // An integer value skips the double, which would lose exactness above 2^53.
        if (_list.contains(key) && _list[key].isInteger()) return _list[key].integerValue();
        const double d = number(key);
        if (!_ok) return 0;
        // The bound lies just under 2^63, about 9.223e18, so the cast below cannot overflow. A
        // value of 770.9 becomes 770.
        if (!(std::fabs(d) < 9.2e18)) return static_cast<std::int64_t>(fail(key, "is out of range"));
        return static_cast<std::int64_t>(d);
    }

    // Builds four keys from the prefix: "startColor" reads startColorRed, startColorGreen,
    // startColorBlue and startColorAlpha. An absent component is 0, alpha included.
    knColor4F color(const std::string& prefix) {
        return {real((prefix + "Red").c_str()), real((prefix + "Green").c_str()), real((prefix + "Blue").c_str()),
                real((prefix + "Alpha").c_str())};
    }

    // Absent: nothing. Present: it must be a string.
    std::optional<std::string> text(const char* key) {
        if (!_ok || !_list.contains(key)) return std::nullopt;
        const Value& v = _list[key];
        if (!v.isString()) {
            fail(key, "is not a string");
            return std::nullopt;
        }
        return v.string();
    }

    // Returns 0 as a double so that a reader can log, mark the failure and return in one
    // statement.
    double fail(const char* key, const char* what) {
        if (_ok) platform::log("KNParticleSystem: the particle list's \"%s\" %s", key, what);
        _ok = false;
        return 0;
    }

private:
    // The whole string must be one number. "12 " passes, as trailing blanks are skipped; "12px"
    // fails at the p, and an empty string fails because strtod consumes nothing.
    static bool parse(const std::string& s, double& out) {
        const char* begin = s.c_str();
        char* end = nullptr;
        // strtod sets errno on a range error but does not clear it on success, so an older ERANGE
        // would refuse a good number.
        errno = 0;
        out = std::strtod(begin, &end);
        if (end == begin || errno == ERANGE) return false;
        while (*end == ' ' || *end == '\t' || *end == '\n') ++end;
        return *end == '\0';
    }

    const Value& _list;
    bool _ok = true;
};

}  // namespace

// --- The particle list ------------------------------------------------------------------

std::optional<KNParticleList> KNParticleList::read(const Value& list) {
    if (!list.isDictionary()) {
        platform::log("KNParticleSystem: a particle list must be a dictionary");
        return std::nullopt;
    }
    ListReader r(list);
    KNParticleList l;
    // The checks on the count ask ok() first, so that they judge a value really read and not the 0
    // of an earlier fault.
    l.maxParticles = r.integer("maxParticles");
    if (r.ok() && l.maxParticles < 0) r.fail("maxParticles", "is negative");
    // A file must not make the system ask for unbounded memory.
    if (r.ok() && l.maxParticles > kKNParticleListMaxParticles) r.fail("maxParticles", "is more than 1000000");
    l.angle = r.real("angle");
    l.angleVar = r.real("angleVariance");
    l.duration = r.real("duration");
    l.blendFunc.src = static_cast<std::uint32_t>(r.integer("blendFuncSource"));
    l.blendFunc.dst = static_cast<std::uint32_t>(r.integer("blendFuncDestination"));
    l.startColor = r.color("startColor");
    l.startColorVar = r.color("startColorVariance");
    l.endColor = r.color("finishColor");
    l.endColorVar = r.color("finishColorVariance");
    l.startSize = r.real("startParticleSize");
    l.startSizeVar = r.real("startParticleSizeVariance");
    l.endSize = r.real("finishParticleSize");
    l.endSizeVar = r.real("finishParticleSizeVariance");
    // Read as floats, as the node's position has always been.
    l.sourcePosition = {r.real("sourcePositionx"), r.real("sourcePositiony")};
    l.posVar = {r.real("sourcePositionVariancex"), r.real("sourcePositionVariancey")};
    l.startSpin = r.real("rotationStart");
    l.startSpinVar = r.real("rotationStartVariance");
    l.endSpin = r.real("rotationEnd");
    l.endSpinVar = r.real("rotationEndVariance");
    // An absent emitterType reads as 0, like other absent numbers, and then goes through the same
    // test.
    l.emitterMode = r.integer("emitterType");
    if (r.ok() && l.emitterMode != kKNParticleModeGravity && l.emitterMode != kKNParticleModeRadius)
        r.fail("emitterType", "is invalid (Invalid emitterType in config file)");
    // Only the chosen mode's keys are read, so a bad value under the other mode's keys does not
    // refuse the list. In radius mode maxRadius is the start and minRadius the end, so particles
    // usually close in on the emitter.
    if (l.emitterMode == kKNParticleModeRadius) {
        l.startRadius = r.real("maxRadius");
        l.startRadiusVar = r.real("maxRadiusVariance");
        l.endRadius = r.real("minRadius");
        l.rotatePerSecond = r.real("rotatePerSecond");
        l.rotatePerSecondVar = r.real("rotatePerSecondVariance");
    } else {
        l.gravity = {r.real("gravityx"), r.real("gravityy")};
        l.speed = r.real("speed");
        l.speedVar = r.real("speedVariance");
        l.radialAccel = r.real("radialAcceleration");
        l.radialAccelVar = r.real("radialAccelVariance");
        l.tangentialAccel = r.real("tangentialAcceleration");
        l.tangentialAccelVar = r.real("tangentialAccelVariance");
    }
    l.life = r.real("particleLifespan");
    l.lifeVar = r.real("particleLifespanVariance");
    l.textureFileName = r.text("textureFileName");
    l.textureImageData = r.text("textureImageData");
    // The one place where a fault turns into a refusal. A half-read list does not leave this
    // function.
    if (!r.ok()) return std::nullopt;
    return l;
}

// Undoes base64, then compression, then decodes the picture. Each buffer is freed as soon as the
// next stage has used it, and on the failing paths too; freeing null there is harmless.
platform::Image* KNParticleList::decodeTextureImage(const std::string& textureImageData) {
    // base64Decode takes a 32-bit length, so a longer string would be cut short by the cast.
    if (textureImageData.size() > std::numeric_limits<std::uint32_t>::max()) {
        platform::log("KNParticleSystem: error decoding textureImageData");
        return nullptr;
    }
    unsigned char* decoded = nullptr;
    const std::uint32_t decodedLength = base64Decode(reinterpret_cast<const unsigned char*>(textureImageData.data()),
                                                     static_cast<std::uint32_t>(textureImageData.size()), &decoded);
    if (!decoded || decodedLength == 0) {
        std::free(decoded);
        platform::log("KNParticleSystem: error decoding textureImageData");
        return nullptr;
    }
    unsigned char* inflated = nullptr;
    const std::uint32_t inflatedLength = knInflateMemory(decoded, decodedLength, &inflated);
    std::free(decoded);
    if (!inflated || inflatedLength == 0) {
        std::free(inflated);
        platform::log("KNParticleSystem: error ungzipping textureImageData");
        return nullptr;
    }
    platform::Image* image = platform::Image::imageWithData(inflated, inflatedLength);
    std::free(inflated);
    if (!image) platform::log("KNParticleSystem: error loading the texture");
    return image;
}

// --- Creation --------------------------------------------------------------------------

KNParticleSystem* KNParticleSystem::particleWithFile(const std::string& plistFile) {
    return platform::makeAutoreleased<KNParticleSystem>([&](KNParticleSystem& s) { return s.initWithFile(plistFile); });
}

KNParticleSystem* KNParticleSystem::particleWithTotalParticles(std::uint64_t numberOfParticles) {
    return platform::makeAutoreleased<KNParticleSystem>(
        [&](KNParticleSystem& s) { return s.initWithTotalParticles(numberOfParticles); });
}

bool KNParticleSystem::init() { return initWithTotalParticles(kKNParticleDefaultCount); }

bool KNParticleSystem::initWithFile(const std::string& plistFile) {
    // A path that cannot be resolved and a file that gives no property list both end in an empty
    // value, and so in the same log message.
    std::optional<std::string> path = KNFileUtils::sharedFileUtils()->fullPathForFilename(plistFile);
    std::optional<Value> list = path ? platform::propertyListFromFile(*path) : std::nullopt;
    if (!list) {
        platform::log("Particles: file not found: %s", plistFile.c_str());
        return false;
    }
    // The folder comes from the name as the caller gave it, not from the resolved path, so texture
    // names joined to it go through the usual file lookup.
    const std::string dirname = std::filesystem::path(plistFile).parent_path().string();
    if (!initWithDictionary(*list, dirname)) {
        platform::log("KNParticleSystem: cannot make a particle system of %s", plistFile.c_str());
        return false;
    }
    return true;
}

bool KNParticleSystem::initWithDictionary(const Value& dictionary) { return initWithDictionary(dictionary, ""); }

bool KNParticleSystem::initWithDictionary(const Value& dictionary, const std::string& dirname) {
    std::optional<KNParticleList> list = KNParticleList::read(dictionary);
    if (!list) return false;
    // The texture is found before the system is made, so that a refusal
    // leaves nothing scheduled.
    platform::Ref<KNTexture2D> texture;
    // A system already in a batch draws with the batch's texture, so the list's own texture is
    // neither looked up nor set.
    if (!_batchNode) {
        texture = textureForList(*list, dirname);
        if (!texture) return false;
    }
    // Must come before applyList: it resets the blend function and emitter mode, which would wipe
    // out the list's values, and it sets _totalParticles, which the emission rate needs.
    if (!initWithTotalParticles(static_cast<std::uint64_t>(list->maxParticles))) return false;
    applyList(*list);
    if (!_batchNode) {
        _opacityModifyRGB = false;
        // Set after the list's blend function is in place, so that updateBlendFunc can fit that
        // function to the texture's alpha.
        setTexture(texture);
    }
    return true;
}

// Tries the named file first and falls back to the picture embedded in the list. It returns null,
// logged, when neither gives a texture.
KNTexture2D* KNParticleSystem::textureForList(const KNParticleList& list, const std::string& dirname) {
    KNTextureCache* cache = KNTextureCache::sharedTextureCache();
    // The file name, joined to the list's folder unless it names that folder.
    std::optional<std::string> name;
    if (list.textureFileName && !list.textureFileName->empty()) {
        name = *list.textureFileName;
        const std::string nameDir = std::filesystem::path(*name).parent_path().string();
        // With the list in "effects", "fire.png" becomes "effects/fire.png", while
        // "effects/fire.png" is kept as it is. An empty folder leaves the name alone.
        if (nameDir != dirname && !dirname.empty()) name = (std::filesystem::path(dirname) / *name).string();
        if (KNTexture2D* texture = cache->addImage(*name)) return texture;
    }
    if (!list.textureImageData) {
        platform::log("KNParticleSystem: Couldn't load texture %s", name ? name->c_str() : "(no textureFileName)");
        return nullptr;
    }
    platform::Image* image = KNParticleList::decodeTextureImage(*list.textureImageData);
    if (!image) return nullptr;
    // Cached under the file's name, so that the next list naming it finds it.
    KNTexture2D* texture = cache->addCGImage(image, name ? &*name : nullptr);
    if (!texture) platform::log("KNParticleSystem: error loading the texture");
    return texture;
}

// Writes the fields directly and not through the mode accessors, so their asserts play no part.
// Only the position goes through its setter.
void KNParticleSystem::applyList(const KNParticleList& l) {
    _angle = l.angle;
    _angleVar = l.angleVar;
    _duration = l.duration;
    _blendFunc = l.blendFunc;
    _startColor = l.startColor;
    _startColorVar = l.startColorVar;
    _endColor = l.endColor;
    _endColorVar = l.endColorVar;
    _startSize = l.startSize;
    _startSizeVar = l.startSizeVar;
    _endSize = l.endSize;
    _endSizeVar = l.endSizeVar;
    setPosition(l.sourcePosition);
    _posVar = l.posVar;
    _startSpin = l.startSpin;
    _startSpinVar = l.startSpinVar;
    _endSpin = l.endSpin;
    _endSpinVar = l.endSpinVar;
    _emitterMode = l.emitterMode;
    if (_emitterMode == kKNParticleModeRadius) {
        _modeB.startRadius = l.startRadius;
        _modeB.startRadiusVar = l.startRadiusVar;
        _modeB.endRadius = l.endRadius;
        // Lists have no key for this variance, so it is set to 0 and the end radius does not vary.
        _modeB.endRadiusVar = 0;
        _modeB.rotatePerSecond = l.rotatePerSecond;
        _modeB.rotatePerSecondVar = l.rotatePerSecondVar;
    } else {
        _modeA.gravity = l.gravity;
        _modeA.speed = l.speed;
        _modeA.speedVar = l.speedVar;
        _modeA.radialAccel = l.radialAccel;
        _modeA.radialAccelVar = l.radialAccelVar;
        _modeA.tangentialAccel = l.tangentialAccel;
        _modeA.tangentialAccelVar = l.tangentialAccelVar;
    }
    _life = l.life;
    _lifeVar = l.lifeVar;
    // The rate that keeps the system about full: 200 particles living 4 seconds gives 50 per
    // second. A life of 0 gives an infinite rate, which update turns into an interval of 0 and
    // fills the free room at once.
    _emissionRate = static_cast<float>(_totalParticles) / _life;
}

bool KNParticleSystem::initWithTotalParticles(std::uint64_t numberOfParticles) {
    if (!KNNode::init()) return false;
    // Refuses a count whose size in bytes would not fit in size_t.
    if (numberOfParticles > std::numeric_limits<std::size_t>::max() / sizeof(sKNParticle)) {
        platform::log("KNParticleSystem: not enough memory for %llu particles",
                      static_cast<unsigned long long>(numberOfParticles));
        return false;
    }
    // One record at least, so that a capacity of 0 is not a failed allocation.
    _particles = static_cast<sKNParticle*>(
        std::calloc(std::max<std::size_t>(static_cast<std::size_t>(numberOfParticles), 1), sizeof(sKNParticle)));
    if (!_particles) {
        platform::log("KNParticleSystem: not enough memory for %llu particles",
                      static_cast<unsigned long long>(numberOfParticles));
        return false;
    }
    // _allocatedParticles keeps the true size of the array, while _totalParticles may later be
    // lowered and raised again up to it.
    _totalParticles = _allocatedParticles = numberOfParticles;
    if (_batchNode) {
        for (std::uint64_t i = 0; i < _totalParticles; ++i) _particles[i].atlasIndex = i;
    }
    _active = true;
    _blendFunc = kKNBlendFuncPremultiplied;
    _positionType = kKNPositionTypeFree;
    _emitterMode = kKNParticleModeGravity;
    _autoRemoveOnFinish = false;
    scheduleUpdateWithPriority(1);
    return true;
}

// The array comes from calloc, so it goes back through free. It is still null if initialisation
// failed early, which free accepts.
KNParticleSystem::~KNParticleSystem() { std::free(_particles); }

// --- Particles ---------------------------------------------------------------------------

void KNParticleSystem::initParticle(sKNParticle* p) {
    // Cut off at 0, since a large variance can give a negative life. A life of 0 makes the rates
    // below infinite or NaN, but update retires such a particle before it would apply them.
    p->timeToLive = std::max(0.0f, vary(_life, _lifeVar));
    p->position.x = _sourcePosition.x + _posVar.x * randomMinus1To1();
    p->position.y = _sourcePosition.y + _posVar.y * randomMinus1To1();

    auto clampedColor = [](const knColor4F& c, const knColor4F& v) {
        knColor4F out;
        out.r = knClampFloat(vary(c.r, v.r), 0, 1);
        out.g = knClampFloat(vary(c.g, v.g), 0, 1);
        out.b = knClampFloat(vary(c.b, v.b), 0, 1);
        out.a = knClampFloat(vary(c.a, v.a), 0, 1);
        return out;
    };
    // Both ends are clamped to 0..1 before the rate is taken, so the colour stays in range on the
    // way. From 0.8 to 0 over 4 seconds the rate is -0.2 per second.
    const knColor4F start = clampedColor(_startColor, _startColorVar);
    const knColor4F end = clampedColor(_endColor, _endColorVar);
    const double ttl = p->timeToLive;
    p->color = start;
    p->deltaColor.r = static_cast<float>((end.r - start.r) / ttl);
    p->deltaColor.g = static_cast<float>((end.g - start.g) / ttl);
    p->deltaColor.b = static_cast<float>((end.b - start.b) / ttl);
    p->deltaColor.a = static_cast<float>((end.a - start.a) / ttl);

    const float startSize = std::max(0.0f, vary(_startSize, _startSizeVar));
    p->size = startSize;
    // The marker is compared with the template's value, and no end size is drawn at all when it
    // matches.
    if (_endSize == kKNParticleStartSizeEqualToEndSize) {
        p->deltaSize = 0;
    } else {
        const float endSize = std::max(0.0f, vary(_endSize, _endSizeVar));
        p->deltaSize = static_cast<float>((endSize - startSize) / ttl);
    }

    const float startSpin = vary(_startSpin, _startSpinVar);
    const float endSpin = vary(_endSpin, _endSpinVar);
    p->rotation = startSpin;
    p->deltaRotation = static_cast<float>((endSpin - startSpin) / ttl);

    // Remembers where the emitter stood at birth, in world space or in the parent's space, so that
    // update can take out its later movement. For other position types the field is not written
    // and update does not read it.
    if (_positionType == kKNPositionTypeFree)
        p->startPosition = convertToWorldSpace(Point{0, 0});
    else if (_positionType == kKNPositionTypeRelative)
        p->startPosition = _position;

    const float a = vary(_angle, _angleVar) * kParticleDegreesToRadians;
    if (_emitterMode == kKNParticleModeGravity) {
        const float s = vary(_modeA.speed, _modeA.speedVar);
        // Polar to Cartesian: an angle of 90 degrees and a speed of 60 give about (0, 60),
        // straight up. The result is a velocity in units per second.
        p->modeA.direction = Point{std::cos(a) * static_cast<double>(s), std::sin(a) * static_cast<double>(s)};
        p->modeA.radialAccel = vary(_modeA.radialAccel, _modeA.radialAccelVar);
        p->modeA.tangentialAccel = vary(_modeA.tangentialAccel, _modeA.tangentialAccelVar);
    } else {
        const float startRadius = vary(_modeB.startRadius, _modeB.startRadiusVar);
        const float endRadius = vary(_modeB.endRadius, _modeB.endRadiusVar);
        p->modeB.radius = startRadius;
        // Tests the template's end radius, not the varied one, which a random offset could move
        // away from the marker.
        p->modeB.deltaRadius = _modeB.endRadius == kKNParticleStartRadiusEqualToEndRadius
                                   ? 0.0f
                                   : static_cast<float>((endRadius - startRadius) / ttl);
        p->modeB.angle = a;
        p->modeB.angularSpeed = vary(_modeB.rotatePerSecond, _modeB.rotatePerSecondVar) * kParticleDegreesToRadians;
    }
}

bool KNParticleSystem::addParticle() {
    // isFull also covers a count lowered below the live particles, so the
    // next record is always inside the allocation.
    if (isFull()) return false;
    initParticle(&_particles[_particleCount]);
    // Counted only once the record is filled, since records below _particleCount are taken as
    // live.
    ++_particleCount;
    return true;
}

// Stops emission only; live particles play out in update. Clearing the counter keeps leftover time
// from causing a burst if the system starts again.
void KNParticleSystem::stopSystem() {
    _active = false;
    _elapsed = _duration;
    _emitCounter = 0;
}

// Live particles are given no time to live instead of being dropped from the count. The next
// update that handles particles retires them in the usual way, which in a batch also empties their
// quads.
void KNParticleSystem::resetSystem() {
    _active = true;
    _elapsed = 0;
    for (std::uint64_t i = 0; i < _particleCount; ++i) _particles[i].timeToLive = 0;
}

// Emits first, then ages, moves and retires, so a particle born in this step is also advanced by
// dt in it.
void KNParticleSystem::update(double dt) {
    if (_active && _emissionRate != 0) {
        // Seconds per particle. At 100 per second the interval is 0.01, so a counter of 0.035
        // emits three and carries 0.005 over to the next update.
        const float rate = 1.0f / _emissionRate;
        // A full system does not store time, so it does not burst when a
        // slot frees.
        if (_particleCount < _totalParticles) _emitCounter = static_cast<float>(_emitCounter + dt);
        while (_particleCount < _totalParticles && _emitCounter > rate) {
            addParticle();
            _emitCounter -= rate;
        }
        // The clock runs only while the system is active with a rate other than 0, so a finite
        // duration does not pass while the rate is 0.
        _elapsed = static_cast<float>(_elapsed + dt);
        if (_duration != kKNParticleDurationInfinity && _duration < _elapsed) stopSystem();
    }

    _particleIdx = 0;
    Point currentPosition{0, 0};
    if (_positionType == kKNPositionTypeFree)
        currentPosition = convertToWorldSpace(Point{0, 0});
    else if (_positionType == kKNPositionTypeRelative)
        currentPosition = _position;

    // A hidden system neither ages nor retires its particles; they wait and go on from the same
    // state when it is shown again.
    if (_visible) {
        while (_particleIdx < _particleCount) {
            sKNParticle* p = &_particles[_particleIdx];
            p->timeToLive -= dt;
            if (p->timeToLive > 0) {
                if (_emitterMode == kKNParticleModeGravity) {
                    Point radial{0, 0};
                    // A particle exactly at the origin has no outward direction, and normalising a
                    // zero vector would divide by zero. It gets no radial or tangential push in
                    // this step.
                    if (p->position.x != 0 || p->position.y != 0) radial = knPointNormalize(p->position);
                    // The outward unit vector turned a quarter turn anticlockwise. It is taken
                    // before radial is scaled, or the tangential push would carry the radial
                    // strength as well.
                    Point tangential{-radial.y, static_cast<double>(static_cast<float>(radial.x))};
                    radial = radial * p->modeA.radialAccel;
                    tangential = tangential * p->modeA.tangentialAccel;
                    const Point acceleration = radial + tangential + _modeA.gravity;
                    // Velocity changes before position, so the new velocity already counts in this
                    // step. With (0, 180), gravity -90 and dt 0.1 it becomes 171, and the particle
                    // rises 17.1.
                    p->modeA.direction = p->modeA.direction + acceleration * dt;
                    p->position = p->position + p->modeA.direction * dt;
                } else {
                    p->modeB.angle = advance(p->modeB.angle, p->modeB.angularSpeed, dt);
                    p->modeB.radius = advance(p->modeB.radius, p->modeB.deltaRadius, dt);
                    // The position is rebuilt from angle and radius, replacing the one drawn at
                    // birth. The signs put angle 0 on the left: a radius of 10 gives (-10, 0).
                    p->position.x = -std::cos(p->modeB.angle) * p->modeB.radius;
                    p->position.y = -std::sin(p->modeB.angle) * p->modeB.radius;
                }
                p->color.r = advance(p->color.r, p->deltaColor.r, dt);
                p->color.g = advance(p->color.g, p->deltaColor.g, dt);
                p->color.b = advance(p->color.b, p->deltaColor.b, dt);
                p->color.a = advance(p->color.a, p->deltaColor.a, dt);
                p->size = std::max(0.0f, advance(p->size, p->deltaSize, dt));
                p->rotation = advance(p->rotation, p->deltaRotation, dt);

                Point newPosition = p->position;
                // Takes out the emitter's travel since birth. If the emitter went from x 100 to
                // 130, a particle at 20 is drawn at 20 - 30 = -10, which is 120 in the world, the
                // same place as before.
                if (_positionType == kKNPositionTypeFree || _positionType == kKNPositionTypeRelative)
                    newPosition = newPosition - (currentPosition - p->startPosition);
                // Batched quads are drawn by the batch node and miss this node's own transform, so
                // its position is added here.
                if (_batchNode) newPosition = newPosition + _position;
                updateQuadWithParticle(p, newPosition);
                // Moves on only past a live particle. After a death the same index holds the
                // record moved in from the end, which still needs its turn.
                ++_particleIdx;
            } else {
                // The last live record takes the dead one's place; in a batch,
                // the dead one's quad slot goes with it, so that the slots stay
                // a permutation of the system's run.
                const std::uint64_t deadSlot = p->atlasIndex;
                // The slot was saved above because this copy overwrites it. With three particles
                // in slots 0, 1, 2 and the first one dying, record 0 takes slot 2 and record 2 is
                // handed slot 0, ready for the next particle born there.
                if (_particleIdx != _particleCount - 1) *p = _particles[_particleCount - 1];
                if (_batchNode) {
                    // The slot is relative to the system's run, and the batch wants an index into
                    // the whole atlas, so the start of the run is added.
                    _batchNode->disableParticle(_atlasIndex + deadSlot);
                    _particles[_particleCount - 1].atlasIndex = deadSlot;
                }
                --_particleCount;
                if (_particleCount == 0 && _autoRemoveOnFinish) {
                    // The parent may hold the last count of this system.
                    platform::Ref<KNParticleSystem> protect(this);
                    // Taken off the schedule before leaving the parent. The return that follows
                    // matters too: once protect is released this object may be gone, so no member
                    // may be touched after it.
                    unscheduleUpdate();
                    if (_parent) _parent->removeChild(this, true);
                    return;
                }
            }
        }
    }
    // Skipped in a batch, where the particles go into the shared atlas and the batch node draws
    // them.
    if (!_batchNode) postStep();
}

// The base class has no geometry, so this does nothing. update calls it for each live particle
// with the position to draw at, which is the place for a subclass to write its vertices.
void KNParticleSystem::updateQuadWithParticle(sKNParticle*, const Point&) {}

// --- Texture and blending ------------------------------------------------------------------

void KNParticleSystem::setTexture(KNTexture2D* texture) {
    // Setting the same texture again returns early and leaves the blend function alone, which also
    // avoids the batch assert in updateBlendFunc.
    if (_texture.get() == texture) return;
    _texture = texture;
    updateBlendFunc();
}

// The stored value may differ from the one passed in: the premultiplied blend on a texture without
// premultiplied alpha becomes the straight-alpha one.
void KNParticleSystem::setBlendFunc(const knBlendFunc& blendFunc) {
    if (_blendFunc == blendFunc) return;
    _blendFunc = blendFunc;
    updateBlendFunc();
}

void KNParticleSystem::setBlendAdditive(bool additive) {
    if (additive) {
        // The source is scaled by its alpha and added to what is already there, so overlapping
        // particles grow brighter and black ones leave no trace.
        _blendFunc = {GL_SRC_ALPHA, GL_ONE};
    } else if (_texture && !_texture->hasPremultipliedAlpha()) {
        _blendFunc = kKNBlendFuncStraightAlpha;
    } else {
        _blendFunc = kKNBlendFuncPremultiplied;
    }
}

bool KNParticleSystem::blendAdditive() const { return _blendFunc == knBlendFunc{GL_SRC_ALPHA, GL_ONE}; }

// Fits the default blend to the texture. With premultiplied alpha the blend stays and
// _opacityModifyRGB is set; otherwise it changes to straight alpha. A blend function other than
// the premultiplied one is left as it is.
void KNParticleSystem::updateBlendFunc() {
    KNAssert(_batchNode == nullptr, "Can't change blending functions when the particle is being batched");
    _opacityModifyRGB = false;
    if (_texture && _blendFunc == kKNBlendFuncPremultiplied) {
        if (_texture->hasPremultipliedAlpha())
            _opacityModifyRGB = true;
        else
            _blendFunc = kKNBlendFuncStraightAlpha;
    }
}

// --- Capacity and batch ------------------------------------------------------------------------

void KNParticleSystem::setTotalParticles(std::uint64_t totalParticles) {
    // The array is not reallocated here, so the limit may move only within what was allocated.
    // Lowering it does not kill anything: with 120 alive and a new limit of 50, emission waits
    // until fewer than 50 are left.
    KNAssert(totalParticles <= _allocatedParticles, "Particle: resizing particle array only supported for quads");
    _totalParticles = totalParticles;
}

void KNParticleSystem::setBatchNode(KNParticleBatchNode* batchNode) {
    // Setting the same batch again must not renumber, because the slots may have been shuffled by
    // deaths since they were handed out.
    if (_batchNode == batchNode) return;
    _batchNode = batchNode;
    if (batchNode) {
        // Record i takes slot i, live or not, so the slots start as a plain count over the
        // system's run.
        for (std::uint64_t i = 0; i < _totalParticles; ++i) _particles[i].atlasIndex = i;
    }
}

// In a batch a change of z must also move the run of quads, so it goes through reorderChild. That
// ends in _setZOrder and not here, so the two do not call each other in a circle.
void KNParticleSystem::setZOrder(std::int64_t zOrder) {
    if (_batchNode && _parent == static_cast<KNNode*>(_batchNode)) {
        _batchNode->reorderChild(this, zOrder);
    } else {
        KNNode::setZOrder(zOrder);
    }
}

// --- Mode accessors ----------------------------------------------------------------------------

#define KN_GRAVITY_ACCESSORS(Type, getter, setter, field)                                    \
    Type KNParticleSystem::getter() const {                                                  \
        KNAssert(_emitterMode == kKNParticleModeGravity, "Particle Mode should be Gravity"); \
        return _modeA.field;                                                                 \
    }                                                                                        \
    void KNParticleSystem::setter(Type value) {                                              \
        KNAssert(_emitterMode == kKNParticleModeGravity, "Particle Mode should be Gravity"); \
        _modeA.field = value;                                                                \
    }

// Both getter and setter assert the mode, so setEmitterMode has to come before any of these calls.
#define KN_RADIUS_ACCESSORS(getter, setter, field)                                         \
    float KNParticleSystem::getter() const {                                               \
        KNAssert(_emitterMode == kKNParticleModeRadius, "Particle Mode should be Radius"); \
        return _modeB.field;                                                               \
    }                                                                                      \
    void KNParticleSystem::setter(float value) {                                           \
        KNAssert(_emitterMode == kKNParticleModeRadius, "Particle Mode should be Radius"); \
        _modeB.field = value;                                                              \
    }

// Written out by hand because the setter takes a Point by reference, while the macro passes its
// type by value.
Point KNParticleSystem::gravity() const {
    KNAssert(_emitterMode == kKNParticleModeGravity, "Particle Mode should be Gravity");
    return _modeA.gravity;
}

void KNParticleSystem::setGravity(const Point& gravity) {
    KNAssert(_emitterMode == kKNParticleModeGravity, "Particle Mode should be Gravity");
    // Takes effect on live particles too, since update reads gravity from the template in every
    // step.
    _modeA.gravity = gravity;
}

// Unlike gravity, these values are copied into a particle at birth, so a change here reaches only
// particles emitted afterwards.
KN_GRAVITY_ACCESSORS(float, speed, setSpeed, speed)
KN_GRAVITY_ACCESSORS(float, speedVar, setSpeedVar, speedVar)
KN_GRAVITY_ACCESSORS(float, tangentialAccel, setTangentialAccel, tangentialAccel)
KN_GRAVITY_ACCESSORS(float, tangentialAccelVar, setTangentialAccelVar, tangentialAccelVar)
KN_GRAVITY_ACCESSORS(float, radialAccel, setRadialAccel, radialAccel)
KN_GRAVITY_ACCESSORS(float, radialAccelVar, setRadialAccelVar, radialAccelVar)
KN_RADIUS_ACCESSORS(startRadius, setStartRadius, startRadius)
KN_RADIUS_ACCESSORS(startRadiusVar, setStartRadiusVar, startRadiusVar)
KN_RADIUS_ACCESSORS(endRadius, setEndRadius, endRadius)
KN_RADIUS_ACCESSORS(endRadiusVar, setEndRadiusVar, endRadiusVar)
KN_RADIUS_ACCESSORS(rotatePerSecond, setRotatePerSecond, rotatePerSecond)
KN_RADIUS_ACCESSORS(rotatePerSecondVar, setRotatePerSecondVar, rotatePerSecondVar)

#undef KN_GRAVITY_ACCESSORS
#undef KN_RADIUS_ACCESSORS
