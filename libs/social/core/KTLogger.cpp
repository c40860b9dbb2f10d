/*
 * Collects text per logger and writes it out with the registered secrets replaced. The single-shot
 * functions build a short-lived logger and send it down the same path, so emitToNSLog is the one
 * place where replacement and truncation happen. Secrets and start times share one mutex, which
 * emitToNSLog takes itself; code here must therefore release it before logging anything.
 */
#include "social/core/KTLogger.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <vector>

#include "platform/foundation/Log.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/UTF16.h"
#include "social/core/KTUtility.h"

namespace {

constexpr std::size_t kMaximumLogLength = 10000;
constexpr std::size_t kOutstandingStartTimesWarning = 1000;

std::atomic<std::uint64_t> gSerialNumber{1111};

// A secret and the forms it takes in URLs and form bodies, where it travels
// percent-escaped ("a|b+c" as "a%7Cb%2Bc", upper- or lower-case).
struct Secret {
    std::string replacement;
    std::vector<std::string> forms;  // the secret first
};
// Any thread may log, also while the program exits: the tables live as long
// as the process rather than end with the statics that exit destroys.
struct LoggerTables {
    std::mutex mutex;
    std::map<std::string, Secret> replacements;         // secret -> its forms and what stands in their place
    std::map<unsigned long, std::uint64_t> startTimes;  // tag -> milliseconds
};
LoggerTables& loggerTables() {
    static auto* const made = new LoggerTables();  // never destroyed (see above)
    return *made;
}

std::vector<std::string> escapedForms(const std::string& secret) {
    std::vector<std::string> forms{secret};
    const std::string upper = platform::percentEscape(secret);
    std::string lower = upper;
    // Lowers only the two hex digits after each percent sign, so "A%7CB" becomes "A%7cB" and the
    // secret's own letters keep their case. A secret that needs no escaping ends up with a single
    // form, as duplicates are skipped below.
    for (std::size_t at = lower.find('%'); at != std::string::npos && at + 2 < lower.size();
         at = lower.find('%', at + 1))
        for (std::size_t i = at + 1; i <= at + 2; ++i)
            lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower[i])));
    for (const std::string& form : {upper, lower})
        if (std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(form);
    return forms;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    // An empty search text would match at every position and the loop would not end. The search
    // resumes behind the inserted text, so a replacement that contains the secret is not replaced
    // again.
    if (from.empty()) return;
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

bool KTLogger::initWithLoggingBehavior(const std::string& loggingBehavior) {
    _loggingBehavior = loggingBehavior;
    // Decided once: enabling or disabling the behaviour later does not affect this logger. The
    // contents exist only when it is active, so every dereference of _internalContents must stay
    // behind a test of _isActive.
    _isActive = KTSettings::isLoggingBehaviorEnabled(loggingBehavior);
    if (_isActive) {
        _internalContents = std::string();
        _loggerSerialNumber = newSerialNumber();
    }
    return true;
}

void KTLogger::setContents(const std::string& contents) {
    if (_isActive) _internalContents = contents;
}

void KTLogger::appendString(const std::string& text) {
    if (_isActive) _internalContents->append(text);
}

void KTLogger::appendFormat(const char* format, ...) {
    if (!_isActive) return;
    va_list args;
    va_start(args, format);
    appendString(platform::formatv(format, args));
    va_end(args);
}

void KTLogger::appendKey(const std::string& key, const std::string& value) {
    if (_isActive && !value.empty()) appendString("  " + key + ":\t" + value + "\n");
}

void KTLogger::emitToNSLog() {
    if (!_isActive) return;
    std::string text = *_internalContents;
    {
        // Held until the replacing is done, because the entries point into the table and do not
        // copy it. It is released before the line is written.
        std::lock_guard lock(loggerTables().mutex);
        // Longer forms first, so that a secret holding a shorter one is
        // replaced whole rather than in part.
        std::vector<std::pair<const std::string*, const std::string*>> entries;  // form, replacement
        for (const auto& [secret, entry] : loggerTables().replacements)
            for (const std::string& form : entry.forms) entries.emplace_back(&form, &entry.replacement);
        std::stable_sort(entries.begin(), entries.end(),
                         [](const auto& a, const auto& b) { return a.first->size() > b.first->size(); });
        for (const auto& [form, replacement] : entries) replaceAll(text, *form, *replacement);
    }
    // Measured in UTF-16 units and after the replacing. Cutting first could split a secret at the
    // limit and leave a part that matches no form.
    if (platform::utf16Length(text) <= kMaximumLogLength)
        platform::logLine("KTSDKLog: " + text);
    else
        platform::logLine("KTSDKLog: TRUNCATED: " + platform::utf16Substring(text, 0, kMaximumLogLength));
    // Empty but still present, so the logger can be filled and written again under the same serial
    // number.
    _internalContents = std::string();
}

std::uint64_t KTLogger::newSerialNumber() { return gSerialNumber.fetch_add(1); }

void KTLogger::singleShotLogEntry(const std::string& loggingBehavior, const std::string& logEntry) {
    if (!KTSettings::isLoggingBehaviorEnabled(loggingBehavior)) return;
    auto logger = platform::make<KTLogger>([&](KTLogger& l) { return l.initWithLoggingBehavior(loggingBehavior); });
    logger->appendString(logEntry);
    logger->emitToNSLog();
}

void KTLogger::singleShotLogEntryFormatString(const std::string& loggingBehavior, const char* format, ...) {
    if (!KTSettings::isLoggingBehaviorEnabled(loggingBehavior)) return;
    va_list args;
    va_start(args, format);
    std::string text = platform::formatv(format, args);
    va_end(args);
    singleShotLogEntry(loggingBehavior, text);
}

void KTLogger::singleShotLogEntryTimestampTag(const std::string& loggingBehavior, unsigned long tag, const char* format,
                                              ...) {
    if (!KTSettings::isLoggingBehaviorEnabled(loggingBehavior)) return;
    va_list args;
    va_start(args, format);
    std::string text = platform::formatv(format, args);
    va_end(args);
    std::uint64_t start;
    {
        // The block ends before the entry is logged, since emitToNSLog locks the same
        // non-recursive mutex and would deadlock.
        std::lock_guard lock(loggerTables().mutex);
        auto it = loggerTables().startTimes.find(tag);
        if (it == loggerTables().startTimes.end()) return;
        start = it->second;
        loggerTables().startTimes.erase(it);
    }
    // With a start of 5000, a current time of 5320 and the text "Load: ", the entry reads "Load:
    // 320 msec".
    const std::uint64_t elapsed = KTUtility::currentTimeInMilliseconds() - start;
    singleShotLogEntry(loggingBehavior, text + std::to_string(elapsed) + " msec");
}

void KTLogger::registerCurrentTime(const std::string& loggingBehavior, unsigned long tag) {
    if (!KTSettings::isLoggingBehaviorEnabled(loggingBehavior)) return;
    bool crowded;
    {
        std::lock_guard lock(loggerTables().mutex);
        // Only the count is taken under the lock; the warning itself logs and so needs the mutex
        // free. The new time is registered even when the table is crowded.
        crowded = loggerTables().startTimes.size() >= kOutstandingStartTimesWarning;
    }
    if (crowded)
        singleShotLogEntry(KTLoggingBehaviorDeveloperErrors,
                           "Unexpectedly large number of outstanding perf logging start times, something is likely "
                           "wrong.");
    // Read after the warning, so that the time spent writing it is not counted. Registering a tag
    // again overwrites its earlier start.
    const std::uint64_t now = KTUtility::currentTimeInMilliseconds();
    std::lock_guard lock(loggerTables().mutex);
    loggerTables().startTimes[tag] = now;
}

void KTLogger::registerStringToReplace(const std::string& secret, const std::optional<std::string>& replacement) {
    std::lock_guard lock(loggerTables().mutex);
    // The escaped forms are worked out once here, not for each entry written. Registering the same
    // secret again puts the new replacement in place of the old.
    if (replacement)
        loggerTables().replacements[secret] = Secret{*replacement, escapedForms(secret)};
    else
        loggerTables().replacements.erase(secret);
}

// The serial counter is left running, so numbers given out before and after a reset do not repeat.
void KTLogger::reset() {
    std::lock_guard lock(loggerTables().mutex);
    loggerTables().replacements.clear();
    loggerTables().startTimes.clear();
}
