// A full-screen settings page for the network login: on a blue page with the
// network's logo it shows the logged-in user's picture and name (or "Not
// logged in") and one large button that logs in or out of the client's
// active session. The page follows the active session's open and closed
// notifications, so a login or logout made elsewhere shows here too.
//
//   auto settings = platform::make<KTUserSettingsViewController>([](auto& c) { return c.init(); });
//   settings->setReadPermissions(std::vector<std::string>{"email"});
//   settings->setDelegate(&myDelegate);   // a KTUserSettingsDelegate hears the login steps
//   settings->presentModallyFromViewController(root, true, nullptr);
//
// States: logged out -> logging in (attemptingLogin, from a login started
// here) -> logged in, and back by the button or by any logout. Loading the
// page tries a silent login first, which only a cached token can complete.
//
// Pictures and texts come from "KTUserSettingsViewResources.bundle" in the
// application's bundle (the build draws one with kt_embedded_assets
// --user-settings-bundle). Without the bundle the page logs a warning under
// the "informational" behaviour and keeps its plain blue, a drawn silver
// button and the English texts; a picture missing from a bundle that is
// there is logged under "developer_errors" and replaced the same way.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/widgets/Button.h"
#include "platform/widgets/ImageView.h"
#include "platform/widgets/Label.h"
#include "social/core/KTGraphUser.h"
#include "social/session/KTRequestConnection.h"
#include "social/session/KTSession.h"
#include "social/ui/KTProfilePictureView.h"
#include "social/ui/KTViewController.h"

class KTUserSettingsViewController;

// All optional; sent to the controller's delegate when it is one of these.
class KTUserSettingsDelegate : public KTViewControllerDelegate {
public:
    virtual void loginViewControllerWillAttemptToLogUserIn(KTUserSettingsViewController*) {}
    virtual void loginViewControllerDidLogUserIn(KTUserSettingsViewController*) {}
    virtual void loginViewControllerWillLogUserOut(KTUserSettingsViewController*) {}
    virtual void loginViewControllerDidLogUserOut(KTUserSettingsViewController*) {}
    virtual void loginViewControllerReceivedError(KTUserSettingsViewController*, const platform::Error& error) {
        (void)error;
    }

protected:
    ~KTUserSettingsDelegate() = default;
};

class KTUserSettingsViewController : public KTViewController {
public:
    using Permissions = std::vector<std::string>;

    // The resource bundle's name and the pictures' names in the main bundle.
    static constexpr const char* kResourceBundleName = "KTUserSettingsViewResources";
    static constexpr const char* kLogoImage = "KTUserSettingsViewResources.bundle/images/kith-logo.png";
    static constexpr const char* kButtonNormalImage =
        "KTUserSettingsViewResources.bundle/images/silver-button-normal.png";
    static constexpr const char* kButtonPressedImage =
        "KTUserSettingsViewResources.bundle/images/silver-button-pressed.png";
    // "IPhone" or "IPad", then "Portrait" or "Landscape".
    static std::string backgroundImageName(bool pad, bool portrait);

    bool init() override;

    bool attemptingLogin() const { return _attemptingLogin; }
    void setAttemptingLogin(bool attempting) { _attemptingLogin = attempting; }
    KTSessionDefaultAudience defaultAudience() const { return _defaultAudience; }
    void setDefaultAudience(KTSessionDefaultAudience audience) { _defaultAudience = audience; }
    const std::optional<Permissions>& permissions() const { return _permissions; }
    void setPermissions(const std::optional<Permissions>& p) { _permissions = p; }
    const std::optional<Permissions>& readPermissions() const { return _readPermissions; }
    void setReadPermissions(const std::optional<Permissions>& p) { _readPermissions = p; }
    const std::optional<Permissions>& publishPermissions() const { return _publishPermissions; }
    void setPublishPermissions(const std::optional<Permissions>& p) { _publishPermissions = p; }

    // The page's parts; null until the view has loaded.
    KTProfilePictureView* profilePicture() const { return _profilePicture.get(); }
    platform::ImageView* backgroundImageView() const { return _backgroundImageView.get(); }
    platform::ImageView* logoImageView() const { return _logoImageView.get(); }
    platform::Label* connectedStateLabel() const { return _connectedStateLabel.get(); }
    platform::Button* loginLogoutButton() const { return _loginLogoutButton.get(); }
    // The logged-in user's profile, once fetched.
    const KTGraphUser& me() const { return _me; }
    // The resource bundle, or null when the application ships none.
    platform::Bundle* bundle() const { return _bundle.get(); }
    // The profile fetch under way, or null.
    KTRequestConnection* profileRequest() const { return _profileRequest.get(); }

    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void willRotateToInterfaceOrientation(platform::InterfaceOrientation orientation, double duration) override;
    // Every orientation on a tablet, portrait alone elsewhere.
    unsigned long supportedInterfaceOrientations() override;
    bool shouldAutorotate() override { return true; }
    // Forgets the page's views and stops following the session; the next
    // view() builds them again.
    void viewDidUnload();

    void loginLogoutButtonPressed();
    void openSession(bool allowLoginUI);
    void updateControls();
    // The background for `orientation` (the current one when none is given).
    void updateBackgroundImage(std::optional<platform::InterfaceOrientation> orientation = std::nullopt);
    void sessionStateChanged(KTSession* session, KTSessionState state, const std::optional<platform::Error>& error);
    void handleActiveSessionStateChanged();

protected:
    ~KTUserSettingsViewController() override;
    void canvasDidResize() override;

private:
    // What the completion handlers hold: cleared when the controller goes,
    // so that a late completion does nothing.
    struct BackReference : platform::Object {
        KTUserSettingsViewController* controller = nullptr;
    };

    void initializeBlocks();
    KTUserSettingsDelegate* settingsDelegate() const;
    std::string text(const char* key, const char* defaultText) const;
    // The picture of that name, or null with a log line when a bundle that
    // is there lacks it.
    platform::Image* resourceImage(const std::string& name) const;
    void layoutCanvas();
    void stopObserving();
    void cancelProfileRequest();
    void logUsage(const std::string& key, bool value);

    bool _attemptingLogin = false;
    KTSessionDefaultAudience _defaultAudience = KTSessionDefaultAudienceNone;
    std::optional<Permissions> _permissions;
    std::optional<Permissions> _readPermissions;
    std::optional<Permissions> _publishPermissions;
    platform::Ref<KTProfilePictureView> _profilePicture;
    platform::Ref<platform::ImageView> _backgroundImageView;
    platform::Ref<platform::ImageView> _logoImageView;
    platform::Ref<platform::View> _container;  // the picture and the label
    platform::Ref<platform::Label> _connectedStateLabel;
    KTGraphUser _me;
    platform::Ref<platform::Button> _loginLogoutButton;
    platform::Ref<platform::Bundle> _bundle;
    platform::Ref<BackReference> _backReference;
    KTSession::StateHandler _sessionStateHandler;
    KTRequestHandler _requestHandler;
    platform::Ref<KTRequestConnection> _profileRequest;
    std::vector<platform::ObserverToken> _notificationObservers;
};
