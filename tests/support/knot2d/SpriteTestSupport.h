// A director with a small headless GL view, for tests that load textures and
// draw sprites (and the other textured nodes). Every process-wide cache the sprites touch is purged after
// each test, so tests never see each other's frames, animations or textures.
#pragma once

#include <GLES2/gl2.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "knot2d/KNAnimationCache.h"
#include "knot2d/KNConfiguration.h"
#include "knot2d/KNDirector.h"
#include "knot2d/KNScene.h"
#include "knot2d/KNSpriteFrameCache.h"
#include "knot2d/KNTexture2D.h"
#include "knot2d/KNTextureCache.h"
#include "knot2d/device/KNGLView.h"
#include "platform/foundation/Object.h"
#include "platform/gles/GLContext.h"
#include "platform/gles/GLLayer.h"
#include "platform/gles/Picture.h"
#include "platform/ui/DisplayLink.h"
#include "support/TestSupport.h"

namespace knsprite_test {

// The sprite fixtures, by absolute path (KNFileUtils takes those as they are).
inline std::string fixture(const std::string& name) { return (knot_test::fixturesDir() / "sprites" / name).string(); }

class DirectorTest : public testing::Test {
protected:
    void SetUp() override {
        KNDirector::purgeSharedDirector();
        director = dynamic_cast<KNDirectorIOS*>(KNDirector::sharedDirector());
        ASSERT_NE(director, nullptr);
        view = KNGLView::viewWithFrame({{0, 0}, viewSize()}, platform::kGLColorFormatRGBA8, depthFormat());
        ASSERT_NE(view, nullptr) << "no OpenGL ES view";
        director->setView(view);
        view->layoutIfNeeded();
        director->setProjection(kKNDirectorProjection2D);
        // An opaque dark grey, so that blending and transparent texels show.
        glClearColor(0.2f, 0.2f, 0.2f, 1.0f);
        scene = KNScene::node();
    }

    void TearDown() override {
        // What the test let go of dies while its GL context is still current.
        pool.drain();
        KNAnimationCache::purgeSharedAnimationCache();
        KNSpriteFrameCache::purgeSharedSpriteFrameCache();
        KNTextureCache::purgeSharedTextureCache();
        KNDirector::purgeSharedDirector();
        platform::GLContext::setCurrentContext(nullptr);
        knContentScaleFactor = 1.0f;
    }

    // Runs the scene (which draws its first frame) and starts the display link.
    void start() {
        director->runWithScene(scene);
        director->startAnimation();
    }

    // One display frame at the given virtual time.
    const platform::Picture& frameAt(double timestamp) {
        platform::Display::main().stepTo(timestamp);
        return presented();
    }

    // Runs the scene when it is not running yet, draws one more frame and
    // returns it.
    const platform::Picture& render() {
        if (!director->runningScene()) start();
        platform::Display::main().step();
        return presented();
    }

    // An autoreleased straight-alpha texture of one colour.
    static KNTexture2D* solidTexture(std::uint64_t width, std::uint64_t height,
                                     std::array<std::uint8_t, 4> rgba = {255, 255, 255, 255}) {
        std::vector<std::uint8_t> pixels(width * height * 4);
        for (std::size_t i = 0; i < pixels.size(); i += 4) {
            for (std::size_t c = 0; c < 4; ++c) pixels[i + c] = rgba[c];
        }
        KNTexture2D* texture = platform::makeAutoreleased<KNTexture2D>([&](KNTexture2D& t) {
            return t.initWithData(pixels.data(), kKNTexture2DPixelFormat_RGBA8888, width, height,
                                  platform::Size{double(width), double(height)});
        });
        EXPECT_NE(texture, nullptr);
        return texture;
    }

    const platform::Picture& presented() {
        static const platform::Picture none;
        const platform::Picture* frame = view->layer()->lastFrame();
        EXPECT_NE(frame, nullptr) << "no frame was presented";
        return frame ? *frame : none;
    }

    // The view's size in points, and its depth (and stencil) format.
    virtual platform::Size viewSize() const { return {double(kSize), double(kSize)}; }
    virtual GLenum depthFormat() const { return 0; }

    static constexpr int kSize = 64;
    platform::AutoreleasePool pool;
    KNDirectorIOS* director = nullptr;
    KNGLView* view = nullptr;
    KNScene* scene = nullptr;
};

// While it lives, quad buffers made use 32-bit indices (where the context has
// them) or, as a context without them, 16-bit indices drawn in runs. Made and
// dropped while the context is current.
class QuadIndexScope {
public:
    explicit QuadIndexScope(bool uintIndices)
        : _contextHasUint(KNConfiguration::sharedConfiguration()->supportsElementIndexUint()) {
        KNConfiguration::sharedConfiguration()->setSupportsElementIndexUint(uintIndices && _contextHasUint);
    }
    ~QuadIndexScope() { KNConfiguration::sharedConfiguration()->setSupportsElementIndexUint(_contextHasUint); }
    QuadIndexScope(const QuadIndexScope&) = delete;
    QuadIndexScope& operator=(const QuadIndexScope&) = delete;
    bool contextHasUint() const { return _contextHasUint; }

private:
    bool _contextHasUint;
};

}  // namespace knsprite_test
