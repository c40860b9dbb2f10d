// ClippingNode: draws itself and its children only inside a rectangle, with
// the GL scissor test. The rectangle is given in points from the node's own
// origin and kept in pixels of the GL surface, scaled by the content scale
// factor and the node's scale; the view's own transform (the game's view is
// turned a quarter turn on screen) does not enter, because the surface is
// drawn in the view's unturned space.
//
//   ClippingNode* window = ClippingNode::clippingNodeWithRect({{-50, -25}, {100, 50}});
//   window->addChild(picture);
//   layer->addChild(window);
//
// Scissor rectangles do not combine: a nested node clips to its own
// rectangle only; when it is done the enclosing node's rectangle holds again.
#pragma once

#include "knot2d/KNNode.h"
#include "knot2d/KNSprite.h"
#include "platform/foundation/Object.h"

class ClippingNode : public KNNode {
public:
    // Autoreleased, or null.
    static ClippingNode* clippingNodeWithRect(const platform::Rect& rect);

    bool initWithRect(const platform::Rect& rect);

    // The rectangle as given, in points.
    platform::Rect clippingRegion() const { return _clippingRegionInNodeCoordinates; }
    // Also sets the content size to the rectangle's size.
    void setClippingRegion(const platform::Rect& rect);
    // The scissor rectangle in pixels, before the node's world position.
    platform::Rect clippingRegionInPixels() const { return _clippingRegion; }

    // The pixel rectangle follows a uniform scale (not setScaleX/Y alone).
    void setScale(float scale) override;
    void visit() override;

private:
    platform::Rect _clippingRegionInNodeCoordinates{};
    platform::Rect _clippingRegion{};
};

// BalloonSprite: a screen-sized background picture and, optionally, a balloon
// picture, clipped to one screen around the node's origin. The babies screen
// slides these across and brings them back to their start point.
class BalloonSprite : public ClippingNode {
public:
    // Autoreleased, or null (a picture that cannot be loaded). An empty
    // balloon file means no balloon.
    static BalloonSprite* clippingNodeWithFile(const std::string& file, const std::string& balloonFile);

    bool initWithFile(const std::string& file, const std::string& balloonFile);

    KNSprite* bg() const { return _bg.get(); }
    KNSprite* balloon() const { return _balloon.get(); }
    platform::Point startPoint() const { return _startPoint; }
    void setStartPoint(const platform::Point& point) { _startPoint = point; }

private:
    platform::Ref<KNSprite> _bg;
    platform::Ref<KNSprite> _balloon;
    platform::Point _startPoint{};
};
