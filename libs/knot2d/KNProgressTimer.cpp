/*
 * Shows part of a sprite in proportion to a percentage, as a radial sector or as a bar. Changing
 * the percentage or type runs updateProgress, which rebuilds _vertexData, and draw submits that
 * array without computing geometry. Shapes are worked out in a unit square of alpha points, where
 * (0,0) is the bottom left of the sprite's quad and (1,1) its top right, and vertexAt turns such a
 * point into a position and a texture coordinate. The sprite supplies quad, colour, texture and
 * blending, so without one nothing is built or drawn.
 */
#include "knot2d/KNProgressTimer.h"

#include <GLES2/gl2.h>

#include <cfloat>
#include <cstddef>
#include <new>

#include "knot2d/KNDirector.h"
#include "knot2d/KNGLProgram.h"
#include "knot2d/KNShaderCache.h"
#include "knot2d/KNSprite.h"
#include "knot2d/KNTexture2D.h"
#include "knot2d/knGLStateCache.h"
#include "knot2d/knMacros.h"
#include "knot2d/support/KNPointExtension.h"

using platform::Point;

namespace {

constexpr float kTwoPi = 6.2831855f;  // 2 pi in single precision

// The corners of the unit square in the order the radial sector passes them:
// bit 2i + 1 is x and bit 2i is y of corner i (forward); reversed, bits
// 7 - 2i and 6 - 2i.
constexpr std::uint8_t kCornerBits = 0x4B;

}  // namespace

KNProgressTimer* KNProgressTimer::progressWithSprite(KNSprite* sprite) {
    return platform::makeAutoreleased<KNProgressTimer>([&](KNProgressTimer& t) { return t.initWithSprite(sprite); });
}

// A timer may exist without a sprite: the rebuilds and draw return early until setSprite supplies
// one.
bool KNProgressTimer::init() { return initWithSprite(nullptr); }

bool KNProgressTimer::initWithSprite(KNSprite* sprite) {
    if (!KNNodeRGBA::init()) return false;
    _percentage = 0;
    _vertexData.clear();
    setAnchorPoint(Point{0.5, 0.5});
    _type = kKNProgressTimerTypeRadial;
    _reverseDirection = false;
    setMidpoint(Point{0.5, 0.5});
    setBarChangeRate(Point{1, 1});
    setSprite(sprite);
    setShaderProgram(KNShaderCache::sharedShaderCache()->programForKey(kKNShader_PositionTextureColor));
    return true;
}

// --- Properties ------------------------------------------------------------------------------

void KNProgressTimer::setPercentage(float percentage) {
    // The comparison is with the stored, already clamped value: at 100, another call with 100 does
    // nothing, while one with 150 rebuilds the same shape.
    if (_percentage == percentage) return;
    _percentage = knClampFloat(percentage, 0, 100);
    updateProgress();
}

void KNProgressTimer::setType(KNProgressTimerType type) {
    if (type == _type) return;
    // Vertices of one type must not survive into the other: updateBar sizes the array only when it
    // is empty, and a radial fan has a different count and order.
    discardVertices();
    _type = type;
    updateProgress();
}

void KNProgressTimer::setSprite(KNSprite* sprite) {
    if (sprite == _sprite.get()) return;
    _sprite = sprite;
    setContentSize(sprite ? sprite->contentSize() : platform::Size{});
    discardVertices();
}

void KNProgressTimer::setReverseDirection(bool reverse) {
    if (reverse == _reverseDirection) return;
    _reverseDirection = reverse;
    discardVertices();
}

void KNProgressTimer::setMidpoint(const Point& midpoint) {
    // Nothing is rebuilt here, so a new midpoint shows from the next updateProgress on. The clamp
    // keeps it within the unit square, where the edge search of updateRadial expects it.
    _midpoint = knPointClamp(midpoint, Point{0, 0}, Point{1, 1});
}

void KNProgressTimer::setColor(const knColor3B& color) {
    // The sprite must change first, because updateColor copies the colour out of the sprite's
    // quad. The getter likewise prefers the sprite's value to the node's own.
    if (_sprite) _sprite->setColor(color);
    KNNodeRGBA::setColor(color);
    updateColor();
}

knColor3B KNProgressTimer::color() const { return _sprite ? _sprite->color() : KNNodeRGBA::color(); }

void KNProgressTimer::setOpacity(std::uint8_t opacity) {
    if (_sprite) _sprite->setOpacity(opacity);
    KNNodeRGBA::setOpacity(opacity);
    updateColor();
}

std::uint8_t KNProgressTimer::opacity() const { return _sprite ? _sprite->opacity() : KNNodeRGBA::opacity(); }

// --- Alpha points -------------------------------------------------------------------------------

Point KNProgressTimer::boundaryTexCoord(std::int8_t index) const {
    if (index < 0 || index > 3) return Point{0, 0};
    // Forward, 0x4B gives corners (1,1), (1,0), (0,0), (0,1), which is clockwise from the top
    // right. For corner 1, bit 3 is 1 and bit 2 is 0, hence (1,0). Reversed, the order is (0,1),
    // (0,0), (1,0), (1,1).
    const int xBit = _reverseDirection ? 7 - 2 * index : 2 * index + 1;
    const int yBit = _reverseDirection ? 6 - 2 * index : 2 * index;
    return Point{double((kCornerBits >> xBit) & 1), double((kCornerBits >> yBit) & 1)};
}

knTex2F KNProgressTimer::textureCoordFromAlphaPoint(const Point& alpha) const {
    if (!_sprite) return knTex2F{0, 0};
    const knV3F_C4B_T2F_Quad& quad = _sprite->quad();
    const knTex2F min = quad.bl.texCoords;
    const knTex2F max = quad.tr.texCoords;
    // A rotated texture rectangle runs its axes the other way round.
    const Point a = _sprite->textureRectRotated() ? Point{alpha.y, alpha.x} : alpha;
    // Blends linearly between the bottom left and top right corners. With a rotated rectangle u
    // follows alpha.y and v follows alpha.x; positions in vertexFromAlphaPoint are not swapped.
    return knTex2F{static_cast<float>(min.u * (1 - a.x) + max.u * a.x),
                   static_cast<float>(min.v * (1 - a.y) + max.v * a.y)};
}

knVertex2F KNProgressTimer::vertexFromAlphaPoint(const Point& alpha) const {
    if (!_sprite) return knVertex2F{0, 0};
    const knV3F_C4B_T2F_Quad& quad = _sprite->quad();
    const knVertex3F min = quad.bl.vertices;
    const knVertex3F max = quad.tr.vertices;
    return knVertex2F{static_cast<float>(min.x * (1 - alpha.x) + max.x * alpha.x),
                      static_cast<float>(min.y * (1 - alpha.y) + max.y * alpha.y)};
}

knV2F_C4B_T2F KNProgressTimer::vertexAt(const Point& alpha) const {
    // The colour stays zero here, so whoever fills vertices must call updateColor afterwards, as
    // both rebuild methods do.
    knV2F_C4B_T2F v{};
    v.vertices = vertexFromAlphaPoint(alpha);
    v.texCoords = textureCoordFromAlphaPoint(alpha);
    return v;
}

// --- Geometry ----------------------------------------------------------------------------------

void KNProgressTimer::resizeVertices(std::size_t count) {
    try {
        _vertexData.resize(count);
    } catch (const std::bad_alloc&) {
        KNAssert(false, "KNProgressTimer. Not enough memory");
    }
}

void KNProgressTimer::updateColor() {
    if (!_sprite || _vertexData.empty()) return;
    const knColor4B color = _sprite->quad().tl.colors;
    for (knV2F_C4B_T2F& v : _vertexData) v.colors = color;
}

void KNProgressTimer::updateProgress() {
    switch (_type) {
        case kKNProgressTimerTypeRadial: updateRadial(); break;
        case kKNProgressTimerTypeBar: updateBar(); break;
        default: break;
    }
}

void KNProgressTimer::updateRadial() {
    if (!_sprite) return;
    const float alpha = _percentage / 100.0f;
    // A positive angle turns counterclockwise, so the forward direction uses 1 - alpha to sweep
    // clockwise: 25% turns by three quarters, and from a centred midpoint the ray points at (1,
    // 0.5).
    const float angle = kTwoPi * (_reverseDirection ? alpha : 1 - alpha);
    const Point topMid{_midpoint.x, 1};
    const Point percentagePt = knPointRotateByAngle(topMid, _midpoint, angle);

    int index = 0;
    Point hit = topMid;
    // At 0 and 1 the ray points at the top seam, where edges 0 and 4 meet, so the index is set
    // directly. Index 0 yields a fan without area, index 4 the full square with all four corners.
    if (alpha == 0) {
        index = 0;
    } else if (alpha == 1) {
        index = 4;
    } else {
        // The edge that the ray from the midpoint through percentagePt leaves
        // the square by. Edges 0 and 4 are the two halves of the top edge.
        float minT = FLT_MAX;
        for (int i = 0; i <= 4; ++i) {
            // Edge i runs from corner i back to the corner before it; adding 3 instead of
            // subtracting 1 keeps the remainder from going negative at i = 0.
            const int previous = (i + 3) % 4;
            Point edgeA = boundaryTexCoord(static_cast<std::int8_t>(i % 4));
            Point edgeB = boundaryTexCoord(static_cast<std::int8_t>(previous));
            if (i == 0) edgeB = knPointLerp(edgeA, edgeB, static_cast<float>(1 - _midpoint.x));
            if (i == 4) edgeA = knPointLerp(edgeA, edgeB, static_cast<float>(1 - _midpoint.x));
            float s = 0, t = 0;
            if (!knPointLineIntersect(edgeA, edgeB, _midpoint, percentagePt, &s, &t)) continue;
            // Both top halves lie on one line and give the same t, so only s, the place along the
            // edge, tells which half was hit.
            if ((i == 0 || i == 4) && !(s >= 0 && s <= 1)) continue;
            // A negative t lies behind the midpoint. Of the edges ahead, the nearest is where the
            // ray leaves the square.
            if (t >= 0 && t < minT) {
                minT = t;
                index = i;
            }
        }
        // A midpoint inside the square always finds an edge; the guard keeps
        // a degenerate case on the ray's start instead of far outside.
        if (minT == FLT_MAX) minT = 0;
        hit = _midpoint + (percentagePt - _midpoint) * double(minT);
    }

    // Every vertex is written each time (at most seven), so that a midpoint
    // changed since the last rebuild moves the whole fan, not just its edge.
    const std::size_t count = std::size_t(index) + 3;
    if (_vertexData.size() != count) {
        _vertexData.clear();
        resizeVertices(count);
    }
    _vertexData[0] = vertexAt(_midpoint);
    _vertexData[1] = vertexAt(topMid);
    // The index is also the number of corners already passed. At 25% with a centred midpoint it is
    // 1, so the fan holds the midpoint, (0.5,1), corner (1,1) and the hit (1,0.5).
    for (int i = 0; i < index; ++i) _vertexData[std::size_t(i) + 2] = vertexAt(boundaryTexCoord(std::int8_t(i)));
    _vertexData[count - 1] = vertexAt(hit);
    updateColor();
}

void KNProgressTimer::updateBar() {
    if (!_sprite) return;
    const double alpha = _percentage / 100.0f;
    // Half the span on each axis. A rate of 0 keeps that axis at full length, a rate of 1 scales
    // it with the percentage. Midpoint (0,0.5), rate (1,0) and 25% give offset (0.125,0.5).
    const Point offset{((1 - _barChangeRate.x) + alpha * _barChangeRate.x) * 0.5,
                       ((1 - _barChangeRate.y) + alpha * _barChangeRate.y) * 0.5};
    Point min = _midpoint - offset;
    Point max = _midpoint + offset;
    // Pushed back into the unit square, x first.
    auto pushInside = [](double& lo, double& hi) {
        // Shifting both ends keeps the length: -0.125 to 0.125 becomes 0 to 0.25, so a midpoint on
        // the left edge makes the bar grow rightwards.
        if (lo < 0) {
            hi -= lo;
            lo = 0;
        }
        if (hi > 1) {
            lo -= hi - 1;
            hi = 1;
        }
    };
    pushInside(min.x, max.x);
    pushInside(min.y, max.y);

    if (!_reverseDirection) {
        if (_vertexData.empty()) resizeVertices(4);
        _vertexData[0] = vertexAt(Point{min.x, max.y});
        _vertexData[1] = vertexAt(Point{min.x, min.y});
        _vertexData[2] = vertexAt(Point{max.x, max.y});
        _vertexData[3] = vertexAt(Point{max.x, min.y});
    } else {
        // Reversed, the span is the hole, so a bar along x at 25% leaves 75% of the sprite
        // showing. The outer corners do not depend on percentage or midpoint and are written only
        // when the array is created.
        if (_vertexData.empty()) {
            resizeVertices(8);
            // The outer corners: the strips left and right of the hole.
            _vertexData[0] = vertexAt(Point{0, 1});
            _vertexData[1] = vertexAt(Point{0, 0});
            _vertexData[6] = vertexAt(Point{1, 1});
            _vertexData[7] = vertexAt(Point{1, 0});
        }
        _vertexData[2] = vertexAt(Point{min.x, max.y});
        _vertexData[3] = vertexAt(Point{min.x, min.y});
        _vertexData[4] = vertexAt(Point{max.x, max.y});
        _vertexData[5] = vertexAt(Point{max.x, min.y});
    }
    updateColor();
}

// --- Drawing ----------------------------------------------------------------------------------

void KNProgressTimer::draw() {
    if (_vertexData.empty() || !_sprite) return;
    knGLEnableServerState(_glServerState);
    KNAssert(_shaderProgram != nullptr, "No shader program set for node: " + description());
    _shaderProgram->use();
    _shaderProgram->setUniformsForBuiltins();

    // Blending and texture are read from the sprite at each draw, so changing them needs no
    // rebuild.
    const knBlendFunc blend = _sprite->blendFunc();
    knGLSetBlendFunc(blend.src, blend.dst);
    knGLEnableVertexAttributes(kKNVertexAttribFlag_PosColorTex);
    knGLBindTexture2DUnit0(_sprite->texture() ? _sprite->texture()->name() : 0);

    constexpr GLsizei stride = sizeof(knV2F_C4B_T2F);
    const auto* base = reinterpret_cast<const std::uint8_t*>(_vertexData.data());
    // These are pointers into client memory, which GL reads only at glDrawArrays: no array buffer
    // may be bound, or they would count as offsets, and _vertexData must not change before the
    // draw.
    glVertexAttribPointer(kKNVertexAttrib_Position, 2, GL_FLOAT, GL_FALSE, stride,
                          base + offsetof(knV2F_C4B_T2F, vertices));
    glVertexAttribPointer(kKNVertexAttrib_TexCoords, 2, GL_FLOAT, GL_FALSE, stride,
                          base + offsetof(knV2F_C4B_T2F, texCoords));
    glVertexAttribPointer(kKNVertexAttrib_Color, 4, GL_UNSIGNED_BYTE, GL_TRUE, stride,
                          base + offsetof(knV2F_C4B_T2F, colors));

    const auto count = static_cast<GLsizei>(_vertexData.size());
    if (_type == kKNProgressTimerTypeRadial) {
        glDrawArrays(GL_TRIANGLE_FAN, 0, count);
        ++knDrawCallCount;
    } else if (_type == kKNProgressTimerTypeBar) {
        if (!_reverseDirection) {
            glDrawArrays(GL_TRIANGLE_STRIP, 0, count);
            ++knDrawCallCount;
        } else {
            // Two strips of four vertices each; a single strip of eight would put triangles across
            // the hole.
            glDrawArrays(GL_TRIANGLE_STRIP, 0, count / 2);
            glDrawArrays(GL_TRIANGLE_STRIP, 4, count / 2);
            knDrawCallCount += 2;
        }
    }
}
