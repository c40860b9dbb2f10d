#include "platform/net/URLConnection.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <set>

#include "platform/crypto/CryptoLibrary.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Thread.h"
#include "platform/foundation/Timer.h"
#include "platform/foundation/URL.h"
#include "platform/net/ReplyMemoryBudget.h"

namespace platform {

Error outOfMemoryError(const std::string& what, const std::string& url) {
    Value::Dictionary details;
    details[kLocalizedDescriptionKey] = "Out of memory: " + what;
    if (!url.empty()) {
        details[kURLErrorFailingURLErrorKey] = url;
        details[kURLErrorFailingURLStringErrorKey] = url;
    }
    return Error(kPOSIXErrorDomain, ENOMEM, std::move(details));
}

void initializeNetworking() {
    static std::once_flag once;
    std::call_once(once, [] {
        initializeCryptoLibrary();
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

namespace {

constexpr int kMaxRedirects = 16;
constexpr int kMaxAuthenticationAttempts = 16;
// The longest a loop with transfers waits on their sockets in one turn. What
// is posted to the loop from another thread meanwhile ends the wait at once,
// and so does the loop's next timer; the bound is for what reaches the loop
// without a post (a condition of runUntil, a stop), as the loop's own wait
// has.
constexpr int kLongestWaitMs = 20;

void initCurlOnce() { initializeNetworking(); }

std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

bool isRedirectStatus(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// `message` is curl's own account of the failure (its error buffer).
Error errorForCurl(CURLcode code, const std::string& url, const char* message) {
    const auto cannotParse = [&] { return urlError(kURLErrorCannotParseResponse, "cannot parse response", url); };
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
            return urlError(kURLErrorCannotFindHost, "A server with the specified hostname could not be found.", url);
        case CURLE_COULDNT_CONNECT:
            return urlError(kURLErrorCannotConnectToHost, "Could not connect to the server.", url);
        case CURLE_OPERATION_TIMEDOUT: return urlError(kURLErrorTimedOut, "The request timed out.", url);
        case CURLE_UNSUPPORTED_PROTOCOL: {
            // Only http and https are ever asked for; for those it was the
            // reply that is not HTTP (no head, a version that is none).
            auto parsed = URL::parse(url);
            if (parsed && (parsed->scheme() == "http" || parsed->scheme() == "https")) return cannotParse();
            return urlError(kURLErrorUnsupportedURL, "unsupported URL", url);
        }
        case CURLE_URL_MALFORMAT: return urlError(kURLErrorBadURL, "bad URL", url);
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING: return cannotParse();
        case CURLE_PEER_FAILED_VERIFICATION:
            return urlError(kURLErrorServerCertificateUntrusted, "The certificate for this server is invalid.", url);
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
            return urlError(kURLErrorSecureConnectionFailed,
                            "An SSL error has occurred and a secure connection to the server cannot be made.", url);
        case CURLE_RECV_ERROR:
            // A chunked body whose framing does not parse comes as a receive
            // error too; curl tells it apart only in its message.
            if (std::strstr(message, "chunked-encod")) return cannotParse();
            [[fallthrough]];
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
            return urlError(kURLErrorNetworkConnectionLost, "The network connection was lost.", url);
        default:
            return urlError(kURLErrorUnknown, std::string("The connection failed: ") + curl_easy_strerror(code), url);
    }
}

// Two URLs of one origin share credentials.
std::string originOf(const std::string& url) { return originOfURL(url); }

// The attribute of an authentication header ("Basic realm=\"x\"").
std::string headerAttribute(const std::string& header, const std::string& name) {
    auto at = header.find(name + "=");
    if (at == std::string::npos) return {};
    at += name.size() + 1;
    if (at < header.size() && header[at] == '"') {
        auto end = header.find('"', at + 1);
        return header.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    }
    return header.substr(at, header.find_first_of(", ", at) - at);
}

// A 401 or 407: an error page that asks for a password, of a server or a
// proxy.
bool asksForPassword(int status) { return status == 401 || status == 407; }

// A reply whose Content-Length says how long its body is (a HEAD's, a 204's
// and a 304's says how long the resource is).
bool declaresBodyLength(const std::string& method, int status) {
    return method != "HEAD" && status != 204 && status != 304;
}

// The one length that the Content-Length values of a head, "5" or "5, 5",
// agree on; none when they disagree.
std::optional<std::string> agreedLength(const std::string& first, const std::string& more) {
    std::optional<std::string> agreed = first.empty() ? std::nullopt : std::optional<std::string>(first);
    std::size_t at = 0;
    while (at <= more.size()) {
        std::size_t comma = std::min(more.find(',', at), more.size());
        std::string value = trim(more.substr(at, comma - at));
        if (!agreed)
            agreed = value;
        else if (value != *agreed)
            return std::nullopt;
        at = comma + 1;
    }
    return agreed;
}

// The transfer codings of a reply's Transfer-Encoding header ("chunked",
// "gzip, chunked"): whether its body comes in chunks, or why the reply is
// malformed (a coding this connection does not read).
struct TransferCoding {
    bool chunked = false;
    std::optional<std::string> unread;  // the first coding not read
};

TransferCoding transferCodingOf(const std::string& header) {
    TransferCoding coding;
    std::size_t at = 0;
    while (at <= header.size()) {
        const std::size_t comma = std::min(header.find(',', at), header.size());
        const std::string name = trim(header.substr(at, comma - at));
        if (strcasecmp(name.c_str(), "chunked") == 0)
            coding.chunked = true;
        else if (!name.empty() && strcasecmp(name.c_str(), "identity") != 0 && !coding.unread)
            coding.unread = name;
        at = comma + 1;
    }
    return coding;
}

}  // namespace

// Reads a chunked body as its bytes arrive. The transfer library hands them
// over as they came (it still finds where the body ends, and fails framing
// it cannot parse), so that every byte of the framing and of the trailer is
// counted here: the chunk size lines with their extensions, the line ends
// after each chunk's data and the last chunk's line are framing; the
// trailer's lines after it are counted with the head. Nothing of either is
// kept. The data goes to `take` piece by piece; the framing is read as
// strictly as the transfer library reads it (1 to 16 hexadecimal digits, then
// anything up to the line's end; after the data a line end, a CR before it
// allowed), so that nothing it would refuse is passed on as data.
class ChunkReader {
public:
    enum class Outcome { Read, Stopped, Malformed };

    std::size_t framingLength() const { return _framing; }
    std::size_t trailerLength() const { return _trailer; }

    // `take(bytes, length)` returns false to stop reading (Stopped).
    template <class Take>
    Outcome read(const char* p, std::size_t n, Take&& take) {
        const char* const end = p + n;
        while (p < end) {
            switch (_state) {
                case State::Size: {
                    const char c = *p;
                    if (std::isxdigit(static_cast<unsigned char>(c))) {
                        if (++_digits > kMaximumSizeDigits) return Outcome::Malformed;
                        _left = (_left << 4) | static_cast<std::uint64_t>(hexValue(c));
                        ++_framing;
                        ++p;
                        break;
                    }
                    if (_digits == 0) return Outcome::Malformed;
                    _state = State::Extension;
                    break;
                }
                case State::Extension: {
                    // Extensions and the line's end: everything up to LF.
                    const auto* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
                    const char* stop = lf ? lf + 1 : end;
                    _framing += static_cast<std::size_t>(stop - p);
                    p = stop;
                    if (lf) _state = _left == 0 ? State::Trailer : State::Data;
                    break;
                }
                case State::Data: {
                    const std::size_t piece =
                        static_cast<std::size_t>(std::min<std::uint64_t>(_left, static_cast<std::uint64_t>(end - p)));
                    if (!take(p, piece)) return Outcome::Stopped;
                    _left -= piece;
                    p += piece;
                    if (_left == 0) _state = State::DataEnd;
                    break;
                }
                case State::DataEnd:
                    if (*p == '\n') {
                        _state = State::Size;
                        _digits = 0;
                    } else if (*p != '\r') {
                        return Outcome::Malformed;
                    }
                    ++_framing;
                    ++p;
                    break;
                case State::Trailer: {
                    // Lines up to an empty one (a CR alone counts as empty).
                    const auto* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
                    const char* stop = lf ? lf : end;
                    for (const char* q = p; q < stop && !_lineHasText; ++q) _lineHasText = *q != '\r';
                    _trailer += static_cast<std::size_t>(stop - p) + (lf ? 1 : 0);
                    p = lf ? lf + 1 : end;
                    if (!lf) break;
                    if (!_lineHasText) _state = State::Done;
                    _lineHasText = false;
                    break;
                }
                case State::Done:
                    // What follows the body is not the reply's; the
                    // transfer library leaves it unread.
                    return Outcome::Read;
            }
        }
        return Outcome::Read;
    }

private:
    enum class State { Size, Extension, Data, DataEnd, Trailer, Done };
    // A chunk's size is at most 16 hexadecimal digits (64 bits).
    static constexpr int kMaximumSizeDigits = 16;

    static int hexValue(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        return (c | 0x20) - 'a' + 10;
    }

    State _state = State::Size;
    int _digits = 0;
    std::uint64_t _left = 0;  // of the chunk's size, or of its data still to come
    bool _lineHasText = false;
    std::size_t _framing = 0;
    std::size_t _trailer = 0;
};

// ---- Credentials and challenges

bool URLProtectionSpace::isOriginOf(const std::string& url) const {
    auto parsed = URL::parse(url);
    if (!parsed) return false;
    const int urlPort = parsed->port() ? *parsed->port() : (parsed->scheme() == "https" ? 443 : 80);
    return strcasecmp(parsed->scheme().c_str(), protocol.c_str()) == 0 &&
           strcasecmp(parsed->host().c_str(), host.c_str()) == 0 && urlPort == port;
}

URLCredential* URLCredential::credentialWithUser(const std::string& user, const std::string& password) {
    auto* c = makeAutoreleased<URLCredential>();
    c->_user = user;
    c->_password = password;
    return c;
}

URLCredential* URLCredential::credentialForTrust(ServerTrust* trust) {
    auto* c = makeAutoreleased<URLCredential>();
    c->_trust = trust;
    return c;
}

std::string URLCredential::description() const {
    char buf[64];
    std::snprintf(buf, sizeof buf, "<URLCredential: %p>", static_cast<const void*>(this));
    return std::string(buf) + (_trust ? " { server trust }" : " { user: " + _user + ", password: <redacted> }");
}

void URLAuthenticationChallenge::useCredential(URLCredential* credential) {
    _disposition = Disposition::UseCredential;
    _credential = credential;
}
void URLAuthenticationChallenge::continueWithoutCredential() { _disposition = Disposition::ContinueWithoutCredential; }
void URLAuthenticationChallenge::cancelAuthenticationChallenge() { _disposition = Disposition::Cancel; }
void URLAuthenticationChallenge::performDefaultHandling() { _disposition = Disposition::PerformDefaultHandling; }

Ref<InputStream> URLConnectionDelegate::connectionNeedNewBodyStream(URLConnection*, URLRequest* request) {
    InputStream* s = request ? request->httpBodyStream() : nullptr;
    if (!s || !s->supportsCopying()) return {};
    return Ref<InputStream>::adopt(static_cast<InputStream*>(s->copy()));
}

// ---- One transfer: a connection's request and the redirects and
// authentication retries that follow it.

// Owned by its connection (URLConnection::_transfer) from begin() to end();
// it holds the connection in turn, so that a connection that loads lives
// until end() breaks the pair.
class URLTransferEngine;

struct URLTransfer {
    Ref<URLConnection> connection;  // held until the transfer ends
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    Ref<URLRequest> request;
    Data body;
    Ref<InputStream> bodyStream;
    std::int64_t bodyLength = -1;
    std::int64_t bodyBytesRead = 0;
    curl_off_t uploaded = 0;

    // The reply head of this attempt.
    int status = 0;
    HTTPHeaders headers;
    bool headComplete = false;
    // What the attempt goes on with once it has stopped at the end of its
    // head: a redirect, or the same request again with a password.
    enum class Deferred { None, Redirect, Authenticate } deferred = Deferred::None;
    // Bytes of the reply's body passed to the delegate, within replyBound().
    std::size_t replyBodyLength = 0;
    // Bytes of the reply's heads as they came (interim heads included),
    // within kMaximumReplyHeadLength together with the trailer's.
    std::size_t headLength = 0;
    // A chunked body, and its reader; otherwise the body comes as it is.
    bool chunked = false;
    ChunkReader chunks;
    std::optional<Error> failure;
    char curlMessage[CURL_ERROR_SIZE] = {};  // curl's account of a failure
    // What a callback of the transfer library caught instead of letting it
    // unwind into C code; the transfer fails with it. Set without
    // allocating: the error is made once the library has returned.
    enum class Caught { None, OutOfMemory, Exception } caught = Caught::None;
    std::string caughtWhat;
    // The pooled connection chosen for this attempt had bytes waiting: the
    // attempt stopped before its request went out and goes again, on a new
    // connection (which it asks for with `freshConnection`).
    bool staleConnection = false;
    bool freshConnection = false;
    URLTransferEngine* engine = nullptr;

    // The request's timeout, counted from the start over every redirect and
    // retry: a reply that keeps trickling in does not keep it going.
    std::optional<std::chrono::steady_clock::time_point> deadline;

    int redirects = 0;
    Ref<URLRequest> redirectTo;  // the redirect to follow once this attempt has stopped
    int authenticationAttempts = 0;
    Ref<URLCredential> credential;
    std::string credentialOrigin;  // the only origin the credential goes to

    URLConnection* conn() const { return connection.get(); }
    URLConnectionDelegate* delegate() const { return connection->_delegate; }
    bool cancelled() const { return connection->isCancelled(); }

    Ref<URLResponse> makeResponse() const {
        return make<URLResponse>([&](URLResponse& r) { return r.initWithURL(request->url(), status, headers); });
    }
    // The most of this reply's body the delegate gets, and the failure of a
    // reply that is longer.
    std::size_t replyBound() const;
    Error replyTooLarge() const;
    // The failures of a reply past the bound of its head and trailer, or of
    // its chunk framing.
    Error headTooLong() const;
    Error framingTooLong() const;
    Error caughtError() const;
};

Error URLTransfer::caughtError() const {
    if (caught == Caught::OutOfMemory)
        return outOfMemoryError("a buffer for the reply could not be had.", request->url());
    std::string message = "The connection failed: its delegate threw an exception";
    message += caughtWhat.empty() ? std::string(".") : " (" + caughtWhat + ").";
    return urlError(kURLErrorUnknown, message, request->url());
}

namespace {

// Runs the body of a callback that C code (the transfer library, the TLS
// library) calls: no exception may unwind through that code, so one ends
// here, is noted on the transfer, and the callback returns `failed`, which
// stops the transfer; finished() then fails it with caughtError().
template <class R, class Body>
R guardedCallback(URLTransfer* t, R failed, Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        t->caught = URLTransfer::Caught::OutOfMemory;
    } catch (const std::exception& e) {
        t->caught = URLTransfer::Caught::Exception;
        try {
            t->caughtWhat = e.what();
        } catch (...) {
        }
    } catch (...) {
        t->caught = URLTransfer::Caught::Exception;
    }
    return failed;
}

}  // namespace

Error URLTransfer::headTooLong() const {
    std::string message = "The reply's head and trailer are longer than the ";
    message += std::to_string(URLConnection::kMaximumReplyHeadLength);
    message += " bytes a connection reads of them.";
    return urlError(kURLErrorCannotParseResponse, message, request->url());
}

Error URLTransfer::framingTooLong() const {
    std::string message = "The reply's chunk framing is longer than its body by more than the ";
    message += std::to_string(URLConnection::kMaximumChunkFramingExcess);
    message += " bytes a connection reads of it.";
    return urlError(kURLErrorCannotParseResponse, message, request->url());
}

Error URLTransfer::replyTooLarge() const {
    // Built a piece at a time: GCC 12 reads some inlined concatenations of a
    // literal as reads past its end.
    std::string message;
    if (asksForPassword(status)) {
        message = "The reply to a request for a password is larger than the ";
        message += std::to_string(replyBound());
        message += " bytes a connection takes of one.";
    } else {
        message = "The reply is larger than the client takes (";
        message += std::to_string(replyBound());
        message += " bytes).";
    }
    return urlError(kURLErrorDataLengthExceedsMaximum, message, request->url());
}

std::size_t URLTransfer::replyBound() const {
    const std::size_t bound = connection->maximumReplyLength();
    return asksForPassword(status) ? std::min(bound, URLConnection::kMaximumChallengeReplyLength) : bound;
}

class URLTransferEngine {
public:
    static URLTransferEngine* forRunLoop(RunLoop* loop);

    void post(std::function<void()> block) { _loop->perform(std::move(block)); }
    void begin(URLConnection* connection);
    void stop(URLConnection* connection);
    // Whether a stop may happen right now, inside the caller's call: on the
    // engine's own thread, outside its pump (whose curl callbacks and
    // delegate calls still use the transfer).
    bool canStopNow() const { return _loop->isCurrent() && _pumpDepth == 0; }

private:
    explicit URLTransferEngine(RunLoop* loop) : _loop(loop), _multi(curl_multi_init()) {
        // Whatever another thread posts to the loop ends the engine's wait on
        // its sockets. The loop's own thread posts only between waits (the
        // pump's next turn among them), and the pump looks at what is queued
        // before it waits: a wake-up from there would end the next wait at
        // once, and the waiting loop would spin.
        CURLM* multi = _multi;
        RunLoop* self = loop;
        loop->setWaitInterrupter([multi, self] {
            if (!self->isCurrent()) curl_multi_wakeup(multi);
        });
    }

    void startAttempt(URLTransfer* t, Ref<URLRequest> request);
    // Sends the attempt's request again on a new connection: the pooled one
    // it was given had bytes waiting.
    void retryOnNewConnection(URLTransfer* t);
    void releaseHandle(URLTransfer* t);
    // Ends the transfer: no delegate call follows.
    void end(URLTransfer* t);
    void fail(URLTransfer* t, const Error& error);
    void finished(URLTransfer* t, CURLcode code);
    // Asks the delegate, at the end of a redirect's head, where to go; the
    // body of a redirect that is followed is never read.
    static void chooseRedirect(URLTransfer* t);
    void followRedirect(URLTransfer* t);
    // Asks the delegate, at the end of a 401 reply's head, for a password.
    // The body of a reply answered with one is never read; one that is the
    // reply after all reaches the delegate as it comes, with its bound.
    static void answerChallenge(URLTransfer* t);
    // Hands the reply's head to the delegate; fails the attempt when the
    // head says its body passes the bound.
    static void deliverResponse(URLTransfer* t, URLResponse* response);
    void ensurePumping();
    void pump();
    // How long the pump may wait on the sockets: until curl's next timeout or
    // the loop's next timer, at most kLongestWaitMs; 0 when work is queued.
    int waitMilliseconds() const;

    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user);
    static std::size_t onData(char* data, std::size_t size, std::size_t count, void* user);
    // Passes bytes of the body to the delegate within the reply's bound;
    // false when the transfer is to stop.
    static bool passOn(URLTransfer* t, const char* data, std::size_t n);
    // Decides at the end of the head how the body comes; false (and the
    // transfer failed) when the head frames it in a way that is refused.
    static bool readsFraming(URLTransfer* t);
    static std::size_t onRead(char* buffer, std::size_t size, std::size_t count, void* user);
    static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t ulTotal, curl_off_t ulNow);
    static CURLcode onSSLContext(CURL*, void* sslContext, void* user);
    static int onVerify(X509_STORE_CTX* ctx, void* user);
    // The callbacks' bodies, which may throw; the callbacks above run them
    // through guardedCallback.
    static std::size_t onHeaderInner(char* data, std::size_t size, std::size_t count, void* user);
    static std::size_t onDataInner(char* data, std::size_t size, std::size_t count, void* user);
    static std::size_t onReadInner(char* buffer, std::size_t size, std::size_t count, void* user);
    static int onProgressInner(void* user, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal, curl_off_t ulNow);
    static CURLcode onSSLContextInner(CURL* easy, void* sslContext, void* user);
    static int onVerifyInner(X509_STORE_CTX* ctx, void* user);
    // Right before a request goes out on its connection: refuses a pooled
    // connection with bytes waiting (see retryOnNewConnection).
    static int onPrereq(void* user, char* primaryIP, char* localIP, int primaryPort, int localPort);
    // The engine's sockets, made and closed through it so that onPrereq can
    // find the one a pooled connection uses.
    static curl_socket_t onOpenSocket(void* engine, curlsocktype purpose, struct curl_sockaddr* address);
    static int onCloseSocket(void* engine, curl_socket_t socket);
    // The open socket from `localPort` to `peerIP`:`peerPort`, or -1.
    int socketOf(const char* peerIP, int peerPort, int localPort) const;

    Ref<RunLoop> _loop;  // kept, so that no later loop reuses its address
    CURLM* _multi;
    std::map<CURL*, URLTransfer*> _transfers;
    std::set<int> _sockets;  // open, in use or waiting in the pool
    bool _pumping = false;
    int _pumpDepth = 0;  // pumps under way on this thread (a delegate may turn the loop inside one)
};

URLTransferEngine* URLTransferEngine::forRunLoop(RunLoop* loop) {
    initCurlOnce();
    static std::mutex mutex;
    // For the life of the process, like the engines in it.
    static auto* const engines = new std::map<RunLoop*, URLTransferEngine*>();
    std::lock_guard lock(mutex);
    auto& engine = (*engines)[loop];
    if (!engine) engine = new URLTransferEngine(loop);
    return engine;
}

void URLTransferEngine::begin(URLConnection* connection) {
    if (connection->isCancelled() || connection->_transfer) return;
    connection->_transfer = std::make_unique<URLTransfer>();
    URLTransfer* t = connection->_transfer.get();
    t->connection = connection;
    t->engine = this;
    const double timeout = connection->_originalRequest->timeoutInterval();
    if (timeout > 0)
        t->deadline =
            std::chrono::steady_clock::now() +
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeout));
    startAttempt(t, connection->_originalRequest);
}

void URLTransferEngine::stop(URLConnection* connection) {
    if (connection->_transfer) end(connection->_transfer.get());
}

void URLTransferEngine::startAttempt(URLTransfer* t, Ref<URLRequest> request) {
    releaseHandle(t);
    t->request = request;
    t->conn()->_currentRequest = request;
    t->status = 0;
    t->headers.clear();
    t->headComplete = false;
    t->deferred = URLTransfer::Deferred::None;
    t->replyBodyLength = 0;
    t->headLength = 0;
    t->chunked = false;
    t->chunks = ChunkReader();
    t->redirectTo = nullptr;
    t->failure.reset();
    t->staleConnection = false;
    t->uploaded = 0;
    t->bodyBytesRead = 0;
    t->bodyLength = -1;
    t->bodyStream = nullptr;

    CURL* e = curl_easy_init();
    t->easy = e;
    const std::string& url = request->url();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // HTTP/1.1 only, over TLS too, where the transfer library would otherwise
    // offer HTTP/2: the bounds below count a reply's bytes in HTTP/1.1's
    // framing (head, chunks, trailer) as they arrive.
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PRIVATE, t);
    t->curlMessage[0] = '\0';
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->curlMessage);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &URLTransferEngine::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &URLTransferEngine::onData);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
    // A chunked body comes as it was sent, framing and trailer included, so
    // that onData counts every byte of it (ChunkReader).
    curl_easy_setopt(e, CURLOPT_HTTP_TRANSFER_DECODING, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &URLTransferEngine::onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, t);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &URLTransferEngine::onPrereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, t);
    // A connection keeps the closing function of the transfer that opened
    // it, and outlives that transfer in the pool: its data is the engine.
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &URLTransferEngine::onOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &URLTransferEngine::onCloseSocket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    if (t->freshConnection) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    t->freshConnection = false;
    if (t->deadline) {
        // What is left of the deadline (at least a millisecond: a redirect
        // past it then fails as timed out, like the transfer that ran out).
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*t->deadline - std::chrono::steady_clock::now());
        const long ms = std::max(1L, static_cast<long>(left.count()));
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, ms);
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, ms);
    }

    const std::string& method = request->httpMethod();
    bool sendsBody = method != "GET" && method != "HEAD" && (request->httpBody() || request->httpBodyStream());
    if (method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (sendsBody) {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method != "GET") {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (sendsBody && request->httpBody()) {
        t->body = *request->httpBody();
        t->bodyLength = static_cast<std::int64_t>(t->body.size());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
    } else if (sendsBody) {
        t->bodyStream = request->httpBodyStream();
        if (auto length = request->valueForHTTPHeaderField("Content-Length")) {
            try {
                t->bodyLength = std::stoll(*length);
            } catch (...) {
                t->bodyLength = -1;
            }
        }
        t->bodyStream->open();
        curl_easy_setopt(e, CURLOPT_READFUNCTION, &URLTransferEngine::onRead);
        curl_easy_setopt(e, CURLOPT_READDATA, t);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->bodyLength));
    }

    // The lengths are set above; a second Content-Length would contradict them.
    t->headerList = curl_slist_append(t->headerList, "Expect:");
    for (const auto& [name, value] : request->allHTTPHeaderFields()) {
        if (strcasecmp(name.c_str(), "Content-Length") == 0) continue;
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        if (line.find_first_of("\r\n") != std::string::npos) continue;  // no header smuggling
        t->headerList = curl_slist_append(t->headerList, line.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headerList);

    if (t->credential && t->credential->hasPassword() && originOf(url) == t->credentialOrigin) {
        curl_easy_setopt(e, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(e, CURLOPT_USERNAME, t->credential->user().c_str());
        curl_easy_setopt(e, CURLOPT_PASSWORD, t->credential->password().c_str());
    }

    auto parsed = URL::parse(url);
    if (parsed && parsed->scheme() == "https") {
        // The verification callback decides about the server's trust (and
        // checks the host name itself). A connection verified for one
        // transfer is never reused by another, whose delegate may judge
        // differently.
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
        curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &URLTransferEngine::onSSLContext);
        curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, t);
        // The callback checks the chain against the system's store, loaded
        // once (ServerTrust); the transfer's own copy of the system's
        // certificates would go unread, and parsing it for every connection
        // held up this loop's thread (the main thread) for a long while on
        // each handshake.
        curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
        curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    }
    _transfers[e] = t;
    curl_multi_add_handle(_multi, e);
    ensurePumping();
}

void URLTransferEngine::releaseHandle(URLTransfer* t) {
    if (t->easy) {
        curl_multi_remove_handle(_multi, t->easy);
        _transfers.erase(t->easy);
        curl_easy_cleanup(t->easy);
        t->easy = nullptr;
    }
    if (t->headerList) curl_slist_free_all(t->headerList);
    t->headerList = nullptr;
    if (t->bodyStream) t->bodyStream->close();
}

void URLTransferEngine::end(URLTransfer* t) {
    releaseHandle(t);
    Ref<URLConnection> connection = std::move(t->connection);
    connection->_transfer.reset();  // `t` is gone from here on
    connection->_delegateObject = nullptr;
}

void URLTransferEngine::fail(URLTransfer* t, const Error& error) {
    URLConnection* c = t->conn();
    Ref<URLConnection> keep(c);
    Ref<Object> keepDelegate(c->_delegateObject);
    releaseHandle(t);
    if (!c->isCancelled()) c->_delegate->connectionDidFailWithError(c, error);
    if (c->_transfer.get() == t) end(t);
}

void URLTransferEngine::finished(URLTransfer* t, CURLcode code) {
    URLConnection* c = t->conn();
    if (c->isCancelled()) return end(t);
    if (t->caught != URLTransfer::Caught::None) return fail(t, t->caughtError());
    if (t->staleConnection) return retryOnNewConnection(t);
    if (t->failure) return fail(t, *t->failure);
    // Stopped on purpose at the end of the head (CURLE_WRITE_ERROR).
    if (t->deferred == URLTransfer::Deferred::Redirect && t->redirectTo) return followRedirect(t);
    if (t->deferred == URLTransfer::Deferred::Authenticate) return startAttempt(t, t->request);
    // The transfer library holds one line of a head up to 100 KiB, past the
    // head's bound, before it is handed over, and fails a longer one as out
    // of memory. (A trailer's line it takes up to 4 KiB, and fails a longer
    // one as framing that does not parse.)
    if (code == CURLE_OUT_OF_MEMORY && !t->headComplete) return fail(t, t->headTooLong());
    if (code != CURLE_OK) return fail(t, errorForCurl(code, t->request->url(), t->curlMessage));
    if (!t->headComplete)
        return fail(t, urlError(kURLErrorCannotParseResponse, "cannot parse response", t->request->url()));

    Ref<URLConnection> keep(c);
    Ref<Object> keepDelegate(c->_delegateObject);
    releaseHandle(t);
    // No shared URL cache here: the question is asked for the delegate's
    // sake, with the reply head (the body went to the delegate as it came).
    Ref<CachedURLResponse> proposed =
        make<CachedURLResponse>([&](CachedURLResponse& r) { return r.initWithResponse(t->makeResponse(), {}); });
    (void)c->_delegate->connectionWillCacheResponse(c, proposed);
    if (!c->isCancelled()) c->_delegate->connectionDidFinishLoading(c);
    if (c->_transfer.get() == t) end(t);
}

void URLTransferEngine::retryOnNewConnection(URLTransfer* t) {
    URLConnection* c = t->conn();
    Ref<URLConnection> keep(c);
    Ref<Object> keepDelegate(c->_delegateObject);
    Ref<URLRequest> again = t->request;
    if (again->httpBodyStream()) {
        // The stream was opened for the attempt that stopped; the next one
        // reads a new one from its start.
        Ref<InputStream> fresh = c->_delegate->connectionNeedNewBodyStream(c, again);
        if (c->isCancelled()) return end(t);
        if (!fresh)
            return fail(t,
                        urlError(kURLErrorRequestBodyStreamExhausted, "request body stream exhausted", again->url()));
        again = Ref<URLRequest>::adopt(static_cast<URLRequest*>(again->copy()));
        again->setHTTPBodyStream(fresh);
    }
    t->freshConnection = true;
    startAttempt(t, again);
}

void URLTransferEngine::chooseRedirect(URLTransfer* t) {
    URLConnection* c = t->conn();
    const std::string& from = t->request->url();
    std::string location = t->headers["Location"];
    std::string target = resolveURL(from, location).value_or("");
    auto parsed = URL::parse(target);
    if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https")) {
        t->failure = urlError(kURLErrorBadServerResponse, "The redirect location is not an http or https URL.", from,
                              {{"Location", location}});
        return;
    }
    if (++t->redirects > kMaxRedirects) {
        t->failure = urlError(kURLErrorHTTPTooManyRedirects, "too many HTTP redirects", from);
        return;
    }

    Ref<URLRequest> next = Ref<URLRequest>::adopt(static_cast<URLRequest*>(t->request->copy()));
    next->setURL(target);
    const std::string method = next->httpMethod();
    bool toGet = (t->status == 303 && method != "HEAD") || ((t->status == 301 || t->status == 302) && method == "POST");
    if (toGet) {
        next->setHTTPMethod("GET");
        next->setHTTPBody(std::nullopt);
        next->setHTTPBodyStream(nullptr);
        next->removeValueForHTTPHeaderField("Content-Type");
        next->removeValueForHTTPHeaderField("Content-Length");
    }
    // Credentials were given to this origin, not to wherever it sends us.
    if (originOf(target) != originOf(from))
        for (const char* field : {"Authorization", "Proxy-Authorization", "Cookie"})
            next->removeValueForHTTPHeaderField(field);
    Ref<URLResponse> redirectResponse = t->makeResponse();
    Ref<URLRequest> chosen = c->_delegate->connectionWillSendRequest(c, next, redirectResponse);
    if (c->isCancelled()) return;
    if (!chosen) {
        // Not followed: the redirect reply is the reply.
        deliverResponse(t, redirectResponse);
        return;
    }
    // Leaving TLS for plain HTTP only where the delegate says so.
    auto chosenURL = URL::parse(chosen->url());
    auto fromURL = URL::parse(from);
    if (fromURL && fromURL->scheme() == "https" && chosenURL && chosenURL->scheme() == "http" &&
        !c->_delegate->connectionShouldFollowRedirectToHTTP(c, chosen, redirectResponse)) {
        if (!c->isCancelled())
            t->failure = urlError(kURLErrorSecureConnectionRequired, "A redirect from https to plain http was refused.",
                                  from, {{"Location", chosen->url()}});
        return;
    }
    t->deferred = URLTransfer::Deferred::Redirect;
    t->redirectTo = chosen;
}

void URLTransferEngine::followRedirect(URLTransfer* t) {
    URLConnection* c = t->conn();
    Ref<URLConnection> keep(c);
    Ref<Object> keepDelegate(c->_delegateObject);
    const std::string from = t->request->url();
    Ref<URLRequest> chosen = std::move(t->redirectTo);
    if (chosen->httpBodyStream()) {
        // The first attempt read the stream to its end.
        Ref<InputStream> fresh = c->_delegate->connectionNeedNewBodyStream(c, chosen);
        if (c->isCancelled()) return end(t);
        if (!fresh)
            return fail(t, urlError(kURLErrorRequestBodyStreamExhausted, "request body stream exhausted", from));
        chosen = Ref<URLRequest>::adopt(static_cast<URLRequest*>(chosen->copy()));
        chosen->setHTTPBodyStream(fresh);
    }
    startAttempt(t, chosen);
}

void URLTransferEngine::answerChallenge(URLTransfer* t) {
    URLConnection* c = t->conn();
    auto parsed = URL::parse(t->request->url());
    std::string header = t->headers["WWW-Authenticate"];
    URLProtectionSpace space;
    space.host = parsed ? parsed->host() : "";
    space.protocol = parsed ? parsed->scheme() : "";
    space.port = parsed && parsed->port() ? *parsed->port() : (space.protocol == "https" ? 443 : 80);
    space.realm = headerAttribute(header, "realm");
    bool basic = header.size() >= 5 && CaseInsensitiveLess{}(header.substr(0, 5), "basic") ==
                                           CaseInsensitiveLess{}("basic", header.substr(0, 5));
    space.authenticationMethod = basic ? kURLAuthenticationMethodHTTPBasic : kURLAuthenticationMethodDefault;
    Ref<URLAuthenticationChallenge> challenge =
        make<URLAuthenticationChallenge>(std::move(space), t->authenticationAttempts);
    c->_delegate->connectionWillSendRequestForAuthenticationChallenge(c, challenge);
    if (c->isCancelled()) return;
    switch (challenge->disposition()) {
        case URLAuthenticationChallenge::Disposition::UseCredential:
            if (basic && challenge->credential() && challenge->credential()->hasPassword() &&
                ++t->authenticationAttempts <= kMaxAuthenticationAttempts) {
                t->credential = challenge->credential();
                t->credentialOrigin = originOf(t->request->url());
                t->deferred = URLTransfer::Deferred::Authenticate;
                return;
            }
            break;
        case URLAuthenticationChallenge::Disposition::ContinueWithoutCredential:
        case URLAuthenticationChallenge::Disposition::PerformDefaultHandling: break;
        default:
            t->failure = urlError(kURLErrorUserCancelledAuthentication, "cancelled authentication", t->request->url());
            return;
    }
    // The 401 is the reply.
    deliverResponse(t, t->makeResponse());
}

void URLTransferEngine::deliverResponse(URLTransfer* t, URLResponse* response) {
    URLConnection* c = t->conn();
    t->replyBodyLength = 0;
    c->_delegate->connectionDidReceiveResponse(c, response);
    // One that says it is longer than its bound is not read at all.
    if (!c->isCancelled() && declaresBodyLength(t->request->httpMethod(), t->status) &&
        response->expectedContentLength() >
            static_cast<std::int64_t>(std::min<std::size_t>(t->replyBound(), std::numeric_limits<std::int64_t>::max())))
        t->failure = t->replyTooLarge();
}

void URLTransferEngine::ensurePumping() {
    if (_pumping) return;
    _pumping = true;
    _loop->perform([this] { pump(); });
}

void URLTransferEngine::pump() {
    ++_pumpDepth;
    struct Leave {
        int& depth;
        ~Leave() { --depth; }
    } leave{_pumpDepth};
    int running = 0;
    curl_multi_perform(_multi, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(_multi, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        auto it = _transfers.find(m->easy_handle);
        if (it != _transfers.end()) finished(it->second, m->data.result);
    }
    if (_transfers.empty()) {
        _pumping = false;
        return;
    }
    // Sleeps on the sockets; a post from another thread wakes it.
    if (int wait = waitMilliseconds(); wait > 0) curl_multi_poll(_multi, nullptr, 0, wait, nullptr);
    _loop->perform([this] { pump(); });
}

int URLTransferEngine::waitMilliseconds() const {
    if (_loop->pendingPerformCount() != 0) return 0;
    long wait = kLongestWaitMs;
    long curlTimeout = -1;
    curl_multi_timeout(_multi, &curlTimeout);
    if (curlTimeout >= 0) wait = std::min(wait, curlTimeout);
    // The loop's timers fire after this turn: the wait ends when the first
    // is due (its distance taken as wall seconds, as the loop's own wait does).
    const double now = RunLoop::now();
    for (const Ref<Timer>& timer : _loop->timers()) {
        if (!timer->isValid()) continue;
        const double due = std::ceil((timer->fireDate() - now) * 1000);
        wait = std::min(wait, static_cast<long>(std::max(0.0, due)));
    }
    return static_cast<int>(wait);
}

std::size_t URLTransferEngine::onHeaderInner(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<URLTransfer*>(user);
    std::size_t n = size * count;
    if (t->cancelled() || t->failure || t->caught != URLTransfer::Caught::None) return 0;
    // Every line of every head counts, as it arrives.
    t->headLength += n;
    if (t->headLength > URLConnection::kMaximumReplyHeadLength) {
        t->failure = t->headTooLong();
        return 0;
    }
    // Only the body follows a complete head (the trailer of a chunked body
    // is read with it): lines that come anyway are not kept.
    if (t->headComplete) return n;
    std::string line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
        t->status = 0;
        t->headers.clear();
        t->headComplete = false;
        auto sp = line.find(' ');
        if (sp != std::string::npos) t->status = std::atoi(line.c_str() + sp + 1);
        return n;
    }
    std::string trimmed = trim(line);
    if (trimmed.empty()) {
        if (t->status / 100 == 1) return n;  // an interim reply; the real head follows
        t->headComplete = true;
        if (!readsFraming(t)) return 0;
        if (isRedirectStatus(t->status) && t->headers.count("Location")) {
            chooseRedirect(t);
            // Stops the attempt here when it failed or is followed.
            if (t->cancelled() || t->failure || t->redirectTo) return 0;
        } else if (t->status == 401 && t->headers.count("WWW-Authenticate")) {
            answerChallenge(t);
            // Stops the attempt here when it failed or goes on with a password.
            if (t->cancelled() || t->failure || t->deferred == URLTransfer::Deferred::Authenticate) return 0;
        } else {
            deliverResponse(t, t->makeResponse());
            if (t->cancelled() || t->failure) return 0;
        }
        return n;
    }
    auto colon = trimmed.find(':');
    if (colon == std::string::npos) return n;
    std::string name = trim(trimmed.substr(0, colon));
    std::string value = trim(trimmed.substr(colon + 1));
    auto it = t->headers.find(name);
    if (strcasecmp(name.c_str(), "Content-Length") == 0) {
        // Two lengths that disagree leave the body's end to a guess (and a
        // proxy on the way may guess otherwise): the reply is malformed. The
        // same length again is allowed, in one header or in several.
        std::optional<std::string> length = agreedLength(it == t->headers.end() ? "" : it->second, value);
        if (!length) {
            std::string message = "The reply gives two different lengths (Content-Length: ";
            message += it == t->headers.end() ? value : it->second + " and " + value;
            message += ").";
            t->failure = urlError(kURLErrorCannotParseResponse, message, t->request->url());
            return 0;
        }
        t->headers[name] = *length;
    } else if (it == t->headers.end())
        t->headers[name] = value;
    else
        it->second += ", " + value;
    return n;
}

bool URLTransferEngine::readsFraming(URLTransfer* t) {
    auto encoding = t->headers.find("Transfer-Encoding");
    if (encoding == t->headers.end()) return true;
    const TransferCoding coding = transferCodingOf(encoding->second);
    std::string message;
    if (coding.unread) {
        message = "The reply is sent in a transfer coding a connection does not read (Transfer-Encoding: ";
        message += encoding->second;
        message += ").";
    } else if (auto length = t->headers.find("Content-Length"); coding.chunked && length != t->headers.end()) {
        // Like two lengths that disagree: which one ends the body is a
        // guess, and a proxy on the way may guess otherwise.
        message = "The reply gives both a length and chunks (Content-Length: ";
        message += length->second;
        message += " and Transfer-Encoding: ";
        message += encoding->second;
        message += ").";
    } else {
        t->chunked = coding.chunked;
        return true;
    }
    t->failure = urlError(kURLErrorCannotParseResponse, message, t->request->url());
    return false;
}

bool URLTransferEngine::passOn(URLTransfer* t, const char* data, std::size_t n) {
    // None of what passes the bound reaches the delegate.
    const std::size_t bound = t->replyBound();
    if (t->replyBodyLength > bound || n > bound - t->replyBodyLength) {
        t->failure = t->replyTooLarge();
        return false;
    }
    t->replyBodyLength += n;
    URLConnection* c = t->conn();
    c->_delegate->connectionDidReceiveData(c, reinterpret_cast<const std::uint8_t*>(data), n);
    return !c->isCancelled();
}

std::size_t URLTransferEngine::onDataInner(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<URLTransfer*>(user);
    std::size_t n = size * count;
    if (t->cancelled() || t->failure || t->caught != URLTransfer::Caught::None) return 0;
    if (!t->chunked) return passOn(t, data, n) ? n : 0;
    const ChunkReader::Outcome outcome =
        t->chunks.read(data, n, [t](const char* bytes, std::size_t length) { return passOn(t, bytes, length); });
    if (outcome == ChunkReader::Outcome::Stopped) return 0;
    if (outcome == ChunkReader::Outcome::Malformed)
        t->failure = urlError(kURLErrorCannotParseResponse, "The reply's chunks do not parse.", t->request->url());
    else if (t->headLength + t->chunks.trailerLength() > URLConnection::kMaximumReplyHeadLength)
        t->failure = t->headTooLong();
    else if (t->chunks.framingLength() - std::min(t->chunks.framingLength(), t->replyBodyLength) >
             URLConnection::kMaximumChunkFramingExcess)
        t->failure = t->framingTooLong();
    return t->failure ? 0 : n;
}

std::size_t URLTransferEngine::onReadInner(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<URLTransfer*>(user);
    if (t->cancelled()) return CURL_READFUNC_ABORT;
    long n = t->bodyStream->read(reinterpret_cast<std::uint8_t*>(buffer), size * count);
    if (n < 0) {
        auto streamError = t->bodyStream->streamError();
        Value::Dictionary more;
        if (streamError) more[kUnderlyingErrorKey] = streamError->description();
        t->failure = urlError(kURLErrorRequestBodyStreamExhausted,
                              streamError ? "The request body could not be read: " + streamError->localizedDescription()
                                          : std::string("The request body could not be read."),
                              t->request->url(), std::move(more));
        return CURL_READFUNC_ABORT;
    }
    t->bodyBytesRead += n;
    if (n == 0 && t->bodyLength >= 0 && t->bodyBytesRead < t->bodyLength) {
        t->failure = urlError(kURLErrorRequestBodyStreamExhausted, "request body stream exhausted", t->request->url());
        return CURL_READFUNC_ABORT;
    }
    return static_cast<std::size_t>(n);
}

int URLTransferEngine::onProgressInner(void* user, curl_off_t, curl_off_t, curl_off_t ulTotal, curl_off_t ulNow) {
    auto* t = static_cast<URLTransfer*>(user);
    if (t->cancelled()) return 1;
    if (ulNow > t->uploaded) {
        std::int64_t expected = t->bodyLength >= 0 ? t->bodyLength : static_cast<std::int64_t>(ulTotal);
        URLConnection* c = t->conn();
        c->_delegate->connectionDidSendBodyData(c, ulNow - t->uploaded, ulNow, expected);
        t->uploaded = ulNow;
        if (c->isCancelled()) return 1;
    }
    return 0;
}

CURLcode URLTransferEngine::onSSLContextInner(CURL*, void* sslContext, void* user) {
    SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(sslContext), &URLTransferEngine::onVerify, user);
    return CURLE_OK;
}

int URLTransferEngine::onVerifyInner(X509_STORE_CTX* ctx, void* user) {
    auto* t = static_cast<URLTransfer*>(user);
    auto toDER = [](X509* x) {
        Data out;
        int n = i2d_X509(x, nullptr);
        if (n <= 0) return out;
        out.resize(static_cast<std::size_t>(n));
        unsigned char* p = out.data();
        i2d_X509(x, &p);
        return out;
    };
    std::vector<Data> chain;
    X509* leaf = X509_STORE_CTX_get0_cert(ctx);
    if (leaf) chain.push_back(toDER(leaf));
    if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(ctx)) {
        for (int i = 0; i < sk_X509_num(sent); ++i) {
            X509* x = sk_X509_value(sent, i);
            if (x != leaf) chain.push_back(toDER(x));
        }
    }
    auto refuse = [&](std::int64_t code, const char* text) {
        t->failure = urlError(code, text, t->request->url());
        X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    };
    if (t->cancelled()) return refuse(kURLErrorCancelled, "cancelled");
    auto parsed = URL::parse(t->request->url());
    std::string host = parsed ? parsed->host() : "";
    TrustResult evaluation = evaluateCertificateChain(chain, host);
    URLProtectionSpace space;
    space.host = host;
    space.protocol = "https";
    space.port = parsed && parsed->port() ? *parsed->port() : 443;
    space.authenticationMethod = kURLAuthenticationMethodServerTrust;
    space.serverTrust = make<ServerTrust>([&](ServerTrust& s) { return s.initWithChain(chain, host, evaluation); });
    Ref<URLAuthenticationChallenge> challenge = make<URLAuthenticationChallenge>(std::move(space), 0);
    URLConnection* c = t->conn();
    c->_delegate->connectionWillSendRequestForAuthenticationChallenge(c, challenge);
    if (c->isCancelled()) return refuse(kURLErrorCancelled, "cancelled");
    bool accept = false;
    switch (challenge->disposition()) {
        case URLAuthenticationChallenge::Disposition::UseCredential:
            accept = challenge->credential() && challenge->credential()->trust();
            if (!accept)
                return refuse(kURLErrorServerCertificateUntrusted, "The certificate for this server is invalid.");
            break;
        case URLAuthenticationChallenge::Disposition::ContinueWithoutCredential:
        case URLAuthenticationChallenge::Disposition::PerformDefaultHandling:
            if (evaluation != TrustResult::Proceed)
                return refuse(kURLErrorServerCertificateUntrusted, "The certificate for this server is invalid.");
            accept = true;
            break;
        default: return refuse(kURLErrorUserCancelledAuthentication, "cancelled authentication");
    }
    X509_STORE_CTX_set_error(ctx, X509_V_OK);
    return accept ? 1 : 0;
}

// ---- The callbacks C code calls: no exception passes them.

std::size_t URLTransferEngine::onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    return guardedCallback(static_cast<URLTransfer*>(user), std::size_t{0},
                           [&] { return onHeaderInner(data, size, count, user); });
}

std::size_t URLTransferEngine::onData(char* data, std::size_t size, std::size_t count, void* user) {
    return guardedCallback(static_cast<URLTransfer*>(user), std::size_t{0},
                           [&] { return onDataInner(data, size, count, user); });
}

std::size_t URLTransferEngine::onRead(char* buffer, std::size_t size, std::size_t count, void* user) {
    return guardedCallback(static_cast<URLTransfer*>(user), static_cast<std::size_t>(CURL_READFUNC_ABORT),
                           [&] { return onReadInner(buffer, size, count, user); });
}

int URLTransferEngine::onProgress(void* user, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal,
                                  curl_off_t ulNow) {
    return guardedCallback(static_cast<URLTransfer*>(user), 1,
                           [&] { return onProgressInner(user, dlTotal, dlNow, ulTotal, ulNow); });
}

CURLcode URLTransferEngine::onSSLContext(CURL* easy, void* sslContext, void* user) {
    return guardedCallback(static_cast<URLTransfer*>(user), CURLE_ABORTED_BY_CALLBACK,
                           [&] { return onSSLContextInner(easy, sslContext, user); });
}

int URLTransferEngine::onVerify(X509_STORE_CTX* ctx, void* user) {
    return guardedCallback(static_cast<URLTransfer*>(user), 0, [&] { return onVerifyInner(ctx, user); });
}

int URLTransferEngine::onPrereq(void* user, char* primaryIP, char*, int primaryPort, int localPort) {
    auto* t = static_cast<URLTransfer*>(user);
    return guardedCallback(t, static_cast<int>(CURL_PREREQFUNC_ABORT), [&] {
        long made = 0;
        curl_easy_getinfo(t->easy, CURLINFO_NUM_CONNECTS, &made);
        if (made != 0) return static_cast<int>(CURL_PREREQFUNC_OK);  // a new connection
        const int socket = t->engine->socketOf(primaryIP, primaryPort, localPort);
        if (socket < 0) return static_cast<int>(CURL_PREREQFUNC_OK);
        // Whatever waits on a connection that was idle (a reply nobody asked
        // for, the server's close) would be read as this request's reply.
        pollfd waiting{socket, POLLIN | POLLRDHUP, 0};
        if (::poll(&waiting, 1, 0) == 0) return static_cast<int>(CURL_PREREQFUNC_OK);
        // Shut, so that nothing takes it from the pool again: the transfer
        // library finds it dead and closes it.
        ::shutdown(socket, SHUT_RDWR);
        t->staleConnection = true;
        return static_cast<int>(CURL_PREREQFUNC_ABORT);
    });
}

curl_socket_t URLTransferEngine::onOpenSocket(void* engine, curlsocktype, struct curl_sockaddr* address) {
    // Not inherited by the programs this process starts (a page's layout).
    const int socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (socket < 0) return CURL_SOCKET_BAD;
    try {
        static_cast<URLTransferEngine*>(engine)->_sockets.insert(socket);
    } catch (...) {
        ::close(socket);
        return CURL_SOCKET_BAD;
    }
    return socket;
}

int URLTransferEngine::onCloseSocket(void* engine, curl_socket_t socket) {
    static_cast<URLTransferEngine*>(engine)->_sockets.erase(socket);
    return ::close(socket);
}

int URLTransferEngine::socketOf(const char* peerIP, int peerPort, int localPort) const {
    auto portOf = [](const sockaddr_storage& a) {
        if (a.ss_family == AF_INET) return static_cast<int>(ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port));
        if (a.ss_family == AF_INET6) return static_cast<int>(ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port));
        return -1;
    };
    auto addressOf = [](const sockaddr_storage& a, char* text, socklen_t size) {
        const void* in = a.ss_family == AF_INET
                             ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(a).sin_addr)
                             : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr);
        return inet_ntop(a.ss_family, in, text, size) != nullptr;
    };
    for (int socket : _sockets) {
        sockaddr_storage local{}, peer{};
        socklen_t localLength = sizeof local, peerLength = sizeof peer;
        if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
            getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
            continue;
        if (portOf(local) != localPort || portOf(peer) != peerPort) continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (peerIP && addressOf(peer, text, sizeof text) && std::strcmp(text, peerIP) == 0) return socket;
    }
    return -1;
}

// ---- URLConnection

URLConnection* URLConnection::connectionWithRequest(URLRequest* request, URLConnectionDelegate* delegate) {
    return makeAutoreleased<URLConnection>(
        [&](URLConnection& c) { return c.initWithRequest(request, delegate, true); });
}

bool URLConnection::initWithRequest(URLRequest* request, URLConnectionDelegate* delegate, bool startImmediately) {
    if (!request || !delegate) return false;
    _originalRequest = Ref<URLRequest>::adopt(static_cast<URLRequest*>(request->copy()));
    _currentRequest = _originalRequest;
    _delegate = delegate;
    assertion(dynamic_cast<Object*>(delegate) != nullptr, "URLConnection: the delegate must be a platform::Object",
              "URLConnection.cpp");
    if (startImmediately) start();
    return true;
}

URLConnection::URLConnection() = default;
URLConnection::~URLConnection() = default;

void URLConnection::scheduleInRunLoop(RunLoop* runLoop) {
    if (!_started.load()) _runLoop = runLoop;
}

void URLConnection::start() {
    if (_started.exchange(true) || isCancelled()) return;
    if (!_runLoop) _runLoop = RunLoop::current();
    _delegateObject = dynamic_cast<Object*>(_delegate);
    URLTransferEngine* engine = URLTransferEngine::forRunLoop(_runLoop);
    Ref<URLConnection> self(this);
    engine->post([engine, self] { engine->begin(self); });
}

void URLConnection::cancel() {
    if (_cancelled.exchange(true) || !_started.load()) return;
    URLTransferEngine* engine = URLTransferEngine::forRunLoop(_runLoop);
    Ref<URLConnection> self(this);
    // Ended at once where that is safe, so that its socket is closed now and
    // not whenever the loop next turns (a loop that no longer turns would
    // keep the server waiting on a half-sent request).
    if (engine->canStopNow()) {
        // The delegate lives to the end of the caller's turn: one that
        // cancels its own connection may be held by that connection alone.
        if (Object* delegate = _delegateObject.get()) {
            delegate->retain();
            delegate->autorelease();
        }
        engine->stop(self);
    } else
        engine->post([engine, self] { engine->stop(self); });
}

std::string URLConnection::description() const {
    char buf[64];
    std::snprintf(buf, sizeof buf, "<URLConnection: %p> { ", static_cast<const void*>(this));
    return buf + _originalRequest->description() + " }";
}

// ---- Sending without a delegate

namespace {

class CollectingDelegate : public Object, public URLConnectionDelegate {
public:
    // Given the body itself, which it may take (a waiting send moves it
    // instead of copying a reply of up to 64 MiB).
    using Handler = std::function<void(URLResponse*, Data& body, const std::optional<Error>&)>;
    Handler handler;
    Ref<DispatchQueue> queue;
    Ref<URLResponse> response;
    // Within kMaximumCollectedReplyLength (the connection's bound) and the
    // budget of replies held at once.
    ReplyBuffer body;

    void connectionDidReceiveResponse(URLConnection* c, URLResponse* r) override {
        response = r;
        body.clear();
        // A reply of known length takes its room at once; one longer than the
        // bound fails at its head anyway.
        const std::int64_t expected = r->expectedContentLength();
        const bool bodyComes = c->currentRequest()->httpMethod() != "HEAD" && declaresBodyLength("", r->statusCode());
        if (handler && bodyComes && expected > 0 && static_cast<std::uint64_t>(expected) <= c->maximumReplyLength())
            keep(c, body.reserve(static_cast<std::size_t>(expected)));
    }
    void connectionDidReceiveData(URLConnection* c, const std::uint8_t* bytes, std::size_t length) override {
        if (handler) keep(c, body.append(bytes, length));
    }
    void connectionDidFinishLoading(URLConnection*) override { deliver(std::nullopt); }
    void connectionDidFailWithError(URLConnection*, const Error& error) override { deliver(error); }

private:
    // Fails the load when the reply found no room.
    void keep(URLConnection* c, ReplyBuffer::Outcome outcome) {
        if (outcome == ReplyBuffer::Outcome::Kept) return;
        const std::string url = c->currentRequest() ? c->currentRequest()->url() : std::string();
        c->cancel();
        deliver(outcome == ReplyBuffer::Outcome::NoRoomInBudget
                    ? ReplyMemoryBudget::shared().exhaustedError(url)
                    : outOfMemoryError("the reply could not be collected.", url));
    }

    void deliver(std::optional<Error> error) {
        auto h = std::move(handler);
        handler = nullptr;
        Ref<URLResponse> r = error ? Ref<URLResponse>() : response;
        // What was collected of a failed reply goes at once; a reply keeps
        // its share of the budget until the handler is done with it.
        ReplyBuffer::Taken taken = body.take();
        if (error) taken = ReplyBuffer::Taken{};
        if (!h) return;
        auto held = std::make_shared<ReplyBuffer::Taken>(std::move(taken));
        auto run = [h, r, held, error] {
            h(r.get(), held->data, error);
            // Let go as soon as the handler is done, whoever still holds the block.
            held->data = Data();
            held->share.release();
        };
        if (queue)
            queue->async(run);
        else
            run();
    }
};

}  // namespace

namespace {

ServiceThread gLoadingThread("URLConnectionLoader");

}  // namespace

RunLoop* URLConnection::loadingRunLoop() { return gLoadingThread.runLoop(); }

namespace {

void collect(URLRequest* request, DispatchQueue* queue, CollectingDelegate::Handler handler) {
    Ref<CollectingDelegate> delegate = make<CollectingDelegate>();
    delegate->handler = std::move(handler);
    delegate->queue = queue;
    Ref<URLConnection> c =
        make<URLConnection>([&](URLConnection& o) { return o.initWithRequest(request, delegate.get(), false); });
    if (!c) {
        if (delegate->handler) {
            auto h = delegate->handler;
            auto run = [h] {
                Data none;
                h(nullptr, none, urlError(kURLErrorBadURL, "bad URL", ""));
            };
            queue ? queue->async(run) : run();
        }
        return;
    }
    c->setMaximumReplyLength(URLConnection::kMaximumCollectedReplyLength);
    c->scheduleInRunLoop(URLConnection::loadingRunLoop());
    c->start();
}

}  // namespace

void URLConnection::sendAsynchronousRequest(URLRequest* request, DispatchQueue* queue, CompletionHandler handler) {
    CollectingDelegate::Handler given;
    if (handler)
        given = [handler = std::move(handler)](URLResponse* r, Data& body, const std::optional<Error>& e) {
            handler(r, body, e);
        };
    collect(request, queue, std::move(given));
}

Result<URLConnection::Reply> URLConnection::sendSynchronousRequest(URLRequest* request) {
    assertion(!gLoadingThread.isCurrent(), "URLConnection::sendSynchronousRequest: called on the loading thread",
              "URLConnection.cpp");
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::optional<Error> failure;
    Reply reply;
    collect(request, nullptr, [&](URLResponse* r, Data& body, const std::optional<Error>& e) {
        std::lock_guard lock(m);
        failure = e;
        reply.response = r;
        reply.body = std::move(body);
        done = true;
        cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
    if (failure) return *failure;
    return reply;
}

}  // namespace platform
