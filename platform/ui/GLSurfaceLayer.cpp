/*
 * Serves a GL layer's latest frame as ordinary layer contents, asked for anew at each call, so no
 * frame is kept here.
 */
#include "platform/ui/GLSurfaceLayer.h"

#include "platform/foundation/Log.h"

namespace platform {

GLSurfaceLayer::GLSurfaceLayer(GLLayer* glLayer) : _glLayer(glLayer) {}

const Picture* GLSurfaceLayer::contents() {
    if (!_glLayer) return nullptr;
    const Picture* frame = _glLayer->lastFrame();
    // A frame that exists but is empty also gives null.
    return frame && !frame->empty() ? frame : nullptr;
}

std::string GLSurfaceLayer::description() const {
    return format("<%s %p; frame = (%g %g; %g %g); GL layer %p>", className().c_str(), static_cast<const void*>(this),
                  frame().origin.x, frame().origin.y, frame().size.width, frame().size.height,
                  static_cast<const void*>(_glLayer.get()));
}

}  // namespace platform
