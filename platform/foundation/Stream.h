// Byte streams: input streams that a reader pulls from (memory, a file, or a
// subclass that makes its bytes as it goes) and output streams that a writer
// pushes to (memory or a file).
//
//   platform::Ref<platform::OutputStream> out = platform::OutputStream::outputStreamToMemory();
//   out->open();
//   if (out->write(bytes, n) < 0) ... out->streamError() ...
//   out->close();
//   platform::Data body = *out->dataWrittenToMemory();
//
// read() and write() answer the bytes moved, 0 at the end of an input stream,
// and -1 on failure, when streamStatus() is Error and streamError() says why.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/Data.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Object.h"

namespace platform {

// The platform's stream status numbers.
enum class StreamStatus : std::uint64_t {
    NotOpen = 0,
    Opening = 1,
    Open = 2,
    Reading = 3,
    Writing = 4,
    AtEnd = 5,
    Closed = 6,
    Error = 7,
};

class Stream : public Object {
public:
    virtual void open() = 0;
    virtual void close() = 0;
    virtual StreamStatus streamStatus() const = 0;
    virtual std::optional<Error> streamError() const = 0;
};

class InputStream : public Stream {
public:
    // Autoreleased.
    static InputStream* inputStreamWithData(Data data);
    static InputStream* inputStreamWithFileAtPath(const std::string& path);

    virtual long read(std::uint8_t* buffer, std::size_t maxLength) = 0;
    virtual bool hasBytesAvailable() const = 0;
    // Whether copy() makes a fresh stream over the same bytes, so that a
    // body can be sent again.
    virtual bool supportsCopying() const { return false; }
};

class OutputStream : public Stream {
public:
    // Autoreleased.
    static OutputStream* outputStreamToMemory();
    static OutputStream* outputStreamToFileAtPath(const std::string& path, bool append);

    virtual long write(const std::uint8_t* buffer, std::size_t length) = 0;
    virtual bool hasSpaceAvailable() const = 0;
    // What a memory stream holds; nothing for other streams.
    virtual std::optional<Data> dataWrittenToMemory() const { return std::nullopt; }
    // Where a file stream writes next; nothing for other streams.
    virtual std::optional<std::uint64_t> fileCurrentOffset() const { return std::nullopt; }
    // Hands over what a memory stream holds and leaves it empty, so that a
    // large body moves instead of being copied; nothing for other streams.
    virtual std::optional<Data> takeDataWrittenToMemory() { return std::nullopt; }
    // Empties what the stream has written so that it starts again at its
    // beginning (a download that starts over); false where it cannot.
    virtual bool discardWrittenBytes() { return false; }
};

// The stream kinds above, for code that makes them without autoreleasing.
class DataInputStream : public InputStream {
public:
    explicit DataInputStream(Data data) : _data(std::move(data)) {}
    void open() override;
    void close() override;
    StreamStatus streamStatus() const override;
    std::optional<Error> streamError() const override { return std::nullopt; }
    long read(std::uint8_t* buffer, std::size_t maxLength) override;
    bool hasBytesAvailable() const override;
    bool supportsCopying() const override { return true; }
    Object* copy() const override { return make<DataInputStream>(_data).leak(); }

private:
    mutable std::mutex _mutex;
    Data _data;
    std::size_t _offset = 0;
    StreamStatus _status = StreamStatus::NotOpen;
};

class FileInputStream : public InputStream {
public:
    explicit FileInputStream(std::string path) : _path(std::move(path)) {}
    void open() override;
    void close() override;
    StreamStatus streamStatus() const override;
    std::optional<Error> streamError() const override;
    long read(std::uint8_t* buffer, std::size_t maxLength) override;
    bool hasBytesAvailable() const override;
    bool supportsCopying() const override { return true; }
    Object* copy() const override { return make<FileInputStream>(_path).leak(); }

protected:
    ~FileInputStream() override;

private:
    void failWithErrno();
    mutable std::mutex _mutex;
    std::string _path;
    std::FILE* _file = nullptr;
    StreamStatus _status = StreamStatus::NotOpen;
    std::optional<Error> _error;
};

class MemoryOutputStream : public OutputStream {
public:
    void open() override;
    void close() override;
    StreamStatus streamStatus() const override;
    std::optional<Error> streamError() const override { return std::nullopt; }
    long write(const std::uint8_t* buffer, std::size_t length) override;
    bool hasSpaceAvailable() const override;
    std::optional<Data> dataWrittenToMemory() const override;
    std::optional<Data> takeDataWrittenToMemory() override;
    bool discardWrittenBytes() override;

private:
    mutable std::mutex _mutex;
    Data _data;
    StreamStatus _status = StreamStatus::NotOpen;
};

class FileOutputStream : public OutputStream {
public:
    FileOutputStream(std::string path, bool append) : _path(std::move(path)), _append(append) {}
    void open() override;
    void close() override;
    StreamStatus streamStatus() const override;
    std::optional<Error> streamError() const override;
    long write(const std::uint8_t* buffer, std::size_t length) override;
    bool hasSpaceAvailable() const override;
    std::optional<std::uint64_t> fileCurrentOffset() const override;
    bool discardWrittenBytes() override;

protected:
    ~FileOutputStream() override;

private:
    void failWithErrno();
    mutable std::mutex _mutex;
    std::string _path;
    bool _append;
    std::FILE* _file = nullptr;
    std::uint64_t _offset = 0;
    StreamStatus _status = StreamStatus::NotOpen;
    std::optional<Error> _error;
};

}  // namespace platform
