#include "tagmanager/util/TAGEvaluationBudget.h"

#include <atomic>
#include <chrono>
#include <utility>
#include <vector>

#include "platform/foundation/Log.h"
#include "tagmanager/util/TAGLog.h"

namespace {

std::atomic<TAGEvaluationBudget::Clock> gBudgetClock{nullptr};

double budgetNow() {
    if (const TAGEvaluationBudget::Clock clock = gBudgetClock.load(std::memory_order_relaxed)) return clock();
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// The budget open on this thread.
struct ThreadBudget {
    bool open = false;
    bool spent = false;
    bool reported = false;
    std::size_t bytes = 0;
    // Time of evaluation before `since`; time runs on from `since` while
    // the innermost state is charging.
    double charged = 0;
    double since = 0;
    // Innermost last: true while evaluation runs, false while the
    // application's own code does.
    std::vector<bool> states;

    double elapsed() const { return charged + (!states.empty() && states.back() ? budgetNow() - since : 0); }
    // The clock is read only where evaluation starts or stops running, so
    // that nested evaluation costs no reading of it.
    void enter(bool charging) {
        const bool was = !states.empty() && states.back();
        states.push_back(charging);
        if (was != charging) mark(was);
    }
    void leave() {
        if (states.empty()) return;
        const bool was = states.back();
        states.pop_back();
        if (was != (!states.empty() && states.back())) mark(was);
    }
    void mark(bool wasCharging) {
        const double now = budgetNow();
        if (wasCharging) charged += now - since;
        since = now;
    }
};
thread_local ThreadBudget tBudget;

void exhaust(const std::string& line) {
    tBudget.spent = true;
    TAGEvaluationBudget::reportOnce(line);
}

bool timeIsSpent() {
    if (tBudget.elapsed() <= TAGEvaluationBudget::kTimeBudgetMilliseconds) return false;
    exhaust(platform::format("Evaluation exceeded its budget of %.0f ms; evaluation failed",
                             TAGEvaluationBudget::kTimeBudgetMilliseconds));
    return true;
}

}  // namespace

TAGEvaluationBudget::Scope::Scope() : _outermost(!tBudget.open) {
    if (!_outermost) return;
    // A fresh budget; the states' list keeps its storage from the last one.
    std::vector<bool> states = std::move(tBudget.states);
    states.clear();
    tBudget = ThreadBudget{};
    tBudget.states = std::move(states);
    tBudget.open = true;
}

TAGEvaluationBudget::Scope::~Scope() {
    if (_outermost) tBudget.open = false;
}

TAGEvaluationBudget::Charging::Charging() { tBudget.enter(true); }

TAGEvaluationBudget::Charging::~Charging() { tBudget.leave(); }

TAGEvaluationBudget::Paused::Paused() {
    if (tBudget.open) tBudget.enter(false);
}

TAGEvaluationBudget::Paused::~Paused() {
    if (tBudget.open) tBudget.leave();
}

bool TAGEvaluationBudget::spend(std::size_t bytes) {
    if (!tBudget.open) return true;
    if (tBudget.spent) return false;
    tBudget.bytes += bytes;
    if (tBudget.bytes > kMemoryBudget) {
        exhaust(platform::format("Evaluation exceeded its budget of %zu bytes of values and steps; evaluation failed",
                                 kMemoryBudget));
        return false;
    }
    return !timeIsSpent();
}

bool TAGEvaluationBudget::isSpent() {
    if (!tBudget.open) return false;
    return tBudget.spent || timeIsSpent();
}

void TAGEvaluationBudget::reportOnce(const std::string& line) {
    if (tBudget.open && std::exchange(tBudget.reported, true)) return;
    TAGLog::error(line);
}

bool TAGEvaluationBudget::isOpen() { return tBudget.open; }

void TAGEvaluationBudget::setClock(Clock clock) { gBudgetClock.store(clock); }
