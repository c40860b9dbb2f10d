// The record a request travels in inside a request connection: the request,
// its batch parameters, its error behaviour and two handlers, the caller's
// and the effective one. The effective handler may be wrapped by the
// handlers of KTRequestHandlerFactory, which retry once, set an alert
// message or repair the session. The wrappers do not act themselves: they
// hand the request to the connection's retry manager, which acts after every
// handler of the connection has run.
//
// Wrapping order (outermost first) for a request that may close its session:
//   retry (bit 1) -> alert user (bit 2) -> reconnect session (bit 4) -> caller's handler
// A request that may not close its session (such as the permissions refresh)
// gets no wrapper whatever its mask.
#pragma once

#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"
#include "social/session/KTRequest.h"

class KTRequestMetadata : public platform::Object {
public:
    bool initWithRequest(KTRequest* request, KTRequestHandler handler,
                         const std::optional<platform::Value::Dictionary>& batchParameters, int behavior);

    // Calls the effective handler, when there is one.
    void invokeCompletionHandlerForConnection(KTRequestConnection* connection, const KTGraphValue& result,
                                              const std::optional<platform::Error>& error);

    int behavior() const { return _behavior; }
    int retryCount() const { return _retryCount; }
    void setRetryCount(int count) { _retryCount = count; }
    KTRequest* request() const { return _request.get(); }
    const KTRequestHandler& completionHandler() const { return _completionHandler; }
    void setCompletionHandler(KTRequestHandler handler) { _completionHandler = std::move(handler); }
    const std::optional<platform::Value::Dictionary>& batchParameters() const { return _batchParameters; }
    const KTRequestHandler& originalCompletionHandler() const { return _originalCompletionHandler; }
    const KTGraphValue& originalResult() const { return _originalResult; }
    void setOriginalResult(const KTGraphValue& result) { _originalResult = result; }
    const std::optional<platform::Error>& originalError() const { return _originalError; }
    void setOriginalError(const std::optional<platform::Error>& error) { _originalError = error; }

    // "<KTRequestMetadata: 0x..., batchParameters: ..., completionHandler: 0x..., request: ...>"
    std::string description() const override;

private:
    int _behavior = 0;
    int _retryCount = 0;
    platform::Ref<KTRequest> _request;
    KTRequestHandler _completionHandler;
    std::optional<platform::Value::Dictionary> _batchParameters;
    KTRequestHandler _originalCompletionHandler;
    KTGraphValue _originalResult;
    std::optional<platform::Error> _originalError;
};

// The error-behaviour wrappers. Each returns a new handler that captures the
// request and the wrapped handler (which may be empty). Every wrapper logs an
// implicit app event with "handled" ("1" or "0") and "request_path".
class KTRequestHandlerFactory {
public:
    KTRequestHandlerFactory() = delete;

    // Hands a transient failure (category retry) to the retry manager once.
    static KTRequestHandler handlerThatRetries(KTRequestHandler handler, KTRequest* request);
    // Gives the retry manager the error's user message to show.
    static KTRequestHandler handlerThatAlertsUser(KTRequestHandler handler, KTRequest* request);
    // Hands an invalid-session failure to the retry manager to repair the
    // session. Sets the request's canCloseSessionOnError to false at once.
    static KTRequestHandler handlerThatReconnects(KTRequestHandler handler, KTRequest* request);
};
