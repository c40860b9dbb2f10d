#include "platform/media/OutsideMovieStep.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include "platform/foundation/ChildProcess.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/MediaUse.h"
#include "platform/media/DescriptorInput.h"
#include "platform/media/FrameRing.h"
#include "platform/media/MediaLibraryLogs.h"
#include "platform/media/MovieDecoder.h"
#include "platform/media/MovieHeader.h"

namespace platform {

Error outsideMovieError(const std::string& name, MovieError code, const std::string& reason) {
    Value::Dictionary details{{kLocalizedDescriptionKey, Value("The movie " + name + " cannot be played")},
                              {kLocalizedFailureReasonKey, Value(reason)},
                              {"NSFilePath", Value(name)}};
    return Error(kMovieErrorDomain, static_cast<std::int64_t>(code), std::move(details));
}

namespace outside_movie_wire {

std::string failed(const Error& error) {
    const std::string reason = error.detail(kLocalizedFailureReasonKey).string();
    return Writer(kFailed).put(error.code()).rest(reason.data(), reason.size()).take();
}

Error failure(std::string_view answer, const std::string& name) {
    Reader in(answer);
    std::int64_t code = 0;
    // A code of no movie error is the answer's damage.
    if (!in.get(code) || code < static_cast<std::int64_t>(MovieError::FileNotFound) ||
        code > static_cast<std::int64_t>(MovieError::CouldNotRun))
        return outsideMovieError(name, MovieError::Unreadable, "A damaged answer");
    return outsideMovieError(name, static_cast<MovieError>(code), std::string(in.rest().substr(0, 1024)));
}

}  // namespace outside_movie_wire

// --------------------------------------------------------------- the sound
//
// The movie's sound track, read through a reader of its own over the same
// file, from a time on: decoded, resampled to the format asked for, and cut
// (or led in with silence) so that its first sound frame is the one due at
// that time. From there on each decoded frame plays where its time says:
// one that starts more than kSoundSlack after the sound handed out so far
// is led in with silence (a gap between the parts of a joined movie), one
// that starts more than that before it is cut by as much (the parts of a
// joined movie that overlap, and the frames of a part's lead-in that the
// join packed into a few microseconds); within the slack the sound goes on
// as it is, so that its times' rounding never clicks.
class OutsideMovieStep::Sound {
public:
    ~Sound() { close(); }

    bool open(int fd) {
        _input = std::make_unique<DescriptorInput>(fd);
        if (!*_input) return false;
        _format = avformat_alloc_context();
        if (!_format) return false;
        _format->max_streams = 16;
        _input->attach(_format);
        const AVInputFormat* mov = av_find_input_format("mov");
        AVDictionary* options = nullptr;
        av_dict_set(&options, "format_whitelist", "mov", 0);
        av_dict_set(&options, "protocol_whitelist", "", 0);
        const int opened = mov ? avformat_open_input(&_format, "", mov, &options) : -1;
        av_dict_free(&options);
        if (opened < 0) return false;  // the context is freed
        const AVCodec* codec = nullptr;
        _stream = av_find_best_stream(_format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
        if (_stream < 0 || !codec) return false;
        for (unsigned i = 0; i < _format->nb_streams; ++i)
            if (static_cast<int>(i) != _stream) _format->streams[i]->discard = AVDISCARD_ALL;
        const AVStream* stream = _format->streams[_stream];
        _timeBase = stream->time_base;
        if (_timeBase.num <= 0 || _timeBase.den <= 0) return false;
        _codec = avcodec_alloc_context3(codec);
        if (!_codec || avcodec_parameters_to_context(_codec, stream->codecpar) < 0) return false;
        _codec->thread_count = 1;
        _codec->pkt_timebase = _timeBase;
        if (avcodec_open2(_codec, codec, nullptr) < 0) return false;
        _frame = av_frame_alloc();
        _packet = av_packet_alloc();
        return _frame && _packet;
    }

    // The most a frame's time may stray from where the sound stands.
    static constexpr double kSoundSlack = 0.010;
    // A time past any movie's (of an hour at most): a time asked for is
    // taken as that at most, and a gap or overlap counts as that at most.
    static constexpr double kMostSeconds = 2 * 3600;

    // From `seconds` on, as `rate` Hz of `channels` 16-bit samples.
    bool start(double seconds, int rate, int channels) {
        seconds = std::clamp(seconds, 0.0, kMostSeconds);
        _rate = rate;
        _channels = channels;
        _ended = false;
        _pending.clear();
        _skip = 0;
        _inputAt = 0;
        _inputLeft = 0;
        if (_frame) av_frame_unref(_frame);
        _pendingAt = 0;
        _silence = 0;
        _first = true;
        _next = static_cast<std::int64_t>(std::llround(seconds * rate));
        _handedEnd = static_cast<double>(_next);
        swr_free(&_resampler);
        const auto ts = static_cast<std::int64_t>(seconds * _timeBase.den / _timeBase.num);
        if (av_seek_frame(_format, _stream, ts, AVSEEK_FLAG_BACKWARD) < 0)
            av_seek_frame(_format, _stream, 0, AVSEEK_FLAG_BACKWARD);
        avcodec_flush_buffers(_codec);
        _draining = false;
        return true;
    }

    // From `seconds` on, in the format it plays in.
    void restart(double seconds) {
        if (_rate > 0) start(seconds, _rate, _channels);
    }

    // The rate its track declares.
    int declaredRate() const { return _format->streams[_stream]->codecpar->sample_rate; }

    // Where its track says it ends, from the movie's start (an hour at
    // most: a movie is no longer); zero when it does not say.
    MediaTime end() const {
        const AVStream& stream = *_format->streams[_stream];
        if (stream.duration == AV_NOPTS_VALUE || stream.duration <= 0) return MediaTime::zero();
        const std::int64_t start = stream.start_time != AV_NOPTS_VALUE ? stream.start_time : 0;
        const double seconds =
            (static_cast<double>(start) + static_cast<double>(stream.duration)) * _timeBase.num / _timeBase.den;
        if (!(seconds > 0)) return MediaTime::zero();
        return MediaTime::makeWithSeconds(std::min(seconds, 3600.0), 1000);
    }

    bool ended() const { return _ended && _pendingAt >= _pending.size() && _silence == 0; }
    std::int64_t next() const { return _next; }

    // Up to `frames` sound frames, appended to `out`.
    void read(std::size_t frames, std::vector<std::int16_t>& out) {
        const std::size_t want = frames * static_cast<std::size_t>(_channels);
        while (out.size() < want) {
            if (_silence > 0) {
                const auto n = std::min<std::size_t>(_silence, (want - out.size()) / _channels);
                out.insert(out.end(), n * _channels, 0);
                _silence -= n;
                _next += static_cast<std::int64_t>(n);
                continue;
            }
            if (_pendingAt < _pending.size()) {
                const std::size_t n = std::min(want - out.size(), _pending.size() - _pendingAt);
                out.insert(out.end(), _pending.begin() + static_cast<std::ptrdiff_t>(_pendingAt),
                           _pending.begin() + static_cast<std::ptrdiff_t>(_pendingAt + n));
                _pendingAt += n;
                _next += static_cast<std::int64_t>(n / _channels);
                continue;
            }
            if (_inputLeft > 0) {
                if (!convert()) {
                    _ended = true;
                    return;
                }
                continue;
            }
            if (_ended || !decodeMore()) {
                _ended = true;
                return;
            }
        }
    }

private:
    void close() {
        av_channel_layout_uninit(&_inLayout);
        swr_free(&_resampler);
        av_packet_free(&_packet);
        av_frame_free(&_frame);
        avcodec_free_context(&_codec);
        avformat_close_input(&_format);
        _input.reset();
    }

    // Decodes the next frame, kept in _frame until it is all converted;
    // false at the end of the track or where it cannot go on.
    bool decodeMore() {
        for (;;) {
            const int r = avcodec_receive_frame(_codec, _frame);
            if (r == 0) {
                if (!take(*_frame)) {
                    av_frame_unref(_frame);
                    return false;
                }
                if (_inputLeft > 0 || _silence > 0) return true;
                av_frame_unref(_frame);
                continue;
            }
            if (r == AVERROR_EOF || _draining) return false;
            if (r != AVERROR(EAGAIN)) return false;
            for (;;) {
                if (av_read_frame(_format, _packet) < 0) {
                    avcodec_send_packet(_codec, nullptr);
                    _draining = true;
                    break;
                }
                const bool ours = _packet->stream_index == _stream;
                // A packet the decoder refuses is damaged; the next one may do.
                if (ours) avcodec_send_packet(_codec, _packet);
                av_packet_unref(_packet);
                if (ours) break;
            }
        }
    }

    // Takes one decoded frame to be converted by chunks (convert()): its
    // format, and for the first frame after a start where it lies, cut or
    // led in so that the first sound frame handed out is the one due then.
    bool take(const AVFrame& frame) {
        _inputLeft = 0;
        _inputAt = 0;
        if (frame.sample_rate <= 0 || frame.ch_layout.nb_channels <= 0 || frame.nb_samples <= 0) return true;
        if (frame.sample_rate < kMinSoundRate || frame.sample_rate > kMaxSoundRate) return false;
        if (!_resampler || frame.sample_rate != _inRate || frame.format != _inFormat ||
            av_channel_layout_compare(&frame.ch_layout, &_inLayout) != 0) {
            swr_free(&_resampler);
            AVChannelLayout out{}, in{};
            av_channel_layout_default(&out, _channels);
            const bool made =
                av_channel_layout_copy(&in, &frame.ch_layout) == 0 &&
                swr_alloc_set_opts2(&_resampler, &out, AV_SAMPLE_FMT_S16, _rate, &in,
                                    static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0, nullptr) >= 0 &&
                swr_init(_resampler) >= 0;
            av_channel_layout_uninit(&out);
            av_channel_layout_uninit(&in);
            if (!made) {
                swr_free(&_resampler);
                return false;
            }
            _inRate = frame.sample_rate;
            _inFormat = frame.format;
            av_channel_layout_uninit(&_inLayout);
            av_channel_layout_copy(&_inLayout, &frame.ch_layout);
        }
        // Its length once converted, and where it starts against the end of
        // the sound handed out so far: the first frame after a start is
        // placed exactly, the others within the slack. Worked out in sound
        // frames as doubles and bounded before anything counts them: a
        // frame's time may be anything.
        const double length = static_cast<double>(frame.nb_samples) * _rate / frame.sample_rate;
        const double most = kMostSeconds * _rate;
        _skip = 0;
        const std::int64_t pts =
            frame.best_effort_timestamp != AV_NOPTS_VALUE ? frame.best_effort_timestamp : frame.pts;
        if (pts != AV_NOPTS_VALUE) {
            const double at = static_cast<double>(pts) * _timeBase.num / _timeBase.den * _rate;
            const double off = std::clamp(at - _handedEnd, -most, most);
            const double slack = _first ? 0.5 : kSoundSlack * _rate;
            if (off > slack) {
                _silence = static_cast<std::size_t>(std::llround(off));
                _handedEnd += static_cast<double>(_silence);
            } else if (off < -slack) {
                _skip = static_cast<std::size_t>(std::llround(std::min(-off, length)));
            }
            // Until a frame reaches the start, the next is placed exactly.
            if (off >= -length) _first = false;
        } else {
            _first = false;
        }
        _handedEnd += length - static_cast<double>(_skip);
        _inputLeft = frame.nb_samples;
        return true;
    }

    // Converts the next part of the frame taken into _pending: at most
    // kMaxSoundChunk sound frames, whatever the frame's length or the rates.
    bool convert() {
        const AVFrame& frame = *_frame;
        // The input that makes a chunk, less while the resampler says its
        // output (with what it holds back) could be more.
        int in = static_cast<int>(
            std::clamp<std::int64_t>(static_cast<std::int64_t>(kMaxSoundChunk) * _inRate / _rate, 1, _inputLeft));
        while (in > 1 && swr_get_out_samples(_resampler, in) > static_cast<int>(kMaxSoundChunk)) in /= 2;
        // No room at all takes the input in, to come out with the next part.
        const int room = std::clamp(swr_get_out_samples(_resampler, in), 0, static_cast<int>(kMaxSoundChunk));
        const int channels = frame.ch_layout.nb_channels;
        const bool planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(frame.format)) != 0;
        const auto sampleBytes =
            static_cast<std::size_t>(av_get_bytes_per_sample(static_cast<AVSampleFormat>(frame.format)));
        std::vector<const std::uint8_t*> from(planar ? static_cast<std::size_t>(channels) : 1);
        const std::size_t step = sampleBytes * (planar ? 1 : static_cast<std::size_t>(channels));
        for (std::size_t i = 0; i < from.size(); ++i)
            from[i] = frame.extended_data[i] + static_cast<std::size_t>(_inputAt) * step;
        _pending.resize(static_cast<std::size_t>(std::max(room, 1)) * _channels);
        auto* out = reinterpret_cast<std::uint8_t*>(_pending.data());
        const int n = swr_convert(_resampler, &out, room, from.data(), in);
        if (n < 0) return false;
        _inputAt += in;
        _inputLeft -= in;
        if (_inputLeft == 0) av_frame_unref(_frame);
        _pending.resize(static_cast<std::size_t>(n) * _channels);
        const std::size_t skip = std::min(_skip, static_cast<std::size_t>(n));
        _skip -= skip;
        _pendingAt = skip * _channels;
        return true;
    }

    std::unique_ptr<DescriptorInput> _input;
    AVFormatContext* _format = nullptr;
    AVCodecContext* _codec = nullptr;
    SwrContext* _resampler = nullptr;
    AVFrame* _frame = nullptr;
    AVPacket* _packet = nullptr;
    int _stream = -1;
    AVRational _timeBase{1, 1};
    int _inRate = 0, _inFormat = -1;
    AVChannelLayout _inLayout{};
    int _rate = 0, _channels = 0;
    bool _draining = false;
    bool _ended = false;
    bool _first = true;
    std::int64_t _next = 0;  // the sound frame the next one taken is
    // Where the sound handed out and to be handed out of the frames taken
    // ends, in sound frames from the movie's start.
    double _handedEnd = 0;
    std::vector<std::int16_t> _pending;
    std::size_t _pendingAt = 0;
    std::size_t _silence = 0;  // sound frames of silence before _pending
    std::size_t _skip = 0;     // sound frames of the frame taken that come before where it plays
    // Of the frame taken (in _frame): input frames converted and left.
    int _inputAt = 0;
    int _inputLeft = 0;
};

// ---------------------------------------------------------------- the step

OutsideMovieStep::OutsideMovieStep() = default;
OutsideMovieStep::~OutsideMovieStep() = default;

std::optional<Error> OutsideMovieStep::open(int fd, const std::string& name, int useWidth, int useHeight) {
    quietMovieLibraryLogs();
    _name = name;
    _fd = fd;
    if (useWidth <= 0 || useHeight <= 0) return outsideMovieError(name, MovieError::TooLarge, "It has no use");
    MovieDecoder::Options options;
    options.codecThreads = 1;
    options.maxWidth = useWidth > std::numeric_limits<int>::max() / kMaxFactorPastUse ? std::numeric_limits<int>::max()
                                                                                      : useWidth * kMaxFactorPastUse;
    options.maxHeight = useHeight > std::numeric_limits<int>::max() / kMaxFactorPastUse
                            ? std::numeric_limits<int>::max()
                            : useHeight * kMaxFactorPastUse;
    Result<std::unique_ptr<MovieDecoder>> decoder = MovieDecoder::open(fd, name, options);
    if (!decoder) return decoder.error();
    _decoder = std::move(*decoder);
    _description.naturalWidth = _decoder->shownWidth();
    _description.naturalHeight = _decoder->shownHeight();
    _description.duration = _decoder->duration();
    _description.frameRate = _decoder->nominalFrameRate();
    if (_decoder->hasAudio()) {
        auto sound = std::make_unique<Sound>();
        if (!sound->open(fd))
            log("OutsideMovie: %s plays without sound: its sound track cannot be decoded", name.c_str());
        else if (sound->declaredRate() < kMinSoundRate || sound->declaredRate() > kMaxSoundRate)
            log("OutsideMovie: %s plays without sound: its sound's rate of %d Hz is past what an output plays",
                name.c_str(), sound->declaredRate());
        else
            _sound = std::move(sound);
    }
    _description.hasSound = _sound != nullptr;
    // The movie lasts as long as its longest track: a picture stands while
    // its sound goes on.
    if (_sound && _sound->end() > _description.duration) _description.duration = _sound->end();
    return std::nullopt;
}

OutsideMovieStep::Frame OutsideMovieStep::frameAt(std::size_t index) const {
    Frame f;
    f.index = index;
    f.start = _decoder->frameTime(index);
    f.last = index + 1 >= _decoder->frameCount();
    f.end = f.last ? _description.duration : _decoder->frameTime(index + 1);
    return f;
}

Result<OutsideMovieStep::Frame> OutsideMovieStep::frameInto(const MediaTime& time, const PlanesTarget& target) {
    if (!_decoder) return outsideMovieError(_name, MovieError::Unreadable, "A question out of turn");
    const std::size_t index = _decoder->frameIndexAt(time);
    if (!_decoder->frameInto(index, target))
        return outsideMovieError(_name, MovieError::Unreadable,
                                 "Frame " + std::to_string(index) + " cannot be decoded");
    return frameAt(index);
}

std::optional<Error> OutsideMovieStep::start(const MediaTime& time, std::shared_ptr<FrameRing> ring,
                                             const SoundFormat& sound) {
    if (!_decoder || !ring) return outsideMovieError(_name, MovieError::Unreadable, "A question out of turn");
    _ring = std::move(ring);
    _next = _decoder->frameIndexAt(time);
    // Frames scaled to a quarter of the pictures' size or less.
    const long long shown = static_cast<long long>(_ring->layout().width) * _ring->layout().height;
    _decoder->setSmoothsBlocks(4 * shown >
                               static_cast<long long>(_description.naturalWidth) * _description.naturalHeight);
    const bool wanted = sound.rate > 0 && sound.channels > 0 && sound.channels <= 2;
    if (_sound && wanted) _sound->start(std::max(0.0, time.seconds()), sound.rate, sound.channels);
    if (!wanted) _sound.reset();
    return std::nullopt;
}

void OutsideMovieStep::soundFrom(const MediaTime& time) {
    if (_sound && time.isNumeric()) _sound->restart(std::max(0.0, time.seconds()));
}

bool OutsideMovieStep::playsSound() const { return _sound != nullptr; }

Result<OutsideMovieStep::Frame> OutsideMovieStep::nextFrame(int slot, const MediaTime& notBefore,
                                                            std::size_t unseenAtMost) {
    if (!_decoder || !_ring || slot < 0 || slot >= _ring->slots())
        return outsideMovieError(_name, MovieError::Unreadable, "A question out of turn");
    const std::size_t count = _decoder->frameCount();
    std::size_t index = std::min(_next, count - 1);
    if (const std::size_t due = notBefore.isNumeric() ? _decoder->frameIndexAt(notBefore) : 0; due > index) {
        // From the next frame, or from a key frame past it, which needs none
        // of the frames before it.
        const std::optional<std::size_t> key = _decoder->keyFrameAtOrBefore(due);
        const std::size_t from = key && *key > index ? *key : index;
        index = due - from <= unseenAtMost ? due : from + unseenAtMost;
    }
    const PlanesLayout& layout = _ring->layout();
    PlanesTarget target;
    for (int i = 0; i < 3; ++i) {
        target.data[i] = _ring->plane(slot, i);
        target.stride[i] = layout.stride[i];
    }
    target.width = layout.width;
    target.height = layout.height;
    if (!_decoder->frameInto(index, target))
        return outsideMovieError(_name, MovieError::Unreadable,
                                 "Frame " + std::to_string(index) + " cannot be decoded");
    _next = index + 1;
    return frameAt(index);
}

std::uint64_t OutsideMovieStep::framesDecoded() const { return _decoder ? _decoder->framesDecoded() : 0; }

OutsideMovieStep::SoundChunk OutsideMovieStep::nextSound(std::size_t maxFrames) {
    SoundChunk chunk;
    if (!_sound) {
        chunk.ended = true;
        return chunk;
    }
    chunk.first = _sound->next();
    _sound->read(std::min(maxFrames, kMaxSoundAnswer), chunk.samples);
    chunk.ended = _sound->ended();
    return chunk;
}

// ------------------------------------------------------- in the child

namespace {

namespace wire = outside_movie_wire;

// The child's own: the step of the movie it plays, and its file.
struct Playing {
    OutsideMovieStep step;
    int fd = -1;
};

Playing*& playing() {
    static Playing* p = nullptr;
    return p;
}

Error damaged() { return outsideMovieError("", MovieError::Unreadable, "A damaged question"); }

bool positiveBox(std::int32_t w, std::int32_t h) { return w > 0 && h > 0 && w <= 16384 && h <= 16384; }

// The still: the movie opened, its frame at the time asked for fitted into
// the box, into the memory sent.
std::string describe(wire::Reader& in, std::span<const int> files) {
    wire::DescribeQuestion q;
    if (!in.get(q) || files.size() != 2 || !positiveBox(q.useWidth, q.useHeight) ||
        !positiveBox(q.boxWidth, q.boxHeight))
        return wire::failed(damaged());
    OutsideMovieStep step;
    if (auto failed = step.open(files[0], "", q.useWidth, q.useHeight)) return wire::failed(*failed);
    const OutsideMovieStep::Description& d = step.description();
    const MediaUse box{"", std::min(q.boxWidth, q.useWidth), std::min(q.boxHeight, q.useHeight)};
    const auto [width, height] =
        box.fit(static_cast<std::uint64_t>(d.naturalWidth), static_cast<std::uint64_t>(d.naturalHeight));
    const PlanesLayout layout = PlanesLayout::of(width, height);
    std::shared_ptr<FrameRing> memory = FrameRing::map(files[1], 1, layout);
    if (!memory) return wire::failed(damaged());
    PlanesTarget target;
    for (int i = 0; i < 3; ++i) {
        target.data[i] = memory->plane(0, i);
        target.stride[i] = layout.stride[i];
    }
    target.width = width;
    target.height = height;
    Result<OutsideMovieStep::Frame> frame = step.frameInto(q.at.time(), target);
    if (!frame) return wire::failed(frame.error());
    wire::DescribeAnswer a;
    a.naturalWidth = d.naturalWidth;
    a.naturalHeight = d.naturalHeight;
    a.width = width;
    a.height = height;
    a.duration = wire::Time::of(d.duration);
    a.frameRate = d.frameRate;
    a.hasSound = d.hasSound;
    a.frame = {0, frame->index, wire::Time::of(frame->start), wire::Time::of(frame->end), frame->last};
    return wire::Writer(wire::kDescribe).put(a).take();
}

std::string open(wire::Reader& in, std::span<const int> files) {
    wire::OpenQuestion q;
    if (!in.get(q) || files.size() != 2 || !positiveBox(q.useWidth, q.useHeight) || !positiveBox(q.width, q.height) ||
        q.width > q.useWidth || q.height > q.useHeight || q.slots <= 0 || q.slots > 64)
        return wire::failed(damaged());
    delete playing();
    playing() = new Playing;
    Playing& p = *playing();
    p.fd = files[0];
    if (auto failed = p.step.open(p.fd, "", q.useWidth, q.useHeight)) return wire::failed(*failed);
    std::shared_ptr<FrameRing> ring = FrameRing::map(files[1], q.slots, PlanesLayout::of(q.width, q.height));
    // The mapping stays; the file is not needed for it.
    close(files[1]);
    if (!ring) return wire::failed(damaged());
    if (auto failed = p.step.start(q.start.time(), ring, {q.soundRate, q.soundChannels})) return wire::failed(*failed);
    return wire::Writer(wire::kOpen).put(wire::OpenAnswer{p.step.playsSound()}).take();
}

// The movie played again by the child that played it, from the time asked
// for: only its ring is new.
std::string restart(wire::Reader& in, std::span<const int> files) {
    wire::OpenQuestion q;
    if (!in.get(q) || files.size() != 1 || !playing() || !positiveBox(q.width, q.height) || q.width > q.useWidth ||
        q.height > q.useHeight || q.slots <= 0 || q.slots > 64)
        return wire::failed(damaged());
    std::shared_ptr<FrameRing> ring = FrameRing::map(files[0], q.slots, PlanesLayout::of(q.width, q.height));
    close(files[0]);
    if (!ring) return wire::failed(damaged());
    OutsideMovieStep& step = playing()->step;
    if (auto failed = step.start(q.start.time(), ring, {q.soundRate, q.soundChannels})) return wire::failed(*failed);
    return wire::Writer(wire::kOpen).put(wire::OpenAnswer{step.playsSound()}).take();
}

std::string next(wire::Reader& in) {
    wire::NextQuestion q;
    if (!in.get(q) || !playing()) return wire::failed(damaged());
    OutsideMovieStep& step = playing()->step;
    wire::NextAnswer a;
    // The sound first: it costs little, and a picture may cost much.
    OutsideMovieStep::SoundChunk sound;
    step.soundFrom(q.soundFrom.time());
    if (q.soundFrames > 0) sound = step.nextSound(q.soundFrames);
    if (q.slot >= 0) {
        const std::size_t unseen =
            static_cast<std::size_t>(std::min<std::uint64_t>(q.unseenAtMost, std::numeric_limits<std::size_t>::max()));
        Result<OutsideMovieStep::Frame> frame = step.nextFrame(q.slot, q.notBefore.time(), unseen);
        if (!frame) return wire::failed(frame.error());
        a.frame = {q.slot, frame->index, wire::Time::of(frame->start), wire::Time::of(frame->end), frame->last};
    }
    a.soundFirst = sound.first;
    a.soundSamples = static_cast<std::uint32_t>(sound.samples.size());
    a.soundEnded = sound.ended;
    return wire::Writer(wire::kNext)
        .put(a)
        .rest(sound.samples.data(), sound.samples.size() * sizeof(std::int16_t))
        .take();
}

}  // namespace

std::string answerOutsideMovieQuestion(std::string_view question) {
    wire::Reader in(question);
    const std::span<const int> files = questionFiles();
    std::string answer;
    switch (in.kind()) {
        case wire::kDescribe: {
            answer = describe(in, files);
            for (int fd : files) close(fd);
            return answer;
        }
        case wire::kOpen: answer = open(in, files); break;
        case wire::kRestart: answer = restart(in, files); break;
        case wire::kNext: answer = next(in); break;
        default: answer = wire::failed(damaged());
    }
    return answer;
}

}  // namespace platform
