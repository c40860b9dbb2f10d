/*
 * Turns exceptions and errors into short texts and builds errors in the client's own domain. The
 * printf-style builders first format their arguments into a string and then hand it to the plain
 * builder of the same kind, so the layout of the error details is decided only in the plain ones.
 * No state is kept between calls.
 */
#include "analytics/PAIUtil.h"

#include <cinttypes>

#include "platform/foundation/Log.h"

std::optional<std::string> PAIUtil::descriptionFromException(const PAIException* exception) {
    if (!exception) return std::nullopt;
    return PAIExceptionParser::exceptionDescription(*exception, 150);
}

std::optional<std::string> PAIUtil::descriptionFromError(const platform::Error* error) {
    if (!error) return std::nullopt;
    // An error of domain "PAIErrorDomain" and code 3 gives "PAIErrorDomain 3: " and its text.
    // PRId64 matches the 64-bit code on platforms where long has another size.
    return platform::format("%s %" PRId64 ": %s", error->domain().c_str(), error->code(),
                            error->localizedDescription().c_str());
}

platform::Error PAIError::errorWithCode(std::int64_t code) { return platform::Error(kPAIErrorDomain, code); }

platform::Error PAIError::errorWithCode(std::int64_t code, const std::string& description) {
    return platform::Error(kPAIErrorDomain, code, description);
}

platform::Error PAIError::errorWithCodeFailedFilePath(std::int64_t code, const std::string& path,
                                                      const std::string& description) {
    return platform::Error(
        kPAIErrorDomain, code,
        platform::Value::Dictionary{{platform::kLocalizedDescriptionKey, description}, {kPAIFilePathErrorKey, path}});
}

platform::Error PAIError::errorWithCodeUnderlyingError(std::int64_t code, const platform::Error& underlying,
                                                       const std::string& description) {
    // The underlying error is stored as its description text, so a reader of this key gets a
    // string and not an Error object.
    return platform::Error(kPAIErrorDomain, code,
                           platform::Value::Dictionary{{platform::kLocalizedDescriptionKey, description},
                                                       {platform::kUnderlyingErrorKey, underlying.description()}});
}

platform::Error PAIError::errorWithCodeFormat(std::int64_t code, const char* format, ...) {
    va_list args;
    // va_start needs the last named parameter, and that must not be a reference; keep `format` a
    // plain pointer in last place.
    va_start(args, format);
    std::string description = platform::formatv(format, args);
    va_end(args);
    // The finished text is passed on as data and not as a format, so a "%" in it is not expanded
    // again.
    return errorWithCode(code, description);
}

platform::Error PAIError::errorWithCodeFailedFilePathFormat(std::int64_t code, const std::string& path,
                                                            const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string description = platform::formatv(format, args);
    va_end(args);
    return errorWithCodeFailedFilePath(code, path, description);
}

platform::Error PAIError::errorWithCodeUnderlyingErrorFormat(std::int64_t code, const platform::Error& underlying,
                                                             const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string description = platform::formatv(format, args);
    va_end(args);
    return errorWithCodeUnderlyingError(code, underlying, description);
}
