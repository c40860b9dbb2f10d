/*
 * Exercises reference counting and what is built on it: autorelease pools, owning and weak
 * references, construction with an initialiser, shared instances, and selectors that call methods
 * on a target. Small helper objects report their own destruction through a log, a live counter or
 * a flag, so a test can tell when an object went and not merely that its pointer was dropped.
 * Tests that count live objects start from zero and must return there. The threaded tests line
 * their threads up with atomics, and join them before reading plain results.
 */
#include "platform/foundation/Object.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/Exception.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Selector.h"
#include "support/TestSupport.h"

namespace object_test_cpp {

using namespace platform;

namespace {

// Records the order in which instances are destroyed.
struct Tracked : Object {
    Tracked(std::vector<int>* log, int id) : log(log), id(id) {}
    ~Tracked() override {
        // A null log turns recording off. A log that is given must outlive the object, because the
        // destructor writes to it.
        if (log) log->push_back(id);
    }
    std::vector<int>* log;
    int id;
};

// Autoreleases another object from its destructor, as objects that drop
// their members through the pool do.
struct Chained : Object {
    explicit Chained(Object* inner) : inner(inner) {}
    // Hands over the count that came with inner. During a drain this adds a new pending object to
    // the pool being emptied.
    ~Chained() override { inner->autorelease(); }
    Object* inner;
};

// Both methods raise ticks but tick alone changes last, so a test can tell which of them ran.
struct Target : Object {
    int ticks = 0;
    float last = 0;
    void tick(float dt) {
        ++ticks;
        last = dt;
    }
    void poke() { ++ticks; }
};

// Shares the name and signature of Target's tick without being related to it, which separates
// equality of selectors from the ability to call them.
struct OtherTarget : Object {
    void tick(float) {}
};

struct Receiver : Object {
    Target* received = nullptr;
    int calls = 0;
    void take(Target* t) {
        received = t;
        ++calls;
    }
};

}  // namespace

TEST(Object, CountsRetainsAndReleases) {
    std::vector<int> gone;
    auto* o = new Tracked(&gone, 1);
    EXPECT_EQ(o->retainCount(), 1u);
    o->retain();
    o->retain();
    EXPECT_EQ(o->retainCount(), 3u);
    o->release();
    o->release();
    // Three counts less two leaves one, so the object must still be alive here; the next release
    // is the last and destroys it.
    EXPECT_TRUE(gone.empty());
    o->release();
    EXPECT_EQ(gone, std::vector<int>{1});
}

TEST(Object, DescriptionNamesTheClass) {
    Ref<Target> t = make<Target>();
    // Searching backwards from position 0 can match at the very start and nowhere else, so this is
    // a test for the prefix.
    EXPECT_EQ(t->description().rfind("<", 0), 0u);
    EXPECT_NE(t->description().find("Target = 0x"), std::string::npos);
}

TEST(AutoreleasePool, DrainsNewestFirstAndFollowsObjectsAutoreleasedWhileDraining) {
    std::vector<int> gone;
    {
        AutoreleasePool pool;
        (new Tracked(&gone, 1))->autorelease();
        (new Tracked(&gone, 2))->autorelease();
        (new Chained(new Tracked(&gone, 3)))->autorelease();
        // Four objects exist but three are pending: Tracked 3 is still held by the Chained object
        // and joins the pool when that one is destroyed.
        EXPECT_EQ(pool.pendingCount(), 3u);
        EXPECT_TRUE(gone.empty());
    }
    // The Chained object goes first as the newest. Its destructor autoreleases 3, which is then
    // newer than 2 and 1 and so goes ahead of them.
    EXPECT_EQ(gone, (std::vector<int>{3, 2, 1}));
}

TEST(AutoreleasePool, InnerPoolDrainsBeforeOuterAndOnlyItsOwnObjects) {
    std::vector<int> gone;
    AutoreleasePool outer;
    // Read after outer is in place, so the check below measures one level of nesting whatever
    // pools already existed.
    std::size_t depth = AutoreleasePool::depth();
    (new Tracked(&gone, 1))->autorelease();
    {
        AutoreleasePool inner;
        EXPECT_EQ(AutoreleasePool::depth(), depth + 1);
        (new Tracked(&gone, 2))->autorelease();
    }
    EXPECT_EQ(gone, std::vector<int>{2});
    outer.drain();
    EXPECT_EQ(gone, (std::vector<int>{2, 1}));
    EXPECT_EQ(outer.pendingCount(), 0u);
}

TEST(AutoreleasePool, RetainedObjectSurvivesTheDrain) {
    std::vector<int> gone;
    Tracked* kept;
    {
        AutoreleasePool pool;
        // The new object's one count belongs to the pool and retain adds a second. The drain takes
        // the first away, leaving the one that kept must release.
        kept = retain(autorelease(new Tracked(&gone, 7)));
    }
    EXPECT_TRUE(gone.empty());
    EXPECT_EQ(kept->retainCount(), 1u);
    kept->release();
    EXPECT_EQ(gone, std::vector<int>{7});
}

TEST(AutoreleasePool, ThreadWithoutPoolReleasesAtThreadExit) {
    std::vector<int> gone;
    // Joining before gone is read matters twice: the thread has then finished its exit work, and
    // the vector is no longer shared between threads.
    std::thread([&] { (new Tracked(&gone, 5))->autorelease(); }).join();
    EXPECT_EQ(gone, std::vector<int>{5});
}

TEST(Ref, OwnsOneCountAndAdoptTakesOverAnExistingOne) {
    std::vector<int> gone;
    auto* raw = new Tracked(&gone, 1);
    {
        // Adopting takes over the count that new gave, so it stays at 1, whereas the copies below
        // add one apiece.
        Ref<Tracked> a = Ref<Tracked>::adopt(raw);
        EXPECT_EQ(raw->retainCount(), 1u);
        Ref<Tracked> b = a;
        EXPECT_EQ(raw->retainCount(), 2u);
        Ref<Object> c = b;  // upcast
        EXPECT_EQ(raw->retainCount(), 3u);
        b = nullptr;
        // Clearing b brought the count from 3 to 2. The move passes a's count to d and leaves a
        // empty, so c and d are now the two owners.
        Ref<Tracked> d = std::move(a);
        EXPECT_FALSE(a);
        EXPECT_EQ(raw->retainCount(), 2u);
        Ref<Tracked>& same = d;
        d = same;  // self-assignment keeps the object
        EXPECT_EQ(raw->retainCount(), 2u);
    }
    EXPECT_EQ(gone, std::vector<int>{1});
}

// Counts live instances, and fails or throws in its initialiser on request.
struct Counted : Object {
    // Shared by the tests that use this type, which compare it with absolute numbers; an instance
    // left alive by one would upset the next.
    static inline int live = 0;
    Counted() { ++live; }
    ~Counted() override { --live; }
    // 0 succeeds, 2 throws, and other values report failure by returning false.
    bool init(int how) {
        if (how == 2) throw std::runtime_error("init threw");
        return how == 0;
    }
};

TEST(Make, FreesTheObjectWhenItsInitialiserFailsOrThrows) {
    {
        Ref<Counted> ok = make<Counted>([](Counted& c) { return c.init(0); });
        ASSERT_TRUE(ok);
        EXPECT_EQ(ok->retainCount(), 1u);
        EXPECT_EQ(make<Counted>([](Counted& c) { return c.init(1); }), nullptr);
        EXPECT_THROW((void)make<Counted>([](Counted& c) { return c.init(2); }), std::runtime_error);
        // Three objects were constructed, but the failed and the throwing one must already be
        // destroyed, which leaves ok's.
        EXPECT_EQ(Counted::live, 1);
    }
    EXPECT_EQ(Counted::live, 0);
    {
        AutoreleasePool pool;
        Counted* a = makeAutoreleased<Counted>([](Counted& c) { return c.init(0); });
        ASSERT_NE(a, nullptr);
        // The single count is the pool's, so a is a borrowed pointer that is valid until the pool
        // drains.
        EXPECT_EQ(a->retainCount(), 1u);
        EXPECT_EQ(pool.pendingCount(), 1u);
        EXPECT_EQ(makeAutoreleased<Counted>([](Counted& c) { return c.init(1); }), nullptr);
    }
    EXPECT_EQ(Counted::live, 0);
}

// Made only through make: its constructors are its own.
class Sealed : public Object {
    // Lets the code behind make reach the private constructors.
    friend Construction;
    Sealed() = default;
    explicit Sealed(std::string name) : name(std::move(name)) {}

public:
    // Overwrites the name, so the result shows whether the initialiser ran or a constructor
    // argument was used.
    bool init() {
        name = "initialised";
        return true;
    }
    std::string name;
};

// Takes a callable that is no initialiser (it gives nothing back): an argument.
struct Visited : Object {
    // The body runs after visits has been set to 0, so an increment made by the callable is kept.
    explicit Visited(std::function<void(Visited&)> visit) { visit(*this); }
    int visits = 0;
};

TEST(Make, PassesArgumentsToTheConstructorOrRunsTheInitialiser) {
    std::vector<int> gone;
    {
        // Arguments go to the constructor, the caller owns the one count.
        Ref<Tracked> t = make<Tracked>(&gone, 4);
        EXPECT_EQ(t->id, 4);
        EXPECT_EQ(t->retainCount(), 1u);
        // Kept as its base, still one count.
        Ref<Object> base = make<Tracked>(&gone, 5);
        EXPECT_EQ(base->retainCount(), 1u);
        base = make<Tracked>(&gone, 6);  // the one before goes
        EXPECT_EQ(gone, std::vector<int>{5});
    }
    // Locals are destroyed in reverse order of declaration: base lets 6 go first, then t lets 4
    // go.
    EXPECT_EQ(gone, (std::vector<int>{5, 6, 4}));

    // A callable that takes the object and gives bool is the initialiser;
    // any other is an argument like any other.
    EXPECT_EQ(make<Sealed>()->name, "");
    EXPECT_EQ(make<Sealed>("named")->name, "named");
    EXPECT_EQ(make<Sealed>([](Sealed& s) { return s.init(); })->name, "initialised");
    EXPECT_EQ(make<Visited>([](Visited& v) { ++v.visits; })->visits, 1);

    AutoreleasePool pool;
    Tracked* a = makeAutoreleased<Tracked>(&gone, 7);
    EXPECT_EQ(a->retainCount(), 1u);
    EXPECT_EQ(pool.pendingCount(), 1u);
    pool.drain();
    EXPECT_EQ(gone.back(), 7);
}

TEST(SharedInstance, KeepsOnlyAnInstanceWhoseInitSucceededAndPurgeReleasesIt) {
    SharedInstance<Counted> shared;
    EXPECT_EQ(shared.get([](Counted& c) { return c.init(1); }), nullptr);
    EXPECT_THROW(shared.get([](Counted& c) { return c.init(2); }), std::runtime_error);
    EXPECT_EQ(shared.peek(), nullptr);
    // Neither the initialiser that failed nor the one that threw may leave an object behind, in
    // the slot or outside it.
    EXPECT_EQ(Counted::live, 0);
    Counted* first = shared.get([](Counted& c) { return c.init(0); });
    ASSERT_NE(first, nullptr);
    // The slot is filled by now, so this initialiser must not run; if it does, the test fails.
    EXPECT_EQ(shared.get([](Counted&) -> bool {
        ADD_FAILURE() << "made twice";
        return true;
    }),
              first);
    EXPECT_TRUE(shared.is(first));
    shared.purge();
    EXPECT_EQ(shared.peek(), nullptr);
    EXPECT_EQ(Counted::live, 0);
}

// An instance made with constructor arguments comes from a factory: a null
// or a throw leaves the slot empty for the next call, and the made instance
// is kept with the one reference the factory handed over.
TEST(SharedInstance, KeepsWhatAFactoryMadeAndAsksAgainAfterAFailure) {
    struct Named : Object {
        explicit Named(std::string n) : name(std::move(n)) {}
        std::string name;
    };
    SharedInstance<Named> shared;
    int calls = 0;
    auto factory = [&](bool ok) {
        // The flag is captured by copy because the parameter is gone once the outer lambda
        // returns; calls outlives both and is captured by reference.
        return [&calls, ok] {
            ++calls;
            return ok ? make<Named>("main") : Ref<Named>();
        };
    };
    EXPECT_EQ(shared.getMade(factory(false)), nullptr);
    EXPECT_THROW(shared.getMade([]() -> Ref<Named> { throw std::runtime_error("cannot"); }), std::runtime_error);
    Named* made = shared.getMade(factory(true));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->name, "main");
    EXPECT_EQ(made->retainCount(), 1u);
    EXPECT_EQ(shared.getMade(factory(true)), made);
    // The null result was call 1 and the first success call 2. The throwing factory does not
    // count, and the last one must not be run.
    EXPECT_EQ(calls, 2) << "a made instance is not made again";
    shared.purge();
}

// Threads asking for the instance at once get one instance, made once: each
// initialiser waits a while for a second one to start, which only happens
// when creation is not under a lock. A failed start is tried again.
TEST(SharedInstance, ThreadsRacingForTheInstanceMakeItOnce) {
    struct Shared : Object {};
    for (bool firstFails : {false, true}) {
        SCOPED_TRACE(firstFails ? "the first start fails" : "every start succeeds");
        SharedInstance<Shared> shared;
        std::atomic<int> started{0};
        std::atomic<int> succeeded{0};
        std::atomic<int> ready{0};
        constexpr int kThreads = 6;
        std::vector<Shared*> seen(kThreads, nullptr);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                ++ready;
                // Holds each thread until all six have arrived, so that their requests overlap.
                knot_test::waitUntil([&] { return ready.load() == kThreads; });
                // Each thread writes its own element and the vector is never resized, so seen
                // needs no lock; it is read after the joins.
                seen[i] = shared.get([&](Shared&) {
                    const int n = ++started;
                    // Running into the 0.2 limit is the expected outcome when creation is
                    // serialised, so the result is ignored.
                    knot_test::waitUntil([&] { return started.load() > n; }, 0.2);
                    if (firstFails && n == 1) return false;
                    ++succeeded;
                    return true;
                });
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(succeeded.load(), 1);
        // When the first start fails, a second thread's initialiser runs and succeeds, giving two
        // starts and one success; the remaining threads find the instance made.
        EXPECT_EQ(started.load(), firstFails ? 2 : 1);
        Shared* instance = shared.peek();
        ASSERT_NE(instance, nullptr);
        EXPECT_EQ(instance->retainCount(), 1u);
        int nulls = 0;
        for (Shared* p : seen) {
            if (!p)
                ++nulls;
            else
                EXPECT_EQ(p, instance);
        }
        EXPECT_EQ(nulls, firstFails ? 1 : 0);  // only the failed start's caller saw none
        // Moves the slot's reference out to the caller: the slot reads null afterwards while taken
        // keeps the object alive.
        Ref<Shared> taken = shared.take();
        EXPECT_EQ(taken.get(), instance);
        EXPECT_EQ(shared.peek(), nullptr);
    }
}

TEST(WeakRef, ReadsNullOnceTheObjectIsGoneEvenFromItsDestructor) {
    struct Watcher : Object {
        WeakRef<Watcher>* self = nullptr;
        bool* sawNull = nullptr;
        // Reads through self while the object is being destroyed, so the weak reference and the
        // flag must both outlive the object.
        ~Watcher() override { *sawNull = !self->get() && !self->lock(); }
    };
    bool sawNull = false;
    auto* w = new Watcher;
    WeakRef<Watcher> weak(w);
    WeakRef<Watcher> copy = weak;
    w->self = &weak;
    w->sawNull = &sawNull;
    EXPECT_EQ(weak.get(), w);
    {
        // Locking adds a count, 1 to 2, and the end of the block gives it back, so the release
        // below is the last one.
        Ref<Watcher> strong = weak.lock();
        EXPECT_EQ(w->retainCount(), 2u);
    }
    w->release();
    EXPECT_TRUE(sawNull);
    EXPECT_FALSE(weak.get());
    EXPECT_FALSE(copy.lock());
}

TEST(WeakRef, LockRacingTheLastReleaseNeverRevivesTheObject) {
    struct Counted : Object {
        // Atomic because either thread may destroy the object: if the reader holds a lock when the
        // test releases, the reader's own release is the last.
        std::atomic<int>* alive;
        explicit Counted(std::atomic<int>* a) : alive(a) { ++*alive; }
        ~Counted() override { --*alive; }
    };
    std::atomic<int> alive{0};
    for (int round = 0; round < 200; ++round) {
        auto* o = new Counted(&alive);
        WeakRef<Counted> weak(o);
        std::atomic<bool> go{false};
        std::thread reader([&] {
            // Spins so that the reader is already running, or about to, when the release happens,
            // which makes the two overlap in many of the 200 rounds.
            while (!go) {
            }
            for (int i = 0; i < 50; ++i) {
                Ref<Counted> r = weak.lock();
                if (r) {
                    EXPECT_GT(r->retainCount(), 0u);
                }
            }
        });
        go = true;
        o->release();
        reader.join();
        // With the reader joined no strong reference remains, so the lock must come back empty
        // whichever thread released last.
        EXPECT_FALSE(weak.lock());
    }
    EXPECT_EQ(alive.load(), 0);
}

// Holds a weak lock between reading the object and retaining it while the
// last release runs on the test's thread: the release must not free the
// object under the locker, and the locker must not revive it.
namespace weak_lock_race {

// A default id matches no running thread, so the hook ignores a step until the test has stored the
// ids.
std::atomic<std::thread::id> locker, releaser;
std::atomic<bool> lockerHoldsObject{false}, releaseWaits{false}, releaseReturned{false};
std::atomic<bool> destroyed{false}, destroyedWhileHeld{false};

// Runs on whichever thread reaches a step, so it checks the thread's id as well as the step.
// Blocking in the first branch is what keeps the locker inside its critical moment.
void onStep(WeakControl::Step s) {
    const auto self = std::this_thread::get_id();
    if (s == WeakControl::Step::LockerHoldsObject && self == locker.load()) {
        lockerHoldsObject = true;
        // Either the release finished (it freed the object under us) or it
        // is waiting for this lock: both end the hold.
        EXPECT_TRUE(knot_test::waitUntil([] { return releaseReturned.load() || releaseWaits.load(); }));
        // Sampled before the hook returns, while the locker still has the pointer; true means the
        // release freed the object too early.
        destroyedWhileHeld = destroyed.load();
    } else if (s == WeakControl::Step::ReleaseWaitsForLocker && self == releaser.load()) {
        releaseWaits = true;
    }
}

struct Watched : Object {
    ~Watched() override { destroyed = true; }
};

// Clears the hook on leaving the scope, including an early return from a failed ASSERT, so later
// tests do not run onStep.
struct HookScope {
    HookScope() { WeakControl::setStepHook(onStep); }
    ~HookScope() { WeakControl::setStepHook(nullptr); }
};

}  // namespace weak_lock_race

TEST(WeakRef, TheLastReleaseWaitsForALockThatHoldsTheObject) {
    using namespace weak_lock_race;
    HookScope hook;
    auto* o = new Watched;
    WeakRef<Watched> weak(o);
    releaser = std::this_thread::get_id();
    // Starts as true, so the false expected at the end has to come from the lock itself.
    bool lockedSomething = true;
    std::thread thread([&] {
        locker = std::this_thread::get_id();
        lockedSomething = static_cast<bool>(weak.lock());
    });
    // Releasing before the locker has read the pointer would let the release finish first, and the
    // two would never meet.
    ASSERT_TRUE(knot_test::waitUntil([] { return lockerHoldsObject.load(); }));
    // On its way this reports that it is waiting, which sets releaseWaits and ends the locker's
    // hold. Without that signal, both sides would wait for each other until the hook's wait gave
    // up.
    o->release();
    releaseReturned = true;
    thread.join();
    EXPECT_FALSE(destroyedWhileHeld) << "the object was freed while a weak lock held its pointer";
    EXPECT_FALSE(lockedSomething) << "a weak lock revived an object in its last release";
    EXPECT_TRUE(destroyed);
    EXPECT_FALSE(weak.lock());
}

TEST(Exception, AssertionRaisesInternalInconsistencyWithTheMessage) {
    LogCapture capture;
    try {
        assertion(false, "Argument must be non-nil", "KNNode.cpp");
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.name(), "NSInternalInconsistencyException");
        EXPECT_EQ(e.reason(), "Argument must be non-nil");
        EXPECT_EQ(e.details().at("where"), "KNNode.cpp");
    }
    // The failed assertion must write its message to the log as well as throw it.
    EXPECT_TRUE(capture.contains("Argument must be non-nil"));
    EXPECT_NO_THROW(assertion(true, "never"));
}

TEST(Selector, ComparesByNameAndInvokesOnTheTarget) {
    Selector a = PF_SEL(Target::tick);
    Selector b = PF_SEL(OtherTarget::tick);
    Selector c = PF_SEL(Target::poke);
    EXPECT_EQ(a.name(), "tick");
    // Equal although they come from unrelated classes, since both are named tick.
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_TRUE(a.accepts<float>());
    // The argument type has to match as it stands: an int is refused even though C++ would convert
    // it to float.
    EXPECT_FALSE(a.accepts<int>());
    EXPECT_TRUE(c.accepts<float>());  // extra arguments are dropped

    Ref<Target> t = make<Target>();
    a.invoke(t.get(), 0.5f);
    c.invoke(t.get(), 0.25f);
    EXPECT_EQ(t->ticks, 2);
    // Both calls raised ticks, but poke dropped its 0.25, so last still holds the 0.5 given to
    // tick.
    EXPECT_FLOAT_EQ(t->last, 0.5f);

    Ref<OtherTarget> other = make<OtherTarget>();
    // An equal name is not enough to be called: the target's class has to fit too, and invoking on
    // a misfit throws, while a null target is let through quietly.
    EXPECT_FALSE(a.respondsOn(other.get()));
    EXPECT_THROW(a.invoke(other.get(), 0.5f), Exception);
    EXPECT_THROW(a.invoke(t.get(), 1), Exception);
    EXPECT_NO_THROW(a.invoke(nullptr, 0.5f));
}

TEST(Selector, PassesAnObjectArgumentToAMethodTakingItsSubclass) {
    Selector take = PF_SEL(Receiver::take);
    Ref<Receiver> r = make<Receiver>();
    Ref<Target> t = make<Target>();
    Object* asObject = t.get();
    // Accepting Object* is a check on the static type. Whether the object really is a Target is
    // settled at the call, which is why the wrong object below throws.
    EXPECT_TRUE(take.accepts<Object*>());
    take.invoke(r.get(), asObject);
    EXPECT_EQ(r->received, t.get());
    // Null has no class to check and is passed on, so take runs and the call count reaches 2.
    take.invoke(r.get(), static_cast<Object*>(nullptr));
    EXPECT_EQ(r->received, nullptr);
    EXPECT_EQ(r->calls, 2);
    Ref<OtherTarget> wrong = make<OtherTarget>();
    EXPECT_THROW(take.invoke(r.get(), static_cast<Object*>(wrong.get())), Exception);
    EXPECT_FALSE(take.accepts<float>());
}

}  // namespace object_test_cpp
