/*
 * Checks how an exception becomes a short text for a hit. symbolFromStackFrame takes the function
 * out of one stack line, exceptionDescription puts those symbols under the exception's name and
 * cuts the text to a limit, and fromExceptionPointer fills in name, reason and stack from a C++
 * exception. The last test joins the ends by parsing the stack of an exception really thrown.
 */
#include "analytics/PAIExceptionParser.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/foundation/Exception.h"
#include "platform/foundation/UTF16.h"

namespace pai_exception_parser_test_cpp {

TEST(PAIExceptionParserTest, SymbolOfAFrame) {
    struct Case {
        const char* frame;
        std::optional<std::string> symbol;
    };
    // A frame is an index, an image, an address and then the symbol, whose " + offset" is cut off
    // when present. A frame without a symbol gives none, and neither does the NSException raise
    // frame, though it has one.
    const Case cases[] = {
        {"4   Knotterbeast  0x0000000100001234 -[Game start:] + 52", "-[Game start:]"},
        {"5   libgame.so    0x00007f0000001234 playRound(int) + 8", "playRound(int)"},
        {"6   libc.so.6     0x00007f0000001234", std::nullopt},
        {"2   CoreFoundation 0x1 +[NSException raise:format:] + 12", std::nullopt},
        {"  7 a 0x2 main", "main"},
    };
    for (const Case& c : cases) EXPECT_EQ(PAIExceptionParser::symbolFromStackFrame(c.frame), c.symbol) << c.frame;
}

TEST(PAIExceptionParserTest, DescriptionWithTraceAndLimit) {
    PAIException e;
    e.name = "NSRangeException";
    e.callStackSymbols = {"0 a 0x1 skipped0 + 1", "1 a 0x1 skipped1 + 1", "2 a 0x1", "3 a 0x1 f + 1",
                          "4 a 0x1 -[A b:] + 2"};
    // The first two frames are left out by position and the third has no symbol, so f and -[A b:]
    // remain. A limit of 0 means no cut.
    EXPECT_EQ(PAIExceptionParser::exceptionDescription(e, 0), "NSRangeException\nTrace:\nf\n-[A b:]");

    e.callStackSymbols = {"0 a 0x1 f + 1", "1 a 0x1 g + 1", "2 a 0x1"};
    // Here f and g fall to the same rule and nothing is left, so the "Trace:" heading goes too.
    EXPECT_EQ(PAIExceptionParser::exceptionDescription(e, 0), "NSRangeException");

    // Name and heading take 24 units and each symbol with its newline 27, so 40 frames run far
    // past 150.
    e.callStackSymbols.assign(40, "9 image 0x1 someRatherLongFunctionName + 1");
    std::string cut = PAIExceptionParser::exceptionDescription(e, 150);
    EXPECT_EQ(platform::utf16Length(cut), 150u);
    EXPECT_EQ(cut.rfind("NSRangeException\nTrace:\nsomeRatherLongFunctionName", 0), 0u);
}

TEST(PAIExceptionParserTest, NamesAndStackOfARealException) {
    // The conversion happens inside the handler because current_exception() is null outside one. A
    // thrower that does not throw gives an empty PAIException.
    auto describe = [](auto thrower) {
        try {
            thrower();
        } catch (...) {
            return PAIException::fromExceptionPointer(std::current_exception());
        }
        return PAIException{};
    };
    PAIException named = describe([] { throw platform::Exception("IllegalArgumentException", "bad"); });
    EXPECT_EQ(named.name, "IllegalArgumentException");
    EXPECT_EQ(named.reason, "bad");
    PAIException standard = describe([] { throw std::out_of_range("index 4"); });
    EXPECT_EQ(standard.name, "std::out_of_range");
    PAIException other = describe([] { throw 7; });
    EXPECT_EQ(other.name, "Unknown exception");

    // The stack names this test's frames in the form the parser reads.
    ASSERT_GE(standard.callStackSymbols.size(), 3u);
    int symbols = 0;
    for (const auto& frame : standard.callStackSymbols)
        if (PAIExceptionParser::symbolFromStackFrame(frame)) ++symbols;
    EXPECT_GE(symbols, 3);
}

}  // namespace pai_exception_parser_test_cpp
