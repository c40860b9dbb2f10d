// A collector of image-pixel hits for the tag manager's tests: the analytics
// suites' loopback collector (127.0.0.1, ephemeral port; chosen status, held
// replies), with hit URLs "<collector>/collect?n=<n>" told apart by their n.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/analytics/Collector.h"

namespace tag_test {

class HitCollector : public analytics_test::Collector {
public:
    using Collector::url;
    // The URL of hit `n`.
    std::string url(const std::string& n) const { return url() + "?n=" + n; }

    // The "n" of every hit, in order of arrival.
    std::vector<std::string> ns() const {
        std::vector<std::string> out;
        for (auto& hit : hits()) out.push_back(hit.count("n") ? hit.at("n") : "");
        return out;
    }
    // How often each "n" arrived.
    std::map<std::string, int> counts() const {
        std::map<std::string, int> out;
        for (const auto& n : ns()) ++out[n];
        return out;
    }
};

}  // namespace tag_test
