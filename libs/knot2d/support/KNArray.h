// KNArray: the engine's ordered array of object references, an object wrapper
// around one `knArray` (knCArray.h). It retains what it holds, compares by
// identity, grows by doubling and hands its slot buffer to range-for loops
// without copying.
//
//   KNArray* children = KNArray::arrayWithCapacity(4);   // autoreleased
//   children->addObject(node);
//   for (platform::Object* o : *children) static_cast<KNNode*>(o)->visit();
//
// Hot loops may read `data->num` and `data->arr` directly.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "knot2d/support/knCArray.h"
#include "platform/foundation/KeyedArchive.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Selector.h"

class KNArray : public platform::Object, public platform::Coding {
public:
    // A comparator of two elements with a context: -1, 0 or 1 (1 when the
    // first orders after the second).
    using Comparator = int (*)(platform::Object* a, platform::Object* b, void* context);

    static KNArray* array();
    static KNArray* arrayWithCapacity(std::uint64_t capacity);
    static KNArray* arrayWithArray(const KNArray* other);
    static KNArray* arrayWithNSArray(const std::vector<platform::Ref<platform::Object>>& objects);

    KNArray() = default;
    bool init();
    bool initWithCapacity(std::uint64_t capacity);
    bool initWithArray(const KNArray* other);
    bool initWithNSArray(const std::vector<platform::Ref<platform::Object>>& objects);
    // From a keyed archive: the array stored under "nsarray". The class
    // "KNArray" is registered for reading.
    bool initWithCoder(platform::KeyedUnarchiver& coder);

    std::uint64_t count() const { return data->num; }
    std::uint64_t capacity() const { return data->max; }
    // Identity lookups; kKNNotFound, false or null when absent.
    std::uint64_t indexOfObject(const platform::Object* object) const;
    bool containsObject(const platform::Object* object) const;
    // The object itself (neither retained nor autoreleased).
    platform::Object* objectAtIndex(std::uint64_t index) const;
    platform::Object* lastObject() const;
    platform::Object* randomObject() const;
    // A fresh list holding the same objects in order.
    std::vector<platform::Ref<platform::Object>> getNSArray() const;
    // Same count and every pair of elements isEqual.
    bool isEqualToArray(const KNArray* other) const;

    void addObject(platform::Object* object);
    void addObjectsFromArray(const KNArray* other);
    void addObjectsFromNSArray(const std::vector<platform::Ref<platform::Object>>& objects);
    void insertObject(platform::Object* object, std::uint64_t index);

    void removeObject(const platform::Object* object);
    void removeObjectAtIndex(std::uint64_t index);
    void fastRemoveObject(const platform::Object* object);
    void fastRemoveObjectAtIndex(std::uint64_t index);
    void removeObjectsInArray(const KNArray* other);
    void removeLastObject();
    void removeAllObjects();

    void exchangeObject(const platform::Object* object1, const platform::Object* object2);
    void exchangeObjectAtIndex(std::uint64_t index1, std::uint64_t index2);
    void replaceObjectAtIndex(std::uint64_t index, platform::Object* object);
    void reverseObjects();
    void reduceMemoryFootprint();

    void makeObjectsPerformSelector(const platform::Selector& sel);
    void makeObjectsPerformSelector(const platform::Selector& sel, platform::Object* object);
    // `object` receives `sel` once per element, with the element as argument.
    void makeObjectPerformSelectorWithArrayObjects(platform::Object* object, const platform::Selector& sel);

    // Slot comparators, as for knArrayInsertionSortWithComparator and
    // knArrayMergeSortWithComparator.
    void insertionSortUsingCFuncComparator(knSlotComparator comparator);
    void qsortUsingCFuncComparator(knSlotComparator comparator);
    void mergesortLUsingCFuncComparator(knSlotComparator comparator);
    // Stable insertion sort by a comparison member function of the elements:
    // an element moves down while the one before it answers 1 when asked
    // `(before->*compare)(moving)`.
    template <class T>
    void insertionSort(int (T::*compare)(T* other));
    // Merge sort (not stable) with a comparison member function.
    template <class T>
    void sortUsingSelector(int (T::*compare)(T* other));
    void sortUsingFunction(Comparator comparator, void* context);

    // Fast iteration over the slot buffer; the array must not change meanwhile.
    platform::Object** begin() const { return data->arr; }
    platform::Object** end() const { return data->arr + data->num; }

    // A new array holding the same objects (retained again).
    platform::Object* copy() const override;
    // Archives the objects, as a platform array, under "nsarray"; each must
    // be archivable itself.
    std::string classNameForCoder() const override { return "KNArray"; }
    void encodeWithCoder(platform::KeyedArchiver& coder) const override;
    std::string description() const override;

    // Maps one value of random() (0 .. 2^31 - 1) to an index below `count`.
    static std::uint64_t randomIndexFor(std::uint64_t count, long randomValue);

    knArray* data = nullptr;

protected:
    ~KNArray() override;
};

template <class T>
void KNArray::insertionSort(int (T::*compare)(T* other)) {
    platform::Object** slots = data->arr;
    for (std::uint64_t i = 1; i < data->num; ++i) {
        for (std::uint64_t j = i; j > 0; --j) {
            auto* before = static_cast<T*>(slots[j - 1]);
            auto* moving = static_cast<T*>(slots[j]);
            if ((before->*compare)(moving) != 1) break;
            std::swap(slots[j - 1], slots[j]);
        }
    }
}

template <class T>
void KNArray::sortUsingSelector(int (T::*compare)(T* other)) {
    struct Context {
        int (T::*compare)(T*);
    };
    Context context{compare};
    sortUsingFunction(
        [](platform::Object* a, platform::Object* b, void* c) {
            return (static_cast<T*>(a)->*(static_cast<Context*>(c)->compare))(static_cast<T*>(b));
        },
        &context);
}
