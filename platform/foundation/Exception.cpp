/*
 * Raises failed assertions as exceptions, logging each before the throw so the log has it even
 * when a caller catches it.
 */
#include "platform/foundation/Exception.h"

#include "platform/foundation/Log.h"

namespace platform {

Exception::Exception(std::string name, std::string reason, std::map<std::string, std::string> details)
    : _name(std::move(name)), _reason(std::move(reason)), _details(std::move(details)) {
    // Joined once here because what() hands out a pointer into this string.
    _what = _name + ": " + _reason;
}

void assertionFailure(const std::string& message, const char* where) {
    std::map<std::string, std::string> details;
    if (where) {
        details["where"] = where;
        log("*** Assertion failure in %s: %s", where, message.c_str());
    } else {
        log("*** Assertion failure: %s", message.c_str());
    }
    throw Exception(kInternalInconsistencyException, message, std::move(details));
}

}  // namespace platform
