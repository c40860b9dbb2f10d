#include "tagmanager/util/TAGLog.h"

#include <mutex>

#include "platform/foundation/Log.h"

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
    if (auto current = logger()) current->error(message);
}

void TAGLog::warning(const std::string& message) {
    if (auto current = logger()) current->warning(message);
}

void TAGLog::info(const std::string& message) {
    if (auto current = logger()) current->info(message);
}

void TAGLog::debug(const std::string& message) {
    if (auto current = logger()) current->debug(message);
}

void TAGLog::verbose(const std::string& message) {
    if (auto current = logger()) current->verbose(message);
}
