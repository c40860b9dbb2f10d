/*
 * Draws numbered pictures, encodes them into a movie file, and reads the numbers back from decoded
 * pictures or luma planes. writeTestClip sets up streams, opens the file, writes the header, then
 * draws and encodes frame by frame, drains the encoder, adds the optional tone and ends with the
 * trailer; a Writer on its stack holds the library objects so an early return releases them.
 * drawFrame and readCode share kCells and kCodeShare, and the code reads back only while both use
 * the same layout. The remaining helpers run the ffmpeg command and advance the main queue and the
 * virtual display.
 */
#include "support/platform/TestClip.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/RunLoop.h"
#include "support/TestSupport.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace media_test {

namespace {

constexpr int kCells = 10;          // guard, eight bits, guard
constexpr double kCodeShare = 0.6;  // of the height, from the top
// White and black are the ends of video-range luma, 219 levels apart, well above the gap of 100
// between guards that readCode asks for.
constexpr std::uint8_t kWhite = 235, kBlack = 16, kDigitBack = 60, kDigitInk = 200;

// Segments a..g of a seven-segment digit, bit 0 = a.
constexpr std::uint8_t kDigitSegments[10] = {0x3f, 0x06, 0x5b, 0x4f, 0x66, 0x6d, 0x7d, 0x07, 0x7f, 0x6f};

// A view of a luma plane that it does not own. fill covers x0 to x1 and y0 to y1 with the end
// values left out, and does not clip, so callers must keep the rectangle inside the plane.
struct Luma {
    std::uint8_t* data;
    int stride;
    void fill(int x0, int y0, int x1, int y1, std::uint8_t v) const {
        for (int y = y0; y < y1; ++y) std::fill(data + y * stride + x0, data + y * stride + x1, v);
    }
};

// Paints the lit strokes over whatever is there, so the background has to be filled first. The
// digit indexes a table of ten and must be 0 to 9. A box 14 wide and 29 high at y 62 gets strokes
// 2 thick, with the middle bar on rows 75 and 76.
void drawDigit(const Luma& luma, int digit, int x, int y, int w, int h) {
    const int t = std::max(2, w / 5);
    const int mid = y + h / 2;
    const struct {
        int x0, y0, x1, y1;
    } segments[7] = {
        {x, y, x + w, y + t},                      // a
        {x + w - t, y, x + w, mid},                // b
        {x + w - t, mid, x + w, y + h},            // c
        {x, y + h - t, x + w, y + h},              // d
        {x, mid, x + t, y + h},                    // e
        {x, y, x + t, mid},                        // f
        {x, mid - t / 2, x + w, mid - t / 2 + t},  // g
    };
    for (int s = 0; s < 7; ++s)
        if (kDigitSegments[digit] & (1 << s))
            luma.fill(segments[s].x0, segments[s].y0, segments[s].x1, segments[s].y1, kDigitInk);
}

// Rings that drift across the picture, in luma and chroma: faint (a few
// levels) over the code, whose cells keep their reading.
void drawTexture(AVFrame* frame, int number) {
    const int w = frame->width, h = frame->height;
    const int codeBottom = static_cast<int>(h * kCodeShare);
    const double t = number * 0.35;
    for (int y = 0; y < h; ++y) {
        std::uint8_t* row = frame->data[0] + y * frame->linesize[0];
        // The two waves together stay within -2 to 2 and are halved below, so this is the largest
        // change in levels: over the code, black 16 stays within 10 to 22 and white 235 within 229
        // to 241.
        const int amplitude = y < codeBottom ? 6 : 40;
        for (int x = 0; x < w; ++x) {
            const double v = std::sin(x * 0.031 + t) * std::cos(y * 0.027 - t * 0.7) + std::sin((x + y) * 0.011 + t);
            // Adds to the level already in the row, so drawFrame must have painted this frame
            // first.
            row[x] = static_cast<std::uint8_t>(std::clamp(row[x] + static_cast<int>(amplitude * v / 2), 0, 255));
        }
    }
    // Chroma has half the rows and columns, rounded up for odd sizes. It is replaced here, not
    // added to, and starts at half of codeBottom, so the code above stays grey.
    for (int plane = 1; plane < 3; ++plane)
        for (int y = codeBottom / 2; y < (h + 1) / 2; ++y) {
            std::uint8_t* row = frame->data[plane] + y * frame->linesize[plane];
            for (int x = 0; x < (w + 1) / 2; ++x)
                row[x] = static_cast<std::uint8_t>(128 + 40 * std::sin(x * 0.05 * plane + y * 0.03 + t));
        }
}

void drawFrame(AVFrame* frame, int number) {
    const int w = frame->width, h = frame->height;
    Luma luma{frame->data[0], frame->linesize[0]};
    const int codeBottom = static_cast<int>(h * kCodeShare);
    for (int cell = 0; cell < kCells; ++cell) {
        // Cell 1 takes bit 7 and cell 8 takes bit 0: number 5 turns cells 6 and 8 white. Higher
        // bits of the number are dropped.
        bool white = cell == 0 || (cell < kCells - 1 && (number >> (kCells - 2 - cell)) & 1);
        // Each edge is computed from the full width, so neighbouring cells meet without gaps even
        // when the width is not a multiple of ten, and the last one ends exactly at w.
        luma.fill(cell * w / kCells, 0, (cell + 1) * w / kCells, codeBottom, white ? kWhite : kBlack);
    }
    luma.fill(0, codeBottom, w, h, kDigitBack);
    // In a 160 by 96 picture the code ends at row 57, which leaves 39 rows: digits 29 high and 14
    // wide, 7 apart, starting at x 52 and y 62.
    const int digitH = (h - codeBottom) * 3 / 4, digitW = digitH / 2, gap = digitW / 2;
    const int y = codeBottom + (h - codeBottom - digitH) / 2;
    int x = (w - (3 * digitW + 2 * gap)) / 2;
    for (int d : {number / 100 % 10, number / 10 % 10, number % 10}) {
        drawDigit(luma, d, x, y, digitW, digitH);
        x += digitW + gap;
    }
    // 128 is neutral chroma, which makes the picture grey.
    for (int plane = 1; plane < 3; ++plane)
        for (int row = 0; row < (h + 1) / 2; ++row)
            std::fill(frame->data[plane] + row * frame->linesize[plane],
                      frame->data[plane] + row * frame->linesize[plane] + (w + 1) / 2, 128);
}

std::string averror(const char* what, int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return std::string(what) + ": " + text;
}

// Owns the contexts, frames and packet of one clip. The pointers start as null, so the destructor
// can run after a failure at any step. The streams belong to the format context and go with it.
struct Writer {
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    AVStream* stream = nullptr;
    // The sound track, when there is one.
    AVCodecContext* audioCodec = nullptr;
    AVFrame* audioFrame = nullptr;
    AVStream* audioStream = nullptr;
    bool fileOpen = false;

    ~Writer() {
        av_packet_free(&packet);
        av_frame_free(&frame);
        av_frame_free(&audioFrame);
        avcodec_free_context(&codec);
        avcodec_free_context(&audioCodec);
        // The file handle is reached through the format context, so it has to be closed before
        // that context is freed.
        if (fileOpen) avio_closep(&format->pb);
        avformat_free_context(format);
    }

    // Sends `f` (null: the end) to `c` and writes what comes out into `s`.
    std::string encode(AVCodecContext* c, AVStream* s, AVFrame* f) {
        int r = avcodec_send_frame(c, f);
        if (r < 0) return averror("send frame", r);
        for (;;) {
            r = avcodec_receive_packet(c, packet);
            // EAGAIN means the encoder wants another frame before it gives more, and EOF that it
            // is drained after the null frame; both are a normal end of this call.
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return "";
            if (r < 0) return averror("receive packet", r);
            // The encoder counts in its own ticks, while the muxer may have chosen another time
            // base when the header was written. Frame 12 at 24 fps is half a second, which is 6144
            // in a stream of 1/12288 s.
            av_packet_rescale_ts(packet, c->time_base, s->time_base);
            packet->stream_index = s->index;
            // The muxer takes over the packet's data and leaves the packet blank, so the next
            // round can reuse it.
            r = av_interleaved_write_frame(format, packet);
            if (r < 0) return averror("write packet", r);
        }
    }
    std::string encode(AVFrame* f) { return encode(codec, stream, f); }

    // Has to run before the header is written, since the header describes the streams. writeTone
    // later relies on the encoder opened here.
    std::string addAudioStream() {
        const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
        if (!aac) return "no AAC encoder";
        audioStream = avformat_new_stream(format, nullptr);
        audioCodec = avcodec_alloc_context3(aac);
        if (!audioStream || !audioCodec) return "out of memory";
        audioCodec->sample_fmt = AV_SAMPLE_FMT_FLTP;
        audioCodec->sample_rate = 44100;
        av_channel_layout_default(&audioCodec->ch_layout, 1);
        audioCodec->bit_rate = 64000;
        // One tick per sample, so a frame's pts is simply the index of its first sample.
        audioCodec->time_base = AVRational{1, 44100};
        // Such containers keep the codec's setup data in their header. The flag must be set before
        // the encoder opens, so that the parameters copied afterwards include that data.
        if (format->oformat->flags & AVFMT_GLOBALHEADER) audioCodec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        int r = avcodec_open2(audioCodec, aac, nullptr);
        if (r < 0) return averror("open audio encoder", r);
        r = avcodec_parameters_from_context(audioStream->codecpar, audioCodec);
        if (r < 0) return averror("audio parameters", r);
        audioStream->time_base = audioCodec->time_base;
        return "";
    }

    // A tone of `hz` for `seconds`, in the encoder's frame size.
    std::string writeTone(double hz, double seconds) {
        audioFrame = av_frame_alloc();
        if (!audioFrame) return "out of memory";
        const int rate = audioCodec->sample_rate;
        // 48 pictures at 24 fps last 2 s, or 88200 samples. With frames of 1024 samples that makes
        // 86 full ones and a last one of 136.
        const int total = static_cast<int>(seconds * rate);
        const int size = audioCodec->frame_size > 0 ? audioCodec->frame_size : 1024;
        for (int start = 0; start < total; start += size) {
            // Lets go of the previous buffer, which the encoder may still hold, and resets the
            // fields; that is why format, rate, layout and buffer are set again for each frame.
            av_frame_unref(audioFrame);
            audioFrame->format = audioCodec->sample_fmt;
            audioFrame->sample_rate = rate;
            audioFrame->nb_samples = std::min(size, total - start);
            int r = av_channel_layout_copy(&audioFrame->ch_layout, &audioCodec->ch_layout);
            if (r < 0) return averror("audio layout", r);
            r = av_frame_get_buffer(audioFrame, 0);
            if (r < 0) return averror("audio buffer", r);
            // The format is planar float with one channel, so plane 0 holds the whole sound. The
            // phase below uses start + i, which keeps the sine unbroken from frame to frame.
            auto* samples = reinterpret_cast<float*>(audioFrame->data[0]);
            for (int i = 0; i < audioFrame->nb_samples; ++i)
                samples[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * hz * (start + i) / rate));
            audioFrame->pts = start;
            if (auto e = encode(audioCodec, audioStream, audioFrame); !e.empty()) return e;
        }
        return encode(audioCodec, audioStream, nullptr);
    }
};

}  // namespace

std::string ffmpeg(std::vector<std::string> args) {
    args.insert(args.begin(), {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y"});
    std::vector<char*> argv;
    // argv points into the strings of args, which must not change or go away until the spawn call
    // has returned.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp returns its error code instead of setting errno, so strerror gets rc.
    if (const int rc = posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ); rc != 0)
        return std::string("ffmpeg cannot be run: ") + std::strerror(rc);
    int status = 0;
    // Waits until the child is gone. The text carries the raw wait status, not the exit code: on
    // Linux an exit code of 1 shows as 256.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "ffmpeg failed: " + std::to_string(status);
    return "";
}

std::string writeTestClip(const std::string& path, const ClipOptions& o) {
    if (o.frames < 1 || o.frames > 65536) return "frame count out of range";
    // Only ever makes the log quieter; the level is global to the process and stays so after the
    // call.
    if (av_log_get_level() > AV_LOG_ERROR) av_log_set_level(AV_LOG_ERROR);  // encoder statistics are noise here
    Writer w;
    // The container is named outright, so the path's extension does not choose it.
    int r = avformat_alloc_output_context2(&w.format, nullptr, o.codec ? "mov" : "mp4", path.c_str());
    if (r < 0) return averror("output", r);

    const AVCodec* encoder = avcodec_find_encoder_by_name(o.codec ? o.codec : "libx264");
    const bool x264 = !o.codec && encoder != nullptr;
    // Only the default codec has a fallback. A codec asked for by name that is missing ends in the
    // error below.
    if (!encoder && !o.codec) encoder = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    if (!encoder) return "no video encoder";
    w.stream = avformat_new_stream(w.format, nullptr);
    w.codec = avcodec_alloc_context3(encoder);
    if (!w.stream || !w.codec) return "out of memory";
    w.codec->width = o.width;
    w.codec->height = o.height;
    // One tick per picture, which lets the frame index serve as pts.
    w.codec->time_base = AVRational{1, o.fps};
    w.codec->framerate = AVRational{o.fps, 1};
    w.codec->pix_fmt = o.codec ? AV_PIX_FMT_RGB24 : AV_PIX_FMT_YUV420P;
    w.codec->gop_size = o.gop;
    w.codec->max_b_frames = o.bFrames;
    w.codec->thread_count = 1;
    if (x264) {
        av_opt_set(w.codec->priv_data, "preset", "veryfast", 0);
        av_opt_set(w.codec->priv_data, "crf", "18", 0);
        // Without this x264 may put extra key frames at sudden changes of picture, and the
        // distance between key frames would no longer be o.gop.
        if (o.gop > 1) av_opt_set(w.codec->priv_data, "x264-params", "scenecut=0", 0);
    } else {
        w.codec->flags |= AV_CODEC_FLAG_QSCALE;
        // The field counts in lambda units; the factor converts a quantiser of 3 into them.
        w.codec->global_quality = FF_QP2LAMBDA * 3;
    }
    if (w.format->oformat->flags & AVFMT_GLOBALHEADER) w.codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    r = avcodec_open2(w.codec, encoder, nullptr);
    if (r < 0) return averror("open encoder", r);
    r = avcodec_parameters_from_context(w.stream->codecpar, w.codec);
    if (r < 0) return averror("parameters", r);
    w.stream->time_base = w.codec->time_base;
    w.stream->avg_frame_rate = w.codec->framerate;

    if (o.toneHz > 0)
        if (auto e = w.addAudioStream(); !e.empty()) return e;

    r = avio_open(&w.format->pb, path.c_str(), AVIO_FLAG_WRITE);
    if (r < 0) return averror("open file", r);
    // From here on the destructor closes the file, on early returns too.
    w.fileOpen = true;
    r = avformat_write_header(w.format, nullptr);
    if (r < 0) return averror("header", r);

    w.frame = av_frame_alloc();
    w.packet = av_packet_alloc();
    if (!w.frame || !w.packet) return "out of memory";
    // Pictures are drawn as YUV 4:2:0 whatever the codec, because the drawing code writes planes 0
    // to 2 directly.
    w.frame->format = AV_PIX_FMT_YUV420P;
    w.frame->width = o.width;
    w.frame->height = o.height;
    r = av_frame_get_buffer(w.frame, 0);
    if (r < 0) return averror("frame buffer", r);
    // A codec of RGB pictures gets the drawn frame converted.
    std::unique_ptr<AVFrame, void (*)(AVFrame*)> rgb(nullptr, [](AVFrame* f) { av_frame_free(&f); });
    std::unique_ptr<SwsContext, void (*)(SwsContext*)> toRGB(nullptr, sws_freeContext);
    if (o.codec) {
        rgb.reset(av_frame_alloc());
        toRGB.reset(sws_getContext(o.width, o.height, AV_PIX_FMT_YUV420P, o.width, o.height, AV_PIX_FMT_RGB24,
                                   SWS_BILINEAR, nullptr, nullptr, nullptr));
        if (!rgb || !toRGB) return "out of memory";
        rgb->format = AV_PIX_FMT_RGB24;
        rgb->width = o.width;
        rgb->height = o.height;
        r = av_frame_get_buffer(rgb.get(), 0);
        if (r < 0) return averror("frame buffer", r);
    }
    for (int n = 0; n < o.frames; ++n) {
        // The encoder may still refer to the buffer of an earlier frame, for instance while it
        // reorders B-frames. Drawing into it then would alter a picture that is not coded yet.
        r = av_frame_make_writable(w.frame);
        if (r < 0) return averror("writable", r);
        drawFrame(w.frame, n);
        if (o.texture) drawTexture(w.frame, n);
        AVFrame* coded = w.frame;
        if (o.codec) {
            // An encoder that keeps the last frame to code the next against
            // holds a reference to its buffer.
            r = av_frame_make_writable(rgb.get());
            if (r < 0) return averror("writable", r);
            sws_scale(toRGB.get(), w.frame->data, w.frame->linesize, 0, o.height, rgb->data, rgb->linesize);
            coded = rgb.get();
        }
        coded->pts = n;
        if (auto e = w.encode(coded); !e.empty()) return e;
    }
    // Pictures the encoder still holds back come out only now; they must be written before the
    // trailer.
    if (auto e = w.encode(nullptr); !e.empty()) return e;
    if (o.toneHz > 0)
        if (auto e = w.writeTone(o.toneHz, static_cast<double>(o.frames) / o.fps); !e.empty()) return e;
    r = av_write_trailer(w.format);
    if (r < 0) return averror("trailer", r);
    return "";
}

namespace {

// The number in the code whose picture is `width` x `height` at (x, y),
// reading each pixel's brightness with `luma(px, py)`.
template <class Luma>
int readCode(const Luma& luma, int x, int y, int width, int height) {
    // Cut off the same way as in drawFrame, so the box passed in must match the whole drawn
    // picture, digits included.
    const int codeH = static_cast<int>(height * kCodeShare);
    // The mean brightness of the middle half of a cell.
    auto cellLuma = [&](int cell) {
        const int x0 = x + cell * width / kCells, x1 = x + (cell + 1) * width / kCells;
        // Leaving out a quarter on each side keeps blurred edges between cells out of the mean. At
        // width 160, cell 3 spans 48 to 64 and is read from 52 to 60.
        const int cx0 = x0 + (x1 - x0) / 4, cx1 = x1 - (x1 - x0) / 4;
        const int cy0 = y + codeH / 4, cy1 = y + codeH * 3 / 4;
        long sum = 0, n = 0;
        for (int py = cy0; py < cy1; ++py)
            for (int px = cx0; px < std::max(cx1, cx0 + 1); ++px) {
                sum += luma(px, py);
                ++n;
            }
        return n ? static_cast<int>(sum / n) : 0;
    };
    // The guards give the white and black of this very picture, so a shift in brightness or
    // contrast moves the threshold with it. Guards less than 100 levels apart count as no code.
    const int white = cellLuma(0), black = cellLuma(kCells - 1);
    if (white - black < 100) return -1;
    const int threshold = (white + black) / 2;
    int number = 0;
    for (int cell = 1; cell < kCells - 1; ++cell) {
        // With guards at 255 and 0, a mean of 230 reads as 1 and 30 as 0, while 120 rejects the
        // whole code.
        int v = cellLuma(cell);
        // A cell far from both guards is not part of a code.
        if (std::abs(v - white) > 40 && std::abs(v - black) > 40) return -1;
        // The high bit comes first, matching drawFrame: each cell doubles what was read so far and
        // adds its own bit.
        number = number * 2 + (v > threshold ? 1 : 0);
    }
    return number;
}

}  // namespace

int readFrameNumber(const platform::Picture& picture, int x, int y, int width, int height) {
    // Twenty pixels of width give each cell at least two columns, and the box must lie wholly
    // inside the picture because readCode does not check its coordinates.
    if (width < kCells * 2 || height < 8 || x < 0 || y < 0 || x + width > picture.width || y + height > picture.height)
        return -1;
    return readCode(
        [&](int px, int py) {
            const auto p = picture.pixel(px, py);
            // The weights add up to 1000, so white stays 255 and black 0.
            return (p.r * 299 + p.g * 587 + p.b * 114) / 1000;
        },
        x, y, width, height);
}

int readFrameNumber(const platform::FramePlanes& planes) {
    const platform::FramePlanes::Plane& y = planes.planes[0];
    if (!y.data || y.width < kCells * 2 || y.height < 8) return -1;
    // Luma of video range, spread to the full range the picture reader sees.
    const bool video = planes.range == platform::FramePlanes::Range::Video;
    return readCode(
        [&](int px, int py) {
            // Rows are stride bytes apart, which can be more than the width. In video range 16
            // becomes 0, 235 becomes 255 and 128 becomes 130; levels outside 16 to 235 are
            // clamped.
            const int v = y.data[py * y.stride + px];
            return video ? std::clamp((v - 16) * 255 / 219, 0, 255) : v;
        },
        0, 0, y.width, y.height);
}

bool drainMainQueue() {
    // Blocks may queue more blocks; go on until a round leaves none behind.
    for (int round = 0; round < 100; ++round) {
        // Shared with the queued block, which may still run after this function has given up
        // waiting and returned.
        auto done = std::make_shared<bool>(false);
        platform::DispatchQueue::main()->async([done] { *done = true; });
        if (!platform::RunLoop::main()->runUntil([done] { return *done; }, knot_test::kEventWait)) return false;
        if (platform::RunLoop::main()->pendingPerformCount() == 0) return true;
    }
    // A hundred rounds each left work pending, so the queue is taken to refill itself without end.
    return false;
}

bool stepDisplay(double seconds) {
    platform::Display& display = platform::Display::main();
    // The step is relative to the display's own clock, so repeated calls add up. The result is
    // that of draining the queue afterwards.
    display.stepTo(display.now() + seconds);
    return drainMainQueue();
}

}  // namespace media_test
