/*
 * Turns the body of a finished HTTP request into a property list and passes it to completion
 * handlers. responsePropertyList parses on demand and keeps the value, its format and the last
 * error together under _lock. error() reports that parse error before the transfer's own, which is
 * how NKSetParsedCompletion, asking again after the parse, sends an unreadable body to the failure
 * handler.
 */
#include "NKPropertyListRequestOperation.h"

#include "NKParsedCompletion.h"

using namespace platform;

NKOperationClass* NKPropertyListRequestOperation::operationClass() {
    // Kept for the process: requests still finishing on other threads while
    // the program exits read it.
    static NKOperationClass* const c =
        new NKOperationClass("NKPropertyListRequestOperation", NKHTTPRequestOperation::operationClass(),
                             [] { return Ref<NKHTTPRequestOperation>(make<NKPropertyListRequestOperation>()); },
                             std::nullopt, std::set<std::string>{"application/x-plist"}, {"plist"});
    return c;
}

DispatchQueue* NKPropertyListRequestOperation::processingQueue() { return DispatchQueue::global(); }

bool NKPropertyListRequestOperation::initWithRequest(URLRequest* request) {
    if (!NKHTTPRequestOperation::initWithRequest(request)) return false;
    registerForCoding<NKPropertyListRequestOperation>("NKPropertyListRequestOperation");
    _propertyListReadOptions = 0;
    return true;
}

std::optional<Value> NKPropertyListRequestOperation::responsePropertyList() const {
    // Under the lock: the completion block parses on the processing queue
    // while the caller's thread may ask too.
    std::lock_guard lock(_lock);
    // Only a stored value ends the work for good. A call before the finish changes nothing, and an
    // empty body gives neither value nor error, so it reaches the success handler as an empty
    // value.
    if (_responsePropertyList || !isFinished()) return _responsePropertyList;
    const Data& body = responseData();
    if (body.empty()) return _responsePropertyList;
    // A starting value for the parser to overwrite. It is copied to _propertyListFormat only after
    // a successful parse, so propertyListFormat() stays empty until then.
    PropertyListFormat format = PropertyListFormat::XML;
    try {
        _responsePropertyList = propertyListFromData(body, &format);
    } catch (const std::bad_alloc&) {
        // Fails the operation, not the process.
        _responsePropertyList.reset();
        Ref<URLRequest> request = this->request();
        _propertyListError =
            outOfMemoryError("the property list reply could not be parsed.", request ? request->url() : "");
        // Returning here keeps the out-of-memory error: the empty value would otherwise take the
        // else branch below and be reported as corrupt data.
        return _responsePropertyList;
    }
    if (_responsePropertyList) {
        _propertyListFormat = format;
        // An earlier attempt may have failed for lack of memory. Its error has to go, or error()
        // would still report a failure beside a valid value.
        _propertyListError.reset();
    } else {
        _propertyListError = Error(kNKCocoaErrorDomain, kNKPropertyListReadCorruptError,
                                   "The data couldn't be read because it isn't in the correct format.");
    }
    return _responsePropertyList;
}

std::optional<Error> NKPropertyListRequestOperation::propertyListError() const {
    std::lock_guard lock(_lock);
    return _propertyListError;
}

std::optional<PropertyListFormat> NKPropertyListRequestOperation::propertyListFormat() const {
    std::lock_guard lock(_lock);
    return _propertyListFormat;
}

std::optional<Error> NKPropertyListRequestOperation::error() const {
    // The lock is taken and released inside propertyListError(), so it is not held by this method
    // when the base is asked.
    if (auto e = propertyListError()) return e;
    return NKHTTPRequestOperation::error();
}

void NKPropertyListRequestOperation::setCompletionBlockWithSuccess(PropertyListSuccess success, Failure failure) {
    NKSetParsedCompletion(
        this, processingQueue(), [](NKPropertyListRequestOperation* op) { return op->responsePropertyList(); },
        [success](NKPropertyListRequestOperation* op, const std::optional<Value>& plist) {
            if (success) success(op, plist);
        },
        std::move(failure));
}

void NKPropertyListRequestOperation::setCompletionBlockWithAnySuccess(AnySuccess success, Failure failure) {
    setCompletionBlockWithSuccess(
        success ? PropertyListSuccess([success](NKPropertyListRequestOperation* op, const std::optional<Value>& v) {
            success(op, v ? NKResponseObject(*v) : NKResponseObject());
        })
                : PropertyListSuccess(),
        std::move(failure));
}

NKPropertyListRequestOperation* NKPropertyListRequestOperation::propertyListRequestOperationWithRequest(
    URLRequest* request, RequestSuccess success, RequestFailure failure) {
    auto* op = makeAutoreleased<NKPropertyListRequestOperation>(
        [&](NKPropertyListRequestOperation& o) { return o.initWithRequest(request); });
    if (!op) return nullptr;
    op->setCompletionBlockWithSuccess(
        PropertyListSuccess([success](NKPropertyListRequestOperation* op, const std::optional<Value>& v) {
            if (success) success(op->request(), op->response(), v);
        }),
        [failure](NKHTTPRequestOperation* op, const Error& e) {
            // Since a failed parse is not remembered as final, this call parses the body again, on
            // the failure queue, after a parse error. After a failed transfer it may be the first
            // parse, giving the handler a property list that came with the error.
            if (failure)
                failure(op->request(), op->response(), e,
                        static_cast<NKPropertyListRequestOperation*>(op)->responsePropertyList());
        });
    return op;
}
