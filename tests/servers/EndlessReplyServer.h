// A loopback server whose replies go on for as long as a client reads them
// (up to a limit, 256 MiB unless given, so that a client with no bound of
// its own still comes to an end), for the bounds that clients keep on what
// a server sends:
//
//   "/challenge"          401 that asks for a Basic password ("secret" realm)
//   "/challenge-declared" the same, its Content-Length saying the whole limit
//   "/unauthorized"       401 that asks for no password (no WWW-Authenticate)
//   "/proxy-challenge"    407 that asks for a proxy's Basic password
//   "/endless"            200
//   "/declared"           200, its Content-Length saying the whole limit
//
// Each body is the letter "x" again and again, sent in 64 KiB chunks; a
// declared one is sent in full unless the client goes. The server counts the
// requests and the bytes of body it got out: a client that stops reading
// soon leaves the count far below the limit.
//
//   knot_test::EndlessReplyServer server;
//   load(server.url("/challenge"));
//   EXPECT_LT(server.bytesSent(), 32u << 20);
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "LoopbackServer.h"

namespace knot_test {

class EndlessReplyServer {
public:
    static constexpr std::uint64_t kDefaultLimit = 256ull << 20;

    explicit EndlessReplyServer(std::uint64_t limit = kDefaultLimit) : _limit(limit), _chunk(64 * 1024, 'x') {
        auto endless = [this](int status, const char* challenge = nullptr) {
            return [this, status, challenge](const httplib::Request&, httplib::Response& res) {
                ++_requests;
                res.status = status;
                if (challenge) res.set_header(challenge, "Basic realm=\"secret\"");
                res.set_chunked_content_provider("text/html", [this](std::size_t offset, httplib::DataSink& sink) {
                    if (offset >= _limit) {
                        sink.done();
                        return true;
                    }
                    return send(sink, _chunk.size());
                });
            };
        };
        auto declared = [this](int status) {
            return [this, status](const httplib::Request&, httplib::Response& res) {
                ++_requests;
                res.status = status;
                if (status == 401) res.set_header("WWW-Authenticate", "Basic realm=\"secret\"");
                res.set_content_provider(static_cast<std::size_t>(_limit), "text/html",
                                         [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                             (void)offset;
                                             return send(sink, std::min(length, _chunk.size()));
                                         });
            };
        };
        _server.http().Get("/challenge", endless(401, "WWW-Authenticate"));
        _server.http().Get("/unauthorized", endless(401));
        _server.http().Get("/proxy-challenge", endless(407, "Proxy-Authenticate"));
        _server.http().Get("/challenge-declared", declared(401));
        _server.http().Get("/endless", endless(200));
        _server.http().Get("/declared", declared(200));
        _server.start();
    }

    // Its handlers read only this object's own members.
    ~EndlessReplyServer() { _server.stop(); }
    EndlessReplyServer(const EndlessReplyServer&) = delete;
    EndlessReplyServer& operator=(const EndlessReplyServer&) = delete;

    std::string url(const std::string& path) const { return _server.url(path); }
    int port() const { return _server.port(); }
    // Requests answered, and bytes of body written to clients, so far.
    int requests() const { return _requests.load(); }
    std::uint64_t bytesSent() const { return _sent.load(); }
    std::uint64_t limit() const { return _limit; }
    // Stops serving; what a handler was sending ends with it.
    void stop() { _server.stop(); }

private:
    bool send(httplib::DataSink& sink, std::size_t length) {
        if (!sink.write(_chunk.data(), length)) return false;
        _sent += length;
        return true;
    }

    const std::uint64_t _limit;
    const std::string _chunk;
    std::atomic<int> _requests{0};
    std::atomic<std::uint64_t> _sent{0};
    // Last: stopped (and its handlers ended) before what they use goes.
    LoopbackServer _server;
};

}  // namespace knot_test
