// A collector of image-pixel hits for the tag manager's tests: a loopback
// HTTP server (127.0.0.1, ephemeral port) that records every request to
// "/p", answers with the status the test chooses, and can hold its replies
// until released, so that a test can act while a batch is in flight.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "LoopbackServer.h"
#include "support/TestSupport.h"

namespace tag_test {

class HitCollector {
public:
    struct Hit {
        std::string target;  // path and query as sent
        std::string userAgent;
        std::map<std::string, std::string> params;
    };

    HitCollector() {
        _server.http().Get("/p", [this](const httplib::Request& req, httplib::Response& res) {
            Hit hit{req.target, req.get_header_value("User-Agent"), {}};
            for (const auto& [name, value] : req.params) hit.params[name] = value;
            std::unique_lock<std::mutex> lock(_mutex);
            _hits.push_back(std::move(hit));
            _changed.notify_all();
            // Held replies wait for release(), at most 20 seconds.
            _changed.wait_for(lock, std::chrono::seconds(20), [this] { return !_hold || _stopping; });
            res.status = _status;
            if (_status == 200) res.set_content("GIF89a", "image/gif");
        });
        _server.start();
    }
    ~HitCollector() {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _stopping = true;
            _changed.notify_all();
        }
        _server.stop();
    }

    // "http://127.0.0.1:<port>/p?n=<n>"
    std::string url(const std::string& n) const { return _server.url("/p?n=" + n); }
    std::string base() const { return _server.url("/p"); }

    void setStatus(int status) {
        std::lock_guard<std::mutex> lock(_mutex);
        _status = status;
    }
    void hold() {
        std::lock_guard<std::mutex> lock(_mutex);
        _hold = true;
    }
    void release() {
        std::lock_guard<std::mutex> lock(_mutex);
        _hold = false;
        _changed.notify_all();
    }

    std::vector<Hit> hits() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _hits;
    }
    std::size_t count() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _hits.size();
    }
    // The "n" of every hit, in order of arrival.
    std::vector<std::string> ns() const {
        std::vector<std::string> out;
        for (const auto& h : hits()) out.push_back(h.params.count("n") ? h.params.at("n") : "");
        return out;
    }
    // How often each "n" arrived.
    std::map<std::string, int> counts() const {
        std::map<std::string, int> out;
        for (const auto& n : ns()) ++out[n];
        return out;
    }

private:
    knot_test::LoopbackServer _server;
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<Hit> _hits;
    int _status = 200;
    bool _hold = false;
    bool _stopping = false;
};

}  // namespace tag_test
