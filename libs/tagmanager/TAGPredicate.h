// The nine built-in predicates a rule's conditions call: string comparisons
// ("_cn", "_ew", "_eq", "_re", "_sw") and number comparisons ("_ge", "_gt",
// "_le", "_lt") of "arg0" and "arg1". Predicates never fail: every bad input,
// a parameter whose macro failed included, answers false.
//
//   runtime->addPredicate(TAGPredicate::predicateWithFunctionId("_eq"));
#pragma once

#include <string>
#include <vector>

#include "tagmanager/TAGFunctionCallImplementation.h"

class TAGPredicate : public TAGFunctionCallImplementation {
public:
    static const char* arg0Key() { return "arg0"; }
    static const char* arg1Key() { return "arg1"; }
    static const char* ignoreCaseKey() { return "ignore_case"; }

    // One of the nine ids; null for any other.
    static TAGPredicate* predicateWithFunctionId(const std::string& functionId);
    // Every built-in predicate, one of each.
    static std::vector<platform::Ref<TAGPredicate>> allPredicates();

    bool isCacheable() const override { return true; }
    // A boolean value.
    TAGPValuePtr evaluate(const TAGFunctionParameters& parameters) override;

protected:
    explicit TAGPredicate(const std::string& functionId)
        : TAGFunctionCallImplementation(functionId, {"arg0", "arg1"}) {}
    virtual bool evaluateNoDefaultValues(const TAGPValuePtr& arg0, const TAGPValuePtr& arg1,
                                         const TAGFunctionParameters& parameters) = 0;
};
