// A measurement-protocol collector for the analytics tests: a loopback HTTP
// server (127.0.0.1, ephemeral port) that records every request to "/collect" and
// answers with the status the test chooses. It can also hold its replies
// back, so that a test can act while a request is in flight.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackServer.h"
#include "analytics/PAIStringUtil.h"
#include "support/TestSupport.h"

namespace analytics_test {

struct CollectedRequest {
    std::string method;
    std::string target;  // path and raw query
    std::map<std::string, std::string> headers;
    std::string body;  // as received, after any Content-Encoding was undone

    // The hits of the request, each as its decoded parameters.
    std::vector<std::map<std::string, std::string>> hits() const {
        std::vector<std::map<std::string, std::string>> out;
        std::string payload = method == "GET" ? PAIStringUtil::urlParams(target) : body;
        std::size_t start = 0;
        while (start <= payload.size()) {
            std::size_t end = payload.find('\n', start);
            if (end == std::string::npos) end = payload.size();
            if (end > start)
                out.push_back(PAIStringUtil::decodeParametersFromQuery(payload.substr(start, end - start)));
            start = end + 1;
        }
        return out;
    }
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
};

class Collector {
public:
    Collector() {
        auto handle = [this](const httplib::Request& req, httplib::Response& res) {
            CollectedRequest r{req.method, req.target, {}, req.body};
            for (const auto& [name, value] : req.headers) r.headers[name] = value;
            std::unique_lock<std::mutex> lock(_mutex);
            _requests.push_back(std::move(r));
            _changed.notify_all();
            // Held replies wait for release(), at most 20 seconds.
            _changed.wait_for(lock, std::chrono::seconds(20), [this] { return !_hold || _stopping; });
            res.status = _status;
            res.set_content("", "image/gif");
        };
        _server.http().Get("/collect", handle);
        _server.http().Post("/collect", handle);
        _server.start();
    }
    ~Collector() {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _stopping = true;
            _changed.notify_all();
        }
        _server.stop();
    }

    int port() const { return _server.port(); }
    std::string url() const { return _server.url("/collect"); }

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

    std::vector<CollectedRequest> requests() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _requests;
    }
    std::size_t count() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _requests.size();
    }
    // Waits, without turning a run loop, for at least `n` requests.
    bool waitForRequests(std::size_t n, double seconds = knot_test::kEventWait) {
        std::unique_lock<std::mutex> lock(_mutex);
        return _changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return _requests.size() >= n; });
    }
    // Every hit received, in order of arrival.
    std::vector<std::map<std::string, std::string>> hits() const {
        std::vector<std::map<std::string, std::string>> out;
        for (const auto& r : requests())
            for (auto& h : r.hits()) out.push_back(std::move(h));
        return out;
    }

private:
    knot_test::LoopbackServer _server;
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<CollectedRequest> _requests;
    int _status = 200;
    bool _hold = false;
    bool _stopping = false;
};

// A loopback address where nothing listens: connections to it are refused.
inline std::string refusedURL() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/collect";
}

}  // namespace analytics_test
