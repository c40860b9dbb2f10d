// The analytics client's log front. Every line of the client goes to one
// replaceable logger at a level (error, warning, info, verbose); the default
// logger prints warnings and errors to the process log.
//
//   PAI_LOG_WARNING("could not load application name or identifier.");
//   PAISetLogger(myLogger);        // what PAI::setLogger does
//
// A line reads "PulseAnalytics 3.06 <operation> (<file>:<line>): <message>".
#pragma once

#include <atomic>
#include <string>

#include "platform/foundation/Object.h"

// Levels of PAILogger::logLevel.
enum PAILogLevel : unsigned {
    kPAILogLevelNone = 0,
    kPAILogLevelError = 1,
    kPAILogLevelWarning = 2,
    kPAILogLevelInfo = 3,
    kPAILogLevelVerbose = 4
};

class PAILogger : public platform::Object {
public:
    virtual void verbose(const std::string& message) = 0;
    virtual void info(const std::string& message) = 0;
    virtual void warning(const std::string& message) = 0;
    virtual void error(const std::string& message) = 0;
    virtual unsigned logLevel() const = 0;
    virtual void setLogLevel(unsigned level) = 0;
};

// Writes to the process log: errors unless the level is 0, warnings from
// level 2, info from 3, verbose at 4. Starts at level 2.
class PAIDefaultLogger : public PAILogger {
public:
    void verbose(const std::string& message) override;
    void info(const std::string& message) override;
    void warning(const std::string& message) override;
    void error(const std::string& message) override;
    unsigned logLevel() const override { return _logLevel.load(); }
    void setLogLevel(unsigned level) override { _logLevel.store(level); }

private:
    std::atomic<unsigned> _logLevel{kPAILogLevelWarning};
};

// The logger every line of the client goes to (a default logger until one is
// set). Safe from any thread.
platform::Ref<PAILogger> PAICurrentLogger();
// A null logger restores nothing: lines are then dropped.
void PAISetLogger(PAILogger* logger);

// Formats one client line and hands it to the current logger. `function` is
// the compiler's pretty function name, cut here to "Class::operation".
void PAILogAt(PAILogLevel level, const char* function, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

#define PAI_LOG_ERROR(...) PAILogAt(kPAILogLevelError, __PRETTY_FUNCTION__, __FILE__, __LINE__, __VA_ARGS__)
#define PAI_LOG_WARNING(...) PAILogAt(kPAILogLevelWarning, __PRETTY_FUNCTION__, __FILE__, __LINE__, __VA_ARGS__)
#define PAI_LOG_INFO(...) PAILogAt(kPAILogLevelInfo, __PRETTY_FUNCTION__, __FILE__, __LINE__, __VA_ARGS__)
#define PAI_LOG_VERBOSE(...) PAILogAt(kPAILogLevelVerbose, __PRETTY_FUNCTION__, __FILE__, __LINE__, __VA_ARGS__)
