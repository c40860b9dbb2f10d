// What the particle suites share: the director fixture of the sprite suites,
// a repeatable random sequence, a soft white spot texture made in memory,
// complete particle lists to start from, the compression and text encoding
// that embedded pictures use, and the generated content bundle when the
// build has one.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "knot2d/KNParticleSystem.h"
#include "knot2d/KNTexture2D.h"
#include "knot2d/support/KNFileUtils.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Value.h"
#include "support/BuildPaths.h"
#include "support/knot2d/SpriteTestSupport.h"

namespace knparticle_test {

using platform::Value;

// A director with a view, and random() seeded before every test, so that
// pictures are the same on every run (tests still check only ranges).
class ParticleTest : public knsprite_test::DirectorTest {
protected:
    void SetUp() override {
        knsprite_test::DirectorTest::SetUp();
        srandom(20240611);
    }
    void TearDown() override {
        // Systems still scheduled go with the director; their GL objects
        // need its context current, which the base tear-down keeps until then.
        knsprite_test::DirectorTest::TearDown();
    }

    // Steps a system's update `steps` times by `dt`.
    static void run(KNParticleSystem* system, int steps, double dt = 1.0 / 60) {
        for (int i = 0; i < steps; ++i) system->update(dt);
    }
};

// An autoreleased straight-alpha texture: a white disc that fades out to its
// edge, `size` pixels wide.
inline KNTexture2D* softSpot(int size = 16) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(size * size * 4));
    const double r = size / 2.0;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const double d = std::hypot(x + 0.5 - r, y + 0.5 - r) / r;
            const double a = d >= 1 ? 0 : 1 - d * d;
            std::uint8_t* p = &pixels[static_cast<std::size_t>((y * size + x) * 4)];
            p[0] = p[1] = p[2] = 255;
            p[3] = static_cast<std::uint8_t>(a * 255);
        }
    }
    auto* texture = new KNTexture2D();
    EXPECT_TRUE(texture->initWithData(pixels.data(), kKNTexture2DPixelFormat_RGBA8888, size, size,
                                      platform::Size{double(size), double(size)}));
    return platform::autorelease(texture);
}

// Every key of a gravity-mode list, with values that make a visible burst.
inline Value gravityList() {
    Value::Dictionary d{
        {"maxParticles", 40},
        {"angle", 90.0},
        {"angleVariance", 30.0},
        {"duration", -1.0},
        {"blendFuncSource", 770},
        {"blendFuncDestination", 771},
        {"startColorRed", 1.0},
        {"startColorGreen", 0.5},
        {"startColorBlue", 0.2},
        {"startColorAlpha", 1.0},
        {"startColorVarianceRed", 0.0},
        {"startColorVarianceGreen", 0.1},
        {"startColorVarianceBlue", 0.1},
        {"startColorVarianceAlpha", 0.0},
        {"finishColorRed", 1.0},
        {"finishColorGreen", 1.0},
        {"finishColorBlue", 1.0},
        {"finishColorAlpha", 0.0},
        {"finishColorVarianceRed", 0.0},
        {"finishColorVarianceGreen", 0.0},
        {"finishColorVarianceBlue", 0.0},
        {"finishColorVarianceAlpha", 0.0},
        {"startParticleSize", 12.0},
        {"startParticleSizeVariance", 4.0},
        {"finishParticleSize", 4.0},
        {"finishParticleSizeVariance", 0.0},
        {"sourcePositionx", 32.0},
        {"sourcePositiony", 10.0},
        {"sourcePositionVariancex", 4.0},
        {"sourcePositionVariancey", 0.0},
        {"rotationStart", 0.0},
        {"rotationStartVariance", 0.0},
        {"rotationEnd", 0.0},
        {"rotationEndVariance", 0.0},
        {"emitterType", 0},
        {"gravityx", 0.0},
        {"gravityy", -40.0},
        {"speed", 60.0},
        {"speedVariance", 10.0},
        {"radialAcceleration", 0.0},
        {"radialAccelVariance", 0.0},
        {"tangentialAcceleration", 0.0},
        {"tangentialAccelVariance", 0.0},
        {"particleLifespan", 1.0},
        {"particleLifespanVariance", 0.2},
        {"textureFileName", "spot.png"},
    };
    return d;
}

// The same burst in radius mode.
inline Value radiusList() {
    Value list = gravityList();
    Value::Dictionary& d = list.mutableDictionary();
    for (const char* key : {"gravityx", "gravityy", "speed", "speedVariance", "radialAcceleration",
                            "radialAccelVariance", "tangentialAcceleration", "tangentialAccelVariance"})
        d.erase(key);
    d["emitterType"] = 1;
    d["maxRadius"] = 20.0;
    d["maxRadiusVariance"] = 2.0;
    d["minRadius"] = 2.0;
    d["rotatePerSecond"] = 180.0;
    d["rotatePerSecondVariance"] = 0.0;
    return list;
}

// zlib data of `bytes`; with `gzipHeader`, a gzip member instead.
inline std::string deflate(const std::string& bytes, bool gzipHeader = true) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, gzipHeader ? 15 + 16 : 15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(::deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

inline std::string base64(const std::string& bytes) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 3; ++k) v = (v << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0);
        for (std::size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
}

inline void writeList(const Value& list, const std::string& path) {
    ASSERT_TRUE(platform::writePropertyList(list, path, platform::PropertyListFormat::XML));
}

// The generated content bundle as the main bundle while alive; without one
// (builds that leave the bundle out, unless KNOT_TEST_BUNDLE names one)
// `available` is false.
class ContentBundle {
public:
    ContentBundle() {
        // A build without the bundle may borrow another build's through the
        // environment.
        std::string path = knot_test::testBundleDir();
        if (const char* borrowed = std::getenv("KNOT_TEST_BUNDLE")) path = borrowed;
        _available = !path.empty() && std::filesystem::is_directory(path);
        if (_available) {
            platform::Bundle::setMainBundlePath(path);
            KNFileUtils::sharedFileUtils()->init();
        }
    }
    ~ContentBundle() {
        if (!_available) return;
        platform::Bundle::setMainBundlePath("");
        KNFileUtils::sharedFileUtils()->init();
    }
    ContentBundle(const ContentBundle&) = delete;
    ContentBundle& operator=(const ContentBundle&) = delete;

    bool available() const { return _available; }

private:
    bool _available = false;
};

}  // namespace knparticle_test
