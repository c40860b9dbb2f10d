#include "tagmanager/util/TAGLog.h"

#include <mutex>

#include "platform/foundation/Log.h"
#include "tagmanager/util/TAGLimits.h"

namespace {

constexpr const char* kTag = "PulseTagManager";

// A kind of line is printed while the level, taken as unsigned, is at most
// the kind's own level.
bool prints(int32_t level, TAGLoggerLogLevel kind) {
    return static_cast<uint32_t>(level) <= static_cast<uint32_t>(kind);
}

// The logger is replaced rarely and read on every line from any thread; a
// reader takes its reference under the lock, so that a replacement never
// releases a logger a reader is about to use. The slot lives as long as the
// process: the tag manager's threads may still log while the program exits,
// after static objects are destroyed.
std::mutex gLoggerMutex;
bool gLoggerSet = false;                             // guarded by gLoggerMutex
platform::SharedInstance<TAGLogger> gCurrentLogger;  // changed under gLoggerMutex

// A line past the table's limit goes cut to its first bytes and its size:
// no line carries an unbounded amount of what a container or server sent,
// whatever its caller quoted.
template <class Emit>
void emitBounded(const std::string& message, Emit emit) {
    if (message.size() <= TAGLimits::kLogLineBytes)
        emit(message);
    else
        emit(TAGLimits::excerpt(message, TAGLimits::kLogLineBytes));
}

}  // namespace

void TAGDefaultLogger::error(const std::string& message) {
    if (prints(logLevel(), kTAGLoggerLogLevelError)) platform::log("%s error: %s", kTag, message.c_str());
}

void TAGDefaultLogger::warning(const std::string& message) {
    if (prints(logLevel(), kTAGLoggerLogLevelWarning)) platform::log("%s warning: %s", kTag, message.c_str());
}

void TAGDefaultLogger::info(const std::string& message) {
    if (prints(logLevel(), kTAGLoggerLogLevelInfo)) platform::log("%s info: %s", kTag, message.c_str());
}

void TAGDefaultLogger::debug(const std::string& message) {
    if (prints(logLevel(), kTAGLoggerLogLevelDebug)) platform::log("%s debug: %s", kTag, message.c_str());
}

void TAGDefaultLogger::verbose(const std::string& message) {
    if (prints(logLevel(), kTAGLoggerLogLevelVerbose)) platform::log("%s verbose: %s", kTag, message.c_str());
}

platform::Ref<TAGLogger> TAGLog::logger() {
    std::lock_guard<std::mutex> lock(gLoggerMutex);
    if (!gLoggerSet) {
        gCurrentLogger.set(platform::make<TAGDefaultLogger>().get());
        gLoggerSet = true;
    }
    return platform::Ref<TAGLogger>(gCurrentLogger.peek());
}

void TAGLog::setLogger(platform::Ref<TAGLogger> logger) {
    platform::Ref<TAGLogger> old;
    {
        std::lock_guard<std::mutex> lock(gLoggerMutex);
        old = gCurrentLogger.take();
        gCurrentLogger.set(logger.get());
        gLoggerSet = true;
    }
    // `old` is released here, outside the lock.
}

int32_t TAGLog::logLevel() {
    platform::Ref<TAGLogger> current = logger();
    return current ? current->logLevel() : 0;
}

void TAGLog::error(const std::string& message) {
    if (auto current = logger()) emitBounded(message, [&](const std::string& line) { current->error(line); });
}

void TAGLog::warning(const std::string& message) {
    if (auto current = logger()) emitBounded(message, [&](const std::string& line) { current->warning(line); });
}

void TAGLog::info(const std::string& message) {
    if (auto current = logger()) emitBounded(message, [&](const std::string& line) { current->info(line); });
}

void TAGLog::debug(const std::string& message) {
    if (auto current = logger()) emitBounded(message, [&](const std::string& line) { current->debug(line); });
}

void TAGLog::verbose(const std::string& message) {
    if (auto current = logger()) emitBounded(message, [&](const std::string& line) { current->verbose(line); });
}
