/*
 * Records coded actions in two ways, as a class-wide sequence that keeps order and repeats and as
 * a per-instance set, and checks that reading either one clears it.
 */
#include "analytics/PAIUsageTracker.h"

#include <gtest/gtest.h>

namespace pai_usage_tracker_test_cpp {

TEST(PAIUsageTrackerTest, SequenceAndPerTargetRecord) {
    // The record is shared by the process, so codes left by other tests must go first.
    PAIUsageTracker::getUsageSequence();  // start empty
    PAIUsageTracker::getUsageClearingTarget(nullptr);
    EXPECT_EQ(PAIUsageTracker::getUsageSequence(), "");

    PAIUsageTracker::trackAction("defaultTracker");
    PAIUsageTracker::trackAction("createEventWithCategory:action:label:value:");
    PAIUsageTracker::trackAction("build");  // no code: nothing recorded
    {
        PAIUsageTracker tracker;
        tracker.trackInstanceAction("send:");
        tracker.trackInstanceAction("send:");
        EXPECT_EQ(PAIUsageTracker::getUsageSequence(), ".oyLL");
        EXPECT_EQ(PAIUsageTracker::getUsageSequence(), "");
        // The instance's set, with the class's, sorted; both then cleared.
        EXPECT_EQ(tracker.getUsage(), "Loy");
        EXPECT_EQ(tracker.getUsage(), "");
    }
    EXPECT_EQ(PAIUsageTracker::codeForAction("createAppView"), '-');
    EXPECT_EQ(PAIUsageTracker::codeForAction("removeTrackerByName:"), '7');
    EXPECT_EQ(PAIUsageTracker::codeForAction("logger"), std::nullopt);
}

}  // namespace pai_usage_tracker_test_cpp
