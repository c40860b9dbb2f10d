/*
 * Serves canned, mostly endless or malformed HTTP replies over raw sockets, with or without TLS,
 * so that tests can see where a client gives up. The constructor binds, listens and starts an
 * accepting thread, which hands each connection to a thread running serve(): handshake if needed,
 * request head, lookup by path, then head and pieces until something ends them. The connection
 * threads share the reply map, which is never changed, and the atomic counters. Waiting on a
 * socket goes through short polls that watch the stop flag, which is how stop() gets the threads
 * to end before it joins them.
 */
#include "RawReplyServer.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string_view>

namespace knot_test {

namespace {

// How long a connection waits at most for its request, and how often a
// waiting thread looks at whether the server stops.
constexpr double kRequestWait = 3 * kEventWait;
constexpr int kTurnMs = 50;

std::string chunkedHead() { return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"; }

// The number makes each line a field of its own; for n = 0 the line is 4 + 1 + 2 + 1000 + 2 = 1009
// bytes.
std::string trailerLine(std::uint64_t n) { return "X-T-" + std::to_string(n) + ": " + std::string(1000, 'v') + "\r\n"; }

}  // namespace

std::map<std::string, RawReplyServer::Reply> RawReplyServer::hostileReplies() {
    std::map<std::string, Reply> replies;
    // The chunk of size 0 ends the body and opens the trailer section. The blank line that would
    // close it is never sent, so every piece reads as one more trailer field.
    replies["/endless-trailer"] = {chunkedHead() + "1\r\nx\r\n0\r\n", trailerLine};
    replies["/dripping-trailer"] = {chunkedHead() + "1\r\nx\r\n0\r\n", trailerLine, true};
    replies["/endless-chunk-extension"] = {chunkedHead() + "1;",
                                           [](std::uint64_t) { return std::string(64 * 1024, 'a'); }};
    // Each piece is 200 chunks of 6 bytes, 1200 bytes on the wire for 200 bytes of body, so a
    // bound on the body alone is reached late.
    replies["/endless-small-chunks"] = {chunkedHead(), [](std::uint64_t) {
                                            std::string chunks;
                                            for (int i = 0; i < 200; ++i) chunks += "1\r\nx\r\n";
                                            return chunks;
                                        }};
    replies["/endless-header-line"] = {"HTTP/1.1 200 OK\r\nX-Long: ",
                                       [](std::uint64_t) { return std::string(64 * 1024, 'h'); }};
    replies["/endless-head"] = {"HTTP/1.1 200 OK\r\n", [](std::uint64_t n) {
                                    return "X-H-" + std::to_string(n) + ": " + std::string(1000, 'v') + "\r\n";
                                }};
    replies["/endless-interim"] = {"", [](std::uint64_t) { return std::string("HTTP/1.1 100 Continue\r\n\r\n"); }};
    // The two framings give different bodies: by Content-Length it is the 5 bytes "5\r\nhe", by
    // chunks it is "hello".
    replies["/both-framings"] = {
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
        "5\r\nhello\r\n0\r\n\r\n",
        {}};
    replies["/status-line-trailer"] = {
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nhello\r\n0\r\n"
        "HTTP/1.1 200 OK\r\n\r\n",
        {}};
    return replies;
}

struct RawReplyServer::Connection {
    int socket = -1;
    SSL* ssl = nullptr;
    // The server's own flag, by reference, so that a wait under way sees stop() within about one
    // turn.
    const std::atomic<bool>& stop;

    // Waits until the socket is ready for `events`; false when the server
    // stops or `deadline` passes.
    bool ready(short events, std::chrono::steady_clock::time_point deadline) const {
        while (!stop && std::chrono::steady_clock::now() < deadline) {
            pollfd p{socket, events, 0};
            // poll() also returns above 0 on a hang-up or an error, whatever was asked for; the
            // read or write that follows then reports it.
            if (::poll(&p, 1, kTurnMs) > 0) return true;
        }
        return false;
    }
    // Reads some bytes of the request; 0 at its end or on a failure.
    long read(char* buffer, int size, std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            // Bytes TLS has already decrypted no longer show on the socket, so polling while some
            // are pending could wait for data that is already here.
            if (ssl && SSL_pending(ssl) == 0 && !ready(POLLIN, deadline)) return 0;
            if (!ssl && !ready(POLLIN, deadline)) return 0;
            if (!ssl) return ::recv(socket, buffer, static_cast<std::size_t>(size), 0);
            const int n = SSL_read(ssl, buffer, size);
            if (n > 0) return n;
            const int error = SSL_get_error(ssl, n);
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return 0;
        }
    }
    // Writes all of `bytes`; false when the client went or the server stops.
    bool write(std::string_view bytes) {
        // Writing has no deadline of its own: a client that stops reading holds its thread until
        // it reads on, goes away or the server stops.
        const auto never = std::chrono::steady_clock::time_point::max();
        while (!bytes.empty()) {
            if (!ready(POLLOUT, never)) return false;
            long n;
            if (ssl) {
                n = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
                if (n <= 0) {
                    const int error = SSL_get_error(ssl, static_cast<int>(n));
                    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) continue;
                    return false;
                }
            } else {
                // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a
                // SIGPIPE that would end the test process. MSG_DONTWAIT keeps a full send buffer
                // from blocking here, so the wait happens in ready(), where the stop flag is seen.
                n = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                if (n <= 0) return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
};

RawReplyServer::RawReplyServer(std::map<std::string, Reply> replies, std::uint64_t limit,
                               const TestCertificate* certificate)
    : _replies(std::move(replies)), _limit(limit) {
    if (certificate) {
        SSL_CTX* context = SSL_CTX_new(TLS_server_method());
        if (!context ||
            SSL_CTX_use_certificate_file(context, certificate->certificatePath.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(context, certificate->keyPath.c_str(), SSL_FILETYPE_PEM) != 1)
            ADD_FAILURE() << "no TLS context";
        // A write the socket could not take is tried again with the same bytes.
        SSL_CTX_set_mode(context, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        _tls = context;
    }
    _listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so bind() picks a free one, and getsockname() writes it back into this
    // same structure for url().
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (_listener < 0 || ::bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(_listener, 128) != 0 || ::getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        ADD_FAILURE() << "no listening socket";
    _port = ntohs(address.sin_port);
    // Started last, since the new thread reads the listener and the TLS context at once.
    _acceptor = std::thread([this] { accept(); });
}

// The threads use the listener and the TLS context, so both are released only after stop() has
// joined them.
RawReplyServer::~RawReplyServer() {
    stop();
    if (_listener >= 0) ::close(_listener);
    if (_tls) SSL_CTX_free(static_cast<SSL_CTX*>(_tls));
}

std::string RawReplyServer::url(const std::string& path) const {
    return std::string(_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(_port) + path;
}

// The acceptor is joined first, so that no connection thread can be added after the list is taken.
// A second call finds nothing left to join, which lets a test stop the server before the
// destructor does.
void RawReplyServer::stop() {
    _stop = true;
    if (_acceptor.joinable()) _acceptor.join();
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(_mutex);
        connections.swap(_connections);
    }
    for (std::thread& t : connections) t.join();
}

void RawReplyServer::accept() {
    while (!_stop) {
        pollfd p{_listener, POLLIN, 0};
        if (::poll(&p, 1, kTurnMs) <= 0) continue;
        const int peer = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) continue;
        std::lock_guard lock(_mutex);
        // The thread of a finished connection stays in the list until stop() joins it.
        _connections.emplace_back([this, peer] { serve(peer); });
    }
}

void RawReplyServer::serve(int socket) {
    Connection c{socket, nullptr, _stop};
    // One deadline covers the handshake and the request head together, so a slow handshake leaves
    // less time for the head.
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(kRequestWait));
    const Reply* reply = nullptr;
    bool handshake = true;
    if (_tls) {
        c.ssl = SSL_new(static_cast<SSL_CTX*>(_tls));
        SSL_set_fd(c.ssl, socket);
        for (;;) {
            const int r = SSL_accept(c.ssl);
            if (r == 1) break;
            const int error = SSL_get_error(c.ssl, r);
            if ((error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) ||
                !c.ready(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
                handshake = false;
                break;
            }
        }
    }
    std::string request;
    char buffer[4096];
    // Stops at the blank line that ends the head. The size is checked before each read, so a head
    // without end is dropped at 64 KiB plus at most one buffer.
    while (handshake && request.find("\r\n\r\n") == std::string::npos && request.size() < (64u << 10)) {
        const long n = c.read(buffer, sizeof buffer, deadline);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
    }
    if (request.find("\r\n\r\n") != std::string::npos) {
        // For "GET /endless-trailer HTTP/1.1", from is 4 and the path runs to the next space. A
        // query stays part of the path, so it must be in the map's key to match.
        const std::size_t from = request.find(' ') + 1;
        const std::string path = request.substr(from, request.find(' ', from) - from);
        if (auto it = _replies.find(path); it != _replies.end())
            reply = &it->second;
        else if (auto any = _replies.find(""); any != _replies.end())
            reply = &any->second;
    }
    if (reply) {
        ++_requests;
        // Without this the kernel may gather small writes into one segment, and a dripped reply
        // would not arrive byte by byte.
        const int on = 1;
        ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        auto send = [&](std::string_view bytes) {
            // An empty head, as "/endless-interim" has, gives a step of 0, but the loop then never
            // runs and the send counts as done.
            const std::size_t step = reply->drip ? 1 : bytes.size();
            for (std::size_t at = 0; at < bytes.size(); at += step) {
                const std::string_view part = bytes.substr(at, step);
                // The count is shared by all connections, so the limit holds for the server as a
                // whole, not for each reply. It is checked before a part goes out, so a connection
                // can pass it by up to one part.
                if (_sent.load() >= _limit || !c.write(part)) return false;
                _sent += part.size();
            }
            return true;
        };
        bool going = send(reply->head);
        // A reply without a piece function ends with its head.
        for (std::uint64_t n = 0; going && reply->piece; ++n) {
            const std::string piece = reply->piece(n);
            if (piece.empty()) break;
            going = send(piece);
        }
        // A send also fails on stop or at the limit; with both ruled out, the client is what ended
        // it.
        if (!going && !_stop && _sent.load() < _limit) ++_endedByClient;
    }
    // SSL_set_fd() leaves the descriptor with the caller, so freeing the TLS object does not close
    // it, and the close below serves both kinds of connection.
    if (c.ssl) {
        SSL_shutdown(c.ssl);
        SSL_free(c.ssl);
    }
    ::close(socket);
    // Counted last, so a test that sees it knows this connection is closed and its other counts
    // are in.
    ++_finished;
}

}  // namespace knot_test
