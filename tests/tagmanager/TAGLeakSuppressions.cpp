// The hit suites load URLs: the same one suppression as the analytics suites.
#include "support/analytics/LeakSuppressions.h"

ANALYTICS_TEST_LEAK_SUPPRESSIONS
