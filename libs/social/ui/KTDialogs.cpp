/*
 * Presents share, message and like dialogs in the network's applications and tells beforehand
 * whether that can be done. The short overloads fill what the caller left out with nothing, build
 * a params object and hand it to the fuller ones. A bridge scheme is then looked up, which settles
 * the application to call; the shared steps validate the params, turn them into arguments and send
 * them as an app call whose reply reaches the caller's handler. A null call means that nothing was
 * sent. The share sheet methods and the older front over them end in a refusal, as the platform
 * has no sheet.
 */
#include "social/ui/KTDialogs.h"

#include "platform/foundation/DispatchQueue.h"
#include "social/core/KTSettings.h"
#include "social/deviceapi/KTAppBridge.h"
#include "social/session/KTAppEvents.h"
#include "social/session/KTSession.h"

namespace {

constexpr const char* kOutcome = "kt_dialog_outcome";

// Only the exact value 0 counts as unrestricted here, while
// cancelAppCallBecauseOfRestrictedTreatment acts on the exact value 1.
bool unrestricted() { return KTSettings::restrictedTreatment() == 0; }

// `dispatched` tells whether an app call was handed to the bridge, so "Completed" is logged before
// the user has answered the dialog and says nothing of what they chose there. The outcome travels
// as the event's one parameter, under kOutcome.
void logOutcome(const std::string& eventName, bool dispatched) {
    KTAppEvents::logImplicitEvent(
        eventName, std::nullopt, platform::Value::Dictionary{{kOutcome, dispatched ? "Completed" : "Failed"}}, nullptr);
}

// The object comes back autoreleased: the caller has nothing to release, and code that needs it
// beyond the current pool must retain it. The same holds for photoParams and storyParams.
KTLinkShareParams* linkParams(const std::optional<platform::URL>& link, const std::optional<std::string>& name,
                              const std::optional<std::string>& caption, const std::optional<std::string>& description,
                              const std::optional<platform::URL>& picture) {
    return platform::makeAutoreleased<KTLinkShareParams>(
        [&](KTLinkShareParams& p) { return p.initWithLink(link, name, caption, description, picture); });
}

// The list is taken by value and moved into the params, so a caller that moves its own list in
// pays for no copy on the way.
KTPhotoParams* photoParams(std::vector<KTAppBridgeValue> photos) {
    return platform::makeAutoreleased<KTPhotoParams>(
        [&](KTPhotoParams& p) { return p.initWithPhotos(std::move(photos)); });
}

// The three values pass through unchecked, missing ones included; the validate() call in
// presentShareDialogWithStoryActionParams is where a bad set is turned down.
KTStoryActionParams* storyParams(std::optional<KTAppBridgeValue::Dictionary> action,
                                 const std::optional<std::string>& actionType,
                                 const std::optional<std::string>& previewPropertyName) {
    return platform::makeAutoreleased<KTStoryActionParams>(
        [&](KTStoryActionParams& p) { return p.initWithAction(std::move(action), actionType, previewPropertyName); });
}

}  // namespace

// Availability.

bool KTDialogs::canPresentShareDialogWithParams(const KTLinkShareParams* params) {
    // The scheme pointer becomes the answer: one that was found gives true, null gives false. True
    // does not promise a dialog, since presenting also validates the params and needs an app call,
    // and either step can still end it.
    return unrestricted() && KTAppBridgeScheme::bridgeSchemeForKTAppForShareDialogParams(params);
}
bool KTDialogs::canPresentShareDialogWithPhotos() {
    return unrestricted() && KTAppBridgeScheme::bridgeSchemeForKTAppForShareDialogPhotos();
}
bool KTDialogs::canPresentShareDialogWithStoryActionParams(const KTStoryActionParams* params) {
    return unrestricted() && KTAppBridgeScheme::bridgeSchemeForKTAppForStoryActionShareDialogParams(params);
}
bool KTDialogs::canPresentLikeDialog() { return unrestricted() && KTAppBridgeScheme::bridgeSchemeForKTAppForLike(); }
// The three message checks rest on the messenger's scheme alone. The restricted treatment plays no
// part in them, nor in the presentMessageDialog methods.
bool KTDialogs::canPresentMessageDialogWithParams(const KTLinkShareParams* params) {
    return KTAppBridgeScheme::bridgeSchemeForKTMessengerForShareDialogParams(params);
}
bool KTDialogs::canPresentMessageDialogWithPhotos() {
    return KTAppBridgeScheme::bridgeSchemeForKTMessengerForShareDialogPhotos();
}
bool KTDialogs::canPresentMessageDialogWithStoryActionParams(const KTStoryActionParams* params) {
    return KTAppBridgeScheme::bridgeSchemeForKTMessengerForStoryActionShareDialogParams(params);
}
bool KTDialogs::canPresentOSIntegratedShareDialogWithSession(KTSession*) {
    // The platform has no share sheet.
    return false;
}

// Share dialog.

KTAppCall* KTDialogs::presentShareDialogWithParams(KTLinkShareParams* params, const KTDialogClientState& clientState,
                                                   KTDialogAppCallCompletionHandler handler) {
    // The treatment is looked at before any scheme, so a restricted application gets null at once,
    // its handler hears of it later, and no outcome is logged.
    if (cancelAppCallBecauseOfRestrictedTreatment(handler)) return nullptr;
    // The scheme may be null here; the four-argument overload deals with that and logs the
    // failure.
    return presentShareDialogWithParams(static_cast<KTDialogsParams*>(params),
                                        KTAppBridgeScheme::bridgeSchemeForKTAppForShareDialogParams(params),
                                        clientState, handler);
}
KTAppCall* KTDialogs::presentShareDialogWithLink(const std::optional<platform::URL>& link,
                                                 KTDialogAppCallCompletionHandler handler) {
    // The five nothings stand for name, caption, description, picture and client state, in that
    // order.
    return presentShareDialogWithLink(link, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                      std::move(handler));
}
KTAppCall* KTDialogs::presentShareDialogWithLink(const std::optional<platform::URL>& link,
                                                 const std::optional<std::string>& name,
                                                 KTDialogAppCallCompletionHandler handler) {
    return presentShareDialogWithLink(link, name, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                      std::move(handler));
}
KTAppCall* KTDialogs::presentShareDialogWithLink(const std::optional<platform::URL>& link,
                                                 const std::optional<std::string>& name,
                                                 const std::optional<std::string>& caption,
                                                 const std::optional<std::string>& description,
                                                 const std::optional<platform::URL>& picture,
                                                 const KTDialogClientState& clientState,
                                                 KTDialogAppCallCompletionHandler handler) {
    // The params are built before the restricted treatment is checked, as that check belongs to
    // presentShareDialogWithParams; building them sends nothing.
    return presentShareDialogWithParams(linkParams(link, name, caption, description, picture), clientState,
                                        std::move(handler));
}
KTAppCall* KTDialogs::presentShareDialogWithPhotoParams(KTPhotoParams* params, const KTDialogClientState& clientState,
                                                        KTDialogAppCallCompletionHandler handler) {
    // Same order as for links: treatment first, then the scheme. The photo lookup takes no params,
    // so the answer does not depend on which photos are shared.
    if (cancelAppCallBecauseOfRestrictedTreatment(handler)) return nullptr;
    return presentShareDialogWithParams(params, KTAppBridgeScheme::bridgeSchemeForKTAppForShareDialogPhotos(),
                                        clientState, handler);
}
KTAppCall* KTDialogs::presentShareDialogWithPhotos(std::vector<KTAppBridgeValue> photos,
                                                   KTDialogAppCallCompletionHandler handler) {
    return presentShareDialogWithPhotos(std::move(photos), std::nullopt, std::move(handler));
}
KTAppCall* KTDialogs::presentShareDialogWithPhotos(std::vector<KTAppBridgeValue> photos,
                                                   const KTDialogClientState& clientState,
                                                   KTDialogAppCallCompletionHandler handler) {
    // Each overload moves the photos and the handler on to the next, so the caller's list is used
    // up after the call.
    return presentShareDialogWithPhotoParams(photoParams(std::move(photos)), clientState, std::move(handler));
}
KTAppCall* KTDialogs::presentShareDialogWithStoryActionParams(KTStoryActionParams* params,
                                                              const KTDialogClientState& clientState,
                                                              KTDialogAppCallCompletionHandler handler) {
    // The lookup is given the story params themselves, so the scheme found can depend on the
    // action being shared. It must be done again for each params object and not kept from an
    // earlier one.
    if (cancelAppCallBecauseOfRestrictedTreatment(handler)) return nullptr;
    return presentShareDialogWithStoryActionParams(
        params, KTAppBridgeScheme::bridgeSchemeForKTAppForStoryActionShareDialogParams(params), clientState, handler);
}
KTAppCall* KTDialogs::presentShareDialogWithStoryAction(std::optional<KTAppBridgeValue::Dictionary> action,
                                                        const std::optional<std::string>& actionType,
                                                        const std::optional<std::string>& previewPropertyName,
                                                        KTDialogAppCallCompletionHandler handler) {
    // The nothing before the handler is the client state.
    return presentShareDialogWithStoryAction(std::move(action), actionType, previewPropertyName, std::nullopt,
                                             std::move(handler));
}
KTAppCall* KTDialogs::presentShareDialogWithStoryAction(std::optional<KTAppBridgeValue::Dictionary> action,
                                                        const std::optional<std::string>& actionType,
                                                        const std::optional<std::string>& previewPropertyName,
                                                        const KTDialogClientState& clientState,
                                                        KTDialogAppCallCompletionHandler handler) {
    return presentShareDialogWithStoryActionParams(storyParams(std::move(action), actionType, previewPropertyName),
                                                   clientState, std::move(handler));
}

// Message dialog: the messenger takes the content only, no tags, place or ref.

KTAppCall* KTDialogs::presentMessageDialogWithParams(KTLinkShareParams* params, const KTDialogClientState& clientState,
                                                     KTDialogAppCallCompletionHandler handler) {
    // The scheme is looked up with the caller's own params, before the reduced copy below is made.
    KTAppBridgeScheme* scheme = KTAppBridgeScheme::bridgeSchemeForKTMessengerForShareDialogParams(params);
    // Without a messenger scheme the method ends silently: the handler is not called and no
    // outcome is logged. The share methods differ in that they pass a null scheme on and have it
    // logged as "Failed".
    if (!scheme) return nullptr;
    // A fresh object takes over just these five fields, so whatever else the caller set stays
    // behind and the caller's object is left unchanged. Null params give an object with all five
    // empty, which then goes to validate() like any other instead of being dereferenced.
    KTLinkShareParams* content =
        linkParams(params ? params->link() : std::nullopt, params ? params->name : std::nullopt,
                   params ? params->caption : std::nullopt, params ? params->linkDescription : std::nullopt,
                   params ? params->picture() : std::nullopt);
    // From here a message takes the same steps as a share. Only the scheme tells them apart: it
    // picks the target application and the name of the logged event.
    return presentShareDialogWithParams(content, scheme, clientState, handler);
}
KTAppCall* KTDialogs::presentMessageDialogWithLink(const std::optional<platform::URL>& link,
                                                   KTDialogAppCallCompletionHandler handler) {
    // As for shares, the nothings are name, caption, description, picture and client state.
    return presentMessageDialogWithLink(link, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                        std::move(handler));
}
KTAppCall* KTDialogs::presentMessageDialogWithLink(const std::optional<platform::URL>& link,
                                                   const std::optional<std::string>& name,
                                                   KTDialogAppCallCompletionHandler handler) {
    return presentMessageDialogWithLink(link, name, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                        std::move(handler));
}
KTAppCall* KTDialogs::presentMessageDialogWithLink(const std::optional<platform::URL>& link,
                                                   const std::optional<std::string>& name,
                                                   const std::optional<std::string>& caption,
                                                   const std::optional<std::string>& description,
                                                   const std::optional<platform::URL>& picture,
                                                   const KTDialogClientState& clientState,
                                                   KTDialogAppCallCompletionHandler handler) {
    return presentMessageDialogWithParams(linkParams(link, name, caption, description, picture), clientState,
                                          std::move(handler));
}
KTAppCall* KTDialogs::presentMessageDialogWithPhotoParams(KTPhotoParams* params, const KTDialogClientState& clientState,
                                                          KTDialogAppCallCompletionHandler handler) {
    KTAppBridgeScheme* scheme = KTAppBridgeScheme::bridgeSchemeForKTMessengerForShareDialogPhotos();
    if (!scheme) return nullptr;
    // Again a fresh object, holding the photos alone. Null params become an empty list, and
    // validate() decides what to make of it.
    return presentShareDialogWithParams(photoParams(params ? params->photos : std::vector<KTAppBridgeValue>{}), scheme,
                                        clientState, handler);
}
KTAppCall* KTDialogs::presentMessageDialogWithPhotos(std::vector<KTAppBridgeValue> photos,
                                                     KTDialogAppCallCompletionHandler handler) {
    return presentMessageDialogWithPhotos(std::move(photos), std::nullopt, std::move(handler));
}
KTAppCall* KTDialogs::presentMessageDialogWithPhotos(std::vector<KTAppBridgeValue> photos,
                                                     const KTDialogClientState& clientState,
                                                     KTDialogAppCallCompletionHandler handler) {
    // The photos end up in two params objects: this one, built from the moved list, and the one
    // presentMessageDialogWithPhotoParams makes from a copy of it.
    return presentMessageDialogWithPhotoParams(photoParams(std::move(photos)), clientState, std::move(handler));
}
KTAppCall* KTDialogs::presentMessageDialogWithStoryActionParams(KTStoryActionParams* params,
                                                                const KTDialogClientState& clientState,
                                                                KTDialogAppCallCompletionHandler handler) {
    KTAppBridgeScheme* scheme = KTAppBridgeScheme::bridgeSchemeForKTMessengerForStoryActionShareDialogParams(params);
    if (!scheme) return nullptr;
    // Unlike links and photos, the story goes on as the caller's own object, not a reduced copy,
    // so the bridgeScheme set further on is written into it.
    return presentShareDialogWithStoryActionParams(params, scheme, clientState, handler);
}
KTAppCall* KTDialogs::presentMessageDialogWithStoryAction(std::optional<KTAppBridgeValue::Dictionary> action,
                                                          const std::optional<std::string>& actionType,
                                                          const std::optional<std::string>& previewPropertyName,
                                                          KTDialogAppCallCompletionHandler handler) {
    return presentMessageDialogWithStoryAction(std::move(action), actionType, previewPropertyName, std::nullopt,
                                               std::move(handler));
}
KTAppCall* KTDialogs::presentMessageDialogWithStoryAction(std::optional<KTAppBridgeValue::Dictionary> action,
                                                          const std::optional<std::string>& actionType,
                                                          const std::optional<std::string>& previewPropertyName,
                                                          const KTDialogClientState& clientState,
                                                          KTDialogAppCallCompletionHandler handler) {
    return presentMessageDialogWithStoryActionParams(storyParams(std::move(action), actionType, previewPropertyName),
                                                     clientState, std::move(handler));
}

// Like dialog: the arguments go as they are; the application checks them.

KTAppCall* KTDialogs::presentLikeDialogWithParams(KTLikeDialogParams* params, const KTDialogClientState& clientState,
                                                  KTDialogAppCallCompletionHandler handler) {
    KTAppBridgeScheme* scheme = KTAppBridgeScheme::bridgeSchemeForKTAppForLike();
    KTAppCall* call = nullptr;
    // There is no validate() step here. A missing scheme or null params leave the call null; the
    // handler is then not called, and the logged "Failed" and the null result are the only signs.
    if (scheme && params) call = dispatch("like", params->dictionaryMethodArgs(), scheme, clientState, handler);
    logOutcome("kt_dialogs_present_like_story", call != nullptr);
    return call;
}

// The steps every share takes.

KTAppCall* KTDialogs::presentShareDialogWithParams(KTDialogsParams* params, KTAppBridgeScheme* scheme,
                                                   const KTDialogClientState& clientState,
                                                   const KTDialogAppCallCompletionHandler& handler) {
    // No scheme means no application to send to. The handler is not called, so the caller has to
    // look at the null result. The event takes a share name here: photo params with a null scheme
    // log "kt_dialogs_present_share_photo" as "Failed".
    if (!scheme) {
        logOutcome(eventNameForParams(params, scheme), false);
        return nullptr;
    }
    KTAppCall* call = nullptr;
    // Past this point `params` must not be null, since validate() is called on it.
    if (std::optional<platform::Error> error = params->validate()) {
        // A validation error reaches the handler before this method returns, with a null call and
        // no results. A caller must therefore be ready to be called back while still inside its
        // own present call, unlike the restricted case, which answers later.
        if (handler) handler(nullptr, std::nullopt, error);
    } else {
        // dispatch can return null as well. That too is logged as "Failed", but without a call to
        // the handler.
        call = dispatch("share", params->dictionaryMethodArgs(), scheme, clientState, handler);
    }
    // Both branches meet here so that every attempt with a scheme logs one outcome, a rejected one
    // after its handler has run.
    logOutcome(eventNameForParams(params, scheme), call != nullptr);
    return call;
}

// Runs the same steps as presentShareDialogWithParams, with two differences: the params are told
// their scheme first, and the method sent is "storyshare" instead of "share".
KTAppCall* KTDialogs::presentShareDialogWithStoryActionParams(KTStoryActionParams* params, KTAppBridgeScheme* scheme,
                                                              const KTDialogClientState& clientState,
                                                              const KTDialogAppCallCompletionHandler& handler) {
    if (!scheme) {
        logOutcome(eventNameForParams(params, scheme), false);
        return nullptr;
    }
    KTAppCall* call = nullptr;
    // Must come before validate() and dictionaryMethodArgs(), so that both work with the scheme
    // this call really uses. It overwrites what an earlier presentation left in the same object,
    // so params shared once and then sent as a message get the messenger's scheme the second time.
    params->bridgeScheme = scheme;  // steers how objects for posting are flattened
    if (std::optional<platform::Error> error = params->validate()) {
        if (handler) handler(nullptr, std::nullopt, error);
    } else {
        call = dispatch("storyshare", params->dictionaryMethodArgs(), scheme, clientState, handler);
    }
    logOutcome(eventNameForParams(params, scheme), call != nullptr);
    return call;
}

// Wraps the method name, its arguments and the client state in dialog data, attaches that to a new
// app call and gives the call to the bridge. The call is returned without waiting for a reply, so
// a non-null result means only that it was handed over.
KTAppCall* KTDialogs::dispatch(const std::string& method, const KTAppBridgeValue::Dictionary& arguments,
                               KTAppBridgeScheme* scheme, const KTDialogClientState& clientState,
                               const KTDialogAppCallCompletionHandler& handler) {
    KTAppCall* call = KTAppCall::appCall();
    if (!call) return nullptr;  // this application's URL scheme is not registered: no reply could come back
    KTDialogsData* data = KTDialogsData::dataWithMethod(method, arguments);
    data->setClientState(clientState);
    // The data has to be attached before the bridge gets the call, as the call is what carries the
    // method and its arguments.
    call->setDialogData(data);
    // Stays empty when the caller gave no handler, so the wrapper below never calls an empty one.
    KTAppCall::Handler done;
    if (handler)
        done = [handler](KTAppCall* answered) {
            // Results and error are read from the call the bridge hands back, not from the one
            // made above. A call that comes back without dialog data gives no results, but its
            // error is still passed on.
            handler(answered, answered->dialogData() ? answered->dialogData()->results() : std::nullopt,
                    answered->error());
        };
    KTAppBridge::sharedInstance()->dispatchDialogAppCall(call, scheme, nullptr, std::move(done));
    return call;
}

// True tells the caller to stop and return null. That holds without a handler too; there is then
// just nobody to notify.
bool KTDialogs::cancelAppCallBecauseOfRestrictedTreatment(const KTDialogAppCallCompletionHandler& handler) {
    if (KTSettings::restrictedTreatment() != 1) return false;
    // The handler is queued on the main queue rather than called here, so a caller on the main
    // thread has its null result before the handler runs. The lambda keeps its own copy, because
    // the reference may be gone by then.
    if (handler)
        platform::DispatchQueue::main()->async(
            [handler] { handler(nullptr, std::nullopt, platform::Error(kKTSDKPrefix, KTErrorDialogRestricted)); });
    return true;
}

// Two questions pick the name: is the scheme a messenger one, and are the params photos, a story
// or neither? Story params with a _KTMAppBridgeScheme give "kt_dialogs_present_message_story"; the
// same params with another scheme give "kt_dialogs_present_share_story". Null is allowed for both,
// since dynamic_cast of a null pointer yields null: null params count as neither, a null scheme as
// a share.
std::string KTDialogs::eventNameForParams(const KTDialogsParams* params, const KTAppBridgeScheme* scheme) {
    const bool photos = dynamic_cast<const KTPhotoParams*>(params) != nullptr;
    const bool story = dynamic_cast<const KTStoryActionParams*>(params) != nullptr;
    if (dynamic_cast<const _KTMAppBridgeScheme*>(scheme))
        return photos  ? "kt_dialogs_present_message_photo"
               : story ? "kt_dialogs_present_message_story"
                       : "kt_dialogs_present_message";
    return photos  ? "kt_dialogs_present_share_photo"
           : story ? "kt_dialogs_present_share_story"
                   : "kt_dialogs_present_share";
}

// The platform share sheet.

platform::Error KTDialogs::createError(const std::string& reason, KTSession* session) {
    // The reason goes into the error's dictionary as a plain value, while the session is an object
    // and is attached separately under its own key. `session` is null when the caller used an
    // overload without one.
    platform::Error error(kKTSDKPrefix, KTErrorDialog, platform::Value::Dictionary{{KTErrorDialogReasonKey(), reason}});
    error.setObject(KTErrorSessionKey, session);
    return error;
}

// The one place where all share sheet calls end. It returns false on both paths, so the handler's
// result is what tells them apart: Cancelled, sent later on the main queue, for a restricted
// application; Error, sent before the method returns, for the unsupported sheet. The view
// controller, text, images and addresses are not used, hence their missing names.
bool KTDialogs::presentOSIntegratedShareDialogModallyFrom(platform::ViewController*, KTSession* session,
                                                          const std::optional<std::string>&,
                                                          const std::vector<platform::Image*>&,
                                                          const std::vector<platform::URL>&,
                                                          KTOSIntegratedShareDialogHandler handler) {
    if (KTSettings::restrictedTreatment() == 1) {
        if (handler)
            platform::DispatchQueue::main()->async([handler] {
                handler(KTOSIntegratedShareDialogResultCancelled,
                        platform::Error(kKTSDKPrefix, KTErrorDialogRestricted));
            });
        return false;
    }
    // No sheet can be made on this platform: the service is not supported.
    if (handler)
        handler(KTOSIntegratedShareDialogResultError,
                createError(std::string(kKTSDKPrefix) + ":DialogNotSupported", session));
    return false;
}
bool KTDialogs::presentOSIntegratedShareDialogModallyFrom(platform::ViewController* viewController,
                                                          const std::optional<std::string>& initialText,
                                                          const std::vector<platform::Image*>& images,
                                                          const std::vector<platform::URL>& urls,
                                                          KTOSIntegratedShareDialogHandler handler) {
    // The null is the session; the error the handler gets then names none.
    return presentOSIntegratedShareDialogModallyFrom(viewController, nullptr, initialText, images, urls,
                                                     std::move(handler));
}
bool KTDialogs::presentOSIntegratedShareDialogModallyFrom(platform::ViewController* viewController,
                                                          const std::optional<std::string>& initialText,
                                                          platform::Image* image,
                                                          const std::optional<platform::URL>& url,
                                                          KTOSIntegratedShareDialogHandler handler) {
    // Turns the single image and address into the lists the full overload takes. A null image or a
    // missing address is left out, so the list is empty and never holds a null entry.
    std::vector<platform::Image*> images;
    if (image) images.push_back(image);
    std::vector<platform::URL> urls;
    if (url) urls.push_back(*url);
    return presentOSIntegratedShareDialogModallyFrom(viewController, nullptr, initialText, images, urls,
                                                     std::move(handler));
}

// The older front.

KTNativeDialogs::Handler KTNativeDialogs::handlerFromHandler(const Handler& handler) {
    // An empty handler has to stay empty. Wrapped in the lambda it would look like a real one,
    // pass the `if (handler)` tests in KTDialogs and then be called with nothing behind it.
    if (!handler) return nullptr;
    return [handler](KTOSIntegratedShareDialogResult result, const std::optional<platform::Error>& error) {
        handler(result, error);
    };
}
bool KTNativeDialogs::presentShareDialogModallyFrom(platform::ViewController* viewController,
                                                    const std::optional<std::string>& initialText,
                                                    platform::Image* image, const std::optional<platform::URL>& url,
                                                    Handler handler) {
    // The result is whatever KTDialogs returns, which is false here; the handler gets its outcome
    // through the wrapper, with the same timing as in KTDialogs.
    return KTDialogs::presentOSIntegratedShareDialogModallyFrom(viewController, initialText, image, url,
                                                                handlerFromHandler(handler));
}
bool KTNativeDialogs::presentShareDialogModallyFrom(platform::ViewController* viewController,
                                                    const std::optional<std::string>& initialText,
                                                    const std::vector<platform::Image*>& images,
                                                    const std::vector<platform::URL>& urls, Handler handler) {
    return KTDialogs::presentOSIntegratedShareDialogModallyFrom(viewController, initialText, images, urls,
                                                                handlerFromHandler(handler));
}
bool KTNativeDialogs::presentShareDialogModallyFrom(platform::ViewController* viewController, KTSession* session,
                                                    const std::optional<std::string>& initialText,
                                                    const std::vector<platform::Image*>& images,
                                                    const std::vector<platform::URL>& urls, Handler handler) {
    // The one overload of this front that takes a session, which ends up attached to the
    // unsupported error.
    return KTDialogs::presentOSIntegratedShareDialogModallyFrom(viewController, session, initialText, images, urls,
                                                                handlerFromHandler(handler));
}
bool KTNativeDialogs::canPresentShareDialogWithSession(KTSession* session) {
    // Asks KTDialogs instead of answering by itself, so both fronts always agree.
    return KTDialogs::canPresentOSIntegratedShareDialogWithSession(session);
}
