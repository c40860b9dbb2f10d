// Builds a served container resource in a test, table by table, by name
// rather than by index, and expands it for a runtime.
//
//   tag_test::ResourceBuilder b;
//   int tag = b.call(tag_test::ResourceBuilder::kTag, "_img", {{"url", b.str("http://127.0.0.1/p")}});
//   b.rule({.addTags = {tag}});
//   auto runtime = TAGRuntime::runtimeWithResource(b.expand(), layer, nullptr, nullptr);
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tagmanager/TAGExpandedResource.h"
#include "tagmanager/proto/TAGPMessages.h"

namespace tag_test {

using tagmanager::TAGPResource;
using tagmanager::TAGPValue;

// Builds a served resource table by table, by name rather than by index.
class ResourceBuilder {
public:
    // Picks the table that call() appends to. Each table counts its own indexes, so the first tag
    // and the first macro are both 0.
    enum Table { kMacro, kPredicate, kTag };

    // Appends even when the string is already present: on an empty table, calling this twice with
    // the same text returns 0 and then 1.
    int str(const std::string& s) {
        TAGPValue v;
        v.set_type(TAGPValue::STRING);
        v.set_string(s);
        return add(v);
    }
    int fid(const std::string& id) {
        TAGPValue v;
        v.set_type(TAGPValue::FUNCTION_ID);
        v.set_function_id(id);
        return add(v);
    }
    int boolean(bool b) {
        TAGPValue v;
        v.set_type(TAGPValue::BOOLEAN);
        v.set_boolean(b);
        return add(v);
    }
    // Adds two values, the macro's name and then the reference that points to it. On an empty
    // table the name lands at 0 and 1 is returned. The name is not looked up, so the macro may be
    // added later.
    int ref(const std::string& macro, std::vector<TAGPValue::Escaping> escapings = {}) {
        const int name = str(macro);
        TAGPValue v;
        v.set_type(TAGPValue::MACRO_REFERENCE);
        v.set_contains_references(true);
        for (auto e : escapings) v.add_escaping(e);
        v.MutableExtension(tagmanager::TAGPServingValue::ext)->set_macro_name_reference(name);
        return add(v);
    }
    // Items are indexes returned by the other value methods. LIST stores them as list items; any
    // other type stores them as template tokens.
    int list(std::vector<int> items, TAGPValue::Type type = TAGPValue::LIST) {
        TAGPValue v;
        v.set_type(type);
        // Set even when the items are plain strings, since they are held as indexes into the value
        // table and not inline.
        v.set_contains_references(true);
        for (int i : items) {
            auto* ext = v.MutableExtension(tagmanager::TAGPServingValue::ext);
            type == TAGPValue::LIST ? ext->add_list_item(i) : ext->add_template_token(i);
        }
        return add(v);
    }
    // Keys and values go into two parallel lists, so pair n sits at position n of both. A string
    // key must first be added with str().
    int map(std::vector<std::pair<int, int>> entries) {
        TAGPValue v;
        v.set_type(TAGPValue::MAP);
        v.set_contains_references(true);
        auto* ext = v.MutableExtension(tagmanager::TAGPServingValue::ext);
        for (auto [k, value] : entries) {
            ext->add_map_key(k);
            ext->add_map_value(value);
        }
        return add(v);
    }
    // A call of `function` with the given properties (key name, value index).
    int call(Table table, const std::string& function, std::vector<std::pair<std::string, int>> properties) {
        auto* f = table == kMacro ? _resource.add_macro()
                  : table == kTag ? _resource.add_tag()
                                  : _resource.add_predicate();
        // Holds 0 for every call; the function is told by the "function" property added below.
        f->set_function(0);
        properties.insert(properties.begin(), {"function", fid(function)});
        for (auto& [key, value] : properties) {
            auto* p = _resource.add_property();
            p->set_key(keyIndex(key));
            p->set_value(value);
            // Property entries are not shared between calls, only key names are.
            f->add_property(_resource.property_size() - 1);
        }
        // The new entry is the last of its table, so the third tag returns 2, which is the number
        // a rule lists.
        return (table == kMacro ? _resource.macro_size()
                : table == kTag ? _resource.tag_size()
                                : _resource.predicate_size()) -
               1;
    }
    // Since call() then puts "function" in front, the stored order is function, instance_name,
    // then the caller's properties.
    int macro(const std::string& name, const std::string& function,
              std::vector<std::pair<std::string, int>> properties) {
        properties.insert(properties.begin(), {"instance_name", str(name)});
        return call(kMacro, function, std::move(properties));
    }
    // The empty defaults let a caller name just the lists it needs. The numbers are indexes that
    // call() or macro() returned for the matching table.
    struct Rule {
        std::vector<int> positive = {}, negative = {}, addTags = {}, removeTags = {}, addMacros = {}, removeMacros = {};
    };
    void rule(const Rule& r) {
        auto* rule = _resource.add_rule();
        for (int i : r.positive) rule->add_positive_predicate(i);
        for (int i : r.negative) rule->add_negative_predicate(i);
        for (int i : r.addTags) rule->add_add_tag(i);
        for (int i : r.removeTags) rule->add_remove_tag(i);
        for (int i : r.addMacros) rule->add_add_macro(i);
        for (int i : r.removeMacros) rule->add_remove_macro(i);
    }
    // Leaves the builder unchanged, so a test can add more and expand again.
    platform::Ref<TAGExpandedResource> expand() const { return TAGResourceUtil::expandResource(_resource); }
    // The resource as a serving endpoint sends it.
    const TAGPResource& resource() const { return _resource; }

private:
    // Entries are only ever appended, so an index handed out earlier stays valid.
    int add(const TAGPValue& v) {
        *_resource.add_value() = v;
        return _resource.value_size() - 1;
    }
    // Reuses the index of a known key: "function" and "url" become 0 and 1 at the first tag and
    // are found again at the second.
    int keyIndex(const std::string& key) {
        for (int i = 0; i < _resource.key_size(); ++i)
            if (_resource.key(i) == key) return i;
        _resource.add_key(key);
        return _resource.key_size() - 1;
    }
    TAGPResource _resource;
};

}  // namespace tag_test
