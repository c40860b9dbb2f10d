/*
 * Passes touches and motions up the responder chain. Each default handler hands its arguments
 * unchanged to the same handler of the next responder, so an event climbs one step per call until
 * an override stops it or nextResponder returns null, where it is dropped without notice. An
 * override that still wants the responders above it to hear must call the base version.
 */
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

void Responder::motionBegan(EventSubtype motion, Event* event) {
    if (Ref<Responder> next = nextResponder()) next->motionBegan(motion, event);
}

void Responder::motionEnded(EventSubtype motion, Event* event) {
    if (Ref<Responder> next = nextResponder()) next->motionEnded(motion, event);
}

void Responder::motionCancelled(EventSubtype motion, Event* event) {
    if (Ref<Responder> next = nextResponder()) next->motionCancelled(motion, event);
}

}  // namespace platform
