#include "platform/media/AudioFileReader.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <memory>

namespace platform {

namespace {

std::string avError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

struct FormatCloser {
    void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecFreer {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct ResamplerFreer {
    void operator()(SwrContext* s) const { swr_free(&s); }
};
struct FrameFreer {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFreer {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// Runs the converter over one decoded frame (or, with a null frame, drains
// what it still holds) and appends the result. False when the output would
// grow past the size limit.
bool convert(SwrContext* swr, const AVFrame* frame, PCMBuffer& out, std::string& error) {
    const int inSamples = frame ? frame->nb_samples : 0;
    const int capacity = swr_get_out_samples(swr, inSamples);
    if (capacity <= 0) return true;
    const std::size_t old = out.samples.size();
    const std::size_t grow = static_cast<std::size_t>(capacity) * static_cast<std::size_t>(out.channels);
    out.samples.resize(old + grow);
    auto* dst = reinterpret_cast<std::uint8_t*>(out.samples.data() + old);
    const int written = swr_convert(swr, &dst, capacity, frame ? const_cast<const std::uint8_t**>(frame->extended_data) : nullptr,
                                    inSamples);
    if (written < 0) {
        out.samples.resize(old);
        error = "cannot convert samples: " + avError(written);
        return false;
    }
    out.samples.resize(old + static_cast<std::size_t>(written) * static_cast<std::size_t>(out.channels));
    if (out.samples.size() > kMaxPCMSamples) {
        error = "audio is too long to hold in memory";
        return false;
    }
    return true;
}

}  // namespace

std::optional<PCMBuffer> readAudioFile(const std::string& path, PCMFormat format, std::string& error) {
    AVFormatContext* rawFormat = nullptr;
    int rc = avformat_open_input(&rawFormat, path.c_str(), nullptr, nullptr);
    if (rc < 0) {
        error = "cannot open " + path + ": " + avError(rc);
        return std::nullopt;
    }
    std::unique_ptr<AVFormatContext, FormatCloser> fmt(rawFormat);
    if ((rc = avformat_find_stream_info(fmt.get(), nullptr)) < 0) {
        error = "cannot read " + path + ": " + avError(rc);
        return std::nullopt;
    }
    const AVCodec* codec = nullptr;
    const int streamIndex = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (streamIndex < 0 || !codec) {
        error = path + " has no audio that can be decoded";
        return std::nullopt;
    }
    std::unique_ptr<AVCodecContext, CodecFreer> dec(avcodec_alloc_context3(codec));
    if (!dec || avcodec_parameters_to_context(dec.get(), fmt->streams[streamIndex]->codecpar) < 0 ||
        (rc = avcodec_open2(dec.get(), codec, nullptr)) < 0) {
        error = "cannot start decoding " + path;
        return std::nullopt;
    }
    if (dec->sample_rate <= 0 || dec->ch_layout.nb_channels <= 0) {
        error = path + " has no usable sample rate or channels";
        return std::nullopt;
    }

    PCMBuffer out;
    out.sampleRate = format.sampleRate > 0 ? format.sampleRate : dec->sample_rate;
    out.channels = format.channels > 0 ? format.channels : std::min(dec->ch_layout.nb_channels, 2);

    AVChannelLayout inLayout{};
    if (dec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&inLayout, dec->ch_layout.nb_channels);
    else
        av_channel_layout_copy(&inLayout, &dec->ch_layout);
    AVChannelLayout outLayout{};
    av_channel_layout_default(&outLayout, out.channels);
    SwrContext* rawSwr = nullptr;
    rc = swr_alloc_set_opts2(&rawSwr, &outLayout, AV_SAMPLE_FMT_S16, out.sampleRate, &inLayout, dec->sample_fmt,
                             dec->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    std::unique_ptr<SwrContext, ResamplerFreer> swr(rawSwr);
    if (rc < 0 || !swr || (rc = swr_init(swr.get())) < 0) {
        error = "cannot convert the samples of " + path;
        return std::nullopt;
    }

    std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
    std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
    if (!frame || !packet) {
        error = "out of memory";
        return std::nullopt;
    }
    // Hands decoded frames to the converter until the decoder wants input.
    auto drain = [&]() -> bool {
        for (;;) {
            int r = avcodec_receive_frame(dec.get(), frame.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
            // A damaged stretch (a torn last packet, say) is skipped, as a player would.
            if (r == AVERROR_INVALIDDATA) return true;
            if (r < 0) {
                error = "cannot decode " + path + ": " + avError(r);
                return false;
            }
            bool ok = convert(swr.get(), frame.get(), out, error);
            av_frame_unref(frame.get());
            if (!ok) return false;
        }
    };
    while ((rc = av_read_frame(fmt.get(), packet.get())) >= 0) {
        if (packet->stream_index == streamIndex) {
            int s = avcodec_send_packet(dec.get(), packet.get());
            av_packet_unref(packet.get());
            // A damaged packet is skipped, as a player would; the rest still plays.
            if (s < 0 && s != AVERROR(EAGAIN)) continue;
            if (!drain()) return std::nullopt;
        } else {
            av_packet_unref(packet.get());
        }
    }
    avcodec_send_packet(dec.get(), nullptr);
    if (!drain() || !convert(swr.get(), nullptr, out, error)) return std::nullopt;
    if (out.samples.empty()) {
        error = path + " holds no audio samples";
        return std::nullopt;
    }
    return out;
}

}  // namespace platform
