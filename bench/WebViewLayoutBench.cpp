// What reading and laying out a page costs the thread that lays it out (a
// web view's own queue): HTMLDocument::parse at 320 points wide, pages that are laid out
// and pages refused alike. Each reports `shown` (1 when laid out, 0 when
// refused) beside its time.
//
//   BM_NestedTables/N             N tables nested in each other's cells
//   BM_NestedTablesAroundBlocks/N the same with a block in each cell
//   BM_TablesMadeByStyle/N        N blocks nested as table cells by style
//   BM_NestedFloats/N             N floats nested, each narrower than the last
//   BM_NestedInlineBlocks/N       the same with inline blocks
//   BM_TablesInFloats/N           N tables, each in a float in the last
//   BM_AncestorSelector/N         a selector of N ancestor steps over 200
//                                 nested blocks
//   BM_SiblingSelector/N          a selector of N sibling steps over 1,000
//                                 paragraphs
//   BM_Paragraphs/N               N paragraphs of one word
//   BM_DataTable/N                a table of N rows of three cells
//   BM_PolicyPage                 a privacy page of about 2 KB
//   BM_FloatsPiledDown/N          N floats of 300x2 points that pile down the
//                                 page (each placed against all before it)
//   BM_ManyAttributes/N           one element with N distinct attributes
//   BM_OpenFormattingElements/N   250 paragraphs, each opening a bold
//                                 element of N attributes left open (the
//                                 parser carries all of them into every
//                                 later paragraph)
//   BM_NestedMedia/N              N nested @media blocks around one rule
//   BM_NestedMediaShortest/N      the same in the shortest form ("@media{")
//   BM_WordsAtTheBound            a page of short words just under the size
//                                 bound
//   BM_DrawScreen/N               drawing the first 1024 points of a page
//                                 of N policy paragraphs (what a scroll
//                                 costs)
//
// "CPU" is the time of the calling thread, "Time" the clock's; besides them,
// `grownMB` is what the process grew by while the page was read and laid out
// (resident memory, the page still held), and `childMs` the processor time
// the layout took in its own process.
//
//   build/release/bench/WebViewLayoutBench
#include <benchmark/benchmark.h>

#include <cairo.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "platform/widgets/DrawnView.h"
#include "platform/widgets/HTMLDocument.h"

namespace {

std::string repeated(const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

std::string nested(const std::string& open, const std::string& close, int depth) {
    return repeated(open, depth) + "x" + repeated(close, depth);
}

// Boxes that shrink to what they hold, each holding a block a little narrower
// than the one around it: each is laid out again at its own width.
std::string narrowingBoxes(const std::string& style, int depth) {
    std::string page;
    for (int i = 0; i < depth; ++i)
        page +=
            "<div style=\"" + style + "\"><div style=\"height:1px;width:" + std::to_string(250 - 5 * i) + "px\"></div>";
    return page + "x" + repeated("</div>", depth);
}

// The process's resident memory, in bytes.
double residentBytes() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

void parsePage(benchmark::State& state, const std::string& html) {
    // The fonts are found once per process, by the first page.
    static const bool warm = platform::HTMLDocument::parse("<p>x <b>y</b> <i>z</i></p>", 320) != nullptr;
    (void)warm;
    bool shown = false;
    double grown = 0, child = 0;
    for (auto _ : state) {
        const double before = residentBytes();
        auto doc = platform::HTMLDocument::parse(html, 320);
        grown = std::max(grown, residentBytes() - before);
        shown = doc != nullptr;
        if (doc) child = static_cast<double>(doc->layoutTime().count()) / 1000;
        benchmark::DoNotOptimize(doc);
    }
    state.counters["shown"] = shown ? 1 : 0;
    state.counters["grownMB"] = grown / 1e6;
    state.counters["childMs"] = child;
}

void BM_NestedTables(benchmark::State& state) {
    parsePage(state, nested("<table><tr><td>", "</td></tr></table>", static_cast<int>(state.range(0))));
}
BENCHMARK(BM_NestedTables)
    ->Arg(8)
    ->Arg(12)
    ->Arg(16)
    ->Arg(18)
    ->Arg(32)
    ->Arg(64)
    ->Arg(128)
    ->Unit(benchmark::kMillisecond);

void BM_NestedTablesAroundBlocks(benchmark::State& state) {
    parsePage(state, nested("<table><tr><td><div>", "</div></td></tr></table>", static_cast<int>(state.range(0))));
}
BENCHMARK(BM_NestedTablesAroundBlocks)->Arg(12)->Arg(16)->Arg(64)->Arg(127)->Unit(benchmark::kMillisecond);

void BM_TablesMadeByStyle(benchmark::State& state) {
    parsePage(state, nested("<div style=\"display:table-cell\">", "</div>", static_cast<int>(state.range(0))));
}
BENCHMARK(BM_TablesMadeByStyle)->Arg(12)->Arg(16)->Arg(128)->Unit(benchmark::kMillisecond);

void BM_NestedFloats(benchmark::State& state) {
    parsePage(state, narrowingBoxes("float:left", static_cast<int>(state.range(0))));
}
BENCHMARK(BM_NestedFloats)->Arg(12)->Arg(16)->Arg(20)->Arg(24)->Unit(benchmark::kMillisecond);

void BM_NestedInlineBlocks(benchmark::State& state) {
    parsePage(state, narrowingBoxes("display:inline-block", static_cast<int>(state.range(0))));
}
BENCHMARK(BM_NestedInlineBlocks)->Arg(12)->Arg(16)->Arg(20)->Arg(24)->Unit(benchmark::kMillisecond);

void BM_TablesInFloats(benchmark::State& state) {
    parsePage(state, nested("<div style=\"float:left\"><table><tr><td>", "</td></tr></table></div>",
                            static_cast<int>(state.range(0))));
}
BENCHMARK(BM_TablesInFloats)->Arg(6)->Arg(8)->Unit(benchmark::kMillisecond);

void BM_AncestorSelector(benchmark::State& state) {
    const std::string selector = "span" + repeated(" div", static_cast<int>(state.range(0)) - 1);
    parsePage(state, "<style>" + selector + " {color:red}</style>" + nested("<div>", "</div>", 200));
}
BENCHMARK(BM_AncestorSelector)->Arg(2)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond);

void BM_SiblingSelector(benchmark::State& state) {
    const std::string selector = "span" + repeated(" ~ p", static_cast<int>(state.range(0)) - 1);
    parsePage(state, "<style>" + selector + " {color:red}</style>" + repeated("<p>x</p>", 1000));
}
BENCHMARK(BM_SiblingSelector)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

void BM_Paragraphs(benchmark::State& state) {
    parsePage(state, repeated("<p>x</p>", static_cast<int>(state.range(0))));
}
BENCHMARK(BM_Paragraphs)->Arg(100)->Arg(1000)->Arg(2000)->Arg(5000)->Arg(30000)->Unit(benchmark::kMillisecond);

void BM_DataTable(benchmark::State& state) {
    parsePage(state,
              "<table>" +
                  repeated("<tr><td>one cell</td><td>two</td><td>3</td></tr>", static_cast<int>(state.range(0))) +
                  "</table>");
}
BENCHMARK(BM_DataTable)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond);

void BM_PolicyPage(benchmark::State& state) {
    const std::string paragraph =
        "<p>The game asks for no name, no e-mail address, no photo and no location. It shows no advertising to "
        "children and offers no purchases during play.</p>";
    parsePage(state,
              "<html><head><title>Privacy</title><style>body { font-family: sans-serif; margin: 1.5em; } h1 "
              "{ font-size: 1.6em; } h2 { margin-top: 1.4em; }</style></head><body><h1>Privacy policy</h1>" +
                  repeated("<h2>What the game does</h2>" + paragraph, 8) + "</body></html>");
}
BENCHMARK(BM_PolicyPage)->Unit(benchmark::kMillisecond);

void BM_FloatsPiledDown(benchmark::State& state) {
    parsePage(state, "<style>i{float:left;width:300px;height:2px}</style>" +
                         repeated("<i></i>", static_cast<int>(state.range(0))));
}
BENCHMARK(BM_FloatsPiledDown)->Arg(1000)->Arg(4000)->Arg(8000)->Unit(benchmark::kMillisecond);

std::string attributes(int first, int count) {
    std::string out;
    for (int i = first; i < first + count; ++i) out += " a" + std::to_string(i);
    return out;
}

void BM_ManyAttributes(benchmark::State& state) {
    parsePage(state, "<b" + attributes(0, static_cast<int>(state.range(0))) + ">x</b>");
}
BENCHMARK(BM_ManyAttributes)->Arg(10000)->Arg(80000)->Arg(160000)->Unit(benchmark::kMillisecond);

void BM_OpenFormattingElements(benchmark::State& state) {
    std::string page;
    for (int i = 0; i < 250; ++i)
        page += "<p><b id=" + std::to_string(i) + attributes(0, static_cast<int>(state.range(0))) + ">x";
    parsePage(state, page);
}
BENCHMARK(BM_OpenFormattingElements)->Arg(10)->Arg(100)->Arg(400)->Unit(benchmark::kMillisecond);

void BM_NestedMedia(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    parsePage(state, "<style>" + repeated("@media all{", n) + "p{color:red}" + repeated("}", n) + "</style><p>x</p>");
}
BENCHMARK(BM_NestedMedia)->Arg(1000)->Arg(8000)->Unit(benchmark::kMillisecond);

void BM_NestedMediaShortest(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    parsePage(state, "<style>" + repeated("@media{", n) + "p{color:red}" + repeated("}", n) + "</style><p>x</p>");
}
BENCHMARK(BM_NestedMediaShortest)->Arg(12000)->Unit(benchmark::kMillisecond);

void BM_WordsAtTheBound(benchmark::State& state) {
    std::string page = "<p>";
    while (page.size() + 8 < platform::HTMLDocument::kMaxBytes) page += "word ";
    parsePage(state, page);
}
BENCHMARK(BM_WordsAtTheBound)->Unit(benchmark::kMillisecond);

void BM_DrawScreen(benchmark::State& state) {
    const std::string paragraph =
        "<p>The game asks for no name, no e-mail address, no photo and no location. It shows no advertising to "
        "children and offers no purchases during play.</p>";
    auto doc = platform::HTMLDocument::parse(repeated(paragraph, static_cast<int>(state.range(0))), 320);
    if (!doc) {
        state.SkipWithError("page refused");
        return;
    }
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 640, 2048);
    cairo_t* cr = cairo_create(surface);
    for (auto _ : state) {
        platform::Canvas canvas(cr, 2);
        cairo_save(cr);
        cairo_scale(cr, 2, 2);
        doc->draw(canvas, {0, 0}, platform::Rect{{0, 0}, {320, 1024}});
        cairo_restore(cr);
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
}
BENCHMARK(BM_DrawScreen)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace
