#include "platform/foundation/Log.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <utility>

#include "platform/foundation/ExitTime.h"

namespace platform {

namespace {

// The installed sink. Calls run outside the lock, because a sink may log or
// take locks of its own; each call counts itself in and out, so that
// replacing a sink can wait until no other thread is still inside it. Once
// setLogSink returns, no other thread runs the previous sink or will call it
// again, so its owner may destroy what it writes to.
struct Installed {
    LogSink sink;
    int calls = 0;  // calls running now, guarded by SinkState::mutex
};

struct SinkState {
    std::mutex mutex;
    std::condition_variable callEnded;
    std::shared_ptr<Installed> current;  // null: standard error
};

// Never destroyed: threads log until the process has ended, and a sink
// that exit had already released would be called through freed memory.
SinkState& state() {
    static SinkState& s = *new SinkState;
    return s;
}

// The sinks this thread is inside, innermost last: a sink that replaces the
// sink it runs in must not wait for itself. Only its own thread reads it.
PLATFORM_DESTROYED_AT_EXIT_BEGIN
thread_local std::vector<const Installed*> tRunning;
PLATFORM_DESTROYED_AT_EXIT_END

// Set only in a forked child (setLogSinkAfterFork).
std::atomic<void (*)(const std::string&)> gSinkAfterFork{nullptr};

}  // namespace

std::string formatv(const char* fmt, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    std::vsnprintf(out.data(), out.size() + 1, fmt, args);
    return out;
}

std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string s = formatv(fmt, args);
    va_end(args);
    return s;
}

void logLine(const std::string& text) {
    std::string line = text;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (auto* afterFork = gSinkAfterFork.load(std::memory_order_acquire)) return afterFork(line);
    SinkState& s = state();
    std::shared_ptr<Installed> current;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        current = s.current;
        if (current) ++current->calls;
    }
    if (!current) {
        std::fprintf(stderr, "%s\n", line.c_str());
        return;
    }
    struct CallScope {
        SinkState& s;
        Installed& installed;
        CallScope(SinkState& s, Installed& installed) : s(s), installed(installed) { tRunning.push_back(&installed); }
        ~CallScope() {  // also when the sink throws
            tRunning.pop_back();
            std::lock_guard<std::mutex> lock(s.mutex);
            --installed.calls;
            s.callEnded.notify_all();
        }
    } scope(s, *current);
    current->sink(line);
}

void logv(const char* fmt, va_list args) { logLine(formatv(fmt, args)); }

void log(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    logv(fmt, args);
    va_end(args);
}

LogSink setLogSink(LogSink sink) {
    SinkState& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    std::shared_ptr<Installed> old =
        std::exchange(s.current, sink ? std::make_shared<Installed>(Installed{std::move(sink), 0}) : nullptr);
    if (!old) return {};
    const auto own = std::count(tRunning.begin(), tRunning.end(), old.get());
    s.callEnded.wait(lock, [&] { return old->calls == own; });
    // A call further up this thread's stack still runs the old sink: hand
    // back a copy and leave it intact.
    return own ? old->sink : std::move(old->sink);
}

void setLogSinkAfterFork(void (*sink)(const std::string& line)) {
    gSinkAfterFork.store(sink, std::memory_order_release);
}

LogCapture::LogCapture() {
    _previous = setLogSink([this](const std::string& line) {
        std::lock_guard<std::mutex> lock(_mutex);
        _lines.push_back(line);
    });
}

LogCapture::~LogCapture() { setLogSink(std::move(_previous)); }

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _lines;
}

bool LogCapture::contains(const std::string& fragment) const {
    std::lock_guard<std::mutex> lock(_mutex);
    for (const auto& l : _lines)
        if (l.find(fragment) != std::string::npos) return true;
    return false;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(_mutex);
    _lines.clear();
}

}  // namespace platform
