#include "platform/widgets/HTMLDocument.h"

#include <cairo.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/foundation/ChildProcess.h"
#include "platform/foundation/Log.h"
#include "platform/widgets/DrawnView.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace html_document_test_cpp {

using namespace platform;
using R = HTMLDocument::Refusal;

namespace {

std::string repeated(const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

// `n` pieces, each `before` + its number + `after`.
std::string numbered(const std::string& before, const std::string& after, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += before + std::to_string(i) + after;
    return out;
}

std::string attributes(int n) { return numbered(" a", "", n); }

// Boxes of `style` that shrink to what they hold, each holding a block a
// little narrower than the one around it.
std::string narrowing(const std::string& style, int depth) {
    return numbered("<div style=\"" + style + "\"><div style=\"height:1px;width:", "px\"></div>", depth) + "x" +
           repeated("</div>", depth);
}

double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double residentBytes() {
    long pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// The first page a process shows finds the installed fonts, as the first
// text it measures would: done before anything is measured.
void findFonts() {
    static const bool found = HTMLDocument::parse("<p>x <b>y</b> <i>z</i></p>", 320) != nullptr;
    ASSERT_TRUE(found);
}

// What the caller may spend on a page, and grow by; the sanitizer builds'
// larger processes take twice as long to fork, and ThreadSanitizer's fork
// (which stops the process's threads) took 0.7 s in a run of every suite.
// A draw is bounded by its own time, longer in the sanitizer builds, whose
// code is slower.
constexpr double kCallerSeconds = knot_test::kUnderThreadSanitizer ? 1.0 : knot_test::kUnderSanitizer ? 0.5 : 0.25;
const double kDrawSeconds =
    1.25 * std::chrono::duration<double>(PageDrawing::kMaxDrawTime * PageDrawing::kInstrumentedSlowdown).count();
constexpr double kCallerGrowth = 100e6;

// A PNG of one colour.
void writeSolidPNG(const std::string& path, int width, int height) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 0, 0.5, 1);
    cairo_paint(cr);
    cairo_destroy(cr);
    ASSERT_EQ(cairo_surface_write_to_png(surface, path.c_str()), CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(surface);
}

// Draws a band of the page, 1024 points from `top`, at twice its size: the
// processor time it took.
double drawBand(const HTMLDocument& doc, double top) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 640, 2048);
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, 2, 2);
    Canvas canvas(cr, 2);
    const double before = threadSeconds();
    doc.draw(canvas, {0, -top}, Rect{{0, top}, {320, 1024}});
    const double spent = threadSeconds() - before;
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    return spent;
}

// The bound a refusal names.
std::string boundOf(R refusal) {
    switch (refusal) {
        case R::TooLarge: return std::to_string(HTMLDocument::kMaxBytes);
        case R::TooDeep: return std::to_string(HTMLDocument::kMaxDepth);
        case R::TooMuchLayout: return std::to_string(HTMLDocument::kMaxLayoutTime.count());
        case R::TooMuchMemory: return std::to_string(HTMLDocument::kMaxLayoutMemory);
        case R::DrawingTooLarge: return std::to_string(HTMLDocument::kMaxDrawingBytes);
        default: return "no bound";
    }
}

// A page of a family at size n (a count of its repeated part).
struct Family {
    const char* name;
    std::function<std::string(int)> page;
};

// The families, each at the size whose double is the largest that fits
// the size bound, and at that double.
std::vector<Family> families(const std::string& imageFolder) {
    return {
        {"floats piled down the page",
         [](int n) { return "<style>i{float:left;width:300px;height:2px}</style>" + repeated("<i></i>", n); }},
        {"one element with many distinct attributes", [](int n) { return "<b" + attributes(n) + ">x</b>"; }},
        {"bold elements of 100 attributes left open in every paragraph",
         [](int n) { return numbered("<p><b id=", attributes(100) + ">x", n); }},
        {"nested @media blocks",
         [](int n) { return "<style>" + repeated("@media{", n) + "p{color:red}" + repeated("}", n) + "</style><p>x"; }},
        {"nested blocks", [](int n) { return repeated("<div>", n) + "x"; }},
        {"nested tables", [](int n) { return repeated("<table><tr><td>", n) + "x"; }},
        {"blocks nested as table cells by style",
         [](int n) { return repeated("<div style=\"display:table-cell\">", n) + "x"; }},
        {"nested floats", [](int n) { return narrowing("float:left", n); }},
        {"nested inline blocks", [](int n) { return narrowing("display:inline-block", n); }},
        {"many selectors over many elements",
         [](int n) {
             return "<style>" + numbered(".c", " b{color:red}", n) + "</style>" + numbered("<b class=c", ">x</b>", n);
         }},
        {"ancestor selectors over deep blocks",
         [](int n) {
             return "<style>" + repeated("div div div div span,", n) + "p{color:red}</style>" + repeated("<div>", 200) +
                    "x";
         }},
        {"sibling selectors over many paragraphs",
         [](int n) { return "<style>p~p~p{color:red}p:nth-child(2n+1){color:blue}</style>" + repeated("<p>x", n); }},
        {"many paragraphs", [](int n) { return repeated("<p>x</p>", n); }},
        {"short words", [](int n) { return "<p>" + repeated("w ", n); }},
        {"a long word", [](int n) { return "<p>" + std::string(static_cast<std::size_t>(n), 'x'); }},
        {"spaces", [](int n) { return "<p>" + std::string(static_cast<std::size_t>(n), ' ') + "x"; }},
        {"text with many line breaks", [](int n) { return repeated("x<br>", n); }},
        {"preformatted lines", [](int n) { return "<pre>" + repeated("x\n", n); }},
        {"entities", [](int n) { return "<p>" + repeated("&amp;", n); }},
        {"a table of many rows", [](int n) { return "<table>" + repeated("<tr><td>a<td>b<td>c", n); }},
        {"a table of many columns", [](int n) { return "<table><tr>" + repeated("<td>a", n); }},
        {"cells spanning many columns", [](int n) { return "<table><tr>" + repeated("<td colspan=1000>x", n); }},
        {"many images", [imageFolder](int n) { return repeated("<img src=\"" + imageFolder + "/a.png\">", n); }},
        {"a long attribute value",
         [](int n) { return "<p title=\"" + std::string(static_cast<std::size_t>(n), 'v') + "\">x"; }},
        {"many style sheets", [](int n) { return repeated("<style>p{color:red}</style>", n) + "<p>x"; }},
        {"one long style sheet", [](int n) { return "<style>" + repeated("p{margin:1px}", n) + "</style><p>x"; }},
        {"many declarations on one element", [](int n) { return "<p style=\"" + repeated("color:red;", n) + "\">x"; }},
        {"many font sizes", [](int n) { return numbered("<span style=\"font-size:", "px\">x</span>", n); }},
        {"positioned layers",
         [](int n) { return numbered("<div style=\"position:absolute;z-index:", "\">x</div>", n); }},
        {"a long ordered list", [](int n) { return "<ol>" + repeated("<li>x", n); }},
        {"lists nested", [](int n) { return repeated("<ul><li>", n) + "x"; }},
        {"unclosed formatting elements", [](int n) { return repeated("<b><i><u><s>", n) + "x"; }},
        {"formatting elements misnested", [](int n) { return repeated("<b><p>x</b>y", n); }},
        {"comments", [](int n) { return repeated("<!--x-->", n) + "x"; }},
        {"boxes past the layout's range", [](int n) { return repeated("<div style=\"height:9999999px\">x</div>", n); }},
        {"borders and backgrounds",
         [](int n) { return repeated("<div style=\"border:1px solid red;background:blue;height:1px\"></div>", n); }},
    };
}

// About the largest n whose page at 2n is no longer than `bytes`: pages
// grow with n about linearly.
int halfOfLargest(const Family& family, std::size_t bytes) {
    const double at100 = static_cast<double>(family.page(100).size());
    const double perStep = (static_cast<double>(family.page(200).size()) - at100) / 100;
    auto n = std::max(1, static_cast<int>((static_cast<double>(bytes) - at100) / perStep / 2 + 50));
    while (n > 1 && family.page(2 * n).size() > bytes) n -= n / 100 + 1;
    return n;
}

}  // namespace

namespace {

// ThreadSanitizer finds races between threads: a page is laid out by a
// child process of one thread, and the caller's side is the same for every
// page, which the child's own tests cover there (two threads laying pages
// out at once among them). The suites of many pages leave it out: under it
// they cost minutes of the run and could find nothing.
constexpr const char* kNothingForThreadSanitizer =
    "each page is laid out by a child of one thread: nothing for ThreadSanitizer to find";

// Lays the page out and checks what that cost the caller: laid out (then
// drawn at its top, middle and end, as cheaply), or refused with the bound
// it passed. Prints what became of it.
void checkCost(const std::string& name, const std::string& html, const std::string& folder) {
    SCOPED_TRACE(name);
    findFonts();
    ASSERT_LE(html.size(), HTMLDocument::kMaxBytes);
    R refusal = R::None;
    const double residentBefore = residentBytes();
    const double before = threadSeconds();
    auto doc = HTMLDocument::parse(html, 320, folder, &refusal);
    const double spent = threadSeconds() - before;
    const double grown = residentBytes() - residentBefore;
    EXPECT_LE(spent, kCallerSeconds);
    EXPECT_LE(grown, kCallerGrowth);
    std::ostringstream line;
    line << name << " (" << html.size() << " bytes): ";
    if (doc) {
        for (double top : {0.0, std::floor(doc->height() / 2048) * 1024, std::max(0.0, doc->height() - 1024)})
            EXPECT_LE(drawBand(*doc, top), kDrawSeconds) << top;
        line << "laid out, " << doc->height() << " points high, in " << doc->layoutTime().count() / 1000.0 << " ms";
    } else {
        EXPECT_TRUE(refusal == R::TooMuchLayout || refusal == R::TooMuchMemory || refusal == R::TooDeep ||
                    refusal == R::DrawingTooLarge)
            << HTMLDocument::refusalMessage(refusal);
        EXPECT_NE(HTMLDocument::refusalMessage(refusal).find(boundOf(refusal)), std::string::npos);
        line << HTMLDocument::refusalMessage(refusal);
    }
    line << "; the caller spent " << spent * 1000 << " ms and grew by " << grown / 1e6 << " MB";
    std::printf("%s\n", line.str().c_str());
}

}  // namespace

// Whatever a page up to the size bound holds, its layout costs the thread
// that shows it no more than a quarter of a second of processor time and the
// process no more than 100 MB: the page is laid out, or refused with the
// bound it passed. First the pages the cost model of old missed, as they
// were reported: floats placed against all floats before them, attributes
// of one element, open formatting elements the parser copies into every
// later paragraph, nested rule blocks.
TEST(HTMLDocumentCostTest, TheReportedPagesCostTheCallerLittle) {
    if (knot_test::kUnderThreadSanitizer) GTEST_SKIP() << kNothingForThreadSanitizer;
    checkCost("4,000 piled floats", "<style>i{float:left;width:300px;height:2px}</style>" + repeated("<i></i>", 4000),
              {});
    checkCost("80,000 attributes", "<b" + attributes(80000) + ">x</b>", {});
    checkCost("250 paragraphs of 400 open attributes", numbered("<p><b id=", attributes(400) + ">x", 250), {});
    checkCost("8,000 nested @media blocks",
              "<style>" + repeated("@media all{", 8000) + "p{color:red}" + repeated("}", 8000) + "</style><p>x", {});
}

// Then those and other families, each at sizes n and 2n for pages of up to
// 16 KiB, which most lay out, and up to the size bound. AddressSanitizer
// tries each family's page of up to 8 KiB only: the larger pages take the
// same paths through the parser and the layout, further, and many are
// refused at the bound on time, which there is 4 s of the child's processor
// time each (and the reported pages above, of 28-100 KB, run there too);
// what they cost is the normal build's to check.
class HTMLDocumentFamilyTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(HTMLDocumentFamilyTest, EachSizeUpToTheBoundCostsTheCallerLittle) {
    if (knot_test::kUnderThreadSanitizer) GTEST_SKIP() << kNothingForThreadSanitizer;
    knot_test::TempDir dir;
    writeSolidPNG(dir.file("a.png"), 8, 8);
    const Family family = families(dir.str())[GetParam()];
    const std::size_t sizes[] = {std::size_t(knot_test::kUnderSanitizer ? 8 * 1024 : 16 * 1024),
                                 HTMLDocument::kMaxBytes};
    for (std::size_t bytes : sizes) {
        if (knot_test::kUnderSanitizer && bytes == HTMLDocument::kMaxBytes) continue;
        const int n = halfOfLargest(family, bytes);
        for (int size : {n, 2 * n}) {
            if (knot_test::kUnderSanitizer && size == n) continue;
            checkCost(std::string(family.name) + " at " + std::to_string(size), family.page(size), dir.str());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Families, HTMLDocumentFamilyTest, ::testing::Range<std::size_t>(0, families({}).size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             std::string name;
                             for (char c : std::string(families({})[info.param].name))
                                 if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                             return name;
                         });

// The page just past the size bound is refused before anything is done;
// the page at it goes to its layout.
TEST(HTMLDocumentCostTest, APageLargerThanTheBoundIsRefusedAtOnce) {
    R refusal = R::None;
    const std::string tooLarge(HTMLDocument::kMaxBytes + 1, 'x');
    const double before = threadSeconds();
    EXPECT_EQ(HTMLDocument::parse(tooLarge, 320, {}, &refusal), nullptr);
    EXPECT_LT(threadSeconds() - before, 0.01);
    EXPECT_EQ(refusal, R::TooLarge);
    EXPECT_EQ(HTMLDocument::refusalMessage(refusal), "The page is larger than the 2097152 bytes the web view shows.");
    (void)HTMLDocument::parse(std::string(HTMLDocument::kMaxBytes, 'x'), 320, {}, &refusal);
    EXPECT_NE(refusal, R::TooLarge);
}

// The layout counts places in 32-bit integers. Boxes whose heights add up
// past that range make the page as high as the range, not lower: the page
// ends where the range does, and what follows is not drawn back into it
// where its place wrapped around (five boxes of 10^9 points put the link
// after them at 705,032,704 points), nor tapped there.
TEST(HTMLDocumentTest, BoxesPastTheLayoutsRangeMakeThePageAsHighAsTheRange) {
    const std::string box = "<div style=\"height:1000000000px\"></div>";
    auto three = HTMLDocument::parse("<body style=\"margin:0\">" + repeated(box, 3) + "<p>end</p>", 320);
    ASSERT_NE(three, nullptr);
    EXPECT_EQ(three->height(), INT_MAX);

    auto five = HTMLDocument::parse("<body style=\"margin:0\"><p style=\"margin:0\"><a href=\"first\">first</a></p>" +
                                        repeated(box, 5) + "<p style=\"margin:0\"><a href=\"past\">past</a></p>",
                                    320);
    ASSERT_NE(five, nullptr);
    EXPECT_EQ(five->height(), INT_MAX);
    EXPECT_EQ(five->linkAt({5, 5}), "first");
    const double wrapped = 5e9 + 18 - 4294967296.0;
    for (double y = wrapped - 40; y < wrapped + 40; y += 4) EXPECT_EQ(five->linkAt({5, y}), std::nullopt) << y;

    // Below the range, heights are as laid out.
    auto two = HTMLDocument::parse("<body style=\"margin:0\">" + repeated(box, 2) + "</body>", 320);
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(two->height(), 2e9);
}

// ---- The child that lays a page out

namespace {

// The processes this one has started that are still there, zombies too
// (not a sanitizer's symbolizer).
std::vector<pid_t> children() {
    std::vector<pid_t> found;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream list(task.path() / "children");
        for (pid_t pid; list >> pid;)
            if (!knot_test::runsAnotherProgram(pid)) found.push_back(pid);
    }
    return found;
}

// Whether no process is left. A child that ended as its answer came is
// waited for: one whose caller ignores SIGCHLD wakes the caller's wait as
// it ends, a moment before the kernel lets go of it.
bool nothingLeft() {
    return knot_test::waitUntil([] { return children().empty(); });
}

std::size_t openDescriptors() {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) count += !entry.path().empty();
    return count;
}

void spin() {
    for (unsigned long i = 0;; ++i) asm volatile("" : : "r"(i));
}

// Memory is asked for and not touched: touching it would cost more
// processor time than the child has.
void grow() {
    for (;;) (void)new char[16 << 20];
}

void growCarelessly() {
    for (;;) {
        auto* block = static_cast<volatile char*>(std::malloc(16 << 20));
        *block = 1;  // as a careless library writes through the null it was given
    }
}

void sleepForever() {
    for (;;) pause();
}

void stopItself() { raise(SIGSTOP); }

int recurse(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    return depth < INT_MAX ? recurse(depth + 1) + frame[0] : 0;
}

void overflowTheStack() { (void)recurse(0); }

void crash() { std::abort(); }

// How the program treats its children while pages are laid out: as it
// starts, ignoring SIGCHLD (the system reaps every child at once, and no
// status is left to wait for), or reaping every child itself on a thread of
// its own (which takes the statuses first).
enum class Children { Kept, Ignored, Reaped };

class ChildrenTreated {
public:
    explicit ChildrenTreated(Children how) : _how(how) {
        if (how == Children::Ignored) {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigaction(SIGCHLD, &ignore, &_before);
        }
        if (how == Children::Reaped) _reaper = std::thread([this] { reap(); });
    }
    ~ChildrenTreated() {
        if (_how == Children::Ignored) sigaction(SIGCHLD, &_before, nullptr);
        if (_reaper.joinable()) {
            _stop = true;
            _reaper.join();
        }
    }
    ChildrenTreated(const ChildrenTreated&) = delete;
    ChildrenTreated& operator=(const ChildrenTreated&) = delete;
    // The children the reaper took.
    int reaped() const { return _reaped; }

private:
    void reap() {
        while (!_stop) {
            siginfo_t info{};
            // Blocks until a child ends while there is one.
            if (waitid(P_ALL, 0, &info, WEXITED) == 0)
                ++_reaped;
            else if (errno == ECHILD)
                std::this_thread::yield();
        }
    }
    Children _how;
    struct sigaction _before {};
    std::thread _reaper;
    std::atomic<bool> _stop{false};
    std::atomic<int> _reaped{0};
};

const char* nameOf(Children how) {
    switch (how) {
        case Children::Kept: return "children kept";
        case Children::Ignored: return "SIGCHLD ignored";
        case Children::Reaped: return "children reaped by the caller";
    }
    return "";
}

}  // namespace

// A child that spins, grows, sleeps for ever, stops, runs out of stack or
// crashes is ended at its bound or at once, and the page refused with the
// bound it passed, whatever the caller does with its children; the caller's
// thread spends almost nothing meanwhile, and no process or descriptor is
// left behind.
TEST(HTMLDocumentChildTest, AChildPastItsBoundsIsEndedAndLeavesNothingBehind) {
    struct Case {
        const char* name;
        HTMLDocument::ChildHook hook;
        R refusal;
    };
    const Case cases[] = {
        {"spins", spin, R::TooMuchLayout},
        {"grows", grow, R::TooMuchMemory},
        {"grows carelessly", growCarelessly, R::TooMuchMemory},
        // Nothing the page did: its child stood still (as one made while
        // another thread held a lock it needs does), and so did a second.
        {"sleeps", sleepForever, R::CouldNotRun},
        {"stops", stopItself, R::CouldNotRun},
        {"runs out of stack", overflowTheStack, R::TooDeep},
        {"crashes", crash, R::LayoutFailed},
    };
    findFonts();
    const std::size_t descriptors = openDescriptors();
    for (Children how : {Children::Kept, Children::Ignored, Children::Reaped}) {
        SCOPED_TRACE(nameOf(how));
        ChildrenTreated treated(how);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            HTMLDocument::setChildHook(c.hook);
            R refusal = R::None;
            // A child that the machine was too busy to run to its bound by
            // its deadline could not run: as a caller does, the test asks
            // again, a few times.
            for (int attempt = 0; attempt < 3; ++attempt) {
                const double before = threadSeconds();
                EXPECT_EQ(HTMLDocument::parse("<p>x</p>", 320, {}, &refusal), nullptr);
                EXPECT_LE(threadSeconds() - before, kCallerSeconds);
                if (refusal != R::CouldNotRun || c.refusal == R::CouldNotRun) break;
                std::printf("%s: the child could not run, asked again\n", c.name);
            }
            HTMLDocument::setChildHook(nullptr);
            // The same page that could not run would wait before it is asked
            // again: each row starts from nothing.
            platform::forgetChildRetries();
            // Under ThreadSanitizer, a child forked while the caller has a
            // second thread (the reaper) dies inside the sanitizer's own
            // allocator under the data limit, before the child counts the
            // bound: its growth is refused, as a failed layout.
            if (knot_test::kUnderThreadSanitizer && how == Children::Reaped && c.refusal == R::TooMuchMemory)
                EXPECT_TRUE(refusal == R::TooMuchMemory || refusal == R::LayoutFailed)
                    << HTMLDocument::refusalMessage(refusal);
            else
                EXPECT_EQ(refusal, c.refusal) << HTMLDocument::refusalMessage(refusal);
            EXPECT_TRUE(nothingLeft()) << testing::PrintToString(children());
        }
        // And pages are laid out again.
        auto doc = HTMLDocument::parse("<p>x</p>", 320);
        ASSERT_NE(doc, nullptr);
        EXPECT_GT(doc->height(), 0);
        EXPECT_TRUE(nothingLeft()) << testing::PrintToString(children());
        EXPECT_EQ(openDescriptors(), descriptors);
    }
}

namespace {

// What the child tries to read of the user's and of its caller's: paths set
// before it is made.
std::string gHomeFile, gCallerMemory;

void tryToReadOutside() {
    for (const auto& [name, path] :
         {std::pair{"home file", &gHomeFile}, std::pair{"caller's memory", &gCallerMemory}}) {
        const int fd = open(path->c_str(), O_RDONLY | O_CLOEXEC);
        platform::log("%s: %s", name, fd >= 0 ? "read" : "refused");
        if (fd >= 0) close(fd);
    }
}

bool kernelBoundsReads() { return syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U /* the version */) > 0; }

}  // namespace

// The child that lays a page out reads its page's folder (a picture) and
// the fonts, and nothing of the user's beyond: a file in a home folder and
// the caller's memory through /proc are refused to it.
TEST(HTMLDocumentChildTest, AChildReadsItsPagesFolderAndTheFontsAndNothingOfTheUsers) {
    if (!kernelBoundsReads()) GTEST_SKIP() << "this kernel cannot bound what a child reads";
    knot_test::TempDir home, page;
    std::ofstream(home.file("secret.txt")) << "the user's";
    writeSolidPNG(page.file("tall.png"), 8, 300);
    gHomeFile = home.file("secret.txt");
    gCallerMemory = "/proc/" + std::to_string(getpid()) + "/mem";
    LogCapture log;
    HTMLDocument::setChildHook(tryToReadOutside);
    auto doc = HTMLDocument::parse("<p>Some words</p><img src=\"tall.png\">", 320, page.str());
    HTMLDocument::setChildHook(nullptr);
    ASSERT_NE(doc, nullptr);
    EXPECT_GE(doc->height(), 300);
    EXPECT_TRUE(log.contains("home file: refused"));
    EXPECT_TRUE(log.contains("caller's memory: refused"));
    EXPECT_FALSE(log.contains("cannot open font file"));
    EXPECT_FALSE(log.contains("Image:"));
    // Without the page's folder, its picture is not read.
    auto without = HTMLDocument::parse("<p>Some words</p><img src=\"" + page.file("tall.png") + "\">", 320, {});
    ASSERT_NE(without, nullptr);
    EXPECT_LT(without->height(), 300);
}

// Each refusal for a bound names that bound: processor time, memory, and
// the sizes.
TEST(HTMLDocumentChildTest, EachRefusalNamesItsBound) {
    const struct {
        R refusal;
        std::string named;
    } cases[] = {
        {R::TooMuchLayout, std::to_string(HTMLDocument::kMaxLayoutTime.count()) + " ms of processor time"},
        {R::TooMuchMemory, std::to_string(HTMLDocument::kMaxLayoutMemory) + " bytes of memory"},
        {R::TooLarge, std::to_string(HTMLDocument::kMaxBytes) + " bytes"},
        {R::TooDeep, std::to_string(HTMLDocument::kMaxDepth) + " levels"},
        {R::DrawingTooLarge, std::to_string(HTMLDocument::kMaxDrawingBytes) + " bytes of drawing"},
    };
    for (const auto& c : cases) {
        const std::string message = HTMLDocument::refusalMessage(c.refusal);
        EXPECT_NE(message.find(c.named), std::string::npos) << message;
    }
}

// Two threads lay pages out at once, laid out and refused ones alike: each
// gets what it would alone.
TEST(HTMLDocumentChildTest, PagesAreLaidOutFromTwoThreadsAtOnce) {
    const std::vector<std::string> pages = {
        "<title>One</title><h1>One</h1><p>A <a href=\"two\">link</a></p>",
        repeated("<div>", 300),
        "<style>i{float:left;width:300px;height:2px}</style>" + repeated("<i></i>", 8000),
        repeated("<p>paragraph</p>", 50),
    };
    struct Result {
        bool shown = false;
        R refusal = R::None;
        double height = 0;
        std::string title;
        bool operator==(const Result&) const = default;
    };
    // A child that the machine was too busy to run by its deadline could
    // not run, which says nothing of the page: as a caller does, the test
    // asks again, a few times.
    auto layOut = [&](const std::string& html) {
        Result r;
        std::unique_ptr<HTMLDocument> doc;
        for (int attempt = 0; attempt < 3; ++attempt) {
            doc = HTMLDocument::parse(html, 320, {}, &r.refusal);
            if (r.refusal != R::CouldNotRun) break;
            std::printf("a page's child could not run, asked again\n");
        }
        r.shown = doc != nullptr;
        if (doc) {
            r.height = doc->height();
            r.title = doc->title();
        }
        return r;
    };
    std::vector<Result> alone;
    for (const std::string& page : pages) alone.push_back(layOut(page));
    EXPECT_EQ(alone[0].title, "One");
    EXPECT_EQ(alone[1].refusal, R::TooDeep);
    EXPECT_EQ(alone[2].refusal, R::TooMuchLayout);
    std::vector<Result> results[2];
    std::thread threads[2];
    for (int t = 0; t < 2; ++t)
        threads[t] = std::thread([&, t] {
            AutoreleasePool pool;
            // One round in the sanitizers' builds, where the floats' page
            // runs to its bound on time (4 s of the child's) each time.
            for (int round = 0; round < (knot_test::kUnderSanitizer ? 1 : 3); ++round)
                for (std::size_t i = 0; i < pages.size(); ++i)
                    results[t].push_back(layOut(pages[(i + t) % pages.size()]));
        });
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < 2; ++t)
        for (std::size_t i = 0; i < results[t].size(); ++i)
            EXPECT_EQ(results[t][i], alone[(i + t) % pages.size()]) << "thread " << t << ", page " << i;
    EXPECT_TRUE(nothingLeft()) << testing::PrintToString(children());
}

namespace {

// Where the test's log sink writes: a file, so that a line the child handed
// to the sink itself (in its own copy of the process) would show too, with
// the child's number.
std::string& sinkFile() {
    static std::string path;
    return path;
}

void appendToSinkFile(const std::string& line) {
    const std::string text = std::to_string(getpid()) + " " + line + "\n";
    const int file = open(sinkFile().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (file < 0) return;
    (void)!write(file, text.data(), text.size());
    close(file);
}

}  // namespace

// What the child logs (an image it cannot decode) goes to the parent's log
// as the parent's own line: the child never calls the sink, whose locks
// another thread of the parent may have held when it was forked.
TEST(HTMLDocumentChildTest, LinesTheChildLogsAreLoggedByTheParent) {
    knot_test::TempDir dir;
    std::ofstream(dir.file("broken.png")) << "not a picture";
    sinkFile() = dir.file("log.txt");
    const LogSink previous = setLogSink(appendToSinkFile);
    auto doc = HTMLDocument::parse("<p><img src=\"broken.png\">x</p>", 320, dir.str());
    setLogSink(previous);
    ASSERT_NE(doc, nullptr);
    std::ifstream log(dir.file("log.txt"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    const std::string own = std::to_string(getpid()) + " ";
    for (const std::string& line : lines) EXPECT_EQ(line.compare(0, own.size(), own), 0) << line;
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](const std::string& line) { return line.find("Image: cannot decode") != std::string::npos; }),
        1);
}

// ---- The process ending while a page is laid out

namespace {

// In the child: works on for as long as it is let.
void work() {
    // A child may not raise its hard limit on processor time: it ends at
    // that limit by SIGKILL at the latest, seconds after the copy is.
    sigset_t spent;
    sigemptyset(&spent);
    sigaddset(&spent, SIGXCPU);
    sigaddset(&spent, SIGPROF);
    sigprocmask(SIG_BLOCK, &spent, nullptr);
    // Past the bound on its processor time, which would end it first.
    itimerval none{};
    setitimer(ITIMER_PROF, &none, nullptr);
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_CPU, &unlimited);
    spin();
}

}  // namespace

// Says which process lays the page out (its child's standard output is
// nobody's): the child of this process under a system-call filter (a
// sanitizer may start a symbolizer of its own, which has none).
TEST(HTMLDocumentProcessEnd, DISABLED_EndsWhileAPageIsLaidOut) {
    HTMLDocument::setChildHook(work);
    std::thread([] {
        const std::string list = "/proc/" + std::to_string(getpid()) + "/task";
        for (;;) {
            std::error_code ec;
            for (const auto& task : std::filesystem::directory_iterator(list, ec)) {
                std::ifstream children(task.path() / "children");
                for (pid_t pid; children >> pid;) {
                    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
                    std::string line;
                    while (std::getline(status, line) && line.rfind("Seccomp:", 0) != 0) {
                    }
                    if (line != "Seccomp:\t2") continue;
                    std::printf("laying out in %d\n", static_cast<int>(pid));
                    std::fflush(stdout);
                    return;
                }
            }
            std::this_thread::yield();
        }
    }).detach();
    (void)HTMLDocument::parse("<p>x</p>", 320);
}

// The process that waits for a page's layout is killed: the child laying it
// out ends with it, at once, rather than working on alone.
TEST(HTMLDocumentProcessEnd, TheChildEndsWithTheProcessThatWaitsForIt) {
    // Orphans of this process's children come to this one, which can then
    // wait for them.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    auto copy = knot_test::ChildProcess::start("HTMLDocumentProcessEnd.DISABLED_EndsWhileAPageIsLaidOut", {});
    ASSERT_TRUE(copy.started());
    std::optional<std::string> line;
    while ((line = copy.readLine()) && line->rfind("laying out in ", 0) != 0) {
    }
    ASSERT_TRUE(line);
    const auto layout = static_cast<pid_t>(std::stol(line->substr(14)));
    EXPECT_TRUE(copy.kill());
    const int ended = static_cast<int>(syscall(SYS_pidfd_open, layout, 0));
    ASSERT_GE(ended, 0);
    pollfd watched{ended, POLLIN, 0};
    EXPECT_EQ(poll(&watched, 1, static_cast<int>(knot_test::kEventWait * 1000)), 1);
    close(ended);
    int status = 0;
    ASSERT_EQ(waitpid(layout, &status, 0), layout);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace html_document_test_cpp
