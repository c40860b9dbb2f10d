#include "tagmanager/TAGRegularExpression.h"

#include <memory>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "tagmanager/util/TAGLog.h"

std::optional<std::vector<std::optional<std::string>>> TAGRegularExpression::firstMatch(const std::string& text,
                                                                                        const std::string& pattern,
                                                                                        bool ignoreCase,
                                                                                        bool* compiled) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
    icu::RegexMatcher matcher(icu::UnicodeString::fromUTF8(pattern), input, ignoreCase ? UREGEX_CASE_INSENSITIVE : 0,
                              status);
    if (compiled) *compiled = U_SUCCESS(status);
    if (U_FAILURE(status)) return std::nullopt;
    matcher.setTimeLimit(kTimeLimit, status);
    const bool found = matcher.find(status);
    if (status == U_REGEX_TIME_OUT || status == U_REGEX_STACK_OVERFLOW) {
        TAGLog::warning("Regular expression took too long and counts as no match: " + pattern);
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
