#include "LoopbackServer.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace knot_test {

namespace {

void addExtension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext) {
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
}

// Ends every connection that a server on ADDRESS and PORT accepted and that
// is still open (servers on two loopback addresses may share a port number). A connection waiting idle for its next
// request then reads the end at once and closes, where the server's own stop leaves it to wait out its keep-alive time.
void endAcceptedConnections(const std::string& address, int port) {
    in_addr served{};
    if (inet_pton(AF_INET, address.c_str(), &served) != 1) return;
    DIR* folder = opendir("/proc/self/fd");
    if (!folder) return;
    while (dirent* entry = readdir(folder)) {
        char* end = nullptr;
        long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == dirfd(folder)) continue;
        sockaddr_in local{}, peer{};
        socklen_t localSize = sizeof local, peerSize = sizeof peer;
        // Accepted connections are the sockets bound to the server's port
        // that have a peer (a client of the same process has the port as
        // its peer's, not its own).
        if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &localSize) != 0) continue;
        if (local.sin_family != AF_INET || ntohs(local.sin_port) != port) continue;
        if (local.sin_addr.s_addr != served.s_addr) continue;
        if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0) continue;
        shutdown(static_cast<int>(fd), SHUT_RDWR);
    }
    closedir(folder);
}

}  // namespace

TestCertificate TestCertificate::make(const std::string& commonName, const std::vector<std::string>& moreAddresses) {
    TestCertificate out;
    out.folder = std::make_shared<TempDir>();
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 30);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(cert, name);
    // The name as an address, or as a host name for a certificate that must
    // not pass for 127.0.0.1.
    bool isAddress = commonName.find_first_not_of("0123456789.") == std::string::npos;
    std::string names = (isAddress ? "IP:" : "DNS:") + commonName;
    for (const std::string& address : moreAddresses) names += ",IP:" + address;
    addExtension(cert, NID_subject_alt_name, names.c_str());
    addExtension(cert, NID_basic_constraints, "critical,CA:FALSE");
    X509_sign(cert, key, EVP_sha256());

    out.certificatePath = out.folder->file("server.crt");
    out.keyPath = out.folder->file("server.key");
    FILE* f = std::fopen(out.certificatePath.c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
    f = std::fopen(out.keyPath.c_str(), "w");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    int n = i2d_X509(cert, nullptr);
    out.der.resize(static_cast<std::size_t>(n));
    unsigned char* p = out.der.data();
    i2d_X509(cert, &p);
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

void Gate::open() {
    {
        std::lock_guard lock(_mutex);
        _open = true;
    }
    _cv.notify_all();
}

void Gate::close() {
    std::lock_guard lock(_mutex);
    _open = false;
}

bool Gate::wait(double seconds) {
    std::unique_lock lock(_mutex);
    return _cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return _open; });
}

bool Gate::isOpen() {
    std::lock_guard lock(_mutex);
    return _open;
}

LoopbackServer::LoopbackServer() : _server(std::make_unique<httplib::Server>()) {}

LoopbackServer::LoopbackServer(const TestCertificate& certificate)
    : _server(std::make_unique<httplib::SSLServer>(certificate.certificatePath.c_str(), certificate.keyPath.c_str())),
      _tls(true) {}

void checkStoppedBeforeDestruction(bool serving, const char* type) {
    if (!serving) return;
    const std::string message = std::string("a ") + type +
                                " was destroyed while serving: its owner must stop() it before anything its handlers "
                                "read goes (first thing in the owner's destructor, or before a test's last line)";
    if (!::testing::UnitTest::GetInstance()->current_test_info()) {
        std::fprintf(stderr, "%s\n", message.c_str());
        std::abort();
    }
    if (::testing::Test::HasFatalFailure()) return;
    ADD_FAILURE() << message;
}

LoopbackServer::~LoopbackServer() {
    checkStoppedBeforeDestruction(serving(), "LoopbackServer");
    stop();
}

void LoopbackServer::start() {
    _server->set_keep_alive_max_count(1000);
    // A request or a handshake that comes slowly (a client held up on a busy
    // machine) is waited for as long as the tests wait for anything: the
    // server giving up first reads as a lost connection to the client. stop()
    // ends whatever is still waiting.
    const auto patience = std::chrono::duration<double>(kEventWait);
    _server->set_read_timeout(std::chrono::duration_cast<std::chrono::microseconds>(patience));
    _server->set_write_timeout(std::chrono::duration_cast<std::chrono::microseconds>(patience));
    _server->set_keep_alive_timeout(_keepAliveSeconds);
    _port = _server->bind_to_any_port(_address);
    EXPECT_GT(_port, 0);
    _thread = std::thread([this] { _server->listen_after_bind(); });
    EXPECT_TRUE(waitUntil([&] { return _server->is_running(); }));
}

void LoopbackServer::stop() {
    if (!_thread.joinable()) return;
    // Closes the listening socket: nothing new is accepted from here on, and
    // a connection accepted just before ends without reading a request.
    _server->stop();
    // The server's threads wait for each open connection to end. A handler
    // still running finishes before the join returns: what it uses (a gate,
    // a counter) is declared before the server, so that it outlives this.
    endAcceptedConnections(_address, _port);
    _thread.join();
}

std::string LoopbackServer::url(const std::string& path) const {
    return std::string(_tls ? "https" : "http") + "://" + _address + ":" + std::to_string(_port) + path;
}

}  // namespace knot_test
