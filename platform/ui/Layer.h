// Something a view shows above its background colour and below its
// subviews: a movie's current picture, the GL view's last frame. A view keeps
// its layers back to front; the compositor asks each visible layer for its
// contents when it builds a screen picture and scales them into the layer's
// frame, which is given in the host view's bounds space.
//
//   platform::Ref<MyLayer> layer = platform::make<MyLayer>();
//   layer->setFrame(view->bounds());
//   view->addSublayer(layer);
#pragma once

#include <vector>

#include "platform/foundation/Geometry.h"
#include "platform/foundation/Object.h"
#include "platform/gles/Picture.h"

namespace platform {

class View;

class Layer : public Object {
public:
    // How the contents fill the frame: stretched, fitted inside keeping their
    // aspect ratio, or covering the frame keeping it (cropped at the edges).
    enum class Gravity { Resize, ResizeAspect, ResizeAspectFill };

    static Layer* layer();  // autoreleased; shows the contents set on it

    Rect frame() const { return _frame; }
    void setFrame(const Rect& frame) {
        _frame = frame;
        frameDidChange();
    }
    bool isHidden() const { return _hidden; }
    void setHidden(bool hidden) { _hidden = hidden; }
    double opacity() const { return _opacity; }
    void setOpacity(double opacity) { _opacity = opacity; }
    Gravity gravity() const { return _gravity; }
    void setGravity(Gravity gravity) { _gravity = gravity; }

    // The picture to show now, or null for nothing. Called on the main
    // thread; the pointer stays valid until the next call or until the
    // layer changes. By default the frame given to setContents.
    virtual const Picture* contents();
    void setContents(Picture frame);
    void clearContents();

    // The view that hosts this layer, or null.
    View* superview() const { return _host; }
    void removeFromSuperview();

    std::string description() const override;

protected:
    ~Layer() override = default;
    // After every setFrame: a layer whose contents are made for its size
    // hears of it here.
    virtual void frameDidChange() {}

private:
    friend class View;
    Rect _frame;
    bool _hidden = false;
    double _opacity = 1;
    Gravity _gravity = Gravity::Resize;
    bool _hasContents = false;
    Picture _contents;
    View* _host = nullptr;  // not retained: the view owns its layers
};

}  // namespace platform
