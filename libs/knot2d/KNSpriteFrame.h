// KNSpriteFrame: one image inside a texture that a sprite can show. It says
// where the image lies in the texture (possibly turned a quarter turn
// clockwise), how far its trimmed content sits from the centre of the
// untrimmed image, and how large the untrimmed image was. Every value is kept
// twice, in pixels of the texture and in points (pixels / knContentScaleFactor).
//
//   KNSpriteFrame* f = KNSpriteFrame::frameWithTexture(tex, {{0, 0}, {32, 32}});
//   sprite->setDisplayFrame(f);
//
// A frame read from a sprite sheet may hold only the texture's file name; its
// texture() then asks the texture cache each time, which loads the image on
// the first request.
#pragma once

#include <string>

#include "knot2d/KNTexture2D.h"
#include "platform/foundation/Geometry.h"
#include "platform/foundation/Object.h"

class KNSpriteFrame : public platform::Object {
public:
    // Rectangles in points; not rotated, no offset, untrimmed size = rect size.
    static KNSpriteFrame* frameWithTexture(KNTexture2D* texture, const platform::Rect& rect);
    static KNSpriteFrame* frameWithTextureFilename(const std::string& filename, const platform::Rect& rect);
    // Everything in pixels.
    static KNSpriteFrame* frameWithTexture(KNTexture2D* texture, const platform::Rect& rectInPixels, bool rotated,
                                           const platform::Point& offsetInPixels,
                                           const platform::Size& originalSizeInPixels);
    static KNSpriteFrame* frameWithTextureFilename(const std::string& filename, const platform::Rect& rectInPixels,
                                                   bool rotated, const platform::Point& offsetInPixels,
                                                   const platform::Size& originalSizeInPixels);

    KNSpriteFrame() = default;
    bool initWithTexture(KNTexture2D* texture, const platform::Rect& rect);
    bool initWithTextureFilename(const std::string& filename, const platform::Rect& rect);
    bool initWithTexture(KNTexture2D* texture, const platform::Rect& rectInPixels, bool rotated,
                         const platform::Point& offsetInPixels, const platform::Size& originalSizeInPixels);
    bool initWithTextureFilename(const std::string& filename, const platform::Rect& rectInPixels, bool rotated,
                                 const platform::Point& offsetInPixels, const platform::Size& originalSizeInPixels);

    std::string description() const override;
    // The file name and pixel values, and the held texture (no load).
    KNSpriteFrame* copy() const override;

    // Each of these setters also sets its twin in the other unit.
    const platform::Rect& rect() const { return _rect; }
    void setRect(const platform::Rect& rect);
    const platform::Rect& rectInPixels() const { return _rectInPixels; }
    void setRectInPixels(const platform::Rect& rectInPixels);
    const platform::Point& offset() const { return _offset; }
    void setOffset(const platform::Point& offset);
    const platform::Point& offsetInPixels() const { return _offsetInPixels; }
    void setOffsetInPixels(const platform::Point& offsetInPixels);
    // These two store only the one value.
    const platform::Size& originalSize() const { return _originalSize; }
    void setOriginalSize(const platform::Size& size) { _originalSize = size; }
    const platform::Size& originalSizeInPixels() const { return _originalSizeInPixels; }
    void setOriginalSizeInPixels(const platform::Size& size) { _originalSizeInPixels = size; }
    bool rotated() const { return _rotated; }
    void setRotated(bool rotated) { _rotated = rotated; }

    // The held texture; without one, the texture cache's image of the file
    // name (not stored here); null when there is neither.
    KNTexture2D* texture() const;
    // Retains the new texture.
    void setTexture(KNTexture2D* texture);
    // Empty when the frame was made from a texture.
    const std::string& textureFilename() const { return _textureFilename; }

protected:
    ~KNSpriteFrame() override;

private:
    platform::Rect _rect{};
    platform::Rect _rectInPixels{};
    bool _rotated = false;
    platform::Point _offset{};
    platform::Point _offsetInPixels{};
    platform::Size _originalSize{};
    platform::Size _originalSizeInPixels{};
    platform::Ref<KNTexture2D> _texture;
    std::string _textureFilename;
};
