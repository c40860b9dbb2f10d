#include "platform/foundation/Object.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>
#include <vector>

#include "platform/foundation/Exception.h"
#include "platform/foundation/ExitTime.h"
#include "platform/foundation/Log.h"

namespace platform {

Object* Object::retain() {
    _retainCount.fetch_add(1, std::memory_order_relaxed);
    return this;
}

bool Object::tryRetain() {
    std::uint32_t n = _retainCount.load(std::memory_order_relaxed);
    while (n != 0) {
        if (_retainCount.compare_exchange_weak(n, n + 1, std::memory_order_acquire, std::memory_order_relaxed))
            return true;
    }
    return false;
}

void Object::release() {
    std::uint32_t before = _retainCount.fetch_sub(1, std::memory_order_acq_rel);
    if (before == 0) {
        assertionFailure("release of an object that is already destroyed", "void Object::release()");
    }
    if (before == 1) {
        // Weak references read null from here on, before any destructor runs;
        // a weak lock that already read the object finishes first (see WeakControl).
        if (WeakControl* c = _weak.load(std::memory_order_acquire)) c->objectDestroyed();
        delete this;
    }
}

Object* Object::autorelease() {
    AutoreleasePool::addObject(this);
    return this;
}

Object::~Object() {
    if (WeakControl* c = _weak.load(std::memory_order_acquire)) {
        c->objectDestroyed();
        c->releaseRef();
    }
}

WeakControl* Object::weakControl() {
    WeakControl* c = _weak.load(std::memory_order_acquire);
    if (c) return c;
    auto* fresh = new WeakControl(this);
    if (_weak.compare_exchange_strong(c, fresh, std::memory_order_acq_rel)) return fresh;
    delete fresh;  // another thread installed one first
    return c;
}

std::string Object::className() const {
    const char* mangled = typeid(*this).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                     std::free);
    std::string name = (status == 0 && demangled) ? demangled.get() : mangled;
    if (name.rfind("platform::", 0) == 0) name.erase(0, 10);
    return name;
}

std::string Object::description() const {
    return platform::format("<%s = %p>", className().c_str(), static_cast<const void*>(this));
}

Object* Object::copy() const { assertionFailure(className() + " cannot be copied", "Object::copy"); }

// Weak control -----------------------------------------------------------

void WeakControl::releaseRef() {
    if (_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

namespace {
std::atomic<WeakControl::StepHook> gStepHook{nullptr};
void step(WeakControl::Step s) {
    if (WeakControl::StepHook hook = gStepHook.load(std::memory_order_acquire)) hook(s);
}
}  // namespace

void WeakControl::setStepHook(StepHook hook) { gStepHook.store(hook, std::memory_order_release); }

Object* WeakControl::lockObject() {
    std::lock_guard<std::mutex> lock(_mutex);
    Object* o = _object.load(std::memory_order_relaxed);
    if (!o) return nullptr;
    step(Step::LockerHoldsObject);
    return o->tryRetain() ? o : nullptr;
}

void WeakControl::objectDestroyed() {
    std::unique_lock<std::mutex> lock(_mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        step(Step::ReleaseWaitsForLocker);
        lock.lock();
    }
    _object.store(nullptr, std::memory_order_release);
}

// Autorelease pools --------------------------------------------------------

struct PoolStack {
    // Slot 0 is the thread's base pool; each open AutoreleasePool owns a
    // slot above it. A slot holds the objects in the order they arrived.
    std::vector<std::vector<Object*>> slots{1};

    ~PoolStack() {
        while (!slots.empty()) {
            drainSlot(slots.size() - 1);
            slots.pop_back();
        }
    }

    void drainSlot(std::size_t index) {
        // Newest first, one at a time: an object that autoreleases another
        // while it is released puts it on top, and it goes next.
        // (Index each time: a destructor may open a pool and move the slots.)
        while (!slots[index].empty()) {
            Object* o = slots[index].back();
            slots[index].pop_back();
            o->release();
        }
    }

    static PoolStack& current() {
        // Only its own thread reads it; its end drains what is left.
        PLATFORM_DESTROYED_AT_EXIT_BEGIN
        thread_local PoolStack stack;
        PLATFORM_DESTROYED_AT_EXIT_END
        return stack;
    }
};

AutoreleasePool::AutoreleasePool() {
    PoolStack& s = PoolStack::current();
    s.slots.emplace_back();
    _index = s.slots.size() - 1;
}

AutoreleasePool::~AutoreleasePool() {
    PoolStack& s = PoolStack::current();
    // Pools are scopes, so they end innermost first; an inner pool still open
    // here would be a misuse, and draining it too keeps counts right.
    while (s.slots.size() > _index) {
        s.drainSlot(s.slots.size() - 1);
        s.slots.pop_back();
    }
}

void AutoreleasePool::drain() {
    PoolStack& s = PoolStack::current();
    s.drainSlot(_index);
}

std::size_t AutoreleasePool::pendingCount() const { return PoolStack::current().slots[_index].size(); }

void AutoreleasePool::addObject(Object* o) { PoolStack::current().slots.back().push_back(o); }

std::size_t AutoreleasePool::depth() { return PoolStack::current().slots.size() - 1; }

}  // namespace platform
