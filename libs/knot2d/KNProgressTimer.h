// KNProgressTimer shows part of a sprite's image as a progress indicator:
// a pie sector that grows clockwise from twelve o'clock round a midpoint
// (radial), or a rectangle that grows out of a point towards the edges (bar).
// It never draws the sprite itself: it reads the sprite's quad, texture,
// blending, colour and opacity and draws its own small vertex array, rebuilt
// when the percentage or the type changes.
//
//   KNProgressTimer* timer = KNProgressTimer::progressWithSprite(KNSprite::spriteWithFile("ring.png"));
//   timer->setType(kKNProgressTimerTypeBar);
//   timer->setMidpoint({0, 0});           // grows from the left edge...
//   timer->setBarChangeRate({1, 0});      // ...along x only
//   timer->runAction(KNProgressTo::actionWithDuration(2, 100));
//
// Points of the geometry are "alpha points" in the unit square of the
// sprite's image, (0, 0) bottom left. The radial fan is
//
//   midpoint, top middle, the corners passed so far, the hit point
//
// where the hit point is where the ray from the midpoint at the current angle
// leaves the square; the corners are passed top right, bottom right, bottom
// left, top left (top left first and the other way round when reversed). A
// reversed bar draws the area round the rectangle instead of the rectangle.
// A change of the midpoint, the bar rate or the direction alone shows from the
// next change of the percentage or the type.
#pragma once

#include <cstdint>
#include <vector>

#include "knot2d/KNNode.h"
#include "knot2d/KNSprite.h"
#include "knot2d/knTypes.h"
#include "platform/foundation/Geometry.h"

enum KNProgressTimerType : std::int32_t {
    kKNProgressTimerTypeRadial = 0,
    kKNProgressTimerTypeBar = 1,
};

class KNProgressTimer : public KNNodeRGBA {
public:
    // Autoreleased, or null.
    static KNProgressTimer* progressWithSprite(KNSprite* sprite);

    KNProgressTimer() = default;
    // A timer without a sprite: it stores percentages and draws nothing.
    bool init() override;
    // Radial, forward, percentage 0, midpoint (0.5, 0.5), bar rate (1, 1),
    // anchor (0.5, 0.5), the textured-and-coloured shader.
    bool initWithSprite(KNSprite* sprite);

    float percentage() const { return _percentage; }
    // A value equal to the stored one changes nothing; otherwise it is stored
    // clamped to 0..100 and the geometry is rebuilt.
    void setPercentage(float percentage);
    KNProgressTimerType type() const { return _type; }
    // Rebuilds the geometry when the type changes. A type that is neither
    // radial nor bar draws nothing.
    void setType(KNProgressTimerType type);
    KNSprite* sprite() const { return _sprite.get(); }
    // Takes the sprite's content size; the geometry waits for the next change.
    void setSprite(KNSprite* sprite);
    bool reverseDirection() const { return _reverseDirection; }
    // Discards the geometry: nothing is drawn until the next rebuild.
    void setReverseDirection(bool reverse);
    const platform::Point& midpoint() const { return _midpoint; }
    // Clamped into the unit square.
    void setMidpoint(const platform::Point& midpoint);
    const platform::Point& barChangeRate() const { return _barChangeRate; }
    void setBarChangeRate(const platform::Point& rate) { _barChangeRate = rate; }

    // The geometry: a fan (radial), a strip (bar) or two strips of count / 2
    // (reversed bar). Null when there is none.
    const knV2F_C4B_T2F* vertexData() const { return _vertexData.empty() ? nullptr : _vertexData.data(); }
    std::int32_t vertexDataCount() const { return static_cast<std::int32_t>(_vertexData.size()); }

    // Colour and opacity are the sprite's.
    void setColor(const knColor3B& color) override;
    knColor3B color() const override;
    void setOpacity(std::uint8_t opacity) override;
    std::uint8_t opacity() const override;

    // The corners of the unit square in the order the sector passes them
    // (index 0..3); (0, 0) for any other index.
    platform::Point boundaryTexCoord(std::int8_t index) const;
    // An alpha point in the sprite's texture and in the node's space.
    knTex2F textureCoordFromAlphaPoint(const platform::Point& alpha) const;
    knVertex2F vertexFromAlphaPoint(const platform::Point& alpha) const;

    void draw() override;

protected:
    ~KNProgressTimer() override = default;

    void updateProgress();
    void updateRadial();
    void updateBar();
    void updateColor();

private:
    void discardVertices() { _vertexData.clear(); }
    void resizeVertices(std::size_t count);
    knV2F_C4B_T2F vertexAt(const platform::Point& alpha) const;

    KNProgressTimerType _type = kKNProgressTimerTypeRadial;
    float _percentage = 0;
    platform::Ref<KNSprite> _sprite;
    std::vector<knV2F_C4B_T2F> _vertexData;  // empty: no geometry
    platform::Point _midpoint{};
    platform::Point _barChangeRate{};
    bool _reverseDirection = false;
};
