/*
 * Works out a layer's storage size in pixels and passes each finished frame to its presenter. A
 * frame arrives either as pixels or as a pending frame with a callback that reads them; the
 * default presenter keeps that callback and runs it at most once, when the frame is asked for. The
 * layer also records the texture of the last pending frame, until another present or
 * forgetFrameTexture replaces or clears it.
 */
#include "platform/gles/GLLayer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "platform/foundation/Log.h"

namespace platform {

namespace {
int toPixels(double points, double scale) {
    const double pixels = std::round(points * scale);
    if (!std::isfinite(pixels) || pixels <= 0) return 0;
    // Converting a double beyond the range of int is undefined in C++, so large products stop at
    // the maximum.
    if (pixels >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    return static_cast<int>(pixels);
}
}  // namespace

void Presenter::presentPending(const PendingFrame& frame) {
    Picture picture;
    picture.width = frame.width;
    picture.height = frame.height;
    picture.opaque = frame.opaque;
    // When the read fails, present is not called and the frame is dropped.
    if (frame.read && frame.read(picture)) present(picture);
}

LastFramePresenter* LastFramePresenter::presenter() { return makeAutoreleased<LastFramePresenter>(); }

void LastFramePresenter::present(const Picture& frame) {
    // Assigning reuses the buffer of the previous frame when sizes match.
    _frame.width = frame.width;
    _frame.height = frame.height;
    _frame.opaque = frame.opaque;
    _frame.pixels.assign(frame.pixels.begin(), frame.pixels.end());
    // A read left over from an earlier pending frame would overwrite these pixels at the next
    // lastFrame().
    _pending = nullptr;
    ++_count;
}

void LastFramePresenter::presentPending(const PendingFrame& frame) {
    _frame.width = frame.width;
    _frame.height = frame.height;
    _frame.opaque = frame.opaque;
    // Only the size and the callback are taken now. If the previous frame was never asked for, its
    // callback is replaced here and its pixels are never read.
    _pending = frame.read;
    ++_count;
}

const Picture* LastFramePresenter::lastFrame() const {
    if (_count == 0) return nullptr;
    if (_pending) {
        // Read once; a frame that cannot be read shows as transparent.
        const auto read = std::exchange(_pending, nullptr);
        ++_readbacks;
        // Four bytes a pixel: 2048 x 1536 takes 12,582,912. The casts come first so that the
        // product is not computed in int.
        _frame.pixels.resize(static_cast<std::size_t>(_frame.width) * static_cast<std::size_t>(_frame.height) * 4);
        if (!read(_frame)) std::fill(_frame.pixels.begin(), _frame.pixels.end(), std::uint8_t{0});
    }
    return &_frame;
}

GLLayer* GLLayer::layer() { return makeAutoreleased<GLLayer>(); }

GLLayer::GLLayer() {
    _drawableProperties = Value::Dictionary{
        {kGLDrawablePropertyRetainedBacking, Value(false)},
        {kGLDrawablePropertyColorFormat, Value(kGLColorFormatRGBA8)},
    };
    _presenter = Ref<Presenter>(make<LastFramePresenter>());
}

void GLLayer::setBounds(double width, double height) {
    _width = width;
    _height = height;
}

double GLLayer::storageScale() const {
    // With a contents scale of 2, a shown scale of 1.5 gives 1.5, while 3 or the unknown 0 gives
    // 2.
    return _shownScale > 0 && _shownScale < _contentsScale ? _shownScale : _contentsScale;
}

int GLLayer::pixelWidth() const { return toPixels(_width, storageScale()); }
int GLLayer::pixelHeight() const { return toPixels(_height, storageScale()); }

void GLLayer::setDrawableProperties(Value properties) { _drawableProperties = std::move(properties); }

GLColorFormat GLLayer::colorFormat() const {
    const Value& format = _drawableProperties[kGLDrawablePropertyColorFormat];
    if (format.isString() && format.string() == kGLColorFormatRGB565) return GLColorFormat::RGB565;
    return GLColorFormat::RGBA8;
}

bool GLLayer::retainedBacking() const { return _drawableProperties[kGLDrawablePropertyRetainedBacking].boolValue(); }

void GLLayer::setPresenter(Presenter* presenter) {
    if (presenter)
        _presenter = presenter;
    else
        _presenter = Ref<Presenter>(make<LastFramePresenter>());
}

void GLLayer::presentFrame(const Picture& frame) {
    // The presenter may replace itself on this layer while it runs.
    Ref<Presenter> presenter = _presenter;
    // This frame lies in no texture, so the record of an older one must not outlast it.
    _texture = {};
    ++_frameCount;
    presenter->present(frame);
}

void GLLayer::presentFrame(const PendingFrame& frame, const FrameTexture& texture) {
    Ref<Presenter> presenter = _presenter;
    // Texture and count are set before the call, so a presenter that asks the layer during it sees
    // this frame's values.
    _texture = texture;
    ++_frameCount;
    presenter->presentPending(frame);
}

void GLLayer::forgetFrameTexture(unsigned texture) {
    // The names are compared so that letting go of an older texture leaves the record of a newer
    // one alone.
    if (_texture.texture == texture) _texture = {};
}

std::string GLLayer::description() const {
    return platform::format("<%s = %p | %gx%g points, scale %g, %s>", className().c_str(),
                            static_cast<const void*>(this), _width, _height, _contentsScale,
                            colorFormat() == GLColorFormat::RGB565 ? kGLColorFormatRGB565 : kGLColorFormatRGBA8);
}

}  // namespace platform
