#include "platform/foundation/FileDescriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

FileDescriptor FileDescriptor::open(const std::string& path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return FileDescriptor(fd);
}

std::pair<FileDescriptor, FileDescriptor> FileDescriptor::pipe() {
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) return {};
    return {FileDescriptor(ends[0]), FileDescriptor(ends[1])};
}

void FileDescriptor::reset(int fd) {
    // Not retried on EINTR: on Linux the descriptor is gone either way, and a
    // second close could hit one another thread has just opened.
    const int old = std::exchange(_fd, fd);
    if (old >= 0) ::close(old);
}

}  // namespace platform
