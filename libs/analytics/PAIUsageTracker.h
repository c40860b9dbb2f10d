// Which public operations of the analytics client the application called,
// as one-character codes. Every hit sent through a tracker carries the codes
// recorded since the previous hit as "&_u" (".oyL": defaultTracker, an event
// builder, send).
//
//   PAIUsageTracker::trackAction("send:");        // for the class
//   usage.trackInstanceAction("get:");             // for one tracker's record
//   std::string u = PAIUsageTracker::getUsageSequence();   // ".L", and empties it
//
// The record is process-wide and guarded by one lock; targets are only keys,
// never dereferenced or owned.
#pragma once

#include <optional>
#include <string>

class PAIUsageTracker {
public:
    PAIUsageTracker() = default;
    ~PAIUsageTracker();
    PAIUsageTracker(const PAIUsageTracker&) = delete;
    PAIUsageTracker& operator=(const PAIUsageTracker&) = delete;

    // The code of an operation named by its selector ("send:"), if it has one.
    static std::optional<char> codeForAction(const std::string& action);
    // Adds the code to `target`'s set and to the pending sequence; a null
    // target is the class itself. An operation without a code records nothing.
    static void trackTarget(const void* target, const std::string& action);
    static void trackAction(const std::string& action) { trackTarget(nullptr, action); }
    // "." and the codes pending since the last call, or "" when none; starts
    // a new sequence.
    static std::string getUsageSequence();
    // The sorted codes of the target's set and (for an instance) the class's,
    // which are then removed.
    static std::string getUsageClearingTarget(const void* target);

    void trackInstanceAction(const std::string& action) const { trackTarget(this, action); }
    std::string getUsage() const { return getUsageClearingTarget(this); }
};
