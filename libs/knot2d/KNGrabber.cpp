/*
 * Binds a framebuffer of its own around a stretch of drawing so that the result lands in the
 * texture attached by grab. The previous binding and clear colour are held in single members, so
 * captures on one object cannot nest: each beforeRender needs its afterRender before the next grab
 * or beforeRender.
 */
#include "knot2d/KNGrabber.h"

#include "knot2d/KNTexture2D.h"
#include "platform/foundation/Exception.h"

bool KNGrabber::init() {
    glGenFramebuffers(1, &_FBO);
    return true;
}

KNGrabber::~KNGrabber() {
    if (_FBO) glDeleteFramebuffers(1, &_FBO);
}

void KNGrabber::grab(KNTexture2D* texture) {
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &_oldFBO);
    glBindFramebuffer(GL_FRAMEBUFFER, _FBO);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture->name(), 0);
    const bool complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    // Restoring comes before the throw, so a failed attach leaves the caller's framebuffer bound.
    glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(_oldFBO));
    if (!complete) throw platform::Exception("Frame Grabber", "Could not attach texture to framebuffer");
}

void KNGrabber::beforeRender(KNTexture2D*) {
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &_oldFBO);
    glBindFramebuffer(GL_FRAMEBUFFER, _FBO);
    glGetFloatv(GL_COLOR_CLEAR_VALUE, _oldClearColor);
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
}

void KNGrabber::afterRender(KNTexture2D*) {
    glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(_oldFBO));
    glClearColor(_oldClearColor[0], _oldClearColor[1], _oldClearColor[2], _oldClearColor[3]);
}
