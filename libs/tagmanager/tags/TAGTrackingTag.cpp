/*
 * Adapts a tag, which yields no value, to the evaluate call, which must return one.
 */
#include "tagmanager/tags/TAGTrackingTag.h"

TAGPValuePtr TAGTrackingTag::evaluate(const TAGFunctionParameters& parameters) {
    evaluateTrackingTag(parameters);
    return TAGTypes::defaultValue();
}

// A null stored under the key reads the same as a missing key.
TAGPValuePtr TAGTrackingTag::parameter(const TAGFunctionParameters& parameters, const std::string& key) {
    auto it = parameters.find(key);
    return it == parameters.end() ? nullptr : it->second;
}
