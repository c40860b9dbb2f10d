// What one call of the application into the tag manager may spend on
// evaluating containers: a push, with every update, listener, rule and tag it
// sets off (a tag that pushes again included), or one typed lookup of a
// container's value. Containers come from outside, and a few hundred bytes of
// rules can ask for minutes of work or gigabytes of values, so the whole call
// gets one budget of memory and of time; once it is spent every further step
// of evaluation in that call fails, and one line says so.
//
//   TAGEvaluationBudget::Scope push;              // the push's budget, or the one open on this thread
//   TAGEvaluationBudget::Charging evaluating;     // the time from here on counts
//   if (!TAGEvaluationBudget::spend(bytes)) return failure;   // logged once per budget
//   { TAGEvaluationBudget::Paused application; callback(); }  // the application's time does not
//
// A budget is open on a thread: a call that nests in another on the same
// thread (a listener's push, a custom macro that reads a container) joins the
// budget of the outermost one. Work a call leaves queued (a push asked for
// during a push, which the data layer applies after it, perhaps on another
// thread) carries the call's Account along and spends it there. Memory is
// counted in about the bytes that the values evaluation copies and produces
// take, and the handlers' inputs, with a fixed amount for each step; time is
// the time the threads run evaluating (not the time a busy machine keeps them
// waiting for a core), not that of the application's listeners and custom
// calls.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

class TAGEvaluationBudget {
public:
    // Bytes of values and steps one application call may spend.
    static constexpr std::size_t kMemoryBudget = 32u << 20;
    // Milliseconds of evaluation one application call may spend.
    static constexpr double kTimeBudgetMilliseconds = 500;

    // One budget, spent by whichever threads run the work of its call
    // (one at a time, or several at once).
    class Account;
    using AccountRef = std::shared_ptr<Account>;
    // The budget open on this thread; null when none is.
    static AccountRef current();
    // A fresh budget, for a Scope to open.
    static AccountRef newAccount();

    // Opens a budget on this thread for as long as it lives: a fresh one
    // unless one is open already, which it then joins; or `account`, which
    // it joins when that is the one open, and otherwise puts in place of
    // the one open until it ends.
    class Scope {
    public:
        Scope();
        explicit Scope(AccountRef account);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        struct Saved;
        bool _outermost;
        std::unique_ptr<Saved> _saved;
    };

    // Evaluation under way: its time counts against the budget (opened here
    // when none is) for as long as this lives.
    class Charging {
    public:
        Charging();
        ~Charging();
        Charging(const Charging&) = delete;
        Charging& operator=(const Charging&) = delete;

    private:
        Scope _scope;
    };

    // The application's own code under way (a custom macro or tag): its time
    // does not count, unless it evaluates again.
    class Paused {
    public:
        Paused();
        ~Paused();
        Paused(const Paused&) = delete;
        Paused& operator=(const Paused&) = delete;
    };

    // Charges `bytes` and checks the time; false once the budget is spent
    // (logged once). Always true outside any budget.
    static bool spend(std::size_t bytes);
    // Whether the budget is spent by now, charging nothing; false outside
    // any budget. For work that checks as it goes.
    static bool isSpent();
    // Logs `line` as an error unless this budget has logged already: one
    // line for a whole failed call.
    static void reportOnce(const std::string& line);
    // Whether a budget is open on this thread.
    static bool isOpen();

    // A smaller budget for every call from now on (fuzzing, so that each
    // input runs in a few milliseconds); no arguments: the defaults again.
    static void setLimits(std::size_t memoryBytes = kMemoryBudget, double milliseconds = kTimeBudgetMilliseconds);

    // The clocks the time is read from, in milliseconds that never go back:
    // the time that passed and the time the thread ran. Tests put their own
    // in their place, `running` standing for the thread's time when given and
    // `clock` for both when not (null: the system's clocks again).
    using Clock = double (*)();
    static void setClock(Clock clock, Clock running = nullptr);

    TAGEvaluationBudget() = delete;
};
