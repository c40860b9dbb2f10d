// Turns the pictures that the video decoders put out (planar YUV, paletted,
// packed RGB: whatever the codec uses) into tight RGBA pictures of the same
// size, as the movie layer draws them, or scaled in the same pass to the
// size a movie from outside is shown at (its use, MediaUse.h).
//
//   platform::FrameConverter converter;
//   std::shared_ptr<platform::Picture> picture = converter.convert(*decoded);
//   std::shared_ptr<platform::Picture> small = converter.convert(*decoded, 320, 180);
//
// libswscale stores each row in whole blocks of pixels, so it writes past a
// row's last pixel (and past the end of a picture whose rows are tight) for
// most widths. The converter therefore lets it write into a picture laid out
// as libavutil lays pictures out (rows aligned, padding after the last) and
// copies the rows into the tight picture. The scaler and that picture are
// kept for the next frame of the same size and format, and so are the last
// pictures handed out: one that nobody holds any more lends its storage to
// the next frame (a new picture with its own serial), which then needs no
// fresh memory to be cleared and mapped in, a clip's frame after frame.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/gles/FramePlanes.h"
#include "platform/gles/Picture.h"

struct AVFrame;
struct SwsContext;

namespace platform {

// Where a frame is written as 4:2:0 planes of video range: Y, then U and V
// of half the width and height (rounded up), each with its stride; the
// scaler may store whole blocks past a row's end, which the caller's
// layout leaves room for (FrameRing.h).
struct PlanesTarget {
    std::uint8_t* data[3] = {};
    int stride[3] = {};
    int width = 0, height = 0;
};

class FrameConverter {
public:
    FrameConverter() = default;
    ~FrameConverter();
    FrameConverter(const FrameConverter&) = delete;
    FrameConverter& operator=(const FrameConverter&) = delete;

    // A new opaque picture of the source's size, or null when the source has
    // no size or a format the scaler cannot read. A picture handed out
    // earlier is never written again while anyone holds it.
    [[nodiscard]] std::shared_ptr<Picture> convert(const AVFrame& source);
    // The same, scaled to `width` x `height` while it is converted: no
    // picture of the source's size is ever made. Null also for a size that
    // is not positive.
    [[nodiscard]] std::shared_ptr<Picture> convert(const AVFrame& source, int width, int height);
    // Writes exactly width x height x 4 bytes at `rgba`, rows top to bottom
    // without padding; false (and nothing written) when it cannot convert.
    [[nodiscard]] bool convertInto(const AVFrame& source, std::uint8_t* rgba);
    // Converts and scales in one pass straight into `target`'s planes; false
    // (the planes left as they may be) when it cannot convert. Interleaved
    // chroma (NV12, NV21) and packed 4:2:2 (YUYV, UYVY) at their own size are
    // laid out without the scaler, whose way for them faults or leaves a
    // chroma row unwritten. Turned
    // `degrees` clockwise (90, 180 or 270) on the way, the scaler writes
    // the picture unturned into planes of its own, which are then turned
    // into the target's: a pass over the small picture, not the source.
    [[nodiscard]] bool convertInto(const AVFrame& source, const PlanesTarget& target, int degrees = 0);
    // The same for a frame's planes (a layer that kept only the planes): the
    // picture convert gives for the frame they came from.
    [[nodiscard]] std::shared_ptr<Picture> convert(const FramePlanes& source);

private:
    // What the scaler reads: one picture in one of the decoders' formats.
    struct Source {
        int width = 0, height = 0;
        int format = -1;  // AVPixelFormat
        const std::uint8_t* const* data = nullptr;
        const int* linesize = nullptr;
    };
    static Source sourceOf(const AVFrame& frame);
    // Readies the scaler for `source` into a picture of `width` x `height`.
    bool prepare(const Source& source, int width, int height);
    bool convertInto(const Source& source, std::uint8_t* rgba, int width, int height);
    std::shared_ptr<Picture> convert(const Source& source, int width, int height);
    // The planes in _unturned turned into `target`'s.
    void turnUnturned(const PlanesTarget& target, int degrees);

    SwsContext* _scaler = nullptr;
    SwsContext* _planeScaler = nullptr;  // into planes
    // The planes a picture to be turned is scaled into, of _unturnedWidth x
    // _unturnedHeight.
    std::uint8_t* _unturned[4] = {};
    int _unturnedStride[4] = {};
    int _unturnedWidth = 0, _unturnedHeight = 0;
    // The scaler's own RGBA picture (aligned rows, padded), for _width x
    // _height: the size it writes, not the source's.
    std::uint8_t* _data[4] = {};
    int _linesize[4] = {};
    int _width = 0;
    int _height = 0;
    // The last pictures handed out, oldest first: their storage is reused
    // once the converter holds them alone.
    static constexpr std::size_t kKeptPictures = 2;
    std::vector<std::shared_ptr<Picture>> _recent;
};

}  // namespace platform
