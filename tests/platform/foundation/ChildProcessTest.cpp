#include "platform/foundation/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/TestSupport.h"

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
// zombies too: the fork server's children, not the server itself.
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
                if (pid != platform::forkServerProcess()) found.push_back(pid);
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
// the caller) and the third (a pipe back to it), and says what it got.
std::string useTheFilesSent(std::string_view) {
    const auto files = platform::questionFiles();
    if (files.size() != 3) return "files: " + std::to_string(files.size());
    const std::string read = readAt(files[0], 64);
    const std::string shared = "shared " + read;
    if (pwrite(files[1], shared.data(), shared.size(), 0) != static_cast<ssize_t>(shared.size())) return "no memory";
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
        {ChildEnd::Answered, false},      {ChildEnd::OutOfTime, false}, {ChildEnd::OutOfMemory, false},
        {ChildEnd::OutOfStack, false},    {ChildEnd::Crashed, false},   {ChildEnd::AnswerTooLong, false},
        {ChildEnd::Forbidden, false},     {ChildEnd::Stuck, true},      {ChildEnd::NoProgress, true},
        {ChildEnd::DeadlinePassed, true}, {ChildEnd::Killed, true},     {ChildEnd::CouldNotStart, true},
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
        const ChildAnswer a = platform::runInBoundedChild(longer, 64, tellAndSpin, {}, nullptr, files);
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

    child = BoundedChild::start(kLimits, [](std::string_view question) -> std::string {
        if (question == "spin") return spin();
        return "fine";
    });
    ASSERT_NE(child, nullptr);
    std::thread([&] {
        EXPECT_TRUE(child->ask("one", 64));
        EXPECT_EQ(child->ask("spin", 64).end, ChildEnd::OutOfTime);
        EXPECT_FALSE(child->isRunning());
    }).join();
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

}  // namespace child_process_test_cpp
