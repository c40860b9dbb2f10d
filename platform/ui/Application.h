// The running application: its delegate, its key window, the idle timer and
// the opening of addresses. The shell (or a test) reports the lifecycle
// events with the send... operations, which call the delegate and then post
// the matching notification (object: the application) to the default center.
//
//   class AppDelegate : public platform::Object, public platform::ApplicationDelegate {
//       void applicationDidFinishLaunching(platform::Application* app) override { ... }
//   };
//   auto* app = platform::Application::sharedApplication();
//   app->setDelegate(&delegate);
//   app->sendLaunch();
//   app->sendBecomeActive();
//
// Opening an address is logged and kept in openedURLs(), where a person
// reading the log and a test can see it. Only when the person at the window
// allowed it (setOpeningAllowedByUser) is a web or mail address also handed
// to the desktop's opener, `xdg-open`, as one argument and without a shell;
// other schemes are only recorded, so that an address can never start a
// local program or open a local file.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Geometry.h"
#include "platform/foundation/Value.h"
#include "platform/ui/Responder.h"

namespace platform {

class Application;
class Window;

inline constexpr const char* kApplicationDidFinishLaunchingNotification = "UIApplicationDidFinishLaunchingNotification";
inline constexpr const char* kApplicationWillResignActiveNotification = "UIApplicationWillResignActiveNotification";
inline constexpr const char* kApplicationDidBecomeActiveNotification = "UIApplicationDidBecomeActiveNotification";
inline constexpr const char* kApplicationDidReceiveMemoryWarningNotification =
    "UIApplicationDidReceiveMemoryWarningNotification";
inline constexpr const char* kApplicationSignificantTimeChangeNotification =
    "UIApplicationSignificantTimeChangeNotification";
inline constexpr const char* kApplicationWillTerminateNotification = "UIApplicationWillTerminateNotification";
// Posted when the root controller of a shown window turns: "will" before
// its controllers hear of it, with the new orientation under the key below
// (an integer), "did" after, with the old one.
inline constexpr const char* kApplicationWillChangeStatusBarOrientationNotification =
    "UIApplicationWillChangeStatusBarOrientationNotification";
inline constexpr const char* kApplicationDidChangeStatusBarOrientationNotification =
    "UIApplicationDidChangeStatusBarOrientationNotification";
inline constexpr const char* kApplicationStatusBarOrientationUserInfoKey =
    "UIApplicationStatusBarOrientationUserInfoKey";
// Posted by setStatusBarFrame, before and after the change, each with the
// new frame under the key below; a frame is an array of four reals, x, y, width and
// height in screen points (statusBarFrameFromUserInfo reads it back).
inline constexpr const char* kApplicationWillChangeStatusBarFrameNotification =
    "UIApplicationWillChangeStatusBarFrameNotification";
inline constexpr const char* kApplicationDidChangeStatusBarFrameNotification =
    "UIApplicationDidChangeStatusBarFrameNotification";
inline constexpr const char* kApplicationStatusBarFrameUserInfoKey = "UIApplicationStatusBarFrameUserInfoKey";

// Every operation is optional; the defaults do nothing.
class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;
    virtual void applicationDidFinishLaunching(Application* application) { (void)application; }
    virtual void applicationWillResignActive(Application* application) { (void)application; }
    virtual void applicationDidBecomeActive(Application* application) { (void)application; }
    virtual void applicationDidReceiveMemoryWarning(Application* application) { (void)application; }
    virtual void applicationSignificantTimeChange(Application* application) { (void)application; }
    virtual void applicationWillTerminate(Application* application) { (void)application; }
    // Another application asks this one to open `url`; true when handled.
    virtual bool applicationOpenURL(Application* application, const std::string& url,
                                    const std::string& sourceApplication) {
        (void)application, (void)url, (void)sourceApplication;
        return false;
    }
};

class Application : public Responder {
public:
    // The program's one application; made on first use.
    static Application* sharedApplication();
    // Drops the shared instance; the next sharedApplication() is fresh.
    // Tests use it to start from a clean state.
    static void purgeSharedApplication();
    // For platform::make; the program uses the shared application.
    Application() = default;

    // Not retained: whoever starts the program owns the delegate.
    ApplicationDelegate* delegate() const { return _delegate; }
    void setDelegate(ApplicationDelegate* delegate) { _delegate = delegate; }

    // While disabled, the screen must not dim or lock: the window shell
    // keeps the screen saver off. Changes are logged.
    bool isIdleTimerDisabled() const { return _idleTimerDisabled; }
    void setIdleTimerDisabled(bool disabled);

    // The window last made key and visible, while it lives.
    Window* keyWindow() const { return _keyWindow.get(); }

    // Whether `url` is an address with a scheme ("https://...", "mailto:...")
    // that an application of the device opens: the browser and mail always,
    // any other scheme when the device profile lists it among its installed
    // applications' schemes (or lists none at all).
    bool canOpenURL(const std::string& url) const;
    // Records and logs the address (without its query and fragment, which
    // may carry secrets), and hands it on when allowed (above);
    // false (and nothing recorded) when canOpenURL says no.
    bool openURL(const std::string& url);
    const std::vector<std::string>& openedURLs() const { return _openedURLs; }
    // Set by the window shell when its user asked for addresses to be
    // opened for real; off by default and in tests.
    bool isOpeningAllowedByUser() const { return _openingAllowedByUser; }
    void setOpeningAllowedByUser(bool allowed) { _openingAllowedByUser = allowed; }

    // The system's status bar above the application. The game plays full
    // screen, so it starts hidden and nothing draws it; a shell or a test
    // that shows it sets its frame (a tall bar during a call is 40 points).
    bool isStatusBarHidden() const { return _statusBarHidden; }
    void setStatusBarHidden(bool hidden) { _statusBarHidden = hidden; }
    const Rect& statusBarFrame() const { return _statusBarFrame; }
    // Posts the will-change and did-change notifications around the change.
    void setStatusBarFrame(const Rect& frame);
    // The frame in a status-bar frame notification, or nothing.
    static std::optional<Rect> statusBarFrameFromUserInfo(const Value& userInfo);

    // Lifecycle events, each passed to the delegate. Launching happens once;
    // a second launch is logged and ignored.
    void sendLaunch();
    void sendResignActive();
    void sendBecomeActive();
    // The delegate first, then the root controller of every shown window
    // and the controllers they present, then the notification.
    void sendMemoryWarning();
    void sendSignificantTimeChange();
    void sendTerminate();
    // An address handed over by another application; the delegate's answer.
    bool sendOpenURL(const std::string& url, const std::string& sourceApplication = {});

    bool isLaunched() const { return _launched; }

    // A stop asked of the whole run, by a stop signal: the shell's handler
    // asks (async-signal-safe), and any thread may look. The launch looks
    // between its steps and ends early; the shell then ends the run as its
    // end would. 0, or the signal's number.
    static void requestStop(int signal) noexcept;
    static int stopRequested() noexcept;
    // When the stop was asked, on the steady clock; nothing before a stop.
    static std::optional<std::chrono::steady_clock::time_point> stopRequestedAt() noexcept;
    // Forgets a stop asked for (tests that stop one run and start another).
    static void clearStopRequest() noexcept;

private:
    friend class Window;
    void setKeyWindow(Window* window);
    void post(const char* name);

    ApplicationDelegate* _delegate = nullptr;
    bool _idleTimerDisabled = false;
    bool _openingAllowedByUser = false;
    bool _launched = false;
    bool _statusBarHidden = true;
    Rect _statusBarFrame{{0, 0}, {0, 20}};
    WeakRef<Window> _keyWindow;
    std::vector<std::string> _openedURLs;
};

}  // namespace platform
