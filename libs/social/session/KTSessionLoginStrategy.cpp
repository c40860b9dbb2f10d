/*
 * Picks a way to log a session in and starts it. Each strategy first tests the flags in the shared
 * params and, for some, what the device supports; it returns false to decline, or hands the login
 * to the session. The app-switching strategy runs two others in turn, the Kith app and then the
 * browser. The web-based ones write a client state into the shared web params just before the
 * session reads them. True means the login was handed over, not that the user is logged in.
 */
#include "social/session/KTSessionLoginStrategy.h"

#include "social/core/KTUtility.h"
#include "social/session/KTSession.h"
#include "social/session/KTSessionUtility.h"

namespace {

// The client state that comes back with the answer: which method ran, and
// the logger that ties the start and the end of the login together.
void addClientState(KTSessionLoginStrategyParams* params, KTSession* session, KTSessionAuthLogger* logger,
                    const std::string& method) {
    // Assigning the key replaces an earlier attempt's state, so the answer names the method that
    // ran last. Without a logger the ID is an empty string.
    params->webParams()["state"] = session->jsonClientStateWithDictionary(
        platform::Value::Dictionary{{"3_method", method}, {"0_auth_logger_id", logger ? logger->ID() : ""}});
}

}  // namespace

bool KTSessionSystemLoginStategy::tryPerformAuthorizeWithParams(KTSessionLoginStrategyParams* params,
                                                                KTSession* session, KTSessionAuthLogger* logger) {
    // Looked up before any test can return, so the logger gets the value even when this strategy
    // declines.
    const bool available = KTUtility::isSystemAccountStoreAvailable();
    if (logger) logger->addExtrasForNextEvent(platform::Value::Dictionary{{"systemAccountStoreAvailable", available}});
    if (!params->tryIntegratedAuth()) return false;
    // Reauthorizing must stay with the account type that logged in: a session opened through the
    // browser is declined here even if the system store is available.
    if (params->isReauthorize()) {
        if (session->loginType() != KTSessionLoginTypeSystemAccount || !available) return false;
    } else if (!available) {
        return false;
    }
    session->authorizeUsingSystemAccountStore(params->permissions(), params->defaultAudience(),
                                              params->isReauthorize());
    return true;
}

bool KTSessionAppSwitchingLoginStategy::tryPerformAuthorizeWithParams(KTSessionLoginStrategyParams* params,
                                                                      KTSession* session, KTSessionAuthLogger* logger) {
    const bool multitasking = KTUtility::isMultitaskingSupported();
    const bool registered = session->isURLSchemeRegistered();
    if (logger)
        logger->addExtrasForNextEvent(platform::Value::Dictionary{{"isMultitaskingSupported", multitasking},
                                                                  {"isURLSchemeRegistered", registered}});
    if (!multitasking || !registered) return false;
    KTSessionKithAppWebLoginStategy app;
    KTSessionSafariLoginStategy browser;
    // Order matters: the browser is tried only if the app attempt returns false.
    for (KTSessionLoginStrategy* inner :
         {static_cast<KTSessionLoginStrategy*>(&app), static_cast<KTSessionLoginStrategy*>(&browser)}) {
        if (inner->tryPerformAuthorizeWithParams(params, session, logger)) {
            // Taken now because both inner strategies are locals that end with this call.
            _methodName = inner->methodName();
            return true;
        }
    }
    // Reached only when both attempts declined, so no login type is left pending for an open-URL
    // callback.
    session->setLoginTypeOfPendingOpenUrlCallback(KTSessionLoginTypeNone);
    return false;
}

bool KTSessionKithAppWebLoginStategy::tryPerformAuthorizeWithParams(KTSessionLoginStrategyParams* params,
                                                                    KTSession* session, KTSessionAuthLogger* logger) {
    if (!params->tryKTAppAuth()) return false;
    addClientState(params, session, logger, methodName());
    // A false from the session passes to the app-switching loop, which then moves on to the
    // browser.
    return session->authorizeUsingKithApplication(params->webParams());
}

bool KTSessionSafariLoginStategy::tryPerformAuthorizeWithParams(KTSessionLoginStrategyParams* params,
                                                                KTSession* session, KTSessionAuthLogger* logger) {
    if (!params->trySafariAuth()) return false;
    addClientState(params, session, logger, methodName());
    return session->authorizeUsingSafari(params->webParams());
}

bool KTSessionInlineWebViewLoginStategy::tryPerformAuthorizeWithParams(KTSessionLoginStrategyParams* params,
                                                                       KTSession* session,
                                                                       KTSessionAuthLogger* logger) {
    if (!params->tryFallback()) return false;
    addClientState(params, session, logger, methodName());
    // Nothing is checked after this call, so a page that fails to open still counts as handled.
    session->authorizeUsingLoginDialog(params->webParams());
    return true;
}
