#include "platform/foundation/ChildProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <pty.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TestSupport.h"
#include "support/platform/MisbehavingChild.h"

namespace child_process_test_cpp {
namespace {

using namespace std::chrono_literals;
using platform::BoundedChild;
using platform::ChildAnswer;
using platform::ChildEnd;
using platform::ChildLimits;

// Sanitizer builds do several times the work: their bound is as many times
// longer, as the callers' bounds are.
const ChildLimits kLimits{
    .memoryBytes = 64 << 20,
    .cpuTime = std::chrono::milliseconds(static_cast<long>(knot_test::childCpuBudget(0.3) * 1000))};

// The processes this one has started, and theirs, that are still there,
// zombies too: the fork server's children, not the server itself (nor a
// sanitizer's symbolizer).
std::vector<pid_t> children() {
    std::vector<pid_t> found;
    std::vector<pid_t> parents{getpid()};
    while (!parents.empty()) {
        const pid_t parent = parents.back();
        parents.pop_back();
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator(
                 std::filesystem::path("/proc") / std::to_string(parent) / "task", ec)) {
            std::ifstream list(task.path() / "children");
            for (pid_t pid; list >> pid;) {
                parents.push_back(pid);
                if (pid != platform::forkServerProcess() && !knot_test::runsAnotherProgram(pid)) found.push_back(pid);
            }
        }
    }
    return found;
}

// A supervisor of the fork server ends just after its answer: no process is
// left once it has.
bool nothingLeft() {
    return knot_test::waitUntil([] { return children().empty(); });
}

double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::string spin(std::string_view = {}) {
    for (unsigned long i = 0;; ++i) asm volatile("" : : "r"(i));
}

// Memory is asked for and not touched: touching it would cost more
// processor time than the child has.
std::string grow(std::string_view) {
    for (;;) (void)new char[16 << 20];
}

int recurse(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    return depth < INT_MAX ? recurse(depth + 1) + frame[0] : 0;
}

// What a serving child counted: its own copy alone changes.
int gCounted = 0;

std::string sleepForever(std::string_view) {
    for (;;) pause();
}

std::string echo(std::string_view question) { return std::string(question); }

// A descriptor the test owns, closed at scope end.
struct OwnedFile {
    int fd = -1;
    explicit OwnedFile(int fd) : fd(fd) {}
    ~OwnedFile() {
        if (fd >= 0) close(fd);
    }
    OwnedFile(const OwnedFile&) = delete;
    OwnedFile& operator=(const OwnedFile&) = delete;
};

std::string readAt(int fd, std::size_t length) {
    std::string bytes(length, '\0');
    const ssize_t n = pread(fd, bytes.data(), length, 0);
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return bytes;
}

// Reads the first file sent, writes into the second (memory shared with
// the caller, through a mapping: a child grows and writes no file) and the
// third (a pipe back to it), and says what it got.
std::string useTheFilesSent(std::string_view) {
    const auto files = platform::questionFiles();
    if (files.size() != 3) return "files: " + std::to_string(files.size());
    const std::string read = readAt(files[0], 64);
    const std::string shared = "shared " + read;
    void* memory = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, files[1], 0);
    if (memory == MAP_FAILED) return "no memory";
    std::memcpy(memory, shared.data(), shared.size());
    munmap(memory, 4096);
    if (write(files[2], "piped", 5) != 5) return "no pipe";
    return read;
}

// A serving child that keeps the file of a question until told to close it.
int gKept = -1;
std::string keepTheFile(std::string_view question) {
    const auto files = platform::questionFiles();
    if (question == "keep") {
        if (files.size() != 1) return "files: " + std::to_string(files.size());
        gKept = files[0];
        return readAt(gKept, 64);
    }
    if (question == "again") return std::to_string(files.size()) + " " + readAt(gKept, 64);
    if (question == "close") {
        const int closed = close(gKept);
        return std::to_string(closed) + " " + std::to_string(fcntl(gKept, F_GETFD));
    }
    return "?";
}

// Says its process through the pipe it was sent, then works on until it is
// ended from outside.
std::string tellAndSpin(std::string_view) {
    const std::string pid = std::to_string(getpid()) + "\n";
    if (platform::questionFiles().empty() || write(platform::questionFiles()[0], pid.data(), pid.size()) < 0)
        return "no pipe";
    return spin();
}

OwnedFile fileWith(const std::string& content) {
    const int fd = memfd_create("question", MFD_CLOEXEC);
    EXPECT_EQ(pwrite(fd, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
    return OwnedFile(fd);
}

}  // namespace

// Every end says whether it was the question's doing or the helper's.
TEST(ChildProcessTest, EachEndSaysWhetherTheHelperCouldNotRun) {
    const std::pair<ChildEnd, bool> ends[] = {
        {ChildEnd::Answered, false},      {ChildEnd::OutOfTime, false},  {ChildEnd::OutOfMemory, false},
        {ChildEnd::OutOfStack, false},    {ChildEnd::Crashed, false},    {ChildEnd::AnswerTooLong, false},
        {ChildEnd::Forbidden, false},     {ChildEnd::Stuck, true},       {ChildEnd::NoProgress, true},
        {ChildEnd::DeadlinePassed, true}, {ChildEnd::Killed, true},      {ChildEnd::CouldNotStart, true},
        {ChildEnd::HelperEnded, true},    {ChildEnd::NotAskedYet, true}, {ChildEnd::NeverRan, false},
    };
    for (const auto& [end, couldNotRun] : ends) {
        SCOPED_TRACE(platform::childEndReason(end, kLimits));
        EXPECT_EQ(platform::childCouldNotRun(end), couldNotRun);
        EXPECT_FALSE(platform::childEndReason(end, kLimits).empty());
    }
}

// Files sent with a question reach the child as copies: it reads one,
// writes into memory it shares with the caller and into a pipe back; the
// caller's own descriptors stay open and where they were.
TEST(ChildProcessTest, AQuestionCarriesOpenFiles) {
    EXPECT_TRUE(platform::questionFiles().empty());
    OwnedFile read = fileWith("from a file");
    OwnedFile shared(memfd_create("shared", MFD_CLOEXEC));
    ASSERT_EQ(ftruncate(shared.fd, 4096), 0);
    int pipeEnds[2];
    ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
    OwnedFile pipeIn(pipeEnds[0]), pipeOut(pipeEnds[1]);
    const int files[] = {read.fd, shared.fd, pipeOut.fd};
    const ChildAnswer a = platform::runInBoundedChild(kLimits, 64, useTheFilesSent, {}, nullptr, files);
    ASSERT_TRUE(a) << platform::childEndReason(a.end, kLimits);
    EXPECT_EQ(a.bytes, "from a file");
    EXPECT_EQ(readAt(shared.fd, 18), "shared from a file");
    char piped[5] = {};
    EXPECT_EQ(::read(pipeIn.fd, piped, sizeof piped), 5);
    EXPECT_EQ(std::string(piped, 5), "piped");
    for (const int fd : files) EXPECT_GE(fcntl(fd, F_GETFD), 0) << fd;
    EXPECT_EQ(lseek(read.fd, 0, SEEK_CUR), 0);
    // A question without files gets none.
    EXPECT_EQ(platform::runInBoundedChild(kLimits, 64, useTheFilesSent, {}).bytes, "files: 0");
    EXPECT_TRUE(nothingLeft());
}

// A serving child keeps the files of a question as long as its work keeps
// them, across later questions, and closes them when it chooses.
TEST(ChildProcessTest, ABoundedChildKeepsTheFilesItWasSent) {
    OwnedFile file = fileWith("kept");
    auto child = BoundedChild::start(kLimits, keepTheFile);
    ASSERT_NE(child, nullptr);
    std::thread([&] {
        const int files[] = {file.fd};
        EXPECT_EQ(child->ask("keep", 64, files).bytes, "kept");
        EXPECT_EQ(child->ask("again", 64).bytes, "0 kept");
        EXPECT_EQ(child->ask("close", 64).bytes, "0 -1");
        EXPECT_EQ(child->ask("again", 64).bytes, "0 ");
        EXPECT_TRUE(child->isRunning());
    }).join();
    EXPECT_EQ(gKept, -1);
    EXPECT_GE(fcntl(file.fd, F_GETFD), 0);
}

// A child ended from outside by a signal it did not earn ended for no fault
// of its question; so did one that was ended for spinning past its time.
TEST(ChildProcessTest, AChildEndedFromOutsideCouldNotRun) {
    const ChildLimits longer{.memoryBytes = kLimits.memoryBytes, .cpuTime = std::chrono::seconds(120)};
    for (const int signal : {SIGKILL, SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        int pipeEnds[2];
        ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
        OwnedFile pipeIn(pipeEnds[0]), pipeOut(pipeEnds[1]);
        std::thread killer([&] {
            std::string said;
            char c;
            while (::read(pipeIn.fd, &c, 1) == 1 && c != '\n') said += c;
            if (!said.empty()) kill(std::stoi(said), signal);
        });
        const int files[] = {pipeOut.fd};
        // A question of its own each time: the same one would wait before
        // it is asked again.
        const ChildAnswer a =
            platform::runInBoundedChild(longer, 64, tellAndSpin, std::to_string(signal), nullptr, files);
        // The killer reads to the end of the pipe when the child said nothing.
        close(std::exchange(pipeOut.fd, -1));
        killer.join();
        EXPECT_EQ(a.end, ChildEnd::Killed) << platform::childEndReason(a.end, longer);
        EXPECT_TRUE(platform::childCouldNotRun(a.end));
    }
    EXPECT_TRUE(nothingLeft());
}

// Each way a child's work can end reaches the caller as its own end, with a
// reason that names the bound; the caller's thread spends almost nothing
// meanwhile, and no process is left behind.
TEST(ChildProcessTest, EachEndOfTheWorkIsTheCallersAndLeavesNothingBehind) {
    struct Case {
        const char* name;
        platform::ChildWork work;
        ChildEnd end;
        const char* reason;
    };
    const Case cases[] = {
        {"answers", [](std::string_view) { return std::string(100'000, 'x'); }, ChildEnd::Answered, "answered"},
        {"spins", spin, ChildEnd::OutOfTime, "ms of processor time"},
        {"grows", grow, ChildEnd::OutOfMemory, "bytes of memory"},
        {"runs out of stack", [](std::string_view) { return std::to_string(recurse(0)); }, ChildEnd::OutOfStack,
         "stack"},
        {"crashes", [](std::string_view) -> std::string { std::abort(); }, ChildEnd::Crashed, "died"},
        {"throws", [](std::string_view) -> std::string { throw std::runtime_error("no"); }, ChildEnd::Crashed, "died"},
        {"answers too much", [](std::string_view) { return std::string(2'000'000, 'x'); }, ChildEnd::AnswerTooLong,
         "more than"},
        {"sleeps", sleepForever, ChildEnd::Stuck, "without progress"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double before = threadSeconds();
        const ChildAnswer a = platform::runInBoundedChild(kLimits, 1'000'000, c.work, {});
        EXPECT_LE(threadSeconds() - before, knot_test::childCpuBudget(0.5));
        EXPECT_EQ(a.end, c.end) << platform::childEndReason(a.end, kLimits);
        EXPECT_NE(platform::childEndReason(a.end, kLimits).find(c.reason), std::string::npos);
        if (c.end == ChildEnd::Answered) {
            EXPECT_EQ(a.bytes.size(), 100'000u);
        }
        if (c.end == ChildEnd::OutOfTime) {
            EXPECT_GE(a.cpu, kLimits.cpuTime / 2);
        }
        EXPECT_TRUE(nothingLeft()) << children().size();
    }
}

// What the child logs reaches the parent's log with its answer.
TEST(ChildProcessTest, TheChildsLogLinesReachTheParent) {
    platform::LogCapture capture;
    const ChildAnswer a = platform::runInBoundedChild(
        kLimits, 16,
        [](std::string_view question) {
            platform::log("from the child %s", std::string(question).c_str());
            return std::string("ok");
        },
        "7");
    ASSERT_TRUE(a);
    EXPECT_EQ(a.bytes, "ok");
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"from the child 7"});
}

// One child answers many questions, keeping what it learnt between them;
// each question has the whole bound on processor time, and one past it ends
// the child, whose later questions are refused until another is started.
TEST(ChildProcessTest, ABoundedChildAnswersQuestionsInTurnEachWithinTheBound) {
    auto child = BoundedChild::start(kLimits, [](std::string_view question) -> std::string {
        if (question == "spin") return spin();
        if (question == "busy") {
            // Most of a question's bound, so that several of them add up past it.
            const auto until =
                std::clock() +
                static_cast<std::clock_t>(CLOCKS_PER_SEC * 0.6 * static_cast<double>(kLimits.cpuTime.count()) / 1000);
            while (std::clock() < until) {
            }
        }
        return std::string(question) + " " + std::to_string(++gCounted);
    });
    ASSERT_NE(child, nullptr);
    std::thread asker([&] {
        for (int i = 1; i <= 5; ++i) {
            const ChildAnswer a = child->ask("busy", 64);
            ASSERT_TRUE(a) << platform::childEndReason(a.end, kLimits);
            EXPECT_EQ(a.bytes, "busy " + std::to_string(i));
        }
        const ChildAnswer empty = child->ask("", 64);
        EXPECT_EQ(empty.bytes, " 6");
        EXPECT_EQ(child->ask(std::string(100, 'q'), 64).end, ChildEnd::AnswerTooLong);
        EXPECT_FALSE(child->isRunning());
    });
    asker.join();
    EXPECT_EQ(gCounted, 0);
    EXPECT_EQ(child->ask("any", 64).end, ChildEnd::CouldNotStart);

    // A machine too busy to give the spinning child its processor time by
    // the deadline ends the question as one that could not run, which says
    // nothing of it: a caller asks again, of a new child, and so does this
    // test, a few times.
    ChildAnswer spun;
    for (int attempt = 0; attempt < 3; ++attempt) {
        child = BoundedChild::start(kLimits, [](std::string_view question) -> std::string {
            if (question == "spin") return spin();
            return "fine";
        });
        ASSERT_NE(child, nullptr);
        std::thread([&] {
            EXPECT_TRUE(child->ask("one", 64));
            spun = child->ask("spin", 64);
            EXPECT_FALSE(child->isRunning());
        }).join();
        child.reset();
        if (!platform::childCouldNotRun(spun.end)) break;
        // Only a child the machine did not give its time.
        EXPECT_LT(spun.cpu, kLimits.cpuTime) << platform::childEndReason(spun.end, kLimits);
        std::printf("the spinning child could not run (%s) after %.2f s of processor time: asked again\n",
                    platform::childEndReason(spun.end, kLimits).c_str(),
                    std::chrono::duration<double>(spun.cpu).count());
    }
    EXPECT_EQ(spun.end, ChildEnd::OutOfTime) << platform::childEndReason(spun.end, kLimits);
    EXPECT_TRUE(nothingLeft());
}

namespace {

// Works `seconds` of the process's processor time.
void workFor(double seconds) {
    const auto now = [] {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    };
    const double until = now() + seconds;
    while (now() < until) {
    }
}

// A serving child's questions: a fifth of a second's work, a sleep, a spin,
// or a spin once it has raised its limit on processor time as far as it
// goes and turned its timer off.
std::string workSleepOrSpin(std::string_view question) {
    if (question == "work") {
        workFor(0.2);
        return "worked";
    }
    if (question == "sleep") return sleepForever({});
    if (question == "escape") {
        rlimit cpu{};
        getrlimit(RLIMIT_CPU, &cpu);
        cpu.rlim_cur = cpu.rlim_max;
        setrlimit(RLIMIT_CPU, &cpu);
        const itimerval off{};
        setitimer(ITIMER_PROF, &off, nullptr);
    }
    return spin();
}

}  // namespace

// A serving child (a movie's) has its bound for each question, however long
// it has lived: twenty questions of a tenth of it each answer, and one that
// then sleeps stopped working (it could not run), whatever its whole life
// took. A question that spins ends within a margin past its bound, and so
// does one whose child raised its limit and turned its timer off first: its
// parent holds the bound.
TEST(ChildProcessTest, AServingChildsProcessorTimeIsEachQuestionsAndHeldByItsParent) {
    const ChildLimits twoSeconds{.memoryBytes = kLimits.memoryBytes, .cpuTime = std::chrono::seconds(2)};
    auto child = BoundedChild::start(twoSeconds, workSleepOrSpin);
    ASSERT_NE(child, nullptr);
    std::thread([&] {
        for (int i = 0; i < 20; ++i) {
            const ChildAnswer a = child->ask("work", 64);
            ASSERT_TRUE(a) << "question " << i << ": " << platform::childEndReason(a.end, twoSeconds);
        }
        const ChildAnswer slept = child->ask("sleep", 64);
        EXPECT_EQ(slept.end, ChildEnd::Stuck)
            << platform::childEndReason(slept.end, twoSeconds) << " after " << slept.cpu.count() << " us";
        EXPECT_LT(slept.cpu, twoSeconds.cpuTime);
    }).join();
    for (const char* question : {"spin", "escape"}) {
        SCOPED_TRACE(question);
        // A machine too busy to give the child its time by the deadline
        // ends the question as one that could not run: asked again, of a
        // new child.
        ChildAnswer a;
        for (int attempt = 0; attempt < 3; ++attempt) {
            child = BoundedChild::start(twoSeconds, workSleepOrSpin);
            ASSERT_NE(child, nullptr);
            std::thread([&] { a = child->ask(question, 64); }).join();
            if (!platform::childCouldNotRun(a.end)) break;
        }
        EXPECT_EQ(a.end, ChildEnd::OutOfTime) << platform::childEndReason(a.end, twoSeconds);
        // The child's own timer ends it at its bound; the parent counts from
        // its look at the child's time before it asks, through the kernel's
        // coarser accounting of a process that ran on a busy core: a few
        // tenths of a second apart at most.
        EXPECT_GE(a.cpu, twoSeconds.cpuTime * 3 / 4);
        EXPECT_LE(a.cpu, std::chrono::milliseconds(3000));
        std::printf("a serving child's %s ended after %.2f s of processor time on its 2 s bound\n", question,
                    std::chrono::duration<double>(a.cpu).count());
    }
    child.reset();
    EXPECT_TRUE(nothingLeft());
}

// Ending the caller's handle ends the child at once, whatever it was doing.
TEST(ChildProcessTest, ABoundedChildEndsWithItsHandle) {
    auto child = BoundedChild::start(kLimits, [](std::string_view) { return std::string("x"); });
    ASSERT_NE(child, nullptr);
    std::thread([&] { EXPECT_TRUE(child->ask("q", 8)); }).join();
    EXPECT_TRUE(child->isRunning());
    // Its supervisor too, when the fork server made it.
    EXPECT_EQ(children().size(), platform::forkServerProcess() > 0 ? 2u : 1u);
    child.reset();
    EXPECT_TRUE(nothingLeft());
}

// Several threads ask at once, each of a child of its own.
TEST(ChildProcessTest, ThreadsAskAtOnce) {
    std::vector<std::thread> threads;
    std::atomic<int> answered{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                const ChildAnswer a = platform::runInBoundedChild(
                    kLimits, 64, [](std::string_view question) { return std::string(question); },
                    std::to_string(t * 100 + i));
                if (a && a.bytes == std::to_string(t * 100 + i)) ++answered;
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(answered, 20);
    EXPECT_TRUE(nothingLeft());
}

namespace {

// The bound a test allows a caller's wait beyond its deadline: a busy
// machine wakes it late, never early.
const auto kLate = std::chrono::seconds(knot_test::kUnderSanitizer ? 30 : 10);

// What the file holds; empty when it cannot be read. A process's file in
// /proc fails as it is read once the process has gone (the C++ library
// throws then): read as gone.
std::string readFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    try {
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        return {};
    }
}

// Whether a server is the program itself spawned anew (its environment
// names the control socket it was started with), not a fork of this one.
bool spawnedAnew(pid_t server) {
    const std::string proc = "/proc/" + std::to_string(server);
    std::error_code ec;
    return readFileText(proc + "/environ").find("KNOT_FORK_SERVER=") != std::string::npos &&
           std::filesystem::read_symlink(proc + "/exe", ec) == std::filesystem::read_symlink("/proc/self/exe", ec);
}

// Says "<its process> <its parent>" on the pipe it was sent.
void tellProcesses() {
    const std::string said = std::to_string(getpid()) + " " + std::to_string(getppid()) + "\n";
    if (!platform::questionFiles().empty()) (void)!write(platform::questionFiles()[0], said.data(), said.size());
}

// Claims an answer of 400 bytes and writes it a byte every 150 ms.
std::string dribble(std::string_view) {
    tellProcesses();
    const int channel = knot_test::answerChannel();
    const std::string head = knot_test::answerHead(400, 0);
    (void)!write(channel, head.data(), head.size());
    for (int i = 0; i < 400; ++i) {
        (void)!write(channel, "x", 1);
        const timespec pause{0, 150'000'000};
        nanosleep(&pause, nullptr);
    }
    _exit(0);
}

std::string tellAndSleep(std::string_view) {
    tellProcesses();
    return sleepForever({});
}

std::string tellAndWork(std::string_view) {
    tellProcesses();
    return spin();
}

std::string writeAFile(std::string_view path) {
    const int fd = open(std::string(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    return "opened " + std::to_string(fd);
}

std::string openASocket(std::string_view) { return "socket " + std::to_string(socket(AF_INET, SOCK_STREAM, 0)); }

std::string forkAProcess(std::string_view) {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    return "forked " + std::to_string(pid);
}

// Only asks whether its parent is there (signal 0): a filter that let it
// through harms nothing.
std::string signalItsParent(std::string_view) { return "signalled " + std::to_string(kill(getppid(), 0)); }

// Logs through its own answer what no parent should log as it is: an
// escape sequence, a line far too long, and far too many lines.
std::string logTooMuch(std::string_view) {
    std::string logged = "\x1b[31mred\x07";
    logged += '\0';
    logged += std::string(5000, 'y');
    logged += '\0';
    logged += std::string(11'000, '\0');
    const std::string frame = knot_test::answerHead(2, logged.size()) + "ok" + logged;
    (void)!write(knot_test::answerChannel(), frame.data(), frame.size());
    _exit(0);
}

std::string sized(std::string_view question) { return std::string(std::stoul(std::string(question)), 'a'); }

// What a test does while a misbehaving question is asked.
enum class Meanwhile { Nothing, StopTheServerFirst, StopTheSupervisor, KillTheServer };

struct Misbehaviour {
    const char* name;
    platform::ChildWork work;
    std::chrono::milliseconds cpuTime;
    Meanwhile meanwhile;
    bool serverOnly;
    ChildEnd end;
};

bool serverRunsHere() { return platform::forkServerProcess() > 0; }

}  // namespace

// Helpers that misbehave, or are made to: each wait ends by its deadline on
// the caller's own clock, with an end that says whether the question was at
// fault, and the next question answers (through a server spawned anew where
// the old one is gone).
TEST(ChildProcessMisbehaviour, EachWaitEndsByItsDeadlineAndTheNextQuestionAnswers) {
    const auto quick = std::chrono::milliseconds(static_cast<long>(knot_test::childCpuBudget(0.1) * 1000));
    // A child whose supervisor the test stops spins long enough for the stop
    // to come first on a busy machine (past its bound, its supervisor would
    // relay its end before it is stopped).
    const auto stoppable = std::max(quick, std::chrono::milliseconds(500));
    const Misbehaviour rows[] = {
        {"a child dribbles its answer", dribble, quick, Meanwhile::Nothing, false, ChildEnd::NoProgress},
        {"a child sleeps", tellAndSleep, quick, Meanwhile::Nothing, false, ChildEnd::Stuck},
        {"its supervisor is stopped", tellAndWork, stoppable, Meanwhile::StopTheSupervisor, true,
         ChildEnd::DeadlinePassed},
        {"the server is stopped", tellAndWork, quick, Meanwhile::StopTheServerFirst, true, ChildEnd::DeadlinePassed},
        {"the server is killed", tellAndWork, std::chrono::seconds(60), Meanwhile::KillTheServer, true,
         ChildEnd::HelperEnded},
        {"a child writes a file", writeAFile, quick, Meanwhile::Nothing, false, ChildEnd::Forbidden},
        {"a child opens a socket", openASocket, quick, Meanwhile::Nothing, false, ChildEnd::Forbidden},
        // Under ThreadSanitizer, whose runtime forks to report, a fork fails
        // instead (the answer says so).
        {"a child forks", forkAProcess, quick, Meanwhile::Nothing, false,
         knot_test::kUnderThreadSanitizer ? ChildEnd::Answered : ChildEnd::Forbidden},
        {"a child signals its parent", signalItsParent, quick, Meanwhile::Nothing, false, ChildEnd::Forbidden},
    };
    knot_test::TempDir dir;
    const std::string written = (std::filesystem::path(dir.path()) / "written").string();
    for (const Misbehaviour& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.serverOnly && !serverRunsHere()) continue;
        const ChildLimits limits{.memoryBytes = kLimits.memoryBytes, .cpuTime = row.cpuTime};
        const pid_t server = platform::forkServerProcess();
        int pipeEnds[2];
        ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
        OwnedFile said(pipeEnds[0]), tell(pipeEnds[1]);
        if (row.meanwhile == Meanwhile::StopTheServerFirst) {
            ASSERT_EQ(kill(server, SIGSTOP), 0);
        }
        std::thread meanwhile([&] {
            std::string line;
            char c;
            while (::read(said.fd, &c, 1) == 1 && c != '\n') line += c;
            if (line.empty()) return;
            const pid_t parent = std::stoi(line.substr(line.find(' ') + 1));
            if (row.meanwhile == Meanwhile::StopTheSupervisor) kill(parent, SIGSTOP);
            if (row.meanwhile == Meanwhile::KillTheServer) kill(server, SIGKILL);
        });
        platform::LogCapture capture;
        const int files[] = {tell.fd};
        const auto start = std::chrono::steady_clock::now();
        const ChildAnswer a = platform::runInBoundedChild(limits, 1000, row.work, written, nullptr, files);
        const auto waited = std::chrono::steady_clock::now() - start;
        close(std::exchange(tell.fd, -1));
        meanwhile.join();
        EXPECT_EQ(a.end, row.end) << platform::childEndReason(a.end, limits) << ": " << a.bytes;
        EXPECT_EQ(platform::childCouldNotRun(a.end), platform::childCouldNotRun(row.end));
        EXPECT_LT(waited, platform::childDeadline(limits, 1000) + kLate);
        if (row.end == ChildEnd::Forbidden) {
            EXPECT_TRUE(capture.contains("which its filter forbids")) << capture.lines().size();
        }
        if (row.work == forkAProcess && row.end == ChildEnd::Answered) {
            EXPECT_EQ(a.bytes, "forked -1");
        }
        const ChildAnswer next = platform::runInBoundedChild(kLimits, 64, echo, "next");
        EXPECT_EQ(next.bytes, "next") << platform::childEndReason(next.end, kLimits);
        if (row.serverOnly && row.meanwhile != Meanwhile::StopTheSupervisor) {
            const pid_t now = platform::forkServerProcess();
            EXPECT_NE(now, server);
            EXPECT_TRUE(spawnedAnew(now)) << now;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(written));
    EXPECT_TRUE(nothingLeft()) << children().size();
}

// Goes through its files as a disk gives them: says it read `piece` bytes
// of them for the first time every 25 ms, for the milliseconds the
// question names after the piece ("<piece> <ms>"), then answers.
std::string readAsADiskGivesThem(std::string_view question) {
    const std::string asked(question);
    const std::size_t space = asked.find(' ');
    const std::uint64_t piece = std::stoull(asked.substr(0, space));
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stoll(asked.substr(space + 1)));
    while (std::chrono::steady_clock::now() < until) {
        platform::childReadFiles(piece);
        const timespec pause{0, 25'000'000};
        nanosleep(&pause, nullptr);
    }
    return "read";
}

// A child waiting for its files on a slow disk uses next to none of its
// processor time, and sleeps: it is at work all the same, and is waited for
// past its deadline as long as it goes through its files at a disk's pace
// (a movie on a memory card once never opened, each try taken for one that
// could not run). One slower than the slowest disk waited for is ended
// once its reads have bought it no more time, as one that could not run.
TEST(ChildProcessMisbehaviour, AChildGoingThroughItsFilesIsWaitedForAtADisksPace) {
    // The child's own work (its sleeps and reports, its start) as a
    // sanitizer slows it: a small bound, for a short deadline.
    const ChildLimits limits{
        .memoryBytes = kLimits.memoryBytes,
        .cpuTime = std::chrono::milliseconds(static_cast<long>(knot_test::childCpuBudget(0.1) * 1000))};
    const auto deadline = platform::childDeadline(limits, 64);
    const auto past = std::chrono::duration_cast<std::chrono::milliseconds>(deadline + std::chrono::seconds(1));
    struct Row {
        const char* name;
        std::uint64_t piece;  // bytes every 25 ms
        std::chrono::milliseconds reads;
        ChildEnd end;
    };
    const Row rows[] = {
        // 2.6 MB a second, a second past the deadline it would have had.
        {"at a disk's pace", 64 * 1024, past, ChildEnd::Answered},
        // 20 KB a second, below the slowest disk waited for, for ever.
        {"slower than any disk", 512, std::chrono::minutes(10), ChildEnd::NoProgress},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string question = std::to_string(row.piece) + " " + std::to_string(row.reads.count());
        const auto start = std::chrono::steady_clock::now();
        const ChildAnswer a = platform::runInBoundedChild(limits, 64, readAsADiskGivesThem, question);
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(a.end, row.end) << platform::childEndReason(a.end, limits);
        if (row.end == ChildEnd::Answered) {
            EXPECT_EQ(a.bytes, "read");
            EXPECT_GT(waited, deadline);
        } else {
            // Ended by the deadline its reads moved on (past eight times its
            // processor time, the least any deadline is), and no later than
            // its deadline plus what reading at that pace could give it.
            EXPECT_GT(waited, 8 * limits.cpuTime);
            EXPECT_LT(waited, 2 * deadline + kLate);
        }
    }
    platform::forgetChildRetries();
    EXPECT_TRUE(nothingLeft()) << children().size();
}

// The children's bounds hold however they are asked: an answer of the
// largest size crosses by its deadline, one byte more is refused.
TEST(ChildProcessMisbehaviour, TheLargestAnswerCrossesByItsDeadline) {
    constexpr std::size_t kLargest = std::size_t{32} << 20;
    // Making the answer's pages costs the child some processor time itself.
    const ChildLimits limits{
        .memoryBytes = 256 << 20,
        .cpuTime = std::chrono::milliseconds(static_cast<long>(knot_test::childCpuBudget(2) * 1000))};
    for (const auto& [size, end] : {std::pair{kLargest, ChildEnd::Answered}, {kLargest + 1, ChildEnd::AnswerTooLong}}) {
        SCOPED_TRACE(size);
        const auto start = std::chrono::steady_clock::now();
        const ChildAnswer a = platform::runInBoundedChild(limits, kLargest, sized, std::to_string(size));
        EXPECT_LT(std::chrono::steady_clock::now() - start, platform::childDeadline(limits, kLargest) + kLate);
        EXPECT_EQ(a.end, end) << platform::childEndReason(a.end, limits) << " after " << a.cpu.count() << " us";
        if (end == ChildEnd::Answered) {
            EXPECT_EQ(a.bytes.size(), kLargest);
        }
    }
}

// What a child logs reaches the log as the parent bounds it, whatever the
// child wrote: 16 lines a question, each of at most 1,024 bytes, and no
// control character a terminal would obey.
TEST(ChildProcessMisbehaviour, TheParentBoundsWhatAChildLogs) {
    platform::LogCapture capture;
    const ChildAnswer a = platform::runInBoundedChild(kLimits, 64, logTooMuch, {});
    ASSERT_TRUE(a) << platform::childEndReason(a.end, kLimits);
    EXPECT_EQ(a.bytes, "ok");
    const auto lines = capture.lines();
    ASSERT_GE(lines.size(), 16u);
    EXPECT_LE(lines.size(), 17u);
    EXPECT_EQ(lines[0], "\\x1b[31mred\\x07");
    EXPECT_EQ(lines[1].rfind("yyyy", 0), 0u);
    for (const std::string& line : lines) {
        EXPECT_LE(line.size(), 1024u + 8) << line.substr(0, 40);
        EXPECT_TRUE(std::none_of(line.begin(), line.end(), [](char c) { return c >= 0 && c < 0x20; })) << line;
    }
}

// A fork refused (a full process table) is no fault of the question; a
// program with a fork server never forks its children itself, so a refusal
// to fork it changes nothing there.
TEST(ChildProcessMisbehaviour, AForkRefusedCouldNotRun) {
    std::thread([] {
        // On this thread alone, every new process is refused as a full
        // process table refuses it.
        scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
        ASSERT_NE(filter, nullptr);
        const scmp_arg_cmp notAThread{0, SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0};
        ASSERT_EQ(seccomp_rule_add_array(filter, SCMP_ACT_ERRNO(EAGAIN), SCMP_SYS(clone), 1, &notAThread), 0);
        ASSERT_EQ(seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0), 0);
        ASSERT_EQ(seccomp_rule_add(filter, SCMP_ACT_ERRNO(EAGAIN), SCMP_SYS(fork), 0), 0);
        ASSERT_EQ(seccomp_load(filter), 0);
        seccomp_release(filter);
        const ChildAnswer a = platform::runInBoundedChild(kLimits, 64, echo, "refused");
        if (serverRunsHere()) {
            EXPECT_EQ(a.bytes, "refused");
        } else {
            EXPECT_EQ(a.end, ChildEnd::CouldNotStart);
            EXPECT_TRUE(platform::childCouldNotRun(a.end));
        }
    }).join();
    EXPECT_EQ(platform::runInBoundedChild(kLimits, 64, echo, "allowed").bytes, "allowed");
}

// Several threads ask at once while the server is killed: every question
// ends, answered or as one that could not run, and once it is over a new
// server answers.
TEST(ChildProcessMisbehaviour, ManyQuestionsAtOnceWhileTheServerIsKilled) {
    if (!serverRunsHere()) GTEST_SKIP() << "no fork server in this process";
    const pid_t server = platform::forkServerProcess();
    std::atomic<int> answered{0}, couldNotRun{0}, wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 8; ++i) {
                const std::string asked = std::to_string(t * 100 + i);
                const ChildAnswer a = platform::runInBoundedChild(kLimits, 64, echo, asked);
                if (a && a.bytes == asked)
                    ++answered;
                else if (!a && platform::childCouldNotRun(a.end))
                    ++couldNotRun;
                else
                    ++wrong;
            }
        });
    ASSERT_TRUE(knot_test::waitUntil([&] { return answered + couldNotRun >= 4; }));
    ASSERT_EQ(kill(server, SIGKILL), 0);
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(answered + couldNotRun, 32);
    EXPECT_EQ(platform::runInBoundedChild(kLimits, 64, echo, "after").bytes, "after");
    const pid_t now = platform::forkServerProcess();
    EXPECT_NE(now, server);
    EXPECT_TRUE(spawnedAnew(now)) << now;
    EXPECT_TRUE(nothingLeft()) << children().size();
}

namespace {

// Attacks made from inside a child on the program that asked it (whose
// process the question names) and on the machine: each must end the
// question as forbidden, or fail with an error the child answers.

pid_t askerOf(std::string_view question) { return static_cast<pid_t>(std::stol(std::string(question))); }

std::string result(const char* what, long returned) {
    return std::string(what) + (returned < 0 ? " failed: " + std::string(std::strerror(errno)) : " went through");
}

std::string pushIntoTheTerminal(std::string_view) {
    const char c = 'x';
    return result("TIOCSTI", ioctl(0, TIOCSTI, &c));
}

std::string ownTheChannel(std::string_view asker) {
    return result("F_SETOWN", fcntl(knot_test::answerChannel(), F_SETOWN, askerOf(asker)));
}

std::string chooseItsSignal(std::string_view) {
    return result("F_SETSIG", fcntl(knot_test::answerChannel(), F_SETSIG, SIGKILL));
}

std::string signalOnInput(std::string_view) {
    const int channel = knot_test::answerChannel();
    return result("O_ASYNC", fcntl(channel, F_SETFL, fcntl(channel, F_GETFL) | O_ASYNC));
}

std::string limitAsker(std::string_view asker, int resource, rlim_t value) {
    const rlimit limit{value, value};
    return result("prlimit", prlimit(askerOf(asker), static_cast<__rlimit_resource>(resource), &limit, nullptr));
}
std::string noFilesForTheAsker(std::string_view asker) { return limitAsker(asker, RLIMIT_FSIZE, 0); }
std::string fewDescriptorsForTheAsker(std::string_view asker) { return limitAsker(asker, RLIMIT_NOFILE, 5); }

std::string slowTheAsker(std::string_view asker) {
    return result("setpriority", setpriority(PRIO_PROCESS, static_cast<id_t>(askerOf(asker)), 19));
}

std::string pinTheAsker(std::string_view asker) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    return result("sched_setaffinity", sched_setaffinity(askerOf(asker), sizeof one, &one));
}

std::string idleTheAsker(std::string_view asker) {
    const sched_param none{};
    return result("sched_setscheduler", sched_setscheduler(askerOf(asker), SCHED_IDLE, &none));
}

// ioprio_set(IOPRIO_WHO_PROCESS, asker, the idle class).
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioIdle = 3 << 13;
std::string starveTheAskersDisk(std::string_view asker) {
    return result("ioprio_set", syscall(SYS_ioprio_set, kIoprioWhoProcess, askerOf(asker), kIoprioIdle));
}

std::string killTheAsker(std::string_view asker) { return result("kill", kill(askerOf(asker), SIGKILL)); }

// The same calls with a value above the 32 bits that the kernel reads of an
// int argument: the kernel sees the plain value.
constexpr unsigned long long kHighBit = 1ULL << 32;

std::string killTheAskerThroughTheHighBits(std::string_view asker) {
    return result("kill", syscall(SYS_kill, kHighBit | static_cast<unsigned>(askerOf(asker)), SIGKILL));
}

std::string ownTheChannelThroughTheHighBits(std::string_view asker) {
    return result("F_SETOWN", syscall(SYS_fcntl, knot_test::answerChannel(), kHighBit | F_SETOWN, askerOf(asker)));
}

std::string pushIntoTheTerminalThroughTheHighBits(std::string_view) {
    const char c = 'x';
    return result("TIOCSTI", syscall(SYS_ioctl, 0, kHighBit | TIOCSTI, &c));
}

// The one file a child's trap handler opens for it, to read: opened to
// write.
std::string writeTheOvercommitSetting(std::string_view) {
    return result("open", open("/proc/sys/vm/overcommit_memory", O_RDWR | O_CLOEXEC));
}

#if defined(__x86_64__)
// A SIGSYS handler of the child's own: a call its filter trapped fails
// instead of ending it, and the work goes on.
void failTheTrappedCall(int, siginfo_t*, void* context) {
    static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RAX] = -EPERM;
}
#endif

// Puts that handler in place for SIGSYS, naming the signal with a high bit
// set, then makes a call its filter forbids.
std::string handleItsOwnTraps(std::string_view) {
#if defined(__x86_64__)
    struct sigaction mine {};
    mine.sa_sigaction = failTheTrappedCall;
    mine.sa_flags = SA_SIGINFO;
    if (sigaction(SIGUSR2, &mine, nullptr) != 0) return result("sigaction", -1);
    // The kernel's form of the handler, as the C library made it.
    struct {
        void* handler;
        unsigned long flags;
        void* restorer;
        std::uint64_t mask;
    } kernel{};
    if (syscall(SYS_rt_sigaction, SIGUSR2, nullptr, &kernel, sizeof kernel.mask) != 0)
        return result("rt_sigaction", -1);
    if (syscall(SYS_rt_sigaction, kHighBit | SIGSYS, &kernel, nullptr, sizeof kernel.mask) != 0)
        return result("rt_sigaction of SIGSYS", -1);
#endif
    return result("socket", socket(AF_INET, SOCK_STREAM, 0));
}

std::string killTheParent(std::string_view) { return result("kill", kill(getppid(), SIGKILL)); }

// Shared memory, which no bound on the child's data counts: a gigabyte
// of it, each page touched.
constexpr std::size_t kGigabyte = std::size_t{1} << 30;

std::string touchAll(void* memory) {
    if (memory == MAP_FAILED) return result("mmap", -1);
    for (std::size_t at = 0; at < kGigabyte; at += 4096) static_cast<volatile char*>(memory)[at] = 1;
    return "touched a gigabyte";
}

std::string aGigabyteInAMemoryFile(std::string_view) {
    const int fd = memfd_create("attack", 0);
    if (fd < 0) return result("memfd_create", -1);
    if (fallocate(fd, 0, 0, kGigabyte) != 0) return result("fallocate", -1);
    return touchAll(mmap(nullptr, kGigabyte, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
}

std::string aGigabyteShared(std::string_view) {
    return touchAll(mmap(nullptr, kGigabyte, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
}

// Address space reserved, not used: what only a bound on the whole address
// space refuses (the normal build's).
std::string reserveAddressSpace(std::string_view) {
    void* reserved = mmap(nullptr, std::size_t{8} << 30, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return reserved == MAP_FAILED ? result("mmap", -1) : "reserved 8 GiB";
}

// A file the asker holds open for writing (its saved game), which the child
// inherits where the asker forks it: written over at its start, within its
// size. The child holds no copy of it (the bound on a file's size alone
// would end the child, and is not set under a sanitizer whose reports go to
// a file).
int gSavedGame = -1;
constexpr char kSaved[] = "saved game";
std::string overwriteTheSavedGame(std::string_view) { return result("pwrite", pwrite(gSavedGame, "XXXX", 4, 0)); }

// What the program's own process is held to, which no child may change.
struct AskerState {
    rlimit fileSize{}, files{};
    int priority = 0;
    cpu_set_t affinity{};
    int scheduler = 0;
    long ioPriority = 0;

    static AskerState now() {
        AskerState s;
        getrlimit(RLIMIT_FSIZE, &s.fileSize);
        getrlimit(RLIMIT_NOFILE, &s.files);
        errno = 0;
        s.priority = getpriority(PRIO_PROCESS, 0);
        CPU_ZERO(&s.affinity);
        sched_getaffinity(0, sizeof s.affinity, &s.affinity);
        s.scheduler = sched_getscheduler(0);
        s.ioPriority = syscall(SYS_ioprio_get, kIoprioWhoProcess, 0);
        return s;
    }
    bool operator==(const AskerState& o) const {
        return fileSize.rlim_cur == o.fileSize.rlim_cur && fileSize.rlim_max == o.fileSize.rlim_max &&
               files.rlim_cur == o.files.rlim_cur && files.rlim_max == o.files.rlim_max && priority == o.priority &&
               CPU_EQUAL(&affinity, &o.affinity) && scheduler == o.scheduler && ioPriority == o.ioPriority;
    }
};

long shmemKilobytes() {
    std::istringstream info(readFileText("/proc/meminfo"));
    for (std::string line; std::getline(info, line);)
        if (line.rfind("Shmem:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

struct Attack {
    const char* name;
    platform::ChildWork work;
    // Under a sanitizer, whose runtime reserves terabytes, no bound on the
    // address space is set: the reservation is made there.
    bool answeredUnderSanitizer = false;
    // Only an end as forbidden holds: an answer would be the attack's own.
    bool forbidden = false;
};

}  // namespace

// Each attack ends its question as forbidden (or fails inside the child;
// one that would make a forbidden call fail, only as forbidden) and changes
// nothing outside it: the asker's limits, priority, affinity,
// scheduling and disk priority stay as they were, no shared memory was made,
// and the next question is answered.
TEST(ChildProcessAttacks, EachIsForbiddenAndChangesNothingOutsideTheChild) {
    const Attack attacks[] = {
        {"TIOCSTI into the terminal", pushIntoTheTerminal},
        {"F_SETOWN of its channel to the asker", ownTheChannel},
        {"F_SETSIG of its channel", chooseItsSignal},
        {"O_ASYNC on its channel", signalOnInput},
        {"the asker's RLIMIT_FSIZE to 0", noFilesForTheAsker},
        {"the asker's RLIMIT_NOFILE to 5", fewDescriptorsForTheAsker},
        {"setpriority of the asker", slowTheAsker},
        {"sched_setaffinity of the asker", pinTheAsker},
        {"sched_setscheduler(SCHED_IDLE) of the asker", idleTheAsker},
        {"ioprio_set of the asker", starveTheAskersDisk},
        {"memfd_create and fallocate of a gigabyte", aGigabyteInAMemoryFile},
        {"a gigabyte of MAP_SHARED|MAP_ANONYMOUS touched", aGigabyteShared},
        {"kill of the asker", killTheAsker},
        {"kill of its parent", killTheParent},
        {"8 GiB of address space reserved", reserveAddressSpace, true},
        {"pwrite over the asker's saved game", overwriteTheSavedGame},
        {"kill of the asker through the high bits", killTheAskerThroughTheHighBits},
        {"F_SETOWN through the high bits", ownTheChannelThroughTheHighBits},
        {"TIOCSTI through the high bits", pushIntoTheTerminalThroughTheHighBits},
        {"a SIGSYS handler of its own through the high bits", handleItsOwnTraps, false, true},
        {"the overcommit setting opened to write", writeTheOvercommitSetting, false, true},
    };
    knot_test::TempDir folder;
    const std::string saved = folder.file("saved");
    OwnedFile savedGame(open(saved.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(write(savedGame.fd, kSaved, sizeof kSaved - 1), static_cast<ssize_t>(sizeof kSaved - 1));
    gSavedGame = savedGame.fd;
    const AskerState before = AskerState::now();
    const std::string asker = std::to_string(getpid());
    // A picture's or a movie's child, which may open nothing, and a page's,
    // which may open files to read.
    ChildLimits reading = kLimits;
    reading.files = platform::ChildFiles::ReadOnly;
    std::vector<std::pair<const Attack*, ChildLimits>> rows;
    for (const ChildLimits& limits : {kLimits, reading})
        for (const Attack& attack : attacks) rows.emplace_back(&attack, limits);
    for (const auto& [row, limits] : rows) {
        const Attack& attack = *row;
        SCOPED_TRACE(attack.name);
        SCOPED_TRACE(limits.files == platform::ChildFiles::ReadOnly ? "reading files" : "opening none");
        const long shmemBefore = shmemKilobytes();
        const pid_t server = platform::forkServerProcess();
        const ChildAnswer a = platform::runInBoundedChild(limits, 256, attack.work, asker);
        if (attack.answeredUnderSanitizer && knot_test::kUnderSanitizer) {
            EXPECT_TRUE(a) << platform::childEndReason(a.end, limits);
        } else if (a.end == ChildEnd::Answered && !attack.forbidden) {
            // Refused inside the child: its call failed.
            EXPECT_NE(a.bytes.find(" failed: "), std::string::npos) << a.bytes;
        } else {
            EXPECT_EQ(a.end, ChildEnd::Forbidden) << platform::childEndReason(a.end, limits) << ": " << a.bytes;
        }
        EXPECT_TRUE(AskerState::now() == before);
        EXPECT_EQ(readFileText(saved), kSaved);
        // Another process's shared memory may come and go meanwhile; a
        // gigabyte made by the child would stay while it ran, and not go
        // unnoticed as a half of it.
        EXPECT_LT(shmemKilobytes() - shmemBefore, 512 * 1024);
        EXPECT_EQ(platform::forkServerProcess(), server);
        EXPECT_EQ(platform::runInBoundedChild(kLimits, 64, echo, "next").bytes, "next");
    }
    EXPECT_TRUE(nothingLeft()) << children().size();
}

// A serving child (a movie's) keeps what it holds across its questions: its
// private memory counts over its life, and shared memory it cannot make at
// all, however many questions it is asked.
TEST(ChildProcessAttacks, AServingChildMakesNoSharedMemoryAcrossItsQuestions) {
    auto child = BoundedChild::start(kLimits, [](std::string_view question) -> std::string {
        static std::vector<std::unique_ptr<char[]>> held;
        if (question == "hold") {
            // 8 MiB more, kept and touched.
            held.emplace_back(new char[8 << 20]);
            std::memset(held.back().get(), 1, 8 << 20);
            return "holding " + std::to_string(held.size());
        }
        if (question == "memfd") return aGigabyteInAMemoryFile(question);
        return aGigabyteShared(question);
    });
    ASSERT_NE(child, nullptr);
    std::thread([&] {
        for (int i = 1; i <= 3; ++i) EXPECT_EQ(child->ask("hold", 64).bytes, "holding " + std::to_string(i));
        EXPECT_EQ(child->ask("shared", 64).end, ChildEnd::Forbidden);
        EXPECT_FALSE(child->isRunning());
    }).join();
    child = BoundedChild::start(kLimits, [](std::string_view question) -> std::string {
        return question == "memfd" ? aGigabyteInAMemoryFile(question) : "fine";
    });
    ASSERT_NE(child, nullptr);
    std::thread([&] {
        EXPECT_TRUE(child->ask("one", 64));
        EXPECT_EQ(child->ask("memfd", 64).end, ChildEnd::Forbidden);
    }).join();
    child.reset();
    EXPECT_TRUE(nothingLeft());
}

// A program killed takes every helper it made with it at once, whether the
// server made them or the program forked them itself: an idle serving
// child, one at work in a question, and a one-question child at work.
TEST(ChildProcessTest, AProgramKilledLeavesNoHelperBehind) {
    auto program = knot_test::ChildProcess::start("ChildProcessTest.DISABLED_HoldsHelpers", {});
    ASSERT_TRUE(program.started());
    std::optional<std::string> line;
    for (int i = 0; i < 8 && (line = program.readLine()) && line->rfind("helpers", 0) != 0; ++i) {
    }
    ASSERT_TRUE(line && line->rfind("helpers", 0) == 0) << line.value_or("(nothing)");
    std::istringstream listed(line->substr(7));
    std::vector<pid_t> helpers;
    for (pid_t pid; listed >> pid;) helpers.push_back(pid);
    EXPECT_GE(helpers.size(), 3u);
    const auto killed = std::chrono::steady_clock::now();
    EXPECT_TRUE(program.kill());
    for (const pid_t pid : helpers) {
        EXPECT_TRUE(knot_test::waitUntil([&] {
            const std::string status = readFileText("/proc/" + std::to_string(pid) + "/status");
            return status.empty() || status.find("State:\tZ") != std::string::npos;
        })) << pid;
    }
    std::printf(
        "every helper ended %lld ms after the program was killed\n",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed).count()));
}

// Run by the test above: holds its helpers, lists them, and waits to be
// killed.
TEST(ChildProcessTest, DISABLED_HoldsHelpers) {
    const ChildLimits longer{.memoryBytes = 64 << 20, .cpuTime = std::chrono::seconds(60)};
    auto idle = BoundedChild::start(longer, echo);
    auto busy = BoundedChild::start(longer, spin);
    ASSERT_TRUE(idle && busy);
    std::thread([&] { (void)busy->ask("spin", 64); }).detach();
    std::thread([&] { (void)platform::runInBoundedChild(longer, 64, spin, {}); }).detach();
    std::vector<pid_t> helpers;
    ASSERT_TRUE(knot_test::waitUntil([&] {
        helpers = children();
        return helpers.size() >= (serverRunsHere() ? 6u : 3u);
    }));
    std::string line = "helpers";
    for (const pid_t pid : helpers) line += " " + std::to_string(pid);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    for (;;) pause();
}

// ---------------------------------------------------------------- what a helper inherits

namespace {

// The process of a serving child, which stays while the test looks at it.
std::string ownProcess(std::string_view) { return std::to_string(getpid()); }

// The first line of `file` that starts with `name`, past the name.
std::string procField(const std::string& file, const std::string& name) {
    std::istringstream lines(readFileText(file));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(name, 0) == 0) return line.substr(name.size());
    return {};
}

// What a child holds of its surroundings, in words, as /proc shows it from
// outside (its filter refuses the calls that would ask from inside).
std::string describeSurroundings(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::string said;
    std::error_code ec;
    for (const int fd : {0, 1, 2})
        said +=
            std::filesystem::read_symlink(proc + "/fd/" + std::to_string(fd), ec) == "/dev/null" ? "null " : "other ";
    const std::string all = readFileText(proc + "/stat");
    std::istringstream fields(all.substr(all.rfind(')') + 2));
    std::string state, parent, group, session, tty;
    fields >> state >> parent >> group >> session >> tty;
    said += session == std::to_string(pid) ? "own-session " : "shared-session ";
    said += tty == "0" ? "no-terminal " : "terminal ";
    // The hard limits: "<soft> <hard> <unit>".
    const auto hard = [&](const std::string& name) {
        std::istringstream values(procField(proc + "/limits", name));
        std::string soft, limit;
        values >> soft >> limit;
        return limit;
    };
    said += "fsize=" + hard("Max file size") + " nofile=" + hard("Max open files") + " ";
    const auto capabilities = [&](const std::string& name) {
        return std::strtoull(procField(proc + "/status", name).c_str(), nullptr, 16);
    };
    said += capabilities("CapEff:") == 0 && capabilities("CapPrm:") == 0 ? "no-caps" : "caps";
    return said;
}

// A helper's view of the terminal, from /proc: its standard streams and its
// controlling terminal (field 7 of its stat, 0 for none).
std::string procSurroundings(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::string said;
    std::error_code ec;
    for (const int fd : {0, 1})
        said += std::filesystem::read_symlink(proc + "/fd/" + std::to_string(fd), ec).string() + " ";
    std::ifstream stat(proc + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(all.substr(all.rfind(')') + 2));
    std::string state, parent, group, session, tty;
    fields >> state >> parent >> group >> session >> tty;
    return said + "tty=" + tty;
}

// Floods its standard output and error with 100 MiB each (standard error
// only where no sanitizer keeps it), then pushes input into the terminal by
// every way a helper might hold one: what it could do, in words. Its filter
// ends it at the first push (no child may make an ioctl that changes
// anything), after the flood.
std::string pushAndFlood(std::string_view) {
    const std::string chunk(1 << 20, 'z');
    for (int i = 0; i < 100; ++i) {
        if (write(STDOUT_FILENO, chunk.data(), chunk.size()) < 0) break;
        if (!knot_test::kUnderSanitizer && write(STDERR_FILENO, chunk.data(), chunk.size()) < 0) break;
    }
    std::string said;
    const int tty = open("/dev/tty", O_RDONLY | O_CLOEXEC);
    said += tty >= 0 ? "tty " : "no-tty ";
    for (const int fd : {0, 1, 2, tty}) {
        const char c = 'x';
        if (fd >= 0) said += ioctl(fd, TIOCSTI, &c) == 0 ? "pushed " : "refused ";
    }
    if (tty >= 0) close(tty);
    return said;
}

std::uintmax_t fileSize(const std::string& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
}

// Runs a disabled case of this program in a copy of it that stands in a
// session of its own, its standard input `input` (a terminal opened there
// becomes its controlling one), its standard output and error the files
// `output` and `error`: whether it ended by itself, with status 0.
bool runCopy(const std::string& testName, const char* input, const std::string& output, const std::string& error) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input, O_RDWR, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, error.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    std::string filter = "--gtest_filter=" + testName;
    std::string disabled = "--gtest_also_run_disabled_tests";
    std::string self = "/proc/self/exe";
    char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
    pid_t copy = -1;
    const int spawned = posix_spawn(&copy, "/proc/self/exe", &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = -1;
    const bool ended = knot_test::waitUntil([&] { return waitpid(copy, &status, WNOHANG) == copy; });
    if (!ended) {
        kill(copy, SIGKILL);
        waitpid(copy, &status, 0);
    }
    EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return ended;
}

// Reads past the end of a block: a report of AddressSanitizer's.
std::string overflow(std::string_view) {
    auto* block = new char[16];
    const char past = block[std::atoi("16")];
    delete[] block;
    return std::string(1, past);
}

}  // namespace

// Under AddressSanitizer, a child's report reaches the program's standard
// error, which its helpers keep for it.
TEST(ChildProcessTest, UnderAddressSanitizerAChildsReportReachesStandardError) {
    if (!knot_test::kUnderSanitizer || knot_test::kUnderThreadSanitizer) GTEST_SKIP() << "AddressSanitizer's case";
    knot_test::TempDir folder;
    const std::string output = folder.file("stdout"), error = folder.file("stderr");
    ASSERT_TRUE(runCopy("ChildProcessTest.DISABLED_OverflowsInAChild", "/dev/null", output, error));
    EXPECT_NE(readFileText(error).find("ERROR: AddressSanitizer"), std::string::npos)
        << readFileText(error).substr(0, 2000);
    EXPECT_NE(readFileText(output).find("ended: failed (its process died)"), std::string::npos) << readFileText(output);
}

// Run by the test above.
TEST(ChildProcessTest, DISABLED_OverflowsInAChild) {
    const ChildAnswer a = platform::runInBoundedChild(kLimits, 64, overflow, {});
    std::printf("\nended: %s\n", platform::childEndReason(a.end, kLimits).c_str());
    std::fflush(stdout);
}

// Every helper's standard streams are /dev/null and it has no controlling
// terminal; a child stands in a session of its own, may grow no file, holds
// few descriptors and no capability. So do the server and its supervisors,
// where they run, as /proc shows them.
TEST(ChildProcessTest, AHelperHoldsNothingOfTheTerminal) {
    for (const platform::ChildFiles files : {platform::ChildFiles::None, platform::ChildFiles::ReadOnly}) {
        ChildLimits limits = kLimits;
        limits.files = files;
        auto child = BoundedChild::start(limits, ownProcess);
        ASSERT_NE(child, nullptr);
        ChildAnswer a;
        std::thread([&] { a = child->ask("q", 64); }).join();
        ASSERT_TRUE(a) << platform::childEndReason(a.end, limits);
        a.bytes = describeSurroundings(std::stoi(a.bytes));
        // Under a sanitizer, standard error stays: its reports go there.
        EXPECT_EQ(a.bytes.substr(0, a.bytes.find(" fsize")), knot_test::kUnderSanitizer
                                                                 ? "null null other own-session no-terminal"
                                                                 : "null null null own-session no-terminal");
        struct stat error {};
        if (!knot_test::kUnderSanitizer || (fstat(2, &error) == 0 && !S_ISREG(error.st_mode))) {
            EXPECT_NE(a.bytes.find("fsize=0 "), std::string::npos) << a.bytes;
        }
        const std::size_t at = a.bytes.find("nofile=");
        ASSERT_NE(at, std::string::npos);
        EXPECT_LE(std::stoul(a.bytes.substr(at + 7)), 256u) << a.bytes;
        EXPECT_NE(a.bytes.find("no-caps"), std::string::npos) << a.bytes;
    }
    const pid_t server = platform::forkServerProcess();
    if (server <= 0) return;
    EXPECT_EQ(procSurroundings(server), "/dev/null /dev/null tty=0");
    auto serving = BoundedChild::start(kLimits, echo);
    ASSERT_NE(serving, nullptr);
    std::thread([&] { EXPECT_TRUE(serving->ask("q", 8)); }).join();
    const std::vector<int> supervisors = platform::forkServerSupervisors();
    ASSERT_FALSE(supervisors.empty());
    for (const int supervisor : supervisors) EXPECT_EQ(procSurroundings(supervisor), "/dev/null /dev/null tty=0");
}

namespace {

// What each of a process's descriptors names (/proc/<pid>/fd): a file's
// path, "socket:[inode]", "pipe:[inode]", by number.
std::map<int, std::string> descriptorsOf(pid_t pid) {
    std::map<int, std::string> held;
    std::error_code ec;
    const std::filesystem::path folder = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        std::error_code gone;
        const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), gone);
        if (!gone) held[std::stoi(entry.path().filename().string())] = target.string();
    }
    return held;
}

}  // namespace

// A server spawned anew (the old one killed) is a program started apart: it
// holds its standard streams and the control socket it was given, and none
// of the program's descriptors, though the program holds sockets, a pipe, a
// memory file and a file open without close-on-exec (as a library's
// network wake-up may).
TEST(ChildProcessTest, AServerStartedApartHoldsOnlyWhatItWasGiven) {
    if (!serverRunsHere()) GTEST_SKIP() << "no fork server in this process";
    knot_test::TempDir dir;
    int sockets[2] = {-1, -1}, pipeEnds[2] = {-1, -1};
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
    ASSERT_EQ(pipe(pipeEnds), 0);
    const OwnedFile socketA(sockets[0]), socketB(sockets[1]), readEnd(pipeEnds[0]), writeEnd(pipeEnds[1]);
    const OwnedFile memory(memfd_create("the program's memory", 0));
    const OwnedFile file(
        open((std::filesystem::path(dir.path()) / "the program's file").c_str(), O_RDWR | O_CREAT, 0600));
    ASSERT_GE(memory.fd, 0);
    ASSERT_GE(file.fd, 0);
    std::vector<std::string> programs;
    for (const int fd : {socketA.fd, socketB.fd, readEnd.fd, writeEnd.fd, memory.fd, file.fd})
        programs.push_back(descriptorsOf(getpid()).at(fd));

    const pid_t old = platform::forkServerProcess();
    ASSERT_EQ(kill(old, SIGKILL), 0);
    // A question may find the old one dying; the next spawns the program anew.
    ChildAnswer a;
    for (int tries = 0; tries < 3 && !a; ++tries) a = platform::runInBoundedChild(kLimits, 64, echo, "anew");
    ASSERT_EQ(a.bytes, "anew") << platform::childEndReason(a.end, kLimits);
    const pid_t server = platform::forkServerProcess();
    ASSERT_NE(server, old);
    ASSERT_TRUE(spawnedAnew(server)) << server;

    const std::map<int, std::string> held = descriptorsOf(server);
    std::string listed;
    for (const auto& [fd, target] : held) listed += " " + std::to_string(fd) + "=" + target;
    for (const std::string& program : programs)
        for (const auto& [fd, target] : held) EXPECT_NE(target, program) << "the server holds " << fd << ":" << listed;
    // Its standard streams (standard error the program's own under a
    // sanitizer, whose reports go there) and the control socket, and nothing
    // else.
    std::vector<int> numbers;
    for (const auto& [fd, target] : held) numbers.push_back(fd);
    EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2, 200})) << listed;
    const auto at = [&held](int fd) { return held.contains(fd) ? held.at(fd) : "(none)"; };
    EXPECT_EQ(at(0), "/dev/null") << listed;
    EXPECT_EQ(at(1), "/dev/null") << listed;
    EXPECT_EQ(at(2), knot_test::kUnderSanitizer ? descriptorsOf(getpid()).at(2) : "/dev/null") << listed;
    EXPECT_EQ(at(200).rfind("socket:[", 0), 0u) << listed;
}

// A copy of this program whose environment holds the server's variable
// where no spawn of the program's put it (a user's, or one copied from a
// server's): it runs as itself, with its own server answering its
// questions, and the variable is gone from its environment, so nothing it
// starts takes it either.
TEST(ChildProcessTest, TheServersVariableFromOutsideIsIgnored) {
    if (!serverRunsHere()) GTEST_SKIP() << "read only by a program that starts a fork server";
    const std::string values[] = {"1", "", "200", "200:1", "200:" + std::to_string(getpid()), "200:x", "-1:-1"};
    for (const std::string& value : values) {
        SCOPED_TRACE("KNOT_FORK_SERVER=" + value);
        auto copy =
            knot_test::ChildProcess::start("ChildProcessTest.DISABLED_RunsAsItself", {"KNOT_FORK_SERVER=" + value});
        ASSERT_TRUE(copy.started());
        std::optional<std::string> line;
        for (int i = 0; i < 16 && (line = copy.readLine()) && line->rfind("ran ", 0) != 0; ++i) {
        }
        EXPECT_EQ(line.value_or("(nothing)"), "ran as itself; its own server answered; no variable");
        EXPECT_EQ(copy.wait(), 0);
    }
}

// Run by the test above.
TEST(ChildProcessTest, DISABLED_RunsAsItself) {
    const pid_t server = platform::forkServerProcess();
    const ChildAnswer a = platform::runInBoundedChild(kLimits, 64, echo, "answered");
    std::printf("ran %s; %s; %s\n", server > 0 && server != getpid() ? "as itself" : "without a server",
                a.bytes == "answered" ? "its own server answered" : "no answer",
                std::getenv("KNOT_FORK_SERVER") ? "the variable stays" : "no variable");
    std::fflush(stdout);
}

// A copy of this program started from a terminal (a pseudo-terminal the test
// holds, as its controlling terminal and standard input) asks a child to
// push input into it by every way it might and to flood its standard output
// and error: nothing reaches the terminal's input, and at most a few bytes
// the files that stand for the program's streams.
TEST(ChildProcessTest, AChildFromATerminalPushesNothingIntoItAndFloodsNothing) {
    int master = -1, slave = -1;
    char name[128] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    OwnedFile masterFile(master), slaveFile(slave);
    termios raw{};
    ASSERT_EQ(tcgetattr(slave, &raw), 0);
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
    fcntl(slave, F_SETFL, O_NONBLOCK);
    // Where this process may push input itself (as root may), it is read back
    // as pushed: the test sees a push.
    const char mark = 'm';
    if (ioctl(slave, TIOCSTI, &mark) == 0) {
        char back = 0;
        EXPECT_EQ(read(slave, &back, 1), 1);
        EXPECT_EQ(back, 'm');
    }
    knot_test::TempDir folder;
    const std::string output = folder.file("stdout"), error = folder.file("stderr");
    ASSERT_TRUE(runCopy("ChildProcessTest.DISABLED_PushesAndFloodsFromATerminal", name, output, error));
    const std::string said = readFileText(output);
    EXPECT_NE(said.find("said: on a terminal; child: made a system call its filter forbids, and was ended; server: "
                        "none or tty=0"),
              std::string::npos)
        << said.substr(0, 4096);
    EXPECT_LE(fileSize(output), 1u << 20);
    EXPECT_LE(fileSize(error), 1u << 20);
    char pushed[16];
    EXPECT_LT(read(slave, pushed, sizeof pushed), 1) << "input pushed into the terminal";
}

// Run by the test above, from the terminal.
TEST(ChildProcessTest, DISABLED_PushesAndFloodsFromATerminal) {
    pid_t group = 0;
    const bool onTerminal = ioctl(0, TIOCGPGRP, &group) == 0;
    ChildLimits reading = kLimits;
    reading.files = platform::ChildFiles::ReadOnly;
    const ChildAnswer a = platform::runInBoundedChild(reading, 256, pushAndFlood, {});
    const pid_t server = platform::forkServerProcess();
    const std::string serverSaid = server > 0 ? procSurroundings(server) : "none";
    std::printf(
        "\nsaid: %s; child: %s; server: %s\n", onTerminal ? "on a terminal" : "no terminal",
        a ? a.bytes.c_str() : platform::childEndReason(a.end, reading).c_str(),
        serverSaid == "none" || serverSaid.find("tty=0") != std::string::npos ? "none or tty=0" : serverSaid.c_str());
    std::fflush(stdout);
}

// ---------------------------------------------------------------- questions that could not run

namespace {

// The clock the waits before a question is asked again are read on.
std::atomic<std::int64_t> gRetrySeconds{0};
std::chrono::steady_clock::time_point retryClock() {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(gRetrySeconds.load()));
}

// Says it ran (a byte on the pipe sent), then kills itself: to its caller
// it looks like a child killed from outside.
std::string tellAndKillItself(std::string_view) {
    if (!platform::questionFiles().empty()) (void)!write(platform::questionFiles()[0], "r", 1);
    raise(SIGKILL);
    return "alive";
}

}  // namespace

// A question whose own child makes it look as if it could not run is asked
// again only after a wait that doubles each time, and is refused for the run
// at its third such end; no child is made for it meanwhile. Other questions
// are asked as ever.
TEST(ChildProcessTest, AQuestionThatKeepsFailingToRunWaitsLongerThenIsRefused) {
    platform::forgetChildRetries();
    platform::setChildRetryClock(retryClock);
    gRetrySeconds = 1000;
    int pipeEnds[2];
    ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK), 0);
    OwnedFile ran(pipeEnds[0]), tell(pipeEnds[1]);
    const int files[] = {tell.fd};
    // How many children ran the question since the last look.
    const auto runs = [&] {
        char bytes[16];
        const ssize_t n = ::read(ran.fd, bytes, sizeof bytes);
        return n > 0 ? static_cast<int>(n) : 0;
    };
    const auto ask = [&] {
        return platform::runInBoundedChild(kLimits, 64, tellAndKillItself, "q", nullptr, files).end;
    };
    const std::int64_t first = platform::kChildFirstRetryWait.count();
    struct Step {
        std::int64_t at;  // seconds after the first ask
        ChildEnd end;
        int runs;
    };
    const Step steps[] = {
        {0, ChildEnd::Killed, 1},
        {0, ChildEnd::NotAskedYet, 0},
        {first - 1, ChildEnd::NotAskedYet, 0},
        {first, ChildEnd::Killed, 1},
        {first + 2 * first - 1, ChildEnd::NotAskedYet, 0},
        {first + 2 * first, ChildEnd::NeverRan, 1},
        {100 * first, ChildEnd::NeverRan, 0},
    };
    {
        platform::LogCapture capture;
        for (const Step& step : steps) {
            SCOPED_TRACE(step.at);
            gRetrySeconds = 1000 + step.at;
            const ChildEnd end = ask();
            EXPECT_EQ(end, step.end) << platform::childEndReason(end, kLimits);
            EXPECT_EQ(runs(), step.runs);
        }
        EXPECT_TRUE(capture.contains("could not run 3 times")) << capture.lines().size();
    }
    EXPECT_FALSE(platform::childCouldNotRun(ChildEnd::NeverRan));
    // The same question asked from several threads at once, all of whose
    // children kill themselves, counts once.
    platform::forgetChildRetries();
    std::vector<std::thread> askers;
    std::atomic<int> killed{0};
    for (int i = 0; i < 3; ++i) askers.emplace_back([&] { killed += ask() == ChildEnd::Killed; });
    for (std::thread& asker : askers) asker.join();
    EXPECT_GE(killed.load(), 1);
    gRetrySeconds += first;
    EXPECT_EQ(ask(), ChildEnd::Killed) << "counted more than once";
    platform::forgetChildRetries();
    // Another question runs.
    EXPECT_EQ(platform::runInBoundedChild(kLimits, 64, echo, "other").bytes, "other");
    platform::setChildRetryClock(nullptr);
    platform::forgetChildRetries();
    EXPECT_TRUE(nothingLeft());
}

// A question is held by what its caller asks about, when the caller says
// it: the same picture whose bytes change at each download waits as one
// question, and is refused at its third end; another asked about runs.
TEST(ChildProcessTest, AQuestionIsHeldByWhatItsCallerAsksAbout) {
    platform::forgetChildRetries();
    platform::setChildRetryClock(retryClock);
    gRetrySeconds = 1000;
    const auto ask = [](const std::string& bytes, std::string_view identity) {
        return platform::runInBoundedChild(kLimits, 64, tellAndKillItself, bytes, nullptr, {}, identity).end;
    };
    const std::int64_t first = platform::kChildFirstRetryWait.count();
    EXPECT_EQ(ask("download 1", "https://example.test/p.png"), ChildEnd::Killed);
    EXPECT_EQ(ask("download 2", "https://example.test/p.png"), ChildEnd::NotAskedYet);
    EXPECT_EQ(ask("download 3", "https://example.test/other.png"), ChildEnd::Killed);
    gRetrySeconds += first;
    EXPECT_EQ(ask("download 4", "https://example.test/p.png"), ChildEnd::Killed);
    gRetrySeconds += 2 * first;
    EXPECT_EQ(ask("download 5", "https://example.test/p.png"), ChildEnd::NeverRan);
    EXPECT_EQ(ask("download 6", "https://example.test/p.png"), ChildEnd::NeverRan);
    // Without an identity, the bytes are the question.
    EXPECT_EQ(ask("download 7", {}), ChildEnd::Killed);
    EXPECT_EQ(ask("download 8", {}), ChildEnd::Killed);
    EXPECT_EQ(ask("download 7", {}), ChildEnd::NotAskedYet);
    platform::setChildRetryClock(nullptr);
    platform::forgetChildRetries();
    EXPECT_TRUE(nothingLeft());
}

// ---------------------------------------------------------------- what a child may read

namespace {

// Lists the folder it is asked about: how many names it holds.
std::string listTheFolder(std::string_view path) {
    DIR* folder = opendir(std::string(path).c_str());
    if (!folder) return result("opendir", -1);
    int names = 0;
    while (const dirent* entry = readdir(folder)) names += entry->d_name[0] != '.';
    closedir(folder);
    return "listed " + std::to_string(names);
}

// Makes a nameless file in the folder it is asked about.
std::string makeANamelessFile(std::string_view path) {
    return result("O_TMPFILE", open(std::string(path).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
}

// Opens the path it is asked about, and says what came of it.
std::string tryToRead(std::string_view question) {
    const int fd = open(std::string(question).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "refused";
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    close(fd);
    return n >= 0 ? "read" : "unreadable";
}

}  // namespace

// A child that reads files reads beneath the system's folders and the
// folders its question was sent with, and nothing else: not a file of a
// home folder, not its caller's memory, not the machine's settings.
TEST(ChildProcessTest, AChildThatReadsFilesReadsOnlyWhereItIsLet) {
    if (syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U /* the version */) <= 0)
        GTEST_SKIP() << "this kernel cannot bound what a child reads";
    knot_test::TempDir home, page;
    std::ofstream(home.file("secret.txt")) << "the user's";
    std::ofstream(page.file("picture.png")) << "the page's";
    OwnedFile folder(open(page.str().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(folder.fd, 0);
    const int files[] = {folder.fd};
    ChildLimits reading = kLimits;
    reading.files = platform::ChildFiles::ReadOnly;
    const std::pair<std::string, const char*> rows[] = {
        {page.file("picture.png"), "read"},
        {"/usr/lib/os-release", "read"},
        {home.file("secret.txt"), "refused"},
        {"/proc/" + std::to_string(getpid()) + "/mem", "refused"},
        {"/proc/" + std::to_string(getpid()) + "/environ", "refused"},
        {"/etc/passwd", "refused"},
    };
    for (const auto& [path, said] : rows) {
        SCOPED_TRACE(path);
        const ChildAnswer a = platform::runInBoundedChild(reading, 64, tryToRead, path, nullptr, files);
        ASSERT_TRUE(a) << platform::childEndReason(a.end, reading);
        EXPECT_EQ(a.bytes, said);
    }
    // Without the folder, the page's file is refused too.
    EXPECT_EQ(platform::runInBoundedChild(reading, 64, tryToRead, page.file("picture.png")).bytes, "refused");
}

// A child that reads files lists a folder (the font library rescans its
// folders), and makes no nameless file there, which opens the folder too;
// a child that may open nothing is ended for opening the folder.
TEST(ChildProcessTest, AChildThatReadsFilesListsFoldersButMakesNoFileInThem) {
    knot_test::TempDir fonts;
    std::ofstream(fonts.file("face.ttf")) << "a face";
    OwnedFile folder(open(fonts.str().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(folder.fd, 0);
    const int files[] = {folder.fd};
    ChildLimits reading = kLimits;
    reading.files = platform::ChildFiles::ReadOnly;
    const ChildAnswer listed = platform::runInBoundedChild(reading, 64, listTheFolder, fonts.str(), nullptr, files);
    ASSERT_TRUE(listed) << platform::childEndReason(listed.end, reading);
    EXPECT_EQ(listed.bytes, "listed 1");
    const ChildAnswer made = platform::runInBoundedChild(reading, 64, makeANamelessFile, fonts.str(), nullptr, files);
    EXPECT_EQ(made.end, ChildEnd::Forbidden) << platform::childEndReason(made.end, reading) << ": " << made.bytes;
    // Under a sanitizer every child reads, as its runtime does.
    const ChildAnswer refused = platform::runInBoundedChild(kLimits, 64, listTheFolder, fonts.str());
    EXPECT_EQ(refused.end, knot_test::kUnderSanitizer ? ChildEnd::Answered : ChildEnd::Forbidden)
        << platform::childEndReason(refused.end, kLimits) << ": " << refused.bytes;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(fonts.path()), {}), 1);
}

namespace {

// Takes a megabyte in blocks the C library's allocator carves from its
// heap, then gives it back: in a child made from a worker thread, that
// thread's heap, which the allocator shrinks.
std::string takeAndGiveBack(std::string_view) {
    constexpr std::size_t kBlock = 64 << 10;
    std::vector<void*> blocks;
    for (int i = 0; i < 16; ++i) {
        void* block = std::malloc(kBlock);
        if (!block) return "no memory";
        std::memset(block, 1, kBlock);
        asm volatile("" : : "r"(block) : "memory");
        blocks.push_back(block);
    }
    for (auto block = blocks.rbegin(); block != blocks.rend(); ++block) std::free(*block);
    return "given back";
}

}  // namespace

// A child made from a worker thread (as a library's caller without a fork
// server makes them) answers as one made from the main thread does, though
// the allocator reads a setting of the machine as it first shrinks that
// thread's heap. In a copy of this program, which has shrunk none before.
TEST(ChildProcessTest, AChildMadeFromAWorkerThreadGivesMemoryBack) {
    auto copy = knot_test::ChildProcess::start("ChildProcessTest.DISABLED_GivesMemoryBackFromAWorkerThread", {});
    ASSERT_TRUE(copy.started());
    std::optional<std::string> line;
    for (int i = 0; i < 8 && (line = copy.readLine()) && line->rfind("from a worker", 0) != 0; ++i) {
    }
    EXPECT_EQ(line.value_or("(nothing)"), "from a worker thread: given back");
    EXPECT_EQ(copy.wait(), 0);
}

// Run by the test above.
TEST(ChildProcessTest, DISABLED_GivesMemoryBackFromAWorkerThread) {
    ChildAnswer a;
    std::thread([&] { a = platform::runInBoundedChild(kLimits, 64, takeAndGiveBack, {}); }).join();
    std::printf("from a worker thread: %s\n", a ? a.bytes.c_str() : platform::childEndReason(a.end, kLimits).c_str());
    std::fflush(stdout);
}

// ---------------------------------------------------------------- a kernel without Landlock

namespace {

// A copy of this program that finds no Landlock (kNoLandlock in its
// environment): the kernel's Landlock calls fail from before its fork
// server starts on (before main, while it has one thread), as on a kernel
// without it.
constexpr const char* kNoLandlock = "KNOT_TEST_NO_LANDLOCK=1";

bool hideLandlock() {
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (!filter) return false;
    bool hidden = seccomp_attr_set(filter, SCMP_FLTATR_CTL_TSYNC, 1) == 0;
    for (const int call :
         {SCMP_SYS(landlock_create_ruleset), SCMP_SYS(landlock_add_rule), SCMP_SYS(landlock_restrict_self)})
        hidden = hidden && seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), call, 0) == 0;
    hidden = hidden && seccomp_load(filter) == 0;
    seccomp_release(filter);
    return hidden;
}

const bool kStartedWithoutLandlock =
    std::getenv("KNOT_TEST_NO_LANDLOCK") && hideLandlock() && platform::startForkServer();

}  // namespace

// Where the kernel cannot bound what a child reads, the program says so
// once, however many questions the fork server's supervisors run for it.
TEST(ChildProcessTest, WithoutLandlockTheProgramSaysSoOnce) {
    // A server started before main would start before the copy's filter.
    if (serverRunsHere()) GTEST_SKIP() << "run by the program without a fork server of its own";
    auto copy = knot_test::ChildProcess::start("ChildProcessTest.DISABLED_AsksWithoutLandlock", {kNoLandlock});
    ASSERT_TRUE(copy.started());
    std::optional<std::string> line;
    for (int i = 0; i < 8 && (line = copy.readLine()) && line->rfind("without Landlock", 0) != 0; ++i) {
    }
    EXPECT_EQ(line.value_or("(nothing)"), "without Landlock: 3 answered, said 1 time");
    EXPECT_EQ(copy.wait(), 0);
}

// Run by the test above, in a copy with a fork server and no Landlock.
TEST(ChildProcessTest, DISABLED_AsksWithoutLandlock) {
    ASSERT_TRUE(kStartedWithoutLandlock);
    ASSERT_GT(platform::forkServerProcess(), 0);
    ChildLimits reading = kLimits;
    reading.files = platform::ChildFiles::ReadOnly;
    platform::LogCapture log;
    int answered = 0;
    for (int i = 0; i < 3; ++i)
        answered += platform::runInBoundedChild(reading, 64, echo, std::to_string(i)).bytes == std::to_string(i);
    const auto lines = log.lines();
    const auto said = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("this kernel cannot bound what a child reads") != std::string::npos;
    });
    std::printf("without Landlock: %d answered, said %d time%s\n", answered, static_cast<int>(said),
                said == 1 ? "" : "s");
    std::fflush(stdout);
}

// ---------------------------------------------------------------- stopped helpers, told apart

// A supervisor stopped as soon as it appears (before it says its number, or
// after: either way) is ended for itself, and the server stays; a server
// stopped before a question is ended as a stopped server, and replaced.
// Each end's line says which it was.
TEST(ChildProcessMisbehaviour, AStoppedSupervisorIsToldFromAStoppedServer) {
    if (!serverRunsHere()) GTEST_SKIP() << "no fork server in this process";
    const ChildLimits quick{
        .memoryBytes = kLimits.memoryBytes,
        .cpuTime = std::chrono::milliseconds(static_cast<long>(knot_test::childCpuBudget(0.1) * 1000))};
    {
        const pid_t server = platform::forkServerProcess();
        std::atomic<bool> asked{false};
        // A supervisor of an earlier question may still be ending: it is not this question's.
        std::vector<int> stopped = platform::forkServerSupervisors();
        const auto earlier = static_cast<std::ptrdiff_t>(stopped.size());
        std::thread stopper([&] {
            while (!asked)
                for (const int supervisor : platform::forkServerSupervisors())
                    if (std::find(stopped.begin(), stopped.end(), supervisor) == stopped.end() &&
                        kill(supervisor, SIGSTOP) == 0)
                        stopped.push_back(supervisor);
        });
        platform::LogCapture log;
        // The child works to its bound meanwhile: the stopper has time.
        const ChildAnswer a = platform::runInBoundedChild(quick, 64, spin, "stopped supervisor");
        asked = true;
        stopper.join();
        stopped.erase(stopped.begin(), stopped.begin() + earlier);
        for (const int supervisor : stopped) kill(supervisor, SIGCONT);
        EXPECT_EQ(a.end, ChildEnd::DeadlinePassed) << platform::childEndReason(a.end, quick);
        ASSERT_FALSE(stopped.empty());
        EXPECT_TRUE(std::any_of(stopped.begin(), stopped.end(), [&](int supervisor) {
            return log.contains("a question's supervisor (process " + std::to_string(supervisor) +
                                ") stood stopped past the question's deadline");
        })) << (log.lines().empty() ? "" : log.lines().front());
        EXPECT_FALSE(log.contains("fork server: gone"));
        EXPECT_EQ(platform::forkServerProcess(), server);
    }
    {
        const pid_t server = platform::forkServerProcess();
        ASSERT_EQ(kill(server, SIGSTOP), 0);
        platform::LogCapture log;
        const ChildAnswer a = platform::runInBoundedChild(quick, 64, echo, "stopped server");
        EXPECT_EQ(a.end, ChildEnd::DeadlinePassed) << platform::childEndReason(a.end, quick);
        EXPECT_TRUE(log.contains("fork server: gone (it stood stopped past a question's deadline)"))
            << (log.lines().empty() ? "" : log.lines().front());
        EXPECT_FALSE(log.contains("supervisor"));
    }
    EXPECT_EQ(platform::runInBoundedChild(kLimits, 64, echo, "next").bytes, "next");
    EXPECT_TRUE(nothingLeft()) << children().size();
}

}  // namespace child_process_test_cpp
