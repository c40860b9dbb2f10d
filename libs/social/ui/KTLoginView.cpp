/*
 * Keeps a login button in step with the client's active session. The initializers end in one
 * shared set-up that wires the view to the session, listens for the active session being set or
 * unset, and builds the button and its label. From then on each state change of the wired session
 * fetches the profile if the session is open, rewrites the label and tells the delegate, in that
 * order. A tap opens a session with the configured permissions or asks in a sheet whether to log
 * out. Completions reach the view through a small shared back reference, which the destructor
 * clears before anything else can call back.
 */
#include "social/ui/KTLoginView.h"

#include <cairo.h>

#include <set>

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Thread.h"
#include "social/core/KTUtility.h"
#include "social/network/KTErrorUtility.h"
#include "social/session/KTAppEvents.h"
#include "social/session/KTRequest.h"
#include "social/ui/KTEmbeddedImages.h"
#include "social/ui/KTTooltipView.h"

namespace {

// The caps keep their size when the background is stretched: a wider button leaves the left 40
// points of the image as they are and stretches what lies between the caps.
constexpr platform::EdgeInsets kImageCapInsets{.top = 4, .left = 40, .bottom = 4, .right = 4};
constexpr double kDelegateAnnouncementDelay = 0.01;

// Computed at each set-up.
platform::Size gPreferredSize;

platform::Font* buttonFont() { return platform::Font::fontWithName("HelveticaNeue-Bold", 14); }

}  // namespace

// The text drawn twice: once as a soft shadow one point up, then itself.
void KTShadowLabel::draw(platform::Canvas& canvas, const platform::Rect& bounds) {
    cairo_t* cr = canvas.cairo();
    cairo_save(cr);
    // The text is drawn into an offscreen group first, so that one rendering serves both as the
    // shadow's shape and as the text.
    cairo_push_group(cr);
    Label::draw(canvas, bounds);
    cairo_pattern_t* text = cairo_pop_group(cr);
    cairo_save(cr);
    // The shift applies to the mask alone. The inner restore undoes it, so the text is painted at
    // its own place and over its shadow.
    cairo_translate(cr, 0, -1);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.3);
    cairo_mask(cr, text);
    cairo_restore(cr);
    cairo_set_source(cr, text);
    cairo_paint(cr);
    // Popping the group handed over a reference to the pattern, which has to be released here.
    cairo_pattern_destroy(text);
    cairo_restore(cr);
}

bool KTLoginView::initWithFrame(const platform::Rect& frame) {
    if (!View::initWithFrame(frame)) return false;
    initialize();
    return true;
}

// Starts from an empty frame, which the set-up then widens to the preferred size. A list stored
// here, even an empty one, takes precedence over the read and publish lists when the button is
// tapped.
bool KTLoginView::initWithPermissions(const Permissions& permissions) {
    if (!View::initWithFrame({})) return false;
    _permissions = permissions;
    initialize();
    return true;
}

bool KTLoginView::initWithReadPermissions(const Permissions& readPermissions) {
    if (!View::initWithFrame({})) return false;
    _readPermissions = readPermissions;
    initialize();
    return true;
}

// Read permissions set later are not lost: a tap asks for both lists together, with this audience.
bool KTLoginView::initWithPublishPermissions(const Permissions& publishPermissions,
                                             KTSessionDefaultAudience defaultAudience) {
    if (!View::initWithFrame({})) return false;
    _publishPermissions = publishPermissions;
    _defaultAudience = defaultAudience;
    initialize();
    return true;
}

platform::Size KTLoginView::preferredSize() { return gPreferredSize; }

std::string KTLoginView::logInText() {
    return KTUtility::localizedStringForKey("KTLV:LogInButton", "Log in with Kith");
}

std::string KTLoginView::logOutText() { return KTUtility::localizedStringForKey("KTLV:LogOutButton", "Log out"); }

void KTLoginView::initialize() {
    // The button doubles as the mark that set-up has run, so a second call would not register the
    // observers twice.
    if (_button) return;
    setClipsToBounds(true);

    _backReference = platform::make<BackReference>();
    _backReference->view = this;
    // The handlers hold the back reference and not the view. The view owns the handlers, so a
    // counted reference to the view in them would keep it alive for good.
    platform::Ref<BackReference> back = _backReference;
    _sessionStateHandler = [back](KTSession* session, KTSessionState, const std::optional<platform::Error>& error) {
        // A call without a session is the destructor's signal to cut the link. After it, both
        // handlers find no view and do nothing.
        if (!session) {
            back->view = nullptr;
            return;
        }
        KTLoginView* self = back->view;
        if (self && error && self->_delegate) self->_delegate->loginViewHandleError(self, *error);
    };
    _requestHandler = [back](KTRequestConnection*, const KTGraphValue& result,
                             const std::optional<platform::Error>& error) {
        KTLoginView* self = back->view;
        if (!self) return;
        // A reply that is not an object counts as no user.
        if (KTGraphUser user = KTGraphUser::userFromResult(result); user && !error) {
            self->_user = user;
            self->informDelegate(true);
        } else {
            self->_user = KTGraphUser();
            // A failure is passed on only while the session is open, so a fetch that breaks off
            // after logging out stays quiet.
            if (self->_session && self->_session->isOpen() && self->_delegate)
                self->_delegate->loginViewHandleError(
                    self, error ? *error : platform::Error(kKTSDKPrefix, 0, "the profile reply was not an object"));
        }
        self->_request = nullptr;
    };

    KTSession* active = KTSession::activeSession();
    if (!active->isOpen()) KTSession::openActiveSessionWithReadPermissions(std::nullopt, false, _sessionStateHandler);
    // The active session is asked for again because the attempt to open one may have replaced it.
    wireViewForSession(KTSession::activeSession(), {});

    auto* center = platform::NotificationCenter::defaultCenter();
    // These two observers capture the view directly, so the destructor must remove them. The first
    // ignores a notification whose object is not a session.
    _notificationObservers.push_back(center->addObserver(KTSessionDidSetActiveSessionNotification(), nullptr, nullptr,
                                                         [this](platform::Notification* n) {
                                                             if (auto* session = dynamic_cast<KTSession*>(n->object()))
                                                                 wireViewForSession(session, n->userInfo());
                                                         }));
    _notificationObservers.push_back(center->addObserver(KTSessionDidUnsetActiveSessionNotification(), nullptr, nullptr,
                                                         [this](platform::Notification*) { unwireViewForSession(); }));

    _button = platform::Ref<platform::Button>(platform::Button::buttonWithType(platform::Button::Type::Custom));
    // The view owns the button and the button owns this action, so a counted reference here would
    // close a cycle.
    platform::WeakRef<KTLoginView> weak(this);
    _button->addAction(platform::ControlEvent::TouchUpInside, [weak](platform::Control*) {
        if (auto self = weak.lock()) self->buttonPressed();
    });
    platform::Ref<platform::Image> image(KTLoginViewButtonPNG::image());
    _button->setBackgroundImage(image.get(), platform::ControlState::Normal, kImageCapInsets);
    _button->setBackgroundImage(KTLoginViewButtonPressedPNG::image(), platform::ControlState::Highlighted,
                                kImageCapInsets);
    addSubview(_button.get());

    platform::Font* font = buttonFont();
    const platform::Size imageSize = image ? image->size() : platform::Size{};
    const auto textWidth = [font](const std::string& text) {
        return static_cast<double>(
            static_cast<float>(platform::sizeWithFont(text, font, {1e9, 1e9}, platform::LineBreakMode::Clip).width));
    };
    // The longer of the two texts counts, so the button need not change size between logging in
    // and out. With an image 60 wide and texts of 110 and 50, the width is 60 + 110 + 12 + 16 =
    // 198.
    gPreferredSize = {imageSize.width + std::max(textWidth(logInText()), textWidth(logOutText())) + 12 + 16,
                      imageSize.height};

    _label = platform::make<KTShadowLabel>([](KTShadowLabel& l) { return l.initWithFrame({}); });
    _label->setTextAlignment(platform::TextAlignment::Center);
    _label->setBackgroundColor(std::nullopt);
    _label->setFont(font);
    _label->setTextColor({1, 1, 1, 1});
    addSubview(_label.get());

    const platform::Rect frame = this->frame();
    // The given width is a minimum to be met and the given height is ignored. With a preferred
    // size of 198 by 40, a frame of 300 by 100 becomes 300 by 40, and an empty one 198 by 40.
    setFrame({frame.origin, {std::max(frame.width(), gPreferredSize.width), imageSize.height}});
    layoutSubviews();

    setBackgroundColor(std::nullopt);
    // The state observer reports changes only, so a session that was already open when it was
    // wired needs its profile fetched here.
    if (_session && _session->isOpen()) fetchMeInfo();
    configureViewForStateLoggedIn(_session && _session->isOpen());
    _loginBehavior = 0;
}

// The button fills the view and the label's area grows with its width.
void KTLoginView::layoutSubviews() {
    View::layoutSubviews();
    if (!_button) return;
    const platform::Size size = bounds().size;
    // A preferred height of zero means that no image was found at set-up, and then the image must
    // not be asked for its size.
    const double imageWidth = gPreferredSize.height > 0 ? KTLoginViewButtonPNG::image()->size().width : 0;
    _button->setFrame({{0, 0}, size});
    // With an image 60 wide and a view 198 wide, the label starts at 47 and is 198 - 48 - 16 = 134
    // wide, which leaves 24 points to spare around a text of 110.
    _label->setFrame({{imageWidth - 13, -1}, {size.width - (imageWidth - 12) - 16, size.height}});
}

KTLoginView::~KTLoginView() {
    for (const platform::ObserverToken& token : _notificationObservers)
        platform::NotificationCenter::defaultCenter()->removeObserver(token);
    // Cuts the back reference before the request is cancelled, so that a completion set off by the
    // cancelling cannot reach a half-destroyed view.
    if (_sessionStateHandler) _sessionStateHandler(nullptr, KTSessionStateClosed, std::nullopt);
    if (_request) _request->cancel();
    unwireViewForSession();
}

void KTLoginView::setDelegate(KTLoginViewDelegate* delegate) {
    if (delegate == _delegate) return;
    _delegate = delegate;
    platform::Ref<BackReference> back = _backReference;
    // The delegate is looked up when the delay ends, not now: after two quick changes only the
    // later delegate can be called. A view that is gone by then announces nothing.
    platform::performAfterDelay(
        nullptr,
        [back] {
            if (back->view) back->view->informDelegate(false);
        },
        kDelegateAnnouncementDelay);
}

void KTLoginView::wireViewForSession(KTSession* session, const platform::Value& userInfo) {
    if (_request) {
        _request->cancel();
        _request = nullptr;
    }
    // Runs before the null check, so passing no session leaves the view unwired. It also ensures
    // that one session at most is observed.
    unwireViewForSession();
    if (!session) return;
    _session = session;
    platform::Ref<BackReference> back = _backReference;
    _sessionStateObserver = session->addObserver("state", [back](const std::string&, platform::KeyValueChange change) {
        if (change == platform::KeyValueChange::After && back->view) back->view->sessionStateDidChange();
    });
    // Without a true flag in the user info, a session that has merely loaded its token is opened
    // here. The flag says that whoever set the session is already opening it.
    const platform::Value& opening = userInfo[KTSessionDidSetActiveSessionNotificationUserInfoIsOpening()];
    if (session->state() == KTSessionStateCreatedTokenLoaded && !(opening.isBoolean() && opening.boolValue()))
        session->openWithBehavior(_loginBehavior, _sessionStateHandler);
}

void KTLoginView::unwireViewForSession() {
    // The token belongs to this session, so the observer is removed before the session is let go.
    // Calling this on an unwired view does no harm.
    if (_session) _session->removeObserver(_sessionStateObserver);
    _sessionStateObserver = {};
    _session = nullptr;
}

void KTLoginView::sessionStateDidChange() {
    const bool open = _session && _session->isOpen();
    if (open) fetchMeInfo();
    // Comes before the delegate is told, so on logging out the delegate finds the new label and no
    // user.
    configureViewForStateLoggedIn(open);
    informDelegate(false);
}

void KTLoginView::configureViewForStateLoggedIn(bool loggedIn) {
    if (loggedIn) {
        _label->setText(logOutText());
    } else {
        _label->setText(logInText());
        _user = KTGraphUser();
    }
}

void KTLoginView::fetchMeInfo() {
    // A newer fetch replaces one still running, so a session that changes state while open asks
    // for the profile again.
    if (_request) _request->cancel();
    platform::Ref<KTRequest> me(KTRequest::requestForMe());
    me->setSession(_session.get());
    _request = platform::make<KTRequestConnection>([](KTRequestConnection& c) { return c.init(); });
    _request->addRequest(me.get(), _requestHandler);
    _request->startWithCacheIdentity("KTLoginView", true);
}

void KTLoginView::informDelegate(bool userOnly) {
    if (userOnly) {
        if (_delegate) _delegate->loginViewFetchedUserInfo(this, _user);
        return;
    }
    const bool open = KTSession::activeSession()->isOpen();
    // The remembered state starts empty and so differs from both true and false: the first call
    // reports whichever state it finds. After that, open, open, closed gives one logged-in call,
    // nothing, then one logged-out call.
    if (open && _lastObservedStateWasOpen != true) {
        _lastObservedStateWasOpen = true;
        if (_delegate) _delegate->loginViewShowingLoggedInUser(this);
        // A profile that is already here follows the logged-in call at once.
        if (_user) informDelegate(true);
    } else if (!open && _lastObservedStateWasOpen != false) {
        _lastObservedStateWasOpen = false;
        if (_delegate) _delegate->loginViewShowingLoggedOutUser(this);
    }
}

void KTLoginView::buttonPressed() {
    KTSession* active = KTSession::activeSession();
    // When the active session is no longer the wired one, the tap only brings the view up to date.
    // The label may have shown the wrong state, so neither a login nor the log-out sheet follows
    // from it.
    if (_session.get() != active) {
        unwireViewForSession();
        wireViewForSession(active, {});
        configureViewForStateLoggedIn(active->isOpen());
        informDelegate(false);
        return;
    }
    if (_session->isOpen()) {
        std::string title = KTUtility::localizedStringForKey("KTLV:LoggedInUsingKith", "Logged in using Kith");
        if (const std::optional<std::string> name = _user.name(); name && !name->empty()) {
            title = KTUtility::localizedStringForKey("KTLV:LoggedInAs", "Logged in as %@");
            // Only the first placeholder is replaced, and a translation without one is shown
            // unchanged. The name Ann gives "Logged in as Ann".
            if (const std::size_t at = title.find("%@"); at != std::string::npos) title.replace(at, 2, *name);
        }
        platform::Ref<platform::ActionSheet> sheet(
            platform::ActionSheet::sheet(title, KTUtility::localizedStringForKey("KTLV:CancelAction", "Cancel"),
                                         KTUtility::localizedStringForKey("KTLV:LogOutAction", "Log out"), {}));
        sheet->setDelegate(this);
        sheet->showInView(this);
        logUsage(false);
        return;
    }
    // The general list wins whenever it is set. Otherwise, without publish permissions, the read
    // list is used and no audience is passed.
    if (_permissions) {
        KTSession::openActiveSessionWithPermissions(_permissions, true, _loginBehavior, false, _defaultAudience,
                                                    _sessionStateHandler);
    } else if (!_publishPermissions || _publishPermissions->empty()) {
        KTSession::openActiveSessionWithPermissions(_readPermissions, true, _loginBehavior, true,
                                                    KTSessionDefaultAudienceNone, _sessionStateHandler);
    } else {
        // The set merges both lists without duplicates and in sorted order: publish_stream and
        // email joined with email give email, publish_stream.
        std::set<std::string> all(_publishPermissions->begin(), _publishPermissions->end());
        if (_readPermissions) all.insert(_readPermissions->begin(), _readPermissions->end());
        KTSession::openActiveSessionWithPermissions(Permissions(all.begin(), all.end()), true, _loginBehavior, false,
                                                    _defaultAudience, _sessionStateHandler);
    }
    logUsage(true);
}

void KTLoginView::logUsage(bool loggingIn) {
    KTAppEvents::logImplicitEvent("kt_login_view_usage", std::nullopt,
                                  KTAppEvents::Parameters{{"logging_in", loggingIn}}, nullptr);
}

void KTLoginView::actionSheetClickedButtonAtIndex(platform::ActionSheet* sheet, int index) {
    // Requiring an index of at least zero keeps a negative index from matching a sheet that has no
    // destructive button. The label is not touched here; it follows from the session's state
    // change.
    if (index == sheet->destructiveButtonIndex() && index >= 0)
        KTSession::activeSession()->closeAndClearTokenInformation();
}

void KTLoginView::didMoveToWindow() {
    View::didMoveToWindow();
    // The window is null when the view leaves one. The flag is set even if no tooltip came up, for
    // instance while logged in, so by default there is one attempt per view; forced display tries
    // again at each entry.
    if (window() && (_tooltipBehavior == KTLoginViewTooltipBehaviorForceDisplay || !_hasShownTooltipBubble)) {
        showTooltipIfNeeded();
        _hasShownTooltipBubble = true;
    }
}

void KTLoginView::showTooltipIfNeeded() {
    if ((_session && _session->isOpen()) || _tooltipBehavior == KTLoginViewTooltipBehaviorDisable) return;
    auto tooltip = platform::make<KTLoginTooltipView>([](KTLoginTooltipView& t) { return t.init(); });
    tooltip->setColorStyle(_tooltipColorStyle);
    if (_tooltipBehavior == KTLoginViewTooltipBehaviorForceDisplay) tooltip->setForceDisplay(true);
    tooltip->presentFromView(this);
}
