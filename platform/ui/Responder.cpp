#include "platform/ui/Responder.h"

namespace platform {

// The next responder is kept alive for the call: a handler may remove views.
void Responder::touchesBegan(const TouchSet& touches, Event* event) {
    if (Ref<Responder> next = nextResponder()) next->touchesBegan(touches, event);
}

void Responder::touchesMoved(const TouchSet& touches, Event* event) {
    if (Ref<Responder> next = nextResponder()) next->touchesMoved(touches, event);
}

void Responder::touchesEnded(const TouchSet& touches, Event* event) {
    if (Ref<Responder> next = nextResponder()) next->touchesEnded(touches, event);
}

void Responder::touchesCancelled(const TouchSet& touches, Event* event) {
    if (Ref<Responder> next = nextResponder()) next->touchesCancelled(touches, event);
}

}  // namespace platform
