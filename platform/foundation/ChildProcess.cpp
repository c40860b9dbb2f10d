#include "platform/foundation/ChildProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <link.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <seccomp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/ucontext.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <initializer_list>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/foundation/Exception.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"

// The sanitizers' hooks: one called before they end a process they report
// on, and those called on each allocation and release.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*allocated)(const volatile void*, std::size_t),
                                                         void (*released)(const volatile void*)) __attribute__((weak));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* block) __attribute__((weak));
// Called by the sanitizers' runtimes as they start a report.
extern "C" void __asan_on_error();
extern "C" void __tsan_on_report(const void* report);
extern "C" void __ubsan_on_report();

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

// The sanitizer the children of this build run under, whose runtime makes
// calls of its own (see the system-call filters) and reserves shadow memory
// no bound on address space admits.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KNOT_CHILD_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KNOT_CHILD_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define KNOT_CHILD_THREAD_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KNOT_CHILD_THREAD_SANITIZED 1
#endif
#endif

namespace platform {

// What a child writes for each question, on the socket it shares with its
// parent:
//
//   tag (1 byte)  answer length (8)  processor time in us (8)  log length (8)  answer  log lines (NUL-separated)
//
// The tag says how the question ended. A child stopped at a bound writes the
// header alone from its signal handler, so the parent knows without its exit
// status (which a caller that ignores SIGCHLD or reaps its children itself
// takes away). Questions go the other way as a length (8 bytes), the number
// of files sent with it (8, the files attached to these bytes) and the
// question.
namespace {

#ifdef KNOT_CHILD_SANITIZED
constexpr bool kChildSanitized = true;
#else
constexpr bool kChildSanitized = false;
#endif
#ifdef KNOT_CHILD_THREAD_SANITIZED
constexpr bool kChildThreadSanitized = true;
#else
constexpr bool kChildThreadSanitized = false;
#endif

enum Tag : char { kAnswered = 'A', kOutOfMemory = 'M', kOutOfTime = 'T', kOutOfStack = 'S', kForbidden = 'F' };
constexpr std::size_t kHeaderBytes = 25;
// Lines the child logs that reach the parent with an answer, each cut to a
// length.
constexpr std::size_t kMaxLogLines = 16;
constexpr std::size_t kMaxLogLineBytes = 1024;

// ---------------------------------------------------------------- fork hooks

constexpr std::size_t kMaxForkHooks = 4;
std::mutex& forkHookMutex() {
    static std::mutex& m = *new std::mutex;
    return m;
}
std::array<ForkHooks, kMaxForkHooks> gForkHooks{};
std::atomic<std::size_t> gForkHookCount{0};

// Forks with every registered hook around it. 0 in the child.
pid_t forkWithHooks() {
    const std::size_t count = gForkHookCount.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < count; ++i)
        if (gForkHooks[i].before) gForkHooks[i].before();
    const pid_t pid = fork();
    if (pid == 0) {
        for (std::size_t i = 0; i < count; ++i)
            if (gForkHooks[i].inChild) gForkHooks[i].inChild();
        return 0;
    }
    for (std::size_t i = count; i-- > 0;)
        if (gForkHooks[i].afterInParent) gForkHooks[i].afterInParent();
    return pid;
}

// ---------------------------------------------------------------- the child

// Set in the child only: where it writes to its parent, the stack's lowest
// addresses (a fault at which is the stack running out), its memory bound
// and the size of its data when it started.
int gOutput = -1;
std::uintptr_t gStackLow = 0, gStackGuard = 0;
std::uint64_t gDataAtStart = 0;
std::size_t gMemoryBound = 0;
std::size_t gLiveBytes = 0;
std::uint64_t gQuestionStart = 0;  // the processor time when the question was taken up

// Set in a supervisor only: its end of the caller's socket, which it
// watches while its worker works, ending as soon as the caller has gone.
int gCaller = -1;

// Set in a child only: the bytes of its files it has read for the first
// time, in memory its parent reads (childReadFiles).
std::atomic<std::uint64_t>* gReadProgress = nullptr;

// Set in a child while it answers: the files sent with its question.
std::vector<int>& childQuestionFiles() {
    static auto& files = *new std::vector<int>;
    return files;
}

std::vector<std::string>& childLog() {
    static auto& lines = *new std::vector<std::string>;
    return lines;
}

// One line more than its parent logs, so that the parent says lines were
// left out.
void keepChildLogLine(const std::string& line) {
    if (childLog().size() <= kMaxLogLines) childLog().push_back(line.substr(0, kMaxLogLineBytes));
}

void putNumber(char* at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<char>(value >> (8 * i));
}

std::uint64_t getNumber(const char* at) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(static_cast<unsigned char>(at[i])) << (8 * i);
    return value;
}

// Every channel is a socket: a peer gone is an error here, not SIGPIPE.
bool writeAll(int fd, const char* data, std::size_t size) {
    for (std::size_t at = 0; at < size;) {
        const ssize_t n = send(fd, data + at, size - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

// Files travel as SCM_RIGHTS attached to the first byte of what is sent
// with them; the other side reads that byte with readWithFiles.
using FileSpace = std::array<char, CMSG_SPACE(sizeof(int) * kMaxQuestionFiles)>;

// Sends what fits now of `data`, `files` attached; -1 on an error (errno).
ssize_t sendWithFiles(int fd, const char* data, std::size_t size, std::span<const int> files, int flags = 0) {
    iovec part{const_cast<char*>(data), size};
    alignas(cmsghdr) FileSpace space{};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    if (!files.empty()) {
        message.msg_control = space.data();
        message.msg_controllen = CMSG_SPACE(sizeof(int) * files.size());
        cmsghdr* attached = CMSG_FIRSTHDR(&message);
        attached->cmsg_level = SOL_SOCKET;
        attached->cmsg_type = SCM_RIGHTS;
        attached->cmsg_len = CMSG_LEN(sizeof(int) * files.size());
        std::memcpy(CMSG_DATA(attached), files.data(), sizeof(int) * files.size());
    }
    ssize_t n;
    do n = sendmsg(fd, &message, MSG_NOSIGNAL | flags);
    while (n < 0 && errno == EINTR);
    return n;
}

void closeAll(std::vector<int>& files) {
    for (const int file : files) close(file);
    files.clear();
}

// Reads `size` bytes and the files that came attached to them (appended to
// `files`, at most kMaxQuestionFiles). False at the end of the stream, on
// an error or on too many files, with what came of them closed.
bool readWithFiles(int fd, char* data, std::size_t size, std::vector<int>& files) {
    for (std::size_t at = 0; at < size;) {
        iovec part{data + at, size - at};
        alignas(cmsghdr) FileSpace space{};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = space.data();
        message.msg_controllen = space.size();
        const ssize_t n = recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int file;
                std::memcpy(&file, CMSG_DATA(c) + i * sizeof(int), sizeof file);
                files.push_back(file);
            }
        }
        if (n <= 0 || (message.msg_flags & MSG_CTRUNC) || files.size() > kMaxQuestionFiles) {
            closeAll(files);
            return false;
        }
        at += static_cast<std::size_t>(n);
    }
    return true;
}

std::uint64_t cpuMicroseconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(t.tv_nsec) / 1000;
}

// The size of the child's data (its heap and other private memory), in
// bytes. Only calls a signal handler may make.
// Read through a descriptor opened while the child is set up, before its
// filter forbids opening anything.
int gStatus = -1;

// A size the kernel reports of the process ("\nVmData:"), in bytes.
std::optional<std::uint64_t> statusSize(const char* field) {
    const int file = gStatus >= 0 ? gStatus : open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (file < 0) return std::nullopt;
    char text[8192];
    std::size_t length = 0;
    for (ssize_t n; length < sizeof text - 1 &&
                    (n = pread(file, text + length, sizeof text - 1 - length, static_cast<off_t>(length))) > 0;)
        length += static_cast<std::size_t>(n);
    if (file != gStatus) close(file);
    text[length] = 0;
    const char* line = std::strstr(text, field);
    if (!line) return std::nullopt;
    return std::strtoull(line + std::strlen(field), nullptr, 10) * 1024;
}

std::optional<std::uint64_t> dataSize() { return statusSize("\nVmData:"); }

// Ends the child with a bound's tag (and, for a forbidden call, the call in
// place of an answer's length): callable from a signal handler.
[[noreturn]] void tellParent(Tag tag, std::uint64_t call = 0) {
    char header[kHeaderBytes] = {};
    header[0] = tag;
    putNumber(header + 1, call);
    putNumber(header + 9, cpuMicroseconds() - gQuestionStart);
    writeAll(gOutput, header, sizeof header);
    _exit(0);
}

void outOfMemory() { tellParent(kOutOfMemory); }

// A child that dies with more than half its memory taken most likely died
// of an allocation its bound refused (a library that writes through the
// null it was given, or a sanitizer's allocator giving up).
void tellIfOutOfMemory() {
    const auto data = dataSize();
    if (data && *data >= gDataAtStart + gMemoryBound / 2) tellParent(kOutOfMemory);
}

// The timer, or the limit on processor time behind it, went off.
void onTimeSpent(int) { tellParent(kOutOfTime); }

// Set while a sanitizer's runtime reports an error in the child: the calls
// it makes then (starting its symbolizer, reading the process's maps) fail
// instead of ending the child, so that its report reaches the log.
volatile sig_atomic_t gSanitizerReporting = 0;

// The kernel's own bit of O_TMPFILE, which the C library's O_TMPFILE holds
// with O_DIRECTORY (opening a folder, which reading it needs): a nameless
// file is made only with both.
constexpr unsigned kTemporaryFileBit = unsigned(O_TMPFILE) & ~unsigned(O_DIRECTORY);
// Opening to read only: none of the flags that write, create or truncate.
constexpr unsigned kWritingOpenFlags = unsigned(O_WRONLY) | unsigned(O_RDWR) | unsigned(O_CREAT) | unsigned(O_TRUNC) |
                                       kTemporaryFileBit | unsigned(O_APPEND);

// The one file a child that may open nothing is given all the same: the C
// library's allocator reads the machine's overcommit setting the first time
// it shrinks a heap of a thread's own (a child made from a worker thread
// allocates in that thread's heap). Opened as the child is set up; an open
// of it to read that the filter traps is answered with a copy, read from
// its start, as a trap handler may answer a call in the kernel's place.
constexpr char kOvercommitSetting[] = "/proc/sys/vm/overcommit_memory";
int gOvercommit = -1;

// Answers a trapped open of the overcommit setting to read; false for any
// other call.
bool answeredOpen(long call, void* context) {
#if defined(__x86_64__)
    greg_t* registers = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
    const bool at = call == SYS_openat;
    if (gOvercommit < 0 || (!at && call != SYS_open)) return false;
    const auto* path = reinterpret_cast<const char*>(registers[at ? REG_RSI : REG_RDI]);
    const auto flags = static_cast<unsigned long>(registers[at ? REG_RDX : REG_RSI]);
    if ((flags & kWritingOpenFlags) != 0 || !path || std::strcmp(path, kOvercommitSetting) != 0) return false;
    const int saved = errno;
    const int copy = fcntl(gOvercommit, F_DUPFD_CLOEXEC, 0);
    registers[REG_RAX] = copy >= 0 ? copy : -errno;
    if (copy >= 0) lseek(copy, 0, SEEK_SET);
    errno = saved;
    return true;
#else
    (void)call;
    (void)context;
    return false;
#endif
}

// The filter trapped a call it forbids: the child says which, and ends.
void onForbidden(int, siginfo_t* info, void* context) {
#if defined(__x86_64__)
    if (gSanitizerReporting) {
        static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RAX] = -EPERM;
        return;
    }
#endif
    if (answeredOpen(info->si_syscall, context)) return;
    tellParent(kForbidden, static_cast<std::uint64_t>(info->si_syscall));
}

void onFault(int signal, siginfo_t* info, void*) {
    const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
    if (signal == SIGSEGV && at >= gStackGuard && at < gStackLow + 64 * 1024) tellParent(kOutOfStack);
    tellIfOutOfMemory();
    // Otherwise the child ends as it would have.
    ::signal(signal, SIG_DFL);
}

// Under a sanitizer, whose allocator gives up on memory the data limit
// refuses without a word to the process (and holds more than the process
// asked for), the child counts what it allocates itself, and stops at the
// bound; the data limit stays behind it, higher. Releases of what the
// parent allocated count nothing.
void countAllocation(const volatile void*, std::size_t size) {
    gLiveBytes += size;
    if (gLiveBytes > gMemoryBound) tellParent(kOutOfMemory);
}

void countRelease(const volatile void* block) {
    if (block) gLiveBytes -= std::min(gLiveBytes, __sanitizer_get_allocated_size(block));
}

bool countAllocations() {
    return __sanitizer_install_malloc_and_free_hooks && __sanitizer_get_allocated_size &&
           __sanitizer_install_malloc_and_free_hooks(countAllocation, countRelease) != 0;
}

// The signals that end the child do so plainly: handlers the parent set
// (a sanitizer's, a fuzzer's) are not the child's business.
void resetSignals() {
    for (int s : {SIGSEGV, SIGBUS, SIGABRT, SIGILL, SIGFPE, SIGPROF, SIGXCPU, SIGPIPE, SIGALRM, SIGTERM, SIGINT,
                  SIGUSR1, SIGUSR2, SIGXFSZ, SIGHUP})
        signal(s, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(tellIfOutOfMemory);
    // A fault near the end of the stack is work nested too deeply for it.
    pthread_attr_t attr;
    void* low = nullptr;
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstack(&attr, &low, &size);
        pthread_attr_destroy(&attr);
    }
    gStackLow = reinterpret_cast<std::uintptr_t>(low);
    gStackGuard = gStackLow - std::min<std::uintptr_t>(gStackLow, 1024 * 1024);
    static char alternate[64 * 1024];
    stack_t stack{};
    stack.ss_sp = alternate;
    stack.ss_size = sizeof alternate;
    sigaltstack(&stack, nullptr);
    struct sigaction fault {};
    fault.sa_sigaction = onFault;
    fault.sa_flags = SA_SIGINFO | SA_ONSTACK;
    for (int s : {SIGSEGV, SIGBUS, SIGABRT}) sigaction(s, &fault, nullptr);
    struct sigaction spent {};
    spent.sa_handler = onTimeSpent;
    spent.sa_flags = SA_ONSTACK;
    for (int s : {SIGPROF, SIGXCPU}) sigaction(s, &spent, nullptr);
    struct sigaction forbidden {};
    forbidden.sa_sigaction = onForbidden;
    forbidden.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigaction(SIGSYS, &forbidden, nullptr);
}

// ---------------------------------------------------------------- system-call filters
//
// A child's filter is an allow list: any call not on it traps (SIGSYS,
// which its handler turns into its answer "forbidden", naming the call), so
// a call a decoder never made before is refused until someone looks at it.
// The list was drawn from what the children of the picture, movie and page
// families of the tests call once their filter is on
// (scripts/child-syscalls runs a test program under strace and lists them).
// Where a call could reach beyond the child, its arguments are checked:
//
//   memory      brk, munmap, mremap, mprotect, madvise (its own memory); mmap private, or shared of a
//               file it holds (never shared anonymous memory, which no bound on its data counts, nor
//               huge pages)
//   files       read, pread, readv, lseek, fstat; write, pwrite, writev, send and receive on what it
//               holds (the answer channel, the files sent; the kernel refuses a write to a file opened
//               for reading); close, dup; fcntl F_GETFD, F_SETFD, F_GETFL, F_DUPFD_CLOEXEC, and F_SETFL
//               without O_ASYNC (no F_SETOWN, F_SETSIG: no signal sent to another process)
//   ReadOnly    open and openat for reading only (folders too, never O_TMPFILE), stat, statfs, readlink,
//               access, getdents (fonts, cached files)
//   time        clock_gettime, gettimeofday, nanosleep, clock_nanosleep, setitimer, getitimer
//   signals     rt_sigaction (never of SIGSYS), rt_sigprocmask, rt_sigreturn, pause, kill, tkill and
//               tgkill of itself only
//   limits      prlimit64 of itself only: reading any limit, setting RLIMIT_CPU (each question of a
//               serving child arms its own; a hard limit only goes down, and the question's watcher
//               holds its bound whatever the child does to its own timer and limit)
//   the rest    futex, sched_yield, getpid, gettid, getppid, exit, exit_group, restart_syscall; and
//               what the C library and the decoders ask on paths the tests need not take, which
//               changes nothing: sysinfo, uname, getrandom, sched_getaffinity of itself
//
// Not on it, among others: ioctl (no descriptor a child holds is a terminal or a device it needs), the
// other fcntl commands, prlimit64 of another process, setpriority, sched_set*, ioprio_set,
// memfd_create, fallocate, ftruncate, process_vm_*, ptrace, sockets, new processes and threads,
// seccomp, prctl. A shared mapping of a file is allowed because the only files it can write are those
// the caller sent (a movie's ring, sealed at its size by the program): it can make no new shared
// memory, and reading a file it may only read maps the file's pages, not new ones.
//
// The kernel reads most of these arguments as an int (a signal, a process, a command, a resource):
// only their low 32 bits count, whatever a caller puts above them. The filters compare them so, on
// their low word alone (a masked equality; a range of values, as the signals but SIGSYS, as the few
// aligned blocks that cover it).
//
// Refused as an error instead of a trap, each for a reason:
//
//   openat2            ENOSYS  the C library falls back to openat, whose flags the filter can read
//                              (openat2 keeps them in memory it cannot)
//   ioctl TCGETS,      ENOTTY  whether a descriptor is a terminal, and its size: asked of the standard
//   TIOCGWINSZ                 ones by isatty, as ThreadSanitizer's runtime does before it reports
//                              (of memory refused, in a child past its bound); no descriptor a child
//                              holds is one
//   fork, clone...     EPERM   under ThreadSanitizer only: its runtime forks to report, in a state
//                              in which no signal can be handled
//
// And one call is answered by the child's trap handler in the kernel's place: opening
// /proc/sys/vm/overcommit_memory to read, in a child that may open nothing, gets a copy of that file
// opened as the child was set up (the C library's allocator reads it as it first shrinks a thread's
// own heap, in a child made from a worker thread). Any other open still ends the child.
//
// The sanitizers' runtimes need more, allowed in those builds only (KNOT_CHILD_SANITIZED below):
// opening files to read (/proc/self/maps and the program, as a report or the end at a bound reads
// them, even where the child may open nothing), readlink, sigaltstack, and pipes of its own
// (through which a runtime tells whether an address can be read). While a runtime reports, the
// calls it makes that the filter refuses fail with EPERM (onForbidden), so that its report reaches
// the log.
//
// The server and its supervisors, which fork, have a filter of their own, a deny list whose
// refusals are errors: no opening for writing, no new program, socket, tracing or escape hatch, and
// nothing of another process's limits, scheduling or memory, no signal to a process group or to
// every process. It stays a deny list: the server runs the program's warmers (finding the fonts
// reads whatever the font library reads) and each child's set-up before its own filter, both of
// which change with the libraries. A child's filter stacks on its supervisor's; the stricter action
// wins (a child's trap over the server's error).
//
// What a filter cannot tell apart, the server's own Landlock domain does (keepServerToItself): a
// supervisor signals and reads its own child, whose process number no filter compiled before it
// knows, and nothing else. Inside the domain, the server and all below it may trace, read the
// memory of (/proc/<pid>/mem, process_vm_readv) and, where the kernel bounds signals (Landlock 6),
// signal only processes of the domain: itself and what it made. The program, and every other
// process of the user, are outside it.

enum class FilterFor { Child, Server };

// A condition on argument `arg` of a call (for SCMP_CMP_MASKED_EQ: the mask,
// then the value).
scmp_arg_cmp argument(unsigned arg, scmp_compare op, scmp_datum_t value, scmp_datum_t second = 0) {
    return scmp_arg_cmp{arg, op, value, second};
}

// A child's filter names its own process, which it does not have yet when
// the filter is compiled: compiled with this stand-in, which the child
// replaces (no process number comes near it).
constexpr std::uint32_t kSelfStandIn = 0x7ead5eed;

// An argument the kernel reads as an int, compared on its low word alone.
constexpr scmp_datum_t kLowWord = 0xffffffff;
scmp_arg_cmp lowWordIs(unsigned arg, scmp_datum_t value) {
    return argument(arg, SCMP_CMP_MASKED_EQ, kLowWord, value & kLowWord);
}

// The low words from `low` to `high`: the aligned blocks that cover them,
// one masked equality each (a rule of its own each).
std::vector<scmp_arg_cmp> lowWordWithin(unsigned arg, std::uint32_t low, std::uint32_t high) {
    std::vector<scmp_arg_cmp> blocks;
    for (std::uint64_t at = low; at <= high;) {
        std::uint64_t size = 1;
        while (at % (2 * size) == 0 && at + 2 * size - 1 <= high) size *= 2;
        blocks.push_back(argument(arg, SCMP_CMP_MASKED_EQ, kLowWord & ~(size - 1), at));
        at += size;
    }
    return blocks;
}

// The highest signal number the kernel knows.
constexpr std::uint32_t kLastSignal = 64;

// Where seccomp_rule_add failed, the filter is not made at all.
struct FilterRules {
    scmp_filter_ctx filter;
    bool ok = true;
    void operator()(std::uint32_t action, int call, std::initializer_list<scmp_arg_cmp> args = {}) {
        if (call < 0) return;  // not on this architecture
        ok = ok && seccomp_rule_add_array(filter, action, call, static_cast<unsigned>(args.size()),
                                          args.size() ? args.begin() : nullptr) == 0;
    }
};

void allowReading(FilterRules& rule) {
    rule(SCMP_ACT_ALLOW, SCMP_SYS(open), {argument(1, SCMP_CMP_MASKED_EQ, kWritingOpenFlags, 0)});
    rule(SCMP_ACT_ALLOW, SCMP_SYS(openat), {argument(2, SCMP_CMP_MASKED_EQ, kWritingOpenFlags, 0)});
    rule(SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(openat2));
    // The font library asks whether a cached file's file system may be
    // mapped (statfs).
    for (int call : {SCMP_SYS(stat), SCMP_SYS(lstat), SCMP_SYS(statx), SCMP_SYS(access), SCMP_SYS(faccessat),
                     SCMP_SYS(faccessat2), SCMP_SYS(readlink), SCMP_SYS(readlinkat), SCMP_SYS(getdents64),
                     SCMP_SYS(getcwd), SCMP_SYS(statfs), SCMP_SYS(fstatfs)})
        rule(SCMP_ACT_ALLOW, call);
}

scmp_filter_ctx buildChildFilter(ChildFiles files) {
    FilterRules rule{seccomp_init(SCMP_ACT_TRAP)};
    if (!rule.filter) return nullptr;
    // A binary tree of calls: a child makes many, each passing the filter.
    seccomp_attr_set(rule.filter, SCMP_FLTATR_CTL_OPTIMIZE, 2);
    const std::uint32_t allow = SCMP_ACT_ALLOW;
    const auto self = static_cast<scmp_datum_t>(kSelfStandIn);
    // Memory.
    for (int call : {SCMP_SYS(brk), SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(mprotect), SCMP_SYS(madvise)})
        rule(allow, call);
    constexpr scmp_datum_t kMapKind = 0x0f | MAP_ANONYMOUS | MAP_HUGETLB;  // MAP_TYPE and what makes memory
    for (const scmp_datum_t kind :
         {scmp_datum_t(MAP_PRIVATE), scmp_datum_t(MAP_PRIVATE | MAP_ANONYMOUS), scmp_datum_t(MAP_SHARED)})
        rule(allow, SCMP_SYS(mmap), {argument(3, SCMP_CMP_MASKED_EQ, kMapKind, kind)});
    // What it holds.
    for (int call : {SCMP_SYS(read), SCMP_SYS(pread64), SCMP_SYS(readv), SCMP_SYS(preadv), SCMP_SYS(lseek),
                     SCMP_SYS(fstat), SCMP_SYS(newfstatat), SCMP_SYS(write), SCMP_SYS(pwrite64), SCMP_SYS(writev),
                     SCMP_SYS(sendto), SCMP_SYS(sendmsg), SCMP_SYS(recvfrom), SCMP_SYS(recvmsg), SCMP_SYS(close),
                     SCMP_SYS(dup), SCMP_SYS(dup2), SCMP_SYS(dup3)})
        rule(allow, call);
    for (const int command : {F_GETFD, F_SETFD, F_GETFL, F_DUPFD_CLOEXEC})
        rule(allow, SCMP_SYS(fcntl), {lowWordIs(1, static_cast<scmp_datum_t>(command))});
    rule(allow, SCMP_SYS(fcntl), {lowWordIs(1, F_SETFL), argument(2, SCMP_CMP_MASKED_EQ, O_ASYNC, 0)});
    // Time.
    for (int call : {SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres), SCMP_SYS(gettimeofday), SCMP_SYS(time),
                     SCMP_SYS(nanosleep), SCMP_SYS(clock_nanosleep), SCMP_SYS(setitimer), SCMP_SYS(getitimer)})
        rule(allow, call);
    // Signals: its own. Every handler but that of SIGSYS, whose trap ends it.
    for (const scmp_arg_cmp& signals : lowWordWithin(0, 0, SIGSYS - 1)) rule(allow, SCMP_SYS(rt_sigaction), {signals});
    for (const scmp_arg_cmp& signals : lowWordWithin(0, SIGSYS + 1, kLastSignal))
        rule(allow, SCMP_SYS(rt_sigaction), {signals});
    for (int call : {SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn), SCMP_SYS(pause)}) rule(allow, call);
    for (int call : {SCMP_SYS(kill), SCMP_SYS(tkill), SCMP_SYS(tgkill)}) rule(allow, call, {lowWordIs(0, self)});
    // Its own limits: reading any, arming its processor time (the new
    // limit's place, a pointer, is compared whole).
    rule(allow, SCMP_SYS(prlimit64), {lowWordIs(0, 0), argument(2, SCMP_CMP_EQ, 0)});
    rule(allow, SCMP_SYS(prlimit64), {lowWordIs(0, 0), lowWordIs(1, RLIMIT_CPU)});
    for (int call : {SCMP_SYS(futex), SCMP_SYS(sched_yield), SCMP_SYS(getpid), SCMP_SYS(gettid), SCMP_SYS(getppid),
                     SCMP_SYS(exit), SCMP_SYS(exit_group), SCMP_SYS(restart_syscall)})
        rule(allow, call);
    // Questions about the machine and itself that the C library and the
    // decoders ask on paths the tests need not take (a large sort asks how
    // much memory the machine has, a codec how many processors it may use).
    for (int call : {SCMP_SYS(sysinfo), SCMP_SYS(uname), SCMP_SYS(getrandom)}) rule(allow, call);
    rule(allow, SCMP_SYS(sched_getaffinity), {lowWordIs(0, 0)});
    rule(allow, SCMP_SYS(sched_getaffinity), {lowWordIs(0, self)});
    // Whether a descriptor is a terminal: none is, for a child.
    for (const unsigned long request : {static_cast<unsigned long>(TCGETS), static_cast<unsigned long>(TIOCGWINSZ)})
        rule(SCMP_ACT_ERRNO(ENOTTY), SCMP_SYS(ioctl), {lowWordIs(1, request)});
    if (files == ChildFiles::ReadOnly || kChildSanitized) allowReading(rule);
    if (kChildSanitized) {
        rule(allow, SCMP_SYS(sigaltstack));
        // A runtime tells whether memory can be read by writing it into a
        // pipe of its own.
        rule(allow, SCMP_SYS(pipe));
        rule(allow, SCMP_SYS(pipe2));
    }
    if (kChildThreadSanitized) {
        for (int call : {SCMP_SYS(fork), SCMP_SYS(vfork), SCMP_SYS(clone), SCMP_SYS(clone3)})
            rule(SCMP_ACT_ERRNO(EPERM), call);
    }
    if (rule.ok) return rule.filter;
    seccomp_release(rule.filter);
    return nullptr;
}

// The server's deny list, whose refusals are errors: a child's own filter,
// which traps, then wins over them (the stricter action wins), and names the
// call. The server and its supervisors fork, make sockets pairs for their
// children, read the children's state, and warm the children (finding the
// fonts, which reads many files).
scmp_filter_ctx buildServerFilter() {
    const std::uint32_t deny = SCMP_ACT_ERRNO(EPERM);
    FilterRules rule{seccomp_init(SCMP_ACT_ALLOW)};
    if (!rule.filter) return nullptr;
    for (const unsigned flag : {unsigned(O_WRONLY), unsigned(O_RDWR), unsigned(O_CREAT), unsigned(O_TRUNC),
                                kTemporaryFileBit, unsigned(O_APPEND)}) {
        rule(deny, SCMP_SYS(open), {argument(1, SCMP_CMP_MASKED_EQ, flag, flag)});
        rule(deny, SCMP_SYS(openat), {argument(2, SCMP_CMP_MASKED_EQ, flag, flag)});
    }
    rule(SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(openat2));
    for (int call : {SCMP_SYS(creat),     SCMP_SYS(rename),  SCMP_SYS(renameat), SCMP_SYS(renameat2), SCMP_SYS(unlink),
                     SCMP_SYS(unlinkat),  SCMP_SYS(rmdir),   SCMP_SYS(link),     SCMP_SYS(linkat),    SCMP_SYS(symlink),
                     SCMP_SYS(symlinkat), SCMP_SYS(mkdir),   SCMP_SYS(mkdirat),  SCMP_SYS(mknod),     SCMP_SYS(mknodat),
                     SCMP_SYS(truncate),  SCMP_SYS(chmod),   SCMP_SYS(fchmodat), SCMP_SYS(chown),     SCMP_SYS(lchown),
                     SCMP_SYS(fchownat),  SCMP_SYS(socket),  SCMP_SYS(connect),  SCMP_SYS(bind),      SCMP_SYS(listen),
                     SCMP_SYS(accept),    SCMP_SYS(accept4), SCMP_SYS(execve),   SCMP_SYS(execveat)})
        rule(deny, call);
    for (int call : {SCMP_SYS(ptrace),
                     SCMP_SYS(process_vm_readv),
                     SCMP_SYS(process_vm_writev),
                     SCMP_SYS(pidfd_getfd),
                     SCMP_SYS(kcmp),
                     SCMP_SYS(mount),
                     SCMP_SYS(umount2),
                     SCMP_SYS(pivot_root),
                     SCMP_SYS(chroot),
                     SCMP_SYS(bpf),
                     SCMP_SYS(personality),
                     SCMP_SYS(keyctl),
                     SCMP_SYS(add_key),
                     SCMP_SYS(request_key),
                     SCMP_SYS(unshare),
                     SCMP_SYS(setns),
                     SCMP_SYS(init_module),
                     SCMP_SYS(finit_module),
                     SCMP_SYS(delete_module),
                     SCMP_SYS(kexec_load),
                     SCMP_SYS(kexec_file_load),
                     SCMP_SYS(reboot),
                     SCMP_SYS(swapon),
                     SCMP_SYS(swapoff),
                     SCMP_SYS(acct),
                     SCMP_SYS(iopl),
                     SCMP_SYS(ioperm),
                     SCMP_SYS(perf_event_open),
                     SCMP_SYS(userfaultfd),
                     SCMP_SYS(open_by_handle_at),
                     SCMP_SYS(name_to_handle_at),
                     SCMP_SYS(fanotify_init),
                     SCMP_SYS(io_uring_setup),
                     SCMP_SYS(io_uring_enter),
                     SCMP_SYS(io_uring_register),
                     SCMP_SYS(sethostname),
                     SCMP_SYS(setdomainname),
                     SCMP_SYS(settimeofday),
                     SCMP_SYS(clock_settime),
                     SCMP_SYS(clock_adjtime),
                     SCMP_SYS(adjtimex),
                     SCMP_SYS(quotactl),
                     SCMP_SYS(syslog),
                     SCMP_SYS(vhangup),
                     SCMP_SYS(uselib),
                     SCMP_SYS(fsopen),
                     SCMP_SYS(fsmount),
                     SCMP_SYS(fspick),
                     SCMP_SYS(move_mount),
                     SCMP_SYS(open_tree),
                     SCMP_SYS(mount_setattr)})
        rule(deny, call);
    // A terminal's input is the person's: nothing the server or a child
    // before its filter pushes into it.
    rule(deny, SCMP_SYS(ioctl), {lowWordIs(1, TIOCSTI)});
    // Nothing of another process's: its limits, its scheduling, signals on
    // a channel's input (the program shares its process group's and user's
    // priorities with the server, so those calls go whole). A process other
    // than 0 (itself) is refused on all 64 bits: high bits above a 0 are
    // refused too, which costs nothing.
    rule(deny, SCMP_SYS(prlimit64), {argument(0, SCMP_CMP_NE, 0)});
    for (int call :
         {SCMP_SYS(sched_setaffinity), SCMP_SYS(sched_setscheduler), SCMP_SYS(sched_setparam), SCMP_SYS(sched_setattr)})
        rule(deny, call, {argument(0, SCMP_CMP_NE, 0)});
    for (int call : {SCMP_SYS(setpriority), SCMP_SYS(ioprio_set), SCMP_SYS(migrate_pages), SCMP_SYS(move_pages),
                     SCMP_SYS(process_madvise), SCMP_SYS(process_mrelease)})
        rule(deny, call);
    for (const int command : {F_SETOWN, F_SETOWN_EX, F_SETSIG})
        rule(deny, SCMP_SYS(fcntl), {lowWordIs(1, static_cast<scmp_datum_t>(command))});
    // No signal to a process group or to every process (a negative process
    // number): the helpers signal themselves and their own children alone,
    // which their Landlock domain bounds where the kernel can.
    const scmp_arg_cmp negative = argument(0, SCMP_CMP_MASKED_EQ, 0x80000000, 0x80000000);
    for (int call : {SCMP_SYS(kill), SCMP_SYS(rt_sigqueueinfo)}) rule(deny, call, {negative});
    // The prctl options that would loosen a bound: dumps, tracing by others,
    // capabilities, the memory map.
    for (const unsigned option :
         {unsigned(PR_SET_DUMPABLE), unsigned(PR_SET_PTRACER), unsigned(PR_SET_CHILD_SUBREAPER), unsigned(PR_SET_MM),
          unsigned(PR_CAP_AMBIENT), unsigned(PR_SET_SECUREBITS), unsigned(PR_SET_KEEPCAPS)})
        rule(deny, SCMP_SYS(prctl), {lowWordIs(0, option)});
    if (rule.ok) return rule.filter;
    seccomp_release(rule.filter);
    return nullptr;
}

// Builds a filter; null when it could not.
scmp_filter_ctx buildFilter(FilterFor who, ChildFiles files) {
    return who == FilterFor::Child ? buildChildFilter(files) : buildServerFilter();
}

bool installFilter(FilterFor who, ChildFiles files) {
    const scmp_filter_ctx filter = buildFilter(who, files);
    const bool loaded = filter && seccomp_load(filter) == 0;
    if (filter) seccomp_release(filter);
    return loaded;
}

// The children's filters, compiled once where children are forked from
// (libseccomp takes milliseconds to compile one; a child then only loads
// it): for ChildFiles::None and ::ReadOnly.
std::array<std::atomic<const std::vector<sock_filter>*>, 2> gChildFilters{};

const std::vector<sock_filter>* compileChildFilter(ChildFiles files) {
    const scmp_filter_ctx filter = buildFilter(FilterFor::Child, files);
    if (!filter) return nullptr;
    std::vector<sock_filter> program;
    const int memory = memfd_create("filter", MFD_CLOEXEC);
    if (memory >= 0 && seccomp_export_bpf(filter, memory) == 0) {
        const off_t size = lseek(memory, 0, SEEK_END);
        program.resize(static_cast<std::size_t>(std::max<off_t>(size, 0)) / sizeof(sock_filter));
        if (pread(memory, program.data(), program.size() * sizeof(sock_filter), 0) !=
            static_cast<ssize_t>(program.size() * sizeof(sock_filter)))
            program.clear();
    }
    if (memory >= 0) close(memory);
    seccomp_release(filter);
    if (program.empty()) return nullptr;
    return new std::vector<sock_filter>(std::move(program));
}

// Compiles the child's filter for `files` in the parent, before it forks.
const std::vector<sock_filter>* childFilter(ChildFiles files) {
    auto& slot = gChildFilters[files == ChildFiles::ReadOnly ? 1 : 0];
    if (const auto* program = slot.load(std::memory_order_acquire)) return program;
    static std::mutex& compiling = *new std::mutex;
    std::lock_guard lock(compiling);
    if (const auto* program = slot.load(std::memory_order_acquire)) return program;
    const auto* program = compileChildFilter(files);
    slot.store(program, std::memory_order_release);
    return program;
}

// Set by a benchmark alone (benchmarkChildrenWithoutFilter), before the
// server is forked, which copies it.
std::atomic<bool> gChildrenUnfiltered{false};

// In the child: loads the filter its parent compiled, naming itself.
bool installChildFilter(ChildFiles files) {
    const auto* compiled = gChildFilters[files == ChildFiles::ReadOnly ? 1 : 0].load(std::memory_order_acquire);
    if (!compiled) return installFilter(FilterFor::Child, files);
    std::vector<sock_filter> program = *compiled;
    for (sock_filter& step : program)
        if (step.k == kSelfStandIn) step.k = static_cast<std::uint32_t>(getpid());
    const sock_fprog loaded{static_cast<unsigned short>(program.size()), program.data()};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &loaded) == 0;
}

// ---------------------------------------------------------------- what a helper inherits
//
// No helper (the server, its supervisors, every child) holds anything that
// reaches the program's surroundings: its standard input, output and error
// are /dev/null, and it stands in a session of its own, with no controlling
// terminal (which a process could push input into, or open as /dev/tty).
// The server starts the session of its supervisors; each child starts one of
// its own. What a helper logs reaches the program's log through its channel,
// with an answer. A child may not grow a file (RLIMIT_FSIZE 0) and holds a
// few descriptors at most.
//
// Under a sanitizer, whose runtime writes its reports to standard error (the
// launch tests fail on a report they read there), the helpers keep the
// program's standard error: a child's report reaches the test's log. No build
// that people run has a sanitizer.
bool keepsStandardError() { return __sanitizer_set_death_callback != nullptr; }

// Leaves the program's terminal and its standard streams: /dev/null in their
// place, and a session of its own (refused to a process group's leader,
// which the server already is once it has one). False when /dev/null could
// not be opened.
// Streams that are /dev/null already (a child of the server, whose filter
// refuses opening it for writing) stay.
bool detachFromOutside() {
    setsid();
    for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (stream == STDERR_FILENO && keepsStandardError()) continue;
        struct stat now {};
        if (fstat(stream, &now) == 0 && S_ISCHR(now.st_mode) && now.st_rdev == makedev(1, 3)) continue;
        const int null = open("/dev/null", stream == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null < 0) return false;
        if (null != stream) {
            dup2(null, stream);
            close(null);
        }
    }
    return true;
}

// A child holds no capability, whoever runs the program: none lets it act
// on a terminal that is not its own, read what its user may not, or raise
// its limits.
void dropCapabilities() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    syscall(SYS_capset, &header, none);
}

// ---------------------------------------------------------------- what a child may read
//
// A child that reads files reads them beneath what allowChildReads and its
// question name, as Landlock bounds it: the rights of every kind on files
// that the kernel knows are handled (so all but reading are refused
// everywhere), and reading is allowed beneath each place. Its descriptors
// held already stay as they are.

// Rights newer than the C library's header.
constexpr std::uint64_t kAccessTruncate = 1ULL << 14;  // version 3
constexpr std::uint64_t kAccessIoctlDev = 1ULL << 15;  // version 5
constexpr std::uint64_t kReadRights =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
constexpr std::uint64_t kFileRights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE;

// The kernel's version of Landlock; 0 where it has none (or it is off).
int landlockVersion() {
    static const int version = [] {
        const long v = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
        return v > 0 ? static_cast<int>(v) : 0;
    }();
    return version;
}

// Places every child that reads files may read beneath.
constexpr const char* kSystemReads[] = {"/usr",
                                        "/lib",
                                        "/lib64",
                                        "/etc/fonts",
                                        "/etc/ld.so.cache",
                                        "/etc/localtime",
                                        "/var/cache/fontconfig",
                                        "/dev/urandom",
                                        "/dev/null",
                                        "/proc/self",
                                        "/proc/self/exe"};

std::mutex& allowedReadsMutex() {
    static std::mutex& m = *new std::mutex;
    return m;
}
std::vector<std::string>& allowedReads() {
    static auto& places = *new std::vector<std::string>;
    return places;
}

// Says once in the program (never in a helper, which the server forks anew
// for each question) that the kernel cannot bound what children that read
// files read.
void sayIfReadsAreUnbounded() {
    static std::atomic<bool> said{false};
    if (gCaller < 0 && landlockVersion() == 0 && !said.exchange(true))
        log("bounded child: this kernel cannot bound what a child reads (no Landlock): children that read files "
            "may read any file the program may");
}

// Allows reading beneath the place `fd` opens (a folder, or a file alone).
void allowReadsAt(int ruleset, int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return;
    landlock_path_beneath_attr beneath{};
    beneath.allowed_access = S_ISDIR(st.st_mode) ? kReadRights : kFileRights;
    beneath.parent_fd = fd;
    syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0);
}

// In a child about to read files: bounds what it may open to read. False
// when the kernel has Landlock and the bound could not be set.
bool restrictReads() {
    const int version = landlockVersion();
    if (version == 0) return true;
    std::uint64_t handled = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;
    if (version >= 2) handled |= LANDLOCK_ACCESS_FS_REFER;
    if (version >= 3) handled |= kAccessTruncate;
    if (version >= 5) handled |= kAccessIoctlDev;
    landlock_ruleset_attr attributes{};
    attributes.handled_access_fs = handled;
    const int ruleset = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0));
    if (ruleset < 0) return false;
    const auto allow = [&](const char* path) {
        const int fd = open(path, O_PATH | O_CLOEXEC);
        if (fd < 0) return;
        allowReadsAt(ruleset, fd);
        close(fd);
    };
    for (const char* path : kSystemReads) allow(path);
    // Written where children are made from, before they are; no lock here,
    // in a child that another thread's lock may have been copied into.
    for (const std::string& path : allowedReads()) allow(path.c_str());
    for (const int file : childQuestionFiles()) {
        struct stat st {};
        if (fstat(file, &st) == 0 && S_ISDIR(st.st_mode)) allowReadsAt(ruleset, file);
    }
    const bool bounded =
        prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
    close(ruleset);
    return bounded;
}

// ---------------------------------------------------------------- the server's own domain
//
// The server, its supervisors and their children stand in a Landlock
// domain of their own, which the kernel holds against every process outside
// it (the program, every other process of the user): none may be traced,
// nor its memory read or written (/proc/<pid>/mem, process_vm_readv: the
// kernel asks whether it may be traced), from Landlock's first version on;
// none may be signalled (kill, tgkill, sigqueue, a pidfd's signal, a
// channel's SIGIO) from its sixth. Inside, a supervisor signals and reads
// its own child as ever. A domain must bound some right on files too: that
// of making device nodes, which nothing below the server does. Where the
// kernel has no Landlock, or bounds no signals, the program says so once.

// Newer than the C library's header: the ruleset's scopes (version 6).
struct RulesetAttributes {
    std::uint64_t handledAccessFs = 0;
    std::uint64_t handledAccessNet = 0;
    std::uint64_t scoped = 0;
};
constexpr std::uint64_t kScopeSignal = 1ULL << 1;
constexpr int kLandlockSignals = 6;

// In the server, before it serves: false when the kernel has Landlock and
// the domain could not be made.
bool keepServerToItself() {
    const int version = landlockVersion();
    if (version == 0) return true;
    RulesetAttributes attributes;
    attributes.handledAccessFs = LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_BLOCK;
    if (version >= kLandlockSignals) attributes.scoped = kScopeSignal;
    const int ruleset = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0));
    if (ruleset < 0) return false;
    const bool bounded =
        prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
    close(ruleset);
    return bounded;
}

// Said once by the program, as it starts its first server, where the kernel
// cannot keep the helpers from other processes.
void sayIfServerIsUnbounded() {
    static std::atomic<bool> said{false};
    const int version = landlockVersion();
    if (version >= kLandlockSignals || said.exchange(true)) return;
    if (version == 0)
        log("fork server: this kernel cannot keep the helpers from other processes (no Landlock): code in a helper "
            "may signal any process the program may, and read its memory");
    else
        log("fork server: this kernel cannot keep the helpers' signals in (Landlock before version %d): code in a "
            "helper may signal any process the program may",
            kLandlockSignals);
}

// The descriptors a child may open beyond those it holds once it is set up:
// the files of the work (a page's pictures and fonts, a decoder's own),
// those a serving child's questions bring (kMaxQuestionFiles each) and the
// sanitizer runtimes' own.
constexpr rlim_t kChildFileRoom = 32;

// No file grows, and few descriptors past `highest`, the highest held now.
// The hard limits too: the child cannot raise its own. Under a sanitizer
// whose reports go to a file as standard error, files may still grow.
void limitFiles(int highest) {
    struct stat error {};
    if (!keepsStandardError() || fstat(STDERR_FILENO, &error) != 0 || !S_ISREG(error.st_mode)) {
        const rlimit none{0, 0};
        setrlimit(RLIMIT_FSIZE, &none);
    }
    const rlim_t count = static_cast<rlim_t>(std::max(highest, STDERR_FILENO)) + 1 + kChildFileRoom;
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max = std::min(files.rlim_max, count);
        setrlimit(RLIMIT_NOFILE, &files);
    }
}

// Copies of the parent's sockets and pipes (its connections, the channels
// of other children) are let go of at once, so that closing one in the
// parent means what it says; so is every other descriptor it holds open
// for writing (a saved game, an eventfd), which the child's filter lets it
// write: RLIMIT_FSIZE 0 refuses a write to a regular file, but is not set
// where a sanitizer's reports go to a file. What the parent reads stays,
// and the files sent with the question. Returns the highest descriptor kept.
int closeInheritedChannels(int keep) {
    const std::vector<int>& sent = childQuestionFiles();
    const int folder = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return 1024;
    alignas(8) char entries[4096];
    std::vector<int> channels;
    int highest = keep;
    for (long n; (n = syscall(SYS_getdents64, folder, entries, sizeof entries)) > 0;) {
        for (long at = 0; at < n;) {
            struct Entry {
                std::uint64_t inode;
                std::int64_t offset;
                unsigned short length;
                unsigned char type;
                char name[1];
            };
            const auto* entry = reinterpret_cast<const Entry*>(entries + at);
            at += entry->length;
            const int fd = std::atoi(entry->name);
            struct stat st {};
            if (fd > 2 && fd != keep && fd != folder && std::find(sent.begin(), sent.end(), fd) == sent.end() &&
                fstat(fd, &st) == 0 &&
                (S_ISSOCK(st.st_mode) || S_ISFIFO(st.st_mode) || (fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDONLY))
                channels.push_back(fd);
            else if (fd != folder && entry->name[0] != '.')
                highest = std::max(highest, fd);
        }
    }
    close(folder);
    for (int fd : channels) close(fd);
    return highest;
}

constexpr std::size_t kAllocatorReserve = std::size_t{256} << 20;

void limitMemory(const ChildLimits& limits) {
    const rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    gMemoryBound = limits.memoryBytes;
    rlimit limit{};
    const std::size_t room = countAllocations() ? 4 * limits.memoryBytes : limits.memoryBytes;
    if (const auto data = dataSize(); data && getrlimit(RLIMIT_DATA, &limit) == 0) {
        gDataAtStart = *data;
        // The hard limit too: the child cannot raise its own bound.
        limit.rlim_cur = limit.rlim_max = std::min<rlim_t>(limit.rlim_max, *data + room);
        setrlimit(RLIMIT_DATA, &limit);
    }
    // The data limit counts private memory only. Every other page a child
    // could make is shared memory, which its filter lets it make none of
    // (no memfd_create, no shared anonymous mapping); behind that, in the
    // normal build, the address space is bounded too, whatever a mapping is.
    // Its room: the data's, as much again for what it maps of the files it
    // was sent (a movie's ring, the fonts) and the allocator's reservations
    // (an arena reserves 64 MiB, 128 MiB while it aligns them). The
    // sanitizers reserve terabytes of shadow, which no such bound admits:
    // there the filter alone keeps shared memory out.
    if (!kChildSanitized) {
        if (const auto space = statusSize("\nVmSize:"); space && getrlimit(RLIMIT_AS, &limit) == 0) {
            const rlim_t bound = *space + 2 * limits.memoryBytes + kAllocatorReserve;
            limit.rlim_cur = limit.rlim_max = std::min<rlim_t>(limit.rlim_max, bound);
            setrlimit(RLIMIT_AS, &limit);
        }
    }
}

// Arms the bound on processor time for the next stretch of work: the timer
// stops the child at its bound; the limit, whole seconds only, stays as a
// second line (its hard end too for a child of one question). Both are the
// child's own, which work that took it over may put aside: its parent, who
// watches each question, holds the bound too (see waitForAnswer).
void armTime(const ChildLimits& limits, bool lastQuestion) {
    gQuestionStart = cpuMicroseconds();
    const auto micro = std::chrono::duration_cast<std::chrono::microseconds>(limits.cpuTime).count();
    const auto seconds = static_cast<rlim_t>((cpuMicroseconds() + micro) / 1'000'000 + 2);
    rlimit cpu{};
    getrlimit(RLIMIT_CPU, &cpu);
    cpu.rlim_cur = std::min<rlim_t>(seconds, cpu.rlim_max);
    if (lastQuestion) cpu.rlim_max = std::min<rlim_t>(cpu.rlim_max, seconds + 1);
    setrlimit(RLIMIT_CPU, &cpu);
    itimerval timer{};
    timer.it_value.tv_sec = micro / 1'000'000;
    timer.it_value.tv_usec = std::max<long>(micro % 1'000'000, micro == 0 ? 1 : 0);
    setitimer(ITIMER_PROF, &timer, nullptr);
}

void disarmTime() {
    const itimerval off{};
    setitimer(ITIMER_PROF, &off, nullptr);
}

// A serving child's processor time over its whole life, as its hard limit:
// an hour, far beyond what a movie played to its end takes, so that no play
// is ended by it (each question is held to its own bound by the watcher).
// Should a child reach it, the kernel ends it outright, which says nothing
// of its question (Killed): the caller asks again, of a new child.
constexpr rlim_t kServingLifeSeconds = 3600;

void limitLifeTime() {
    rlimit cpu{};
    if (getrlimit(RLIMIT_CPU, &cpu) != 0) return;
    cpu.rlim_max = std::min<rlim_t>(cpu.rlim_max, cpuMicroseconds() / 1'000'000 + kServingLifeSeconds);
    cpu.rlim_cur = std::min(cpu.rlim_cur, cpu.rlim_max);
    setrlimit(RLIMIT_CPU, &cpu);
}

void setUpChild(const ChildLimits& limits, int channel, std::optional<pid_t> endWithParent) {
    setLogSinkAfterFork(keepChildLogLine);
    gOutput = channel;
    if (endWithParent) {
        // The child ends with the thread that waits for it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != *endWithParent) _exit(1);
    }
    resetSignals();
    // The lines of its parent not yet sent are its parent's to send.
    childLog().clear();
    if (!detachFromOutside()) _exit(1);
    const int highest = closeInheritedChannels(channel);
    gStatus = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    gOvercommit = open(kOvercommitSetting, O_RDONLY | O_CLOEXEC);
    limitFiles(std::max({highest, gStatus, gOvercommit}));
    limitMemory(limits);
    dropCapabilities();
    if (limits.files == ChildFiles::ReadOnly && !restrictReads()) _exit(1);
    std::set_new_handler(outOfMemory);
    // From here on it holds no power beyond its question.
    if (!gChildrenUnfiltered.load(std::memory_order_relaxed) && !installChildFilter(limits.files)) _exit(1);
}

// The lines kept since the last answer, NUL-separated, and let go of.
std::string takeChildLog() {
    std::string log;
    for (const std::string& line : childLog()) {
        log += line;
        log += '\0';
    }
    childLog().clear();
    return log;
}

// A line a child logged as the parent logs it: what a terminal would obey
// (control characters, and the C1 controls as UTF-8 writes them) escaped,
// and cut to kMaxLogLineBytes, never inside an escape.
std::string boundedLine(std::string_view line) {
    std::string out;
    for (std::size_t at = 0; at < line.size(); ++at) {
        const auto c = static_cast<unsigned char>(line[at]);
        std::string piece(1, static_cast<char>(c));
        if (c < 0x20 || c == 0x7f) {
            piece = format("\\x%02x", c);
        } else if (c == 0xc2 && at + 1 < line.size() && static_cast<unsigned char>(line[at + 1]) >= 0x80 &&
                   static_cast<unsigned char>(line[at + 1]) < 0xa0) {
            piece = format("\\u%04x", static_cast<unsigned char>(line[++at]));
        }
        if (out.size() + piece.size() > kMaxLogLineBytes) return out + " [cut]";
        out += piece;
    }
    return out;
}

// Logs the lines a child (or a supervisor) sent with its answer, as the
// parent bounds them whatever the child wrote: at most kMaxLogLines.
void logLines(std::string_view log) {
    std::size_t lines = 0, more = 0;
    for (std::size_t at = 0; at < log.size();) {
        const std::size_t end = std::min(log.find('\0', at), log.size());
        if (lines < kMaxLogLines) {
            logLine(boundedLine(log.substr(at, end - at)));
            ++lines;
        } else {
            ++more;
        }
        at = end + 1;
    }
    if (more > 0) logLine(format("bounded child: %zu more lines not logged", more));
}

// Writes an answer with the lines logged while it was worked out.
void answer(const std::string& bytes, std::uint64_t cpu) {
    const std::string log = takeChildLog();
    char header[kHeaderBytes];
    header[0] = kAnswered;
    putNumber(header + 1, bytes.size());
    putNumber(header + 9, cpu);
    putNumber(header + 17, log.size());
    if (!writeAll(gOutput, header, sizeof header) || !writeAll(gOutput, bytes.data(), bytes.size()) ||
        !writeAll(gOutput, log.data(), log.size()))
        _exit(1);
}

bool readAll(int fd, char* data, std::size_t size) {
    for (std::size_t at = 0; at < size;) {
        const ssize_t n = read(fd, data + at, size - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

// ---------------------------------------------------------------- the parent

// The child's state letter and the processor time it used, in ticks.
std::pair<char, std::uint64_t> stateOf(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) return {'?', 0};
    char text[1024];
    const ssize_t n = read(file, text, sizeof text - 1);
    close(file);
    if (n <= 0) return {'?', 0};
    text[n] = 0;
    // After the name in parentheses: the state, then 10 fields before the
    // user and system times.
    const char* at = std::strrchr(text, ')');
    if (!at || at[1] != ' ') return {'?', 0};
    const char state = at[2];
    unsigned long long user = 0, system = 0;
    if (std::sscanf(at + 3, " %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user, &system) != 2)
        return {state, 0};
    return {state, user + system};
}

std::chrono::microseconds ticksToTime(std::uint64_t ticks) {
    static const long perSecond = sysconf(_SC_CLK_TCK);
    return std::chrono::microseconds(perSecond > 0 ? ticks * 1'000'000 / static_cast<std::uint64_t>(perSecond) : 0);
}

std::chrono::microseconds timeOf(const rusage& usage) {
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

}  // namespace

// A child as its parent holds it.
struct BoundedChild::Process {
    pid_t pid = -1;
    int handle = -1;   // its pidfd, where the kernel has them
    int channel = -1;  // the parent's end of the socket, not blocking
    bool reaped = false;
    bool gone = false;  // it ended, and someone else took its status
    int status = 0;
    rusage usage{};
    // What the child says it has read of its files (childReadFiles), in
    // memory shared with it; null where none could be had.
    std::atomic<std::uint64_t>* reads = nullptr;

    ~Process() {
        end();
        if (handle >= 0) close(handle);
        if (channel >= 0) close(channel);
        if (reads) munmap(reads, sizeof *reads);
    }

    std::uint64_t readsNow() const { return reads ? reads->load(std::memory_order_relaxed) : 0; }

    // Waits for the child (or with WNOHANG, looks whether it has ended):
    // through its handle where there is one, which never names another
    // process, even once someone else has reaped this one and its number is
    // reused. A status someone else took leaves the child gone, not reaped.
    void reap(int options) {
        for (;;) {
            if (handle >= 0) {
                siginfo_t info{};
                if (syscall(SYS_waitid, P_PIDFD, handle, &info, WEXITED | options, &usage) == 0) {
                    if (info.si_pid == 0) return;  // still running
                    reaped = true;
                    status = info.si_code == CLD_EXITED ? (info.si_status & 0xff) << 8 : info.si_status & 0x7f;
                    return;
                }
            } else {
                const pid_t got = wait4(pid, &status, options, &usage);
                if (got == pid) reaped = true;
                if (got >= 0) return;
            }
            if (errno == EINTR) continue;
            if (errno == ECHILD) gone = true;
            return;
        }
    }

    // Whatever state it is in, the child ends (one that has ended already
    // keeps its status), and is reaped.
    void end() {
        if (pid <= 0 || reaped || gone) return;
        // Through the process's own handle where there is one: its number
        // may name another process once it has been reaped elsewhere.
        if (handle >= 0)
            syscall(SYS_pidfd_send_signal, handle, SIGKILL, nullptr, 0);
        else
            kill(pid, SIGKILL);
        reap(0);
    }

    bool hasEnded() {
        if (reaped || gone) return true;
        reap(WNOHANG);
        return reaped || gone;
    }
};

namespace {

using Process = BoundedChild::Process;

// Forks a child that runs `body` with its end of the channel, and never
// returns there.
std::unique_ptr<Process> startChild(const std::function<void(int channel)>& body) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        log("bounded child: cannot make its channel: %s", std::strerror(errno));
        return nullptr;
    }
    // Made before the fork: the child may make no shared memory itself.
    void* shared =
        mmap(nullptr, sizeof(std::atomic<std::uint64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    auto* reads = shared == MAP_FAILED ? nullptr : new (shared) std::atomic<std::uint64_t>(0);
    const pid_t pid = forkWithHooks();
    if (pid == 0) {
        close(pair[0]);
        gReadProgress = reads;
        // Nothing the work throws may unwind into the parent's frames,
        // which the child has a copy of.
        try {
            body(pair[1]);
        } catch (...) {
            _exit(1);
        }
        _exit(0);
    }
    close(pair[1]);
    if (pid < 0) {
        log("bounded child: cannot start: %s", std::strerror(errno));
        close(pair[0]);
        if (reads) munmap(reads, sizeof *reads);
        return nullptr;
    }
    auto process = std::make_unique<Process>();
    process->reads = reads;
    process->pid = pid;
    process->channel = pair[0];
    fcntl(pair[0], F_SETFL, O_NONBLOCK);
    process->handle = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    return process;
}

// ---------------------------------------------------------------- deadlines
//
// The one who waits keeps the bound: every question has a deadline on the
// waiter's own clock, set when it is asked, and what counts is an answer that
// completes by then, not a byte that arrives. The parent of the child (the
// caller, or the supervisor the server forked for it) watches it until
//
//   watch    = start + kBusy x cpuTime + maxAnswer / kCrossing
//
// and the caller whose question a supervisor relays waits one hop more:
//
//   deadline = watch + start + maxAnswer / kCrossing
//
// so that the supervisor's own end of the child (and the reason it relays)
// reaches the caller before the caller gives up on it. kBusy is how many
// times its processor time a child may take by the clock: pinned to two
// cores with three busy loops beside it, on a machine itself at a load of 36
// on 8 cores, a child of the server spinning to its bound of 1 s took 3.0 to
// 5.3 s by the clock (its share of a core, and the forks before it); 8 leaves
// half as much again. start covers the forks of a supervisor and a child
// (more under a sanitizer, whose runtime forks slowly), and kCrossing an
// answer of the largest size crossing a socket on a busy machine, with a
// large margin: a copy moves hundreds of megabytes a second. A machine too
// busy for all that ends the question as one that could not run, asked
// again later.
//
// A child whose files are slow to read (a movie on a memory card, or on a
// disk busy with a backup) waits with little of its processor time used:
// it is at work all the same, not a child that could not run. Each byte of
// its files it reads for the first time (childReadFiles) moves both
// deadlines on by the time a disk of kChildSlowestRead bytes a second takes
// for it: a child that goes through its files at any pace a disk has is
// waited for, one that stands is not, and what reading can give a question
// is bounded by its files' sizes (a byte read again counts nothing). The
// supervisor tells the caller how far its deadline has moved (a note before
// the answer, at most one a look).
constexpr int kBusy = 8;
constexpr std::size_t kCrossing = std::size_t{16} << 20;  // bytes a second
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::chrono::milliseconds kStart{8000};
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::chrono::milliseconds kStart{8000};
#else
constexpr std::chrono::milliseconds kStart{2000};
#endif
#else
constexpr std::chrono::milliseconds kStart{2000};
#endif

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds crossing(std::size_t bytes) {
    return std::chrono::milliseconds(bytes / (kCrossing / 1000) + 1);
}

std::chrono::milliseconds watchTime(const ChildLimits& limits, std::size_t maxAnswerBytes) {
    return kStart + kBusy * limits.cpuTime + crossing(maxAnswerBytes);
}

// How much later a question's deadlines are for the bytes its child read.
std::chrono::milliseconds readTime(std::uint64_t bytes) {
    return std::chrono::milliseconds(bytes / (kChildSlowestRead / 1000));
}

// The first byte of a supervisor's note to its caller, in place of an end:
// the question's deadlines have moved on (by the milliseconds it carries
// where an answer's processor time stands).
constexpr char kReadNote = 'R';

// The processor time past which the parent ends a question that its own
// bounds did not stop (a child that put its timer and limit aside, or under
// a sanitizer that holds the timer's signal back). A serving child's
// question: its bound and a margin, whatever the child did to its own
// timer and limit, and however long it has lived. A child of one question,
// whose hard limit the kernel holds seconds past its bound, and whose
// set-up counts here too: twice its bound and three seconds.
std::chrono::milliseconds overTime(const ChildLimits& limits, bool serving) {
    if (serving) return limits.cpuTime + std::max(limits.cpuTime / 8, std::chrono::milliseconds(250));
    return 2 * limits.cpuTime + std::chrono::seconds(3);
}

// How often the parent looks at its child's state and processor time.
constexpr std::chrono::milliseconds kLookEvery{50};

// What came of one question.
struct Waited {
    std::string frame;  // what the child wrote
    bool complete = false;
    bool tooLong = false;            // it declared more than the caller takes
    bool stuck = false;              // it slept without working, and was ended
    bool late = false;               // no answer by the deadline
    bool overTime = false;           // past its processor time and the margin, and was ended
    std::uint64_t ticksAtStart = 0;  // the processor time it had used when the question was asked
    std::uint64_t ticks = 0;         // what it was last seen to have used since
};

// Writes `question` (when given) and waits for the child's answer to it, or
// its end. `serving`: a question of a serving child.
Waited waitForAnswer(Process& p, const ChildLimits& limits, std::size_t maxAnswerBytes, std::string_view question,
                     bool serving, std::span<const int> files = {}) {
    const Clock::time_point deadline = Clock::now() + watchTime(limits, maxAnswerBytes);
    Waited w;
    std::string pending;
    if (!question.empty() || question.data()) {
        pending.resize(16);
        putNumber(pending.data(), question.size());
        putNumber(pending.data() + 8, files.size());
        pending.append(question);
    }
    std::size_t written = 0;
    const std::uint64_t ticksAtStart = stateOf(p.pid).second;
    w.ticksAtStart = ticksAtStart;
    const std::uint64_t readsAtStart = p.readsNow();
    auto readSoFar = [&] { return p.readsNow() - readsAtStart; };
    auto progress = [&] { return w.frame.size() + written + readSoFar(); };
    // What the caller of a supervisor was last told of the deadline's move.
    std::chrono::milliseconds noted{0};
    // A frame is whole once its header and what it declares are in.
    auto whole = [&] {
        if (w.frame.size() < kHeaderBytes) return false;
        const std::uint64_t answer = w.frame[0] == kForbidden ? 0 : getNumber(w.frame.data() + 1),
                            logged = getNumber(w.frame.data() + 17);
        if (answer > maxAnswerBytes || logged > (kMaxLogLines + 1) * (kMaxLogLineBytes + 1)) {
            w.tooLong = true;
            return false;
        }
        return w.frame.size() >= kHeaderBytes + answer + logged;
    };
    // Reads what is there; false once the child has written all or too much.
    // A channel the child closed is watched no more (its end is).
    bool closed = false;
    auto drain = [&] {
        char chunk[64 * 1024];
        for (ssize_t n; (n = read(p.channel, chunk, sizeof chunk)) != 0;) {
            if (n < 0) {
                if (errno == EINTR) continue;
                return true;  // nothing more for now
            }
            w.frame.append(chunk, static_cast<std::size_t>(n));
            if (whole() || w.tooLong) return false;
        }
        closed = true;
        return true;
    };
    // Sends what the child takes now; false when it takes no more.
    auto send = [&] {
        while (written < pending.size()) {
            // The files go with the first bytes of the question.
            const ssize_t n = sendWithFiles(p.channel, pending.data() + written, pending.size() - written,
                                            written == 0 ? files : std::span<const int>());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            if (n <= 0) return false;
            written += static_cast<std::size_t>(n);
        }
        return true;
    };
    const auto backstop = overTime(limits, serving);
    std::pair<char, std::uint64_t> last{'?', 0};
    std::size_t lastProgress = 0;
    int idle = 0;
    // Looked at every kLookEvery, whatever the child writes meanwhile (one
    // that writes a byte now and then is watched as one that writes none).
    Clock::time_point nextLook = Clock::now() + kLookEvery;
    for (;;) {
        if (!send()) pending.clear();
        const bool sending = written < pending.size();
        // The child's handle where there is one, then the caller of a
        // supervisor, which ends with it (its worker ending with it).
        pollfd watched[3] = {{closed ? -1 : p.channel, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0},
                             {p.handle, POLLIN, 0},
                             {gCaller, 0, 0}};
        if (p.handle < 0) watched[1] = watched[2];
        const nfds_t count = (p.handle >= 0 ? 2 : 1) + (gCaller >= 0 ? 1 : 0);
        const int ready = poll(watched, count, static_cast<int>(kLookEvery.count()));
        if (ready < 0 && errno != EINTR) break;
        if (gCaller >= 0 && ready > 0 && (watched[count - 1].revents & (POLLHUP | POLLERR))) _exit(0);
        if (ready > 0 && (watched[0].revents & (POLLIN | POLLHUP | POLLERR)) && !drain()) break;
        if (p.handle >= 0 ? (watched[1].revents & POLLIN) != 0 : p.hasEnded()) {
            drain();
            break;
        }
        // A child that dribbles its answer, or that the machine runs too
        // little, is not waited for past its deadline, moved on by what it
        // read of its files.
        const std::chrono::milliseconds granted = readTime(readSoFar());
        if (Clock::now() > deadline + granted) {
            w.ticks = std::max(w.ticks, stateOf(p.pid).second);
            w.late = true;
            break;
        }
        if (Clock::now() < nextLook) continue;
        nextLook = Clock::now() + kLookEvery;
        if (gCaller >= 0 && granted > noted) {
            // The caller reads its notes as they come, while it waits for
            // the answer: thousands fit in the socket before one waits.
            std::string note(kHeaderBytes, '\0');
            note[0] = kReadNote;
            putNumber(note.data() + 1, static_cast<std::uint64_t>(granted.count()));
            writeAll(gCaller, note.data(), note.size());
            noted = granted;
        }
        // A child that sleeps without working (on a lock a thread of the
        // parent held when it was made) or stands stopped is not waited for.
        const auto now = stateOf(p.pid);
        w.ticks = std::max(w.ticks, now.second);
        if (ticksToTime(w.ticks - std::min(w.ticks, ticksAtStart)) > backstop) {
            w.overTime = true;
            break;
        }
        const bool asleep = (now.first == 'S' || now.first == 'T' || now.first == 't') && now.second == last.second &&
                            progress() == lastProgress;
        idle = asleep ? idle + 1 : 0;
        last = now;
        lastProgress = progress();
        if (idle >= 4) {
            w.stuck = true;
            break;
        }
    }
    w.complete = !w.tooLong && whole();
    w.ticks = w.ticks > ticksAtStart ? w.ticks - ticksAtStart : 0;
    return w;
}

// How a question ended, from what the child wrote and how it ended.
ChildAnswer answerOf(Process& p, const Waited& w, const ChildLimits& limits) {
    ChildAnswer a;
    if (w.complete) {
        const std::uint64_t length = getNumber(w.frame.data() + 1), logged = getNumber(w.frame.data() + 17);
        a.cpu = std::chrono::microseconds(getNumber(w.frame.data() + 9));
        switch (static_cast<Tag>(w.frame[0])) {
            case kAnswered: {
                a.end = ChildEnd::Answered;
                a.bytes = w.frame.substr(kHeaderBytes, length);
                logLines(std::string_view(w.frame).substr(kHeaderBytes + length, logged));
                return a;
            }
            case kOutOfMemory: a.end = ChildEnd::OutOfMemory; return a;
            case kOutOfTime: a.end = ChildEnd::OutOfTime; return a;
            case kOutOfStack: a.end = ChildEnd::OutOfStack; return a;
            case kForbidden: {
                char* name = seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, static_cast<int>(length));
                log("bounded child: ended for calling %s, which its filter forbids",
                    name ? name : std::to_string(length).c_str());
                std::free(name);
                a.end = ChildEnd::Forbidden;
                return a;
            }
        }
    }
    // The child is ended, whatever state it is in, and reaped. Its time is
    // the question's alone: a serving child's life before it counts nothing.
    p.end();
    a.cpu = p.reaped ? std::max(timeOf(p.usage) - ticksToTime(w.ticksAtStart), std::chrono::microseconds(0))
                     : ticksToTime(w.ticks);
    if (w.tooLong) return a.end = ChildEnd::AnswerTooLong, a;
    // A child still at work at its deadline that had used its processor time
    // on this question already passed its bound, however busy the machine
    // (a sanitizer may hold its timer's signal back, and the limit's hard end
    // is seconds later): the question's own doing. One that had not could
    // not run.
    if (w.late) {
        const bool spent = limits.cpuTime.count() > 0 && ticksToTime(w.ticks) >= limits.cpuTime;
        a.end = spent ? ChildEnd::OutOfTime : ChildEnd::NoProgress;
        return a;
    }
    if (w.overTime) return a.end = ChildEnd::OutOfTime, a;
    // The child was stopped by its timer or its limit on processor time
    // before it could say so (a sanitizer holds a signal back until the
    // child calls into it; the limit's hard end kills it outright): by its
    // status, or, where someone else took that, by the time it was last
    // seen to have used, which the limit makes far more than the bound.
    if (p.reaped && WIFSIGNALED(p.status) && (WTERMSIG(p.status) == SIGPROF || WTERMSIG(p.status) == SIGXCPU))
        return a.end = ChildEnd::OutOfTime, a;
    if (a.cpu >= limits.cpuTime && limits.cpuTime.count() > 0) return a.end = ChildEnd::OutOfTime, a;
    if (w.stuck) return a.end = ChildEnd::Stuck, a;
    if (p.reaped && WIFSIGNALED(p.status)) {
        switch (WTERMSIG(p.status)) {
            // What ends a process from outside: the question did not earn it.
            case SIGKILL:
            case SIGTERM:
            case SIGINT:
            case SIGHUP:
            case SIGQUIT: return a.end = ChildEnd::Killed, a;
            case SIGSYS:
                log("bounded child: ended for a system call which its filter forbids");
                return a.end = ChildEnd::Forbidden, a;
        }
    }
    a.end = ChildEnd::Crashed;
    return a;
}

ChildAnswer askOnce(const ChildLimits& limits, std::size_t maxAnswerBytes, const std::function<std::string()>& work,
                    std::span<const int> files) {
    const pid_t parent = getpid();
    childFilter(limits.files);
    auto process = startChild([&](int channel) {
        // The child's copies of the files, which it inherited.
        childQuestionFiles().assign(files.begin(), files.end());
        setUpChild(limits, channel, parent);
        armTime(limits, true);
        const std::string bytes = work();
        // The answer is worked out within its bound: the timer no longer
        // cuts it off half written.
        disarmTime();
        answer(bytes, cpuMicroseconds());
    });
    if (!process) return {};
    const Waited w = waitForAnswer(*process, limits, maxAnswerBytes, std::string_view(), false);
    ChildAnswer a = answerOf(*process, w, limits);
    process->end();
    return a;
}

// How many children a question is asked of, each made after the last one
// slept without working. A child made while another thread held a lock it
// needs sleeps for good; a second one rarely meets the same lock. The
// sanitizers' allocators do not take their locks around a fork, so in their
// builds a child made while any thread allocates sleeps in its first
// allocation: with a few threads at work on a busy machine, two in a row did.
#if defined(KNOT_CHILD_SANITIZED)
constexpr int kChildrenAsked = 6;
#else
constexpr int kChildrenAsked = 2;
#endif

// One question of a child of this process, asked of another child when the
// one before was made while another thread held a lock it needs.
ChildAnswer askHere(const ChildLimits& limits, std::size_t maxAnswerBytes, ChildWork work, std::string_view question,
                    ChildHook hook, std::span<const int> files) {
    const auto run = [&] {
        if (hook) hook();
        return work(question);
    };
    ChildAnswer a = askOnce(limits, maxAnswerBytes, run, files);
    for (int asked = 1; a.end == ChildEnd::Stuck && asked < kChildrenAsked; ++asked)
        a = askOnce(limits, maxAnswerBytes, run, files);
    return a;
}

// ---------------------------------------------------------------- the fork server
//
// The program sends the server one datagram per request on their control
// socket, with the caller's end of a new socket pair attached. The server
// forks a supervisor for it, which says its process number on that socket
// (8 bytes), then reads the rest: the work and hook as places in the
// program's image, the limits, then the question:
//
//   one question:  work (8)  hook (8)  limits (24)  answer bound (8)  length (8)  files (8)  question
//   serving:       serve (8)  hook (8)  limits (24), answered by 'Y' once its child runs (else 'N'),
//                  then for each question: answer bound (8)  length (8)  files (8)  question
//   limits:        memory (8)  ms (8)  what it may open (8)
//
// where the files sent with a question travel attached to its first bytes,
// and writes back each answer as: end (1)  processor time in us (8)  answer
// length (8)  log length (8)  answer  log lines (NUL-separated). A request
// to warm the children runs in the server itself, and has no socket. A
// request the server could not fork a supervisor for is answered by the
// server itself, as one that could not start.
//
// The caller keeps its deadline on every step: a server that takes no
// request or forks no supervisor by then is ended (the next question starts
// a new one), a supervisor that relays no answer by then is ended through
// the process number it said (its child ends with it).
//
// A function travels as its distance from a function of this library: a
// server spawned anew is the same program loaded at another address. The
// server takes only places inside the program's own code.
//
// The program's first server is forked from it first thing in main; any
// later one is spawned as the program itself, started in server mode by
// kServerVariable ("<control socket>:<program's process>"), never forked
// from the program, whose every page would then be copied as it runs on.

enum RequestKind : char { kOneQuestion = 'Q', kServing = 'B', kWarm = 'W' };

struct Request {
    RequestKind kind;
    std::uint64_t warm;  // a place in the image, for kWarm
};

constexpr const char* kServerVariable = "KNOT_FORK_SERVER";
// Where a spawned server finds its end of the control socket.
constexpr int kServerControlFd = 200;

std::string numbers(std::initializer_list<std::uint64_t> values) {
    std::string bytes(8 * values.size(), '\0');
    std::size_t at = 0;
    for (const std::uint64_t value : values) putNumber(bytes.data() + 8 * at++, value);
    return bytes;
}

bool writeAll(int fd, std::string_view bytes) { return writeAll(fd, bytes.data(), bytes.size()); }

std::uintptr_t imageAnchor() { return reinterpret_cast<std::uintptr_t>(&startForkServer); }

template <class Function>
std::uint64_t placeOf(Function* function) {
    return function ? reinterpret_cast<std::uintptr_t>(function) - imageAnchor() : 0;
}

// The address ranges of the program's own code.
std::vector<std::pair<std::uintptr_t, std::uintptr_t>> programCode() {
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> ranges;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto& found = *static_cast<std::vector<std::pair<std::uintptr_t, std::uintptr_t>>*>(data);
            std::vector<std::pair<std::uintptr_t, std::uintptr_t>> here;
            bool anchored = false;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& segment = info->dlpi_phdr[i];
                if (segment.p_type != PT_LOAD || !(segment.p_flags & PF_X)) continue;
                const std::uintptr_t low = info->dlpi_addr + segment.p_vaddr, high = low + segment.p_memsz;
                here.emplace_back(low, high);
                anchored = anchored || (imageAnchor() >= low && imageAnchor() < high);
            }
            if (anchored) found = here;
            return anchored ? 1 : 0;
        },
        &ranges);
    return ranges;
}

// The function at a place in the image; null for none, and for a place
// outside the program's code (nothing a request may name).
template <class Function>
std::optional<Function*> functionAt(const char* at) {
    const std::uint64_t place = getNumber(at);
    if (place == 0) return static_cast<Function*>(nullptr);
    static const auto& code = *new std::vector<std::pair<std::uintptr_t, std::uintptr_t>>(programCode());
    const std::uintptr_t address = imageAnchor() + static_cast<std::uintptr_t>(place);
    for (const auto& [low, high] : code)
        if (address >= low && address < high) return reinterpret_cast<Function*>(address);
    return std::nullopt;
}

constexpr std::size_t kLimitsBytes = 24;

ChildLimits limitsAt(const char* at) {
    return {.memoryBytes = getNumber(at),
            .cpuTime = std::chrono::milliseconds(getNumber(at + 8)),
            .files = getNumber(at + 16) == 1 ? ChildFiles::ReadOnly : ChildFiles::None};
}

std::string numbersOf(const ChildLimits& limits) {
    return numbers({limits.memoryBytes, static_cast<std::uint64_t>(limits.cpuTime.count()),
                    limits.files == ChildFiles::ReadOnly ? 1u : 0u});
}

// Reads a head of `size` bytes whose last number counts the files attached
// to it; false (nothing kept) when the files are not those it counts.
bool readHeadWithFiles(int fd, char* head, std::size_t size, std::vector<int>& files) {
    if (!readWithFiles(fd, head, size, files)) return false;
    if (files.size() == getNumber(head + size - 8)) return true;
    closeAll(files);
    return false;
}

std::string relayOf(const ChildAnswer& a) {
    const std::string log = takeChildLog();
    std::string frame(kHeaderBytes, '\0');
    frame[0] = static_cast<char>(a.end);
    putNumber(frame.data() + 1, static_cast<std::uint64_t>(a.cpu.count()));
    putNumber(frame.data() + 9, a.bytes.size());
    putNumber(frame.data() + 17, log.size());
    return frame + a.bytes + log;
}

ChildAnswer endedAs(ChildEnd end) {
    ChildAnswer a;
    a.end = end;
    return a;
}

// ---------------------------------------------------------------- the caller's side of a request

// What came of a step the caller took within its deadline.
enum class Step { Done, Ended, Late };

// Waits until `fd` is ready for `events`, or the deadline.
Step waitReady(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return Step::Late;
        pollfd ready{fd, events, 0};
        const int n = poll(&ready, 1, static_cast<int>(std::min<long long>(left, 60'000)));
        if (n < 0 && errno != EINTR) return Step::Ended;
        if (n > 0) return Step::Done;
    }
}

Step readBy(int fd, char* data, std::size_t size, Clock::time_point deadline) {
    for (std::size_t at = 0; at < size;) {
        const ssize_t n = recv(fd, data + at, size - at, MSG_DONTWAIT);
        if (n > 0) {
            at += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) return Step::Ended;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Step::Ended;
        if (const Step s = waitReady(fd, POLLIN, deadline); s != Step::Done) return s;
    }
    return Step::Done;
}

Step writeBy(int fd, std::string_view bytes, std::span<const int> files, Clock::time_point deadline) {
    for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t n = sendWithFiles(fd, bytes.data() + at, bytes.size() - at,
                                        at == 0 ? files : std::span<const int>(), MSG_DONTWAIT);
        if (n > 0) {
            at += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return Step::Ended;
        if (const Step s = waitReady(fd, POLLOUT, deadline); s != Step::Done) return s;
    }
    return Step::Done;
}

// The server as the program holds it; a new one replaces it whole, and
// the last holder of an old one ends it.
struct ServerProcess {
    pid_t pid = -1;
    int handle = -1;   // its pidfd
    int control = -1;  // the program's end of the control socket
    std::atomic<bool> gone{false};

    ~ServerProcess() {
        end();
        if (handle >= 0) close(handle);
        if (control >= 0) close(control);
    }

    bool hasEnded() const {
        pollfd ended{handle, POLLIN, 0};
        return handle >= 0 && poll(&ended, 1, 0) > 0;
    }

    // Ends and reaps it, whatever state it is in (stopped too).
    void end() {
        if (handle < 0) return;
        syscall(SYS_pidfd_send_signal, handle, SIGKILL, nullptr, 0);
        siginfo_t info{};
        while (syscall(SYS_waitid, P_PIDFD, handle, &info, WEXITED, nullptr) != 0 && errno == EINTR) {
        }
    }
};

struct ServerSlot {
    std::mutex guard;  // guards the rest
    std::condition_variable spawned;
    bool spawning = false;  // a thread is spawning a server
    std::shared_ptr<ServerProcess> current;
    bool wanted = false;                  // the program started a server: children come from servers only
    std::array<std::uint64_t, 8> warm{};  // what every new server is warmed with
    std::size_t warmCount = 0;
};

ServerSlot& serverSlot() {
    static ServerSlot& slot = *new ServerSlot;
    return slot;
}

bool serverWanted() {
    ServerSlot& slot = serverSlot();
    std::lock_guard lock(slot.guard);
    return slot.wanted;
}

std::shared_ptr<ServerProcess> currentServer() {
    ServerSlot& slot = serverSlot();
    std::lock_guard lock(slot.guard);
    return slot.current && !slot.current->gone.load() ? slot.current : nullptr;
}

// A server that cannot be used any more is ended at once (a stopped one
// too), said once; the next question starts another.
void serverIsGone(const std::shared_ptr<ServerProcess>& server, const char* why) {
    if (!server || server->gone.exchange(true)) return;
    log("fork server: gone (%s)", why);
    server->end();
}

bool sendRequest(ServerProcess& server, const Request& request, int socket, Clock::time_point deadline) {
    const int attached[] = {socket};
    for (;;) {
        const ssize_t n =
            sendWithFiles(server.control, reinterpret_cast<const char*>(&request), sizeof request,
                          socket >= 0 ? std::span<const int>(attached) : std::span<const int>(), MSG_DONTWAIT);
        if (n == static_cast<ssize_t>(sizeof request)) return true;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (waitReady(server.control, POLLOUT, deadline) == Step::Done) continue;
            return false;
        }
        return false;
    }
}

std::shared_ptr<ServerProcess> spawnServer(Clock::time_point deadline);

// The server to ask: the one running, or a new one when the program
// started one before and it has gone; null when there is none to be had by
// the deadline.
std::shared_ptr<ServerProcess> serverFor(Clock::time_point deadline) {
    if (auto server = currentServer()) return server;
    ServerSlot& slot = serverSlot();
    std::unique_lock lock(slot.guard);
    if (!slot.wanted) return nullptr;
    // One thread spawns; the others wait for it, within their deadlines.
    if (!slot.spawned.wait_until(lock, deadline, [&] { return !slot.spawning; })) return nullptr;
    if (slot.current && !slot.current->gone.load()) return slot.current;
    slot.spawning = true;
    lock.unlock();
    auto server = spawnServer(deadline);
    lock.lock();
    slot.spawning = false;
    if (server) slot.current = server;
    slot.spawned.notify_all();
    return server;
}

// A request on its way: the socket to its supervisor, and the supervisor's
// process once it said it.
struct Supervised {
    std::shared_ptr<ServerProcess> server;
    int socket = -1;
    pid_t supervisor = -1;
    bool greeted = false;  // both its numbers were read

    Supervised() = default;
    Supervised(const Supervised&) = delete;
    Supervised& operator=(const Supervised&) = delete;
    ~Supervised() {
        if (socket >= 0) close(socket);
    }

    // Reads the supervisor's process number, which it says first.
    // The server says it as it forks the supervisor, and the supervisor
    // says it again once it runs: a supervisor stopped before it could is
    // told from a server that stood still (which forked none, and said
    // nothing). A server that could not fork says 0, then its answer.
    Step hello(Clock::time_point deadline) {
        if (greeted) return Step::Done;
        char said[8];
        if (supervisor < 0) {
            const Step s = readBy(socket, said, sizeof said, deadline);
            if (s != Step::Done) return s;
            supervisor = static_cast<pid_t>(getNumber(said));
            if (supervisor <= 0) return greeted = true, Step::Done;
        }
        const Step s = readBy(socket, said, sizeof said, deadline);
        greeted = s == Step::Done;
        return s;
    }

    // Ends the supervisor of a question that passed its deadline (its
    // child ends with it), or the server when it forked none.
    void endLate() {
        if (supervisor < 0) {
            char said[8];
            if (recv(socket, said, sizeof said, MSG_DONTWAIT | MSG_PEEK) == sizeof said) hello(Clock::now());
        }
        if (supervisor <= 0) {
            const char state = stateOf(server->pid).first;
            serverIsGone(server, state == 'T' || state == 't' ? "it stood stopped past a question's deadline"
                                                              : "it started no supervisor by a question's deadline");
            return;
        }
        const char state = stateOf(supervisor).first;
        log("fork server: a question's supervisor (process %d) %s, and is ended", static_cast<int>(supervisor),
            state == 'T' || state == 't' ? "stood stopped past the question's deadline"
                                         : "relayed no answer by the question's deadline");
        const int handle = static_cast<int>(syscall(SYS_pidfd_open, supervisor, 0));
        if (handle < 0) return;
        // The number still names the supervisor while its end of the socket
        // is open: nothing else can have taken it.
        pollfd open{socket, 0, 0};
        if (poll(&open, 1, 0) == 0 || !(open.revents & POLLHUP))
            syscall(SYS_pidfd_send_signal, handle, SIGKILL, nullptr, 0);
        close(handle);
    }

    // What a supervisor that left without an answer means: the server gone
    // (said, and a new one started by the next question), or something
    // outside ended it. Neither says anything of the question.
    ChildAnswer ended() {
        if (server->hasEnded())
            serverIsGone(server, "it ended");
        else
            log("fork server: a question's supervisor (process %d) ended before it answered",
                static_cast<int>(supervisor));
        return endedAs(ChildEnd::HelperEnded);
    }
};

// Opens a request to a new supervisor; nothing (with the reason in `end`)
// when no server takes it by the deadline.
std::unique_ptr<Supervised> openRequest(RequestKind kind, Clock::time_point deadline, ChildEnd& end) {
    end = ChildEnd::CouldNotStart;
    // A server found gone as the request is sent is replaced once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto request = std::make_unique<Supervised>();
        request->server = serverFor(deadline);
        if (!request->server) return nullptr;
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            log("fork server: cannot make a request's channel: %s", std::strerror(errno));
            return nullptr;
        }
        request->socket = pair[0];
        const bool sent = sendRequest(*request->server, {kind, 0}, pair[1], deadline);
        close(pair[1]);
        if (sent) return request;
        if (Clock::now() >= deadline) {
            serverIsGone(request->server, "it took no request by a question's deadline");
            end = ChildEnd::DeadlinePassed;
            return nullptr;
        }
        serverIsGone(request->server, request->server->hasEnded() ? "it ended" : "its control socket failed");
    }
    return nullptr;
}

// The longest answer and log a supervisor relays.
constexpr std::size_t kMaxRelayedLog = (kMaxLogLines + 1) * (kMaxLogLineBytes + 1);

// The answer a supervisor relays by the deadline, its lines logged here.
ChildAnswer readRelayed(Supervised& request, std::size_t maxAnswerBytes, Clock::time_point deadline) {
    char header[kHeaderBytes];
    Step s = request.hello(deadline);
    // The deadline moves on as the supervisor notes what its child read.
    const Clock::time_point asked = deadline;
    for (;;) {
        if (s == Step::Done) s = readBy(request.socket, header, sizeof header, deadline);
        if (s != Step::Done || header[0] != kReadNote) break;
        deadline = std::max(deadline, asked + std::chrono::milliseconds(getNumber(header + 1)));
    }
    ChildAnswer a;
    std::string log;
    if (s == Step::Done) {
        a.end = static_cast<ChildEnd>(header[0]);
        a.cpu = std::chrono::microseconds(getNumber(header + 1));
        const std::uint64_t length = getNumber(header + 9), logged = getNumber(header + 17);
        if (static_cast<unsigned char>(header[0]) > static_cast<unsigned char>(ChildEnd::NeverRan) ||
            length > maxAnswerBytes || logged > kMaxRelayedLog) {
            request.endLate();
            return endedAs(ChildEnd::HelperEnded);
        }
        a.bytes.resize(length);
        log.resize(logged);
        s = readBy(request.socket, a.bytes.data(), a.bytes.size(), deadline);
        if (s == Step::Done) s = readBy(request.socket, log.data(), log.size(), deadline);
    }
    if (s == Step::Late) {
        request.endLate();
        return endedAs(ChildEnd::DeadlinePassed);
    }
    if (s == Step::Ended) return request.ended();
    logLines(log);
    return a;
}

// ---------------------------------------------------------------- the server's side

// A supervisor of one question: asks it of a child of its own, relays the
// answer and ends.
[[noreturn]] void superviseQuestion(int caller) {
    char head[16 + kLimitsBytes + 24];
    std::vector<int> files;
    if (!readHeadWithFiles(caller, head, sizeof head, files)) _exit(0);
    std::string question(getNumber(head + 16 + kLimitsBytes + 8), '\0');
    if (!readAll(caller, question.data(), question.size())) _exit(0);
    const auto work = functionAt<std::string(std::string_view)>(head);
    const auto hook = functionAt<void()>(head + 8);
    if (!work || !*work || !hook) {
        log("fork server: refused a question whose work is not the program's");
        writeAll(caller, relayOf(endedAs(ChildEnd::CouldNotStart)));
        _exit(0);
    }
    const ChildAnswer a =
        askHere(limitsAt(head + 16), getNumber(head + 16 + kLimitsBytes), *work, question, *hook, files);
    closeAll(files);
    writeAll(caller, relayOf(a));
    _exit(0);
}

// A supervisor of a serving child: starts it, then relays each question and
// its answer until the caller closes its socket.
[[noreturn]] void superviseServing(int caller) {
    char head[16 + kLimitsBytes];
    if (!readAll(caller, head, sizeof head)) _exit(0);
    const auto serve = functionAt<std::string(std::string_view)>(head);
    const auto hook = functionAt<void()>(head + 8);
    if (!serve || !*serve || !hook) {
        log("fork server: refused a serving child whose work is not the program's");
        writeAll(caller, "N");
        _exit(0);
    }
    auto child = BoundedChild::start(limitsAt(head + 16), *serve, *hook);
    if (!writeAll(caller, child ? "Y" : "N") || !child) _exit(0);
    for (;;) {
        char asked[24];
        std::string question;
        std::vector<int> files;
        if (readHeadWithFiles(caller, asked, sizeof asked, files)) {
            question.resize(getNumber(asked + 8));
            if (readAll(caller, question.data(), question.size())) {
                const ChildAnswer a = child->ask(question, getNumber(asked), files);
                // The child has its own copies now.
                closeAll(files);
                if (writeAll(caller, relayOf(a))) continue;
            }
        }
        // The caller has gone: its child is ended and reaped first.
        child.reset();
        _exit(0);
    }
}

// The server: a loop over requests, which ends with the program (the end of
// its control socket, and the signal the kernel sends at the program's end).
[[noreturn]] void serveRequests(int control) {
    {
        // The server's supervisors fork their children themselves.
        ServerSlot& slot = serverSlot();
        std::lock_guard lock(slot.guard);
        slot.wanted = false;
    }
    // What the server logs (its warming of the children too) reaches the
    // program's log with the next answer: each supervisor takes the lines
    // not yet sent with it, as its own.
    setLogSinkAfterFork(keepChildLogLine);
    // The supervisors are reaped by the kernel.
    signal(SIGCHLD, SIG_IGN);
    const pid_t server = getpid();
    // Every child of its supervisors loads one of these.
    childFilter(ChildFiles::None);
    childFilter(ChildFiles::ReadOnly);
    if (!keepServerToItself()) {
        log("fork server: cannot keep itself from other processes (Landlock)");
        _exit(1);
    }
    if (!installFilter(FilterFor::Server, ChildFiles::None)) {
        log("fork server: cannot install its system-call filter");
        _exit(1);
    }
    for (;;) {
        Request request{};
        iovec part{&request, sizeof request};
        alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = space;
        message.msg_controllen = sizeof space;
        const ssize_t n = recvmsg(control, &message, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) _exit(0);
        int caller = -1;
        if (const cmsghdr* attached = CMSG_FIRSTHDR(&message);
            attached && attached->cmsg_level == SOL_SOCKET && attached->cmsg_type == SCM_RIGHTS)
            std::memcpy(&caller, CMSG_DATA(attached), sizeof caller);
        if (n != static_cast<ssize_t>(sizeof request)) {
            if (caller >= 0) close(caller);
            continue;
        }
        if (request.kind == kWarm) {
            char place[8];
            putNumber(place, request.warm);
            const auto warm = functionAt<void()>(place);
            try {
                if (warm && *warm) (*warm)();
            } catch (...) {
                log("fork server: warming the children failed");
            }
            continue;
        }
        if (caller < 0) continue;
        // The supervisor says nothing before the server has said its
        // number: it waits for the end of this pipe, which the server closes
        // once it has.
        int said[2] = {-1, -1};
        pid_t pid = -1;
        if (pipe2(said, O_CLOEXEC) == 0 && (pid = fork()) < 0) {
            const int error = errno;
            close(said[0]);
            close(said[1]);
            errno = error;
        }
        if (pid < 0) {
            log("fork server: cannot start a supervisor: %s", std::strerror(errno));
            writeAll(caller, numbers({0}) + relayOf(endedAs(ChildEnd::CouldNotStart)));
        }
        if (pid > 0) {
            close(said[0]);
            // The supervisor's number, which it says again once it runs.
            writeAll(caller, numbers({static_cast<std::uint64_t>(pid)}));
            close(said[1]);
        }
        if (pid == 0) {
            close(control);
            // A supervisor ends with the server, and its child with it.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != server) _exit(0);
            close(said[1]);
            for (char any; read(said[0], &any, 1) < 0 && errno == EINTR;) {
            }
            close(said[0]);
            signal(SIGCHLD, SIG_DFL);
            gCaller = caller;
            // What the supervisor and its children log reaches the caller
            // with each answer.
            setLogSinkAfterFork(keepChildLogLine);
            if (!writeAll(caller, numbers({static_cast<std::uint64_t>(getpid())}))) _exit(0);
            try {
                if (request.kind == kOneQuestion) superviseQuestion(caller);
                if (request.kind == kServing) superviseServing(caller);
            } catch (...) {
            }
            _exit(1);
        }
        if (pid > 0) childLog().clear();
        close(caller);
    }
}

// The program's process that spawned this one as its server, read from
// kServerVariable; -1 when the variable does not describe such a spawn. The
// spawn gives the server its control socket as kServerControlFd, one end of
// a pair of the kind spawnServer makes, which the program made: the
// socket's peer is the process the variable names. A variable set anywhere
// else (a user's environment, a script that copied one) meets none of this,
// whatever its value.
pid_t programThatSpawnedThisServer(const char* spec) {
    char* rest = nullptr;
    errno = 0;
    const long control = std::strtol(spec, &rest, 10);
    if (errno != 0 || rest == spec || *rest != ':' || control != kServerControlFd) return -1;
    const char* program = rest + 1;
    const long parent = std::strtol(program, &rest, 10);
    if (errno != 0 || rest == program || *rest != '\0' || parent <= 1 || parent > std::numeric_limits<pid_t>::max())
        return -1;
    int type = 0;
    socklen_t length = sizeof type;
    if (getsockopt(kServerControlFd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_SEQPACKET) return -1;
    ucred peer{};
    length = sizeof peer;
    if (getsockopt(kServerControlFd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.pid != parent) return -1;
    return static_cast<pid_t>(parent);
}

// In a process spawned as a server: checks what it was started with, and
// serves; returns only when it was not started as one. The variable is read
// before any thread starts (first thing in main), and gone from the
// environment afterwards either way, so that nothing this process starts
// inherits it.
void serveIfSpawnedAsServer() {
    const char* spec = std::getenv(kServerVariable);
    if (!spec) return;
    const pid_t parent = programThatSpawnedThisServer(spec);
    unsetenv(kServerVariable);
    if (parent < 0) {
        // Not this program's own spawn: the process goes on as what it was
        // started as, and says why the variable did nothing.
        log("fork server: %s is set in the environment, but this process was not started as a fork server of "
            "the program: the variable is ignored",
            kServerVariable);
        return;
    }
    // It ends with the program, at once (a stopped server too), and a
    // server whose program has gone already ends now.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
    prctl(PR_SET_NAME, "fork server");
    detachFromOutside();
    // Ready: the program waits for this before it sends a request.
    if (send(kServerControlFd, "R", 1, MSG_NOSIGNAL) != 1) _exit(0);
    serveRequests(kServerControlFd);
}

// Runs `job` on a thread that lives as long as the process: a server spawned
// from it ends when the program does, not when the thread that asked ends.
void onLauncherThread(const std::function<void()>& job) {
    struct Launcher {
        std::mutex mutex;
        std::condition_variable changed;
        const std::function<void()>* job = nullptr;
        bool done = false;
    };
    static Launcher& launcher = *new Launcher;
    static const bool started = [] {
        std::thread([] {
            std::unique_lock lock(launcher.mutex);
            for (;;) {
                launcher.changed.wait(lock, [] { return launcher.job != nullptr; });
                (*launcher.job)();
                launcher.job = nullptr;
                launcher.done = true;
                launcher.changed.notify_all();
            }
        }).detach();
        return true;
    }();
    (void)started;
    std::unique_lock lock(launcher.mutex);
    launcher.changed.wait(lock, [] { return launcher.job == nullptr; });
    launcher.job = &job;
    launcher.done = false;
    launcher.changed.notify_all();
    launcher.changed.wait(lock, [] { return launcher.done; });
}

std::shared_ptr<ServerProcess> spawnServer(Clock::time_point deadline) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        log("fork server: cannot make its channel: %s", std::strerror(errno));
        return nullptr;
    }
    auto server = std::make_shared<ServerProcess>();
    server->control = pair[0];
    std::vector<std::string> environment;
    for (char** at = environ; *at; ++at)
        if (std::strncmp(*at, kServerVariable, std::strlen(kServerVariable)) != 0) environment.emplace_back(*at);
    environment.push_back(format("%s=%d:%d", kServerVariable, kServerControlFd, static_cast<int>(getpid())));
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    char name[] = "fork server";
    char* argv[] = {name, nullptr};
    int error = 0;
    onLauncherThread([&] {
        // Nothing of the program's terminal or standard streams (see
        // detachFromOutside), from its first instruction on.
        const SpawnedProgram spawned = spawnProgramApart(argv, envp.data(), pair[1], kServerControlFd);
        server->pid = spawned.pid;
        error = spawned.error;
    });
    close(pair[1]);
    if (error != 0) {
        log("fork server: cannot start anew: %s", std::strerror(error));
        return nullptr;
    }
    server->handle = static_cast<int>(syscall(SYS_pidfd_open, server->pid, 0));
    char ready = 0;
    if (waitReady(server->control, POLLIN, deadline) != Step::Done || recv(server->control, &ready, 1, 0) != 1 ||
        ready != 'R') {
        log("fork server: a new server did not start by a question's deadline");
        return nullptr;  // and it is ended
    }
    ServerSlot& slot = serverSlot();
    std::array<std::uint64_t, 8> warm;
    std::size_t warmCount;
    {
        std::lock_guard lock(slot.guard);
        warm = slot.warm;
        warmCount = slot.warmCount;
    }
    for (std::size_t i = 0; i < warmCount; ++i)
        if (!sendRequest(*server, {kWarm, warm[i]}, -1, deadline)) return nullptr;
    log("fork server: started anew (process %d)", static_cast<int>(server->pid));
    return server;
}

// ---------------------------------------------------------------- questions that could not run
//
// What is held of each question whose child ended as if it could not run
// (see kChildFirstRetryWait), by a digest of its work (and hook) and what
// the caller asks for: the identity it gave (a picture's address, a movie's
// file), else the question's bytes and the files it reads (their identity,
// not the descriptors' numbers).

using RetryClock = std::chrono::steady_clock::time_point (*)();
std::atomic<RetryClock> gRetryClock{nullptr};

Clock::time_point retryNow() {
    const RetryClock now = gRetryClock.load();
    return now ? now() : Clock::now();
}

bool countsAsOwnDoing(ChildEnd end) {
    return end == ChildEnd::Stuck || end == ChildEnd::NoProgress || end == ChildEnd::Killed;
}

struct Retries {
    struct Held {
        int tries = 0;
        Clock::time_point next;
    };
    // At most this many questions held: the oldest goes first.
    static constexpr std::size_t kMostHeld = 1024;
    std::mutex mutex;
    std::unordered_map<std::size_t, Held> held;
    std::deque<std::size_t> order;

    // The end a question is answered with at once, without a child.
    std::optional<ChildEnd> before(std::size_t key) {
        std::lock_guard lock(mutex);
        const auto it = held.find(key);
        if (it == held.end()) return std::nullopt;
        if (it->second.tries >= kChildTriesBeforeRefusal) return ChildEnd::NeverRan;
        if (retryNow() < it->second.next) return ChildEnd::NotAskedYet;
        return std::nullopt;
    }

    // The end the caller gets for what came of the question.
    ChildEnd after(std::size_t key, ChildEnd end) {
        std::lock_guard lock(mutex);
        if (!countsAsOwnDoing(end)) {
            if (childCouldNotRun(end)) return end;
            if (held.erase(key)) order.erase(std::find(order.begin(), order.end(), key));
            return end;
        }
        auto [it, added] = held.try_emplace(key);
        if (added) {
            order.push_back(key);
            if (order.size() > kMostHeld) {
                held.erase(order.front());
                order.pop_front();
            }
        }
        Held& h = it->second;
        // The same question asked at once by several callers (one picture
        // in several places) counts once.
        if (!added && retryNow() < h.next) return end;
        ++h.tries;
        if (h.tries >= kChildTriesBeforeRefusal) {
            log("bounded child: a question could not run %d times (last: %s); refused for the rest of the run", h.tries,
                childEndReason(end, {}).c_str());
            return ChildEnd::NeverRan;
        }
        h.next = retryNow() + kChildFirstRetryWait * (1 << (h.tries - 1));
        return end;
    }
};

Retries& retries() {
    static Retries& r = *new Retries;
    return r;
}

std::size_t questionKey(ChildWork work, ChildHook hook, std::string_view question, std::span<const int> files,
                        std::string_view asked) {
    if (!asked.empty()) {
        std::string identity = numbers({placeOf(work), placeOf(hook), 1});
        identity.append(asked);
        return std::hash<std::string>{}(identity);
    }
    std::string identity = numbers({placeOf(work), placeOf(hook), 0, question.size()});
    identity.append(question);
    // Only what the work reads says what was asked: memory shared to be
    // written, and pipes, are new each time.
    for (const int file : files) {
        struct stat st {};
        const int mode = fcntl(file, F_GETFL);
        if (mode < 0 || (mode & O_ACCMODE) != O_RDONLY || fstat(file, &st) != 0) continue;
        identity +=
            numbers({st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size),
                     static_cast<std::uint64_t>(st.st_mtim.tv_sec), static_cast<std::uint64_t>(st.st_mtim.tv_nsec)});
    }
    return std::hash<std::string>{}(identity);
}

ChildAnswer askBounded(const ChildLimits& limits, std::size_t maxAnswerBytes, ChildWork work, std::string_view question,
                       ChildHook hook, std::span<const int> files);

}  // namespace

void allowChildReads(const std::string& path) {
    std::lock_guard lock(allowedReadsMutex());
    std::vector<std::string>& places = allowedReads();
    if (std::find(places.begin(), places.end(), path) == places.end()) places.push_back(path);
}

void setChildRetryClock(std::chrono::steady_clock::time_point (*now)()) { gRetryClock.store(now); }

void forgetChildRetries() {
    Retries& r = retries();
    std::lock_guard lock(r.mutex);
    r.held.clear();
    r.order.clear();
}

// The socket to a serving child's supervisor, when the fork server made it.
struct BoundedChild::Link {
    std::unique_ptr<Supervised> request;
};

void addForkHooks(const ForkHooks& hooks) {
    std::lock_guard lock(forkHookMutex());
    const std::size_t count = gForkHookCount.load(std::memory_order_relaxed);
    assertion(count < kMaxForkHooks, "ChildProcess.cpp: too many fork hooks");
    gForkHooks[count] = hooks;
    gForkHookCount.store(count + 1, std::memory_order_release);
}

std::chrono::milliseconds childDeadline(const ChildLimits& limits, std::size_t maxAnswerBytes) {
    return watchTime(limits, maxAnswerBytes) + kStart + crossing(maxAnswerBytes);
}

std::string childEndReason(ChildEnd end, const ChildLimits& limits) {
    switch (end) {
        case ChildEnd::Answered: return "answered";
        case ChildEnd::OutOfTime:
            return "took more than " + std::to_string(limits.cpuTime.count()) + " ms of processor time";
        case ChildEnd::OutOfMemory:
            return "needed more than " + std::to_string(limits.memoryBytes) + " bytes of memory";
        case ChildEnd::OutOfStack: return "nested deeper than its stack holds";
        case ChildEnd::Crashed: return "failed (its process died)";
        case ChildEnd::AnswerTooLong: return "answered more than its caller takes";
        case ChildEnd::Forbidden: return "made a system call its filter forbids, and was ended";
        case ChildEnd::Stuck: return "stopped working without progress";
        case ChildEnd::NoProgress: return "gave no whole answer by its deadline by the clock, and was ended";
        case ChildEnd::DeadlinePassed:
            return "gave no answer by its caller's deadline (its helper stood still or the machine was too busy)";
        case ChildEnd::Killed: return "was ended from outside by a signal";
        case ChildEnd::CouldNotStart: return "could not be started";
        case ChildEnd::HelperEnded: return "lost the helper process that ran it before it answered";
        case ChildEnd::NotAskedYet: return "could not run lately, and is not asked again before its wait is over";
        case ChildEnd::NeverRan:
            return "could not run " + std::to_string(kChildTriesBeforeRefusal) +
                   " times, and is refused for the rest of the run";
    }
    return {};
}

bool childCouldNotRun(ChildEnd end) {
    switch (end) {
        case ChildEnd::Answered:
        case ChildEnd::OutOfTime:
        case ChildEnd::OutOfMemory:
        case ChildEnd::OutOfStack:
        case ChildEnd::Crashed:
        case ChildEnd::AnswerTooLong:
        case ChildEnd::Forbidden:
        case ChildEnd::NeverRan: return false;
        case ChildEnd::HelperEnded:
        case ChildEnd::NotAskedYet:
        case ChildEnd::Stuck:
        case ChildEnd::NoProgress:
        case ChildEnd::DeadlinePassed:
        case ChildEnd::Killed:
        case ChildEnd::CouldNotStart: return true;
    }
    return true;
}

std::span<const int> questionFiles() { return childQuestionFiles(); }

void childReadFiles(std::uint64_t bytes) {
    if (gReadProgress) gReadProgress->fetch_add(bytes, std::memory_order_relaxed);
}

SpawnedProgram spawnProgramApart(char* const argv[], char* const envp[], int fd, int childFd) {
    if (fd < 0 || childFd <= STDERR_FILENO) return {.pid = -1, .error = EBADF};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only what it is given: every other descriptor of the program (its
    // sockets, pipes and files, whoever opened them and however) is closed
    // in the new process before it runs a single instruction of its own.
    // The descriptor it is given waits meanwhile at the lowest number
    // (standard input's, which is opened anew below), out of the way of the
    // closing.
    posix_spawn_file_actions_adddup2(&actions, fd, STDIN_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, childFd);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (!keepsStandardError()) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A session of its own, so a process group of its own too. Signals as a
    // new process has them.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    SpawnedProgram spawned;
    spawned.error = posix_spawn(&spawned.pid, "/proc/self/exe", &actions, &attributes, argv, envp);
    if (spawned.error != 0) spawned.pid = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return spawned;
}

bool startForkServer() {
    serveIfSpawnedAsServer();
    ServerSlot& slot = serverSlot();
    if (currentServer()) return true;
    std::size_t threads = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(tasks))
            if (entry->d_name[0] != '.') ++threads;
        closedir(tasks);
    }
    if (threads != 1) {
        log("fork server: not started: the process runs %zu threads already", threads);
        return false;
    }
    {
        // From now on children come from servers only: one spawned anew
        // when this one cannot be had.
        std::lock_guard lock(slot.guard);
        slot.wanted = true;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        log("fork server: cannot make its channel: %s", std::strerror(errno));
        return false;
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        close(pair[0]);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);
        // A session of its own, so a process group of its own too: the
        // terminal's Ctrl-C is the program's alone, and nothing of the
        // terminal is the server's.
        detachFromOutside();
        prctl(PR_SET_NAME, "fork server");
        serveRequests(pair[1]);
    }
    close(pair[1]);
    if (pid < 0) {
        log("fork server: cannot start: %s", std::strerror(errno));
        close(pair[0]);
        return false;
    }
    auto server = std::make_shared<ServerProcess>();
    server->pid = pid;
    server->handle = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    server->control = pair[0];
    sayIfServerIsUnbounded();
    std::lock_guard lock(slot.guard);
    slot.current = std::move(server);
    return true;
}

void benchmarkChildrenWithoutFilter() { gChildrenUnfiltered.store(true); }

int forkServerProcess() {
    const auto server = currentServer();
    return server ? server->pid : -1;
}

std::vector<int> forkServerSupervisors() {
    std::vector<int> supervisors;
    const int server = forkServerProcess();
    if (server <= 0) return supervisors;
    const std::string path = format("/proc/%d/task/%d/children", server, server);
    if (FILE* list = std::fopen(path.c_str(), "re")) {
        for (int pid; std::fscanf(list, "%d", &pid) == 1;) supervisors.push_back(pid);
        std::fclose(list);
    }
    return supervisors;
}

void warmChildren(void (*warm)()) {
    const RunLoop::BlockingWait blocking("warmChildren");
    ServerSlot& slot = serverSlot();
    bool wanted;
    {
        std::lock_guard lock(slot.guard);
        wanted = slot.wanted;
        if (wanted) {
            assertion(slot.warmCount < slot.warm.size(), "ChildProcess.cpp: too many warmers");
            slot.warm[slot.warmCount++] = placeOf(warm);
        }
    }
    if (!wanted) return warm();
    // A server started later is warmed as it starts.
    const Clock::time_point deadline = Clock::now() + kStart;
    if (const auto server = serverFor(deadline); server && !sendRequest(*server, {kWarm, placeOf(warm)}, -1, deadline))
        serverIsGone(server, "it took no request by its deadline");
}

ChildAnswer runInBoundedChild(const ChildLimits& limits, std::size_t maxAnswerBytes, ChildWork work,
                              std::string_view question, ChildHook hook, std::span<const int> files,
                              std::string_view identity) {
    const RunLoop::BlockingWait blocking("runInBoundedChild");
    assertion(files.size() <= kMaxQuestionFiles, "ChildProcess.cpp: too many files for one question");
    if (limits.files == ChildFiles::ReadOnly) sayIfReadsAreUnbounded();
    const std::size_t key = questionKey(work, hook, question, files, identity);
    if (const std::optional<ChildEnd> held = retries().before(key)) return endedAs(*held);
    ChildAnswer a = askBounded(limits, maxAnswerBytes, work, question, hook, files);
    a.end = retries().after(key, a.end);
    return a;
}

namespace {

ChildAnswer askBounded(const ChildLimits& limits, std::size_t maxAnswerBytes, ChildWork work, std::string_view question,
                       ChildHook hook, std::span<const int> files) {
    const Clock::time_point deadline = Clock::now() + childDeadline(limits, maxAnswerBytes);
    ChildEnd refused;
    if (auto request = openRequest(kOneQuestion, deadline, refused)) {
        Step s = writeBy(request->socket,
                         numbers({placeOf(work), placeOf(hook)}) + numbersOf(limits) +
                             numbers({maxAnswerBytes, question.size(), files.size()}),
                         files, deadline);
        if (s == Step::Done) s = request->hello(deadline);
        if (s == Step::Done) s = writeBy(request->socket, question, {}, deadline);
        if (s == Step::Done) return readRelayed(*request, maxAnswerBytes, deadline);
        if (s == Step::Ended) return request->ended();
        request->endLate();
        return endedAs(ChildEnd::DeadlinePassed);
    }
    if (serverWanted()) return endedAs(refused);
    return askHere(limits, maxAnswerBytes, work, question, hook, files);
}

}  // namespace

BoundedChild::BoundedChild(const ChildLimits& limits, Serve serve, ChildHook hook)
    : _limits(limits), _serve(serve), _hook(hook) {}

std::unique_ptr<BoundedChild> BoundedChild::start(const ChildLimits& limits, Serve serve, ChildHook hook) {
    const RunLoop::BlockingWait blocking("BoundedChild::start");
    if (limits.files == ChildFiles::ReadOnly) sayIfReadsAreUnbounded();
    std::unique_ptr<BoundedChild> child(new BoundedChild(limits, serve, hook));
    const Clock::time_point deadline = Clock::now() + 2 * kStart;
    ChildEnd refused;
    if (auto request = openRequest(kServing, deadline, refused)) {
        char started = 0;
        Step s = writeBy(request->socket, numbers({placeOf(serve), placeOf(hook)}) + numbersOf(limits), {}, deadline);
        if (s == Step::Done) s = request->hello(deadline);
        if (s == Step::Done) s = readBy(request->socket, &started, 1, deadline);
        if (s == Step::Done && started == 'Y') {
            child->_link = std::make_unique<Link>(Link{std::move(request)});
            return child;
        }
        if (s == Step::Late) request->endLate();
        if (s == Step::Ended) (void)request->ended();
        return nullptr;
    }
    if (serverWanted()) return nullptr;
    // The child ends with its parent: a supervisor, or the program, from
    // whose launcher thread it is forked, as it outlives the thread that
    // started it (it answers whichever thread asks).
    const pid_t parent = getpid();
    const auto body = [&](int channel) {
        setUpChild(limits, channel, parent);
        limitLifeTime();
        for (;;) {
            char head[16];
            std::vector<int> files;
            if (!readHeadWithFiles(channel, head, sizeof head, files)) _exit(0);
            std::string question(getNumber(head), '\0');
            if (!readAll(channel, question.data(), question.size())) _exit(0);
            // The files of earlier questions are the work's to keep or close.
            childQuestionFiles() = std::move(files);
            armTime(limits, false);
            if (hook) hook();
            const std::string bytes = serve(question);
            disarmTime();
            answer(bytes, cpuMicroseconds() - gQuestionStart);
        }
    };
    childFilter(limits.files);
    if (gCaller >= 0)
        child->_process = startChild(body);
    else
        onLauncherThread([&] { child->_process = startChild(body); });
    if (!child->_process) return nullptr;
    return child;
}

ChildAnswer BoundedChild::ask(std::string_view question, std::size_t maxAnswerBytes, std::span<const int> files) {
    const RunLoop::BlockingWait blocking("BoundedChild::ask");
    assertion(files.size() <= kMaxQuestionFiles, "ChildProcess.cpp: too many files for one question");
    std::lock_guard lock(_mutex);
    if (_link) {
        Supervised& request = *_link->request;
        const Clock::time_point deadline = Clock::now() + childDeadline(_limits, maxAnswerBytes);
        Step s = writeBy(request.socket, numbers({maxAnswerBytes, question.size(), files.size()}), files, deadline);
        if (s == Step::Done) s = writeBy(request.socket, question, {}, deadline);
        ChildAnswer a;
        if (s == Step::Done) {
            a = readRelayed(request, maxAnswerBytes, deadline);
        } else if (s == Step::Late) {
            request.endLate();
            a = endedAs(ChildEnd::DeadlinePassed);
        } else {
            a = request.ended();
        }
        if (!a) _link.reset();
        return a;
    }
    if (!_process || _process->hasEnded()) return {};
    const std::string_view asked = question.data() ? question : std::string_view("", 0);
    Waited w = waitForAnswer(*_process, _limits, maxAnswerBytes, asked, true, files);
    ChildAnswer a = answerOf(*_process, w, _limits);
    if (a.end == ChildEnd::Stuck && !_asked) {
        // Made while another thread held a lock it needs: made again, and
        // asked again, before it had anything to lose.
        auto again = start(_limits, _serve, _hook);
        if (again && again->_process) {
            _process = std::move(again->_process);
            w = waitForAnswer(*_process, _limits, maxAnswerBytes, asked, true, files);
            a = answerOf(*_process, w, _limits);
        }
    }
    _asked = true;
    if (!a) _process.reset();
    return a;
}

bool BoundedChild::isRunning() const {
    std::lock_guard lock(_mutex);
    if (_link) {
        pollfd gone{_link->request->socket, 0, 0};
        return poll(&gone, 1, 0) == 0;
    }
    return _process && !_process->hasEnded();
}

BoundedChild::~BoundedChild() {
    if (!_link) return;
    // The supervisor ends its child, and reaps it, when the socket closes
    // for writing; its own end closes the socket for reading. One that does
    // not by a start's deadline is ended.
    Supervised& request = *_link->request;
    shutdown(request.socket, SHUT_WR);
    const Clock::time_point deadline = Clock::now() + kStart;
    char rest[256];
    for (Step s = Step::Done; s == Step::Done;) {
        s = waitReady(request.socket, POLLIN, deadline);
        if (s == Step::Late) request.endLate();
        if (s == Step::Done && recv(request.socket, rest, sizeof rest, MSG_DONTWAIT) == 0) break;
    }
}

}  // namespace platform

// A child's report of a sanitizer reaches the log: see onForbidden.
extern "C" void __asan_on_error() { platform::gSanitizerReporting = 1; }
extern "C" void __tsan_on_report(const void*) { platform::gSanitizerReporting = 1; }
extern "C" void __ubsan_on_report() { platform::gSanitizerReporting = 1; }
