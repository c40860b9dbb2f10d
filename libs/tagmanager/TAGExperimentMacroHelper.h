// Applies a container's experiment supplemental to the data layer: clears
// keys, pushes values, and stores a random number per experiment key (kept
// from the last run when asked and still in range).
//
//   TAGExperimentMacroHelper::handleExperimentSupplemental(layer, supplemental);
//
// A served reply's experiments are outside input: all of them together hold
// at most TAGLimits::kExperimentValues keys to clear, values to push and
// randoms (past it they are refused whole, with one line), and everything
// their pushes set off spends one budget of evaluation.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/foundation/Object.h"
#include "tagmanager/TAGDataLayer.h"
#include "tagmanager/TAGTypes.h"

class TAGExperimentMacroHelper {
public:
    // The experiments among a reply's supplementals ("paExperiment:..."),
    // counted against the limit, then applied in order under one budget.
    static void handleSupplementals(TAGDataLayer& dataLayer,
                                    const std::vector<tagmanager::TAGPSupplemental>& supplementals);
    // Logs and skips each bad entry; never stops the rest.
    static void handleExperimentSupplemental(TAGDataLayer& dataLayer, const tagmanager::TAGPSupplemental& supplemental);

    static void clearKeys(TAGDataLayer& dataLayer, const tagmanager::TAGPPaExperimentSupplemental& experiment);
    static void pushValues(TAGDataLayer& dataLayer, const tagmanager::TAGPPaExperimentSupplemental& experiment);
    static void setRandomValues(TAGDataLayer& dataLayer, const tagmanager::TAGPPaExperimentSupplemental& experiment);
    // Null (logged) when the value is not a map.
    static TAGDictionary* valueToMap(const TAGPValuePtr& value);

    // A uniform draw from 0 up to bound - 1; 0 for a bound of 0.
    static std::uint32_t uniformBelow(std::uint32_t bound);

    TAGExperimentMacroHelper() = delete;
};
