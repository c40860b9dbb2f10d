// The social client's diagnostic log. Every entry belongs to a logging
// behaviour (KTSettings.h); an entry is written only when its behaviour is
// enabled in KTSettings::loggingBehavior(). A logger collects text and writes
// it to the process log in one line prefixed "KTSDKLog: ", after replacing
// every registered secret (an access token) by its replacement text.
//
//   auto logger = platform::make<KTLogger>([](KTLogger& l) {
//       return l.initWithLoggingBehavior(KTLoggingBehaviorKTRequests); });
//   logger->appendFormat("Request <#%llu>:\n", n);
//   logger->appendKey("URL", url);
//   logger->emitToNSLog();
//   KTLogger::singleShotLogEntry(KTLoggingBehaviorInformational, "text");
//
// Behaviours and what they cover:
//   kt_requests            request connections, each request and its reply
//   kturl_connections      URL connections: starts, replies, cache hits
//   include_access_tokens  when enabled, access tokens are not hidden
//   state_transitions      session state changes
//   perf_characteristics   elapsed-time entries
//   app_events             app events
//   informational          library loading and other notes
//   cache_errors           disk cache failures
//   developer_errors       misuse by the calling application
//
// Secrets are replaced when an entry is written, not when it is appended, so
// a token registered while an entry is being built is hidden in it too. They
// are registered whatever behaviours are enabled at that moment, since any
// behaviour may be enabled before the next entry is written.
//
// Loggers themselves belong to one thread; the class-wide tables (serial
// numbers, secrets, start times) are safe from any thread.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/Object.h"
#include "social/core/KTSettings.h"

class KTLogger : public platform::Object {
public:
    // An inactive logger (its behaviour not enabled now) ignores every call
    // and has serial number 0 and no contents.
    bool initWithLoggingBehavior(const std::string& loggingBehavior);

    std::optional<std::string> contents() const { return _internalContents; }
    void setContents(const std::string& contents);
    std::uint64_t loggerSerialNumber() const { return _loggerSerialNumber; }
    const std::string& loggingBehavior() const { return _loggingBehavior; }
    bool isActive() const { return _isActive; }

    void appendString(const std::string& text);
    void appendFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // "  <key>:\t<value>\n"; nothing for an empty value.
    void appendKey(const std::string& key, const std::string& value);
    // Writes the contents (secrets replaced; at most 10000 characters, else
    // "TRUNCATED: " and the first 10000) and empties them.
    void emitToNSLog();

    // 1111, 1112, ...: shared by loggers and URL connections.
    static std::uint64_t newSerialNumber();

    static void singleShotLogEntry(const std::string& loggingBehavior, const std::string& logEntry);
    static void singleShotLogEntryFormatString(const std::string& loggingBehavior, const char* format, ...)
        __attribute__((format(printf, 2, 3)));
    // Logs the text followed by "<elapsed> msec" since the time registered
    // under `tag`, and forgets the tag; nothing when no time was registered.
    static void singleShotLogEntryTimestampTag(const std::string& loggingBehavior, unsigned long tag,
                                               const char* format, ...) __attribute__((format(printf, 3, 4)));
    static void registerCurrentTime(const std::string& loggingBehavior, unsigned long tag);
    // Every later entry shows `replacement` in place of `secret`, also where
    // it is written percent-escaped (in a URL or a form body); nothing as
    // the replacement forgets the secret.
    static void registerStringToReplace(const std::string& secret, const std::optional<std::string>& replacement);

    // Forgets the secrets and start times, as a new process starts.
    static void reset();

private:
    bool _isActive = false;
    std::uint64_t _loggerSerialNumber = 0;
    std::string _loggingBehavior;
    std::optional<std::string> _internalContents;
};
