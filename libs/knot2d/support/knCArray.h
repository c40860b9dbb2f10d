// The engine's plain ordered arrays: `knArray` holds retained object
// references, `knCArray` holds plain values with the same layout. Both expose
// their slots so hot loops (scheduler, action manager, node children, batch
// nodes) can walk `arr[0 .. num - 1]` without calls. `KNArray` (KNArray.h) is
// the object wrapper around one `knArray`.
//
//   knArray* a = knArrayNew(4);
//   knArrayAppendObjectGrowing(a, node);            // retains node
//   for (std::uint64_t i = 0; i < a->num; ++i) use(a->arr[i]);
//   knArrayFree(a);                                  // releases node
//
// Capacity grows only by doubling and shrinks only through knArrayShrink.
// Every lookup and removal compares references by identity, never isEqual.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/foundation/Object.h"
#include "platform/foundation/Selector.h"

// The index returned for an absent object: the largest signed 64-bit value.
inline constexpr std::uint64_t kKNNotFound = 0x7FFFFFFFFFFFFFFFull;

struct knArray {
    std::uint64_t num;  // objects stored in arr[0 .. num - 1], each retained
    std::uint64_t max;  // slots allocated; never 0
    platform::Object** arr;
};

struct knCArray {
    std::uint64_t num;  // values stored in arr[0 .. num - 1]
    std::uint64_t max;  // slots allocated; never 0
    void** arr;
};

// Comparators receive pointers to two slots.
using knSlotComparator = int (*)(const void* a, const void* b);

// --- knArray ---------------------------------------------------------------

// A new empty array; capacity 0 becomes 1.
knArray* knArrayNew(std::uint64_t capacity);
// Releases every object (last first) and frees the array. Null does nothing.
void knArrayFree(knArray* arr);
// Releases every object, last first; the capacity stays.
void knArrayRemoveAllObjects(knArray* arr);
void knArrayDoubleCapacity(knArray* arr);
// Doubles the capacity until `extra` more objects fit.
void knArrayReserveExtra(knArray* arr, std::uint64_t extra);
// Trims the capacity to the count (at least 1).
void knArrayShrink(knArray* arr);

std::uint64_t knArrayGetIndexOfObject(const knArray* arr, const platform::Object* object);
bool knArrayContainsObject(const knArray* arr, const platform::Object* object);

// Appends without growing: the caller has reserved room.
void knArrayAppendObject(knArray* arr, platform::Object* object);
void knArrayAppendObjectGrowing(knArray* arr, platform::Object* object);
// Appends every object of `plusArr` in order, without growing.
void knArrayAppendAll(knArray* arr, const knArray* plusArr);
void knArrayAppendAllGrowing(knArray* arr, const knArray* plusArr);
// Inserts at 0 .. num, growing as needed.
void knArrayInsertObjectAtIndex(knArray* arr, platform::Object* object, std::uint64_t index);
// Exchanges two slots; no retain traffic.
void knArraySwapObjectsAtIndexes(knArray* arr, std::uint64_t index1, std::uint64_t index2);

// Releases the object at `index` and closes the gap, keeping the order.
void knArrayRemoveObjectAtIndex(knArray* arr, std::uint64_t index);
// Releases the object at `index` and moves the last object into its slot.
void knArrayFastRemoveObjectAtIndex(knArray* arr, std::uint64_t index);
void knArrayFastRemoveObject(knArray* arr, const platform::Object* object);
// Removes the first occurrence, keeping the order; absent objects do nothing.
void knArrayRemoveObject(knArray* arr, const platform::Object* object);
// Removes the first occurrence of each object of `minusArr`.
void knArrayRemoveEach(knArray* arr, const knArray* minusArr);

// The perform functions read `num` afresh after each call, so objects
// appended by a callee are reached too.
void knArrayEachPerform(knArray* arr, const platform::Selector& sel);
void knArrayEachPerformWithObject(knArray* arr, const platform::Selector& sel, platform::Object* object);
// Sends `sel` to `target` once per element, with the element as argument.
void knArrayTargetPerformWithEach(knArray* arr, const platform::Selector& sel, platform::Object* target);

// Stable insertion sort: adjacent slots are exchanged while the comparator
// returns exactly 1 for (earlier, later).
void knArrayInsertionSortWithComparator(knArray* arr, knSlotComparator comparator);
// Bottom-up merge sort with runs formed from the end of the array; a result
// above 0 for (left, right) puts the right element first. `elementSize` is
// the slot size, sizeof(platform::Object*).
void knArrayMergeSortWithComparator(knArray* arr, std::size_t elementSize, knSlotComparator comparator);

// --- knCArray --------------------------------------------------------------

// A new empty value array; capacity 0 becomes 1.
knCArray* knCArrayNew(std::uint64_t capacity);
void knCArrayFree(knCArray* arr);
// Inserts at 0 .. num, moving later values up; grows by doubling when full.
void knCArrayInsertValueAtIndex(knCArray* arr, void* value, std::uint64_t index);
// Removes the value at `index`, moving later values down.
void knCArrayRemoveValueAtIndex(knCArray* arr, std::uint64_t index);
