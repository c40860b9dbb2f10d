// An HTTP request operation whose reply body becomes a property list (XML or
// binary), parsed once on first demand on the class's processing queue.
#pragma once

#include "NKHTTPRequestOperation.h"
#include "platform/foundation/PropertyList.h"

inline constexpr const char* kNKPropertyListRequestProcessingQueueLabel =
    NK_NETWORKING_PREFIX ".networking.property-list-request.processing";

class NKPropertyListRequestOperation : public NKHTTPRequestOperation {
public:
    NK_OPERATION_CLASS_BODY(NKPropertyListRequestOperation)

    using PropertyListSuccess =
        std::function<void(NKPropertyListRequestOperation*, const std::optional<platform::Value>&)>;
    using RequestSuccess =
        std::function<void(platform::URLRequest*, platform::URLResponse*, const std::optional<platform::Value>&)>;
    using RequestFailure = std::function<void(platform::URLRequest*, platform::URLResponse*, const platform::Error&,
                                              const std::optional<platform::Value>&)>;

    // Autoreleased.
    static NKPropertyListRequestOperation* propertyListRequestOperationWithRequest(platform::URLRequest* request,
                                                                                   RequestSuccess success,
                                                                                   RequestFailure failure);

    bool initWithRequest(platform::URLRequest* request) override;

    // The parsed body; a failed parse leaves it empty and is tried again on
    // the next demand.
    std::optional<platform::Value> responsePropertyList() const;
    std::optional<platform::Error> propertyListError() const;
    // The form the parser found.
    std::optional<platform::PropertyListFormat> propertyListFormat() const;
    std::uint64_t propertyListReadOptions() const { return _propertyListReadOptions; }
    void setPropertyListReadOptions(std::uint64_t options) { _propertyListReadOptions = options; }
    std::optional<platform::Error> error() const override;

    using NKHTTPRequestOperation::setCompletionBlockWithSuccess;
    void setCompletionBlockWithSuccess(PropertyListSuccess success, Failure failure);
    void setCompletionBlockWithAnySuccess(AnySuccess success, Failure failure) override;

    static platform::DispatchQueue* processingQueue();

private:
    mutable std::optional<platform::Value> _responsePropertyList;
    mutable std::optional<platform::Error> _propertyListError;
    mutable std::optional<platform::PropertyListFormat> _propertyListFormat;
    std::atomic<std::uint64_t> _propertyListReadOptions{0};
};
