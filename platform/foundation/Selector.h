// A named reference to a member function, for target-and-selector callbacks
// (timers, menu items, call-function actions, notifications). Two selectors
// are equal when their names are, whichever class they were taken from, and
// invoking one on a target calls the member function of the target's class
// through the usual virtual dispatch.
//
//   platform::Selector s = PF_SEL(MyLayer::tick);      // name "tick"
//   s.invoke(layer, 0.016f);                           // layer->tick(0.016f)
//   if (s.accepts<float>()) ...
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include "platform/foundation/Exception.h"
#include "platform/foundation/Object.h"

namespace platform {

namespace selector_detail {
template <class... A>
struct Single {
    using type = void;
};
template <class A>
struct Single<A> {
    using type = std::decay_t<A>;
};
// The decayed type of a lone argument; void for any other count.
template <class... A>
using single_t = typename Single<A...>::type;
template <class T>
inline constexpr bool isObjectPointer =
    std::is_pointer_v<T>&& std::is_base_of_v<Object, std::remove_cv_t<std::remove_pointer_t<T>>>;
}  // namespace selector_detail

class Selector {
public:
    Selector() = default;

    // `qualifiedName` is "Class::method"; the selector's name is "method".
    template <class C, class R, class... A>
    Selector(std::string_view qualifiedName, R (C::*method)(A...))
        : _name(unqualified(qualifiedName)), _invoker(std::make_shared<Invoker<C, R, A...>>(method)) {
        static_assert(std::is_base_of_v<Object, C>, "selectors are taken from Object subclasses");
    }

    // A selector with a name only: comparable, but invoking it asserts.
    explicit Selector(std::string name) : _name(std::move(name)) {}

    const std::string& name() const { return _name; }
    explicit operator bool() const { return !_name.empty(); }
    bool operator==(const Selector& o) const { return _name == o._name; }
    bool operator!=(const Selector& o) const { return _name != o._name; }
    bool operator<(const Selector& o) const { return _name < o._name; }

    // Whether invoking with arguments of these types will call the method:
    // the types match the method's parameters exactly, or the method takes
    // none (extra arguments are then dropped, as a sender often is). One
    // object argument also reaches a method that takes a subclass pointer;
    // its class is checked when invoked.
    template <class... A>
    bool accepts() const {
        if (!_invoker) return false;
        if (_invoker->arity() == 0 || dynamic_cast<const Call<std::decay_t<A>...>*>(_invoker.get()) != nullptr)
            return true;
        if constexpr (selector_detail::isObjectPointer<selector_detail::single_t<A...>>)
            return _invoker->arity() == 1 && _invoker->takesObject();
        return false;
    }

    // Whether `target` is of the class the method belongs to.
    bool respondsOn(Object* target) const { return _invoker && target && _invoker->matches(target); }

    // Calls the method on `target`. Asserts when the target is of another
    // class or the arguments do not fit.
    template <class... A>
    void invoke(Object* target, A&&... args) const {
        if (!_invoker) assertionFailure("selector '" + _name + "' has no method", "Selector::invoke");
        if (!target) return;  // a message to nothing does nothing
        if (!_invoker->matches(target))
            assertionFailure("unrecognized selector '" + _name + "' sent to " + target->description(),
                             "Selector::invoke");
        if (auto* call = dynamic_cast<const Call<std::decay_t<A>...>*>(_invoker.get())) {
            call->call(target, std::forward<A>(args)...);
        } else if (objectArgument(args...) && _invoker->callWithObject(target, *objectArgument(args...))) {
            // One object argument, passed to a method that takes a subclass.
        } else if (_invoker->arity() == 0) {
            _invoker->callWithoutArguments(target);
        } else {
            assertionFailure("selector '" + _name + "' invoked with arguments it does not take", "Selector::invoke");
        }
    }

private:
    static std::string unqualified(std::string_view q) {
        auto pos = q.rfind("::");
        return std::string(pos == std::string_view::npos ? q : q.substr(pos + 2));
    }

    // The single argument as an Object*, when the call passes exactly one
    // pointer to an Object (sub)class.
    template <class... A>
    static std::optional<Object*> objectArgument(const A&... args) {
        using T = selector_detail::single_t<A...>;
        if constexpr (selector_detail::isObjectPointer<T>) {
            const Object* o = (static_cast<const Object*>(args), ...);
            return const_cast<Object*>(o);
        } else if constexpr (std::is_null_pointer_v<T>) {
            return static_cast<Object*>(nullptr);
        } else {
            ((void)args, ...);
            return std::nullopt;
        }
    }

    struct InvokerBase {
        virtual ~InvokerBase() = default;
        virtual std::size_t arity() const = 0;
        virtual bool matches(Object* target) const = 0;
        virtual void callWithoutArguments(Object* target) const = 0;
        // Calls a method of one pointer parameter to an Object subclass with
        // `arg` cast to that class; false when the method is not of that
        // shape. Asserts when `arg` is of another class.
        virtual bool callWithObject(Object* target, Object* arg) const = 0;
        virtual bool takesObject() const = 0;
    };
    template <class... A>
    struct Call : InvokerBase {
        virtual void call(Object* target, A... args) const = 0;
    };
    template <class C, class R, class... A>
    struct Invoker final : Call<std::decay_t<A>...> {
        explicit Invoker(R (C::*m)(A...)) : method(m) {}
        R (C::*method)(A...);
        std::size_t arity() const override { return sizeof...(A); }
        bool matches(Object* target) const override { return dynamic_cast<C*>(target) != nullptr; }
        void call(Object* target, std::decay_t<A>... args) const override {
            (static_cast<C*>(dynamic_cast<C*>(target))->*method)(std::move(args)...);
        }
        void callWithoutArguments(Object* target) const override {
            if constexpr (sizeof...(A) == 0) (dynamic_cast<C*>(target)->*method)();
        }
        bool takesObject() const override { return selector_detail::isObjectPointer<selector_detail::single_t<A...>>; }
        bool callWithObject(Object* target, Object* arg) const override {
            using P = selector_detail::single_t<A...>;
            if constexpr (selector_detail::isObjectPointer<P>) {
                auto* cast = dynamic_cast<P>(arg);
                if (arg && !cast)
                    assertionFailure("argument " + arg->description() + " is not of the class the method takes",
                                     "Selector::invoke");
                (dynamic_cast<C*>(target)->*method)(cast);
                return true;
            } else {
                (void)target;
                (void)arg;
                return false;
            }
        }
    };

    std::string _name;
    std::shared_ptr<const InvokerBase> _invoker;
};

}  // namespace platform

// A selector from a member function: PF_SEL(KNLayer::onTap).
#define PF_SEL(qualified) ::platform::Selector(#qualified, &qualified)
