#include "platform/media/OutsideMovie.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <type_traits>

#include "platform/foundation/ChildProcess.h"
#include "platform/foundation/Log.h"
#include "platform/media/MovieDecoder.h"

namespace platform {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KNOT_MEDIA_INSTRUMENTED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KNOT_MEDIA_INSTRUMENTED 1
#endif
#endif
#ifdef KNOT_MEDIA_INSTRUMENTED
const std::chrono::milliseconds OutsideMovie::kChildTimePerQuestion{8000};
#else
const std::chrono::milliseconds OutsideMovie::kChildTimePerQuestion{2000};
#endif

namespace {

std::atomic<OutsideMovie::ChildHook> gChildHook{nullptr};

// ------------------------------------------------------------ the questions
//
// The worker and the decoding step talk in small binary messages: a letter,
// then fixed fields, then (for a path or pixels) the rest. Both sides are
// this program, so fields are written as the machine holds them.

constexpr char kOpen = 'O';
constexpr char kFrame = 'F';
constexpr char kFailed = 'E';

class Writer {
public:
    explicit Writer(char kind) { _bytes.push_back(kind); }
    template <class T>
    Writer& put(const T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        _bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
        return *this;
    }
    Writer& rest(const void* data, std::size_t size) {
        _bytes.append(static_cast<const char*>(data), size);
        return *this;
    }
    std::string take() { return std::move(_bytes); }

private:
    std::string _bytes;
};

class Reader {
public:
    explicit Reader(const std::string& bytes) : _bytes(bytes) {}
    char kind() const { return _bytes.empty() ? '\0' : _bytes[0]; }
    template <class T>
    bool get(T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        if (_bytes.size() - _at < sizeof value) return false;
        std::memcpy(&value, _bytes.data() + _at, sizeof value);
        _at += sizeof value;
        return true;
    }
    std::string_view rest() const { return std::string_view(_bytes).substr(_at); }

private:
    const std::string& _bytes;
    std::size_t _at = 1;
};

struct WireTime {
    std::int64_t value = 0;
    std::int32_t timescale = 1;
    static WireTime of(const MediaTime& t) { return {t.value, t.timescale}; }
    MediaTime time() const { return timescale > 0 ? MediaTime::make(value, timescale) : MediaTime::zero(); }
};

struct OpenQuestion {
    std::int32_t maxWidth;  // the use's box
    std::int32_t maxHeight;
};

struct OpenAnswer {
    std::int32_t width;  // of the frames handed back
    std::int32_t height;
    WireTime duration;
    double frameRate;
};

struct FrameQuestion {
    std::int64_t after;  // the frame asked for last in order, or -1
    WireTime notBefore;  // the frame shown at this time, if it is later
};

struct FrameAnswer {
    std::uint64_t index;
    WireTime start;
    WireTime end;
    std::uint8_t last;
    std::int32_t width;
    std::int32_t height;
};

std::string failedAnswer(const Error& error) {
    const std::string reason = error.detail(kLocalizedFailureReasonKey).string();
    return Writer(kFailed).put(error.code()).rest(reason.data(), reason.size()).take();
}

Error movieFailure(const std::string& path, MovieError code, const std::string& reason) {
    Value::Dictionary details{{kLocalizedDescriptionKey, Value("The movie " + path + " cannot be played")},
                              {kLocalizedFailureReasonKey, Value(reason)},
                              {"NSFilePath", Value(path)}};
    return Error(kMovieErrorDomain, static_cast<std::int64_t>(code), std::move(details));
}

// ------------------------------------------------------ the decoding step
//
// Answers the worker's questions about one movie: where it runs (in a
// bounded child), this is all the code that reads the movie's bytes.
class DecodingStep {
public:
    std::string answer(const std::string& question) {
        Reader in(question);
        if (in.kind() == kOpen) {
            OpenQuestion q{};
            if (!in.get(q)) return failedAnswer(movieFailure("", MovieError::Unreadable, "A damaged question"));
            return open(std::string(in.rest()), q);
        }
        FrameQuestion q{};
        if (in.kind() != kFrame || !in.get(q) || !_decoder)
            return failedAnswer(movieFailure("", MovieError::Unreadable, "A question out of turn"));
        return frame(q);
    }

private:
    std::string open(const std::string& path, const OpenQuestion& q) {
        const MediaUse use{"", q.maxWidth, q.maxHeight};
        MovieDecoder::Options options;
        options.codecThreads = 1;
        options.maxWidth = q.maxWidth * OutsideMovie::kMaxFactorPastUse;
        options.maxHeight = q.maxHeight * OutsideMovie::kMaxFactorPastUse;
        Result<std::unique_ptr<MovieDecoder>> decoder = MovieDecoder::open(path, options);
        if (!decoder) return failedAnswer(decoder.error());
        _decoder = std::move(*decoder);
        std::tie(_width, _height) =
            use.fit(static_cast<std::uint64_t>(_decoder->width()), static_cast<std::uint64_t>(_decoder->height()));
        return Writer(kOpen)
            .put(OpenAnswer{_width, _height, WireTime::of(_decoder->duration()), _decoder->nominalFrameRate()})
            .take();
    }

    std::string frame(const FrameQuestion& q) {
        const std::size_t count = _decoder->frameCount();
        std::size_t index = _decoder->frameIndexAt(q.notBefore.time());
        if (q.after >= 0) index = std::max(index, std::min(static_cast<std::size_t>(q.after) + 1, count - 1));
        std::shared_ptr<const Picture> picture = _decoder->frame(index, _width, _height);
        if (!picture)
            return failedAnswer(movieFailure(_decoder->path(), MovieError::Unreadable,
                                             "Frame " + std::to_string(index) + " cannot be decoded"));
        const bool last = index + 1 >= count;
        const MediaTime end = last ? _decoder->duration() : _decoder->frameTime(index + 1);
        return Writer(kFrame)
            .put(FrameAnswer{index, WireTime::of(_decoder->frameTime(index)), WireTime::of(end),
                             static_cast<std::uint8_t>(last), picture->width, picture->height})
            .rest(picture->pixels.data(), picture->pixels.size())
            .take();
    }

    std::unique_ptr<MovieDecoder> _decoder;
    int _width = 0;
    int _height = 0;
};

// A decoding child answers each question with its own step, made by the
// first: the program's copy of it is never made.
std::string answerInChild(std::string_view question) {
    static auto& step = *new DecodingStep;
    return step.answer(std::string(question));
}

// ------------------------------------------------------------ the channel
//
// Ends that say nothing of the movie's bytes: no process could be made, or
// one stood still without working (made while another thread held a lock
// it needed), which its bounds on processor time and memory never caught.
bool couldNotRun(ChildEnd end) {
    return end == ChildEnd::CouldNotStart || end == ChildEnd::Stuck || end == ChildEnd::NoProgress;
}

// Where the decoding step runs: a bounded child of its own, started by the
// first question (on the worker's thread, never the main one).
class DecodingChannel {
public:
    explicit DecodingChannel(std::string path) : _path(std::move(path)) {}
    // The step's answer, or why there is none (its child ended or passed a
    // limit, which ends it).
    Result<std::string> ask(const std::string& question, std::size_t maxAnswerBytes) {
        const ChildLimits limits{.memoryBytes = OutsideMovie::kChildMemory,
                                 .cpuTime = OutsideMovie::kChildTimePerQuestion};
        if (!_child) {
            // The step lives in the child, made by its first question.
            _child = BoundedChild::start(limits, answerInChild, gChildHook.load());
            if (!_child)
                return movieFailure(_path, MovieError::CouldNotRun, "No process could be started to decode it");
        }
        ChildAnswer answer = _child->ask(question, maxAnswerBytes);
        if (!answer) {
            _child.reset();
            return movieFailure(_path, couldNotRun(answer.end) ? MovieError::CouldNotRun : MovieError::PastLimits,
                                "Its decoding " + childEndReason(answer.end, limits) + " and was ended");
        }
        return std::move(answer.bytes);
    }

private:
    std::string _path;
    std::unique_ptr<BoundedChild> _child;
};

}  // namespace

// ------------------------------------------------------------ the worker

struct OutsideMovie::Shared {
    struct Frame {
        MediaTime start;
        MediaTime end;
        bool last = false;
        std::shared_ptr<const Picture> picture;
    };

    std::string path;
    MediaUse use;
    EventBlock tell;
    std::unique_ptr<DecodingChannel> channel;  // the worker's own

    mutable std::mutex lock;
    std::condition_variable wake;
    // Set by the main thread.
    bool stopping = false;
    MediaTime clock = MediaTime::zero();  // the newest time asked for
    std::uint64_t generation = 0;         // counts the jumps back
    // Set by the worker, taken by the main thread.
    std::deque<Frame> ahead;      // of the current generation, in order
    std::int64_t lastIndex = -1;  // the frame asked for last in order
    bool atEnd = false;           // the last frame is handed back
    bool failed = false;
    std::uint64_t decoded = 0;
    std::uint64_t dropped = 0;
    // The main thread's own.
    std::optional<Frame> shown;
    std::shared_ptr<const Picture> stale;  // shown before a jump back

    // The worker's life: it plays the movie, then ends its child itself, so
    // that the main thread never waits for one to be reaped.
    void run() {
        play();
        channel.reset();
    }
    void play();
    bool waitForRoom(std::uint64_t& generationSeen, FrameQuestion& question);
    void failWith(const Error& error);
};

OutsideMovie::OutsideMovie(const std::string& path, const MediaUse& use, EventBlock tell)
    : _shared(std::make_shared<Shared>()) {
    _shared->path = path;
    _shared->use = use;
    _shared->tell = std::move(tell);
    _shared->channel = std::make_unique<DecodingChannel>(path);
    // The worker holds what it uses: it may outlive the movie by a question.
    std::thread([shared = _shared] { shared->run(); }).detach();
}

OutsideMovie::~OutsideMovie() {
    {
        std::lock_guard<std::mutex> hold(_shared->lock);
        _shared->stopping = true;
    }
    _shared->wake.notify_all();
}

void OutsideMovie::setChildHook(ChildHook hook) { gChildHook = hook; }

void OutsideMovie::Shared::failWith(const Error& error) {
    log("OutsideMovie: cannot play %s: %s", path.c_str(), error.detail(kLocalizedFailureReasonKey).string().c_str());
    {
        std::lock_guard<std::mutex> hold(lock);
        if (stopping) return;
        failed = true;
    }
    tell(error);
}

void OutsideMovie::Shared::play() {
    const std::string question =
        Writer(kOpen).put(OpenQuestion{use.maxWidth, use.maxHeight}).rest(path.data(), path.size()).take();
    Result<std::string> opened = channel->ask(question, 1024);
    if (!opened) return failWith(opened.error());
    Reader in(*opened);
    OpenAnswer description{};
    if (in.kind() == kFailed) {
        std::int64_t code = 0;
        in.get(code);
        return failWith(movieFailure(path, static_cast<MovieError>(code), std::string(in.rest())));
    }
    if (in.kind() != kOpen || !in.get(description) || description.width <= 0 || description.height <= 0 ||
        description.width > use.maxWidth || description.height > use.maxHeight)
        return failWith(movieFailure(path, MovieError::Unreadable, "A damaged answer to the open"));
    {
        std::lock_guard<std::mutex> hold(lock);
        if (stopping) return;
    }
    tell(Description{description.width, description.height, description.duration.time(), description.frameRate});

    const std::size_t frameBytes = static_cast<std::size_t>(description.width) * description.height * 4;
    std::uint64_t generationSeen = 0;
    for (;;) {
        FrameQuestion q{};
        if (!waitForRoom(generationSeen, q)) return;
        Result<std::string> answer =
            channel->ask(Writer(kFrame).put(q).take(), sizeof(char) + sizeof(FrameAnswer) + frameBytes);
        if (!answer) return failWith(answer.error());
        Reader reply(*answer);
        FrameAnswer f{};
        if (reply.kind() == kFailed) {
            std::int64_t code = 0;
            reply.get(code);
            return failWith(movieFailure(path, static_cast<MovieError>(code), std::string(reply.rest())));
        }
        if (reply.kind() != kFrame || !reply.get(f) || f.width != description.width || f.height != description.height ||
            reply.rest().size() != frameBytes)
            return failWith(movieFailure(path, MovieError::Unreadable, "A damaged frame"));
        auto picture = std::make_shared<Picture>();
        picture->width = f.width;
        picture->height = f.height;
        picture->opaque = true;
        picture->serial = Picture::nextSerial();
        picture->pixels.assign(reply.rest().begin(), reply.rest().end());
        // A frame no one takes is freed after the lock is given back.
        Frame frame{f.start.time(), f.end.time(), f.last != 0, std::move(picture)};
        std::lock_guard<std::mutex> hold(lock);
        ++decoded;
        if (generation != generationSeen) continue;  // asked for before a jump back
        lastIndex = static_cast<std::int64_t>(f.index);
        atEnd = frame.last;
        // Past already, and not the movie's last: no one will show it.
        if (frame.end <= clock && !frame.last)
            ++dropped;
        else
            ahead.push_back(std::move(frame));
    }
}

bool OutsideMovie::Shared::waitForRoom(std::uint64_t& generationSeen, FrameQuestion& question) {
    std::unique_lock<std::mutex> hold(lock);
    wake.wait(hold,
              [&] { return stopping || generation != generationSeen || (!atEnd && ahead.size() < kFramesAhead); });
    if (stopping) return false;
    generationSeen = generation;
    question = FrameQuestion{lastIndex, WireTime::of(clock)};
    return true;
}

std::shared_ptr<const Picture> OutsideMovie::pictureAt(const MediaTime& time) {
    Shared& s = *_shared;
    std::shared_ptr<const Picture> picture;
    bool room = false;
    // Frames let go of are freed once the lock is given back.
    std::deque<Shared::Frame> gone;
    std::shared_ptr<const Picture> replaced;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        const bool back = s.shown ? time < s.shown->start : !s.ahead.empty() && time < s.ahead.front().start;
        if (back && !s.failed) {
            // Decoding starts again at `time`; the frame shown stays until
            // the first of the new ones comes.
            replaced = std::move(s.stale);
            if (s.shown) s.stale = s.shown->picture;
            s.shown.reset();
            gone.swap(s.ahead);
            s.lastIndex = -1;
            s.atEnd = false;
            ++s.generation;
            room = true;
        }
        s.clock = time;
        // Every frame due by now but the newest goes unseen: the frame
        // shown before was seen when it was handed out.
        std::size_t due = 0;
        while (!s.ahead.empty() && s.ahead.front().start <= time) {
            if (s.shown) gone.push_back(std::move(*s.shown));
            s.shown = std::move(s.ahead.front());
            s.ahead.pop_front();
            ++due;
        }
        if (due > 1) s.dropped += due - 1;
        if (due > 0) {
            replaced = std::move(s.stale);
            room = true;
        }
        picture = s.shown ? s.shown->picture : s.stale;
    }
    if (room) s.wake.notify_all();
    return picture;
}

std::uint64_t OutsideMovie::framesDecoded() const {
    std::lock_guard<std::mutex> hold(_shared->lock);
    return _shared->decoded;
}

std::uint64_t OutsideMovie::framesDropped() const {
    std::lock_guard<std::mutex> hold(_shared->lock);
    return _shared->dropped;
}

}  // namespace platform
