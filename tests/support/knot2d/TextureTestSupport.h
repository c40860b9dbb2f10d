// Helpers shared by the texture suites: drawing a texture over a target and
// reading what came out, and reading a texture's RGBA content directly.
#pragma once

#include <gtest/gtest.h>

#include <GLES2/gl2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "knot2d/KNTexture2D.h"
#include "platform/foundation/Object.h"
#include "platform/ui/Image.h"
#include "support/knot2d/knGLTestContext.h"

namespace texture_test {

using RGBA = std::array<std::uint8_t, 4>;

class TextureTest : public kngl_test::GLTest {
protected:
    static constexpr int kTarget = 64;

    void SetUp() override {
        GLTest::SetUp();
        KNTexture2D::setDefaultAlphaPixelFormat(kKNTexture2DPixelFormat_RGBA8888);
        makeTarget(kTarget);
    }
    void TearDown() override {
        KNTexture2D::setDefaultAlphaPixelFormat(kKNTexture2DPixelFormat_RGBA8888);
        _pool.drain();
        GLTest::TearDown();
    }

    // The texel (x, y) of the content, y counted from the top, as drawn by
    // the texture's own program stretched over the whole target.
    RGBA drawnTexel(KNTexture2D* texture, int x, int y) {
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
        texture->setAliasTexParameters();
        texture->drawInRect({{-1, -1}, {2, 2}});
        const double w = texture->contentSizeInPixels().width;
        const double h = texture->contentSizeInPixels().height;
        const int px = static_cast<int>((x + 0.5) * kTarget / w);
        const int py = static_cast<int>((y + 0.5) * kTarget / h);
        return pixel(px, kTarget - 1 - py);
    }

    static platform::Ref<platform::Image> rgbaImage(int w, int h, std::vector<std::uint8_t> pixels,
                                                    platform::ImageAlphaInfo info = platform::ImageAlphaInfo::Last) {
        auto image = platform::make<platform::Image>(
            [&](platform::Image& o) { return o.initWithRGBA(w, h, std::move(pixels), info); });
        EXPECT_TRUE(image);
        return image;
    }

    static platform::Ref<KNTexture2D> textureOf(platform::Image* image) {
        auto texture = platform::make<KNTexture2D>();
        if (!texture->initWithCGImage(image, 0)) return nullptr;
        return texture;
    }

    platform::AutoreleasePool _pool;
};

// An RGBA texture's content, rows from the top, through a framebuffer of the
// current context.
inline std::vector<std::uint8_t> readRGBATexture(GLuint name, int w, int h) {
    GLint previous = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &previous);
    GLuint fbo = 0;
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, name, 0);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 4);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE)
        glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
    else
        ADD_FAILURE() << "texture " << name << " cannot be read";
    glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(previous));
    glDeleteFramebuffers(1, &fbo);
    return out;
}

// A version 3 RGBA 8888 PVR file of 1 x 1 pixel of the given colour.
inline std::vector<std::uint8_t> tinyPVR(RGBA colour = {9, 8, 7, 255}) {
    std::vector<std::uint8_t> pvr(52, 0);
    const std::uint8_t header[] = {'P', 'V', 'R', 3, 0, 0, 0, 0, 'r', 'g', 'b', 'a', 8, 8, 8, 8};
    std::copy(std::begin(header), std::end(header), pvr.begin());
    pvr[24] = 1;
    pvr[28] = 1;
    pvr[44] = 1;
    pvr.insert(pvr.end(), colour.begin(), colour.end());
    return pvr;
}

}  // namespace texture_test
