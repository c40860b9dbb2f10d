// Short descriptions of exceptions for fatal exception hits and store errors:
// the exception's name, then "\nTrace:" and one symbol per stack frame, cut to
// a maximum length (150 characters in hits).
//
//   PAIException e = PAIException::fromCurrentException();   // in a terminate handler
//   std::string d = PAIExceptionParser::exceptionDescription(e, 150);
//
// Stack frames are lines of the form "index image address symbol + offset",
// as callStackSymbols() writes them from backtrace().
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <vector>

// What the client knows of one exception: its name (the type, or the name of
// a named platform exception), its reason and the call stack where it was
// seen, innermost frame first.
struct PAIException {
    std::string name;
    std::string reason;
    std::vector<std::string> callStackSymbols;

    // The exception in flight (std::current_exception), with the stack of the
    // caller. A non-standard exception is named "Unknown exception".
    static PAIException fromExceptionPointer(const std::exception_ptr& exception);
};

class PAIExceptionParser {
public:
    PAIExceptionParser() = delete;

    // 0 means no limit. Lengths count UTF-16 units.
    static std::string exceptionDescription(const PAIException& exception, unsigned maxLength);
    // The symbol of one frame line, or nothing (fewer than four parts, or a
    // frame of the exception's own raising).
    static std::optional<std::string> symbolFromStackFrame(const std::string& frame);
    // The calling thread's stack, innermost first, one line per frame. The
    // symbol has its spaces removed so that it stays one part of the line.
    static std::vector<std::string> callStackSymbols();
};
