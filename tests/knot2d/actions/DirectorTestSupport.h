// A director with a small headless GL view, for the suites that draw or need
// textured sprites. The caches the sprites touch are purged after each test.
#pragma once

#include <GLES2/gl2.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "knot2d/KNAnimationCache.h"
#include "knot2d/KNDirector.h"
#include "knot2d/KNScene.h"
#include "knot2d/KNSpriteFrameCache.h"
#include "knot2d/KNTexture2D.h"
#include "knot2d/KNTextureCache.h"
#include "knot2d/device/KNGLView.h"
#include "platform/foundation/Object.h"
#include "platform/gles/Frame.h"
#include "platform/gles/GLContext.h"
#include "platform/gles/GLLayer.h"
#include "platform/ui/DisplayLink.h"

namespace knaction_test {

class DirectorTest : public testing::Test {
protected:
    static constexpr int kWidth = 128;
    static constexpr int kHeight = 128;

    void SetUp() override {
        KNDirector::purgeSharedDirector();
        director = dynamic_cast<KNDirectorIOS*>(KNDirector::sharedDirector());
        ASSERT_NE(director, nullptr);
        view = KNGLView::viewWithFrame({{0, 0}, {double(kWidth), double(kHeight)}}, platform::kGLColorFormatRGBA8, 0);
        ASSERT_NE(view, nullptr) << "no OpenGL ES view";
        director->setView(view);
        view->layoutIfNeeded();
        director->setProjection(kKNDirectorProjection2D);
        glClearColor(0.2f, 0.2f, 0.2f, 1.0f);
        scene = KNScene::node();
    }

    void TearDown() override {
        KNAnimationCache::purgeSharedAnimationCache();
        KNSpriteFrameCache::purgeSharedSpriteFrameCache();
        KNTextureCache::purgeSharedTextureCache();
        KNDirector::purgeSharedDirector();
        platform::GLContext::setCurrentContext(nullptr);
    }

    // Runs the scene when it is not running yet, draws one more frame and
    // returns it.
    const platform::Frame& render() {
        if (!director->runningScene()) {
            director->runWithScene(scene);
            director->startAnimation();
        }
        platform::Display::main().step();
        static const platform::Frame none;
        const platform::Frame* frame = view->layer()->lastFrame();
        EXPECT_NE(frame, nullptr) << "no frame was presented";
        return frame ? *frame : none;
    }

    // An autoreleased straight-alpha texture, its rows top first, of four
    // quadrants: red top left, green top right, blue bottom left, yellow
    // bottom right.
    static KNTexture2D* quadrantTexture(int size) {
        std::vector<std::uint8_t> pixels(std::size_t(size) * size * 4);
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                const bool top = y < size / 2;
                const bool left = x < size / 2;
                const std::array<std::uint8_t, 4> c = top ? (left ? std::array<std::uint8_t, 4>{230, 40, 40, 255}
                                                                  : std::array<std::uint8_t, 4>{40, 200, 60, 255})
                                                          : (left ? std::array<std::uint8_t, 4>{40, 80, 230, 255}
                                                                  : std::array<std::uint8_t, 4>{240, 220, 40, 255});
                std::copy(c.begin(), c.end(), pixels.begin() + (std::ptrdiff_t(y) * size + x) * 4);
            }
        }
        auto* texture = new KNTexture2D();
        EXPECT_TRUE(texture->initWithData(pixels.data(), kKNTexture2DPixelFormat_RGBA8888, size, size,
                                          platform::Size{double(size), double(size)}));
        return platform::autorelease(texture);
    }

    platform::AutoreleasePool pool;
    KNDirectorIOS* director = nullptr;
    KNGLView* view = nullptr;
    KNScene* scene = nullptr;
};

}  // namespace knaction_test
