/*
 * Formats the client's log lines and passes them to one process-wide logger that can be replaced
 * at run time. PAILogAt fetches the current logger, builds the text and calls the method for the
 * level; filtering by level is left to the logger. The logger slot and its flag share one mutex,
 * which is held while the slot is read or swapped but not while a line is written.
 */
#include "analytics/PAILogger.h"

#include <cstdarg>
#include <mutex>

#include "platform/foundation/Log.h"

void PAIDefaultLogger::verbose(const std::string& message) {
    // The finished text is passed as an argument, so a percent sign in it is not taken for a
    // format directive.
    if (logLevel() >= kPAILogLevelVerbose) platform::log("VERBOSE: %s", message.c_str());
}

void PAIDefaultLogger::info(const std::string& message) {
    if (logLevel() >= kPAILogLevelInfo) platform::log("INFO: %s", message.c_str());
}

void PAIDefaultLogger::warning(const std::string& message) {
    if (logLevel() >= kPAILogLevelWarning) platform::log("WARNING: %s", message.c_str());
}

void PAIDefaultLogger::error(const std::string& message) {
    if (logLevel() != kPAILogLevelNone) platform::log("ERROR: %s", message.c_str());
}

namespace {

std::mutex gLoggerMutex;
// Tells "never set" from "set to null": the first gets a default logger on demand, the second
// keeps lines dropped.
bool gLoggerSet = false;
// Guarded by gLoggerMutex. Never destroyed: the analytics thread may still
// log while the process exits, after static destructors have run.
platform::Ref<PAILogger>& loggerSlot() {
    static auto* slot = new platform::Ref<PAILogger>();
    return *slot;
}

// "Ret PAI::trackerWithName(const std::string&, ...) const" -> "PAI::trackerWithName"
std::string operationName(const char* pretty) {
    std::string s(pretty);
    // The arguments go first, because their spaces would otherwise mislead the search for the one
    // before the name. A name without a return type has no space and stays whole.
    std::size_t paren = s.find('(');
    if (paren != std::string::npos) s.resize(paren);
    std::size_t space = s.rfind(' ');
    if (space != std::string::npos) s.erase(0, space + 1);
    return s;
}

std::string baseName(const char* file) {
    std::string s(file);
    std::size_t slash = s.rfind('/');
    return slash == std::string::npos ? s : s.substr(slash + 1);
}

}  // namespace

platform::Ref<PAILogger> PAICurrentLogger() {
    std::lock_guard<std::mutex> lock(gLoggerMutex);
    if (!gLoggerSet) {
        loggerSlot() = platform::Ref<PAILogger>(platform::make<PAIDefaultLogger>());
        gLoggerSet = true;
    }
    // Returned as a reference of the caller's own, so the logger outlives the lock even if another
    // thread replaces it meanwhile.
    return loggerSlot();
}

void PAISetLogger(PAILogger* logger) {
    platform::Ref<PAILogger> old;
    {
        std::lock_guard<std::mutex> lock(gLoggerMutex);
        old = std::move(loggerSlot());
        loggerSlot() = logger;
        gLoggerSet = true;
    }
    // `old` is released here, outside the lock, in case its end logs.
}

void PAILogAt(PAILogLevel level, const char* function, const char* file, int line, const char* format, ...) {
    platform::Ref<PAILogger> logger = PAICurrentLogger();
    // Leaves before any formatting when a null logger was set.
    if (!logger) return;
    va_list args;
    va_start(args, format);
    // Formatted separately and appended below, so the message is not expanded a second time as
    // part of the prefix format.
    std::string message = platform::formatv(format, args);
    va_end(args);
    std::string text = platform::format("PulseAnalytics 3.06 %s (%s:%d): ", operationName(function).c_str(),
                                        baseName(file).c_str(), line) +
                       message;
    switch (level) {
        case kPAILogLevelError: logger->error(text); break;
        case kPAILogLevelWarning: logger->warning(text); break;
        case kPAILogLevelInfo: logger->info(text); break;
        case kPAILogLevelVerbose: logger->verbose(text); break;
        case kPAILogLevelNone: break;
    }
}
