#include "platform/media/FrameConverter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

namespace frame_converter_test_cpp {

using namespace platform;

namespace {

struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// A decoded picture as the decoders hand them out: libavutil's own buffers,
// grey or colour ramps whose RGBA value is known at every pixel.
FramePtr sourcePicture(AVPixelFormat format, int width, int height) {
    FramePtr f(av_frame_alloc());
    f->format = format;
    f->width = width;
    f->height = height;
    if (av_frame_get_buffer(f.get(), 0) < 0) return nullptr;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* row = f->data[0] + y * f->linesize[0];
            if (format == AV_PIX_FMT_BGRA) {
                row[x * 4 + 0] = static_cast<std::uint8_t>(x);
                row[x * 4 + 1] = static_cast<std::uint8_t>(y);
                row[x * 4 + 2] = static_cast<std::uint8_t>(x + y);
                row[x * 4 + 3] = 255;
            } else {
                row[x] = static_cast<std::uint8_t>(16 + (x * 7 + y * 13) % 220);
            }
        }
    }
    if (format != AV_PIX_FMT_BGRA) {
        const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
        const int chromaRows = -((-height) >> d->log2_chroma_h), chromaCols = -((-width) >> d->log2_chroma_w);
        for (int plane = 1; plane < 3; ++plane)
            for (int y = 0; y < chromaRows; ++y)
                std::fill_n(f->data[plane] + y * f->linesize[plane], chromaCols, 128);  // no colour
    }
    return f;
}

// What the pixel (x, y) of `sourcePicture` reads as in RGBA.
Picture::RGBA expected(AVPixelFormat format, int x, int y) {
    if (format == AV_PIX_FMT_BGRA)
        return {static_cast<std::uint8_t>(x + y), static_cast<std::uint8_t>(y), static_cast<std::uint8_t>(x), 255};
    const int luma = 16 + (x * 7 + y * 13) % 220;
    // Studio range stretches 16..235 to 0..255; the JPEG formats are full range.
    const int grey = format == AV_PIX_FMT_YUVJ422P ? luma : std::clamp((luma - 16) * 255 / 219, 0, 255);
    const auto g = static_cast<std::uint8_t>(grey);
    return {g, g, g, 255};
}

bool near(const Picture::RGBA& a, const Picture::RGBA& b) {
    auto close = [](int u, int v) { return std::abs(u - v) <= 3; };
    return close(a.r, b.r) && close(a.g, b.g) && close(a.b, b.b) && a.a == b.a;
}

struct Size {
    int width, height;
};

}  // namespace

// The scaler stores rows in whole blocks of pixels: at most sizes it wrote up
// to 56 bytes past a tight picture. Every byte after the picture must stay as
// it was, and every pixel must land in its place.
TEST(FrameConverter, WritesExactlyTheTightPictureForEverySizeAndFormat) {
    const Size sizes[] = {{2, 2}, {8, 8}, {10, 10}, {30, 30}, {200, 150}, {426, 240}, {16, 16}, {640, 360}};
    // What the movie codecs decode to: planar 4:2:0, full-range 4:2:2 (motion
    // JPEG), packed BGRA (animated pictures).
    const AVPixelFormat formats[] = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_BGRA};
    constexpr std::size_t kGuard = 256;
    constexpr std::uint8_t kGuardByte = 0xA5;
    FrameConverter converter;  // one converter across sizes, as a player keeps one
    for (AVPixelFormat format : formats) {
        for (const Size& size : sizes) {
            SCOPED_TRACE(std::string(av_get_pix_fmt_name(format)) + " " + std::to_string(size.width) + "x" +
                         std::to_string(size.height));
            FramePtr source = sourcePicture(format, size.width, size.height);
            ASSERT_TRUE(source);
            const std::size_t bytes = static_cast<std::size_t>(size.width) * size.height * 4;
            std::vector<std::uint8_t> buffer(bytes + kGuard, kGuardByte);
            ASSERT_TRUE(converter.convertInto(*source, buffer.data()));
            std::size_t overwritten = 0;
            for (std::size_t i = bytes; i < buffer.size(); ++i)
                if (buffer[i] != kGuardByte) overwritten = i - bytes + 1;
            EXPECT_EQ(overwritten, 0u) << "bytes written past the picture";

            Picture picture{size.width, size.height, {buffer.begin(), buffer.begin() + static_cast<long>(bytes)}};
            int wrong = 0;
            for (int y = 0; y < size.height; ++y)
                for (int x = 0; x < size.width; ++x)
                    if (!near(picture.pixel(x, y), expected(format, x, y)) && wrong++ == 0)
                        ADD_FAILURE() << "first wrong pixel at " << x << "," << y;
            EXPECT_EQ(wrong, 0);

            std::shared_ptr<Picture> made = converter.convert(*source);
            ASSERT_TRUE(made);
            EXPECT_TRUE(made->opaque);
            EXPECT_EQ(made->pixels, picture.pixels);
        }
    }
}

TEST(FrameConverter, RefusesPicturesWithoutSizeOrWithAnUnknownFormat) {
    FrameConverter converter;
    FramePtr empty(av_frame_alloc());
    empty->format = AV_PIX_FMT_YUV420P;
    EXPECT_FALSE(converter.convert(*empty));
    FramePtr unknown = sourcePicture(AV_PIX_FMT_YUV420P, 4, 4);
    ASSERT_TRUE(unknown);
    unknown->format = AV_PIX_FMT_NONE;
    EXPECT_FALSE(converter.convert(*unknown));
    // A good picture after the refusals still converts.
    FramePtr good = sourcePicture(AV_PIX_FMT_YUV420P, 4, 4);
    auto picture = converter.convert(*good);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->pixels.size(), 64u);
}

// Frame after frame, a picture nobody holds any more takes the next frame
// (the same storage, a new serial, so that a compositor uploads it again),
// while one still held keeps its pixels, however many frames come after.
TEST(FrameConverter, APictureLetGoOfTakesTheNextFrameAndAHeldOneStaysAsItWas) {
    FrameConverter converter;
    FramePtr grey = sourcePicture(AV_PIX_FMT_YUV420P, 48, 32);
    FramePtr colour = sourcePicture(AV_PIX_FMT_BGRA, 48, 32);
    ASSERT_TRUE(grey && colour);

    std::shared_ptr<Picture> held = converter.convert(*colour);
    ASSERT_TRUE(held);
    const std::vector<std::uint8_t> heldPixels = held->pixels;
    const std::uint64_t heldSerial = held->serial;
    std::shared_ptr<Picture> next = converter.convert(*grey);
    ASSERT_TRUE(next);
    const std::uint8_t* storage = next->pixels.data();
    const std::uint64_t nextSerial = next->serial;
    next.reset();
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        std::shared_ptr<Picture> again = converter.convert(i % 2 ? *grey : *colour);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->pixels.data(), storage) << "the storage let go of is used again";
        EXPECT_GT(again->serial, nextSerial);
        const AVPixelFormat format = i % 2 ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_BGRA;
        for (int y = 0; y < 32; y += 7)
            for (int x = 0; x < 48; x += 5)
                ASSERT_TRUE(near(again->pixel(x, y), expected(format, x, y))) << x << "," << y;
    }
    EXPECT_EQ(held->pixels, heldPixels);
    EXPECT_EQ(held->serial, heldSerial);
    EXPECT_NE(held->pixels.data(), storage);
}

}  // namespace frame_converter_test_cpp

namespace frame_converter_test_cpp {

namespace {

// A target of `width` x `height` in `planes`, each filled with `fill`: rows
// of the target's own stride, with room for whole blocks past their ends.
PlanesTarget paddedTarget(int width, int height, std::vector<std::uint8_t> (&planes)[3], std::uint8_t fill) {
    PlanesTarget target;
    target.width = width;
    target.height = height;
    for (int p = 0; p < 3; ++p) {
        target.stride[p] = (p == 0 ? width : (width + 1) / 2) + 64;
        planes[p].assign(static_cast<std::size_t>(target.stride[p]) * (height + 2), fill);
        target.data[p] = planes[p].data();
    }
    return target;
}

}  // namespace

// A picture turned a quarter, a half or three quarters clockwise while it
// is converted into planes, at its own size (where the scaler copies): each
// plane's every sample lands where the turn puts it, for sizes odd on
// either side, whose colour planes round up.
TEST(FrameConverter, TurnsEveryPlaneAsItConvertsIntoPlanes) {
    constexpr int kWidth = 37, kHeight = 22;
    FramePtr source(av_frame_alloc());
    source->format = AV_PIX_FMT_YUV420P;
    source->width = kWidth;
    source->height = kHeight;
    ASSERT_GE(av_frame_get_buffer(source.get(), 0), 0);
    const int planeWidth[3] = {kWidth, (kWidth + 1) / 2, (kWidth + 1) / 2};
    const int planeHeight[3] = {kHeight, (kHeight + 1) / 2, (kHeight + 1) / 2};
    // Every sample its own value within its plane, within the video range.
    auto value = [](int plane, int x, int y) {
        return static_cast<std::uint8_t>(16 + (x * 7 + y * 3 + plane * 50) % 220);
    };
    for (int p = 0; p < 3; ++p)
        for (int y = 0; y < planeHeight[p]; ++y)
            for (int x = 0; x < planeWidth[p]; ++x) source->data[p][y * source->linesize[p] + x] = value(p, x, y);
    for (const int degrees : {0, 90, 180, 270}) {
        SCOPED_TRACE(std::to_string(degrees) + " degrees");
        const bool across = degrees % 180 != 0;
        const int width = across ? kHeight : kWidth, height = across ? kWidth : kHeight;
        std::vector<std::uint8_t> planes[3];
        const PlanesTarget target = paddedTarget(width, height, planes, 0);
        FrameConverter converter;
        ASSERT_TRUE(converter.convertInto(*source, target, degrees));
        int wrong = 0;
        for (int p = 0; p < 3; ++p)
            for (int y = 0; y < planeHeight[p]; ++y)
                for (int x = 0; x < planeWidth[p]; ++x) {
                    // Where the turn puts the source's sample (x, y).
                    const int w = planeWidth[p], h = planeHeight[p];
                    const int tx = degrees == 90 ? h - 1 - y : degrees == 180 ? w - 1 - x : degrees == 270 ? y : x;
                    const int ty = degrees == 90 ? x : degrees == 180 ? h - 1 - y : degrees == 270 ? w - 1 - x : y;
                    if (planes[p][static_cast<std::size_t>(ty * target.stride[p] + tx)] != value(p, x, y)) ++wrong;
                }
        EXPECT_EQ(wrong, 0) << "samples not where the turn puts them";
    }
    PlanesTarget any;
    EXPECT_FALSE(FrameConverter().convertInto(*source, any, 45)) << "a turn of no quarter";
}

// Interleaved chroma (NV12, NV21, a raw movie's) and packed 4:2:2 (YUYV,
// UYVY) converted into planes of their own size, turned or not: every
// sample lands where it belongs, every chroma row of an odd height too (the
// scaler's own way faulted on interleaved chroma of most widths, 720 x 480
// among them, killing a decoding child, and left the last chroma row of
// packed 4:2:2 unwritten, memory never written shown in a turned frame).
TEST(FrameConverter, InterleavedAndPackedChromaAtTheirOwnSizeFillEveryPlane) {
    const AVPixelFormat formats[] = {AV_PIX_FMT_NV12, AV_PIX_FMT_NV21, AV_PIX_FMT_YUYV422, AV_PIX_FMT_UYVY422};
    const std::pair<int, int> sizes[] = {{16, 16}, {17, 3}, {33, 7}, {48, 5}, {720, 480}, {720, 576}, {161, 9}};
    // Values of the video range, each sample its own.
    auto value = [](int plane, int x, int y) {
        return static_cast<std::uint8_t>(16 + (x * 7 + y * 3 + plane * 50) % 220);
    };
    constexpr std::uint8_t kUnwritten = 0xEE;  // outside every value above
    for (const AVPixelFormat format : formats) {
        for (const auto& [width, height] : sizes) {
            SCOPED_TRACE(std::string(av_get_pix_fmt_name(format)) + " " + std::to_string(width) + " x " +
                         std::to_string(height));
            FramePtr source(av_frame_alloc());
            source->format = format;
            source->width = width;
            source->height = height;
            ASSERT_GE(av_frame_get_buffer(source.get(), 0), 0);
            const int chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
            const bool interleaved = format == AV_PIX_FMT_NV12 || format == AV_PIX_FMT_NV21;
            const bool uFirst = format == AV_PIX_FMT_NV12;
            const bool yFirst = format == AV_PIX_FMT_YUYV422;
            for (int y = 0; y < height; ++y) {
                std::uint8_t* row = source->data[0] + y * source->linesize[0];
                if (interleaved) {
                    for (int x = 0; x < width; ++x) row[x] = value(0, x, y);
                    continue;
                }
                // Each pair of pixels: two lumas, the pair's U and V, of this
                // row (the planes take those of the first row of two; the
                // second row's are other values).
                for (int x = 0; x < width; ++x) row[2 * x + (yFirst ? 0 : 1)] = value(0, x, y);
                for (int cx = 0; cx < chromaWidth; ++cx) {
                    row[4 * cx + (yFirst ? 1 : 0)] = value(1, cx, y / 2 + (y % 2) * 100);
                    row[4 * cx + (yFirst ? 3 : 2)] = value(2, cx, y / 2 + (y % 2) * 100);
                }
            }
            if (interleaved)
                for (int cy = 0; cy < chromaHeight; ++cy) {
                    std::uint8_t* row = source->data[1] + cy * source->linesize[1];
                    for (int cx = 0; cx < chromaWidth; ++cx) {
                        row[2 * cx + (uFirst ? 0 : 1)] = value(1, cx, cy);
                        row[2 * cx + (uFirst ? 1 : 0)] = value(2, cx, cy);
                    }
                }
            for (const int degrees : {0, 90}) {
                SCOPED_TRACE(std::to_string(degrees) + " degrees");
                const int shownWidth = degrees ? height : width, shownHeight = degrees ? width : height;
                std::vector<std::uint8_t> planes[3];
                const PlanesTarget target = paddedTarget(shownWidth, shownHeight, planes, kUnwritten);
                FrameConverter converter;
                ASSERT_TRUE(converter.convertInto(*source, target, degrees));
                int wrong = 0, unwritten = 0;
                for (int p = 0; p < 3; ++p) {
                    const int w = p == 0 ? width : chromaWidth, h = p == 0 ? height : chromaHeight;
                    for (int y = 0; y < h; ++y)
                        for (int x = 0; x < w; ++x) {
                            const int tx = degrees ? h - 1 - y : x, ty = degrees ? x : y;
                            const std::uint8_t got = planes[p][static_cast<std::size_t>(ty * target.stride[p] + tx)];
                            unwritten += got == kUnwritten;
                            wrong += got != value(p, x, y);
                        }
                }
                EXPECT_EQ(unwritten, 0) << "samples never written";
                EXPECT_EQ(wrong, 0) << "samples not where they belong";
            }
        }
    }
}

}  // namespace frame_converter_test_cpp
