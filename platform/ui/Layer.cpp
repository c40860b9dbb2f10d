/*
 * Keeps a layer's picture beside a flag that says whether one is set, so that contents() can hand
 * out either a pointer into the layer or null.
 */
#include "platform/ui/Layer.h"

#include "platform/foundation/Log.h"
#include "platform/ui/View.h"

namespace platform {

Layer* Layer::layer() { return makeAutoreleased<Layer>(); }

const Picture* Layer::contents() { return _hasContents ? &_contents : nullptr; }

void Layer::setContents(Picture frame) {
    _contents = std::move(frame);
    _hasContents = true;
}

void Layer::clearContents() {
    _contents = Picture{};
    _hasContents = false;
}

void Layer::removeFromSuperview() {
    // The host does the removal; without one there is nothing to do.
    if (_host) _host->removeSublayer(this);
}

std::string Layer::description() const {
    return format("<%s %p; frame = (%g %g; %g %g)%s>", className().c_str(), static_cast<const void*>(this),
                  _frame.origin.x, _frame.origin.y, _frame.size.width, _frame.size.height, _hidden ? "; hidden" : "");
}

}  // namespace platform
