// The hit suites load URLs: the same one suppression as the analytics suites.
#include "support/analytics/LeakSuppressions.h"

namespace tag_leak_suppressions_cpp {

ANALYTICS_TEST_LEAK_SUPPRESSIONS

}  // namespace tag_leak_suppressions_cpp
