/*
 * Turns the body of a finished HTTP reply into an XML parser that is made lazily, kept, and not
 * run here. Completion blocks, cancel() and the request factory's failure callback all reach it
 * through responseXMLParser(), which fills _responseXMLParser, or _XMLError when memory runs out,
 * both under _lock. The untyped success setter and the factory lead to the typed
 * setCompletionBlockWithSuccess, so callback wiring stays in one place.
 */
#include "NKXMLRequestOperation.h"

#include <new>

#include "NKParsedCompletion.h"

using namespace platform;

NKOperationClass* NKXMLRequestOperation::operationClass() {
    // Kept for the process: requests still finishing on other threads while
    // the program exits read it.
    static NKOperationClass* const c =
        new NKOperationClass("NKXMLRequestOperation", NKHTTPRequestOperation::operationClass(),
                             [] { return Ref<NKHTTPRequestOperation>(make<NKXMLRequestOperation>()); }, std::nullopt,
                             std::set<std::string>{"application/xml", "text/xml"}, {"xml"});
    return c;
}

DispatchQueue* NKXMLRequestOperation::processingQueue() { return DispatchQueue::global(); }

bool NKXMLRequestOperation::initWithRequest(URLRequest* request) {
    if (!NKHTTPRequestOperation::initWithRequest(request)) return false;
    registerForCoding<NKXMLRequestOperation>("NKXMLRequestOperation");
    return true;
}

// Before the operation finishes this returns null and stores nothing, so a later call can still
// make the parser. Holding the lock across check and creation keeps two threads from making one
// each.
Ref<XMLParser> NKXMLRequestOperation::responseXMLParser() const {
    std::lock_guard lock(_lock);
    if (!_responseXMLParser && isFinished()) {
        const Data& body = responseData();
        try {
            if (!body.empty()) _responseXMLParser = make<XMLParser>([&](XMLParser& p) { return p.initWithData(body); });
        } catch (const std::bad_alloc&) {
            // Fails the operation, not the process.
            Ref<URLRequest> request = this->request();
            _XMLError = outOfMemoryError("the XML reply could not be read.", request ? request->url() : "");
        }
    }
    return _responseXMLParser;
}

std::optional<Error> NKXMLRequestOperation::error() const {
    {
        // The inner block releases _lock before the inherited error() runs. _XMLError is set only
        // by responseXMLParser(), so a memory failure shows here once something has asked for the
        // parser.
        std::lock_guard lock(_lock);
        if (_XMLError) return _XMLError;
    }
    return NKHTTPRequestOperation::error();
}

void NKXMLRequestOperation::cancel() {
    NKHTTPRequestOperation::cancel();
    // Clearing the delegate detaches a parser already handed out. On a finished operation with a
    // body, the getter may make the parser right here.
    if (Ref<XMLParser> parser = responseXMLParser()) parser->setDelegate(nullptr);
}

void NKXMLRequestOperation::setCompletionBlockWithSuccess(XMLSuccess success, Failure failure) {
    NKSetParsedCompletion(
        this, processingQueue(), [](NKXMLRequestOperation* op) { return op->responseXMLParser(); },
        [success](NKXMLRequestOperation* op, const Ref<XMLParser>& parser) {
            if (success) success(op, parser.get());
        },
        std::move(failure));
}

void NKXMLRequestOperation::setCompletionBlockWithAnySuccess(AnySuccess success, Failure failure) {
    // An empty success is passed on as an empty XMLSuccess, because a wrapper around it would test
    // as set and throw std::bad_function_call when invoked.
    setCompletionBlockWithSuccess(success ? XMLSuccess([success](NKXMLRequestOperation* op, XMLParser* parser) {
                                      success(op, NKResponseObject(Ref<XMLParser>(parser)));
                                  })
                                          : XMLSuccess(),
                                  std::move(failure));
}

NKXMLRequestOperation* NKXMLRequestOperation::XMLParserRequestOperationWithRequest(URLRequest* request,
                                                                                   RequestSuccess success,
                                                                                   RequestFailure failure) {
    auto* op =
        makeAutoreleased<NKXMLRequestOperation>([&](NKXMLRequestOperation& o) { return o.initWithRequest(request); });
    if (!op) return nullptr;
    op->setCompletionBlockWithSuccess(XMLSuccess([success](NKXMLRequestOperation* op, XMLParser* parser) {
                                          if (success) success(op->request(), op->response(), parser);
                                      }),
                                      [failure](NKHTTPRequestOperation* op, const Error& e) {
                                          // The cast holds because this block is set on the
                                          // NKXMLRequestOperation made above. The parser can be
                                          // null, for instance when the reply had no body.
                                          if (failure)
                                              failure(op->request(), op->response(), e,
                                                      static_cast<NKXMLRequestOperation*>(op)->responseXMLParser());
                                      });
    return op;
}
