#include "platform/media/OutsideMovie.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iterator>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/foundation/ChildProcess.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/media/FrameRing.h"
#include "platform/media/MovieDecoder.h"
#include "platform/media/MovieSoundStream.h"
#include "platform/media/OutsideMovieStep.h"
#include "platform/media/SoundFirst.h"
#include "platform/media/SoundInStep.h"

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

namespace wire = outside_movie_wire;

std::atomic<OutsideMovie::ChildHook> gChildHook{nullptr};
// Movies whose decoder was admitted and that are not stopping.
std::atomic<int> gPlayingSessions{0};

// How late the decoder's frames may run before it skips toward the one due.
constexpr MediaTime kLateAllowed = MediaTime::make(1, 4);
// What a picture answer of a decoder behind may spend decoding frames it does
// not show, on its way to the one due: a stand that short is not seen.
constexpr double kUnseenCost = 0.1;

// The frames a decoder behind may decode and not show in one answer, when a
// picture answer takes `pictureCost` seconds (a frame's decoding and more).
std::uint64_t unseenAtMost(double pictureCost) {
    return static_cast<std::uint64_t>(std::clamp(kUnseenCost / std::max(pictureCost, 1e-3), 0.0, 1000.0));
}
// A question whose child could not run (one made while another thread held
// a lock it needed, one killed from outside) says nothing of the movie: it
// is asked again, of a new child, before the movie is given up as one whose
// decoder could not run.
constexpr int kAttempts = 3;

ChildLimits childLimits() {
    return {.memoryBytes = OutsideMovie::kChildMemory,
            .cpuTime = OutsideMovie::kChildTimePerQuestion,
            .files = ChildFiles::None};
}

// How long a decoder that played its movie to the end is kept (see
// KeptDecoder).
constexpr std::chrono::seconds kKeptFor = OutsideMovie::kDecoderKeptFor;

struct KeptDecoder;
// Tells a kept decoder to end its child, unless a play has taken it.
void letGo(KeptDecoder& kept);

// ------------------------------------------------------------ the budget
//
// Asks wait in order of priority (movies to play first), then of arrival;
// the first is admitted once a child and its frame bytes are free, and runs
// on a thread of its own with a token for each. The child's token goes when
// its child has ended; the bytes' when nothing maps its frames any more. An
// ask of a movie that plays again with the child it kept (KeptDecoder) asks
// for the bytes alone. A kept child gives its token back as soon as an ask
// waits: it is kept only while nobody else needs it.
class Budget {
public:
    enum class Priority { Play, Still };
    class Token {
    public:
        Token(Budget& budget, std::size_t bytes, bool child) : _budget(budget), _bytes(bytes), _child(child) {}
        ~Token() { _budget.release(_bytes, _child); }
        Token(const Token&) = delete;
        Token& operator=(const Token&) = delete;

    private:
        Budget& _budget;
        std::size_t _bytes;
        bool _child;
    };
    using Run = std::function<void(std::shared_ptr<Token> child, std::shared_ptr<Token> bytes)>;
    struct Ask {
        Priority priority;
        std::size_t bytes;
        std::uint64_t order;
        Run run;
        bool child = true;  // false: its movie's kept child plays (its run is given no child token)
        bool admitted = false;
    };

    static Budget& shared() {
        static Budget& budget = *new Budget;
        return budget;
    }

    std::shared_ptr<Ask> ask(Priority priority, std::size_t bytes, Run run, bool child = true) {
        auto a = std::make_shared<Ask>(Ask{priority, bytes, 0, std::move(run), child});
        std::unique_lock lock(_mutex);
        a->order = ++_asked;
        _pending.push_back(a);
        pump(lock);
        return a;
    }

    // Takes back an ask not yet admitted; nothing once it runs. Its run
    // goes at once (outside the lock): what it holds (a playing movie's
    // session, which holds its ask in turn) must not outlive it.
    void cancel(const std::shared_ptr<Ask>& a) {
        if (!a) return;
        Run dropped;
        std::unique_lock lock(_mutex);
        if (a->admitted) return;
        _pending.erase(std::remove(_pending.begin(), _pending.end(), a), _pending.end());
        dropped = std::move(a->run);
        a->run = nullptr;
        pump(lock);
    }

    void raise(const std::shared_ptr<Ask>& a) {
        if (!a) return;
        std::unique_lock lock(_mutex);
        if (a->admitted) return;
        a->priority = Priority::Play;
        pump(lock);
    }

    // A kept child, counted among the children until its token goes: let
    // go of as soon as an ask waits.
    void keep(const std::shared_ptr<KeptDecoder>& kept) {
        std::unique_lock lock(_mutex);
        std::erase_if(_kept, [](const std::weak_ptr<KeptDecoder>& k) { return k.expired(); });
        _kept.push_back(kept);
        pump(lock);
    }

    OutsideMovieBudget::Use now() {
        std::lock_guard lock(_mutex);
        return {_children, _bytes, static_cast<int>(_pending.size())};
    }
    OutsideMovieBudget::Use most() {
        std::lock_guard lock(_mutex);
        return _most;
    }
    void resetMost() {
        std::lock_guard lock(_mutex);
        _most = {_children, _bytes, static_cast<int>(_pending.size())};
    }

private:
    void release(std::size_t bytes, bool child) {
        std::unique_lock lock(_mutex);
        _bytes -= bytes;
        if (child) --_children;
        pump(lock);
    }

    // Admits what now fits, in order, and starts each outside the lock.
    void pump(std::unique_lock<std::mutex>& lock) {
        std::vector<std::shared_ptr<Ask>> admitted;
        while (!_pending.empty()) {
            auto first = std::min_element(_pending.begin(), _pending.end(), [](const auto& a, const auto& b) {
                return std::pair(a->priority, a->order) < std::pair(b->priority, b->order);
            });
            std::shared_ptr<Ask> a = *first;
            if ((a->child && _children >= OutsideMovieBudget::kChildren) ||
                _bytes + a->bytes > OutsideMovieBudget::kFrameBytes)
                break;
            _pending.erase(first);
            a->admitted = true;
            if (a->child) ++_children;
            _bytes += a->bytes;
            admitted.push_back(std::move(a));
        }
        // An ask that waits takes the kept children's turn: they end.
        if (!_pending.empty())
            for (const std::weak_ptr<KeptDecoder>& k : _kept)
                if (std::shared_ptr<KeptDecoder> kept = k.lock()) letGo(*kept);
        _most.children = std::max(_most.children, _children);
        _most.frameBytes = std::max(_most.frameBytes, _bytes);
        _most.waiting = std::max(_most.waiting, static_cast<int>(_pending.size()));
        lock.unlock();
        for (std::shared_ptr<Ask>& a : admitted) {
            auto child = a->child ? std::make_shared<Token>(*this, 0, true) : nullptr;
            auto bytes = std::make_shared<Token>(*this, a->bytes, false);
            std::thread([a = std::move(a), child = std::move(child), bytes = std::move(bytes)]() mutable {
                Run run = std::move(a->run);
                a.reset();
                run(std::move(child), std::move(bytes));
            }).detach();
        }
        lock.lock();
    }

    std::mutex _mutex;
    std::vector<std::shared_ptr<Ask>> _pending;
    std::uint64_t _asked = 0;
    std::vector<std::weak_ptr<KeptDecoder>> _kept;
    int _children = 0;
    std::size_t _bytes = 0;
    OutsideMovieBudget::Use _most;
};

// ------------------------------------------------------------ helpers

// The movie's file, opened to be read (never a fifo or a device, which
// could block or never end), or why it cannot be.
Result<int> openMovie(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return outsideMovieError(path, errno == ENOENT ? MovieError::FileNotFound : MovieError::Unreadable,
                                 errno == ENOENT ? "No such file" : std::strerror(errno));
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return outsideMovieError(path, MovieError::FileNotFound, "No such file: not a regular file");
    }
    return fd;
}

// The error of a question whose child gave no answer. The reason says by
// itself whether a child was ended (a question not asked yet, or refused,
// ended none).
Error childFailure(const std::string& path, ChildEnd end) {
    return outsideMovieError(path, childCouldNotRun(end) ? MovieError::CouldNotRun : MovieError::PastLimits,
                             "Its decoding " + childEndReason(end, childLimits()));
}

Error damagedAnswer(const std::string& path) {
    return outsideMovieError(path, MovieError::Unreadable, "A damaged answer");
}

bool validFrame(const wire::FrameAnswer& f) {
    const MediaTime start = f.start.time(), end = f.end.time();
    return start.isNumeric() && end.isNumeric() && start >= MediaTime::zero() && start <= end;
}

// The still's box, and the frame size of a movie of `natural` size in `box`.
std::pair<int, int> fitted(int naturalWidth, int naturalHeight, std::pair<int, int> box) {
    return MediaUse{"", box.first, box.second}.fit(static_cast<std::uint64_t>(naturalWidth),
                                                   static_cast<std::uint64_t>(naturalHeight));
}

using Still = OutsideMovie::StillFrame;

// A copy of a frame of a ring, as a still that holds none of its slots; its
// bytes are counted in `copied`.
Still stillOf(const FramePlanes& planes, const MediaTime& start, const MediaTime& end, bool last,
              std::atomic<std::uint64_t>& copied) {
    for (const FramePlanes::Plane& p : planes.planes)
        copied += static_cast<std::uint64_t>(p.width) * static_cast<std::uint64_t>(p.height);
    return {copyPlanes(planes), start, end, last};
}

struct Described {
    OutsideMovie::Description description;
    Still still;
};

// One question: the description, and the frame at `at` fitted into `box`.
Result<Described> describe(const std::string& path, const MediaUse& use, std::pair<int, int> box, const MediaTime& at,
                           std::atomic<std::int64_t>& childTime) {
    Result<int> fd = openMovie(path);
    if (!fd) return fd.error();
    std::shared_ptr<FrameRing> memory = FrameRing::create(1, PlanesLayout::of(box.first, box.second));
    if (!memory) {
        close(*fd);
        return outsideMovieError(path, MovieError::CouldNotRun, "No memory could be shared with its decoding");
    }
    const std::string question =
        wire::Writer(wire::kDescribe)
            .put(wire::DescribeQuestion{use.maxWidth, use.maxHeight, box.first, box.second, wire::Time::of(at)})
            .take();
    const int files[] = {*fd, memory->fd()};
    ChildAnswer answer;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        ChildAnswer asked = runInBoundedChild(childLimits(), 4096, answerOutsideMovieQuestion, question,
                                              gChildHook.load(), files, path);
        childTime += asked.cpu.count();
        // One whose own child made it look as if it could not run waits
        // before it is asked again (see kChildFirstRetryWait): the end that
        // said so is the movie's.
        if (asked.end == ChildEnd::NotAskedYet && attempt > 0) break;
        answer = std::move(asked);
        if (answer || !childCouldNotRun(answer.end)) break;
    }
    close(*fd);
    memory->closeFile();
    if (!answer) return childFailure(path, answer.end);
    wire::Reader in(answer.bytes);
    if (in.kind() == wire::kFailed) return wire::failure(answer.bytes, path);
    wire::DescribeAnswer a;
    if (in.kind() != wire::kDescribe || !in.get(a) || a.naturalWidth <= 0 || a.naturalHeight <= 0 ||
        !validFrame(a.frame) || !a.duration.time().isNumeric() || a.duration.time() < MediaTime::zero() ||
        !(a.frameRate >= 0 && a.frameRate < 1e6))
        return damagedAnswer(path);
    const auto [width, height] = fitted(a.naturalWidth, a.naturalHeight, box);
    if (a.width != width || a.height != height || !memory->relayout(PlanesLayout::of(width, height)))
        return damagedAnswer(path);
    Described d;
    d.description = {a.naturalWidth, a.naturalHeight, a.duration.time(), a.frameRate, a.hasSound != 0};
    d.still = {memory->planes(0, memory), a.frame.start.time(), a.frame.end.time(), a.frame.last != 0};
    return d;
}

// Where a playing movie's sound stream stands in the movie. Its sound is
// queued in order, but what came too late to be heard with its picture is
// left out: the stream holds parts of the movie's sound one after another,
// each known by the frame of the stream it starts at and the movie's sound
// frame there.
class StreamParts {
public:
    bool empty() const { return _parts.empty(); }
    // Sound that starts at the movie's sound frame `first` is queued after
    // the stream's first `queued` frames.
    void add(std::uint64_t queued, std::int64_t first) {
        if (!_parts.empty() && offset(_parts.back()) == offset({queued, first})) return;
        _parts.push_back({queued, first});
    }
    // What SoundInStep takes for the stream's frame `played`: the movie's
    // sound frame there, less `played`.
    std::int64_t firstAt(std::uint64_t played) const {
        auto part = _parts.rbegin();
        while (std::next(part) != _parts.rend() && part->queued > played) ++part;
        return offset(*part);
    }
    // The parts played through by the stream's frame `played` go.
    void playedTo(std::uint64_t played) {
        while (_parts.size() > 1 && _parts[1].queued <= played) _parts.pop_front();
    }

private:
    struct Part {
        std::uint64_t queued;
        std::int64_t first;
    };
    // Saturated: the child's numbers may be anything.
    static std::int64_t offset(const Part& p) {
        constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
        const std::int64_t queued =
            p.queued > static_cast<std::uint64_t>(most) ? most : static_cast<std::int64_t>(p.queued);
        std::int64_t out = 0;
        if (__builtin_sub_overflow(p.first, queued, &out)) out = std::numeric_limits<std::int64_t>::min();
        return out;
    }
    std::deque<Part> _parts;
};

// Shared memory of a playing movie's frames and the budget's bytes for
// them: they go together, once nothing holds a frame of the ring.
struct RingKeep {
    std::shared_ptr<FrameRing> ring;
    std::shared_ptr<Budget::Token> bytes;
};

// A decoder whose movie played to its end, kept at rest for the next play
// of the same movie (a loop back to its start): its child, with the movie
// open, which plays again from where it is asked (a kRestart question, into
// a new ring) instead of a new child opening the movie, which takes seconds
// on a child short of processor time. The worker that played holds it on
// its thread and ends its child once kKeptFor has passed since its movie
// stopped, its movie is let go of, or another ask of the budget waits; a
// play of its movie takes it before then.
struct KeptDecoder {
    std::mutex lock;
    std::condition_variable changed;
    bool taken = false;  // by a play of its movie
    bool ended = false;  // its child is to end (past its bound, its movie gone, the budget needed)
    std::chrono::steady_clock::time_point until;
    std::unique_ptr<BoundedChild> child;
    std::shared_ptr<Budget::Token> childToken;
    // The ring the child still maps until it is asked again: its bytes stay
    // counted meanwhile.
    std::shared_ptr<RingKeep> ring;

    // On the worker's thread: waits until a play takes it or its child is
    // to end, and ends it then (the child before its token).
    void rest() {
        std::unique_lock hold(lock);
        while (!taken && !ended)
            if (changed.wait_until(hold, until) == std::cv_status::timeout && std::chrono::steady_clock::now() >= until)
                ended = true;
        if (taken) return;
        std::unique_ptr<BoundedChild> ending = std::move(child);
        std::shared_ptr<Budget::Token> token = std::move(childToken);
        std::shared_ptr<RingKeep> mapped = std::move(ring);
        hold.unlock();
        ending.reset();
    }
    // On the main thread: the child, unless it is to end. Its old ring's
    // bytes go back at once, for the new ring's: the child maps the old one
    // until it is asked to play again, a moment.
    bool take() {
        std::shared_ptr<RingKeep> old;
        {
            std::lock_guard hold(lock);
            if (ended || !child) return false;
            taken = true;
            old = std::move(ring);
        }
        changed.notify_all();
        return true;
    }
    // Its movie stopped: its bound counts from now.
    void stopped() {
        std::lock_guard hold(lock);
        until = std::chrono::steady_clock::now() + kKeptFor;
    }
};

void letGo(KeptDecoder& kept) {
    {
        std::lock_guard hold(kept.lock);
        if (kept.taken) return;
        kept.ended = true;
    }
    kept.changed.notify_all();
}

}  // namespace

// ------------------------------------------------------------ the movie

struct OutsideMovie::Shared {
    std::string path;
    MediaUse use;
    // The main thread's: the movie (while not gone) and what it tells.
    OutsideMovie* owner = nullptr;
    EventBlock tell;

    std::mutex lock;
    bool gone = false;  // the movie was destroyed
    bool told = false;  // a failure was told (one at most)
    // The still asked for last, and whether an ask for it waits or runs.
    struct Wanted {
        MediaTime at;
        std::pair<int, int> box;
        std::uint64_t generation = 0;
    } wanted;
    std::shared_ptr<Budget::Ask> stillAsk;
    bool stillRunning = false;
    bool described = false;
    // The still of the newest question answered, for the main thread.
    std::optional<Still> arrived;
    // The decoder kept from a play that reached the end, for the next play.
    std::shared_ptr<KeptDecoder> kept;

    std::atomic<std::uint64_t> decoded{0}, dropped{0}, copied{0}, soundPlayed{0}, opens{0};
    std::atomic<std::int64_t> childTime{0};  // microseconds

    // Posts `event` to the main thread's `tell`, unless the movie is gone
    // by then.
    static void post(const std::shared_ptr<Shared>& self, Event event) {
        std::weak_ptr<Shared> weak = self;
        DispatchQueue::main()->async([weak, event = std::move(event)]() mutable {
            std::shared_ptr<Shared> s = weak.lock();
            if (!s || s->gone) return;
            if (auto* description = std::get_if<Description>(&event)) s->owner->_description = *description;
            s->tell(std::move(event));
        });
    }

    void fail(const std::shared_ptr<Shared>& self, Error error) {
        log("OutsideMovie: cannot play %s: %s", path.c_str(),
            error.detail(kLocalizedFailureReasonKey).string().c_str());
        {
            std::lock_guard hold(lock);
            if (gone || told) return;
            told = true;
        }
        post(self, std::move(error));
    }

    // In the budget's turn: answers the still wanted last; again, when a
    // newer one was asked for meanwhile.
    static void runStill(const std::shared_ptr<Shared>& self) {
        Wanted w;
        {
            std::lock_guard hold(self->lock);
            self->stillAsk.reset();
            if (self->gone) return;
            self->stillRunning = true;
            w = self->wanted;
        }
        ++self->opens;
        Result<Described> d = describe(self->path, self->use, w.box, w.at, self->childTime);
        bool again = false, first = false;
        {
            std::lock_guard hold(self->lock);
            self->stillRunning = false;
            if (self->gone) return;
            again = d && self->wanted.generation != w.generation;
            if (d) {
                ++self->decoded;
                // A still of a time no longer wanted (a seek came meanwhile)
                // is not shown, but for the first: it would flash between
                // the frame shown and the one wanted.
                if (!again || !self->described) self->arrived = d->still;
                first = !self->described;
                self->described = true;
            }
        }
        if (!d) return self->fail(self, d.error());
        if (first) post(self, d->description);
        if (again) askAgain(self);
    }

    // A stopped decoder that was to bring the still of generation
    // `generation` hands it over (or nothing, when it could not): it shows
    // when it is still the one wanted; else a question asks for the one
    // that is.
    static void handOver(const std::shared_ptr<Shared>& self, std::uint64_t generation, std::optional<Still> still) {
        bool again = true;
        {
            std::lock_guard hold(self->lock);
            self->stillRunning = false;
            if (self->gone) return;
            if (still && self->wanted.generation == generation) {
                self->arrived = std::move(still);
                again = false;
            }
        }
        if (again) askAgain(self);
    }

    static void askAgain(const std::shared_ptr<Shared>& self) {
        std::lock_guard hold(self->lock);
        if (self->stillAsk || self->stillRunning || self->gone) return;
        self->stillAsk = Budget::shared().ask(
            Budget::Priority::Still, 0,
            [self](std::shared_ptr<Budget::Token>, std::shared_ptr<Budget::Token>) { runStill(self); });
    }
};

// A playing movie's decoder: its child, its ring, its sound.
struct OutsideMovie::Session : std::enable_shared_from_this<OutsideMovie::Session> {
    struct Ready {
        std::uint64_t index = 0;
        MediaTime start, end;
        bool last = false;
        std::shared_ptr<const FramePlanes> planes;
    };
    // Holds a slot out of the decoder's hands while its planes are held.
    struct Lease {
        Lease(std::weak_ptr<Session> s, int n, std::shared_ptr<RingKeep> k)
            : session(std::move(s)), slot(n), keep(std::move(k)) {}
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        std::weak_ptr<Session> session;
        int slot;
        std::shared_ptr<RingKeep> keep;
        ~Lease() {
            if (std::shared_ptr<Session> s = session.lock()) {
                {
                    std::lock_guard hold(s->lock);
                    s->busy[static_cast<std::size_t>(slot)] = false;
                }
                s->changed.notify_all();
            }
        }
    };

    std::shared_ptr<Shared> movie;
    MediaTime start;
    int width = 0, height = 0, slots = 0;
    bool hasSound = false;
    MovieSoundStream::Format soundFormat;  // the worker's: the output is opened there on first use

    std::mutex lock;
    std::condition_variable changed;
    // Set by the main thread.
    bool stopping = false;
    MediaTime clock;  // the newest time asked for
    double rate = 1;
    // Where the sound is to go on from, once it fell out of step with the
    // picture (SoundInStep.h): the worker starts a new stream there.
    MediaTime soundFrom = MediaTime::invalid();
    // Set by the worker.
    bool admitted = false;
    bool playing = false;  // counted in gPlayingSessions
    bool ended = false;    // its child is gone (stopped, failed, or all decoded)
    bool failed = false;
    bool started = false;
    bool atEnd = false;
    std::deque<Ready> ahead;  // in order
    std::vector<bool> busy;   // a slot decoded into, ahead, or held
    bool writing = false;     // a frame is being decoded into a slot
    std::unique_ptr<MovieSoundStream> sound;
    bool soundEnded = true;
    StreamParts soundParts;         // of the stream now: empty until its first chunk
    bool soundStartedAnew = false;  // a new stream that the main thread's clock is yet to compare
    bool soundStarted = false;      // told to play, with the first picture shown
    SoundFirst plan;                // what to ask the child for next (the worker's)
    // The main thread's: when `clock` was asked for, on the run loop's clock.
    double clockAt = 0;
    // The main thread's own.
    std::optional<Ready> shown;
    SoundInStep inStep{0};
    std::shared_ptr<Budget::Ask> ask;
    bool waitedInVain = false;
    // Where it was stopped, when its decoder is to bring the frame there
    // before its child ends (OutsideMovie::stop), and the still's generation
    // that frame answers. Set by the main thread while the child is there.
    MediaTime finishAt = MediaTime::invalid();
    std::uint64_t finishGeneration = 0;
    bool childGone = false;  // the worker asks its child nothing more
    // The main thread's: a decoder of its movie's last play, taken to play
    // again (its child and its token). The worker's once admitted.
    std::shared_ptr<KeptDecoder> reused;
    // The worker's: its decoder, kept for the next play once its thread
    // has let go of the session.
    std::shared_ptr<KeptDecoder> parked;

    int freeSlot() const {
        for (std::size_t i = 0; i < busy.size(); ++i)
            if (!busy[i]) return static_cast<int>(i);
        return -1;
    }
    // The frames ahead whose time has passed at `now`, but the newest of
    // them, taken out (to be let go of outside the lock).
    std::deque<Ready> takePassed(const MediaTime& now) {
        std::deque<Ready> passed;
        while (ahead.size() > 1 && ahead[1].start <= now) {
            passed.push_back(std::move(ahead.front()));
            ahead.pop_front();
        }
        return passed;
    }
    double soundAhead() const {
        if (!sound) return 0;
        const std::uint64_t queued = sound->framesQueued(), played = sound->framesPlayed();
        return queued > played ? static_cast<double>(queued - played) / soundFormat.rate : 0;
    }
    bool wantsSound() const { return sound && !soundEnded && plan.wants(soundAhead(), rate); }
    bool soundShort() const { return sound && !soundEnded && plan.urgent(soundAhead(), rate); }
    // What the sound has played, for its comparison with the picture
    // (nothing yet of a new stream before its first chunk), which starts
    // afresh with a new stream.
    SoundInStep::Sound heard(double now) {
        if (soundStartedAnew) inStep.soundStartedAnew(now);
        soundStartedAnew = false;
        if (!sound || soundParts.empty()) return {};
        const std::uint64_t played = sound->framesPlayed();
        soundParts.playedTo(played);
        return {soundParts.firstAt(played), played, soundFormat.rate};
    }
    // Where the picture stands now, as far as the worker can tell: the time
    // asked for last, moved on at the rate since.
    MediaTime pictureNow(double now) const {
        if (!started || RunLoop::isOnFrameTime() || !clock.isNumeric()) return clock;
        return clock + MediaTime::makeWithSeconds(std::clamp(rate * (now - clockAt), 0.0, 1.0), 48000);
    }

    void run(std::shared_ptr<Budget::Token> childToken, std::shared_ptr<Budget::Token> bytes);
    void fail(Error error);
    // The frame at `finishAt`, from the frames decoded or from the child
    // (when it lies ahead of them), as a still of its own.
    std::optional<Still> finish(BoundedChild* child, const std::shared_ptr<FrameRing>& ring,
                                const std::shared_ptr<RingKeep>& keep, const MediaTime& lastEnd);
};

void OutsideMovie::Session::fail(Error error) {
    std::unique_ptr<MovieSoundStream> silenced;
    {
        std::lock_guard hold(lock);
        failed = true;
        silenced = std::move(sound);
        if (stopping) return;
    }
    changed.notify_all();
    if (silenced) movie->soundPlayed += silenced->framesPlayed();
    movie->fail(movie, std::move(error));
}

void OutsideMovie::Session::run(std::shared_ptr<Budget::Token> childToken, std::shared_ptr<Budget::Token> bytes) {
    const std::string& path = movie->path;
    {
        std::lock_guard hold(lock);
        admitted = true;
        if (stopping) return;
        playing = true;
        ++gPlayingSessions;
    }
    changed.notify_all();
    // However it ends, it plays no more.
    const std::shared_ptr<void> done(nullptr, [this](void*) {
        std::lock_guard hold(lock);
        if (playing) --gPlayingSessions;
        playing = false;
    });
    // However it ends, a still it was to bring and did not goes to a
    // question of its own.
    bool handedOver = false;
    const std::shared_ptr<void> handBack(nullptr, [this, &handedOver](void*) {
        MediaTime at;
        std::uint64_t generation = 0;
        {
            std::lock_guard hold(lock);
            childGone = true;
            at = finishAt;
            generation = finishGeneration;
        }
        if (at.isNumeric() && !handedOver) Shared::handOver(movie, generation, std::nullopt);
    });
    const PlanesLayout layout = PlanesLayout::of(width, height);
    if (hasSound) soundFormat = MovieSoundStream::outputFormat();
    Result<int> fd = openMovie(path);
    if (!fd) return fail(fd.error());
    std::shared_ptr<FrameRing> ring = FrameRing::create(slots, layout);
    if (!ring) {
        close(*fd);
        return fail(outsideMovieError(path, MovieError::CouldNotRun, "No memory could be shared with its decoding"));
    }
    auto keep = std::make_shared<RingKeep>(RingKeep{ring, std::move(bytes)});
    const int files[] = {*fd, ring->fd()};
    const std::string question =
        wire::Writer(wire::kOpen)
            .put(wire::OpenQuestion{movie->use.maxWidth, movie->use.maxHeight, width, height, slots,
                                    wire::Time::of(start), soundFormat.rate, soundFormat.channels})
            .take();
    std::unique_ptr<BoundedChild> child;
    ChildAnswer opened;
    if (reused) {
        // The child that played the movie last plays it again: it has it
        // open. One that cannot (killed from outside meanwhile) makes way
        // for a new one, under the same token.
        child = std::move(reused->child);
        childToken = std::move(reused->childToken);
        const int ringFile[] = {ring->fd()};
        opened = child->ask(wire::Writer(wire::kRestart)
                                .put(wire::OpenQuestion{movie->use.maxWidth, movie->use.maxHeight, width, height, slots,
                                                        wire::Time::of(start), soundFormat.rate, soundFormat.channels})
                                .take(),
                            1024, ringFile);
        movie->childTime += opened.cpu.count();
        // Its old ring is mapped by nobody now.
        reused.reset();
        if (!opened) child.reset();
    }
    for (int attempt = 0; attempt < kAttempts && !opened; ++attempt) {
        {
            std::lock_guard hold(lock);
            if (stopping) break;
        }
        child = BoundedChild::start(childLimits(), answerOutsideMovieQuestion, gChildHook.load());
        if (!child) continue;
        ++movie->opens;
        opened = child->ask(question, 1024, files);
        movie->childTime += opened.cpu.count();
        if (!opened && !childCouldNotRun(opened.end)) break;
    }
    close(*fd);
    ring->closeFile();
    if (!opened) {
        child.reset();
        return fail(childFailure(path, opened.end));
    }
    wire::Reader in(opened.bytes);
    wire::OpenAnswer description;
    if (in.kind() == wire::kFailed) return fail(wire::failure(opened.bytes, path));
    if (in.kind() != wire::kOpen || !in.get(description)) return fail(damagedAnswer(path));
    std::unique_ptr<MovieSoundStream> stream =
        description.hasSound && soundFormat.rate > 0 ? MovieSoundStream::make(soundFormat) : nullptr;
    // On the real clock the picture starts with its sound: an output still
    // opening (the process's first sound, whose first try of the system's
    // device takes seconds on a busy machine) is waited for before the
    // movie starts, or a short movie would play to its end, and let go of
    // its sound, before the output had taken any of it. The player's clock
    // stands meanwhile, as it does while the sound is primed. On frame time
    // the frames wait for the output's mix instead (AudioOutput::catchUp).
    if (stream && !RunLoop::isOnFrameTime()) stream->waitForOutput();
    {
        std::lock_guard hold(lock);
        if (stopping) return;
        sound = std::move(stream);
        soundEnded = !sound;
    }
    const std::size_t soundBytes =
        OutsideMovieStep::kMaxSoundAnswer * static_cast<std::size_t>(soundFormat.channels) * sizeof(std::int16_t);
    const std::size_t maxAnswer = 1 + sizeof(wire::NextAnswer) + soundBytes;
    std::uint64_t nextIndex = 0;
    // Where the frames handed back last ended: a decoder a little behind
    // goes on in order (late frames, shown in turn, move as the movie
    // does); one further behind goes toward the frame due (see below).
    MediaTime lastEnd = MediaTime::invalid();
    // Where the decoder's sound is to go on from, once a chunk of it came
    // too late to be heard at all.
    MediaTime soundJump = MediaTime::invalid();
    for (;;) {
        wire::NextQuestion q;
        bool soundChosen = false;                    // asked for alone, though a picture could have been
        std::unique_ptr<MovieSoundStream> replaced;  // let go of outside the lock
        {
            std::unique_lock hold(lock);
            // The sound's need grows as it plays, unannounced: looked at
            // every few milliseconds while it is wanted.
            auto ready = [&] {
                return stopping || (!atEnd && freeSlot() >= 0) || wantsSound() || soundFrom.isNumeric();
            };
            for (;;) {
                // A ring full of frames whose time has passed (a main thread
                // that has not come for them) gives them back, whatever else
                // is wanted: a picture is dropped rather than waited for.
                if (!stopping && !atEnd && freeSlot() < 0) {
                    std::deque<Ready> passed = takePassed(pictureNow(RunLoop::now()));
                    if (!passed.empty()) {
                        movie->dropped += passed.size();
                        hold.unlock();
                        passed.clear();  // their leases take the lock
                        hold.lock();
                        continue;
                    }
                }
                if (ready()) break;
                if (sound && !soundEnded)
                    changed.wait_for(hold, std::chrono::milliseconds(15));
                else
                    changed.wait(hold);
            }
            if (stopping) break;
            // A sound out of step with its picture goes on from where the
            // picture stands, on a stream of its own: what the old one holds
            // is late (or early). Its first chunk is cut to where the
            // picture stands when it comes.
            if (soundFrom.isNumeric() && sound) {
                movie->soundPlayed += sound->framesPlayed();
                replaced = std::move(sound);
                sound = MovieSoundStream::make(soundFormat);
                soundEnded = !sound;
                soundParts = {};
                soundStartedAnew = true;
                q.soundFrom = wire::Time::of(soundFrom);
                if (sound && soundStarted) sound->play(rate);
            } else if (soundJump.isNumeric() && wantsSound()) {
                q.soundFrom = wire::Time::of(soundJump);
            }
            if (q.soundFrom.time().isNumeric()) soundJump = MediaTime::invalid();
            soundFrom = MediaTime::invalid();
            if (atEnd && soundEnded) break;  // all decoded: the child goes, what is in the ring plays on
            // Sound first, pictures in turn: a sound that a picture's answer
            // would let run dry is asked for alone, in an answer of its own,
            // and the next answer brings a picture with the sound it wants,
            // whatever the stream holds by then.
            soundChosen = !atEnd && freeSlot() >= 0 && soundShort();
            q.slot = atEnd || soundChosen ? -1 : freeSlot();
            if (q.slot >= 0) busy[static_cast<std::size_t>(q.slot)] = true;
            writing = q.slot >= 0;
            // On frame time every frame due is shown, and those that end
            // before the time shown now never will be: the decoder goes to
            // the one due (a display frame passes many of a movie of more
            // frames a second than the display's). On the real clock a
            // decoder behind goes toward the frame due when its answer
            // comes, by a key frame or by as many frames it does not show as
            // cost a tenth of a second, so that each answer shows what it
            // decoded; and never further ahead than the frames may run late
            // (one slow answer says little of the next: aimed by it, a
            // decoder lands seconds ahead of the clock and stands there).
            const bool onFrameTime = RunLoop::isOnFrameTime();
            const MediaTime now = pictureNow(RunLoop::now());
            const bool behind =
                q.slot >= 0 && lastEnd.isNumeric() && (onFrameTime ? lastEnd <= clock : lastEnd + kLateAllowed < now);
            const MediaTime lead = std::min(MediaTime::makeWithSeconds(plan.pictureCost(), 48000), kLateAllowed);
            q.notBefore = wire::Time::of(!behind ? MediaTime::zero() : onFrameTime ? clock : now + lead);
            q.unseenAtMost = onFrameTime ? OutsideMovieStep::kEveryFrame : unseenAtMost(plan.pictureCost());
            if (wantsSound())
                q.soundFrames = soundChosen ? plan.aloneFrames(soundAhead(), rate, soundFormat.rate)
                                            : plan.frames(soundAhead(), rate, soundFormat.rate);
        }
        replaced.reset();
        const auto asked = std::chrono::steady_clock::now();
        ChildAnswer answer = child->ask(wire::Writer(wire::kNext).put(q).take(), maxAnswer);
        movie->childTime += answer.cpu.count();
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
        {
            std::lock_guard hold(lock);
            if (q.slot >= 0)
                plan.pictureTook(took);
            else if (soundChosen)
                plan.soundAloneTook();
        }
        auto release = [&] {
            if (q.slot < 0) return;
            std::lock_guard hold(lock);
            busy[static_cast<std::size_t>(q.slot)] = false;
            writing = false;
        };
        if (!answer) {
            release();
            fail(childFailure(path, answer.end));
            break;
        }
        wire::Reader reply(answer.bytes);
        wire::NextAnswer a;
        if (reply.kind() == wire::kFailed) {
            release();
            fail(wire::failure(answer.bytes, path));
            break;
        }
        const std::size_t channels = static_cast<std::size_t>(std::max(soundFormat.channels, 1));
        const bool valid = reply.kind() == wire::kNext && reply.get(a) && a.frame.slot == q.slot &&
                           (q.slot < 0 || (validFrame(a.frame) && a.frame.index >= nextIndex)) &&
                           a.soundSamples <= q.soundFrames * channels && a.soundSamples % channels == 0 &&
                           reply.rest().size() == a.soundSamples * sizeof(std::int16_t);
        if (!valid) {
            release();
            fail(damagedAnswer(path));
            break;
        }
        std::vector<std::int16_t> samples(a.soundSamples);
        if (!samples.empty()) std::memcpy(samples.data(), reply.rest().data(), reply.rest().size());
        {
            std::lock_guard hold(lock);
            if (q.slot >= 0) {
                auto lease = std::make_shared<Lease>(weak_from_this(), q.slot, keep);
                ahead.push_back({a.frame.index, a.frame.start.time(), a.frame.end.time(), a.frame.last != 0,
                                 ring->planes(q.slot, lease)});
                atEnd = a.frame.last != 0;
                nextIndex = a.frame.index + 1;
                lastEnd = a.frame.end.time();
                ++movie->decoded;
                writing = false;
            }
            if (sound && q.soundFrames > 0) {
                std::int64_t first = a.soundFirst;
                std::size_t skip = 0;
                const std::uint64_t queued = sound->framesQueued();
                // A new stream, or one that has played all it held, plays
                // what comes now from now on: what of it is already late is
                // left out, the rest plays with its picture.
                if (started && !RunLoop::isOnFrameTime() && (soundParts.empty() || sound->framesPlayed() >= queued)) {
                    const MediaTime now = pictureNow(RunLoop::now());
                    const double late = now.seconds() * soundFormat.rate - static_cast<double>(first);
                    const std::size_t frames = samples.size() / channels;
                    skip = late <= 0                             ? 0
                           : late >= static_cast<double>(frames) ? frames
                                                                 : static_cast<std::size_t>(late);
                    first = first > std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(skip)
                                ? std::numeric_limits<std::int64_t>::max()
                                : first + static_cast<std::int64_t>(skip);
                }
                if (skip < samples.size() / channels) {
                    soundParts.add(queued, first);
                    sound->queue(samples.data() + skip * channels, samples.size() - skip * channels);
                } else if (skip > 0) {
                    // All of it came too late: the decoder's sound goes on
                    // from where the picture will stand when the next answer
                    // comes (as late as this one), not from after this chunk,
                    // which a sound whose answers take longer than their
                    // chunks would never catch up with.
                    soundJump = pictureNow(RunLoop::now()) + MediaTime::makeWithSeconds(std::min(took, 4.0), 1000);
                }
                soundEnded = a.soundEnded != 0;
            }
            if (!started && !ahead.empty() &&
                (!sound || soundEnded || RunLoop::isOnFrameTime() || soundAhead() >= kSoundPrime)) {
                started = true;
            }
        }
        changed.notify_all();
    }
    // Stopped where it had not brought the frame yet: it brings it, then
    // its child ends. No more is asked of the child after this.
    MediaTime at;
    std::uint64_t generation = 0;
    bool broken = false;
    {
        std::lock_guard hold(lock);
        childGone = true;
        at = finishAt;
        generation = finishGeneration;
        broken = failed;
    }
    bool reachedEnd = atEnd;
    if (at.isNumeric()) {
        std::optional<Still> still = broken ? std::nullopt : finish(child.get(), ring, keep, lastEnd);
        reachedEnd = reachedEnd || (still && still->last);
        handedOver = true;
        Shared::handOver(movie, generation, std::move(still));
    }
    // A decoder that brought the movie's last frame is kept for its next
    // play (a loop back to its start), unless its movie is gone.
    if (reachedEnd && !broken && child && childToken) {
        auto kept = std::make_shared<KeptDecoder>();
        kept->until = std::chrono::steady_clock::now() + kKeptFor;
        kept->child = std::move(child);
        kept->childToken = std::move(childToken);
        kept->ring = keep;
        std::shared_ptr<KeptDecoder> before;
        {
            std::lock_guard hold(movie->lock);
            if (!movie->gone) {
                before = std::move(movie->kept);
                movie->kept = kept;
                parked = kept;
            }
        }
        if (before) letGo(*before);
        if (parked) {
            Budget::shared().keep(parked);
        } else {
            child = std::move(kept->child);
            childToken = std::move(kept->childToken);
        }
    }
    // The child ends (and is reaped) before its token goes.
    child.reset();
    childToken.reset();
    std::lock_guard hold(lock);
    ended = true;
    changed.notify_all();
}

std::optional<OutsideMovie::StillFrame> OutsideMovie::Session::finish(BoundedChild* child,
                                                                      const std::shared_ptr<FrameRing>& ring,
                                                                      const std::shared_ptr<RingKeep>& keep,
                                                                      const MediaTime& lastEnd) {
    // The frames decoded after the stop: the answer in hand then may hold
    // the frame wanted.
    std::deque<Ready> decoded;
    {
        std::lock_guard hold(lock);
        decoded.swap(ahead);
    }
    const Ready* found = nullptr;
    for (const Ready& r : decoded)
        if (r.start <= finishAt) found = &r;
    if (found && found->planes && (finishAt < found->end || found->last))
        return stillOf(*found->planes, found->start, found->end, found->last, movie->copied);
    decoded.clear();  // their leases take the lock
    // Behind the frames decoded, only a new decoder goes: a question's.
    if (!child || (lastEnd.isNumeric() ? finishAt < lastEnd : finishAt < start)) return std::nullopt;
    int slot = -1;
    {
        // The frames let go of at the stop give their slots back, once the
        // layers that drew them have drawn the still instead.
        std::unique_lock hold(lock);
        changed.wait_for(hold, std::chrono::seconds(1), [&] { return freeSlot() >= 0; });
        slot = freeSlot();
        if (slot < 0) return std::nullopt;
        busy[static_cast<std::size_t>(slot)] = true;
    }
    wire::NextQuestion q;
    q.slot = slot;
    q.notBefore = wire::Time::of(finishAt);
    q.unseenAtMost = OutsideMovieStep::kEveryFrame;
    ChildAnswer answer = child->ask(wire::Writer(wire::kNext).put(q).take(), 1 + sizeof(wire::NextAnswer));
    movie->childTime += answer.cpu.count();
    wire::Reader reply(answer.bytes);
    wire::NextAnswer a;
    if (!answer || reply.kind() != wire::kNext || !reply.get(a) || a.frame.slot != slot || !validFrame(a.frame) ||
        a.soundSamples != 0) {
        {
            std::lock_guard hold(lock);
            busy[static_cast<std::size_t>(slot)] = false;
        }
        changed.notify_all();
        return std::nullopt;
    }
    ++movie->decoded;
    // Let go of with the copy made: the slot goes back with it.
    auto lease = std::make_shared<Lease>(weak_from_this(), slot, keep);
    return stillOf(*ring->planes(slot, lease), a.frame.start.time(), a.frame.end.time(), a.frame.last != 0,
                   movie->copied);
}

OutsideMovieBudget::Use OutsideMovieBudget::now() { return Budget::shared().now(); }
OutsideMovieBudget::Use OutsideMovieBudget::most() { return Budget::shared().most(); }
void OutsideMovieBudget::resetMost() { Budget::shared().resetMost(); }

void OutsideMovie::setChildHook(ChildHook hook) { gChildHook = hook; }

OutsideMovie::OutsideMovie(const std::string& path, const MediaUse& use, EventBlock tell)
    : _shared(std::make_shared<Shared>()) {
    _shared->path = path;
    _shared->use = use;
    _shared->owner = this;
    _shared->tell = std::move(tell);
}

OutsideMovie::~OutsideMovie() {
    stopSession();
    std::shared_ptr<Budget::Ask> pending;
    std::shared_ptr<KeptDecoder> kept;
    {
        std::lock_guard hold(_shared->lock);
        _shared->gone = true;
        pending = std::move(_shared->stillAsk);
        kept = std::move(_shared->kept);
    }
    Budget::shared().cancel(pending);
    if (kept) letGo(*kept);
}

std::pair<int, int> OutsideMovie::frameBox() const {
    const MediaUse& use = _shared->use;
    if (_shownSize.first <= 0 || _shownSize.second <= 0) return {use.maxWidth, use.maxHeight};
    return {std::min(_shownSize.first, use.maxWidth), std::min(_shownSize.second, use.maxHeight)};
}

void OutsideMovie::load(const MediaTime& time) { askStill(time); }

void OutsideMovie::hurry() {
    std::shared_ptr<Budget::Ask> pending;
    {
        std::lock_guard hold(_shared->lock);
        pending = _shared->stillAsk;
    }
    Budget::shared().raise(pending);
}

void OutsideMovie::askStill(const MediaTime& time) {
    {
        std::lock_guard hold(_shared->lock);
        _shared->wanted = {time, frameBox(), _shared->wanted.generation + 1};
    }
    Shared::askAgain(_shared);
}

void OutsideMovie::setShownSize(int width, int height) {
    if (std::pair(width, height) == _shownSize) return;
    const std::pair<int, int> before = frameBox();
    _shownSize = {width, height};
    if (frameBox() != before) _kept.clear();  // of another size
    if (!_session || !_description) return;
    const std::pair<int, int> box = frameBox();
    if (fitted(_description->naturalWidth, _description->naturalHeight, box) ==
        fitted(_description->naturalWidth, _description->naturalHeight, before))
        return;
    MediaTime at;
    {
        std::lock_guard hold(_session->lock);
        at = _session->clock;
    }
    play(at, _rate);
}

void OutsideMovie::play(const MediaTime& time, double rate) {
    stopSession();
    if (!_description) return;
    _rate = rate;
    // The frames' size, made smaller where even the fewest slots of it would
    // take more than half the budget.
    auto [width, height] = fitted(_description->naturalWidth, _description->naturalHeight, frameBox());
    constexpr std::size_t share = OutsideMovieBudget::kFrameBytes / 2;
    while (PlanesLayout::of(width, height).bytes * OutsideMovieBudget::kFewestSlots > share && width > 1 &&
           height > 1) {
        width = std::max(1, width * 9 / 10);
        height = std::max(1, height * 9 / 10);
    }
    const std::size_t slotBytes = PlanesLayout::of(width, height).bytes;
    const int slots = static_cast<int>(
        std::clamp<std::size_t>(share / slotBytes, OutsideMovieBudget::kFewestSlots, OutsideMovieBudget::kMostSlots));
    auto session = std::make_shared<Session>();
    session->movie = _shared;
    session->start = time;
    session->clock = time;
    session->rate = rate;
    session->width = width;
    session->height = height;
    session->slots = slots;
    session->busy.assign(static_cast<std::size_t>(slots), false);
    session->hasSound = _description->hasSound;
    // The decoder of its last play, where that reached the end, plays
    // again: no child opens the movie for it.
    std::shared_ptr<KeptDecoder> kept;
    {
        std::lock_guard hold(_shared->lock);
        kept = std::move(_shared->kept);
    }
    if (kept && kept->take()) session->reused = std::move(kept);
    const bool needsChild = !session->reused;
    session->ask = Budget::shared().ask(
        Budget::Priority::Play, slotBytes * static_cast<std::size_t>(slots),
        [session](std::shared_ptr<Budget::Token> child, std::shared_ptr<Budget::Token> bytes) mutable {
            // The child has ended, or is kept: its token goes with it.
            session->run(std::move(child), std::move(bytes));
            std::shared_ptr<KeptDecoder> parked = std::move(session->parked);
            const std::shared_ptr<Shared> movie = session->movie;
            session.reset();
            if (!parked) return;
            parked->rest();
            std::lock_guard hold(movie->lock);
            if (movie->kept == parked) movie->kept.reset();
        },
        needsChild);
    _session = std::move(session);
}

void OutsideMovie::setRate(double rate) {
    _rate = rate;
    if (!_session) return;
    std::lock_guard hold(_session->lock);
    _session->rate = rate;
    if (_session->sound && _session->soundStarted) _session->sound->play(rate);
}

void OutsideMovie::stop() {
    stopSession();
    // A plain stop (a seek, the item leaving its player) plays nothing
    // again soon: a kept decoder ends too.
    std::shared_ptr<KeptDecoder> kept;
    {
        std::lock_guard hold(_shared->lock);
        kept = std::move(_shared->kept);
    }
    if (kept) letGo(*kept);
}

void OutsideMovie::stop(const MediaTime& at) { stopSession(at); }

void OutsideMovie::stopSession(const MediaTime& at) {
    if (!_session) return;
    takeStill();
    std::shared_ptr<Session> s = std::move(_session);
    // Let go of outside the session's lock: a slot's lease takes it.
    std::unique_ptr<MovieSoundStream> sound;
    std::deque<Session::Ready> ahead;
    std::deque<Session::Ready> shown;
    {
        std::lock_guard hold(s->lock);
        // The frame for `at`, where it was decoded, is the one kept.
        while (at.isNumeric() && !s->ahead.empty() && s->ahead.front().start <= at) {
            if (s->shown) ahead.push_back(std::move(*s->shown));
            s->shown = std::move(s->ahead.front());
            s->ahead.pop_front();
        }
    }
    if (s->shown) shown.push_back(std::move(*s->shown));
    s->shown.reset();
    // The frame kept (the one shown last, else the still) shows `at`.
    const auto shows = [&](const MediaTime& start, const MediaTime& end, bool last) {
        return at >= start && (at < end || last);
    };
    const bool covered = !shown.empty() && shown.front().planes
                             ? shows(shown.front().start, shown.front().end, shown.front().last)
                             : _still && shows(_still->start, _still->end, _still->last);
    // Where the frame for `at` is yet to come, the decoder brings it (the
    // still wanted from then on), unless a question for a still is under
    // way already, which asks for it instead.
    bool claimed = false;  // the still's question is the decoder's to answer
    std::uint64_t generation = 0;
    if (at.isNumeric() && !covered) {
        std::lock_guard hold(_shared->lock);
        _shared->wanted = {at, frameBox(), _shared->wanted.generation + 1};
        generation = _shared->wanted.generation;
        claimed = !_shared->stillAsk && !_shared->stillRunning && !_shared->gone;
        if (claimed) _shared->stillRunning = true;
    }
    bool finishes = false;
    {
        std::lock_guard hold(s->lock);
        s->stopping = true;
        if (s->playing) --gPlayingSessions;
        s->playing = false;
        sound = std::move(s->sound);
        ahead.swap(s->ahead);
        finishes = claimed && s->admitted && !s->childGone && !s->failed;
        if (finishes) {
            s->finishAt = at;
            s->finishGeneration = generation;
        }
    }
    s->changed.notify_all();
    Budget::shared().cancel(s->ask);
    std::shared_ptr<KeptDecoder> unused;  // a kept decoder taken by a play whose turn never came
    {
        std::lock_guard hold(s->lock);
        if (!s->admitted) unused = std::move(s->reused);
    }
    // Its child ends off the main thread, which waits for no child.
    if (unused) std::thread([unused = std::move(unused)]() mutable { unused.reset(); }).detach();
    std::shared_ptr<KeptDecoder> kept;
    {
        std::lock_guard hold(_shared->lock);
        kept = _shared->kept;
    }
    if (kept) kept->stopped();
    if (sound) _shared->soundPlayed += sound->framesPlayed();
    sound.reset();
    // What was shown stays, as a still of its own: the ring goes with the
    // decoder.
    if (!shown.empty() && shown.front().planes) {
        const Session::Ready& last = shown.front();
        _still = stillOf(*last.planes, last.start, last.end, last.last, _shared->copied);
        _asked = last.start;
    }
    if (at.isNumeric() && !covered) {
        // The still for `at` is on its way: from the decoder, or else from
        // a question (the one under way asks again for it when it ends).
        _asked = at;
        if (claimed && !finishes) Shared::handOver(_shared, generation, std::nullopt);
    }
}

bool OutsideMovie::isPlaying() const { return _session != nullptr; }

bool OutsideMovie::hasStarted() {
    if (!_session) return false;
    std::lock_guard hold(_session->lock);
    return _session->started;
}

void OutsideMovie::takeStill() {
    std::optional<StillFrame> arrived;
    {
        std::lock_guard hold(_shared->lock);
        arrived = std::move(_shared->arrived);
        _shared->arrived.reset();
    }
    if (arrived) _still = std::move(arrived);
}

std::shared_ptr<const FramePlanes> OutsideMovie::planesAt(const MediaTime& time) {
    takeStill();
    if (!_session) {
        // A time outside the still's frame asks for the frame there once,
        // unless a frame of the movie's start kept from a play shows it.
        const auto shows = [&](const StillFrame& f) { return time >= f.start && (time < f.end || f.last); };
        if (_still && _description && !shows(*_still) && time != _asked) {
            _asked = time;
            const auto kept = std::find_if(_kept.begin(), _kept.end(), shows);
            if (kept == _kept.end()) {
                askStill(time);
            } else {
                _still = *kept;
                // A question under way answers a time no longer wanted.
                std::lock_guard hold(_shared->lock);
                _shared->wanted = {time, frameBox(), _shared->wanted.generation + 1};
            }
        }
        return _still ? _still->planes : nullptr;
    }
    Session& s = *_session;
    std::deque<Session::Ready> gone;  // let go of once the lock is given back
    std::shared_ptr<const FramePlanes> planes;
    // Shows the newest frame due of those decoded ahead (with the lock
    // held); the frames it replaces are let go of outside it.
    const auto takeDue = [&] {
        std::size_t due = 0;
        while (!s.ahead.empty() && s.ahead.front().start <= time) {
            if (s.shown) gone.push_back(std::move(*s.shown));
            s.shown = std::move(s.ahead.front());
            s.ahead.pop_front();
            ++due;
        }
        if (due > 1) _shared->dropped += due - 1;
    };
    {
        std::unique_lock hold(s.lock);
        s.clock = time;
        s.clockAt = RunLoop::now();
        // A sound out of step with the picture goes on from where the
        // picture stands, while its decoder is there to start it.
        if (s.started && !RunLoop::isOnFrameTime() && !s.soundFrom.isNumeric() && !s.ended &&
            s.inStep.outOfStep(s.clockAt, time.seconds(), s.rate, s.heard(s.clockAt))) {
            const double behind = s.inStep.soundBehind();
            log("OutsideMovie: the sound of %s stood %.2f s %s its picture; it goes on from %.2f s",
                _shared->path.c_str(), std::fabs(behind), behind > 0 ? "behind" : "ahead of", time.seconds());
            s.soundFrom = time;
        }
        if (RunLoop::isOnFrameTime() && !s.waitedInVain &&
            (s.admitted || gPlayingSessions < OutsideMovieBudget::kChildren)) {
            // Every frame at its time: the one due is waited for, and the
            // decoder's turn before it while the budget's children wind
            // down, not while other movies play (its clock stands
            // meanwhile). A wait past a question's deadline is not made
            // again.
            const auto known = [&] {
                const Session::Ready* newest = !s.ahead.empty() ? &s.ahead.back() : s.shown ? &*s.shown : nullptr;
                return s.failed || s.ended || (newest && (newest->end > time || newest->last));
            };
            // The frames passed meanwhile give their slots back to the
            // decoder at once, not after the wait: a ring full of them
            // would leave it none to write the frame due into. A ring
            // whose every slot is held elsewhere (frames a compositor has
            // not let go of yet) shows the newest frame it holds.
            const auto deadline =
                std::chrono::steady_clock::now() + 2 * childDeadline(childLimits(), 1 << 20) + std::chrono::seconds(1);
            bool timedOut = false;
            for (;;) {
                takeDue();
                if (known()) break;
                if (!gone.empty()) {
                    hold.unlock();
                    gone.clear();
                    hold.lock();
                    continue;
                }
                if (!s.writing && s.freeSlot() < 0) break;
                if (s.changed.wait_until(hold, deadline) == std::cv_status::timeout) {
                    timedOut = true;
                    break;
                }
            }
            s.waitedInVain = timedOut && !known();
        }
        takeDue();
        if (s.shown) planes = s.shown->planes;
        // The sound starts with the first picture shown, never before it.
        if (s.started && s.shown && s.sound && !s.soundStarted) {
            s.sound->play(s.rate);
            s.soundStarted = true;
        }
    }
    s.changed.notify_all();
    if (s.shown && s.shown->planes) keepFromStart({s.shown->planes, s.shown->start, s.shown->end, s.shown->last});
    return planes ? planes : _still ? _still->planes : nullptr;
}

void OutsideMovie::keepFromStart(const StillFrame& frame) {
    if (frame.start.seconds() >= kKeptFromStart || (frame.last && frame.start > MediaTime::zero())) return;
    for (const StillFrame& kept : _kept)
        if (kept.start == frame.start) return;
    _kept.push_back(stillOf(*frame.planes, frame.start, frame.end, frame.last, _shared->copied));
}

std::uint64_t OutsideMovie::framesDecoded() const { return _shared->decoded; }
std::uint64_t OutsideMovie::opens() const { return _shared->opens; }
std::uint64_t OutsideMovie::framesDropped() const { return _shared->dropped; }
std::uint64_t OutsideMovie::soundFramesPlayed() const {
    std::uint64_t played = _shared->soundPlayed;
    if (_session) {
        std::lock_guard hold(_session->lock);
        if (_session->sound) played += _session->sound->framesPlayed();
    }
    return played;
}
std::optional<MediaTime> OutsideMovie::soundTime() const {
    if (!_session) return std::nullopt;
    std::lock_guard hold(_session->lock);
    const Session& s = *_session;
    if (!s.sound || s.soundParts.empty()) return std::nullopt;
    const std::uint64_t played = s.sound->framesPlayed();
    const double at = SoundInStep::soundSeconds({s.soundParts.firstAt(played), played, s.soundFormat.rate});
    return MediaTime::makeWithSeconds(at, s.soundFormat.rate);
}
std::uint64_t OutsideMovie::bytesCopied() const { return _shared->copied; }
std::chrono::microseconds OutsideMovie::childProcessorTime() const {
    return std::chrono::microseconds(_shared->childTime.load());
}

}  // namespace platform
