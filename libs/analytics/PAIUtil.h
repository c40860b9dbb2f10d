// Descriptions of exceptions and errors, and the client's own error objects.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <optional>
#include <string>

#include "analytics/PAIExceptionParser.h"
#include "platform/foundation/Error.h"

inline constexpr const char* kPAIErrorDomain = "PAIErrorDomain";
// The detail key of the file an error is about.
inline constexpr const char* kPAIFilePathErrorKey = "NSFilePath";

class PAIUtil {
public:
    PAIUtil() = delete;
    // The exception's description of at most 150 characters; nothing for none.
    static std::optional<std::string> descriptionFromException(const PAIException* exception);
    // "<domain> <code>: <description>"; nothing for none.
    static std::optional<std::string> descriptionFromError(const platform::Error* error);
};

// Errors of the client's domain.
class PAIError {
public:
    PAIError() = delete;
    static platform::Error errorWithCode(std::int64_t code);
    static platform::Error errorWithCode(std::int64_t code, const std::string& description);
    static platform::Error errorWithCodeFailedFilePath(std::int64_t code, const std::string& path,
                                                       const std::string& description);
    static platform::Error errorWithCodeUnderlyingError(std::int64_t code, const platform::Error& underlying,
                                                        const std::string& description);
    // The same with the description made from a printf-style format.
    static platform::Error errorWithCodeFormat(std::int64_t code, const char* format, ...)
        __attribute__((format(printf, 2, 3)));
    static platform::Error errorWithCodeFailedFilePathFormat(std::int64_t code, const std::string& path,
                                                             const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    static platform::Error errorWithCodeUnderlyingErrorFormat(std::int64_t code, const platform::Error& underlying,
                                                              const char* format, ...)
        __attribute__((format(printf, 3, 4)));
};
