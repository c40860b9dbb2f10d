// The root of every object with identity: an intrusive reference count,
// deferred release through per-thread autorelease pools, and strong and weak
// references that hold objects without writing retain and release by hand.
//
//   auto node = platform::make<KNNode>();   // count 1, owned by `node`
//   KNNode* raw = node.get();
//   platform::Ref<KNNode> keep(raw);        // count 2 while `keep` lives
//   platform::WeakRef<KNNode> seen(raw);
//   seen.lock();                            // a Ref, or null once the node is gone
//   platform::autorelease(node.leak());     // released when the pool drains
//
// Objects are made with make<T>(constructor arguments...) or
// make<T>(initialiser), or makeAutoreleased for a static constructor (see
// make below), never with a bare `new`.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

namespace platform {

class WeakControl;

class Object {
public:
    Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    // Adds one to the count and returns the receiver.
    Object* retain();
    // Takes one from the count; the object is destroyed when it reaches zero.
    void release();
    // Hands one count to the innermost autorelease pool of this thread.
    Object* autorelease();
    std::uint32_t retainCount() const { return _retainCount.load(std::memory_order_relaxed); }

    // A short text for logs and debugging: "<ClassName = 0x...>" by default.
    virtual std::string description() const;
    // A retained copy, for classes that can be copied. The base asserts.
    virtual Object* copy() const;
    // Identity by default; value-like subclasses compare their contents.
    virtual bool isEqual(const Object* other) const { return other == this; }
    virtual std::size_t hash() const { return std::hash<const void*>()(this); }
    // The demangled dynamic class name.
    std::string className() const;

protected:
    virtual ~Object();

private:
    template <class T>
    friend class WeakRef;
    friend class WeakControl;
    // Retains only while the count is above zero: a weak reference must not
    // revive an object whose last strong reference is being released.
    bool tryRetain();
    WeakControl* weakControl();

    std::atomic<std::uint32_t> _retainCount{1};
    std::atomic<WeakControl*> _weak{nullptr};
};

// Typed helpers so that callers keep their static type.
template <class T>
T* retain(T* o) {
    if (o) o->retain();
    return o;
}
template <class T>
void release(T* o) {
    if (o) o->release();
}
template <class T>
T* autorelease(T* o) {
    if (o) o->autorelease();
    return o;
}

// Owns one count of an object for its lifetime. Null is allowed.
template <class T>
class Ref {
public:
    Ref() = default;
    Ref(std::nullptr_t) {}
    // Retains `p`.
    Ref(T* p) : _p(p) {
        if (_p) _p->retain();
    }
    Ref(const Ref& o) : Ref(o._p) {}
    Ref(Ref&& o) noexcept : _p(std::exchange(o._p, nullptr)) {}
    template <class U>
    Ref(const Ref<U>& o) : Ref(static_cast<T*>(o.get())) {}
    // Takes over the count of a Ref to a subclass.
    template <class U>
    Ref(Ref<U>&& o) : _p(static_cast<T*>(o.leak())) {}
    ~Ref() {
        if (_p) _p->release();
    }

    Ref& operator=(const Ref& o) {
        reset(o._p);
        return *this;
    }
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            T* old = std::exchange(_p, std::exchange(o._p, nullptr));
            if (old) old->release();
        }
        return *this;
    }
    Ref& operator=(T* p) {
        reset(p);
        return *this;
    }
    template <class U>
    Ref& operator=(const Ref<U>& o) {
        reset(o.get());
        return *this;
    }
    template <class U>
    Ref& operator=(Ref<U>&& o) {
        T* old = std::exchange(_p, static_cast<T*>(o.leak()));
        if (old) old->release();
        return *this;
    }
    Ref& operator=(std::nullptr_t) {
        reset(nullptr);
        return *this;
    }

    // Takes over a count the caller already owns (from `new` or `copy()`).
    static Ref adopt(T* p) {
        Ref r;
        r._p = p;
        return r;
    }

    void reset(T* p = nullptr) {
        if (p) p->retain();
        T* old = std::exchange(_p, p);
        if (old) old->release();
    }
    // Gives up ownership without releasing: the caller now owns the count.
    [[nodiscard]] T* leak() { return std::exchange(_p, nullptr); }

    T* get() const { return _p; }
    T* operator->() const { return _p; }
    T& operator*() const { return *_p; }
    explicit operator bool() const { return _p != nullptr; }
    operator T*() const { return _p; }

private:
    T* _p = nullptr;
};

// Creation in one step, owned from the start:
//
//   auto note = platform::make<Notification>(name, object, info);   // by its constructor
//   platform::Ref<KNSprite> s = platform::make<KNSprite>(              // by its initialiser
//       [&](KNSprite& o) { return o.initWithFile(file); });
//   return platform::makeAutoreleased<KNSprite>(...);   // a static constructor
//
// make<T>(args...) passes its arguments to T's constructor (none: the default
// one). A single argument that can be called with a T& and gives bool is the
// other form: the object is made by its default constructor, then the
// initialiser runs on it; one that returns false frees it (make gives null),
// one that throws frees it and the exception goes on out of make to its
// caller. makeAutoreleased, what static constructors return, takes either
// form and hands the count to the innermost autorelease pool (null on false).
//
// These are the one way to make an object with identity; Ref<T>::adopt
// stays for a count the caller already owns (from copy(), or a Ref's leak()).
//
// A class that keeps its constructors to itself, so that only its static
// constructors make it, names platform::Construction a friend; make reaches
// them through it:
//
//   class TAGManager : public platform::Object {
//       friend platform::Construction;
//       TAGManager();
//   };
class Construction {
public:
    // make's own; everyone else calls make.
    template <class T, class... Args>
    static T* create(Args&&... args) {
        return new T(std::forward<Args>(args)...);
    }
};

// Whether F is an initialiser of T: callable with a T& and giving bool.
template <class F, class T, class = void>
struct IsInitialiser : std::false_type {};
template <class F, class T>
struct IsInitialiser<F, T, std::enable_if_t<std::is_same_v<std::invoke_result_t<F, T&>, bool>>> : std::true_type {};

template <class T, class... Args,
          std::enable_if_t<!(sizeof...(Args) == 1 && (IsInitialiser<Args, T>::value && ...)), int> = 0>
[[nodiscard]] Ref<T> make(Args&&... args) {
    return Ref<T>::adopt(Construction::create<T>(std::forward<Args>(args)...));
}

template <class T, class Init, std::enable_if_t<IsInitialiser<Init, T>::value, int> = 0>
[[nodiscard]] Ref<T> make(Init&& init) {
    Ref<T> object = Ref<T>::adopt(Construction::create<T>());
    if (!std::invoke(std::forward<Init>(init), *object)) return {};
    return object;
}

template <class T, class... Args>
T* makeAutoreleased(Args&&... args) {
    Ref<T> object = make<T>(std::forward<Args>(args)...);
    if (!object) return nullptr;
    T* p = object.leak();
    p->autorelease();
    return p;
}

// The slot of a class's one shared instance, safe to reach from any thread.
// The instance is made under the slot's lock, once, and stored only after its
// initialiser succeeded, so a failed start leaves the slot empty and the next
// call tries again; purge() empties the slot before releasing, so the
// instance's destructor never finds itself still shared.
//
//   namespace { platform::SharedInstance<KNTextureCache> gShared; }
//   KNTextureCache* KNTextureCache::sharedTextureCache() {
//       return gShared.get([](KNTextureCache& c) { return c.init(); });
//   }
//   void KNTextureCache::purgeSharedTextureCache() { gShared.purge(); }
//
// The slot is thread-safe; the instance is only as thread-safe as its class
// says (most belong to the main thread).
template <class T>
class SharedInstance {
public:
    template <class Init>
    T* get(Init&& init) {
        return getMade([&] { return make<T>(std::forward<Init>(init)); });
    }
    T* get() {
        return get([](T&) { return true; });
    }
    // For an instance made some other way (with constructor arguments, or
    // found rather than built): `factory` returns it as a Ref, or null when it
    // cannot be had, and then the next call asks the factory again.
    template <class Factory>
    T* getMade(Factory&& factory) {
        if (T* p = _instance.load(std::memory_order_acquire)) return p;
        // Recursive: a factory may install the instance itself (set()).
        std::lock_guard lock(_mutex);
        if (T* p = _instance.load(std::memory_order_relaxed)) return p;
        Ref<T> made = std::forward<Factory>(factory)();
        // A factory that installed an instance itself wins; keep the first.
        if (T* p = _instance.load(std::memory_order_relaxed)) return p;
        T* p = made.leak();
        _instance.store(p, std::memory_order_release);
        return p;
    }
    // The instance, or null when none is made yet; never makes one.
    T* peek() const { return _instance.load(std::memory_order_acquire); }
    // Installs an instance made elsewhere (a subclass, a test's own).
    void set(T* instance) {
        if (instance) instance->retain();
        T* old = nullptr;
        {
            std::lock_guard lock(_mutex);
            old = _instance.exchange(instance, std::memory_order_acq_rel);
        }
        release(old);
    }
    void purge() { (void)take(); }
    // Empties the slot and hands over its reference, for a caller that still
    // has something to do with the old instance (saving it).
    Ref<T> take() {
        std::lock_guard lock(_mutex);
        return Ref<T>::adopt(_instance.exchange(nullptr, std::memory_order_acq_rel));
    }
    // True while `p` is the shared instance.
    bool is(const T* p) const { return p && peek() == p; }

private:
    // Deliberately not a Ref: an instance nobody purged lives until the
    // process ends, so no shared instance is destroyed during static
    // destruction, when the others it may call on could already be gone.
    std::atomic<T*> _instance{nullptr};
    std::recursive_mutex _mutex;
};

// The shared block between an object and its weak references. It outlives
// the object while any weak reference still points at it.
//
// Locking a weak reference reads the object pointer and then retains the
// object, which touches the object's memory. One mutex makes that a single
// step against the object's end:
//
//   locker (lockObject)               last release (count 1 -> 0)
//   lock; read object; tryRetain;     detach: lock; object = null; unlock;
//   unlock                            destroy and free
//
// A locker that read the pointer therefore finishes before the release can
// free the memory, and its tryRetain fails once the count reached zero, so it
// never revives the object; a locker that comes after the detach reads null.
class WeakControl {
public:
    explicit WeakControl(Object* o) : _object(o) {}
    void addRef() { _refs.fetch_add(1, std::memory_order_relaxed); }
    void releaseRef();
    // A retained pointer to the object, or null once it is gone.
    Object* lockObject();
    // Called by the object's last release before it is destroyed (and again,
    // harmlessly, by its destructor): lockObject reads null from here on.
    // Waits for a lockObject in progress.
    void objectDestroyed();
    // Whether the object is still there; for the thread that owns its lifetime.
    Object* peek() const { return _object.load(std::memory_order_acquire); }

    // A seam for tests that must hold the two sides of the lock protocol
    // apart; never set outside tests.
    enum class Step {
        LockerHoldsObject,      // lockObject read the object and has not retained it yet
        ReleaseWaitsForLocker,  // the last release waits for such a locker to finish
    };
    using StepHook = void (*)(Step);
    static void setStepHook(StepHook hook);

private:
    std::mutex _mutex;  // lockObject's read-and-retain against objectDestroyed
    std::atomic<Object*> _object;
    std::atomic<int> _refs{1};  // the object's own reference to its block
};

// Observes an object without owning it; reads as null once it is destroyed.
// `lock()` is safe from any thread; `get()` is for the thread that owns the
// object's lifetime (usually the main thread).
template <class T>
class WeakRef {
public:
    WeakRef() = default;
    WeakRef(std::nullptr_t) {}
    WeakRef(T* p) { assign(p); }
    WeakRef(const Ref<T>& r) { assign(r.get()); }
    WeakRef(const WeakRef& o) : _c(o._c), _raw(o._raw) {
        if (_c) _c->addRef();
    }
    WeakRef& operator=(const WeakRef& o) {
        if (this != &o) {
            drop();
            _c = o._c;
            _raw = o._raw;
            if (_c) _c->addRef();
        }
        return *this;
    }
    WeakRef& operator=(T* p) {
        drop();
        assign(p);
        return *this;
    }
    ~WeakRef() { drop(); }

    Ref<T> lock() const {
        if (!_c) return {};
        Object* o = _c->lockObject();
        if (!o) return {};
        return Ref<T>::adopt(_raw);
    }
    T* get() const { return (_c && _c->peek()) ? _raw : nullptr; }
    explicit operator bool() const { return get() != nullptr; }

private:
    void assign(T* p) {
        if (!p) return;
        _c = static_cast<Object*>(p)->weakControl();
        _c->addRef();
        _raw = p;
    }
    void drop() {
        if (_c) _c->releaseRef();
        _c = nullptr;
        _raw = nullptr;
    }
    WeakControl* _c = nullptr;
    T* _raw = nullptr;
};

// A scope that collects autoreleased objects of this thread and releases them
// when it ends. Pools nest; the innermost one receives new objects. Objects
// autoreleased while no pool is open go to a pool that lives as long as the
// thread, so nothing leaks.
class AutoreleasePool {
public:
    AutoreleasePool();
    ~AutoreleasePool();
    AutoreleasePool(const AutoreleasePool&) = delete;
    AutoreleasePool& operator=(const AutoreleasePool&) = delete;

    // Releases everything collected so far, newest first, including what is
    // autoreleased while draining. The pool stays open.
    void drain();
    // Objects waiting in this pool (an object may appear more than once).
    std::size_t pendingCount() const;

    static void addObject(Object* o);
    // Pools open on this thread, not counting the thread's base pool.
    static std::size_t depth();

private:
    friend struct PoolStack;
    std::size_t _index;
};

}  // namespace platform
