// HTTP and HTTPS servers for tests, on 127.0.0.1 (or another loopback
// address, for a second host) with an ephemeral port, started and stopped by
// the test, and certificates the test makes itself.
//
//   knot_test::LoopbackServer server;
//   server.http().Get("/a", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain");
//   }); server.start(); request(server.url("/a"));
//
// A Gate holds a handler at a point until the test opens it, so that a test
// can act while a reply is under way without waiting for a fixed time; every
// wait is bounded. A gate a server's handlers wait on is declared before the
// server, so that the server stops (and its handler threads end) before the
// gate goes: a handler may reach the gate after the test's last line.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/Data.h"
#include "support/TestSupport.h"

namespace knot_test {

// A self-signed certificate for 127.0.0.1 (as IP address and common name),
// or for another name, and for more loopback addresses when asked, with its
// key, written as PEM files into a temporary folder.
struct TestCertificate {
    std::string certificatePath;
    std::string keyPath;
    platform::Data der;  // the certificate's DER bytes
    std::shared_ptr<TempDir> folder;

    static TestCertificate make(const std::string& commonName = "127.0.0.1",
                                const std::vector<std::string>& moreAddresses = {});
};

class Gate {
public:
    void open();
    // Shuts an open gate again: later waits wait for the next open().
    void close();
    // True once open; false when the timeout passed first.
    bool wait(double seconds = knot_test::kEventWait);
    bool isOpen();

private:
    std::mutex _mutex;
    std::condition_variable _cv;
    bool _open = false;
};

class LoopbackServer {
public:
    LoopbackServer();
    explicit LoopbackServer(const TestCertificate& certificate);  // HTTPS
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    httplib::Server& http() { return *_server; }
    // How long a connection may wait idle for its next request before the
    // server closes it (1 s unless set before start()). stop() ends idle
    // connections at once, whatever this is.
    void setKeepAliveSeconds(int seconds) { _keepAliveSeconds = seconds; }
    // The loopback address to serve on (127.0.0.1 unless set before start()).
    void setAddress(std::string address) { _address = std::move(address); }
    const std::string& address() const { return _address; }
    // Binds and starts serving; returns once the server accepts connections.
    void start();
    // Stops serving and ends every open connection: an idle one at once, and
    // one whose handler is still running once the handler returns (its reply
    // is not sent). Returns when every handler has returned.
    void stop();
    int port() const { return _port; }
    // "http://<address>:<port><path>" (https for a TLS server).
    std::string url(const std::string& path) const;

private:
    std::unique_ptr<httplib::Server> _server;
    std::thread _thread;
    int _port = 0;
    std::string _address = "127.0.0.1";
    int _keepAliveSeconds = 1;
    bool _tls = false;
};

}  // namespace knot_test
