/*
 * Carries out what the error-behaviour wrappers left for after the connection's handlers. They
 * fill the manager with request records, an alert message, a session and a state, and
 * performRetries reads these in a fixed order: the alert, then whether there are any requests,
 * then the state. The state covers the whole batch, so one request that needs a repair sends all
 * of them through it. Work that waits for the user or the session holds counted references to the
 * manager and its connection. The image loader at the end stands apart and prefers a bundle file
 * to built-in bytes.
 */
#include "social/session/KTRequestConnectionRetryManager.h"

#include <filesystem>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"
#include "social/core/KTSettings.h"
#include "social/core/KTUtility.h"
#include "social/session/KTRequestConnection.h"
#include "social/session/KTRequestMetadata.h"
#include "social/session/KTSession.h"

// ---- Alert helper

void KTRequestConnectionRetryManagerAlertViewHelper::show(const std::optional<std::string>& title,
                                                          const std::string& message,
                                                          const std::string& cancelButtonTitle,
                                                          std::function<void()> handler) {
    _callback = std::move(handler);
    // The queued block holds a count on the helper, which therefore still exists when the main
    // queue reaches it.
    platform::Ref<KTRequestConnectionRetryManagerAlertViewHelper> self(this);
    platform::DispatchQueue::main()->async([self, title, message, cancelButtonTitle] {
        self->_alertView = platform::AlertView::alert(title.value_or(""), message, cancelButtonTitle, {});
        self->_alertView->setDelegate(self.get());
        auto* window = platform::Application::sharedApplication()->keyWindow();
        self->_alertView->show(window);
    });
}

void KTRequestConnectionRetryManagerAlertViewHelper::alertViewDidDismissWithButtonIndex(platform::AlertView*, int) {
    // Handed over, not kept: the callback holds the connection, which holds
    // this helper.
    std::function<void()> callback = std::move(_callback);
    // A moved-from std::function has an unspecified value, so it is emptied here; a second
    // dismissal then does nothing.
    _callback = nullptr;
    // Queued rather than called, so the retry work starts after this delegate call has returned.
    if (callback) platform::DispatchQueue::main()->async(std::move(callback));
}

KTRequestConnectionRetryManagerAlertViewHelper::~KTRequestConnectionRetryManagerAlertViewHelper() {
    _callback = nullptr;
    // The alert was given a bare pointer to this helper and may outlive it, so the pointer is
    // taken back.
    if (_alertView) _alertView->setDelegate(nullptr);
}

// ---- Retry manager

bool KTRequestConnectionRetryManager::initWithKTRequestConnection(KTRequestConnection* connection) {
    _requestConnection = connection;
    _state = KTRequestConnectionRetryManagerStateNormalRetry;
    _alertViewHelper = platform::make<KTRequestConnectionRetryManagerAlertViewHelper>();
    return true;
}

KTRequestConnectionRetryManager::~KTRequestConnectionRetryManager() = default;

void KTRequestConnectionRetryManager::setSessionToReconnect(KTSession* session) { _sessionToReconnect = session; }

void KTRequestConnectionRetryManager::addRequestMetadata(KTRequestMetadata* metadata) {
    _requestMetadatas.emplace_back(metadata);
}

void KTRequestConnectionRetryManager::performRetries() {
    if (_alertMessage && !_alertMessage->empty()) {
        // The connection (which owns this manager) outlives its caller's last
        // reference until the alert is dismissed.
        platform::Ref<KTRequestConnection> connection(_requestConnection);
        const std::string button = KTUtility::localizedStringForKey("KTE:AlertMessageButton", "OK");
        platform::Ref<KTRequestConnectionRetryManager> self(this);
        // Dismissal clears the message before calling performRetries again. The second pass
        // therefore skips this branch and goes on to the state; with the message still set the
        // alert would come up again without end.
        _alertViewHelper->show(std::nullopt, *_alertMessage, button, [self, connection] {
            self->_alertMessage.reset();
            self->performRetries();
        });
        return;
    }
    // Tested after the alert, because a message can be set for a request that was not collected.
    if (_requestMetadatas.empty()) return;

    if (_state == KTRequestConnectionRetryManagerStateRepairSession) {
        platform::Ref<KTRequestConnection> connection(_requestConnection);
        platform::Ref<KTRequestConnectionRetryManager> self(this);
        platform::Ref<KTSession> session = _sessionToReconnect;
        auto repair = [self, connection, session] {
            session->repairWithHandler([self, connection](KTSession* s, const std::optional<platform::Error>& error) {
                // Acted on once the repair has returned: until then the session
                // still counts as repairing, and a failed repair could not
                // close it.
                const bool repaired = s && s->isOpen() && !error;
                platform::RunLoop::current()->perform([self, connection, repaired] {
                    if (repaired)
                        self->repairSuccess();
                    else
                        self->repairFailed();
                });
            });
        };
        // The repair runs on the thread the session is bound to, since the session asserts its
        // thread. A session bound to none, or whose thread has no run loop, is repaired on the
        // main run loop.
        platform::Thread* thread = session ? session->affinitizedThread() : nullptr;
        if (!session) {
            repairFailed();
        } else if (thread && thread->runLoop()) {
            thread->runLoop()->perform(repair);
        } else {
            platform::RunLoop::main()->perform(repair);
        }
        return;
    }

    if (_state == KTRequestConnectionRetryManagerStateAbortRetries) {
        // The effective handlers can be called here because in this state the wrappers no longer
        // hand anything to the manager: each one passes the outcome inwards until it reaches the
        // caller's handler.
        for (const auto& metadata : _requestMetadatas)
            metadata->invokeCompletionHandlerForConnection(_requestConnection, metadata->originalResult(),
                                                           metadata->originalError());
        return;
    }

    // Sent again with their wrapped handlers; each has used its one retry.
    auto retry = platform::make<KTRequestConnection>(
        [&](KTRequestConnection& c) { return c.initWithMetadata(_requestMetadatas); });
    retry->start();
}

void KTRequestConnectionRetryManager::repairSuccess() {
    if (_requestMetadatas.empty()) return;
    auto connection = platform::make<KTRequestConnection>([](KTRequestConnection& c) { return c.init(); });
    // Clears the alert and reconnect bits so that a second failure cannot start another alert or
    // repair. With the bits 1, 2 and 4, a mask of 7 becomes 7 & ~6 = 1, which leaves only the
    // retry.
    connection->setErrorBehavior(
        _requestConnection->errorBehavior() &
        ~(KTRequestConnectionErrorBehaviorAlertUser | KTRequestConnectionErrorBehaviorReconnectSession));
    for (const auto& metadata : _requestMetadatas) {
        // The reconnect wrapper had turned this off. It is turned on before addRequest, as the
        // session may now be closed on a further error.
        metadata->request()->setCanCloseSessionOnError(true);
        connection->addRequest(metadata->request(), metadata->originalCompletionHandler(), metadata->batchParameters());
    }
    connection->start();
}

void KTRequestConnectionRetryManager::repairFailed() {
    for (const auto& metadata : _requestMetadatas) {
        KTSession* session = metadata->request()->session();
        // Several requests may share one session: the first closes it, and the others then find it
        // no longer open and leave it alone.
        if (session && session->isOpen() && !session->isRepairing())
            session->closeAndClearTokenInformation(metadata->originalError());
        // Calls the caller's own handler, not the wrapped one, so the outcome is delivered without
        // another pass through the wrappers. It may be empty, hence the test.
        if (metadata->originalCompletionHandler())
            metadata->originalCompletionHandler()(_requestConnection, metadata->originalResult(),
                                                  metadata->originalError());
    }
}

// ---- Images kept inside the program

platform::Image* KTImageResourceLoader::loadImageFromBytes(const std::uint8_t* bytes, std::size_t length,
                                                           double scale) {
    return platform::Image::imageWithData(bytes, length, scale);
}

platform::Image* KTImageResourceLoader::imageFromBytes(const std::uint8_t* bytes, std::size_t length,
                                                       const std::uint8_t* retinaBytes, std::size_t retinaLength) {
    if (retinaBytes && retinaLength > 0 && KTUtility::isRetinaDisplay())
        return loadImageFromBytes(retinaBytes, retinaLength, 2.0);
    return loadImageFromBytes(bytes, length, 1.0);
}

platform::Image* KTImageResourceLoader::imageNamed(const std::string& name, const std::uint8_t* bytes,
                                                   std::size_t length, const std::uint8_t* retinaBytes,
                                                   std::size_t retinaLength) {
    if (auto bundleName = KTSettings::resourceBundleName(); bundleName && !bundleName->empty()) {
        const std::string path = platform::Bundle::mainBundle()->bundlePath() + "/" + *bundleName + ".bundle/" + name;
        // Tries the name as given, then with ".png": "a/b" is looked up as "a/b" and "a/b.png". A
        // file that yields no image does not end the search; the built-in bytes are the last
        // resort.
        for (const std::string& candidate : {path, path + ".png"})
            if (std::filesystem::is_regular_file(candidate))
                if (platform::Image* image = platform::Image::imageWithContentsOfFile(candidate)) return image;
    }
    return imageFromBytes(bytes, length, retinaBytes, retinaLength);
}
