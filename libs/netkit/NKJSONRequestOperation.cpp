/*
 * Turns the body of a finished HTTP request into a JSON value and delivers it to completion
 * handlers. responseJSON does the work on demand and stores its value or error under _lock;
 * error() puts that stored error ahead of the transfer's own. NKSetParsedCompletion relies on this
 * by asking error(), then parsing, then asking error() again, so a body that does not parse ends
 * in the failure handler.
 */
#include "NKJSONRequestOperation.h"

#include <new>
#include "NKParsedCompletion.h"

#include "platform/foundation/JSON.h"

using namespace platform;

NKOperationClass* NKJSONRequestOperation::operationClass() {
    // Kept for the process: requests still finishing on other threads while
    // the program exits read it.
    static NKOperationClass* const c =
        new NKOperationClass("NKJSONRequestOperation", NKHTTPRequestOperation::operationClass(),
                             [] { return Ref<NKHTTPRequestOperation>(make<NKJSONRequestOperation>()); }, std::nullopt,
                             std::set<std::string>{"application/json", "text/json", "text/javascript"}, {"json"});
    return c;
}

DispatchQueue* NKJSONRequestOperation::processingQueue() { return DispatchQueue::global(); }

bool NKJSONRequestOperation::initWithRequest(URLRequest* request) {
    if (!NKHTTPRequestOperation::initWithRequest(request)) return false;
    registerForCoding<NKJSONRequestOperation>("NKJSONRequestOperation");
    return true;
}

std::optional<Value> NKJSONRequestOperation::responseJSON() const {
    std::lock_guard lock(_lock);
    // _parsed is needed besides the two results because a body of one space leaves neither a value
    // nor an error. Before the operation finishes nothing is recorded, so a later call can still
    // parse.
    if (_parsed || _JSONError || !isFinished()) return _responseJSON;
    const Data& body = responseData();
    if (body.empty()) return _responseJSON;
    // Set before the attempt, so that running out of memory is not followed by another try on the
    // next call.
    _parsed = true;
    try {
        _responseJSON = JSONFromReply(response(), body, &_JSONError);
    } catch (const std::bad_alloc&) {
        // A reply too large to parse in the memory there is fails the
        // operation, not the process.
        _responseJSON.reset();
        Ref<URLRequest> request = this->request();
        _JSONError = outOfMemoryError("the JSON reply could not be parsed.", request ? request->url() : "");
    }
    return _responseJSON;
}

// `error` must not be null, since both failures write through it. It stays untouched when there is
// nothing to parse, which is how a caller tells an empty reply from a bad one.
std::optional<Value> NKJSONRequestOperation::JSONFromReply(URLResponse* response, const Data& body,
                                                           std::optional<Error>* error) {
    if (body.empty()) return std::nullopt;
    auto text = decodeString(body, stringEncodingForResponse(response, body));
    if (!text) {
        *error = Error(
            kNKNetworkingErrorDomain, kURLErrorCannotDecodeContentData,
            Value::Dictionary{{kLocalizedDescriptionKey, "Operation responseData failed decoding as a UTF-8 string"},
                              {kLocalizedFailureReasonKey, "Could not decode string: (null)"}});
        return std::nullopt;
    }
    if (*text == " ") return std::nullopt;
    auto json = jsonParse(*text);
    if (!json)
        *error = Error(kNKCocoaErrorDomain, kNKPropertyListReadCorruptError,
                       "The data couldn't be read because it isn't in the correct format.");
    return json;
}

std::optional<Error> NKJSONRequestOperation::JSONError() const {
    std::lock_guard lock(_lock);
    return _JSONError;
}

std::optional<Error> NKJSONRequestOperation::error() const {
    // Asking for the error does not start a parse: until responseJSON has run, only the base's
    // error can show up.
    if (auto e = JSONError()) return e;
    return NKHTTPRequestOperation::error();
}

void NKJSONRequestOperation::setCompletionBlockWithSuccess(JSONSuccess success, Failure failure) {
    NKSetParsedCompletion(
        this, processingQueue(), [](NKJSONRequestOperation* op) { return op->responseJSON(); },
        [success](NKJSONRequestOperation* op, const std::optional<Value>& json) {
            if (success) success(op, json);
        },
        std::move(failure));
}

void NKJSONRequestOperation::setCompletionBlockWithAnySuccess(AnySuccess success, Failure failure) {
    // An empty handler must stay empty: wrapped in the lambda it would pass the later `if
    // (success)` test and then throw std::bad_function_call when called.
    setCompletionBlockWithSuccess(
        success ? JSONSuccess([success](NKJSONRequestOperation* op, const std::optional<Value>& json) {
            success(op, json ? NKResponseObject(*json) : NKResponseObject());
        })
                : JSONSuccess(),
        std::move(failure));
}

NKJSONRequestOperation* NKJSONRequestOperation::JSONRequestOperationWithRequest(URLRequest* request,
                                                                                RequestSuccess success,
                                                                                RequestFailure failure) {
    auto* op =
        makeAutoreleased<NKJSONRequestOperation>([&](NKJSONRequestOperation& o) { return o.initWithRequest(request); });
    if (!op) return nullptr;
    op->setCompletionBlockWithSuccess(
        JSONSuccess([success](NKJSONRequestOperation* op, const std::optional<Value>& json) {
            if (success) success(op->request(), op->response(), json);
        }),
        [failure](NKHTTPRequestOperation* op, const Error& e) {
            // When the transfer itself failed, the completion has not parsed anything, so this
            // call may do the first parse, on the failure queue, and hand over a JSON body that
            // came with the error. After a failed parse it returns the empty value at once.
            if (failure)
                failure(op->request(), op->response(), e, static_cast<NKJSONRequestOperation*>(op)->responseJSON());
        });
    return op;
}
