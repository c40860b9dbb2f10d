#include "platform/foundation/RunLoop.h"

#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "platform/foundation/Exception.h"
#include "platform/foundation/ExitTime.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Thread.h"
#include "platform/foundation/Timer.h"

namespace platform {

namespace {

// Waits are cut into slices so that runUntil notices a condition that another
// thread changed without posting.
constexpr double kConditionPollSeconds = 0.005;

// Frame time, when the clock keeps it.
std::atomic<bool> gOnFrameTime{false};
std::atomic<double> gFrameTime{0};
// What the clock adds to the steady clock's reading off frame time. Frames
// made faster or slower than they are shown leave frame time ahead of or
// behind the steady clock; the clock goes on from where frame time ended,
// so that nothing measured across the switch sees time go back (an
// interval that comes out negative) or leap.
std::atomic<double> gWallOffset{0};

double steadyNow() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double wallNow() { return steadyNow() + gWallOffset.load(std::memory_order_acquire); }

// The stall detector. The turn under way is the main thread's alone, so it
// takes no lock; what other threads read (the longest turn) is behind one.
// Work shorter than this is not named: naming costs a demangled type name,
// and a turn of many short pieces is described by their count.
constexpr double kNamedWorkSeconds = 0.001;
// Stall lines are written at most once in this many seconds.
constexpr double kStallLogInterval = 1.0;

struct MainTurnState {
    int depth = 0;
    double start = 0;
    const char* what = "";
    double longestWork = 0;
    std::string work;  // the longest work's name, when it was long enough to name
    std::uint64_t pieces = 0;
    std::uint64_t named = 0;  // times `work` was named in this turn
    bool launch = false;      // the launch's turn is open
};

MainTurnState& mainTurnState() {
    static MainTurnState& state = *new MainTurnState();
    return state;
}

// The main thread's turn while one is under way; null otherwise and on
// every other thread, so that a TurnWork elsewhere costs one read.
thread_local MainTurnState* tMainTurn = nullptr;
// The innermost timed work of the main thread's turn, for a BlockingWait
// to name what it was called from.
thread_local RunLoop::TurnWork* tInnermostWork = nullptr;

// The process whose main loop has turned (0 before): from then on the program
// runs one. A process forked from it later (the fork server, which the launch
// starts, and every helper below it) inherits this with its single thread
// reading as the main thread, yet it runs no loop: its waits are its own.
std::atomic<pid_t> gMainLoopTurnedIn{0};

// Blocking waits under way on this thread (only the outermost one logs),
// and the waits already logged, each with what it was called from: on the
// main thread only, so no lock; kept for the process, and bounded, so that
// a path that keeps finding new names cannot grow it without end.
thread_local int tBlockingWaits = 0;
constexpr std::size_t kMaxLoggedWaits = 64;
std::set<std::string>& loggedWaits() {
    static auto& logged = *new std::set<std::string>();
    return logged;
}

struct StallRecord {
    std::mutex mutex;
    RunLoop::TurnRecord longest;
    RunLoop::TurnRecord afterLaunch;
    RunLoop::TurnRecord launch;
    double lastLineAt = -1e300;
    std::uint64_t unlogged = 0;  // long turns since the last line
};

StallRecord& stallRecord() {
    static StallRecord& record = *new StallRecord();
    return record;
}

// A copy of the longest turn's length, so that an ordinary turn's end reads
// an atomic instead of taking the lock.
std::atomic<double> gLongestTurn{0};
std::atomic<double> gLongestTurnAfterLaunch{0};
std::atomic<std::uint64_t> gTurns{0};
std::atomic<std::uint64_t> gTurnsAfterLaunch{0};

std::string demangled(const char* name) {
    int status = 0;
    char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string out = status == 0 && plain ? plain : name;
    std::free(plain);
    // A lambda's name carries its enclosing function's parameters; strings
    // among them read as they are written.
    static constexpr std::string_view spelled =
        "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >";
    for (std::size_t at = out.find(spelled); at != std::string::npos; at = out.find(spelled, at))
        out.replace(at, spelled.size(), "std::string");
    return out;
}

void beginMainTurn(const char* what) {
    MainTurnState& state = mainTurnState();
    if (state.depth++ > 0) return;
    gMainLoopTurnedIn.store(::getpid(), std::memory_order_relaxed);
    state.what = what;
    state.longestWork = 0;
    state.work.clear();
    state.pieces = 0;
    state.named = 0;
    tMainTurn = &state;
    state.start = steadyNow();
}

// `launch`: the turn ending is the launch's.
void endMainTurn(bool launch = false) {
    MainTurnState& state = mainTurnState();
    if (--state.depth > 0) return;
    const double seconds = steadyNow() - state.start;
    tMainTurn = nullptr;
    tInnermostWork = nullptr;
    gTurns.fetch_add(1, std::memory_order_relaxed);
    if (!launch) gTurnsAfterLaunch.fetch_add(1, std::memory_order_relaxed);
    const bool longest = seconds > gLongestTurn.load(std::memory_order_relaxed) ||
                         (!launch && seconds > gLongestTurnAfterLaunch.load(std::memory_order_relaxed));
    const bool stall = seconds > RunLoop::kStallLogSeconds;
    if (!longest && !stall && !launch) return;
    std::string what = state.what;
    if (!state.work.empty())
        what += format(": %s (%.1f ms of it)", state.work.c_str(), state.longestWork * 1000);
    else
        what += format(": %llu pieces of work, none of %.0f ms", static_cast<unsigned long long>(state.pieces),
                       kNamedWorkSeconds * 1000);
    std::optional<std::string> line;
    {
        StallRecord& record = stallRecord();
        std::lock_guard lock(record.mutex);
        if (seconds > record.longest.seconds) {
            record.longest.seconds = seconds;
            record.longest.what = what;
            gLongestTurn.store(seconds, std::memory_order_relaxed);
        }
        if (launch) record.launch = RunLoop::TurnRecord{seconds, what, 1};
        if (!launch && seconds > record.afterLaunch.seconds) {
            record.afterLaunch.seconds = seconds;
            record.afterLaunch.what = what;
            gLongestTurnAfterLaunch.store(seconds, std::memory_order_relaxed);
        }
        if (stall) {
            const double now = steadyNow();
            if (now - record.lastLineAt >= kStallLogInterval) {
                line = format("run loop: the main thread was busy for %.0f ms in one turn, %s", seconds * 1000,
                              what.c_str());
                if (record.unlogged > 0)
                    *line += format(" (and %llu more turns over %.0f ms since the last such line)",
                                    static_cast<unsigned long long>(record.unlogged), RunLoop::kStallLogSeconds * 1000);
                record.lastLineAt = now;
                record.unlogged = 0;
            } else {
                ++record.unlogged;
            }
        }
    }
    if (line) logLine(*line);
}

}  // namespace

RunLoop::TurnRecord RunLoop::longestMainTurn() {
    StallRecord& record = stallRecord();
    std::lock_guard lock(record.mutex);
    TurnRecord out = record.longest;
    out.turns = gTurns.load(std::memory_order_relaxed);
    return out;
}

RunLoop::TurnRecord RunLoop::launchTurn() {
    StallRecord& record = stallRecord();
    std::lock_guard lock(record.mutex);
    return record.launch;
}

RunLoop::TurnRecord RunLoop::longestMainTurnAfterLaunch() {
    StallRecord& record = stallRecord();
    std::lock_guard lock(record.mutex);
    TurnRecord out = record.afterLaunch;
    out.turns = gTurnsAfterLaunch.load(std::memory_order_relaxed);
    return out;
}

void RunLoop::resetLongestMainTurn() {
    StallRecord& record = stallRecord();
    std::lock_guard lock(record.mutex);
    record.longest = TurnRecord();
    record.afterLaunch = TurnRecord();
    gLongestTurn.store(0, std::memory_order_relaxed);
    gLongestTurnAfterLaunch.store(0, std::memory_order_relaxed);
    gTurns.store(0, std::memory_order_relaxed);
    gTurnsAfterLaunch.store(0, std::memory_order_relaxed);
}

void RunLoop::beginLaunchTurn() {
    if (!Thread::isMainThread()) return;
    MainTurnState& state = mainTurnState();
    if (state.launch || state.depth > 0) return;
    state.launch = true;
    {
        StallRecord& record = stallRecord();
        std::lock_guard lock(record.mutex);
        record.launch = TurnRecord();
    }
    beginMainTurn("the launch");
}

void RunLoop::endLaunchTurn() {
    if (!Thread::isMainThread()) return;
    MainTurnState& state = mainTurnState();
    if (!state.launch) return;
    assertion(state.depth == 1, "RunLoop::endLaunchTurn: called inside another turn", __FILE__);
    state.launch = false;
    endMainTurn(true);
}

bool RunLoop::isInLaunchTurn() { return Thread::isMainThread() && mainTurnState().launch; }

RunLoop::MainTurn::MainTurn(const char* what) : _began(Thread::isMainThread()) {
    if (_began) beginMainTurn(what);
}

RunLoop::MainTurn::~MainTurn() {
    if (_began) endMainTurn();
}

RunLoop::TurnWork::TurnWork(const char* kind, const std::type_info& callable)
    : _kind(kind), _callable(&callable), _timed(tMainTurn != nullptr) {
    begin();
}

RunLoop::TurnWork::TurnWork(const char* kind, const Object* target, const std::string* method)
    : _kind(kind), _target(target), _method(method), _timed(tMainTurn != nullptr) {
    begin();
}

RunLoop::TurnWork::TurnWork(const char* kind) : _kind(kind), _timed(tMainTurn != nullptr) { begin(); }

void RunLoop::TurnWork::begin() {
    if (!_timed) return;
    _outer = std::exchange(tInnermostWork, this);
    _namedBefore = tMainTurn->named;
    _start = steadyNow();
}

std::string RunLoop::TurnWork::name() const {
    std::string name = _kind;
    if (_callable) {
        name.push_back(' ');
        name.append(demangled(_callable->name()));
    } else if (_target) {
        name.push_back(' ');
        name.append(demangled(typeid(*_target).name()));
        if (_method) name.append("::").append(*_method);
    }
    return name;
}

RunLoop::TurnWork::~TurnWork() {
    if (_timed && tInnermostWork == this) tInnermostWork = _outer;
    // The turn may have ended inside the work (a MainTurn's scope closed in
    // a block): then there is nothing to add to.
    MainTurnState* state = tMainTurn;
    if (!_timed || !state) return;
    const double seconds = steadyNow() - _start;
    ++state->pieces;
    if (seconds <= state->longestWork) return;
    // Work named inside this one that took most of it is the more telling
    // name (the movie layer inside the picture's composing).
    if (state->named != _namedBefore && state->longestWork * 2 >= seconds) return;
    state->longestWork = seconds;
    if (seconds < kNamedWorkSeconds) return;
    ++state->named;
    state->work = name();
}

std::string RunLoop::currentMainWork() {
    const MainTurnState* state = tMainTurn;
    if (!state) return "outside a turn of the main loop";
    std::string what = state->what;
    if (const TurnWork* work = tInnermostWork) what += ": " + work->name();
    return what;
}

bool RunLoop::mainLoopHasTurned() { return gMainLoopTurnedIn.load(std::memory_order_relaxed) == ::getpid(); }

RunLoop::BlockingWait::BlockingWait(const char* call) : _outermost(tBlockingWaits++ == 0) {
    if (!_outermost || !mainLoopHasTurned() || !Thread::isMainThread()) return;
    std::string key = std::string(call) + " (called from " + currentMainWork() + ")";
    std::set<std::string>& logged = loggedWaits();
    if (logged.size() >= kMaxLoggedWaits || !logged.insert(key).second) return;
    log("run loop: the main thread waits for another process in %s; it must never wait for one", key.c_str());
}

RunLoop::BlockingWait::~BlockingWait() { --tBlockingWaits; }

struct RunLoop::ThreadSlot {
    ThreadSlot() {
        // Open the thread's pool stack first: thread-local objects are torn
        // down in reverse order, and the loop may autorelease while it goes.
        (void)AutoreleasePool::depth();
    }
    ~ThreadSlot() {
        // Someone may still hold the loop; it must not take work that no
        // thread will ever run.
        if (loop && !loop->_isMain) loop->finish();
    }
    Ref<RunLoop> loop;

    static ThreadSlot& get() {
        // Only its own thread reads it; its end lets the thread's loop go.
        PLATFORM_DESTROYED_AT_EXIT_BEGIN
        thread_local ThreadSlot slot;
        PLATFORM_DESTROYED_AT_EXIT_END
        return slot;
    }
};

RunLoop::RunLoop() : _owner(std::this_thread::get_id()) {}

RunLoop::~RunLoop() {
    // The last reference normally goes when the thread ends, after finish().
    // Whatever is still here is released without running.
    std::vector<ScheduledTimer> timers;
    std::deque<std::function<void()>> performs;
    {
        std::lock_guard lock(_mutex);
        timers.swap(_timers);
        performs.swap(_performs);
    }
    for (auto& t : timers) t.timer->detachFromLoop();
}

double RunLoop::now() {
    return gOnFrameTime.load(std::memory_order_acquire) ? gFrameTime.load(std::memory_order_acquire) : wallNow();
}

void RunLoop::setFrameTime(double seconds) {
    gFrameTime.store(seconds, std::memory_order_release);
    gOnFrameTime.store(true, std::memory_order_release);
}

double RunLoop::startFrameTime() {
    if (!isOnFrameTime()) setFrameTime(wallNow());
    return now();
}

void RunLoop::endFrameTime() {
    if (!isOnFrameTime()) return;
    gWallOffset.store(gFrameTime.load(std::memory_order_acquire) - steadyNow(), std::memory_order_release);
    gOnFrameTime.store(false, std::memory_order_release);
}

bool RunLoop::isOnFrameTime() { return gOnFrameTime.load(std::memory_order_acquire); }

RunLoop* RunLoop::main() {
    // Made once and kept for the life of the process: other threads may post
    // to it at any time, even while the process exits.
    static RunLoop* const loop = [] {
        auto* l = new RunLoop();
        l->_isMain = true;
        return l;
    }();
    return loop;
}

RunLoop* RunLoop::current() {
    ThreadSlot& slot = ThreadSlot::get();
    if (!slot.loop) {
        if (Thread::isMainThread()) {
            slot.loop = main();
        } else {
            slot.loop = make<RunLoop>();
        }
    }
    return slot.loop.get();
}

void RunLoop::adoptForCurrentThread(RunLoop* loop) {
    ThreadSlot& slot = ThreadSlot::get();
    assertion(!slot.loop || slot.loop.get() == loop, "RunLoop: this thread already has a run loop");
    {
        std::lock_guard lock(loop->_mutex);
        loop->_owner = std::this_thread::get_id();
    }
    slot.loop = loop;
}

bool RunLoop::isCurrent() const {
    if (_isMain) return Thread::isMainThread();
    std::lock_guard lock(_mutex);
    return _owner == std::this_thread::get_id();
}

bool RunLoop::perform(std::function<void()> block) {
    if (!block) return true;
    std::shared_ptr<std::function<void()>> interrupter;
    {
        std::lock_guard lock(_mutex);
        if (_finished) return false;
        _performs.push_back(std::move(block));
        _signalled = true;
        interrupter = _interrupter;
    }
    _wake.notify_all();
    if (interrupter) (*interrupter)();
    return true;
}

void RunLoop::setWaitInterrupter(std::function<void()> interrupter) {
    std::lock_guard lock(_mutex);
    _interrupter = interrupter ? std::make_shared<std::function<void()>>(std::move(interrupter)) : nullptr;
}

void RunLoop::addTimer(Timer* timer) {
    assertion(timer != nullptr, "RunLoop::addTimer: timer is null");
    Ref<Timer> keep(timer);
    if (!timer->isValid()) return;
    if (!timer->attach(this)) return;  // already on this loop
    bool finished;
    std::shared_ptr<std::function<void()>> interrupter;
    {
        std::lock_guard lock(_mutex);
        finished = _finished;
        if (!finished) {
            _timers.push_back({keep, _nextOrder++});
            _signalled = true;
            interrupter = _interrupter;
        }
    }
    if (finished) {
        timer->invalidate();
        return;
    }
    _wake.notify_all();
    if (interrupter) (*interrupter)();
}

void RunLoop::removeTimer(Timer* timer) {
    Ref<Timer> released;  // let go outside the lock: the timer may die here
    {
        std::lock_guard lock(_mutex);
        auto it = std::find_if(_timers.begin(), _timers.end(),
                               [&](const ScheduledTimer& s) { return s.timer.get() == timer; });
        if (it == _timers.end()) return;
        released = std::move(it->timer);
        _timers.erase(it);
    }
}

std::size_t RunLoop::timerCount() const {
    std::lock_guard lock(_mutex);
    return _timers.size();
}

std::vector<Ref<Timer>> RunLoop::timers() const {
    std::lock_guard lock(_mutex);
    std::vector<Ref<Timer>> out;
    out.reserve(_timers.size());
    for (auto& t : _timers) out.push_back(t.timer);
    return out;
}

std::size_t RunLoop::pendingPerformCount() const {
    std::lock_guard lock(_mutex);
    return _performs.size();
}

double RunLoop::nextFireDateLocked() const {
    double next = -1;
    for (auto& t : _timers) {
        if (!t.timer->isValid()) continue;
        double d = t.timer->fireDate();
        if (next < 0 || d < next) next = d;
    }
    return next;
}

bool RunLoop::hasWorkLocked(double now) const {
    if (!_performs.empty()) return true;
    double next = nextFireDateLocked();
    return next >= 0 && next <= now;
}

bool RunLoop::runOnce(double timeoutSeconds) {
    assertion(isCurrent(), "RunLoop: a run loop runs only on its own thread");
    AutoreleasePool pool;

    std::deque<std::function<void()>> performs;
    std::vector<ScheduledTimer> due;
    {
        std::unique_lock lock(_mutex);
        double start = now();
        if (!hasWorkLocked(start) && timeoutSeconds > 0 && !_stopRequested) {
            // The wait is measured on the wall clock; on frame time the next
            // timer's distance is taken as wall seconds too, and the timer
            // is looked at again when the wait ends.
            double wait = timeoutSeconds;
            double next = nextFireDateLocked();
            if (next >= 0 && next - start < wait) wait = next - start;
            _wake.wait_for(lock, std::chrono::duration<double>(wait), [&] { return _signalled || _stopRequested; });
        }
        _signalled = false;
        performs.swap(_performs);
        double t = now();
        for (auto& s : _timers)
            if (s.timer->isValid() && s.timer->fireDate() <= t) due.push_back(s);
    }

    // A turn of the main loop that does anything is timed; the wait before
    // it is not part of it.
    std::optional<MainTurn> turn;
    if (_isMain && (!performs.empty() || !due.empty())) turn.emplace("a turn of the run loop");

    bool handled = false;
    while (!performs.empty()) {
        std::function<void()> block = std::move(performs.front());
        performs.pop_front();
        handled = true;
        try {
            TurnWork work("perform", block.target_type());
            block();
        } catch (...) {
            // Keep the blocks that had not run yet, in their order, for the
            // next turn; the exception is the caller's to see.
            std::lock_guard lock(_mutex);
            _performs.insert(_performs.begin(), std::make_move_iterator(performs.begin()),
                             std::make_move_iterator(performs.end()));
            throw;
        }
    }

    std::sort(due.begin(), due.end(), [](const ScheduledTimer& a, const ScheduledTimer& b) {
        double fa = a.timer->fireDate(), fb = b.timer->fireDate();
        return fa != fb ? fa < fb : a.order < b.order;
    });
    for (auto& s : due) {
        // An earlier action may have invalidated or moved this timer.
        double t = now();
        if (!s.timer->isValid() || s.timer->fireDate() > t) continue;
        handled = true;
        s.timer->fireFromRunLoop(t);
    }
    return handled;
}

bool RunLoop::runUntil(const std::function<bool()>& condition, double timeoutSeconds) {
    // A timeout on the wall clock: frame time may stand still meanwhile.
    double deadline = steadyNow() + timeoutSeconds;
    for (;;) {
        if (condition()) return true;
        double remaining = deadline - steadyNow();
        if (remaining <= 0) return false;
        runOnce(std::min(remaining, kConditionPollSeconds));
    }
}

void RunLoop::run() {
    for (;;) {
        {
            std::lock_guard lock(_mutex);
            if (_stopRequested || _finished) {
                _stopRequested = false;
                return;
            }
        }
        runOnce(3600.0);
    }
}

void RunLoop::stop() {
    {
        std::lock_guard lock(_mutex);
        _stopRequested = true;
    }
    _wake.notify_all();
}

void RunLoop::wakeUp() {
    std::shared_ptr<std::function<void()>> interrupter;
    {
        std::lock_guard lock(_mutex);
        _signalled = true;
        interrupter = _interrupter;
    }
    _wake.notify_all();
    if (interrupter) (*interrupter)();
}

void RunLoop::finish() {
    std::vector<ScheduledTimer> timers;
    std::deque<std::function<void()>> performs;
    {
        std::lock_guard lock(_mutex);
        _finished = true;
        timers.swap(_timers);
        performs.swap(_performs);
    }
    for (auto& t : timers) t.timer->detachFromLoop();
    // Dropping the blocks releases what they hold and wakes their waiters.
    performs.clear();
}

std::string RunLoop::description() const {
    std::lock_guard lock(_mutex);
    char buf[160];
    std::snprintf(buf, sizeof buf, "<RunLoop = %p; timers %zu; performs %zu%s>", static_cast<const void*>(this),
                  _timers.size(), _performs.size(), _finished ? "; finished" : "");
    return buf;
}

}  // namespace platform
