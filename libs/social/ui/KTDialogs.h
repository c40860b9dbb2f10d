// Sharing through the social network's own applications on the device: the
// share dialog (a link or one to six photos), the story share dialog, the
// message dialog (the same three kinds through the messenger application)
// and the like dialog. Each asks whether it can be presented (an installed
// application of a new enough bridge version, and no restricted treatment),
// and its present operations pack the parameters into an app call that the
// app bridge carries to that application; the reply completes the handler.
//
//   if (KTDialogs::canPresentShareDialogWithParams(params))
//       KTDialogs::presentShareDialogWithParams(params, std::nullopt,
//           [](KTAppCall* call, const auto& results, const auto& error) { ... });
//
// The platform's built-in share sheet does not exist here: its availability
// answers no, and presenting it reports result 2 with a code-7 error.
//
// Every presentation is also logged as an implicit app event with its
// outcome. Main thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/URL.h"
#include "social/deviceapi/KTAppCall.h"
#include "social/deviceapi/KTDialogsParams.h"

// These types appear in this header only as pointers, so forward declarations are enough. A source
// file that reads a member of a session, an image or a view controller must include that type's
// own header.
class KTSession;
namespace platform {
class Image;
class ViewController;
}  // namespace platform

// Code of an error raised because the user is under restricted treatment.
inline constexpr std::int64_t KTErrorDialogRestricted = 15;
// Code of dialog errors (parameters, availability).
inline constexpr std::int64_t KTErrorDialog = 7;

// The handler declared below gets this result first and an optional error second, so it should
// branch on the result and not count on an error being there. The enum is unscoped: its values
// convert to int by themselves and its enumerators are visible wherever this header is included,
// so the long prefix keeps them from clashing.
enum KTOSIntegratedShareDialogResult : int {
    KTOSIntegratedShareDialogResultSucceeded = 0,
    KTOSIntegratedShareDialogResultCancelled = 1,
    KTOSIntegratedShareDialogResultError = 2,
};

using KTDialogAppCallCompletionHandler =
    std::function<void(KTAppCall* call, const std::optional<KTAppBridgeValue::Dictionary>& results,
                       const std::optional<platform::Error>& error)>;
using KTOSIntegratedShareDialogHandler =
    std::function<void(KTOSIntegratedShareDialogResult result, const std::optional<platform::Error>& error)>;
using KTDialogClientState = std::optional<KTAppBridgeValue::Dictionary>;

// The members are all static and the class declares no data, so what belongs to one presentation
// travels in its arguments. The public present operations take either a params object or loose
// values such as a link or photos. Private overloads add the scheme, and dispatch deals in a
// method name and a dictionary. Public operations take the handler by value, private ones by const
// reference, so a private one that needs it after returning must copy it.
class KTDialogs {
public:
    // The check takes its params as const while the matching present operation takes them mutable,
    // so only the check promises by its type to leave them alone. Ask with the object that will be
    // presented: a yes for one set of params is no answer about another.
    static bool canPresentShareDialogWithParams(const KTLinkShareParams* params);
    // No photos are passed in, so a yes cannot vouch for their number. The question is the same
    // for two photos as for seven, and the limit of six has to be met separately.
    static bool canPresentShareDialogWithPhotos();
    static bool canPresentShareDialogWithStoryActionParams(const KTStoryActionParams* params);
    // Takes no KTLikeDialogParams, so the answer can only concern the device and the user, not the
    // object about to be liked.
    static bool canPresentLikeDialog();
    // The message checks mirror the share checks but are separate questions, because a different
    // application has to be installed. A yes from canPresentShareDialogWithParams says nothing
    // about the messenger.
    static bool canPresentMessageDialogWithParams(const KTLinkShareParams* params);
    static bool canPresentMessageDialogWithPhotos();
    static bool canPresentMessageDialogWithStoryActionParams(const KTStoryActionParams* params);
    static bool canPresentOSIntegratedShareDialogWithSession(KTSession* session);

    // Each returns the dispatched call, or null when nothing was dispatched.
    static KTAppCall* presentShareDialogWithParams(KTLinkShareParams* params, const KTDialogClientState& clientState,
                                                   KTDialogAppCallCompletionHandler handler);
    // The overloads of this name are told apart by their number of arguments: two, three and
    // seven. Adding another with one of those counts could make existing calls ambiguous.
    static KTAppCall* presentShareDialogWithLink(const std::optional<platform::URL>& link,
                                                 KTDialogAppCallCompletionHandler handler);
    // The second argument is the name and nothing else. A caller with a caption, a picture or
    // client state needs the seven-argument form, with std::nullopt in the places it does not use.
    static KTAppCall* presentShareDialogWithLink(const std::optional<platform::URL>& link,
                                                 const std::optional<std::string>& name,
                                                 KTDialogAppCallCompletionHandler handler);
    // Name, caption and description have one type and stand side by side, and link and picture
    // share another, so swapping two of them still compiles. Keep this order wherever the values
    // are forwarded.
    static KTAppCall* presentShareDialogWithLink(const std::optional<platform::URL>& link,
                                                 const std::optional<std::string>& name,
                                                 const std::optional<std::string>& caption,
                                                 const std::optional<std::string>& description,
                                                 const std::optional<platform::URL>& picture,
                                                 const KTDialogClientState& clientState,
                                                 KTDialogAppCallCompletionHandler handler);
    static KTAppCall* presentShareDialogWithPhotoParams(KTPhotoParams* params, const KTDialogClientState& clientState,
                                                        KTDialogAppCallCompletionHandler handler);
    // The vector is taken by value: a caller that is done with its photos can move them in, while
    // one that passes a named vector pays for a copy and keeps its own unchanged.
    static KTAppCall* presentShareDialogWithPhotos(std::vector<KTAppBridgeValue> photos,
                                                   KTDialogAppCallCompletionHandler handler);
    // The client state sits between the photos and the handler, so a two-argument call is extended
    // in the middle, not at its end.
    static KTAppCall* presentShareDialogWithPhotos(std::vector<KTAppBridgeValue> photos,
                                                   const KTDialogClientState& clientState,
                                                   KTDialogAppCallCompletionHandler handler);
    static KTAppCall* presentShareDialogWithStoryActionParams(KTStoryActionParams* params,
                                                              const KTDialogClientState& clientState,
                                                              KTDialogAppCallCompletionHandler handler);
    // The action type and the preview property name are adjacent and of one type, so transposed
    // arguments compile. The action is an optional taken by value: a dictionary can be moved in,
    // and std::nullopt also fits the type.
    static KTAppCall* presentShareDialogWithStoryAction(std::optional<KTAppBridgeValue::Dictionary> action,
                                                        const std::optional<std::string>& actionType,
                                                        const std::optional<std::string>& previewPropertyName,
                                                        KTDialogAppCallCompletionHandler handler);
    static KTAppCall* presentShareDialogWithStoryAction(std::optional<KTAppBridgeValue::Dictionary> action,
                                                        const std::optional<std::string>& actionType,
                                                        const std::optional<std::string>& previewPropertyName,
                                                        const KTDialogClientState& clientState,
                                                        KTDialogAppCallCompletionHandler handler);

    // Takes the same params type as the share dialog, so one object can be offered to either
    // application. Ask canPresentMessageDialogWithParams beforehand, not the share check.
    static KTAppCall* presentMessageDialogWithParams(KTLinkShareParams* params, const KTDialogClientState& clientState,
                                                     KTDialogAppCallCompletionHandler handler);
    // These overloads have the same argument counts and order as presentShareDialogWithLink.
    // Change both sets together, or callers can no longer switch dialogs by changing the name
    // alone.
    static KTAppCall* presentMessageDialogWithLink(const std::optional<platform::URL>& link,
                                                   KTDialogAppCallCompletionHandler handler);
    static KTAppCall* presentMessageDialogWithLink(const std::optional<platform::URL>& link,
                                                   const std::optional<std::string>& name,
                                                   KTDialogAppCallCompletionHandler handler);
    static KTAppCall* presentMessageDialogWithLink(const std::optional<platform::URL>& link,
                                                   const std::optional<std::string>& name,
                                                   const std::optional<std::string>& caption,
                                                   const std::optional<std::string>& description,
                                                   const std::optional<platform::URL>& picture,
                                                   const KTDialogClientState& clientState,
                                                   KTDialogAppCallCompletionHandler handler);
    static KTAppCall* presentMessageDialogWithPhotoParams(KTPhotoParams* params, const KTDialogClientState& clientState,
                                                          KTDialogAppCallCompletionHandler handler);
    static KTAppCall* presentMessageDialogWithPhotos(std::vector<KTAppBridgeValue> photos,
                                                     KTDialogAppCallCompletionHandler handler);
    static KTAppCall* presentMessageDialogWithPhotos(std::vector<KTAppBridgeValue> photos,
                                                     const KTDialogClientState& clientState,
                                                     KTDialogAppCallCompletionHandler handler);
    static KTAppCall* presentMessageDialogWithStoryActionParams(KTStoryActionParams* params,
                                                                const KTDialogClientState& clientState,
                                                                KTDialogAppCallCompletionHandler handler);
    // The arguments stand in the order of the share form, with the same two adjacent strings to
    // keep apart.
    static KTAppCall* presentMessageDialogWithStoryAction(std::optional<KTAppBridgeValue::Dictionary> action,
                                                          const std::optional<std::string>& actionType,
                                                          const std::optional<std::string>& previewPropertyName,
                                                          KTDialogAppCallCompletionHandler handler);
    static KTAppCall* presentMessageDialogWithStoryAction(std::optional<KTAppBridgeValue::Dictionary> action,
                                                          const std::optional<std::string>& actionType,
                                                          const std::optional<std::string>& previewPropertyName,
                                                          const KTDialogClientState& clientState,
                                                          KTDialogAppCallCompletionHandler handler);

    // The like dialog has only this form, so the caller must build the params itself. Its check
    // cannot look at them, so a problem in the params can show only when the dialog is presented.
    static KTAppCall* presentLikeDialogWithParams(KTLikeDialogParams* params, const KTDialogClientState& clientState,
                                                  KTDialogAppCallCompletionHandler handler);

    // The platform share sheet: true when it was presented (never, here).
    static bool presentOSIntegratedShareDialogModallyFrom(platform::ViewController* viewController, KTSession* session,
                                                          const std::optional<std::string>& initialText,
                                                          const std::vector<platform::Image*>& images,
                                                          const std::vector<platform::URL>& urls,
                                                          KTOSIntegratedShareDialogHandler handler);
    // The third argument chooses between this overload and the next one: a vector of images lands
    // here, a single image pointer there. The returned bool and the handler report the same
    // attempt, so a caller that acts on both would handle one failure twice.
    static bool presentOSIntegratedShareDialogModallyFrom(platform::ViewController* viewController,
                                                          const std::optional<std::string>& initialText,
                                                          const std::vector<platform::Image*>& images,
                                                          const std::vector<platform::URL>& urls,
                                                          KTOSIntegratedShareDialogHandler handler);
    // Here a null image pointer and an empty optional can stand for nothing to attach, which the
    // list forms express with empty vectors.
    static bool presentOSIntegratedShareDialogModallyFrom(platform::ViewController* viewController,
                                                          const std::optional<std::string>& initialText,
                                                          platform::Image* image,
                                                          const std::optional<platform::URL>& url,
                                                          KTOSIntegratedShareDialogHandler handler);

    // The event logged for presenting these params through this scheme.
    static std::string eventNameForParams(const KTDialogsParams* params, const KTAppBridgeScheme* scheme);

private:
    // The scheme comes from the caller, so the choice of application is made before this point. It
    // shares its name with a public operation but takes four arguments. Overloads are chosen
    // before access is checked, so an outside call with four arguments is rejected as private.
    static KTAppCall* presentShareDialogWithParams(KTDialogsParams* params, KTAppBridgeScheme* scheme,
                                                   const KTDialogClientState& clientState,
                                                   const KTDialogAppCallCompletionHandler& handler);
    // Story params have their own route beside the general one above, again with the scheme
    // already chosen by the caller.
    static KTAppCall* presentShareDialogWithStoryActionParams(KTStoryActionParams* params, KTAppBridgeScheme* scheme,
                                                              const KTDialogClientState& clientState,
                                                              const KTDialogAppCallCompletionHandler& handler);
    // No params object reaches this point, so whatever the application needs to know must already
    // be in the method name and the dictionary. The returned pointer has the same type as that of
    // the present operations, so they can hand it on as it is.
    static KTAppCall* dispatch(const std::string& method, const KTAppBridgeValue::Dictionary& arguments,
                               KTAppBridgeScheme* scheme, const KTDialogClientState& clientState,
                               const KTDialogAppCallCompletionHandler& handler);
    // The handler comes in so that a refusal can reach whoever asked for the dialog;
    // KTErrorDialogRestricted is the code kept for that case. The result has to be tested before
    // anything is dispatched.
    static bool cancelAppCallBecauseOfRestrictedTreatment(const KTDialogAppCallCompletionHandler& handler);
    static platform::Error createError(const std::string& reason, KTSession* session);
};

// The older front: the platform share sheet only.
class KTNativeDialogs {
public:
    using Handler = KTOSIntegratedShareDialogHandler;
    // The parameters match, in type and order, the single-image form of
    // KTDialogs::presentOSIntegratedShareDialogModallyFrom, and Handler is only an alias, so the
    // same arguments and the same callable fit both classes.
    static bool presentShareDialogModallyFrom(platform::ViewController* viewController,
                                              const std::optional<std::string>& initialText, platform::Image* image,
                                              const std::optional<platform::URL>& url, Handler handler);
    static bool presentShareDialogModallyFrom(platform::ViewController* viewController,
                                              const std::optional<std::string>& initialText,
                                              const std::vector<platform::Image*>& images,
                                              const std::vector<platform::URL>& urls, Handler handler);
    // The session goes second, right after the view controller, as in the KTDialogs form, and not
    // at the end of the list.
    static bool presentShareDialogModallyFrom(platform::ViewController* viewController, KTSession* session,
                                              const std::optional<std::string>& initialText,
                                              const std::vector<platform::Image*>& images,
                                              const std::vector<platform::URL>& urls, Handler handler);
    static bool canPresentShareDialogWithSession(KTSession* session);

private:
    // Input and output have the same type, so the compiler cannot notice when this step is left
    // out or applied twice.
    static Handler handlerFromHandler(const Handler& handler);
};
