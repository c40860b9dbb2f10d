// An HTTP request operation: judges the reply by its status code and content
// type, turns an unacceptable reply into an error of its own domain, resumes
// a paused download with a range request, and calls a success or a failure
// block on chosen queues (the main queue by default), exactly one of them,
// once.
//
//   auto op = platform::make<NKHTTPRequestOperation>([&](auto& o) { return o.initWithRequest(request); });
//   op->setCompletionBlockWithSuccess(
//       [](NKHTTPRequestOperation* op, const platform::Data& body) { ... },
//       [](NKHTTPRequestOperation* op, const platform::Error& error) { ... });
//   queue->addOperation(op);
//
// Which status codes and content types are acceptable is a setting of the
// operation's class (NKOperationClass), which subclasses override and which
// can be widened at run time for a class and the subclasses that do not
// define their own.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "NKURLConnectionOperation.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/XMLParser.h"
#include "platform/ui/Image.h"

class NKHTTPRequestOperation;

inline constexpr const char* kNKNetworkingErrorDomain = "NKNetworkingErrorDomain";
inline constexpr const char* kNKNetworkingOperationFailingURLRequestErrorKey =
    "NKNetworkingOperationFailingURLRequestErrorKey";
inline constexpr const char* kNKNetworkingOperationFailingURLResponseErrorKey =
    "NKNetworkingOperationFailingURLResponseErrorKey";

// What the reply parsers and the request serialisers report bad data with.
inline constexpr const char* kNKCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr std::int64_t kNKPropertyListReadCorruptError = 3840;

// The settings an HTTP request operation class shares among its instances
// (acceptable status codes and content types), and how to make one.
class NKOperationClass {
public:
    using Factory = std::function<platform::Ref<NKHTTPRequestOperation>()>;
    using ContentTypes = std::optional<std::set<std::string>>;  // nothing: every type
    using StatusCodes = std::optional<std::set<int>>;           // nothing: every code

    NKOperationClass(std::string name, const NKOperationClass* superclass, Factory factory, StatusCodes statusCodes,
                     ContentTypes contentTypes, std::set<std::string> pathExtensions = {});

    const std::string& name() const { return _name; }
    const NKOperationClass* superclass() const { return _superclass; }
    bool isSubclassOf(const NKOperationClass* other) const;
    platform::Ref<NKHTTPRequestOperation> makeOperation() const { return _factory(); }

    StatusCodes acceptableStatusCodes() const;
    void addAcceptableStatusCodes(const std::set<int>& codes);
    ContentTypes acceptableContentTypes() const;
    void addAcceptableContentTypes(const std::set<std::string>& types);
    // True when the URL's path extension is one the class recognises, else
    // when the request's "Accept" header names a type the class accepts.
    // The base class takes every request.
    bool canProcessRequest(platform::URLRequest* request) const;

    // The class of that name, once it has registered (first use).
    static NKOperationClass* named(const std::string& name);

private:
    std::string _name;
    const NKOperationClass* _superclass;
    Factory _factory;
    mutable std::mutex _mutex;  // set-up time only, but other threads read
    StatusCodes _statusCodes;
    bool _ownStatusCodes;
    ContentTypes _contentTypes;
    bool _ownContentTypes;
    std::set<std::string> _pathExtensions;
};

// "200-299", "200-201,204".
std::string NKRangesText(const std::set<int>& indexes);

// What a request operation hands its success block, by class.
using NKResponseObject = std::variant<std::monostate, platform::Data, platform::Ref<platform::Image>, platform::Value,
                                      platform::Ref<platform::XMLParser>>;

class NKHTTPRequestOperation : public NKURLConnectionOperation {
public:
    using Success = std::function<void(NKHTTPRequestOperation*, const platform::Data& responseData)>;
    using Failure = std::function<void(NKHTTPRequestOperation*, const platform::Error& error)>;
    using AnySuccess = std::function<void(NKHTTPRequestOperation*, const NKResponseObject& responseObject)>;

    static NKOperationClass* operationClass();
    // The class this operation was made as.
    virtual const NKOperationClass* operationClassOfInstance() const { return operationClass(); }

    bool initWithRequest(platform::URLRequest* request) override;

    void setCompletionBlockWithSuccess(Success success, Failure failure);
    // For callers that take whatever the class makes of the body.
    virtual void setCompletionBlockWithAnySuccess(AnySuccess success, Failure failure);

    bool hasAcceptableStatusCode() const;
    bool hasAcceptableContentType() const;
    std::optional<platform::Error> error() const override;
    std::uint64_t responseStringEncoding() const override;
    // The text encoding of a reply: its charset, else ISO Latin 1 for a
    // "text/..." type with a body, else UTF-8.
    static std::uint64_t stringEncodingForResponse(platform::URLResponse* response, const platform::Data& body);
    void pause() override;

    platform::DispatchQueue* successCallbackQueue() const;
    void setSuccessCallbackQueue(platform::DispatchQueue* queue);
    platform::DispatchQueue* failureCallbackQueue() const;
    void setFailureCallbackQueue(platform::DispatchQueue* queue);
    std::optional<platform::Error> HTTPError() const;
    void setHTTPError(std::optional<platform::Error> error);

    // Class-level settings of this class (see NKOperationClass).
    static NKOperationClass::StatusCodes acceptableStatusCodes() { return operationClass()->acceptableStatusCodes(); }
    static void addAcceptableStatusCodes(const std::set<int>& codes) {
        operationClass()->addAcceptableStatusCodes(codes);
    }
    static NKOperationClass::ContentTypes acceptableContentTypes() {
        return operationClass()->acceptableContentTypes();
    }
    static void addAcceptableContentTypes(const std::set<std::string>& types) {
        operationClass()->addAcceptableContentTypes(types);
    }
    static bool canProcessRequest(platform::URLRequest* request) {
        return operationClass()->canProcessRequest(request);
    }

    // The queues the outcome is handed to (the completion of the
    // operations that parse their reply, NKParsedCompletion.h, too),
    // defaulting to the main queue.
    platform::Ref<platform::DispatchQueue> successQueue() const;
    platform::Ref<platform::DispatchQueue> failureQueue() const;

private:
    platform::Ref<platform::DispatchQueue> _successCallbackQueue;
    platform::Ref<platform::DispatchQueue> _failureCallbackQueue;
    mutable std::optional<platform::Error> _HTTPError;
};

// The class descriptor for a subclass T of NKHTTPRequestOperation.
#define NK_OPERATION_CLASS_BODY(Class)                                                             \
    static NKOperationClass* operationClass();                                                     \
    const NKOperationClass* operationClassOfInstance() const override { return operationClass(); } \
    static NKOperationClass::ContentTypes acceptableContentTypes() {                               \
        return operationClass()->acceptableContentTypes();                                         \
    }                                                                                              \
    static void addAcceptableContentTypes(const std::set<std::string>& types) {                    \
        operationClass()->addAcceptableContentTypes(types);                                        \
    }                                                                                              \
    static bool canProcessRequest(platform::URLRequest* request) {                                 \
        return operationClass()->canProcessRequest(request);                                       \
    }
