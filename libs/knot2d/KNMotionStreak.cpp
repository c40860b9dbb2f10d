/*
 * Records a moving point as a list of ageing samples and draws them as one triangle strip. Both
 * factories go through initWithFade, which sizes a set of parallel arrays once. The sample at
 * index i owns one state, one point, two vertices, two texture coordinates and eight colour bytes,
 * so its entries must move together. setPosition only stores the head; update ages, compacts and
 * appends samples and builds their geometry, and draw hands the front of the arrays to GL.
 * _nuPoints is the shared count of valid samples.
 */
#include "knot2d/KNMotionStreak.h"

#include <limits>

#include "knot2d/KNDirector.h"
#include "knot2d/KNGLProgram.h"
#include "knot2d/KNShaderCache.h"
#include "knot2d/KNTexture2D.h"
#include "knot2d/KNTextureCache.h"
#include "knot2d/knGLStateCache.h"
#include "knot2d/knMacros.h"

using platform::Point;

namespace {

// Stays squared to spare a square root; update compares it with _minSeg, which is squared as well.
double distanceSquared(const Point& a, const Point& b) {
    const Point d = a - b;
    return d.x * d.x + d.y * d.y;
}

}  // namespace

KNMotionStreak* KNMotionStreak::streakWithFade(float fade, float minSeg, float stroke, const knColor3B& color,
                                               const std::string& path) {
    return platform::makeAutoreleased<KNMotionStreak>(
        [&](KNMotionStreak& s) { return s.initWithFade(fade, minSeg, stroke, color, path); });
}

KNMotionStreak* KNMotionStreak::streakWithFade(float fade, float minSeg, float stroke, const knColor3B& color,
                                               KNTexture2D* texture) {
    return platform::makeAutoreleased<KNMotionStreak>(
        [&](KNMotionStreak& s) { return s.initWithFade(fade, minSeg, stroke, color, texture); });
}

bool KNMotionStreak::initWithFade(float fade, float minSeg, float stroke, const knColor3B& color,
                                  const std::string& path) {
    KNAssert(!path.empty(), "Invalid filename");
    KNTexture2D* texture = KNTextureCache::sharedTextureCache()->addImage(path);
    return initWithFade(fade, minSeg, stroke, color, texture);
}

bool KNMotionStreak::initWithFade(float fade, float minSeg, float stroke, const knColor3B& color,
                                  KNTexture2D* texture) {
    // The sample arrays are sized from the fade time; a fade that is not
    // positive, or so long that the count does not fit, has no size.
    KNAssert(fade > 0 && fade * 60.0f < static_cast<float>(std::numeric_limits<std::int32_t>::max() - 2),
             "Invalid fade");
    if (!KNNodeRGBA::init()) return false;
    // The qualified call reaches the node's own position. The override in this class would store a
    // head instead and leave the node where it was.
    KNNode::setPosition(Point{0, 0});
    setAnchorPoint(Point{0, 0});
    setIgnoreAnchorPointForPosition(true);

    // update does nothing until setPosition has been called once, so the (0, 0) below never
    // becomes a sample by itself.
    _startingPositionInitialized = false;
    _positionR = Point{0, 0};
    _fastMode = true;
    // With minSeg -1 and a stroke of 10 the distance is 2; the next line turns it into 4, ready
    // for comparison with squared distances.
    _minSeg = minSeg == -1.0f ? stroke / 5.0f : minSeg;
    _minSeg *= _minSeg;
    _stroke = stroke;
    // Life lost per second. A sample starts at 1, so with a fade of 0.5 this is 2, and an update
    // of 0.1 s costs it 0.2.
    _fadeDelta = 1.0f / fade;
    // A fade of 0.5 gives 30 + 2 = 32 samples. The cast drops the fraction, so a fade of 0.01
    // gives 0 + 2, still enough for one segment.
    _maxPoints = static_cast<std::uint64_t>(static_cast<std::int32_t>(fade * 60.0f) + 2);
    _nuPoints = _previousNuPoints = 0;
    _pointState.assign(_maxPoints, 0);
    _pointVertexes.assign(_maxPoints, Point{});
    _vertices.assign(_maxPoints * 2, knVertex2F{});
    _texCoords.assign(_maxPoints * 2, knTex2F{});
    _colorPointer.assign(_maxPoints * 8, 0);

    _blendFunc = kKNBlendFuncStraightAlpha;
    setShaderProgram(KNShaderCache::sharedShaderCache()->programForKey(kKNShader_PositionTextureColor));
    setTexture(texture);
    setColor(color);
    scheduleUpdate();
    return true;
}

void KNMotionStreak::setPosition(const Point& position) {
    _startingPositionInitialized = true;
    _positionR = position;
}

void KNMotionStreak::tintWithColor(const knColor3B& color) {
    setColor(color);
    // Two vertices per sample, four bytes per vertex. The fourth byte is skipped because update
    // derives it from the sample's remaining life.
    for (std::uint64_t i = 0; i < _nuPoints * 2; ++i) {
        _colorPointer[i * 4] = color.r;
        _colorPointer[i * 4 + 1] = color.g;
        _colorPointer[i * 4 + 2] = color.b;
    }
}

void KNMotionStreak::setOpacity(std::uint8_t) { KNAssert(false, "Set opacity no supported"); }

std::uint8_t KNMotionStreak::opacity() const {
    KNAssert(false, "Opacity no supported");
    return 0;
}

void KNMotionStreak::update(double dt) {
    if (!_startingPositionInitialized) return;
    const auto delta = static_cast<float>(dt * _fadeDelta);

    // Age every sample; the living move down over the dead, keeping order.
    std::uint64_t dead = 0;
    for (std::uint64_t i = 0; i < _nuPoints; ++i) {
        _pointState[i] -= delta;
        if (_pointState[i] <= 0) {
            ++dead;
            continue;
        }
        // The index after compaction: with samples 0 and 1 dead, sample 2 moves to 0 and sample 3
        // to 1. Since n never exceeds i, one upward pass overwrites nothing it has yet to read.
        const std::uint64_t n = i - dead;
        if (dead > 0) {
            _pointState[n] = _pointState[i];
            _pointVertexes[n] = _pointVertexes[i];
            _vertices[n * 2] = _vertices[i * 2];
            _vertices[n * 2 + 1] = _vertices[i * 2 + 1];
            // Bytes 3 and 7 are the alphas, written just below for moved and unmoved samples
            // alike.
            for (int c : {0, 1, 2, 4, 5, 6}) _colorPointer[n * 8 + c] = _colorPointer[i * 8 + c];
        }
        const auto alpha = static_cast<GLubyte>(_pointState[n] * 255.0f);
        _colorPointer[n * 8 + 3] = alpha;
        _colorPointer[n * 8 + 7] = alpha;
    }
    _nuPoints -= dead;

    // Append the head when there is room and it moved far enough.
    bool append = _nuPoints < _maxPoints;
    if (append && _nuPoints > 0) {
        const bool nearNewest = distanceSquared(_pointVertexes[_nuPoints - 1], _positionR) < _minSeg;
        // Twice the squared distance is about 1.41 times the distance. With _minSeg at 4 the head
        // must be 2 away from the newest sample and about 2.83 from the one before it.
        const bool nearSecond =
            _nuPoints > 1 && distanceSquared(_pointVertexes[_nuPoints - 2], _positionR) < _minSeg * 2.0f;
        append = !nearNewest && !nearSecond;
    }
    if (append) {
        _pointVertexes[_nuPoints] = _positionR;
        _pointState[_nuPoints] = 1.0f;
        const knColor3B c = _displayedColor;
        GLubyte* colors = &_colorPointer[_nuPoints * 8];
        colors[0] = colors[4] = c.r;
        colors[1] = colors[5] = c.g;
        colors[2] = colors[6] = c.b;
        colors[3] = colors[7] = 255;
        // _nuPoints is still the index of the new sample here. A first sample gets no vertices
        // yet; when the second arrives both pairs are built from index 0, and after that only the
        // new pair is.
        if (_nuPoints > 0 && _fastMode) {
            if (_nuPoints > 1)
                knPolylineToPolygon(_pointVertexes.data(), _stroke, _vertices.data(), _nuPoints, 1);
            else
                knPolylineToPolygon(_pointVertexes.data(), _stroke, _vertices.data(), 0, 2);
        }
        ++_nuPoints;
    }
    // Runs after the count went up, so it covers the new sample too, and rebuilds the whole ribbon
    // on every update.
    if (!_fastMode) knPolylineToPolygon(_pointVertexes.data(), _stroke, _vertices.data(), 0, _nuPoints);

    // The texture runs once along the whole ribbon.
    if (_nuPoints > 0 && _previousNuPoints != _nuPoints) {
        const float step = 1.0f / static_cast<float>(_nuPoints);
        for (std::uint64_t i = 0; i < _nuPoints; ++i) {
            _texCoords[i * 2] = {0, step * static_cast<float>(i)};
            _texCoords[i * 2 + 1] = {1, step * static_cast<float>(i)};
        }
        _previousNuPoints = _nuPoints;
    }
}

void KNMotionStreak::draw() {
    // A single sample spans no area, and in fast mode it may not have vertices yet.
    if (_nuPoints <= 1) return;
    knGLEnableServerState(_glServerState);
    KNAssert(_shaderProgram != nullptr, "No shader program set for node: " + description());
    _shaderProgram->use();
    _shaderProgram->setUniformsForBuiltins();
    knGLEnableVertexAttributes(kKNVertexAttribFlag_PosColorTex);
    knGLSetBlendFunc(_blendFunc.src, _blendFunc.dst);
    knGLBindTexture2DUnit0(_texture ? _texture->name() : 0);

    // Plain arrays: no buffer object may be bound.
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    // GL reads these arrays from the vectors' own memory during glDrawArrays, so the vectors must
    // not be resized in between.
    glVertexAttribPointer(kKNVertexAttrib_Position, 2, GL_FLOAT, GL_FALSE, 0, _vertices.data());
    glVertexAttribPointer(kKNVertexAttrib_TexCoords, 2, GL_FLOAT, GL_FALSE, 0, _texCoords.data());
    // GL_TRUE scales each byte from 0..255 to 0..1 for the shader.
    glVertexAttribPointer(kKNVertexAttrib_Color, 4, GL_UNSIGNED_BYTE, GL_TRUE, 0, _colorPointer.data());
    glDrawArrays(GL_TRIANGLE_STRIP, 0, static_cast<GLsizei>(_nuPoints * 2));
    ++knDrawCallCount;
}
