// The tag manager's log front. Every line of the tag manager goes through
// TAGLog to one replaceable logger; the default logger writes warnings and
// errors to the process log, tagged "PulseTagManager".
//
//   TAGLog::warning(platform::format("No container %s", id.c_str()));
//   TAGLog::setLogger(myLogger);   // null: every line is dropped
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/foundation/Object.h"

// Levels a logger interprets; the default logger prints a line when its kind
// is at or above the level.
enum TAGLoggerLogLevel : int32_t {
    kTAGLoggerLogLevelVerbose = 0,
    kTAGLoggerLogLevelDebug = 1,
    kTAGLoggerLogLevelInfo = 2,
    kTAGLoggerLogLevelWarning = 3,
    kTAGLoggerLogLevelError = 4,
    kTAGLoggerLogLevelNone = 5,
};

class TAGLogger : public platform::Object {
public:
    virtual void error(const std::string& message) = 0;
    virtual void warning(const std::string& message) = 0;
    virtual void info(const std::string& message) = 0;
    virtual void debug(const std::string& message) = 0;
    virtual void verbose(const std::string& message) = 0;
    virtual void setLogLevel(int32_t level) = 0;
    virtual int32_t logLevel() const = 0;
};

// Prints "PulseTagManager <kind>: <message>" to the process log. The level is
// read as unsigned, so a negative level silences everything.
class TAGDefaultLogger : public TAGLogger {
public:
    void error(const std::string& message) override;
    void warning(const std::string& message) override;
    void info(const std::string& message) override;
    void debug(const std::string& message) override;
    void verbose(const std::string& message) override;
    void setLogLevel(int32_t level) override { _logLevel.store(level); }
    int32_t logLevel() const override { return _logLevel.load(); }

private:
    std::atomic<int32_t> _logLevel{kTAGLoggerLogLevelWarning};
};

// Class operations only. Messages pass to the current logger unchanged, but
// for one longer than TAGLimits::kLogLineBytes, which goes cut to its first
// bytes and its size; callable from any thread.
class TAGLog {
public:
    static void error(const std::string& message);
    static void warning(const std::string& message);
    static void info(const std::string& message);
    static void debug(const std::string& message);
    static void verbose(const std::string& message);

    // Replaces the current logger (a default logger until the first call).
    static void setLogger(platform::Ref<TAGLogger> logger);
    static platform::Ref<TAGLogger> logger();
    // The current logger's level; 0 when there is no logger.
    static int32_t logLevel();
};
