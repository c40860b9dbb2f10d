#include "tagmanager/TAGRuntime.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "platform/foundation/Exception.h"
#include "platform/foundation/Log.h"
#include "tagmanager/TAGExperimentMacroHelper.h"
#include "tagmanager/TAGMacroHandlers.h"
#include "tagmanager/TAGPredicate.h"
#include "tagmanager/TAGValueEscapeUtil.h"
#include "tagmanager/tags/TAGAnalyticsTag.h"
#include "tagmanager/tags/TAGArbitraryPixel.h"
#include "tagmanager/tags/TAGDataLayerWrite.h"
#include "tagmanager/util/TAGEvaluationBudget.h"
#include "tagmanager/util/TAGLimits.h"
#include "tagmanager/util/TAGLog.h"

using platform::Ref;
using tagmanager::TAGPValue;

// ---- bounds of one evaluation

namespace {

// How deep evaluation is nested on this thread: an application callback that
// evaluates again on the same thread goes on from there, since it runs on
// the same stack.
thread_local std::size_t tEvaluationDepth = 0;

// What a macro evaluation or a function execution costs, in about the bytes
// of memory its results hold until the pool drains: an evaluation of many
// small steps is bounded as one that copies large values is.
constexpr std::size_t kStepCost = 256;

// About the memory a copy of `value` takes.
std::size_t approximateSize(const TAGPValue& value) {
    std::size_t size = sizeof(TAGPValue) + value.string().size() + value.macro_reference().size();
    for (const auto* children : {&value.list_item(), &value.map_key(), &value.map_value(), &value.template_token()})
        for (const TAGPValue& child : *children) size += approximateSize(child);
    return size;
}

// One level of nesting for as long as it lives; evaluation under way, its
// time charged to the budget of the application's call.
class EvaluationLevel {
public:
    EvaluationLevel() { ++tEvaluationDepth; }
    ~EvaluationLevel() { --tEvaluationDepth; }
    EvaluationLevel(const EvaluationLevel&) = delete;
    EvaluationLevel& operator=(const EvaluationLevel&) = delete;

    // False, logged once for the whole call, past the deepest level.
    bool withinDepth() const {
        if (tEvaluationDepth <= TAGRuntime::kMaxEvaluationDepth) return true;
        TAGEvaluationBudget::reportOnce(
            TAGLimits::refusal("Evaluation", TAGLimits::kEvaluationDepth, tEvaluationDepth));
        return false;
    }

private:
    TAGEvaluationBudget::Charging _charging;
};

bool spend(std::size_t cost) { return TAGEvaluationBudget::spend(cost); }

}  // namespace

// ---- the caches

template <class Key, class Value>
std::optional<Value> TAGRuntime::CostCache<Key, Value>::get(const Key& key) const {
    std::lock_guard lock(_mutex);
    auto found = _entries.find(key);
    if (found == _entries.end()) return std::nullopt;
    return found->second.value;
}

template <class Key, class Value>
void TAGRuntime::CostCache<Key, Value>::set(const Key& key, Value value, std::size_t cost) {
    std::lock_guard lock(_mutex);
    auto found = _entries.find(key);
    if (found != _entries.end()) {
        _totalCost -= found->second.cost;
        _order.erase(found->second.place);
        _entries.erase(found);
    }
    if (cost > kTotalCostLimit) return;
    _order.push_back(key);
    _entries.emplace(key, Entry{std::move(value), cost, std::prev(_order.end())});
    _totalCost += cost;
    while (_totalCost > kTotalCostLimit && !_order.empty()) {
        auto oldest = _entries.find(_order.front());
        _totalCost -= oldest->second.cost;
        _entries.erase(oldest);
        _order.pop_front();
    }
}

// ---- construction

namespace {

// Compared by identity on every evaluating thread, the program's end
// included: it lives as long as the process.
platform::SharedInstance<TAGPValueAndStatic> gFailureValue;

}  // namespace

TAGPValueAndStatic* TAGRuntime::failureValue() {
    return gFailureValue.getMade(
        [] { return Ref<TAGPValueAndStatic>(TAGPValueAndStatic::valueWithValue(TAGTypes::defaultValue(), true)); });
}

TAGRuntime* TAGRuntime::runtimeWithResource(Ref<TAGExpandedResource> resource, Ref<TAGDataLayer> dataLayer,
                                            Ref<TAGCustomEvaluator> functionCallMacroEvaluator,
                                            Ref<TAGCustomEvaluator> functionCallTagEvaluator) {
    auto runtime = platform::make<TAGRuntime>();
    if (!runtime->init(std::move(resource), std::move(dataLayer), std::move(functionCallMacroEvaluator),
                       std::move(functionCallTagEvaluator)))
        return nullptr;
    return platform::autorelease(runtime.leak());
}

namespace {

std::string functionNameFromFunctionCall(const TAGExpandedFunctionCall& call) {
    return TAGTypes::valueToString(call.propertyForKey(TAGExpandedFunctionCall::instanceNameKey()))->string();
}

}  // namespace

bool TAGRuntime::init(Ref<TAGExpandedResource> resource, Ref<TAGDataLayer> dataLayer,
                      Ref<TAGCustomEvaluator> macroEvaluator, Ref<TAGCustomEvaluator> tagEvaluator) {
    if (!resource) {
        TAGLog::error("resource cannot be nil");
        return false;
    }
    _resource = std::move(resource);
    _dataLayer = std::move(dataLayer);
    _rules = _resource->rules();

    addTrackingTag(TAGCustomFunctionCall::callWithEvaluator(std::move(tagEvaluator)));
    addTrackingTag(TAGArbitraryPixel::arbitraryPixel());
    addTrackingTag(TAGDataLayerWrite::dataLayerWriteWithDataLayer(_dataLayer));
    addTrackingTag(TAGAnalyticsTag::analyticsTagWithDataLayer(_dataLayer));
    for (auto& predicate : TAGPredicate::allPredicates()) addPredicate(predicate);
    addMacro(TAGCustomFunctionCall::callWithEvaluator(std::move(macroEvaluator)));
    for (auto& macro : TAGMacroHandlers::builtInMacros(_resource->version(), _dataLayer, this)) addMacro(macro);

    // Linear in the rules: a rule is filed under a macro's name once, and
    // the rules come one after another, so a rule already filed there is
    // the last one filed.
    auto fileRule = [this](const Ref<TAGExpandedRule>& rule, const Ref<TAGExpandedFunctionCall>& call,
                           std::map<const TAGExpandedRule*, TAGObjectSet> MacroInfo::*calls) {
        MacroInfo& info = _macroLookup[functionNameFromFunctionCall(*call)];
        if (info.rules.empty() || info.rules.back() != rule) info.rules.push_back(rule);
        (info.*calls)[rule.get()].insert(Ref<platform::Object>(call.get()));
    };
    for (const auto& rule : _rules) {
        for (const auto& call : rule->addMacros()) fileRule(rule, call, &MacroInfo::addMacros);
        for (const auto& call : rule->removeMacros()) fileRule(rule, call, &MacroInfo::removeMacros);
    }
    for (const auto& [name, calls] : _resource->allMacros()) {
        for (const auto& call : calls) {
            auto notDefault = call->propertyForKey(TAGExpandedFunctionCall::notDefaultMacroKey());
            if (notDefault && TAGTypes::valueToBoolean(notDefault)->boolValue()) continue;
            _macroLookup[name].defaultFunctionCall = call;
        }
    }
    return true;
}

void TAGRuntime::addFunctionImpl(TAGHandlerTable& table, Ref<TAGFunctionCallImplementation> handler) {
    const std::string& id = handler->instanceFunctionId();
    if (id.empty()) throw platform::Exception(kTAGIllegalArgumentException, "instanceFunctionId should be set");
    if (table.count(id)) throw platform::Exception(kTAGIllegalArgumentException, "Duplicate function type name: " + id);
    table.emplace(id, std::move(handler));
}

void TAGRuntime::addMacro(Ref<TAGFunctionCallImplementation> handler) {
    addFunctionImpl(_macroMap, std::move(handler));
}
void TAGRuntime::addTrackingTag(Ref<TAGFunctionCallImplementation> handler) {
    addFunctionImpl(_trackingTagMap, std::move(handler));
}
void TAGRuntime::addPredicate(Ref<TAGFunctionCallImplementation> handler) {
    addFunctionImpl(_predicateMap, std::move(handler));
}

// ---- entry points

void TAGRuntime::evaluateTags(const std::string& eventName) {
    if (!_dataLayer) {
        evaluateTagsInTurn(eventName);
        return;
    }
    // In the data layer's turn: at once on the thread applying its updates
    // (an event's push), queued behind them on any other.
    Ref<TAGRuntime> self(this);
    _dataLayer->runInTurn([self, eventName] { self->evaluateTagsInTurn(eventName); });
}

void TAGRuntime::evaluateTagsInTurn(const std::string& eventName) {
    std::lock_guard lock(_lock);
    // The budget of the push that brought the event (one for all its runs),
    // or one of its own; and what the run hands out goes when it ends, not
    // when the application's pool drains.
    TAGEvaluationBudget::Charging charging;
    platform::AutoreleasePool pool;
    // A push whose budget is spent decides no more rules (its line is out).
    if (TAGEvaluationBudget::isSpent()) return;
    {
        std::lock_guard nameLock(_eventNameMutex);
        _currentEventName = eventName;
    }
    struct ClearName {
        TAGRuntime* runtime;
        ~ClearName() {
            std::lock_guard nameLock(runtime->_eventNameMutex);
            runtime->_currentEventName.reset();
        }
    } clearName{this};
    auto tags = calculateTagsToRunForRules(_rules);
    for (const auto& tag : tags->set()) {
        platform::AutoreleasePool each;
        TAGPendingMacros pending;
        executeFunction(static_cast<TAGExpandedFunctionCall&>(*tag), _trackingTagMap, pending);
    }
}

std::optional<std::string> TAGRuntime::currentEventName() const {
    std::lock_guard nameLock(_eventNameMutex);
    return _currentEventName;
}

void TAGRuntime::setSupplementals(const std::vector<tagmanager::TAGPSupplemental>& supplementals) {
    TAGExperimentMacroHelper::handleSupplementals(*_dataLayer, supplementals);
}

Ref<TAGPValueAndStatic> TAGRuntime::evaluateMacroReference(const std::string& name) {
    // No runtime lock: a getter on one thread must not wait for an
    // evaluation on another, which may itself be waiting for this thread (a
    // custom tag that hands work to the main thread). What it shares with
    // them is under leaf locks; what its evaluation pushes (a macro's
    // push-after-evaluate value, an application macro's push) is queued and
    // applied after it, never in its middle nor waiting for another push.
    TAGDataLayer::QueuePushes queued;
    // The budget of the application's call: a lookup of its own, or the
    // push it is made from.
    TAGEvaluationBudget::Charging charging;
    platform::AutoreleasePool pool;
    TAGPendingMacros pending;
    return evaluateMacroReferenceWithCycleDetection(name, pending);
}

// ---- executing calls and deciding rules

Ref<TAGPValueAndStatic> TAGRuntime::executeFunction(TAGExpandedFunctionCall& call, const TAGHandlerTable& table,
                                                    TAGPendingMacros& pending) {
    TAGPValuePtr function;
    {
        std::lock_guard calls(_callsMutex);
        function = call.propertyForKey(TAGExpandedFunctionCall::functionKey());
    }
    if (!function) {
        TAGLog::error("No function id in properties");
        return failureValue();
    }
    const std::string& name = function->function_id();
    auto handler = table.find(name);
    if (handler == table.end()) {
        TAGLog::error(TAGLimits::excerpt(name) + " has no backing implementation.");
        return failureValue();
    }
    if (auto cached = _functionCallCache.get(&call)) return *cached;
    if (!spend(kStepCost)) return failureValue();
    // What the step hands out goes when it ends.
    platform::AutoreleasePool pool;

    TAGFunctionParameters parameters;
    bool allStatic = true;
    TAGExpandedFunctionCall::Properties properties;  // a copy: the write-back below changes the map
    {
        std::lock_guard calls(_callsMutex);
        properties = call.properties();
    }
    for (const auto& [key, value] : properties) {
        auto expanded = expandMacrosForValue(value, pending);
        if (expanded == failureValue()) return failureValue();
        if (expanded->isStatic()) {
            // Kept for the runtime's life in place of the value with
            // references: a cache like the others, bounded the same way.
            std::lock_guard calls(_callsMutex);
            const std::size_t bytes = expanded->value() == value ? 0 : expanded->value()->ByteSizeLong();
            if (bytes <= TAGLimits::kKeptStaticBytes.value - _keptStaticBytes) {
                _keptStaticBytes += bytes;
                call.updateCacheablePropertyWithValue(expanded->value(), key);
            }
        } else {
            allStatic = false;
        }
        parameters[key] = expanded->value();
    }
    if (!handler->second->hasRequiredKeys(parameters)) {
        std::string required, had;
        for (const auto& key : handler->second->requiredKeys()) required += (required.empty() ? "" : ", ") + key;
        for (const auto& [key, value] : parameters) had += (had.empty() ? "" : ", ") + key;
        TAGLog::error(platform::format("Incorrect keys for function %s required (%s) had (%s)",
                                       TAGLimits::excerpt(name).c_str(), required.c_str(),
                                       TAGLimits::excerpt(had).c_str()));
        return failureValue();
    }
    // A handler turns its inputs into strings, numbers and objects, and what
    // it gives back is kept: both are charged, the inputs before it runs.
    std::size_t inputs = 0;
    for (const auto& [key, value] : parameters) inputs += approximateSize(*value);
    if (!spend(inputs)) return failureValue();
    TAGPValuePtr output = handler->second->evaluate(parameters);
    if (!spend(approximateSize(*output))) return failureValue();
    const bool cacheable = allStatic && handler->second->isCacheable();
    auto result = TAGPValueAndStatic::valueWithValue(std::move(output), cacheable);
    if (cacheable) _functionCallCache.set(&call, result, result->value()->ByteSizeLong());
    return result;
}

Ref<TAGBooleanAndStatic> TAGRuntime::evaluatePredicate(TAGExpandedFunctionCall& predicate, TAGPendingMacros& pending) {
    auto result = executeFunction(predicate, _predicateMap, pending);
    // Past the budget every predicate fails; each would log its failed
    // conversion on top of the budget's one line.
    if (result.get() == failureValue() && TAGEvaluationBudget::isSpent())
        return TAGBooleanAndStatic::booleanWithBool(false, false);
    return TAGBooleanAndStatic::booleanWithBoolean(TAGTypes::valueToBoolean(result->value()), result->isStatic());
}

Ref<TAGBooleanAndStatic> TAGRuntime::evaluatePredicatesInRule(const TAGExpandedRule& rule, TAGPendingMacros& pending) {
    bool isStatic = true;
    for (const auto& predicate : rule.negativePredicates()) {
        auto r = evaluatePredicate(*predicate, pending);
        if (r->boolean()->boolValue()) return TAGBooleanAndStatic::booleanWithBoolean(nullptr, r->isStatic());
        isStatic = isStatic && r->isStatic();
    }
    for (const auto& predicate : rule.positivePredicates()) {
        auto r = evaluatePredicate(*predicate, pending);
        if (!r->boolean() || !r->boolean()->boolValue())
            return TAGBooleanAndStatic::booleanWithBoolean(nullptr, r->isStatic());
        isStatic = isStatic && r->isStatic();
    }
    return TAGBooleanAndStatic::booleanWithBool(true, isStatic);
}

Ref<TAGSetAndStatic> TAGRuntime::calculateGenericToRunForRules(const std::vector<Ref<TAGExpandedRule>>& rules,
                                                               TAGPendingMacros& pending, const Populator& populator) {
    TAGObjectSet add, remove;
    bool isStatic = true;
    for (const auto& rule : rules) {
        // Past the budget nothing is decided.
        if (TAGEvaluationBudget::isSpent()) return TAGSetAndStatic::setWithSet({}, false);
        platform::AutoreleasePool each;
        auto r = evaluatePredicatesInRule(*rule, pending);
        if (r->boolean()) populator(*rule, add, remove);
        isStatic = isStatic && r->isStatic();
    }
    for (const auto& removed : remove) add.erase(removed);
    return TAGSetAndStatic::setWithSet(std::move(add), isStatic);
}

Ref<TAGSetAndStatic> TAGRuntime::calculateTagsToRunForRules(const std::vector<Ref<TAGExpandedRule>>& rules) {
    TAGPendingMacros pending;
    return calculateGenericToRunForRules(rules, pending,
                                         [](const TAGExpandedRule& rule, TAGObjectSet& add, TAGObjectSet& remove) {
                                             for (const auto& tag : rule.addTags())
                                                 add.insert(Ref<platform::Object>(tag.get()));
                                             for (const auto& tag : rule.removeTags())
                                                 remove.insert(Ref<platform::Object>(tag.get()));
                                         });
}

// ---- macros

Ref<TAGPValueAndStatic> TAGRuntime::evaluateMacroReferenceWithCycleDetection(const std::string& name,
                                                                             TAGPendingMacros& pending) {
    TAGEvaluationBudget::Charging charging;
    if (!spend(kStepCost)) return failureValue();
    if (auto cached = _macroEvaluationCache.get(name)) {
        pushUnevaluatedValueToDataLayer(cached->pushAfterEvaluate, pending);
        return cached->valueAndStatic;
    }
    auto info = _macroLookup.find(name);
    if (info == _macroLookup.end()) {
        TAGLog::error("Invalid macro: " + TAGLimits::excerpt(name));
        return failureValue();
    }
    const MacroInfo& macro = info->second;
    auto selected = calculateGenericToRunForRules(
        macro.rules, pending, [&macro](const TAGExpandedRule& rule, TAGObjectSet& add, TAGObjectSet& remove) {
            if (auto found = macro.addMacros.find(&rule); found != macro.addMacros.end())
                add.insert(found->second.begin(), found->second.end());
            if (auto found = macro.removeMacros.find(&rule); found != macro.removeMacros.end())
                remove.insert(found->second.begin(), found->second.end());
        });

    Ref<TAGExpandedFunctionCall> call;
    if (selected->set().size() >= 2)
        TAGLog::warning("Multiple macros active for macroName " + TAGLimits::excerpt(name));
    if (!selected->set().empty())
        call = static_cast<TAGExpandedFunctionCall*>(selected->set().begin()->get());
    else
        call = macro.defaultFunctionCall;
    if (!call) return failureValue();

    auto r = executeFunction(*call, _macroMap, pending);
    // A failure is never cached: a parameter that failed on this path (a
    // cycle through a reference, say) may well evaluate on another.
    if (r.get() == failureValue()) return r;
    const bool isStatic = selected->isStatic() && r->isStatic();
    auto result = TAGPValueAndStatic::valueWithValue(r->value(), isStatic);
    const TAGPValuePtr& push = call->pushAfterEvaluate();
    if (isStatic) {
        const std::size_t cost = name.size() + result->value()->ByteSizeLong() + (push ? push->ByteSizeLong() : 0);
        _macroEvaluationCache.set(name, CachedMacro{result, push}, cost);
    }
    pushUnevaluatedValueToDataLayer(push, pending);
    return result;
}

Ref<TAGPValueAndStatic> TAGRuntime::expandMacrosForValue(const TAGPValuePtr& value, TAGPendingMacros& pending) {
    if (!value->contains_references()) return TAGPValueAndStatic::valueWithValue(value, true);
    // Each value with references, in a value or behind a macro reference,
    // is a level deeper on the stack.
    EvaluationLevel level;
    if (!level.withinDepth()) return failureValue();
    switch (value->type()) {
        case TAGPValue::LIST:
        case TAGPValue::TEMPLATE: return expandChildren(*value, pending);
        case TAGPValue::MAP:
            if (value->map_key_size() != value->map_value_size()) {
                TAGLog::error(platform::format("Invalid serving value: %d map keys, %d map values",
                                               value->map_key_size(), value->map_value_size()));
                return failureValue();
            }
            return expandChildren(*value, pending);
        case TAGPValue::MACRO_REFERENCE: return expandMacroReferenceValue(*value, pending);
        default:
            TAGLog::error(platform::format("Unknown type: %d", static_cast<int>(value->type())));
            return failureValue();
    }
}

Ref<TAGPValueAndStatic> TAGRuntime::expandChildren(const TAGPValue& value, TAGPendingMacros& pending) {
    TAGPValue built = TAGResourceUtil::valueBuilderBasedOnValue(value);
    // A child without references is copied as it stands; one with them is
    // expanded first. Every copy is charged to the evaluation.
    auto expandOne = [&](const TAGPValue& child, TAGPValue* into) -> bool {
        if (!child.contains_references()) {
            if (!spend(approximateSize(child))) return false;
            *into = child;
            return true;
        }
        auto expanded = expandMacrosForValue(std::make_shared<const TAGPValue>(child), pending);
        if (expanded == failureValue() || !spend(approximateSize(*expanded->value()))) return false;
        *into = *expanded->value();
        return true;
    };
    auto expandInto = [&](const auto& from, auto* into) -> bool {
        for (const TAGPValue& child : from)
            if (!expandOne(child, into->Add())) return false;
        return true;
    };
    bool ok = true;
    if (value.type() == TAGPValue::LIST) ok = expandInto(value.list_item(), built.mutable_list_item());
    if (value.type() == TAGPValue::TEMPLATE) ok = expandInto(value.template_token(), built.mutable_template_token());
    if (value.type() == TAGPValue::MAP) {
        // Key and value of each entry in turn, so the first failure in that
        // order stops the expansion.
        for (int i = 0; ok && i < value.map_key_size(); ++i)
            ok = expandOne(value.map_key(i), built.add_map_key()) &&
                 expandOne(value.map_value(i), built.add_map_value());
    }
    if (!ok) return failureValue();
    return TAGPValueAndStatic::valueWithValue(std::make_shared<const TAGPValue>(std::move(built)), false);
}

Ref<TAGPValueAndStatic> TAGRuntime::expandMacroReferenceValue(const TAGPValue& value, TAGPendingMacros& pending) {
    const std::string& name = value.macro_reference();
    if (static_cast<std::size_t>(value.escaping_size()) > TAGValueEscapeUtil::kMaxEscapings) {
        TAGLimits::refuse("Macro reference " + TAGLimits::excerpt(name), TAGLimits::kEscapings,
                          static_cast<std::size_t>(value.escaping_size()));
        return failureValue();
    }
    if (pending.count(name)) {
        std::string previous = "{";
        for (const auto& p : pending) previous += p + ", ";
        previous += "}";
        TAGLog::error(
            platform::format("Macro cycle detected.  Current macro reference: %s.  Previous macro reference: %s.",
                             TAGLimits::excerpt(name).c_str(), TAGLimits::excerpt(previous).c_str()));
        return failureValue();
    }
    pending.insert(name);
    auto r = evaluateMacroReferenceWithCycleDetection(name, pending);
    pending.erase(name);
    // Escaping a failure would turn it into an ordinary value and hide it.
    if (r.get() == failureValue()) return r;
    // Each escaping gives a new string of up to three bytes for each byte it
    // escapes, charged before it is made.
    for (int escaping : value.escaping()) {
        if (!spend(3 * approximateSize(*r->value()))) return failureValue();
        r = TAGValueEscapeUtil::applyEscaping(escaping, r.get());
    }
    return r;
}

void TAGRuntime::pushUnevaluatedValueToDataLayer(const TAGPValuePtr& value, TAGPendingMacros& pending) {
    if (!value || !_dataLayer) return;
    auto expanded = expandMacrosForValue(value, pending);
    if (expanded == failureValue()) return;
    platform::Object* object = TAGTypes::valueToObject(expanded->value());
    if (auto* map = dynamic_cast<TAGDictionary*>(object)) {
        _dataLayer->push(map);
    } else if (auto* list = dynamic_cast<TAGArray*>(object)) {
        for (const auto& element : list->objects()) {
            if (auto* item = dynamic_cast<TAGDictionary*>(element.get()))
                _dataLayer->push(item);
            else
                TAGLog::warning("pushAfterEvaluate: value not a Map or List");
        }
    }
}
