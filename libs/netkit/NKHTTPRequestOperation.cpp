/*
 * Judges HTTP replies by status code and content type, and tells which class of operation suits a
 * request. Each class is described by an NKOperationClass object in a process-wide registry, and
 * takes its accepted codes and types from its superclass until it has a set of its own. The
 * completion block asks error(), which checks the reply against those sets and keeps any mismatch,
 * and then posts either the failure or the success handler to its queue. _lock guards the
 * operation's state, _mutex that of a class.
 */
#include "NKHTTPRequestOperation.h"

#include <cstdio>

#include "platform/foundation/Log.h"
#include "platform/foundation/URL.h"

using namespace platform;

namespace {

std::mutex& classesMutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, NKOperationClass*>& classes() {
    // Allocated once and never freed, so that classes can still be looked up while static objects
    // are being destroyed at exit.
    static auto& c = *new std::map<std::string, NKOperationClass*>();
    return c;
}

std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

std::string pathExtension(const std::string& url) {
    auto parsed = URL::parse(url);
    std::string path = parsed ? parsed->path() : url;
    auto slash = path.rfind('/');
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    auto dot = last.rfind('.');
    return dot == std::string::npos ? std::string() : last.substr(dot + 1);
}

// "Expected content type {(\"a\", \"b\")}": the set's text.
std::string setDescription(const std::set<std::string>& types) {
    std::string out = "{(";
    bool first = true;
    for (const auto& t : types) {
        out += (first ? "\n    " : ",\n    ") + t;
        first = false;
    }
    return out + "\n)}";
}

}  // namespace

// ---- NKOperationClass

NKOperationClass::NKOperationClass(std::string name, const NKOperationClass* superclass, Factory factory,
                                   StatusCodes statusCodes, ContentTypes contentTypes,
                                   std::set<std::string> pathExtensions)
    : _name(std::move(name)),
      _superclass(superclass),
      _factory(std::move(factory)),
      _statusCodes(std::move(statusCodes)),
      _ownStatusCodes(_statusCodes.has_value() || !superclass),
      _contentTypes(std::move(contentTypes)),
      _ownContentTypes(_contentTypes.has_value() || !superclass),
      _pathExtensions(std::move(pathExtensions)) {
    // The registry keeps a plain pointer and does not own the class. A second class with the same
    // name takes the place of the first.
    std::lock_guard lock(classesMutex());
    classes()[_name] = this;
}

NKOperationClass* NKOperationClass::named(const std::string& name) {
    std::lock_guard lock(classesMutex());
    auto it = classes().find(name);
    return it == classes().end() ? nullptr : it->second;
}

bool NKOperationClass::isSubclassOf(const NKOperationClass* other) const {
    // The walk starts at the class itself, so a class counts as its own subclass.
    for (const NKOperationClass* c = this; c; c = c->_superclass)
        if (c == other) return true;
    return false;
}

NKOperationClass::StatusCodes NKOperationClass::acceptableStatusCodes() const {
    {
        // The lock is released before the superclass is asked, so two class locks are not held
        // together. A class without a superclass is marked as having its own set even if none was
        // given, so the null superclass is not followed. An unset result means that any code is
        // accepted.
        std::lock_guard lock(_mutex);
        if (_ownStatusCodes) return _statusCodes;
    }
    return _superclass->acceptableStatusCodes();
}

void NKOperationClass::addAcceptableStatusCodes(const std::set<int>& codes) {
    // Starts from the inherited codes and is read before locking, as the getter takes the same
    // mutex. From then on the class has its own set, and codes added later to the superclass no
    // longer reach it.
    std::set<int> all = acceptableStatusCodes().value_or(std::set<int>());
    all.insert(codes.begin(), codes.end());
    std::lock_guard lock(_mutex);
    _statusCodes = all;
    _ownStatusCodes = true;
}

NKOperationClass::ContentTypes NKOperationClass::acceptableContentTypes() const {
    {
        std::lock_guard lock(_mutex);
        if (_ownContentTypes) return _contentTypes;
    }
    return _superclass->acceptableContentTypes();
}

void NKOperationClass::addAcceptableContentTypes(const std::set<std::string>& types) {
    // A class that accepted any type starts from an empty set here, so adding "text/json" narrows
    // it to that one type.
    std::set<std::string> all = acceptableContentTypes().value_or(std::set<std::string>());
    all.insert(types.begin(), types.end());
    std::lock_guard lock(_mutex);
    _contentTypes = all;
    _ownContentTypes = true;
}

bool NKOperationClass::canProcessRequest(URLRequest* request) const {
    if (!request) return false;
    // The root class takes any request, which makes it the fallback. Its subclasses need a known
    // path extension or a matching type in the Accept header.
    if (!_superclass) return true;
    if (!_pathExtensions.empty() && _pathExtensions.count(pathExtension(request->url()))) return true;
    auto accept = request->valueForHTTPHeaderField("Accept");
    if (!accept) return false;
    auto types = acceptableContentTypes();
    // Accepting any type is no reason to claim a request, so a class without a type set can match
    // only by extension.
    if (!types) return false;
    std::size_t at = 0;
    while (at <= accept->size()) {
        auto comma = accept->find(',', at);
        std::string piece = accept->substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        // Parameters are cut off before the comparison: "text/html, application/json;q=0.9" is
        // tested as text/html, then as application/json. Weights play no part, and a wildcard
        // matches only if the set itself contains it.
        piece = trim(piece.substr(0, piece.find(';')));
        if (!piece.empty() && types->count(piece)) return true;
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return false;
}

// Joins neighbouring numbers in one pass, relying on the set being sorted: 200, 201, 202 and 204
// give "200-202,204".
std::string NKRangesText(const std::set<int>& indexes) {
    std::string out;
    auto it = indexes.begin();
    while (it != indexes.end()) {
        int first = *it, last = *it;
        for (++it; it != indexes.end() && *it == last + 1; ++it) last = *it;
        if (!out.empty()) out += ",";
        out += first == last ? std::to_string(first) : std::to_string(first) + "-" + std::to_string(last);
    }
    return out;
}

// ---- NKHTTPRequestOperation

NKOperationClass* NKHTTPRequestOperation::operationClass() {
    // Kept for the process: requests still finishing on other threads while
    // the program exits read it.
    static NKOperationClass* const c = new NKOperationClass(
        "NKHTTPRequestOperation", nullptr, [] { return make<NKHTTPRequestOperation>(); },
        [] {
            // Accepts 200 to 299. The unset content types that follow let the base class take a
            // reply of any type.
            std::set<int> codes;
            for (int i = 200; i < 300; ++i) codes.insert(i);
            return codes;
        }(),
        std::nullopt);
    return c;
}

bool NKHTTPRequestOperation::initWithRequest(URLRequest* request) {
    if (!NKURLConnectionOperation::initWithRequest(request)) return false;
    registerForCoding<NKHTTPRequestOperation>("NKHTTPRequestOperation");
    return true;
}

bool NKHTTPRequestOperation::hasAcceptableStatusCode() const {
    Ref<URLResponse> r = response();
    if (!r) return false;
    // A reply that did not come over HTTP has no status code and is judged as a 200.
    int code = r->isHTTPResponse() ? r->statusCode() : 200;
    auto codes = operationClassOfInstance()->acceptableStatusCodes();
    return !codes || codes->count(code);
}

bool NKHTTPRequestOperation::hasAcceptableContentType() const {
    Ref<URLResponse> r = response();
    if (!r) return false;
    // A reply without a type is tested as application/octet-stream, so a class with its own type
    // set refuses it unless that set includes this type.
    std::string type = r->mimeType().value_or("application/octet-stream");
    auto types = operationClassOfInstance()->acceptableContentTypes();
    return !types || types->count(type);
}

std::optional<Error> NKHTTPRequestOperation::error() const {
    // Computed once, under the lock: the completion block and the caller's
    // thread may ask at the same time.
    std::lock_guard lock(_lock);
    Ref<URLResponse> r = response();
    // Without a response there is nothing to judge, and the base class's error is returned. A
    // mismatch found earlier is kept and not worked out again.
    if (!_HTTPError && r && (!hasAcceptableStatusCode() || !hasAcceptableContentType())) {
        Value::Dictionary details;
        if (auto text = responseString()) details[kLocalizedRecoverySuggestionErrorKey] = *text;
        Ref<URLRequest> req = request();
        if (req) {
            details[kURLErrorFailingURLErrorKey] = req->url();
            details[kNKNetworkingOperationFailingURLRequestErrorKey] = req->description();
        }
        details[kNKNetworkingOperationFailingURLResponseErrorKey] = r->description();
        // The status is checked first, so a 404 page of the wrong type is reported as a bad status
        // and not as a bad type.
        if (!hasAcceptableStatusCode()) {
            int code = r->isHTTPResponse() ? r->statusCode() : 200;
            auto codes = operationClassOfInstance()->acceptableStatusCodes().value_or(std::set<int>());
            details[kLocalizedDescriptionKey] =
                format("Expected status code in (%s), got %d", NKRangesText(codes).c_str(), code);
            _HTTPError = Error(kNKNetworkingErrorDomain, kURLErrorBadServerResponse, details);
        } else if (!responseData().empty()) {
            // Reached only with an accepted status and a body. A wrong type on an empty reply is
            // no error, since there is nothing to decode.
            auto types = operationClassOfInstance()->acceptableContentTypes().value_or(std::set<std::string>());
            details[kLocalizedDescriptionKey] =
                format("Expected content type %s, got %s", setDescription(types).c_str(),
                       r->mimeType().value_or("(null)").c_str());
            _HTTPError = Error(kNKNetworkingErrorDomain, kURLErrorCannotDecodeContentData, details);
        }
    }
    if (_HTTPError) return _HTTPError;
    return NKURLConnectionOperation::error();
}

std::optional<Error> NKHTTPRequestOperation::HTTPError() const {
    // Gives only what is already stored: the reply is not judged here, so a mismatch shows up only
    // after error() has been called.
    std::lock_guard lock(_lock);
    return _HTTPError;
}

void NKHTTPRequestOperation::setHTTPError(std::optional<Error> error) {
    std::lock_guard lock(_lock);
    _HTTPError = std::move(error);
}

std::uint64_t NKHTTPRequestOperation::stringEncodingForResponse(URLResponse* r, const Data& body) {
    if (!r) return 0;
    // Text without a named charset is read as Latin-1, the traditional HTTP default, while other
    // types fall through to UTF-8: text/html gives Latin-1, application/json gives UTF-8.
    if (!r->textEncodingName() && !body.empty() && !r->allHeaderFields().empty()) {
        std::string type = r->valueForHTTPHeaderField("Content-Type").value_or("");
        auto slash = type.find('/');
        if (slash != std::string::npos && trim(type.substr(0, slash)) == "text") return kISOLatin1StringEncoding;
    }
    std::uint64_t e = 0;
    if (auto name = r->textEncodingName()) e = stringEncodingForIANACharsetName(*name);
    // A charset name that yields 0 is treated like a missing one.
    return e ? e : kUTF8StringEncoding;
}

std::uint64_t NKHTTPRequestOperation::responseStringEncoding() const {
    std::lock_guard lock(_lock);
    Ref<URLResponse> r = response();
    if (r && !r->textEncodingName() && !responseData().empty() && !r->allHeaderFields().empty())
        return stringEncodingForResponse(r, responseData());
    return NKURLConnectionOperation::responseStringEncoding();
}

// Prepares the resumption before pausing, by swapping the request for a copy that asks only for
// the rest: after 1000 bytes it carries "Range: bytes=1000-". The 206 that answers such a request
// is within the base class's accepted codes.
void NKHTTPRequestOperation::pause() {
    std::lock_guard lock(_lock);
    OutputStream* out = outputStream();
    std::uint64_t offset = 0;
    // Output to a file gives its offset; otherwise the bytes held in memory are counted. With
    // neither, the range starts at 0 and covers the whole reply.
    if (auto fileOffset = out->fileCurrentOffset())
        offset = *fileOffset;
    else if (auto data = out->dataWrittenToMemory())
        offset = data->size();
    Ref<URLRequest> copy = Ref<URLRequest>::adopt(static_cast<URLRequest*>(request()->copy()));
    Ref<URLResponse> r = response();
    if (r && !r->allHeaderFields().empty())
        if (auto etag = r->valueForHTTPHeaderField("ETag")) copy->setValue(*etag, "If-Range");
    copy->setValue(format("bytes=%llu-", static_cast<unsigned long long>(offset)), "Range");
    setRequest(copy);
    NKURLConnectionOperation::pause();
}

Ref<DispatchQueue> NKHTTPRequestOperation::successQueue() const {
    // Returns a counted reference, so the queue stays alive even if another thread replaces it
    // once the lock is released. The plain getter below gives null when no queue is set, whereas
    // this falls back to the main queue.
    std::lock_guard lock(_lock);
    return _successCallbackQueue ? _successCallbackQueue : Ref<DispatchQueue>(DispatchQueue::main());
}

Ref<DispatchQueue> NKHTTPRequestOperation::failureQueue() const {
    std::lock_guard lock(_lock);
    return _failureCallbackQueue ? _failureCallbackQueue : Ref<DispatchQueue>(DispatchQueue::main());
}

DispatchQueue* NKHTTPRequestOperation::successCallbackQueue() const {
    std::lock_guard lock(_lock);
    return _successCallbackQueue.get();
}
void NKHTTPRequestOperation::setSuccessCallbackQueue(DispatchQueue* queue) {
    std::lock_guard lock(_lock);
    _successCallbackQueue = queue;
}
DispatchQueue* NKHTTPRequestOperation::failureCallbackQueue() const {
    std::lock_guard lock(_lock);
    return _failureCallbackQueue.get();
}
void NKHTTPRequestOperation::setFailureCallbackQueue(DispatchQueue* queue) {
    std::lock_guard lock(_lock);
    _failureCallbackQueue = queue;
}

void NKHTTPRequestOperation::setCompletionBlockWithSuccess(Success success, Failure failure) {
    Ref<NKHTTPRequestOperation> self(this);
    // The block holds the operation until it has run; the base lets the
    // block go after that one run.
    setCompletionBlock([self, success, failure] {
        // The error is worked out here, before a queue is chosen. If there is one but no failure
        // handler, nothing is called; success is not used in its place.
        if (auto e = self->error()) {
            if (failure) self->failureQueue()->async([self, failure, e] { failure(self, *e); });
        } else if (success) {
            self->successQueue()->async([self, success] { success(self, self->responseData()); });
        }
    });
}

void NKHTTPRequestOperation::setCompletionBlockWithAnySuccess(AnySuccess success, Failure failure) {
    // Adapts the handler to take a general response object, which here wraps the raw bytes. A
    // missing handler must stay empty: a wrapper around it would look set and throw when it called
    // the empty function.
    setCompletionBlockWithSuccess(
        success ? Success([success](NKHTTPRequestOperation* op, const Data& d) { success(op, NKResponseObject(d)); })
                : Success(),
        std::move(failure));
}
