// Work on data from outside, done in a forked child process that the
// operating system bounds: memory (RLIMIT_DATA, RLIMIT_AS in the normal
// build, the sanitizers' allocation hooks where they run, and a filter that
// lets it make no shared memory), processor time (an ITIMER_PROF timer with
// RLIMIT_CPU behind it, and its parent, who reads the child's processor time
// as it waits, behind both), the system calls on its filter's allow list, no
// core files, no thread of the parent and no copy of its sockets, pipes and
// files open for writing, no capability, a session of its own with /dev/null
// for its standard streams (nothing of the program's terminal), no file it
// may grow or write (memory shared with the caller is written through a
// mapping) and few descriptors. Whatever the work meets, the caller gets an
// answer or the reason it got none, and the program goes on.
//
//   platform::ChildLimits limits{.memoryBytes = 64 << 20, .cpuTime = std::chrono::milliseconds(500)};
//   std::string parseInChild(std::string_view bytes) { return parse(bytes); }
//   platform::ChildAnswer a = platform::runInBoundedChild(limits, 1 << 20, parseInChild, bytes);
//   if (!a) log("%s", platform::childEndReason(a.end, limits).c_str());
//
// One question (runInBoundedChild) forks a child for it; a BoundedChild is
// one child that answers many questions in turn (a movie being played), each
// within the processor time of the limits, its memory counted over its life.
// A serving child's processor time is each question's alone, however long
// it has lived (a movie is never refused for having played long): its
// parent ends a question a margin past its bound (an eighth of it, a
// quarter second at least), whatever the child did to its own timer and
// limit; its hard limit, over its whole life, is an hour.
//
// The one who waits keeps the bound: every question (and the start of a
// BoundedChild) has a deadline on the caller's own clock, childDeadline(),
// set from its processor time and its answer's size, and moved on by what
// the child reads of its files for the first time (childReadFiles: a child
// waiting for a slow disk is at work); what counts is a whole answer by
// then. A child, supervisor or server that stops, sleeps,
// dribbles or never answers is ended by then, and the question fails with
// the reason. A child that sleeps or stands stopped without progress (made
// while another thread of the parent held a lock it needs) is ended at
// once, and a single question is then asked of a second child (of up to five
// more in the sanitizers' builds, whose allocators a fork leaves locked). The child
// says itself how it ended, so the result is the same whether the caller
// ignores SIGCHLD or reaps its children itself; its lines logged reach the
// parent's log with its answer.
//
// An end either is the question's own doing (its bytes made the work pass a
// bound, crash or break its filter) or says nothing of it (childCouldNotRun:
// the helper was stopped, killed from outside, could not be made, or the
// machine was too busy to answer by the deadline): then the caller keeps
// what it asked about and asks again later.
//
// Open files travel with a question (a file the work reads, memory it shares
// with the caller): the child gets copies of them, as questionFiles(), and
// the caller keeps its own. The child never calls the log's sink, whose
// locks another thread may have held at the fork, and it must start no
// thread (ThreadSanitizer ends a child of a many-threaded process that
// does). Every helper ends with the program, however the program ends.
//
// Forking a large process costs it dearly afterwards: every page it writes
// is copied on its first write, and the main thread of a game writes many
// each frame. So the program starts a fork server first thing in main, while
// it is small and has one thread: a copy of its image, and of nothing it
// makes later. While the server runs, every bounded child is a child of it
// instead: the question travels as a plain function (the image, and so its
// addresses, being the same) and the question's bytes, and a small
// supervisor forked by the server for each request does what the caller
// would have done, relaying each answer. What the work needs must travel in
// the question: the program's later state is not the server's. A server that
// is gone (killed, or ended for standing still past a deadline) is replaced
// by the program itself spawned anew in server mode, never by a fork of the
// program; the servers and all below them stand in a process group of their
// own, out of reach of the terminal's Ctrl-C, and in a Landlock domain of
// their own, which keeps them from tracing, reading the memory of and
// (Landlock 6) signalling any process outside it, the program among them. A
// program that never started a server (a library's test program) forks its
// children itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// What a child may open once it is set up: nothing, or files to read.
enum class ChildFiles { None, ReadOnly };

struct ChildLimits {
    // Memory the child may take beyond what it had at the fork.
    std::size_t memoryBytes = 0;
    // Processor time: the whole run of one question, or each question of a
    // BoundedChild.
    std::chrono::milliseconds cpuTime{0};
    ChildFiles files = ChildFiles::None;
};

enum class ChildEnd {
    Answered,
    // The question's own doing: its bytes made the work pass a bound or fail.
    OutOfTime,      // past limits.cpuTime
    OutOfMemory,    // past limits.memoryBytes
    OutOfStack,     // a fault at the end of its stack: work nested too deeply
    Crashed,        // a signal it earned (a fault, an abort), or an exit without an answer
    AnswerTooLong,  // answered more than the caller takes
    Forbidden,      // made a system call its filter forbids
    // Says nothing of the question: the helper could not run it.
    Stuck,           // slept or stood stopped without progress
    NoProgress,      // no whole answer by its deadline nor its processor time used, ended by the parent that watched it
    DeadlinePassed,  // no answer reached the caller by its deadline
    Killed,          // ended by a signal it did not earn (SIGKILL, SIGTERM, SIGINT, SIGHUP)
    CouldNotStart,   // no process could be made for it
    HelperEnded,     // the server or supervisor that ran it ended before it answered
    NotAskedYet,     // it could not run lately, and its wait before the next try is not over
    // It could not run kChildTriesBeforeRefusal times (see below): refused
    // for the rest of the run, as the question's own doing.
    NeverRan,
};

// True for the ends that say nothing of the question's bytes: the caller
// keeps what it asked about, refuses nothing, and asks again later.
bool childCouldNotRun(ChildEnd end);

// A question's own child may make it look as if it could not run: it sleeps,
// dribbles its answer until its deadline, or kills itself. So a question
// (its work and what the caller asks for: the identity it gave, else the
// question's bytes and the files it reads) whose child ended Stuck,
// NoProgress or Killed is not asked again before a wait, of
// kChildFirstRetryWait and twice as long each time after (asked meanwhile,
// it ends NotAskedYet at once, with no child made); the
// kChildTriesBeforeRefusal-th such end is NeverRan, as is every later ask of
// it in the run. An answer, or any other end, forgets it. Ends that no child
// can cause (the server stopped, no process to be had) count nothing.
inline constexpr std::chrono::seconds kChildFirstRetryWait{30};
inline constexpr int kChildTriesBeforeRefusal = 3;
// For tests: the clock the waits are read on (null for the steady clock),
// and forgetting every question held.
void setChildRetryClock(std::chrono::steady_clock::time_point (*now)());
void forgetChildRetries();

// For log lines and errors: "took more than 500 ms of processor time".
std::string childEndReason(ChildEnd end, const ChildLimits& limits);

// The longest a caller waits by its own clock for the answer to one
// question with these limits and at most `maxAnswerBytes` of answer, when
// its child reads nothing of its files (see childReadFiles).
std::chrono::milliseconds childDeadline(const ChildLimits& limits, std::size_t maxAnswerBytes);

struct ChildAnswer {
    ChildEnd end = ChildEnd::CouldNotStart;
    std::string bytes;  // what the child answered
    // The processor time the child took: the whole run, or the question.
    std::chrono::microseconds cpu{0};
    explicit operator bool() const { return end == ChildEnd::Answered; }
};

// Work done in a child: takes the question's bytes, returns the answer.
using ChildWork = std::string (*)(std::string_view question);
// Runs in the child before each question is taken up: a seam for tests (to
// make the work spin, grow or wait). Null for none.
using ChildHook = void (*)();

// The most files one question carries.
inline constexpr std::size_t kMaxQuestionFiles = 8;

// One question: `work(question)` runs in a child and returns the answer, of
// at most `maxAnswerBytes`. Any thread may ask, several at once. The child
// gets copies of `files` (open descriptors the caller keeps) as
// questionFiles(). `identity` says what the caller asks about (a picture's
// address or file), by which a question that could not run is held (see
// kChildFirstRetryWait): the same picture whose bytes change at each
// download is the same question. Empty: the question's bytes and files.
[[nodiscard]] ChildAnswer runInBoundedChild(const ChildLimits& limits, std::size_t maxAnswerBytes, ChildWork work,
                                            std::string_view question, ChildHook hook = nullptr,
                                            std::span<const int> files = {}, std::string_view identity = {});

// In a child, while it answers a question: `bytes` more of its files read
// for the first time (a byte read again counts nothing: the page cache
// answers it, for processor time that counts already). Its parent takes
// them for progress: a child waiting for a slow disk is at work, and each
// such byte moves the question's deadlines on by what a disk of
// kChildSlowestRead bytes a second takes for it. Nothing anywhere else.
void childReadFiles(std::uint64_t bytes);
// The slowest disk a child's reads are waited for: a memory card behind a
// backup reads some hundreds of kilobytes a second.
inline constexpr std::uint64_t kChildSlowestRead = 64 * 1024;

// In a child, while it answers a question: copies of the files sent with
// it, in their order. They are the work's: it closes those it does not
// keep; those it keeps stay open across a BoundedChild's later questions.
// Empty anywhere else.
std::span<const int> questionFiles();

// Many questions in turn: `serve` runs in the child once per question; what
// it keeps between questions it keeps in the child (a static of its own).
// Never ask from the main thread. Once a question ended otherwise than
// answered, the child is gone (isRunning() is false) and every later
// question is refused as CouldNotStart; the caller starts another.
class BoundedChild {
public:
    using Serve = ChildWork;
    // Null when no child could be made.
    static std::unique_ptr<BoundedChild> start(const ChildLimits& limits, Serve serve, ChildHook hook = nullptr);
    [[nodiscard]] ChildAnswer ask(std::string_view question, std::size_t maxAnswerBytes,
                                  std::span<const int> files = {});
    bool isRunning() const;
    ~BoundedChild();  // ends and reaps the child
    BoundedChild(const BoundedChild&) = delete;
    BoundedChild& operator=(const BoundedChild&) = delete;

    struct Process;

private:
    BoundedChild(const ChildLimits& limits, Serve serve, ChildHook hook);
    ChildLimits _limits;
    Serve _serve;
    ChildHook _hook;
    mutable std::mutex _mutex;  // one question at a time
    std::unique_ptr<Process> _process;
    struct Link;
    std::unique_ptr<Link> _link;  // to its supervisor, when the fork server made it
    bool _asked = false;          // a child stuck before its first answer is made again
};

// Starts this program anew (/proc/self/exe) with `argv` and `envp`, apart
// from the caller: a session of its own (the terminal's Ctrl-C is the
// caller's alone), signals as a new process has them, /dev/null for its
// standard streams (standard error kept under a sanitizer, whose reports go
// there), and `fd` as its descriptor `childFd` (above standard error): no
// other descriptor of the caller's, whether or not it was opened
// close-on-exec. For a helper of the program's own (the fork server)
// that must copy nothing of the caller's state. The new process, or the
// error of the spawn.
struct SpawnedProgram {
    pid_t pid = -1;
    int error = 0;
};
SpawnedProgram spawnProgramApart(char* const argv[], char* const envp[], int fd, int childFd);

// Starts the fork server: called first thing in main. Refused (and logged)
// once the process runs a second thread, as forking then would copy what
// that thread was in the middle of; false then, or when it could not start.
// The server ends with the process (and with the thread that started it).
// In a process the program spawned as a server anew, it serves instead and
// never returns. The variable that tells such a process what it is,
// KNOT_FORK_SERVER, is taken only with the control socket the spawn gave it
// from the program it names; found otherwise (set in a user's environment),
// it is logged as ignored, and the process goes on as what it was started
// as.
bool startForkServer();
// For a benchmark alone, that measures what the children's system-call
// filter costs: the children made from now on run without it (those of a
// server started after this call too; not of one spawned anew). Never in
// the program.
void benchmarkChildrenWithoutFilter();
// The server's process, or -1 when none runs.
int forkServerProcess();
// The server's supervisors running now (one for each question in progress
// and each serving child), for tests that stop or end them.
std::vector<int> forkServerSupervisors();
// What a child that reads files (ChildFiles::ReadOnly) may read, where the
// kernel can bound it (Landlock; said once in the log where it cannot):
// beneath the system's programs, libraries and data (/usr, /lib), the font
// configuration's few files in /etc and /var, its own /proc entry, the
// folders allowed here, and every folder sent with its question as an open
// descriptor (O_PATH | O_DIRECTORY: a page's own folder); nothing else (the
// user's files, the program's memory through /proc). A serving child is
// bounded as it starts, by what is allowed here alone. Allowed for the
// process's life, where children are made from: in a warm function (see
// warmChildren), or before any child when no server runs.
void allowChildReads(const std::string& path);

// Runs trusted work that every child would otherwise do again (finding the
// fonts) where children are made from: once in the server when one runs,
// else in this process.
void warmChildren(void (*warm)());

// Code whose locks a forked child must find whole (the text library's)
// registers what to do around every fork of a bounded child: `before` in the
// parent, then `afterInParent` there, or `inChild` first thing in the child.
// Registered for the process's life; at most a few.
struct ForkHooks {
    void (*before)() = nullptr;
    void (*afterInParent)() = nullptr;
    void (*inChild)() = nullptr;
};
void addForkHooks(const ForkHooks& hooks);

}  // namespace platform
