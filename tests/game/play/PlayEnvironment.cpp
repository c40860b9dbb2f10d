// The launch registers the parents section, which starts the analytics
// client: the same leak rules as the analytics suites.
#include "support/analytics/LeakSuppressions.h"

namespace play_environment_cpp {
ANALYTICS_TEST_LEAK_SUPPRESSIONS

}  // namespace play_environment_cpp
