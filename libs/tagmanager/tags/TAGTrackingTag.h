// The base of the tags a container's rules fire: a handler that works for
// its side effect and answers the default value. Subclasses implement
// evaluateTrackingTag with the call's expanded parameters.
//
//   class TAGMyTag : public TAGTrackingTag { void evaluateTrackingTag(const TAGFunctionParameters& p) override; };
//   runtime->addTrackingTag(myTag);
#pragma once

#include <set>
#include <string>

#include "tagmanager/TAGFunctionCallImplementation.h"

class TAGTrackingTag : public TAGFunctionCallImplementation {
public:
    bool isCacheable() const override { return false; }
    // Runs the tag; always TAGTypes::defaultValue().
    TAGPValuePtr evaluate(const TAGFunctionParameters& parameters) override;
    virtual void evaluateTrackingTag(const TAGFunctionParameters& parameters) = 0;

protected:
    TAGTrackingTag(std::string functionId, std::set<std::string> requiredKeys)
        : TAGFunctionCallImplementation(std::move(functionId), std::move(requiredKeys)) {}

    // The parameter under `key`, null when absent.
    static TAGPValuePtr parameter(const TAGFunctionParameters& parameters, const std::string& key);
};
