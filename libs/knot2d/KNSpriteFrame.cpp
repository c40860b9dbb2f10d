/*
 * Builds sprite frames and keeps their pixel and point values in step. The factories run an
 * initialiser on a new autoreleased object; the initialisers that take points convert to pixels
 * and call the pixel ones, which store the geometry through the setters. The scale factor is read
 * at each conversion, so a later change of it does not reach values already stored. The texture is
 * either held or looked up by file name when asked for.
 */
#include "knot2d/KNSpriteFrame.h"

#include <cstdio>

#include "knot2d/KNDirector.h"
#include "knot2d/KNTexture2D.h"
#include "knot2d/KNTextureCache.h"
#include "platform/foundation/Log.h"

using platform::Point;
using platform::Rect;
using platform::Size;

namespace {

// The factor is kept in single precision and widened for the conversion.
double scaleFactor() { return static_cast<double>(knContentScaleFactor); }

// At factor 2, {{10, 5}, {32, 32}} in points becomes {{20, 10}, {64, 64}}; toPoints undoes it.
Rect toPixels(const Rect& r) {
    const double f = scaleFactor();
    return {{r.origin.x * f, r.origin.y * f}, {r.size.width * f, r.size.height * f}};
}

Rect toPoints(const Rect& r) {
    const double f = scaleFactor();
    return {{r.origin.x / f, r.origin.y / f}, {r.size.width / f, r.size.height / f}};
}

// What both full initialisers set, all given in pixels; the sizes in points
// follow from the scale factor.
void placeInPixels(KNSpriteFrame* frame, const Rect& rectInPixels, bool rotated, const Point& offsetInPixels,
                   const Size& originalSizeInPixels) {
    frame->setRectInPixels(rectInPixels);
    frame->setOffsetInPixels(offsetInPixels);
    frame->setOriginalSizeInPixels(originalSizeInPixels);
    // The rect and offset setters derive their point twins, but the original-size setters store
    // one value each, so the points are worked out here: 128 x 64 pixels at factor 2 give 64 x 32.
    const double f = scaleFactor();
    frame->setOriginalSize({originalSizeInPixels.width / f, originalSizeInPixels.height / f});
    // The flag is only stored; width and height are not swapped for a turned image.
    frame->setRotated(rotated);
}

}  // namespace

KNSpriteFrame* KNSpriteFrame::frameWithTexture(KNTexture2D* texture, const Rect& rect) {
    return platform::makeAutoreleased<KNSpriteFrame>(
        [&](KNSpriteFrame& f) { return f.initWithTexture(texture, rect); });
}

KNSpriteFrame* KNSpriteFrame::frameWithTextureFilename(const std::string& filename, const Rect& rect) {
    return platform::makeAutoreleased<KNSpriteFrame>(
        [&](KNSpriteFrame& f) { return f.initWithTextureFilename(filename, rect); });
}

KNSpriteFrame* KNSpriteFrame::frameWithTexture(KNTexture2D* texture, const Rect& rectInPixels, bool rotated,
                                               const Point& offsetInPixels, const Size& originalSizeInPixels) {
    return platform::makeAutoreleased<KNSpriteFrame>([&](KNSpriteFrame& f) {
        return f.initWithTexture(texture, rectInPixels, rotated, offsetInPixels, originalSizeInPixels);
    });
}

KNSpriteFrame* KNSpriteFrame::frameWithTextureFilename(const std::string& filename, const Rect& rectInPixels,
                                                       bool rotated, const Point& offsetInPixels,
                                                       const Size& originalSizeInPixels) {
    return platform::makeAutoreleased<KNSpriteFrame>([&](KNSpriteFrame& f) {
        return f.initWithTextureFilename(filename, rectInPixels, rotated, offsetInPixels, originalSizeInPixels);
    });
}

bool KNSpriteFrame::initWithTexture(KNTexture2D* texture, const Rect& rect) {
    const Rect inPixels = toPixels(rect);
    // The rect's size doubles as the untrimmed size. At factor 2 a 32 x 32 rect is stored as 64 x
    // 64 pixels, and both point sizes come back as 32 x 32.
    return initWithTexture(texture, inPixels, false, {0, 0}, inPixels.size);
}

bool KNSpriteFrame::initWithTextureFilename(const std::string& filename, const Rect& rect) {
    const Rect inPixels = toPixels(rect);
    return initWithTextureFilename(filename, inPixels, false, {0, 0}, inPixels.size);
}

bool KNSpriteFrame::initWithTexture(KNTexture2D* texture, const Rect& rectInPixels, bool rotated,
                                    const Point& offsetInPixels, const Size& originalSizeInPixels) {
    setTexture(texture);
    placeInPixels(this, rectInPixels, rotated, offsetInPixels, originalSizeInPixels);
    return true;
}

bool KNSpriteFrame::initWithTextureFilename(const std::string& filename, const Rect& rectInPixels, bool rotated,
                                            const Point& offsetInPixels, const Size& originalSizeInPixels) {
    // texture() prefers a held texture to the file name, so one left from an earlier
    // initialisation would hide this file's image.
    setTexture(nullptr);
    _textureFilename = filename;
    placeInPixels(this, rectInPixels, rotated, offsetInPixels, originalSizeInPixels);
    return true;
}

KNSpriteFrame::~KNSpriteFrame() = default;

// The rect is printed in points but the offset in pixels. Using the file name instead of texture()
// keeps logging from loading an image; a frame made from a texture shows (null).
std::string KNSpriteFrame::description() const {
    return platform::format(
        "<%s = %p | Texture=%s, Rect = (%.2f,%.2f,%.2f,%.2f)> rotated:%d offset=(%.2f,%.2f)", className().c_str(),
        static_cast<const void*>(this), _textureFilename.empty() ? "(null)" : _textureFilename.c_str(), _rect.origin.x,
        _rect.origin.y, _rect.size.width, _rect.size.height, _rotated ? 1 : 0, _offsetInPixels.x, _offsetInPixels.y);
}

KNSpriteFrame* KNSpriteFrame::copy() const {
    platform::Ref<KNSpriteFrame> c = platform::make<KNSpriteFrame>([this](KNSpriteFrame& f) {
        return f.initWithTextureFilename(_textureFilename, _rectInPixels, _rotated, _offsetInPixels,
                                         _originalSizeInPixels);
    });
    // Must follow the initialiser, which clears the texture. Passing the member rather than
    // texture() avoids a load.
    c->setTexture(_texture);
    // leak() hands the reference to the caller, who has to release the copy.
    return c.leak();
}

void KNSpriteFrame::setRect(const Rect& rect) {
    _rect = rect;
    _rectInPixels = toPixels(rect);
}

void KNSpriteFrame::setRectInPixels(const Rect& rectInPixels) {
    _rectInPixels = rectInPixels;
    _rect = toPoints(rectInPixels);
}

void KNSpriteFrame::setOffset(const Point& offset) {
    _offset = offset;
    _offsetInPixels = offset * scaleFactor();
}

void KNSpriteFrame::setOffsetInPixels(const Point& offsetInPixels) {
    _offsetInPixels = offsetInPixels;
    const double f = scaleFactor();
    _offset = {offsetInPixels.x / f, offsetInPixels.y / f};
}

KNTexture2D* KNSpriteFrame::texture() const {
    if (_texture) return _texture;
    if (!_textureFilename.empty()) return KNTextureCache::sharedTextureCache()->addImage(_textureFilename);
    return nullptr;
}

// After a null, texture() falls back to the file name, if there is one.
void KNSpriteFrame::setTexture(KNTexture2D* texture) { _texture = texture; }
