/*
 * Passes the client's log lines on to TAGLog and translates TAGLog's level to the client's scale.
 * No level is stored here, so a change in TAGLog shows at the next logLevel() call.
 */
#include "tagmanager/tags/PAILoggerImpl.h"

#include "tagmanager/util/TAGLog.h"

void PAILoggerImpl::verbose(const std::string& message) { TAGLog::verbose(message); }
void PAILoggerImpl::info(const std::string& message) { TAGLog::info(message); }
void PAILoggerImpl::warning(const std::string& message) { TAGLog::warning(message); }
void PAILoggerImpl::error(const std::string& message) { TAGLog::error(message); }

unsigned PAILoggerImpl::logLevel() const { return paLogLevelFromPtmLogLevel(TAGLog::logLevel()); }

void PAILoggerImpl::setLogLevel(unsigned) {
    TAGLog::warning("PA uses PTM logger. Please use TAGManager.logger.logLevel instead.");
}

// Verbose and debug both become the client's verbose; a number that matches no case, such as -1,
// becomes none.
unsigned PAILoggerImpl::paLogLevelFromPtmLogLevel(std::int32_t level) {
    switch (level) {
        case kTAGLoggerLogLevelVerbose:
        case kTAGLoggerLogLevelDebug: return kPAILogLevelVerbose;
        case kTAGLoggerLogLevelInfo: return kPAILogLevelInfo;
        case kTAGLoggerLogLevelWarning: return kPAILogLevelWarning;
        case kTAGLoggerLogLevelError: return kPAILogLevelError;
        default: return kPAILogLevelNone;
    }
}
