// One URL request as a concurrent operation that any operation queue can run.
// Every connection of every such operation runs on one shared network thread
// ("NKNetworking") with its own run loop; the operation's state (paused,
// ready, executing, finished) is announced through key-value observing, the
// reply body is collected in an output stream, and the operation can be
// paused, resumed, cancelled, archived and copied.
//
//   auto op = platform::make<NKURLConnectionOperation>([&](auto& o) { return o.initWithRequest(request); });
//   op->setDownloadProgressBlock([](std::uint64_t n, std::int64_t total, std::int64_t expected) { ... });
//   queue->addOperation(op);
//
// Progress blocks and the start and finish notifications run on the main
// queue; connection events run on the network thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/KeyedArchive.h"
#include "platform/foundation/Operation.h"
#include "platform/foundation/Stream.h"
#include "platform/foundation/Thread.h"
#include "platform/foundation/Value.h"
#include "platform/net/ReplyMemoryBudget.h"
#include "platform/net/URLConnection.h"

// The prefix of the client's reverse-domain names.
#define NK_NETWORKING_PREFIX "org.knotterbeast"

inline constexpr const char* kNKNetworkingOperationDidStartNotification =
    NK_NETWORKING_PREFIX ".networking.operation.start";
inline constexpr const char* kNKNetworkingOperationDidFinishNotification =
    NK_NETWORKING_PREFIX ".networking.operation.finish";
inline constexpr const char* kNKNetworkingOperationLockName = NK_NETWORKING_PREFIX ".networking.operation.lock";

enum class NKOperationState : std::int16_t {
    Paused = -1,
    Ready = 1,
    Executing = 2,
    Finished = 3,
};

enum class NKSSLPinningMode : std::int32_t {
    None = 0,
    PublicKey = 1,
    Certificate = 2,
};

class NKURLConnectionOperation : public platform::Operation,
                                 public platform::URLConnectionDelegate,
                                 public platform::Coding {
public:
    using ProgressBlock = std::function<void(std::uint64_t now, std::int64_t total, std::int64_t expected)>;
    using AuthenticationChallengeBlock =
        std::function<void(platform::URLConnection*, platform::URLAuthenticationChallenge*)>;
    using CacheResponseBlock = std::function<platform::Ref<platform::CachedURLResponse>(platform::URLConnection*,
                                                                                        platform::CachedURLResponse*)>;
    using RedirectResponseBlock = std::function<platform::Ref<platform::URLRequest>(
        platform::URLConnection*, platform::URLRequest*, platform::URLResponse*)>;

    NKURLConnectionOperation() = default;
    // Designated initialiser.
    virtual bool initWithRequest(platform::URLRequest* request);

    void start() override;
    void cancel() override;
    virtual void pause();
    void resume();
    bool isPaused() const;
    bool isReady() const override;
    bool isExecuting() const override;
    bool isFinished() const override;
    bool isConcurrent() const override { return true; }
    bool isCancelled() const override { return _cancelled.load(); }
    NKOperationState state() const { return static_cast<NKOperationState>(_state.load()); }

    // Wraps the block so that it runs once and is then let go.
    void setCompletionBlock(std::function<void()> block) override;

    void setUploadProgressBlock(ProgressBlock block);
    void setDownloadProgressBlock(ProgressBlock block);
    void setWillSendRequestForAuthenticationChallengeBlock(AuthenticationChallengeBlock block);
    void setCacheResponseBlock(CacheResponseBlock block);
    void setRedirectResponseBlock(RedirectResponseBlock block);
    // Linux suspends no process in the background: the handler is kept and
    // the identifier handed out, but expiry never comes.
    void setShouldExecuteAsBackgroundTaskWithExpirationHandler(std::function<void()> handler);
    std::uint64_t backgroundTaskIdentifier() const;

    platform::Ref<platform::URLRequest> request() const;
    void setRequest(platform::URLRequest* request);
    platform::Ref<platform::URLResponse> response() const;
    // The failure, or nothing.
    virtual std::optional<platform::Error> error() const;
    // The body, kept once: a reference to it, valid while the operation lives
    // (set when it finishes, never changed after).
    const platform::Data& responseData() const;
    std::optional<std::string> responseString() const;
    virtual std::uint64_t responseStringEncoding() const;
    std::int64_t totalBytesRead() const { return _totalBytesRead.load(); }

    // The most bytes of a reply the operation collects in memory (its own
    // output stream, or any other that does not write to a file). A reply
    // that says it is longer fails at its head, one that grows past it as
    // it does, with kURLErrorDataLengthExceedsMaximum; what was kept is let
    // go. A stream to a file takes any length. Beside this bound of one
    // operation, all replies held in memory at once share one budget
    // (platform::ReplyMemoryBudget, 256 MiB): a reply that finds no room
    // there fails the same way, its message naming that bound, and one whose
    // buffer cannot be had fails with platform::outOfMemoryError. A finished
    // reply holds its share until the operation goes.
    static constexpr std::uint64_t kDefaultMaximumInMemoryResponseLength = 64 * 1024 * 1024;
    std::uint64_t maximumInMemoryResponseLength() const { return _maximumInMemoryResponseLength.load(); }
    void setMaximumInMemoryResponseLength(std::uint64_t bytes) { _maximumInMemoryResponseLength = bytes; }

    platform::InputStream* inputStream() const;
    void setInputStream(platform::InputStream* stream);
    platform::OutputStream* outputStream();
    void setOutputStream(platform::OutputStream* stream);

    bool allowsInvalidSSLCertificate() const { return _allowsInvalidSSLCertificate.load(); }
    void setAllowsInvalidSSLCertificate(bool allows) { _allowsInvalidSSLCertificate = allows; }
    bool shouldUseCredentialStorage() const { return _shouldUseCredentialStorage.load(); }
    void setShouldUseCredentialStorage(bool use) { _shouldUseCredentialStorage = use; }
    NKSSLPinningMode SSLPinningMode() const { return static_cast<NKSSLPinningMode>(_SSLPinningMode.load()); }
    // Modes other than the three known ones are refused (false).
    bool setSSLPinningMode(NKSSLPinningMode mode);
    // The password for challenges from the request's own scheme, host and
    // port; a challenge from anywhere a redirect led is refused instead.
    platform::Ref<platform::URLCredential> credential() const;
    void setCredential(platform::URLCredential* credential);
    platform::Value userInfo() const;
    void setUserInfo(platform::Value info);
    std::set<std::string> runLoopModes() const;
    platform::Ref<platform::URLConnection> connection() const;

    // The shared network thread, and the pinned certificates (the DER bytes
    // of every ".cer" file at the top of the main bundle) and their public
    // keys, each made once per process.
    static platform::Thread* networkRequestThread();
    static const std::vector<platform::Data>& pinnedCertificates();
    static const std::vector<platform::Data>& pinnedPublicKeys();

    // Connection events (network thread).
    void connectionWillSendRequestForAuthenticationChallenge(platform::URLConnection*,
                                                             platform::URLAuthenticationChallenge*) override;
    bool connectionShouldUseCredentialStorage(platform::URLConnection*) override;
    platform::Ref<platform::InputStream> connectionNeedNewBodyStream(platform::URLConnection*,
                                                                     platform::URLRequest*) override;
    platform::Ref<platform::URLRequest> connectionWillSendRequest(platform::URLConnection*, platform::URLRequest*,
                                                                  platform::URLResponse*) override;
    void connectionDidSendBodyData(platform::URLConnection*, std::int64_t, std::int64_t, std::int64_t) override;
    void connectionDidReceiveResponse(platform::URLConnection*, platform::URLResponse*) override;
    void connectionDidReceiveData(platform::URLConnection*, const std::uint8_t*, std::size_t) override;
    void connectionDidFinishLoading(platform::URLConnection*) override;
    void connectionDidFailWithError(platform::URLConnection*, const platform::Error&) override;
    platform::Ref<platform::CachedURLResponse> connectionWillCacheResponse(platform::URLConnection*,
                                                                           platform::CachedURLResponse*) override;

    // Archiving (pauses the operation first) and copying.
    std::string classNameForCoder() const override { return className(); }
    void encodeWithCoder(platform::KeyedArchiver& coder) const override;
    virtual bool initWithCoder(platform::KeyedUnarchiver& coder);
    // Registers the decoder of an operation class under its name.
    template <class T>
    static void registerForCoding(const std::string& name) {
        registerDecoder(name, [] { return platform::Ref<NKURLConnectionOperation>(platform::make<T>()); });
    }
    platform::Object* copy() const override;
    std::string description() const override;

protected:
    ~NKURLConnectionOperation() override;
    // Applies the transition rules; a refused change does nothing.
    void setState(NKOperationState state);
    void operationDidStart();
    void finish();
    void cancelConnection();
    // Stores the error under the lock.
    void setError(std::optional<platform::Error> error);

    mutable std::recursive_mutex _lock;

private:
    static void registerDecoder(const std::string& name, std::function<platform::Ref<NKURLConnectionOperation>()> make);
    static const char* keyForState(std::int16_t state);
    void performOnNetworkThread(std::function<void()> block);
    void postNotification(const char* name);
    void failWithOutputStreamError();
    // Whether the reply is collected somewhere other than a file, where the
    // in-memory bound holds.
    static bool collectsInMemory(platform::OutputStream* out) { return !out->fileCurrentOffset(); }
    // What the in-memory bound leaves for the rest of the reply.
    std::uint64_t roomInMemory() const;
    // Fails the load because the reply outgrew the in-memory bound.
    void failAsTooLarge(platform::URLConnection* connection);
    // Fails the load because the reply found no room in the client's budget
    // of replies held at once, or no memory.
    void failForMemory(platform::URLConnection* connection, platform::ReplyBuffer::Outcome outcome);
    // Lets a failed reply's bytes go, with their share of the budget.
    void discardHeldBytes();
    // Whether events of `connection` are this operation's: a connection
    // left behind by pause() may still report before its cancel lands.
    bool isCurrent(platform::URLConnection* connection) const;
    // Where a resumed download asked to go on ("Range: bytes=N-", N > 0).
    static std::optional<std::uint64_t> resumeOffset(const platform::URLRequest& request);
    // A 200 to a resume starts the output again; a 206 must start at the
    // offset asked for. The error to fail with, or nothing.
    std::optional<platform::Error> checkResumedReply(std::uint64_t offset, platform::URLResponse* response,
                                                     platform::OutputStream* out);

    std::atomic<bool> _cancelled{false};
    std::atomic<bool> _allowsInvalidSSLCertificate{false};
    std::atomic<bool> _shouldUseCredentialStorage{false};
    std::atomic<std::int16_t> _state{0};
    std::atomic<std::int32_t> _SSLPinningMode{0};
    platform::Ref<platform::URLConnection> _connection;
    std::set<std::string> _runLoopModes;
    platform::Ref<platform::URLRequest> _request;
    platform::Ref<platform::URLResponse> _response;
    std::optional<platform::Error> _error;
    std::optional<platform::Data> _responseData;
    mutable std::optional<std::string> _responseString;
    mutable std::uint64_t _responseStringEncoding = 0;
    std::atomic<std::int64_t> _totalBytesRead{0};
    std::atomic<std::uint64_t> _maximumInMemoryResponseLength{kDefaultMaximumInMemoryResponseLength};
    // What the output stream holds in memory (network thread, and the
    // stream's setter under the lock).
    std::atomic<std::uint64_t> _bytesInMemory{0};
    // What the reply holds of the client's budget (ReplyMemoryBudget): the
    // finished body's share, and the share of a caller's memory stream while
    // it collects (under the lock).
    platform::ReplyMemoryBudget::Share _responseShare;
    platform::ReplyMemoryBudget::Share _otherStreamShare;
    platform::Ref<platform::OutputStream> _outputStream;
    platform::Ref<platform::URLCredential> _credential;
    platform::Value _userInfo;
    std::uint64_t _backgroundTaskIdentifier = 0;
    std::function<void()> _backgroundExpirationHandler;
    ProgressBlock _uploadProgress;
    ProgressBlock _downloadProgress;
    AuthenticationChallengeBlock _authenticationChallenge;
    CacheResponseBlock _cacheResponse;
    RedirectResponseBlock _redirectResponse;
};
