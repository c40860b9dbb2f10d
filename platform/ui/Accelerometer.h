// The device's accelerometer: readings in g along the screen's axes (x to the
// right, y up, z out of the screen; a device lying flat reads (0, 0, -1)).
// A reading source (the window's shake key, a test) hands readings in with
// deliver(); each reaches the delegate on the main thread, at most once per
// update interval of the source's clock, so a delegate sees the rate it asked
// for.
//
//   platform::Accelerometer* a = platform::Accelerometer::sharedAccelerometer();
//   a->setUpdateInterval(1.0 / 60);
//   a->setDelegate(this);
//   a->deliver({0.2, 1.4, -0.3, now});   // from a source
#pragma once

#include "platform/foundation/Object.h"

namespace platform {

struct Acceleration {
    double x = 0, y = 0, z = 0;
    // Seconds on the source's clock.
    double timestamp = 0;
};

class Accelerometer;

class AccelerometerDelegate {
public:
    virtual ~AccelerometerDelegate() = default;
    virtual void accelerometerDidAccelerate(Accelerometer* accelerometer, const Acceleration& acceleration) = 0;
};

class Accelerometer : public Object {
public:
    static Accelerometer* sharedAccelerometer();

    // Not retained; null stops delivery.
    AccelerometerDelegate* delegate() const { return _delegate; }
    void setDelegate(AccelerometerDelegate* delegate) { _delegate = delegate; }

    // Seconds between readings the delegate wants; 0.1 by default. Clamped
    // to [0.01, 1].
    double updateInterval() const { return _updateInterval; }
    void setUpdateInterval(double seconds);

    // The newest reading handed in.
    const Acceleration& lastAcceleration() const { return _last; }

    // Hands in a reading. It goes to the delegate (on the main thread: from
    // another thread it is queued there) unless the previous delivered
    // reading is less than an update interval older, by the timestamps.
    void deliver(const Acceleration& acceleration);

    // A shake as the window's shake key makes one: a few readings of
    // `strength` g alternating along x, an update interval apart, starting at
    // `timestamp`. Each is handed to deliver().
    void shake(double timestamp, double strength = 1.6);

protected:
    ~Accelerometer() override = default;

private:
    void deliverOnMain(const Acceleration& acceleration);

    AccelerometerDelegate* _delegate = nullptr;
    double _updateInterval = 0.1;
    Acceleration _last;
    bool _delivered = false;
    double _lastDelivered = 0;
};

}  // namespace platform
