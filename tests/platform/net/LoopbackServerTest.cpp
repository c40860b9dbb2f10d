#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "GraphServer.h"
#include "LoopbackServer.h"
#include "support/TestSupport.h"

namespace loopback_server_test_cpp {

using knot_test::LoopbackServer;

namespace {

// A client on a plain socket, so that the test decides when its connection
// closes (a transfer library keeps idle connections as it likes).
class BareClient {
public:
    explicit BareClient(int port) {
        _fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    ~BareClient() { close(); }

    void send(const std::string& path) {
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n";
        EXPECT_EQ(::send(_fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    }
    // Reads until the text holds `ending` or the server closes; bounded by
    // the tests' wait.
    std::string readUntil(const std::string& ending) {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(knot_test::kEventWait);
        while (got.find(ending) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{_fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buffer[4096];
            ssize_t n = recv(_fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }
    void close() {
        if (_fd >= 0) ::close(_fd);
        _fd = -1;
    }

private:
    int _fd = -1;
};

// Runs server.stop() on a thread of its own; finished() tells when it returned.
class Stopper {
public:
    explicit Stopper(LoopbackServer& server)
        : _thread([this, &server] {
              server.stop();
              _finished = true;
          }) {}
    ~Stopper() { _thread.join(); }
    bool finished() const { return _finished; }

private:
    std::atomic<bool> _finished{false};
    std::thread _thread;
};

}  // namespace

// An idle connection would otherwise hold the stop for its whole keep-alive
// time, and each test's server stops once or more.
TEST(LoopbackServer, StopEndsIdleKeepAliveConnectionsAtOnce) {
    LoopbackServer server;
    // Far longer than the wait below: a stop that waited for the connection
    // to time out would not return within it.
    server.setKeepAliveSeconds(static_cast<int>(knot_test::kEventWait) * 4);
    server.http().Get("/a",
                      [](const httplib::Request&, httplib::Response& res) { res.set_content("one", "text/plain"); });
    server.start();
    BareClient client(server.port());
    client.send("/a");
    ASSERT_NE(client.readUntil("one").find("one"), std::string::npos);

    Stopper stopper(server);
    const bool stopped = knot_test::waitUntil([&] { return stopper.finished(); });
    EXPECT_TRUE(stopped) << "the stop waited for the idle connection";
    // The server closed the idle connection: the client reads its end.
    if (stopped) {
        EXPECT_EQ(client.readUntil("never sent"), "");
    }
    client.close();  // lets a stop that still waits return
    server.stop();
}

// An owner that lets a server go while it serves fails its test, whether or
// not a request came late enough to read what the owner had freed; one that
// stops it first, or never started it, does not.
TEST(LoopbackServer, ADestroyedServerThatStillServesFailsTheTest) {
    EXPECT_NONFATAL_FAILURE(
        {
            LoopbackServer server;
            server.start();
        },
        "LoopbackServer was destroyed while serving");
    EXPECT_NONFATAL_FAILURE(
        {
            knot_test::GraphServer graph;
            graph.start();
        },
        "GraphServer was destroyed while serving");
    // The fixture's way: the owner's destructor stops it before its members go.
    struct Owner {
        std::atomic<int> served{0};
        LoopbackServer server;
        Owner() {
            server.http().Get("/a", [this](const httplib::Request&, httplib::Response& res) {
                ++served;
                res.set_content("a", "text/plain");
            });
            server.start();
        }
        ~Owner() { server.stop(); }
    };
    { Owner owner; }
    { LoopbackServer neverStarted; }
}

}  // namespace loopback_server_test_cpp
