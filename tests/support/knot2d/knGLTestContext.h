// A fresh Mesa context per test, with the engine's process-wide GL caches put
// back to their start, and a small offscreen target to draw into and read.
#pragma once

#include <gtest/gtest.h>

#include <GLES2/gl2.h>

#include <array>
#include <cstdint>

#include "knot2d/KNShaderCache.h"
#include "knot2d/knGLStateCache.h"
#include "platform/foundation/Object.h"
#include "platform/gles/GLContext.h"
#include "platform/gles/GLDisplay.h"

namespace kngl_test {

class GLTest : public testing::Test {
protected:
    void SetUp() override {
        _context = platform::GLContext::create(platform::GLAPI::GLES2);
        ASSERT_TRUE(_context) << "no OpenGL ES context";
        ASSERT_TRUE(platform::GLContext::setCurrentContext(_context));
        knGLResetStateCache();
    }

    void TearDown() override {
        // Programs are deleted while their context is still current.
        KNShaderCache::purgeSharedShaderCache();
        destroyTarget();
        knGLResetStateCache();
        platform::GLContext::setCurrentContext(nullptr);
        _context = nullptr;
    }

    // An RGBA texture of `size` x `size` pixels as the framebuffer, cleared
    // to transparent black, with the viewport over all of it.
    void makeTarget(int size) {
        _size = size;
        glGenTextures(1, &_targetTexture);
        glBindTexture(GL_TEXTURE_2D, _targetTexture);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, size, size, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        glBindTexture(GL_TEXTURE_2D, 0);
        glGenFramebuffers(1, &_framebuffer);
        glBindFramebuffer(GL_FRAMEBUFFER, _framebuffer);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, _targetTexture, 0);
        ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
        glViewport(0, 0, size, size);
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
    }

    std::array<std::uint8_t, 4> pixel(int x, int y) const {
        std::array<std::uint8_t, 4> rgba{};
        glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
        return rgba;
    }

    // A 1x1 texture of the given format and bytes.
    static GLuint makeTexture(GLenum format, const std::uint8_t* bytes) {
        GLuint texture = 0;
        glGenTextures(1, &texture);
        glBindTexture(GL_TEXTURE_2D, texture);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexImage2D(GL_TEXTURE_2D, 0, format, 1, 1, 0, format, GL_UNSIGNED_BYTE, bytes);
        return texture;
    }

    int size() const { return _size; }
    platform::GLContext* context() const { return _context.get(); }

private:
    void destroyTarget() {
        if (_framebuffer) {
            glBindFramebuffer(GL_FRAMEBUFFER, 0);
            glDeleteFramebuffers(1, &_framebuffer);
            _framebuffer = 0;
        }
        if (_targetTexture) {
            glDeleteTextures(1, &_targetTexture);
            _targetTexture = 0;
        }
    }

    platform::Ref<platform::GLContext> _context;
    GLuint _framebuffer = 0;
    GLuint _targetTexture = 0;
    int _size = 0;
};

}  // namespace kngl_test
