// Named exceptions for programmer errors, and the assertion helper that raises
// them. Run-time failures use platform::Error instead (Error.h).
#pragma once

#include <exception>
#include <map>
#include <string>

namespace platform {

class Exception : public std::exception {
public:
    Exception(std::string name, std::string reason, std::map<std::string, std::string> details = {});

    const std::string& name() const { return _name; }
    const std::string& reason() const { return _reason; }
    const std::map<std::string, std::string>& details() const { return _details; }
    const char* what() const noexcept override { return _what.c_str(); }

private:
    std::string _name;
    std::string _reason;
    std::map<std::string, std::string> _details;
    std::string _what;
};

inline constexpr const char* kInternalInconsistencyException = "NSInternalInconsistencyException";
inline constexpr const char* kInvalidArgumentException = "NSInvalidArgumentException";
inline constexpr const char* kRangeException = "NSRangeException";

// Raises kInternalInconsistencyException with `message` as the reason. `where`
// names the failing function or file; it goes to the log line and the
// exception's details, so the message itself stays exactly as given.
[[noreturn]] void assertionFailure(const std::string& message, const char* where = nullptr);

// Checks a precondition; stays on in every build.
inline void assertion(bool condition, const std::string& message, const char* where = nullptr) {
    if (!condition) assertionFailure(message, where);
}

}  // namespace platform
