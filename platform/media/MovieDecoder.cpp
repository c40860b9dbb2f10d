#include "platform/media/MovieDecoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/display.h>
#include <libavutil/error.h>
}

#include "platform/foundation/Exception.h"
#include "platform/foundation/Log.h"
#include "platform/gles/PNG.h"
#include "platform/media/DescriptorInput.h"
#include "platform/media/FrameConverter.h"
#include "platform/media/MediaLibraryLogs.h"
#include "platform/media/MovieHeader.h"

namespace platform {

namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
// Larger pictures than images take are taken for damaged headers: the
// decoder sizes its pictures from the header before any frame is read.
constexpr long long kMaxDecodedPixels = static_cast<long long>(png::kMaxPixels);
constexpr int kMaxDecodedSide = png::kMaxSide;
// The streams a file may declare: each is probed when the file is opened.
constexpr int kMaxStreams = 16;
// Frames and length of a playable movie: an hour at 60 frames a second.
// The index holds an entry for each frame, read before anything plays.
constexpr std::size_t kMaxFrames = 60 * 60 * 60;
constexpr long long kMaxSeconds = 60 * 60;
// Frames that a join packed together, shown for less than this (and less
// than a quarter of the movie's usual frame), are no frames to show: the
// run of them, its last one too.
constexpr double kPackedFrameSeconds = 0.002;

// The quarter turns clockwise that show the stream's pictures upright, as
// its display matrix (the track header's, or its own) says: 0, 90, 180 or
// 270 degrees. A matrix of another angle is taken at the nearest quarter
// turn; one that mirrors the picture is shown unmirrored.
int rotationOf(const AVStream& stream) {
    std::size_t size = 0;
    const auto* matrix =
        reinterpret_cast<const std::int32_t*>(av_stream_get_side_data(&stream, AV_PKT_DATA_DISPLAYMATRIX, &size));
    if (!matrix || size < 9 * sizeof(std::int32_t)) return 0;
    const double counterClockwise = av_display_rotation_get(matrix);
    if (!std::isfinite(counterClockwise)) return 0;
    const long quarters = std::lround(-counterClockwise / 90.0);
    return static_cast<int>(((quarters % 4) + 4) % 4) * 90;
}

std::string decoderError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// Whether the container says which of the stream's samples are sync
// samples: some of them are not.
bool containerTellsKeyFrames(AVStream* stream) {
    const int count = avformat_index_get_entries_count(stream);
    for (int i = 0; i < count; ++i)
        if (const AVIndexEntry* e = avformat_index_get_entry(stream, i); e && !(e->flags & AVINDEX_KEYFRAME))
            return true;
    return false;
}

// Whether the container calls `packet`'s sample a sync sample: its index
// entry, found by its decoding time and position; nothing where it has none.
std::optional<bool> indexedKey(AVStream* stream, const AVPacket& packet) {
    if (packet.dts == AV_NOPTS_VALUE) return std::nullopt;
    const int at = av_index_search_timestamp(stream, packet.dts, AVSEEK_FLAG_ANY | AVSEEK_FLAG_BACKWARD);
    if (at < 0) return std::nullopt;
    // Entries of one time (a damaged table's) are few: a few either side.
    const int count = avformat_index_get_entries_count(stream);
    for (int i = std::max(at - 8, 0); i < std::min(at + 9, count); ++i) {
        const AVIndexEntry* e = avformat_index_get_entry(stream, i);
        if (e && e->timestamp == packet.dts && e->pos == packet.pos) return (e->flags & AVINDEX_KEYFRAME) != 0;
    }
    return std::nullopt;
}

Error movieError(MovieError code, const std::string& path, const std::string& reason) {
    Value::Dictionary details{{kLocalizedDescriptionKey, Value("The movie " + path + " cannot be played")},
                              {kLocalizedFailureReasonKey, Value(reason)},
                              {"NSFilePath", Value(path)}};
    return Error(kMovieErrorDomain, static_cast<std::int64_t>(code), std::move(details));
}

// Opens the movie at `path` for reading, the one way every open takes: its
// header is checked first (MovieHeader.h), so that nothing is sized from a
// movie that declares more than one the program plays; then only the
// demuxer of its container reads it, from the file alone, with at most
// kMaxStreams streams, and finds its streams' parameters. A movie whose
// pictures are larger than `options` allow is refused from the size it
// declares, before any picture of it is decoded (finding the parameters may
// decode one). On failure nothing is left open.
// The size is the picture's as shown: turned a quarter by `rotation`, a
// side-on picture's sides trade places (a movie filmed upright is shown
// from its upright size, as large as one filmed across).
std::optional<Error> checkDeclaredSize(const std::string& path, std::uint64_t width, std::uint64_t height,
                                       const MovieDecoder::Options& options, int rotation = 0) {
    if (rotation % 180 != 0) std::swap(width, height);
    if (options.maxWidth > 0 && options.maxHeight > 0 &&
        (width > static_cast<std::uint64_t>(options.maxWidth) ||
         height > static_cast<std::uint64_t>(options.maxHeight)))
        return movieError(MovieError::TooLarge, path,
                          format("Its pictures are %llu x %llu pixels, more than the %d x %d it may be shown from",
                                 static_cast<unsigned long long>(width), static_cast<unsigned long long>(height),
                                 options.maxWidth, options.maxHeight));
    return std::nullopt;
}

// The movie is read through the open file `fd` (and `input` made for it,
// to be let go of once the container is closed); `path` only names it.
std::optional<Error> openContainer(const std::string& path, int fd, AVFormatContext** out,
                                   std::unique_ptr<DescriptorInput>* input, const MovieDecoder::Options& bounds) {
    const MovieHeaderCheck check = checkMovieHeaderOfDescriptor(fd);
    if (!check) return movieError(MovieError::Unreadable, path, check.reason);
    const bool raw = check.header->container == MovieContainer::RawVideo;
    if (raw && (check.header->width > static_cast<std::uint32_t>(kMaxDecodedSide) ||
                check.header->height > static_cast<std::uint32_t>(kMaxDecodedSide) ||
                static_cast<long long>(check.header->width) * check.header->height > kMaxDecodedPixels))
        return movieError(MovieError::Unreadable, path, "Bad picture size");
    if (raw)
        if (std::optional<Error> large = checkDeclaredSize(path, check.header->width, check.header->height, bounds))
            return large;
    const char* demuxer = raw ? "yuv4mpegpipe" : "mov";
    const AVInputFormat* demuxerFormat = av_find_input_format(demuxer);
    if (!demuxerFormat) return movieError(MovieError::Unreadable, path, std::string("No ") + demuxer + " demuxer");
    AVFormatContext* format = avformat_alloc_context();
    if (!format) return movieError(MovieError::Unreadable, path, "Out of memory");
    format->max_streams = kMaxStreams;
    auto reader = std::make_unique<DescriptorInput>(fd);
    if (!*reader) {
        avformat_free_context(format);
        return movieError(MovieError::Unreadable, path, "Out of memory");
    }
    reader->attach(format);
    *input = std::move(reader);
    AVDictionary* options = nullptr;
    av_dict_set(&options, "format_whitelist", demuxerFormat->name, 0);
    av_dict_set(&options, "protocol_whitelist", "", 0);
    // On failure the context is freed and the pointer cleared.
    int r = avformat_open_input(&format, "", demuxerFormat, &options);
    av_dict_free(&options);
    if (r < 0) return movieError(MovieError::Unreadable, path, decoderError(r));
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVCodecParameters* params = format->streams[i]->codecpar;
        if (params->codec_type != AVMEDIA_TYPE_VIDEO) continue;
        if (std::optional<Error> large = checkDeclaredSize(path, static_cast<std::uint64_t>(std::max(params->width, 0)),
                                                           static_cast<std::uint64_t>(std::max(params->height, 0)),
                                                           bounds, rotationOf(*format->streams[i]))) {
            avformat_close_input(&format);
            return large;
        }
    }
    r = avformat_find_stream_info(format, nullptr);
    if (r < 0) {
        avformat_close_input(&format);
        return movieError(MovieError::Unreadable, path, decoderError(r));
    }
    *out = format;
    return std::nullopt;
}

}  // namespace

struct MovieDecoder::Codec {
    std::unique_ptr<DescriptorInput> input;  // what `format` reads through, when a descriptor
    AVFormatContext* format = nullptr;
    AVCodecContext* context = nullptr;
    AVFrame* frame = nullptr;
    AVFrame* candidate = nullptr;  // the latest frame at or before the target
    bool hasCandidate = false;
    AVPacket* packet = nullptr;
    FrameConverter converter;
    int stream = -1;
    AVRational timeBase{1, 1};
    bool draining = false;  // the end of the file was sent to the decoder

    ~Codec() {
        av_packet_free(&packet);
        av_frame_free(&candidate);
        av_frame_free(&frame);
        avcodec_free_context(&context);
        avformat_close_input(&format);
    }
};

Result<std::unique_ptr<MovieDecoder>> MovieDecoder::open(const std::string& path) { return open(path, Options{}); }

Result<std::unique_ptr<MovieDecoder>> MovieDecoder::open(const std::string& path, const Options& options) {
    // Read through a file of its own, as one handed to it: nothing else is
    // opened by name.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    Result<std::unique_ptr<MovieDecoder>> decoder = open(fd, path, options);
    if (decoder)
        (*decoder)->_ownedFd = fd;
    else if (fd >= 0)
        close(fd);
    return decoder;
}

Result<std::unique_ptr<MovieDecoder>> MovieDecoder::open(int fd, const std::string& path, const Options& options) {
    quietMovieLibraryLogs();
    std::unique_ptr<MovieDecoder> decoder(new MovieDecoder());
    decoder->_path = path;
    decoder->_fd = fd;
    decoder->_options = options;
    std::optional<Error> failure;
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        failure = movieError(MovieError::FileNotFound, path, "No such file");
    } else {
        failure = decoder->openInput();
        if (!failure) failure = decoder->buildIndex();
    }
    if (failure) {
        log("Movie: cannot play %s: %s", path.c_str(), failure->detail(kLocalizedFailureReasonKey).string().c_str());
        return *std::move(failure);
    }
    return decoder;
}

MovieDecoder::~MovieDecoder() {
    _codec.reset();
    if (_ownedFd >= 0) close(_ownedFd);
}

std::optional<Error> MovieDecoder::openInput() {
    auto codec = std::make_unique<Codec>();
    if (std::optional<Error> failure = openContainer(_path, _fd, &codec->format, &codec->input, _options))
        return failure;

    const AVCodec* decoder = nullptr;
    int r = av_find_best_stream(codec->format, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
    if (r == AVERROR_DECODER_NOT_FOUND) return movieError(MovieError::NoDecoder, _path, "No decoder for the video");
    if (r < 0) return movieError(MovieError::NoVideo, _path, "No video stream");
    codec->stream = r;
    AVStream* stream = codec->format->streams[r];
    for (unsigned i = 0; i < codec->format->nb_streams; ++i) {
        if (static_cast<int>(i) == r) continue;
        if (codec->format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) _hasAudio = true;
        codec->format->streams[i]->discard = AVDISCARD_ALL;
    }
    codec->timeBase = stream->time_base;
    if (codec->timeBase.num <= 0 || codec->timeBase.den <= 0)
        return movieError(MovieError::Unreadable, _path, "Bad time base");

    const AVCodecParameters* params = stream->codecpar;
    if (params->width <= 0 || params->height <= 0 || params->width > kMaxDecodedSide ||
        params->height > kMaxDecodedSide || static_cast<long long>(params->width) * params->height > kMaxDecodedPixels)
        return movieError(MovieError::Unreadable, _path, "Bad picture size");
    // Finding the parameters may have read a size the movie box did not state.
    if (std::optional<Error> large =
            checkDeclaredSize(_path, static_cast<std::uint64_t>(params->width),
                              static_cast<std::uint64_t>(params->height), _options, rotationOf(*stream)))
        return large;
    codec->context = avcodec_alloc_context3(decoder);
    if (!codec->context) return movieError(MovieError::NoDecoder, _path, "Out of memory");
    r = avcodec_parameters_to_context(codec->context, params);
    if (r < 0) return movieError(MovieError::NoDecoder, _path, decoderError(r));
    // Slice threads keep one packet in, one picture out, which the seek
    // strategy counts on; frame threads would hold pictures back.
    codec->context->thread_type = FF_THREAD_SLICE;
    codec->context->thread_count = std::max(_options.codecThreads, 0);
    codec->context->pkt_timebase = stream->time_base;
    r = avcodec_open2(codec->context, decoder, nullptr);
    if (r < 0) return movieError(MovieError::NoDecoder, _path, decoderError(r));

    codec->frame = av_frame_alloc();
    codec->candidate = av_frame_alloc();
    codec->packet = av_packet_alloc();
    if (!codec->frame || !codec->candidate || !codec->packet)
        return movieError(MovieError::Unreadable, _path, "Out of memory");

    _width = params->width;
    _height = params->height;
    _rotation = rotationOf(*stream);
    AVRational rate = stream->avg_frame_rate.num > 0 ? stream->avg_frame_rate : stream->r_frame_rate;
    _frameRate = (rate.num > 0 && rate.den > 0) ? av_q2d(rate) : 0;
    _codec = std::move(codec);
    return std::nullopt;
}

bool MovieDecoder::reopenContainer() {
    Codec& c = *_codec;
    AVFormatContext* fresh = nullptr;
    std::unique_ptr<DescriptorInput> freshInput;
    if (std::optional<Error> failure = openContainer(_path, _fd, &fresh, &freshInput, _options)) {
        log("Movie: cannot read %s again: %s", _path.c_str(),
            failure->detail(kLocalizedFailureReasonKey).string().c_str());
        return false;
    }
    if (c.stream >= static_cast<int>(fresh->nb_streams)) {
        avformat_close_input(&fresh);
        return false;
    }
    for (unsigned i = 0; i < fresh->nb_streams; ++i)
        if (static_cast<int>(i) != c.stream) fresh->streams[i]->discard = AVDISCARD_ALL;
    avformat_close_input(&c.format);
    c.format = fresh;
    c.input = std::move(freshInput);
    return true;
}

std::optional<Error> MovieDecoder::buildIndex() {
    Codec& c = *_codec;
    // The index wants each packet's times and flags, not its bytes: the
    // pass reads the container's boxes alone, its samples' bytes read as
    // zeros, so that what the open reads grows with the movie's header, not
    // its size (a movie on a slow disk shows its first picture once its
    // header and first frames are read). Each frame is a key frame where
    // the container says it is a sync sample, as the library's parser (which
    // reads zeros here) would find it.
    c.input->skipIndexedSamples(c.format);
    std::optional<Error> failure = readIndex(true);
    c.input->readEverything();
    // The library finds key frames by their bytes where the container may
    // not say (H.264 in a movie whose every sample it calls a sync sample,
    // or says nothing of them), and a parser that cuts packets by their
    // bytes makes packets of zeros that are no samples: there the pass is
    // made again, whole. A codec whose every frame is a key frame needs no
    // such finding.
    AVStream* video = c.format->streams[c.stream];
    const AVCodecDescriptor* codec = avcodec_descriptor_get(video->codecpar->codec_id);
    const bool intraOnly = codec && (codec->props & AV_CODEC_PROP_INTRA_ONLY);
    if (!failure &&
        (!_samplesMatched || (av_stream_get_parser(video) && !intraOnly && !containerTellsKeyFrames(video)))) {
        if (!reopenContainer()) return movieError(MovieError::Unreadable, _path, "Cannot be read again");
        failure = readIndex(false);
    }
    return failure ? failure : finishIndex();
}

std::optional<Error> MovieDecoder::readIndex(bool skipping) {
    Codec& c = *_codec;
    _index.clear();
    _startDts.reset();
    _durations.clear();
    _leftOut = 0;
    _firstKey.reset();
    std::vector<std::int64_t>& durations = _durations;
    std::size_t& leftOut = _leftOut;
    std::optional<std::size_t>& firstKey = _firstKey;
    _samplesMatched = true;
    int packets = 0;
    for (;;) {
        int r = av_read_frame(c.format, c.packet);
        if (r < 0) break;  // the end, or damage: what was read so far counts
        if (c.packet->stream_index == c.stream && _index.size() > kMaxFrames) {
            av_packet_unref(c.packet);
            return movieError(MovieError::Unreadable, _path, "More than " + std::to_string(kMaxFrames) + " frames");
        }
        if (skipping && c.packet->stream_index == c.stream) {
            const std::optional<bool> key = indexedKey(c.format->streams[c.stream], *c.packet);
            if (key) c.packet->flags = *key ? c.packet->flags | AV_PKT_FLAG_KEY : c.packet->flags & ~AV_PKT_FLAG_KEY;
            _samplesMatched = _samplesMatched && key.has_value();
            ++packets;
        }
        // A packet the container's edits leave out (before the edit's start,
        // or past its end) is no frame of the movie: it is read again only
        // to decode the frames after it from their key frame.
        if (c.packet->stream_index == c.stream && (c.packet->flags & AV_PKT_FLAG_KEY) && !firstKey)
            firstKey = _index.size();
        if (c.packet->stream_index == c.stream && c.packet->dts != AV_NOPTS_VALUE)
            _startDts = std::min(_startDts.value_or(c.packet->dts), c.packet->dts);
        if (c.packet->stream_index == c.stream && (c.packet->flags & AV_PKT_FLAG_DISCARD)) ++leftOut;
        if (c.packet->stream_index == c.stream && !(c.packet->flags & AV_PKT_FLAG_DISCARD)) {
            std::int64_t pts = c.packet->pts != AV_NOPTS_VALUE ? c.packet->pts : c.packet->dts;
            if (pts != AV_NOPTS_VALUE) {
                std::int64_t dts = c.packet->dts != AV_NOPTS_VALUE ? c.packet->dts : pts;
                _index.push_back({pts, dts, (c.packet->flags & AV_PKT_FLAG_KEY) != 0});
                durations.push_back(c.packet->duration);
            }
        }
        av_packet_unref(c.packet);
    }
    // Each packet one of the samples, and no sample the file holds without
    // its packet (a file cut short holds none past its end).
    if (skipping) {
        struct stat st {};
        const std::int64_t size = fstat(_fd, &st) == 0 ? st.st_size : 0;
        AVStream* stream = c.format->streams[c.stream];
        int held = 0;
        for (int i = 0, count = avformat_index_get_entries_count(stream); i < count; ++i)
            if (const AVIndexEntry* e = avformat_index_get_entry(stream, i); e && e->pos < size) ++held;
        if (packets != held) _samplesMatched = false;
    }
    return std::nullopt;
}

std::optional<Error> MovieDecoder::finishIndex() {
    Codec& c = *_codec;
    const std::vector<std::int64_t> durations = std::move(_durations);
    const std::size_t leftOut = _leftOut;
    const std::optional<std::size_t> firstKey = _firstKey;
    if (_index.empty()) return movieError(MovieError::NoFrames, _path, "The video has no frames");
    // A file cut short plays what it holds; whoever plays it should know.
    const std::int64_t stated = c.format->streams[c.stream]->nb_frames;
    const bool cut = stated > 0 && static_cast<std::int64_t>(_index.size() + leftOut) < stated;
    if (cut)
        log("Movie: %s is cut short: %zu of its %lld frames can be read", _path.c_str(), _index.size(),
            static_cast<long long>(stated));

    // Keep the last frame's duration with it through the sort.
    std::int64_t lastDuration = 0;
    {
        auto last = std::max_element(_index.begin(), _index.end(),
                                     [](const Entry& a, const Entry& b) { return a.pts < b.pts; });
        lastDuration = durations[static_cast<std::size_t>(last - _index.begin())];
    }
    // The movie starts where its first frame would, the frames before its
    // first key frame left out (and those shown before that key frame):
    // its first key frame shows from the movie's start, its sound from its
    // own.
    _firstPts = std::min_element(_index.begin(), _index.end(), [](const Entry& a, const Entry& b) {
                    return a.pts < b.pts;
                })->pts;
    if (firstKey && *firstKey > 0 && *firstKey < _index.size()) {
        const std::int64_t keyPts = _index[*firstKey].pts;
        _index.erase(_index.begin(), _index.begin() + static_cast<std::ptrdiff_t>(*firstKey));
        std::erase_if(_index, [&](const Entry& e) { return e.pts < keyPts; });
        log("Movie: %s starts at its first key frame: %zu frames before it are left out", _path.c_str(), *firstKey);
    }
    std::stable_sort(_index.begin(), _index.end(), [](const Entry& a, const Entry& b) { return a.pts < b.pts; });
    auto samePts = [](const Entry& a, const Entry& b) { return a.pts == b.pts; };
    _index.erase(std::unique(_index.begin(), _index.end(), samePts), _index.end());
    // Times from the file may be anything: frames that span more than the
    // longest movie are refused before any span between two of them, or
    // the last one's length, is worked out (each then fits its 64 bits).
    if (const __int128 span = static_cast<__int128>(_index.back().pts) - _index.front().pts;
        span * c.timeBase.num > static_cast<__int128>(kMaxSeconds) * c.timeBase.den)
        return movieError(MovieError::Unreadable, _path, "Longer than " + std::to_string(kMaxSeconds) + " seconds");
    dropPackedFrames();
    _allIntra = std::all_of(_index.begin(), _index.end(), [](const Entry& e) { return e.key; });

    if (lastDuration <= 0) {
        if (_index.size() >= 2) {
            lastDuration = _index.back().pts - _index[_index.size() - 2].pts;
        } else if (_frameRate > 0) {
            lastDuration = av_rescale_q(1, av_inv_q(av_d2q(_frameRate, 100000)), c.timeBase);
        }
    }
    // Times from the file may be anything: the length is worked out wide
    // and refused past an hour. It is the frames' span, or the edit's where
    // the edit ends during the last frame or one frame's time after it (a
    // movie trimmed by stream copy keeps the edit's length, which its sound
    // lasts too); a stated length any later, or of a file cut short, is not
    // what it holds.
    lastDuration = std::max<std::int64_t>(lastDuration, 0);
    __int128 wide = static_cast<__int128>(_index.back().pts) + lastDuration - _firstPts;
    const AVStream* stream = c.format->streams[c.stream];
    if (!cut && stream->duration > 0 && stream->duration != AV_NOPTS_VALUE) {
        const std::int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : _firstPts;
        const __int128 end = static_cast<__int128>(start) + stream->duration;
        if (end > _index.back().pts && end <= static_cast<__int128>(_index.back().pts) + 2 * lastDuration)
            wide = end - _firstPts;
    }
    if (wide < 0 || wide * c.timeBase.num > static_cast<__int128>(kMaxSeconds) * c.timeBase.den)
        return movieError(MovieError::Unreadable, _path, "Longer than " + std::to_string(kMaxSeconds) + " seconds");
    const std::int64_t ticks = static_cast<std::int64_t>(wide);
    _duration = MediaTime::make(ticks * c.timeBase.num, c.timeBase.den);
    _canContinue = false;  // standing at the end of the file
    return std::nullopt;
}

void MovieDecoder::dropPackedFrames() {
    if (_index.size() < 3) return;
    std::vector<std::int64_t> spans(_index.size() - 1);
    for (std::size_t i = 0; i + 1 < _index.size(); ++i) spans[i] = _index[i + 1].pts - _index[i].pts;
    std::vector<std::int64_t> sorted = spans;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
    const AVRational tb = _codec->timeBase;
    const double usual = static_cast<double>(sorted[sorted.size() / 2]) * tb.num / tb.den;
    const double least = std::min(kPackedFrameSeconds, usual / 4);
    std::size_t kept = 0, dropped = 0;
    for (std::size_t i = 0; i < _index.size(); ++i) {
        // Within the run of a join's packed frames, the last one too.
        const auto short_ = [&](std::size_t span) {
            return static_cast<double>(spans[span]) * tb.num / tb.den < least;
        };
        const bool packed = (i + 1 < _index.size() && short_(i)) || (i > 0 && short_(i - 1));
        if (packed) {
            ++dropped;
            continue;
        }
        _index[kept++] = _index[i];
    }
    _index.resize(kept);
    if (dropped > 0)
        log("Movie: %s has %zu frames packed within %.1f ms of the next (a join's), which are left out", _path.c_str(),
            dropped, least * 1000);
}

std::size_t MovieDecoder::frameIndexAt(const MediaTime& t) const {
    if (t.isIndefinite()) return _index.size() - 1;
    if (!t.isNumeric() || t.value <= 0) return 0;
    const AVRational tb = _codec->timeBase;
    __int128 ticks = static_cast<__int128>(t.value) * tb.den / (static_cast<__int128>(t.timescale) * tb.num);
    ticks += _firstPts;
    if (ticks > std::numeric_limits<std::int64_t>::max()) return _index.size() - 1;
    return indexForPts(static_cast<std::int64_t>(ticks));
}

MediaTime MovieDecoder::frameTime(std::size_t index) const {
    assertion(index < _index.size(), "Frame index out of range", "MovieDecoder::frameTime");
    // The first frame shows from the movie's start, whatever came before.
    if (index == 0) return MediaTime::zero();
    const AVRational tb = _codec->timeBase;
    return MediaTime::make((_index[index].pts - _firstPts) * tb.num, tb.den);
}

std::size_t MovieDecoder::indexForPts(std::int64_t pts) const {
    auto it =
        std::upper_bound(_index.begin(), _index.end(), pts, [](std::int64_t p, const Entry& e) { return p < e.pts; });
    return it == _index.begin() ? 0 : static_cast<std::size_t>(it - _index.begin()) - 1;
}

std::size_t MovieDecoder::keyIndexAtOrBefore(std::size_t index) const {
    for (std::size_t i = index + 1; i-- > 0;)
        if (_index[i].key) return i;
    return kNone;
}

std::optional<std::size_t> MovieDecoder::keyFrameAtOrBefore(std::size_t index) const {
    const std::size_t key = keyIndexAtOrBefore(std::min(index, _index.size() - 1));
    if (key == kNone) return std::nullopt;
    return key;
}

std::shared_ptr<const Picture> MovieDecoder::frameAt(const MediaTime& t) { return frame(frameIndexAt(t)); }

std::shared_ptr<const Picture> MovieDecoder::frame(std::size_t index) {
    index = std::min(index, _index.size() - 1);
    if (_shown && _shownIndex == index) return _shown;
    if (!decodeFrame(index)) return nullptr;
    std::shared_ptr<const Picture> picture = _codec->converter.convert(*_codec->candidate);
    if (!picture) return nullptr;
    _shown = std::move(picture);
    _shownIndex = index;
    return _shown;
}

std::shared_ptr<const Picture> MovieDecoder::frame(std::size_t index, int width, int height) {
    index = std::min(index, _index.size() - 1);
    if (width <= 0 || height <= 0 || !decodeFrame(index)) return nullptr;
    return _codec->converter.convert(*_codec->candidate, width, height);
}

void MovieDecoder::setSmoothsBlocks(bool smooths) {
    _codec->context->skip_loop_filter = smooths ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
}

bool MovieDecoder::frameInto(std::size_t index, const PlanesTarget& target) {
    index = std::min(index, _index.size() - 1);
    return decodeFrame(index) && _codec->converter.convertInto(*_codec->candidate, target, _rotation);
}

std::shared_ptr<const FramePlanes> MovieDecoder::planesAt(const MediaTime& t) { return framePlanes(frameIndexAt(t)); }

std::shared_ptr<const FramePlanes> MovieDecoder::framePlanes(std::size_t index) {
    index = std::min(index, _index.size() - 1);
    if (_shownPlanes && _shownPlanesIndex == index) return _shownPlanes;
    if (!decodeFrame(index)) return nullptr;
    const AVFrame& f = *_codec->candidate;
    FramePlanes::Range range = FramePlanes::Range::Video;
    switch (f.format) {
        case AV_PIX_FMT_YUV420P: break;
        case AV_PIX_FMT_YUVJ420P: range = FramePlanes::Range::Full; break;
        default: return nullptr;  // no planar form the compositor reads: RGBA it is
    }
    if (f.width <= 0 || f.height <= 0) return nullptr;
    // A new reference to the decoder's buffers, not a copy: the decoder
    // never writes into a buffer someone else refers to, and takes it back
    // into its pool once the last reference goes.
    std::shared_ptr<AVFrame> held(av_frame_clone(&f), [](AVFrame* frame) { av_frame_free(&frame); });
    if (!held) return nullptr;
    auto planes = std::make_shared<FramePlanes>();
    planes->range = range;
    planes->width = held->width;
    planes->height = held->height;
    const int chromaWidth = (held->width + 1) / 2, chromaHeight = (held->height + 1) / 2;
    for (int i = 0; i < 3; ++i) {
        if (!held->data[i] || held->linesize[i] <= 0) return nullptr;
        planes->planes[i] = {held->data[i], held->linesize[i], i == 0 ? held->width : chromaWidth,
                             i == 0 ? held->height : chromaHeight};
    }
    planes->serial = Picture::nextSerial();
    planes->storage = std::move(held);
    _shownPlanes = std::move(planes);
    _shownPlanesIndex = index;
    return _shownPlanes;
}

bool MovieDecoder::decodeFrame(std::size_t index) {
    // The candidate still holds the frame asked for last (as pixels or as
    // planes): the other form needs no decoding.
    if (_codec->hasCandidate && _candidateIndex == index) return true;
    _candidateIndex.reset();
    const std::int64_t target = _index[index].pts;
    const std::size_t key = keyIndexAtOrBefore(index);
    const bool forwards =
        _canContinue && _lastDecoded && index > *_lastDecoded && (key == kNone || key <= *_lastDecoded + 1);
    bool fromStart = false;
    if (!forwards) {
        if (key == kNone) {
            fromStart = true;
            if (!rewind()) return false;
        } else if (!positionAt(key)) {
            return false;
        }
    }
    Outcome outcome = decodeUntil(target);
    // A jump that landed past the frame (an imprecise container index)
    // gets one more try from the very start.
    if (outcome != Outcome::Found && !_codec->hasCandidate && !fromStart) {
        if (!rewind()) return false;
        outcome = decodeUntil(target);
    }
    if (!_codec->hasCandidate) return false;
    _candidateIndex = index;
    return true;
}

bool MovieDecoder::positionAt(std::size_t keyIndex) {
    Codec& c = *_codec;
    // The first frame is decoded from the file's start: a jump to it lands
    // past the end in a movie whose frames before it are left out.
    if (keyIndex == 0) return rewind();
    // The container's seek takes a presentation time (the MP4 demuxer
    // turns it into a decoding time itself): the key frame's decoding time,
    // earlier by the frames held back for reordering, would land at the key
    // frame before it, a whole group of pictures earlier.
    if (av_seek_frame(c.format, c.stream, _index[keyIndex].pts, AVSEEK_FLAG_BACKWARD) < 0) return rewind();
    avcodec_flush_buffers(c.context);
    c.draining = false;
    _lastDecoded.reset();
    _canContinue = true;
    return true;
}

bool MovieDecoder::rewind() {
    Codec& c = *_codec;
    _lastDecoded.reset();
    _canContinue = false;
    std::int64_t first = _startDts.value_or(_index.front().dts);
    for (const Entry& e : _index) first = std::min(first, e.dts);
    // A container that cannot jump at all is read again from the top.
    if (av_seek_frame(c.format, c.stream, first, AVSEEK_FLAG_BACKWARD) < 0 &&
        avformat_seek_file(c.format, -1, std::numeric_limits<std::int64_t>::min(), 0, 0, 0) < 0 && !reopenContainer())
        return false;
    avcodec_flush_buffers(c.context);
    c.draining = false;
    _canContinue = true;
    return true;
}

MovieDecoder::Outcome MovieDecoder::decodeUntil(std::int64_t target) {
    Codec& c = *_codec;
    av_frame_unref(c.candidate);
    c.hasCandidate = false;
    for (;;) {
        int r = avcodec_receive_frame(c.context, c.frame);
        if (r == 0) {
            ++_framesDecoded;
            // Its own time (its packet's), not the library's guess, which
            // turns to the decoding times in a movie whose times go back
            // (a join) and so names another frame.
            std::int64_t pts = c.frame->pts != AV_NOPTS_VALUE ? c.frame->pts : c.frame->best_effort_timestamp;
            // A frame the edits leave out (a codec that puts it out all the
            // same) was decoded only for the frames after it.
            if (pts == AV_NOPTS_VALUE || (c.frame->flags & AV_FRAME_FLAG_DISCARD)) {
                av_frame_unref(c.frame);
                continue;
            }
            _lastDecoded = indexForPts(pts);
            if (pts > target) {
                av_frame_unref(c.frame);
                return Outcome::Overshot;
            }
            av_frame_unref(c.candidate);
            av_frame_move_ref(c.candidate, c.frame);
            c.hasCandidate = true;
            if (pts == target) return Outcome::Found;
            continue;
        }
        if (r == AVERROR_EOF || c.draining) {
            _canContinue = false;
            return Outcome::Ended;
        }
        // Wants input (or reported a broken picture): feed the next packet.
        for (;;) {
            int read = av_read_frame(c.format, c.packet);
            if (read < 0) {
                avcodec_send_packet(c.context, nullptr);
                c.draining = true;
                break;
            }
            if (c.packet->stream_index != c.stream) {
                av_packet_unref(c.packet);
                continue;
            }
            // A picture shown before the one wanted that no other picture
            // refers to is not decoded at all (the codec skips it whole):
            // the way from a key frame, or to a frame due later than the
            // next, costs its reference pictures alone.
            const std::int64_t pts = c.packet->pts != AV_NOPTS_VALUE ? c.packet->pts : c.packet->dts;
            c.context->skip_frame = pts != AV_NOPTS_VALUE && pts < target && !(c.packet->flags & AV_PKT_FLAG_KEY)
                                        ? AVDISCARD_NONREF
                                        : AVDISCARD_DEFAULT;
            // A packet the decoder refuses is damaged; the next one may do.
            avcodec_send_packet(c.context, c.packet);
            av_packet_unref(c.packet);
            break;
        }
    }
}

}  // namespace platform
