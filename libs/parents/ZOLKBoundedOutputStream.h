// An output stream that passes bytes on to another (memory or a file) until
// a limit, and fails the write that would pass it. The parents section's
// requests collect their replies through one, so that a back end that sends
// without end (or a huge file) costs a bounded amount of memory or disk and
// fails the request instead, with one log line naming the address.
//
//   auto out = ZOLKBoundedOutputStream::make(platform::OutputStream::outputStreamToMemory(),
//                                            ZOLKAPI::kMaxReplyBytes, url);
//   operation->setOutputStream(out);
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include "platform/foundation/Stream.h"

class ZOLKBoundedOutputStream : public platform::OutputStream {
    friend platform::Construction;

public:
    // `address` names the reply in the log line.
    static ZOLKBoundedOutputStream* make(platform::OutputStream* inner, std::size_t limit, std::string address);

    void open() override { _inner->open(); }
    void close() override { _inner->close(); }
    platform::StreamStatus streamStatus() const override;
    std::optional<platform::Error> streamError() const override;
    long write(const std::uint8_t* buffer, std::size_t length) override;
    // Always true: a full stream fails the write, which the connection
    // reports, rather than dropping the bytes unseen.
    bool hasSpaceAvailable() const override { return true; }
    std::optional<platform::Data> dataWrittenToMemory() const override { return _inner->dataWrittenToMemory(); }
    std::optional<std::uint64_t> fileCurrentOffset() const override { return _inner->fileCurrentOffset(); }
    // The connection takes the body from the stream it was given: these go
    // to the stream that holds the bytes.
    std::optional<platform::Data> takeDataWrittenToMemory() override { return _inner->takeDataWrittenToMemory(); }
    bool discardWrittenBytes() override;

    bool exceeded() const;

protected:
    ~ZOLKBoundedOutputStream() override = default;

private:
    ZOLKBoundedOutputStream(platform::OutputStream* inner, std::size_t limit, std::string address);

    platform::Ref<platform::OutputStream> _inner;
    const std::size_t _limit;
    const std::string _address;
    mutable std::mutex _mutex;
    std::size_t _written = 0;
    bool _exceeded = false;
};
