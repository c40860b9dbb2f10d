/*
 * Counts the bytes offered to an inner stream against a limit; the first write past it sets a flag
 * under the mutex, which then fails writes and drives the reported status and error until a
 * discard succeeds.
 */
#include "parents/ZOLKBoundedOutputStream.h"

#include <cerrno>

#include "platform/foundation/Log.h"

ZOLKBoundedOutputStream* ZOLKBoundedOutputStream::make(platform::OutputStream* inner, std::size_t limit,
                                                       std::string address) {
    return platform::makeAutoreleased<ZOLKBoundedOutputStream>(inner, limit, std::move(address));
}

ZOLKBoundedOutputStream::ZOLKBoundedOutputStream(platform::OutputStream* inner, std::size_t limit, std::string address)
    : _inner(inner), _limit(limit), _address(std::move(address)) {}

bool ZOLKBoundedOutputStream::exceeded() const {
    std::lock_guard lock(_mutex);
    return _exceeded;
}

platform::StreamStatus ZOLKBoundedOutputStream::streamStatus() const {
    if (exceeded()) return platform::StreamStatus::Error;
    return _inner->streamStatus();
}

std::optional<platform::Error> ZOLKBoundedOutputStream::streamError() const {
    if (exceeded())
        return platform::Error(platform::kPOSIXErrorDomain, EFBIG,
                               platform::format("The reply is larger than %zu bytes", _limit));
    return _inner->streamError();
}

long ZOLKBoundedOutputStream::write(const std::uint8_t* buffer, std::size_t length) {
    {
        std::lock_guard lock(_mutex);
        if (_exceeded) return -1;
        // Subtracting cannot wrap, as _written never passes _limit, while adding a huge length
        // could. With limit 100 and 90 written, 10 more pass and 11 fail.
        if (length > _limit - _written) {
            // Stays set, so a smaller later write cannot leave a gap in the reply.
            _exceeded = true;
            platform::log("ZOLK: the reply from %s is larger than %zu bytes; it is dropped", _address.c_str(), _limit);
            return -1;
        }
        _written += length;
    }
    return _inner->write(buffer, length);
}

bool ZOLKBoundedOutputStream::discardWrittenBytes() {
    // When the inner stream keeps its bytes, the count and flag must stay too.
    if (!_inner->discardWrittenBytes()) return false;
    std::lock_guard<std::mutex> lock(_mutex);
    _written = 0;
    _exceeded = false;
    return true;
}
