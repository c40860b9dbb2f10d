#include "platform/media/FrameConverter.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

namespace platform {

namespace {
// Larger pictures than this are taken for damaged headers.
constexpr long long kMaxPixels = 16384LL * 16384LL;
// The alignment of the scaler's picture: 64 bytes, the widest vector store.
constexpr int kScalerAlign = 64;

bool validSize(int width, int height) {
    return width > 0 && height > 0 && static_cast<long long>(width) * height <= kMaxPixels;
}

}  // namespace

FrameConverter::~FrameConverter() {
    sws_freeContext(_scaler);
    sws_freeContext(_planeScaler);
    av_freep(&_data[0]);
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
    if (_data[0] && _width == width && _height == height) return true;
    av_freep(&_data[0]);
    _width = _height = 0;
    // Rows aligned to the widest vector store, which also covers the whole
    // blocks the scaler writes at the end of a row; libavutil adds padding
    // after the last row.
    if (av_image_alloc(_data, _linesize, width, height, AV_PIX_FMT_RGBA, kScalerAlign) < 0) {
        _data[0] = nullptr;
        return false;
    }
    _width = width;
    _height = height;
    return true;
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

bool FrameConverter::convertInto(const AVFrame& frame, const PlanesTarget& target) {
    const Source f = sourceOf(frame);
    if (!validSize(f.width, f.height) || !validSize(target.width, target.height)) return false;
    if (!sws_isSupportedInput(static_cast<AVPixelFormat>(f.format))) return false;
    const int method = (target.width < f.width || target.height < f.height) ? SWS_AREA : SWS_BILINEAR;
    _planeScaler =
        sws_getCachedContext(_planeScaler, f.width, f.height, static_cast<AVPixelFormat>(f.format), target.width,
                             target.height, AV_PIX_FMT_YUV420P, method, nullptr, nullptr, nullptr);
    if (!_planeScaler) return false;
    std::uint8_t* const data[4] = {target.data[0], target.data[1], target.data[2], nullptr};
    const int stride[4] = {target.stride[0], target.stride[1], target.stride[2], 0};
    return sws_scale(_planeScaler, f.data, f.linesize, 0, f.height, data, stride) == target.height;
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
