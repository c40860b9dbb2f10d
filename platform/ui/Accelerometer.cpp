#include "platform/ui/Accelerometer.h"

#include <algorithm>

#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Thread.h"

namespace platform {

namespace {

SharedInstance<Accelerometer> gSharedAccelerometer;

}  // namespace

Accelerometer* Accelerometer::sharedAccelerometer() { return gSharedAccelerometer.get(); }

void Accelerometer::setUpdateInterval(double seconds) {
    if (!(seconds == seconds)) return;  // NaN keeps the old value
    _updateInterval = std::clamp(seconds, 0.01, 1.0);
}

void Accelerometer::deliver(const Acceleration& acceleration) {
    if (Thread::isMainThread()) {
        deliverOnMain(acceleration);
        return;
    }
    Acceleration copy = acceleration;
    DispatchQueue::main()->async([copy] { Accelerometer::sharedAccelerometer()->deliverOnMain(copy); });
}

void Accelerometer::deliverOnMain(const Acceleration& acceleration) {
    _last = acceleration;
    // A small slack keeps readings taken exactly one interval apart on a
    // floating-point clock from being dropped.
    // A reading older than the last delivered one comes from a clock that
    // started over (a new source); throttling against the old clock would
    // silence it until it caught up.
    const double since = acceleration.timestamp - _lastDelivered;
    if (_delivered && since >= 0 && since < _updateInterval - 1e-6) return;
    _delivered = true;
    _lastDelivered = acceleration.timestamp;
    if (_delegate) _delegate->accelerometerDidAccelerate(this, acceleration);
}

void Accelerometer::shake(double timestamp, double strength) {
    for (int i = 0; i < 6; ++i) {
        double x = (i % 2 == 0) ? strength : -strength;
        deliver({x, 0.0, -1.0, timestamp + i * _updateInterval});
    }
}

}  // namespace platform
