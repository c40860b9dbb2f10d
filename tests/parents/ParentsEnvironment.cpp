// The parents suites make URL connections on the main run loop, like the
// analytics suites: the same one transfer engine is kept for the process.
#include "support/analytics/LeakSuppressions.h"

namespace parents_environment_cpp {
ANALYTICS_TEST_LEAK_SUPPRESSIONS

}  // namespace parents_environment_cpp
