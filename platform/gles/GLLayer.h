// The drawable that backs a GL view: its size in points, its scale, whether it
// is opaque, and its drawable properties. A context gives a renderbuffer the
// layer's storage (GLContext::renderbufferStorage) and, when the frame is
// done, hands the renderbuffer's pixels to the layer's presenter
// (GLContext::presentRenderbuffer).
//
// The presenter is where frames leave the engine: by default the layer keeps
// the last frame, which is what headless runs and tests read; a window shell
// installs its own presenter, which composites the frame and shows it.
//
//   platform::Ref<platform::GLLayer> layer = platform::GLLayer::layer();
//   layer->setBounds(1024, 768);
//   layer->setContentsScale(2);           // storage of 2048 x 1536 pixels
//   ... draw, present ...
//   layer->lastFrame()->writePNG("frame.png");
#pragma once

#include <cstdint>

#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"
#include "platform/gles/Picture.h"

namespace platform {

// Keys and values of the drawable properties dictionary.
inline constexpr const char* kGLDrawablePropertyRetainedBacking = "GLDrawablePropertyRetainedBacking";
inline constexpr const char* kGLDrawablePropertyColorFormat = "GLDrawablePropertyColorFormat";
inline constexpr const char* kGLColorFormatRGBA8 = "GLColorFormatRGBA8";
inline constexpr const char* kGLColorFormatRGB565 = "GLColorFormat565";

enum class GLColorFormat { RGBA8, RGB565 };

// Receives every presented frame. Called on the thread that presents.
class Presenter : public Object {
public:
    virtual void present(const Picture& frame) = 0;
    // The frame shown now, for presenters that keep one; null otherwise.
    virtual const Picture* lastFrame() const { return nullptr; }
};

// Keeps the most recent frame and counts the frames it was given.
class LastFramePresenter : public Presenter {
public:
    static LastFramePresenter* presenter();  // autoreleased

    void present(const Picture& frame) override;
    const Picture* lastFrame() const override { return _count > 0 ? &_frame : nullptr; }
    std::uint64_t presentCount() const { return _count; }

private:
    Picture _frame;
    std::uint64_t _count = 0;
};

class GLLayer : public Object {
public:
    static GLLayer* layer();  // autoreleased
    GLLayer();

    // Size in points.
    void setBounds(double width, double height);
    double width() const { return _width; }
    double height() const { return _height; }

    // Pixels per point; 1 by default.
    void setContentsScale(double scale) { _contentsScale = scale; }
    double contentsScale() const { return _contentsScale; }

    // Size of the storage: points x scale, rounded to the nearest pixel;
    // 0 for a negative or non-finite product.
    int pixelWidth() const;
    int pixelHeight() const;

    bool isOpaque() const { return _opaque; }
    void setOpaque(bool opaque) { _opaque = opaque; }

    // A dictionary: kGLDrawablePropertyRetainedBacking (boolean, NO by
    // default) and kGLDrawablePropertyColorFormat (kGLColorFormatRGBA8 by
    // default). Unknown colour formats read as RGBA8.
    const Value& drawableProperties() const { return _drawableProperties; }
    void setDrawableProperties(Value properties);
    GLColorFormat colorFormat() const;
    bool retainedBacking() const;

    // Never null: setting null puts back a fresh LastFramePresenter.
    Presenter* presenter() const { return _presenter.get(); }
    void setPresenter(Presenter* presenter);
    // The presenter's last frame; null before the first present or when the
    // presenter keeps none.
    const Picture* lastFrame() const { return _presenter->lastFrame(); }

    // Hands a finished frame to the presenter, keeping it alive meanwhile.
    void presentFrame(const Picture& frame);

    std::string description() const override;

protected:
    ~GLLayer() override = default;

private:
    double _width = 0;
    double _height = 0;
    double _contentsScale = 1;
    bool _opaque = false;
    Value _drawableProperties;
    Ref<Presenter> _presenter;
};

}  // namespace platform
