/*
 * Keeps two kinds of growable pointer array as free functions over heap-allocated structs: one
 * retains what it stores and releases it on removal, the other stores bare pointers and leaves
 * their targets alone. Adding splits into a capacity step and a store step; the plain append
 * functions only assert that room exists, while the growing ones reserve first. Object removal
 * settles the count before it releases, because a release can run a destructor that looks at the
 * same array. Resizing goes through realloc, so a slot pointer taken before it must not be used
 * after it.
 */
#include "knot2d/support/knCArray.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "knot2d/knMacros.h"
#include "knot2d/support/knArraySort.h"

// --- knArray ---------------------------------------------------------------

knArray* knArrayNew(std::uint64_t capacity) {
    // Doubling 0 gives 0 again, so an array with no slots could never grow and the loop in
    // knArrayReserveExtra would not end.
    if (capacity == 0) capacity = 1;
    auto* arr = static_cast<knArray*>(std::malloc(sizeof(knArray)));
    auto* slots = static_cast<platform::Object**>(std::calloc(capacity, sizeof(platform::Object*)));
    KNAssert(arr && slots, "knArrayNew failed. Not enough memory");
    arr->num = 0;
    arr->max = capacity;
    arr->arr = slots;
    return arr;
}

// The objects go first, while their slots still exist, then the buffer, and the struct last
// because it holds the pointer to the buffer.
void knArrayFree(knArray* arr) {
    if (!arr) return;
    knArrayRemoveAllObjects(arr);
    std::free(arr->arr);
    std::free(arr);
}

void knArrayRemoveAllObjects(knArray* arr) {
    // The count drops before each release, so a destructor that looks at the
    // array sees only live objects.
    while (arr->num > 0) {
        arr->num -= 1;
        arr->arr[arr->num]->release();
    }
}

void knArrayDoubleCapacity(knArray* arr) {
    std::uint64_t newMax = arr->max * 2;
    // The result stays in a local until it is checked, so max and arr change together and keep
    // describing the same buffer.
    auto* slots = static_cast<platform::Object**>(std::realloc(arr->arr, newMax * sizeof(platform::Object*)));
    KNAssert(slots != nullptr, "knArrayDoubleCapacity failed. Not enough memory");
    arr->max = newMax;
    arr->arr = slots;
}

// With num 4, max 4 and extra 5, nine slots are needed, so the capacity goes 4, 8, 16. An array
// that already has room is not reallocated.
void knArrayReserveExtra(knArray* arr, std::uint64_t extra) {
    while (arr->max < arr->num + extra) knArrayDoubleCapacity(arr);
}

void knArrayShrink(knArray* arr) {
    // Nothing is left to trim when the array is full, or when it is empty and already at the
    // minimum of one slot.
    if (arr->max <= arr->num || (arr->num == 0 && arr->max == 1)) return;
    // With num 3 and max 8 the capacity becomes 3; with num 0 and max 8 it becomes 1, which keeps
    // later doubling possible.
    std::uint64_t newMax = arr->num > 0 ? arr->num : 1;
    auto* slots = static_cast<platform::Object**>(std::realloc(arr->arr, newMax * sizeof(platform::Object*)));
    KNAssert(slots != nullptr, "could not reallocate the memory");
    arr->max = newMax;
    arr->arr = slots;
}

// A linear scan from the front, so the lowest index wins when an object is stored more than once.
// This decides which occurrence the remove-by-object functions take.
std::uint64_t knArrayGetIndexOfObject(const knArray* arr, const platform::Object* object) {
    for (std::uint64_t i = 0; i < arr->num; ++i)
        if (arr->arr[i] == object) return i;
    return kKNNotFound;
}

bool knArrayContainsObject(const knArray* arr, const platform::Object* object) {
    return knArrayGetIndexOfObject(arr, object) != kKNNotFound;
}

void knArrayAppendObject(knArray* arr, platform::Object* object) {
    KNAssert(arr->num < arr->max, "knArrayAppendObject: no room; reserve first");
    // Each stored slot owns one retain, so an object appended twice is retained twice and needs
    // two removals to balance.
    object->retain();
    arr->arr[arr->num] = object;
    arr->num += 1;
}

void knArrayAppendObjectGrowing(knArray* arr, platform::Object* object) {
    knArrayReserveExtra(arr, 1);
    knArrayAppendObject(arr, object);
}

void knArrayAppendAll(knArray* arr, const knArray* plusArr) {
    KNAssert(arr->num + plusArr->num <= arr->max, "knArrayAppendAll: no room; reserve first");
    // Read the count once: appending an array to itself doubles it.
    const std::uint64_t n = plusArr->num;
    for (std::uint64_t i = 0; i < n; ++i) knArrayAppendObject(arr, plusArr->arr[i]);
}

// The two arrays may be the same one: the reserve can move the buffer, but knArrayAppendAll reads
// the slot pointer only afterwards.
void knArrayAppendAllGrowing(knArray* arr, const knArray* plusArr) {
    knArrayReserveExtra(arr, plusArr->num);
    knArrayAppendAll(arr, plusArr);
}

void knArrayInsertObjectAtIndex(knArray* arr, platform::Object* object, std::uint64_t index) {
    KNAssert(index <= arr->num, "Invalid index. Out of bounds");
    // Room must exist before the move below, which writes one slot past the current last object.
    knArrayReserveExtra(arr, 1);
    std::uint64_t remaining = arr->num - index;
    // With num 5 and index 2, three slots move from 2..4 to 3..5. The ranges overlap, which
    // memmove permits and memcpy does not. Inserting at num moves nothing.
    if (remaining > 0) std::memmove(&arr->arr[index + 1], &arr->arr[index], remaining * sizeof(platform::Object*));
    object->retain();
    arr->arr[index] = object;
    arr->num += 1;
}

void knArraySwapObjectsAtIndexes(knArray* arr, std::uint64_t index1, std::uint64_t index2) {
    KNAssert(index1 < arr->num, "(1) Invalid index. Out of bounds");
    KNAssert(index2 < arr->num, "(2) Invalid index. Out of bounds");
    std::swap(arr->arr[index1], arr->arr[index2]);
}

void knArrayRemoveObjectAtIndex(knArray* arr, std::uint64_t index) {
    KNAssert(index < arr->num, "Invalid index. Out of bounds");
    // The pointer is saved because closing the gap overwrites its slot, and the array's retain
    // still has to be released.
    platform::Object* gone = arr->arr[index];
    arr->num -= 1;
    std::uint64_t remaining = arr->num - index;
    // With num 5 and index 1, num is now 4 and the three slots 2..4 move down to 1..3.
    if (remaining > 0) std::memmove(&arr->arr[index], &arr->arr[index + 1], remaining * sizeof(platform::Object*));
    // Release last: the array is consistent if the destructor looks at it.
    gone->release();
}

// Takes constant time but gives up the order: removing index 1 from [A, B, C, D] leaves [A, D, C].
// For the last index the slot is copied onto itself, and the lowered count alone drops it.
void knArrayFastRemoveObjectAtIndex(knArray* arr, std::uint64_t index) {
    KNAssert(index < arr->num, "Invalid index. Out of bounds");
    platform::Object* gone = arr->arr[index];
    arr->num -= 1;
    arr->arr[index] = arr->arr[arr->num];
    gone->release();
}

void knArrayFastRemoveObject(knArray* arr, const platform::Object* object) {
    std::uint64_t index = knArrayGetIndexOfObject(arr, object);
    if (index != kKNNotFound) knArrayFastRemoveObjectAtIndex(arr, index);
}

void knArrayRemoveObject(knArray* arr, const platform::Object* object) {
    std::uint64_t index = knArrayGetIndexOfObject(arr, object);
    if (index != kKNNotFound) knArrayRemoveObjectAtIndex(arr, index);
}

void knArrayRemoveEach(knArray* arr, const knArray* minusArr) {
    // Looping over the array while emptying it would skip objects: with [A, B], pass 0 removes A,
    // num falls to 1, and the loop ends with B still stored.
    if (arr == minusArr) {
        knArrayRemoveAllObjects(arr);
        return;
    }
    // An object listed twice in minusArr loses up to two occurrences from arr. Each pass searches
    // arr again, so the cost is the product of the two counts.
    for (std::uint64_t i = 0; i < minusArr->num; ++i) knArrayRemoveObject(arr, minusArr->arr[i]);
}

void knArrayEachPerform(knArray* arr, const platform::Selector& sel) {
    // Each receiver is kept alive through its call: it may remove itself.
    for (std::uint64_t i = 0; i < arr->num; ++i) {
        platform::Ref<platform::Object> receiver(arr->arr[i]);
        sel.invoke(receiver.get());
    }
}

void knArrayEachPerformWithObject(knArray* arr, const platform::Selector& sel, platform::Object* object) {
    for (std::uint64_t i = 0; i < arr->num; ++i) {
        platform::Ref<platform::Object> receiver(arr->arr[i]);
        sel.invoke(receiver.get(), object);
    }
}

void knArrayTargetPerformWithEach(knArray* arr, const platform::Selector& sel, platform::Object* target) {
    // The target is held for the whole loop, not per call, because a callee may drop the last
    // other reference to it while elements remain.
    platform::Ref<platform::Object> receiver(target);
    for (std::uint64_t i = 0; i < arr->num; ++i) {
        platform::Ref<platform::Object> element(arr->arr[i]);
        sel.invoke(target, element.get());
    }
}

// An object moves towards the front until its predecessor no longer compares as 1, so equal
// objects keep their order. A comparator that returns some other positive number causes no
// exchange here, unlike in the merge sort. The slot pointer is read once, so the comparator must
// not resize the array.
void knArrayInsertionSortWithComparator(knArray* arr, knSlotComparator comparator) {
    platform::Object** slots = arr->arr;
    for (std::uint64_t i = 1; i < arr->num; ++i) {
        for (std::uint64_t j = i; j > 0 && comparator(&slots[j - 1], &slots[j]) == 1; --j)
            std::swap(slots[j - 1], slots[j]);
    }
}

void knArrayMergeSortWithComparator(knArray* arr, std::size_t elementSize, knSlotComparator comparator) {
    KNAssert(elementSize == sizeof(platform::Object*),
             "knArrayMergeSortWithComparator: element size must be the slot size");
    // The sort hands over object pointers, while the comparator expects pointers to slots, so it
    // gets the addresses of the two parameters. Those addresses are valid only during the call and
    // say nothing about positions in the array.
    knot2d_detail::mergeSortFromEnd(arr->arr, arr->num, [comparator](platform::Object* left, platform::Object* right) {
        return comparator(&left, &right) > 0;
    });
}

// --- knCArray --------------------------------------------------------------

knCArray* knCArrayNew(std::uint64_t capacity) {
    if (capacity == 0) capacity = 1;
    auto* arr = static_cast<knCArray*>(std::malloc(sizeof(knCArray)));
    // The slots start uninitialised, so only those below num may be read.
    auto* slots = static_cast<void**>(std::malloc(capacity * sizeof(void*)));
    KNAssert(arr && slots, "knCArrayNew failed. Not enough memory");
    arr->num = 0;
    arr->max = capacity;
    arr->arr = slots;
    return arr;
}

// The stored values are not freed; whatever they point to remains the caller's concern.
void knCArrayFree(knCArray* arr) {
    if (!arr) return;
    arr->num = 0;
    std::free(arr->arr);
    std::free(arr);
}

void knCArrayInsertValueAtIndex(knCArray* arr, void* value, std::uint64_t index) {
    // An index past the count would leave unset slots inside the array, and a
    // full buffer must grow rather than be written past.
    KNAssert(index <= arr->num, "knCArrayInsertValueAtIndex: invalid index");
    // Growth happens only when the buffer is full, before the slots move, so that index num is
    // writable: with num and max both 4, max becomes 8.
    if (arr->num == arr->max) {
        std::uint64_t newMax = arr->max * 2;
        auto* slots = static_cast<void**>(std::realloc(arr->arr, newMax * sizeof(void*)));
        KNAssert(slots != nullptr, "knCArrayInsertValueAtIndex failed. Not enough memory");
        arr->max = newMax;
        arr->arr = slots;
    }
    std::uint64_t remaining = arr->num - index;
    if (remaining > 0) std::memmove(&arr->arr[index + 1], &arr->arr[index], remaining * sizeof(void*));
    arr->arr[index] = value;
    arr->num += 1;
}

void knCArrayRemoveValueAtIndex(knCArray* arr, std::uint64_t index) {
    KNAssert(index < arr->num, "knCArrayRemoveValueAtIndex: invalid index");
    // The count drops first, so remaining is the number of values after the removed one: with num
    // 3 and index 0 it is 2, and for the last index it is 0.
    arr->num -= 1;
    std::uint64_t remaining = arr->num - index;
    if (remaining > 0) std::memmove(&arr->arr[index], &arr->arr[index + 1], remaining * sizeof(void*));
}
