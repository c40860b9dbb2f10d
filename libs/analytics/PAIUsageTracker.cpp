/*
 * Keeps a process-wide record of called operations in two forms, both fed by trackTarget(): one
 * running sequence and one set per target. getUsageSequence() drains the sequence and
 * getUsageClearingTarget() drains the sets, and neither touches the other's form. Both forms sit
 * behind one mutex, while the code table is constant once built and is read without it.
 */
#include "analytics/PAIUsageTracker.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

namespace {

const std::map<std::string, char>& codeTable() {
    // Read by trackers on any thread, also while exit runs: never destroyed.
    static const std::map<std::string, char>& table = *new std::map<std::string, char>{
        {"set:forKey:", 'A'},
        {"setAll:", 'B'},
        {"dictionaryGet:", 'C'},
        {"setCampaignParametersFromUrl:", 'D'},
        {"get:", 'J'},
        {"set:value:", 'K'},
        {"send:", 'L'},
        {"setTrackUncaughtExceptions:", 'e'},
        {"trackUncaughtExceptions", 'f'},
        {"createTransactionWithId:affiliation:revenue:tax:shipping:currencyCode:", 'g'},
        {"createExceptionWithDescription:withFatal:", 'h'},
        {"createTimingWithCategory:interval:name:label:", 'j'},
        {"createSocialWithNetwork:action:target:", 'k'},
        {"trackerWithName:trackingId:", 'n'},
        {"defaultTracker", 'o'},
        {"setDefaultTracker:", 'p'},
        {"setOptOut:", 'q'},
        {"optOut", 'r'},
        {"dispatch", 's'},
        {"setDispatchInterval:", 't'},
        {"createEventWithCategory:action:label:value:", 'y'},
        {"createItemWithTransactionId:name:sku:category:price:quantity:currencyCode:", 'z'},
        {"setDryRun:", '2'},
        {"dryRun", '3'},
        {"setLogger:", '4'},
        {"removeTrackerByName:", '7'},
        {"createAppView", '-'},
    };
    return table;
}

// pending keeps call order and repeats, while perTarget keeps each code once: get:, get:, send: on
// one target give "JJL" and {J, L}.
struct Record {
    std::mutex mutex;
    std::string pending;
    std::map<const void*, std::set<char>> perTarget;
};

Record& record() {
    static Record* r = new Record;  // lives for the whole process, also during exit
    return *r;
}

}  // namespace

// A later tracker may be given the same address, so this set must go now or its codes would pass
// to the newcomer. Codes already in pending stay for the next sequence.
PAIUsageTracker::~PAIUsageTracker() {
    Record& r = record();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.perTarget.erase(this);
}

std::optional<char> PAIUsageTracker::codeForAction(const std::string& action) {
    auto it = codeTable().find(action);
    if (it == codeTable().end()) return std::nullopt;
    return it->second;
}

void PAIUsageTracker::trackTarget(const void* target, const std::string& action) {
    std::optional<char> code = codeForAction(action);
    if (!code) return;
    Record& r = record();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.perTarget[target].insert(*code);
    r.pending += *code;
}

std::string PAIUsageTracker::getUsageSequence() {
    Record& r = record();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.pending.empty()) return "";
    std::string out = "." + r.pending;
    r.pending.clear();
    return out;
}

std::string PAIUsageTracker::getUsageClearingTarget(const void* target) {
    Record& r = record();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::string codes;
    // Relies on the lock taken above; the mutex is not recursive, so it must not lock again.
    auto take = [&](const void* key) {
        auto it = r.perTarget.find(key);
        if (it == r.perTarget.end()) return;
        codes.append(it->second.begin(), it->second.end());
        r.perTarget.erase(it);
    };
    take(target);
    if (target != nullptr) take(nullptr);
    // The two sets are joined before sorting, so a code found in both appears twice: {J, L} and
    // {L, o} give "JLLo".
    std::sort(codes.begin(), codes.end());
    return codes;
}
