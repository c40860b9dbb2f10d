// An HTTP request operation whose reply body becomes an XML parser, ready to
// run: the caller sets its delegate and calls parse().
#pragma once

#include "NKHTTPRequestOperation.h"
#include "platform/foundation/XMLParser.h"

inline constexpr const char* kNKXMLRequestProcessingQueueLabel =
    NK_NETWORKING_PREFIX ".networking.xml-request.processing";

class NKXMLRequestOperation : public NKHTTPRequestOperation {
public:
    NK_OPERATION_CLASS_BODY(NKXMLRequestOperation)

    using XMLSuccess = std::function<void(NKXMLRequestOperation*, platform::XMLParser*)>;
    using RequestSuccess = std::function<void(platform::URLRequest*, platform::URLResponse*, platform::XMLParser*)>;
    using RequestFailure = std::function<void(platform::URLRequest*, platform::URLResponse*, const platform::Error&,
                                              platform::XMLParser*)>;

    // Autoreleased.
    static NKXMLRequestOperation* XMLParserRequestOperationWithRequest(platform::URLRequest* request,
                                                                       RequestSuccess success, RequestFailure failure);

    bool initWithRequest(platform::URLRequest* request) override;
    // Made once on demand after the operation has finished; null without a body.
    platform::Ref<platform::XMLParser> responseXMLParser() const;
    // The failure, or that of a reply whose parser could not be made for
    // want of memory.
    std::optional<platform::Error> error() const override;
    // Cancels, then clears the parser's delegate.
    void cancel() override;

    using NKHTTPRequestOperation::setCompletionBlockWithSuccess;
    void setCompletionBlockWithSuccess(XMLSuccess success, Failure failure);
    void setCompletionBlockWithAnySuccess(AnySuccess success, Failure failure) override;

    static platform::DispatchQueue* processingQueue();

private:
    mutable platform::Ref<platform::XMLParser> _responseXMLParser;
    mutable std::optional<platform::Error> _XMLError;
};
