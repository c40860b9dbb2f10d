// An offscreen canvas for making a picture out of images and text: the
// composed photo that goes to the photo album, a caption drawn onto a
// picture. It is drawn in points, like a view, into pixels of the given
// scale, and what it holds can be taken as an image at any time.
//
//   std::unique_ptr<platform::ImageContext> context = platform::ImageContext::create({1024, 768}, 2);
//   if (!context) return;                                   // empty or too large
//   context->drawImage(photo, {{0, 0}, {1024, 768}});        // scaled to fill
//   context->drawText("Title", {{700, 680}, {1024, 768}}, font, {3 / 255.0, 0, 161 / 255.0, 1});
//   platform::Image* result = context->image();              // 2048 x 1536 pixels, scale 2
//
// The canvas starts clear (transparent). Text goes through the platform's
// text code (Canvas::drawText), so it is laid out as labels lay it out.
#pragma once

#include <memory>
#include <string>

#include "platform/gles/Picture.h"
#include "platform/widgets/DrawnView.h"

namespace platform {

class ImageContext {
public:
    // The largest side, in pixels, a context accepts.
    static constexpr int kMaxSide = 16384;

    // A clear canvas of `size` points at `scale` pixels per point (sides
    // rounded up to whole pixels). Null when a side is not above 0, the scale
    // is not above 0, or a side would exceed kMaxSide pixels.
    static std::unique_ptr<ImageContext> create(const Size& size, double scale);
    ~ImageContext();
    ImageContext(const ImageContext&) = delete;
    ImageContext& operator=(const ImageContext&) = delete;

    Size size() const { return _size; }
    double scale() const { return _canvas.scale(); }
    int pixelWidth() const { return _pixelWidth; }
    int pixelHeight() const { return _pixelHeight; }

    // Draws with the canvas directly (shapes, pictures).
    Canvas& canvas() { return _canvas; }

    // `image` scaled into `rect` (points). Nothing for a null image.
    void drawImage(const Image* image, const Rect& rect, double alpha = 1);
    // `text` laid out in `rect` (points) with `font`, whose point size is in
    // points of this context. Nothing for a null font.
    void drawText(const std::string& text, const Rect& rect, Font* font, const Color& color,
                  TextAlignment alignment = TextAlignment::Left, LineBreakMode mode = LineBreakMode::WordWrap);

    // What the canvas holds now, straight alpha, one pixel per pixel.
    Picture picture() const;
    // The same as an image of this context's scale; autoreleased.
    Image* image() const;

private:
    ImageContext(cairo_surface_t* surface, cairo_t* cr, const Size& size, double scale, int width, int height);

    cairo_surface_t* _surface;
    cairo_t* _cr;
    Canvas _canvas;
    Size _size;
    int _pixelWidth;
    int _pixelHeight;
};

}  // namespace platform
