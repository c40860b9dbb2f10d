// A run-time failure reported to a caller: a domain that names who reports
// it, a code within that domain, a dictionary of details, and the objects it
// concerns (the session a login failed in). Errors are values, never thrown. A function of our own that can fail with a
// reason returns std::optional<Error> (nothing: it worked) or, when it makes
// something, a Result<T>: the thing or the error.
//
//   platform::Error e("NKErrorDomain", -1011, "Expected status code in (200-299), got 404");
//   log("%s", e.localizedDescription().c_str());
//
//   platform::Result<PCMBuffer> pcm = platform::readAudioFile(path, {});
//   if (!pcm) return pcm.error();
//   play(pcm->samples);
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <variant>

#include "platform/foundation/Exception.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"

namespace platform {

// Detail keys with a meaning of their own.
inline constexpr const char* kLocalizedDescriptionKey = "NSLocalizedDescription";
inline constexpr const char* kLocalizedFailureReasonKey = "NSLocalizedFailureReason";
inline constexpr const char* kUnderlyingErrorKey = "NSUnderlyingError";

// Errors whose code is an errno value.
inline constexpr const char* kPOSIXErrorDomain = "NSPOSIXErrorDomain";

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
    // An object the error concerns, kept under a key of its own, or null.
    // Objects are held (counted) by the error and compared by identity; they
    // are not details, so no written or encoded form of the error has them.
    Object* object(const std::string& key) const;
    void setObject(const std::string& key, Object* object);

    // The "NSLocalizedDescription" detail when it is a string, else
    // "The operation couldn't be completed. (<domain> error <code>.)".
    std::string localizedDescription() const;
    // "Error Domain=<domain> Code=<code> "<description>"", followed by the
    // details when there are more than the description.
    std::string description() const;

    bool operator==(const Error& o) const {
        return _code == o._code && _domain == o._domain && _details == o._details && _objects == o._objects;
    }
    bool operator!=(const Error& o) const { return !(*this == o); }

private:
    std::string _domain;
    std::int64_t _code = 0;
    Value::Dictionary _details;
    std::map<std::string, Ref<Object>> _objects;
};

// A value, or the error that kept it from being made. Reading the one that is
// not there asserts.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : _state(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : _state(std::in_place_index<1>, std::move(error)) {}

    bool hasValue() const { return _state.index() == 0; }
    explicit operator bool() const { return hasValue(); }

    T& value() & {
        assertion(hasValue(), "Result: no value, only an error", "Result::value");
        return std::get<0>(_state);
    }
    const T& value() const& {
        assertion(hasValue(), "Result: no value, only an error", "Result::value");
        return std::get<0>(_state);
    }
    T&& value() && { return std::move(value()); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const {
        assertion(!hasValue(), "Result: no error, the value is there", "Result::error");
        return std::get<1>(_state);
    }

private:
    std::variant<T, Error> _state;
};

}  // namespace platform
