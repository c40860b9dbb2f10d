/*
 * Registers the main bundle set-up during static initialization, before tests run.
 */
#include "AnalyticsTestSupport.h"

namespace {
// GoogleTest takes ownership of the environment; never delete it.
const bool registered = [] {
    testing::AddGlobalTestEnvironment(new analytics_test::BundleEnvironment);
    return true;
}();
}  // namespace
