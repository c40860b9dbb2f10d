// Collects what the tag manager logs while a test runs, from any thread, and
// puts the previous logger back at scope end.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "tagmanager/util/TAGLog.h"

namespace tag_test {

// Turns each message into one line, made of the level name, a space and the text, so a test can
// match level and wording together. Arrival order is kept.
class CollectingLogger : public TAGLogger {
public:
    void error(const std::string& m) override { add("error " + m); }
    void warning(const std::string& m) override { add("warning " + m); }
    void info(const std::string& m) override { add("info " + m); }
    void debug(const std::string& m) override { add("debug " + m); }
    void verbose(const std::string& m) override { add("verbose " + m); }
    void setLogLevel(int32_t) override {}
    // Answers verbose whatever setLogLevel was given, so a caller that filters by level still
    // sends its debug and verbose messages.
    int32_t logLevel() const override { return kTAGLoggerLogLevelVerbose; }

    // Returns a copy made under the lock, so the caller can read it while other threads keep
    // logging.
    std::vector<std::string> lines() const {
        std::lock_guard lock(_mutex);
        return _lines;
    }
    // Whether a line equals `line` ("error Some message").
    bool has(const std::string& line) const {
        std::lock_guard lock(_mutex);
        return std::find(_lines.begin(), _lines.end(), line) != _lines.end();
    }
    // Whether a line starts with `start`.
    bool hasPrefix(const std::string& start) const {
        std::lock_guard lock(_mutex);
        return std::any_of(_lines.begin(), _lines.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; });
    }
    void clear() {
        std::lock_guard lock(_mutex);
        _lines.clear();
    }

private:
    void add(std::string line) {
        std::lock_guard lock(_mutex);
        _lines.push_back(std::move(line));
    }
    // Mutable so that the const readers can lock it too.
    mutable std::mutex _mutex;
    std::vector<std::string> _lines;
};

class LogCollector {
public:
    // The current logger is read before setLogger replaces it, which is what lets the destructor
    // put it back. Nested collectors must end in reverse order, as scopes do.
    LogCollector() : _previous(TAGLog::logger()), _logger(platform::make<CollectingLogger>()) {
        TAGLog::setLogger(_logger);
    }
    ~LogCollector() { TAGLog::setLogger(_previous); }
    LogCollector(const LogCollector&) = delete;
    LogCollector& operator=(const LogCollector&) = delete;
    CollectingLogger* operator->() const { return _logger.get(); }

private:
    platform::Ref<TAGLogger> _previous;
    platform::Ref<CollectingLogger> _logger;
};

}  // namespace tag_test
