// libjpeg reports errors by longjmp: compress() calls setjmp and keeps only
// trivially destructible locals, writing into what its caller owns, so that
// leaving it by longjmp skips no destructor.
#include "platform/jpeg/JPEGEncoder.h"

#include <cstdlib>
#include <limits>

namespace platform {

namespace {

// The cast holds because `manager` is the first member of JPEGErrorTrap, so both share an address.
// libjpeg requires that error_exit does not return; the jump makes compress() return false, with
// the message kept in `text`.
void onError(j_common_ptr info) {
    auto* trap = reinterpret_cast<JPEGErrorTrap*>(info->err);
    info->err->format_message(info, trap->text);
    std::longjmp(trap->jump, 1);
}

void onQuietMessage(j_common_ptr, int) {}

struct Compressor {
    jpeg_compress_struct info{};
    JPEGErrorTrap trap{};
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // One row as libjpeg takes it, for layouts it cannot take as they are.
    std::vector<std::uint8_t> row;
};

// The caller must have installed the trap, created `info` and, for XRGB32, sized `row`.
bool compress(Compressor& c, const JPEGSource& source, int quality) {
    if (setjmp(c.trap.jump)) return false;
    // With `buffer` null, libjpeg allocates the output itself and enlarges it as needed.
    jpeg_mem_dest(&c.info, &c.buffer, &c.size);
    c.info.image_width = static_cast<JDIMENSION>(source.width);
    c.info.image_height = static_cast<JDIMENSION>(source.height);
    const bool gray = source.layout == JPEGLayout::Gray;
    c.info.input_components = gray ? 1 : 3;
    c.info.in_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
    // The defaults depend on in_color_space, so it is set first; the quality follows because the
    // defaults would overwrite it. TRUE keeps the quantization values within baseline's 8 bits.
    jpeg_set_defaults(&c.info);
    jpeg_set_quality(&c.info, quality, TRUE);
    jpeg_start_compress(&c.info, TRUE);
    // jpeg_write_scanlines advances next_scanline, which is what ends this loop.
    while (c.info.next_scanline < c.info.image_height) {
        const std::uint8_t* in = source.pixels + static_cast<std::size_t>(c.info.next_scanline) * source.stride;
        JSAMPROW row = const_cast<std::uint8_t*>(in);
        if (source.layout == JPEGLayout::XRGB32) {
            const auto* words = reinterpret_cast<const std::uint32_t*>(in);
            for (int x = 0; x < source.width; ++x) {
                // The word 0x00336699 becomes the bytes 0x33, 0x66, 0x99. Shifting the value gives
                // the same order on any machine.
                const std::uint32_t p = words[x];
                c.row[static_cast<std::size_t>(x) * 3] = static_cast<std::uint8_t>(p >> 16);
                c.row[static_cast<std::size_t>(x) * 3 + 1] = static_cast<std::uint8_t>(p >> 8);
                c.row[static_cast<std::size_t>(x) * 3 + 2] = static_cast<std::uint8_t>(p);
            }
            row = c.row.data();
        }
        jpeg_write_scanlines(&c.info, &row, 1);
    }
    jpeg_finish_compress(&c.info);
    return true;
}

}  // namespace

void JPEGErrorTrap::install(jpeg_common_struct* info, bool quietWarnings) {
    // jpeg_std_error fills in the whole manager, so the handlers are replaced only after it.
    info->err = jpeg_std_error(&manager);
    manager.error_exit = onError;
    if (quietWarnings) manager.emit_message = onQuietMessage;
}

Result<std::vector<std::uint8_t>> encodeJPEG(const JPEGSource& source, int quality) {
    // libjpeg's own limit on a side.
    constexpr int kMaxSide = JPEG_MAX_DIMENSION;
    if (source.width <= 0 || source.height <= 0 || source.width > kMaxSide || source.height > kMaxSide ||
        !source.pixels)
        return Error(kJPEGErrorDomain, kJPEGErrorNoPicture,
                     "no picture to encode: " + std::to_string(source.width) + " x " + std::to_string(source.height) +
                         " pixels");
    Compressor c;
    // Sized here because compress() must not own anything that needs a destructor. A width of 100
    // takes 300 bytes.
    if (source.layout == JPEGLayout::XRGB32) c.row.resize(static_cast<std::size_t>(source.width) * 3);
    c.trap.install(reinterpret_cast<jpeg_common_struct*>(&c.info));
    jpeg_create_compress(&c.info);
    const bool ok = compress(c, source, quality);
    // Runs after success and failure alike, since a jump out of compress() also ends up here.
    jpeg_destroy_compress(&c.info);
    Result<std::vector<std::uint8_t>> out =
        ok ? Result<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(c.buffer, c.buffer + c.size))
           : Result<std::vector<std::uint8_t>>(
                 Error(kJPEGErrorDomain, kJPEGErrorEncoderFailed, std::string("JPEG: ") + c.trap.text));
    std::free(c.buffer);
    return out;
}

}  // namespace platform
