/*
 * Implements in-memory and file-backed byte streams, plus the factory functions that hand them out
 * autoreleased. A stream starts as NotOpen and must be opened before bytes move; open() acts only
 * in that state, so a closed or failed stream cannot be opened again. Public calls take the
 * stream's own mutex, which also guards its status and position. When a C library call fails in a
 * file stream, the errno becomes a stored Error and the status turns to Error, which close()
 * leaves in place for the caller to inspect.
 */
#include "platform/foundation/Stream.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

// The message comes from strerror and the path travels along in the dictionary, so the error names
// the file it concerns.
Error posixError(int code, const std::string& path) {
    return Error(kPOSIXErrorDomain, code,
                 Value::Dictionary{{kLocalizedDescriptionKey, std::string(std::strerror(code))}, {"NSFilePath", path}});
}

// AtEnd counts as open here, so reading an exhausted data stream gives 0 rather than -1.
bool isOpen(StreamStatus s) { return s == StreamStatus::Open || s == StreamStatus::AtEnd; }

}  // namespace

InputStream* InputStream::inputStreamWithData(Data data) {
    return platform::makeAutoreleased<DataInputStream>(std::move(data));
}

// Nothing touches the file yet; a missing or unreadable one shows up as Error status after open().
InputStream* InputStream::inputStreamWithFileAtPath(const std::string& path) {
    return platform::makeAutoreleased<FileInputStream>(path);
}

OutputStream* OutputStream::outputStreamToMemory() { return platform::makeAutoreleased<MemoryOutputStream>(); }

OutputStream* OutputStream::outputStreamToFileAtPath(const std::string& path, bool append) {
    return platform::makeAutoreleased<FileOutputStream>(path, append);
}

// ---- DataInputStream

void DataInputStream::open() {
    std::lock_guard lock(_mutex);
    // Empty data goes straight to AtEnd, so hasBytesAvailable() is false from the start.
    if (_status == StreamStatus::NotOpen) _status = _data.empty() ? StreamStatus::AtEnd : StreamStatus::Open;
}

void DataInputStream::close() {
    std::lock_guard lock(_mutex);
    _status = StreamStatus::Closed;
}

StreamStatus DataInputStream::streamStatus() const {
    std::lock_guard lock(_mutex);
    return _status;
}

long DataInputStream::read(std::uint8_t* buffer, std::size_t maxLength) {
    std::lock_guard lock(_mutex);
    // A closed stream reads as ended, while one that was never opened reports a failure.
    if (!isOpen(_status)) return _status == StreamStatus::Closed ? 0 : -1;
    // _offset never passes the size, so the subtraction cannot wrap. With 10 bytes and a maxLength
    // of 4, successive reads give 4, 4, 2 and then 0; the third already sets AtEnd.
    std::size_t n = std::min(maxLength, _data.size() - _offset);
    if (n) std::memcpy(buffer, _data.data() + _offset, n);
    _offset += n;
    if (_offset == _data.size()) _status = StreamStatus::AtEnd;
    return static_cast<long>(n);
}

bool DataInputStream::hasBytesAvailable() const {
    std::lock_guard lock(_mutex);
    return _status == StreamStatus::Open && _offset < _data.size();
}

// ---- FileInputStream

FileInputStream::~FileInputStream() {
    if (_file) std::fclose(_file);
}

// The caller must hold _mutex, which is not recursive, and must call this directly after the
// failing function, before anything else can change errno.
void FileInputStream::failWithErrno() {
    _error = posixError(errno, _path);
    _status = StreamStatus::Error;
}

void FileInputStream::open() {
    std::lock_guard lock(_mutex);
    if (_status != StreamStatus::NotOpen) return;
    _file = std::fopen(_path.c_str(), "rb");
    if (!_file) return failWithErrno();
    _status = StreamStatus::Open;
}

void FileInputStream::close() {
    std::lock_guard lock(_mutex);
    if (_file) std::fclose(_file);
    // Cleared so that the destructor does not close the same FILE a second time.
    _file = nullptr;
    if (_status != StreamStatus::Error) _status = StreamStatus::Closed;
}

StreamStatus FileInputStream::streamStatus() const {
    std::lock_guard lock(_mutex);
    return _status;
}

std::optional<Error> FileInputStream::streamError() const {
    std::lock_guard lock(_mutex);
    return _error;
}

long FileInputStream::read(std::uint8_t* buffer, std::size_t maxLength) {
    std::lock_guard lock(_mutex);
    if (_status == StreamStatus::AtEnd || _status == StreamStatus::Closed) return 0;
    if (_status != StreamStatus::Open) return -1;
    std::size_t n = std::fread(buffer, 1, maxLength, _file);
    // A short count means either an error or the end of the file. An 8-byte file read 4 bytes at a
    // time gives 4, 4 and 0, so the end is noticed only on the third read.
    if (n < maxLength) {
        if (std::ferror(_file)) {
            failWithErrno();
            return -1;
        }
        _status = StreamStatus::AtEnd;
    }
    return static_cast<long>(n);
}

bool FileInputStream::hasBytesAvailable() const {
    std::lock_guard lock(_mutex);
    // This can be true with nothing left to read, because the end shows only once a read comes up
    // short.
    return _status == StreamStatus::Open;
}

// ---- MemoryOutputStream

void MemoryOutputStream::open() {
    std::lock_guard lock(_mutex);
    if (_status == StreamStatus::NotOpen) _status = StreamStatus::Open;
}

void MemoryOutputStream::close() {
    std::lock_guard lock(_mutex);
    _status = StreamStatus::Closed;
}

StreamStatus MemoryOutputStream::streamStatus() const {
    std::lock_guard lock(_mutex);
    return _status;
}

long MemoryOutputStream::write(const std::uint8_t* buffer, std::size_t length) {
    std::lock_guard lock(_mutex);
    if (_status != StreamStatus::Open) return -1;
    _data.insert(_data.end(), buffer, buffer + length);
    return static_cast<long>(length);
}

bool MemoryOutputStream::hasSpaceAvailable() const {
    std::lock_guard lock(_mutex);
    return _status == StreamStatus::Open;
}

std::optional<Data> MemoryOutputStream::dataWrittenToMemory() const {
    std::lock_guard lock(_mutex);
    // The status is not checked, so the bytes stay available after close().
    return _data;
}

std::optional<Data> MemoryOutputStream::takeDataWrittenToMemory() {
    std::lock_guard lock(_mutex);
    Data out = std::move(_data);
    // A moved-from object has no promised content, so it is replaced with an empty one. The status
    // is unchanged and an open stream can go on writing.
    _data = Data();
    return out;
}

bool MemoryOutputStream::discardWrittenBytes() {
    std::lock_guard lock(_mutex);
    _data = Data();
    return true;
}

// ---- FileOutputStream

FileOutputStream::~FileOutputStream() {
    if (_file) std::fclose(_file);
}

void FileOutputStream::failWithErrno() {
    _error = posixError(errno, _path);
    _status = StreamStatus::Error;
}

void FileOutputStream::open() {
    std::lock_guard lock(_mutex);
    if (_status != StreamStatus::NotOpen) return;
    _file = std::fopen(_path.c_str(), _append ? "ab" : "wb");
    if (!_file) return failWithErrno();
    // In append mode the initial position reported by ftell is not dependable until the stream is
    // moved to the end. Appending to a 100-byte file thus starts _offset at 100; "wb" empties the
    // file and starts at 0.
    std::fseek(_file, 0, SEEK_END);
    long at = std::ftell(_file);
    _offset = at > 0 ? static_cast<std::uint64_t>(at) : 0;
    _status = StreamStatus::Open;
}

void FileOutputStream::close() {
    std::lock_guard lock(_mutex);
    // The fclose call must stay ahead of the status test so that the file is released even after
    // an earlier failure; that first error is then kept.
    if (_file && std::fclose(_file) != 0 && _status == StreamStatus::Open) {
        _file = nullptr;
        return failWithErrno();
    }
    _file = nullptr;
    if (_status != StreamStatus::Error) _status = StreamStatus::Closed;
}

StreamStatus FileOutputStream::streamStatus() const {
    std::lock_guard lock(_mutex);
    return _status;
}

std::optional<Error> FileOutputStream::streamError() const {
    std::lock_guard lock(_mutex);
    return _error;
}

long FileOutputStream::write(const std::uint8_t* buffer, std::size_t length) {
    std::lock_guard lock(_mutex);
    if (_status != StreamStatus::Open) return -1;
    std::size_t n = std::fwrite(buffer, 1, length, _file);
    // Unbuffered failures (a full disk) must show now, not at close.
    if (n < length || std::fflush(_file) != 0) {
        failWithErrno();
        return -1;
    }
    // Reached only when the whole length was written and flushed, so a failed write does not
    // advance the offset.
    _offset += n;
    return static_cast<long>(n);
}

bool FileOutputStream::hasSpaceAvailable() const {
    std::lock_guard lock(_mutex);
    return _status == StreamStatus::Open;
}

std::optional<std::uint64_t> FileOutputStream::fileCurrentOffset() const {
    std::lock_guard lock(_mutex);
    return _offset;
}

bool FileOutputStream::discardWrittenBytes() {
    std::lock_guard lock(_mutex);
    // Flushing comes before truncation, since buffered bytes written afterwards would land in the
    // emptied file.
    if (_status != StreamStatus::Open) return false;
    // Appending streams write at the end, which is the start once the file
    // is empty; others are put back at the start.
    if (std::fflush(_file) != 0 || ::ftruncate(::fileno(_file), 0) != 0 || std::fseek(_file, 0, SEEK_SET) != 0) {
        // The chain stops at the first call that fails, so errno still belongs to that call.
        failWithErrno();
        return false;
    }
    _offset = 0;
    return true;
}

}  // namespace platform
