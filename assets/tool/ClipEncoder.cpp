/*
 * Draws a clip frame by frame with cairo and pipes the raw pixels into an ffmpeg process that
 * writes an MP4. The command line fixes size, pixel order and rate in advance, so each frame must
 * arrive as exactly the bytes it announces. One surface and one byte buffer are reused for all
 * frames. The clip is complete only once the encoder has seen the end of its input and exited with
 * 0.
 */
#include "assets/tool/ClipEncoder.h"

#include <algorithm>
#include <string>
#include <vector>

#include "assets/animals/AnimalArt.h"
#include "assets/tool/BundleUtil.h"

namespace knot_assets {

namespace fs = std::filesystem;

void encodeClip(const BundleContext& context, const fs::path& path, int width, int height, int frameCount,
                const FramePainter& paint, const fs::path& soundTrack) {
    // The yuv420p output stores colour at half resolution both ways, which needs even sides:
    // 640x360 passes, 641x360 is refused.
    if (width <= 0 || height <= 0 || width % 2 || height % 2 || frameCount <= 0)
        throw BuildError("bad clip format for " + path.string());
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) throw BuildError("cannot make folder " + path.parent_path().string() + ": " + ec.message());

    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    // One encoder thread and no scene-cut or look-ahead decisions: x264's
    // output then depends on the frames alone. The bit-exact flags keep the
    // encoder's version and any time out of the container.
    std::vector<std::string> argv = {context.ffmpeg, "-hide_banner", "-nostats", "-loglevel", "error",
                                     "-f",           "rawvideo",     "-pix_fmt", "bgra",      "-video_size",
                                     size,           "-framerate",   "24",       "-i",        "pipe:0"};
    // With a second input the streams are mapped explicitly, video from the pipe and audio from
    // the file. This comes before the output options, as ffmpeg expects every input ahead of them.
    if (soundTrack.empty()) {
        argv.push_back("-an");
    } else {
        // The native AAC encoder, one thread: the same samples give the same bytes.
        argv.insert(argv.end(), {"-i", soundTrack.string(), "-map", "0:v", "-map", "1:a", "-c:a", "aac", "-b:a", "64k",
                                 "-ac", "1", "-flags:a", "+bitexact"});
    }
    // A key frame interval of 1 makes every frame decodable by itself, so a player can seek to any
    // frame or step backwards. The output rate equals the input rate, so no frame is dropped or
    // doubled.
    argv.insert(argv.end(), {"-c:v",
                             "libx264",
                             "-preset",
                             "veryfast",
                             "-crf",
                             "26",
                             "-g",
                             "1",
                             "-keyint_min",
                             "1",
                             "-sc_threshold",
                             "0",
                             "-bf",
                             "0",
                             "-threads",
                             "1",
                             "-x264-params",
                             "threads=1:lookahead-threads=1:sliced-threads=0:rc-lookahead=0",
                             "-pix_fmt",
                             "yuv420p",
                             "-r",
                             "24",
                             "-fflags",
                             "+bitexact",
                             "-flags:v",
                             "+bitexact",
                             "-map_metadata",
                             "-1",
                             "-map_chapters",
                             "-1",
                             "-movflags",
                             "+faststart",
                             "-f",
                             "mp4",
                             "-y",
                             path.string()});
    // Started before any drawing; if a later step throws, its destructor kills and reaps ffmpeg.
    ChildProcess encoder(argv, ChildProcess::Input::Pipe);

    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    // Rows of the surface are written out without their padding.
    const int stride = cairo_image_surface_get_stride(surface);
    // At 640x360 a row is 2560 bytes and a frame 921600. ffmpeg splits the stream by byte count
    // alone, so stray padding would shift every following row.
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
    std::string frameBytes(rowBytes * static_cast<std::size_t>(height), '\0');
    try {
        for (int frame = 0; frame < frameCount; ++frame) {
            cairo_save(cr);
            // SOURCE replaces the pixels instead of blending, so nothing of the previous frame
            // remains.
            cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
            cairo_set_source_rgb(cr, 1, 1, 1);
            cairo_paint(cr);
            cairo_restore(cr);
            // The save and restore keep the painter's transforms and clip from reaching the stamp
            // or the next frame.
            cairo_save(cr);
            paint(cr, frame);
            cairo_restore(cr);
            if (context.frameStamps) drawFrameStamp(cr, height, frame);
            // A cairo context keeps its first error, so one check after all the drawing catches a
            // failure in any step before it.
            if (cairo_status(cr) != CAIRO_STATUS_SUCCESS)
                throw BuildError(std::string("drawing ") + path.filename().string() + ": " +
                                 cairo_status_to_string(cairo_status(cr)));
            // Finishes pending drawing before the pixels are read directly.
            cairo_surface_flush(surface);
            const unsigned char* data = cairo_image_surface_get_data(surface);
            for (int y = 0; y < height; ++y)
                std::copy_n(data + static_cast<std::size_t>(y) * stride, rowBytes, frameBytes.data() + rowBytes * y);
            encoder.write(frameBytes);
        }
    } catch (...) {
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
        throw;
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    // Reached only after all frames are written: closing the pipe tells ffmpeg the clip is over,
    // and a non-zero exit becomes a BuildError.
    encoder.finish();
}

}  // namespace knot_assets
