// The analytics client's logger while the tag manager runs an analytics tag:
// every line of the client goes to the tag manager's log (TAGLog), at the
// tag manager's level. The client cannot change that level.
//
//   PAI::sharedInstance()->setLogger(platform::make<PAILoggerImpl>());
#pragma once

#include <cstdint>
#include <string>

#include "analytics/PAILogger.h"

class PAILoggerImpl : public PAILogger {
public:
    void verbose(const std::string& message) override;
    void info(const std::string& message) override;
    void warning(const std::string& message) override;
    void error(const std::string& message) override;
    // The tag manager's level in the client's terms.
    unsigned logLevel() const override;
    // Changes nothing; says where the level is set.
    void setLogLevel(unsigned level) override;

    // Tag-manager levels verbose 0 .. none 5 to the client's verbose 4 .. none 0.
    static unsigned paLogLevelFromPtmLogLevel(std::int32_t level);
};
