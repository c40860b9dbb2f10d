#include "tagmanager/util/TAGEvaluationBudget.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <utility>
#include <vector>

#include "platform/foundation/ExitTime.h"
#include "platform/foundation/Log.h"
#include "tagmanager/util/TAGLog.h"

namespace {

std::atomic<TAGEvaluationBudget::Clock> gBudgetClock{nullptr};
std::atomic<std::size_t> gMemoryLimit{TAGEvaluationBudget::kMemoryBudget};
std::atomic<double> gTimeLimit{TAGEvaluationBudget::kTimeBudgetMilliseconds};
std::atomic<TAGEvaluationBudget::Clock> gRunningClock{nullptr};

// The time evaluation is charged is the time this thread ran: a busy machine
// that leaves it waiting for a core makes the call slower, not costlier, and
// a small container must not fail for it. That clock costs a call into the
// kernel, the wall clock next to nothing; a thread never runs for longer than
// the time that passed, so the wall clock is read first and the thread's own
// only when the wall clock alone cannot tell.
struct Instant {
    double wall = 0;
    double run = 0;
};

double wallNow() {
    if (const TAGEvaluationBudget::Clock clock = gBudgetClock.load(std::memory_order_relaxed)) return clock();
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

double runNow() {
    if (const TAGEvaluationBudget::Clock clock = gRunningClock.load(std::memory_order_relaxed)) return clock();
    if (const TAGEvaluationBudget::Clock clock = gBudgetClock.load(std::memory_order_relaxed)) return clock();
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

}  // namespace

// What one call has spent, on every thread that ran its work: the threads
// add to it as they go, and each reads the total.
class TAGEvaluationBudget::Account {
public:
    std::atomic<std::size_t> bytes{0};
    std::atomic<bool> spent{false};
    std::atomic<bool> reported{false};
    // Time of evaluation up to the last time a thread stopped or started
    // evaluating, by both clocks.
    std::atomic<double> chargedWall{0};
    std::atomic<double> chargedRun{0};
};

namespace {

using Account = TAGEvaluationBudget::Account;

// The budget open on this thread, and what is this thread's own of it.
struct ThreadBudget {
    TAGEvaluationBudget::AccountRef account;  // null: none open
    // Time runs on from `since` while the innermost state is charging.
    Instant since;
    // The wall time of evaluation up to which the budget cannot be spent:
    // what was left of it by the thread's clock when that was last read.
    double unspentUntil = gTimeLimit.load(std::memory_order_relaxed);
    // Innermost last: true while evaluation runs, false while the
    // application's own code does.
    std::vector<bool> states;

    bool open() const { return account != nullptr; }
    bool charging() const { return !states.empty() && states.back(); }
    double elapsedWall() const {
        return account->chargedWall.load(std::memory_order_relaxed) + (charging() ? wallNow() - since.wall : 0);
    }
    double elapsedRun() const {
        return account->chargedRun.load(std::memory_order_relaxed) + (charging() ? runNow() - since.run : 0);
    }
    // The clocks are read only where evaluation starts or stops running, so
    // that nested evaluation costs no reading of them.
    void enter(bool charge) {
        const bool was = charging();
        states.push_back(charge);
        if (was != charge) mark(was);
    }
    void leave() {
        if (states.empty()) return;
        const bool was = states.back();
        states.pop_back();
        if (was != charging()) mark(was);
    }
    void mark(bool wasCharging) {
        const Instant now{wallNow(), runNow()};
        if (wasCharging) {
            account->chargedWall.fetch_add(now.wall - since.wall, std::memory_order_relaxed);
            account->chargedRun.fetch_add(now.run - since.run, std::memory_order_relaxed);
        }
        since = now;
    }
};
// Only its own thread reads it.
PLATFORM_DESTROYED_AT_EXIT_BEGIN
thread_local ThreadBudget tBudget;
PLATFORM_DESTROYED_AT_EXIT_END

void exhaust(const std::string& line) {
    tBudget.account->spent.store(true, std::memory_order_relaxed);
    TAGEvaluationBudget::reportOnce(line);
}

bool timeIsSpent() {
    const double budget = gTimeLimit.load(std::memory_order_relaxed);
    const double wall = tBudget.elapsedWall();
    if (wall <= tBudget.unspentUntil) return false;
    if (const double run = tBudget.elapsedRun(); run <= budget) {
        tBudget.unspentUntil = wall + (budget - run);
        return false;
    }
    exhaust(platform::format("Evaluation exceeded its budget of %.0f ms; evaluation failed", budget));
    return true;
}

// Opens `account` on this thread; the states' list keeps its storage.
void openOnThisThread(TAGEvaluationBudget::AccountRef account) {
    std::vector<bool> states = std::move(tBudget.states);
    states.clear();
    tBudget = ThreadBudget{};
    tBudget.states = std::move(states);
    tBudget.account = std::move(account);
}

}  // namespace

// The budget a Scope put aside to open another, given back when it ends.
struct TAGEvaluationBudget::Scope::Saved {
    ThreadBudget budget;
};

TAGEvaluationBudget::AccountRef TAGEvaluationBudget::current() { return tBudget.account; }

TAGEvaluationBudget::AccountRef TAGEvaluationBudget::newAccount() { return std::make_shared<Account>(); }

TAGEvaluationBudget::Scope::Scope() : _outermost(!tBudget.open()) {
    if (_outermost) openOnThisThread(std::make_shared<Account>());
}

TAGEvaluationBudget::Scope::Scope(AccountRef account) : _outermost(!account || account != tBudget.account) {
    if (!_outermost) return;
    if (tBudget.open()) {
        // The time so far is the other budget's; it goes on when this ends.
        if (tBudget.charging()) tBudget.mark(true);
        _saved = std::make_unique<Saved>();
        _saved->budget = std::move(tBudget);
    }
    openOnThisThread(account ? std::move(account) : std::make_shared<Account>());
}

TAGEvaluationBudget::Scope::~Scope() {
    if (!_outermost) return;
    if (tBudget.charging()) tBudget.mark(true);
    if (_saved) {
        tBudget = std::move(_saved->budget);
        if (tBudget.charging()) tBudget.since = Instant{wallNow(), runNow()};
    } else {
        tBudget.account = nullptr;
    }
}

TAGEvaluationBudget::Charging::Charging() { tBudget.enter(true); }

TAGEvaluationBudget::Charging::~Charging() { tBudget.leave(); }

TAGEvaluationBudget::Paused::Paused() {
    if (tBudget.open()) tBudget.enter(false);
}

TAGEvaluationBudget::Paused::~Paused() {
    if (tBudget.open()) tBudget.leave();
}

bool TAGEvaluationBudget::spend(std::size_t bytes) {
    if (!tBudget.open()) return true;
    Account& account = *tBudget.account;
    if (account.spent.load(std::memory_order_relaxed)) return false;
    if (const std::size_t limit = gMemoryLimit.load(std::memory_order_relaxed);
        account.bytes.fetch_add(bytes, std::memory_order_relaxed) + bytes > limit) {
        exhaust(platform::format("Evaluation exceeded its budget of %zu bytes of values and steps; evaluation failed",
                                 limit));
        return false;
    }
    return !timeIsSpent();
}

bool TAGEvaluationBudget::isSpent() {
    if (!tBudget.open()) return false;
    return tBudget.account->spent.load(std::memory_order_relaxed) || timeIsSpent();
}

void TAGEvaluationBudget::reportOnce(const std::string& line) {
    if (tBudget.open() && tBudget.account->reported.exchange(true)) return;
    TAGLog::error(line);
}

bool TAGEvaluationBudget::isOpen() { return tBudget.open(); }

void TAGEvaluationBudget::setLimits(std::size_t memoryBytes, double milliseconds) {
    gMemoryLimit.store(memoryBytes);
    gTimeLimit.store(milliseconds);
}

void TAGEvaluationBudget::setClock(Clock clock, Clock running) {
    gRunningClock.store(running);
    gBudgetClock.store(clock);
}
