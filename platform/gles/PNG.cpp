// libpng reports errors by longjmp. Each function below that calls setjmp
// keeps only trivially destructible locals, so leaving it by longjmp skips no
// destructor; buffers and the libpng structures live in the callers.
#include "platform/gles/PNG.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/foundation/Log.h"

namespace platform::png {

namespace {

// A fixed array, so onError can fill it without allocating. It lives in Reader or Writer, outside
// the function that is jumped out of, and so is still there for the caller to log.
struct ErrorText {
    char text[256] = "unknown error";
};

// libpng requires that an error handler does not return. The jump lands in the setjmp of
// readHeader, readRows or writeAll, whichever is running, and makes it return false.
void onError(png_structp png, png_const_charp message) {
    auto* error = static_cast<ErrorText*>(png_get_error_ptr(png));
    std::snprintf(error->text, sizeof error->text, "%s", message ? message : "unknown error");
    png_longjmp(png, 1);
}

// Warnings (odd colour profiles and the like) do not stop a read.
void onWarning(png_structp, png_const_charp) {}

// Owns the file and the libpng structures, so that readRGBA can return early at any step. libpng
// keeps the address of `error`, so a Reader must stay where it is once `png` is created.
struct Reader {
    std::FILE* file = nullptr;
    png_structp png = nullptr;
    png_infop info = nullptr;
    ErrorText error;
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    bool hasAlpha = false;

    ~Reader() {
        // `info` is still null when png_create_info_struct failed after `png` was made.
        if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
        if (file) std::fclose(file);
    }
};

// Reads the chunks before the pixels and asks libpng for the conversions that bring any colour
// type to four bytes a pixel. On false, r.error.text holds the reason, from onError or from the
// checks at the end.
bool readHeader(Reader& r) {
    if (setjmp(png_jmpbuf(r.png))) return false;
    png_init_io(r.png, r.file);
    // Has to come before png_read_info, which checks the header's sides against these limits.
    png_set_user_limits(r.png, kMaxSide, kMaxSide);
    png_read_info(r.png, r.info);

    const png_byte colorType = png_get_color_type(r.png, r.info);
    const png_byte bitDepth = png_get_bit_depth(r.png, r.info);
    // Asked before the conversions are applied, because png_read_update_info makes `info` describe
    // the expanded output. It tells what the file declares; the pixels may still all be opaque.
    const bool hasTransparency = png_get_valid(r.png, r.info, PNG_INFO_tRNS) != 0;
    r.hasAlpha = (colorType & PNG_COLOR_MASK_ALPHA) != 0 || hasTransparency;

    if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(r.png);
    // Scales as well as unpacks: a 2-bit grey of 2 becomes 170, and 3 becomes 255.
    if (colorType == PNG_COLOR_TYPE_GRAY && bitDepth < 8) png_set_expand_gray_1_2_4_to_8(r.png);
    if (hasTransparency) png_set_tRNS_to_alpha(r.png);
    if (bitDepth == 16) png_set_scale_16(r.png);
    // Palette types carry the colour bit too, so only grey, with or without alpha, is widened
    // here.
    if ((colorType & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(r.png);
    if (!r.hasAlpha) png_set_add_alpha(r.png, 0xFF, PNG_FILLER_AFTER);
    // Must be asked for before png_read_update_info, so that png_read_image can merge the passes
    // of an interlaced file into whole rows.
    png_set_interlace_handling(r.png);
    png_read_update_info(r.png, r.info);

    r.width = png_get_image_width(r.png, r.info);
    r.height = png_get_image_height(r.png, r.info);
    // The side limit alone would let through 16384 x 16384, which is 268435456 pixels; this one
    // stops at 67108864, for example 8192 x 8192. The product is taken in 64 bits so that it
    // cannot wrap.
    if (static_cast<std::uint64_t>(r.width) * r.height > kMaxPixels) {
        std::snprintf(r.error.text, sizeof r.error.text, "image of %ux%u pixels is too large",
                      static_cast<unsigned>(r.width), static_cast<unsigned>(r.height));
        return false;
    }
    // readRGBA places rows exactly width x 4 bytes apart. A longer row would run into the next
    // one, and the last would run past the buffer.
    if (png_get_rowbytes(r.png, r.info) != static_cast<png_size_t>(r.width) * 4) {
        std::snprintf(r.error.text, sizeof r.error.text, "unexpected row layout after expansion");
        return false;
    }
    return true;
}

// Runs after readHeader and needs r.height row pointers. It sets its own jump target, since the
// one in readHeader died when that function returned. png_read_end goes on to the end chunk, so an
// error after the pixels also fails the read.
bool readRows(Reader& r, png_bytep* rows) {
    if (setjmp(png_jmpbuf(r.png))) return false;
    png_read_image(r.png, rows);
    png_read_end(r.png, nullptr);
    return true;
}

struct Writer {
    std::FILE* file = nullptr;
    png_structp png = nullptr;
    png_infop info = nullptr;
    ErrorText error;

    ~Writer() {
        if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
        if (file) std::fclose(file);
    }
};

// True means that libpng has handed everything to stdio, not that the bytes have left its buffer;
// writeRGBA checks that afterwards.
bool writeAll(Writer& w, int width, int height, png_bytep* rows) {
    if (setjmp(png_jmpbuf(w.png))) return false;
    png_init_io(w.png, w.file);
    png_set_IHDR(w.png, w.info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(w.png, w.info);
    png_write_image(w.png, rows);
    png_write_end(w.png, nullptr);
    return true;
}

// Syncs the folder holding `path`, so that a rename into it is on disk.
bool syncFolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    // "shot.png" gives ".", "/shot.png" gives "/" and "out/shot.png" gives "out".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

// `ok` carries the result through encode, flush, sync, close and rename. Each step runs only if
// the ones before it succeeded, and a failure up to the rename leaves `path` as it was.
bool writeRGBA(const std::string& path, int width, int height, const std::uint8_t* rgba, bool sync) {
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide ||
        static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > kMaxPixels || !rgba) {
        platform::log("PNG: cannot write %s: bad image size %dx%d", path.c_str(), width, height);
        return false;
    }

    // mkstemp overwrites the X's in this string with the name it chose. Staying in the target's
    // folder keeps both names on one file system, which rename needs. mkstemp gives access to the
    // owner alone, hence the fchmod to 0644.
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        platform::log("PNG: cannot write %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    ::fchmod(fd, 0644);

    bool ok = false;
    {
        // The block ends the Writer's life before the rename and the unlink, so the file is closed
        // by then on the failure paths as well.
        Writer w;
        w.file = ::fdopen(fd, "wb");
        if (!w.file) {
            ::close(fd);
            platform::log("PNG: cannot write %s: %s", path.c_str(), std::strerror(errno));
            ::unlink(temporary.c_str());
            return false;
        }
        w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w.error, onError, onWarning);
        if (w.png) w.info = png_create_info_struct(w.png);
        if (!w.png || !w.info) {
            platform::log("PNG: cannot write %s: out of memory", path.c_str());
        } else {
            std::vector<png_bytep> rows(static_cast<std::size_t>(height));
            const std::size_t stride = static_cast<std::size_t>(width) * 4;
            for (int y = 0; y < height; ++y)
                rows[static_cast<std::size_t>(y)] = const_cast<png_bytep>(rgba + stride * static_cast<std::size_t>(y));
            ok = writeAll(w, width, height, rows.data());
            if (!ok) platform::log("PNG: cannot write %s: %s", path.c_str(), w.error.text);
        }
        // The flush has to precede fsync, which sees only what has already left stdio's buffer.
        if (ok && (std::fflush(w.file) != 0 || std::ferror(w.file))) {
            platform::log("PNG: cannot write %s: %s", path.c_str(), std::strerror(errno));
            ok = false;
        }
        if (ok && sync && ::fsync(::fileno(w.file)) != 0) {
            platform::log("PNG: cannot write %s: %s", path.c_str(), std::strerror(errno));
            ok = false;
        }
        if (ok) {
            // Taken out of the Writer so that its destructor does not close the file a second
            // time. Closing by hand lets a late write error be noticed before the rename.
            std::FILE* file = std::exchange(w.file, nullptr);
            if (std::fclose(file) != 0) {
                platform::log("PNG: cannot write %s: %s", path.c_str(), std::strerror(errno));
                ok = false;
            }
        }
    }
    if (ok && std::rename(temporary.c_str(), path.c_str()) != 0) {
        platform::log("PNG: cannot write %s: %s", path.c_str(), std::strerror(errno));
        ok = false;
    }
    if (!ok) ::unlink(temporary.c_str());
    // The new file is already in place here, so false after this step does not mean that the old
    // one survived.
    if (ok && sync && !syncFolderOf(path)) {
        platform::log("PNG: %s is written but its folder could not be synced: %s", path.c_str(), std::strerror(errno));
        ok = false;
    }
    return ok;
}

std::optional<Image> readRGBA(const std::string& path) {
    Reader r;
    r.file = std::fopen(path.c_str(), "rb");
    if (!r.file) {
        platform::log("PNG: cannot read %s: %s", path.c_str(), std::strerror(errno));
        return std::nullopt;
    }
    png_byte signature[8] = {};
    // A file shorter than eight bytes ends here too, before any libpng structure is made.
    if (std::fread(signature, 1, sizeof signature, r.file) != sizeof signature ||
        png_sig_cmp(signature, 0, sizeof signature) != 0) {
        platform::log("PNG: cannot read %s: not a PNG file", path.c_str());
        return std::nullopt;
    }
    r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r.error, onError, onWarning);
    if (r.png) r.info = png_create_info_struct(r.png);
    if (!r.png || !r.info) {
        platform::log("PNG: cannot read %s: out of memory", path.c_str());
        return std::nullopt;
    }
    // The signature has already been read from the file, so libpng must be told not to expect it
    // again.
    png_set_sig_bytes(r.png, sizeof signature);
    if (!readHeader(r)) {
        platform::log("PNG: cannot read %s: %s", path.c_str(), r.error.text);
        return std::nullopt;
    }

    // The vectors are made here, between the two functions that call setjmp, because a longjmp
    // would skip their destructors.
    Image image;
    image.width = static_cast<int>(r.width);
    image.height = static_cast<int>(r.height);
    image.hasAlpha = r.hasAlpha;
    const std::size_t stride = static_cast<std::size_t>(r.width) * 4;
    image.rgba.resize(stride * r.height);
    std::vector<png_bytep> rows(r.height);
    // Row y starts at stride x y: at width 100, row 2 starts at byte 800. The pointers hold only
    // while `rgba` is not resized.
    for (png_uint_32 y = 0; y < r.height; ++y) rows[y] = image.rgba.data() + stride * y;
    if (!readRows(r, rows.data())) {
        platform::log("PNG: cannot read %s: %s", path.c_str(), r.error.text);
        return std::nullopt;
    }
    return image;
}

}  // namespace platform::png
