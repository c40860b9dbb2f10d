/*
 * Moves, shrinks or hides the tiles of a grid as a function of progress t. The moving effects
 * share one path: update takes a tile's quad from originalTile, changes its corners and writes it
 * back with setTile, while the fade and turn-off effects also switch tiles on and off. Shuffling,
 * turning off and splitting prepare state in startWithTarget that update then reads, so they must
 * be started first. Tile numbers run up each column in turn, as column * rows + row, and the
 * shuffled orders are decoded by that rule.
 */
#include "knot2d/KNActionTiledGrid.h"

#include <cmath>
#include <cstdlib>
#include <numbers>

#include "knot2d/KNDirector.h"
#include "knot2d/KNNode.h"

using platform::Point;
using platform::Size;

namespace {

using kn_grid_detail::copyAction;
using kn_grid_detail::kPi;
using kn_grid_detail::makeAction;

constexpr std::uint32_t kKeepRandomSequence = 0xFFFFFFFFu;

// x = 0 .. cols - 1 (outer), y = 0 .. rows - 1 (inner).
template <class F>
void forEachTile(const Size& gridSize, F&& f) {
    // The casts drop fractions, and a size of zero or less makes no calls. The column-first order
    // matters: KNShuffleTiles fills and reads _tiles by a running index that relies on it.
    const auto cols = static_cast<std::int64_t>(gridSize.width);
    const auto rows = static_cast<std::int64_t>(gridSize.height);
    for (std::int64_t x = 0; x < cols; ++x) {
        for (std::int64_t y = 0; y < rows; ++y) f(Point{double(x), double(y)});
    }
}

void offsetCorners(knQuad3& q, std::int32_t range, bool z) {
    knVertex3F* corners[4] = {&q.bl, &q.br, &q.tl, &q.tr};
    // Each corner gets its own offset, so the tile is distorted and not just moved. All x offsets
    // are taken first, then y, then z; changing this order would give other shapes for the same
    // random sequence.
    for (knVertex3F* c : corners) c->x += float(knGridRandomOffset(range));
    for (knVertex3F* c : corners) c->y += float(knGridRandomOffset(range));
    if (z) {
        for (knVertex3F* c : corners) c->z += float(knGridRandomOffset(range));
    }
}

// 0 .. count - 1 in an order from rand(), after reseeding unless told not to.
std::vector<std::uint64_t> shuffledOrder(std::uint64_t count, std::uint32_t seed) {
    // The generator belongs to the whole process, so reseeding also restarts the sequence for
    // other users of rand(). The same seed gives the same order with the same C library.
    if (seed != kKeepRandomSequence) std::srand(seed);
    std::vector<std::uint64_t> order(count);
    for (std::uint64_t i = 0; i < count; ++i) order[i] = i;
    // A Fisher-Yates shuffle from the top down: the remainder keeps j within 0..i, so each swap
    // settles slot i. With i = 3 and rand() = 6, j is 2. The index is signed so that the loop can
    // end below zero and a count of 0 skips it. The step at i = 0 swaps nothing but still uses up
    // one rand() value.
    for (std::int64_t i = std::int64_t(count) - 1; i >= 0; --i) {
        const std::int64_t j = std::int64_t(std::rand()) % (i + 1);
        std::swap(order[i], order[j]);
    }
    return order;
}

void moveCorners(knQuad3& q, float dx, float dy) {
    for (knVertex3F* c : {&q.bl, &q.br, &q.tl, &q.tr}) {
        c->x += dx;
        c->y += dy;
    }
}

void setZ(knQuad3& q, float z, bool add) {
    // With add set, the corner keeps its own depth and z is put on top; otherwise z replaces it.
    for (knVertex3F* c : {&q.bl, &q.br, &q.tl, &q.tr}) c->z = add ? c->z + z : z;
}

}  // namespace

// --- KNShakyTiles3D, KNShatteredTiles3D ------------------------------------------------

KNShakyTiles3D* KNShakyTiles3D::actionWithDuration(double d, const Size& gridSize, std::int32_t range, bool shakeZ) {
    return makeAction<KNShakyTiles3D>(
        [&](KNShakyTiles3D& a) { return a.initWithDuration(d, gridSize, range, shakeZ); });
}

bool KNShakyTiles3D::initWithDuration(double d, const Size& gridSize, std::int32_t range, bool shakeZ) {
    if (!KNGridAction::initWithDuration(d, gridSize)) return false;
    _randrange = range;
    _shakeZ = shakeZ;
    return true;
}

KNShakyTiles3D* KNShakyTiles3D::copy() const {
    return copyAction<KNShakyTiles3D>(
        [&](KNShakyTiles3D& a) { return a.initWithDuration(_duration, _gridSize, _randrange, _shakeZ); });
}

void KNShakyTiles3D::update(double) {
    // Progress is ignored, so the shaking is as strong at the end as at the start.
    forEachTile(_gridSize, [&](Point p) {
        knQuad3 q = originalTile(p);
        offsetCorners(q, _randrange, _shakeZ);
        setTile(p, q);
    });
}

KNShatteredTiles3D* KNShatteredTiles3D::actionWithDuration(double d, const Size& gridSize, std::int32_t range,
                                                           bool shatterZ) {
    return makeAction<KNShatteredTiles3D>(
        [&](KNShatteredTiles3D& a) { return a.initWithDuration(d, gridSize, range, shatterZ); });
}

bool KNShatteredTiles3D::initWithDuration(double d, const Size& gridSize, std::int32_t range, bool shatterZ) {
    if (!KNGridAction::initWithDuration(d, gridSize)) return false;
    // Initialising arms the effect again. A copy goes through here too, so it shatters on its own
    // first update even if the source has already run.
    _once = false;
    _randrange = range;
    _shatterZ = shatterZ;
    return true;
}

KNShatteredTiles3D* KNShatteredTiles3D::copy() const {
    return copyAction<KNShatteredTiles3D>(
        [&](KNShatteredTiles3D& a) { return a.initWithDuration(_duration, _gridSize, _randrange, _shatterZ); });
}

void KNShatteredTiles3D::update(double) {
    // Later updates leave the tiles as the first one wrote them, which holds the broken pattern
    // still instead of shaking it.
    if (_once) return;
    forEachTile(_gridSize, [&](Point p) {
        knQuad3 q = originalTile(p);
        offsetCorners(q, _randrange, _shatterZ);
        setTile(p, q);
    });
    _once = true;
}

// --- KNShuffleTiles --------------------------------------------------------------------

KNShuffleTiles* KNShuffleTiles::actionWithDuration(double d, const Size& gridSize, std::uint32_t seed) {
    return makeAction<KNShuffleTiles>([&](KNShuffleTiles& a) { return a.initWithDuration(d, gridSize, seed); });
}

bool KNShuffleTiles::initWithDuration(double d, const Size& gridSize, std::uint32_t seed) {
    if (!KNGridAction::initWithDuration(d, gridSize)) return false;
    _seed = seed;
    // Both lists depend on the grid size and are built in startWithTarget; an initialised but
    // unstarted action has none.
    _tilesOrder.clear();
    _tiles.clear();
    return true;
}

KNShuffleTiles* KNShuffleTiles::copy() const {
    return copyAction<KNShuffleTiles>(
        [&](KNShuffleTiles& a) { return a.initWithDuration(_duration, _gridSize, _seed); });
}

void KNShuffleTiles::startWithTarget(platform::Object* target) {
    KNGridAction::startWithTarget(target);
    const auto count = static_cast<std::uint64_t>(_gridSize.width * _gridSize.height);
    // The order has to exist before the tiles are built, because getDelta looks up each tile's
    // destination in it. With a seed of 0xFFFFFFFF, a restart draws a different order from the
    // running sequence.
    _tilesOrder = shuffledOrder(count, _seed);
    _tiles.clear();
    _tiles.reserve(count);
    forEachTile(_gridSize, [&](Point p) { _tiles.push_back(Tile{p, p, getDelta(Size{p.x, p.y})}); });
}

Size KNShuffleTiles::getDelta(const Size& pos) const {
    const auto rows = static_cast<std::uint64_t>(_gridSize.height);
    // In a grid of 4 columns and 3 rows, tile (1, 2) has index 3 * 1 + 2 = 5. If the order holds
    // 10 there, the target is column 10 / 3 = 3 and row 10 % 3 = 1, so the delta is (2, -1). As
    // the order is a permutation, no two tiles share a target.
    const std::uint64_t k = _tilesOrder[static_cast<std::uint64_t>(_gridSize.height * pos.width + pos.height)];
    return Size{double(k / rows) - pos.width, double(k % rows) - pos.height};
}

void KNShuffleTiles::placeTile(const Point& pos, const Tile& tile) {
    knQuad3 q = originalTile(pos);
    const Point step = targetGrid()->step();
    // The cast truncates towards zero, so left and right moves round alike: 16.5 becomes 16 and
    // -16.5 becomes -16.
    const auto dx = static_cast<std::int32_t>(tile.position.x * step.x);
    const auto dy = static_cast<std::int32_t>(tile.position.y * step.y);
    moveCorners(q, float(dx), float(dy));
    setTile(pos, q);
}

void KNShuffleTiles::update(double t) {
    std::size_t i = 0;
    forEachTile(_gridSize, [&](Point p) {
        // The running index matches the order in which startWithTarget filled _tiles. The position
        // is worked out from the full delta each time, not added up, so skipped or uneven updates
        // don't change where the tile ends.
        Tile& tile = _tiles[i++];
        tile.position = Point{tile.delta.width * t, tile.delta.height * t};
        placeTile(p, tile);
    });
}

// --- Fade-out tiles --------------------------------------------------------------------

KNFadeOutTRTiles* KNFadeOutTRTiles::actionWithDuration(double d, const Size& gridSize) {
    return makeAction<KNFadeOutTRTiles>([&](KNFadeOutTRTiles& a) { return a.initWithDuration(d, gridSize); });
}

KNFadeOutTRTiles* KNFadeOutTRTiles::copy() const {
    return copyAction<KNFadeOutTRTiles>([&](KNFadeOutTRTiles& a) { return a.initWithDuration(_duration, _gridSize); });
}

float KNFadeOutTRTiles::testFunc(const Size& pos, double t) const {
    // The sweep front is the line where column + row equals n. In a 10 x 10 grid at t = 0.5, n is
    // 10: tile (2, 3) gets 0.5 to the sixth power, about 0.016, and is almost gone, while tile (5,
    // 5) gets 1 and is untouched. The high power keeps the band of shrinking tiles narrow. At t =
    // 0 the guard avoids a division by zero and leaves the tiles whole.
    const double n = _gridSize.width * t + _gridSize.height * t;
    if (n == 0) return 1.0f;
    return std::pow(float((pos.width + pos.height) / n), 6.0f);
}

void KNFadeOutTRTiles::transformTile(const Point& pos, float distance) {
    knQuad3 q = originalTile(pos);
    const Point step = targetGrid()->step();
    const float shrink = 1 - distance;
    // Each corner moves towards the tile's centre by a share of half a step. With a step of 20 and
    // a distance of 0.25, ox is 0.75 * 10 = 7.5, so a tile 20 wide becomes 5 wide. A distance near
    // 1 hardly changes it. Depth is kept.
    const double ox = shrink * (step.x * 0.5), oy = shrink * (step.y * 0.5);
    q.bl = {float(q.bl.x + ox), float(q.bl.y + oy), q.bl.z};
    q.br = {float(q.br.x - ox), float(q.br.y + oy), q.br.z};
    q.tl = {float(q.tl.x + ox), float(q.tl.y - oy), q.tl.z};
    q.tr = {float(q.tr.x - ox), float(q.tr.y - oy), q.tr.z};
    setTile(pos, q);
}

void KNFadeOutTRTiles::update(double t) {
    forEachTile(_gridSize, [&](Point p) {
        // testFunc and transformTile are virtual, so the other fade-out classes reuse this loop
        // and only replace the test or the shape of the shrinking.
        const float d = testFunc(Size{p.x, p.y}, t);
        if (d == 0) {
            turnOffTile(p);
        } else if (d < 1) {
            transformTile(p, d);
        } else {
            // Values of 1 and above mean the front has not reached the tile. Turning it on
            // explicitly makes the result depend on t alone, so tiles come back when t runs
            // backwards.
            turnOnTile(p);
        }
    });
}

KNFadeOutBLTiles* KNFadeOutBLTiles::actionWithDuration(double d, const Size& gridSize) {
    return makeAction<KNFadeOutBLTiles>([&](KNFadeOutBLTiles& a) { return a.initWithDuration(d, gridSize); });
}

KNFadeOutBLTiles* KNFadeOutBLTiles::copy() const {
    return copyAction<KNFadeOutBLTiles>([&](KNFadeOutBLTiles& a) { return a.initWithDuration(_duration, _gridSize); });
}

float KNFadeOutBLTiles::testFunc(const Size& pos, double t) const {
    // Here the remaining sum is divided by the tile's own, so high columns and rows go first. In a
    // 10 x 10 grid at t = 0.5, tile (9, 9) gets (10 / 18) to the sixth power, about 0.03, while
    // tile (4, 4) gets more than 1 and stays on. Tile (0, 0) has a sum of zero and returns 1
    // instead of dividing.
    const double n = pos.width + pos.height;
    if (n == 0) return 1.0f;
    return std::pow(float(((1 - t) * _gridSize.height + (1 - t) * _gridSize.width) / n), 6.0f);
}

KNFadeOutUpTiles* KNFadeOutUpTiles::actionWithDuration(double d, const Size& gridSize) {
    return makeAction<KNFadeOutUpTiles>([&](KNFadeOutUpTiles& a) { return a.initWithDuration(d, gridSize); });
}

KNFadeOutUpTiles* KNFadeOutUpTiles::copy() const {
    return copyAction<KNFadeOutUpTiles>([&](KNFadeOutUpTiles& a) { return a.initWithDuration(_duration, _gridSize); });
}

float KNFadeOutUpTiles::testFunc(const Size& pos, double t) const {
    // Only the row counts, so a whole row shrinks together. With 8 rows at t = 0.5, n is 4: row 2
    // gets about 0.016 and row 4 gets 1.
    const double n = _gridSize.height * t;
    if (n == 0) return 1.0f;
    return std::pow(float(pos.height / n), 6.0f);
}

void KNFadeOutUpTiles::transformTile(const Point& pos, float distance) {
    knQuad3 q = originalTile(pos);
    const Point step = targetGrid()->step();
    // Only y changes: the top and bottom edges close on the middle line while the tile keeps its
    // full width, like a blind. KNFadeOutDownTiles inherits this.
    const double oy = (1 - distance) * (step.y * 0.5);
    q.bl.y = float(q.bl.y + oy);
    q.br.y = float(q.br.y + oy);
    q.tl.y = float(q.tl.y - oy);
    q.tr.y = float(q.tr.y - oy);
    setTile(pos, q);
}

KNFadeOutDownTiles* KNFadeOutDownTiles::actionWithDuration(double d, const Size& gridSize) {
    return makeAction<KNFadeOutDownTiles>([&](KNFadeOutDownTiles& a) { return a.initWithDuration(d, gridSize); });
}

KNFadeOutDownTiles* KNFadeOutDownTiles::copy() const {
    return copyAction<KNFadeOutDownTiles>(
        [&](KNFadeOutDownTiles& a) { return a.initWithDuration(_duration, _gridSize); });
}

float KNFadeOutDownTiles::testFunc(const Size& pos, double t) const {
    // With 8 rows at t = 0.5, row 6 gets (4 / 6) to the sixth power, about 0.09, and row 3 is
    // above 1 and stays on. Row 0 returns 1, which avoids dividing by zero.
    const double n = pos.height;
    if (n == 0) return 1.0f;
    return std::pow(float((1 - t) * _gridSize.height / n), 6.0f);
}

// --- KNTurnOffTiles --------------------------------------------------------------------

KNTurnOffTiles* KNTurnOffTiles::actionWithDuration(double d, const Size& gridSize) {
    // Seed 0 still reseeds, so this overload repeats the same order on each run with the same C
    // library.
    return actionWithDuration(d, gridSize, 0);
}

KNTurnOffTiles* KNTurnOffTiles::actionWithDuration(double d, const Size& gridSize, std::uint32_t seed) {
    return makeAction<KNTurnOffTiles>([&](KNTurnOffTiles& a) { return a.initWithDuration(d, gridSize, seed); });
}

bool KNTurnOffTiles::initWithDuration(double d, const Size& gridSize, std::uint32_t seed) {
    if (!KNGridAction::initWithDuration(d, gridSize)) return false;
    _seed = seed;
    _tilesOrder.clear();
    return true;
}

KNTurnOffTiles* KNTurnOffTiles::copy() const {
    return copyAction<KNTurnOffTiles>(
        [&](KNTurnOffTiles& a) { return a.initWithDuration(_duration, _gridSize, _seed); });
}

void KNTurnOffTiles::startWithTarget(platform::Object* target) {
    KNGridAction::startWithTarget(target);
    _tilesOrder = shuffledOrder(static_cast<std::uint64_t>(_gridSize.width * _gridSize.height), _seed);
}

void KNTurnOffTiles::update(double t) {
    // The order is empty before startWithTarget and for a grid without tiles.
    if (_tilesOrder.empty()) return;
    // The number of tiles that are off by now, rounded down: with 216 tiles, t = 0.25 gives 54 and
    // t = 1 gives 216.
    const auto l = static_cast<std::uint64_t>(double(float(_tilesOrder.size())) * t);
    const auto rows = static_cast<std::uint64_t>(_gridSize.height);
    for (std::uint64_t i = 0; i < _tilesOrder.size(); ++i) {
        const std::uint64_t k = _tilesOrder[i];
        // Undoes the column-first numbering: with 12 rows, k = 30 is column 2, row 6.
        const Point tile{double(k / rows), double(k % rows)};
        if (i < l) {
            turnOffTile(tile);
        } else {
            // The rest are turned on at each update, so a smaller t than before brings tiles back.
            turnOnTile(tile);
        }
    }
}

// --- KNWavesTiles3D, KNJumpTiles3D -----------------------------------------------------

KNWavesTiles3D* KNWavesTiles3D::actionWithDuration(double d, const Size& gridSize, std::uint64_t waves,
                                                   float amplitude) {
    return makeAction<KNWavesTiles3D>(
        [&](KNWavesTiles3D& a) { return a.initWithDuration(d, gridSize, waves, amplitude); });
}

bool KNWavesTiles3D::initWithDuration(double d, const Size& gridSize, std::uint64_t waves, float amplitude) {
    if (!KNGridAction::initWithDuration(d, gridSize)) return false;
    _waves = waves;
    _amplitude = amplitude;
    // The rate scales the amplitude in update. Since copy() goes through this method, a copy
    // starts at full rate whatever the source's current rate.
    _amplitudeRate = 1.0f;
    return true;
}

KNWavesTiles3D* KNWavesTiles3D::copy() const {
    return copyAction<KNWavesTiles3D>(
        [&](KNWavesTiles3D& a) { return a.initWithDuration(_duration, _gridSize, _waves, _amplitude); });
}

void KNWavesTiles3D::update(double t) {
    // One wave is a full turn of 2 * pi. With 2 waves, t = 0.125 gives pi / 2, and a whole number
    // of waves ends at the phase where it began.
    const double phase = 2 * (t * kPi * double(_waves));
    forEachTile(_gridSize, [&](Point p) {
        knQuad3 q = originalTile(p);
        // The bottom-left corner sets the phase for the whole tile: each 100 units of x + y put it
        // one radian further on. All four corners get the same depth, so tiles stay flat and part
        // at their edges instead of bending.
        const float h = std::sin(float(phase + double((q.bl.x + q.bl.y) * 0.01f))) * _amplitude * _amplitudeRate;
        setZ(q, h, false);
        setTile(p, q);
    });
}

KNJumpTiles3D* KNJumpTiles3D::actionWithDuration(double d, const Size& gridSize, std::uint64_t jumps, float amplitude) {
    return makeAction<KNJumpTiles3D>(
        [&](KNJumpTiles3D& a) { return a.initWithDuration(d, gridSize, jumps, amplitude); });
}

bool KNJumpTiles3D::initWithDuration(double d, const Size& gridSize, std::uint64_t jumps, float amplitude) {
    if (!KNGridAction::initWithDuration(d, gridSize)) return false;
    _jumps = jumps;
    _amplitude = amplitude;
    _amplitudeRate = 1.0f;
    return true;
}

KNJumpTiles3D* KNJumpTiles3D::copy() const {
    return copyAction<KNJumpTiles3D>(
        [&](KNJumpTiles3D& a) { return a.initWithDuration(_duration, _gridSize, _jumps, _amplitude); });
}

void KNJumpTiles3D::update(double t) {
    const float sinz = std::sin(float(2 * (t * kPi * double(_jumps))));
    // The extra half turn makes this the negative of sinz, apart from rounding. With one jump at t
    // = 0.25, a is the full amplitude and b is minus that.
    const float sinz2 = std::sin(float(kPi * (2 * double(_jumps) * t + 1)));
    const float a = sinz * _amplitude * _amplitudeRate;
    const float b = _amplitudeRate * (_amplitude * sinz2);
    forEachTile(_gridSize, [&](Point p) {
        knQuad3 q = originalTile(p);
        // The parity of column + row forms a chessboard, so tiles sharing an edge take different
        // signs. The height is added to the tile's own depth, whereas KNWavesTiles3D replaces it.
        setZ(q, (std::int64_t(p.x + p.y) % 2 == 1) ? b : a, true);
        setTile(p, q);
    });
}

// --- KNSplitRows, KNSplitCols ----------------------------------------------------------

KNSplitRows* KNSplitRows::actionWithDuration(double d, std::uint64_t rows) {
    return makeAction<KNSplitRows>([&](KNSplitRows& a) { return a.initWithDuration(d, rows); });
}

bool KNSplitRows::initWithDuration(double d, std::uint64_t rows) {
    // One column with a tile for each row, so a single quad carries a whole strip. The grid size
    // follows from the row count, which is why copy() passes only the count.
    if (!KNGridAction::initWithDuration(d, Size{1, double(rows)})) return false;
    _rows = rows;
    return true;
}

KNSplitRows* KNSplitRows::copy() const {
    return copyAction<KNSplitRows>([&](KNSplitRows& a) { return a.initWithDuration(_duration, _rows); });
}

void KNSplitRows::startWithTarget(platform::Object* target) {
    KNGridAction::startWithTarget(target);
    // Read once per start; a change of window size during the run has no effect on the distance.
    _winSize = KNDirector::sharedDirector()->winSizeInPixels();
}

void KNSplitRows::update(double t) {
    for (std::uint64_t y = 0; y < _rows; ++y) {
        const Point p{0, double(y)};
        knQuad3 q = originalTile(p);
        const double direction = (y % 2 == 0) ? -1 : 1;
        // The shift grows to a full window width at t = 1. With a width of 480 and t = 0.25, row 0
        // moves by -120 and row 1 by 120.
        const double dx = direction * _winSize.width * t;
        for (knVertex3F* c : {&q.bl, &q.br, &q.tl, &q.tr}) c->x = float(c->x + dx);
        setTile(p, q);
    }
}

KNSplitCols* KNSplitCols::actionWithDuration(double d, std::uint64_t cols) {
    return makeAction<KNSplitCols>([&](KNSplitCols& a) { return a.initWithDuration(d, cols); });
}

bool KNSplitCols::initWithDuration(double d, std::uint64_t cols) {
    // The counterpart of KNSplitRows: one row with a tile for each column.
    if (!KNGridAction::initWithDuration(d, Size{double(cols), 1})) return false;
    _cols = cols;
    return true;
}

KNSplitCols* KNSplitCols::copy() const {
    return copyAction<KNSplitCols>([&](KNSplitCols& a) { return a.initWithDuration(_duration, _cols); });
}

void KNSplitCols::startWithTarget(platform::Object* target) {
    KNGridAction::startWithTarget(target);
    // update multiplies by this height, so without a start the columns would stay in place.
    _winSize = KNDirector::sharedDirector()->winSizeInPixels();
}

void KNSplitCols::update(double t) {
    for (std::uint64_t x = 0; x < _cols; ++x) {
        const Point p{double(x), 0};
        knQuad3 q = originalTile(p);
        const double direction = (x % 2 == 0) ? -1 : 1;
        // With a height of 320 and t = 0.5, column 0 moves by -160 and column 1 by 160; x and
        // depth stay as they were.
        const double dy = direction * _winSize.height * t;
        for (knVertex3F* c : {&q.bl, &q.br, &q.tl, &q.tr}) c->y = float(c->y + dy);
        setTile(p, q);
    }
}
