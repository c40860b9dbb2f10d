#include "tagmanager/util/TAGObjects.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tagmanager/util/TAGBoolean.h"

namespace tag_objects_test_cpp {

using platform::Object;
using platform::Ref;

namespace {

Ref<Object> str(const std::string& s) { return TAGString::stringWithString(s); }
Ref<Object> num(std::int64_t n) { return TAGNumber::numberWithLongLong(n); }
Ref<Object> real(double d) { return TAGNumber::numberWithDouble(d); }
Ref<Object> list(std::vector<Ref<Object>> items) { return TAGArray::arrayWithObjects(std::move(items)); }
Ref<Object> map(const std::vector<std::pair<Ref<Object>, Ref<Object>>>& entries) {
    Ref<TAGDictionary> made(TAGDictionary::dictionary());
    for (const auto& [key, value] : entries) made->setObject(value, key);
    return made;
}

}  // namespace

// Lists and maps hash by what they hold, as they compare: equal values hash
// alike (a map whatever the order of its entries, a number whatever its
// kind), and values that differ anywhere inside hash apart.
TEST(TAGObjects, ListsAndMapsHashByTheirContents) {
    struct Case {
        const char* what;
        Ref<Object> a, b;
        bool equal;
    };
    const Case cases[] = {
        {"one-element lists", list({str("k0")}), list({str("k0")}), true},
        {"one-element lists that differ", list({str("k0")}), list({str("k1")}), false},
        {"lists in another order", list({str("a"), str("b")}), list({str("b"), str("a")}), false},
        {"maps in another order", map({{str("a"), num(1)}, {str("b"), num(2)}}),
         map({{str("b"), num(2)}, {str("a"), num(1)}}), true},
        {"maps with values swapped", map({{str("a"), num(1)}, {str("b"), num(2)}}),
         map({{str("a"), num(2)}, {str("b"), num(1)}}), false},
        {"numbers of two kinds", list({num(1)}), list({real(1.0)}), true},
        {"an empty list and map", list({}), map({}), false},
        {"a list and the list of it", list({str("x")}), list({list({str("x")})}), false},
        {"not a number", real(std::nan("")), real(std::nan("")), true},
        {"lists of not a number", list({real(std::nan(""))}), list({real(std::nan(""))}), true},
        {"maps as keys of maps, deep inside", map({{map({{list({str("x"), num(1)}), TAGBoolean::yes()}}), str("v")}}),
         map({{map({{list({str("x"), num(1)}), TAGBoolean::yes()}}), str("v")}}), true},
        {"maps as keys of maps that differ deep inside",
         map({{map({{list({str("x"), num(1)}), TAGBoolean::yes()}}), str("v")}}),
         map({{map({{list({str("x"), num(2)}), TAGBoolean::yes()}}), str("v")}}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.a->isEqual(c.b.get()), c.equal);
        EXPECT_EQ(c.b->isEqual(c.a.get()), c.equal);
        if (c.equal)
            EXPECT_EQ(c.a->hash(), c.b->hash());
        else
            EXPECT_NE(c.a->hash(), c.b->hash());
    }
}

// Keys of one shape that differ only inside spread over the hashes: none
// falls into a bucket with many others.
TEST(TAGObjects, KeysOfOneShapeSpreadOverTheHashes) {
    constexpr int kKeys = 10'000;
    struct Shape {
        const char* what;
        Ref<Object> (*key)(int i);
    };
    const Shape shapes[] = {
        {"one-element lists", [](int i) { return list({str("k" + std::to_string(i))}); }},
        {"maps",
         [](int i) {
             return map({{str("k"), num(i)}});
         }},
        {"lists that differ last",
         [](int i) {
             return list({str("same"), str("same"), num(i)});
         }},
        {"maps in lists",
         [](int i) {
             return list({map({{num(i), str("v")}})});
         }},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.what);
        std::unordered_set<std::size_t> hashes;
        Ref<TAGDictionary> keyed(TAGDictionary::dictionary());
        for (int i = 0; i < kKeys; ++i) {
            platform::AutoreleasePool pool;
            Ref<Object> key = shape.key(i);
            hashes.insert(key->hash());
            keyed->setObject(str("x"), key);
        }
        EXPECT_GE(hashes.size(), static_cast<std::size_t>(kKeys - 2));
        EXPECT_EQ(keyed->count(), static_cast<std::size_t>(kKeys));
        EXPECT_TRUE(keyed->objectForKey(shape.key(kKeys / 2).get()));
    }
}

// A list that holds itself, or one that holds a shared part many times over,
// hashes in bounded time, and as the same list hashes every time.
TEST(TAGObjects, ValuesThatShareTheirPartsHashInBoundedTime) {
    Ref<TAGArray> itself(TAGArray::array());
    itself->addObject(itself);
    const std::size_t once = itself->hash();
    EXPECT_EQ(itself->hash(), once);
    itself->replaceObjectAtIndex(0, TAGNull::null());  // so that it can go

    // Each level twice the one below: 2^60 leaves.
    Ref<Object> shared = str("leaf");
    for (int level = 0; level < 60; ++level) shared = list({shared, shared});
    EXPECT_EQ(shared->hash(), shared->hash());
}

}  // namespace tag_objects_test_cpp
