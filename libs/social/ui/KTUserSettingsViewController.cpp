/*
 * Runs a settings page that shows whether someone is logged in, with their name and picture, and
 * logs them in or out with one button. viewDidLoad builds the views, tries to open a session
 * without UI if none is open, then watches the active session's notifications. Those notifications
 * and the profile fetch end in updateControls, which repaints from the session and _me. The
 * session's own handler only serves the delegate and the _attemptingLogin flag. Handlers given to
 * the session and the request reach the controller through a shared back reference that the
 * destructor empties.
 */
#include "social/ui/KTUserSettingsViewController.h"

#include <cmath>
#include <set>

#include "platform/ui/Device.h"
#include "social/core/KTLogger.h"
#include "social/core/KTUtility.h"
#include "social/session/KTAppEvents.h"
#include "social/session/KTRequest.h"

using platform::Color;
using platform::Rect;

namespace {

constexpr Color rgb(int r, int g, int b) { return {r / 255.0, g / 255.0, b / 255.0, 1}; }

constexpr Color kPageColor = rgb(59, 89, 152);
constexpr Color kLoggedOutLabelColor = rgb(166, 174, 215);
constexpr Color kButtonTitleColor = rgb(75, 81, 100);
constexpr Color kButtonTitleShadowColor = rgb(212, 218, 225);
// The drawn button that stands in for missing silver pictures.
constexpr Color kFallbackButtonColor = rgb(214, 218, 225);
constexpr Color kFallbackButtonPressedColor = rgb(178, 184, 194);
constexpr platform::Size kFallbackButtonSize{280, 44};

// Vertical places in points, the same for every canvas height: the container runs from 135 to 245,
// which leaves 40 above the button at 285.
constexpr double kLogoCenterY = 68;
constexpr double kContainerY = 135;
constexpr double kContainerHeight = 110;
constexpr double kPictureSide = 64;
constexpr double kLabelHeight = 20;
constexpr double kButtonY = 285;

platform::Font* boldSystemFont(double size) { return platform::Font::fontWithName("DejaVuSans-Bold", size); }

// Any value but the two portrait ones counts as landscape.
bool isPortrait(platform::InterfaceOrientation o) {
    return o == platform::InterfaceOrientation::Portrait || o == platform::InterfaceOrientation::PortraitUpsideDown;
}

bool isPad() { return platform::Device::current()->userInterfaceIdiom() == platform::UserInterfaceIdiom::Pad; }

}  // namespace

// For a phone held upright this gives
// "KTUserSettingsViewResources.bundle/images/loginBackgroundIPhonePortrait.jpg".
std::string KTUserSettingsViewController::backgroundImageName(bool pad, bool portrait) {
    return std::string("KTUserSettingsViewResources.bundle/images/loginBackground") + (pad ? "IPad" : "IPhone") +
           (portrait ? "Portrait" : "Landscape") + ".jpg";
}

bool KTUserSettingsViewController::init() {
    if (!KTViewController::init()) return false;
    setCancelButton(nullptr);
    _attemptingLogin = false;
    const std::optional<std::string> path =
        platform::Bundle::mainBundle()->pathForResource(kResourceBundleName, "bundle");
    // A missing resource bundle is logged but doesn't fail init: the page then runs with a null
    // _bundle and a drawn button where pictures are missing.
    _bundle = path ? platform::Bundle::bundleWithPath(*path) : nullptr;
    if (!_bundle)
        KTLogger::singleShotLogEntry(KTLoggingBehaviorInformational,
                                     "WARNING: KTUserSettingsViewController could not find "
                                     "KTUserSettingsViewResources.bundle");
    initializeBlocks();
    return true;
}

// The controller stores both handlers, so capturing itself strongly would make a cycle that never
// ends. They capture the small BackReference instead, which may outlive the controller; its plain
// pointer is null once the controller is gone.
void KTUserSettingsViewController::initializeBlocks() {
    _backReference = platform::make<BackReference>();
    _backReference->controller = this;
    platform::Ref<BackReference> back = _backReference;
    _sessionStateHandler = [back](KTSession* session, KTSessionState state,
                                  const std::optional<platform::Error>& error) {
        // A null session is the destructor's signal to cut the link, not a state change. Every
        // later call of either handler then finds no controller and returns.
        if (!session) {
            back->controller = nullptr;
            return;
        }
        if (KTUserSettingsViewController* self = back->controller) self->sessionStateChanged(session, state, error);
    };
    _requestHandler = [back](KTRequestConnection* connection, const KTGraphValue& result,
                             const std::optional<platform::Error>&) {
        KTUserSettingsViewController* self = back->controller;
        if (!self) return;
        // Only the current connection clears the field, so a late answer from a cancelled one
        // can't hide a newer fetch. The field is cleared on failure too, which lets the next
        // updateControls try again.
        if (self->_profileRequest.get() == connection) self->_profileRequest = nullptr;
        // Only an object is a profile; anything else counts as no result.
        if (KTGraphUser user = KTGraphUser::userFromResult(result)) {
            self->_me = user;
            // With _me set, updateControls returns before its fetch, so an answer doesn't start
            // another request.
            self->updateControls();
        }
    };
}

// The back reference is emptied before the request is cancelled, so an answer given during the
// cancel no longer reaches a half-destroyed controller. The handler is still empty if init failed
// early, hence the test.
KTUserSettingsViewController::~KTUserSettingsViewController() {
    stopObserving();
    if (_sessionStateHandler) _sessionStateHandler(nullptr, KTSessionStateClosed, std::nullopt);
    cancelProfileRequest();
}

void KTUserSettingsViewController::cancelProfileRequest() {
    // Taken out first: a connection may answer its handler as it cancels.
    if (platform::Ref<KTRequestConnection> request = std::move(_profileRequest)) request->cancel();
}

// The base class's delegate may not implement the settings interface. The cast then gives null, as
// it does for no delegate, so each caller tests the result.
KTUserSettingsDelegate* KTUserSettingsViewController::settingsDelegate() const {
    return dynamic_cast<KTUserSettingsDelegate*>(delegate());
}

std::string KTUserSettingsViewController::text(const char* key, const char* defaultText) const {
    return KTUtility::localizedStringForKey(key, defaultText, _bundle.get());
}

platform::Image* KTUserSettingsViewController::resourceImage(const std::string& name) const {
    platform::Image* image = platform::imageNamed(name);
    // With no bundle at all, init has already logged the cause, so single pictures are reported
    // only when the bundle was found. The caller gets null either way.
    if (!image && _bundle)
        KTLogger::singleShotLogEntry(KTLoggingBehaviorDeveloperErrors,
                                     "KTUserSettingsViewController could not find the picture " + name);
    return image;
}

void KTUserSettingsViewController::viewDidLoad() {
    KTViewController::viewDidLoad();
    // The Done button stays only on a page that another controller presented.
    if (!presentingViewController()) setDoneButton(nullptr);
    view()->setBackgroundColor(kPageColor);
    platform::View* canvas = canvasView();
    const double width = canvas->bounds().width();

    _backgroundImageView =
        platform::make<platform::ImageView>([&](platform::ImageView& v) { return v.initWithFrame(canvas->bounds()); });
    _backgroundImageView->setUserInteractionEnabled(false);
    canvas->addSubview(_backgroundImageView.get());
    // Must follow the creation of the image view, as updateBackgroundImage returns at once without
    // one.
    updateBackgroundImage();

    _logoImageView = platform::make<platform::ImageView>(
        [&](platform::ImageView& v) { return v.initWithImage(resourceImage(kLogoImage)); });
    canvas->addSubview(_logoImageView.get());

    _container = platform::make<platform::View>([&](platform::View& v) {
        return v.initWithFrame({{0, kContainerY}, {width, kContainerHeight}});
    });
    _container->setBackgroundColor(std::nullopt);
    _profilePicture = platform::make<KTProfilePictureView>(
        [&](KTProfilePictureView& v) { return v.initWithProfileIDPictureCropping(std::nullopt, 0); });
    _profilePicture->setFrame({{width / 2 - kPictureSide / 2, 0}, {kPictureSide, kPictureSide}});
    _container->addSubview(_profilePicture.get());
    _connectedStateLabel = platform::make<platform::Label>([&](platform::Label& l) {
        return l.initWithFrame({{0, kPictureSide + 14}, {width, kLabelHeight}});
    });
    _connectedStateLabel->setBackgroundColor(std::nullopt);
    _connectedStateLabel->setTextAlignment(platform::TextAlignment::Center);
    _connectedStateLabel->setNumberOfLines(0);
    _connectedStateLabel->setFont(boldSystemFont(16));
    _connectedStateLabel->setShadowColor(Color{0, 0, 0, 1});
    _connectedStateLabel->setShadowOffset({0, -1});
    _container->addSubview(_connectedStateLabel.get());
    canvas->addSubview(_container.get());

    _loginLogoutButton =
        platform::Ref<platform::Button>(platform::Button::buttonWithType(platform::Button::Type::Custom));
    platform::Image* normal = resourceImage(kButtonNormalImage);
    platform::Image* pressed = resourceImage(kButtonPressedImage);
    // Both pictures are needed; with only one, both states use the drawn body, so they still match
    // each other.
    if (normal && pressed) {
        _loginLogoutButton->setBackgroundImage(normal, platform::ControlState::Normal);
        _loginLogoutButton->setBackgroundImage(pressed, platform::ControlState::Highlighted);
    } else {
        // A plain silver body, so that the button still shows where it is.
        _loginLogoutButton->setStyle({.cornerRadius = 8, .borderWidth = 1, .borderColor = rgb(92, 100, 118)});
        _loginLogoutButton->setFillColor(kFallbackButtonColor, platform::ControlState::Normal);
        _loginLogoutButton->setFillColor(kFallbackButtonPressedColor, platform::ControlState::Highlighted);
    }
    const platform::Size buttonSize = pressed ? pressed->size() : kFallbackButtonSize;
    // Truncation keeps the left edge on a whole point: a 280 wide button on a canvas of 375 starts
    // at 47, not 47.5.
    _loginLogoutButton->setFrame({{std::trunc((width - buttonSize.width) / 2), kButtonY}, buttonSize});
    // The controller owns the button and the observer tokens, so their actions hold it weakly; a
    // strong reference would keep the page alive.
    platform::WeakRef<KTUserSettingsViewController> weak(this);
    _loginLogoutButton->addAction(platform::ControlEvent::TouchUpInside, [weak](platform::Control*) {
        if (platform::Ref<KTUserSettingsViewController> self = weak.lock()) self->loginLogoutButtonPressed();
    });
    _loginLogoutButton->setTitleColor(kButtonTitleColor, platform::ControlState::Normal);
    _loginLogoutButton->setTitleFont(boldSystemFont(18));
    _loginLogoutButton->setTitleShadowColor(kButtonTitleShadowColor, platform::ControlState::Normal);
    _loginLogoutButton->setTitleShadowOffset({0, 1});
    canvas->addSubview(_loginLogoutButton.get());
    layoutCanvas();

    // Tries to open a session without showing login UI. The observers aren't registered yet, so
    // the updateControls at the end picks up whatever this changed.
    if (!KTSession::activeSession()->isOpen()) openSession(false);

    // viewDidLoad can run again after viewDidUnload has dropped the view; clearing first means
    // each notification has one observer.
    stopObserving();
    auto* center = platform::NotificationCenter::defaultCenter();
    for (const std::string& name :
         {KTSessionDidBecomeOpenActiveSessionNotification(), KTSessionDidBecomeClosedActiveSessionNotification()})
        _notificationObservers.push_back(center->addObserver(name, nullptr, nullptr, [weak](platform::Notification*) {
            if (platform::Ref<KTUserSettingsViewController> self = weak.lock()) self->handleActiveSessionStateChanged();
        }));
    updateControls();
}

// The page's views keep their place as the canvas changes size: the
// background covers it, the logo, the picture with its label and the button
// stay centred across it.
void KTUserSettingsViewController::canvasDidResize() {
    KTViewController::canvasDidResize();
    layoutCanvas();
}

void KTUserSettingsViewController::layoutCanvas() {
    // There are no views to place before viewDidLoad has built them or after viewDidUnload has
    // released them, and a resize may come at either time.
    if (!_container) return;
    const Rect bounds = canvasView()->bounds();
    const double width = bounds.width();
    _backgroundImageView->setFrame(bounds);
    _logoImageView->setCenter({width / 2, kLogoCenterY});
    _container->setFrame({{0, kContainerY}, {width, kContainerHeight}});
    _profilePicture->setFrame({{width / 2 - kPictureSide / 2, 0}, {kPictureSide, kPictureSide}});
    // Only the width follows the canvas here. The label's y depends on the login state and belongs
    // to updateControls, so it is kept.
    const Rect label = _connectedStateLabel->frame();
    _connectedStateLabel->setFrame({{0, label.minY()}, {width, label.height()}});
    const Rect button = _loginLogoutButton->frame();
    _loginLogoutButton->setFrame({{std::trunc((width - button.width()) / 2), kButtonY}, button.size});
}

// Releases the views but keeps the session handler connected, so a login under way can still
// report to the delegate. Later calls to updateControls, layoutCanvas and updateBackgroundImage
// see the null fields and return.
void KTUserSettingsViewController::viewDidUnload() {
    stopObserving();
    cancelProfileRequest();
    _backgroundImageView = nullptr;
    _logoImageView = nullptr;
    _profilePicture = nullptr;
    _connectedStateLabel = nullptr;
    _container = nullptr;
    _loginLogoutButton = nullptr;
    setView(nullptr);
}

void KTUserSettingsViewController::stopObserving() {
    for (const platform::ObserverToken& token : _notificationObservers)
        platform::NotificationCenter::defaultCenter()->removeObserver(token);
    // Emptying the list makes a second call find nothing to remove; viewDidLoad, viewDidUnload and
    // the destructor all call this.
    _notificationObservers.clear();
}

void KTUserSettingsViewController::viewWillAppear(bool animated) {
    KTViewController::viewWillAppear(animated);
    logUsage("view_will_appear", true);
}

void KTUserSettingsViewController::willRotateToInterfaceOrientation(platform::InterfaceOrientation orientation,
                                                                    double duration) {
    KTViewController::willRotateToInterfaceOrientation(orientation, duration);
    // The picture of the orientation the page turns to, not of the one it
    // leaves.
    updateBackgroundImage(orientation);
}

// Phones stay upright, so the landscape pictures matter on a pad.
unsigned long KTUserSettingsViewController::supportedInterfaceOrientations() {
    return isPad() ? platform::InterfaceOrientationMaskAll : platform::InterfaceOrientationMaskPortrait;
}

// Without an argument the current interface orientation decides. During a rotation the caller
// passes the new one, since the current one may still be the old.
void KTUserSettingsViewController::updateBackgroundImage(std::optional<platform::InterfaceOrientation> orientation) {
    if (!_backgroundImageView) return;
    const bool portrait = isPortrait(orientation.value_or(interfaceOrientation()));
    _backgroundImageView->setImage(resourceImage(backgroundImageName(isPad(), portrait)));
}

// Repaints the label, picture and button from two facts: whether the active session is open and
// whether _me holds a profile. It can be called at any time and as often as needed, and it starts
// the profile fetch itself when the profile is lacking.
void KTUserSettingsViewController::updateControls() {
    if (!_connectedStateLabel) return;
    const Rect container = _container->bounds();
    if (!KTSession::activeSession()->isOpen()) {
        // Forgets the profile and stops its fetch, so that the next person to log in doesn't see
        // the last one's name and picture.
        _me = KTGraphUser();
        cancelProfileRequest();
        _connectedStateLabel->setTextColor(kLoggedOutLabelColor);
        _connectedStateLabel->setShadowColor(std::nullopt);
        // With the picture hidden, the label sits in the middle of the container: (110 - 20) / 2
        // puts it at 45.
        _connectedStateLabel->setFrame(
            {{0, (container.height() - kLabelHeight) / 2}, {container.width(), kLabelHeight}});
        _connectedStateLabel->setText(text("KTUSVC:NotLoggedIn", "Not logged in"));
        _profilePicture->setHidden(true);
        _profilePicture->setProfileID(std::nullopt);
        _loginLogoutButton->setTitle(text("KTUSVC:LogIn", "Log In..."), platform::ControlState::Normal);
        return;
    }
    _loginLogoutButton->setTitle(text("KTUSVC:LogOut", "Log Out"), platform::ControlState::Normal);
    _connectedStateLabel->setTextColor({1, 1, 1, 1});
    _connectedStateLabel->setShadowColor(Color{0, 0, 0, 1});
    // Below the picture, at 64 + 16 = 80, so it ends at 100 within the container's 110.
    _connectedStateLabel->setFrame(
        {{0, _profilePicture->frame().height() + 16}, {_connectedStateLabel->frame().width(), kLabelHeight}});
    _profilePicture->setHidden(false);
    if (_me) {
        // A profile whose name or id is missing or of another type shows
        // what a profile not yet known shows in its place.
        const std::optional<std::string> name = _me.name();
        const bool named = name && !name->empty();
        _connectedStateLabel->setText(named ? *name : text("KTUSVC:LoggedIn", "Logged in"));
        _profilePicture->setProfileID(_me.objectID());
        return;
    }
    // A general text and no profile id stand in until the fetch answers; the request handler then
    // calls back here with _me set.
    _connectedStateLabel->setText(text("KTUSVC:LoggedIn", "Logged in"));
    _profilePicture->setProfileID(std::nullopt);
    // One fetch at a time: the notifications and the session's own answer
    // may both ask while the first is on its way.
    if (_profileRequest) return;
    _profileRequest = KTRequest::requestForMe()->startWithCompletionHandler(_requestHandler);
}

// Picks one of three ways to open the session. _permissions, when set, overrides the other two
// lists; without publish permissions the read permissions go alone; otherwise both lists are asked
// for together as publish permissions. With allowLoginUI false it is the quiet attempt made on
// load.
void KTUserSettingsViewController::openSession(bool allowLoginUI) {
    if (KTUserSettingsDelegate* d = settingsDelegate()) d->loginViewControllerWillAttemptToLogUserIn(this);
    // Set before the session is opened, so that an answer arriving during the call already counts
    // as the result of this attempt.
    _attemptingLogin = true;
    if (_permissions) {
        KTSession::openActiveSessionWithPermissions(_permissions, allowLoginUI,
                                                    KTSessionLoginBehaviorWithFallbackToWebView, false,
                                                    _defaultAudience, _sessionStateHandler);
    } else if (!_publishPermissions || _publishPermissions->empty()) {
        KTSession::openActiveSessionWithReadPermissions(_readPermissions, allowLoginUI, _sessionStateHandler);
    } else {
        // The set removes duplicates and sorts: publish {"b"} with read {"a", "b"} asks for "a"
        // and "b" once each.
        std::set<std::string> all(_publishPermissions->begin(), _publishPermissions->end());
        if (_readPermissions) all.insert(_readPermissions->begin(), _readPermissions->end());
        KTSession::openActiveSessionWithPublishPermissions(Permissions(all.begin(), all.end()), _defaultAudience,
                                                           allowLoginUI, _sessionStateHandler);
    }
}

// Errors go to the delegate whether or not a login is under way. The flag then limits the rest to
// the first open or closed state of an attempt, so later changes of an open session don't announce
// another login. The controls are left to the notifications.
void KTUserSettingsViewController::sessionStateChanged(KTSession*, KTSessionState state,
                                                       const std::optional<platform::Error>& error) {
    // The delegate may let go of the page in its callback, and the code below still uses the
    // fields.
    platform::Ref<KTUserSettingsViewController> keep(this);
    if (error)
        if (KTUserSettingsDelegate* d = settingsDelegate()) d->loginViewControllerReceivedError(this, *error);
    if (!_attemptingLogin) return;
    // An open state ends the attempt with a report to the delegate, a closed one ends it without.
    // A state with neither bit leaves the attempt waiting.
    if (state & KTSessionStateOpenBit) {
        _attemptingLogin = false;
        if (KTUserSettingsDelegate* d = settingsDelegate()) d->loginViewControllerDidLogUserIn(this);
    } else if (state & KTSessionStateClosedBit) {
        _attemptingLogin = false;
    }
}

void KTUserSettingsViewController::handleActiveSessionStateChanged() { updateControls(); }

// Reads the session at the moment of the press, not the button's title, to choose between logging
// out and logging in. The reference held here keeps the page alive if a delegate drops it midway.
void KTUserSettingsViewController::loginLogoutButtonPressed() {
    platform::Ref<KTUserSettingsViewController> keep(this);
    if (KTSession::activeSession()->isOpen()) {
        logUsage("logging_in", false);
        if (KTUserSettingsDelegate* d = settingsDelegate()) d->loginViewControllerWillLogUserOut(this);
        // No control is touched here; the closed notification brings updateControls, which
        // switches the page to its logged-out look.
        KTSession::activeSession()->closeAndClearTokenInformation();
        // Asked for again rather than kept from above, because the delegate may have changed
        // during the calls in between.
        if (KTUserSettingsDelegate* d = settingsDelegate()) d->loginViewControllerDidLogUserOut(this);
        return;
    }
    logUsage("logging_in", true);
    // A press allows login UI, unlike the attempt in viewDidLoad.
    openSession(true);
}

// All usage of this page goes under one event name, with a single parameter telling what happened:
// "logging_in" is true for a login press and false for a logout.
void KTUserSettingsViewController::logUsage(const std::string& key, bool value) {
    KTAppEvents::logImplicitEvent("kt_user_settings_vc_usage", std::nullopt, KTAppEvents::Parameters{{key, value}},
                                  KTSession::activeSessionIfExists());
}
