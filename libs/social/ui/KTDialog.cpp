/*
 * Shows a web page in a bordered panel over the key window and turns the page's final address into
 * an answer for a delegate. show() loads the page and brings the panel in with a bounce; an
 * invisible dialog waits for its page to finish first. Each navigation passes through
 * webViewShouldStartLoad(), which lets a page load, hands a link to the system or reads an answer.
 * Answers, cancels and errors tell the delegate and then end in dismiss() and
 * postDismissCleanup(). The login dialog builds on this: it insists on https, reads a token from
 * the answer and reports to a delegate of its own.
 */
#include "social/ui/KTDialog.h"

#include <cairo.h>

#include <cmath>

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Selector.h"
#include "platform/foundation/URL.h"
#include "platform/net/URLRequest.h"
#include "platform/text/Text.h"
#include "platform/ui/Application.h"
#include "platform/ui/Device.h"
#include "platform/ui/Keyboard.h"
#include "platform/ui/Screen.h"
#include "platform/ui/ViewAnimation.h"
#include "platform/ui/Window.h"
#include "social/core/KTAccessTokenData.h"
#include "social/core/KTLogger.h"
#include "social/core/KTSettings.h"
#include "social/core/KTUtility.h"
#include "social/session/KTSession.h"
#include "social/ui/KTEmbeddedImages.h"
#include "social/ui/KTFrictionlessRequestSettings.h"

using platform::InterfaceOrientation;
using platform::Ref;

namespace {

// An address of this scheme is an answer to the dialog and is never loaded as a page.
constexpr const char* kConnectScheme = "ktconnect";
constexpr std::int64_t kRestrictedTreatmentErrorCode = 15;
constexpr double kBorderWidth = 10;
constexpr platform::Color kBorderColor{0.3, 0.3, 0.3, 0.8};
constexpr platform::Color kOutlineColor{0.3, 0.3, 0.3, 1.0};
// The bounce is cut from this: 0.3 / 1.5 = 0.2 s to grow, then twice 0.3 / 2 = 0.15 s to settle,
// 0.5 s in all. Turning and fading out take the full 0.3 s.
constexpr double kTransitionDuration = 0.3;
// Counted from the end of a page load; another load that finishes within it starts the wait again.
constexpr double kInvisiblePresentationDelay = 0.05;

bool isLandscape(InterfaceOrientation o) {
    return o == InterfaceOrientation::LandscapeLeft || o == InterfaceOrientation::LandscapeRight;
}

// The orientation the application shows itself in: its key window's.
InterfaceOrientation statusBarOrientation() {
    // Without a key window or a root view controller the answer is Portrait, so callers always
    // have an orientation to lay out for.
    auto* window = platform::Application::sharedApplication()->keyWindow();
    if (window && window->rootViewController()) return window->rootViewController()->interfaceOrientation();
    return InterfaceOrientation::Portrait;
}

// The screen less the status bar when it shows.
platform::Rect applicationFrame() {
    platform::Rect frame = platform::Screen::mainScreen()->bounds();
    auto* app = platform::Application::sharedApplication();
    if (!app->isStatusBarHidden()) {
        // The shorter side is the bar's thickness whichever way its frame is turned: 320 by 20 and
        // 20 by 320 both give 20.
        const double bar = std::min(app->statusBarFrame().height(), app->statusBarFrame().width());
        frame.origin.y += bar;
        frame.size.height -= bar;
    }
    return frame;
}

// Web addresses are the only ones a dialog hands to the system: an address
// of any other scheme could start another application or open a local file
// on the page's say.
bool isWebAddress(const std::string& url) {
    // The host must be there too: an address with a web scheme but no host is not handed on.
    const auto parsed = platform::URL::parse(url);
    return parsed && (parsed->scheme() == "http" || parsed->scheme() == "https") && !parsed->host().empty();
}

}  // namespace

// ---- Construction

bool KTDialog::initWithFrame(const platform::Rect& frame) {
    if (!DrawnView::initWithFrame(frame)) return false;
    setBackgroundColor(std::nullopt);
    setOpaque(false);

    // This size holds only until show() sets the frame from the dialog's own bounds.
    _webView = platform::make<platform::WebView>([](platform::WebView& w) {
        return w.initWithFrame({{0, 0}, {480, 480}});
    });
    if (!_webView) return false;
    // The destructor takes this back, so a web view that outlives the dialog does not call into
    // it.
    _webView->setWebDelegate(this);
    addSubview(_webView.get());

    _closeButton = Ref<platform::Button>(platform::Button::buttonWithType(platform::Button::Type::Custom));
    _closeButton->setImage(KTDialogClosePNG::image(), platform::ControlState::Normal);
    _closeButton->setTitleColor({167.0 / 255, 184.0 / 255, 216.0 / 255, 1}, platform::ControlState::Normal);
    _closeButton->setTitleColor({1, 1, 1, 1}, platform::ControlState::Highlighted);
    if (auto* font = platform::Font::fontWithName("DejaVuSans-Bold", 12)) _closeButton->setTitleFont(font);
    _closeButton->addTarget(this, PF_SEL(KTDialog::cancel), platform::ControlEvent::TouchUpInside);
    addSubview(_closeButton.get());

    _spinner = platform::make<platform::ActivityIndicator>(
        [](platform::ActivityIndicator& a) { return a.initWithStyle(platform::ActivityIndicator::Style::Gray); });
    if (!_spinner) return false;
    addSubview(_spinner.get());

    // Left without a size here; showWebView() gives it the window's frame and makes it the
    // dialog's parent.
    _modalBackgroundView = platform::make<platform::View>([](platform::View& v) { return v.initWithFrame({}); });
    return _modalBackgroundView != nullptr;
}

// Only stores what load() and show() use later; no request is made here. The frictionless settings
// are held by reference and may be null, as may the delegate, which is checked before each use.
bool KTDialog::initWithURL(const std::string& serverURL, std::optional<platform::Value::Dictionary> params,
                           bool isViewInvisible, KTFrictionlessRequestSettings* frictionlessSettings,
                           KTDialogDelegate* delegate) {
    if (!init()) return false;
    _serverURL = serverURL;
    _params = std::move(params);
    _isViewInvisible = isViewInvisible;
    _frictionlessSettings = Ref<KTFrictionlessRequestSettings>(frictionlessSettings);
    _delegate = delegate;
    return true;
}

// The pending timer's block holds a bare pointer to the dialog, so it has to be stopped before the
// dialog goes. The observers are removed here as well, for a dialog that ends without
// postDismissCleanup().
KTDialog::~KTDialog() {
    removeObservers();
    if (_pendingPresentation) _pendingPresentation->invalidate();
    if (_webView) {
        _webView->setWebDelegate(nullptr);
        _webView->stopLoading();
    }
}

// ---- Loading and showing

std::string KTDialog::generateURL(const std::string& base, const std::optional<platform::Value::Dictionary>& params) {
    // No dictionary leaves the base as it is, while an empty one still adds a bare "?" to a base
    // without a query. With a = 1, "page" becomes "page?a=1", "page?x=2" becomes "page?x=2&a=1",
    // and "page?" becomes "page?a=1".
    if (!params) return base;
    std::string query;
    for (const auto& [key, value] : *params) {
        if (value.isNull()) continue;  // nothing to send for it
        if (!query.empty()) query += "&";
        query += KTUtility::stringByURLEncodingString(key) + "=" +
                 KTUtility::stringByURLEncodingString(value.isString() ? value.string()
                                                                       : value.stringValue(value.description()));
    }
    // A base that has a query already continues it.
    const bool hasQuery = base.find('?') != std::string::npos;
    if (!hasQuery) return base + "?" + query;
    if (query.empty()) return base;
    const bool open = base.back() == '?' || base.back() == '&';
    return base + (open ? "" : "&") + query;
}

void KTDialog::load() { loadURL(_serverURL, _params); }

void KTDialog::loadURL(const std::string& url, const std::optional<platform::Value::Dictionary>& params) {
    // An access token travels in a header, never in the address: addresses
    // are logged, kept and may be opened outside the dialog.
    std::optional<platform::Value::Dictionary> query = params;
    // The parameter is taken out of the copied query whatever it holds, but only a string that is
    // not empty becomes the header. The caller's dictionary keeps its token.
    std::optional<std::string> token;
    if (query) {
        if (auto it = query->find("access_token"); it != query->end()) {
            if (it->second.isString() && !it->second.string().empty()) token = it->second.string();
            query->erase(it);
        }
    }
    // Set before the request starts, because webViewShouldStartLoad() compares against it and
    // show() tests it afterwards. Ending the dialog clears it.
    _loadingURL = generateURL(url, query);
    platform::URLRequest* request = platform::URLRequest::requestWithURL(*_loadingURL);
    if (token) request->setValue("OAuth " + *token, "Authorization");
    _webView->loadRequest(request);
}

// In restricted treatment the delegate is told of the failure and nothing is loaded or put on
// screen, so there is nothing to dismiss.
void KTDialog::show() {
    if (KTSettings::restrictedTreatment() == 1) {
        Ref<KTDialog> keep(this);
        if (_delegate)
            _delegate->dialogDidFailWithError(this, platform::Error(kKTSDKPrefix, kRestrictedTreatmentErrorCode));
        return;
    }
    load();
    if (!_loadingURL) return;  // ended before its page started loading
    // Must come before the bounds are read below. No transform is wanted yet, since showWebView()
    // sets its own.
    sizeToFitOrientation(false);

    const double w = bounds().width(), h = bounds().height();
    _closeButton->setFrame({{2, 2}, {29, 29}});
    // Leaves the border and the one-unit outline free. Bounds of 320 by 460 give a web view at
    // (11, 11) of 298 by 439, ending at 309 across and 450 down.
    _webView->setFrame(
        {{kBorderWidth + 1, kBorderWidth + 1}, {w - (kBorderWidth + 1) * 2, h - (kBorderWidth + 1) * 2 + 1}});
    setNeedsDisplay();

    // An invisible dialog stops here; webViewDidFinishLoad() schedules its showWebView().
    if (!_isViewInvisible) {
        _spinner->setHidden(false);
        _spinner->startAnimating();
        _spinner->setCenter(_webView->center());
        showWebView();
    }
}

// With `transform` the old turn is taken off first, so that the frame is set on an upright dialog,
// and the turn for the present orientation is put on last.
void KTDialog::sizeToFitOrientation(bool transform) {
    if (transform) setTransform(platform::AffineTransform::identity());
    const platform::Rect frame = applicationFrame();
    const float scale =
        platform::Device::current()->userInterfaceIdiom() == platform::UserInterfaceIdiom::Pad ? 0.6f : 1.0f;
    _orientation = statusBarOrientation();
    const double width = frame.width(), height = frame.height();
    // The sides are exchanged in landscape because the quarter turn exchanges them back. On a pad,
    // a frame of 1024 by 748 gives floor(748 * 0.6) = 448 by floor(1024 * 0.6) = 614, which looks
    // 614 by 448 once turned.
    if (isLandscape(_orientation))
        setFrame({{0, 0}, {std::floor(height * scale), std::floor(width * scale)}});
    else
        setFrame({{0, 0}, {std::floor(width * scale), std::floor(height * scale)}});
    // The frame's origin is added so that the dialog is centred below the status bar: a frame at
    // (0, 20) of 320 by 460 gives the centre (160, 250).
    setCenter({frame.minX() + std::ceil(width / 2), frame.minY() + std::ceil(height / 2)});
    if (transform) setTransform(transformForOrientation());
}

// Asks for the orientation afresh instead of using _orientation, so each step of the bounce aims
// at the turn that holds when it starts.
platform::AffineTransform KTDialog::transformForOrientation() const {
    switch (statusBarOrientation()) {
        case InterfaceOrientation::LandscapeLeft: return platform::AffineTransform::makeRotation(M_PI * 1.5);
        case InterfaceOrientation::LandscapeRight: return platform::AffineTransform::makeRotation(M_PI / 2);
        case InterfaceOrientation::PortraitUpsideDown: return platform::AffineTransform::makeRotation(-M_PI);
        default: return platform::AffineTransform::identity();
    }
}

void KTDialog::showWebView() {
    // Reached from show() directly or from the timer; in the second case the timer has fired and
    // its reference is no longer needed.
    _pendingPresentation = nullptr;
    platform::Window* window = platform::Application::sharedApplication()->keyWindow();
    if (window) {
        _modalBackgroundView->setFrame(window->frame());
        _modalBackgroundView->addSubview(this);
        window->addSubview(_modalBackgroundView.get());
    }
    const auto base = transformForOrientation();
    // Starts almost at a point, not at zero, since a scale of zero has no inverse.
    setTransform(base.concat(platform::AffineTransform::makeScale(0.001, 0.001)));
    Ref<KTDialog> keep(this);
    // First of three steps: up to 1.1, back to 0.9, then to the plain turn. Each completion starts
    // the next step and holds a reference, so the dialog lives until its turn comes.
    platform::ViewAnimation::animate(
        {.duration = kTransitionDuration / 1.5},
        [this, base] { setTransform(base.concat(platform::AffineTransform::makeScale(1.1, 1.1))); },
        [keep](bool) { keep->bounce1AnimationStopped(); });
    // From here on dismiss() may fade the dialog out; before this there is nothing on screen to
    // fade.
    _everShown = true;
    dialogWillAppear();
    addObservers();
}

void KTDialog::bounce1AnimationStopped() {
    const auto base = transformForOrientation();
    Ref<KTDialog> keep(this);
    platform::ViewAnimation::animate(
        {.duration = kTransitionDuration / 2},
        [this, base] { setTransform(base.concat(platform::AffineTransform::makeScale(0.9, 0.9))); },
        [keep](bool) { keep->bounce2AnimationStopped(); });
}

void KTDialog::bounce2AnimationStopped() {
    const auto base = transformForOrientation();
    platform::ViewAnimation::animate({.duration = kTransitionDuration / 2}, [this, base] { setTransform(base); });
}

// ---- Notifications

void KTDialog::addObservers() {
    // The flag keeps the registrations single even if showWebView() runs again, as it can when an
    // invisible dialog's page finishes more than one load.
    if (_observing) return;
    _observing = true;
    auto* center = platform::NotificationCenter::defaultCenter();
    center->addObserver(this, PF_SEL(KTDialog::deviceOrientationDidChange), KTDeviceOrientationDidChangeNotification,
                        nullptr);
    center->addObserver(this, PF_SEL(KTDialog::keyboardWillShow), platform::kKeyboardWillShowNotification, nullptr);
    center->addObserver(this, PF_SEL(KTDialog::keyboardWillHide), platform::kKeyboardWillHideNotification, nullptr);
}

// Called both at cleanup and from the destructor; the flag makes the second call do nothing. The
// names here must match those in addObservers().
void KTDialog::removeObservers() {
    if (!_observing) return;
    _observing = false;
    auto* center = platform::NotificationCenter::defaultCenter();
    center->removeObserver(this, KTDeviceOrientationDidChangeNotification, nullptr);
    center->removeObserver(this, platform::kKeyboardWillShowNotification, nullptr);
    center->removeObserver(this, platform::kKeyboardWillHideNotification, nullptr);
}

void KTDialog::updateWebOrientation() {
    // The page would learn the orientation from a script; this web view runs
    // none, so the page lays itself out for the web view's width alone.
}

void KTDialog::deviceOrientationDidChange(platform::Object*) {
    const InterfaceOrientation now = statusBarOrientation();
    // sizeToFitOrientation() records the new orientation, so a repeated notification for the same
    // one ends here, and a device position with no known orientation leaves the layout alone.
    if (now == _orientation || now == InterfaceOrientation::Unknown) return;
    updateWebOrientation();
    platform::ViewAnimation::animate({.duration = kTransitionDuration}, [this] { sizeToFitOrientation(true); });
}

// On a phone in landscape the web view grows over the border to win room: (11, 11) with 278 by 459
// becomes (1, 1) with 298 by 479. The step is relative to the current frame and keyboardWillHide()
// takes the same amount off, so the two must come in pairs.
void KTDialog::keyboardWillShow(platform::Object*) {
    _showingKeyboard = true;
    if (platform::Device::current()->userInterfaceIdiom() == platform::UserInterfaceIdiom::Pad) return;
    if (!isLandscape(_orientation)) return;
    platform::Rect frame = _webView->View::frame();
    _webView->setFrame({{frame.minX() - kBorderWidth, frame.minY() - kBorderWidth},
                        {frame.width() + kBorderWidth * 2, frame.height() + kBorderWidth * 2}});
}

void KTDialog::keyboardWillHide(platform::Object*) {
    _showingKeyboard = false;
    if (platform::Device::current()->userInterfaceIdiom() == platform::UserInterfaceIdiom::Pad) return;
    // These conditions must stay the same as in keyboardWillShow(), or the web view would shrink
    // without having grown.
    if (!isLandscape(_orientation)) return;
    platform::Rect frame = _webView->View::frame();
    _webView->setFrame({{frame.minX() + kBorderWidth, frame.minY() + kBorderWidth},
                        {frame.width() - kBorderWidth * 2, frame.height() - kBorderWidth * 2}});
}

// ---- Drawing

void KTDialog::draw(platform::Canvas& canvas, const platform::Rect& rect) {
    canvas.fillRect(rect, kBorderColor);
    const double x = std::ceil(rect.minX() + kBorderWidth), y = std::ceil(rect.minY() + kBorderWidth) + 1;
    const double width = rect.width() - kBorderWidth * 2, height = _webView->View::frame().height() + 1;
    cairo_t* cr = canvas.cairo();
    cairo_set_source_rgba(cr, kOutlineColor.red, kOutlineColor.green, kOutlineColor.blue, kOutlineColor.alpha);
    cairo_set_line_width(cr, 1);
    // The half units put each one-unit line on a single row or column of pixels instead of across
    // two. For a dialog of 320 by 460, x = 10, y = 11, width = 300 and height = 440, so the lines
    // run at 10.5 and 309.5 across and at 10.5 and 450.5 down, just around the web view.
    const double segments[4][4] = {
        {x + 0.5, y - 0.5, x + width, y - 0.5},
        {x + 0.5, y + height - 0.5, x + width - 0.5, y + height - 0.5},
        {x + width - 0.5, y, x + width - 0.5, y + height},
        {x + 0.5, y, x + 0.5, y + height},
    };
    for (const auto& s : segments) {
        cairo_move_to(cr, s[0], s[1]);
        cairo_line_to(cr, s[2], s[3]);
    }
    cairo_stroke(cr);
}

// ---- The web view's navigation

bool KTDialog::isNetworkPage(const std::string& pageURL) const {
    // Whole origins are compared, so a network host's name elsewhere in an address does not count.
    // The scheme test comes first so that a page with no origin cannot match a _serverURL that has
    // none either.
    const std::string page = platform::originOfURL(pageURL);
    if (!page.starts_with("https://") && !page.starts_with("http://")) return false;
    if (platform::originOfURL(_serverURL) == page) return true;
    for (auto subdomain : {KTNetworkSubdomain::MobileSite, KTNetworkSubdomain::Graph, KTNetworkSubdomain::GraphVideo})
        if (platform::originOfURL(
                KTUtility::buildKithUrlWithPreWithPost(KTSettings::networkURLPrefix(subdomain), "/")) == page)
            return true;
    return false;
}

// True means the answer was refused and the dialog is already being dismissed with an error, so
// the caller must not read the answer. That happens when an outside page was loaded earlier, when
// the current page is outside, or when no current page is known.
bool KTDialog::refuseAnswerFromOutside(platform::WebView* view) {
    // The page whose redirect or link this answer is.
    platform::WebView* web = view ? view : webView();
    const platform::URLRequest* page = web ? web->request() : nullptr;
    const std::string from = page ? page->url() : std::string();
    // The recorded page wins over the current one: after outside page, then network page, then
    // answer, the current page looks fine but the answer is still refused.
    std::optional<std::string> outside = _outsidePage;
    if (!outside && !from.empty() && !isNetworkPage(from)) outside = platform::originOfURL(from);
    if (!outside && !from.empty()) return false;
    // Neither the answer nor a page's address is told: either may carry the
    // token the answer brought.
    std::string why = "it came from no page of the network's hosts";
    if (outside)
        why = "the dialog had loaded a page of " + (outside->empty() ? "no host" : *outside) +
              ", outside the network's hosts";
    Ref<KTDialog> keep(this);
    KTLogger::singleShotLogEntry(KTLoggingBehaviorDeveloperErrors, "KTDialog: an answer was refused: " + why);
    dismissWithError(
        platform::urlError(platform::kURLErrorBadServerResponse,
                           "The answer came after a page outside the network's hosts.", platform::originOfURL(from)),
        true);
    return true;
}

// False keeps the web view where it is. An answer address always gives false, since there is no
// page behind it. A load or redirect gives true, and so does a tapped link to the very address
// being loaded. Any other tapped link gives false and may go to the system instead.
bool KTDialog::webViewShouldStartLoad(platform::WebView* view, platform::URLRequest* request,
                                      platform::WebViewNavigationType type) {
    const std::string url = request->url();
    const auto parsed = platform::URL::parse(url);
    const std::string scheme = parsed ? parsed->scheme() : std::string();
    if (scheme == kConnectScheme) {
        // A page the dialog was led to (an open redirect passes the dialog's
        // query on, a login's state included) must not choose its answer,
        // not even by sending the user on through one of the network's own
        // redirects: once the dialog has loaded a page elsewhere, no answer
        // is taken.
        if (refuseAnswerFromOutside(view)) return false;
        Ref<KTDialog> keep(this);
        // What follows the scheme's ":"; a short one is simply no cancel.
        const std::string specifier = url.substr(url.find(':') + 1);
        if (specifier.starts_with("//cancel")) {
            // A cancel address with an error code is a failure and goes to the delegate as an
            // error; without one it is the user's own cancel.
            const auto errorCode = getStringFromUrl(url, "error_code=");
            if (errorCode) {
                platform::Value::Dictionary details;
                if (auto message = getStringFromUrl(url, "error_msg=")) details["error_msg"] = *message;
                dismissWithError(platform::Error(KTDialogServerErrorDomain, platform::Value(*errorCode).integerValue(),
                                                 std::move(details)),
                                 true);
            } else {
                dialogDidCancel(url);
            }
        } else {
            // The recipients are stored before dialogDidSucceed(), which tells the delegate and
            // begins the dismissal.
            if (_frictionlessSettings && _frictionlessSettings->enabled())
                dialogSuccessHandleFrictionlessResponses(url);
            dialogDidSucceed(url);
        }
        return false;
    }
    if (type != platform::WebViewNavigationType::LinkClicked || (_loadingURL && url == *_loadingURL)) {
        // Every page loaded here, each redirect on the way included.
        if (!_outsidePage && !isNetworkPage(url)) _outsidePage = platform::originOfURL(url);
        return true;
    }

    Ref<KTDialog> keep(this);
    // The delegate can veto the link. Without a delegate it goes out, provided it is a web
    // address; otherwise the tap has no effect.
    if (_delegate && !_delegate->dialogShouldOpenURLInExternalBrowser(this, url)) return false;
    if (isWebAddress(url)) platform::Application::sharedApplication()->openURL(url);
    return false;
}

void KTDialog::webViewDidFinishLoad(platform::WebView*) {
    if (_isViewInvisible) {
        Ref<KTDialog> keep(this);
        // Only the latest finished load may present the dialog, so the wait of an earlier one is
        // dropped.
        if (_pendingPresentation) _pendingPresentation->invalidate();
        // The block holds no reference to the dialog; postDismissCleanup() and the destructor
        // invalidate the timer so that it cannot fire after either.
        _pendingPresentation = Ref<platform::Timer>(platform::Timer::scheduledTimer(
            kInvisiblePresentationDelay, false, [this](platform::Timer*) { showWebView(); }));
    } else {
        _spinner->stopAnimating();
        _spinner->setHidden(true);
    }
    updateWebOrientation();
}

void KTDialog::webViewDidFailLoadWithError(platform::WebView*, const platform::Error& error) {
    // A load replaced by another one, or stopped by the navigation decision.
    if (error.domain() == platform::kURLErrorDomain && error.code() == platform::kURLErrorCancelled) return;
    if (error.domain() == platform::kWebViewErrorDomain && error.code() == platform::kWebViewErrorFrameLoadInterrupted)
        return;
    dismissWithError(error, true);
}

// The value is a JSON list, so an escaped ["1","2"] gives the ids 1 and 2. A value that is
// missing, cannot be decoded or is no list leaves the cache untouched. The caller has checked that
// _frictionlessSettings is set.
void KTDialog::dialogSuccessHandleFrictionlessResponses(const std::string& url) {
    const auto recipients = getStringFromUrl(url, "frictionless_recipients=");
    if (!recipients) return;
    const auto decoded = KTUtility::simpleJSONDecode(*recipients);
    if (!decoded || !decoded->isArray()) return;
    std::vector<std::string> ids;
    for (const auto& element : decoded->arrayValue())
        ids.push_back(element.isString() ? element.string() : element.stringValue(element.description()));
    _frictionlessSettings->updateRecipientCacheWithRecipients(ids);
}

// ---- Reading the final address

std::optional<std::string> KTDialog::getStringFromUrl(const std::string& url, const std::string& needle) {
    // The needle includes its "=". Only its first occurrence is looked at, and it must begin the
    // address or follow "?", "&" or "#": "code=" finds nothing in "?error_code=5". From
    // "?error_code=5&error_msg=a%20b", "error_msg=" gives "a b". An empty value gives an empty
    // string, not nothing, and a "+" stays a "+".
    const auto start = url.find(needle);
    if (start == std::string::npos) return std::nullopt;
    if (start > 0) {
        const char before = url[start - 1];
        if (before != '?' && before != '&' && before != '#') return std::nullopt;
    }
    const auto valueStart = start + needle.size();
    const auto end = url.find('&', valueStart);
    const std::string value = url.substr(valueStart, end == std::string::npos ? std::string::npos : end - valueStart);
    return platform::percentUnescape(value, platform::PlusSign::Keep);
}

// A parameter that is absent counts as false.
bool KTDialog::testBoolUrlParam(const std::string& url, const std::string& needle) {
    const auto value = getStringFromUrl(url, needle);
    return value && platform::Value(*value).boolValue();
}

// ---- Ending

void KTDialog::cancel() { dialogDidCancel(std::nullopt); }

// The delegate gets the address first and the plain completion call second, from
// dismissWithSuccess(). The reference is needed because the delegate may let go of the dialog in
// either call.
void KTDialog::dialogDidSucceed(const std::string& url) {
    Ref<KTDialog> keep(this);
    if (_delegate) _delegate->dialogCompleteWithUrl(url);
    dismissWithSuccess(true, true);
}

// The close button arrives here with no address; a cancel from the page brings its own.
void KTDialog::dialogDidCancel(const std::optional<std::string>& url) {
    Ref<KTDialog> keep(this);
    if (_delegate) _delegate->dialogDidNotCompleteWithUrl(url);
    dismissWithSuccess(false, true);
}

// The delegate hears the outcome before the dialog starts to leave the screen.
void KTDialog::dismissWithSuccess(bool success, bool animated) {
    Ref<KTDialog> keep(this);
    if (_delegate) {
        if (success)
            _delegate->dialogDidComplete(this);
        else
            _delegate->dialogDidNotComplete(this);
    }
    dismiss(animated);
}

void KTDialog::dismissWithError(const platform::Error& error, bool animated) {
    Ref<KTDialog> keep(this);
    if (_delegate) _delegate->dialogDidFailWithError(this, error);
    dismiss(animated);
}

void KTDialog::dismiss(bool animated) {
    Ref<KTDialog> keep(this);
    dialogWillDisappear();
    // Cleared before the web view is stopped, which is how show() learns that the dialog ended
    // while load() was still running.
    _loadingURL.reset();
    _webView->stopLoading();
    // A dialog that never appeared, such as an invisible one whose page failed, is cleaned up at
    // once. Otherwise cleanup waits for the fade, whose completion keeps the dialog alive.
    if (animated && _everShown) {
        platform::ViewAnimation::animate(
            {.duration = kTransitionDuration}, [this] { setAlpha(0); }, [keep](bool) { keep->postDismissCleanup(); });
    } else {
        postDismissCleanup();
    }
}

void KTDialog::postDismissCleanup() {
    // Leaving the superview may drop the last other reference, and members are still used after
    // it.
    Ref<KTDialog> keep(this);
    removeObservers();
    removeFromSuperview();
    _modalBackgroundView->removeFromSuperview();
    if (_pendingPresentation) {
        _pendingPresentation->invalidate();
        _pendingPresentation = nullptr;
    }
}

// ---- The login dialog

namespace {

// The session sits below the dialogs and cannot make its login page itself:
// wherever the dialogs are linked in, they tell it how.
const bool loginDialogRegistered = [] {
    // Runs while the program's static objects are set up; the constant exists only to make that
    // happen. The dialog it makes is autoreleased, so whoever receives it must take a reference to
    // keep it.
    KTSession::setLoginDialogPresenter([](const std::string& url, const platform::Value::Dictionary& params,
                                          KTLoginDialogDelegate* delegate) -> KTSessionLoginDialog* {
        return platform::makeAutoreleased<KTLoginDialog>(
            [&](KTLoginDialog& d) { return d.initWithURL(url, params, delegate); });
    });
    return true;
}();

}  // namespace

bool KTLoginDialog::initWithURL(const std::string& serverURL, platform::Value::Dictionary loginParams,
                                KTLoginDialogDelegate* delegate) {
    // The base gets no delegate and no frictionless settings, so its own delegate calls do nothing
    // and outcomes reach the caller through _loginDelegate alone. The login dialog is always a
    // visible one.
    if (!KTDialog::initWithURL(serverURL, std::move(loginParams), false, nullptr, nullptr)) return false;
    _loginDelegate = delegate;
    return true;
}

void KTLoginDialog::dialogDidSucceed(const std::string& url) {
    Ref<KTLoginDialog> keep(this);
    // The answer is read as the session reads one that comes back through
    // the browser (query, then fragment, "+" a blank): the same answer gives
    // the same token whichever way the login went.
    const platform::Value::Dictionary params = KTUtility::queryParamsDictionaryFromKTURL(url);
    auto text = [&](const char* key) -> std::optional<std::string> {
        // A missing key and a value that is no string are treated alike, as absent.
        const auto found = params.find(key);
        if (found == params.end() || !found->second.isString()) return std::nullopt;
        return found->second.string();
    };
    const auto token = text("access_token");
    std::optional<platform::Date> expirationDate;
    // No "expires_in" leaves the date unset, while one that cannot be read as a time counts as the
    // distant future.
    if (const auto expiresIn = text("expires_in"))
        expirationDate =
            KTUtility::expirationDateFromExpirationTimeIntervalString(*expiresIn).value_or(KTDistantFuture());
    // An answer without a usable token is treated as a cancel, even though its address was not a
    // cancel address. On success the login delegate is told before the dialog is dismissed.
    if (token && !token->empty()) {
        if (_loginDelegate) _loginDelegate->ktDialogLogin(*token, expirationDate, params);
        dismissWithSuccess(true, true);
    } else {
        dialogDidCancel(url);
    }
}

bool KTLoginDialog::webViewShouldStartLoad(platform::WebView* view, platform::URLRequest* request,
                                           platform::WebViewNavigationType type) {
    const std::string url = request->url();
    const auto parsed = platform::URL::parse(url);
    const std::string scheme = parsed ? parsed->scheme() : std::string();
    // A tapped link to another page leaves for the browser (see KTDialog):
    // only what the dialog itself would load is held to https.
    const bool loadsHere =
        type != platform::WebViewNavigationType::LinkClicked || (loadingURL() && url == *loadingURL());
    // Applies to redirects as well as the first page. An address that does not parse has an empty
    // scheme and is refused too. Answers are let through to the base class, which checks where
    // they came from.
    if (loadsHere && scheme != kConnectScheme && scheme != "https") {
        Ref<KTLoginDialog> keep(this);
        dismissWithError(platform::urlError(platform::kURLErrorSecureConnectionRequired,
                                            "The login page may only be loaded over https.", url),
                         true);
        return false;
    }
    return KTDialog::webViewShouldStartLoad(view, request, type);
}

// Replaces the base version, so the address is not passed on. The login delegate is told after the
// dismissal has begun, with true for a cancel; dismissWithError() passes false.
void KTLoginDialog::dialogDidCancel(const std::optional<std::string>&) {
    Ref<KTLoginDialog> keep(this);
    dismissWithSuccess(false, true);
    if (_loginDelegate) _loginDelegate->ktDialogNotLogin(true);
}

// Every failure of the login comes through here: a page that did not load, one not on https, or a
// refused answer. The reference keeps _loginDelegate readable after the base has dismissed the
// dialog.
void KTLoginDialog::dismissWithError(const platform::Error& error, bool animated) {
    Ref<KTLoginDialog> keep(this);
    KTDialog::dismissWithError(error, animated);
    if (_loginDelegate) _loginDelegate->ktDialogNotLogin(false);
}
