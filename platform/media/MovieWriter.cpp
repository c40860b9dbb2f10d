/*
 * Encodes pictures through FFmpeg into a ".partial" file that takes its final name only once
 * complete. The container and the output file are opened up front, while the encoder, stream
 * header and colour converter wait for the first picture, whose size they need. From then on each
 * picture is converted, stamped with its frame number and sent to the encoder, and the packets
 * that are ready go to the container. Finishing flushes the encoder, writes the trailer, closes
 * the file and renames it, in that order. A failure during set-up or finishing abandons the movie,
 * after which further calls return an error.
 */
#include "platform/media/MovieWriter.h"

#include <cstdio>
#include <filesystem>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "platform/foundation/Log.h"
#include "platform/media/MediaLibraryLogs.h"

namespace platform {

namespace {

std::string averror(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// The code groups causes: 4 is a picture that cannot be taken, 8 a finished movie, 9 the encoder,
// 10 writing, closing or moving the file.
Error writerError(std::int64_t code, const std::string& path, const std::string& reason) {
    return Error(kMovieWriterErrorDomain, code, "Cannot record the movie " + path + ": " + reason);
}

}  // namespace

struct MovieWriter::Codec {
    AVFormatContext* format = nullptr;
    AVCodecContext* context = nullptr;
    AVStream* stream = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    SwsContext* scaler = nullptr;
    // Kept unrounded, since addFrame compares later pictures with them: for 641x481 these stay 641
    // and 481 while the encoder works at 640x480.
    int width = 0, height = 0;  // of the pictures given
    bool headerWritten = false;

    ~Codec() {
        sws_freeContext(scaler);
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&context);
        if (format) {
            // Freeing the format context does not close its file, so that comes first; after
            // finish has closed it, pb is null and this is skipped.
            if (format->pb) avio_closep(&format->pb);
            avformat_free_context(format);
        }
    }
};

Result<std::unique_ptr<MovieWriter>> MovieWriter::create(const std::string& path, int framesPerSecond) {
    if (framesPerSecond <= 0) return writerError(1, path, "the frame rate must be above 0");
    quietMediaLibraryLogs();
    std::unique_ptr<MovieWriter> writer(new MovieWriter());
    writer->_path = path;
    writer->_partial = path + ".partial";
    writer->_fps = framesPerSecond;
    auto codec = std::make_unique<Codec>();
    // The container is guessed from the final path, because the temporary name ends in ".partial".
    int r = avformat_alloc_output_context2(&codec->format, nullptr, nullptr, path.c_str());
    if (r < 0 || !codec->format) return writerError(2, path, "no movie container goes by its extension (try .mp4)");
    // The folder is tried now, so that a run does not end in a failure.
    r = avio_open(&codec->format->pb, writer->_partial.c_str(), AVIO_FLAG_WRITE);
    if (r < 0) return writerError(3, path, averror(r));
    writer->_codec = std::move(codec);
    return writer;
}

MovieWriter::~MovieWriter() {
    if (!_finished) abandon();
}

void MovieWriter::abandon() {
    // Destroying the codec closes the file before it is removed. The error code overload keeps a
    // missing file from throwing, which matters in the destructor.
    _codec.reset();
    std::error_code ec;
    if (!_partial.empty()) std::filesystem::remove(_partial, ec);
    _finished = true;
}

std::optional<Error> MovieWriter::start(int width, int height) {
    Codec& c = *_codec;
    // Clearing the lowest bit rounds down to even: 641 becomes 640, and 1 becomes 0, which is
    // refused below.
    const int w = width & ~1, h = height & ~1;
    if (w < 2 || h < 2) return writerError(4, _path, "a picture is too small to encode");
    const AVCodec* encoder = avcodec_find_encoder_by_name("libx264");
    if (!encoder) encoder = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    if (!encoder) return writerError(5, _path, "the FFmpeg libraries have no video encoder");
    _encoderName = encoder->name;
    // A set context is how addFrame knows that start has run; if a later step here fails, addFrame
    // abandons the whole codec, so a half-prepared one is never used.
    c.context = avcodec_alloc_context3(encoder);
    c.frame = av_frame_alloc();
    c.packet = av_packet_alloc();
    if (!c.context || !c.frame || !c.packet) return writerError(6, _path, "out of memory");
    c.context->width = w;
    c.context->height = h;
    // One tick is one frame, so a frame's number is its timestamp: at 60 frames per second, frame
    // 90 stands at 1.5 s.
    c.context->time_base = AVRational{1, _fps};
    c.context->framerate = AVRational{_fps, 1};
    c.context->pix_fmt = AV_PIX_FMT_YUV420P;
    // At most two seconds between key frames, 120 frames at 60 per second, which bounds how far a
    // seek has to decode.
    c.context->gop_size = _fps * 2;
    c.context->thread_count = 0;
    if (_encoderName == "libx264") {
        // Fast enough to keep up with a run on a small machine; the pictures
        // are flat colours, which compress well even so.
        av_opt_set(c.context->priv_data, "preset", "veryfast", 0);
        av_opt_set(c.context->priv_data, "crf", "20", 0);
    } else {
        c.context->flags |= AV_CODEC_FLAG_QSCALE;
        c.context->global_quality = FF_QP2LAMBDA * 3;
    }
    // Containers such as MP4 store the encoder's parameters once in their header; the flag must be
    // set before the encoder opens.
    if (c.format->oformat->flags & AVFMT_GLOBALHEADER) c.context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int r = avcodec_open2(c.context, encoder, nullptr);
    if (r < 0) return writerError(5, _path, "cannot open the " + _encoderName + " encoder: " + averror(r));
    c.stream = avformat_new_stream(c.format, nullptr);
    if (!c.stream) return writerError(6, _path, "out of memory");
    // Only a request: writing the header may replace it with a time base of the container's
    // choice, hence the rescaling in drain.
    c.stream->time_base = c.context->time_base;
    c.stream->avg_frame_rate = c.context->framerate;
    r = avcodec_parameters_from_context(c.stream->codecpar, c.context);
    if (r < 0) return writerError(7, _path, averror(r));
    r = avformat_write_header(c.format, nullptr);
    if (r < 0) return writerError(7, _path, averror(r));
    c.headerWritten = true;
    c.frame->format = c.context->pix_fmt;
    c.frame->width = w;
    c.frame->height = h;
    r = av_frame_get_buffer(c.frame, 0);
    if (r < 0) return writerError(6, _path, averror(r));
    c.scaler = sws_getContext(w, h, AV_PIX_FMT_RGBA, w, h, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!c.scaler) return writerError(6, _path, "no colour conversion to YUV");
    c.width = width;
    c.height = height;
    return std::nullopt;
}

std::optional<Error> MovieWriter::addFrame(const Picture& picture) {
    if (_finished || !_codec) return writerError(8, _path, "the movie is finished");
    // Four bytes per pixel, multiplied as size_t so that large sizes do not overflow int.
    if (picture.empty() ||
        picture.pixels.size() < static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height) * 4)
        return writerError(4, _path, "an empty picture");
    Codec& c = *_codec;
    if (!c.context) {
        if (auto problem = start(picture.width, picture.height)) {
            abandon();
            return problem;
        }
    }
    if (picture.width != c.width || picture.height != c.height)
        return writerError(4, _path,
                           platform::format("a picture of %dx%d pixels in a movie of %dx%d", picture.width,
                                            picture.height, c.width, c.height));
    // The encoder may still hold a reference to the previous frame's buffer; this gives the frame
    // a new one then, instead of overwriting it.
    int r = av_frame_make_writable(c.frame);
    if (r < 0) return writerError(6, _path, averror(r));
    const std::uint8_t* source[1] = {picture.pixels.data()};
    const int stride[1] = {picture.width * 4};
    // The stride spans the full given width while the scaler reads only the even size, so an odd
    // last column or row is passed over without a copy.
    sws_scale(c.scaler, source, stride, 0, c.context->height, c.frame->data, c.frame->linesize);
    c.frame->pts = static_cast<std::int64_t>(_frames);
    r = avcodec_send_frame(c.context, c.frame);
    if (r < 0) return writerError(9, _path, averror(r));
    // Counted only once the encoder has accepted the frame, so a refused one leaves no gap in the
    // timestamps.
    ++_frames;
    return drain(false);
}

std::optional<Error> MovieWriter::drain(bool flushing) {
    Codec& c = *_codec;
    for (;;) {
        int r = avcodec_receive_packet(c.context, c.packet);
        // Without flushing, this means the encoder wants more pictures first. While flushing, it
        // falls through to the error below, as only the end of the stream is expected.
        if (r == AVERROR(EAGAIN) && !flushing) return std::nullopt;
        if (r == AVERROR_EOF) return std::nullopt;
        if (r < 0) return writerError(9, _path, averror(r));
        // From frame ticks to the stream's: with a stream time base of 1/15360, timestamp 90 at 60
        // frames per second becomes 23040.
        av_packet_rescale_ts(c.packet, c.context->time_base, c.stream->time_base);
        c.packet->stream_index = c.stream->index;
        // Takes over the packet's data and leaves it blank, ready for the next round.
        r = av_interleaved_write_frame(c.format, c.packet);
        if (r < 0) return writerError(10, _path, averror(r));
    }
}

std::optional<Error> MovieWriter::finish() {
    if (_finished) return writerError(8, _path, "the movie is finished");
    if (_frames == 0 || !_codec || !_codec->headerWritten) {
        abandon();
        return writerError(11, _path, "no frames to write");
    }
    Codec& c = *_codec;
    // A null frame tells the encoder that no more will come, so it releases the pictures it held
    // back. Each step below runs only if those before it succeeded, and the first error is the one
    // returned.
    int r = avcodec_send_frame(c.context, nullptr);
    std::optional<Error> problem;
    if (r < 0) problem = writerError(9, _path, averror(r));
    if (!problem) problem = drain(true);
    if (!problem && (r = av_write_trailer(c.format)) < 0) problem = writerError(10, _path, averror(r));
    if (!problem && (r = avio_closep(&c.format->pb)) < 0) problem = writerError(10, _path, averror(r));
    if (problem) {
        abandon();
        return problem;
    }
    _codec.reset();
    std::error_code ec;
    // Replaces a file already at the path; until here, that one is untouched.
    std::filesystem::rename(_partial, _path, ec);
    if (ec) {
        abandon();
        return writerError(10, _path, ec.message());
    }
    _finished = true;
    return std::nullopt;
}

}  // namespace platform
