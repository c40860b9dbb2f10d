#include "platform/media/FrameConverter.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include <algorithm>

namespace platform {

namespace {
// Larger pictures than this are taken for damaged headers.
constexpr long long kMaxPixels = 16384LL * 16384LL;
// The alignment of the scaler's picture: 64 bytes, the widest vector store.
constexpr int kScalerAlign = 64;

bool validSize(int width, int height) {
    return width > 0 && height > 0 && static_cast<long long>(width) * height <= kMaxPixels;
}

// The picture kept in `data` (of `keptWidth` x `keptHeight`), made anew for
// `width` x `height` of `format` when it is not that size. Rows aligned to
// the widest vector store, which also covers the whole blocks the scaler
// writes at the end of a row; libavutil adds padding after the last row.
bool keepImage(std::uint8_t* (&data)[4], int (&linesize)[4], int& keptWidth, int& keptHeight, int width, int height,
               AVPixelFormat format) {
    if (data[0] && keptWidth == width && keptHeight == height) return true;
    av_freep(&data[0]);
    keptWidth = keptHeight = 0;
    if (av_image_alloc(data, linesize, width, height, format, kScalerAlign) < 0) {
        data[0] = nullptr;
        return false;
    }
    keptWidth = width;
    keptHeight = height;
    return true;
}

// Plane `from` (`width` x `height` bytes) turned `degrees` clockwise into
// `to`, in tiles that keep both sides' rows in the cache.
void turnPlane(const std::uint8_t* from, int fromStride, int width, int height, std::uint8_t* to, int toStride,
               int degrees) {
    constexpr int kTile = 32;
    const auto at = [](auto* plane, int stride, int x, int y) {
        return plane + static_cast<std::ptrdiff_t>(y) * stride + x;
    };
    if (degrees == 180) {
        for (int y = 0; y < height; ++y) {
            const std::uint8_t* row = at(from, fromStride, 0, height - 1 - y);
            std::uint8_t* out = at(to, toStride, 0, y);
            for (int x = 0; x < width; ++x) out[x] = row[width - 1 - x];
        }
        return;
    }
    // 90: the source's row y becomes the column height - 1 - y; 270: its
    // column x becomes the row width - 1 - x.
    for (int ty = 0; ty < height; ty += kTile)
        for (int tx = 0; tx < width; tx += kTile)
            for (int y = ty; y < std::min(ty + kTile, height); ++y) {
                const std::uint8_t* row = at(from, fromStride, 0, y);
                for (int x = tx; x < std::min(tx + kTile, width); ++x) {
                    if (degrees == 90)
                        *at(to, toStride, height - 1 - y, x) = row[x];
                    else
                        *at(to, toStride, y, width - 1 - x) = row[x];
                }
            }
}

// A picture of interleaved chroma (NV12, NV21) or packed 4:2:2 (YUYV,
// UYVY) laid out as 4:2:0 planes of its own size, as the scaler would lay
// it out (the same range, each chroma sample from the first row of its
// pair). The scaler's own way for these at the same size is not taken: for
// interleaved chroma it faults for most widths (those whose width less one
// is below 16 modulo 32, at three rows or more: 720 x 480 among them), and
// for packed 4:2:2 of an odd height it leaves the last chroma row
// unwritten. False for any other format.
bool repackInto4x2x0(int format, int width, int height, const std::uint8_t* const source[4], const int sourceStride[4],
                     std::uint8_t* const to[3], const int toStride[3]) {
    const auto row = [](auto* plane, int stride, int y) { return plane + static_cast<std::ptrdiff_t>(y) * stride; };
    const int chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
    switch (format) {
        case AV_PIX_FMT_NV12:
        case AV_PIX_FMT_NV21: {
            const int u = format == AV_PIX_FMT_NV12 ? 0 : 1;
            for (int y = 0; y < height; ++y)
                std::copy_n(row(source[0], sourceStride[0], y), width, row(to[0], toStride[0], y));
            for (int y = 0; y < chromaHeight; ++y) {
                const std::uint8_t* in = row(source[1], sourceStride[1], y);
                std::uint8_t *outU = row(to[1], toStride[1], y), *outV = row(to[2], toStride[2], y);
                for (int x = 0; x < chromaWidth; ++x) {
                    outU[x] = in[2 * x + u];
                    outV[x] = in[2 * x + 1 - u];
                }
            }
            return true;
        }
        case AV_PIX_FMT_YUYV422:
        case AV_PIX_FMT_UYVY422: {
            // Bytes of each pair of pixels: YUYV is Y0 U Y1 V, UYVY U Y0 V Y1.
            const bool yFirst = format == AV_PIX_FMT_YUYV422;
            const int luma = yFirst ? 0 : 1, u = yFirst ? 1 : 0, v = yFirst ? 3 : 2;
            for (int y = 0; y < height; ++y) {
                const std::uint8_t* in = row(source[0], sourceStride[0], y);
                std::uint8_t* out = row(to[0], toStride[0], y);
                for (int x = 0; x < width; ++x) out[x] = in[2 * x + luma];
                if (y % 2 != 0) continue;
                std::uint8_t *outU = row(to[1], toStride[1], y / 2), *outV = row(to[2], toStride[2], y / 2);
                for (int x = 0; x < chromaWidth; ++x) {
                    outU[x] = in[4 * x + u];
                    outV[x] = in[4 * x + v];
                }
            }
            return true;
        }
        default: return false;
    }
}

}  // namespace

FrameConverter::~FrameConverter() {
    sws_freeContext(_scaler);
    sws_freeContext(_planeScaler);
    av_freep(&_data[0]);
    av_freep(&_unturned[0]);
}

FrameConverter::Source FrameConverter::sourceOf(const AVFrame& f) {
    return Source{f.width, f.height, f.format, f.data, f.linesize};
}

bool FrameConverter::prepare(const Source& f, int width, int height) {
    if (!validSize(f.width, f.height) || !validSize(width, height)) return false;
    // The scaler asserts on a format it does not know, rather than failing.
    if (!sws_isSupportedInput(static_cast<AVPixelFormat>(f.format))) return false;
    // Area averaging where the picture shrinks: a frame scaled to a quarter
    // or less keeps its detail rather than skipping rows.
    const int method = (width < f.width || height < f.height) ? SWS_AREA : SWS_BILINEAR;
    _scaler = sws_getCachedContext(_scaler, f.width, f.height, static_cast<AVPixelFormat>(f.format), width, height,
                                   AV_PIX_FMT_RGBA, method, nullptr, nullptr, nullptr);
    if (!_scaler) return false;
    return keepImage(_data, _linesize, _width, _height, width, height, AV_PIX_FMT_RGBA);
}

bool FrameConverter::convertInto(const AVFrame& f, std::uint8_t* rgba) {
    return convertInto(sourceOf(f), rgba, f.width, f.height);
}

bool FrameConverter::convertInto(const Source& f, std::uint8_t* rgba, int width, int height) {
    if (!prepare(f, width, height)) return false;
    if (sws_scale(_scaler, f.data, f.linesize, 0, f.height, _data, _linesize) != height) return false;
    av_image_copy_plane(rgba, width * 4, _data[0], _linesize[0], width * 4, height);
    return true;
}

bool FrameConverter::convertInto(const AVFrame& frame, const PlanesTarget& target, int degrees) {
    const Source f = sourceOf(frame);
    if (degrees != 0 && degrees != 90 && degrees != 180 && degrees != 270) return false;
    if (!validSize(f.width, f.height) || !validSize(target.width, target.height)) return false;
    if (!sws_isSupportedInput(static_cast<AVPixelFormat>(f.format))) return false;
    const bool across = degrees == 90 || degrees == 270;
    const int width = across ? target.height : target.width, height = across ? target.width : target.height;
    const bool sameSize = width == f.width && height == f.height;
    if (sameSize && degrees == 0)
        if (repackInto4x2x0(f.format, width, height, f.data, f.linesize, target.data, target.stride)) return true;
    if (sameSize && degrees != 0 &&
        !keepImage(_unturned, _unturnedStride, _unturnedWidth, _unturnedHeight, width, height, AV_PIX_FMT_YUV420P))
        return false;
    if (sameSize && degrees != 0 &&
        repackInto4x2x0(f.format, width, height, f.data, f.linesize, _unturned, _unturnedStride)) {
        turnUnturned(target, degrees);
        return true;
    }
    const int method = (width < f.width || height < f.height) ? SWS_AREA : SWS_BILINEAR;
    _planeScaler = sws_getCachedContext(_planeScaler, f.width, f.height, static_cast<AVPixelFormat>(f.format), width,
                                        height, AV_PIX_FMT_YUV420P, method, nullptr, nullptr, nullptr);
    if (!_planeScaler) return false;
    if (degrees == 0) {
        std::uint8_t* const data[4] = {target.data[0], target.data[1], target.data[2], nullptr};
        const int stride[4] = {target.stride[0], target.stride[1], target.stride[2], 0};
        return sws_scale(_planeScaler, f.data, f.linesize, 0, f.height, data, stride) == target.height;
    }
    if (!keepImage(_unturned, _unturnedStride, _unturnedWidth, _unturnedHeight, width, height, AV_PIX_FMT_YUV420P))
        return false;
    if (sws_scale(_planeScaler, f.data, f.linesize, 0, f.height, _unturned, _unturnedStride) != height) return false;
    turnUnturned(target, degrees);
    return true;
}

void FrameConverter::turnUnturned(const PlanesTarget& target, int degrees) {
    for (int i = 0; i < 3; ++i) {
        const int w = i == 0 ? _unturnedWidth : (_unturnedWidth + 1) / 2,
                  h = i == 0 ? _unturnedHeight : (_unturnedHeight + 1) / 2;
        turnPlane(_unturned[i], _unturnedStride[i], w, h, target.data[i], target.stride[i], degrees);
    }
}

std::shared_ptr<Picture> FrameConverter::convert(const AVFrame& f) { return convert(sourceOf(f), f.width, f.height); }

std::shared_ptr<Picture> FrameConverter::convert(const AVFrame& f, int width, int height) {
    return convert(sourceOf(f), width, height);
}

std::shared_ptr<Picture> FrameConverter::convert(const FramePlanes& planes) {
    const std::uint8_t* data[4] = {};
    int linesize[4] = {};
    for (int i = 0; i < 3; ++i) {
        if (!planes.planes[i].data) return nullptr;
        data[i] = planes.planes[i].data;
        linesize[i] = planes.planes[i].stride;
    }
    const AVPixelFormat format = planes.range == FramePlanes::Range::Full ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
    return convert(Source{planes.width, planes.height, format, data, linesize}, planes.width, planes.height);
}

std::shared_ptr<Picture> FrameConverter::convert(const Source& f, int width, int height) {
    if (!validSize(f.width, f.height) || !validSize(width, height)) return nullptr;
    const std::size_t bytes = static_cast<std::size_t>(width) * height * 4;
    // A picture of this size that only this converter still holds is
    // nobody's any more: its storage takes the new frame.
    std::shared_ptr<Picture> picture;
    for (auto it = _recent.begin(); it != _recent.end(); ++it) {
        if (it->use_count() == 1 && (*it)->pixels.size() == bytes) {
            picture = std::move(*it);
            _recent.erase(it);
            break;
        }
    }
    if (!picture) picture = std::make_shared<Picture>();
    picture->width = width;
    picture->height = height;
    picture->opaque = true;
    picture->serial = Picture::nextSerial();
    picture->pixels.resize(bytes);
    if (!convertInto(f, picture->pixels.data(), width, height)) return nullptr;
    if (_recent.size() >= kKeptPictures) _recent.erase(_recent.begin());
    _recent.push_back(picture);
    return picture;
}

}  // namespace platform
