/*
 * Pins down the behaviour of KNArray, of the knArray and knCArray record functions and of KNArray
 * in keyed archives. Tests fill small arrays with Box elements and then compare either pointers,
 * through contents(), or numbers, through values(), depending on whether identity or order
 * matters. Ownership is checked through retain counts, where the test's own Ref accounts for one
 * and each array slot for one more. The archive tests at the end use a named element whose class
 * has to be registered before anything is decoded.
 */
#include "knot2d/support/KNArray.h"

#include <gtest/gtest.h>

#include "support/TestSupport.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "knot2d/support/knCArray.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/Log.h"

namespace kn_array_test_cpp {

namespace {

using knot_test::assertionReason;

using platform::Object;
using platform::Ref;

// A value-like element: equal when the values are, with an optional tag to
// tell equal elements apart after a sort.
class Box : public Object {
public:
    explicit Box(int v, int tag = 0) : value(v), tag(tag) {}
    // Only the value counts, so boxes with different tags are equal. The cast gives null for a
    // null or foreign object, which then compares unequal.
    bool isEqual(const Object* other) const override {
        auto* b = dynamic_cast<const Box*>(other);
        return b && b->value == value;
    }
    // Returns exactly 1 for "greater", which the insertion sorts depend on: they swap on 1 and on
    // no other positive result.
    int compare(Box* other) { return value < other->value ? -1 : value > other->value ? 1 : 0; }
    void poke() {
        pokes += 1;
        // The callback is taken out of the member before it runs, so it fires once, even if it
        // leads to another poke of the same box.
        if (onPoke) std::exchange(onPoke, nullptr)();
    }
    // Keeps a bare pointer without a retain, so the argument has to outlive the checks made on it.
    void pokeWith(Object* o) { pokedWith.push_back(o); }
    void collect(Object* o) { collected.push_back(static_cast<Box*>(o)->value); }

    int value;
    int tag;
    int pokes = 0;
    std::vector<Object*> pokedWith;
    std::vector<int> collected;
    // Run from poke(): lets a test change the array during a perform.
    std::function<void()> onPoke;
};

Ref<Box> box(int v, int tag = 0) { return platform::make<Box>(v, tag); }

// The default of 2 is small on purpose for tests with three elements: the third append has to grow
// the buffer.
Ref<KNArray> makeArray(std::uint64_t capacity = 2) {
    auto a = platform::make<KNArray>([&](KNArray& o) { return o.initWithCapacity(capacity); });
    return a;
}

// Copies the element pointers, so comparing two results tests identity: equal but distinct boxes
// make them differ.
std::vector<Object*> contents(const KNArray* a) { return std::vector<Object*>(a->begin(), a->end()); }

std::vector<int> values(const KNArray* a) {
    std::vector<int> v;
    for (Object* o : *a) v.push_back(static_cast<Box*>(o)->value);
    return v;
}

// Receives the addresses of two slots, as a qsort comparator does, and not the elements. Each
// argument is therefore a pointer to a Box pointer and needs one extra dereference.
int compareSlots(const void* a, const void* b) {
    auto* x = *static_cast<Box* const*>(a);
    auto* y = *static_cast<Box* const*>(b);
    return x->value < y->value ? -1 : x->value > y->value ? 1 : 0;
}

// Receives the elements themselves, unlike compareSlots. The context must point to an int, which
// counts the calls so that a test can tell whether the comparator was asked at all.
int compareObjects(Object* a, Object* b, void* context) {
    *static_cast<int*>(context) += 1;
    return static_cast<Box*>(a)->compare(static_cast<Box*>(b));
}

TEST(KNArrayTest, CapacityStartsAtOneAndGrowsByDoubling) {
    platform::AutoreleasePool pool;
    KNArray* a = KNArray::arrayWithCapacity(0);
    EXPECT_EQ(a->capacity(), 1u);
    auto x = box(1), y = box(2), z = box(3);
    // A requested capacity of 0 became 1. The first object fits, the second doubles 1 to 2 and the
    // third doubles 2 to 4, which gives 1, 2, 4.
    std::vector<std::uint64_t> seen;
    for (Box* b : {x.get(), y.get(), z.get()}) {
        a->addObject(b);
        seen.push_back(a->capacity());
    }
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2, 4}));
    EXPECT_EQ(KNArray::array()->capacity(), 2u);
}

TEST(KNArrayTest, RemoveAllKeepsCapacityAndShrinkTrims) {
    struct Case {
        std::uint64_t capacity;
        int objects;
        std::uint64_t afterShrink;
    };
    // Shrinking trims to the count but not below 1: 8 slots with 3 objects become 3, while 8 slots
    // with none become 1. A full array of 4 stays as it is.
    const Case cases[] = {{8, 0, 1}, {1, 0, 1}, {8, 3, 3}, {4, 4, 4}};
    for (const auto& c : cases) {
        auto a = makeArray(c.capacity);
        std::vector<Ref<Box>> keep;
        for (int i = 0; i < c.objects; ++i) {
            keep.push_back(box(i));
            a->addObject(keep.back());
        }
        a->reduceMemoryFootprint();
        EXPECT_EQ(a->capacity(), c.afterShrink) << "capacity " << c.capacity << ", objects " << c.objects;
        // Emptying comes after the shrink, so the unchanged capacity shows that removal drops the
        // objects and leaves the buffer alone.
        a->removeAllObjects();
        EXPECT_EQ(a->count(), 0u);
        EXPECT_EQ(a->capacity(), c.afterShrink);
    }
}

TEST(KNArrayTest, RetainsWhatItHoldsAndReleasesWhatItDrops) {
    auto x = box(1), y = box(2);
    {
        auto a = makeArray();
        a->addObject(x);
        a->addObject(x);
        a->insertObject(y, 0);
        // The local Ref counts one and the two slots one each, so holding the same object twice
        // retains it twice.
        EXPECT_EQ(x->retainCount(), 3u);
        EXPECT_EQ(y->retainCount(), 2u);
        // Drops one slot of x, not both. The array is now [y, x].
        a->removeObject(x);
        EXPECT_EQ(x->retainCount(), 2u);
        Ref<KNArray> copy = Ref<KNArray>::adopt(static_cast<KNArray*>(a->copy()));
        EXPECT_EQ(contents(copy), contents(a));
        // The copy has a buffer of its own and retains each element again; emptying it gives back
        // just those retains.
        EXPECT_EQ(x->retainCount(), 3u);
        copy->removeAllObjects();
        EXPECT_EQ(x->retainCount(), 2u);
        a->replaceObjectAtIndex(0, x);  // y goes
        EXPECT_EQ(y->retainCount(), 1u);
        // Index 0 held y, so the array is now [x, x]: two slots and the local Ref make 3, while y
        // is down to its local Ref.
        EXPECT_EQ(x->retainCount(), 3u);
    }
    // The array died with the inner scope and released both of its slots.
    EXPECT_EQ(x->retainCount(), 1u);
    EXPECT_EQ(y->retainCount(), 1u);
}

TEST(KNArrayTest, RemovalKinds) {
    auto a = box(1), b = box(2), c = box(3);
    struct Case {
        const char* name;
        std::function<void(KNArray*)> op;
        std::vector<int> expected;
    };
    // The fast removals fill the gap with the last object instead of shifting the rest: taking
    // index 0 from [1, 2, 3] gives [3, 2], where the ordered removal gives [2, 3]. Taking b at
    // index 1 gives [1, 3] either way, since the last object is also the next one.
    const std::vector<Case> cases = {
        {"fastRemoveObjectAtIndex 0", [](KNArray* x) { x->fastRemoveObjectAtIndex(0); }, {3, 2}},
        {"removeObjectAtIndex 0", [](KNArray* x) { x->removeObjectAtIndex(0); }, {2, 3}},
        {"fastRemoveObject b", [&](KNArray* x) { x->fastRemoveObject(b); }, {1, 3}},
        {"removeObject of an absent object",
         [](KNArray* x) {
             // Equal to b by value but not the same object, so nothing may be removed.
             auto other = box(2);
             x->removeObject(other);
         },
         {1, 2, 3}},
        {"removeLastObject", [](KNArray* x) { x->removeLastObject(); }, {1, 2}},
        {"reverseObjects", [](KNArray* x) { x->reverseObjects(); }, {3, 2, 1}},
        {"exchangeObject a c", [&](KNArray* x) { x->exchangeObject(a, c); }, {3, 2, 1}},
        {"exchangeObject with an absent object",
         [&](KNArray* x) {
             // When one of the two objects is not in the array, the exchange leaves the order
             // untouched and raises nothing.
             auto other = box(9);
             x->exchangeObject(a, other);
         },
         {1, 2, 3}},
        {"exchangeObjectAtIndex 0 1", [](KNArray* x) { x->exchangeObjectAtIndex(0, 1); }, {2, 1, 3}},
        {"insertObject at count appends",
         [](KNArray* x) {
             // The local Ref is gone when the lambda returns; only the array's own retain keeps
             // the box alive until values() reads it.
             auto d = box(4);
             x->insertObject(d, 3);
         },
         {1, 2, 3, 4}},
        {"insertObject at 1",
         [](KNArray* x) {
             auto d = box(4);
             x->insertObject(d, 1);
         },
         {1, 4, 2, 3}},
        {"replaceObjectAtIndex 2",
         [](KNArray* x) {
             auto d = box(4);
             x->replaceObjectAtIndex(2, d);
         },
         {1, 2, 4}},
    };
    for (const auto& c2 : cases) {
        // The three boxes are shared by the cases, but each case gets a fresh array in the order
        // 1, 2, 3.
        auto arr = makeArray();
        for (Box* o : {a.get(), b.get(), c.get()}) arr->addObject(o);
        c2.op(arr);
        EXPECT_EQ(values(arr), c2.expected) << c2.name;
    }
}

TEST(KNArrayTest, RemoveObjectTakesOnlyTheFirstOccurrence) {
    auto a = box(1), b = box(2);
    auto arr = makeArray();
    for (Box* o : {a.get(), b.get(), a.get()}) arr->addObject(o);
    // [a, b, a] becomes [b, a]: the search runs from the front and stops at the first match.
    arr->removeObject(a);
    EXPECT_EQ(contents(arr), (std::vector<Object*>{b.get(), a.get()}));

    // Each object in minus takes away one occurrence, not all of them, so the second b survives.
    auto minus = makeArray();
    minus->addObject(a);
    minus->addObject(b);
    arr->addObject(b);
    arr->removeObjectsInArray(minus);  // [b, a, b] -> [b]
    EXPECT_EQ(contents(arr), (std::vector<Object*>{b.get()}));
}

TEST(KNArrayTest, LookupsCompareIdentityNotEquality) {
    auto a = box(7), twin = box(7);
    auto arr = makeArray();
    arr->addObject(a);
    EXPECT_EQ(arr->indexOfObject(a), 0u);
    // The twin is equal under isEqual, yet it is not found, because the search compares pointers.
    EXPECT_EQ(arr->indexOfObject(twin), kKNNotFound);
    // This is 2^63 - 1, the largest signed 64-bit value, so callers must compare with the constant
    // and not test for a negative index.
    EXPECT_EQ(kKNNotFound, 0x7FFFFFFFFFFFFFFFull);
    EXPECT_TRUE(arr->containsObject(a));
    EXPECT_FALSE(arr->containsObject(twin));
    EXPECT_EQ(arr->lastObject(), a.get());
    // Asking an empty array for its last object gives null, whereas removeLastObject on an empty
    // array raises.
    EXPECT_EQ(makeArray()->lastObject(), nullptr);
}

TEST(KNArrayTest, PreconditionsRaiseTheirMessages) {
    auto a = box(1), b = box(2);
    auto arr = makeArray();
    arr->addObject(a);
    arr->addObject(b);
    struct Case {
        const char* name;
        std::function<void()> op;
        std::string reason;
    };
    // The array holds 2 objects, so index 2 is one past the end and is refused for removal,
    // replacement and exchange. Insertion accepts 2, which appends, and so needs 3 to fail. The
    // objectAtIndex message gives the count in parentheses and then the index; the exchange
    // messages number the argument at fault.
    const std::vector<Case> cases = {
        {"insert past count", [&] { arr->insertObject(a, 3); }, "Invalid index. Out of bounds"},
        {"objectAtIndex", [&] { arr->objectAtIndex(5); }, "index out of range in objectAtIndex(2), index 5"},
        {"swap first index", [&] { arr->exchangeObjectAtIndex(2, 0); }, "(1) Invalid index. Out of bounds"},
        {"swap second index", [&] { arr->exchangeObjectAtIndex(0, 2); }, "(2) Invalid index. Out of bounds"},
        {"remove past count", [&] { arr->removeObjectAtIndex(2); }, "Invalid index. Out of bounds"},
        {"fast remove past count", [&] { arr->fastRemoveObjectAtIndex(2); }, "Invalid index. Out of bounds"},
        {"replace at count", [&] { arr->replaceObjectAtIndex(2, a); }, "Invalid index. Out of bounds"},
        {"removeLastObject on empty", [] { makeArray()->removeLastObject(); }, "no objects added"},
    };
    for (const auto& c : cases) EXPECT_EQ(assertionReason(c.op), c.reason) << c.name;
    // Nothing changed on the way.
    EXPECT_EQ(contents(arr), (std::vector<Object*>{a.get(), b.get()}));
    // One local Ref and one slot. The refused insert and replace were both given this object, so a
    // retain taken before the index check would show here as a higher count.
    EXPECT_EQ(a->retainCount(), 2u);
}

TEST(KNArrayTest, IsEqualToArrayNeedsTheSameCountAndEqualElements) {
    // Builds new boxes on each call, so two arrays never share an element and equality has to come
    // from isEqual. The temporaries live on through the array's retain alone.
    auto make = [](std::vector<int> v) {
        auto a = makeArray();
        for (int x : v) a->addObject(box(x));
        return a;
    };
    struct Case {
        std::vector<int> receiver, other;
        bool equal;
    };
    const Case cases[] = {
        {{}, {}, true},
        {{}, {1}, false},      // an empty receiver is not equal to anything
        {{1, 2}, {1}, false},  // a shorter argument is not read past its end
        {{1}, {1, 2}, false},
        {{1, 2, 3}, {1, 2, 3}, true},  // distinct but equal objects
        {{1, 2, 3}, {1, 2, 4}, false},
    };
    for (const auto& c : cases) {
        auto r = make(c.receiver), o = make(c.other);
        EXPECT_EQ(r->isEqualToArray(o), c.equal) << c.receiver.size() << " vs " << c.other.size();
    }
    // A null argument is answered with false instead of being read.
    EXPECT_FALSE(make({1})->isEqualToArray(nullptr));
}

TEST(KNArrayTest, RandomIndexStaysBelowTheCount) {
    // The index comes from r = value / 2^31 scaled by the count, and r must stay below 1, or the
    // result would equal the count and point past the end.
    const long top = 2147483647;  // the largest value random() returns
    for (std::uint64_t count : {1ull, 2ull, 3ull, 10ull, 1000ull, 1ull << 20}) {
        EXPECT_EQ(KNArray::randomIndexFor(count, 0), 0u);
        EXPECT_LT(KNArray::randomIndexFor(count, top), count) << count;
        // In single precision the neighbours here are 2^31 - 128 and 2^31. This value, 2^31 - 64,
        // lies halfway and rounds up to 2^31, so it is the lowest input that would make r exactly
        // 1 in float arithmetic.
        EXPECT_LT(KNArray::randomIndexFor(count, top - 63), count) << count;
        // 1073741824 is 2^30, half of the range. Fractions are cut off: for a count of 3, 1.5
        // becomes index 1.
        EXPECT_EQ(KNArray::randomIndexFor(count, 1073741824), count / 2) << count;  // r = 0.5
    }
    auto arr = makeArray();
    std::vector<Ref<Box>> keep;
    for (int i = 0; i < 5; ++i) {
        keep.push_back(box(i));
        arr->addObject(keep.back());
    }
    for (int i = 0; i < 200; ++i) EXPECT_TRUE(arr->containsObject(arr->randomObject()));
    // With no objects there is no valid index, and the answer is null.
    EXPECT_EQ(makeArray()->randomObject(), nullptr);
}

TEST(KNArrayTest, SortsOrderAscendingForEverySize) {
    // A fixed seed makes the shuffles repeat from run to run, so a failing size can be reproduced.
    std::mt19937 rng(7);
    // Sizes 0 and 1 cover the cases without a pair to compare, and the run up to 40 includes many
    // lengths that do not halve evenly, where merge steps meet runs of unequal length.
    for (int n = 0; n <= 40; ++n) {
        std::vector<int> v(static_cast<std::size_t>(n));
        std::iota(v.begin(), v.end(), 0);
        // The values are a permutation of 0 to n - 1 without duplicates, so just one order is
        // right. Ties are left to the next test.
        std::shuffle(v.begin(), v.end(), rng);
        std::vector<int> sorted = v;
        std::sort(sorted.begin(), sorted.end());
        // The comparators come in three shapes: a function on two elements with a context, a
        // member function of the element, and a C function on two slots. Pairing a sort with the
        // wrong shape would read pointers at the wrong level.
        const std::vector<std::pair<const char*, std::function<void(KNArray*)>>> sorts = {
            {"sortUsingFunction",
             [](KNArray* a) {
                 int calls = 0;
                 a->sortUsingFunction(compareObjects, &calls);
             }},
            {"sortUsingSelector", [](KNArray* a) { a->sortUsingSelector(&Box::compare); }},
            {"insertionSort", [](KNArray* a) { a->insertionSort(&Box::compare); }},
            {"insertionSortUsingCFuncComparator",
             [](KNArray* a) { a->insertionSortUsingCFuncComparator(compareSlots); }},
            {"mergesortLUsingCFuncComparator", [](KNArray* a) { a->mergesortLUsingCFuncComparator(compareSlots); }},
            {"qsortUsingCFuncComparator", [](KNArray* a) { a->qsortUsingCFuncComparator(compareSlots); }},
        };
        for (const auto& [name, sort] : sorts) {
            // Each sort starts from the same shuffled order in a new array, so none of them is
            // handed the result of the one before.
            auto a = makeArray();
            for (int x : v) a->addObject(box(x));
            sort(a);
            EXPECT_EQ(values(a), sorted) << name << " n=" << n;
        }
    }
}

TEST(KNArrayTest, SortTiesFollowTheirRules) {
    // Two equal elements: the merge sort by function places the later run's
    // element first; the slot merge sort and the insertion sorts keep order.
    auto first = box(1, 1), second = box(1, 2);
    // Both boxes have the value 1, so the tags are the only way to see which one ended up first.
    auto tags = [](KNArray* a) {
        std::vector<int> t;
        for (Object* o : *a) t.push_back(static_cast<Box*>(o)->tag);
        return t;
    };
    auto pair = [&] {
        auto a = makeArray();
        a->addObject(first);
        a->addObject(second);
        return a;
    };
    auto a = pair();
    int calls = 0;
    a->sortUsingFunction(compareObjects, &calls);
    // A tie takes the element from the later run, so [1, 2] comes back as [2, 1]. Callers cannot
    // count on this sort to keep equal elements in order.
    EXPECT_EQ(tags(a), (std::vector<int>{2, 1}));
    a = pair();
    a->mergesortLUsingCFuncComparator(compareSlots);
    EXPECT_EQ(tags(a), (std::vector<int>{1, 2}));
    a = pair();
    a->insertionSort(&Box::compare);
    // compare() gives 0 for the pair, which is not 1, so no swap happens and the order stays.
    EXPECT_EQ(tags(a), (std::vector<int>{1, 2}));
    a = pair();
    a->insertionSortUsingCFuncComparator(compareSlots);
    EXPECT_EQ(tags(a), (std::vector<int>{1, 2}));

    // Zero or one element: the comparator is never asked.
    for (int n : {0, 1}) {
        auto s = makeArray();
        if (n) s->addObject(first);
        int asked = 0;
        s->sortUsingFunction(compareObjects, &asked);
        EXPECT_EQ(asked, 0);
    }
    // Lets go of the last array, so that the count below is the local Ref alone and shows that
    // sorting neither leaked nor dropped a retain.
    a = nullptr;
    EXPECT_EQ(first->retainCount(), 1u);
}

TEST(KNArrayTest, InsertionSortSwapsOnlyOnExactlyOne) {
    auto a = makeArray();
    auto x = box(2), y = box(1);
    a->addObject(x);
    a->addObject(y);
    // A comparator that answers 2 means "greater" to qsort, but here it leaves [2, 1] as it is.
    // Comparators for these sorts must return exactly 1 to ask for a swap.
    a->insertionSortUsingCFuncComparator([](const void*, const void*) { return 2; });
    EXPECT_EQ(values(a), (std::vector<int>{2, 1}));
    a->insertionSortUsingCFuncComparator([](const void*, const void*) { return 1; });
    EXPECT_EQ(values(a), (std::vector<int>{1, 2}));
}

TEST(KNArrayTest, PerformReachesObjectsAppendedMeanwhile) {
    auto arr = makeArray();
    auto a = box(1), b = box(2), late = box(3);
    arr->addObject(a);
    arr->addObject(b);
    // The array is full at two objects, so this append grows the buffer in the middle of the loop
    // over it. The loop has to look up the count and the storage anew at each step to reach the
    // late object. Since poke() clears the callback, the append happens once.
    a->onPoke = [&] { arr->addObject(late); };
    arr->makeObjectsPerformSelector(PF_SEL(Box::poke));
    EXPECT_EQ(a->pokes, 1);
    EXPECT_EQ(b->pokes, 1);
    EXPECT_EQ(late->pokes, 1);

    auto arg = box(9);
    arr->makeObjectsPerformSelector(PF_SEL(Box::pokeWith), arg);
    EXPECT_EQ(late->pokedWith, (std::vector<Object*>{arg.get()}));

    auto collector = box(0);
    // The direction is reversed here: the collector receives the call, once for each element, with
    // that element as the argument and in array order.
    arr->makeObjectPerformSelectorWithArrayObjects(collector, PF_SEL(Box::collect));
    EXPECT_EQ(collector->collected, (std::vector<int>{1, 2, 3}));
}

TEST(KNArrayTest, ConversionsAndDescription) {
    platform::AutoreleasePool pool;
    auto a = box(1), b = box(2);
    std::vector<Ref<Object>> list{Ref<Object>(a.get()), Ref<Object>(b.get())};
    KNArray* arr = KNArray::arrayWithNSArray(list);
    // The capacity is taken from the list, so two elements give exactly two slots and no spare.
    EXPECT_EQ(arr->capacity(), 2u);
    EXPECT_EQ(contents(arr), (std::vector<Object*>{a.get(), b.get()}));
    auto back = arr->getNSArray();
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1].get(), b.get());
    KNArray* copy = KNArray::arrayWithArray(arr);
    EXPECT_TRUE(copy->isEqualToArray(arr));
    // The copy shares the elements but not the slots, so removing from one array leaves the
    // other's contents in place.
    EXPECT_NE(copy->data, arr->data);

    char head[64];
    // The text contains the array's own address, so the expected start has to be built at run
    // time.
    std::snprintf(head, sizeof head, "<KNArray = %p> = ( ", static_cast<void*>(arr));
    // A separator follows each element, the last one included, which is why the text ends in ",
    // )".
    EXPECT_EQ(arr->description(), std::string(head) + a->description() + ", " + b->description() + ", )");
}

// --- the record functions ---------------------------------------------------

class Probe : public Object {
public:
    // Reports its own destruction: the destructor notes the watched array's count at that moment
    // and the probe's id. All three pointers are borrowed, so the record and both vectors must
    // still exist when the last probe dies.
    Probe(const knArray* watched, std::vector<std::uint64_t>* seen, int id, std::vector<int>* order)
        : _watched(watched), _seen(seen), _id(id), _order(order) {}
    ~Probe() override {
        _seen->push_back(_watched->num);
        _order->push_back(_id);
    }

private:
    const knArray* _watched;
    std::vector<std::uint64_t>* _seen;
    int _id;
    std::vector<int>* _order;
};

TEST(KnArrayRecordTest, RemoveAllReleasesFromTheLastDownWithTheCountAlreadyLowered) {
    knArray* arr = knArrayNew(0);
    std::vector<std::uint64_t> seen;
    std::vector<int> order;
    for (int i = 0; i < 3; ++i) {
        // A new object starts with one reference and the append adds another. After the release
        // below the array is the sole owner, so removal destroys the probe at once and its
        // destructor runs inside the call.
        auto* p = new Probe(arr, &seen, i, &order);
        knArrayAppendObjectGrowing(arr, p);
        p->release();  // the array's count is the last one
    }
    knArrayRemoveAllObjects(arr);
    EXPECT_EQ(order, (std::vector<int>{2, 1, 0}));
    // The first probe to die sees 2, not 3: the count goes down before the release, so code run
    // from a destructor does not find the dying object among the array's elements.
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{2, 1, 0}));
    // Three appends grew the buffer to 4 slots, and removing everything does not shrink it.
    EXPECT_EQ(arr->max, 4u);
    knArrayFree(arr);
    knArrayFree(nullptr);
}

TEST(KnArrayRecordTest, AppendAllAndReserve) {
    knArray* a = knArrayNew(1);
    knArray* b = knArrayNew(1);
    auto x = box(1), y = box(2), z = box(3);
    knArrayAppendObjectGrowing(a, x);
    knArrayAppendObjectGrowing(b, y);
    knArrayAppendObjectGrowing(b, z);
    knArrayAppendAllGrowing(a, b);
    EXPECT_EQ(a->num, 3u);
    // Room for 1 + 2 = 3 objects is needed, and doubling from 1 goes 2, then 4.
    EXPECT_EQ(a->max, 4u);
    EXPECT_EQ(a->arr[2], z.get());
    knArrayReserveExtra(a, 6);  // 3 + 6 > 4 and > 8
    // The request is for free slots beyond the count, not for a total: 3 + 6 = 9 takes the size
    // from 4 past 8 to 16.
    EXPECT_EQ(a->max, 16u);
    knArrayAppendAllGrowing(a, a);  // to itself: each object once more
    EXPECT_EQ(a->num, 6u);
    // The local Ref, one slot in b and two slots in a make 4.
    EXPECT_EQ(z->retainCount(), 4u);
    // The list of objects to remove is the array being emptied, so it shrinks during the call; all
    // six slots still have to go.
    knArrayRemoveEach(a, a);
    EXPECT_EQ(a->num, 0u);
    knArrayFree(a);
    knArrayFree(b);
    EXPECT_EQ(z->retainCount(), 1u);
}

TEST(KnArrayRecordTest, AppendWithoutRoomIsRefused) {
    knArray* a = knArrayNew(1);
    auto x = box(1);
    knArrayAppendObject(a, x);
    // This append does not grow the buffer, unlike the growing variant. The one slot is taken, so
    // the call raises; assertionReason would give an empty string if it did not.
    EXPECT_NE(assertionReason([&] { knArrayAppendObject(a, x); }), "");
    EXPECT_EQ(a->num, 1u);
    // One local Ref and one slot: the refused append left no extra retain behind.
    EXPECT_EQ(x->retainCount(), 2u);
    knArrayFree(a);
}

TEST(KnCArrayTest, InsertAndRemoveValues) {
    knCArray* c = knCArrayNew(0);
    EXPECT_EQ(c->max, 1u);
    // The elements are addresses of plain ints, which works because this array stores bare
    // pointers and does not retain or release them.
    int v[6] = {0, 1, 2, 3, 4, 5};
    // Inserting into a full buffer grows it instead of writing past its end.
    knCArrayInsertValueAtIndex(c, &v[1], 0);
    // The array goes from [1] to [1, 3], [1, 2, 3], [0, 1, 2, 3] and [0, 1, 2, 3, 4], through
    // inserts at the front, in the middle and at the end. The buffer doubles at the second, third
    // and fifth insert, from 1 to 2, 4 and 8.
    knCArrayInsertValueAtIndex(c, &v[3], 1);
    knCArrayInsertValueAtIndex(c, &v[2], 1);
    knCArrayInsertValueAtIndex(c, &v[0], 0);
    knCArrayInsertValueAtIndex(c, &v[4], 4);
    ASSERT_EQ(c->num, 5u);
    EXPECT_EQ(c->max, 8u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(c->arr[i], &v[i]) << i;

    // Later values move down one slot and keep their order: [0, 1, 2, 3, 4] becomes [0, 2, 3, 4].
    knCArrayRemoveValueAtIndex(c, 1);
    ASSERT_EQ(c->num, 4u);
    EXPECT_EQ(c->arr[1], &v[2]);
    EXPECT_EQ(c->arr[3], &v[4]);

    // An index past the count would leave unset slots inside the array.
    EXPECT_EQ(assertionReason([&] { knCArrayInsertValueAtIndex(c, &v[5], 5); }),
              "knCArrayInsertValueAtIndex: invalid index");
    // With 4 values left, the highest index that can be removed is 3, whereas an insert at 4 would
    // still be an append.
    EXPECT_EQ(assertionReason([&] { knCArrayRemoveValueAtIndex(c, 4); }), "knCArrayRemoveValueAtIndex: invalid index");
    EXPECT_EQ(c->num, 4u);
    knCArrayFree(c);
    knCArrayFree(nullptr);
}

}  // namespace

namespace {

// An archivable element that keeps a name.
class Named : public Object, public platform::Coding {
public:
    // Must match the name given to registerCodingClass in registerNamed(); the archive stores this
    // string, and decoding looks the factory up by it.
    std::string classNameForCoder() const override { return "KNArrayTest.Named"; }
    void encodeWithCoder(platform::KeyedArchiver& coder) const override { coder.encodeValue(name, "name"); }
    std::string name;
};

void registerNamed() {
    platform::registerCodingClass("KNArrayTest.Named", [](platform::KeyedUnarchiver& coder) -> Ref<Object> {
        const platform::Value name = coder.decodeValue("name");
        // A null result refuses the element when the field is absent or not a string, so no
        // half-filled object is made.
        if (!name.isString()) return nullptr;
        Ref<Named> n = platform::make<Named>();
        n->name = name.string();
        return n;
    });
}

Ref<Named> named(const std::string& name) {
    Ref<Named> n = platform::make<Named>();
    n->name = name;
    return n;
}

}  // namespace

TEST(KNArrayCodingTest, ArraysGoThroughKeyedArchives) {
    platform::AutoreleasePool pool;
    // Has to come before any decoding, since an archive naming an unregistered class is refused.
    registerNamed();
    // Placed both in the inner and in the outer array, to see whether one object stays one object
    // after the round trip.
    Ref<Named> shared = named("kite");
    KNArray* inner = KNArray::array();
    inner->addObject(shared);
    KNArray* array = KNArray::array();
    array->addObject(named("balloon"));
    array->addObject(inner);
    array->addObject(shared);

    for (auto format : {platform::PropertyListFormat::Binary, platform::PropertyListFormat::XML}) {
        std::optional<platform::Data> data = platform::KeyedArchiver::archivedDataWithRootObject(array, format);
        ASSERT_TRUE(data);
        Ref<Object> back = platform::KeyedUnarchiver::unarchiveObjectWithData(*data);
        // A bare pointer into the decoded tree. It stays valid while back holds the root, which is
        // until the end of this loop pass.
        auto* copy = dynamic_cast<KNArray*>(back.get());
        ASSERT_NE(copy, nullptr);
        ASSERT_EQ(copy->count(), 3u);
        EXPECT_EQ(static_cast<Named*>(copy->objectAtIndex(0))->name, "balloon");
        auto* innerCopy = dynamic_cast<KNArray*>(copy->objectAtIndex(1));
        ASSERT_NE(innerCopy, nullptr);
        // Compares addresses: two equal copies would fail here. Both places must refer to the same
        // entry in the archive.
        EXPECT_EQ(innerCopy->objectAtIndex(0), copy->objectAtIndex(2)) << "one object, written once";
        EXPECT_EQ(static_cast<Named*>(copy->objectAtIndex(2))->name, "kite");
    }

    // The archive's layout: the array's objects under "nsarray", as an NSArray.
    std::optional<platform::Data> data = platform::KeyedArchiver::archivedDataWithRootObject(KNArray::array());
    std::optional<platform::Value> plist = platform::propertyListFromData(*data);
    ASSERT_TRUE(plist);
    EXPECT_EQ((*plist)["$archiver"].string(), "NSKeyedArchiver");
    EXPECT_EQ((*plist)["$version"].integerValue(), 100000);
    const platform::Value& objects = (*plist)["$objects"];
    EXPECT_EQ(objects[0].string(), "$null");
    // Objects refer to each other by position: a CF$UID is an index into the $objects array. The
    // root, each class and the inner array are all reached by such a lookup.
    const std::int64_t root = (*plist)["$top"]["root"]["CF$UID"].integerValue();
    const platform::Value& knArray = objects[static_cast<std::size_t>(root)];
    EXPECT_EQ(objects[static_cast<std::size_t>(knArray["$class"]["CF$UID"].integerValue())]["$classname"].string(),
              "KNArray");
    const platform::Value& nsArray = objects[static_cast<std::size_t>(knArray["nsarray"]["CF$UID"].integerValue())];
    EXPECT_EQ(objects[static_cast<std::size_t>(nsArray["$class"]["CF$UID"].integerValue())]["$classname"].string(),
              "NSArray");
    EXPECT_TRUE(nsArray["NS.objects"].isArray());
}

TEST(KNArrayCodingTest, OnlyArchivableObjectsAndSoundArchives) {
    platform::AutoreleasePool pool;
    KNArray* array = KNArray::array();
    // A plain Object does not implement Coding. One such element makes the whole archive fail:
    // there is no data, just a message in the log.
    array->addObject(platform::make<Object>());
    {
        platform::LogCapture log;
        EXPECT_FALSE(platform::KeyedArchiver::archivedDataWithRootObject(array));
        EXPECT_TRUE(log.contains("cannot be archived"));
    }

    // An archive whose array names an element class nobody registered.
    const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>$archiver</key><string>NSKeyedArchiver</string>
<key>$version</key><integer>100000</integer>
<key>$top</key><dict><key>root</key><dict><key>CF$UID</key><integer>1</integer></dict></dict>
<key>$objects</key><array>
<string>$null</string>
<dict><key>$class</key><dict><key>CF$UID</key><integer>2</integer></dict>
      <key>nsarray</key><dict><key>CF$UID</key><integer>3</integer></dict></dict>
<dict><key>$classname</key><string>KNArray</string><key>$classes</key><array><string>KNArray</string><string>NSObject</string></array></dict>
<dict><key>$class</key><dict><key>CF$UID</key><integer>4</integer></dict>
      <key>NS.objects</key><array>ELEMENTS</array></dict>
<dict><key>$classname</key><string>NSArray</string><key>$classes</key><array><string>NSArray</string><string>NSObject</string></array></dict>
<dict><key>$class</key><dict><key>CF$UID</key><integer>6</integer></dict></dict>
<dict><key>$classname</key><string>Unheard</string></dict>
</array></dict></plist>
)";
    // Puts the given text into the NS.objects array of the template. The 8 is the length of the
    // placeholder word.
    auto archive = [&](const std::string& elements) {
        std::string text = xml;
        text.replace(text.find("ELEMENTS"), 8, elements);
        return platform::Data(text.begin(), text.end());
    };
    // Opens a reference; each case adds the number and the closing tags.
    const std::string uid = "<dict><key>CF$UID</key><integer>";
    // The template decodes when no element is filled in, so the failures below come from the
    // elements alone.
    EXPECT_NE(platform::KeyedUnarchiver::unarchiveObjectWithData(archive("")), nullptr) << "an empty array";
    struct Case {
        std::string elements;
        const char* reason;
    };
    // The template has slots 0 to 6. Slot 5 is an instance of the unregistered class, 99 lies past
    // the end, 1 is the KNArray still being decoded, and 0 is the $null entry. The last case puts
    // a plain string where a reference belongs. Each one makes the whole decode return null.
    for (const Case& c : {Case{uid + "5</integer></dict>", "no class is registered for 'Unheard'"},
                          {uid + "99</integer></dict>", "a reference points past the objects"},
                          {uid + "1</integer></dict>", "an object contains itself"},
                          {uid + "0</integer></dict>", "an array holds a null"},
                          {"<string>x</string>", "a field is no reference"}}) {
        // A new capture for each case, so a message from an earlier case cannot satisfy the check.
        platform::LogCapture log;
        EXPECT_EQ(platform::KeyedUnarchiver::unarchiveObjectWithData(archive(c.elements)), nullptr) << c.reason;
        EXPECT_TRUE(log.contains(c.reason)) << c.reason;
    }
    platform::LogCapture log;
    // Three arbitrary bytes are not a property list at all, so this is refused before any object
    // is looked at.
    EXPECT_EQ(platform::KeyedUnarchiver::unarchiveObjectWithData(platform::Data{1, 2, 3}), nullptr);
    EXPECT_TRUE(log.contains("the data is no keyed archive"));
}

}  // namespace kn_array_test_cpp
