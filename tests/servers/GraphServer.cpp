/*
 * Answers HTTPS requests on a loopback address from a table of routes and records them for a test
 * to inspect. Each request becomes a GraphReceived, is counted against the request limit, and goes
 * to answer(), which treats it either as a batch or as a single request. The GraphReply that comes
 * back is then written out whole, in slow pieces, as generated filler, or as a broken connection.
 * Requests run on the server's threads while the test adds routes and reads records, so the shared
 * lists are guarded by one mutex, which is released before any route's handler runs.
 */
#include "GraphServer.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/foundation/JSON.h"
#include "support/BuildPaths.h"

namespace knot_test {

namespace {

// Carries the real Content-Type from the pre-routing handler to the request handler, which removes
// it again before the request is recorded.
constexpr const char* kOriginalContentType = "X-Graph-Server-Content-Type";

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char above 127 may be.
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Turns "+" into a space and "%XX" into one byte. When the two characters after "%" do not begin
// with a number in base 16, std::stoi throws, and during a request that ends in the exception
// handler as a test failure.
std::string percentDecode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The bound asks for two characters after the "%". In "a%2" the test is 1 + 2 < 3, which
        // fails, so the "%" is copied as it stands.
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else if (text[i] == '+') {
            out += ' ';
        } else {
            out += text[i];
        }
    }
    return out;
}

// Splits before decoding, so an encoded "&" or "=" stays inside its value: "a=1&b=x%3Dy&c" gives
// a="1", b="x=y" and c="". Empty pairs are skipped, and the last of several equal names wins.
std::map<std::string, std::string> parseForm(const std::string& text) {
    std::map<std::string, std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('&', start);
        if (end == std::string::npos) end = text.size();
        std::string pair = text.substr(start, end - start);
        if (!pair.empty()) {
            std::size_t eq = pair.find('=');
            if (eq == std::string::npos)
                out[percentDecode(pair)] = "";
            else
                out[percentDecode(pair.substr(0, eq))] = percentDecode(pair.substr(eq + 1));
        }
        start = end + 1;
    }
    return out;
}

// Splits "path?query" into the path and the decoded query.
void splitTarget(const std::string& target, std::string& path, std::map<std::string, std::string>& query) {
    std::size_t q = target.find('?');
    // Without a "?" q is npos, and substr then takes the whole target as the path.
    path = target.substr(0, q);
    query = q == std::string::npos ? std::map<std::string, std::string>{} : parseForm(target.substr(q + 1));
}

// Reads a parameter with or without quotes: name "boundary" in "multipart/form-data; boundary=AB"
// gives "AB". An absent parameter gives an empty string, the same as an empty one.
std::string headerParameter(const std::string& header, const std::string& name) {
    std::string key = name + "=";
    std::size_t at = header.find(key);
    if (at == std::string::npos) return {};
    at += key.size();
    if (at < header.size() && header[at] == '"') {
        std::size_t end = header.find('"', at + 1);
        return header.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    }
    std::size_t end = header.find(';', at);
    return header.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

}  // namespace

// Walks from delimiter to delimiter, with `at` standing at the start of a part's headers on each
// round. Parts finished before an error stay in the result, so a caller has to look at the flags
// to know whether the list is whole.
MultipartBody MultipartBody::parse(const std::string& body, const std::string& boundary) {
    MultipartBody out;
    const std::string delimiter = "--" + boundary;
    // The body must open with the delimiter line itself; otherwise the result has no parts and
    // both flags stay false.
    if (body.compare(0, delimiter.size() + 2, delimiter + "\r\n") != 0) return out;
    std::size_t at = delimiter.size() + 2;
    // Assumed true from here and withdrawn at the first break in the format. A body that stops
    // right after a delimiter line leaves the loop with wellFormed true and complete false.
    out.wellFormed = true;
    while (at < body.size()) {
        std::size_t headersEnd = body.find("\r\n\r\n", at);
        if (headersEnd == std::string::npos) {
            out.wellFormed = false;
            break;
        }
        MultipartPart part;
        std::istringstream headers(body.substr(at, headersEnd - at));
        std::string line;
        while (std::getline(headers, line)) {
            // getline splits at "\n" and leaves the "\r" behind. The last header line has none,
            // because the substring ends before the blank line's "\r\n\r\n".
            if (!line.empty() && line.back() == '\r') line.pop_back();
            std::size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = lower(line.substr(0, colon));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            if (name == "content-disposition") {
                part.name = headerParameter(value, "name");
                // Set only when the header has a filename, since field() tells form fields from
                // files by whether this optional holds a value.
                if (value.find("filename=") != std::string::npos) part.filename = headerParameter(value, "filename");
            } else if (name == "content-type") {
                part.contentType = value;
            }
        }
        std::size_t contentStart = headersEnd + 4;
        // The line break before the delimiter belongs to the delimiter, not to the content. An
        // empty part is found too, because the search begins right at contentStart.
        std::size_t next = body.find("\r\n" + delimiter, contentStart);
        if (next == std::string::npos) {
            out.wellFormed = false;
            break;
        }
        part.content = body.substr(contentStart, next - contentStart);
        out.parts.push_back(std::move(part));
        // Steps over the line break and the delimiter: with boundary "B" that is 2 + 3 characters.
        // What follows decides between the end of the body and another part.
        at = next + 2 + delimiter.size();
        // The closing "--" counts with a line break after it or as the very last bytes.
        if (body.compare(at, 4, "--\r\n") == 0 || (body.compare(at, 2, "--") == 0 && at + 2 == body.size())) {
            out.complete = true;
            break;
        }
        if (body.compare(at, 2, "\r\n") != 0) {
            out.wellFormed = false;
            break;
        }
        at += 2;
    }
    return out;
}

// The first matching part wins, and parts with a filename are passed over even if the name fits.
std::optional<std::string> GraphReceived::field(const std::string& name) const {
    for (const auto& p : multipart.parts)
        if (p.name == name && !p.filename) return p.content;
    return std::nullopt;
}

// The pointer leads into this object's own parts, so it must not outlive the GraphReceived.
// received() returns copies, so keep that copy while using the pointer.
const MultipartPart* GraphReceived::part(const std::string& name) const {
    for (const auto& p : multipart.parts)
        if (p.name == name) return &p;
    return nullptr;
}

std::string GraphReceived::header(const std::string& name) const {
    for (const auto& [key, value] : headers)
        if (lower(key) == lower(name)) return value;
    return {};
}

// A missing field and text that is not valid JSON both give a null value.
platform::Value GraphReceived::batch() const {
    auto text = field("batch");
    if (!text) return {};
    return platform::jsonParse(*text).value_or(platform::Value());
}

GraphReply GraphReply::json(std::string body, int status) {
    GraphReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

// The "error_subcode" key is left out altogether when no subcode is given, rather than written as
// null.
GraphReply GraphReply::error(int status, int code, const std::string& message, std::optional<int> subcode,
                             const std::string& type) {
    platform::Value::Dictionary error{{"message", message}, {"type", type}, {"code", code}};
    if (subcode) error["error_subcode"] = *subcode;
    return json(*platform::jsonWrite(platform::Value::Dictionary{{"error", error}}), status);
}

GraphReply GraphReply::text(std::string body, std::string contentType, int status) {
    GraphReply r;
    r.status = status;
    r.body = std::move(body);
    r.contentType = std::move(contentType);
    return r;
}

GraphReply GraphReply::dropped() {
    GraphReply r;
    r.dropConnection = true;
    return r;
}

GraphReply GraphReply::redirect(int status, std::string location) {
    GraphReply r = json("", status);
    r.headers["Location"] = std::move(location);
    return r;
}

GraphReply GraphReply::dripping(std::string body, std::size_t bytes, double interval) {
    GraphReply r = json(std::move(body));
    // At least one byte, because 0 in this field means that the body is sent in one go.
    r.dripBytes = std::max<std::size_t>(1, bytes);
    r.dripInterval = interval;
    return r;
}

GraphReply GraphReply::oversized(std::size_t size) {
    GraphReply r = json("");
    // Two bytes are the least that hold the opening and closing quotes.
    r.generatedSize = std::max<std::size_t>(2, size);
    return r;
}

GraphReply GraphReply::fixture(const std::string& name, int status) {
    std::ifstream in(std::string(testFixturesDir()) + "/social/graph/" + name, std::ios::binary);
    // A missing file fails the test but does not stop it; the reply then goes out with an empty
    // body.
    EXPECT_TRUE(in.good()) << "no graph fixture " << name;
    std::stringstream text;
    text << in.rdbuf();
    return json(text.str(), status);
}

// on() fills entryHandler and onRequest() fills requestHandler, so a route has one of the two. The
// lookup for batch entries depends on the other being empty.
struct GraphServer::Route {
    std::string method;
    std::regex path;
    BatchEntryHandler entryHandler;  // single requests and batch entries
    Handler requestHandler;          // single requests only
};

// Made on the first call and shared by every later server. The environment variable is set in the
// same initializer, so it is in place before the constructor that asked for the certificate goes
// on.
const TestCertificate& GraphServer::certificate() {
    static const TestCertificate certificate = [] {
        TestCertificate made = TestCertificate::make("127.0.0.1", {"127.0.0.2"});
        ::setenv("SSL_CERT_FILE", made.certificatePath.c_str(), 1);
        return made;
    }();
    return certificate;
}

GraphServer::GraphServer(std::size_t maxRequests, const std::string& address)
    : _server(std::make_unique<LoopbackServer>(certificate())), _maxRequests(maxRequests) {
    _server->setAddress(address);
    // Runs on a server thread for every routed request and holds `this`, so the object must stay
    // whole until the server has stopped.
    auto handle = [this](const httplib::Request& req, httplib::Response& res, const std::string& body) {
        GraphReceived got;
        got.method = req.method;
        got.target = req.target;
        splitTarget(req.target, got.path, got.query);
        for (const auto& [key, value] : req.headers) got.headers[key] = value;
        got.body = body;
        std::string contentType = req.get_header_value(kOriginalContentType);
        if (contentType.empty()) contentType = got.header("Content-Type");
        got.headers.erase(kOriginalContentType);
        // Puts the type the client sent back in place of the substitute, so the recorded headers
        // show the original.
        for (auto& [key, value] : got.headers)
            if (lower(key) == "content-type") value = contentType;
        if (contentType.rfind("multipart/form-data", 0) == 0)
            got.multipart = MultipartBody::parse(body, headerParameter(contentType, "boundary"));
        bool overflow;
        {
            // The check and the insertion share one lock, so parallel requests cannot pass the
            // limit together. It is released before answer(), which locks the same non-recursive
            // mutex. Requests over the limit are not recorded.
            std::lock_guard lock(_mutex);
            overflow = _received.size() >= _maxRequests;
            if (!overflow) _received.push_back(got);
        }
        GraphReply reply = overflow ? GraphReply::error(503, 2, "too many requests for this test") : answer(got);
        res.status = reply.status;
        for (const auto& [name, value] : reply.headers) res.set_header(name, value);
        // The special forms are tried in this order: drop, drip, generated body. The first one set
        // decides, and the others are ignored.
        if (reply.dropConnection) {
            // A provider that returns false makes the library give up the response after the
            // headers have gone out.
            res.set_chunked_content_provider(reply.contentType, [](std::size_t, httplib::DataSink&) { return false; });
            return;
        }
        if (reply.dripBytes) {
            // Bounded by the body: at most its length in pieces.
            res.set_chunked_content_provider(
                reply.contentType, [body = reply.body, bytes = reply.dripBytes, interval = reply.dripInterval](
                                       std::size_t offset, httplib::DataSink& sink) {
                    // The offset counts the body bytes already sent. Ten bytes at 4 a time go out
                    // as 4, 4 and 2, and the call at offset 10 ends the response; an empty body
                    // ends at the first call.
                    if (offset >= body.size()) {
                        sink.done();
                        return true;
                    }
                    // The pause comes before every piece, the first included.
                    std::this_thread::sleep_for(std::chrono::duration<double>(interval));
                    return sink.write(body.data() + offset, std::min(bytes, body.size() - offset));
                });
            return;
        }
        if (reply.generatedSize) {
            const std::size_t size = reply.generatedSize;
            res.set_content_provider(size, reply.contentType,
                                     [size](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                         // Makes at most 64 KiB per call, so a huge reply never
                                         // lies in memory whole. The library calls again with a
                                         // higher offset until all of `size` is sent.
                                         std::string piece(std::min<std::size_t>(length, 64 * 1024), 'x');
                                         // The quotes go by position in the whole body, not in the
                                         // piece: size 5 gives a quote at 0, "xxx", and a quote at
                                         // 4.
                                         for (std::size_t i = 0; i < piece.size(); ++i)
                                             if (offset + i == 0 || offset + i == size - 1) piece[i] = '"';
                                         return sink.write(piece.data(), piece.size());
                                     });
            return;
        }
        res.set_content(reply.body, reply.contentType);
    };
    auto& http = _server->http();
    http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown";
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        // An exception in a test's handler would otherwise show only as a 500 at the client; this
        // makes the test itself fail with the reason.
        ADD_FAILURE() << "the graph server's handler failed: " << what;
        res.status = 500;
        res.set_content(what, "text/plain");
    });
    // The server would take a multipart body apart itself and keep no bytes;
    // the test wants the bytes exactly as sent, so the type is hidden from it.
    http.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
        const std::string type = req.get_header_value("Content-Type");
        if (type.rfind("multipart/form-data", 0) == 0) {
            auto& headers = const_cast<httplib::Request&>(req).headers;
            // The headers are a multimap, so emplace alone would add a second Content-Type beside
            // the old one.
            headers.erase("Content-Type");
            headers.emplace("Content-Type", "application/octet-stream");
            headers.emplace(kOriginalContentType, type);
        }
        // Unhandled lets the request go on to the routes below.
        return httplib::Server::HandlerResponse::Unhandled;
    });
    http.Get(".*", [handle](const httplib::Request& req, httplib::Response& res) { handle(req, res, req.body); });
    // Takes the body through the content reader piece by piece, so handle() gets it complete and
    // in the order sent.
    auto withBody = [handle](const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader& reader) {
        std::string body;
        reader([&](const char* data, std::size_t length) {
            body.append(data, length);
            return true;
        });
        handle(req, res, body);
    };
    http.Post(".*", withBody);
    http.Delete(".*", withBody);
}

GraphServer::~GraphServer() {
    // The routes' handlers are the owner's and may read its members.
    checkStoppedBeforeDestruction(_server->serving(), "GraphServer");
    // Joins the server's threads while the mutex, routes and records still exist. Those members
    // are declared after _server and so are destroyed before it. After an earlier stop() this does
    // nothing.
    stop();
}

// The reply is copied for each request, so one route can answer any number of times, in batches as
// well.
void GraphServer::on(const std::string& method, const std::string& pathPattern, GraphReply reply) {
    on(method, pathPattern, [reply](const GraphBatchEntry&) { return reply; });
}

void GraphServer::on(const std::string& method, const std::string& pathPattern, BatchEntryHandler handler) {
    auto route = std::make_shared<Route>();
    route->method = method;
    // The pattern must match the whole path, and a "." in it stands for any character unless
    // escaped. A malformed pattern throws here, before the route is added.
    route->path = std::regex(pathPattern);
    route->entryHandler = std::move(handler);
    std::lock_guard lock(_mutex);
    _routes.push_back(route);
}

void GraphServer::onRequest(const std::string& method, const std::string& pathPattern, Handler handler) {
    auto route = std::make_shared<Route>();
    route->method = method;
    route->path = std::regex(pathPattern);
    route->requestHandler = std::move(handler);
    std::lock_guard lock(_mutex);
    _routes.push_back(route);
}

void GraphServer::onBatch(Handler handler) {
    std::lock_guard lock(_mutex);
    _batchHandler = std::move(handler);
}

void GraphServer::start() { _server->start(); }
void GraphServer::stop() { _server->stop(); }

// The port is bound in start(), so this and settings() are useful only after it.
std::string GraphServer::host() const { return _server->address() + ":" + std::to_string(port()); }

platform::Value::Dictionary GraphServer::settings() const {
    return {{"KithNetworkScheme", "https"},
            {"KithNetworkHost", host()},
            {"KithSubdomainPrefixes", platform::Value::Dictionary{{"graph", ""}, {"graph-video", ""}, {"m", ""}}}};
}

std::vector<GraphReceived> GraphServer::received() const {
    std::lock_guard lock(_mutex);
    return _received;
}

std::size_t GraphServer::receivedCount() const {
    std::lock_guard lock(_mutex);
    return _received.size();
}

std::vector<GraphBatchEntry> GraphServer::receivedBatchEntries() const {
    std::lock_guard lock(_mutex);
    return _batchEntries;
}

// Also makes room under the request limit, which is measured by the length of _received. Batch
// numbers go on counting and do not restart.
void GraphServer::clearReceived() {
    std::lock_guard lock(_mutex);
    _received.clear();
    _batchEntries.clear();
}

// Decides between a batch and a single request. The mutex is held just for short copies and
// lookups, so a handler may call received() or add routes without a deadlock.
GraphReply GraphServer::answer(const GraphReceived& request) {
    // Matches "/v2.0" and "/v2.0/" but not "/v2.0/me". A POST there without a "batch" field falls
    // through to the ordinary routes.
    static const std::regex batchPath(R"(/v\d+\.\d+/?)");
    if (request.method == "POST" && std::regex_match(request.path, batchPath) && request.field("batch")) {
        Handler batchHandler;
        {
            std::lock_guard lock(_mutex);
            batchHandler = _batchHandler;
        }
        platform::Value entries = request.batch();
        std::size_t batch;
        {
            std::lock_guard lock(_mutex);
            // Incremented before use, so the first batch is 1 and 0 stays free to mark a single
            // request.
            batch = ++_batches;
        }
        std::vector<GraphBatchEntry> parsed;
        // The search starts at 1 to skip the leading slash; both "/v2.0" and "/v2.0/" give
        // "/v2.0".
        std::string version = request.path.substr(0, request.path.find('/', 1));
        for (const auto& entry : entries.arrayValue()) {
            GraphBatchEntry e;
            e.batch = batch;
            e.entry = entry;
            e.method = entry["method"].stringValue();
            e.relativeURL = entry["relative_url"].stringValue();
            std::string relativePath;
            splitTarget(e.relativeURL, relativePath, e.query);
            // For "me?fields=id" under "/v2.0" the path becomes "/v2.0/me", with fields="id" in
            // the query. The slash is added only when the relative URL has none.
            e.path = version + (relativePath.rfind('/', 0) == 0 ? "" : "/") + relativePath;
            if (entry["body"].isString()) e.body = parseForm(entry["body"].stringValue());
            parsed.push_back(std::move(e));
        }
        {
            std::lock_guard lock(_mutex);
            // All entries of a batch go in under one lock, so parallel batches do not mix, and
            // before any handler runs, so a handler finds its own batch recorded.
            _batchEntries.insert(_batchEntries.end(), parsed.begin(), parsed.end());
        }
        if (batchHandler) return batchHandler(request);
        platform::Value::Array results;
        for (const auto& e : parsed) {
            // Entries are answered one after another in the order sent. Of each reply only the
            // status, content type and body are passed on; the outer response is 200 whatever the
            // entries' codes are.
            GraphReply r = answerEntry(e);
            results.push_back(
                platform::Value::Dictionary{{"code", r.status},
                                            {"headers", platform::Value::Array{platform::Value::Dictionary{
                                                            {"name", "Content-Type"}, {"value", r.contentType}}}},
                                            {"body", r.body}});
        }
        return GraphReply::json(*platform::jsonWrite(platform::Value(results)));
    }
    std::shared_ptr<Route> found;
    {
        std::lock_guard lock(_mutex);
        // Searched from the back so that a route added later overrides an earlier one. The method
        // is compared exactly here, unlike for batch entries.
        for (auto it = _routes.rbegin(); it != _routes.rend(); ++it)
            if ((*it)->method == request.method && std::regex_match(request.path, (*it)->path)) {
                found = *it;
                break;
            }
    }
    if (!found) return GraphReply::error(404, 803, "Unknown path components: " + request.path);
    if (found->requestHandler) return found->requestHandler(request);
    GraphBatchEntry e;
    e.method = request.method;
    e.relativeURL = request.target;
    e.path = request.path;
    e.query = request.query;
    // Files are left out of the entry's body. If a field name repeats, the last value wins here,
    // while field() gives the first.
    for (const auto& part : request.multipart.parts)
        if (!part.filename) e.body[part.name] = part.content;
    return found->entryHandler(e);
}

// Routes added with onRequest() are skipped, so an older route with an entry handler can still
// answer the same path within a batch. The method is compared without case.
GraphReply GraphServer::answerEntry(const GraphBatchEntry& entry) {
    std::shared_ptr<Route> found;
    {
        std::lock_guard lock(_mutex);
        for (auto it = _routes.rbegin(); it != _routes.rend(); ++it)
            if ((*it)->entryHandler && lower((*it)->method) == lower(entry.method) &&
                std::regex_match(entry.path, (*it)->path)) {
                // Sharing ownership keeps the route alive after the lock is released, when its
                // handler runs.
                found = *it;
                break;
            }
    }
    if (!found) return GraphReply::error(404, 803, "Unknown path components: " + entry.path);
    return found->entryHandler(entry);
}

}  // namespace knot_test
