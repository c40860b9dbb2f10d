// KNMotionStreak: a fading textured ribbon that trails a moving point. The
// owner moves the streak's head by setting its position every frame; each
// update samples the head (when it moved far enough), ages the samples over
// the fade time, and the ribbon is drawn through the live samples with a
// constant width, each sample's alpha fading from opaque to transparent and
// the texture stretched once along the whole ribbon.
//
//   KNMotionStreak* trail = KNMotionStreak::streakWithFade(0.5f, -1, 12, {255, 200, 0}, "streak.png");
//   layer->addChild(trail);
//   trail->setPosition(finger);          // every frame: the head, not the node
//
// The node itself stays at the origin of its parent with anchor (0, 0) and
// ignores its anchor, so the ribbon is drawn in the parent's space. Room for
// fade x 60 + 2 samples is allocated once; a full streak appends nothing
// until old samples die.
#pragma once

#include <GLES2/gl2.h>

#include <cstdint>
#include <string>
#include <vector>

#include "knot2d/KNNode.h"
#include "knot2d/knTypes.h"
#include "knot2d/support/KNPointExtension.h"

class KNTexture2D;

class KNMotionStreak : public KNNodeRGBA, public KNTextureProtocol {
public:
    // Autoreleased, or null. `minSeg` -1 means width / 5.
    static KNMotionStreak* streakWithFade(float fade, float minSeg, float stroke, const knColor3B& color,
                                          const std::string& path);
    static KNMotionStreak* streakWithFade(float fade, float minSeg, float stroke, const knColor3B& color,
                                          KNTexture2D* texture);

    KNMotionStreak() = default;
    // The texture from the texture cache; a file that cannot be loaded leaves
    // the streak without one. Asserts "Invalid filename" for an empty name.
    bool initWithFade(float fade, float minSeg, float stroke, const knColor3B& color, const std::string& path);
    // `fade` in seconds (positive), `minSeg` the minimum distance between
    // samples, `stroke` the width (points). Schedules the update.
    bool initWithFade(float fade, float minSeg, float stroke, const knColor3B& color, KNTexture2D* texture);

    // Moves the head; the node itself does not move.
    void setPosition(const platform::Point& position) override;
    // The colour, and the colour of every live vertex (alphas stay).
    void tintWithColor(const knColor3B& color);
    // Opacity is not supported: both assert.
    void setOpacity(std::uint8_t opacity) override;
    std::uint8_t opacity() const override;
    // Empties the ribbon; the head stays.
    void reset() { _nuPoints = 0; }

    void update(double dt) override;
    void draw() override;

    KNTexture2D* texture() const override { return _texture.get(); }
    void setTexture(KNTexture2D* texture) override { _texture = texture; }
    knBlendFunc blendFunc() const override { return _blendFunc; }
    void setBlendFunc(const knBlendFunc& blendFunc) override { _blendFunc = blendFunc; }
    // Fast mode builds only the new sample's edges each update.
    bool isFastMode() const { return _fastMode; }
    void setFastMode(bool fastMode) { _fastMode = fastMode; }

    // For tests and tools: the samples and their state.
    std::uint64_t maxPoints() const { return _maxPoints; }
    std::uint64_t numberOfPoints() const { return _nuPoints; }
    float minSegSquared() const { return _minSeg; }
    const platform::Point* points() const { return _pointVertexes.data(); }
    const float* pointStates() const { return _pointState.data(); }
    const knVertex2F* vertices() const { return _vertices.data(); }
    const GLubyte* colors() const { return _colorPointer.data(); }
    const knTex2F* texCoords() const { return _texCoords.data(); }

protected:
    ~KNMotionStreak() override = default;

private:
    platform::Ref<KNTexture2D> _texture;
    platform::Point _positionR{};
    knBlendFunc _blendFunc = kKNBlendFuncStraightAlpha;
    float _stroke = 0;
    float _fadeDelta = 0;
    float _minSeg = 0;  // squared
    std::uint64_t _maxPoints = 0;
    std::uint64_t _nuPoints = 0;
    std::uint64_t _previousNuPoints = 0;
    std::vector<platform::Point> _pointVertexes;  // oldest first
    std::vector<float> _pointState;               // remaining life, 1 at birth
    std::vector<knVertex2F> _vertices;            // two per sample
    std::vector<GLubyte> _colorPointer;           // eight per sample
    std::vector<knTex2F> _texCoords;              // two per sample
    bool _fastMode = true;
    bool _startingPositionInitialized = false;
};
