// Effects on a grid of independent tiles (KNTiledGrid3D): shaking and
// shattered tiles, shuffled tiles, tiles fading out in a sweep from a corner
// or an edge, tiles switched off in random order, waving and jumping tiles,
// and rows or columns sliding out of the window.
//
//   node->runAction(KNTurnOffTiles::actionWithDuration(1, {18, 12}, 7));
//
// The random effects draw from the process-wide rand() sequence; the shuffle
// and turn-off effects reseed it at start unless their seed is 0xFFFFFFFF.
#pragma once

#include <cstdint>
#include <vector>

#include "knot2d/KNActionGrid.h"

// Every corner of every tile moves by a fresh random offset in
// -range .. range - 1 at each update; a range below 1 moves nothing.
class KNShakyTiles3D : public KNTiledGrid3DAction {
public:
    // Older names.
    static KNShakyTiles3D* actionWithRange(std::int32_t range, bool shakeZ, const platform::Size& gridSize, double d) {
        return actionWithDuration(d, gridSize, range, shakeZ);
    }
    bool initWithRange(std::int32_t range, bool shakeZ, const platform::Size& gridSize, double d) {
        return initWithDuration(d, gridSize, range, shakeZ);
    }
    static KNShakyTiles3D* actionWithDuration(double d, const platform::Size& gridSize, std::int32_t range,
                                              bool shakeZ);
    bool initWithDuration(double d, const platform::Size& gridSize, std::int32_t range, bool shakeZ);
    KNShakyTiles3D* copy() const override;
    void update(double t) override;

private:
    std::int32_t _randrange = 0;
    bool _shakeZ = false;
};

// The same offsets, applied once, at the first update.
class KNShatteredTiles3D : public KNTiledGrid3DAction {
public:
    // Older names.
    static KNShatteredTiles3D* actionWithRange(std::int32_t range, bool shatterZ, const platform::Size& gridSize,
                                               double d) {
        return actionWithDuration(d, gridSize, range, shatterZ);
    }
    bool initWithRange(std::int32_t range, bool shatterZ, const platform::Size& gridSize, double d) {
        return initWithDuration(d, gridSize, range, shatterZ);
    }
    static KNShatteredTiles3D* actionWithDuration(double d, const platform::Size& gridSize, std::int32_t range,
                                                  bool shatterZ);
    bool initWithDuration(double d, const platform::Size& gridSize, std::int32_t range, bool shatterZ);
    KNShatteredTiles3D* copy() const override;
    void update(double t) override;

private:
    std::int32_t _randrange = 0;
    bool _once = false;
    bool _shatterZ = false;
};

// Every tile slides to a shuffled cell, in whole points.
class KNShuffleTiles : public KNTiledGrid3DAction {
public:
    // Older names.
    static KNShuffleTiles* actionWithSeed(std::uint32_t seed, const platform::Size& gridSize, double d) {
        return actionWithDuration(d, gridSize, seed);
    }
    bool initWithSeed(std::uint32_t seed, const platform::Size& gridSize, double d) {
        return initWithDuration(d, gridSize, seed);
    }
    struct Tile {
        platform::Point position;       // displacement, in tiles
        platform::Point startPosition;  // the tile's own column and row
        platform::Size delta;           // to the target cell, in tiles
    };

    static KNShuffleTiles* actionWithDuration(double d, const platform::Size& gridSize, std::uint32_t seed);
    bool initWithDuration(double d, const platform::Size& gridSize, std::uint32_t seed);
    KNShuffleTiles* copy() const override;
    void startWithTarget(platform::Object* target) override;
    void update(double t) override;

    const std::vector<std::uint64_t>& tilesOrder() const { return _tilesOrder; }

private:
    platform::Size getDelta(const platform::Size& pos) const;
    void placeTile(const platform::Point& pos, const Tile& tile);

    std::uint32_t _seed = 0;
    std::vector<std::uint64_t> _tilesOrder;
    std::vector<Tile> _tiles;
};

// Tiles shrink to nothing in a sweep from the bottom-left towards the
// top-right corner (each tile's distance d in 0..1 from the test).
class KNFadeOutTRTiles : public KNTiledGrid3DAction {
public:
    static KNFadeOutTRTiles* actionWithDuration(double d, const platform::Size& gridSize);
    KNFadeOutTRTiles* copy() const override;
    void update(double t) override;
    virtual float testFunc(const platform::Size& pos, double t) const;

protected:
    virtual void transformTile(const platform::Point& pos, float distance);
};

// From the top-right towards the bottom-left.
class KNFadeOutBLTiles : public KNFadeOutTRTiles {
public:
    static KNFadeOutBLTiles* actionWithDuration(double d, const platform::Size& gridSize);
    KNFadeOutBLTiles* copy() const override;
    float testFunc(const platform::Size& pos, double t) const override;
};

// Rows shrink vertically from the bottom upwards.
class KNFadeOutUpTiles : public KNFadeOutTRTiles {
public:
    static KNFadeOutUpTiles* actionWithDuration(double d, const platform::Size& gridSize);
    KNFadeOutUpTiles* copy() const override;
    float testFunc(const platform::Size& pos, double t) const override;

protected:
    void transformTile(const platform::Point& pos, float distance) override;
};

// From the top downwards.
class KNFadeOutDownTiles : public KNFadeOutUpTiles {
public:
    static KNFadeOutDownTiles* actionWithDuration(double d, const platform::Size& gridSize);
    KNFadeOutDownTiles* copy() const override;
    float testFunc(const platform::Size& pos, double t) const override;
};

// Tiles switched off one by one in a shuffled order; all off at the end.
class KNTurnOffTiles : public KNTiledGrid3DAction {
public:
    // Older names.
    static KNTurnOffTiles* actionWithSeed(std::uint32_t seed, const platform::Size& gridSize, double d) {
        return actionWithDuration(d, gridSize, seed);
    }
    bool initWithSeed(std::uint32_t seed, const platform::Size& gridSize, double d) {
        return initWithDuration(d, gridSize, seed);
    }
    static KNTurnOffTiles* actionWithDuration(double d, const platform::Size& gridSize);
    static KNTurnOffTiles* actionWithDuration(double d, const platform::Size& gridSize, std::uint32_t seed);
    bool initWithDuration(double d, const platform::Size& gridSize, std::uint32_t seed);
    KNTurnOffTiles* copy() const override;
    void startWithTarget(platform::Object* target) override;
    void update(double t) override;

    const std::vector<std::uint64_t>& tilesOrder() const { return _tilesOrder; }

private:
    std::uint32_t _seed = 0;
    std::vector<std::uint64_t> _tilesOrder;
};

// Tiles bob in depth in waves across the grid.
class KNWavesTiles3D : public KNAmplitudeAction<KNTiledGrid3DAction> {
public:
    // Older names.
    static KNWavesTiles3D* actionWithWaves(std::int32_t waves, float amplitude, const platform::Size& gridSize,
                                           double d) {
        return actionWithDuration(d, gridSize, std::uint64_t(std::int64_t(waves)), amplitude);
    }
    bool initWithWaves(std::int32_t waves, float amplitude, const platform::Size& gridSize, double d) {
        return initWithDuration(d, gridSize, std::uint64_t(std::int64_t(waves)), amplitude);
    }
    static KNWavesTiles3D* actionWithDuration(double d, const platform::Size& gridSize, std::uint64_t waves,
                                              float amplitude);
    bool initWithDuration(double d, const platform::Size& gridSize, std::uint64_t waves, float amplitude);
    KNWavesTiles3D* copy() const override;
    void update(double t) override;

private:
    std::uint64_t _waves = 0;
};

// Neighbouring tiles jump in opposite phase.
class KNJumpTiles3D : public KNAmplitudeAction<KNTiledGrid3DAction> {
public:
    // Older names.
    static KNJumpTiles3D* actionWithJumps(std::int32_t jumps, float amplitude, const platform::Size& gridSize,
                                          double d) {
        return actionWithDuration(d, gridSize, std::uint64_t(std::int64_t(jumps)), amplitude);
    }
    bool initWithJumps(std::int32_t jumps, float amplitude, const platform::Size& gridSize, double d) {
        return initWithDuration(d, gridSize, std::uint64_t(std::int64_t(jumps)), amplitude);
    }
    static KNJumpTiles3D* actionWithDuration(double d, const platform::Size& gridSize, std::uint64_t jumps,
                                             float amplitude);
    bool initWithDuration(double d, const platform::Size& gridSize, std::uint64_t jumps, float amplitude);
    KNJumpTiles3D* copy() const override;
    void update(double t) override;

private:
    std::uint64_t _jumps = 0;
};

// Rows slide out of the window, even ones to the left, odd ones to the right.
class KNSplitRows : public KNTiledGrid3DAction {
public:
    // Older names.
    static KNSplitRows* actionWithRows(std::int32_t rows, double d) {
        return actionWithDuration(d, std::uint64_t(std::int64_t(rows)));
    }
    bool initWithRows(std::int32_t rows, double d) { return initWithDuration(d, std::uint64_t(std::int64_t(rows))); }
    static KNSplitRows* actionWithDuration(double d, std::uint64_t rows);
    bool initWithDuration(double d, std::uint64_t rows);
    KNSplitRows* copy() const override;
    void startWithTarget(platform::Object* target) override;
    void update(double t) override;

private:
    std::uint64_t _rows = 0;
    platform::Size _winSize{};
};

// Columns slide out, even ones down, odd ones up.
class KNSplitCols : public KNTiledGrid3DAction {
public:
    // Older names.
    static KNSplitCols* actionWithCols(std::int32_t cols, double d) {
        return actionWithDuration(d, std::uint64_t(std::int64_t(cols)));
    }
    bool initWithCols(std::int32_t cols, double d) { return initWithDuration(d, std::uint64_t(std::int64_t(cols))); }
    static KNSplitCols* actionWithDuration(double d, std::uint64_t cols);
    bool initWithDuration(double d, std::uint64_t cols);
    KNSplitCols* copy() const override;
    void startWithTarget(platform::Object* target) override;
    void update(double t) override;

private:
    std::uint64_t _cols = 0;
    platform::Size _winSize{};
};
