#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/ChildProcess.h"
#include "platform/foundation/Log.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace fork_server_test_cpp {
namespace {

// The server is started before the test program's main, while it has one
// thread, as the game's main starts it first thing.
const bool kServerStarted = platform::startForkServer();

using platform::ChildAnswer;
using platform::ChildLimits;

const ChildLimits kLimits{
    .memoryBytes = 64 << 20,
    .cpuTime = std::chrono::milliseconds(static_cast<long>(knot_test::childCpuBudget(0.5) * 1000))};

// Whether a process has ended (a zombie no one reaps has).
bool hasEnded(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("State:", 0) == 0) return line.find('Z') != std::string::npos;
    return true;
}

// Warmed once in the server; the program's own copy stays cold.
int gWarmth = 0;
void warm() { gWarmth = 42; }
std::string warmth(std::string_view) { return std::to_string(gWarmth); }

std::string echo(std::string_view question) { return std::string(question); }

std::string spin(std::string_view) {
    for (unsigned long i = 0;; ++i) asm volatile("" : : "r"(i));
}

bool serverRuns() { return kServerStarted && platform::forkServerProcess() > 0; }

// The kernel's version of Landlock; 0 where it has none.
int landlockVersion() {
    const long version = syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U /* the version */);
    return version > 0 ? static_cast<int>(version) : 0;
}

// A value above the 32 bits the kernel reads of an int argument: the kernel
// sees the plain value.
constexpr unsigned long long kHighBit = 1ULL << 32;

// Run as a warmer, in the server under its filter: each call reaches for
// the program (the server's parent), and what came of it is kept for the
// server's children to tell. The signals are of signal 0, which only asks
// whether the program is there.
std::string gReached;
void reachForTheProgram() {
    const pid_t program = getppid();
    const auto said = [](const char* what, long returned) {
        const bool refused = returned < 0 && (errno == EPERM || errno == EACCES);
        gReached += std::string(what) + (refused ? " refused; " : " went through; ");
    };
    const rlimit five{5, 5};
    said("prlimit", prlimit(program, RLIMIT_NOFILE, &five, nullptr));
    said("setpriority", setpriority(PRIO_PROCESS, static_cast<id_t>(program), 19));
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    said("sched_setaffinity", sched_setaffinity(program, sizeof one, &one));
    const sched_param none{};
    said("sched_setscheduler", sched_setscheduler(program, SCHED_IDLE, &none));
    // ioprio_set(IOPRIO_WHO_PROCESS, program, the idle class).
    said("ioprio_set", syscall(SYS_ioprio_set, 1, program, 3 << 13));
    // Calls whose command has a high bit set (on /dev/null, which is no
    // terminal: a TIOCSTI that passes fails there with another error).
    const int file = open("/dev/null", O_RDONLY | O_CLOEXEC);
    said("F_SETOWN", syscall(SYS_fcntl, file, kHighBit | F_SETOWN, program));
    said("F_SETSIG", syscall(SYS_fcntl, file, kHighBit | F_SETSIG, SIGKILL));
    const char c = 'x';
    said("TIOCSTI", syscall(SYS_ioctl, file, kHighBit | TIOCSTI, &c));
    close(file);
    said("prctl", syscall(SYS_prctl, kHighBit | PR_SET_DUMPABLE, 1, 0, 0, 0));
    // Other processes: every process, the program's signals and memory.
    said("kill of every process", kill(-1, 0));
    said("kill", kill(program, 0));
    said("tgkill", syscall(SYS_tgkill, program, program, 0));
    const int handle = static_cast<int>(syscall(SYS_pidfd_open, program, 0));
    said("pidfd_send_signal", handle < 0 ? handle : syscall(SYS_pidfd_send_signal, handle, 0, nullptr, 0));
    if (handle >= 0) close(handle);
    const int memory = open(("/proc/" + std::to_string(program) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    said("the program's memory", memory);
    if (memory >= 0) close(memory);
}
std::string reached(std::string_view) { return gReached; }

}  // namespace

// Children are the server's, and what the server was warmed with they have;
// the program itself stays as it was.
TEST(ForkServerTest, ChildrenAreTheServersAndInheritItsWarmth) {
    if (!serverRuns()) GTEST_SKIP() << "no fork server in this process";
    platform::warmChildren(warm);
    EXPECT_EQ(gWarmth, 0);
    EXPECT_EQ(platform::runInBoundedChild(kLimits, 64, warmth, {}).bytes, "42");
    auto serving = platform::BoundedChild::start(kLimits, warmth);
    ASSERT_NE(serving, nullptr);
    std::thread([&] { EXPECT_EQ(serving->ask("q", 64).bytes, "42"); }).join();
    // Its supervisor is the one the server runs (once the one-off question's
    // has ended), and the parent of its child.
    EXPECT_TRUE(knot_test::waitUntil([] { return platform::forkServerSupervisors().size() == 1; }))
        << platform::forkServerSupervisors().size();
    auto parent = platform::BoundedChild::start(kLimits, [](std::string_view) { return std::to_string(getppid()); });
    ASSERT_NE(parent, nullptr);
    std::thread([&] {
        const std::string said = parent->ask("q", 64).bytes;
        const std::vector<int> now = platform::forkServerSupervisors();
        EXPECT_EQ(now.size(), 2u);
        EXPECT_NE(std::find(now.begin(), now.end(), std::atoi(said.c_str())), now.end()) << said;
    }).join();
}

// The server's own filter keeps it from the program's limits and
// scheduling, as a child's does, however a call names its command; and its
// Landlock domain from the program's memory (and signals, where the kernel
// bounds them): each call fails, and the program is as it was.
TEST(ForkServerTest, TheServerReachesNothingOfTheProgram) {
    if (!serverRuns()) GTEST_SKIP() << "no fork server in this process";
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    errno = 0;
    const int priority = getpriority(PRIO_PROCESS, 0);
    cpu_set_t affinity;
    CPU_ZERO(&affinity);
    sched_getaffinity(0, sizeof affinity, &affinity);
    const int scheduler = sched_getscheduler(0);
    platform::warmChildren(reachForTheProgram);
    const int landlock = landlockVersion();
    std::string expected =
        "prlimit refused; setpriority refused; sched_setaffinity refused; sched_setscheduler refused; "
        "ioprio_set refused; F_SETOWN refused; F_SETSIG refused; TIOCSTI refused; prctl refused; kill of every "
        "process refused; ";
    const std::string signals = "kill refused; tgkill refused; pidfd_send_signal refused; ";
    expected += landlock >= 6 ? signals : "kill went through; tgkill went through; pidfd_send_signal went through; ";
    expected += landlock >= 1 ? "the program's memory refused; " : "the program's memory went through; ";
    std::printf("Landlock %d\n", landlock);
    EXPECT_EQ(platform::runInBoundedChild(kLimits, 1024, reached, {}).bytes, expected);
    rlimit filesAfter{};
    getrlimit(RLIMIT_NOFILE, &filesAfter);
    EXPECT_EQ(filesAfter.rlim_cur, files.rlim_cur);
    EXPECT_EQ(filesAfter.rlim_max, files.rlim_max);
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), priority);
    cpu_set_t affinityAfter;
    CPU_ZERO(&affinityAfter);
    sched_getaffinity(0, sizeof affinityAfter, &affinityAfter);
    EXPECT_TRUE(CPU_EQUAL(&affinity, &affinityAfter));
    EXPECT_EQ(sched_getscheduler(0), scheduler);
}

// A program killed takes its server, the server's supervisors and their
// children with it.
TEST(ForkServerTest, AProgramKilledLeavesNoProcessBehind) {
    if (!serverRuns()) GTEST_SKIP() << "no fork server in this process";
    auto program = knot_test::ChildProcess::start("ForkServerTest.DISABLED_HoldsChildren", {});
    ASSERT_TRUE(program.started());
    std::optional<std::string> line;
    // Past the test framework's own lines.
    for (int i = 0; i < 8 && (line = program.readLine()) && line->rfind("processes", 0) != 0; ++i) {
    }
    ASSERT_TRUE(line && line->rfind("processes", 0) == 0) << line.value_or("(nothing)");
    std::istringstream listed(line->substr(9));
    std::vector<pid_t> processes;
    for (pid_t pid; listed >> pid;) processes.push_back(pid);
    EXPECT_EQ(processes.size(), 5u);  // the server, two supervisors and their children
    EXPECT_TRUE(program.kill());
    for (const pid_t pid : processes) EXPECT_TRUE(knot_test::waitUntil([&] { return hasEnded(pid); })) << pid;
}

// Run by the test above: holds an idle serving child and one at work, then
// lists the processes under it and waits to be killed.
TEST(ForkServerTest, DISABLED_HoldsChildren) {
    const ChildLimits longer{.memoryBytes = 64 << 20, .cpuTime = std::chrono::seconds(60)};
    auto idle = platform::BoundedChild::start(longer, echo);
    auto busy = platform::BoundedChild::start(longer, spin);
    ASSERT_TRUE(idle && busy);
    std::thread([&] { (void)busy->ask("spin", 64); }).detach();
    std::vector<pid_t> processes;
    ASSERT_TRUE(knot_test::waitUntil([&] {
        processes.clear();
        std::vector<pid_t> parents{getpid()};
        while (!parents.empty()) {
            const pid_t parent = parents.back();
            parents.pop_back();
            std::ifstream list("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
            for (pid_t pid; list >> pid;) processes.push_back(pid), parents.push_back(pid);
        }
        return processes.size() == 5;
    }));
    std::string line = "processes";
    for (const pid_t pid : processes) line += " " + std::to_string(pid);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    for (;;) pause();
}

// A Ctrl-C in the terminal (SIGINT to the program's process group) is the
// program's alone: the server and everything below it stand in a group of
// their own, and the question in progress answers.
TEST(ForkServerTest, ACtrlCIsTheProgramsAlone) {
    if (!serverRuns()) GTEST_SKIP() << "no fork server in this process";
    auto program = knot_test::ChildProcess::start("ForkServerTest.DISABLED_AsksThroughACtrlC", {});
    ASSERT_TRUE(program.started());
    std::optional<std::string> line;
    for (int i = 0; i < 8 && (line = program.readLine()) && line->rfind("ended", 0) != 0; ++i) {
    }
    EXPECT_EQ(line.value_or("(nothing)"), "ended answered survived");
    EXPECT_EQ(program.wait(), 0);
}

// Waits until it is told to go (a byte on the second file sent), working
// meanwhile, after saying it is ready on the first.
std::string workUntilToldToGo(std::string_view) {
    const auto files = platform::questionFiles();
    if (files.size() != 2 || write(files[0], "r", 1) != 1) return "no files";
    fcntl(files[1], F_SETFL, O_NONBLOCK);
    for (char go; read(files[1], &go, 1) != 1;) {
    }
    return "survived";
}

// Run by the test above: in a process group of its own, as a program started
// from a terminal is, it sends its group SIGINT while a question is worked
// on, and says how the question ended.
TEST(ForkServerTest, DISABLED_AsksThroughACtrlC) {
    ASSERT_EQ(setpgid(0, 0), 0);
    struct sigaction handled {};
    handled.sa_handler = [](int) {};
    sigaction(SIGINT, &handled, nullptr);
    int ready[2], go[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    const ChildLimits longer{.memoryBytes = 64 << 20, .cpuTime = std::chrono::seconds(60)};
    ChildAnswer a;
    std::thread asker([&] {
        const int files[] = {ready[1], go[0]};
        a = platform::runInBoundedChild(longer, 64, workUntilToldToGo, {}, nullptr, files);
    });
    char r;
    ASSERT_EQ(read(ready[0], &r, 1), 1);
    ASSERT_EQ(kill(0, SIGINT), 0);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    asker.join();
    std::printf("ended %s %s\n", a ? "answered" : platform::childEndReason(a.end, longer).c_str(), a.bytes.c_str());
    std::fflush(stdout);
}

// The main thread of a program with a large working set, writing it all the
// while, is not held up by children of the server as it is by children
// forked from it: after a fork of the writer, each page it writes is first
// copied, in a fault of its own. Once the server is gone (said once in the
// log), a new one is spawned as the program itself, never forked from it, and
// costs the writer no copies either. The faults are counted, not timed: a
// busy machine takes the writer off its core whatever it waits for.
TEST(ForkServerRespawn, ALargeWriterIsNotHeldUpByTheServersChildren) {
    if (!serverRuns()) GTEST_SKIP() << "no fork server in this process";
    if (knot_test::kUnderSanitizer) GTEST_SKIP() << "the sanitizers' shadow memory is written and copied too";
    constexpr std::size_t kWorkingSet = std::size_t{200} << 20, kPage = 4096;
    constexpr long kPages = kWorkingSet / kPage;
    std::vector<char> memory(kWorkingSet, 1);
    // Small pages, so that a copy is a fault per page written.
    const auto first = reinterpret_cast<std::uintptr_t>(memory.data()) / kPage * kPage;
    madvise(reinterpret_cast<void*>(first), memory.data() + memory.size() - reinterpret_cast<char*>(first),
            MADV_NOHUGEPAGE);
    auto writeAll = [&] {
        for (std::size_t at = 0; at < memory.size(); at += kPage) ++memory[at];
    };
    writeAll();
    // The faults this thread took writing every page of the working set
    // while `children` questions (or plain forks of this process) were made
    // on another thread, and once more after.
    auto faultsWhileWriting = [&](int children, bool forkHere) {
        std::atomic<bool> done{false};
        std::thread asker([&] {
            for (int i = 0; i < children; ++i) {
                if (!forkHere) {
                    EXPECT_TRUE(platform::runInBoundedChild(kLimits, 64, echo, "decoded"));
                    continue;
                }
                const pid_t pid = fork();
                if (pid == 0) _exit(0);
                waitpid(pid, nullptr, 0);
            }
            done = true;
        });
        rusage before{}, after{};
        getrusage(RUSAGE_THREAD, &before);
        while (!done) writeAll();
        writeAll();
        getrusage(RUSAGE_THREAD, &after);
        asker.join();
        return (after.ru_minflt - before.ru_minflt) + (after.ru_majflt - before.ru_majflt);
    };
    const long throughServer = faultsWhileWriting(10, false);
    const long forked = faultsWhileWriting(1, true);

    platform::LogCapture capture;
    const pid_t server = platform::forkServerProcess();
    ASSERT_EQ(kill(server, SIGKILL), 0);
    ASSERT_TRUE(knot_test::waitUntil([&] { return hasEnded(server); }));
    const long throughNewServer = faultsWhileWriting(10, false);
    const pid_t newServer = platform::forkServerProcess();
    EXPECT_GT(newServer, 0);
    EXPECT_NE(newServer, server);
    const auto lines = capture.lines();
    auto said = [&](const char* what) {
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.find(what) != std::string::npos; });
    };
    EXPECT_EQ(said("fork server: gone"), 1);
    EXPECT_EQ(said("fork server: started anew"), 1);
    std::printf(
        "faults of the writer (%ld pages): children of the server %ld, of a new server %ld, a fork of the "
        "writer %ld\n",
        kPages, throughServer, throughNewServer, forked);
    // A fork of the writer copies every page it writes after; the server's
    // children copy none of them (the kernel may move a page now and then).
    EXPECT_GT(forked, kPages / 2);
    EXPECT_LT(throughServer, kPages / 100);
    EXPECT_LT(throughNewServer, kPages / 100);
}

}  // namespace fork_server_test_cpp
