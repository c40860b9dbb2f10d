#include "AnalyticsTestSupport.h"

namespace {
const bool registered = [] {
    testing::AddGlobalTestEnvironment(new analytics_test::BundleEnvironment);
    return true;
}();
}  // namespace

#include "support/analytics/LeakSuppressions.h"
ANALYTICS_TEST_LEAK_SUPPRESSIONS
