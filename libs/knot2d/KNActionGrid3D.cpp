/*
 * Bends a node's continuous grid over time to make waves, flips, a lens, a ripple, shaking, twirls
 * and a page curl. The factories and copy() both go through initWithDuration or initWithSize, so a
 * copy is rebuilt from its parameters and not from the state of a running effect. Each update(t)
 * then reads resting positions with originalVertex, displaces them and stores the result with
 * setVertex. Because the input is the resting shape and not the last frame, displacements do not
 * add up from one frame to the next. The amplitude effects also multiply by _amplitudeRate, which
 * an amplitude wrapper may change between updates.
 */
#include "knot2d/KNActionGrid3D.h"

#include <cmath>
#include <cstdlib>
#include <numbers>

#include "knot2d/support/KNPointExtension.h"
#include "platform/foundation/Exception.h"

using platform::Point;
using platform::Size;

namespace {

using kn_grid_detail::copyAction;
using kn_grid_detail::kPi;
using kn_grid_detail::makeAction;

// i = 0 .. cols (outer), j = 0 .. rows (inner), both ends included.
template <class F>
void forEachVertex(const Size& gridSize, F&& f) {
    // The cast drops fractions, and both loops include their upper end because n cells have n + 1
    // lines: a 15 x 10 grid gives 16 x 11 = 176 calls.
    const auto cols = static_cast<std::int64_t>(gridSize.width);
    const auto rows = static_cast<std::int64_t>(gridSize.height);
    for (std::int64_t i = 0; i <= cols; ++i) {
        for (std::int64_t j = 0; j <= rows; ++j) f(Point{double(i), double(j)});
    }
}

// The angle after n full turns spread over t = 0 .. 1. For t = 0.125 and n = 4 it is 2 * (0.125 *
// pi * 4) = pi, half a turn. A whole n brings a sine back to its starting value at t = 1, up to
// rounding.
double phaseOf(double t, std::uint64_t n) { return 2 * (t * kPi * double(n)); }

// sin of a double argument, taken in single precision.
float sinf1(double a) { return std::sin(float(a)); }
float cosf1(double a) { return std::cos(float(a)); }

}  // namespace

// --- KNWaves3D -------------------------------------------------------------------------

KNWaves3D* KNWaves3D::actionWithDuration(double d, const Size& gridSize, std::uint64_t waves, float amplitude) {
    return makeAction<KNWaves3D>([&](KNWaves3D& a) { return a.initWithDuration(d, gridSize, waves, amplitude); });
}

bool KNWaves3D::initWithDuration(double d, const Size& gridSize, std::uint64_t waves, float amplitude) {
    if (!KNGridAction::initWithDuration(d, gridSize)) return false;
    _waves = waves;
    _amplitude = amplitude;
    // Set here as well as in the field's initialiser, so initialising again drops a rate left by a
    // wrapper.
    _amplitudeRate = 1.0f;
    return true;
}

// The current amplitude rate is not passed on; the copy starts at rate 1.
KNWaves3D* KNWaves3D::copy() const {
    return copyAction<KNWaves3D>(
        [&](KNWaves3D& a) { return a.initWithDuration(_duration, _gridSize, _waves, _amplitude); });
}

void KNWaves3D::update(double t) {
    const double phase = phaseOf(t, _waves);
    forEachVertex(_gridSize, [&](Point p) {
        knVertex3F v = originalVertex(p);
        // The position term makes the wave run diagonally, and it is there from the first frame:
        // at t = 0 a vertex at (100, 57) has sin(1.57), about 1, so an amplitude of 40 lifts it by
        // 40 at once.
        v.z += sinf1(phase + double((v.x + v.y) * 0.01f)) * _amplitude * _amplitudeRate;
        setVertex(p, v);
    });
}

// --- KNFlipX3D, KNFlipY3D --------------------------------------------------------------

KNFlipX3D* KNFlipX3D::actionWithDuration(double d) {
    return makeAction<KNFlipX3D>([&](KNFlipX3D& a) { return a.initWithDuration(d); });
}

// A flip needs just the four corners, so the size is fixed at one cell.
bool KNFlipX3D::initWithDuration(double d) { return KNGridAction::initWithDuration(d, Size{1, 1}); }

bool KNFlipX3D::initWithSize(const Size& gridSize, double d) {
    if (gridSize.width != 1 || gridSize.height != 1) throw platform::Exception("FlipX3D", "Grid size must be (1,1)");
    return KNGridAction::initWithDuration(d, gridSize);
}

// Goes through the size check, so copying raises "FlipX3D" if setGridSize has changed the size
// from 1 x 1.
KNFlipX3D* KNFlipX3D::copy() const {
    return copyAction<KNFlipX3D>([&](KNFlipX3D& a) { return a.initWithSize(_gridSize, _duration); });
}

void KNFlipX3D::update(double t) {
    const double angle = kPi * t;
    const double mz = sinf1(angle);
    const double mx = cosf1(angle / 2);
    // Finds out whether x grows with the column index or the grid is mirrored. Column a is then
    // the edge with the smaller x, column c the one with the larger, and x is that larger value,
    // which serves as the width.
    const bool normal = originalVertex({1, 1}).x > originalVertex({0, 0}).x;
    const double a = normal ? 0 : 1, c = normal ? 1 : 0;
    const double x = normal ? originalVertex({1, 1}).x : originalVertex({0, 0}).x;
    // The half angle takes diffX from 0 to the full width while the depth rises and falls once.
    // For a width of 480 at t = 0.5, diffX = 480 - 480 * 0.707 = 140.6 and diffZ = 480 * 1 * 0.25
    // = 120.
    const float diffX = float(x - x * mx);
    const float diffZ = std::fabs(std::floor(float(x * mz * 0.25)));

    for (const Point p : {Point{a, 0}, Point{a, 1}}) {
        knVertex3F v = originalVertex(p);
        // Assigned, not added: the low edge is taken to rest at x = 0. It travels right to the
        // full width as the other edge travels left by the same amount, so the two have changed
        // places at t = 1.
        v.x = diffX;
        v.z += diffZ;
        setVertex(p, v);
    }
    for (const Point p : {Point{c, 0}, Point{c, 1}}) {
        knVertex3F v = originalVertex(p);
        v.x -= diffX;
        // The edges move in opposite depth directions, which makes the quad look turned and not
        // just squeezed.
        v.z -= diffZ;
        setVertex(p, v);
    }
}

// The 1 x 1 initialiser and the size check are inherited from KNFlipX3D, including its exception
// name.
KNFlipY3D* KNFlipY3D::actionWithDuration(double d) {
    return makeAction<KNFlipY3D>([&](KNFlipY3D& a) { return a.initWithDuration(d); });
}

KNFlipY3D* KNFlipY3D::copy() const {
    return copyAction<KNFlipY3D>([&](KNFlipY3D& a) { return a.initWithSize(_gridSize, _duration); });
}

void KNFlipY3D::update(double t) {
    const double angle = kPi * t;
    const double mz = sinf1(angle);
    const double my = cosf1(angle / 2);
    // The same test on rows: a is the row with the smaller y, c the one with the larger, and y
    // serves as the height. For 320 at t = 0.5, diffY is 93.7 and diffZ is 80.
    const bool normal = originalVertex({1, 1}).y > originalVertex({0, 0}).y;
    const double a = normal ? 0 : 1, c = normal ? 1 : 0;
    const double y = normal ? originalVertex({1, 1}).y : originalVertex({0, 0}).y;
    const float diffY = float(y - y * my);
    const float diffZ = std::fabs(std::floor(float(y * mz * 0.25)));

    for (const double column : {0.0, 1.0}) {
        knVertex3F v = originalVertex({column, a});
        // As in the horizontal flip, the low edge is assigned and so is taken to rest at y = 0.
        v.y = diffY;
        v.z += diffZ;
        setVertex({column, a}, v);
        v = originalVertex({column, c});
        v.y -= diffY;
        v.z -= diffZ;
        setVertex({column, c}, v);
    }
}

// --- KNLens3D --------------------------------------------------------------------------

KNLens3D* KNLens3D::actionWithDuration(double d, const Size& gridSize, const Point& position, float radius) {
    return makeAction<KNLens3D>([&](KNLens3D& a) { return a.initWithDuration(d, gridSize, position, radius); });
}

bool KNLens3D::initWithDuration(double d, const Size& gridSize, const Point& position, float radius) {
    if (!KNGridAction::initWithDuration(d, gridSize)) return false;
    _position = Point{-1, -1};
    setPosition(position);
    _radius = radius;
    _lensEffect = 0.7f;
    // Needed even after setPosition, which leaves the flag alone when the requested point equals
    // the (-1, -1) set above.
    _dirty = true;
    return true;
}

// The copy begins dirty and with the lens effect at 0.7, as the initialiser sets them.
KNLens3D* KNLens3D::copy() const {
    return copyAction<KNLens3D>(
        [&](KNLens3D& a) { return a.initWithDuration(_duration, _gridSize, _position, _radius); });
}

void KNLens3D::setPosition(const Point& position) {
    if (position.x == _position.x && position.y == _position.y) return;
    _position = position;
    _dirty = true;
}

void KNLens3D::update(double) {
    // The shape does not depend on t, so the vertices are written once and stay until the position
    // changes.
    if (!_dirty) return;
    forEachVertex(_gridSize, [&](Point p) {
        knVertex3F v = originalVertex(p);
        const Point vect{_position.x - v.x, _position.y - v.y};
        const double r = knPointLength(vect);
        // Inside this range pre lies between 0 and 1, so the logarithm is finite. A vertex exactly
        // at the centre has no direction to normalise and keeps its resting depth.
        if (r < _radius && r > 0) {
            const double pre = (_radius - r) / _radius;
            const float l = std::log(float(pre)) * _lensEffect;
            // exp(log(pre) * effect) is pre to the power of the effect. With radius 240, r = 120
            // and effect 0.7, pre is 0.5, newR is 0.616 * 240 = 147.7, and the depth grows by
            // 147.7 * 0.7 = 103.4.
            const float newR = std::exp(l) * _radius;
            const Point n = knPointNormalize(vect);
            v.z = float(v.z + knPointLength(Point{n.x * newR, n.y * newR}) * _lensEffect);
        }
        // Vertices outside the radius are written too, which flattens what a lens at an earlier
        // position had raised.
        setVertex(p, v);
    });
    _dirty = false;
}

// --- KNRipple3D ------------------------------------------------------------------------

KNRipple3D* KNRipple3D::actionWithDuration(double d, const Size& gridSize, const Point& position, float radius,
                                           std::int64_t waves, float amplitude) {
    return makeAction<KNRipple3D>(
        [&](KNRipple3D& a) { return a.initWithDuration(d, gridSize, position, radius, waves, amplitude); });
}

bool KNRipple3D::initWithDuration(double d, const Size& gridSize, const Point& position, float radius,
                                  std::int64_t waves, float amplitude) {
    if (!KNGridAction::initWithDuration(d, gridSize)) return false;
    // No dirty flag is needed as in the lens: the ripple is recomputed on each update, so a moved
    // centre shows in the next one.
    setPosition(position);
    _radius = radius;
    _waves = static_cast<std::uint64_t>(waves);
    _amplitude = amplitude;
    _amplitudeRate = 1.0f;
    return true;
}

KNRipple3D* KNRipple3D::copy() const {
    return copyAction<KNRipple3D>([&](KNRipple3D& a) {
        return a.initWithDuration(_duration, _gridSize, _position, _radius, static_cast<std::int64_t>(_waves),
                                  _amplitude);
    });
}

void KNRipple3D::update(double t) {
    const double phase = phaseOf(t, _waves);
    forEachVertex(_gridSize, [&](Point p) {
        knVertex3F v = originalVertex(p);
        const double d = knPointLength(Point{_position.x - v.x, _position.y - v.y});
        // With a radius of 0 or less no distance passes this test, so the division below never
        // sees a zero radius.
        if (d < _radius) {
            const double r = _radius - d;
            float rate = float(r / _radius);
            rate *= rate;
            // Squaring the rate fades the rings smoothly to nothing at the rim: halfway out it is
            // 0.5 * 0.5 = 0.25. Since r shrinks outwards while the phase grows, the crests travel
            // away from the centre. One ring is 2 pi / 0.1, about 63 units, wide.
            v.z += rate * (sinf1(r * double(0.1f) + phase) * _amplitude * _amplitudeRate);
        }
        setVertex(p, v);
    });
}

// --- KNShaky3D -------------------------------------------------------------------------

KNShaky3D* KNShaky3D::actionWithDuration(double d, const Size& gridSize, std::int32_t range, bool shakeZ) {
    return makeAction<KNShaky3D>([&](KNShaky3D& a) { return a.initWithDuration(d, gridSize, range, shakeZ); });
}

bool KNShaky3D::initWithDuration(double d, const Size& gridSize, std::int32_t range, bool shakeZ) {
    if (!KNGridAction::initWithDuration(d, gridSize)) return false;
    _randrange = range;
    _shakeZ = shakeZ;
    return true;
}

KNShaky3D* KNShaky3D::copy() const {
    return copyAction<KNShaky3D>(
        [&](KNShaky3D& a) { return a.initWithDuration(_duration, _gridSize, _randrange, _shakeZ); });
}

void KNShaky3D::update(double) {
    forEachVertex(_gridSize, [&](Point p) {
        knVertex3F v = originalVertex(p);
        // New offsets are drawn for each vertex on each update, so the mesh jitters around its
        // resting shape without drifting. A range of 5 gives -5 .. 4.
        v.x += float(knGridRandomOffset(_randrange));
        v.y += float(knGridRandomOffset(_randrange));
        if (_shakeZ) v.z += float(knGridRandomOffset(_randrange));
        setVertex(p, v);
    });
}

// --- KNLiquid --------------------------------------------------------------------------

KNLiquid* KNLiquid::actionWithDuration(double d, const Size& gridSize, std::uint64_t waves, float amplitude) {
    return makeAction<KNLiquid>([&](KNLiquid& a) { return a.initWithDuration(d, gridSize, waves, amplitude); });
}

bool KNLiquid::initWithDuration(double d, const Size& gridSize, std::uint64_t waves, float amplitude) {
    if (!KNGridAction::initWithDuration(d, gridSize)) return false;
    _waves = waves;
    _amplitude = amplitude;
    _amplitudeRate = 1.0f;
    return true;
}

KNLiquid* KNLiquid::copy() const {
    return copyAction<KNLiquid>(
        [&](KNLiquid& a) { return a.initWithDuration(_duration, _gridSize, _waves, _amplitude); });
}

void KNLiquid::update(double t) {
    const double phase = phaseOf(t, _waves);
    const auto cols = static_cast<std::int64_t>(_gridSize.width);
    const auto rows = static_cast<std::int64_t>(_gridSize.height);
    // Starting at 1 and stopping before the last index skips the border: a 15 x 10 grid moves 14 x
    // 9 = 126 vertices, and a grid one cell wide or high moves none.
    for (std::int64_t i = 1; i < cols; ++i) {
        for (std::int64_t j = 1; j < rows; ++j) {
            const Point p{double(i), double(j)};
            knVertex3F v = originalVertex(p);
            const float y = v.y;
            // Each axis is shifted by a wave of its own resting coordinate, unlike KNWaves, where
            // one axis bends the other.
            v.x += sinf1(phase + double(v.x * 0.01f)) * _amplitude * _amplitudeRate;
            v.y += sinf1(phase + double(y * 0.01f)) * _amplitude * _amplitudeRate;
            setVertex(p, v);
        }
    }
}

// --- KNWaves ---------------------------------------------------------------------------

KNWaves* KNWaves::actionWithDuration(double d, const Size& gridSize, std::uint64_t waves, float amplitude,
                                     bool horizontal, bool vertical) {
    return makeAction<KNWaves>(
        [&](KNWaves& a) { return a.initWithDuration(d, gridSize, waves, amplitude, horizontal, vertical); });
}

bool KNWaves::initWithDuration(double d, const Size& gridSize, std::uint64_t waves, float amplitude, bool horizontal,
                               bool vertical) {
    if (!KNGridAction::initWithDuration(d, gridSize)) return false;
    _waves = waves;
    _amplitude = amplitude;
    _amplitudeRate = 1.0f;
    _horizontal = horizontal;
    _vertical = vertical;
    return true;
}

KNWaves* KNWaves::copy() const {
    return copyAction<KNWaves>([&](KNWaves& a) {
        return a.initWithDuration(_duration, _gridSize, _waves, _amplitude, _horizontal, _vertical);
    });
}

void KNWaves::update(double t) {
    const double phase = phaseOf(t, _waves);
    forEachVertex(_gridSize, [&](Point p) {
        knVertex3F v = originalVertex(p);
        if (_vertical) v.x += sinf1(phase + double(v.y * 0.01f)) * _amplitude * _amplitudeRate;
        // When both flags are set, v.x already holds the shift from the line above, so swapping
        // the two lines would change the shape. With neither flag set, the resting vertex is
        // written back.
        if (_horizontal) v.y += sinf1(phase + double(v.x * 0.01f)) * _amplitude * _amplitudeRate;
        setVertex(p, v);
    });
}

// --- KNTwirl ---------------------------------------------------------------------------

KNTwirl* KNTwirl::actionWithDuration(double d, const Size& gridSize, const Point& position, std::uint64_t twirls,
                                     float amplitude) {
    return makeAction<KNTwirl>(
        [&](KNTwirl& a) { return a.initWithDuration(d, gridSize, position, twirls, amplitude); });
}

bool KNTwirl::initWithDuration(double d, const Size& gridSize, const Point& position, std::uint64_t twirls,
                               float amplitude) {
    if (!KNGridAction::initWithDuration(d, gridSize)) return false;
    setPosition(position);
    _twirls = twirls;
    _amplitude = amplitude;
    _amplitudeRate = 1.0f;
    return true;
}

KNTwirl* KNTwirl::copy() const {
    return copyAction<KNTwirl>(
        [&](KNTwirl& a) { return a.initWithDuration(_duration, _gridSize, _position, _twirls, _amplitude); });
}

void KNTwirl::update(double t) {
    const double phase = phaseOf(t, _twirls);
    const Point c = _position;
    const float amp = 0.1f * _amplitude * _amplitudeRate;
    forEachVertex(_gridSize, [&](Point p) {
        knVertex3F v = originalVertex(p);
        // Measured in cells from the middle of the grid, not from _position, which serves only as
        // the pivot. The size of the twist therefore does not change when the pivot moves.
        const Point avg{p.x - _gridSize.width * 0.5, p.y - _gridSize.height * 0.5};
        const double r = knPointLength(avg);
        // cos(pi / 2 + phase) equals -sin(phase), so the mesh starts untwisted and, for whole
        // twirls, ends so. On a 15 x 10 grid with one twirl and amplitude 1, the corner (0, 0) has
        // r = 9.01; at t = 0.25 the cosine is -1 and the angle is -0.9 radians.
        const float a = float(r * std::cos(kPi / 2 + phase) * amp);
        const float s = std::sin(a), k = std::cos(a);
        // Both differences are taken before v.x is overwritten, since the new y needs the old x.
        // The turn keeps the distance to the pivot.
        const double dx = v.x - c.x, dy = v.y - c.y;
        v.x = float(c.x + dx * k + dy * s);
        v.y = float(c.y + dy * k - dx * s);
        setVertex(p, v);
    });
}

// --- KNPageTurn3D ----------------------------------------------------------------------

KNPageTurn3D* KNPageTurn3D::actionWithDuration(double d, const Size& gridSize) {
    return makeAction<KNPageTurn3D>([&](KNPageTurn3D& a) { return a.initWithDuration(d, gridSize); });
}

KNPageTurn3D* KNPageTurn3D::copy() const {
    return copyAction<KNPageTurn3D>([&](KNPageTurn3D& a) { return a.initWithDuration(_duration, _gridSize); });
}

void KNPageTurn3D::update(double t) {
    const float tt = std::max(0.0f, float(t - 0.25));
    // The apex of the cone that the page wraps round is (0, ay). It rests at -100 until t = 0.25,
    // then drops ever faster, to -381.25 at t = 1.
    const float ay = -100 - 500 * tt * tt;
    const float halfPi = 1.57079637f;
    // The cone's half angle narrows from a quarter turn, which is a flat page, to 0. The square
    // root makes the curl start quickly: it is already half closed at t = 0.25.
    const float theta = halfPi - halfPi * std::sqrt(float(t));
    const float sinTheta = std::sin(theta), cosTheta = std::cos(theta);
    // The page has left the screen: no cone to wrap it round.
    if (!(sinTheta > 0)) {
        // Reached at t = 1, where theta is 0, and beyond it, where the sine is negative. A t below
        // 0 makes the square root NaN; the negated comparison catches that as well, and so keeps
        // the division by sinTheta away from both cases.
        forEachVertex(_gridSize, [&](Point p) { setVertex(p, knVertex3F{0, 0, 0}); });
        return;
    }
    forEachVertex(_gridSize, [&](Point pos) {
        knVertex3F p = originalVertex(pos);
        const float R = std::sqrt(p.x * p.x + (p.y - ay) * (p.y - ay));
        const float r = R * sinTheta;
        const float alpha = std::asin(p.x / R);
        // Dividing by sinTheta keeps the arc length, r * beta = R * alpha, so the paper rolls
        // without stretching. At t = 0.25 the vertex (480, 0) has R = 490.3, r = 346.7, alpha =
        // 1.365 and beta = 1.931, and lands at about x = 324.4, y = 58.7, z = 47.4.
        const float beta = alpha / sinTheta;
        const float cosBeta = std::cos(beta);
        // Past half a turn round the cone the vertex is pinned to x = 0 instead of coming out on
        // the other side.
        p.x = double(beta) <= kPi ? r * std::sin(beta) : 0;
        p.y = R + ay - r * (1 - cosBeta) * sinTheta;
        // Dividing by 7 flattens the curl's depth, and the minimum below keeps flat parts half a
        // unit up.
        p.z = r * (1 - cosBeta) * cosTheta / 7;
        if (p.z < 0.5f) p.z = 0.5f;
        setVertex(pos, p);
    });
}
