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
// wait is bounded.
//
// Whoever starts a server stops it before anything its handlers read goes:
// the owner's destructor calls stop() first (members are destroyed after its
// body, in reverse order, and a server declared first would otherwise serve
// on while the members its handlers read are freed), and a test body calls
// it before its last line. A server destroyed while it still serves fails the
// test it runs in (see ServingCheck), so that a fixture that forgets fails at
// every run rather than only when a late request meets freed memory.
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

// Fails the running test (or, outside one, ends the process) when a server
// is destroyed while it still serves: its handlers may already read freed
// memory. `serving` is whether the server still runs; nothing is reported
// while the test has already failed fatally (an assertion returned early,
// before the test's own stop).
void checkStoppedBeforeDestruction(bool serving, const char* type);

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
    // is not sent). Returns when every handler has returned. Called by the
    // owner before anything its handlers use goes (see above).
    void stop();
    // Started and not stopped since.
    bool serving() const { return _thread.joinable(); }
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
