// What a request connection does after all its handlers have run, for the
// requests the error-behaviour wrappers (KTRequestMetadata.h) collected:
//   state 0 (retry)   send them again in a new connection, once;
//   state 1           hand each its first outcome (nothing in the client sets it);
//   state 2 (repair)  repair the session, then send them again, or on failure
//                     close the sessions and hand each its first outcome.
// An alert message set by the alert wrapper is shown first; the rest happens
// when the user dismisses it. The connection is kept alive across the alert
// and the repair, since its caller may have let it go.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Object.h"
#include "platform/ui/Image.h"
#include "platform/widgets/AlertView.h"

class KTRequestConnection;
class KTRequestMetadata;
class KTSession;

enum KTRequestConnectionRetryManagerState : int {
    KTRequestConnectionRetryManagerStateNormalRetry = 0,
    KTRequestConnectionRetryManagerStateAbortRetries = 1,
    KTRequestConnectionRetryManagerStateRepairSession = 2,
};

// Shows one alert with a single button and calls back when it is dismissed.
class KTRequestConnectionRetryManagerAlertViewHelper : public platform::Object, public platform::AlertViewDelegate {
public:
    bool init() { return true; }
    // Shows the alert on the main queue (later, not inside this call).
    void show(const std::optional<std::string>& title, const std::string& message, const std::string& cancelButtonTitle,
              std::function<void()> handler);
    void alertViewDidDismissWithButtonIndex(platform::AlertView* alertView, int index) override;
    // The alert on screen, if any (tests press its button).
    platform::AlertView* alertView() const { return _alertView.get(); }
    ~KTRequestConnectionRetryManagerAlertViewHelper() override;

private:
    std::function<void()> _callback;
    platform::Ref<platform::AlertView> _alertView;
};

class KTRequestConnectionRetryManager : public platform::Object {
public:
    bool initWithKTRequestConnection(KTRequestConnection* connection);

    void addRequestMetadata(KTRequestMetadata* metadata);
    void performRetries();
    void repairSuccess();
    void repairFailed();

    int state() const { return _state; }
    void setState(int state) { _state = state; }
    KTRequestConnection* requestConnection() const { return _requestConnection; }
    KTSession* sessionToReconnect() const { return _sessionToReconnect.get(); }
    void setSessionToReconnect(KTSession* session);
    const std::optional<std::string>& alertMessage() const { return _alertMessage; }
    void setAlertMessage(const std::optional<std::string>& message) { _alertMessage = message; }
    const std::vector<platform::Ref<KTRequestMetadata>>& requestMetadatas() const { return _requestMetadatas; }
    KTRequestConnectionRetryManagerAlertViewHelper* alertViewHelper() const { return _alertViewHelper.get(); }

    ~KTRequestConnectionRetryManager() override;

private:
    int _state = KTRequestConnectionRetryManagerStateNormalRetry;
    KTRequestConnection* _requestConnection = nullptr;  // not retained: it owns this manager
    platform::Ref<KTSession> _sessionToReconnect;
    std::optional<std::string> _alertMessage;
    std::vector<platform::Ref<KTRequestMetadata>> _requestMetadatas;
    platform::Ref<KTRequestConnectionRetryManagerAlertViewHelper> _alertViewHelper;
};

// Images the client keeps as byte arrays inside the program.
class KTImageResourceLoader {
public:
    KTImageResourceLoader() = delete;
    static platform::Image* loadImageFromBytes(const std::uint8_t* bytes, std::size_t length, double scale);
    static platform::Image* imageFromBytes(const std::uint8_t* bytes, std::size_t length,
                                           const std::uint8_t* retinaBytes, std::size_t retinaLength);
    static platform::Image* imageNamed(const std::string& name, const std::uint8_t* bytes, std::size_t length,
                                       const std::uint8_t* retinaBytes, std::size_t retinaLength);
};
