// The one JPEG encoder of the tree, over libjpeg: images saved by the
// platform (Image::jpegData), the content bundle's pictures, the social
// client's build-time images and the tests' fixtures are all written here,
// as baseline JPEG with libjpeg's default tables at the quality asked for.
//
//   platform::Result<std::vector<std::uint8_t>> bytes = platform::encodeJPEG(
//       {.width = w, .height = h, .layout = platform::JPEGLayout::RGB, .pixels = rgb.data(), .stride = w * 3}, 90);
//   if (!bytes) log("%s", bytes.error().localizedDescription().c_str());
//
// libjpeg reports errors by longjmp; JPEGErrorTrap turns them into a message
// for the decoder in Image.cpp too (see there for the rule on the function
// that calls setjmp).
#pragma once

#include <jpeglib.h>

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/foundation/Error.h"

namespace platform {

inline constexpr const char* kJPEGErrorDomain = "JPEGErrorDomain";
// The codes of the errors of kJPEGErrorDomain.
enum JPEGErrorCode : std::int64_t {
    // No picture to encode: a side of 0 pixels or fewer, or longer than
    // libjpeg takes (JPEG_MAX_DIMENSION), or no pixels.
    kJPEGErrorNoPicture = 1,
    // libjpeg refused the picture; the error's text is libjpeg's message.
    kJPEGErrorEncoderFailed = 2,
};

// How the rows of pixels are laid out.
enum class JPEGLayout {
    Gray,    // one byte a pixel
    RGB,     // three bytes a pixel: red, green, blue
    XRGB32,  // one 32-bit word a pixel in the machine's byte order, 0xXXRRGGBB
             // (an opaque cairo ARGB32 surface); the top byte is not read
};

struct JPEGSource {
    int width = 0;
    int height = 0;
    JPEGLayout layout = JPEGLayout::RGB;
    const std::uint8_t* pixels = nullptr;
    // Bytes from one row to the next.
    std::size_t stride = 0;
};

// The JPEG file's bytes at `quality` (1 to 100), or the error (an empty or
// overlarge picture, or libjpeg's message).
[[nodiscard]] Result<std::vector<std::uint8_t>> encodeJPEG(const JPEGSource& source, int quality);

// libjpeg's error manager, with its message kept and a jump out instead of
// the default exit(). Set `jump` with setjmp before the first libjpeg call.
struct JPEGErrorTrap {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char text[JMSG_LENGTH_MAX];

    // Installs the trap as `info`'s error manager. With `quietWarnings`,
    // corrupt-data warnings do not stop a decode.
    void install(jpeg_common_struct* info, bool quietWarnings = true);
};

}  // namespace platform
