// What reading and laying out a page costs the thread that shows it (the
// main one): HTMLDocument::parse at 320 points wide, pages that are laid out
// and pages refused before their layout alike. Each reports `shown` (1 when
// laid out, 0 when refused) beside its time.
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
//
//   build/release/bench/WebViewLayoutBench
#include <benchmark/benchmark.h>

#include <string>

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

void parsePage(benchmark::State& state, const std::string& html) {
    bool shown = false;
    for (auto _ : state) {
        auto doc = platform::HTMLDocument::parse(html, 320);
        shown = doc != nullptr;
        benchmark::DoNotOptimize(doc);
    }
    state.counters["shown"] = shown ? 1 : 0;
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
BENCHMARK(BM_Paragraphs)->Arg(1000)->Arg(5000)->Arg(30000)->Unit(benchmark::kMillisecond);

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

}  // namespace
