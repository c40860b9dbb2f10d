#include "platform/ui/Application.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/Device.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

namespace platform {

namespace {

SharedInstance<Application> gSharedApplication;

// Set from a signal handler, which may run on any thread: lock-free atomics,
// the time read with clock_gettime, which a handler may call.
std::atomic<int> gStopRequested{0};
std::atomic<std::int64_t> gStopRequestedAt{0};  // steady nanoseconds
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

// The controllers a memory warning reaches in one window: its root and the
// chain of controllers presented from it.
void collectWarned(Window* window, std::vector<Ref<ViewController>>& out) {
    for (ViewController* c = window->rootViewController(); c; c = c->presentedViewController()) out.emplace_back(c);
}

std::string lowerScheme(const std::string& url) {
    std::string scheme = url.substr(0, url.find(':'));
    for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return scheme;
}

// The schemes of the system's own browser and mail, there on every device.
bool isWebOrMail(const std::string& scheme) { return scheme == "http" || scheme == "https" || scheme == "mailto"; }

// Web and mail addresses only: other schemes may name local files or start
// whatever program claims them.
bool isHandedOn(const std::string& url) { return isWebOrMail(lowerScheme(url)); }

bool isInstalled(const std::string& scheme) {
    const std::optional<std::vector<std::string>> installed = Device::currentProfile().installedApplicationSchemes;
    if (!installed || isWebOrMail(scheme)) return true;
    for (const std::string& each : *installed)
        if (lowerScheme(each + ":") == scheme) return true;
    return false;
}

// Starts the desktop's opener with the address as its single argument (no
// shell, so nothing in the address is interpreted) and reaps it in the
// background, so that no zombie is left. The opener (and the browser it may
// start, which can outlive the game) gets the standard streams and none of
// the game's other descriptors: its sockets, pipes and files stay its own.
void handOn(const std::string& url) {
    std::string program = "xdg-open";
    std::vector<char*> argv{program.data(), const_cast<char*>(url.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        log("Application: cannot start %s: %s", program.c_str(), std::strerror(rc));
        return;
    }
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

}  // namespace

Application* Application::sharedApplication() { return gSharedApplication.get(); }

void Application::purgeSharedApplication() { gSharedApplication.purge(); }

void Application::requestStop(int signal) noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // The first stop's time: a second one ends the process anyway.
    std::int64_t none = 0;
    gStopRequestedAt.compare_exchange_strong(none, static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec);
    gStopRequested.store(signal);
}

int Application::stopRequested() noexcept { return gStopRequested.load(); }

std::optional<std::chrono::steady_clock::time_point> Application::stopRequestedAt() noexcept {
    if (!gStopRequested.load()) return std::nullopt;
    // The steady clock is CLOCK_MONOTONIC.
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(gStopRequestedAt.load()));
}

void Application::clearStopRequest() noexcept {
    gStopRequested.store(0);
    gStopRequestedAt.store(0);
}

void Application::setKeyWindow(Window* window) { _keyWindow = window; }

void Application::post(const char* name) { NotificationCenter::defaultCenter()->postNotification(name, this); }

bool Application::canOpenURL(const std::string& url) const {
    // scheme ":" rest, where the scheme is a letter followed by letters,
    // digits, "+", "-" or "."; and something must follow the colon.
    auto colon = url.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= url.size()) return false;
    if (!std::isalpha(static_cast<unsigned char>(url[0]))) return false;
    for (std::size_t i = 1; i < colon; ++i) {
        unsigned char ch = static_cast<unsigned char>(url[i]);
        if (!std::isalnum(ch) && ch != '+' && ch != '-' && ch != '.') return false;
    }
    for (unsigned char ch : url)
        if (std::isspace(ch) || std::iscntrl(ch)) return false;
    return isInstalled(lowerScheme(url));
}

bool Application::openURL(const std::string& url) {
    if (!canOpenURL(url)) return false;
    // The query and fragment may carry secrets (a bridge call's key, a login
    // answer's token): the log shows the address without them.
    const std::size_t cut = url.find_first_of("?#");
    log("Application: open URL %s%s", url.substr(0, cut).c_str(), cut == std::string::npos ? "" : " (query not shown)");
    _openedURLs.push_back(url);
    if (_openingAllowedByUser && isHandedOn(url)) handOn(url);
    return true;
}

void Application::setStatusBarFrame(const Rect& frame) {
    Ref<Application> keep(this);
    const Value::Dictionary info{{kApplicationStatusBarFrameUserInfoKey,
                                  Value::Array{frame.origin.x, frame.origin.y, frame.size.width, frame.size.height}}};
    NotificationCenter::defaultCenter()->postNotification(kApplicationWillChangeStatusBarFrameNotification, this, info);
    _statusBarFrame = frame;
    NotificationCenter::defaultCenter()->postNotification(kApplicationDidChangeStatusBarFrameNotification, this, info);
}

std::optional<Rect> Application::statusBarFrameFromUserInfo(const Value& userInfo) {
    const Value& frame = userInfo[kApplicationStatusBarFrameUserInfoKey];
    if (!frame.isArray() || frame.count() != 4) return std::nullopt;
    for (std::size_t i = 0; i < 4; ++i)
        if (!frame[i].isNumber()) return std::nullopt;
    return Rect{{frame[0].realValue(), frame[1].realValue()}, {frame[2].realValue(), frame[3].realValue()}};
}

void Application::setIdleTimerDisabled(bool disabled) {
    if (disabled == _idleTimerDisabled) return;
    _idleTimerDisabled = disabled;
    log("Application: idle timer %s", disabled ? "disabled" : "enabled");
}

void Application::sendLaunch() {
    Ref<Application> keep(this);
    if (_launched) {
        log("Application: launch reported twice; ignored");
        return;
    }
    _launched = true;
    if (_delegate) _delegate->applicationDidFinishLaunching(this);
    post(kApplicationDidFinishLaunchingNotification);
}

void Application::sendResignActive() {
    Ref<Application> keep(this);
    if (_delegate) _delegate->applicationWillResignActive(this);
    post(kApplicationWillResignActiveNotification);
}

void Application::sendBecomeActive() {
    Ref<Application> keep(this);
    if (_delegate) _delegate->applicationDidBecomeActive(this);
    post(kApplicationDidBecomeActiveNotification);
}

void Application::sendMemoryWarning() {
    Ref<Application> keep(this);
    if (_delegate) _delegate->applicationDidReceiveMemoryWarning(this);
    std::vector<Ref<ViewController>> controllers;
    for (Window* w : Window::shownWindows()) collectWarned(w, controllers);
    for (ViewController* c : controllers) c->didReceiveMemoryWarning();
    post(kApplicationDidReceiveMemoryWarningNotification);
}

void Application::sendSignificantTimeChange() {
    Ref<Application> keep(this);
    if (_delegate) _delegate->applicationSignificantTimeChange(this);
    post(kApplicationSignificantTimeChangeNotification);
}

void Application::sendTerminate() {
    Ref<Application> keep(this);
    if (_delegate) _delegate->applicationWillTerminate(this);
    post(kApplicationWillTerminateNotification);
}

bool Application::sendOpenURL(const std::string& url, const std::string& sourceApplication) {
    Ref<Application> keep(this);
    return _delegate && _delegate->applicationOpenURL(this, url, sourceApplication);
}

}  // namespace platform
