/*
 * Runs one URL request as a queueable operation, collecting the reply in memory or passing it to
 * the caller's stream. start() moves the state to Executing and hands over to one shared network
 * thread, where operationDidStart() builds the connection and its events arrive; progress and
 * notifications are posted to the main queue. Each ending goes through finish(), and clearing
 * _connection makes later events of that connection count for nothing. Fields are guarded by
 * _lock, which has to be re-entrant because locked methods call each other. Bytes held in memory
 * are counted against a limit per operation and a shared budget.
 */
#include "NKURLConnectionOperation.h"

#include <cstdio>
#include <map>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/net/ReplyMemoryBudget.h"
#include "platform/net/ServerTrust.h"

using namespace platform;

namespace {

const char* const kCommonModes = "kCFRunLoopCommonModes";

// Guards factories(). It is a plain mutex, so code that holds it must not call anything that takes
// it again.
std::mutex& decodersMutex() {
    static std::mutex m;
    return m;
}
// Maps a class name to a function that makes an empty operation of that class. The map is
// allocated once and never destroyed, so it can still be used while other static objects are torn
// down at exit.
std::map<std::string, std::function<Ref<NKURLConnectionOperation>()>>& factories() {
    static auto& f = *new std::map<std::string, std::function<Ref<NKURLConnectionOperation>()>>();
    return f;
}

}  // namespace

// ---- The operation's own memory stream

// Where an operation collects a reply when its caller gives no stream: a
// buffer within the client's budget of replies held at once
// (ReplyMemoryBudget), which takes the whole length of a reply that says it
// up front, and reports a reply it has no room for instead of throwing.
class NKReplyMemoryStream : public OutputStream {
public:
    // Only the first open has an effect. A resumed operation opens its stream again when the next
    // response arrives, and the bytes collected before the pause must survive that.
    void open() override {
        std::lock_guard lock(_mutex);
        if (_status == StreamStatus::NotOpen) _status = StreamStatus::Open;
    }
    void close() override {
        std::lock_guard lock(_mutex);
        _status = StreamStatus::Closed;
    }
    StreamStatus streamStatus() const override {
        std::lock_guard lock(_mutex);
        return _status;
    }
    std::optional<Error> streamError() const override {
        std::lock_guard lock(_mutex);
        return _error;
    }
    // append() locks the mutex itself, so it is called before this method takes the lock. The
    // status is then tested again: a stream closed in between stays Closed instead of turning into
    // Error.
    long write(const std::uint8_t* buffer, std::size_t length) override {
        const ReplyBuffer::Outcome outcome = append(buffer, length);
        if (outcome == ReplyBuffer::Outcome::Kept) return static_cast<long>(length);
        std::lock_guard lock(_mutex);
        if (_status == StreamStatus::Open) {
            _error = outcome == ReplyBuffer::Outcome::NoRoomInBudget
                         ? ReplyMemoryBudget::shared().exhaustedError("")
                         : outOfMemoryError("the reply could not be kept.", "");
            _status = StreamStatus::Error;
        }
        return -1;
    }
    bool hasSpaceAvailable() const override {
        std::lock_guard lock(_mutex);
        return _status == StreamStatus::Open;
    }
    std::optional<Data> dataWrittenToMemory() const override {
        std::lock_guard lock(_mutex);
        return _buffer.data();
    }
    // Gives the bytes alone. The operation calls takeReply() instead, because it has to hold the
    // budget share for as long as it holds the data.
    std::optional<Data> takeDataWrittenToMemory() override { return takeReply().data; }
    // Empties the buffer but leaves the status as it is, so an open stream goes on collecting from
    // zero. A download that starts over depends on this.
    bool discardWrittenBytes() override {
        std::lock_guard lock(_mutex);
        _buffer.clear();
        return true;
    }

    // Kept (or, on a stream that is not open, nothing done), or why not.
    ReplyBuffer::Outcome append(const std::uint8_t* bytes, std::size_t length) {
        std::lock_guard lock(_mutex);
        if (_status != StreamStatus::Open) return ReplyBuffer::Outcome::Kept;
        // A refusal is only returned here and leaves the status untouched; write() is what turns
        // it into a stream error. The operation calls append() directly to learn which of the two
        // memory failures it was.
        return _buffer.append(bytes, length);
    }
    // Room for `more` bytes beyond what is held.
    ReplyBuffer::Outcome reserveMore(std::uint64_t more) {
        std::lock_guard lock(_mutex);
        // Keeps the sum on the next line from wrapping: with 100 bytes held, a request for more
        // than SIZE_MAX - 100 is refused as having no room.
        if (more > SIZE_MAX - _buffer.size()) return ReplyBuffer::Outcome::NoRoomInBudget;
        // reserve() is given the total, not the increase: with 1000 bytes held and 500 more
        // announced, it is asked for 1500. This matters for a resumed reply, whose announced
        // length covers the remainder only.
        return _buffer.reserve(_buffer.size() + static_cast<std::size_t>(more));
    }
    // The bytes, with their share of the budget.
    ReplyBuffer::Taken takeReply() {
        std::lock_guard lock(_mutex);
        return _buffer.take();
    }

private:
    mutable std::mutex _mutex;
    ReplyBuffer _buffer;
    StreamStatus _status = StreamStatus::NotOpen;
    std::optional<Error> _error;
};

// ---- Class-level data

namespace {

// One thread serves every operation. Connections are created, started and cancelled on its run
// loop, so work that blocks there holds up all other requests.
ServiceThread gNetworkRequestThread("NKNetworking");

}  // namespace

Thread* NKURLConnectionOperation::networkRequestThread() { return gNetworkRequestThread.thread(); }

const std::vector<Data>& NKURLConnectionOperation::pinnedCertificates() {
    // Read from the main bundle on the first call and kept for the life of the process, so both
    // pinning modes see one fixed list. Initialising a local static is thread-safe, so the first
    // call may come from any thread.
    static const auto& certificates = *new std::vector<Data>([] {
        std::vector<Data> out;
        // A file that does not read as a certificate is skipped.
        for (const auto& path : Bundle::mainBundle()->pathsForResourcesOfType("cer", "."))
            if (auto der = certificateDataFromFile(path)) out.push_back(std::move(*der));
        return out;
    }());
    return certificates;
}

const std::vector<Data>& NKURLConnectionOperation::pinnedPublicKeys() {
    // Derived once from pinnedCertificates(). A certificate whose key cannot be extracted adds
    // nothing, so this list can be shorter than that one. Two certificates with one key give a
    // duplicate, which does not matter because the list is only searched for membership.
    static const auto& keys = *new std::vector<Data>([] {
        std::vector<Data> out;
        for (const auto& der : pinnedCertificates())
            if (auto key = publicKeyOfCertificate(der)) out.push_back(std::move(*key));
        return out;
    }());
    return keys;
}

void NKURLConnectionOperation::registerDecoder(const std::string& name,
                                               std::function<Ref<NKURLConnectionOperation>()> make) {
    {
        std::lock_guard lock(decodersMutex());
        // The first registration of a name wins, and a repeat leaves before registerCodingClass()
        // too, so both registries keep the same maker.
        if (factories().count(name)) return;
        factories()[name] = make;
    }
    // Runs after the mutex is released, so the coding registry is never entered with it held. The
    // decoder makes an empty operation and lets initWithCoder() fill it; a failed decode gives a
    // null reference.
    registerCodingClass(name, [make](KeyedUnarchiver& coder) -> Ref<Object> {
        Ref<NKURLConnectionOperation> op = make();
        if (!op->initWithCoder(coder)) return {};
        return Ref<Object>(op.get());
    });
}

// ---- Life

bool NKURLConnectionOperation::initWithRequest(URLRequest* request) {
    // An operation cannot exist without a request. The refusal comes before any field is set, and
    // initWithCoder() and copy() pass it on to their callers.
    if (!request) return false;
    registerForCoding<NKURLConnectionOperation>("NKURLConnectionOperation");
    _runLoopModes = {kCommonModes};
    _request = request;
    _shouldUseCredentialStorage = true;
    setState(NKOperationState::Ready);
    return true;
}

NKURLConnectionOperation::~NKURLConnectionOperation() {
    // Closes whichever stream is installed, the caller's as well as the operation's own, even when
    // the operation never ran.
    if (_outputStream) _outputStream->close();
}

// The names are the property keys that observers of the operation watch, so setState() depends on
// their exact spelling. description() prints them too.
const char* NKURLConnectionOperation::keyForState(std::int16_t state) {
    switch (state) {
        case -1: return "isPaused";
        case 1: return "isReady";
        case 2: return "isExecuting";
        case 3: return "isFinished";
        default: return "state";
    }
}

// The only allowed moves are Paused to Ready, Ready to Paused or Executing, and Executing to
// Paused or Finished; Ready and Paused may also go to Finished once cancelled. Finished is final.
// A refused move is dropped silently, so a caller that needs to know must read the state
// afterwards. For example, Ready to Finished without a cancel changes nothing.
void NKURLConnectionOperation::setState(NKOperationState newState) {
    std::lock_guard lock(_lock);
    const std::int16_t current = _state.load();
    const std::int16_t next = static_cast<std::int16_t>(newState);
    bool accepted;
    switch (current) {
        case -1: accepted = next == 1 || (next == 3 && isCancelled()); break;
        case 1: accepted = next == -1 || next == 2 || (next == 3 && isCancelled()); break;
        case 2: accepted = next == -1 || next == 3; break;
        case 3: accepted = false; break;
        default: accepted = true; break;
    }
    if (!accepted) return;
    const std::string oldKey = keyForState(current);
    const std::string newKey = keyForState(next);
    // One write changes two properties: the one being left and the one being entered. Both
    // announcements enclose the write, so an observer of either key is told, for example, that
    // isExecuting went off and isFinished came on.
    willChangeValueForKey(newKey);
    willChangeValueForKey(oldKey);
    _state = next;
    didChangeValueForKey(oldKey);
    didChangeValueForKey(newKey);
}

bool NKURLConnectionOperation::isPaused() const { return _state.load() == -1; }
// Ready takes both this class's state and the base operation's own condition. start() tests the
// combination, so a Ready state alone does not let it run.
bool NKURLConnectionOperation::isReady() const { return _state.load() == 1 && Operation::isReady(); }
bool NKURLConnectionOperation::isExecuting() const { return _state.load() == 2; }
bool NKURLConnectionOperation::isFinished() const { return _state.load() == 3; }

void NKURLConnectionOperation::performOnNetworkThread(std::function<void()> block) {
    networkRequestThread()->runLoop()->perform(std::move(block));
}

// The block holds a reference to the operation, which keeps it alive until the main queue has
// delivered the notification. The name is copied into a string so that the block does not depend
// on the caller's pointer.
void NKURLConnectionOperation::postNotification(const char* name) {
    Ref<NKURLConnectionOperation> self(this);
    std::string n = name;
    DispatchQueue::main()->async([self, n] { NotificationCenter::defaultCenter()->postNotification(n, self); });
}

void NKURLConnectionOperation::start() {
    // The test and the move to Executing happen under one lock, so of two simultaneous calls only
    // one gets through; the other finds the operation no longer ready. The connection does not
    // exist yet when start() returns.
    std::lock_guard lock(_lock);
    if (!isReady()) return;
    setState(NKOperationState::Executing);
    Ref<NKURLConnectionOperation> self(this);
    performOnNetworkThread([self] { self->operationDidStart(); });
}

void NKURLConnectionOperation::operationDidStart() {
    {
        std::lock_guard lock(_lock);
        // A cancel can arrive between start() and this point. No connection is made then, and the
        // isCancelled() test at the end finishes the operation, since no connection event would
        // ever do it.
        if (!isCancelled()) {
            Ref<URLConnection> c =
                make<URLConnection>([&](URLConnection& o) { return o.initWithRequest(_request, this, false); });
            _connection = c;
            if (c) {
                // The operation bounds what it keeps in memory itself
                // (over the parts of a resumed download too), and a
                // download into a file takes any length.
                c->setMaximumReplyLength(URLConnection::kUnboundedReplyLength);
                // The connection has to be on this thread's run loop, and the output stream in
                // place, before it starts, because its events are delivered here and write to that
                // stream.
                c->scheduleInRunLoop(RunLoop::current());
                // Called for its effect: it installs the memory stream when the caller has set
                // none.
                outputStream();
                c->start();
            }
        }
    }
    postNotification(kNKNetworkingOperationDidStartNotification);
    if (isCancelled()) finish();
}

// Expects a state from which Finished can be reached: Executing, or Ready or Paused after a
// cancel. Callers store the response data or the error first, because observers may read them as
// soon as isFinished changes.
void NKURLConnectionOperation::finish() {
    setState(NKOperationState::Finished);
    postNotification(kNKNetworkingOperationDidFinishNotification);
}

void NKURLConnectionOperation::cancel() {
    std::lock_guard lock(_lock);
    if (isFinished() || isCancelled()) return;
    willChangeValueForKey("isCancelled");
    // The flag is set before the network thread is asked to act, because setState() lets a Ready
    // or Paused operation finish only when it is cancelled. Only the first cancel of an unfinished
    // operation gets this far.
    _cancelled = true;
    didChangeValueForKey("isCancelled");
    Ref<NKURLConnectionOperation> self(this);
    performOnNetworkThread([self] { self->cancelConnection(); });
}

// Runs on the network thread. With a connection, the failure path below finishes the operation;
// one that was started but has no connection yet is finished by operationDidStart().
// connectionNeedNewBodyStream() also ends a load this way, without the cancelled flag being set.
void NKURLConnectionOperation::cancelConnection() {
    Ref<URLRequest> request = this->request();
    Value::Dictionary details;
    if (request && !request->url().empty()) details[kURLErrorFailingURLErrorKey] = request->url();
    Error error(kURLErrorDomain, kURLErrorCancelled, details);
    setError(error);
    // A local reference is needed: connectionDidFailWithError() clears _connection, and the object
    // has to outlive that call.
    Ref<URLConnection> c = connection();
    if (c) {
        c->cancel();
        connectionDidFailWithError(c, error);
    } else if (isPaused()) {
        // A paused operation has no connection to report the cancel: it
        // finishes here, or it would never leave its queue.
        finish();
    }
}

void NKURLConnectionOperation::pause() {
    if (isPaused() || isFinished() || isCancelled()) return;
    std::lock_guard lock(_lock);
    // Only a running operation has a connection to give up; a Ready one just changes state. The
    // output stream is left open with what it has collected, so a resumed load can add to it.
    if (isExecuting()) {
        // Events the old connection still delivers before its cancel lands
        // are not this operation's any more (see isCurrent).
        Ref<URLConnection> c = std::move(_connection);
        performOnNetworkThread([c] {
            if (c) c->cancel();
        });
        // resume() leads to another start notification, so posting the finish one here keeps the
        // two paired for a listener that counts them, although the operation itself has not
        // finished.
        postNotification(kNKNetworkingOperationDidFinishNotification);
    }
    setState(NKOperationState::Paused);
}

// Goes through Ready because Paused cannot move straight to Executing. The request is sent as it
// stands: to continue instead of starting over, it must already carry a Range header.
void NKURLConnectionOperation::resume() {
    if (!isPaused()) return;
    std::lock_guard lock(_lock);
    setState(NKOperationState::Ready);
    start();
}

void NKURLConnectionOperation::setCompletionBlock(std::function<void()> block) {
    std::lock_guard lock(_lock);
    // An empty block is handed to the base class unwrapped, since the wrapper below would call it.
    if (!block) return Operation::setCompletionBlock(nullptr);
    WeakRef<NKURLConnectionOperation> weakSelf(this);
    // The wrapper removes itself after running, which frees whatever the block captured, often the
    // operation itself. It refers to the operation weakly, so the wrapper adds no cycle of its
    // own.
    Operation::setCompletionBlock([weakSelf, block] {
        block();
        if (Ref<NKURLConnectionOperation> self = weakSelf.lock()) self->Operation::setCompletionBlock(nullptr);
    });
}

void NKURLConnectionOperation::setUploadProgressBlock(ProgressBlock block) {
    std::lock_guard lock(_lock);
    _uploadProgress = std::move(block);
}
void NKURLConnectionOperation::setDownloadProgressBlock(ProgressBlock block) {
    std::lock_guard lock(_lock);
    _downloadProgress = std::move(block);
}
void NKURLConnectionOperation::setWillSendRequestForAuthenticationChallengeBlock(AuthenticationChallengeBlock block) {
    std::lock_guard lock(_lock);
    _authenticationChallenge = std::move(block);
}
void NKURLConnectionOperation::setCacheResponseBlock(CacheResponseBlock block) {
    std::lock_guard lock(_lock);
    _cacheResponse = std::move(block);
}
void NKURLConnectionOperation::setRedirectResponseBlock(RedirectResponseBlock block) {
    std::lock_guard lock(_lock);
    _redirectResponse = std::move(block);
}

void NKURLConnectionOperation::setShouldExecuteAsBackgroundTaskWithExpirationHandler(std::function<void()> handler) {
    static std::atomic<std::uint64_t> nextIdentifier{1};
    std::lock_guard lock(_lock);
    // Zero means that no background task was asked for, which is why the counter starts at 1. Only
    // the first call takes effect; later handlers are dropped.
    if (_backgroundTaskIdentifier != 0) return;
    _backgroundTaskIdentifier = nextIdentifier++;
    _backgroundExpirationHandler = std::move(handler);
}

std::uint64_t NKURLConnectionOperation::backgroundTaskIdentifier() const {
    std::lock_guard lock(_lock);
    return _backgroundTaskIdentifier;
}

// ---- Fields

Ref<URLRequest> NKURLConnectionOperation::request() const {
    std::lock_guard lock(_lock);
    return _request;
}
void NKURLConnectionOperation::setRequest(URLRequest* request) {
    std::lock_guard lock(_lock);
    _request = request;
}
Ref<URLResponse> NKURLConnectionOperation::response() const {
    std::lock_guard lock(_lock);
    return _response;
}
std::optional<Error> NKURLConnectionOperation::error() const {
    std::lock_guard lock(_lock);
    return _error;
}
void NKURLConnectionOperation::setError(std::optional<Error> error) {
    std::lock_guard lock(_lock);
    _error = std::move(error);
}
const Data& NKURLConnectionOperation::responseData() const {
    // Stands in for the body until there is one, so a caller always gets a valid reference.
    // Otherwise the reference is to the field itself and lasts only as long as _responseData is
    // not replaced.
    static const auto& kNone = *new Data();
    std::lock_guard lock(_lock);
    return _responseData ? *_responseData : kNone;
}
Ref<URLCredential> NKURLConnectionOperation::credential() const {
    std::lock_guard lock(_lock);
    return _credential;
}
void NKURLConnectionOperation::setCredential(URLCredential* credential) {
    std::lock_guard lock(_lock);
    _credential = credential;
}
Value NKURLConnectionOperation::userInfo() const {
    std::lock_guard lock(_lock);
    return _userInfo;
}
void NKURLConnectionOperation::setUserInfo(Value info) {
    std::lock_guard lock(_lock);
    _userInfo = std::move(info);
}
std::set<std::string> NKURLConnectionOperation::runLoopModes() const {
    std::lock_guard lock(_lock);
    return _runLoopModes;
}
Ref<URLConnection> NKURLConnectionOperation::connection() const {
    std::lock_guard lock(_lock);
    return _connection;
}

bool NKURLConnectionOperation::setSSLPinningMode(NKSSLPinningMode mode) {
    auto m = static_cast<std::int32_t>(mode);
    // A value outside 0 to 2 is refused and the previous mode stays in force, so the switch over
    // the modes in the challenge handler meets only known ones.
    if (m < 0 || m > 2) return false;
    _SSLPinningMode = m;
    return true;
}

std::uint64_t NKURLConnectionOperation::responseStringEncoding() const {
    std::lock_guard lock(_lock);
    // Zero means not worked out yet. Once a response is there the result is cached: its named
    // charset, or UTF-8 when it names none or an unknown one. Before that, zero is returned and
    // the next call tries again.
    if (_responseStringEncoding == 0 && _response) {
        std::uint64_t e = 0;
        if (auto name = _response->textEncodingName()) e = stringEncodingForIANACharsetName(*name);
        _responseStringEncoding = e ? e : kUTF8StringEncoding;
    }
    return _responseStringEncoding;
}

std::optional<std::string> NKURLConnectionOperation::responseString() const {
    std::lock_guard lock(_lock);
    // Decoded on first use and then kept. Both the response, which names the encoding, and the
    // body must be there, so a call during the load gives nothing and does no harm to a later one.
    if (!_responseString && _response && _responseData)
        _responseString = decodeString(*_responseData, responseStringEncoding());
    return _responseString;
}

InputStream* NKURLConnectionOperation::inputStream() const {
    std::lock_guard lock(_lock);
    return _request ? _request->httpBodyStream() : nullptr;
}

void NKURLConnectionOperation::setInputStream(InputStream* stream) {
    std::lock_guard lock(_lock);
    willChangeValueForKey("inputStream");
    // The request is replaced by a changed copy, so the object the caller passed in keeps its own
    // body stream. The operation must have a request here. adopt() takes over the reference that
    // copy() hands out.
    Ref<URLRequest> copy = Ref<URLRequest>::adopt(static_cast<URLRequest*>(_request->copy()));
    copy->setHTTPBodyStream(stream);
    _request = copy;
    didChangeValueForKey("inputStream");
}

OutputStream* NKURLConnectionOperation::outputStream() {
    std::lock_guard lock(_lock);
    // Made on first need, so an operation with a stream of its caller's never creates one. The
    // returned pointer is borrowed: setOutputStream() may release the object behind it.
    if (!_outputStream) setOutputStream(make<NKReplyMemoryStream>().get());
    return _outputStream.get();
}

void NKURLConnectionOperation::setOutputStream(OutputStream* stream) {
    std::lock_guard lock(_lock);
    // Setting the same stream again must leave it alone; otherwise the lines below would close the
    // very stream that stays in use.
    if (stream == _outputStream.get()) return;
    willChangeValueForKey("outputStream");
    if (_outputStream) _outputStream->close();
    _outputStream = stream;
    // The count and the budget share belong to the stream just replaced, so the new one starts
    // with the whole limit available. Passing null is allowed: the next outputStream() call makes
    // a memory stream.
    _bytesInMemory = 0;
    _otherStreamShare.release();
    didChangeValueForKey("outputStream");
}

// ---- Connection events

bool NKURLConnectionOperation::isCurrent(URLConnection* connection) const {
    std::lock_guard lock(_lock);
    // Identity decides, and null is never current. After a pause, a finish or a failure the old
    // connection no longer matches, so its late events cannot touch a newer load.
    return connection && connection == _connection.get();
}

void NKURLConnectionOperation::connectionWillSendRequestForAuthenticationChallenge(
    URLConnection* connection, URLAuthenticationChallenge* challenge) {
    // Blocks are copied under the lock and called without it, here and in the other events, so
    // that a caller's code never runs while this method holds _lock.
    AuthenticationChallengeBlock block;
    {
        std::lock_guard lock(_lock);
        block = _authenticationChallenge;
    }
    // A caller's block takes the whole decision: neither the credential rules nor the pinning
    // checks below are run.
    if (block) return block(connection, challenge);
    const URLProtectionSpace& space = challenge->protectionSpace();
    if (space.authenticationMethod != kURLAuthenticationMethodServerTrust) {
        Ref<URLCredential> c = credential();
        // The stored credential is offered once. After a failure it would only be refused again,
        // so the load goes on without one.
        if (challenge->previousFailureCount() != 0 || !c) return challenge->continueWithoutCredential();
        // The credential is for the server the request was made to. A host
        // that a redirect led to and that asks for a password gets none: the
        // challenge is refused and the operation fails.
        Ref<URLRequest> original = request();
        if (!original || !space.isOriginOf(original->url())) return challenge->cancelAuthenticationChallenge();
        return challenge->useCredential(c);
    }
    ServerTrust* trust = space.serverTrust;
    if (!trust) return challenge->cancelAuthenticationChallenge();
    const auto mode = SSLPinningMode();
    // Accepting means answering with a credential made from the server's own trust object. Every
    // path below ends in this or in a cancel, because an unanswered challenge would leave the
    // connection waiting.
    auto accept = [&] { challenge->useCredential(URLCredential::credentialForTrust(trust)); };
    switch (mode) {
        case NKSSLPinningMode::None: {
            // This setting is consulted only here, with pinning off. The two pinned modes do not
            // look at it.
            if (allowsInvalidSSLCertificate()) return accept();
            TrustResult result = trust->evaluate();
            if (result == TrustResult::Proceed || result == TrustResult::Unspecified) return accept();
            return challenge->cancelAuthenticationChallenge();
        }
        // Pinned means a verified path from the server's certificate to a
        // pinned one, for this host: any server can send the (public) pinned
        // certificate along with its own.
        case NKSSLPinningMode::Certificate: {
            if (trust->verifiedChainToAnchors(pinnedCertificates())) return accept();
            return challenge->cancelAuthenticationChallenge();
        }
        case NKSSLPinningMode::PublicKey: {
            // Anchors: the certificates with a pinned key, among those sent
            // and those the system store adds to the path.
            std::vector<Data> candidates = trust->certificates();
            // The system store may give no path at all, as for a private authority; then only the
            // certificates the server sent are candidates.
            if (auto system = trust->verifiedChainToSystemStore())
                candidates.insert(candidates.end(), system->begin(), system->end());
            const auto& pinned = pinnedPublicKeys();
            std::vector<Data> anchors;
            for (auto& der : candidates) {
                auto key = publicKeyOfCertificate(der);
                if (key && std::find(pinned.begin(), pinned.end(), *key) != pinned.end())
                    anchors.push_back(std::move(der));
            }
            // Finding a pinned key is not enough: the path must also verify up to the certificate
            // that has it. If a server sends a leaf and an intermediate and the intermediate's key
            // is pinned, that intermediate is the only anchor and the leaf must lead to it. With
            // no match the challenge is refused without a path check.
            if (!anchors.empty() && trust->verifiedChainToAnchors(anchors)) return accept();
            return challenge->cancelAuthenticationChallenge();
        }
    }
    challenge->cancelAuthenticationChallenge();
}

bool NKURLConnectionOperation::connectionShouldUseCredentialStorage(URLConnection*) {
    return shouldUseCredentialStorage();
}

Ref<InputStream> NKURLConnectionOperation::connectionNeedNewBodyStream(URLConnection*, URLRequest* request) {
    InputStream* s = request ? request->httpBodyStream() : inputStream();
    // Asked for when the body must be sent again. The current stream may already be partly read,
    // so a copy is sent; a stream that cannot be copied ends the load.
    if (s && s->supportsCopying()) return Ref<InputStream>::adopt(static_cast<InputStream*>(s->copy()));
    cancelConnection();
    return {};
}

Ref<URLRequest> NKURLConnectionOperation::connectionWillSendRequest(URLConnection* connection, URLRequest* request,
                                                                    URLResponse* redirectResponse) {
    RedirectResponseBlock block;
    {
        std::lock_guard lock(_lock);
        block = _redirectResponse;
    }
    if (block) return block(connection, request, redirectResponse);
    return Ref<URLRequest>(request);
}

void NKURLConnectionOperation::connectionDidSendBodyData(URLConnection* connection, std::int64_t written,
                                                         std::int64_t total, std::int64_t expected) {
    if (!isCurrent(connection)) return;
    ProgressBlock block;
    {
        std::lock_guard lock(_lock);
        block = _uploadProgress;
    }
    if (!block) return;
    // The figures are captured by value, so each call on the main queue reports the moment it was
    // posted, however late it runs.
    DispatchQueue::main()->async(
        [block, written, total, expected] { block(static_cast<std::uint64_t>(written), total, expected); });
}

void NKURLConnectionOperation::connectionDidReceiveResponse(URLConnection* connection, URLResponse* response) {
    if (!isCurrent(connection)) return;
    std::optional<Error> refused;
    {
        std::lock_guard lock(_lock);
        _response = response;
        OutputStream* out = outputStream();
        out->open();
        // A resumed download is recognised by the Range header of the operation's own request. Its
        // reply has to be checked before any byte is written, or wrong content would be joined to
        // what is already kept.
        std::optional<std::uint64_t> resumeAt = _request ? resumeOffset(*_request) : std::nullopt;
        if (resumeAt && response->isHTTPResponse()) refused = checkResumedReply(*resumeAt, response, out);
    }
    if (refused) {
        connection->cancel();
        connectionDidFailWithError(connection, *refused);
        return;
    }
    // A reply that says up front it will not fit is not read at all.
    const std::int64_t expected = response->expectedContentLength();
    // Zero or a negative length says nothing about the size, so such replies pass here and are
    // measured chunk by chunk in connectionDidReceiveData(). Streams that do not collect in memory
    // have no limit.
    if (expected > 0 && collectsInMemory(outputStream()) && static_cast<std::uint64_t>(expected) > roomInMemory())
        return failAsTooLarge(connection);
    // One of known length takes its room in memory now, before its body (a
    // HEAD's, a 204's and a 304's length is the resource's: no body comes).
    Ref<URLRequest> sent = connection->currentRequest();
    const int status = response->statusCode();
    const bool bodyComes = !(sent && sent->httpMethod() == "HEAD") && status != 204 && status != 304;
    // Only the operation's own stream can reserve ahead; a caller's stream manages its own buffer.
    if (auto* own = dynamic_cast<NKReplyMemoryStream*>(outputStream()); own && bodyComes && expected > 0) {
        const ReplyBuffer::Outcome outcome = own->reserveMore(static_cast<std::uint64_t>(expected));
        if (outcome != ReplyBuffer::Outcome::Kept) failForMemory(connection, outcome);
    }
}

std::optional<std::uint64_t> NKURLConnectionOperation::resumeOffset(const URLRequest& request) {
    // Only the open range a resume asks for ("bytes=N-").
    auto range = request.valueForHTTPHeaderField("Range");
    unsigned long long offset = 0;
    int used = 0;
    // "bytes=500-" gives 500: the match ends after 10 characters, the whole header.
    // "bytes=500-999" also matches up to 10 but is 13 long, so it is no open range. Without the
    // dash, used stays 0 and the header is refused too. %n does not count towards sscanf's result,
    // hence the comparison with 1. Offset 0 asks for the whole resource, which is no resume.
    if (!range || std::sscanf(range->c_str(), "bytes=%llu-%n", &offset, &used) != 1 ||
        used != static_cast<int>(range->size()) || offset == 0)
        return std::nullopt;
    return offset;
}

std::optional<Error> NKURLConnectionOperation::checkResumedReply(std::uint64_t offset, URLResponse* response,
                                                                 OutputStream* out) {
    const std::string url = _request->url();
    if (response->statusCode() == 200) {
        // The whole resource (the range ignored, or it changed and If-Range
        // failed): what was kept belongs to another version, start over.
        if (!out->discardWrittenBytes())
            return urlError(kURLErrorCannotWriteToFile,
                            "The download starts over, but what was written of it cannot be discarded.", url);
        _bytesInMemory = 0;
        Ref<NKURLConnectionOperation> self(this);
        // The total is only changed on the main queue during a load. Queued there, the reset comes
        // after the chunks of the earlier part and before those of the new reply, so the count
        // restarts at exactly the right place.
        DispatchQueue::main()->async([self] { self->_totalBytesRead = 0; });
        return std::nullopt;
    }
    if (response->statusCode() != 206) return std::nullopt;
    auto contentRange = response->valueForHTTPHeaderField("Content-Range");
    unsigned long long first = 0;
    // For an offset of 500, "bytes 500-999/1000" is accepted and "bytes 400-999/1000" is not. A
    // 206 without a readable Content-Range is refused as well, because nothing then shows where
    // its bytes belong.
    if (contentRange && std::sscanf(contentRange->c_str(), "bytes %llu-", &first) == 1 && first == offset)
        return std::nullopt;
    return urlError(kURLErrorBadServerResponse,
                    format("The server resumed the download elsewhere than at byte %llu (Content-Range: %s).",
                           static_cast<unsigned long long>(offset), contentRange ? contentRange->c_str() : "none"),
                    url);
}

void NKURLConnectionOperation::connectionDidReceiveData(URLConnection* connection, const std::uint8_t* bytes,
                                                        std::size_t n) {
    if (!isCurrent(connection)) return;
    OutputStream* out = outputStream();
    // Tested before the chunk is stored, so the limit is never passed even when the reply
    // announced no length or a wrong one.
    if (collectsInMemory(out) && n > roomInMemory()) return failAsTooLarge(connection);
    if (auto* own = dynamic_cast<NKReplyMemoryStream*>(out)) {
        const ReplyBuffer::Outcome outcome = own->append(bytes, n);
        if (outcome != ReplyBuffer::Outcome::Kept) return failForMemory(connection, outcome);
        _bytesInMemory += n;
    } else if (out->hasSpaceAvailable()) {
        // A caller's stream that keeps the reply in memory holds its bytes
        // from the budget too (its buffer's growth is its own).
        if (collectsInMemory(out)) {
            std::lock_guard lock(_lock);
            // growTo() takes the new total: with 300 bytes held and a chunk of 200, the share
            // grows to 500. It is claimed before the write, so a chunk the budget has no room for
            // never reaches the stream.
            if (!_otherStreamShare.growTo(_bytesInMemory + n))
                return failForMemory(connection, ReplyBuffer::Outcome::NoRoomInBudget);
        }
        // A stream that takes less than the whole chunk (a full disk) would
        // lose the body silently: the load fails instead.
        long written = -1;
        // A caller's memory stream may throw when it cannot grow. The exception stops here and
        // becomes a failed load instead of leaving through the connection's callback.
        try {
            written = out->write(bytes, n);
        } catch (const std::bad_alloc&) {
            return failForMemory(connection, ReplyBuffer::Outcome::OutOfMemory);
        }
        if (written != static_cast<long>(n)) return failWithOutputStreamError();
        if (collectsInMemory(out)) _bytesInMemory += n;
    }
    ProgressBlock block;
    Ref<URLResponse> response;
    {
        std::lock_guard lock(_lock);
        block = _downloadProgress;
        response = _response;
    }
    std::int64_t expected = response ? response->expectedContentLength() : -1;
    Ref<NKURLConnectionOperation> self(this);
    // Adding on the main queue makes the totals rise in the order in which the progress block sees
    // them. The count is kept without a block too, since it is archived. An expected length of -1
    // means unknown.
    DispatchQueue::main()->async([self, block, n, expected] {
        std::int64_t total = self->_totalBytesRead += static_cast<std::int64_t>(n);
        if (block) block(n, total, expected);
    });
}

std::uint64_t NKURLConnectionOperation::roomInMemory() const {
    const std::uint64_t limit = maximumInMemoryResponseLength();
    // Taking the smaller value first keeps the unsigned subtraction from wrapping: with a limit of
    // 1000, 400 held leaves 600, and 1200 held leaves 0. The count covers all parts of a resumed
    // load.
    return limit - std::min(limit, _bytesInMemory.load());
}

void NKURLConnectionOperation::failAsTooLarge(URLConnection* connection) {
    // Reporting the failure clears _connection, which may be the last other reference, so this one
    // keeps the object alive to the end of the method.
    Ref<URLConnection> keep(connection);
    Ref<URLRequest> request = this->request();
    Error error = urlError(kURLErrorDataLengthExceedsMaximum,
                           format("The reply is larger than the %llu bytes a request keeps in memory.",
                                  static_cast<unsigned long long>(maximumInMemoryResponseLength())),
                           request ? request->url() : "");
    connection->cancel();
    connectionDidFailWithError(connection, error);
    // Nobody reads a failed reply: its bytes go now, not with the operation.
    discardHeldBytes();
}

// The two outcomes need different errors: NoRoomInBudget means that the replies held by all
// requests together have used up the shared allowance, the other that memory itself could not be
// had. The order is that of failAsTooLarge(): cancel, report, then free the bytes.
void NKURLConnectionOperation::failForMemory(URLConnection* connection, ReplyBuffer::Outcome outcome) {
    Ref<URLConnection> keep(connection);
    Ref<URLRequest> request = this->request();
    const std::string url = request ? request->url() : "";
    Error error = outcome == ReplyBuffer::Outcome::NoRoomInBudget
                      ? ReplyMemoryBudget::shared().exhaustedError(url)
                      : outOfMemoryError("the reply could not be kept.", url);
    connection->cancel();
    connectionDidFailWithError(connection, error);
    discardHeldBytes();
}

void NKURLConnectionOperation::discardHeldBytes() {
    std::lock_guard lock(_lock);
    // A stream that cannot discard, such as one whose bytes have already gone elsewhere, answers
    // false and its count stays. The budget share is given back either way.
    if (_outputStream && _outputStream->discardWrittenBytes()) _bytesInMemory = 0;
    _otherStreamShare.release();
}

void NKURLConnectionOperation::failWithOutputStreamError() {
    Ref<URLConnection> c = connection();
    // Read before the failure is reported, since that closes the stream. The stream may have no
    // error to give, for instance after a short write; the message then ends without a cause.
    auto streamError = outputStream()->streamError();
    Value::Dictionary details;
    if (streamError) details[kUnderlyingErrorKey] = streamError->description();
    Ref<URLRequest> request = this->request();
    Error error = urlError(kURLErrorCannotWriteToFile,
                           "The reply could not be written" +
                               (streamError ? ": " + streamError->localizedDescription() : std::string(".")),
                           request ? request->url() : "", std::move(details));
    if (c) c->cancel();
    connectionDidFailWithError(c, error);
}

void NKURLConnectionOperation::connectionDidFinishLoading(URLConnection* connection) {
    if (!isCurrent(connection)) return;
    {
        std::lock_guard lock(_lock);
        OutputStream* out = outputStream();
        // Moved, not copied: a large body is kept once, with its share of
        // the budget.
        if (auto* own = dynamic_cast<NKReplyMemoryStream*>(out)) {
            // The share moves along with the data, so the budget goes on counting the body for as
            // long as the operation holds it as its response.
            ReplyBuffer::Taken taken = own->takeReply();
            _responseData = std::move(taken.data);
            _responseShare = std::move(taken.share);
        } else {
            // Gives nothing for a stream that does not keep its bytes in memory, so responseData()
            // is then empty and the body is found wherever the caller's stream put it.
            _responseData = out->takeDataWrittenToMemory();
            _responseShare = std::move(_otherStreamShare);
        }
        out->close();
    }
    // The body is in place and the stream closed before the state changes, so whoever waits for
    // isFinished finds the result complete. The connection is let go last.
    finish();
    std::lock_guard lock(_lock);
    _connection = nullptr;
}

void NKURLConnectionOperation::connectionDidFailWithError(URLConnection* connection, const Error& error) {
    // The first failure counts. It clears _connection at the end, so a second report for the same
    // connection stops here and cannot replace the error or finish twice.
    if (!isCurrent(connection)) return;
    {
        std::lock_guard lock(_lock);
        _error = error;
        outputStream()->close();
    }
    finish();
    std::lock_guard lock(_lock);
    _connection = nullptr;
}

Ref<CachedURLResponse> NKURLConnectionOperation::connectionWillCacheResponse(URLConnection* connection,
                                                                             CachedURLResponse* cached) {
    CacheResponseBlock block;
    {
        std::lock_guard lock(_lock);
        block = _cacheResponse;
    }
    // The caller's block decides even for a cancelled operation. Without one, a cancelled
    // operation stores nothing in the cache and any other stores the reply unchanged.
    if (block) return block(connection, cached);
    if (isCancelled()) return {};
    return Ref<CachedURLResponse>(cached);
}

// ---- Archiving and copying

void NKURLConnectionOperation::encodeWithCoder(KeyedArchiver& coder) const {
    // Archiving pauses the operation itself, not just the stored form, because a live connection
    // cannot be written out. The caller has to resume it to go on loading.
    const_cast<NKURLConnectionOperation*>(this)->pause();
    std::lock_guard lock(_lock);
    coder.encodeObject(_request, "request");
    std::int16_t state = _state.load();
    // Paused and Executing are stored as Ready: an operation archived while running is paused to
    // -1 above and saved as 1, so the decoded one can be started. Finished stays 3.
    coder.encodeValue(state == -1 || state == 2 ? 1 : state, "state");
    coder.encodeValue(isCancelled(), "isCancelled");
    coder.encodeObject(_response, "response");
    if (_error) {
        // The error is stored as three plain values, so its details, such as the failing URL, are
        // not kept. The domain key also tells the decoder that there was an error.
        coder.encodeValue(_error->domain(), "error.domain");
        coder.encodeValue(_error->code(), "error.code");
        coder.encodeValue(_error->localizedDescription(), "error.description");
    }
    if (_responseData) coder.encodeValue(*_responseData, "responseData");
    coder.encodeValue(_totalBytesRead.load(), "totalBytesRead");
    coder.encodeValue(allowsInvalidSSLCertificate(), "allowsInvalidSSLCertificate");
}

bool NKURLConnectionOperation::initWithCoder(KeyedUnarchiver& coder) {
    // An archived object of another class gives null in the cast and makes decoding fail, just
    // like a missing request.
    Ref<URLRequest> request(dynamic_cast<URLRequest*>(coder.decodeObject("request").get()));
    if (!request || !initWithRequest(request)) return false;
    auto state = static_cast<std::int16_t>(coder.decodeValue("state").integerValue(1));
    if (state == 3) {
        // A finished operation stays finished: starting it again would send
        // its request a second time.
        _state = 3;
    } else {
        setState(static_cast<NKOperationState>(state));
    }
    _cancelled = coder.decodeValue("isCancelled").boolValue();
    _response = dynamic_cast<URLResponse*>(coder.decodeObject("response").get());
    if (coder.containsValueForKey("error.domain"))
        _error = Error(coder.decodeValue("error.domain").stringValue(), coder.decodeValue("error.code").integerValue(),
                       coder.decodeValue("error.description").stringValue());
    if (coder.containsValueForKey("responseData")) _responseData = coder.decodeValue("responseData").data();
    _totalBytesRead = coder.decodeValue("totalBytesRead").integerValue();
    _allowsInvalidSSLCertificate = coder.decodeValue("allowsInvalidSSLCertificate").boolValue();
    return true;
}

Object* NKURLConnectionOperation::copy() const {
    std::function<Ref<NKURLConnectionOperation>()> make;
    {
        std::lock_guard lock(decodersMutex());
        // Looked up by the object's actual class name, so copying a subclass gives that subclass.
        // The maker is copied out and called after the mutex is released, since making and
        // initialising an operation may register its class.
        auto it = factories().find(className());
        if (it != factories().end()) make = it->second;
    }
    assertion(static_cast<bool>(make), "NKURLConnectionOperation::copy: class not registered",
              "NKURLConnectionOperation.cpp");
    Ref<NKURLConnectionOperation> op = make();
    std::lock_guard lock(_lock);
    // The copy is a fresh, Ready operation with the same request, blocks and limits. The response,
    // error, collected bytes and output stream stay with the original, so the copy can be run
    // again from the start.
    if (!op->initWithRequest(_request)) return nullptr;
    op->_uploadProgress = _uploadProgress;
    op->_downloadProgress = _downloadProgress;
    op->_authenticationChallenge = _authenticationChallenge;
    op->_cacheResponse = _cacheResponse;
    op->_redirectResponse = _redirectResponse;
    op->_allowsInvalidSSLCertificate = allowsInvalidSSLCertificate();
    op->_maximumInMemoryResponseLength = maximumInMemoryResponseLength();
    // Hands the reference to the caller, who must adopt it, as setInputStream() does with the
    // request's copy.
    return op.leak();
}

std::string NKURLConnectionOperation::description() const {
    // Holds the lock throughout, so the request and the response shown belong to the same moment.
    std::lock_guard lock(_lock);
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    return platform::format("<%s: %s", className().c_str(), address) + ", state: " + keyForState(_state.load()) +
           ", cancelled: " + (isCancelled() ? "YES" : "NO") +
           " request: " + (_request ? _request->description() : "(null)") +
           ", response: " + (_response ? _response->description() : "(null)") + ">";
}
