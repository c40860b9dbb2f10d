// What only KTTask has: its task dependent on tasks, waitForResult and its
// waiters' condition. The rules it shares with the task library's TKTask run
// on both classes in tests/taskkit/TKTaskCoreTest.cpp.
#include "social/core/KTTask.h"

#include <atomic>
#include <stdexcept>
#include <thread>

#include "SocialTestSupport.h"

namespace kt_task_test_cpp {

using platform::Ref;

namespace {

// Tasks hand results around as platform objects, so the tests wrap an int to have something they
// can recognise on the far side.
struct Boxed : platform::Object {
    explicit Boxed(int v) : value(v) {}
    int value;
};

Ref<platform::Object> box(int v) { return platform::make<Boxed>(v); }
// A null object gives -1, which no test here boxes, so a lost result can't pass for a real one.
// The cast is unchecked: the object must have come from box().
int unbox(platform::Object* o) { return o ? static_cast<Boxed*>(o)->value : -1; }

const platform::Error kFailure("TestDomain", 7, "failed");
const platform::Exception kThrown("TestException", "thrown");

// Waits for a task without blocking: tests give every wait a bound.
bool finishes(KTTask* task) {
    return knot_test::waitUntil([&] { return task->isCompleted(); });
}

class KTTaskTest : public ::testing::Test {};

TEST_F(KTTaskTest, ATaskDependentOnTasksPassesFailuresOn) {
    // The order of these values carries no rank; which outcome wins is written out in the
    // `expected` column.
    enum Outcome { Ok, Fail, Throw, Cancel };
    const struct {
        const char* name;
        std::vector<Outcome> outcomes;
        Outcome expected;
    } cases[] = {
        {"all succeed", {Ok, Ok, Ok}, Ok},
        {"a failed and a succeeded task", {Fail, Ok}, Fail},
        {"an exception wins over an error", {Fail, Throw, Ok}, Throw},
        {"an error wins over a cancellation", {Cancel, Fail}, Fail},
        {"a cancellation", {Ok, Cancel}, Cancel},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Ref<KTTaskCompletionSource>> sources;
        std::vector<Ref<KTTask>> tasks;
        // The combined task is made while all its sources are still pending, so completion has to
        // come from the sources settling one by one.
        for (std::size_t i = 0; i < c.outcomes.size(); ++i) {
            sources.push_back(platform::make<KTTaskCompletionSource>());
            tasks.emplace_back(sources.back()->task());
        }
        Ref<KTTask> all(KTTask::taskDependentOnTasks(tasks));
        for (std::size_t i = 0; i < c.outcomes.size(); ++i) {
            // Checked before each source settles, so an early failure must not end the combined
            // task. With {Fail, Ok}, the check at i = 1 comes after the failure and still expects
            // an open task.
            EXPECT_FALSE(all->isCompleted());
            switch (c.outcomes[i]) {
                case Ok: sources[i]->setResult(box(1)); break;
                case Fail: sources[i]->setError(kFailure); break;
                case Throw: sources[i]->setException(kThrown); break;
                case Cancel: sources[i]->cancel(); break;
            }
        }
        ASSERT_TRUE(finishes(all));
        // Even when all succeed there is no combined result: the boxed 1s of the single tasks are
        // not passed on.
        EXPECT_EQ(all->result().get(), nullptr);
        // These three checks together demand that just one kind of failure is reported, the one
        // that won. For an expected Ok all three must be false.
        EXPECT_EQ(all->error().has_value(), c.expected == Fail);
        EXPECT_EQ(all->exception().has_value(), c.expected == Throw);
        EXPECT_EQ(all->isCancelled(), c.expected == Cancel);
    }
    // With nothing to wait for, the task is complete as soon as it is made, so no wait is needed
    // here.
    Ref<KTTask> none(KTTask::taskDependentOnTasks({}));
    EXPECT_TRUE(none->isCompleted());
    EXPECT_FALSE(none->error());
}

TEST_F(KTTaskTest, WaitForResultGivesTheOutcome) {
    // Must stand before the first wait, as the check for the warning further down reads what was
    // captured since here.
    platform::LogCapture quiet;  // waits on the main thread are warned of
    std::optional<platform::Error> error;
    EXPECT_EQ(unbox(KTTask::taskWithResult(box(3))->waitForResult(&error)), 3);
    EXPECT_FALSE(error);
    EXPECT_EQ(KTTask::taskWithError(kFailure)->waitForResult(&error).get(), nullptr);
    EXPECT_EQ(error, kFailure);
    EXPECT_EQ(KTTask::cancelledTask()->waitForResult(nullptr).get(), nullptr);
    EXPECT_TRUE(quiet.contains("Warning: A long-running KTTask operation is being executed on the main thread."));

    // An exception is raised on the waiting thread.
    auto source = platform::make<KTTaskCompletionSource>();
    // Written by the waiting thread and read after join(), so it needs no lock.
    std::string caught;
    std::thread waiter([&] {
        try {
            source->task()->waitForResult(nullptr);
        } catch (const platform::Exception& e) {
            caught = e.name();
        }
    });
    // The exception is set once the other thread is really blocked. Otherwise the wait might begin
    // on a task that had already completed, and waking a waiter would go untested.
    ASSERT_TRUE(knot_test::waitUntil([&] { return source->task()->condition().waiters() == 1; }));
    source->setException(kThrown);
    waiter.join();
    EXPECT_EQ(caught, "TestException");
}

TEST_F(KTTaskTest, AWakeUpWithoutCompletionDoesNotEndTheWait) {
    auto source = platform::make<KTTaskCompletionSource>();
    KTTask* task = source->task();
    // Atomic because this thread polls it while the other runs; `error` and `result` are plain, as
    // they are left alone here until the join.
    std::atomic<bool> finished{false};
    std::optional<platform::Error> error;
    Ref<platform::Object> result;
    std::thread waiter([&] {
        result = task->waitForResult(&error);
        finished = true;
    });
    auto& condition = task->condition();
    for (std::size_t wakeups = 1; wakeups <= 5; ++wakeups) {
        // The `|| finished` lets the poll stop early when the wait has wrongly ended, so the
        // failure shows up in the check below and not as a timeout.
        ASSERT_TRUE(knot_test::waitUntil([&] { return condition.waiters() == 1 || finished; }));
        condition.broadcast();  // what a spurious wake-up looks like to the waiter
        // Counting wake-ups proves that the waiter did wake. Without this, the check of `finished`
        // could run before the broadcast had any effect and pass for nothing.
        ASSERT_TRUE(knot_test::waitUntil([&] { return condition.wakeups() == wakeups || finished; }));
        EXPECT_FALSE(finished) << "the wait ended without the task completing";
    }
    // After the fifth wake-up the waiter must be back in its wait, so that the result reaches a
    // thread that has gone to sleep again.
    ASSERT_TRUE(knot_test::waitUntil([&] { return condition.waiters() == 1 || finished; }));
    source->setResult(box(9));
    waiter.join();
    EXPECT_TRUE(finished);
    EXPECT_EQ(unbox(result), 9);
}

}  // namespace

}  // namespace kt_task_test_cpp
