/*
 * Builds the effective handler of a request by wrapping the caller's handler according to the
 * behaviour mask. When an outcome arrives it enters the outermost wrapper, which either hands the
 * request to the connection's retry manager and returns, or passes the outcome to the handler
 * inside it. A request that is handed over is silent towards its caller until the manager delivers
 * a later outcome. The wrappers share the request's record, which keeps the original outcome and
 * the retry count, and the manager, which gathers the alert message, the session and the state for
 * the whole connection.
 */
#include "social/session/KTRequestMetadata.h"

#include <cstdio>

#include "social/network/KTErrorUtility.h"
#include "social/session/KTAppEvents.h"
#include "social/session/KTRequestConnection.h"
#include "social/session/KTRequestConnectionRetryManager.h"
#include "social/session/KTSession.h"

namespace {

void logHandledEvent(const char* eventName, bool handled, KTRequest* request,
                     const std::optional<std::string>& reason = std::nullopt) {
    // A request without a graph path is logged with an empty path.
    platform::Value::Dictionary parameters{{"handled", handled ? "1" : "0"},
                                           {"request_path", request->graphPath().value_or("")}};
    if (reason) parameters["reason"] = *reason;
    KTAppEvents::logImplicitEvent(eventName, std::nullopt, parameters, request->session());
}

// The connection's record of the request, with its first outcome kept.
KTRequestMetadata* recordFirstOutcome(KTRequestConnection* connection, KTRequest* request, const KTGraphValue& result,
                                      const std::optional<platform::Error>& error) {
    // Gives null without a connection or a record for the request; the retry and reconnect
    // wrappers then cannot hand the request over.
    KTRequestMetadata* metadata = connection ? connection->getRequestMetadata(request) : nullptr;
    if (metadata) {
        // Result and error are each stored only while still empty. Nested wrappers call this in
        // turn with the same outcome, and the repeated calls change nothing.
        if (!metadata->originalError()) metadata->setOriginalError(error);
        if (metadata->originalResult().isNull()) metadata->setOriginalResult(result);
    }
    return metadata;
}

// The retry manager is free unless it was told to deliver the first outcomes.
bool isFree(KTRequestConnectionRetryManager* manager) {
    // A missing manager counts as not free, so callers may use the manager without a further null
    // test once this returns true.
    return manager && manager->state() != KTRequestConnectionRetryManagerStateAbortRetries;
}

}  // namespace

bool KTRequestMetadata::initWithRequest(KTRequest* request, KTRequestHandler handler,
                                        const std::optional<platform::Value::Dictionary>& batchParameters,
                                        int behavior) {
    _request = request;
    // Copied here before the parameter is moved from below; this copy stays unwrapped for the
    // repair paths of the retry manager.
    _originalCompletionHandler = handler;
    _batchParameters = batchParameters;
    _behavior = behavior;
    _completionHandler = std::move(handler);
    // Read once, before any wrapping. The reconnect wrapper sets the flag to false as it is made,
    // so testing it again for each wrapper would lose the alert and the retry.
    if (request && request->canCloseSessionOnError()) {
        // The innermost wrapper is made first. With a mask of 7 a transient failure meets the
        // retry wrapper first, which returns without reaching the alert wrapper, so the user sees
        // no message for a failure that is about to be retried.
        if (behavior & KTRequestConnectionErrorBehaviorReconnectSession)
            _completionHandler = KTRequestHandlerFactory::handlerThatReconnects(_completionHandler, request);
        if (behavior & KTRequestConnectionErrorBehaviorAlertUser)
            _completionHandler = KTRequestHandlerFactory::handlerThatAlertsUser(_completionHandler, request);
        if (behavior & KTRequestConnectionErrorBehaviorRetry)
            _completionHandler = KTRequestHandlerFactory::handlerThatRetries(_completionHandler, request);
    }
    return true;
}

void KTRequestMetadata::invokeCompletionHandlerForConnection(KTRequestConnection* connection,
                                                             const KTGraphValue& result,
                                                             const std::optional<platform::Error>& error) {
    if (_completionHandler) {
        KTRequestHandler handler = _completionHandler;  // the handler may replace itself
        handler(connection, result, error);
    }
}

std::string KTRequestMetadata::description() const {
    char head[96];
    std::snprintf(head, sizeof head, "<KTRequestMetadata: %p, batchParameters: ", static_cast<const void*>(this));
    char handler[64];
    // Prints the address of the handler field, not of a function; it only tells whether a handler
    // is set.
    std::snprintf(handler, sizeof handler, ", completionHandler: %p, request: ",
                  _completionHandler ? static_cast<const void*>(&_completionHandler) : nullptr);
    return std::string(head) + (_batchParameters ? platform::Value(*_batchParameters).description() : "(null)") +
           handler + (_request ? _request->description() : "(null)") + ">";
}

KTRequestHandler KTRequestHandlerFactory::handlerThatRetries(KTRequestHandler handler, KTRequest* request) {
    // The returned handler holds its own count on the request, so the request lives as long as the
    // handler does.
    platform::Ref<KTRequest> kept(request);
    return [handler, kept](KTRequestConnection* connection, const KTGraphValue& result,
                           const std::optional<platform::Error>& error) {
        KTRequestMetadata* metadata = recordFirstOutcome(connection, kept, result, error);
        KTRequestConnectionRetryManager* manager = connection ? connection->retryManager() : nullptr;
        // The count limits each record to one retry: at the first transient failure 0 < 1 holds
        // and the count becomes 1; at the second 1 < 1 fails and the outcome goes on to the inner
        // handler.
        if (metadata && isFree(manager) && error &&
            KTErrorUtility::errorCategoryForError(*error) == KTErrorCategoryRetry && metadata->retryCount() < 1) {
            metadata->setRetryCount(metadata->retryCount() + 1);
            manager->addRequestMetadata(metadata);
            logHandledEvent("kt_request_errorbehavior_retry", true, kept);
            return;
        }
        // A success is passed on without an event; only failures are logged as not handled.
        if (error) logHandledEvent("kt_request_errorbehavior_retry", false, kept);
        if (handler) handler(connection, result, error);
    };
}

KTRequestHandler KTRequestHandlerFactory::handlerThatAlertsUser(KTRequestHandler handler, KTRequest* request) {
    platform::Ref<KTRequest> kept(request);
    return [handler, kept](KTRequestConnection* connection, const KTGraphValue& result,
                           const std::optional<platform::Error>& error) {
        recordFirstOutcome(connection, kept, result, error);
        KTRequestConnectionRetryManager* manager = connection ? connection->retryManager() : nullptr;
        // Empty both when there is no error and when the error has no message for the user, so the
        // one test below covers both.
        const std::string message = error ? KTErrorUtility::userMessageForError(*error).value_or("") : "";
        if (isFree(manager) && !message.empty()) {
            logHandledEvent("kt_request_errorbehavior_alert", true, kept);
            // The manager has room for one message: when several requests fail, the last message
            // set is the one shown. The outcome is still passed inwards, so the reconnect wrapper
            // can ask for a repair that follows the alert.
            manager->setAlertMessage(message);
        } else if (error) {
            logHandledEvent("kt_request_errorbehavior_alert", false, kept);
        }
        if (handler) handler(connection, result, error);
    };
}

KTRequestHandler KTRequestHandlerFactory::handlerThatReconnects(KTRequestHandler handler, KTRequest* request) {
    // The wrapper decides whether the session is closed, not the connection.
    request->setCanCloseSessionOnError(false);
    platform::Ref<KTRequest> kept(request);
    return [handler, kept](KTRequestConnection* connection, const KTGraphValue& result,
                           const std::optional<platform::Error>& error) {
        KTRequestMetadata* metadata = recordFirstOutcome(connection, kept, result, error);
        KTRequestConnectionRetryManager* manager = connection ? connection->retryManager() : nullptr;
        const bool mustReopen =
            error && KTErrorUtility::errorCategoryForError(*error) == KTErrorCategoryAuthenticationReopenSession;
        // Stays in force when the error is of another category, and also when the session is
        // missing or not open.
        std::string reason = "category";
        KTSession* session = kept->session();
        if (metadata && error && isFree(manager) && mustReopen) {
            int code = 0, subcode = 0;
            KTErrorUtility::kterrorGetCodeValueForError(*error, 0, &code, &subcode);
            // Errors with these two subcodes are not repaired; they go on to the code below, which
            // closes the session.
            if (subcode == 458 || subcode == 464) {
                reason = "subcode";
            } else if (session && session->isOpen()) {
                // The first failing request claims the manager's one session slot. Later requests
                // on the same session join the repair, while a request on another session is
                // reported as "different_session" and falls through to its handler.
                if (!manager->sessionToReconnect()) manager->setSessionToReconnect(session);
                bool tryIt = true;
                if (session->loginType() == KTSessionLoginTypeSystemAccount) {
                    // The platform has no system account whose access could be
                    // asked for without a user interface.
                    reason = "ios_disabled";
                    tryIt = false;
                }
                if (tryIt) {
                    if (manager->sessionToReconnect() == session) {
                        logHandledEvent("kt_request_errorbehavior_reconnect", true, kept);
                        manager->setSessionToReconnect(session);
                        manager->addRequestMetadata(metadata);
                        // Changes the state for the whole batch: requests already collected for a
                        // plain retry now wait for the repair too.
                        manager->setState(KTRequestConnectionRetryManagerStateRepairSession);
                        return;
                    }
                    reason = "different_session";
                }
            }
        }
        if (error) logHandledEvent("kt_request_errorbehavior_reconnect", false, kept, reason);
        if (handler) {
            // The flag was off only while the wrapper was in charge; it is restored before the
            // caller's handler sees the request.
            kept->setCanCloseSessionOnError(true);
            // Done before the handler runs, which therefore finds the session closed and the
            // stored token gone.
            if (mustReopen && session) session->closeAndClearTokenInformation(error);
            handler(connection, result, error);
        }
    };
}
