// The built-in macros a container's values refer to: constants, the
// data-layer value and the event name, encodings, hashes, joins,
// regular-expression groups, random numbers, the time and the
// application's facts. Each answers a value and never throws; a bad input
// is logged and answers TAGTypes::defaultValue().
//
//   for (auto& macro : TAGMacroHandlers::builtInMacros(version, dataLayer, currentEvent)) runtime->addMacro(macro);
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tagmanager/TAGDataLayer.h"
#include "tagmanager/TAGFunctionCallImplementation.h"

// One built-in macro: its id, required keys, whether it may be cached, and
// what it computes.
class TAGBuiltInMacro : public TAGFunctionCallImplementation {
    friend platform::Construction;

public:
    using Evaluate = std::function<TAGPValuePtr(const TAGFunctionParameters&)>;
    static TAGBuiltInMacro* macro(std::string functionId, std::set<std::string> requiredKeys, bool cacheable,
                                  Evaluate evaluate);

    bool isCacheable() const override { return _cacheable; }
    TAGPValuePtr evaluate(const TAGFunctionParameters& parameters) override { return _evaluate(parameters); }

private:
    TAGBuiltInMacro(std::string functionId, std::set<std::string> requiredKeys, bool cacheable, Evaluate evaluate)
        : TAGFunctionCallImplementation(std::move(functionId), std::move(requiredKeys)),
          _cacheable(cacheable),
          _evaluate(std::move(evaluate)) {}

    const bool _cacheable;
    const Evaluate _evaluate;
};

class TAGMacroHandlers {
public:
    // The event being evaluated, nothing outside an evaluation.
    using CurrentEvent = std::function<std::optional<std::string>()>;

    // Every built-in macro but the custom call "_func".
    static std::vector<platform::Ref<TAGBuiltInMacro>> builtInMacros(const std::string& containerVersion,
                                                                     platform::Ref<TAGDataLayer> dataLayer,
                                                                     CurrentEvent currentEvent);
    // One of them by id; null for an id that is not built in (or needs
    // state: "_ctv", "_v", "_e").
    static platform::Ref<TAGBuiltInMacro> macroWithFunctionId(const std::string& functionId);

    // The tag manager's own version, as "_ptmv" gives it.
    static constexpr const char* kPtmVersion = "3.06";
    static constexpr std::int64_t kRuntimeVersionNumber = 62749027;

    TAGMacroHandlers() = delete;
};
