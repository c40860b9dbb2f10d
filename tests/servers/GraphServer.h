// A stand-in for the social network's graph service, for tests: HTTPS on
// 127.0.0.1 (or 127.0.0.2, as a second host) with a certificate the client
// trusts, answering single and batched graph requests with replies the test
// gives (fixtures), and recording everything it received, multipart bodies
// taken apart.
//
//   knot_test::GraphServer graph;
//   graph.on("GET", "/v2.0/me", knot_test::GraphReply::json(R"({"id":"4"})"));
//   graph.on("POST", "/v2.0/123/activities", knot_test::GraphReply::json("true"));
//   graph.start();
//   for (auto& [key, value] : graph.settings()) ...  // point the client here
//   ... run the client ...
//   auto got = graph.received();                   // one entry per HTTP request
//   got[0].query.at("access_token"); got[0].field("batch"); got[0].part("file0")->content;
//
// Routes are matched by method and by path (a regular expression over the
// path without its query); the most recently added matching route wins. A
// request no route matches gets 404 with a graph error body. A batch (a POST
// to "/<version>" or "/<version>/" with a "batch" form field) is answered
// entry by entry through the same routes, each entry's "relative_url" taken
// as "/<version>/<relative_url>"; the reply is the JSON array of
// {"code", "headers", "body"}. A test may also answer a batch as a whole.
//
// Bounded: at most `maxRequests` requests are answered (later ones get 503),
// and the server's sockets time out after a few seconds.
//
// The certificate is one per process: the first GraphServer makes it and
// registers it as the process's trust store (SSL_CERT_FILE), which the
// platform reads the first time it checks a server's certificate; so a
// process that uses a GraphServer must make it before its first HTTPS
// transfer.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "LoopbackServer.h"
#include "platform/foundation/Value.h"

namespace knot_test {

// One part of a multipart/form-data body.
struct MultipartPart {
    std::string name;
    std::optional<std::string> filename;
    std::optional<std::string> contentType;
    std::string content;
};

// A multipart/form-data body taken apart. `complete` says whether the body
// ended with the closing delimiter "--<boundary>--"; `wellFormed` whether
// every part had its headers and delimiter.
struct MultipartBody {
    std::vector<MultipartPart> parts;
    bool complete = false;
    bool wellFormed = false;

    static MultipartBody parse(const std::string& body, const std::string& boundary);
};

// One HTTP request as the server received it.
struct GraphReceived {
    std::string method;
    std::string path;                          // without the query
    std::string target;                        // path and query, as sent
    std::map<std::string, std::string> query;  // decoded
    std::map<std::string, std::string> headers;
    std::string body;
    MultipartBody multipart;  // parsed when the body is multipart/form-data

    // The form field's text (a part without filename), or nothing.
    std::optional<std::string> field(const std::string& name) const;
    // The part of that name (field or file), or null.
    const MultipartPart* part(const std::string& name) const;
    // A header's value ("" when absent); names compare without case.
    std::string header(const std::string& name) const;
    // The "batch" field parsed (an array of entries), or null.
    platform::Value batch() const;
};

// One entry of a batch as the server took it apart.
struct GraphBatchEntry {
    std::string method;
    std::string relativeURL;
    std::string path;  // "/<version>/<relative path>"
    std::map<std::string, std::string> query;
    std::map<std::string, std::string> body;  // the entry's "body" as form pairs
    platform::Value entry;                    // the whole entry
    // Which batch it came in (1 for the server's first; 0 for a single
    // request): batches of several connections are answered side by side,
    // so a reference to an earlier entry's result names this batch's.
    std::size_t batch = 0;
};

// What the server answers.
struct GraphReply {
    int status = 200;
    std::string body;
    std::string contentType = "text/javascript; charset=UTF-8";
    // Sends the status line and headers, then closes the connection: the
    // client sees a failed transfer.
    bool dropConnection = false;
    // More header fields (a redirect's "Location").
    std::map<std::string, std::string> headers;
    // Sends the body `dripBytes` at a time, `dripInterval` seconds apart
    // (0: all at once); stops when the client goes away.
    std::size_t dripBytes = 0;
    double dripInterval = 0;
    // Sends a body of this many bytes made on the fly (a JSON string of
    // "x"), announced in Content-Length; stops when the client goes away.
    std::size_t generatedSize = 0;

    static GraphReply json(std::string body, int status = 200);
    // {"error": {"message", "type", "code", "error_subcode"?}} with the status.
    static GraphReply error(int status, int code, const std::string& message, std::optional<int> subcode = {},
                            const std::string& type = "OAuthException");
    static GraphReply text(std::string body, std::string contentType, int status = 200);
    static GraphReply dropped();
    // A redirect to `location` (absolute, or a path of this server).
    static GraphReply redirect(int status, std::string location);
    // The JSON body, a few bytes at a time: bounded by the body's length.
    static GraphReply dripping(std::string body, std::size_t bytes, double interval);
    // A JSON string of `size` bytes in all.
    static GraphReply oversized(std::size_t size);
    // A file of tests/fixtures/social/graph/ as a JSON reply.
    static GraphReply fixture(const std::string& name, int status = 200);
};

class GraphServer {
public:
    using Handler = std::function<GraphReply(const GraphReceived& request)>;
    using BatchEntryHandler = std::function<GraphReply(const GraphBatchEntry& entry)>;

    // `address`: another loopback address (127.0.0.2) stands for a second
    // host, which the certificate names too.
    explicit GraphServer(std::size_t maxRequests = 200, const std::string& address = "127.0.0.1");
    ~GraphServer();
    GraphServer(const GraphServer&) = delete;
    GraphServer& operator=(const GraphServer&) = delete;

    // Routes; the latest matching one answers. Single requests and batch
    // entries alike.
    void on(const std::string& method, const std::string& pathPattern, GraphReply reply);
    void on(const std::string& method, const std::string& pathPattern, BatchEntryHandler handler);
    // Answers single requests (not batch entries) with full access to what
    // was received.
    void onRequest(const std::string& method, const std::string& pathPattern, Handler handler);
    // Answers every batch as a whole (instead of entry by entry).
    void onBatch(Handler handler);

    void start();
    // Called by the owner before anything its routes' handlers read goes
    // (first thing in its destructor): a server destroyed while it serves
    // fails the test, as a LoopbackServer does.
    void stop();
    int port() const { return _server->port(); }
    // "<address>:<port>".
    std::string host() const;
    // The client's settings that point it here, as information-list keys:
    // "KithNetworkScheme" = "https", "KithNetworkHost" = host(),
    // "KithSubdomainPrefixes" = {"graph": "", "graph-video": "", "m": ""}.
    platform::Value::Dictionary settings() const;

    // Everything received so far, in order (thread-safe copies).
    std::vector<GraphReceived> received() const;
    std::size_t receivedCount() const;
    // The batch entries received so far, in order.
    std::vector<GraphBatchEntry> receivedBatchEntries() const;
    void clearReceived();

    // The certificate the client trusts.
    static const TestCertificate& certificate();

private:
    struct Route;
    GraphReply answer(const GraphReceived& request);
    GraphReply answerEntry(const GraphBatchEntry& entry);

    std::unique_ptr<LoopbackServer> _server;
    std::size_t _maxRequests;
    mutable std::mutex _mutex;
    std::vector<std::shared_ptr<Route>> _routes;
    Handler _batchHandler;
    std::vector<GraphReceived> _received;
    std::vector<GraphBatchEntry> _batchEntries;
    std::size_t _batches = 0;
};

}  // namespace knot_test
