// The social suites fetch from a loopback server on the main run loop, like
// the analytics suites: the same one transfer engine is kept for the process.
#include "support/analytics/LeakSuppressions.h"

namespace social_environment_cpp {
ANALYTICS_TEST_LEAK_SUPPRESSIONS

}  // namespace social_environment_cpp
