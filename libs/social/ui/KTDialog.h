// The modal view that shows one of the network's mobile web dialogs (a feed
// share, an app request, the login page) in a web view over the key window,
// and turns the page's final redirect into an outcome for its delegate.
//
//   auto dialog = platform::make<KTDialog>([&](KTDialog& d) {
//       return d.initWithURL("https://m.example/dialog/feed", params, false, nullptr, &delegate);
//   });
//   dialog->show();        // the delegate hears how it ended; the dialog keeps itself until then
//
// An "access_token" parameter goes to the server as the request's
// "Authorization: OAuth <token>" header, never in the dialog's address.
//
// The caller sets "redirect_uri" to "ktconnect://success". Every address of
// the scheme "ktconnect" the page tries to load ends the dialog: one whose
// specifier starts with "//cancel" cancels it (or fails it when it carries
// "error_code="), any other completes it. An answer is taken only while
// every page the dialog has loaded since it opened (each redirect on the way
// included) was one of the network's: on the host and port of the dialog's
// address, or of a host the network's settings name. Once the dialog has
// been led anywhere else, an answer ends it as failed
// (kURLErrorBadServerResponse), even one that comes back through the
// network's own redirects; the refusal is logged without the answer. A link
// the user taps to another page leaves the dialog alone and, when it is a
// web address and the delegate does not object, opens in the browser.
// KTLoginDialog reads the access token from the final address of the login
// page.
//
// Lifecycle: created -> show() loads (a visible dialog appears at once with
// a spinner, an invisible one 0.05 s after its page has loaded) -> ended by
// success, cancel or error -> dismissed (a fade when it was shown) ->
// removed. It never loads again once dismissed. Main thread only.
#pragma once

#include <optional>
#include <string>

#include "platform/foundation/Data.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Timer.h"
#include "platform/foundation/Value.h"
#include "platform/ui/ViewController.h"
#include "platform/widgets/ActivityIndicator.h"
#include "platform/widgets/Button.h"
#include "platform/widgets/DrawnView.h"
#include "platform/widgets/WebView.h"
#include "social/session/KTSessionLoginDialog.h"

class KTDialog;
class KTFrictionlessRequestSettings;

// The error domain of a cancel the network's page reports with a code.
inline constexpr const char* KTDialogServerErrorDomain = "kithErrDomain";
// Posted by the device when it turns.
inline constexpr const char* KTDeviceOrientationDidChangeNotification = "UIDeviceOrientationDidChangeNotification";

// Every operation is optional; a delegate that does not override
// dialogShouldOpenURLInExternalBrowser lets tapped links open outside.
class KTDialogDelegate {
public:
    virtual void dialogDidComplete(KTDialog* dialog) { (void)dialog; }
    virtual void dialogCompleteWithUrl(const std::string& url) { (void)url; }
    // Nothing when the close button ended the dialog.
    virtual void dialogDidNotCompleteWithUrl(const std::optional<std::string>& url) { (void)url; }
    virtual void dialogDidNotComplete(KTDialog* dialog) { (void)dialog; }
    virtual void dialogDidFailWithError(KTDialog* dialog, const platform::Error& error) { (void)dialog, (void)error; }
    virtual bool dialogShouldOpenURLInExternalBrowser(KTDialog* dialog, const std::string& url) {
        (void)dialog, (void)url;
        return true;
    }

protected:
    ~KTDialogDelegate() = default;
};

class KTDialog : public platform::DrawnView, public platform::WebViewDelegate {
public:
    bool initWithFrame(const platform::Rect& frame) override;
    // `params` nothing: the dialog's address is the base alone.
    bool initWithURL(const std::string& serverURL, std::optional<platform::Value::Dictionary> params,
                     bool isViewInvisible, KTFrictionlessRequestSettings* frictionlessSettings,
                     KTDialogDelegate* delegate);

    KTDialogDelegate* delegate() const { return _delegate; }  // not retained
    void setDelegate(KTDialogDelegate* delegate) { _delegate = delegate; }
    const std::optional<platform::Value::Dictionary>& params() const { return _params; }
    void setParams(std::optional<platform::Value::Dictionary> params) { _params = std::move(params); }
    const std::string& serverURL() const { return _serverURL; }
    // The address last handed to the web view; nothing once dismissed.
    const std::optional<std::string>& loadingURL() const { return _loadingURL; }

    void show();
    void load();
    void loadURL(const std::string& url, const std::optional<platform::Value::Dictionary>& params);
    // The base, then "?" (or "&" when the base has a query already) and the
    // escaped pairs joined by "&".
    static std::string generateURL(const std::string& base, const std::optional<platform::Value::Dictionary>& params);

    // Outcomes; subclasses override the first two.
    virtual void dialogDidSucceed(const std::string& url);
    virtual void dialogDidCancel(const std::optional<std::string>& url);
    void dismissWithSuccess(bool success, bool animated);
    virtual void dismissWithError(const platform::Error& error, bool animated);
    // The close button's action.
    void cancel();

    // The decoded value after `needle` ("access_token=") in the address's
    // text, when the needle starts the text or follows "?", "&" or "#".
    static std::optional<std::string> getStringFromUrl(const std::string& url, const std::string& needle);
    static bool testBoolUrlParam(const std::string& url, const std::string& needle);

    // Hooks for subclasses.
    virtual void dialogWillAppear() {}
    virtual void dialogWillDisappear() {}

    // The web view's delegate.
    bool webViewShouldStartLoad(platform::WebView* view, platform::URLRequest* request,
                                platform::WebViewNavigationType type) override;
    void webViewDidFinishLoad(platform::WebView* view) override;
    void webViewDidFailLoadWithError(platform::WebView* view, const platform::Error& error) override;

    // Parts, for tests and subclasses.
    platform::WebView* webView() const { return _webView.get(); }
    platform::Button* closeButton() const { return _closeButton.get(); }
    platform::ActivityIndicator* spinner() const { return _spinner.get(); }
    platform::View* modalBackgroundView() const { return _modalBackgroundView.get(); }
    bool isViewInvisible() const { return _isViewInvisible; }
    bool everShown() const { return _everShown; }
    bool showingKeyboard() const { return _showingKeyboard; }
    platform::InterfaceOrientation orientation() const { return _orientation; }

protected:
    ~KTDialog() override;
    void draw(platform::Canvas& canvas, const platform::Rect& rect) override;

private:
    void sizeToFitOrientation(bool transform);
    platform::AffineTransform transformForOrientation() const;
    void showWebView();
    void bounce1AnimationStopped();
    void bounce2AnimationStopped();
    void dismiss(bool animated);
    void postDismissCleanup();
    void addObservers();
    void removeObservers();
    void deviceOrientationDidChange(platform::Object* notification);
    void keyboardWillShow(platform::Object* notification);
    void keyboardWillHide(platform::Object* notification);
    void dialogSuccessHandleFrictionlessResponses(const std::string& url);
    void updateWebOrientation();
    // Whether the page at `pageURL` is one of the network's (see the top).
    bool isNetworkPage(const std::string& pageURL) const;
    // Ends the dialog as failed when an answer that `view`'s page gives
    // cannot be taken; true when it did.
    bool refuseAnswerFromOutside(platform::WebView* view);

    KTDialogDelegate* _delegate = nullptr;
    std::optional<platform::Value::Dictionary> _params;
    std::string _serverURL;
    std::optional<std::string> _loadingURL;
    platform::Ref<platform::WebView> _webView;
    platform::Ref<platform::ActivityIndicator> _spinner;
    platform::Ref<platform::Button> _closeButton;
    platform::InterfaceOrientation _orientation = platform::InterfaceOrientation::Unknown;
    bool _showingKeyboard = false;
    bool _isViewInvisible = false;
    platform::Ref<KTFrictionlessRequestSettings> _frictionlessSettings;
    platform::Ref<platform::View> _modalBackgroundView;
    bool _everShown = false;
    bool _observing = false;
    platform::Ref<platform::Timer> _pendingPresentation;  // an invisible dialog's delayed showWebView
    // The origin of the first page outside the network's hosts this dialog
    // loaded ("" for an address without one); nothing while there was none.
    std::optional<std::string> _outsidePage;
};

// The in-app login page: the final address carries the access token, which
// the dialog takes only as KTDialog takes any answer and the session only
// with the state its login sent. It is the page a
// session's web-view login shows (KTSessionLoginDialog): this file registers
// it with the session.
class KTLoginDialog : public KTDialog, public KTSessionLoginDialog {
public:
    bool initWithURL(const std::string& serverURL, platform::Value::Dictionary loginParams,
                     KTLoginDialogDelegate* delegate);

    KTLoginDialogDelegate* loginDelegate() const { return _loginDelegate; }  // not retained

    void dialogDidSucceed(const std::string& url) override;
    void dialogDidCancel(const std::optional<std::string>& url) override;
    // The login page hands out the session's token: the dialog loads it over
    // https only. A load or redirect to any other web address ends the login
    // as failed (kURLErrorSecureConnectionRequired), before anything is sent.
    bool webViewShouldStartLoad(platform::WebView* view, platform::URLRequest* request,
                                platform::WebViewNavigationType type) override;
    // A failed page, and a cancel the server reports with an error code, end
    // the login too: the login delegate hears that it did not happen.
    void dismissWithError(const platform::Error& error, bool animated) override;

    // The session's view of the page.
    void showLoginPage() override { show(); }
    bool isLoginPageUp() const override { return loadingURL().has_value(); }
    void dismissLoginPageQuietly() override { dismissWithSuccess(false, false); }
    std::string loginPageURL() const override { return generateURL(serverURL(), params()); }

protected:
    ~KTLoginDialog() override = default;

private:
    KTLoginDialogDelegate* _loginDelegate = nullptr;
};
