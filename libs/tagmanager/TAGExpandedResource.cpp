/*
 * Resolves a resource message, whose parts name each other by table index, into objects that hold
 * their parts directly. expandResource drives it: table counts are checked first, then an Expander
 * turns the values into self-contained copies, then tags, predicates and macros become function
 * calls, and last the rules pick their calls from those lists. Each step reads what the one before
 * it left, so the order is fixed. A bad index, a cycle or a broken limit throws
 * kTAGInvalidResourceException, so a caller gets a whole result or none.
 */
#include "tagmanager/TAGExpandedResource.h"

#include <cinttypes>
#include <utility>

#include "platform/foundation/Exception.h"
#include "platform/foundation/Log.h"
#include "tagmanager/TAGExpandedResourceBuilder.h"
#include "tagmanager/util/TAGLimits.h"
#include "tagmanager/util/TAGLog.h"

using tagmanager::TAGPFunctionCall;
using tagmanager::TAGPResource;
using tagmanager::TAGPRule;
using tagmanager::TAGPServingValue;
using tagmanager::TAGPValue;

// ---- TAGExpandedFunctionCall

TAGPValuePtr TAGExpandedFunctionCall::propertyForKey(const std::string& key) const {
    // Null means either that the key is missing or that it was stored with a null value; the two
    // look the same to the caller.
    auto found = _properties.find(key);
    return found == _properties.end() ? nullptr : found->second;
}

// Adds the key when it is new and replaces its value otherwise. Only this object's map changes: a
// call made earlier by copy() keeps the value it had.
void TAGExpandedFunctionCall::updateCacheablePropertyWithValue(TAGPValuePtr value, const std::string& key) {
    _properties[key] = std::move(value);
}

// Counts key text plus the serialized size of the values: a 5-byte key with a 12-byte value adds
// 17. A null value adds only its key. Map overhead and _pushAfterEvaluate are left out, and a
// value shared with other calls is counted in full in each of them.
std::size_t TAGExpandedFunctionCall::approximateByteSize() const {
    std::size_t size = 0;
    for (const auto& [key, value] : _properties) size += key.size() + (value ? value->ByteSizeLong() : 0);
    return size;
}

// The map is copied but the values are shared, which works because they are const: an update
// replaces a pointer in one map and leaves the other alone. leak() hands the reference to the
// caller, who must release it.
platform::Object* TAGExpandedFunctionCall::copy() const {
    auto copy = platform::make<TAGExpandedFunctionCall>();
    copy->_properties = _properties;
    copy->_pushAfterEvaluate = _pushAfterEvaluate;
    return copy.leak();
}

namespace {

std::string describeResource(const TAGPValuePtr& value) { return value ? value->ShortDebugString() : "(null)"; }

// Calls are joined by ", " inside brackets, so two give "(a, b)" and an empty list gives "()". The
// entries are dereferenced unchecked and must not be null.
std::string describeResource(const TAGExpandedFunctionCalls& calls) {
    std::string text = "(";
    for (std::size_t i = 0; i < calls.size(); ++i) text += (i ? ", " : "") + calls[i]->description();
    return text + ")";
}

}  // namespace

std::string TAGExpandedFunctionCall::description() const {
    std::string properties = "{";
    for (const auto& [key, value] : _properties) properties += key + " = " + describeResource(value) + "; ";
    properties += "}";
    return "Properties: " + properties + " pushAfterEvaluate: " + describeResource(_pushAfterEvaluate);
}

// ---- TAGExpandedRule

std::string TAGExpandedRule::description() const {
    return "Positive predicates: " + describeResource(_positivePredicates) +
           "  Negative predicates: " + describeResource(_negativePredicates) +
           "  Add tags: " + describeResource(_addTags) + "  Remove tags: " + describeResource(_removeTags) +
           "  Add macros: " + describeResource(_addMacros) + "  Remove macros: " + describeResource(_removeMacros);
}

// ---- TAGExpandedResource

const TAGExpandedFunctionCalls& TAGExpandedResource::macrosByName(const std::string& name) const {
    // Never destroyed: macros are looked up on any thread until the process ends.
    static const TAGExpandedFunctionCalls& none = *new TAGExpandedFunctionCalls();
    // An unknown name gets the shared empty list, so callers can loop over the result without a
    // test. A reference to a found list points into _macros and lasts no longer than this
    // resource.
    auto found = _macros.find(name);
    return found == _macros.end() ? none : found->second;
}

std::string TAGExpandedResource::description() const {
    std::string rules = "(";
    for (std::size_t i = 0; i < _rules.size(); ++i) rules += (i ? ", " : "") + _rules[i]->description();
    rules += ")";
    std::string macros = "{";
    for (const auto& [name, calls] : _macros) macros += name + " = " + describeResource(calls) + "; ";
    macros += "}";
    return "Rules: " + rules + "  Macros: " + macros + "  Version: " + _version +
           platform::format(" Format: %d", _resourceFormatVersion);
}

// ---- TAGResourceUtil

void TAGResourceUtil::logAndThrow(const std::string& message) {
    // The detail goes to the log alone; the exception carries a fixed reason. Callers rely on this
    // not returning: checkedIndex casts the index right after its check, and the last cases of
    // expandValue leave no result.
    TAGLog::error(message);
    throw platform::Exception(kTAGInvalidResourceException, "Resource is invalid");
}

std::string TAGResourceUtil::summary(const TAGPResource& resource) {
    return platform::format("version \"%s\", %d rules, %d tags, %d macros, %d predicates, %d values, %zu bytes",
                            TAGLimits::excerpt(resource.version()).c_str(), resource.rule_size(), resource.tag_size(),
                            resource.macro_size(), resource.predicate_size(), resource.value_size(),
                            resource.ByteSizeLong());
}

namespace {

// The limit's name travels in the exception, under kRefusedLimit, so a catcher can tell a resource
// that is too big from a malformed one: both have the same exception name and reason. Nothing is
// logged here, for callers whose check has already written the line.
[[noreturn]] void throwRefused(const TAGLimit& limit) {
    throw platform::Exception(kTAGInvalidResourceException, "Resource is invalid",
                              {{TAGResourceUtil::kRefusedLimit, limit.name}});
}

}  // namespace

// For limits found broken during expansion, where no line has been written yet; actual is the size
// that went past the limit.
void TAGResourceUtil::refuseAndThrow(const TAGLimit& limit, std::size_t actual) {
    TAGLimits::refuse("Container", limit, actual);
    throwRefused(limit);
}

// Starts an expanded value with what does not depend on its children. The child lists stay empty
// for the caller to fill, and the ServingValue extension is not carried over, so the table indexes
// do not reach the expanded value.
TAGPValue TAGResourceUtil::valueBuilderBasedOnValue(const TAGPValue& value) {
    TAGPValue result;
    result.set_type(value.type());
    result.mutable_escaping()->CopyFrom(value.escaping());
    if (value.contains_references()) result.set_contains_references(true);
    return result;
}

// When the extension is absent, protobuf returns its default instance, not an error;
// requireServing is the variant that insists on it. The reference lives as long as value does.
const TAGPServingValue& TAGResourceUtil::servingValue(const TAGPValue& value) {
    return value.GetExtension(TAGPServingValue::ext);
}

namespace {

// Index checks: a signed index from the wire is out of bounds when negative
// or not below the count.
std::size_t checkedIndex(std::int64_t index, std::size_t count, const char* listName) {
    // The sign is tested before the cast, since -1 as unsigned would be a huge number and the
    // message should show the index as sent. With a count of 3, indexes 0 to 2 pass while -1 and 3
    // throw; with a count of 0 nothing passes.
    if (index < 0 || static_cast<std::uint64_t>(index) >= count)
        TAGResourceUtil::logAndThrow(
            platform::format("Index out of bounds detected: %" PRId64 " in %s", index, listName));
    return static_cast<std::size_t>(index);
}

// One expansion of a resource: the values expanded so far, each once.
class Expander {
public:
    // One slot per value, so an index into the resource's value table is also the index into
    // _expanded and _sizes. The resource is held by reference and must outlive the expander.
    explicit Expander(const TAGPResource& resource)
        : _resource(resource), _expanded(resource.value_size()), _sizes(resource.value_size(), 0) {}

    // Works depth first: children are expanded, and their sizes added, before the value that
    // copies them is built. pending holds the indexes still open between the starting value and
    // this one. If value 0 lists value 1 and value 1 lists value 0, the second request for 0 finds
    // pending at {0, 1} and throws.
    TAGPValuePtr expandValue(std::int64_t index, std::set<std::size_t>& pending) {
        if (index >= 0 && pending.count(static_cast<std::size_t>(index))) {
            std::string previous = "{";
            for (std::size_t p : pending) previous += platform::format("%zu, ", p);
            previous += "}";
            TAGResourceUtil::logAndThrow(platform::format("Value cycle detected.  Current value reference: %" PRId64
                                                          ".  Previous value references: %s.",
                                                          index, previous.c_str()));
        }
        // Negative indexes skip the cycle test above and are reported here.
        const std::size_t i = checkedIndex(index, _expanded.size(), "value");
        // A value used in many places is expanded once and its pointer shared; returning here also
        // keeps it from being added to _totalSize again.
        if (_expanded[i]) return _expanded[i];
        // Bounds the recursion, and with it the stack. pending holds the values open above this
        // one, so with a limit of 3 the fourth value on the path is refused and reported as 4.
        if (pending.size() >= TAGResourceUtil::kMaxValueNesting)
            TAGResourceUtil::refuseAndThrow(TAGLimits::kValueNesting, pending.size() + 1);

        const TAGPValue& v = _resource.value(static_cast<int>(i));
        // Must come before any child is expanded, or a child that refers back to this value would
        // not be seen as a cycle.
        pending.insert(i);
        // Only the value's own share, measured on the unexpanded message; addChildSize adds the
        // children as they are expanded.
        _sizes[i] = sizeof(TAGPValue) + v.ByteSizeLong();
        TAGPValuePtr result;
        switch (v.type()) {
            // These types are copied whole, as no index in them is followed.
            case TAGPValue::STRING:
            case TAGPValue::FUNCTION_ID:
            case TAGPValue::INTEGER:
            case TAGPValue::BOOLEAN: result = std::make_shared<const TAGPValue>(v); break;
            case TAGPValue::LIST: {
                const TAGPServingValue& serving = requireServing(v);
                TAGPValue built = TAGResourceUtil::valueBuilderBasedOnValue(v);
                // expandChildren finishes the whole list before the first item is copied, so a
                // list over budget throws while its children are still only shared pointers.
                for (const auto& item : expandChildren(i, serving.list_item(), pending)) *built.add_list_item() = *item;
                result = std::make_shared<const TAGPValue>(std::move(built));
                break;
            }
            case TAGPValue::MAP: {
                const TAGPServingValue& serving = requireServing(v);
                // Keys and values pair up by position, so 2 keys with 3 values would leave a value
                // without a key. Checked before either list is expanded.
                if (serving.map_key_size() != serving.map_value_size())
                    TAGResourceUtil::logAndThrow(platform::format("Uneven map keys (%d) and map values (%d)",
                                                                  serving.map_key_size(), serving.map_value_size()));
                TAGPValue built = TAGResourceUtil::valueBuilderBasedOnValue(v);
                // Keys and values count towards the same budget, that of value i.
                for (const auto& key : expandChildren(i, serving.map_key(), pending)) *built.add_map_key() = *key;
                for (const auto& item : expandChildren(i, serving.map_value(), pending)) *built.add_map_value() = *item;
                result = std::make_shared<const TAGPValue>(std::move(built));
                break;
            }
            case TAGPValue::MACRO_REFERENCE: {
                const TAGPServingValue& serving = requireServing(v);
                if (!serving.has_macro_name_reference()) TAGResourceUtil::logAndThrow("Missing macro name reference");
                TAGPValue built = TAGResourceUtil::valueBuilderBasedOnValue(v);
                // The name is itself a value in the table. It is expanded like any other and then
                // flattened to text, so the result holds a plain string and no reference to
                // follow.
                built.set_macro_reference(
                    TAGTypes::valueToString(expandValue(serving.macro_name_reference(), pending))->string());
                // The name is a copy of the value it is read from.
                addChildSize(i, static_cast<std::size_t>(serving.macro_name_reference()));
                result = std::make_shared<const TAGPValue>(std::move(built));
                break;
            }
            case TAGPValue::TEMPLATE: {
                const TAGPServingValue& serving = requireServing(v);
                TAGPValue built = TAGResourceUtil::valueBuilderBasedOnValue(v);
                for (const auto& token : expandChildren(i, serving.template_token(), pending))
                    *built.add_template_token() = *token;
                result = std::make_shared<const TAGPValue>(std::move(built));
                break;
            }
            // A tag reference ends the expansion, as an unknown type does. Neither case needs a
            // break, because logAndThrow always throws.
            case TAGPValue::TAG_REFERENCE:
                TAGLog::warning("Tag type of TagReference shouldn't be present");
                TAGResourceUtil::logAndThrow("Invalid value: " + TAGLimits::excerpt(v.ShortDebugString()));
            default: TAGResourceUtil::logAndThrow("Invalid value: " + TAGLimits::excerpt(v.ShortDebugString()));
        }
        _expanded[i] = result;
        // Closed again, so that a sibling may name the same value: in a list of items 4 and 4, the
        // second 4 comes from _expanded, and would look like a cycle if 4 were still pending.
        pending.erase(i);
        // Each value adds its full size once, copies of children included. A leaf of 100 bytes
        // held twice by a list with 150 of its own makes the list 350 and the total 450.
        _totalSize += _sizes[i];
        if (_totalSize > kMaxTotalBytes)
            TAGResourceUtil::refuseAndThrow(TAGLimits::kExpandedBytes, static_cast<std::size_t>(_totalSize));
        return result;
    }

    // Covers values that nothing refers to as well, so one malformed value refuses the resource
    // even if it is unused. Afterwards no slot of _expanded is null, which expandFunctionCall
    // depends on.
    void expandAllValues() {
        for (std::size_t i = 0; i < _expanded.size(); ++i) {
            std::set<std::size_t> pending;
            expandValue(static_cast<std::int64_t>(i), pending);
        }
    }

    // Call only after expandAllValues: values are read from _expanded and not expanded on demand.
    // Each property takes two steps: the call's index picks a property, whose own two indexes pick
    // a key and a value. A property with key 0 and value 5 stores _expanded[5] under the text of
    // key 0.
    platform::Ref<TAGExpandedFunctionCall> expandFunctionCall(const TAGPFunctionCall& call) {
        auto builder = TAGExpandedFunctionCallBuilder::builder();
        for (std::int32_t index : call.property()) {
            const auto& property =
                _resource.property(static_cast<int>(checkedIndex(index, _resource.property_size(), "properties")));
            const std::string& key =
                _resource.key(static_cast<int>(checkedIndex(property.key(), _resource.key_size(), "keys")));
            // Copies the pointer, not the value, so calls that use the same value share it.
            TAGPValuePtr value = _expanded[checkedIndex(property.value(), _expanded.size(), "values")];
            // This key is an instruction kept in its own field, so it does not show up among the
            // properties.
            if (key == "push_after_evaluate")
                builder->setPushAfterEvaluate(std::move(value));
            else
                builder->addPropertyWithValue(std::move(value), key);
        }
        return builder->build();
    }

private:
    // Each value holds copies of its children, so a value shared at every
    // level doubles in size per level, and a small resource of many such
    // values would fill memory. Sizes approximate memory (each value's own
    // bytes and the size of a message); the sizes of a value's children are
    // added up before its copy is made, and a value past its budget, or a
    // resource whose values together pass theirs, is refused.
    static constexpr std::size_t kMaxValueBytes = TAGLimits::kExpandedValueBytes.value;
    static constexpr std::size_t kMaxTotalBytes = TAGLimits::kExpandedBytes.value;

    // Returns the children in the order of their indexes. An index that appears twice is counted
    // twice, since the caller will copy it twice.
    template <class Indexes>
    std::vector<TAGPValuePtr> expandChildren(std::size_t i, const Indexes& indexes, std::set<std::size_t>& pending) {
        std::vector<TAGPValuePtr> children;
        children.reserve(indexes.size());
        for (std::int32_t index : indexes) {
            children.push_back(expandValue(index, pending));
            // Has to follow expandValue, which rejects a bad index before this cast and leaves the
            // child's size complete, its own children included.
            addChildSize(i, static_cast<std::size_t>(index));
        }
        return children;
    }

    // Value i holds a copy of value `child`, expanded.
    void addChildSize(std::size_t i, std::size_t child) {
        // Checked after each addition, so a long list stops at the first child that passes the
        // budget.
        _sizes[i] += _sizes[child];
        if (_sizes[i] > kMaxValueBytes)
            TAGResourceUtil::refuseAndThrow(TAGLimits::kExpandedValueBytes, static_cast<std::size_t>(_sizes[i]));
    }

    // Without this check a list that lacks its extension would read the default ServingValue and
    // come out as an empty list instead of being refused.
    static const TAGPServingValue& requireServing(const TAGPValue& v) {
        if (!v.HasExtension(TAGPServingValue::ext))
            TAGResourceUtil::logAndThrow("Expected a ServingValue and didn't get one");
        return TAGResourceUtil::servingValue(v);
    }

    const TAGPResource& _resource;
    std::vector<TAGPValuePtr> _expanded;  // null until expanded
    // Approximate bytes of each value once expanded; children are counted
    // after their own expansion, so a value's size is known before its copy.
    std::vector<std::uint64_t> _sizes;
    std::uint64_t _totalSize = 0;  // of the values expanded so far
};

// The rule's six lists differ only in their source table and in the builder method that takes the
// call, hence the member pointer. The call passed on is the one in the table, so rules that name
// the same index are given the same object.
template <class Indexes>
void appendCalls(const Indexes& indexes, const TAGExpandedFunctionCalls& from, const char* listName,
                 TAGExpandedRuleBuilder& builder,
                 void (TAGExpandedRuleBuilder::*append)(platform::Ref<TAGExpandedFunctionCall>)) {
    for (std::int32_t index : indexes) (builder.*append)(from[checkedIndex(index, from.size(), listName)]);
}

// An index has meaning only within its own table: add_tag 0 and add_macro 0 are different calls.
// Positive and negative predicates share one table, as do the add and remove lists of tags and of
// macros.
platform::Ref<TAGExpandedRule> expandRule(const TAGPRule& rule, const TAGExpandedFunctionCalls& tags,
                                          const TAGExpandedFunctionCalls& macros,
                                          const TAGExpandedFunctionCalls& predicates) {
    auto builder = TAGExpandedRuleBuilder::builder();
    appendCalls(rule.positive_predicate(), predicates, "predicates", *builder,
                &TAGExpandedRuleBuilder::addPositivePredicate);
    appendCalls(rule.negative_predicate(), predicates, "predicates", *builder,
                &TAGExpandedRuleBuilder::addNegativePredicate);
    appendCalls(rule.add_tag(), tags, "tags", *builder, &TAGExpandedRuleBuilder::addAddTag);
    appendCalls(rule.remove_tag(), tags, "tags", *builder, &TAGExpandedRuleBuilder::addRemoveTag);
    appendCalls(rule.add_macro(), macros, "macros", *builder, &TAGExpandedRuleBuilder::addAddMacro);
    appendCalls(rule.remove_macro(), macros, "macros", *builder, &TAGExpandedRuleBuilder::addRemoveMacro);
    return builder->build();
}

}  // namespace

namespace {

// The first limit of the tables the resource breaks, refused with its line;
// null when it breaks none.
const TAGLimit* resourceLimitBroken(const TAGPResource& resource) {
    // The pairs hold references, so the pointer returned is to the limit in TAGLimits and stays
    // valid after this array is gone; pairs holding copies would leave it dangling.
    const std::pair<const TAGLimit&, int> counts[] = {{TAGLimits::kRules, resource.rule_size()},
                                                      {TAGLimits::kTags, resource.tag_size()},
                                                      {TAGLimits::kMacros, resource.macro_size()},
                                                      {TAGLimits::kPredicates, resource.predicate_size()}};
    // Stops at the first broken limit, so a resource with too many rules and too many macros gets
    // one line, about the rules.
    for (const auto& [limit, count] : counts)
        if (!TAGLimits::within("Container", limit, static_cast<std::size_t>(count))) return &limit;
    return nullptr;
}

}  // namespace

// Not a silent test: a false answer has also logged its line. True covers the four table counts
// only; expansion can still refuse the resource for its values' nesting or size.
bool TAGResourceUtil::withinLimits(const TAGPResource& resource) { return !resourceLimitBroken(resource); }

TAGExpandedResource* TAGResourceUtil::expandResource(const TAGPResource& resource) {
    // The check has already logged the refusal, so this throws without a second line, and before
    // any memory is spent on expansion.
    if (const TAGLimit* broken = resourceLimitBroken(resource)) throwRefused(*broken);
    Expander expander(resource);
    expander.expandAllValues();

    auto result = TAGExpandedResourceBuilder::builder();
    // Kept in the order of the resource's tables, because rules name calls by position.
    TAGExpandedFunctionCalls tags, predicates, macros;
    for (const auto& call : resource.tag()) tags.push_back(expander.expandFunctionCall(call));
    for (const auto& call : resource.predicate()) predicates.push_back(expander.expandFunctionCall(call));
    for (const auto& call : resource.macro()) {
        macros.push_back(expander.expandFunctionCall(call));
        // The same object goes to the result's macros and to the list the rules draw on.
        result->addMacro(macros.back());
    }
    // Needs the three lists complete, since a rule may name any entry in them.
    for (const auto& rule : resource.rule()) result->addRule(expandRule(rule, tags, macros, predicates));
    result->setVersion(resource.version());
    result->setResourceFormatVersion(resource.resource_format_version());
    // The builder's reference passes to the autorelease pool, so a caller that keeps the result
    // must retain it.
    return platform::autorelease(result->build().leak());
}
