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
// Where the context can, the layer's storage is also a texture of the
// context's share group (FrameTexture): a compositor of the same share group
// draws the frame straight from it, and the default presenter reads the
// pixels back only when someone asks for them.
//
//   platform::Ref<platform::GLLayer> layer = platform::GLLayer::layer();
//   layer->setBounds(1024, 768);
//   layer->setContentsScale(2);           // storage of 2048 x 1536 pixels
//   ... draw, present ...
//   layer->lastFrame()->writePNG("frame.png");
#pragma once

#include <cstdint>
#include <functional>

#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"
#include "platform/gles/Picture.h"

namespace platform {

class GLShareGroup;

// Keys and values of the drawable properties dictionary.
inline constexpr const char* kGLDrawablePropertyRetainedBacking = "GLDrawablePropertyRetainedBacking";
inline constexpr const char* kGLDrawablePropertyColorFormat = "GLDrawablePropertyColorFormat";
inline constexpr const char* kGLColorFormatRGBA8 = "GLColorFormatRGBA8";
inline constexpr const char* kGLColorFormatRGB565 = "GLColorFormat565";

enum class GLColorFormat { RGBA8, RGB565 };

// A presented frame whose pixels are still in GL: `read` fills a picture
// with them (false, logged, when it cannot). It reads what the layer's
// storage holds at the time of the call, which is the presented frame until
// the engine draws the next one; a presenter that wants the pixels reads
// them before it returns or, lazily, before the next present.
struct PendingFrame {
    int width = 0;
    int height = 0;
    bool opaque = false;
    std::function<bool(Picture&)> read;
};

// Receives every presented frame. Called on the thread that presents.
class Presenter : public Object {
public:
    virtual void present(const Picture& frame) = 0;
    // A frame still in GL. By default read back at once and presented.
    virtual void presentPending(const PendingFrame& frame);
    // The frame shown now, for presenters that keep one; null otherwise.
    virtual const Picture* lastFrame() const { return nullptr; }
};

// Keeps the most recent frame and counts the frames it was given. A frame
// still in GL is read back the first time lastFrame is asked for it.
class LastFramePresenter : public Presenter {
public:
    static LastFramePresenter* presenter();  // autoreleased

    void present(const Picture& frame) override;
    void presentPending(const PendingFrame& frame) override;
    const Picture* lastFrame() const override;
    std::uint64_t presentCount() const { return _count; }
    // Frames read back from GL so far, for tests of the lazy path.
    std::uint64_t readbackCount() const { return _readbacks; }

private:
    mutable Picture _frame;
    mutable std::function<bool(Picture&)> _pending;  // set until the frame is read
    mutable std::uint64_t _readbacks = 0;
    std::uint64_t _count = 0;
};

// The texture that holds a layer's last presented frame: bottom row first,
// as GL draws, premultiplied colour. Valid until the engine draws the next
// frame into the same storage.
struct FrameTexture {
    GLShareGroup* shareGroup = nullptr;  // not retained; see GLLayer::frameTexture
    unsigned texture = 0;                // GLuint
    int width = 0;
    int height = 0;
    bool opaque = false;
    explicit operator bool() const { return texture != 0; }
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

    // The pixels per point at which its frames are shown now, told by the
    // compositor at each compose: a window smaller than the picture shows
    // fewer pixels than the contents scale makes. 0 (the default): unknown.
    void setShownScale(double scale) { _shownScale = scale; }
    double shownScale() const { return _shownScale; }
    // The scale of the storage: the contents scale, or the shown scale where
    // that is smaller, so that nothing is drawn that no one sees. Pictures
    // kept at their own size (screenshots, videos) are shown at the contents
    // scale, and get every pixel.
    double storageScale() const;

    // Size of the storage: points x storage scale, rounded to the nearest
    // pixel; 0 for a negative or non-finite product.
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
    // The same for a frame still in GL; `texture` is where it lies (none
    // when the storage is no texture).
    void presentFrame(const PendingFrame& frame, const FrameTexture& texture = {});

    // The texture of the last presented frame, when the storage is one. Its
    // share group lives as long as the context that gave the storage.
    const FrameTexture& frameTexture() const { return _texture; }
    // Called by the context when the texture goes (new storage, context gone).
    void forgetFrameTexture(unsigned texture);
    // Presents so far.
    std::uint64_t frameCount() const { return _frameCount; }

    std::string description() const override;

protected:
    ~GLLayer() override = default;

private:
    double _width = 0;
    double _height = 0;
    double _contentsScale = 1;
    double _shownScale = 0;
    bool _opaque = false;
    Value _drawableProperties;
    Ref<Presenter> _presenter;
    FrameTexture _texture;
    std::uint64_t _frameCount = 0;
};

}  // namespace platform
