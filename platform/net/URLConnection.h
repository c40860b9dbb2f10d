// Loading a URL request: a connection sends it, follows what the delegate
// allows, and reports the reply as it comes.
//
//   auto* c = platform::URLConnection::connectionWithRequest(request, delegate);  // starts now
//   ...
//   c->cancel();                       // from any thread; no delegate call follows
//
// A connection runs on the run loop of the thread that starts it (or the one
// given to scheduleInRunLoop), and every delegate call arrives on that
// thread. All connections of one run loop share one transfer engine, driven
// by that run loop, so a thread that loads many URLs keeps turning its loop
// and never blocks in a transfer. While transfers wait for their servers the
// thread sleeps on their sockets (a waiting request costs no CPU); work
// posted from another thread, and the loop's next timer, end that sleep at
// once. Supported: http and https. TLS uses the
// system's certificate store; the delegate may decide about the server's
// trust itself (pinning) through the server-trust challenge. Redirects are
// not followed by themselves: each one is handed to the delegate, which
// returns the request to send (the proposed one, another) or none, and then
// the redirect reply is delivered as the reply. The body of a redirect that
// is followed is not read. A redirect to another origin (scheme, host, port)
// drops the Authorization, Proxy-Authorization and Cookie headers, and a
// password given in answer to a challenge goes only to the origin that asked;
// a redirect from https to http is followed only where the delegate allows
// it. Above 16 redirects the connection fails with
// kURLErrorHTTPTooManyRedirects. A request's timeout is a deadline for the
// whole load, redirects included: a server that keeps the reply trickling in
// fails it with kURLErrorTimedOut all the same. A 401 reply that asks for a
// password is put to the delegate at the end of its head: answered with
// one, the request goes again and that reply's body is never read;
// otherwise the 401 is the reply. A reply that does not parse as HTTP (no
// head, a status line without a version or code, a chunked body whose
// framing is broken, two Content-Length headers that disagree) fails with
// kURLErrorCannotParseResponse.
//
// Every reply is bounded, so that no server fills a client's memory and a
// client that forgets a bound of its own is still safe: the connection
// passes on at most maximumReplyLength() bytes of a reply's body
// (kDefaultMaximumReplyLength unless the client sets another, higher or
// lower), and a 401 or 407 (an error page asking for a password) at most
// kMaximumChallengeReplyLength whatever the client set. A reply whose
// Content-Length says it is longer fails once its head has reached the
// delegate, one that grows past the bound as it does, with
// kURLErrorDataLengthExceedsMaximum; none of the rest is read. Every other
// byte a server sends for a reply counts too, as it arrives: its heads
// (interim ones included) and the trailer of a chunked body together at most
// kMaximumReplyHeadLength, the framing of a chunked body at most
// kMaximumChunkFramingExcess more than the body; a reply past either fails
// with kURLErrorCannotParseResponse and a message that names the bound.
// Trailer lines are read and counted, never kept. A reply framed both by a
// Content-Length and by chunks, or sent in a transfer coding other than
// chunks, is malformed as well.
//
// The delegate is retained while the connection loads (it must be a
// platform::Object), as the connection is retained by its run loop's engine.
//
// No exception leaves a callback of the transfer or TLS library: a buffer
// that cannot be had there (the delegate's, when it keeps a reply), or any
// other exception a delegate throws from a call the transfer makes, fails
// that one connection: with outOfMemoryError for a failed allocation, with
// kURLErrorUnknown naming what was thrown otherwise. Other connections go on.
//
// Connections to one server are kept open between requests of one run loop
// and used again. One that has bytes waiting when a request is about to go
// out on it (a reply nobody asked for, the server's close) is not used: it
// is closed, and the request goes out on a new connection, so that no reply
// is taken for another request's.
//
// Simple sends, without a delegate, on a loading thread of the platform's own
// (the reply is collected in memory, up to kMaximumCollectedReplyLength, and
// within the HTTP client's budget of replies held at once, ReplyMemoryBudget):
//
//   platform::URLConnection::sendAsynchronousRequest(request, platform::DispatchQueue::main(),
//       [](platform::URLResponse* r, const platform::Data& body, const std::optional<platform::Error>& e) { ... });
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Data.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/RunLoop.h"
#include "platform/net/ServerTrust.h"
#include "platform/net/URLRequest.h"

namespace platform {

class DispatchQueue;
class URLConnection;
struct URLTransfer;

inline constexpr const char* kURLAuthenticationMethodServerTrust = "NSURLAuthenticationMethodServerTrust";
inline constexpr const char* kURLAuthenticationMethodHTTPBasic = "NSURLAuthenticationMethodHTTPBasic";
inline constexpr const char* kURLAuthenticationMethodDefault = "NSURLAuthenticationMethodDefault";

// A user name and password, or the acceptance of a server's trust.
class URLCredential : public Object {
public:
    // Autoreleased.
    static URLCredential* credentialWithUser(const std::string& user, const std::string& password);
    static URLCredential* credentialForTrust(ServerTrust* trust);

    const std::string& user() const { return _user; }
    const std::string& password() const { return _password; }
    ServerTrust* trust() const { return _trust.get(); }
    bool hasPassword() const { return !_trust; }
    // Never shows the password.
    std::string description() const override;

private:
    std::string _user;
    std::string _password;
    Ref<ServerTrust> _trust;
};

// Where a challenge comes from: host, port, scheme, the method asked for
// and, for a server-trust challenge, the server's trust.
struct URLProtectionSpace {
    std::string host;
    int port = 0;
    std::string protocol;
    std::string realm;
    std::string authenticationMethod;
    Ref<ServerTrust> serverTrust;

    // Whether `url` goes to this space's scheme, host and port (a port left
    // out is the scheme's own): the test before a credential given for that
    // address answers the challenge, which may come from wherever a
    // redirect led.
    [[nodiscard]] bool isOriginOf(const std::string& url) const;
};

// A question the connection asks its delegate, answered by calling one of
// the four answers before the delegate call returns. A question left
// unanswered counts as cancelled.
class URLAuthenticationChallenge : public Object {
public:
    enum class Disposition { None, UseCredential, ContinueWithoutCredential, Cancel, PerformDefaultHandling };

    URLAuthenticationChallenge(URLProtectionSpace space, std::int64_t previousFailureCount)
        : _space(std::move(space)), _previousFailureCount(previousFailureCount) {}

    const URLProtectionSpace& protectionSpace() const { return _space; }
    std::int64_t previousFailureCount() const { return _previousFailureCount; }

    // The answers (the sender's side of the question).
    void useCredential(URLCredential* credential);
    void continueWithoutCredential();
    void cancelAuthenticationChallenge();
    void performDefaultHandling();

    Disposition disposition() const { return _disposition; }
    URLCredential* credential() const { return _credential.get(); }

private:
    URLProtectionSpace _space;
    std::int64_t _previousFailureCount;
    Disposition _disposition = Disposition::None;
    Ref<URLCredential> _credential;
};

class URLConnectionDelegate {
public:
    virtual ~URLConnectionDelegate() = default;

    // Server trust (https) and HTTP authentication (a 401 reply that asks
    // for it). The default handling: trust what the system store vouches
    // for, and continue without credentials.
    virtual void connectionWillSendRequestForAuthenticationChallenge(URLConnection*,
                                                                     URLAuthenticationChallenge* challenge) {
        challenge->performDefaultHandling();
    }
    // Asked before answering an authentication challenge from stored
    // credentials; this platform keeps none, so the answer only matters to
    // delegates that keep their own.
    virtual bool connectionShouldUseCredentialStorage(URLConnection*) { return true; }
    // A redirect that resends the body needs the body stream again.
    virtual Ref<InputStream> connectionNeedNewBodyStream(URLConnection*, URLRequest* request);
    // The request to send instead of following `redirectResponse` as
    // proposed; null to stop and deliver the redirect reply.
    virtual Ref<URLRequest> connectionWillSendRequest(URLConnection*, URLRequest* request,
                                                      URLResponse* /*redirectResponse*/) {
        return Ref<URLRequest>(request);
    }
    // Whether to follow a redirect from https to plain http (`request` is
    // the one connectionWillSendRequest chose). Refused by default: the
    // connection fails with kURLErrorSecureConnectionRequired.
    virtual bool connectionShouldFollowRedirectToHTTP(URLConnection*, URLRequest* /*request*/,
                                                      URLResponse* /*redirectResponse*/) {
        return false;
    }
    virtual void connectionDidSendBodyData(URLConnection*, std::int64_t /*bytesWritten*/,
                                           std::int64_t /*totalBytesWritten*/,
                                           std::int64_t /*totalBytesExpectedToWrite*/) {}
    virtual void connectionDidReceiveResponse(URLConnection*, URLResponse* /*response*/) {}
    virtual void connectionDidReceiveData(URLConnection*, const std::uint8_t* /*bytes*/, std::size_t /*length*/) {}
    virtual void connectionDidFinishLoading(URLConnection*) {}
    virtual void connectionDidFailWithError(URLConnection*, const Error& /*error*/) {}
    // The cache question: what to keep of a finished reply (null: nothing).
    // This platform keeps no shared URL cache; the answer is for delegates.
    virtual Ref<CachedURLResponse> connectionWillCacheResponse(URLConnection*, CachedURLResponse* cachedResponse) {
        return Ref<CachedURLResponse>(cachedResponse);
    }
};

// The failure of a load or of a reply's parse whose memory could not be had:
// kPOSIXErrorDomain ENOMEM, its description "Out of memory: " and `what`.
Error outOfMemoryError(const std::string& what, const std::string& url);

// Sets up the transfer and TLS libraries for the whole process, once. A
// program calls it from its main thread before it starts other threads, so
// that no thread does it for the first time while the process exits, and so
// that the TLS library keeps its state to the very end instead of tearing it
// down at exit under threads that still use it. Connections call it too.
void initializeNetworking();

class URLConnection : public Object {
public:
    // The most of a reply's body a connection passes on unless its client
    // sets another bound. Above what the platform's own readers take of a
    // reply (a web page, a container), far below what fills the memory of a
    // device; a client that keeps more (a download, a collected reply)
    // raises it.
    static constexpr std::size_t kDefaultMaximumReplyLength = 8 * 1024 * 1024;
    // The bound of a client that bounds what it keeps itself, or keeps
    // nothing in memory (a download into a file).
    static constexpr std::size_t kUnboundedReplyLength = SIZE_MAX;
    // The most of a 401 or 407 reply's body a connection passes on, whatever
    // the client's bound. Such a body is an error page: a JSON error or a
    // short HTML page is a few KB, and 64 KiB is far above them while
    // costing nothing to hold.
    static constexpr std::size_t kMaximumChallengeReplyLength = 64 * 1024;
    // The most bytes of a reply sendSynchronousRequest and
    // sendAsynchronousRequest collect: a reply that says it is longer fails
    // at its head, one that grows past it as it does, with
    // kURLErrorDataLengthExceedsMaximum. The HTTP client's own bound.
    static constexpr std::size_t kMaximumCollectedReplyLength = 64 * 1024 * 1024;
    // The most bytes of a reply's head a connection reads, whatever the
    // client: the status line and header lines of the reply and of the
    // interim (1xx) replies before it, and the trailer after a chunked body,
    // together, counted as they arrive. A head is a few hundred bytes, a few
    // KB with cookies, and servers refuse request heads from 8 or 16 KiB on;
    // 64 KiB is far above what any of our servers sends and below what the
    // transfer library holds of one line (100 KiB), so that a line without
    // end fails at this bound too.
    static constexpr std::size_t kMaximumReplyHeadLength = 64 * 1024;
    // How much longer than the body its chunk framing may be (the size lines
    // with their extensions, and the line ends after each chunk), counted as
    // it arrives: a chunk of n bytes costs 5 to 20 bytes of framing, so a
    // body sent even in chunks of a few bytes stays within it, while framing
    // that brings no body (an extension without end, empty chunks) stops at
    // this many bytes.
    static constexpr std::size_t kMaximumChunkFramingExcess = 64 * 1024;

    // Autoreleased; started at once on the current thread's run loop.
    static URLConnection* connectionWithRequest(URLRequest* request, URLConnectionDelegate* delegate);

    URLConnection();
    // The request is copied. The delegate must be a platform::Object.
    bool initWithRequest(URLRequest* request, URLConnectionDelegate* delegate, bool startImmediately);

    // Before start: the run loop whose thread loads and calls the delegate
    // (default: the thread that calls start).
    void scheduleInRunLoop(RunLoop* runLoop);
    void start();
    // Stops loading; safe from any thread. No delegate call follows.
    void cancel();
    bool isCancelled() const { return _cancelled.load(); }

    // The most bytes of one reply's body passed to the delegate (see the
    // top of this file). Any thread, at any time: a delegate may change it
    // when the head has come, before the body.
    std::size_t maximumReplyLength() const { return _maximumReplyLength.load(); }
    void setMaximumReplyLength(std::size_t bytes) { _maximumReplyLength = bytes; }

    URLRequest* originalRequest() const { return _originalRequest.get(); }
    // The request sent last (after redirects). Loading thread only.
    URLRequest* currentRequest() const { return _currentRequest.get(); }

    using CompletionHandler =
        std::function<void(URLResponse* response, const Data& body, const std::optional<Error>& error)>;
    // Loads on the platform's loading thread and calls `handler` on `queue`.
    static void sendAsynchronousRequest(URLRequest* request, DispatchQueue* queue, CompletionHandler handler);
    // Loads and waits (do not call on the loading thread). A response with
    // any status is a success; the error is a failure to load (a reply
    // longer than kMaximumCollectedReplyLength among them).
    struct Reply {
        Ref<URLResponse> response;
        Data body;
    };
    static Result<Reply> sendSynchronousRequest(URLRequest* request);
    // The platform's loading thread (started on first use).
    static RunLoop* loadingRunLoop();

    std::string description() const override;

protected:
    ~URLConnection() override;

private:
    friend struct URLTransfer;
    friend class URLTransferEngine;

    Ref<URLRequest> _originalRequest;
    Ref<URLRequest> _currentRequest;
    URLConnectionDelegate* _delegate = nullptr;
    Ref<Object> _delegateObject;  // retained while loading
    Ref<RunLoop> _runLoop;
    std::atomic<bool> _cancelled{false};
    std::atomic<bool> _started{false};
    std::atomic<std::size_t> _maximumReplyLength{kDefaultMaximumReplyLength};
    std::unique_ptr<URLTransfer> _transfer;  // loading thread only; null when not loading
};

}  // namespace platform
