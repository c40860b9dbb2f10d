// A run-time failure reported to a caller: a domain that names who reports
// it, a code within that domain, and a dictionary of details. Errors are
// plain values; functions that can fail return std::optional<Error> or hand
// one to a failure callback, and never throw it.
//
//   platform::Error e("NKErrorDomain", -1011, "Expected status code in (200-299), got 404");
//   log("%s", e.localizedDescription().c_str());
#pragma once

#include <cstdint>
#include <string>

#include "platform/foundation/Value.h"

namespace platform {

// Detail keys with a meaning of their own.
inline constexpr const char* kLocalizedDescriptionKey = "NSLocalizedDescription";
inline constexpr const char* kLocalizedFailureReasonKey = "NSLocalizedFailureReason";
inline constexpr const char* kUnderlyingErrorKey = "NSUnderlyingError";

class Error {
public:
    Error(std::string domain, std::int64_t code, Value::Dictionary details = {});
    // An error whose only detail is its readable description.
    Error(std::string domain, std::int64_t code, const std::string& localizedDescription);
    Error(std::string domain, std::int64_t code, const char* localizedDescription)
        : Error(std::move(domain), code, std::string(localizedDescription ? localizedDescription : "")) {}

    const std::string& domain() const { return _domain; }
    std::int64_t code() const { return _code; }
    const Value::Dictionary& details() const { return _details; }
    // One detail, or a null value.
    const Value& detail(const std::string& key) const;

    // The "NSLocalizedDescription" detail when it is a string, else
    // "The operation couldn't be completed. (<domain> error <code>.)".
    std::string localizedDescription() const;
    // "Error Domain=<domain> Code=<code> "<description>"", followed by the
    // details when there are more than the description.
    std::string description() const;

    bool operator==(const Error& o) const {
        return _code == o._code && _domain == o._domain && _details == o._details;
    }
    bool operator!=(const Error& o) const { return !(*this == o); }

private:
    std::string _domain;
    std::int64_t _code = 0;
    Value::Dictionary _details;
};

}  // namespace platform
