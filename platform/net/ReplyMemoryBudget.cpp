/*
 * Counts the bytes of reply buffers against one limit, with atomics instead of a lock. A Share
 * remembers how much of the count its holder has, so that exactly this much is given back.
 * ReplyBuffer pairs the bytes with a share: reserve() raises the share before it allocates and
 * trims it to the real capacity afterwards, and append() grows only through reserve().
 */
#include "platform/net/ReplyMemoryBudget.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <stdexcept>

#include "platform/net/URLRequest.h"

namespace platform {

namespace {

// Only atomics: nothing to destroy at exit, so threads still loading then
// find it whole.
constinit ReplyMemoryBudget gReplyMemoryBudget;

}  // namespace

ReplyMemoryBudget& ReplyMemoryBudget::shared() { return gReplyMemoryBudget; }

Error ReplyMemoryBudget::exhaustedError(const std::string& url) const {
    std::string message = "The replies the HTTP client holds in memory would pass the ";
    message += std::to_string(limit());
    message += " bytes it holds of all replies at once.";
    return urlError(kURLErrorDataLengthExceedsMaximum, message, url);
}

bool ReplyMemoryBudget::take(std::size_t bytes) {
    const std::size_t limit = _limit.load();
    std::size_t used = _inUse.load();
    // A failed exchange reloads `used`, so the bound is tested again on the current count before
    // the next try.
    do {
        // Subtracts rather than adds, so nothing overflows; `used` may exceed the limit once
        // setLimit() has lowered it. With a limit of 100 and 70 in use, 30 more are taken and 31
        // refused.
        if (used > limit || bytes > limit - used) return false;
    } while (!_inUse.compare_exchange_weak(used, used + bytes));
    const std::size_t now = used + bytes;
    std::size_t peak = _peak.load();
    while (now > peak && !_peak.compare_exchange_weak(peak, now)) {
    }
    return true;
}

void ReplyMemoryBudget::give(std::size_t bytes) { _inUse -= bytes; }

ReplyMemoryBudget::Share& ReplyMemoryBudget::Share::operator=(Share&& other) noexcept {
    if (this != &other) {
        // The bytes held so far go back first; overwriting the number would leave them counted for
        // good.
        release();
        _bytes = other._bytes;
        other._bytes = 0;
    }
    return *this;
}

bool ReplyMemoryBudget::Share::growTo(std::size_t bytes) {
    if (bytes < _bytes) {
        shared().give(_bytes - bytes);
    } else if (bytes > _bytes && !shared().take(bytes - _bytes)) {
        return false;
    }
    _bytes = bytes;
    return true;
}

void ReplyMemoryBudget::Share::release() {
    if (_bytes) shared().give(_bytes);
    _bytes = 0;
}

// ---- ReplyBuffer

namespace {

// The first room a reply of unknown length gets.
constexpr std::size_t kReplyBufferFirstRoom = 16 * 1024;

}  // namespace

// Growing from 16 KiB to 32 KiB raises the share to 48 KiB for the move, then trims it to the new
// capacity. A failed allocation trims it to the capacity the buffer still has.
ReplyBuffer::Outcome ReplyBuffer::reserve(std::size_t total) {
    const std::size_t had = _data.capacity();
    if (total <= had) return Outcome::Kept;
    // While the bytes move, the old buffer and the new one are both held.
    if (had > SIZE_MAX - total || !_share.growTo(had + total)) return Outcome::NoRoomInBudget;
    try {
        _data.reserve(total);
    } catch (const std::bad_alloc&) {
        (void)_share.growTo(_data.capacity());
        return Outcome::OutOfMemory;
    } catch (const std::length_error&) {
        (void)_share.growTo(_data.capacity());
        return Outcome::OutOfMemory;
    }
    (void)_share.growTo(_data.capacity());  // gives back, never takes
    return Outcome::Kept;
}

ReplyBuffer::Outcome ReplyBuffer::append(const std::uint8_t* bytes, std::size_t length) {
    const std::size_t size = _data.size();
    if (length > SIZE_MAX - size) return Outcome::OutOfMemory;
    const std::size_t needed = size + length;
    if (needed > _data.capacity()) {
        const std::size_t had = _data.capacity();
        const std::size_t doubled = had > SIZE_MAX / 2 ? SIZE_MAX : std::max(2 * had, kReplyBufferFirstRoom);
        Outcome outcome = reserve(std::max(needed, doubled));
        // Doubling is given up when the budget refuses it: a full 16 KiB buffer that gets 1 KiB
        // more asks for 32 KiB, then for 17 KiB.
        if (outcome == Outcome::NoRoomInBudget && doubled > needed) outcome = reserve(needed);
        if (outcome != Outcome::Kept) return outcome;
    }
    _data.insert(_data.end(), bytes, bytes + length);  // within the capacity: allocates nothing
    return Outcome::Kept;
}

ReplyBuffer::Taken ReplyBuffer::take() {
    Taken taken{std::move(_data), std::move(_share)};
    _data = Data();
    return taken;
}

void ReplyBuffer::clear() {
    // The swap frees the allocation itself, so the share released next no longer stands for memory
    // in use.
    Data().swap(_data);
    _share.release();
}

}  // namespace platform
