// A table of the numeric properties that can be set by name: what the tween
// action drives. Each entry is typed: it names a class, a getter and a
// setter, and applies to objects of that class (or a subclass) only, so a key
// is resolved once and then set without string dispatch.
//
//   KNPropertyTable& table = KNPropertyTable::shared();
//   table.add("health", &Hero::health, &Hero::setHealth);   // a game class
//   table.setValue(*hero, "health", 42);
//
// The shared table holds the engine's properties: on every node rotation,
// rotationX, rotationY, scale, scaleX, scaleY, skewX, skewY, vertexZ and
// zOrder; opacity on nodes with colour and opacity; percentage on progress
// timers. Integer properties take the value truncated toward zero and kept
// within their type's range. An unknown key raises the internal-inconsistency
// assertion naming the key and the object.
#pragma once

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/foundation/Object.h"

class KNPropertyTable {
public:
    struct Property {
        std::string name;
        std::function<bool(const platform::Object&)> appliesTo;
        std::function<double(const platform::Object&)> get;
        std::function<void(platform::Object&, double)> set;
    };

    // The engine's table, made on first use. Main thread only.
    static KNPropertyTable& shared();

    // A property of class T. A later entry for the same key and a more
    // specific class wins for objects of that class.
    template <class T, class V, class S>
    void add(std::string name, V (T::*getter)() const, void (S::*setter)(V)) {
        static_assert(std::is_base_of_v<S, T> || std::is_same_v<S, T>, "the setter must be one of T's");
        Property p;
        p.name = std::move(name);
        p.appliesTo = [](const platform::Object& o) { return dynamic_cast<const T*>(&o) != nullptr; };
        p.get = [getter](const platform::Object& o) { return double((dynamic_cast<const T&>(o).*getter)()); };
        p.set = [setter](platform::Object& o, double v) { (dynamic_cast<T&>(o).*setter)(convert<V>(v)); };
        _properties.push_back(std::move(p));
    }

    // The entry of `key` that applies to the object, or null.
    const Property* find(const platform::Object& object, std::string_view key) const;
    // Asserts on a key the object does not have.
    const Property& property(const platform::Object& object, std::string_view key) const;
    double value(const platform::Object& object, std::string_view key) const;
    void setValue(platform::Object& object, std::string_view key, double value) const;

private:
    template <class V>
    static V convert(double v) {
        if constexpr (std::is_integral_v<V>) {
            if (std::isnan(v)) return V{};
            const double lo = double(std::numeric_limits<V>::lowest());
            const double hi = double(std::numeric_limits<V>::max());
            return static_cast<V>(std::clamp(std::trunc(v), lo, hi));
        } else {
            return static_cast<V>(v);
        }
    }

    // A deque, so that entries keep their address as the table grows: actions
    // hold the entry they resolved.
    std::deque<Property> _properties;
};
