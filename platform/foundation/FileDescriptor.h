// Owners of open files, so that every way out of a function closes them: a
// FileDescriptor for a POSIX descriptor (files, pipes, memory files), a
// FileStream for a C stream where code reads through stdio.
//
//   platform::FileDescriptor in = platform::FileDescriptor::open(path, O_RDONLY);
//   if (!in) return fail(errno);
//   auto [readEnd, writeEnd] = platform::FileDescriptor::pipe();
//   child.input = std::move(readEnd);      // one owner at a time
//   writeEnd.reset();                      // closed now, not at the end of the scope
//
//   platform::FileStream f(std::fopen(path, "rb"));
//   if (f) std::fread(buffer, 1, n, f.get());
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

namespace platform {

class FileDescriptor {
public:
    FileDescriptor() = default;
    // Takes over `fd` (-1: none).
    explicit FileDescriptor(int fd) : _fd(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) reset(std::exchange(other._fd, -1));
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }

    // `path` opened with `flags` and close-on-exec, so that no program
    // started meanwhile inherits it. None, with errno set, when it cannot be.
    [[nodiscard]] static FileDescriptor open(const std::string& path, int flags, mode_t mode = 0);
    // A new pipe, close-on-exec: the read end first. Both none, with errno
    // set, when no pipe can be made.
    [[nodiscard]] static std::pair<FileDescriptor, FileDescriptor> pipe();

    int get() const { return _fd; }
    explicit operator bool() const { return _fd >= 0; }
    // Gives up ownership: the caller closes what it gets.
    [[nodiscard]] int release() { return std::exchange(_fd, -1); }
    // Closes the descriptor held (if any) and takes over `fd`.
    void reset(int fd = -1);

private:
    int _fd = -1;
};

struct FileStreamCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
// A C stream that is closed when its owner goes. Where the result of closing
// matters (a file being written), close it through release() and check.
using FileStream = std::unique_ptr<std::FILE, FileStreamCloser>;

}  // namespace platform
