// Grid actions: interval actions that give their node a grid (KNGrid.h) when
// they start and reshape its vertices or tiles in update().
//
//   node->runAction(KNSequence::actions(KNWaves3D::actionWithDuration(2, {15, 10}, 5, 40),
//                                       KNStopGrid::action()));
//
// At start a grid action installs a fresh grid of its kind and size, unless
// the node's grid is marked for reuse (KNReuseGrid): then that grid must be
// active, of the same size and kind, and the action continues from the shape
// it shows ("GridBase" / "Cannot reuse grid" otherwise). The grid stays on
// the node after the action ends, showing the last shape, until KNStopGrid
// switches it off.
#pragma once

#include <cstdint>
#include <numbers>
#include <utility>

#include "knot2d/KNActionInstant.h"
#include "knot2d/KNActionInterval.h"
#include "knot2d/KNGrid.h"
#include "platform/foundation/Geometry.h"

class KNNode;

namespace kn_grid_detail {

inline constexpr double kPi = std::numbers::pi;

// The class operation and the copy of an effect, from its initialiser.
template <class A, class Init>
A* makeAction(Init&& init) {
    return platform::makeAutoreleased<A>(std::forward<Init>(init));
}

template <class A, class Init>
A* copyAction(Init&& init) {
    return platform::make<A>(std::forward<Init>(init)).leak();
}

}  // namespace kn_grid_detail

// A whole offset from rand() in -range .. range - 1, for the shaking effects;
// 0 for a range below 1, where the remainder by 2 x range has no meaning.
std::int32_t knGridRandomOffset(std::int32_t range);

class KNGridAction : public KNActionInterval {
public:
    // Older names: the size first, the duration last.
    static KNGridAction* actionWithSize(const platform::Size& gridSize, double d) {
        return actionWithDuration(d, gridSize);
    }
    bool initWithSize(const platform::Size& gridSize, double d) { return initWithDuration(d, gridSize); }
    static KNGridAction* actionWithDuration(double d, const platform::Size& gridSize);
    bool initWithDuration(double d, const platform::Size& gridSize);

    void startWithTarget(platform::Object* target) override;
    // A new autoreleased grid of the action's kind; the base raises "GridBase".
    virtual KNGridBase* grid() const;
    // The same effect with time running backwards.
    KNActionInterval* reverse() const override;
    KNGridAction* copy() const override;

    platform::Size gridSize() const { return _gridSize; }
    void setGridSize(const platform::Size& size) { _gridSize = size; }

protected:
    ~KNGridAction() override = default;
    KNNode* targetNode() const;

    platform::Size _gridSize{};
};

// An action on a continuous mesh. The accessors read and write the target's
// grid; with no grid the getters give zeros.
class KNGrid3DAction : public KNGridAction {
public:
    static KNGrid3DAction* actionWithDuration(double d, const platform::Size& gridSize);

    KNGridBase* grid() const override;
    KNGrid3DAction* copy() const override;

    knVertex3F vertex(const platform::Point& pos) const;
    knVertex3F originalVertex(const platform::Point& pos) const;
    void setVertex(const platform::Point& pos, const knVertex3F& vertex);

protected:
    ~KNGrid3DAction() override = default;
    KNGrid3D* targetGrid() const;
};

// An action on a mesh of independent tiles.
class KNTiledGrid3DAction : public KNGridAction {
public:
    static KNTiledGrid3DAction* actionWithDuration(double d, const platform::Size& gridSize);

    KNGridBase* grid() const override;
    KNTiledGrid3DAction* copy() const override;

    knQuad3 tile(const platform::Point& pos) const;
    knQuad3 originalTile(const platform::Point& pos) const;
    void setTile(const platform::Point& pos, const knQuad3& coords);

protected:
    ~KNTiledGrid3DAction() override = default;
    KNTiledGrid3D* targetGrid() const;
    // The original tile, or the tile switched off (all zeros).
    void turnOnTile(const platform::Point& pos);
    void turnOffTile(const platform::Point& pos);
};

// An effect with an amplitude that the amplitude wrappers can scale. The rate
// starts at 1.
template <class Base>
class KNAmplitudeAction : public Base {
public:
    float amplitude() const { return _amplitude; }
    void setAmplitude(float amplitude) { _amplitude = amplitude; }
    float amplitudeRate() const { return _amplitudeRate; }
    void setAmplitudeRate(float rate) override { _amplitudeRate = rate; }
    float getAmplitudeRate() const override { return _amplitudeRate; }

protected:
    ~KNAmplitudeAction() override = default;
    // The amplitude scaled by the rate, as the effects multiply it.
    float level() const { return _amplitude * _amplitudeRate; }

    float _amplitude = 0;
    float _amplitudeRate = 1.0f;
};

// --- Amplitude wrappers ---------------------------------------------------------------

// Runs an effect while setting its amplitude rate from the time: the rate
// rises to 1 at the middle and falls back (accel-deccel), rises (accel) or
// falls (deccel), each raised to the power `rate`.
class KNAmplitudeWrapper : public KNActionInterval {
public:
    bool initWithAction(KNActionInterval* action, double d);

    void startWithTarget(platform::Object* target) override;
    void stop() override;
    void update(double t) override;

    float rate() const { return _rate; }
    void setRate(float rate) { _rate = rate; }
    KNActionInterval* innerAction() const { return _other.get(); }

protected:
    ~KNAmplitudeWrapper() override = default;
    virtual float level(double t) const = 0;
    // A copy of the wrapped effect, for the subclasses' copy().
    platform::Ref<KNActionInterval> copiedInner() const;

    float _rate = 1.0f;
    platform::Ref<KNActionInterval> _other;
};

class KNAccelDeccelAmplitude : public KNAmplitudeWrapper {
public:
    static KNAccelDeccelAmplitude* actionWithAction(KNActionInterval* action, double d);
    KNAccelDeccelAmplitude* copy() const override;
    KNAccelDeccelAmplitude* reverse() const override;

protected:
    float level(double t) const override;
};

class KNAccelAmplitude : public KNAmplitudeWrapper {
public:
    static KNAccelAmplitude* actionWithAction(KNActionInterval* action, double d);
    KNAccelAmplitude* copy() const override;
    KNAccelAmplitude* reverse() const override;

protected:
    float level(double t) const override;
};

class KNDeccelAmplitude : public KNAmplitudeWrapper {
public:
    static KNDeccelAmplitude* actionWithAction(KNActionInterval* action, double d);
    KNDeccelAmplitude* copy() const override;
    KNDeccelAmplitude* reverse() const override;

protected:
    float level(double t) const override;
};

// --- Instant grid actions -------------------------------------------------------------

// Switches the node's active grid off; the grid stays on the node.
class KNStopGrid : public KNActionInstant {
public:
    static KNStopGrid* action();
    KNStopGrid* copy() const override;
    void startWithTarget(platform::Object* target) override;
};

// Marks the node's active grid for reuse by the next `times` grid actions.
class KNReuseGrid : public KNActionInstant {
public:
    static KNReuseGrid* actionWithTimes(std::int32_t times);
    bool initWithTimes(std::int32_t times);
    KNReuseGrid* copy() const override;
    void startWithTarget(platform::Object* target) override;

    std::int32_t times() const { return _times; }

private:
    std::int32_t _times = 0;
};
