// A bare loopback server for replies no HTTP server library sends: a trailer
// without end, chunk framing without end, a head or one of its lines without
// end, a reply framed two ways. It answers each request, once its head is in,
// with the reply its path names, in plain HTTP or, given a certificate, over
// TLS, and sends until the reply ends, the client goes, the server stops or
// the limit (256 MiB unless given) is reached; then it closes the
// connection. A request for a path it does not know gets the reply under
// "" (any path), or is closed unanswered.
//
//   knot_test::RawReplyServer server(knot_test::RawReplyServer::hostileReplies());
//   load(server.url("/endless-trailer"));
//   EXPECT_LT(server.bytesSent(), 32u << 20);
//
// Every wait is bounded; each connection has a thread of its own. The server
// keeps its own copy of the replies, so that it may stop in its own
// destructor: a reply's pieces own what they read (capture by value).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackServer.h"

namespace knot_test {

class RawReplyServer {
public:
    static constexpr std::uint64_t kDefaultLimit = 256ull << 20;

    struct Reply {
        std::string head;  // sent first (it may hold a whole reply)
        // What follows the head: the n-th piece (from 0), asked for again
        // and again until an empty one ends the reply. None: the head is all.
        std::function<std::string(std::uint64_t n)> piece;
        bool drip = false;  // one byte a send, each on its own
    };

    // The replies the bound tests send, by path: "/endless-trailer" (one
    // byte of body, then trailer lines of 1,000 bytes), "/dripping-trailer"
    // (the same, a byte a send), "/endless-chunk-extension" ("1;aaaa..."),
    // "/endless-small-chunks" (chunks of one byte), "/endless-header-line",
    // "/endless-head" (header lines of 1,000 bytes), "/endless-interim"
    // (100 Continue heads), all without end; and "/both-framings" (both a
    // Content-Length and chunks) and "/status-line-trailer" (a trailer line
    // that reads as a status line; otherwise a whole reply, "hello").
    static std::map<std::string, Reply> hostileReplies();

    explicit RawReplyServer(std::map<std::string, Reply> replies, std::uint64_t limit = kDefaultLimit,
                            const TestCertificate* certificate = nullptr);
    ~RawReplyServer();
    RawReplyServer(const RawReplyServer&) = delete;
    RawReplyServer& operator=(const RawReplyServer&) = delete;

    // "http://127.0.0.1:<port><path>" (https with a certificate).
    std::string url(const std::string& path) const;
    // Requests answered, bytes written to clients, and connections the
    // client ended before its reply did, so far.
    int requests() const { return _requests.load(); }
    std::uint64_t bytesSent() const { return _sent.load(); }
    int endedByClient() const { return _endedByClient.load(); }
    // Connections served to their end, whatever ended them.
    int finished() const { return _finished.load(); }
    std::uint64_t limit() const { return _limit; }
    // Stops serving and ends every connection; returns when all have ended.
    void stop();

private:
    struct Connection;
    void accept();
    void serve(int socket);

    const std::map<std::string, Reply> _replies;
    const std::uint64_t _limit;
    void* _tls = nullptr;  // the TLS context, with a certificate
    int _listener = -1;
    int _port = 0;
    std::atomic<bool> _stop{false};
    std::atomic<int> _requests{0};
    std::atomic<std::uint64_t> _sent{0};
    std::atomic<int> _endedByClient{0};
    std::atomic<int> _finished{0};
    std::mutex _mutex;
    std::vector<std::thread> _connections;  // guarded by _mutex
    std::thread _acceptor;
};

}  // namespace knot_test
