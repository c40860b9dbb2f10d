// One bound on the reply bodies that the HTTP client holds in memory at once,
// over all of its loads together: each load has a bound of its own (64 MiB),
// but 64 loads of that size at once would hold 4 GB. Every buffer that keeps
// a reply body in memory (a request operation's, a collected reply's) takes
// its bytes from the shared budget before it grows, and gives them back when
// it lets its bytes go. A load whose buffer would take the total past the
// bound fails at once with kURLErrorDataLengthExceedsMaximum and a message
// that names the bound; it does not wait for room, since loads that each
// wait for the others' bytes would wait for ever. A body streamed to a file
// or to a stream of the caller's takes nothing from it.
//
//   platform::ReplyMemoryBudget::Share share;            // holds no bytes yet
//   if (!share.growTo(bytesNeeded)) fail(platform::ReplyMemoryBudget::shared().exhaustedError(url));
//   buffer.reserve(share.bytes());                       // the share is given back with `share`
//
// Any thread; a share belongs to one thread at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "platform/foundation/Data.h"
#include "platform/foundation/Error.h"

namespace platform {

class ReplyMemoryBudget {
public:
    // The bound unless a program sets another: four replies at the bound of
    // one load, far below what a device's memory takes.
    static constexpr std::size_t kDefaultLimit = 256 * 1024 * 1024;

    static ReplyMemoryBudget& shared();

    std::size_t limit() const { return _limit.load(); }
    // A lower bound holds for the bytes taken from then on; what is held
    // already stays held.
    void setLimit(std::size_t bytes) { _limit = bytes; }
    // The bytes all shares hold now, and the most they held at once since
    // the last resetPeak().
    std::size_t bytesInUse() const { return _inUse.load(); }
    std::size_t peakBytesInUse() const { return _peak.load(); }
    void resetPeak() { _peak = _inUse.load(); }

    // The failure of a load whose buffer found no room.
    Error exhaustedError(const std::string& url) const;

    // Bytes held from the budget by one buffer; given back when it goes.
    class Share {
    public:
        Share() = default;
        Share(Share&& other) noexcept : _bytes(other._bytes) { other._bytes = 0; }
        Share& operator=(Share&& other) noexcept;
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;
        ~Share() { release(); }

        std::size_t bytes() const { return _bytes; }
        // Holds `bytes` in all (more than now: takes the difference; fewer:
        // gives it back). False, and the share unchanged, when the budget
        // has no room for the difference.
        [[nodiscard]] bool growTo(std::size_t bytes);
        void release();

    private:
        std::size_t _bytes = 0;
    };

private:
    bool take(std::size_t bytes);
    void give(std::size_t bytes);

    std::atomic<std::size_t> _limit{kDefaultLimit};
    std::atomic<std::size_t> _inUse{0};
    std::atomic<std::size_t> _peak{0};
};

// A reply body kept in memory within the budget: what its buffer has
// allocated is what it holds from the budget, the old buffer and the new
// one together while it grows, so that the budget bounds the heap itself.
class ReplyBuffer {
public:
    enum class Outcome {
        Kept,
        NoRoomInBudget,  // fail with ReplyMemoryBudget::exhaustedError
        OutOfMemory,     // fail with outOfMemoryError
    };

    // Room for `total` bytes in all, at once: a reply whose length is known
    // from its head takes its room before its body is read.
    [[nodiscard]] Outcome reserve(std::size_t total);
    // Appends; the buffer grows by doubling while the budget has room for
    // it, then only as far as it must.
    [[nodiscard]] Outcome append(const std::uint8_t* bytes, std::size_t length);

    const Data& data() const { return _data; }
    std::size_t size() const { return _data.size(); }
    // The bytes, and the share of the budget that now goes with them.
    struct Taken {
        Data data;
        ReplyMemoryBudget::Share share;
    };
    Taken take();
    // Lets the bytes go, and their share.
    void clear();

private:
    Data _data;
    ReplyMemoryBudget::Share _share;
};

}  // namespace platform
