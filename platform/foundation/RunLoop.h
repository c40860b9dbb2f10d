// One run loop per thread: the place where a thread waits for work and does it.
// A run loop has two kinds of sources: timers (Timer.h), fired in order of
// their fire dates, and performs, blocks that any thread may post and that run
// on the loop's own thread in the order they were posted. A post from another
// thread wakes a loop that is waiting.
//
//   auto* loop = platform::RunLoop::current();
//   loop->perform([] { ... });                            // from any thread
//   bool done = loop->runUntil([&] { return ready; }, 2.0);
//
// The main run loop belongs to the process's initial thread (the one that
// runs main()), whichever thread asks for it first; nothing has to be set up
// for it. Times are seconds on a monotonic clock (RunLoop::now()), so a change
// of the wall clock never fires or delays a timer. A run that makes its
// frames slower than they are shown (pictures written to disk) can put that
// clock on frame time instead (setFrameTime): then timers, sounds and the
// microphone file move on with the frames, not with the wall clock. Waits
// for a number of seconds (runOnce's and runUntil's timeouts) keep the wall
// clock in either case.
//
// A turn of the loop, inside its own autorelease pool that is drained when the
// turn ends:
//   1. the performs queued when the turn began, oldest first (a perform posted
//      meanwhile waits for the next turn, so a block that reposts itself does
//      not starve the timers);
//   2. the timers whose fire date has come, earliest fire date first, ties in
//      the order the timers were scheduled.
//
// The main loop times its turns, so that a maintainer and the game's tests
// see where the main thread's time goes (a stall detector). A turn is what
// the main thread does between two waits: the performs and timers of one
// runOnce, or a stretch the shells mark as a turn of its own (MainTurn: a
// display frame, with its links and its picture). A turn begun inside
// another (a runOnce from within a frame or a perform) is part of the outer
// one. Each is measured on the steady clock, whatever frame time says; the
// longest is kept with what ran longest in it (TurnWork: the perform's
// block, the timer's action, the display link's target), and one longer than
// kStallLogSeconds is logged, at most one line a second. The program's
// launch, from its start to its first frame, is a turn of its own ("the
// launch", its steps named by TurnWork): it holds the first frame back as a
// long turn holds the next.
//
//   RunLoop::resetLongestMainTurn();
//   ... the game runs ...
//   RunLoop::TurnRecord worst = RunLoop::longestMainTurn();
//   // worst.seconds 0.812, worst.what "a frame: display link ..."
//
// Some waits have no place on the main thread at all, however short they
// usually are: a synchronous question to another process (a bounded child)
// waits as long as that process does, and a stopped one stops the game.
// Such calls mark themselves with a BlockingWait. On the main thread of a
// program whose main loop has turned, the outermost one logs a line naming
// itself and what the loop ran it from, once for each such pair, so that a
// new path to one shows in a test's log.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "platform/foundation/Object.h"

namespace platform {

class Timer;

class RunLoop : public Object {
    friend Construction;

public:
    // The loop of the calling thread, made on first use; it lives as long as
    // the thread.
    static RunLoop* current();
    // The loop of the process's initial thread, callable from any thread.
    static RunLoop* main();
    // Seconds on the monotonic clock that fire dates are measured on: the
    // wall clock, or the frame time last set.
    static double now();
    // From now on now() answers `seconds` until the next call (one per
    // frame, from the thread that steps the frames; other threads read it).
    // The first call should continue the wall clock (startFrameTime).
    static void setFrameTime(double seconds);
    // Puts the clock on frame time at the wall clock's current reading, and
    // returns it.
    static double startFrameTime();
    // Back to the wall clock's pace, on from the last frame time: the clock
    // never goes back, however far frame time ran ahead of the wall clock.
    static void endFrameTime();
    static bool isOnFrameTime();

    // Queues a block to run on this loop's thread. Safe from any thread.
    // Returns false (and drops the block) when the loop's thread has ended.
    bool perform(std::function<void()> block);

    // Schedules a timer (retained until it is invalidated). Safe from any
    // thread. A timer belongs to one loop at a time: adding it to another one
    // asserts; adding it again, or adding an invalidated timer, does nothing.
    void addTimer(Timer* timer);

    // Runs one turn. When nothing is due it first waits, up to
    // `timeoutSeconds`, for a post or the next timer. Returns whether it ran
    // any perform or timer. Must be called on the loop's own thread.
    bool runOnce(double timeoutSeconds = 0);
    // Turns the loop until `condition` holds or `timeoutSeconds` pass, and
    // returns whether the condition held. The condition is checked before the
    // first turn and after each one; a condition changed by another thread
    // without posting is still noticed within a few milliseconds.
    bool runUntil(const std::function<bool()>& condition, double timeoutSeconds);
    // Turns the loop until stop() is called (from any thread). A stop that
    // arrives while the loop is not running ends the next run() at once.
    void run();
    void stop();
    // Wakes a waiting loop so that it re-checks its sources and conditions.
    void wakeUp();
    // For work on this loop that waits elsewhere within a turn (a transfer
    // engine waiting on its sockets): called, from the posting thread, after
    // every perform, timer and wake-up posted to the loop, so that such a
    // wait ends as the loop's own would. Empty to remove.
    void setWaitInterrupter(std::function<void()> interrupter);

    // Whether this is the loop of the calling thread.
    bool isCurrent() const;
    // Scheduled timers and queued performs, for tests and diagnostics.
    std::size_t timerCount() const;
    std::vector<Ref<Timer>> timers() const;
    std::size_t pendingPerformCount() const;

    std::string description() const override;

    // The stall detector of the main loop (see the top of this file).
    struct TurnRecord {
        double seconds = 0;       // the longest turn since the last reset
        std::string what;         // what it was and what ran longest in it
        std::uint64_t turns = 0;  // turns timed since the last reset
    };
    // Turns longer than this are logged (rate-limited).
    static constexpr double kStallLogSeconds = 0.25;
    // Any thread. The longest of every turn, the launch's included, and of
    // the turns after the launch's (the frames' and the run loop's).
    static TurnRecord longestMainTurn();
    static TurnRecord longestMainTurnAfterLaunch();
    static void resetLongestMainTurn();

    // The launch as one turn: from beginLaunchTurn, at the program's start
    // (or the shell's launch), to endLaunchTurn, which the shells call before
    // their first frame. What the main loop runs meanwhile is part of it.
    // Main thread; begun inside another turn, or a second time, it adds
    // nothing, and ended when it is not open, nothing. endLaunchTurn is
    // called outside any other turn.
    static void beginLaunchTurn();
    static void endLaunchTurn();
    static bool isInLaunchTurn();
    // The last launch's turn once it has ended (turns: 1), else an empty
    // record. Any thread.
    static TurnRecord launchTurn();

    // Marks main-thread work done outside runOnce as one turn of the main
    // loop, for as long as the scope lives: `what` (a literal) names it. On
    // another thread, or inside a turn, it adds nothing.
    class MainTurn {
    public:
        explicit MainTurn(const char* what);
        ~MainTurn();
        MainTurn(const MainTurn&) = delete;
        MainTurn& operator=(const MainTurn&) = delete;

    private:
        bool _began;
    };

    // Names one piece of work within the main loop's current turn, for as
    // long as the scope lives, so that a long turn says what ran in it:
    // `kind` (a literal: "perform", "timer", "display link") and the
    // callable's type (a lambda's type names its enclosing function), or an
    // object's class with a method's name. The name is only written out
    // when the work was the longest of a turn that could be the longest; on
    // another thread, or outside a turn, the scope costs a thread-local read.
    class TurnWork {
    public:
        TurnWork(const char* kind, const std::type_info& callable);
        TurnWork(const char* kind, const Object* target, const std::string* method);
        explicit TurnWork(const char* kind);
        ~TurnWork();
        TurnWork(const TurnWork&) = delete;
        TurnWork& operator=(const TurnWork&) = delete;

    private:
        void begin();

        friend class RunLoop;
        std::string name() const;

        const char* _kind;
        const std::type_info* _callable = nullptr;
        const Object* _target = nullptr;
        const std::string* _method = nullptr;
        double _start = 0;
        std::uint64_t _namedBefore = 0;
        bool _timed;
        TurnWork* _outer = nullptr;  // the work this one runs inside, when timed
    };

    // What the main loop runs at this moment, as a long turn names it ("a
    // frame: timer ZOLKMenu::tapped"), or "outside a turn of the main loop".
    // Main thread only.
    static std::string currentMainWork();
    // Whether the main loop has turned in this process: a program that
    // runs one, rather than one that only calls code on its main thread.
    static bool mainLoopHasTurned();

    // Marks a call that blocks its thread until another process answers, for
    // as long as the scope lives (see the top of this file): `call` (a
    // literal) names it. Off the main thread it costs a thread-local read.
    class BlockingWait {
    public:
        explicit BlockingWait(const char* call);
        ~BlockingWait();
        BlockingWait(const BlockingWait&) = delete;
        BlockingWait& operator=(const BlockingWait&) = delete;

    private:
        bool _outermost;
    };

protected:
    ~RunLoop() override;

private:
    friend class Thread;
    friend class Timer;
    struct ThreadSlot;
    RunLoop();

    // Binds `loop` as the calling thread's loop (a Thread starting up).
    static void adoptForCurrentThread(RunLoop* loop);
    // The thread is ending: invalidates the timers, drops the performs (their
    // waiters are released) and refuses further posts.
    void finish();
    void removeTimer(Timer* timer);
    // Fire date of the earliest valid timer, or a negative value.
    double nextFireDateLocked() const;
    bool hasWorkLocked(double now) const;

    struct ScheduledTimer {
        Ref<Timer> timer;
        std::uint64_t order;
    };

    mutable std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<std::function<void()>> _performs;
    std::shared_ptr<std::function<void()>> _interrupter;
    std::vector<ScheduledTimer> _timers;
    std::uint64_t _nextOrder = 0;
    bool _signalled = false;
    bool _stopRequested = false;
    bool _finished = false;
    bool _isMain = false;
    std::thread::id _owner;
};

}  // namespace platform
