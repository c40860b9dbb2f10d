// The like suites fetch from a loopback server on the main run loop, as the
// other social suites do: the same one transfer engine is kept for the process.
#include "support/analytics/LeakSuppressions.h"

namespace like_environment_cpp {
ANALYTICS_TEST_LEAK_SUPPRESSIONS

}  // namespace like_environment_cpp
