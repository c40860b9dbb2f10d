// The function call through which the application supplies its own macros
// and tags: "_func" hands the call's name and its "additional_params" map to
// an evaluator the application registered, and converts what comes back.
//
//   auto call = TAGCustomFunctionCall::callWithEvaluator(myEvaluator);
//   call->evaluate({{"function_call_macro_name", nameValue}});
#pragma once

#include <string>

#include "tagmanager/TAGFunctionCallImplementation.h"
#include "tagmanager/util/TAGObjects.h"

// What the application implements. May throw: the call logs and answers the
// default value.
class TAGCustomEvaluator : public platform::Object {
public:
    // `parameters` maps strings to plain objects; the result is a plain
    // object (string, number, boolean, list or map), or null.
    virtual platform::Ref<platform::Object> evaluate(const std::string& name, TAGDictionary* parameters) = 0;
};

class TAGCustomFunctionCall : public TAGFunctionCallImplementation {
    friend platform::Construction;

public:
    static TAGCustomFunctionCall* callWithEvaluator(platform::Ref<TAGCustomEvaluator> evaluator);

    static const char* functionId() { return "_func"; }
    static const char* functionCallNameKey() { return "function_call_macro_name"; }
    static const char* additionalParametersKey() { return "additional_params"; }

    const platform::Ref<TAGCustomEvaluator>& functionCallEvaluator() const { return _evaluator; }
    void setFunctionCallEvaluator(platform::Ref<TAGCustomEvaluator> evaluator) { _evaluator = std::move(evaluator); }

    // The application's answer may change at any time.
    bool isCacheable() const override { return false; }
    TAGPValuePtr evaluate(const TAGFunctionParameters& parameters) override;

private:
    explicit TAGCustomFunctionCall(platform::Ref<TAGCustomEvaluator> evaluator);

    platform::Ref<TAGCustomEvaluator> _evaluator;
};
