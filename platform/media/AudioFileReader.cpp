/*
 * Decodes the best audio stream of a file into interleaved 16-bit samples, or only checks that it
 * can be decoded. Both entry points go through openAudio, which refuses unsuitable files and
 * starts a decoder, and then decodeFrames, which passes each frame to a callback. For a full read
 * the callback is convert, which resamples and appends to one PCMBuffer; afterwards it must be
 * called once more without a frame to fetch what the resampler still holds. The probe's callback
 * stops at the first frame with samples. Failures come back as Error values.
 */
#include "platform/media/AudioFileReader.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include "platform/media/MediaLibraryLogs.h"

namespace platform {

namespace {

std::string avError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// The FFmpeg functions in these deleters take the address of a pointer and set it to null. Here
// that is the deleter's own parameter, as unique_ptr has already let go of it.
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

Error unreadable(const std::string& why) { return Error(kAudioErrorDomain, kAudioErrorFileUnreadable, why); }

// Whether the file starts as a big-endian WAV file does. The decoding library
// takes such a file for a little-endian one and would hand out noise.
bool isBigEndianWav(const std::string& path) {
    char magic[4] = {};
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened or has fewer than four bytes counts as not big-endian, and is
    // left for avformat_open_input to judge.
    return in.read(magic, sizeof magic) && std::memcmp(magic, "RIFX", sizeof magic) == 0;
}

// Gives 0 for whatever is not listed, so floating-point PCM answers like a compressed codec.
int linearPCMBits(AVCodecID codec) {
    switch (codec) {
        case AV_CODEC_ID_PCM_U8:
        case AV_CODEC_ID_PCM_S8: return 8;
        case AV_CODEC_ID_PCM_S16LE:
        case AV_CODEC_ID_PCM_S16BE:
        case AV_CODEC_ID_PCM_U16LE:
        case AV_CODEC_ID_PCM_U16BE: return 16;
        case AV_CODEC_ID_PCM_S24LE:
        case AV_CODEC_ID_PCM_S24BE:
        case AV_CODEC_ID_PCM_U24LE:
        case AV_CODEC_ID_PCM_U24BE: return 24;
        case AV_CODEC_ID_PCM_S32LE:
        case AV_CODEC_ID_PCM_S32BE:
        case AV_CODEC_ID_PCM_U32LE:
        case AV_CODEC_ID_PCM_U32BE: return 32;
        default: return 0;
    }
}

// A file opened as a container, with its best audio stream and a decoder
// started for it.
struct OpenedAudio {
    std::unique_ptr<AVFormatContext, FormatCloser> format;
    std::unique_ptr<AVCodecContext, CodecFreer> decoder;
    int stream = -1;
};

Result<OpenedAudio> openAudio(const std::string& path) {
    // Only a regular file: a folder opens as nothing useful, and a device or
    // a pipe may never end.
    std::error_code ec;
    // The overload with `ec` does not throw. It follows symbolic links, so a link to a regular
    // file is accepted.
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    if (!std::filesystem::exists(status)) return unreadable("no such file: " + path);
    if (std::filesystem::is_directory(status)) return unreadable(path + " is not an audio file: it is a folder");
    if (!std::filesystem::is_regular_file(status))
        return unreadable(path + " is not an audio file: it is not a regular file");
    if (isBigEndianWav(path)) return unreadable(path + " is big-endian WAV, which is not supported");

    AVFormatContext* rawFormat = nullptr;
    quietMediaLibraryLogs();
    // On failure avformat_open_input frees the context itself, so `format` takes ownership only
    // after the check.
    int rc = avformat_open_input(&rawFormat, path.c_str(), nullptr, nullptr);
    if (rc < 0) return unreadable(path + " is not an audio file (" + avError(rc) + ")");
    OpenedAudio audio;
    audio.format.reset(rawFormat);
    // Some containers do not state their stream parameters up front; this reads ahead to find them
    // before a stream is picked.
    if ((rc = avformat_find_stream_info(audio.format.get(), nullptr)) < 0)
        return unreadable("cannot read " + path + ": " + avError(rc));
    const AVCodec* codec = nullptr;
    audio.stream = av_find_best_stream(audio.format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (audio.stream < 0 || !codec)
        return unreadable(path + " is not an audio file: it has no audio that can be decoded");
    audio.decoder.reset(avcodec_alloc_context3(codec));
    // The order matters: the stream's parameters have to be in the context before avcodec_open2
    // starts the decoder with them.
    if (!audio.decoder ||
        avcodec_parameters_to_context(audio.decoder.get(), audio.format->streams[audio.stream]->codecpar) < 0 ||
        avcodec_open2(audio.decoder.get(), codec, nullptr) < 0)
        return unreadable("cannot start decoding " + path);
    // The converter is set up from these two values.
    if (audio.decoder->sample_rate <= 0 || audio.decoder->ch_layout.nb_channels <= 0)
        return unreadable(path + " has no usable sample rate or channels");
    return audio;
}

// Hands every decoded frame of the audio stream to `take`, which answers
// whether to go on; a damaged stretch (a torn packet, say) is skipped, as a
// player would. The error of the decoder, or of `take` when it stopped with
// one; nothing when the stream ended or `take` had enough.
template <class Take>
std::optional<Error> decodeFrames(OpenedAudio& audio, const std::string& path, Take take) {
    std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
    std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
    if (!frame || !packet) return unreadable("out of memory");
    AVCodecContext* dec = audio.decoder.get();
    // Turns false when `take` has had enough or the decoder fails. Only `failure` tells the two
    // apart.
    bool more = true;
    std::optional<Error> failure;
    // Hands decoded frames to `take` until the decoder wants input.
    auto drain = [&] {
        while (more) {
            const int r = avcodec_receive_frame(dec, frame.get());
            // Invalid data ends just this round: `more` stays true, so decoding resumes with the
            // next packet.
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF || r == AVERROR_INVALIDDATA) return;
            if (r < 0) {
                failure = unreadable("cannot decode " + path + ": " + avError(r));
                more = false;
                return;
            }
            // `take` must use the frame's data before it returns, because the frame is released
            // right after and used again.
            more = take(frame.get(), failure);
            av_frame_unref(frame.get());
        }
    };
    while (more && av_read_frame(audio.format.get(), packet.get()) >= 0) {
        // Packets of other streams, such as cover art, are read and dropped.
        const bool ours = packet->stream_index == audio.stream;
        const int sent = ours ? avcodec_send_packet(dec, packet.get()) : 0;
        av_packet_unref(packet.get());
        if (ours && (sent >= 0 || sent == AVERROR(EAGAIN))) drain();
    }
    if (more) {
        // A null packet tells the decoder that the input has ended, so that it gives out the
        // frames it was holding back. This is skipped once `take` has stopped.
        avcodec_send_packet(dec, nullptr);
        drain();
    }
    return failure;
}

// Runs the converter over one decoded frame (or, with a null frame, drains
// what it still holds) and appends the result. The error when the output
// would grow past the size limit.
std::optional<Error> convert(SwrContext* swr, const AVFrame* frame, PCMBuffer& out) {
    const int inSamples = frame ? frame->nb_samples : 0;
    // An upper bound that includes samples still held from earlier calls. The buffer grows to it
    // and is then cut to what was written: in stereo, a capacity of 1152 with 1100 written adds
    // 2304 values and keeps 2200.
    const int capacity = swr_get_out_samples(swr, inSamples);
    if (capacity <= 0) return std::nullopt;
    const std::size_t old = out.samples.size();
    const std::size_t grow = static_cast<std::size_t>(capacity) * static_cast<std::size_t>(out.channels);
    out.samples.resize(old + grow);
    // Taken after the resize, which may move the samples. One pointer is enough because the output
    // format is interleaved, not one plane per channel.
    auto* dst = reinterpret_cast<std::uint8_t*>(out.samples.data() + old);
    const int written = swr_convert(
        swr, &dst, capacity, frame ? const_cast<const std::uint8_t**>(frame->extended_data) : nullptr, inSamples);
    if (written < 0) {
        // Drops the space added for this frame, so `out` ends with the last good samples.
        out.samples.resize(old);
        return unreadable("cannot convert samples: " + avError(written));
    }
    out.samples.resize(old + static_cast<std::size_t>(written) * static_cast<std::size_t>(out.channels));
    if (out.samples.size() > kMaxPCMSamples) return unreadable("audio is too long to hold in memory");
    return std::nullopt;
}

}  // namespace

Result<PCMBuffer> readAudioFile(const std::string& path, PCMFormat format) {
    Result<OpenedAudio> audio = openAudio(path);
    if (!audio) return audio.error();
    AVCodecContext* dec = audio->decoder.get();

    PCMBuffer out;
    // Zero or less in `format` means the file's own value, except that channels are then capped at
    // two: a 6-channel file gives 2, a mono one stays 1.
    out.sampleRate = format.sampleRate > 0 ? format.sampleRate : dec->sample_rate;
    out.channels = format.channels > 0 ? format.channels : std::min(dec->ch_layout.nb_channels, 2);
    out.fileChannels = dec->ch_layout.nb_channels;
    out.fileLinearPCMBits = linearPCMBits(audio->format->streams[audio->stream]->codecpar->codec_id);
    out.fileLengthGuessed = audio->format->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE;

    AVChannelLayout inLayout{};
    // An unspecified order has a channel count but no speaker positions. The default layout for
    // that count supplies them, so that the channels can be mixed.
    if (dec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&inLayout, dec->ch_layout.nb_channels);
    else
        av_channel_layout_copy(&inLayout, &dec->ch_layout);
    AVChannelLayout outLayout{};
    av_channel_layout_default(&outLayout, out.channels);
    SwrContext* rawSwr = nullptr;
    int rc = swr_alloc_set_opts2(&rawSwr, &outLayout, AV_SAMPLE_FMT_S16, out.sampleRate, &inLayout, dec->sample_fmt,
                                 dec->sample_rate, 0, nullptr);
    // The converter has its own copies by now, so both layouts can go before the result is
    // checked.
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    std::unique_ptr<SwrContext, ResamplerFreer> swr(rawSwr);
    if (rc < 0 || !swr || swr_init(swr.get()) < 0) return unreadable("cannot convert the samples of " + path);

    std::optional<Error> failure = decodeFrames(*audio, path, [&](const AVFrame* frame, std::optional<Error>& error) {
        error = convert(swr.get(), frame, out);
        return !error;
    });
    // Resampling holds back some samples for want of later input. This call fetches that tail,
    // without which the end of the sound would be cut off.
    if (!failure) failure = convert(swr.get(), nullptr, out);
    if (failure) return *failure;
    if (out.samples.empty()) return unreadable(path + " holds no audio samples");
    return out;
}

// Needs no converter, as the samples themselves are not kept. A file that opens but yields no
// samples is an error too.
std::optional<Error> probeAudioFile(const std::string& path) {
    Result<OpenedAudio> audio = openAudio(path);
    if (!audio) return audio.error();
    bool decoded = false;
    std::optional<Error> failure = decodeFrames(*audio, path, [&](const AVFrame* frame, std::optional<Error>&) {
        // A frame without samples does not settle the matter, and decoding goes on to the next.
        decoded = frame->nb_samples > 0;
        return !decoded;
    });
    if (failure) return failure;
    if (!decoded) return unreadable(path + " is not an audio file: no samples could be decoded from it");
    return std::nullopt;
}

}  // namespace platform
