/*
 * Checks that a call supplies every key its handler requires, given either the key names or the
 * parameter map.
 */
#include "tagmanager/TAGFunctionCallImplementation.h"

#include <algorithm>

bool TAGFunctionCallImplementation::hasRequiredKeys(const std::set<std::string>& keys) const {
    // std::includes needs both ranges sorted, which std::set guarantees.
    return std::includes(keys.begin(), keys.end(), _requiredKeys.begin(), _requiredKeys.end());
}

bool TAGFunctionCallImplementation::hasRequiredKeys(const TAGFunctionParameters& parameters) const {
    return std::all_of(_requiredKeys.begin(), _requiredKeys.end(),
                       [&](const std::string& key) { return parameters.count(key) != 0; });
}
