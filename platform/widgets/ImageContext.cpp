/*
 * Allocates an in-memory cairo surface and a context over it, scaled so that callers draw in
 * points. The factory does the checks and the allocation, and the constructor only stores what it
 * is given. Drawing goes through the canvas that wraps the context, while reading goes to the
 * surface itself.
 */
#include "platform/widgets/ImageContext.h"

#include <cairo.h>

#include <cmath>

#include "platform/foundation/Log.h"
#include "platform/ui/Image.h"

namespace platform {

std::unique_ptr<ImageContext> ImageContext::create(const Size& size, double scale) {
    // Negated comparisons turn away a NaN too, since comparing one with 0 is false either way.
    if (!(size.width > 0) || !(size.height > 0) || !(scale > 0)) return nullptr;
    // The sides stay doubles until the limit check has passed, because casting a value beyond
    // int's range is undefined. A side of 33.3 points at scale 2 is 66.6, so 67 pixels.
    const double w = std::ceil(size.width * scale), h = std::ceil(size.height * scale);
    if (!(w <= kMaxSide) || !(h <= kMaxSide)) {
        log("ImageContext: %g x %g points at scale %g is too large", size.width, size.height, scale);
        return nullptr;
    }
    const int width = static_cast<int>(w), height = static_cast<int>(h);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    // Cairo reports failure through a surface in an error state, not a null pointer, and that
    // surface still goes through destroy.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        log("ImageContext: no canvas of %d x %d pixels: %s", width, height,
            cairo_status_to_string(cairo_surface_status(surface)));
        cairo_surface_destroy(surface);
        return nullptr;
    }
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, scale, scale);
    return std::unique_ptr<ImageContext>(new ImageContext(surface, cr, size, scale, width, height));
}

ImageContext::ImageContext(cairo_surface_t* surface, cairo_t* cr, const Size& size, double scale, int width, int height)
    : _surface(surface), _cr(cr), _canvas(cr, scale), _size(size), _pixelWidth(width), _pixelHeight(height) {}

ImageContext::~ImageContext() {
    cairo_destroy(_cr);
    cairo_surface_destroy(_surface);
}

void ImageContext::drawImage(const Image* image, const Rect& rect, double alpha) {
    _canvas.drawImage(image, rect, alpha);
}

void ImageContext::drawText(const std::string& text, const Rect& rect, Font* font, const Color& color,
                            TextAlignment alignment, LineBreakMode mode) {
    _canvas.drawText(text, rect, font, alignment, color, mode);
}

Picture ImageContext::picture() const { return pictureFromSurface(_surface); }

Image* ImageContext::image() const {
    Picture p = picture();
    const double scale = _canvas.scale();
    return makeAutoreleased<Image>([&](Image& image) {
        return image.initWithRGBA(p.width, p.height, std::move(p.pixels), ImageAlphaInfo::Last, scale);
    });
}

}  // namespace platform
