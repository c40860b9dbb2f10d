// A slow, stuck or full disk under one folder, for a program the tests start
// (the game itself, or a copy of a test program): loaded into it with
// LD_PRELOAD, it stands in front of the C library's flushes to the disk
// (fsync, fdatasync: the platform's atomic file writer and SQLite's journal
// both make theirs through them), its renames and its writes, and makes
// those of files under the folder slow, never return, or fail as on a full
// disk. Nothing else changes: the calls still reach the disk.
//
//   KNOT_SLOW_DISK_UNDER=/tmp/home   the folder (nothing is changed without it)
//   KNOT_SLOW_DISK_SYNC=2            every flush takes 2 s more
//   KNOT_SLOW_DISK_RENAME=0.5        every rename takes 0.5 s more
//   KNOT_SLOW_DISK_HOLD=1            every flush waits for ever (after its delay)
//   KNOT_SLOW_DISK_FULL=1            every write of a file and every flush fails
//                                    with ENOSPC, as on a full disk (each
//                                    write looks its file up: only for a
//                                    process that decodes nothing from outside)
//   KNOT_SLOW_DISK_LOG=/tmp/calls    one line per flush or rename under the
//                                    folder (and write a full disk refused),
//                                    as it begins and as it ends (see
//                                    SlowDisk.h)
//
// The settings are read once, when the library is loaded, before the
// program's own code runs (and before a child process it makes shuts
// itself in).
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

using SyncCall = int (*)(int);
using RenameCall = int (*)(const char*, const char*);
using WriteCall = ssize_t (*)(int, const void*, size_t);
using WriteAtCall = ssize_t (*)(int, const void*, size_t, off_t);
using WriteAt64Call = ssize_t (*)(int, const void*, size_t, off64_t);

SyncCall gRealFsync = nullptr;
SyncCall gRealFdatasync = nullptr;
RenameCall gRealRename = nullptr;
WriteCall gRealWrite = nullptr;
WriteAtCall gRealPwrite = nullptr;
WriteAt64Call gRealPwrite64 = nullptr;

char gUnder[4096];
std::size_t gUnderLength = 0;
double gSyncDelay = 0;
double gRenameDelay = 0;
bool gHold = false;
bool gFull = false;
char gLog[4096];

double number(const char* name) {
    const char* text = std::getenv(name);
    return text ? std::strtod(text, nullptr) : 0;
}

bool flag(const char* name) {
    const char* text = std::getenv(name);
    return text && std::strcmp(text, "1") == 0;
}

void copy(char* out, std::size_t size, const char* text) {
    if (!text || std::strlen(text) >= size) return;
    std::strcpy(out, text);
}

__attribute__((constructor)) void readSettings() {
    gRealFsync = reinterpret_cast<SyncCall>(dlsym(RTLD_NEXT, "fsync"));
    gRealFdatasync = reinterpret_cast<SyncCall>(dlsym(RTLD_NEXT, "fdatasync"));
    gRealRename = reinterpret_cast<RenameCall>(dlsym(RTLD_NEXT, "rename"));
    gRealWrite = reinterpret_cast<WriteCall>(dlsym(RTLD_NEXT, "write"));
    gRealPwrite = reinterpret_cast<WriteAtCall>(dlsym(RTLD_NEXT, "pwrite"));
    gRealPwrite64 = reinterpret_cast<WriteAt64Call>(dlsym(RTLD_NEXT, "pwrite64"));
    copy(gUnder, sizeof gUnder, std::getenv("KNOT_SLOW_DISK_UNDER"));
    // "/tmp/home/" and "/tmp/home" name the same folder.
    gUnderLength = std::strlen(gUnder);
    while (gUnderLength > 1 && gUnder[gUnderLength - 1] == '/') gUnder[--gUnderLength] = '\0';
    gSyncDelay = number("KNOT_SLOW_DISK_SYNC");
    gRenameDelay = number("KNOT_SLOW_DISK_RENAME");
    gHold = flag("KNOT_SLOW_DISK_HOLD");
    gFull = flag("KNOT_SLOW_DISK_FULL");
    copy(gLog, sizeof gLog, std::getenv("KNOT_SLOW_DISK_LOG"));
}

bool isUnder(const char* path) {
    if (gUnderLength == 0 || !path) return false;
    char absolute[4096];
    if (path[0] != '/') {
        // A relative path is the working folder's.
        if (!getcwd(absolute, sizeof absolute)) return false;
        const std::size_t length = std::strlen(absolute);
        if (std::snprintf(absolute + length, sizeof absolute - length, "/%s", path) < 0) return false;
        path = absolute;
    }
    return std::strncmp(path, gUnder, gUnderLength) == 0 && (path[gUnderLength] == '/' || path[gUnderLength] == '\0');
}

// The file an open descriptor stands for, or an empty text.
void pathOf(int fd, char* out, std::size_t size) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, out, size - 1);
    out[n > 0 ? n : 0] = '\0';
}

// "<main|other> <begin|end> <call> <path>": the main thread is the process's
// first, whose id is the process's.
void note(const char* phase, const char* call, const char* path) {
    if (!gLog[0]) return;
    const bool main = syscall(SYS_gettid) == getpid();
    char line[8400];
    const int n = std::snprintf(line, sizeof line, "%s %s %s %s\n", main ? "main" : "other", phase, call, path);
    if (n <= 0) return;
    const int fd = open(gLog, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // One write of a line under PIPE_BUF: the threads' lines do not mix.
    const ssize_t written = gRealWrite(fd, line, static_cast<std::size_t>(n) < sizeof line ? n : sizeof line - 1);
    (void)written;
    close(fd);
}

void wait(double seconds) {
    if (seconds <= 0) return;
    timespec left{static_cast<time_t>(seconds), static_cast<long>((seconds - static_cast<time_t>(seconds)) * 1e9)};
    // A signal the program handles ends the sleep early; the rest is slept.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

int flush(SyncCall real, const char* call, int fd) {
    char path[4096];
    if (gUnderLength == 0) return real(fd);
    pathOf(fd, path, sizeof path);
    if (!isUnder(path)) return real(fd);
    note("begin", call, path);
    const int saved = errno;
    wait(gSyncDelay);
    while (gHold) pause();
    errno = saved;
    int result;
    if (gFull) {
        errno = ENOSPC;
        result = -1;
    } else {
        result = real(fd);
    }
    const int error = errno;
    note("end", call, path);
    errno = error;
    return result;
}

// On a full disk, whether a write to `fd` is refused: a regular file's
// under the folder.
bool refused(int fd) {
    if (!gFull || gUnderLength == 0) return false;
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    char path[4096];
    pathOf(fd, path, sizeof path);
    if (!isUnder(path)) return false;
    note("begin", "write", path);
    note("end", "write", path);
    errno = ENOSPC;
    return true;
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* bytes, size_t count) {
    if (refused(fd)) return -1;
    return gRealWrite(fd, bytes, count);
}

ssize_t pwrite(int fd, const void* bytes, size_t count, off_t offset) {
    if (refused(fd)) return -1;
    return gRealPwrite(fd, bytes, count, offset);
}

ssize_t pwrite64(int fd, const void* bytes, size_t count, off64_t offset) {
    if (refused(fd)) return -1;
    return gRealPwrite64(fd, bytes, count, offset);
}

int fsync(int fd) { return flush(gRealFsync, "fsync", fd); }

int fdatasync(int fd) { return flush(gRealFdatasync, "fdatasync", fd); }

int rename(const char* from, const char* to) {
    if (!isUnder(from) && !isUnder(to)) return gRealRename(from, to);
    note("begin", "rename", to);
    wait(gRenameDelay);
    const int result = gRealRename(from, to);
    const int error = errno;
    note("end", "rename", to);
    errno = error;
    return result;
}
}
