// An HTTP request operation whose reply body becomes a JSON value. The body
// is parsed once, on first demand after the operation finished, on the
// class's processing queue; the callback queues receive only the result.
//
//   auto* op = NKJSONRequestOperation::JSONRequestOperationWithRequest(request,
//       [](platform::URLRequest*, platform::URLResponse*, const std::optional<platform::Value>& json) { ... },
//       [](platform::URLRequest*, platform::URLResponse*, const platform::Error&, const
//       std::optional<platform::Value>&) { ... });
#pragma once

#include "NKHTTPRequestOperation.h"

inline constexpr const char* kNKJSONRequestProcessingQueueLabel =
    NK_NETWORKING_PREFIX ".networking.json-request.processing";

class NKJSONRequestOperation : public NKHTTPRequestOperation {
public:
    NK_OPERATION_CLASS_BODY(NKJSONRequestOperation)

    using JSONSuccess = std::function<void(NKJSONRequestOperation*, const std::optional<platform::Value>&)>;
    using RequestSuccess =
        std::function<void(platform::URLRequest*, platform::URLResponse*, const std::optional<platform::Value>&)>;
    using RequestFailure = std::function<void(platform::URLRequest*, platform::URLResponse*, const platform::Error&,
                                              const std::optional<platform::Value>&)>;

    // Autoreleased.
    static NKJSONRequestOperation* JSONRequestOperationWithRequest(platform::URLRequest* request,
                                                                   RequestSuccess success, RequestFailure failure);

    bool initWithRequest(platform::URLRequest* request) override;

    // The parsed body; nothing for an empty body, a body of one space, or
    // one that does not parse (then JSONError says why).
    std::optional<platform::Value> responseJSON() const;
    std::optional<platform::Error> JSONError() const;
    std::uint64_t JSONReadingOptions() const { return _JSONReadingOptions; }
    void setJSONReadingOptions(std::uint64_t options) { _JSONReadingOptions = options; }
    std::optional<platform::Error> error() const override;

    using NKHTTPRequestOperation::setCompletionBlockWithSuccess;
    void setCompletionBlockWithSuccess(JSONSuccess success, Failure failure);
    void setCompletionBlockWithAnySuccess(AnySuccess success, Failure failure) override;

    static platform::DispatchQueue* processingQueue();

    // What the operation makes of a reply: the JSON value (nothing for an
    // empty body or a single space) or the error that kept it from one.
    static std::optional<platform::Value> JSONFromReply(platform::URLResponse* response, const platform::Data& body,
                                                        std::optional<platform::Error>* error);

private:
    mutable bool _parsed = false;
    mutable std::optional<platform::Value> _responseJSON;
    mutable std::optional<platform::Error> _JSONError;
    std::atomic<std::uint64_t> _JSONReadingOptions{0};
};
