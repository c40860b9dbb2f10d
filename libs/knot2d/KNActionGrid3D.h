// Effects on a continuous grid (KNGrid3D): each update recomputes the
// vertices from the originals for the progress t.
//
//   node->runAction(KNRipple3D::actionWithDuration(3, {32, 24}, center, 240, 4, 160));
//
// Waves in depth, a lens, a ripple, shaking, a liquid wobble, waves in the
// plane, a twirl, flips about the vertical and horizontal axes and a page
// curl from the bottom-right corner.
#pragma once

#include <cstdint>

#include "knot2d/KNActionGrid.h"

// Depth waves: z += sin(2 pi t waves + (x + y) * 0.01) * amplitude * rate.
class KNWaves3D : public KNAmplitudeAction<KNGrid3DAction> {
public:
    // Older names.
    static KNWaves3D* actionWithWaves(std::int32_t waves, float amplitude, const platform::Size& gridSize, double d) {
        return actionWithDuration(d, gridSize, std::uint64_t(std::int64_t(waves)), amplitude);
    }
    bool initWithWaves(std::int32_t waves, float amplitude, const platform::Size& gridSize, double d) {
        return initWithDuration(d, gridSize, std::uint64_t(std::int64_t(waves)), amplitude);
    }
    static KNWaves3D* actionWithDuration(double d, const platform::Size& gridSize, std::uint64_t waves,
                                         float amplitude);
    bool initWithDuration(double d, const platform::Size& gridSize, std::uint64_t waves, float amplitude);
    KNWaves3D* copy() const override;
    void update(double t) override;

private:
    std::uint64_t _waves = 0;
};

// Turns the node over about the vertical axis (always a 1 x 1 grid).
class KNFlipX3D : public KNGrid3DAction {
public:
    static KNFlipX3D* actionWithDuration(double d);
    bool initWithDuration(double d);
    // Raises "FlipX3D" / "Grid size must be (1,1)" for any other size.
    bool initWithSize(const platform::Size& gridSize, double d);
    KNFlipX3D* copy() const override;
    void update(double t) override;
};

// The same about the horizontal axis.
class KNFlipY3D : public KNFlipX3D {
public:
    static KNFlipY3D* actionWithDuration(double d);
    KNFlipY3D* copy() const override;
    void update(double t) override;
};

// A magnifying lens, computed once per position.
class KNLens3D : public KNGrid3DAction {
public:
    // Older names.
    static KNLens3D* actionWithPosition(const platform::Point& position, float radius, const platform::Size& gridSize,
                                        double d) {
        return actionWithDuration(d, gridSize, position, radius);
    }
    bool initWithPosition(const platform::Point& position, float radius, const platform::Size& gridSize, double d) {
        return initWithDuration(d, gridSize, position, radius);
    }
    static KNLens3D* actionWithDuration(double d, const platform::Size& gridSize, const platform::Point& position,
                                        float radius);
    bool initWithDuration(double d, const platform::Size& gridSize, const platform::Point& position, float radius);
    KNLens3D* copy() const override;
    void update(double t) override;

    platform::Point position() const { return _position; }
    // Marks the lens for recomputation only when the point changes.
    void setPosition(const platform::Point& position);
    float lensEffect() const { return _lensEffect; }
    void setLensEffect(float effect) { _lensEffect = effect; }

private:
    platform::Point _position{};
    float _radius = 0;
    float _lensEffect = 0.7f;
    bool _dirty = true;
};

// Rings of waves in depth around a point, within a radius.
class KNRipple3D : public KNAmplitudeAction<KNGrid3DAction> {
public:
    // Older names.
    static KNRipple3D* actionWithPosition(const platform::Point& position, float radius, std::int32_t waves,
                                          float amplitude, const platform::Size& gridSize, double d) {
        return actionWithDuration(d, gridSize, position, radius, std::int64_t(waves), amplitude);
    }
    bool initWithPosition(const platform::Point& position, float radius, std::int32_t waves, float amplitude,
                          const platform::Size& gridSize, double d) {
        return initWithDuration(d, gridSize, position, radius, std::int64_t(waves), amplitude);
    }
    static KNRipple3D* actionWithDuration(double d, const platform::Size& gridSize, const platform::Point& position,
                                          float radius, std::int64_t waves, float amplitude);
    bool initWithDuration(double d, const platform::Size& gridSize, const platform::Point& position, float radius,
                          std::int64_t waves, float amplitude);
    KNRipple3D* copy() const override;
    void update(double t) override;

    platform::Point position() const { return _position; }
    void setPosition(const platform::Point& position) { _position = position; }

private:
    platform::Point _position{};
    float _radius = 0;
    std::uint64_t _waves = 0;
};

// Every vertex moved by a random whole offset in -range .. range - 1. A range
// below 1 leaves the vertices in place.
class KNShaky3D : public KNGrid3DAction {
public:
    // Older names.
    static KNShaky3D* actionWithRange(std::int32_t range, bool shakeZ, const platform::Size& gridSize, double d) {
        return actionWithDuration(d, gridSize, range, shakeZ);
    }
    bool initWithRange(std::int32_t range, bool shakeZ, const platform::Size& gridSize, double d) {
        return initWithDuration(d, gridSize, range, shakeZ);
    }
    static KNShaky3D* actionWithDuration(double d, const platform::Size& gridSize, std::int32_t range, bool shakeZ);
    bool initWithDuration(double d, const platform::Size& gridSize, std::int32_t range, bool shakeZ);
    KNShaky3D* copy() const override;
    void update(double t) override;

private:
    std::int32_t _randrange = 0;
    bool _shakeZ = false;
};

// The inner vertices wobble in the plane; the border stays.
class KNLiquid : public KNAmplitudeAction<KNGrid3DAction> {
public:
    // Older names.
    static KNLiquid* actionWithWaves(std::int32_t waves, float amplitude, const platform::Size& gridSize, double d) {
        return actionWithDuration(d, gridSize, std::uint64_t(std::int64_t(waves)), amplitude);
    }
    bool initWithWaves(std::int32_t waves, float amplitude, const platform::Size& gridSize, double d) {
        return initWithDuration(d, gridSize, std::uint64_t(std::int64_t(waves)), amplitude);
    }
    static KNLiquid* actionWithDuration(double d, const platform::Size& gridSize, std::uint64_t waves, float amplitude);
    bool initWithDuration(double d, const platform::Size& gridSize, std::uint64_t waves, float amplitude);
    KNLiquid* copy() const override;
    void update(double t) override;

private:
    std::uint64_t _waves = 0;
};

// Waves in the plane: x bent by y (vertical), then y by the bent x (horizontal).
class KNWaves : public KNAmplitudeAction<KNGrid3DAction> {
public:
    // Older names.
    static KNWaves* actionWithWaves(std::int32_t waves, float amplitude, bool horizontal, bool vertical,
                                    const platform::Size& gridSize, double d) {
        return actionWithDuration(d, gridSize, std::uint64_t(std::int64_t(waves)), amplitude, horizontal, vertical);
    }
    bool initWithWaves(std::int32_t waves, float amplitude, bool horizontal, bool vertical,
                       const platform::Size& gridSize, double d) {
        return initWithDuration(d, gridSize, std::uint64_t(std::int64_t(waves)), amplitude, horizontal, vertical);
    }
    static KNWaves* actionWithDuration(double d, const platform::Size& gridSize, std::uint64_t waves, float amplitude,
                                       bool horizontal, bool vertical);
    bool initWithDuration(double d, const platform::Size& gridSize, std::uint64_t waves, float amplitude,
                          bool horizontal, bool vertical);
    KNWaves* copy() const override;
    void update(double t) override;

private:
    std::uint64_t _waves = 0;
    bool _vertical = false;
    bool _horizontal = false;
};

// A twist around a point, stronger away from the grid's centre.
class KNTwirl : public KNAmplitudeAction<KNGrid3DAction> {
public:
    // Older names.
    static KNTwirl* actionWithPosition(const platform::Point& position, std::int32_t twirls, float amplitude,
                                       const platform::Size& gridSize, double d) {
        return actionWithDuration(d, gridSize, position, std::uint64_t(std::int64_t(twirls)), amplitude);
    }
    bool initWithPosition(const platform::Point& position, std::int32_t twirls, float amplitude,
                          const platform::Size& gridSize, double d) {
        return initWithDuration(d, gridSize, position, std::uint64_t(std::int64_t(twirls)), amplitude);
    }
    static KNTwirl* actionWithDuration(double d, const platform::Size& gridSize, const platform::Point& position,
                                       std::uint64_t twirls, float amplitude);
    bool initWithDuration(double d, const platform::Size& gridSize, const platform::Point& position,
                          std::uint64_t twirls, float amplitude);
    KNTwirl* copy() const override;
    void update(double t) override;

    platform::Point position() const { return _position; }
    void setPosition(const platform::Point& position) { _position = position; }

private:
    platform::Point _position{};
    std::uint64_t _twirls = 0;
};

// A page curling away from the bottom-right corner. At t = 1 the page has
// left: every vertex collapses to the origin, so nothing is drawn.
class KNPageTurn3D : public KNGrid3DAction {
public:
    static KNPageTurn3D* actionWithDuration(double d, const platform::Size& gridSize);
    KNPageTurn3D* copy() const override;
    void update(double t) override;
};
