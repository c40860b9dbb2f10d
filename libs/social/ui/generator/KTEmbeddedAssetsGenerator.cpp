// Draws the social client's interface images and makes its "pop" sound, and
// writes them as constant byte arrays into one C++ source, so that the client
// works in an application that ships none of its resource files. Run by the
// build; nothing here is random, so every build writes the same bytes.
//
//   kt_embedded_assets OUT.cpp [PREVIEW_DIR]
//   kt_embedded_assets --user-settings-bundle DIR
//
// With a preview folder it also writes each PNG and the WAV there, to look at.
// The second form writes the user settings screen's resource bundle,
// DIR/KTUserSettingsViewResources.bundle, which an application ships in its
// own bundle: the page's logo, its silver button in both states and its
// backgrounds for each kind of device and orientation, each at one and two
// pixels a point.
#include <cairo.h>
#include <png.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "platform/jpeg/JPEGEncoder.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Turns small cairo drawings and one synthesised sound into bytes, then into C++ arrays or loose
// files. The drawing functions work in points on whatever context they are given; drawImage
// supplies a scaled surface, runs one of them and passes the pixels to encodePNG. In the default
// mode main gathers the results and popSound's WAV as Asset values, and only then writes them out
// through writeArray. In the bundle mode writeUserSettingsBundle writes each picture straight to
// disk, with encodeJPEG for the backgrounds. Nothing is shared between drawings except the cairo
// context's own state, so a drawing sets its colour before it paints.
enum class ColorType { RGBA, RGB, Palette };

struct RGB {
    double r, g, b;
};

// Maps 0..255 components to the 0..1 that cairo takes, so 59 becomes about 0.231.
constexpr RGB rgb255(int r, int g, int b) { return {r / 255.0, g / 255.0, b / 255.0}; }

void setColor(cairo_t* cr, RGB c, double alpha = 1.0) { cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha); }

// Only adds a closed outline to the current path; the caller fills or strokes it. Cairo joins the
// end of one arc to the start of the next with a straight line, which makes the four sides. The
// radius must not exceed half the shorter side, or the corner arcs would run past each other.
void roundedRect(cairo_t* cr, double x, double y, double w, double h, double radius) {
    const double pi = M_PI;
    // Without this, a current point left by earlier path calls would be joined to the first arc by
    // a stray line.
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - radius, y + radius, radius, -pi / 2, 0);
    cairo_arc(cr, x + w - radius, y + h - radius, radius, 0, pi / 2);
    cairo_arc(cr, x + radius, y + h - radius, radius, pi / 2, pi);
    cairo_arc(cr, x + radius, y + radius, radius, pi, 3 * pi / 2);
    cairo_close_path(cr);
}

// The network's logo letter, a lower-case "k" drawn as strokes in a unit box
// (0..1 both ways), so that it needs no font.
void logoLetter(cairo_t* cr, double x, double y, double size) {
    const double w = size * 0.17;
    // The save and restore keep the line width and cap from leaking to the caller. The source
    // colour is not set here: the letter takes the caller's.
    cairo_save(cr);
    cairo_set_line_width(cr, w);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    cairo_move_to(cr, x + size * 0.30, y + size * 0.12);
    cairo_line_to(cr, x + size * 0.30, y + size * 0.90);
    cairo_stroke(cr);
    // Arm and leg are one stroke with its corner at 0.38. The stem, 0.17 wide around 0.30, reaches
    // to 0.385, so the corner sits just inside it and leaves no gap.
    cairo_move_to(cr, x + size * 0.76, y + size * 0.36);
    cairo_line_to(cr, x + size * 0.38, y + size * 0.62);
    cairo_line_to(cr, x + size * 0.80, y + size * 0.90);
    cairo_stroke(cr);
    cairo_restore(cr);
}

// A head and shoulders, filling a box of `w` x `h` at its bottom.
void silhouette(cairo_t* cr, double w, double h, RGB color) {
    setColor(cr, color);
    const double cx = w / 2;
    // The head is sized by the shorter side but placed by the height. In a 200 x 240 box its
    // radius is 38 and its centre is at 96, so it ends at 134, above the shoulders, which start at
    // 153.6; in a 200 x 200 box it ends at 118 and they start at 128.
    const double head = std::min(w, h) * 0.19;
    cairo_arc(cr, cx, h * 0.40, head, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_move_to(cr, w * 0.12, h);
    // The two curves mirror each other about the centre line, and both are level where they meet,
    // so the shoulders have no peak in the middle.
    cairo_curve_to(cr, w * 0.12, h * 0.70, w * 0.30, h * 0.64, cx, h * 0.64);
    cairo_curve_to(cr, w * 0.70, h * 0.64, w * 0.88, h * 0.70, w * 0.88, h);
    cairo_close_path(cr);
    cairo_fill(cr);
}

// libpng calls this repeatedly with successive pieces of the file, so it must append. The io
// pointer is the Bytes that encodePNG hands to png_set_write_fn.
void writeToVector(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// Encodes the surface (premultiplied ARGB in native words) as an 8-bit PNG of
// the given colour type. A palette image may hold at most 256 colours.
Bytes encodePNG(cairo_surface_t* surface, ColorType type) {
    // Cairo may hold back drawing, so the surface is flushed before its memory is read directly.
    cairo_surface_flush(surface);
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);

    std::vector<std::array<std::uint8_t, 4>> pixels;
    pixels.reserve(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        // Rows are found by the stride, which may be larger than four times the width. Reading
        // whole words keeps the shifts below right on either byte order.
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
        for (int x = 0; x < width; ++x) {
            const std::uint32_t p = row[x];
            const unsigned a = p >> 24;
            // PNG stores straight colour, so the alpha is divided out again; adding a / 2 rounds
            // to the nearest value. A component of 64 at alpha 128 gives (16320 + 64) / 128 = 128.
            // A fully transparent pixel becomes black, which also avoids dividing by zero.
            auto unmultiply = [a](unsigned c) -> std::uint8_t {
                return a == 0 ? 0 : static_cast<std::uint8_t>((c * 255 + a / 2) / a);
            };
            pixels.push_back({unmultiply((p >> 16) & 0xFF), unmultiply((p >> 8) & 0xFF), unmultiply(p & 0xFF),
                              static_cast<std::uint8_t>(a)});
        }
    }

    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back to this point, where the call then gives a nonzero
    // value. Exiting here means that no partly written PNG is returned.
    if (setjmp(png_jmpbuf(png))) {
        std::cerr << "kt_embedded_assets: PNG encoding failed\n";
        std::exit(1);
    }
    png_set_write_fn(png, &out, writeToVector, nullptr);
    png_set_compression_level(png, 9);

    std::vector<Bytes> rows(height);
    if (type == ColorType::Palette) {
        std::map<std::array<std::uint8_t, 3>, int> indices;
        std::vector<png_color> palette;
        for (auto& p : pixels) {
            // The alpha is neither part of the key nor written, so a palette image should be drawn
            // opaque. Colours get their indices in the order they first appear, row by row, which
            // keeps the output the same from run to run.
            std::array<std::uint8_t, 3> key{p[0], p[1], p[2]};
            if (!indices.count(key)) {
                indices[key] = static_cast<int>(palette.size());
                palette.push_back({p[0], p[1], p[2]});
            }
        }
        // Indices are stored in one byte each, so this has to come before they are narrowed: index
        // 256 would wrap to 0 and show the wrong colour.
        if (palette.size() > 256) {
            std::cerr << "kt_embedded_assets: too many colours for a palette\n";
            std::exit(1);
        }
        png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                auto& p = pixels[static_cast<std::size_t>(y) * width + x];
                rows[y].push_back(static_cast<std::uint8_t>(indices[{p[0], p[1], p[2]}]));
            }
    } else {
        // Without alpha the fourth byte is simply dropped and not blended with anything, so an RGB
        // image must cover its whole surface.
        const bool alpha = type == ColorType::RGBA;
        png_set_IHDR(png, info, width, height, 8, alpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                auto& p = pixels[static_cast<std::size_t>(y) * width + x];
                rows[y].insert(rows[y].end(), p.begin(), p.begin() + (alpha ? 4 : 3));
            }
    }
    // libpng reads the rows through these pointers, so the rows must not grow or move from here
    // until the image is written.
    std::vector<png_bytep> rowPointers;
    for (auto& r : rows) rowPointers.push_back(r.data());
    png_write_info(png, info);
    png_write_image(png, rowPointers.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// Draws at `scale` pixels a point into a width x height pixel surface; the
// drawing function works in points.
Bytes drawImage(int width, int height, double scale, ColorType type,
                const std::function<void(cairo_t*, double w, double h)>& draw) {
    // A new surface starts fully transparent, so whatever the drawing leaves untouched stays
    // transparent in an RGBA image.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, scale, scale);
    // The size is passed in points and may be fractional: 58 x 59 pixels at scale 2 are 29 x 29.5
    // points.
    draw(cr, width / scale, height / scale);
    cairo_destroy(cr);
    // The encoder reads the surface's own memory, so the surface is destroyed only afterwards.
    Bytes png = encodePNG(surface, type);
    cairo_surface_destroy(surface);
    return png;
}

// The corner radius follows the shorter side: a 7-point square gets 1.96 and a 46-point one 12.88.
// The shape runs right to the edges of the image.
void roundedSquare(cairo_t* cr, double w, double h, RGB color) {
    setColor(cr, color);
    roundedRect(cr, 0, 0, w, h, std::min(w, h) * 0.28);
    cairo_fill(cr);
}

// Both sides are measured from the width, the height being ignored, so this expects a square
// image.
void likeIcon(cairo_t* cr, double w, double) {
    // A white rounded square with the letter cut out of it.
    cairo_push_group(cr);
    setColor(cr, rgb255(255, 255, 255));
    roundedRect(cr, w * 0.16, w * 0.16, w * 0.68, w * 0.68, w * 0.10);
    cairo_fill(cr);
    // Clearing inside the group removes only the group's own white and leaves alone what already
    // lies beneath. Popping the group brings back the operator from before the push, so the final
    // paint is an ordinary one.
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    logoLetter(cr, w * 0.26, w * 0.24, w * 0.56);
    cairo_pop_group_to_source(cr);
    cairo_paint(cr);
}

// Also measured from the width alone, for square images. The round caps and join extend half a
// line width, 0.06 of the width, beyond the points given here.
void checkMark(cairo_t* cr, double w, double) {
    setColor(cr, rgb255(255, 255, 255));
    cairo_set_line_width(cr, w * 0.12);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_move_to(cr, w * 0.22, w * 0.52);
    cairo_line_to(cr, w * 0.42, w * 0.72);
    cairo_line_to(cr, w * 0.80, w * 0.28);
    cairo_stroke(cr);
}

void loginButton(cairo_t* cr, double w, double h, RGB color) {
    roundedSquare(cr, w, h, color);
    setColor(cr, rgb255(255, 255, 255));
    logoLetter(cr, w * 0.22, h * 0.18, w * 0.62);
}

void closeButton(cairo_t* cr, double w, double h) {
    // The radius leaves one point free on each side: 13.5 for a 29-point image. At 29 x 29.5
    // points the width still decides it, so the circle keeps its size and only its centre moves
    // down, to 14.75.
    const double cx = w / 2, cy = h / 2, r = std::min(w, h) / 2 - 1;
    setColor(cr, rgb255(0, 0, 0));
    cairo_arc(cr, cx, cy, r, 0, 2 * M_PI);
    cairo_fill(cr);
    setColor(cr, rgb255(255, 255, 255));
    cairo_set_line_width(cr, 2.0);
    // The white ring is 2 wide and centred 1.5 inside the disc's edge, so it covers radii 11 to 13
    // of 13.5 and leaves half a point of black around it.
    cairo_arc(cr, cx, cy, r - 1.5, 0, 2 * M_PI);
    cairo_stroke(cr);
    const double arm = r * 0.38;
    cairo_set_line_width(cr, 2.5);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_move_to(cr, cx - arm, cy - arm);
    cairo_line_to(cr, cx + arm, cy + arm);
    cairo_move_to(cr, cx + arm, cy - arm);
    cairo_line_to(cr, cx - arm, cy + arm);
    cairo_stroke(cr);
}

void profile(cairo_t* cr, double w, double h) {
    setColor(cr, rgb255(232, 233, 236));
    // Painting the whole area first makes the picture opaque, which the RGB images made with this
    // function rely on.
    cairo_paint(cr);
    silhouette(cr, w, h, rgb255(159, 171, 193));
}

// A short pop: a low thump falling in pitch under a burst of noise, both dying
// away within a fraction of a second. 48 kHz, 16 bits, two channels.
Bytes popSound() {
    constexpr int kRate = 48000;
    // At 48000 frames a second this is 0.794 seconds.
    constexpr int kFrames = 38112;
    std::vector<std::int16_t> samples;
    samples.reserve(kFrames * 2);
    // A fixed seed gives the same noise in every run. The update below relies on unsigned
    // arithmetic wrapping at 32 bits.
    std::uint32_t noise = 0x2545F491u;
    double phase = 0;
    for (int i = 0; i < kFrames; ++i) {
        const double t = static_cast<double>(i) / kRate;
        // The first 2 ms, 96 frames, rise from silence, so the sound does not begin with a click.
        const double attack = std::min(1.0, t / 0.002);
        const double frequency = 90.0 + 420.0 * std::exp(-t * 40.0);
        // The pitch slides from 510 Hz towards 90 Hz; after 0.05 s it is about 147 Hz. The phase
        // is summed step by step because a sine of frequency times time would jump about as the
        // frequency changes.
        phase += 2 * M_PI * frequency / kRate;
        const double thump = std::sin(phase) * std::exp(-t * 9.0);
        noise = noise * 1664525u + 1013904223u;
        // The upper 24 bits, 0 to 16777215, become a value from -1 to just under 1.
        const double white = (static_cast<double>(noise >> 8) / 8388608.0) - 1.0;
        const double burst = white * std::exp(-t * 60.0);
        // The last 960 frames, 20 ms, fade out, so that the cut at the end is not heard.
        const double fadeOut = std::min(1.0, static_cast<double>(kFrames - i) / 960.0);
        const double value = attack * fadeOut * (0.62 * thump + 0.30 * burst);
        // The weights add up to 0.92, so the clamp is a guard for when they are changed. Scaling
        // by 32000 stays below the 16-bit limit of 32767.
        const auto sample = static_cast<std::int16_t>(std::lround(std::clamp(value, -1.0, 1.0) * 32000.0));
        // The same value goes to left and right, which alternate in the data.
        samples.push_back(sample);
        samples.push_back(sample);
    }

    Bytes out;
    // RIFF numbers are little-endian; writing them byte by byte makes the file independent of the
    // build machine.
    auto put32 = [&out](std::uint32_t v) {
        for (int s = 0; s < 32; s += 8) out.push_back(static_cast<std::uint8_t>(v >> s));
    };
    auto put16 = [&out](std::uint16_t v) {
        out.push_back(static_cast<std::uint8_t>(v));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    // Copies exactly four characters without the terminator, so shorter names carry their trailing
    // space, as in "fmt ".
    auto tag = [&out](const char* fourCC) { out.insert(out.end(), fourCC, fourCC + 4); };
    // An information chunk of the editor's kind stands before and after the
    // sound chunks: nothing that plays the file reads it.
    auto infoChunk = [&](const std::string& text) {
        // The text ends in a zero byte and is padded to an even length, as RIFF chunks must be.
        // "kt_embedded_assets" has 18 characters, 19 with the zero and 20 padded, so the LIST size
        // is 4 + 8 + 20 = 32: the INFO tag, the inner chunk's header and the text.
        std::string value = text + '\0';
        if (value.size() % 2) value += '\0';
        tag("LIST");
        put32(static_cast<std::uint32_t>(4 + 8 + value.size()));
        tag("INFO");
        tag("ISFT");
        put32(static_cast<std::uint32_t>(value.size()));
        out.insert(out.end(), value.begin(), value.end());
    };

    tag("RIFF");
    put32(0);  // filled in below
    tag("WAVE");
    infoChunk("kt_embedded_assets");
    tag("fmt ");
    // This size must match what follows: the fields take 16 bytes and the zeros after them 24.
    put32(40);
    put16(1);  // PCM
    put16(2);
    put32(kRate);
    // Bytes per second: a frame is two channels of two bytes, hence the 4 here and in the next
    // field.
    put32(kRate * 4);
    put16(4);
    put16(16);
    out.insert(out.end(), 24, 0);
    tag("data");
    // The vector counts both channels, so this is 76224 samples of two bytes, 152448 bytes. That
    // is even, so the chunk needs no padding.
    put32(static_cast<std::uint32_t>(samples.size() * 2));
    for (std::int16_t s : samples) put16(static_cast<std::uint16_t>(s));
    infoChunk("pop");
    // The RIFF size covers everything after its own first 8 bytes, so it can be filled in only
    // once the last chunk is there. Here it is 152572 of 152580 bytes.
    const auto riffSize = static_cast<std::uint32_t>(out.size() - 8);
    for (int b = 0; b < 4; ++b) out[4 + b] = static_cast<std::uint8_t>(riffSize >> (8 * b));
    return out;
}

// The user settings page's art ------------------------------------------------

// The network's name in lower case, "kith", drawn as white strokes whose
// letters are `h` tall (x-height 0.6 h), from (x, baseline).
void wordmark(cairo_t* cr, double x, double baseline, double h) {
    // Strokes are centred on their path, so the letters are offset by half a stroke to make their
    // outer edges, not their middles, land on x, the baseline and the x-height.
    const double w = h * 0.17, xh = h * 0.6, half = w / 2;
    cairo_save(cr);
    cairo_set_line_width(cr, w);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    // k
    cairo_move_to(cr, x + half, baseline - h);
    cairo_line_to(cr, x + half, baseline);
    cairo_move_to(cr, x + h * 0.52, baseline - xh);
    cairo_line_to(cr, x + w * 1.1, baseline - xh * 0.42);
    cairo_line_to(cr, x + h * 0.56, baseline);
    cairo_stroke(cr);
    // Each letter moves x on by its own width plus a gap; the next letter's coordinates start
    // again from there.
    x += h * 0.56 + h * 0.14;
    // i
    cairo_move_to(cr, x + half, baseline - xh);
    cairo_line_to(cr, x + half, baseline);
    cairo_stroke(cr);
    cairo_arc(cr, x + half, baseline - xh - h * 0.2, w * 0.62, 0, 2 * M_PI);
    cairo_fill(cr);
    x += w + h * 0.14;
    // t: a stem that turns right at its foot, and a crossbar
    cairo_move_to(cr, x + h * 0.16, baseline - h * 0.88);
    cairo_line_to(cr, x + h * 0.16, baseline - h * 0.16);
    // The foot ends half a stroke above the baseline, so that its lower edge rests on it.
    cairo_curve_to(cr, x + h * 0.16, baseline - half, x + h * 0.22, baseline - half, x + h * 0.40, baseline - half);
    cairo_move_to(cr, x, baseline - xh + half);
    cairo_line_to(cr, x + h * 0.38, baseline - xh + half);
    cairo_stroke(cr);
    x += h * 0.40 + h * 0.12;
    // h: a stem and an arch
    cairo_move_to(cr, x + half, baseline - h);
    cairo_line_to(cr, x + half, baseline);
    cairo_move_to(cr, x + half, baseline - xh * 0.55);
    cairo_curve_to(cr, x + half, baseline - xh * 0.9, x + h * 0.2, baseline - xh + half, x + h * 0.34,
                   baseline - xh + half);
    // The right leg's middle is half a stroke inside 0.56 h, which makes that the letter's outer
    // width.
    cairo_curve_to(cr, x + h * 0.5, baseline - xh + half, x + h * 0.56 - half, baseline - xh * 0.8, x + h * 0.56 - half,
                   baseline - xh * 0.5);
    cairo_line_to(cr, x + h * 0.56 - half, baseline);
    cairo_stroke(cr);
    cairo_restore(cr);
}

// The logo over the page: the wordmark with a faint darker copy beneath.
void settingsLogo(cairo_t* cr, double w, double h) {
    const double size = h * 0.8, width = size * 2.02;
    const double x = (w - width) / 2, baseline = h * 0.9;
    // The copy is drawn into a group first and then used as a mask, so only its coverage matters
    // and not its colour. Drawing the strokes directly at 35% could show darker spots where they
    // overlap.
    cairo_push_group(cr);
    wordmark(cr, x, baseline + 1, size);
    cairo_pattern_t* shadow = cairo_pop_group(cr);
    setColor(cr, rgb255(30, 45, 80), 0.35);
    cairo_mask(cr, shadow);
    // cairo_pop_group gives the caller the reference, so it is released here.
    cairo_pattern_destroy(shadow);
    setColor(cr, rgb255(255, 255, 255));
    wordmark(cr, x, baseline, size);
}

// A wide silver button: a rounded body with a brushed gradient, a thin rim
// and a light line under its top edge; pressed, the gradient turns over and
// darkens.
void silverButton(cairo_t* cr, double w, double h, bool pressed) {
    const double r = 8;
    cairo_pattern_t* body = cairo_pattern_create_linear(0, 0, 0, h);
    if (pressed) {
        cairo_pattern_add_color_stop_rgb(body, 0, 0.70, 0.72, 0.76);
        cairo_pattern_add_color_stop_rgb(body, 1, 0.84, 0.86, 0.89);
    } else {
        cairo_pattern_add_color_stop_rgb(body, 0, 0.97, 0.97, 0.98);
        cairo_pattern_add_color_stop_rgb(body, 0.5, 0.88, 0.89, 0.91);
        // Two stops this close together make a nearly hard edge across the middle: on a 44-point
        // button the colour changes between 22 and 22.88.
        cairo_pattern_add_color_stop_rgb(body, 0.52, 0.83, 0.85, 0.88);
        cairo_pattern_add_color_stop_rgb(body, 1, 0.77, 0.79, 0.83);
    }
    // The half-point inset puts the one-point rim exactly between 0 and 1, so it is neither cut
    // off at the edge nor blurred over two pixels at scale 1.
    roundedRect(cr, 0.5, 0.5, w - 1, h - 1, r);
    cairo_set_source(cr, body);
    // Keeps the outline for the rim's stroke below; a plain fill would discard it.
    cairo_fill_preserve(cr);
    cairo_pattern_destroy(body);
    setColor(cr, rgb255(92, 100, 118));
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    if (!pressed) {
        setColor(cr, rgb255(255, 255, 255), 0.9);
        // The line covers 1.25 to 2.25, just under the rim, and stops short of the rounded
        // corners.
        cairo_move_to(cr, r, 1.75);
        cairo_line_to(cr, w - r, 1.75);
        cairo_stroke(cr);
    }
}

// The page's background: the page blue, lighter at the top, with a soft
// glow where the logo stands and a few faint rings, placed the same for
// every size so that the portrait and landscape pictures belong together.
void settingsBackground(cairo_t* cr, double w, double h) {
    cairo_pattern_t* ground = cairo_pattern_create_linear(0, 0, 0, h);
    cairo_pattern_add_color_stop_rgb(ground, 0, 84 / 255.0, 113 / 255.0, 176 / 255.0);
    cairo_pattern_add_color_stop_rgb(ground, 0.45, 59 / 255.0, 89 / 255.0, 152 / 255.0);
    cairo_pattern_add_color_stop_rgb(ground, 1, 42 / 255.0, 64 / 255.0, 116 / 255.0);
    cairo_set_source(cr, ground);
    cairo_paint(cr);
    cairo_pattern_destroy(ground);

    // The centre's height and the radius are in points and do not grow with the page, so the glow
    // stays behind the logo. Beyond the radius the last stop, fully transparent, continues, so
    // painting the whole page changes nothing there.
    cairo_pattern_t* glow = cairo_pattern_create_radial(w / 2, 68, 0, w / 2, 68, 190);
    cairo_pattern_add_color_stop_rgba(glow, 0, 1, 1, 1, 0.16);
    cairo_pattern_add_color_stop_rgba(glow, 1, 1, 1, 1, 0);
    cairo_set_source(cr, glow);
    cairo_paint(cr);
    cairo_pattern_destroy(glow);

    struct Ring {
        double x, y, r;  // x and y as shares of the width and height
    };
    // Centres scale with the page but radii do not. On a 320 x 480 page the first ring is centred
    // at 25.6, 105.6 with radius 60, so the left edge cuts it off.
    const Ring rings[] = {{0.08, 0.22, 60}, {0.92, 0.12, 44}, {0.85, 0.62, 80}, {0.15, 0.80, 50}, {0.55, 0.92, 36}};
    cairo_set_line_width(cr, 3);
    for (const Ring& ring : rings) {
        setColor(cr, rgb255(255, 255, 255), 0.06);
        cairo_arc(cr, ring.x * w, ring.y * h, ring.r, 0, 2 * M_PI);
        cairo_fill(cr);
        setColor(cr, rgb255(255, 255, 255), 0.08);
        // Each ring is a faint disc with a line at 0.8 of its radius, 48 inside the disc of 60.
        cairo_arc(cr, ring.x * w, ring.y * h, ring.r * 0.8, 0, 2 * M_PI);
        cairo_stroke(cr);
    }
}

// Baseline JPEG of the opaque surface, at quality 90; nothing when it
// cannot be encoded.
Bytes encodeJPEG(cairo_surface_t* surface) {
    cairo_surface_flush(surface);
    platform::Result<Bytes> bytes =
        platform::encodeJPEG({.width = cairo_image_surface_get_width(surface),
                              .height = cairo_image_surface_get_height(surface),
                              .layout = platform::JPEGLayout::XRGB32,
                              .pixels = cairo_image_surface_get_data(surface),
                              .stride = static_cast<std::size_t>(cairo_image_surface_get_stride(surface))},
                             90);
    if (!bytes) {
        std::cerr << "kt_embedded_assets: " << bytes.error().localizedDescription() << "\n";
        return {};
    }
    return std::move(*bytes);
}

// Does not create folders. A path that cannot be opened gives false too, as a write to a failed
// stream does nothing.
bool writeFile(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(file);
}

// Returns the process's exit status. Existing files are overwritten, and a folder that is already
// there is not an error.
int writeUserSettingsBundle(const std::filesystem::path& dir) {
    const std::filesystem::path bundle = dir / "KTUserSettingsViewResources.bundle";
    const std::filesystem::path images = bundle / "images";
    std::error_code error;
    std::filesystem::create_directories(images, error);
    if (error) {
        std::cerr << "kt_embedded_assets: cannot make " << images << ": " << error.message() << "\n";
        return 1;
    }
    // Collects the results with &=, which still runs its right-hand side after a failure, so one
    // bad file does not stop the others; the status is decided at the end.
    bool ok = true;
    const std::string info =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n"
        "\t<key>CFBundleIdentifier</key>\n\t<string>org.example.kith.KTUserSettingsViewResources</string>\n"
        "\t<key>CFBundleName</key>\n\t<string>KTUserSettingsViewResources</string>\n"
        "</dict>\n</plist>\n";
    ok &= writeFile(bundle / "Info.plist", Bytes(info.begin(), info.end()));
    for (int s : {1, 2}) {
        const double scale = s;
        const std::string suffix = s == 2 ? "@2x" : "";
        auto png = [&](const std::string& name, int w, int h,
                       const std::function<void(cairo_t*, double, double)>& draw) {
            // Sizes here are in points and multiplied by the scale, so the 120 x 50 logo becomes
            // 240 x 100 pixels in its @2x file.
            ok &= writeFile(images / (name + suffix + ".png"), drawImage(w * s, h * s, scale, ColorType::RGBA, draw));
        };
        png("kith-logo", 120, 50, settingsLogo);
        png("silver-button-normal", 280, 44, [](cairo_t* cr, double w, double h) { silverButton(cr, w, h, false); });
        png("silver-button-pressed", 280, 44, [](cairo_t* cr, double w, double h) { silverButton(cr, w, h, true); });
        struct Background {
            const char* name;
            int w, h;
        };
        for (const Background& b : {Background{"loginBackgroundIPhonePortrait", 320, 480},
                                    Background{"loginBackgroundIPhoneLandscape", 480, 320},
                                    Background{"loginBackgroundIPadPortrait", 768, 1024},
                                    Background{"loginBackgroundIPadLandscape", 1024, 768}}) {
            cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, b.w * s, b.h * s);
            cairo_t* cr = cairo_create(surface);
            cairo_scale(cr, scale, scale);
            settingsBackground(cr, b.w, b.h);
            cairo_destroy(cr);
            const Bytes jpeg = encodeJPEG(surface);
            // An empty result means that encoding failed; it counts as a failure and no empty file
            // is written.
            ok &= !jpeg.empty() && writeFile(images / (std::string(b.name) + suffix + ".jpg"), jpeg);
            cairo_surface_destroy(surface);
        }
    }
    if (!ok) {
        std::cerr << "kt_embedded_assets: cannot write into " << bundle << "\n";
        return 1;
    }
    return 0;
}

// The symbol has to be unique, since it names both the array and its length in the generated
// source.
struct Asset {
    std::string symbol;  // kKT<symbol>
    std::string file;    // for the preview folder
    Bytes bytes;
};

void writeArray(std::ostream& out, const Asset& asset) {
    // A const at namespace scope is local to its source file in C++, so the extern declaration
    // before it is what lets other files link to the array. The length below needs the same.
    out << "extern const unsigned char kKT" << asset.symbol << "[];\n";
    out << "const unsigned char kKT" << asset.symbol << "[] = {";
    for (std::size_t i = 0; i < asset.bytes.size(); ++i) {
        if (i % 20 == 0) out << "\n   ";
        // The cast prints the byte as a number; without it the stream would write it as a
        // character.
        out << ' ' << static_cast<unsigned>(asset.bytes[i]) << ',';
    }
    out << "\n};\n";
    out << "extern const std::size_t kKT" << asset.symbol << "Length;\n";
    out << "const std::size_t kKT" << asset.symbol << "Length = " << asset.bytes.size() << ";\n\n";
}

}  // namespace

int main(int argc, char** argv) {
    // Must be tested before the other form, which also allows three arguments and would take the
    // option for an output file.
    if (argc == 3 && std::string(argv[1]) == "--user-settings-bundle") {
        const int status = writeUserSettingsBundle(argv[2]);
        // Frees cairo's cached data, so it must come after all surfaces, contexts and patterns are
        // gone.
        cairo_debug_reset_static_data();
        return status;
    }
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: kt_embedded_assets OUT.cpp [PREVIEW_DIR]\n"
                     "       kt_embedded_assets --user-settings-bundle DIR\n";
        return 2;
    }
    using std::placeholders::_1;
    using std::placeholders::_2;
    using std::placeholders::_3;
    const RGB likeBlue = rgb255(66, 93, 175), likeBlueSelected = rgb255(124, 143, 200);
    const RGB loginBlue = rgb255(59, 89, 152), loginBluePressed = rgb255(47, 71, 122);
    // The colour is captured by value because the returned function outlives this call.
    auto square = [](RGB c) { return [c](cairo_t* cr, double w, double h) { roundedSquare(cr, w, h, c); }; };
    auto login = [](RGB c) { return [c](cairo_t* cr, double w, double h) { loginButton(cr, w, h, c); }; };

    std::vector<Asset> assets;
    auto image = [&](const std::string& name, int w, int h, double scale, ColorType type,
                     const std::function<void(cairo_t*, double, double)>& draw) {
        const bool retina = scale == 2.0;
        assets.push_back({name + (retina ? "RetinaPNG" : "PNG"), name + (retina ? "@2x.png" : ".png"),
                          drawImage(w, h, scale, type, draw)});
    };
    for (double scale : {1.0, 2.0}) {
        const int s = static_cast<int>(scale);
        image("LikeButtonBackground", 7 * s, 7 * s, scale, ColorType::RGBA, square(likeBlue));
        image("LikeButtonBackgroundSelected", 7 * s, 7 * s, scale, ColorType::RGBA, square(likeBlueSelected));
        image("LikeButtonIcon", 50 * s, 50 * s, scale, ColorType::RGBA, likeIcon);
        image("LikeButtonIconSelected", 50 * s, 50 * s, scale, ColorType::RGBA, checkMark);
        image("LoginViewButton", 46 * s, 46 * s, scale, ColorType::RGBA, login(loginBlue));
        image("LoginViewButtonPressed", 46 * s, 46 * s, scale, ColorType::RGBA, login(loginBluePressed));
    }
    // The double-resolution close button is one pixel taller than twice the
    // standard one.
    image("DialogClose", 29, 29, 1.0, ColorType::RGBA, closeButton);
    image("DialogClose", 58, 59, 2.0, ColorType::RGBA, closeButton);
    // One flat colour, so the palette has a single entry. Art with smoothed edges could go over
    // the 256-colour limit and end the program.
    image("PlacePickerViewGenericPlace", 50, 50, 1.0, ColorType::Palette, [](cairo_t* cr, double, double) {
        setColor(cr, rgb255(205, 213, 226));
        cairo_paint(cr);
    });
    image("ProfilePictureViewBlankProfilePortrait", 200, 240, 1.0, ColorType::RGB, profile);
    image("ProfilePictureViewBlankProfileSquare", 200, 200, 1.0, ColorType::RGB, profile);
    image("FriendPickerViewDefault", 50, 50, 1.0, ColorType::RGBA, profile);
    assets.push_back({"LikeButtonPopWAV", "LikeButtonPop.wav", popSound()});

    // Opened only after all assets are built, so an encoding failure leaves an existing output
    // file as it was.
    std::ofstream out(argv[1], std::ios::binary);
    out << "// Written by kt_embedded_assets: the social client's images and sound.\n"
           "#include <cstddef>\n\n";
    for (const auto& asset : assets) writeArray(out, asset);
    // Closing writes out what is still buffered, so the check after it catches a full disk as
    // well.
    out.close();
    if (!out) {
        std::cerr << "kt_embedded_assets: cannot write " << argv[1] << "\n";
        return 1;
    }
    if (argc == 3) {
        for (const auto& asset : assets) {
            // The stream does not create folders, so the preview folder must already exist.
            std::ofstream file(std::string(argv[2]) + "/KT" + asset.file, std::ios::binary);
            file.write(reinterpret_cast<const char*>(asset.bytes.data()),
                       static_cast<std::streamsize>(asset.bytes.size()));
        }
    }
    cairo_debug_reset_static_data();
    return 0;
}
