// A decoded video frame as the decoder put it out: luma and two chroma planes
// of half its width and height,
// one byte a sample, rows top to bottom. A compositor that converts colour
// itself (GLCompositor, in a fragment shader) takes these instead of an RGBA
// picture, so that a clip's frame reaches the GPU without a conversion on
// the CPU. The colours are those of the CPU conversion (FrameConverter):
// BT.601 coefficients, video range unless the format says full range,
// chroma filtered bilinearly up to the luma samples.
//
//   if (auto* source = dynamic_cast<platform::FramePlanesSource*>(layer))
//       if (std::shared_ptr<const platform::FramePlanes> planes = source->framePlanes()) { ... }
#pragma once

#include <cstdint>
#include <memory>

namespace platform {

struct FramePlanes {
    // Video range: luma 16..235 and chroma 16..240 span the colours; full: 0..255.
    enum class Range { Video, Full };
    struct Plane {
        const std::uint8_t* data = nullptr;
        int stride = 0;             // bytes from one row to the next
        int width = 0, height = 0;  // in samples
    };

    Range range = Range::Video;
    int width = 0, height = 0;  // of the picture, in pixels
    Plane planes[3];            // Y, U, V
    // As Picture::serial: a number no other frame carries, so that the
    // compositor converts a frame once however often it is shown.
    std::uint64_t serial = 0;
    // Whatever keeps the planes' bytes alive (the decoder's reference to
    // its frame); the bytes never change while it is held.
    std::shared_ptr<const void> storage;
};

// A layer whose contents can come as planes (a movie's picture).
class FramePlanesSource {
public:
    // The layer's contents as planes; null when there are none, and then a
    // compositor shows the layer's contents() as for any other layer.
    virtual std::shared_ptr<const FramePlanes> framePlanes() = 0;

protected:
    ~FramePlanesSource() = default;
};

}  // namespace platform
