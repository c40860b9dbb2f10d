// The evaluation budget's clock, which only the test moves: a test that looks
// for the budget of memory holds it still, so that a slow build never spends
// the budget of time first, and a test of the budget of time spends it
// exactly.
//
//   tag_test::BudgetClock clock;             // at 0 until the scope ends
//   tag_test::BudgetClock::advance(100);     // a tenth of a second passes
#pragma once

#include <atomic>

#include "tagmanager/util/TAGEvaluationBudget.h"

namespace tag_test {

class BudgetClock {
public:
    BudgetClock() {
        now() = 0;
        TAGEvaluationBudget::setClock(&read);
    }
    ~BudgetClock() { TAGEvaluationBudget::setClock(nullptr); }
    BudgetClock(const BudgetClock&) = delete;
    BudgetClock& operator=(const BudgetClock&) = delete;

    static void advance(double milliseconds) { now() = now().load() + milliseconds; }
    static double read() { return now().load(); }

private:
    static std::atomic<double>& now() {
        static std::atomic<double> milliseconds{0};
        return milliseconds;
    }
};

}  // namespace tag_test
