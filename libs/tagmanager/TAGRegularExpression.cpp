#include "tagmanager/TAGRegularExpression.h"

#include <memory>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "platform/foundation/Log.h"
#include "tagmanager/util/TAGEvaluationBudget.h"
#include "tagmanager/util/TAGLimits.h"
#include "tagmanager/util/TAGLog.h"

namespace {

// Called by the matching engine every 10,000 steps: a search goes on while
// the evaluation it is part of has budget left.
UBool U_CALLCONV keepMatching(const void* budgetSpent, int32_t) {
    if (!TAGEvaluationBudget::isSpent()) return true;
    *static_cast<bool*>(const_cast<void*>(budgetSpent)) = true;
    return false;
}

// Property classes ("\p{L}", "\P{Lu}", "[:alpha:]") each make the engine
// build a set of characters, and compiling many of them takes time that
// grows faster than their number: a pattern is refused before it is
// compiled when it is long or holds many. Counted in one pass, escapes
// skipped.
std::size_t propertyClassesOf(const std::string& pattern) {
    std::size_t classes = 0;
    for (std::size_t i = 0; i + 1 < pattern.size(); ++i) {
        if (pattern[i] == '\\') {
            if (pattern[i + 1] == 'p' || pattern[i + 1] == 'P') ++classes;
            ++i;
        } else if (pattern[i] == '[' && pattern[i + 1] == ':') {
            ++classes;
        }
    }
    return classes;
}

bool patternWithinLimits(const std::string& pattern) {
    const std::string input = "Regular expression";
    return TAGLimits::within(input, TAGLimits::kPatternBytes, pattern.size()) &&
           TAGLimits::within(input, TAGLimits::kPatternPropertyClasses, propertyClassesOf(pattern));
}

}  // namespace

std::int32_t TAGRegularExpression::timeLimitFor(std::size_t subjectLength) {
    return kTimeLimit + static_cast<std::int32_t>(subjectLength * kStepsPerCharacter / 10'000);
}

std::optional<std::vector<std::optional<std::string>>> TAGRegularExpression::firstMatch(const std::string& text,
                                                                                        const std::string& pattern,
                                                                                        bool ignoreCase,
                                                                                        bool* compiled) {
    // Refused with a line of its own: not also an invalid pattern.
    if (compiled) *compiled = true;
    if (!patternWithinLimits(pattern)) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    icu::RegexMatcher matcher(icu::UnicodeString::fromUTF8(pattern), ignoreCase ? UREGEX_CASE_INSENSITIVE : 0, status);
    if (compiled) *compiled = U_SUCCESS(status);
    if (U_FAILURE(status)) return std::nullopt;
    if (text.size() > kMaxSubjectLength) {
        TAGLimits::refuse("Regular expression " + TAGLimits::excerpt(pattern), TAGLimits::kRegexSubjectBytes,
                          text.size());
        return std::nullopt;
    }
    const icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
    matcher.reset(input);
    matcher.setTimeLimit(timeLimitFor(static_cast<std::size_t>(input.length())), status);
    matcher.setStackLimit(kStackLimit, status);
    bool budgetSpent = false;
    matcher.setMatchCallback(keepMatching, &budgetSpent, status);
    const bool found = matcher.find(status);
    // A search stopped by the evaluation's budget fails with the budget's
    // own line; the others say what stopped them.
    if (budgetSpent) return std::nullopt;
    if (status == U_REGEX_TIME_OUT) {
        TAGLog::warning("Regular expression took too long and counts as no match: " + TAGLimits::excerpt(pattern));
        return std::nullopt;
    }
    if (status == U_REGEX_STACK_OVERFLOW) {
        TAGLog::warning("Regular expression needed more memory than it may use and counts as no match: " +
                        TAGLimits::excerpt(pattern));
        return std::nullopt;
    }
    if (!found || U_FAILURE(status)) return std::nullopt;

    std::vector<std::optional<std::string>> groups;
    for (int32_t g = 0; g <= matcher.groupCount(); ++g) {
        UErrorCode groupStatus = U_ZERO_ERROR;
        const int32_t start = matcher.start(g, groupStatus);
        if (U_FAILURE(groupStatus) || start < 0) {
            groups.emplace_back(std::nullopt);
            continue;
        }
        std::string utf8;
        matcher.group(g, groupStatus).toUTF8String(utf8);
        groups.emplace_back(std::move(utf8));
    }
    return groups;
}
