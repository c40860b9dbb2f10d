// The one base of every handler a container's rules can call: a tag that
// fires, a predicate that decides whether a rule holds, a macro that gives a
// value. The runtime keeps handlers in tables keyed by function id and hands
// each call's expanded parameters to evaluate().
//
//   class TAGConstantMacro : public TAGFunctionCallImplementation { ... };   // TAGMacroHandlers.h
//   platform::Ref<TAGFunctionCallImplementation> handler = platform::make<TAGConstantMacro>();
//   if (handler->hasRequiredKeys(parameters)) value = handler->evaluate(parameters);
#pragma once

#include <map>
#include <set>
#include <string>

#include "platform/foundation/Object.h"
#include "tagmanager/TAGTypes.h"

// Parameter key -> value, every property of the call ("function" and
// "instance_name" included), macro references already expanded.
using TAGFunctionParameters = std::map<std::string, TAGPValuePtr>;

class TAGFunctionCallImplementation : public platform::Object {
public:
    // The property keys every function call uses.
    static const char* functionKey() { return "function"; }
    static const char* instanceNameKey() { return "instance_name"; }
    static const char* notDefaultMacroKey() { return "not_default_macro"; }

    const std::string& instanceFunctionId() const { return _instanceFunctionId; }
    const std::set<std::string>& requiredKeys() const { return _requiredKeys; }

    // Whether equal parameters give an equal result for the life of the
    // runtime, so a result may be cached.
    virtual bool isCacheable() const = 0;
    // Never null.
    virtual TAGPValuePtr evaluate(const TAGFunctionParameters& parameters) = 0;

    // Every required key is among `keys`; extra keys are allowed.
    bool hasRequiredKeys(const std::set<std::string>& keys) const;
    bool hasRequiredKeys(const TAGFunctionParameters& parameters) const;

protected:
    TAGFunctionCallImplementation(std::string functionId, std::set<std::string> requiredKeys)
        : _instanceFunctionId(std::move(functionId)), _requiredKeys(std::move(requiredKeys)) {}

private:
    const std::string _instanceFunctionId;
    const std::set<std::string> _requiredKeys;
};
