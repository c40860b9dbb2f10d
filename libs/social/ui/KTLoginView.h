// A ready-made login button that follows the client's active session:
// logged out it reads "Log in with Kith" and a tap logs in with the
// permissions it was given; logged in it reads "Log out", fetches the user
// ("me"), and a tap asks in an action sheet whether to log out. An optional
// delegate hears of the two states, the fetched user and errors; the login
// tooltip may be offered the first time the view enters a window.
//
//   auto login = platform::make<KTLoginView>([](KTLoginView& v) { return v.initWithReadPermissions({"email"}); });
//   login->setDelegate(this);
//   view->addSubview(login);
//
// KTShadowLabel is the button's label: its text with a soft dark shadow.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/ObserverToken.h"
#include "platform/widgets/ActionSheet.h"
#include "platform/widgets/Button.h"
#include "platform/widgets/Label.h"
#include "social/core/KTGraphUser.h"
#include "social/session/KTRequestConnection.h"
#include "social/session/KTSession.h"

class KTShadowLabel : public platform::Label {
protected:
    ~KTShadowLabel() override = default;
    void draw(platform::Canvas& canvas, const platform::Rect& bounds) override;
};

class KTLoginView;

// All optional; the defaults do nothing.
class KTLoginViewDelegate {
public:
    virtual void loginViewShowingLoggedInUser(KTLoginView*) {}
    virtual void loginViewFetchedUserInfo(KTLoginView*, const KTGraphUser& user) { (void)user; }
    virtual void loginViewShowingLoggedOutUser(KTLoginView*) {}
    virtual void loginViewHandleError(KTLoginView*, const platform::Error& error) { (void)error; }

protected:
    ~KTLoginViewDelegate() = default;
};

enum KTLoginViewTooltipBehavior : std::uint64_t {
    KTLoginViewTooltipBehaviorDefault = 0,  // the server's settings decide
    KTLoginViewTooltipBehaviorForceDisplay = 1,
    KTLoginViewTooltipBehaviorDisable = 2,
};

class KTLoginView : public platform::View, public platform::ActionSheetDelegate {
public:
    using Permissions = std::vector<std::string>;

    bool init() { return initWithFrame({}); }
    bool initWithFrame(const platform::Rect& frame) override;
    bool initWithPermissions(const Permissions& permissions);
    bool initWithReadPermissions(const Permissions& readPermissions);
    bool initWithPublishPermissions(const Permissions& publishPermissions, KTSessionDefaultAudience defaultAudience);

    // The button's size: the image, the longer text and its margins.
    static platform::Size preferredSize();
    platform::Size sizeThatFits(const platform::Size&) const { return preferredSize(); }
    platform::Size intrinsicContentSize() const { return bounds().size; }

    static std::string logInText();
    static std::string logOutText();

    // Not retained. A change is announced to the new delegate shortly after.
    KTLoginViewDelegate* delegate() const { return _delegate; }
    void setDelegate(KTLoginViewDelegate* delegate);

    const std::optional<Permissions>& permissions() const { return _permissions; }
    void setPermissions(const std::optional<Permissions>& p) { _permissions = p; }
    const std::optional<Permissions>& readPermissions() const { return _readPermissions; }
    void setReadPermissions(const std::optional<Permissions>& p) { _readPermissions = p; }
    const std::optional<Permissions>& publishPermissions() const { return _publishPermissions; }
    void setPublishPermissions(const std::optional<Permissions>& p) { _publishPermissions = p; }
    KTSessionDefaultAudience defaultAudience() const { return _defaultAudience; }
    void setDefaultAudience(KTSessionDefaultAudience audience) { _defaultAudience = audience; }
    int loginBehavior() const { return _loginBehavior; }
    void setLoginBehavior(int behavior) { _loginBehavior = behavior; }
    std::uint64_t tooltipBehavior() const { return _tooltipBehavior; }
    void setTooltipBehavior(std::uint64_t behavior) { _tooltipBehavior = behavior; }
    std::uint64_t tooltipColorStyle() const { return _tooltipColorStyle; }
    void setTooltipColorStyle(std::uint64_t style) { _tooltipColorStyle = style; }
    bool hasShownTooltipBubble() const { return _hasShownTooltipBubble; }

    // For tests and the screens built on it.
    KTSession* session() const { return _session.get(); }
    // The fetched profile; no user while logged out or before it came.
    const KTGraphUser& user() const { return _user; }
    KTRequestConnection* request() const { return _request.get(); }
    platform::Label* label() const { return _label.get(); }
    platform::Button* button() const { return _button.get(); }

    void buttonPressed();
    void actionSheetClickedButtonAtIndex(platform::ActionSheet* sheet, int index) override;
    void didMoveToWindow() override;
    void layoutSubviews() override;

protected:
    ~KTLoginView() override;

private:
    // What the completion handlers hold: cleared when the view goes, so
    // that a late completion does nothing.
    struct BackReference : platform::Object {
        KTLoginView* view = nullptr;
    };

    void initialize();
    void wireViewForSession(KTSession* session, const platform::Value& userInfo);
    void unwireViewForSession();
    void sessionStateDidChange();
    void configureViewForStateLoggedIn(bool loggedIn);
    void fetchMeInfo();
    void informDelegate(bool userOnly);
    void showTooltipIfNeeded();
    void logUsage(bool loggingIn);

    bool _hasShownTooltipBubble = false;
    KTSessionDefaultAudience _defaultAudience = KTSessionDefaultAudienceNone;
    int _loginBehavior = 0;
    std::optional<Permissions> _permissions;
    std::optional<Permissions> _readPermissions;
    std::optional<Permissions> _publishPermissions;
    std::uint64_t _tooltipBehavior = KTLoginViewTooltipBehaviorDefault;
    std::uint64_t _tooltipColorStyle = 0;
    KTLoginViewDelegate* _delegate = nullptr;
    platform::Ref<KTShadowLabel> _label;
    platform::Ref<platform::Button> _button;
    platform::Ref<KTSession> _session;
    platform::ObserverToken _sessionStateObserver;
    platform::Ref<KTRequestConnection> _request;
    KTGraphUser _user;
    platform::Ref<BackReference> _backReference;
    KTSession::StateHandler _sessionStateHandler;
    KTRequestHandler _requestHandler;
    std::optional<bool> _lastObservedStateWasOpen;
    std::vector<platform::ObserverToken> _notificationObservers;
};
