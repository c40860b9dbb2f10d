/*
 * Limits the drawing of a node and its children to a rectangle by putting a GL scissor box around
 * the ordinary visit. The rectangle is stored twice, as given in points and as pixels with the
 * node's scale applied. The pixel copy is refreshed when the rectangle or the uniform scale is
 * set, and each visit adds the node's world position to it. BalloonSprite builds on this with a
 * screen-sized window centred on its origin, holding a background and perhaps a balloon.
 */
#include "game/extras/ClippingNode.h"

#include <GLES2/gl2.h>

#include "knot2d/KNDirector.h"
#include "knot2d/device/KNGLView.h"

using platform::Point;
using platform::Rect;
using platform::Size;

ClippingNode* ClippingNode::clippingNodeWithRect(const Rect& rect) {
    return platform::makeAutoreleased<ClippingNode>([&](ClippingNode& n) { return n.initWithRect(rect); });
}

bool ClippingNode::initWithRect(const Rect& rect) {
    if (!KNNode::init()) return false;
    setClippingRegion(rect);
    return true;
}

// The content size stays in unscaled points while the pixel copy takes the scale in: with a
// content factor of 2 and a node scale of 0.5, a width of 100 points gives 100 pixels.
void ClippingNode::setClippingRegion(const Rect& rect) {
    _clippingRegionInNodeCoordinates = rect;
    setContentSize(rect.size);
    const double f = knContentScaleFactor;
    _clippingRegion = Rect{{rect.origin.x * f * scaleX(), rect.origin.y * f * scaleY()},
                           {rect.size.width * f * scaleX(), rect.size.height * f * scaleY()}};
}

// The base class must store the scale first, since the pixel rectangle is worked out from scaleX()
// and scaleY().
void ClippingNode::setScale(float scale) {
    KNNode::setScale(scale);
    setClippingRegion(_clippingRegionInNodeCoordinates);
}

void ClippingNode::visit() {
    // An enclosing clipping node's rectangle holds again for what it draws
    // after this one.
    const GLboolean enclosed = glIsEnabled(GL_SCISSOR_TEST);
    GLint enclosing[4] = {};
    if (enclosed) glGetIntegerv(GL_SCISSOR_BOX, enclosing);
    glEnable(GL_SCISSOR_TEST);
    const Point world = convertToWorldSpace(Point{0, 0});
    const KNDirector* director = KNDirector::sharedDirector();
    const auto* ios = dynamic_cast<const KNDirectorIOS*>(director);
    const double f = ios ? ios->contentScaleFactor() : knContentScaleFactor;
    // The view's storage holds fewer pixels than the content scale makes
    // where a window shows the picture smaller (GLLayer::storageScale).
    double storage = 1;
    const Size content = director->winSizeInPixels();
    if (const KNGLView* view = director->view(); view && view->surfaceSize().width > 0 && content.width > 0)
        storage = view->surfaceSize().width / content.width;
    glScissor(static_cast<GLint>((world.x * f + _clippingRegion.origin.x) * storage),
              static_cast<GLint>((world.y * f + _clippingRegion.origin.y) * storage),
              static_cast<GLsizei>(_clippingRegion.size.width * storage),
              static_cast<GLsizei>(_clippingRegion.size.height * storage));
    KNNode::visit();
    // Only the outermost clipping node turns the test off; if an inner one did, its parent's later
    // children would draw outside the parent's rectangle.
    if (enclosed)
        glScissor(enclosing[0], enclosing[1], enclosing[2], enclosing[3]);
    else
        glDisable(GL_SCISSOR_TEST);
}

BalloonSprite* BalloonSprite::clippingNodeWithFile(const std::string& file, const std::string& balloonFile) {
    return platform::makeAutoreleased<BalloonSprite>(
        [&](BalloonSprite& n) { return n.initWithFile(file, balloonFile); });
}

bool BalloonSprite::initWithFile(const std::string& file, const std::string& balloonFile) {
    if (!KNNode::init()) return false;
    const Size s = KNDirector::sharedDirector()->winSize();
    // The window reaches half a screen each way from the origin, so the node's position is the
    // middle of the picture.
    setClippingRegion(Rect{{-s.width / 2, -s.height / 2}, s});
    _bg = KNSprite::spriteWithFile(file);
    if (!_bg) return false;
    addChild(_bg.get());
    if (!balloonFile.empty()) {
        _balloon = KNSprite::spriteWithFile(balloonFile);
        if (!_balloon) return false;
        _balloon->setPosition(Point{-s.width / 2 + 100, 0});
        addChild(_balloon.get());
    }
    return true;
}
