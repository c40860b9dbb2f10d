/*
 * Applies experiment entries to a data layer in three steps: persistent keys are cleared, maps are
 * pushed, then a number is kept or drawn for each random entry. For a whole reply the entries are
 * counted first, so that an oversized set changes nothing, and then applied inside one budget
 * scope. Each step polls that budget before every entry. The order matters, because a random entry
 * reads whatever the data layer holds after the earlier pushes.
 */
#include "tagmanager/TAGExperimentMacroHelper.h"

#include <random>

#include "platform/foundation/Log.h"
#include "tagmanager/util/TAGEvaluationBudget.h"
#include "tagmanager/util/TAGLimits.h"
#include "tagmanager/util/TAGLog.h"

using platform::Ref;
using tagmanager::TAGPPaExperimentRandom;
using tagmanager::TAGPPaExperimentSupplemental;
using tagmanager::TAGPSupplemental;
using tagmanager::TAGPValue;

namespace {

TAGPValuePtr share(const TAGPValue& value) { return std::make_shared<const TAGPValue>(value); }

// Searching backwards from position 0 can match only at the start, so this is a prefix test:
// "paExperiment:a" passes, "my paExperiment:a" does not.
bool isExperiment(const TAGPSupplemental& supplemental) { return supplemental.name().rfind("paExperiment:", 0) == 0; }

}  // namespace

void TAGExperimentMacroHelper::handleSupplementals(TAGDataLayer& dataLayer,
                                                   const std::vector<TAGPSupplemental>& supplementals) {
    // The limit holds for the sum, so the count is finished before anything is applied: 2 keys to
    // clear, 3 values to push and 1 random add 6. An experiment without a body counts nothing here
    // and gets its warning in the second loop.
    std::size_t values = 0;
    for (const auto& supplemental : supplementals) {
        if (!isExperiment(supplemental) || !supplemental.has_experiment_supplemental()) continue;
        const TAGPPaExperimentSupplemental& experiment = supplemental.experiment_supplemental();
        values += static_cast<std::size_t>(experiment.value_to_clear_size()) +
                  static_cast<std::size_t>(experiment.value_to_push_size()) +
                  static_cast<std::size_t>(experiment.experiment_random_size());
    }
    if (!TAGLimits::within("Experiments", TAGLimits::kExperimentValues, values)) return;
    // Each push is one of its own (its own count of updates for the push
    // loop), but what they all set off spends this one budget.
    // Once it is spent nothing more of them is applied (the budget's one line
    // says why).
    TAGEvaluationBudget::Scope experiments;
    for (const auto& supplemental : supplementals) {
        if (TAGEvaluationBudget::isSpent()) return;
        if (isExperiment(supplemental)) handleExperimentSupplemental(dataLayer, supplemental);
    }
}

void TAGExperimentMacroHelper::handleExperimentSupplemental(TAGDataLayer& dataLayer,
                                                            const TAGPSupplemental& supplemental) {
    if (!supplemental.has_experiment_supplemental()) {
        TAGLog::warning("supplemental missing experimentSupplemental");
        return;
    }
    const TAGPPaExperimentSupplemental& experiment = supplemental.experiment_supplemental();
    // Clearing comes before pushing, so one supplemental can replace a persistent key; the other
    // way round, the clear could remove what had just been pushed.
    clearKeys(dataLayer, experiment);
    pushValues(dataLayer, experiment);
    setRandomValues(dataLayer, experiment);
}

void TAGExperimentMacroHelper::clearKeys(TAGDataLayer& dataLayer, const TAGPPaExperimentSupplemental& experiment) {
    for (const TAGPValue& value : experiment.value_to_clear()) {
        // A budget spent halfway stops the list here; the entries already applied stay applied.
        if (TAGEvaluationBudget::isSpent()) return;
        dataLayer.clearPersistentKeysWithPrefix(TAGTypes::valueToString(share(value))->string());
    }
}

void TAGExperimentMacroHelper::pushValues(TAGDataLayer& dataLayer, const TAGPPaExperimentSupplemental& experiment) {
    for (const TAGPValue& value : experiment.value_to_push()) {
        if (TAGEvaluationBudget::isSpent()) return;
        // A value that is no map has been logged by valueToMap and is simply passed over.
        if (auto map = valueToMap(share(value))) dataLayer.push(map);
    }
}

TAGDictionary* TAGExperimentMacroHelper::valueToMap(const TAGPValuePtr& value) {
    platform::Object* object = TAGTypes::valueToObject(value);
    // The cast of a null object is null as well, so that case also reaches the warning, as
    // "(null)".
    if (auto* map = dynamic_cast<TAGDictionary*>(object)) return map;
    TAGLog::warning(platform::format("value: %s is not a map value, ignored.",
                                     object ? TAGLimits::excerpt(object->description()).c_str() : "(null)"));
    return nullptr;
}

std::uint32_t TAGExperimentMacroHelper::uniformBelow(std::uint32_t bound) {
    // For a bound of 0, bound - 1 would wrap to 4294967295 and the draw would cover all 32 bits.
    if (bound == 0) return 0;
    // One generator per thread, seeded on first use, so concurrent draws need no lock.
    thread_local std::mt19937 generator{std::random_device{}()};
    return std::uniform_int_distribution<std::uint32_t>(0, bound - 1)(generator);
}

void TAGExperimentMacroHelper::setRandomValues(TAGDataLayer& dataLayer,
                                               const TAGPPaExperimentSupplemental& experiment) {
    for (const TAGPPaExperimentRandom& random : experiment.experiment_random()) {
        if (TAGEvaluationBudget::isSpent()) return;
        if (!random.has_key()) {
            TAGLog::warning("PaExperimentRandom: No key");
            continue;
        }
        // Tested before the key is read or cleared, so a refused key leaves its stored value
        // alone.
        if (!TAGDataLayer::admitsKey(random.key(), "Experiment value")) continue;
        auto stored = dataLayer.get(random.key());
        // Null for a stored value that is not a number; it is then redrawn even if the entry asks
        // to retain it.
        auto* current = dynamic_cast<TAGNumber*>(stored.get());
        const std::int64_t minimum = random.min_random();
        const std::int64_t maximum = random.max_random();

        platform::Ref<platform::Object> value;
        // Both ends count as in range: for 1 to 10 a stored 10 is kept, while 11 leads to a new
        // draw.
        if (current && random.retain_original_value() && minimum <= current->int64Value() &&
            current->int64Value() <= maximum) {
            value = current;
        } else if (minimum <= maximum) {
            // The width's low 32 bits bound the draw, so the maximum itself is
            // drawn only when it equals the minimum.
            const auto width =
                static_cast<std::uint32_t>(static_cast<std::uint64_t>(maximum) - static_cast<std::uint64_t>(minimum));
            // The sum is made unsigned so that a negative minimum wraps in a defined way: -5 with
            // a draw of 3 gives -2.
            value = Ref<platform::Object>(TAGNumber::numberWithLongLong(
                static_cast<std::int64_t>(static_cast<std::uint64_t>(minimum) + uniformBelow(width))));
        } else {
            TAGLog::warning("PaExperimentRandom: random range invalid");
            continue;
        }

        // Reached only with a value in hand; an invalid range has already moved on to the next
        // entry, leaving the old value in place.
        dataLayer.clearPersistentKeysWithPrefix(random.key());
        auto map = TAGDataLayer::expandKey(random.key(), value);
        if (random.lifetime_in_milliseconds() >= 1) {
            auto lifetime = TAGNumber::numberWithLongLong(random.lifetime_in_milliseconds());
            // When the expanded key already holds a "ptm" map, the lifetime is added inside it,
            // since replacing that map would drop what the key put there.
            if (auto* ptm = map->objectForKey("ptm")) {
                if (auto* ptmMap = dynamic_cast<TAGDictionary*>(ptm))
                    ptmMap->setObject(lifetime, "lifetime");
                else
                    TAGLog::warning("PaExperimentRandom: ptm not a map");
            } else {
                auto fresh = TAGDictionary::dictionary();
                fresh->setObject(lifetime, "lifetime");
                map->setObject(fresh, "ptm");
            }
        }
        dataLayer.push(map);
    }
}
