// A layer that shows the last frame presented to a GL layer: how a GL view's
// picture takes its place among movie layers and views in the compositor.
// The GL view adds one as its own first sublayer, with its bounds as frame.
//
//   auto surface = platform::make<platform::GLSurfaceLayer>(glLayer);
//   surface->setFrame(view->bounds());
//   view->addSublayer(surface);
//
// A GL surface holds premultiplied colour (the engine blends with
// premultiplied alpha and clears to transparent black), so the compositor
// blends these contents as premultiplied; where the engine cleared to
// (0, 0, 0, 0) whatever lies below shows through unchanged.
#pragma once

#include "platform/foundation/Object.h"
#include "platform/gles/GLLayer.h"
#include "platform/ui/Layer.h"

namespace platform {

class GLSurfaceLayer : public Layer {
public:
    // Retains `glLayer`; null shows nothing.
    explicit GLSurfaceLayer(GLLayer* glLayer);

    GLLayer* glLayer() const { return _glLayer.get(); }

    // The GL layer's last presented frame, or null before the first.
    const Picture* contents() override;

    std::string description() const override;

protected:
    ~GLSurfaceLayer() override = default;

private:
    Ref<GLLayer> _glLayer;
};

}  // namespace platform
