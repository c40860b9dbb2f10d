/*
 * Turns a rule's function call into a call of the application's evaluator. The parameters are
 * unpacked into a name and a fresh map with string keys, and the object that comes back is
 * converted to a value. A malformed map, a null evaluator or an exception gives the default value
 * instead.
 */
#include "tagmanager/TAGCustomFunctionCall.h"

#include <exception>

#include "platform/foundation/Log.h"
#include "tagmanager/util/TAGEvaluationBudget.h"
#include "tagmanager/util/TAGLimits.h"
#include "tagmanager/util/TAGLog.h"

TAGCustomFunctionCall::TAGCustomFunctionCall(platform::Ref<TAGCustomEvaluator> evaluator)
    : TAGFunctionCallImplementation(functionId(), {functionCallNameKey()}), _evaluator(std::move(evaluator)) {}

TAGCustomFunctionCall* TAGCustomFunctionCall::callWithEvaluator(platform::Ref<TAGCustomEvaluator> evaluator) {
    return platform::makeAutoreleased<TAGCustomFunctionCall>(std::move(evaluator));
}

TAGPValuePtr TAGCustomFunctionCall::evaluate(const TAGFunctionParameters& parameters) {
    auto found = parameters.find(functionCallNameKey());
    // A missing name does not end the call: the evaluator is still asked.
    const std::string name = TAGTypes::valueToString(found == parameters.end() ? nullptr : found->second)->string();

    auto extra = TAGDictionary::dictionary();
    auto additional = parameters.find(additionalParametersKey());
    if (additional != parameters.end()) {
        platform::Object* object = TAGTypes::valueToObject(additional->second);
        auto* map = dynamic_cast<TAGDictionary*>(object);
        // Also taken when the value converts to a null object; only an absent parameter leaves the
        // map empty and goes on.
        if (!map) {
            TAGLog::warning("FunctionCallMacro: expected additional_params to be a map.");
            return TAGTypes::defaultValue();
        }
        for (const auto& [key, value] : map->entries()) extra->setObject(value, key->description());
    }

    if (!_evaluator) return TAGTypes::defaultValue();
    try {
        // Declared outside the block so that the result outlives the pause, which ends before the
        // conversion, or as an exception leaves the block.
        platform::Ref<platform::Object> result;
        {
            // The application's time is its own, not the container's.
            TAGEvaluationBudget::Paused application;
            result = _evaluator->evaluate(name, extra);
        }
        // Inside the try, so a conversion that throws is also logged under this name.
        return TAGTypes::objectToValue(result);
    } catch (const std::exception& e) {
        TAGLog::warning(platform::format("Custom macro/tag %s threw exception %s", TAGLimits::excerpt(name).c_str(),
                                         TAGLimits::excerpt(e.what()).c_str()));
        return TAGTypes::defaultValue();
    } catch (...) {
        // Whatever the application's code throws stays out of the rules and
        // out of the application's own call.
        TAGLog::warning(platform::format("Custom macro/tag %s threw an exception", TAGLimits::excerpt(name).c_str()));
        return TAGTypes::defaultValue();
    }
}
