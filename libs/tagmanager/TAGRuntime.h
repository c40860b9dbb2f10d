// The rule engine of one container: decides which rules of an expanded
// resource hold, fires the tags of those that do, and evaluates macros by
// name, expanding macro references inside values, caching static results and
// cutting reference cycles.
//
//   auto runtime = TAGRuntime::runtimeWithResource(expanded, dataLayer, macroEvaluator, tagEvaluator);
//   runtime->evaluateTags("opened");
//   auto page = runtime->evaluateMacroReference("page");
//   if (page == TAGRuntime::failureValue()) ...   // failure is told by identity
//
// evaluateTags runs in its data layer's turn (TAGDataLayer::runInTurn): on
// the thread applying the data layer's updates, where an event's push
// reaches it, at once, and queued behind them from any other thread. It
// takes the runtime's lock for its whole run, which so no thread ever waits
// for; its tags' pushes (data-layer-write tags, macros' push-after-evaluate
// values, the application's custom tags) are applied after the update under
// way. evaluateMacroReference, what the container's getters call, takes no
// such lock and queues its pushes until it ends: a getter never waits for
// another thread's push or evaluation. What evaluations on several threads
// share, the caches and the static values written back into the resource's
// calls, is guarded by leaf locks held for a few lines that call nothing
// outside (the tag manager's lock order is in TAGManager.h).
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/Object.h"
#include "tagmanager/TAGCustomFunctionCall.h"
#include "tagmanager/TAGDataLayer.h"
#include "tagmanager/TAGExpandedResource.h"
#include "tagmanager/TAGObjectAndStatic.h"
#include "tagmanager/util/TAGBase16.h"  // kTAGIllegalArgumentException
#include "tagmanager/util/TAGEvaluationBudget.h"
#include "tagmanager/util/TAGLimits.h"

using TAGPendingMacros = std::set<std::string>;
using TAGHandlerTable = std::map<std::string, platform::Ref<TAGFunctionCallImplementation>>;

class TAGRuntime : public platform::Object {
    friend platform::Construction;

public:
    // Null (logged) without a resource.
    static TAGRuntime* runtimeWithResource(platform::Ref<TAGExpandedResource> resource,
                                           platform::Ref<TAGDataLayer> dataLayer,
                                           platform::Ref<TAGCustomEvaluator> functionCallMacroEvaluator,
                                           platform::Ref<TAGCustomEvaluator> functionCallTagEvaluator);

    // The one result of every failing step, shared by the whole process.
    static TAGPValueAndStatic* failureValue();

    // A container decides how deep and how far evaluation goes, so both are
    // bounded; past a bound evaluation fails soft, with one error line for
    // the whole evaluation and the failure value.
    // Values with macro references inside values, each reference followed
    // into its macro counting as one level more: every level takes stack.
    static constexpr std::size_t kMaxEvaluationDepth = TAGLimits::kEvaluationDepth.value;
    // What one application call (a push with every run of evaluateTags it
    // sets off, or one macro for a getter, with whatever application
    // callbacks evaluate on the same thread) may spend, in about the bytes
    // of memory it takes: each value it copies, each handler's inputs and
    // output, and 256 for each macro evaluated and each call executed; and
    // in time, TAGEvaluationBudget::kTimeBudgetMilliseconds of evaluation.
    static constexpr std::size_t kEvaluationBudget = TAGEvaluationBudget::kMemoryBudget;

    const platform::Ref<TAGExpandedResource>& resource() const { return _resource; }
    const platform::Ref<TAGDataLayer>& dataLayer() const { return _dataLayer; }

    // Fires the tags of every rule that holds, the event name readable
    // through currentEventName() meanwhile; in the data layer's turn.
    void evaluateTags(const std::string& eventName);
    // Nothing outside evaluateTags.
    std::optional<std::string> currentEventName() const;
    // Applies each supplemental named "paExperiment:..." to the data layer:
    // all of them within TAGLimits::kExperimentValues, under one budget
    // (TAGExperimentMacroHelper::handleSupplementals).
    void setSupplementals(const std::vector<tagmanager::TAGPSupplemental>& supplementals);
    // failureValue() when the macro cannot be evaluated; a handler's
    // exception passes through.
    platform::Ref<TAGPValueAndStatic> evaluateMacroReference(const std::string& name);

    // Registration; throws kTAGIllegalArgumentException for an empty or
    // duplicate id.
    void addMacro(platform::Ref<TAGFunctionCallImplementation> handler);
    void addTrackingTag(platform::Ref<TAGFunctionCallImplementation> handler);
    void addPredicate(platform::Ref<TAGFunctionCallImplementation> handler);

    // The pieces of evaluation, for whoever holds the lock (and tests).
    platform::Ref<TAGPValueAndStatic> executeFunction(TAGExpandedFunctionCall& call, const TAGHandlerTable& table,
                                                      TAGPendingMacros& pending);
    platform::Ref<TAGSetAndStatic> calculateTagsToRunForRules(const std::vector<platform::Ref<TAGExpandedRule>>& rules);
    platform::Ref<TAGBooleanAndStatic> evaluatePredicatesInRule(const TAGExpandedRule& rule, TAGPendingMacros& pending);
    platform::Ref<TAGPValueAndStatic> expandMacrosForValue(const TAGPValuePtr& value, TAGPendingMacros& pending);

    const TAGHandlerTable& macroMap() const { return _macroMap; }
    const TAGHandlerTable& predicateMap() const { return _predicateMap; }
    const TAGHandlerTable& trackingTagMap() const { return _trackingTagMap; }

private:
    struct MacroInfo {
        std::vector<platform::Ref<TAGExpandedRule>> rules;
        std::map<const TAGExpandedRule*, TAGObjectSet> addMacros;
        std::map<const TAGExpandedRule*, TAGObjectSet> removeMacros;
        platform::Ref<TAGExpandedFunctionCall> defaultFunctionCall;
    };
    struct CachedMacro {
        platform::Ref<TAGPValueAndStatic> valueAndStatic;
        TAGPValuePtr pushAfterEvaluate;
    };
    // Entries with a cost, the oldest let go first past the total limit.
    template <class Key, class Value>
    class CostCache {
    public:
        std::optional<Value> get(const Key& key) const;
        void set(const Key& key, Value value, std::size_t cost);

    private:
        static constexpr std::size_t kTotalCostLimit = TAGLimits::kRuntimeCacheBytes.value;
        struct Entry {
            Value value;
            std::size_t cost;
            typename std::list<Key>::iterator place;  // in _order
        };
        mutable std::mutex _mutex;
        std::map<Key, Entry> _entries;
        std::list<Key> _order;  // oldest first: each change costs the same, however many entries
        std::size_t _totalCost = 0;
    };
    using Populator = std::function<void(const TAGExpandedRule&, TAGObjectSet& add, TAGObjectSet& remove)>;

    bool init(platform::Ref<TAGExpandedResource> resource, platform::Ref<TAGDataLayer> dataLayer,
              platform::Ref<TAGCustomEvaluator> macroEvaluator, platform::Ref<TAGCustomEvaluator> tagEvaluator);
    static void addFunctionImpl(TAGHandlerTable& table, platform::Ref<TAGFunctionCallImplementation> handler);
    platform::Ref<TAGSetAndStatic> calculateGenericToRunForRules(
        const std::vector<platform::Ref<TAGExpandedRule>>& rules, TAGPendingMacros& pending,
        const Populator& populator);
    platform::Ref<TAGBooleanAndStatic> evaluatePredicate(TAGExpandedFunctionCall& predicate, TAGPendingMacros& pending);
    platform::Ref<TAGPValueAndStatic> evaluateMacroReferenceWithCycleDetection(const std::string& name,
                                                                               TAGPendingMacros& pending);
    platform::Ref<TAGPValueAndStatic> expandChildren(const tagmanager::TAGPValue& value, TAGPendingMacros& pending);
    platform::Ref<TAGPValueAndStatic> expandMacroReferenceValue(const tagmanager::TAGPValue& value,
                                                                TAGPendingMacros& pending);
    void pushUnevaluatedValueToDataLayer(const TAGPValuePtr& value, TAGPendingMacros& pending);

    void evaluateTagsInTurn(const std::string& eventName);

    TAGRuntime() = default;

    std::recursive_mutex _lock;
    // The calls' property maps: getters write static values back while
    // evaluateTags, on another thread, may be reading the same call.
    std::mutex _callsMutex;
    // Bytes of the static values written back into the calls so far.
    std::size_t _keptStaticBytes = 0;  // guarded by _callsMutex
    platform::Ref<TAGExpandedResource> _resource;
    platform::Ref<TAGDataLayer> _dataLayer;
    std::vector<platform::Ref<TAGExpandedRule>> _rules;
    TAGHandlerTable _trackingTagMap;
    TAGHandlerTable _predicateMap;
    TAGHandlerTable _macroMap;
    CostCache<const TAGExpandedFunctionCall*, platform::Ref<TAGPValueAndStatic>> _functionCallCache;
    CostCache<std::string, CachedMacro> _macroEvaluationCache;
    std::map<std::string, MacroInfo> _macroLookup;
    mutable std::mutex _eventNameMutex;
    std::optional<std::string> _currentEventName;
};
