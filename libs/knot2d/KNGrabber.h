// KNGrabber: one framebuffer object that redirects drawing into a texture.
//
//   grabber->grab(texture);          // attach once
//   grabber->beforeRender(texture);  // from here on, drawing lands in the texture
//   node->visit();
//   grabber->afterRender(texture);   // back to the framebuffer bound before
//
// A capture saves and restores the framebuffer binding and the clear colour;
// it clears the texture to transparent black when it opens.
#pragma once

#include <GLES2/gl2.h>

#include "platform/foundation/Object.h"

class KNTexture2D;

class KNGrabber : public platform::Object {
public:
    KNGrabber() = default;
    // Generates the framebuffer name.
    bool init();

    // Attaches the texture as the colour buffer. Raises "Frame Grabber" /
    // "Could not attach texture to framebuffer" when the framebuffer is not
    // complete; the previous binding is back either way.
    void grab(KNTexture2D* texture);
    void beforeRender(KNTexture2D* texture);
    void afterRender(KNTexture2D* texture);

    GLuint framebuffer() const { return _FBO; }

protected:
    ~KNGrabber() override;

private:
    GLuint _FBO = 0;
    GLint _oldFBO = 0;
    GLfloat _oldClearColor[4] = {0, 0, 0, 0};
};
