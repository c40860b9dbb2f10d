// The Unicode algorithms that text layout follows, through ICU: where a line
// may break (the line breaking rules of UAX #14, with ICU's dictionaries for
// scripts written without spaces) and in which order the runs of a line are
// shown (the bidirectional algorithm of UAX #9).
//
//   std::vector<bool> at = platform::lineBreakOpportunities(U"well-known words");
//   // at[5] ("known") and at[11] ("words") are true; at[0] and at[16] are not.
//   for (const platform::DirectionalRun& run : platform::visualRuns(U"abc \u05d0\u05d1"))
//       ...;  // "abc " left to right, then the Hebrew right to left
//   platform::BidiParagraph paragraph(U"We met \u05d3\u05d5\u05d3 \u05dc\u05d5\u05d9 at noon");
//   paragraph.lineRuns(11, 22);  // "\u05dc\u05d5\u05d9" right to left, then " at noon"
#pragma once

#include <cstddef>
#include <memory>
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

// The line breaking rules opened once for the paragraphs of one text: each
// paragraph's opportunities as lineBreakOpportunities gives them, without
// opening the rules again for each (which costs far more than a short
// paragraph).
class LineBreakRules {
public:
    LineBreakRules();
    ~LineBreakRules();
    LineBreakRules(const LineBreakRules&) = delete;
    LineBreakRules& operator=(const LineBreakRules&) = delete;

    std::vector<bool> opportunities(std::u32string_view paragraph);

private:
    struct Iterator;
    std::unique_ptr<Iterator> _iterator;  // null until the first paragraph of two code points or more
    bool _failed = false;                 // ICU could not start
};

// A stretch of a line, [begin, end) in code points, shown in one direction.
struct DirectionalRun {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool rightToLeft = false;
    bool operator==(const DirectionalRun&) const = default;
};

// The runs of `line` from left to right as shown, the line taken as a
// paragraph of its own: its direction is that of its first strong character
// (left to right when it has none). An empty line has no runs; where ICU
// cannot start, the line is one run left to right.
std::vector<DirectionalRun> visualRuns(std::u32string_view line);

// The runs of `line` from left to right as shown in a paragraph of the given
// direction, whatever its own first strong character: for a line made up
// for a paragraph (one cut short with an ellipsis).
std::vector<DirectionalRun> visualRuns(std::u32string_view line, bool rightToLeft);

// The bidirectional levels of one paragraph (text without line ends),
// resolved once for the whole paragraph; each line it wraps into is ordered
// from them. So a paragraph has one direction, that of its first strong
// character (left to right when it has none), and a line of it that begins
// with a word of the other direction is still shown in the paragraph's.
class BidiParagraph {
public:
    explicit BidiParagraph(std::u32string_view paragraph);
    ~BidiParagraph();
    BidiParagraph(const BidiParagraph&) = delete;
    BidiParagraph& operator=(const BidiParagraph&) = delete;

    // Whether the paragraph around `position` runs from right to left.
    bool rightToLeftAt(std::size_t position) const;

    // The runs of the line [begin, end) of the paragraph, from left to right
    // as shown, counted from `begin`. Where ICU cannot start, one run in the
    // paragraph's direction.
    std::vector<DirectionalRun> lineRuns(std::size_t begin, std::size_t end) const;

private:
    struct Levels;
    std::unique_ptr<Levels> _levels;

    // The algorithm's own paragraph around `position` (see Levels).
    std::size_t pieceAt(std::size_t position) const;
};

}  // namespace platform
