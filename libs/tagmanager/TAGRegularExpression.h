// The regular expressions of the rule engine's "_re" predicate and "_reg"
// macro, in the platform's pattern syntax, searched unanchored over UTF-8 text.
// Patterns come with the container, and some backtrack without end on some
// texts ("(a+)+$"): a search may run kTimeLimit units of the engine's steps
// (a few hundredths of a second) and kStepsPerCharacter more for each
// character of the text, and keep kStackLimit bytes of places to go back
// to, so that a search that reads a long text a few times over ends as it
// should ("^a*xyz$" over a million characters). One that runs longer or
// needs more stops and counts as no match, with a line that says which; a
// text longer than kMaxSubjectLength is not searched, with a line of its
// own; a miss says nothing. A search during an evaluation also stops when
// the evaluation's budget is spent (TAGEvaluationBudget), which says so. A
// pattern is refused before it is compiled when it is past TAGLimits'
// length or holds more property classes than it allows ("\p{L}": compiling
// many of them takes time that grows faster than their number).
//
//   auto match = TAGRegularExpression::firstMatch("abc123", "([a-z]+)(\\d+)", false);
//   if (match && match->size() > 1) use((*match)[1]);   // "abc"
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tagmanager/util/TAGLimits.h"

class TAGRegularExpression {
public:
    // The groups of the first match (group 0 is the whole match; a group
    // that took no part is nothing); no value when there is no match.
    // `compiled` says whether the pattern compiled. A pattern past the
    // limits of TAGLimits (its bytes, its property classes) is refused
    // before it is compiled, with a line of its own, and is no match.
    static std::optional<std::vector<std::optional<std::string>>> firstMatch(const std::string& text,
                                                                             const std::string& pattern,
                                                                             bool ignoreCase, bool* compiled = nullptr);

    // In the matching engine's units of 10,000 steps each.
    static constexpr int kTimeLimit = 200;
    // Steps of the engine each character of the text adds to the limit.
    static constexpr std::size_t kStepsPerCharacter = 16;
    // Bytes of the engine's stack of places to go back to (a greedy loop
    // keeps one for each character it takes).
    static constexpr std::int32_t kStackLimit = 16 << 20;
    // The longest text searched, in bytes of UTF-8.
    static constexpr std::size_t kMaxSubjectLength = TAGLimits::kRegexSubjectBytes.value;
    // The limit, in units, for a text of `subjectLength` UTF-16 units.
    static std::int32_t timeLimitFor(std::size_t subjectLength);

    TAGRegularExpression() = delete;
};
