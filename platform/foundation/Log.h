// The process log. Lines go to standard error unless a sink is installed;
// tests install one to read what was logged.
//
//   platform::log("knot2d: texture %s not found", name.c_str());
//   platform::LogCapture capture;   // in a test: collects lines while alive
#pragma once

#include <cstdarg>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

using LogSink = std::function<void(const std::string& line)>;

// printf-style; a trailing newline in the format is dropped, so both
// "x\n" and "x" log the line "x".
void log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logv(const char* format, va_list args);
void logLine(const std::string& line);

// Replaces the sink and returns the previous one. An empty sink restores
// standard error. Returns once no other thread is still inside the previous
// sink, so the caller may then destroy what it wrote to; a sink may replace
// itself while it runs.
LogSink setLogSink(LogSink sink);

// In a child forked from a process whose other threads may have held the
// log's locks (or the sink's) at the fork, and which lives on without them:
// from now on its lines go to `sink` alone, past every lock. Never undone.
void setLogSinkAfterFork(void (*sink)(const std::string& line));

// printf into a std::string.
std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatv(const char* format, va_list args);

// Collects log lines while alive and restores the previous sink afterwards
// (waiting for lines that other threads are handing it at that moment).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines() const;
    bool contains(const std::string& fragment) const;
    void clear();

private:
    mutable std::mutex _mutex;
    std::vector<std::string> _lines;
    LogSink _previous;
};

}  // namespace platform
