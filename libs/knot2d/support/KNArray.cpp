/*
 * Wraps one knArray in a reference-counted object, with most methods forwarding to the knArray
 * functions on `data`. An init method has to run before anything else, since `data` is null until
 * then; the static constructors do this and return autoreleased arrays. Sorting, swapping and
 * reversing move pointers between slots, while adding and removing also change what the array
 * retains. Archiving and copying go through a plain list or another array and rebuild with the
 * same init methods.
 */
#include "knot2d/support/KNArray.h"

#include <cmath>
#include <cstdlib>

#include "knot2d/knMacros.h"
#include "knot2d/support/knArraySort.h"
#include "platform/foundation/Log.h"

KNArray* KNArray::array() { return platform::makeAutoreleased<KNArray>(&KNArray::init); }

KNArray* KNArray::arrayWithCapacity(std::uint64_t capacity) {
    return platform::makeAutoreleased<KNArray>([&](KNArray& a) { return a.initWithCapacity(capacity); });
}

KNArray* KNArray::arrayWithArray(const KNArray* other) {
    return platform::makeAutoreleased<KNArray>([&](KNArray& a) { return a.initWithArray(other); });
}

KNArray* KNArray::arrayWithNSArray(const std::vector<platform::Ref<platform::Object>>& objects) {
    return platform::makeAutoreleased<KNArray>([&](KNArray& a) { return a.initWithNSArray(objects); });
}

bool KNArray::init() { return initWithCapacity(2); }

// Replaces whatever storage the array had, so a second init starts it afresh instead of adding to
// the old contents.
bool KNArray::initWithCapacity(std::uint64_t capacity) {
    knArrayFree(data);
    data = knArrayNew(capacity);
    return true;
}

// The storage is sized to the other array's count first, so the append has room from the start.
// `other` must not be null and must be a different array, because this array's storage is replaced
// before the objects are read.
bool KNArray::initWithArray(const KNArray* other) {
    initWithCapacity(other->data->num);
    addObjectsFromArray(other);
    return true;
}

bool KNArray::initWithNSArray(const std::vector<platform::Ref<platform::Object>>& objects) {
    initWithCapacity(objects.size());
    addObjectsFromNSArray(objects);
    return true;
}

KNArray::~KNArray() { knArrayFree(data); }

std::uint64_t KNArray::indexOfObject(const platform::Object* object) const {
    return knArrayGetIndexOfObject(data, object);
}

bool KNArray::containsObject(const platform::Object* object) const { return knArrayContainsObject(data, object); }

platform::Object* KNArray::objectAtIndex(std::uint64_t index) const {
    KNAssert(index < data->num,
             platform::format("index out of range in objectAtIndex(%lu), index %lu",
                              static_cast<unsigned long>(data->num), static_cast<unsigned long>(index)));
    return data->arr[index];
}

// An empty array is tested first because num - 1 is unsigned and would wrap to a huge index.
platform::Object* KNArray::lastObject() const { return data->num == 0 ? nullptr : data->arr[data->num - 1]; }

std::uint64_t KNArray::randomIndexFor(std::uint64_t count, long randomValue) {
    // In single precision the top values of random() scale to exactly 1.0,
    // which would give the index `count`; those land on the last element.
    const float r = static_cast<float>(randomValue) * 4.656613e-10f;
    // The factor is about 1 / 2^31, so r runs from 0 to 1. For count 4, the value 1073741824 gives
    // r = 0.5 and index 2; the top value 2147483647 rounds to r = 1.0 and index 4, which the next
    // line turns into 3.
    const auto index = static_cast<std::uint64_t>(std::floor(static_cast<float>(count) * r));
    // count must be at least 1, or count - 1 would wrap; randomObject returns null for an empty
    // array before it gets here.
    return index < count ? index : count - 1;
}

platform::Object* KNArray::randomObject() const {
    if (data->num == 0) return nullptr;
    return data->arr[randomIndexFor(data->num, ::random())];
}

std::vector<platform::Ref<platform::Object>> KNArray::getNSArray() const {
    return std::vector<platform::Ref<platform::Object>>(begin(), end());
}

// Comparing the counts first lets the loop index both buffers with one bound. Elements are
// compared with isEqual, so two arrays holding different but equal objects match, whereas the
// lookups above go by identity. A null array is equal to none.
bool KNArray::isEqualToArray(const KNArray* other) const {
    if (!other || other->data->num != data->num) return false;
    for (std::uint64_t i = 0; i < data->num; ++i)
        if (!data->arr[i]->isEqual(other->data->arr[i])) return false;
    return true;
}

void KNArray::addObject(platform::Object* object) { knArrayAppendObjectGrowing(data, object); }

void KNArray::addObjectsFromArray(const KNArray* other) { knArrayAppendAllGrowing(data, other->data); }

void KNArray::addObjectsFromNSArray(const std::vector<platform::Ref<platform::Object>>& objects) {
    // Room for the whole list is reserved once, which is why the loop can use the plain append
    // where addObject needs the growing one.
    knArrayReserveExtra(data, objects.size());
    for (const auto& o : objects) knArrayAppendObject(data, o.get());
}

void KNArray::insertObject(platform::Object* object, std::uint64_t index) {
    knArrayInsertObjectAtIndex(data, object, index);
}

void KNArray::removeObject(const platform::Object* object) { knArrayRemoveObject(data, object); }

void KNArray::removeObjectAtIndex(std::uint64_t index) { knArrayRemoveObjectAtIndex(data, index); }

void KNArray::fastRemoveObject(const platform::Object* object) { knArrayFastRemoveObject(data, object); }

void KNArray::fastRemoveObjectAtIndex(std::uint64_t index) { knArrayFastRemoveObjectAtIndex(data, index); }

void KNArray::removeObjectsInArray(const KNArray* other) { knArrayRemoveEach(data, other->data); }

void KNArray::removeLastObject() {
    // Without this check num - 1 would wrap on an empty array.
    KNAssert(data->num > 0, "no objects added");
    knArrayRemoveObjectAtIndex(data, data->num - 1);
}

void KNArray::removeAllObjects() { knArrayRemoveAllObjects(data); }

// Both positions are looked up before anything moves, so the array stays unchanged when either
// object is absent.
void KNArray::exchangeObject(const platform::Object* object1, const platform::Object* object2) {
    std::uint64_t index1 = knArrayGetIndexOfObject(data, object1);
    if (index1 == kKNNotFound) return;
    std::uint64_t index2 = knArrayGetIndexOfObject(data, object2);
    if (index2 == kKNNotFound) return;
    knArraySwapObjectsAtIndexes(data, index1, index2);
}

void KNArray::exchangeObjectAtIndex(std::uint64_t index1, std::uint64_t index2) {
    knArraySwapObjectsAtIndexes(data, index1, index2);
}

void KNArray::replaceObjectAtIndex(std::uint64_t index, platform::Object* object) {
    KNAssert(index < data->num, "Invalid index. Out of bounds");
    // Inserting before removing keeps an object alive when it replaces itself. Replacing index 1
    // of [A, B, C] with X gives [A, X, B, C], and removing index 2 then leaves [A, X, C]. The
    // index may not equal the count, as no old object would then follow the new one.
    knArrayInsertObjectAtIndex(data, object, index);
    knArrayRemoveObjectAtIndex(data, index + 1);
}

void KNArray::reverseObjects() {
    if (data->num < 2) return;
    // An odd count leaves the middle element in place: with 5 elements half is 2, and the swaps
    // are 0 with 4 and 1 with 3.
    const std::uint64_t half = data->num / 2;
    for (std::uint64_t i = 0; i < half; ++i) knArraySwapObjectsAtIndexes(data, i, data->num - 1 - i);
}

void KNArray::reduceMemoryFootprint() { knArrayShrink(data); }

void KNArray::makeObjectsPerformSelector(const platform::Selector& sel) { knArrayEachPerform(data, sel); }

void KNArray::makeObjectsPerformSelector(const platform::Selector& sel, platform::Object* object) {
    knArrayEachPerformWithObject(data, sel, object);
}

void KNArray::makeObjectPerformSelectorWithArrayObjects(platform::Object* object, const platform::Selector& sel) {
    knArrayTargetPerformWithEach(data, sel, object);
}

void KNArray::insertionSortUsingCFuncComparator(knSlotComparator comparator) {
    knArrayInsertionSortWithComparator(data, comparator);
}

void KNArray::qsortUsingCFuncComparator(knSlotComparator comparator) {
    // qsort hands the comparator pointers to slots, not the objects themselves, and does not keep
    // equal elements in order.
    if (data->num > 1) std::qsort(data->arr, data->num, sizeof(platform::Object*), comparator);
}

void KNArray::mergesortLUsingCFuncComparator(knSlotComparator comparator) {
    knArrayMergeSortWithComparator(data, sizeof(platform::Object*), comparator);
}

void KNArray::sortUsingFunction(Comparator comparator, void* context) {
    // The slots are only rearranged, so every element keeps its one count.
    knot2d_detail::mergeSortFromEnd(data->arr, data->num, [&](platform::Object* left, platform::Object* right) {
        // The comparator is asked with its operands swapped, and any answer but 1 counts as true.
        // For left 3 and right 5 it sees (5, 3), answers 1 and the result is false; for left 5 and
        // right 3, or for a tie, the result is true.
        return comparator(right, left, context) != 1;
    });
}

namespace {

// Arrays read back from keyed archives.
const bool gRegisteredForCoding = [] {
    // Registration happens while static objects are initialised; the bool exists only to give this
    // lambda a place to run.
    platform::registerCodingClass("KNArray", [](platform::KeyedUnarchiver& coder) -> platform::Ref<platform::Object> {
        return platform::make<KNArray>([&](KNArray& a) { return a.initWithCoder(coder); });
    });
    return true;
}();

}  // namespace

bool KNArray::initWithCoder(platform::KeyedUnarchiver& coder) {
    (void)gRegisteredForCoding;
    std::optional<std::vector<platform::Ref<platform::Object>>> objects = coder.decodeArray("nsarray");
    // A failed decode makes the init fail too, rather than giving an empty array.
    if (!objects) return false;
    return initWithNSArray(*objects);
}

// The key has to match the one initWithCoder reads.
void KNArray::encodeWithCoder(platform::KeyedArchiver& coder) const { coder.encodeArray(getNSArray(), "nsarray"); }

// The new array is handed out of its Ref and not autoreleased, so the caller owns it, unlike the
// arrays from the static constructors. The elements themselves are shared, not copied.
platform::Object* KNArray::copy() const {
    return platform::make<KNArray>([this](KNArray& a) { return a.initWithArray(this); }).leak();
}

std::string KNArray::description() const {
    std::string s = platform::format("<%s = %p> = ( ", className().c_str(), static_cast<const void*>(this));
    // Each element is followed by a comma, the last one too, so two elements print as "( a, b, )".
    for (platform::Object* o : *this) s += o->description() + ", ";
    s += ")";
    return s;
}
