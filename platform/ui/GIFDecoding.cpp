/*
 * Decodes the first frame of a GIF held in memory into an RGBA image. giflib pulls its bytes
 * through readGIF while the decoder walks the records up to the first image descriptor, noting the
 * transparent index on the way. The canvas size is then worked out and checked against the limits
 * before its pixels are allocated, and the lines are decoded one by one into the rows that
 * rowOrder lists. Failures are logged and give an empty Ref, and Closer releases the giflib handle
 * on the way out.
 */
#include "platform/ui/GIFDecoding.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "platform/foundation/Log.h"

namespace platform {

namespace {

// The bytes giflib reads, as a file of its own.
struct GIFMemory {
    // Borrowed from the caller, so the buffer must outlive the giflib handle. The offset never
    // passes the length, which keeps the subtraction in readGIF from wrapping.
    const std::uint8_t* bytes;
    std::size_t length;
    std::size_t offset;
};

int readGIF(GifFileType* gif, GifByteType* into, int n) {
    auto* m = static_cast<GIFMemory*>(gif->UserData);
    // Gives what is left when giflib asks for more: with length 10, offset 8 and n 5 it copies 2
    // bytes, and the short count tells giflib that the data has ended.
    const std::size_t count = std::min<std::size_t>(n > 0 ? static_cast<std::size_t>(n) : 0, m->length - m->offset);
    std::memcpy(into, m->bytes + m->offset, count);
    m->offset += count;
    return static_cast<int>(count);
}

// Closes the handle at scope exit. It is declared after the GIFMemory it reads from, so it is
// destroyed first, and a return through fail reads gif->Error before the handle goes.
struct Closer {
    GifFileType* gif;
    ~Closer() {
        int error = 0;
        if (gif) DGifCloseFile(gif, &error);
    }
};

// A graphic control extension's transparent colour, or -1.
int transparentIndex(const GifByteType* block) {
    // Its length (4), flags (bit 0: a transparent colour), delay (2), index.
    if (!block || block[0] < 4 || (block[1] & 1) == 0) return -1;
    // Byte 0 is the length, so the fields start at 1: flags at 1, delay at 2 and 3, index at 4.
    // The length check above makes byte 4 readable.
    return block[4];
}

// The rows of a frame in the order its data holds them: interlaced frames
// in four passes (every eighth row from 0, every eighth from 4, every fourth
// from 2, every second from 1).
std::vector<int> rowOrder(int height, bool interlaced) {
    std::vector<int> rows;
    rows.reserve(static_cast<std::size_t>(height));
    if (!interlaced) {
        for (int y = 0; y < height; ++y) rows.push_back(y);
        return rows;
    }
    // For a height of 10 the passes give 0 8, then 4, then 2 6, then 1 3 5 7 9: ten rows, none
    // twice.
    static constexpr int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
        for (int y = kStart[pass]; y < height; y += kStep[pass]) rows.push_back(y);
    return rows;
}

Ref<Image> fail(GifFileType* gif, const char* what) {
    // Callers pass null when the fault was found here rather than by giflib, so no giflib reason
    // is added to the message.
    const char* why = gif ? GifErrorString(gif->Error) : nullptr;
    log("Image: GIF: %s%s%s", what, why ? ": " : "", why ? why : "");
    return {};
}

}  // namespace

Ref<Image> decodeGIFFirstFrame(const std::uint8_t* bytes, std::size_t length, double scale, const ImageLimits& limits) {
    if (!bytes) return {};
    GIFMemory memory{bytes, length, 0};
    int error = 0;
    Closer closer{DGifOpen(&memory, readGIF, &error)};
    GifFileType* gif = closer.gif;
    if (!gif) {
        log("Image: GIF: %s", GifErrorString(error) ? GifErrorString(error) : "cannot be opened");
        return {};
    }
    // Pixel indices are unsigned bytes, so -1 matches none of them.
    int transparent = -1;
    for (;;) {
        GifRecordType record = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif, &record) == GIF_ERROR) return fail(gif, "no frame");
        if (record == TERMINATE_RECORD_TYPE) return fail(nullptr, "no frame");
        if (record == IMAGE_DESC_RECORD_TYPE) break;
        if (record != EXTENSION_RECORD_TYPE) return fail(nullptr, "a block of no known kind before its first frame");
        int code = 0;
        GifByteType* block = nullptr;
        if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return fail(gif, "an extension");
        // The last graphic control before the frame is the frame's.
        if (code == GRAPHICS_EXT_FUNC_CODE) transparent = transparentIndex(block);
        // The extension's remaining blocks must be read to the end, or the next record type would
        // be taken from the middle of its data.
        while (block) {
            if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return fail(gif, "an extension");
        }
    }
    if (DGifGetImageDesc(gif) == GIF_ERROR) return fail(gif, "its first frame");
    const GifImageDesc& frame = gif->Image;
    // The frame's own colour table wins over the screen's shared one.
    const ColorMapObject* colours = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
    if (!colours || !colours->Colors || colours->ColorCount <= 0) return fail(nullptr, "a frame without colours");
    // Negative values would turn into huge ones in the unsigned sums below.
    if (frame.Left < 0 || frame.Top < 0 || frame.Width < 0 || frame.Height < 0) return fail(nullptr, "a frame");
    // The canvas: the screen, and the frame where it reaches past it.
    const std::uint64_t width = std::max<std::uint64_t>(static_cast<std::uint64_t>(gif->SWidth),
                                                        static_cast<std::uint64_t>(frame.Left) + frame.Width);
    // With a screen height of 10 and a frame of height 5 at Top 8, the canvas is max(10, 13) = 13
    // rows.
    const std::uint64_t height = std::max<std::uint64_t>(static_cast<std::uint64_t>(gif->SHeight),
                                                         static_cast<std::uint64_t>(frame.Top) + frame.Height);
    if (!limits.allows(width, height)) {
        log("Image: GIF of %llux%llu pixels is too large", static_cast<unsigned long long>(width),
            static_cast<unsigned long long>(height));
        return {};
    }
    // Where the frame does not cover the canvas, the canvas is transparent.
    const bool covers = frame.Left == 0 && frame.Top == 0 && static_cast<std::uint64_t>(frame.Width) == width &&
                        static_cast<std::uint64_t>(frame.Height) == height;
    // A frame that covers the canvas stays opaque until a transparent pixel is really met;
    // declaring a transparent colour is not enough.
    bool alpha = !covers;
    try {
        // Zero filling makes the canvas transparent black, so uncovered and transparent pixels
        // need no write.
        std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width * height * 4), 0);
        std::vector<GifPixelType> line(static_cast<std::size_t>(frame.Width));
        if (frame.Width > 0) {
            for (const int y : rowOrder(frame.Height, frame.Interlace)) {
                // giflib hands out lines in stored order, so there must be one call per row in
                // rowOrder's sequence; y only decides where the line lands.
                if (DGifGetLine(gif, line.data(), frame.Width) == GIF_ERROR) return fail(gif, "its first frame");
                // On a canvas 13 wide, row 1 of a frame at Left 3, Top 2 starts at byte ((2 + 1) *
                // 13 + 3) * 4 = 168.
                std::uint8_t* out =
                    rgba.data() + ((static_cast<std::size_t>(frame.Top) + static_cast<std::size_t>(y)) * width +
                                   static_cast<std::size_t>(frame.Left)) *
                                      4;
                for (const GifPixelType index : line) {
                    // Tested before the table lookup, so a transparent index past the end of the
                    // table still counts as transparent.
                    if (index == transparent) {
                        alpha = true;
                    } else if (index < colours->ColorCount) {
                        const GifColorType& c = colours->Colors[index];
                        out[0] = c.Red;
                        out[1] = c.Green;
                        out[2] = c.Blue;
                        out[3] = 0xFF;
                    } else {
                        out[3] = 0xFF;  // a colour past the table: black
                    }
                    out += 4;
                }
            }
        }
        // Built last because the alpha kind is known only once the rows have been read.
        return make<Image>([&](Image& i) {
            return i.initWithRGBA(static_cast<int>(width), static_cast<int>(height), std::move(rgba),
                                  alpha ? ImageAlphaInfo::Last : ImageAlphaInfo::None, scale);
        });
    } catch (const std::bad_alloc&) {
        log("Image: out of memory for a GIF of %llux%llu pixels", static_cast<unsigned long long>(width),
            static_cast<unsigned long long>(height));
        return {};
    }
}

}  // namespace platform
