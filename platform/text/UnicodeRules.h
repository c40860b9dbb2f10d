// The Unicode algorithms that text layout follows, through ICU: where a line
// may break (the line breaking rules of UAX #14, with ICU's dictionaries for
// scripts written without spaces) and in which order the runs of a line are
// shown (the bidirectional algorithm of UAX #9).
//
//   std::vector<bool> at = platform::lineBreakOpportunities(U"well-known words");
//   // at[5] ("known") and at[11] ("words") are true; at[0] and at[16] are not.
//   for (const platform::DirectionalRun& run : platform::visualRuns(U"abc \u05d0\u05d1"))
//       ...;  // "abc " left to right, then the Hebrew right to left
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace platform {

// One flag per code point of `paragraph` and one past its end: true where a
// line may begin at that code point: after a run of spaces, after a hyphen,
// between ideographs and kana (but never before closing punctuation or a
// small kana), between Thai or Lao words, never inside a cluster. The first
// and the one past the end are always false (no empty lines). A paragraph
// holds no line ends. Where ICU cannot start, every position between two code
// points is allowed, as character wrap would.
std::vector<bool> lineBreakOpportunities(std::u32string_view paragraph);

// A stretch of a line, [begin, end) in code points, shown in one direction.
struct DirectionalRun {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool rightToLeft = false;
    bool operator==(const DirectionalRun&) const = default;
};

// The runs of `line` from left to right as shown. The line's own direction
// is that of its first strong character (left to right when it has none).
// An empty line has no runs; where ICU cannot start, the line is one run
// left to right.
std::vector<DirectionalRun> visualRuns(std::u32string_view line);

}  // namespace platform
