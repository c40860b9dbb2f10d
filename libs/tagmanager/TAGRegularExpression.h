// The regular expressions of the rule engine's "_re" predicate and "_reg"
// macro, in the platform's pattern syntax, searched unanchored over UTF-8 text.
// Patterns come with the container, and some backtrack without end on some
// texts ("(a+)+$"); a search that runs past kTimeLimit steps of the engine
// (about a tenth of a second) stops, is logged once, and counts as no match.
//
//   auto match = TAGRegularExpression::firstMatch("abc123", "([a-z]+)(\\d+)", false);
//   if (match && match->size() > 1) use((*match)[1]);   // "abc"
#pragma once

#include <optional>
#include <string>
#include <vector>

class TAGRegularExpression {
public:
    // The groups of the first match (group 0 is the whole match; a group
    // that took no part is nothing); no value when there is no match.
    // `compiled` says whether the pattern compiled.
    static std::optional<std::vector<std::optional<std::string>>> firstMatch(const std::string& text,
                                                                             const std::string& pattern,
                                                                             bool ignoreCase, bool* compiled = nullptr);

    // In the matching engine's units of 10,000 steps each.
    static constexpr int kTimeLimit = 200;

    TAGRegularExpression() = delete;
};
